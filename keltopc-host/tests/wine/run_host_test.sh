#!/usr/bin/env bash
# scripts/run-host.sh as a user meets it on a Linux desktop whose panel has a system tray: a
# private X server with a tray manager (trayer), which takes in every tray icon that Wine offers
# it. The run command opens the pairing window from the tray menu and keeps its link, prints a
# tray command that opens the menu, and Ctrl-C (to the whole process group, as a terminal sends
# it) quits the host from its menu. A second run has a second Ctrl-C follow the first and is told
# that it ended the wait for Quit. The script runs from a copy of scripts/ in which installing
# and building are stood in for, beside the executable that the Windows stage built; the host
# runs in a network namespace of its own (loopback only). Prints its cases the way the test
# programs do, so that the runner's summary counts them.
#
# The X server's socket folder (/tmp/.X11-unix) is a mount of its own too. In a network namespace
# of its own the X server does not see the sockets that other X servers bound outside it, so it
# takes display 0 even where another server has it, and in the shared folder it would replace
# that server's socket file, and remove it when it ends: programs outside this namespace could
# no longer reach their display.
#
# Usage: run_host_test.sh <folder of keltopc-host.exe> <wine prefix folder>
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
built=$1
prefix=$2

skip() {
  echo "[  SKIPPED ] RunHost: $*"
  echo "[  SKIPPED ] 1 test."
  echo "[  PASSED  ] 0 tests."
  exit 77
}

if [ "${KELTO_RUN_HOST_NETNS:-}" != 1 ]; then
  for tool in Xvfb trayer xdotool xwd xwdtopnm pnmtopng zbarimg wine wineserver; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -f "$built/keltopc-host.exe" ] || skip "no keltopc-host.exe in $built"
  unshare -rnm true 2>/dev/null ||
    skip "no network and mount namespaces can be made here (unshare -rnm)"
  KELTO_RUN_HOST_NETNS=1 exec unshare -rnm bash "$0" "$@"
fi

ip link set lo up
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix 2>/dev/null
if ! mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix; then
  echo "[  FAILED  ] RunHost: cannot give the X server a socket folder of its own"
  exit 1
fi
. "$repo/scripts/lib/desktop.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/keltopc-run-host.XXXXXX")
xvfb_pid=
trayer_pid=
script_pid=
finish() {
  [ -z "$script_pid" ] || kill -KILL -- "-$script_pid" 2>/dev/null
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1
  [ -z "$trayer_pid" ] || kill "$trayer_pid" 2>/dev/null
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

# The private X server and its tray manager, along the bottom edge like a panel's.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" </dev/null \
  >/dev/null 2>&1 &
xvfb_pid=$!
display_up() { grep -q '^[0-9][0-9]*$' "$work/display"; }
poll 100 display_up || {
  echo "[  FAILED  ] RunHost: Xvfb did not start"
  exit 1
}
export DISPLAY=":$(head -n1 "$work/display")"
trayer --edge bottom --align right --widthtype pixel --width 200 --height 32 \
  </dev/null >"$work/trayer.log" 2>&1 &
trayer_pid=$!
poll 100 has_window '^panel$' || {
  echo "[  FAILED  ] RunHost: the tray manager did not start: $(cat "$work/trayer.log")"
  exit 1
}

# The copy of scripts/: installing and building stood in for, the executable already built.
tree=$work/tree
mkdir -p "$tree/scripts/lib" "$tree/build/windows" "$work/bin"
cp "$repo/scripts/run-host.sh" "$repo/scripts/wine-prefix.sh" "$repo/scripts/wine-desktop.sh" \
  "$tree/scripts/"
cp "$repo/scripts/lib/desktop.sh" "$tree/scripts/lib/"
for stand_in in "$tree/scripts/install-deps.sh" "$tree/scripts/build-windows-deps.sh" \
  "$work/bin/cmake"; do
  printf '#!/bin/sh\nexit 0\n' >"$stand_in"
  chmod +x "$stand_in"
done
ln -s "$(realpath "$built")" "$tree/build/windows/keltopc-host"

passed=0
failed=()
now_ms() { date +%s%3N; }
run_case() {
  local name=$1
  shift
  echo "[ RUN      ] RunHost.$name"
  local start
  start=$(now_ms)
  if "$@"; then
    echo "[       OK ] RunHost.$name ($(($(now_ms) - start)) ms)"
    passed=$((passed + 1))
  else
    echo "[  FAILED  ] RunHost.$name ($(($(now_ms) - start)) ms)"
    echo "  its output:"
    sed 's/^/    /' "$out" "$err"
    failed+=("RunHost.$name")
  fi
}

# Starts the run command in a process group of its own, as a terminal's foreground job is,
# with a relay on a closed loopback port: the host never probes the built-in endpoints.
out=
err=
start_script() {
  out=$work/$1.out
  err=$work/$1.err
  set -m
  KELTO_HOST_PREFIX=$prefix PATH=$work/bin:$PATH \
    bash "$tree/scripts/run-host.sh" --relay ws://127.0.0.1:9/ws </dev/null >"$out" 2>"$err" &
  script_pid=$!
  set +m
}
script_alive() { kill -0 "$script_pid" 2>/dev/null; }
# Waits until the output has a line matching `pattern`; fails at once when the script ended.
output_has() {
  grep -qE "$1" "$out" && return 0
  script_alive || return 2
  return 1
}
wait_for_output() {
  local pattern=$1 tenths=$2 i
  for ((i = 0; i < tenths; i++)); do
    output_has "$pattern"
    case $? in
      0) return 0 ;;
      2)
        # It may have printed the line just before it ended.
        grep -qE "$pattern" "$out" && return 0
        fail "the script ended before printing /$pattern/"
        return 1
        ;;
    esac
    sleep 0.1
  done
  fail "no /$pattern/ after $((tenths / 10)) s"
}
interrupt() { kill -INT -- "-$script_pid"; }
# The exit status of the script once it has ended within `tenths`; 124 when it has not.
script_ended() { ! script_alive; }
script_status() {
  poll "$1" script_ended || return 124
  wait "$script_pid"
  local status=$?
  script_pid=
  return $status
}
ready_line='^chooses Quit\)\. Ctrl-C here chooses Quit as well\.$'

# --- Cases ---------------------------------------------------------------------------------

pairs_and_quits_from_the_panel_desktop() {
  start_script first
  # The first run makes the prefix, which takes a while under load.
  wait_for_output "$ready_line" 3000 || return 1
  grep -q "no tray icon appeared" "$err" && fail "the script found no tray icon" && return 1

  local link picture
  link=$(sed -n 's/^  link (secret):  //p' "$out")
  picture=$(sed -n 's/^  picture:        //p' "$out")
  [ -n "$link" ] || fail "no pairing link was kept" || return 1
  grep -qE '^sarvinmac://pair\?v=1&pk=[A-Za-z0-9_-]{43}&n=[^&]+&rt=[A-Za-z0-9_-]+&sas=[0-9]{6}' \
    "$link" || fail "the kept link is no pairing link: $(head -c 200 "$link")" || return 1
  [ "$(head -c 4 "$picture" | od -An -tx1 | tr -d ' ')" = 89504e47 ] ||
    fail "the kept picture is no PNG" || return 1

  # The printed tray command opens the menu; Escape closes it.
  local command
  command=$(grep -A1 -F "the taskbar brought to the front first" "$out" | tail -n1 | sed 's/^ *//')
  [[ $command =~ ^DISPLAY=:[0-9]+\ xdotool\ windowraise\ [0-9]+\ mousemove\ --window\ [0-9]+\ [0-9]+\ [0-9]+\ click\ 1\ windowfocus\ [0-9]+$ ]] ||
    fail "the tray command is incomplete: $command" || return 1
  local before menu='' left=''
  before=$(visible_windows) || fail "the windows could not be listed" || return 1
  eval "$command"
  menu_opened() {
    local now
    now=$(visible_windows) || return 1
    menu=$(comm -13 <(echo "$before") <(echo "$now"))
    [ -n "$menu" ]
  }
  poll 50 menu_opened || fail "the printed tray command opened no menu" || return 1
  menu_closed() {
    local now
    now=$(visible_windows) || return 1
    left=$(comm -12 <(echo "$menu") <(echo "$now"))
    [ -z "$left" ]
  }
  # On a loaded machine the menu can show before it takes the keyboard, and a key pressed
  # before then goes to the desktop: Escape again while it stays.
  local closed=0
  for _ in 1 2 3; do
    xdotool key Escape
    poll 30 menu_closed && closed=1 && break
  done
  [ $closed -eq 1 ] || fail "the menu did not close on Escape (still shown: $(echo $left))" ||
    return 1

  interrupt
  script_status 600
  local status=$?
  [ $status -eq 0 ] || fail "the script ended with $status" || return 1
  grep -qx "run-host: choosing Quit from the tray menu" "$out" ||
    fail "Ctrl-C did not choose Quit" || return 1
  grep -qx "run-host: keltopc-host exited with code 0" "$out" ||
    fail "the host did not quit by itself" || return 1
  [ ! -e "$link" ] || fail "the pairing link outlived the script"
}

second_interrupt_ends_the_wait() {
  start_script second
  wait_for_output "$ready_line" 1200 || return 1
  interrupt
  wait_for_output '^run-host: choosing Quit from the tray menu$' 100 || return 1
  interrupt
  script_status 600
  local status=$?
  grep -q "Quit could not be chosen" "$err" &&
    fail "the second Ctrl-C was taken for a menu that failed" && return 1
  if grep -qx "run-host: keltopc-host exited with code 0" "$out"; then
    echo "  (the host had already quit when the second Ctrl-C came)"
    [ $status -eq 0 ] || fail "the script ended with $status"
    return
  fi
  grep -qx "run-host: a second Ctrl-C ended the wait for Quit; ending keltopc-host" "$err" ||
    fail "the second Ctrl-C was not named" || return 1
  [ $status -eq 1 ] || fail "the script ended with $status, not 1"
}

run_case PairsAndQuitsOnADesktopWithATrayPanel pairs_and_quits_from_the_panel_desktop
run_case SecondCtrlCEndsTheWaitForQuit second_interrupt_ends_the_wait

echo "[==========] $((passed + ${#failed[@]})) tests ran."
echo "[  PASSED  ] $passed tests."
if [ ${#failed[@]} -gt 0 ]; then
  echo "[  FAILED  ] ${#failed[@]} tests, listed below:"
  for name in "${failed[@]}"; do
    echo "[  FAILED  ] $name"
  done
  exit 1
fi
