# shellcheck shell=bash
# The set-up of the run command's tests (scripts/tests/wine_prefix_test.sh and the executable's
# keltopc-host/tests/wine/run_host_test.sh): a copy of scripts/ in which installing and building
# are stood in for. Sourced from bash.

# script_tree <tree> <bin>: copies scripts/ to <tree>/scripts, its install-deps.sh and
# build-windows-deps.sh replaced by programs that do nothing (the latter runs the program that
# FAKE_DEPS_BUILD names, when set), and puts a `cmake` that does nothing into the folder <bin>
# (for the runs' PATH).
script_tree() {
  local tree=$1 bin=$2 stand_in
  mkdir -p "$tree" "$bin"
  cp -R "$(realpath "$(dirname "${BASH_SOURCE[0]}")/..")" "$tree/scripts"
  for stand_in in "$tree/scripts/install-deps.sh" "$tree/scripts/build-windows-deps.sh" \
    "$bin/cmake"; do
    printf '#!/bin/sh\nexit 0\n' >"$stand_in"
    chmod +x "$stand_in"
  done
  printf '#!/bin/sh\n[ -z "${FAKE_DEPS_BUILD:-}" ] || exec "$FAKE_DEPS_BUILD"\nexit 0\n' \
    >"$tree/scripts/build-windows-deps.sh"
}
