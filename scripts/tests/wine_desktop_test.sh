#!/usr/bin/env bash
# scripts/wine-desktop.sh says why a desktop fails its check, whatever the way: an X server that
# takes clients and never answers them (a stopped Xvfb, as one that is ending can be), an
# xdotool that fails and says nothing, a check program that fails and says nothing, a desktop
# holder that ends before it holds the desktop; and that a holder holds it before the check runs
# and stays for the programs after. Wine is stood in for by a `wine` and a `wineserver` on PATH.
# Each case checks against a real Xvfb of the test's own, in network and mount namespaces of the
# test's own (scripts/tests/x-server.sh): all are skipped without Xvfb and xdotool, or where no
# such namespaces can be made.
#
# Usage: wine_desktop_test.sh <scripts/wine-desktop.sh>
set -uo pipefail

script=$(realpath "$1")
tests=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
if [ "${KELTO_WINE_DESKTOP_NETNS:-}" != 1 ]; then
  if ! command -v Xvfb >/dev/null || ! command -v xdotool >/dev/null; then
    echo "skipped: no Xvfb or xdotool"
    echo "0 passed, 0 failed"
    exit 0
  fi
  if ! unshare -rnm true 2>/dev/null; then
    echo "skipped: no network and mount namespaces can be made here (unshare -rnm)"
    echo "0 passed, 0 failed"
    exit 0
  fi
  KELTO_WINE_DESKTOP_NETNS=1 exec unshare -rnm bash "${BASH_SOURCE[0]}" "$@"
fi
# shellcheck source=scripts/lib/steps.sh
. "$tests/../lib/steps.sh"
# shellcheck source=scripts/tests/x-server.sh
. "$tests/x-server.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/wine-desktop-test.XXXXXX")
finish() {
  if [ -n "$x_server_pid" ]; then
    signal_process CONT "$x_server_pid" "$x_server_start"
    signal_process TERM "$x_server_pid" "$x_server_start"
    wait "$x_server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap finish EXIT

mkdir "$work/bin" "$work/quiet" "$work/prefix"
# The check program's run; with FAKE_CHECK=quiet it ends with 3 and says nothing, and with
# FAKE_CHECK=held it fails unless the desktop holder has said that it holds the desktop. The
# holder's run (a program named *hold.exe) writes its pid to FAKE_HOLDER, says it holds the
# desktop and stays, or with FAKE_HOLD=dies ends with 5 first.
cat >"$work/bin/wine" <<'EOF'
#!/bin/sh
case $1 in
  *hold.exe)
    [ "${FAKE_HOLD:-}" = dies ] && exit 5
    echo $$ >"$FAKE_HOLDER.new" && mv "$FAKE_HOLDER.new" "$FAKE_HOLDER"
    echo "holding Default"
    exec sleep 600
    ;;
esac
case ${FAKE_CHECK:-} in
  quiet) exit 3 ;;
  held)
    [ -s "$FAKE_HOLDER" ] || {
      echo "desktop check: nothing held the desktop before the check"
      exit 1
    }
    ;;
esac
echo "desktop check: 1280x720, a window made and the screen copied"
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineserver"
# An xdotool that fails and says nothing.
printf '#!/bin/sh\nexit 1\n' >"$work/quiet/xdotool"
chmod +x "$work/bin/"* "$work/quiet/"*
truncate -s 1k "$work/check.exe" "$work/desktop_hold.exe"

passed=0
failed=0
# report <name> <ok>: counts the case, and shows its output when it failed (ok not 0).
report() {
  if [ "$2" -eq 0 ]; then
    echo "ok      $1"
    passed=$((passed + 1))
  else
    echo "FAILED  $1 (its output follows)"
    sed 's/^/    /' "$work/$1.out"
    failed=$((failed + 1))
  fi
}

# desktop_case <name> <display> <expected line> [assignments...]: the check fails (status 1)
# and its output holds the line.
desktop_case() {
  local name=$1 display=$2 want=$3 status=0 ok=0
  shift 3
  env DISPLAY="$display" WINEPREFIX="$work/prefix" PATH="$work/bin:$PATH" "$@" \
    bash "$script" "$work/check.exe" >"$work/$name.out" 2>&1 || status=$?
  [ $status -eq 1 ] || { echo "  $name: exit status $status, not 1"; ok=1; }
  grep -qxF "$want" "$work/$name.out" || { echo "  $name: no line \"$want\""; ok=1; }
  report "$name" $ok
}

if ! private_x_folders || ! start_x_server "$work" 640x480x24; then
  echo "FAILED  the test's own X server did not start"
  failed=$((failed + 1))
else
  display=$DISPLAY
  signal_process STOP "$x_server_pid" "$x_server_start"
  desktop_case stopped_x_server "$display" \
    "wine-desktop: the X server on $display does not accept clients: it did not answer within 10 s"
  signal_process CONT "$x_server_pid" "$x_server_start"
  desktop_case quiet_xdotool "$display" \
    "wine-desktop: the X server on $display does not accept clients: xdotool ended with status 1 and said nothing" \
    PATH="$work/quiet:$work/bin:$PATH"
  desktop_case quiet_check "$display" "  the check ended with status 3 and said nothing" \
    FAKE_CHECK=quiet
  desktop_case holder_ends_first "$display" \
    "  desktop check: the desktop holder ended before it held the desktop" \
    KELTO_DESKTOP_HOLD="$work/desktop_hold.exe" FAKE_HOLD=dies FAKE_HOLDER="$work/dies.pid"

  # A holder holds the desktop before the check runs, and is still there for the programs after.
  name=holder_before_check status=0 ok=0
  env DISPLAY="$display" WINEPREFIX="$work/prefix" PATH="$work/bin:$PATH" FAKE_CHECK=held \
    KELTO_DESKTOP_HOLD="$work/desktop_hold.exe" FAKE_HOLDER="$work/holder.pid" \
    bash "$script" "$work/check.exe" >"$work/$name.out" 2>&1 || status=$?
  [ $status -eq 0 ] || { echo "  $name: exit status $status, not 0"; ok=1; }
  want="wine-desktop: holding Default for the programs after the check"
  grep -qxF "$want" "$work/$name.out" || { echo "  $name: no line \"$want\""; ok=1; }
  ! grep -q "failed its check" "$work/$name.out" || { echo "  $name: a check failed"; ok=1; }
  holder=$(cat "$work/holder.pid" 2>/dev/null)
  if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
    kill "$holder"
  else
    echo "  $name: the holder is not left running"
    ok=1
  fi
  report "$name" $ok
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
