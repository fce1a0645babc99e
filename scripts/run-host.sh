#!/usr/bin/env bash
# Installs what is missing, cross-builds the Windows executable and runs it under Wine, on a
# virtual X server (Xvfb) when no display is set. The Wine prefix, and with it the host's data
# folder, is kept between runs in ~/.cache/keltopc/host-wine (or $KELTO_HOST_PREFIX). Arguments
# go to the executable (for example --relay wss://relay.example.com/ws).
#
# The host runs in a Wine virtual desktop, a window named "KeltoPC - Wine desktop" with Wine's
# taskbar and the tray icon along its bottom edge, as does every Windows program of the prefix:
# on a desktop whose panel has a system tray, Wine would otherwise put the icon into that panel,
# out of this script's reach.
#
# Once the tray icon is up it opens "Pair New Device..." from the tray menu and keeps the
# pairing window's picture and link in a folder of its own (removed when the script ends),
# prints the host's LAN port and a command that starts a Windows program on the same Wine
# server. Ctrl-C chooses Quit from the tray menu; a host that has not ended 15 seconds later is
# ended, and so is one whose wait a second Ctrl-C ends. Every step that waits on the desktop has
# a time limit.
set -euo pipefail
# The prefix, named from where the script was started (Wine wants an absolute path).
prefix=$(realpath -m "${KELTO_HOST_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/keltopc/host-wine}")
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build-windows-deps.sh

jobs=${KELTO_JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target keltopc_host keltopc_desktop_check
exe=$PWD/build/windows/keltopc-host/keltopc-host.exe

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES='mscoree,mshtml='
mkdir -p "$WINEPREFIX"

# Choosing from the tray menu (the tray raised first), reading a window's QR code.
# shellcheck source-path=SCRIPTDIR/..
source scripts/lib/desktop.sh

# The Wine desktop that the host and the prefix's other programs run in, and its size: within
# a 1366x768 screen.
desktop_name=KeltoPC
desktop_size=1280x720

# Seconds from Ctrl-C until a host that has not quit is ended, and for opening and reading the
# pairing window.
quit_limit=15
pairing_limit=30

xvfb_pid=
host_pid=
pairing_folder=
stop_all() {
  [ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null || true
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$pairing_folder" ] || rm -rf "$pairing_folder"
}
trap stop_all EXIT

# Xvfb and the host run in sessions of their own: the terminal's Ctrl-C reaches this script
# alone, which then quits the host from its menu while the display is still there.
if [ -z "${DISPLAY:-}" ]; then
  number_file=$(mktemp)
  # -displayfd picks a free display number and writes it once the server accepts clients.
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" </dev/null \
    >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^[0-9][0-9]*$' "$number_file" && break
    sleep 0.1
  done
  grep -q '^[0-9][0-9]*$' "$number_file" || {
    echo "run-host: Xvfb did not start" >&2
    exit 1
  }
  export DISPLAY=":$(head -n1 "$number_file")"
  rm -f "$number_file"
fi

[ -f "$WINEPREFIX/system.reg" ] || echo "run-host: preparing the Wine prefix $WINEPREFIX (once)"
prefix_status=0
./scripts/wine-prefix.sh || prefix_status=$?
if [ $prefix_status -eq 2 ]; then
  echo "run-host: point KELTO_HOST_PREFIX at a new or empty folder (or at this script's" \
    "earlier prefix)" >&2
fi
[ $prefix_status -eq 0 ] || exit $prefix_status

# Wine's registry names the desktop that the prefix's programs open in, and its size. The size
# is fixed: a desktop is made by the prefix's first program, which from the second run on is
# wine-prefix.sh's own, before anything here could change it.
if ! wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v "$desktop_name" \
  /d "$desktop_size" /f </dev/null >/dev/null 2>&1 ||
  ! wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d "$desktop_name" /f \
    </dev/null >/dev/null 2>&1; then
  echo "run-host: the Wine desktop could not be set up in $WINEPREFIX" >&2
  exit 1
fi

# The desktop before the host: a host that starts it itself waits only ten seconds for it, and
# on a busy machine it can come later, leaving the host without a single window.
desktop_log=$(mktemp)
if ! ./scripts/wine-desktop.sh "$PWD/build/windows/keltopc-host/keltopc_desktop_check.exe" \
  >"$desktop_log" 2>&1; then
  echo "run-host: the Wine desktop does not serve windows:" >&2
  cat "$desktop_log" >&2
  rm -f "$desktop_log"
  exit 1
fi
rm -f "$desktop_log"

# From here on every failure is handled where it happens, and Ctrl-C only counts: at the first
# the step under way ends (each is bounded) and the host is quit from its menu; a second ends
# the wait for that.
set +e
interrupts=0
trap 'interrupts=$((interrupts + 1))' INT TERM
host_alive() { kill -0 "$host_pid" 2>/dev/null; }
running() { [ "$interrupts" -eq 0 ] && host_alive; }
quitting() { [ "$interrupts" -le 1 ] && host_alive; }

# Runs a step (the arguments after the first two) in the background until it ends, `$1`
# seconds have passed or the check `$2` fails; its status, or 124 when it was cut short.
within() {
  local limit=$1 check=$2 step deadline
  shift 2
  deadline=$((SECONDS + limit))
  "$@" &
  step=$!
  while kill -0 "$step" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ] || ! "$check"; then
      kill "$step" 2>/dev/null
      wait "$step" 2>/dev/null
      return 124
    fi
    sleep 0.1
  done
  wait "$step"
}

setsid wine "$exe" "$@" </dev/null &
host_pid=$!

# Puts the exit code of the ended host in host_exit.
reap_host() {
  host_exit=0
  wait "$host_pid" 2>/dev/null || host_exit=$?
  host_pid=
}

for _ in $(seq 1 600); do
  running || break
  has_tray && break
  sleep 0.1
done
if running && ! has_tray; then
  echo "run-host: no tray icon appeared in the Wine desktop within a minute" >&2
fi
if ! host_alive; then
  reap_host
  echo "run-host: keltopc-host ended (exit code $host_exit) before its tray icon appeared" >&2
  exit "$host_exit"
fi

# The TCP port the host listens on for the LAN, once it does. Wine keeps the sockets of its
# programs in their Wine server: the one of this prefix and TMPDIR, which works in a folder
# named after the prefix's device and inode.
lan_port() {
  local dev ino folder pid
  read -r dev ino < <(stat -c '%d %i' "$WINEPREFIX") || return 1
  folder="$(realpath "${TMPDIR:-/tmp}")/*/$(printf 'server-%x-%x' "$dev" "$ino")"
  for pid in $(pgrep -u "$(id -u)" wineserver); do
    # shellcheck disable=SC2053 # the folder is a pattern
    [[ $(readlink "/proc/$pid/cwd") == $folder ]] || continue
    ss -Hltnp 2>/dev/null | awk -v pid="pid=$pid," '
      index($0, pid) { n = split($4, a, ":"); print a[n]; exit }'
    return
  done
}

# Opens "Pair New Device..." (the item below the status line) from the tray menu as a user
# would, and keeps the pairing window as a PNG and the link its QR code holds in the folder
# `$1`, which only this user can read. The link is the pairing secret: it is never printed.
pairing_shot() {
  local folder=$1 window
  choose_from_menu Down Down Return || return 1
  poll 100 has_window '^Pair New Device$' || return 1
  window=$(window_named '^Pair New Device$')
  read_window_code "$window" "$folder/pairing-link.txt" || return 1
  xwd -silent -id "$window" 2>/dev/null | xwdtopnm 2>/dev/null | pnmtopng \
    >"$folder/pairing.png" 2>/dev/null || return 1
  echo "The pairing window, opened from the tray menu (both files go when this script ends):"
  echo "  picture:        $folder/pairing.png"
  echo "  link (secret):  $folder/pairing-link.txt"
}
if running; then
  pairing_folder=$(mktemp -d "${TMPDIR:-/tmp}/keltopc-pairing.XXXXXX")
  if [ -z "$pairing_folder" ] || ! within "$pairing_limit" running pairing_shot "$pairing_folder"
  then
    running && echo "run-host: the pairing window could not be opened and read" >&2
  fi
fi

if running; then
  port=
  for _ in $(seq 1 100); do
    port=$(lan_port)
    [ -z "$port" ] && running || break
    sleep 0.1
  done
  appdata=$(wine cmd /c 'echo %APPDATA%' </dev/null 2>/dev/null | tr -d '\r')
  data_dir=$(wine winepath -u "$appdata\\SarvinMac" </dev/null 2>/dev/null | tr -d '\r')
  # A program started with another TMPDIR talks to a Wine server of its own: it shows on the
  # screen but never receives the input that the host injects.
  ready="DISPLAY=$DISPLAY WINEPREFIX=$(printf %q "$WINEPREFIX") TMPDIR=$(printf %q "${TMPDIR:-/tmp}") WINEDEBUG=-all"
  read -r tray tray_x tray_y desktop < <(tray_spot)
  cat <<EOF
Kelto PC is running under Wine, in the window "$desktop_name - Wine desktop".
  display:      $DISPLAY
  LAN port:     ${port:-(not listening)}
  data folder:  $data_dir
  Wine prefix:  $WINEPREFIX
A Windows program for the phone and the agent to work in (here Notepad) starts, in the same
Wine desktop, with:
  $ready wine notepad &
The tray icon sits at the right end of the Wine desktop's taskbar. Its menu opens with a click
there, or with (the taskbar brought to the front first):
  DISPLAY=$DISPLAY xdotool windowraise ${tray:-?} mousemove --window ${tray:-?} ${tray_x:-?} ${tray_y:-?} click 1 windowfocus ${desktop:-?}
then an item is chosen with the arrow keys and Return (DISPLAY=$DISPLAY xdotool key Up Return
chooses Quit). Ctrl-C here chooses Quit as well.
EOF
fi

# Waits for the host; Ctrl-C breaks the wait.
while running; do
  wait "$host_pid" 2>/dev/null
done

if host_alive; then
  echo
  echo "run-host: choosing Quit from the tray menu"
  quit_from=$SECONDS
  within "$quit_limit" quitting choose_from_menu Up Return
  menu_status=$?
  if [ $menu_status -eq 0 ]; then
    while quitting && [ $((SECONDS - quit_from)) -lt "$quit_limit" ]; do
      sleep 0.1
    done
  fi
  if ! host_alive; then
    :
  elif [ "$interrupts" -gt 1 ]; then
    echo "run-host: a second Ctrl-C ended the wait for Quit; ending keltopc-host" >&2
  elif [ $menu_status -eq 0 ]; then
    echo "run-host: keltopc-host did not quit within $quit_limit seconds; ending it" >&2
  else
    echo "run-host: Quit could not be chosen from the tray menu; ending keltopc-host" >&2
  fi
  if host_alive; then
    # Quietly: bash would report the killed job.
    {
      kill "$host_pid"
      wineserver -k </dev/null >/dev/null
      reap_host
    } 2>/dev/null
    exit 1
  fi
fi
reap_host
echo "run-host: keltopc-host exited with code $host_exit"
exit "$host_exit"
