#!/usr/bin/env bash
# Prepares the repository as an installation folder: the backend's virtual environment (Debian's
# interpreter with the system packages visible, so nothing is downloaded) and, when asked,
# `.env` from `.env.example`.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -x .venv/bin/python ]]; then
  echo "Creating .venv"
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
if [[ ${1:-} == --env && ! -f .env ]]; then
  echo "Creating .env from .env.example"
  cp .env.example .env
fi
