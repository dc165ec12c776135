#!/usr/bin/env bash
# Installs what the build, the tests and the stand-in backend need, and nothing that is
# already there: Debian packages through apt-get, Node packages through npm ci from the lock.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libboost-dev libcpp-httplib-dev nlohmann-json3-dev libre2-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev
  python3 python3-venv python3-grpcio python3-protobuf python3-grpc-tools
  python3-cryptography python3-pypdf python3-docx python3-pytest
  nodejs npm
  chromium fonts-dejavu-core
  git-man  # the manual that bench/backend/plain_questions.py searches
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# A machine may carry its own Node.js outside Debian's packages; keep it.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"

if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock changed since the last install.
stamp=node_modules/.velmo-lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s package-lock.json "$stamp"; then
  echo "Installing Node packages (npm ci)"
  npm ci --no-audit --no-fund --loglevel=error
  cp package-lock.json "$stamp"
fi
