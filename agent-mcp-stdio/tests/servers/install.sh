#!/bin/sh
# Installs the MCP reference servers pinned by package.json and package-lock.json into a build
# folder, with npm ci and no install scripts. Never fails: when node or npm is missing or the
# registry cannot be reached, it writes the reason to <target>/unavailable, and the tests that
# need the servers skip with it. An installation of the same lockfile is kept.
# usage: install.sh <folder of package.json> <target folder>
set -u
source=$1
target=$2
mkdir -p "$target"
rm -f "$target/unavailable"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "node and npm are not installed (scripts/install-deps.sh adds them)" >"$target/unavailable"
  exit 0
fi
if [ -d "$target/node_modules" ] && cmp -s "$source/package-lock.json" "$target/package-lock.json"; then
  exit 0
fi
cp "$source/package.json" "$source/package-lock.json" "$target/"
if ! (cd "$target" && npm ci --ignore-scripts --no-audit --no-fund >npm.log 2>&1); then
  rm -f "$target/package-lock.json"
  echo "npm ci failed, so the npm registry is probably out of reach: $(tail -n 1 "$target/npm.log")" \
    >"$target/unavailable"
fi
exit 0
