#!/usr/bin/env bash
# The Windows executable under Wine, as a user meets it: command-line errors on standard error
# with their exit codes, the tray icon, the "already running" box of a second copy, "Launch at
# login" and "Quit" chosen from the icon's menu with the mouse and keyboard (xdotool), and the
# end of the Windows session. The host runs in a network namespace of its own (loopback only),
# in a Wine prefix of its own, on the X display in DISPLAY. Prints its cases the way the test
# programs do, so that the runner's summary counts them.
#
# Usage: host_exe_test.sh <keltopc-host.exe> <end_session.exe> <wine prefix folder>
#                         <desktop check program> <desktop hold program>
set -uo pipefail
. "$(dirname "$0")/../../../scripts/lib/desktop.sh"
# This host runs without a Wine virtual desktop, alone on the display: its icon is in Wine's
# own tray window, at the left end. (The helpers, knowing the host, take only its desktop's.)
tray_spot() {
  local tray
  tray=$(window_named '^Wine System Tray$')
  [ -n "$tray" ] || return 1
  echo "$tray 10 10"
}
CASE_SUITE=HostExe
. "$(dirname "$0")/../../../scripts/lib/cases.sh"
# A short-lived program's exit code, also when Wine's server kills it on its way out.
# shellcheck source=scripts/lib/exit-witness.sh
. "$(dirname "$0")/../../../scripts/lib/exit-witness.sh"

exe=$1
end_session=$2
prefix=$3
desktop_check=$4
desktop_hold=$5

if [ "${KELTO_HOST_EXE_NETNS:-}" != 1 ]; then
  [ -n "${DISPLAY:-}" ] || skip "no X display to show the tray on (set DISPLAY)"
  command -v xdotool >/dev/null || skip "xdotool is not installed"
  unshare -rn true 2>/dev/null || skip "no network namespace can be made here (unshare -rn)"
  KELTO_HOST_EXE_NETNS=1 exec unshare -rn bash "$0" "$@"
fi

ip link set lo up
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winedbg.exe=d'
log=$(mktemp -d "${TMPDIR:-/tmp}/keltopc-host-exe.XXXXXX")
trap 'wineserver -k </dev/null >/dev/null 2>&1; rm -rf "$log"' EXIT
"$(dirname "$0")/../../../scripts/wine-prefix.sh" || {
  echo "[  FAILED  ] HostExe: the Wine prefix could not be made"
  exit 1
}
# The host must not be the program that starts Wine's desktop: on a loaded machine the desktop
# can start too late for it, and it would never make a window. A program holds the desktop
# from the check on, which Wine would otherwise close a second after the check has gone.
KELTO_DESKTOP_HOLD=$desktop_hold "$(dirname "$0")/../../../scripts/wine-desktop.sh" \
  "$desktop_check" || {
  echo "[  FAILED  ] HostExe: Wine's desktop does not serve windows"
  exit 1
}

exit_witness_ready HostExe || {
  echo "[  FAILED  ] HostExe: no exit witness"
  exit 1
}

# A relay on a closed loopback port: the host never probes the built-in endpoints.
host_args=(--relay ws://127.0.0.1:9/ws)
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

# A process that the test started is known by its start time too, read as it starts: bash reaps
# an ended child at once, and its id may since have gone to another's process.
is_gone() { ! same_process "$1" "$2"; }
# The exit status of process `$1`, started at `$2`, once it has ended within `$3` tenths; 124 when
# it is still running.
exit_status() {
  if ! poll "$3" is_gone "$1" "$2"; then
    return 124
  fi
  wait "$1"
}

host_pid=
host_start=
start_host() {
  wine "$exe" "${host_args[@]}" </dev/null >"$log/host.out" 2>&1 &
  host_pid=$!
  host_start=$(process_start "$host_pid")
  # The menu and the windows are looked for among the host's own (wine becomes the Windows
  # program itself).
  KELTO_HOST_PID=$host_pid
  # The first start in a fresh prefix also starts Wine's explorer, which draws the tray.
  poll 600 has_host_window '^KeltoPCHostAppWindow$' && return 0
  local state="still running"
  is_gone "$host_pid" "$host_start" && { wait "$host_pid"; state="ended with $?"; }
  fail "no message window after 60 s; the host $state; its output:"
  tr -d '\r' <"$log/host.out" | tail -n 20 | sed 's/^/    /'
  return 1
}

# --- Cases ---------------------------------------------------------------------------------

command_line_errors() {
  local ok=0
  check() {
    local want_status=$1 want_text=$2
    shift 2
    rm -f "$log/code"
    KELTO_EXIT_CODE_FILE=$log/code wine "${witness_words[@]}" "$exe" "$@" </dev/null \
      >"$log/out" 2>"$log/err"
    witnessed_status $? "$log/code" "$*" >>"$log/out"
    local status=$witnessed_status
    local text
    text=$(tr -d '\r' <"$log/err")
    if [ "$status" -ne "$want_status" ] || [ "$text" != "$want_text" ]; then
      echo "  $*: exit $status, standard error: $text"
      ok=1
    fi
  }
  check 2 "keltopc-host: unknown option: --bogus" --bogus
  check 2 "keltopc-host: unknown option: --relay=wss://relay.example/ws" --relay=wss://relay.example/ws
  check 2 "keltopc-host: --relay needs a URL, for example --relay wss://relay.example.com" --relay
  check 2 "keltopc-host: --relay needs a URL, for example --relay wss://relay.example.com" \
    --relay --auto-pair
  check 1 "keltopc-host --service: not built yet" --auto-pair --service --bogus
  check 1 "keltopc-host --pair: not built yet" --pair
  return $ok
}

icon_and_second_copy() {
  start_host || return 1
  poll 300 has_window '^Wine System Tray$' || fail "no tray icon" || return 1
  local provider
  provider=$(find "$WINEPREFIX/drive_c/users" -path '*/SarvinMac/provider.json' 2>/dev/null)
  [ -n "$provider" ] || fail "no provider.json in the data folder" || return 1

  wine "$exe" </dev/null >"$log/second.out" 2>&1 &
  local second=$! second_start
  second_start=$(process_start "$second")
  # The box is the second copy's own window, looked for once it shows (wine becomes the Windows
  # program itself): a window of that name elsewhere, or the box not yet mapped, is not it.
  second_box() {
    search_windows --all --onlyvisible --pid "$second" --name '^Kelto PC$' | awk 'NR == 1'
  }
  # shellcheck disable=SC2317 # polled
  has_second_box() { [ -n "$(second_box)" ]; }
  poll 300 has_second_box || fail "the second copy showed no box" || return 1
  local box
  box=$(second_box)
  # The box has the focus: Return presses its OK button.
  xdotool key --window "$box" Return
  exit_status "$second" "$second_start" 600
  local status=$?
  [ "$status" -eq 0 ] || fail "the second copy ended with $status"
  same_process "$host_pid" "$host_start" || fail "the first copy ended too"
}

launch_at_login_from_the_menu() {
  wine reg delete "$run_key" /v KeltoPCHost /f </dev/null >/dev/null 2>&1
  local expected
  expected="\"$(wine winepath -w "$exe" 2>/dev/null | tr -d '\r')\""
  # "Launch at login" is the item above "Quit".
  choose_from_menu Up Up Return || return 1
  value_written() {
    wine reg query "$run_key" /v KeltoPCHost </dev/null 2>/dev/null | tr -d '\r' |
      sed -nE 's/^ +KeltoPCHost +REG_SZ +(.*)$/\1/p' >"$log/run-value"
    [ -s "$log/run-value" ]
  }
  poll 300 value_written || fail "no Run value" || return 1
  [ "$(cat "$log/run-value")" = "$expected" ] ||
    fail "Run value $(cat "$log/run-value"), expected $expected" || return 1
  choose_from_menu Up Up Return || return 1
  value_removed() { ! wine reg query "$run_key" /v KeltoPCHost </dev/null >/dev/null 2>&1; }
  poll 300 value_removed || fail "the Run value is still there"
}

pair_from_the_menu() {
  pair_new_device || return 1
  poll 300 has_host_window '^Pair New Device$' || fail "no pairing window" || return 1
  local window
  window=$(host_window '^Pair New Device$')
  read_window_code "$window" "$log/pairing.link" ||
    fail "no QR code could be read from the pairing window" || return 1
  grep -qE '^sarvinmac://pair\?v=1&pk=[A-Za-z0-9_-]{43}&n=[^&]+&rt=[A-Za-z0-9_-]+&sas=[0-9]{6}' \
    "$log/pairing.link" || fail "the code holds no pairing link" || return 1
  # The window has the focus: Escape cancels the pairing and closes it.
  xdotool key --window "$window" Escape
  window_gone() { ! has_host_window '^Pair New Device$'; }
  poll 300 window_gone || fail "the pairing window stayed open after Escape"
}

settings_from_the_menu() {
  local data
  data=$(dirname "$(find "$WINEPREFIX/drive_c/users" -path '*/SarvinMac/provider.json' | head -n1)")
  rm -f "$data/settings.json"
  # "Settings..." is the third item from the bottom.
  choose_from_menu Up Up Up Return || return 1
  poll 300 has_host_window '^Kelto PC Settings$' || fail "no settings window" || return 1
  local window
  window=$(host_window '^Kelto PC Settings$')
  # The provider list has the focus: Return saves, as the Save button does.
  xdotool key --window "$window" Return
  window_gone() { ! has_host_window '^Kelto PC Settings$'; }
  poll 300 window_gone || fail "the settings window stayed open after Return" || return 1
  saved() { grep -q '"clipboardSharing"' "$data/settings.json" 2>/dev/null; }
  poll 300 saved || fail "no settings.json after saving"
}

# The host's own limits on its way out (on every wait of its shutdown) are tested with time
# injected; on the wall clock here, Wine's pace on a busy machine would count too, so the wait
# only tells a host that ends from one that does not.
quit_from_the_menu() {
  quit_from_menu || return 1
  exit_status "$host_pid" "$host_start" 600
  local status=$?
  [ "$status" -eq 0 ] || fail "ended with $status (124: still running after 60 s)"
}

end_of_session() {
  start_host || return 1
  rm -f "$log/code"
  KELTO_EXIT_CODE_FILE=$log/code wine "${witness_words[@]}" "$end_session" </dev/null \
    >/dev/null 2>&1
  witnessed_status $? "$log/code" "the end-of-session helper"
  local sent=$witnessed_status
  [ "$sent" -eq 0 ] || fail "the end-of-session helper failed with $sent" || return 1
  exit_status "$host_pid" "$host_start" 600
  local status=$?
  [ "$status" -eq 0 ] || fail "ended with $status (124: still running after 60 s)"
}

echo "[==========] Running 7 tests from 1 test suite."
run_case CommandLineErrorsGoToStandardErrorWithTheirExitCodes command_line_errors
run_case TheIconAppearsAndASecondCopyShowsTheAlreadyRunningBox icon_and_second_copy
run_case LaunchAtLoginFromTheMenuWritesThenRemovesTheQuotedRunValue launch_at_login_from_the_menu
run_case PairNewDeviceShowsTheLinkAsAReadableCodeAndEscapeCancels pair_from_the_menu
run_case SettingsFromTheMenuSavesTheFileOnReturn settings_from_the_menu
run_case QuitFromTheMenuExitsWithZero quit_from_the_menu
run_case TheEndOfTheSessionExitsWithZero end_of_session
[ -z "$host_pid" ] || signal_process TERM "$host_pid" "$host_start"
cases_summary
