#!/usr/bin/env bash
# Installs what is missing, cross-builds the Windows executable and runs it under Wine, on a
# virtual X server (Xvfb) when no display is set. The Wine prefix, and with it the host's data
# folder, is kept between runs in ~/.cache/keltopc/host-wine (or $KELTO_HOST_PREFIX). Arguments
# go to the executable (for example --relay wss://relay.example.com/ws).
#
# One run at a time uses a prefix: a second run on a prefix in use names the run that holds it
# and how to open a new pairing window there, and exits with 2 without touching it. The prefix
# must be new, empty or one that this script made before; any other folder (someone's files, a
# Wine prefix of the user's own) is refused as it is, also with 2.
#
# The host runs in a Wine virtual desktop, a window named "KeltoPC - Wine desktop" with Wine's
# taskbar and the tray icon along its bottom edge, as does every Windows program of the prefix:
# on a desktop whose panel has a system tray, Wine would otherwise put the icon into that panel,
# out of this script's reach. Only the host's own windows are ever driven, whatever else the
# display shows.
#
# Once the tray icon is up it opens "Pair New Device..." from the tray menu and keeps the
# pairing window's picture and link in a folder of its own (removed when the script ends),
# prints the host's LAN port, a command that starts a Windows program on the same Wine server
# and one that opens a new pairing window. Ctrl-C chooses Quit from the tray menu; a host that
# has not ended 15 seconds later is ended, and so is one whose wait a second Ctrl-C ends. Then
# the prefix's Wine server is stopped, and with it every program started in the prefix. Every
# step that waits on the desktop has a time limit.
set -euo pipefail
# The prefix, named from where the script was started (Wine wants an absolute path).
cache=${XDG_CACHE_HOME:-$HOME/.cache}/keltopc
prefix=$(realpath -m "${KELTO_HOST_PREFIX:-$cache/host-wine}")
cd "$(dirname "$0")/.."

# --- One run per prefix ----------------------------------------------------------------------
# The lock is taken on the prefix folder itself (flock), so that a folder that is then refused
# gets no lock file, and every name of the folder leads to the same lock. A small process of its
# own holds it: it ends with this script (tail --pid), and the kernel lists it with its process
# id in /proc/locks, so that a second run can name this one (its parent). Wine and Xvfb, which
# this script starts, never hold it.
mkdir -p "$prefix" 2>/dev/null || true
if [ ! -d "$prefix" ]; then
  echo "run-host: cannot make the folder $prefix for the Wine prefix" >&2
  exit 1
fi
exec {lock_answer}< <(flock -n -F "$prefix" bash -c \
  'trap "" INT; echo held; exec tail --pid="$1" -f /dev/null >/dev/null' lock_holder "$$" \
  </dev/null 2>/dev/null)
lock_holder=$!
read -r -t 10 held <&"$lock_answer" || held=
exec {lock_answer}<&-
if [ "$held" != held ]; then
  # /proc/locks names a folder by device (major:minor, in hexadecimal) and inode.
  read -r major minor inode < <(stat -c '%Hd %Ld %i' "$prefix")
  holder=$(awk -v folder="$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")" '
    $2 == "FLOCK" && $6 == folder { print $5; exit }' /proc/locks)
  run=
  [ -z "$holder" ] || run=$(awk '/^PPid:/ { print $2 }' "/proc/$holder/status" 2>/dev/null)
  echo "run-host: the Wine prefix $prefix is in use by another run of this script" \
    "(process ${run:-unknown}); one run at a time uses a prefix, and this one leaves it alone." >&2
  echo "run-host: for a new pairing window, run the pairing command that run printed, or" \
    "choose \"Pair New Device...\" from its tray menu." >&2
  exit 2
fi
trap 'kill "$lock_holder" 2>/dev/null' EXIT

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
# Set once the prefix is known to be this script's: only then is its Wine server ever stopped.
# A folder that is refused gets nothing, not even the file that a Wine server writes as it
# starts (which `wineserver -k` would start to stop).
prefix_ours=0
stop_all() {
  if [ -n "$host_pid" ]; then
    kill "$host_pid" 2>/dev/null
    poll 50 host_gone
  fi
  # A prefix that wine-prefix.sh was still making when the script was stopped holds its mark.
  if [ $prefix_ours -eq 1 ] || [ -e "$WINEPREFIX/keltopc-making" ]; then
    wineserver -k </dev/null >/dev/null 2>&1 || true
  fi
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$pairing_folder" ] || rm -rf "$pairing_folder"
  kill "$lock_holder" 2>/dev/null || true
}
trap stop_all EXIT
host_alive() { [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; }
host_gone() { ! host_alive; }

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

# A prefix that wine-prefix.sh made holds its mark. Earlier versions of this script left none:
# their prefixes are known by the Wine desktop that every run has written into the prefix's
# registry since this script runs the host in one, or, older still, by lying in this script's
# own cache folder. A complete Wine prefix of anyone else's is refused as other files are.
made_before() {
  [ "$WINEPREFIX" = "$(realpath -m "$cache/host-wine")" ] ||
    awk -v name="$desktop_name" '
      /^\[/ { section = $1 }
      section == "[Software\\\\Wine\\\\Explorer]" && $0 == "\"Desktop\"=\"" name "\"" { found = 1 }
      END { exit !found }' "$WINEPREFIX/user.reg" 2>/dev/null
}
only_ours=(--only-ours)
if made_before; then
  only_ours=()
fi
[ -f "$WINEPREFIX/system.reg" ] || echo "run-host: preparing the Wine prefix $WINEPREFIX (once)"
prefix_status=0
./scripts/wine-prefix.sh "${only_ours[@]}" || prefix_status=$?
if [ $prefix_status -eq 2 ]; then
  echo "run-host: point KELTO_HOST_PREFIX at a new or empty folder, or at a prefix that this" \
    "script made before" >&2
fi
[ $prefix_status -eq 0 ] || exit $prefix_status
prefix_ours=1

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

# The host's process is the Windows program itself (wine and setsid replace themselves with
# it), whose id its X windows carry.
setsid wine "$exe" "$@" </dev/null &
host_pid=$!
KELTO_HOST_PID=$host_pid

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

# Opens "Pair New Device..." from the tray menu as a user would, and keeps the pairing window
# as a PNG and the link its QR code holds in the folder `$1`, which only this user can read.
# The link is the pairing secret: it is never printed.
pairing_shot() {
  local folder=$1 window
  pair_new_device || return 1
  poll 100 has_host_window '^Pair New Device$' || return 1
  window=$(host_window '^Pair New Device$')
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
  cat <<EOF
Kelto PC is running under Wine (process $host_pid), in the window "$desktop_name - Wine desktop".
  display:      $DISPLAY
  LAN port:     ${port:-(not listening)}
  data folder:  $data_dir
  Wine prefix:  $WINEPREFIX
A Windows program for the phone and the agent to work in (here Notepad) starts in the same
Wine desktop with the command below. Every program of the prefix ends with this script.
  $ready wine notepad &
The tray icon sits at the right end of the Wine desktop's taskbar: click it for the tray menu.
A new pairing window ("Pair New Device..." in that menu) opens with:
  DISPLAY=$DISPLAY KELTO_HOST_PID=$host_pid bash $(printf %q "$PWD/scripts/lib/desktop.sh") pair-new-device
Ctrl-C here chooses Quit from the tray menu.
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
  within "$quit_limit" quitting quit_from_menu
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
    # Quietly: bash would report the killed job. The prefix is this script's (the host runs).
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
