#!/usr/bin/env bash
# Runs the Windows build's test programs (build/windows) under Wine through ctest, alone with its
# own X server and Wine server:
#
#   windows-tests.sh <log> [ctest arguments...]
#
# Everything runs in network, process and mount namespaces of its own, with a /tmp (and a folder
# of compiled keyboard maps) of its own: no other X server, Wine server, lock file or test on the
# machine can reach what runs here, or be reached from here, and when the run ends the kernel
# ends every process left in it (Wine's desktop and services, the X server). Before the tests, Wine's desktop must make a window and
# copy the screen (scripts/wine-desktop.sh); when it cannot, the run stops with the reason and
# Wine's own error lines, and no test runs. ctest's output goes to standard output and to `log`.
set -uo pipefail
cd "$(dirname "$0")/.."
log=${1:?usage: windows-tests.sh <log> [ctest arguments...]}
shift
build=$PWD/build/windows

say() { echo "windows-tests: $*"; }

if [ "${KELTO_WINDOWS_TESTS_INSIDE:-}" != 1 ]; then
  for tool in unshare setpriv ip mount Xvfb xdotool wine wineserver; do
    command -v "$tool" >/dev/null || {
      say "$tool is not installed"
      exit 1
    }
  done
  # Root makes the namespaces directly; anyone else inside a user namespace of their own, where
  # they count as root. Should this script be killed, unshare is killed with it.
  unshare=(unshare --net --pid --fork --kill-child --mount-proc)
  [ "$(id -u)" -eq 0 ] || unshare=(unshare --user --map-root-user "${unshare[@]}")
  if ! "${unshare[@]}" true 2>/dev/null; then
    say "cannot make network, process and mount namespaces (${unshare[*]} failed)"
    exit 1
  fi
  KELTO_WINDOWS_TESTS_INSIDE=1 exec setpriv --pdeathsig KILL "${unshare[@]}" \
    bash "$0" "$log" "$@"
fi

# --- inside the namespaces ------------------------------------------------------------------

# A /tmp of our own, for the X server's and the Wine server's sockets and lock files. Folders of
# the old /tmp that the run needs (a checkout there, the log's folder) are bound back into it; the
# old /tmp stays reachable through a descriptor opened before the new one covers it.
needed=("$PWD" "$(dirname "$log")")
exec 3</tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp || {
  say "cannot mount a /tmp of its own"
  exit 1
}
for path in "${needed[@]}"; do
  case $path in
    /tmp/*)
      top=${path#/tmp/}
      top=${top%%/*}
      [ -d "/tmp/$top" ] && continue
      mkdir "/tmp/$top" && mount --no-canonicalize --rbind "/proc/self/fd/3/$top" "/tmp/$top" || {
        say "cannot bind /tmp/$top into the private /tmp"
        exit 1
      }
      ;;
  esac
done
exec 3<&-
export TMPDIR=/tmp
# The X server compiles its keyboard map into /var/lib/xkb under its display number, which X
# servers in namespaces of their own share (display 0): one starting beside it would remove or
# replace that file. A folder of the run's own.
mount -t tmpfs -o mode=1777 tmpfs /var/lib/xkb || {
  say "cannot mount a /var/lib/xkb of its own"
  exit 1
}
ip link set lo up || {
  say "cannot bring up the loopback interface"
  exit 1
}

# The X server: -displayfd picks a display number and writes it once the server accepts clients.
work=$(mktemp -d /tmp/windows-tests.XXXXXX)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" \
  </dev/null >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 300); do
  grep -q '^[0-9][0-9]*$' "$work/display" && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^[0-9][0-9]*$' "$work/display"; then
  say "Xvfb did not start:"
  sed 's/^/  /' "$work/xvfb.log"
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"

# The Wine prefix and its server, which stays until the namespace ends. Without winedbg a crash
# ends a program with a failing status; with it, the status can be 0.
export WINEPREFIX=$build/wine WINEDEBUG=-all
# Programs run under the build's exit witness, whose exit code then survives Wine's server
# killing them on their way out (scripts/lib/exit-witness.sh).
export KELTO_EXIT_WITNESS=$build/testing/kelto_exit_witness.exe
export WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
./scripts/wine-prefix.sh || exit 1
# A program holds the desktop open from before the check until the run ends (wine-desktop.sh).
KELTO_DESKTOP_HOLD=$build/keltopc-host/keltopc_desktop_hold.exe \
  ./scripts/wine-desktop.sh "$build/keltopc-host/keltopc_desktop_check.exe" || {
  say "no test ran"
  exit 1
}

# Programs in network namespaces of their own (the executable's tests) reach the X server through
# its socket file alone: a test that replaced or removed it would fail every such program after
# it, so it is checked as the run ends, with the X server itself.
socket=/tmp/.X11-unix/X${DISPLAY#:}
inode=$(stat -c %i "$socket")

ctest --preset windows "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

if ! kill -0 "$xvfb" 2>/dev/null; then
  say "the X server ended during the run:" | tee -a "$log"
  sed 's/^/  /' "$work/xvfb.log" | tee -a "$log"
  status=1
elif [ "$(stat -c %i "$socket" 2>/dev/null)" != "$inode" ]; then
  say "the X server's socket $socket was replaced or removed during the run" | tee -a "$log"
  status=1
fi
exit "$status"
