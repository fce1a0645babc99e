#!/usr/bin/env bash
# Makes the Wine prefix $WINEPREFIX ready for the host and its tests (Windows 10), with a Wine
# server that stays until `wineserver -k`, so that the services it starts never hold a caller's
# output pipe. A complete prefix is reused; one whose making was cut short is made anew.
#
#   wine-prefix.sh [--check] [--only-ours] [log]
#                          Wine's output goes to `log` (kept), or to a temporary file that is
#                          removed when the prefix is ready. With --only-ours a complete prefix
#                          is reused only when this script made it (it holds the script's mark);
#                          any other, a Wine prefix of the user's own, is refused as below.
#                          With --check the folder is only judged, read and never written: the
#                          status and the reason are those that making the prefix would give
#                          before it writes anything.
#
# A folder is only ever emptied when this script made it: a new prefix is made in a missing or
# empty folder, or made anew in one that holds this script's mark of an unfinished prefix. Any
# other folder without Wine's registry (someone's files) is refused, untouched, with exit
# status 2.
#
# When the prefix cannot be made it says why and exits with 1: a disk without room for a new
# prefix is named before anything is written; otherwise Wine's own error lines are shown (read
# after its server has stopped, since the server reports what it could not save as it stops),
# and the half-made prefix is removed.
set -uo pipefail

: "${WINEPREFIX:?wine-prefix: WINEPREFIX is not set}"
check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
only_ours=0
if [ "${1:-}" = --only-ours ]; then
  only_ours=1
  shift
fi
# A new prefix takes about 700 MiB.
need_mib=1024
# Present while a prefix is being made: a prefix that holds it was cut short, and only a folder
# that holds it (or nothing at all) is ever emptied. A complete prefix may hold the host's data.
making=$WINEPREFIX/keltopc-making
# Present in every prefix that this script has made whole (since it leaves this mark).
made=$WINEPREFIX/keltopc-prefix

keep_log=1
log=${1:-}
if [ $check -eq 1 ]; then
  log=/dev/null
elif [ -z "$log" ]; then
  log=$(mktemp "${TMPDIR:-/tmp}/wine-prefix.XXXXXX") || exit 1
  keep_log=0
  # However this ends: a stop (TERM) too; only here, not in a copy of this script that a signal
  # meets as it starts a program.
  read -r own_pid _ </proc/self/stat
  trap 'read -r me _ </proc/self/stat; [ "$me" != "$own_pid" ] || rm -f "$log"' EXIT
fi

# Emptied rather than removed: the prefix folder may be a mount point of its own.
empty_prefix() {
  find "$WINEPREFIX" -mindepth 1 -maxdepth 1 -exec rm -rf {} + 2>/dev/null
}

# Leaves the folder as it is: `$1` says why. A caller that takes only this script's prefixes
# says which folders it takes instead.
refuse() {
  if [ $only_ours -eq 1 ]; then
    echo "wine-prefix: $1; it is left as it is." >&2
  else
    echo "wine-prefix: $1; it is left as it is. Choose a new or empty folder (or a complete" \
      "Wine prefix) for WINEPREFIX." >&2
  fi
  [ $keep_log -eq 1 ] || rm -f "$log"
  exit 2
}

# Every Wine program runs within a time limit, under `timeout` and so in a process group of its
# own: what it leaves running for the prefix (its services, its desktop) is out of reach of the
# signals of the caller's terminal, which end what the caller decides and nothing else. Seconds
# for a program that makes or changes the prefix (a new prefix has taken 12 s on a busy
# machine), and for the Wine server to stop.
wine_limit=600
stop_limit=60
# The failure of Wine program `$1` that ended with status `$2` (124 from timeout).
failed_program() {
  if [ "$2" -eq 124 ]; then
    echo "$1 did not end within $wine_limit seconds"
  else
    echo "$1 failed (status $2)"
  fi
}

fresh=0
fail() {
  echo "wine-prefix: $1" >&2
  if [ "${2:-}" = wine ]; then
    wineserver -k </dev/null >/dev/null 2>&1
    timeout -k 10 "$stop_limit" wineserver -w </dev/null >/dev/null 2>&1
    echo "wine-prefix: Wine's errors (each line once, the last 40):" >&2
    awk '!seen[$0]++' "$log" | tail -n 40 | sed 's/^/  /' >&2
  fi
  if [ $fresh -eq 1 ]; then
    empty_prefix
    echo "wine-prefix: removed the half-made prefix in $WINEPREFIX" >&2
  fi
  [ $keep_log -eq 1 ] || rm -f "$log"
  exit 1
}

if [ -f "$making" ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
  if [ $check -eq 1 ]; then
    # What mkdir -p would refuse: a name taken by something that is not a folder.
    [ ! -e "$WINEPREFIX" ] || [ -d "$WINEPREFIX" ] || fail "cannot create $WINEPREFIX"
  else
    mkdir -p "$WINEPREFIX" || fail "cannot create $WINEPREFIX"
  fi
  if [ ! -f "$making" ] && [ -d "$WINEPREFIX" ]; then
    first=$(find "$WINEPREFIX" -mindepth 1 -maxdepth 1 -print -quit) ||
      fail "cannot read $WINEPREFIX"
    [ -z "$first" ] || refuse "$WINEPREFIX holds files but no Wine prefix"
  fi
  [ $check -eq 0 ] || exit 0
  empty_prefix
  free_mib=$(df -Pk "$WINEPREFIX" | awk 'NR == 2 { print int($4 / 1024) }')
  if [ "${free_mib:-0}" -lt $need_mib ]; then
    fail "only $free_mib MiB free for the Wine prefix at $WINEPREFIX; a new prefix needs $need_mib MiB"
  fi
  fresh=1
  echo "made by scripts/wine-prefix.sh: not complete while this file is here" >"$making" ||
    fail "cannot write in $WINEPREFIX"
  # Only now: a folder that is refused is not being prepared.
  echo "wine-prefix: preparing the Wine prefix $WINEPREFIX (once)"
elif [ $only_ours -eq 1 ] && [ ! -f "$made" ]; then
  refuse "$WINEPREFIX is a Wine prefix that this script did not make"
fi
[ $check -eq 0 ] || exit 0

# Errors stay in the log; Wine's many notes about what it does not implement do not.
export WINEDEBUG=-all,err+all
# A server already running for this prefix refuses to start a second one; that one serves.
wineserver -p </dev/null >>"$log" 2>&1
timeout -k 10 "$wine_limit" wine wineboot --init </dev/null >>"$log" 2>&1 ||
  fail "$(failed_program wineboot $?)" wine
if [ $fresh -eq 1 ]; then
  # The product targets Windows 10; a new prefix claims Windows 7.
  timeout -k 10 "$wine_limit" wine winecfg -v win10 </dev/null >>"$log" 2>&1 ||
    fail "$(failed_program winecfg $?)" wine
  # The registry is still only in the server: it writes it out as it stops, or half a minute
  # later. A server killed before that (the end of a namespace, a closed terminal) would leave a
  # prefix without one, which the next run refuses as somebody's folder. So the new prefix is
  # complete once its server has stopped with the registry written; then a server starts again.
  wineserver -k </dev/null >>"$log" 2>&1
  timeout -k 10 "$stop_limit" wineserver -w </dev/null >>"$log" 2>&1
  [ -f "$WINEPREFIX/system.reg" ] || fail "Wine's server stopped without writing the registry" wine
  echo "made by scripts/wine-prefix.sh" >"$made" || fail "cannot write $made" wine
  rm -f "$making" || fail "cannot remove $making" wine
  wineserver -p </dev/null >>"$log" 2>&1
fi
[ $keep_log -eq 1 ] || rm -f "$log"
exit 0
