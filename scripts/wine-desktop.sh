#!/usr/bin/env bash
# Makes sure that Wine's desktop in $WINEPREFIX, on the X display in DISPLAY, serves windows
# before anything that needs them runs:
#
#   wine-desktop.sh <desktop check program>
#
# Wine starts its desktop process (explorer) for the first program that needs a window, and waits
# ten seconds for it. On a loaded machine, or with caches still to be filled, it can take longer;
# the program that gave up then has no display driver, and cannot make a single window for the
# rest of its life ("CreateWindowExW failed", error 0). So the check program (which makes a window
# and copies the screen) runs first: again while the desktop may still be starting, then once
# more after the Wine server has been started anew. When it still fails, this says why, with the
# check's own line and Wine's error lines, and exits with 1. A display that refuses clients is
# named at once. The Wine server is left running (persistent) for the caller.
#
# Wine's server closes a desktop a second after the last program using it (apart from its own
# process) has gone, and a program that starts at that moment can die before it runs ("error
# 1359"). The caller starts its programs after the check, so with KELTO_DESKTOP_HOLD naming the
# build's keltopc_desktop_hold.exe, that program holds the desktop from before the check on; it
# is left running for the caller, and ends with the Wine server.
set -uo pipefail
check=${1:?usage: wine-desktop.sh <desktop check program>}
: "${WINEPREFIX:?wine-desktop: WINEPREFIX is not set}"
: "${DISPLAY:?wine-desktop: DISPLAY is not set}"

say() { echo "wine-desktop: $*"; }

[ -f "$check" ] || {
  say "$check is not built"
  exit 1
}
# shellcheck source=scripts/lib/steps.sh
. "$(dirname "$0")/lib/steps.sh"
# shellcheck source=scripts/lib/exit-witness.sh
. "$(dirname "$0")/lib/exit-witness.sh"
exit_witness_ready wine-desktop || exit 1
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-desktop.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
out=$work/out

status=0
timeout 10 xdotool getdisplaygeometry >"$out" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  if [ $status -eq 124 ]; then
    say "the X server on $DISPLAY does not accept clients: it did not answer within 10 s"
  elif [ -s "$out" ]; then
    say "the X server on $DISPLAY does not accept clients:"
    sed 's/^/  /' "$out"
  else
    say "the X server on $DISPLAY does not accept clients: xdotool ended with status $status" \
      "and said nothing"
  fi
  exit 1
fi

run_check() {
  rm -f "$work/code"
  # Wine's errors go to the same file; its many notes about what it does not implement do not.
  WINEDEBUG=-all,err+all KELTO_EXIT_CODE_FILE=$work/code timeout -k 5 40 \
    wine "${witness_words[@]}" "$check" </dev/null >"$out" 2>&1
  witnessed_status $? "$work/code" "wine-desktop: the check" >>"$out"
  return "$witnessed_status"
}
show_failure() {
  local status=$1
  if [ "$status" -eq 124 ]; then
    echo "  the check did not end within 40 s"
  elif [ ! -s "$out" ]; then
    echo "  the check ended with status $status and said nothing"
  fi
  grep -a '^desktop check:' "$out" | sed 's/^/  /'
  grep -qav '^desktop check:' "$out" || return 0
  echo "  Wine's errors (each line once, the last 30):"
  grep -av '^desktop check:' "$out" | awk '!seen[$0]++' | tail -n 30 | sed 's/^/    /'
}

hold=${KELTO_DESKTOP_HOLD:-}
[ -z "$hold" ] || [ -f "$hold" ] || {
  say "$hold is not built"
  exit 1
}
holder=
holder_start=
# Whether the holder started last still runs (bash reaps it at once when it ends, and its id may
# go to another's process) and has said that it holds the desktop.
holding() {
  same_process "$holder" "$holder_start" && grep -qa '^holding ' "$work/hold"
}
# shellcheck disable=SC2317 # called through poll
holder_settled() { holding || ! same_process "$holder" "$holder_start"; }
# Starts a holder unless one holds the desktop; status 1, with the reason in `out`, when it does
# not say within two minutes that it holds it. One that is still silent then is ended.
hold_desktop() {
  [ -n "$hold" ] || return 0
  holding && return 0
  WINEDEBUG=-all,err+all wine "$hold" </dev/null >"$work/hold" 2>&1 &
  holder=$!
  holder_start=$(process_start "$holder")
  poll 1200 holder_settled
  holding && return 0
  {
    if signal_process TERM "$holder" "$holder_start"; then
      echo "desktop check: the desktop holder did not hold the desktop within 120 s"
    else
      echo "desktop check: the desktop holder ended before it held the desktop"
    fi
    cat "$work/hold"
  } >"$out"
  return 1
}

wineserver -p </dev/null >/dev/null 2>&1
for attempt in 1 2 3; do
  if [ "$attempt" -eq 3 ]; then
    say "starting the Wine server anew, which ends every program of the prefix"
    wineserver -k </dev/null >/dev/null 2>&1
    timeout -k 10 60 wineserver -w </dev/null >/dev/null 2>&1
    wineserver -p </dev/null >/dev/null 2>&1
  fi
  if hold_desktop; then
    run_check
    status=$?
  else
    status=1
  fi
  if [ $status -eq 0 ]; then
    grep -a '^desktop check:' "$out" | sed 's/^/wine-desktop: /'
    [ -z "$hold" ] || say "$(grep -am1 '^holding ' "$work/hold") for the programs after the check"
    exit 0
  fi
  say "Wine's desktop on $DISPLAY failed its check (attempt $attempt of 3):"
  show_failure $status
done
say "Wine's desktop on $DISPLAY cannot make windows or copy the screen"
exit 1
