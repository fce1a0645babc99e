#!/usr/bin/env bash
# Installs what is missing, cross-builds the Windows executable and runs it under Wine, on a
# virtual X server (Xvfb) when no display is set. The Wine prefix, and with it the host's data
# folder, is kept between runs in ~/.cache/keltopc/host-wine (or $KELTO_HOST_PREFIX). Arguments
# go to the executable (for example --relay wss://relay.example.com/ws). Ctrl-C chooses Quit
# from the tray menu, then stops Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
./scripts/build-windows-deps.sh

jobs=${KELTO_JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs" --target keltopc_host
exe=$PWD/build/windows/keltopc-host/keltopc-host.exe

export WINEPREFIX=${KELTO_HOST_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/keltopc/host-wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES='mscoree,mshtml='
mkdir -p "$WINEPREFIX"

xvfb_pid=
host_pid=
stop_all() {
  [ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null || true
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap stop_all EXIT

if [ -z "${DISPLAY:-}" ]; then
  number_file=$(mktemp)
  # -displayfd picks a free display number and writes it once the server accepts clients.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" </dev/null \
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

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "run-host: preparing the Wine prefix $WINEPREFIX (once)"
  wine wineboot --init </dev/null >/dev/null 2>&1
  # The product targets Windows 10; a new prefix claims Windows 7.
  wine winecfg -v win10 </dev/null >/dev/null 2>&1
fi

wine "$exe" "$@" </dev/null &
host_pid=$!

tray=
for _ in $(seq 1 600); do
  tray=$(xdotool search --name '^Wine System Tray$' 2>/dev/null | head -n1 || true)
  [ -n "$tray" ] && break
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$tray" ]; then
  wait "$host_pid" && status=0 || status=$?
  host_pid=
  echo "run-host: keltopc-host ended (exit code $status) before its tray icon appeared" >&2
  exit "$status"
fi

appdata=$(wine cmd /c 'echo %APPDATA%' </dev/null 2>/dev/null | tr -d '\r')
data_dir=$(wine winepath -u "$appdata\\SarvinMac" </dev/null 2>/dev/null | tr -d '\r')
# Opens "Pair New Device..." from the tray menu as a user would, and keeps the pairing window
# as a PNG and the link its QR code holds, each in a file only this user can read. The link is
# the pairing secret: it is never printed.
pairing_shot() {
  local window=
  xdotool mousemove --window "$tray" 10 10 click 1 2>/dev/null || return 1
  sleep 0.5
  # "Pair New Device..." is the item below the status line.
  xdotool key Down Down Return 2>/dev/null || return 1
  for _ in $(seq 1 300); do
    window=$(xdotool search --name '^Pair New Device$' 2>/dev/null | head -n1 || true)
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || return 1
  local folder
  folder=$(mktemp -d "${TMPDIR:-/tmp}/keltopc-pairing.XXXXXX")
  (
    umask 077
    for _ in $(seq 1 50); do
      xwd -silent -id "$window" 2>/dev/null | xwdtopnm 2>/dev/null >"$folder/pairing.pnm" &&
        zbarimg --nodbus --quiet --raw "$folder/pairing.pnm" >"$folder/pairing-link.txt" \
          2>/dev/null && break
      sleep 0.1
    done
    [ -s "$folder/pairing-link.txt" ] && pnmtopng "$folder/pairing.pnm" >"$folder/pairing.png" 2>/dev/null
  ) || { rm -rf "$folder"; return 1; }
  rm -f "$folder/pairing.pnm"
  echo "The pairing window, opened from the tray menu:"
  echo "  picture:        $folder/pairing.png"
  echo "  link (secret):  $folder/pairing-link.txt"
}
pairing_shot || echo "run-host: the pairing window could not be opened and read" >&2

cat <<EOF
Kelto PC is running under Wine.
  display:      $DISPLAY
  data folder:  $data_dir
  Wine prefix:  $WINEPREFIX
Open the tray menu by clicking the icon in the "Wine System Tray" window:
  DISPLAY=$DISPLAY xdotool mousemove --window $tray 10 10 click 1
then pick an item with the arrow keys and Return (DISPLAY=$DISPLAY xdotool key Up Return
chooses Quit). Ctrl-C here quits as well.
EOF

quit_from_menu() {
  trap - INT TERM
  echo
  echo "run-host: choosing Quit from the tray menu"
  xdotool mousemove --window "$tray" 10 10 click 1 2>/dev/null || true
  sleep 0.5
  xdotool key Up Return 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$host_pid" 2>/dev/null || break
    sleep 0.1
  done
}
trap quit_from_menu INT TERM

status=0
wait "$host_pid" || status=$?
# A wait broken by Ctrl-C: wait again for the host's own exit.
if kill -0 "$host_pid" 2>/dev/null || [ "$status" -gt 128 ]; then
  wait "$host_pid" 2>/dev/null && status=0 || status=$?
fi
host_pid=
echo "run-host: keltopc-host exited with code $status"
exit "$status"
