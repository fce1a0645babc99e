#!/usr/bin/env bash
# Installs what is missing, builds the host and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"

host=build/release/keltopc-host/keltopc-host
if [ ! -x "$host" ]; then
  echo "run-host: the keltopc-host executable is not part of this build yet" >&2
  exit 1
fi
exec "$host" "$@"
