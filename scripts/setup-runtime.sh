#!/usr/bin/env bash
# Prepares the repository as an installation folder: the backend's virtual environment (Debian's
# interpreter with the system packages visible, so nothing is downloaded) with its install
# marker and, when asked, `.env` from `.env.example`.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ! -x .venv/bin/python ]]; then
  echo "Creating .venv"
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
# The launcher counts the environment as set up once the backend's imports pass, as its own
# set-up does; without the marker it would set it up again.
if [[ ! -f .venv/.velmo_deps_installed ]] &&
  .venv/bin/python -c "import grpc, google.protobuf, cryptography" 2>/dev/null; then
  printf ok >.venv/.velmo_deps_installed
fi
if [[ ${1:-} == --env && ! -f .env ]]; then
  echo "Creating .env from .env.example"
  cp .env.example .env
fi
