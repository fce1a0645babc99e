#!/usr/bin/env bash
# Installs what is missing, cross-builds the Windows executable and runs it under Wine, on a
# virtual X server (Xvfb) when no display is set. The Wine prefix, and with it the host's data
# folder, is kept between runs in ~/.cache/keltopc/host-wine (or $KELTO_HOST_PREFIX). Arguments
# go to the executable (for example --relay wss://relay.example.com/ws).
#
# One run at a time uses a prefix: a second run on a prefix in use names the run that holds it
# and how to open a new pairing window there, and exits with 2 without touching it. The lock
# and the record of what a run started lie beside the prefix (scripts/lib/prefix-lock.sh and
# scripts/lib/run-record.sh): a run finding the record of a run that was killed ends what that
# run left (the step it had under way, its host, from the tray menu where it can, its Wine
# server, its Xvfb, its pairing folder, its temporary files) and says so before it starts. The prefix must be new, empty or one that this script made before; any
# other folder (someone's files, a Wine prefix of the user's own) is refused as it is, also
# with 2.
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
# and one that opens a new pairing window. Ctrl-C (or a closed terminal) chooses Quit from the
# tray menu; a host that has not ended 30 seconds after that is ended, and so is one whose wait
# a second Ctrl-C ends. Then the prefix's Wine server is stopped, and with it every program
# started in the prefix; the prefix is freed last. Before the host runs, a stop ends the step
# under way, and then the script; so does an error of the script's own. Meanwhile it says that
# it ends what it started, and ignores Ctrl-C, TERM and a closed terminal. Every wait has a time
# limit on the clock. Ctrl-\ does nothing: the script, and everything it starts, ignore it. An
# output that closes (a `| tee` that Ctrl-C ends) changes nothing but what is shown.
set -euo pipefail
trap '' QUIT
# The prefix, named from where the script was started (Wine wants an absolute path); a name
# that starts with a dash is a folder's too.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/keltopc
prefix=$(realpath -m -- "${KELTO_HOST_PREFIX:-$cache/host-wine}")
cd "$(dirname "$0")/.."

# Steps in the background and the clock of every wait; finding windows and choosing from the
# tray menu; the lock and the record of a run.
# shellcheck source-path=SCRIPTDIR/..
source scripts/lib/steps.sh
# shellcheck source-path=SCRIPTDIR/..
source scripts/lib/desktop.sh
# shellcheck source-path=SCRIPTDIR/..
source scripts/lib/prefix-lock.sh

# The run's output and errors go through a relay of the run's own (one for each where they go
# to different places), which no reader's end and no closed terminal ends: once `| tee` has
# ended with Ctrl-C, or the terminal has gone, what the run and the programs it starts print is
# dropped, and none of them meets a write error or SIGPIPE. A relay ignores the terminal's
# signals; it ends once every process that writes into it has, and the run waits for that as
# it ends (end_output), so that its last line comes before the shell's prompt.
output_relays=()
relay_output() {
  trap '' INT TERM HUP QUIT PIPE
  exec sh -c 'cat 2>/dev/null; exec cat >/dev/null 2>&1'
}
if [ "$(readlink "/proc/$$/fd/1")" = "$(readlink "/proc/$$/fd/2")" ]; then
  exec > >(relay_output) 2>&1
  output_relays+=($!)
else
  exec 2> >(relay_output >&2)
  output_relays+=($!)
  exec > >(relay_output)
  output_relays+=($!)
fi
relays_gone() {
  local relay
  for relay in "${output_relays[@]}"; do
    ! running_process "$relay" || return 1
  done
}
end_output() {
  script_itself || return 0
  exec >/dev/null 2>&1
  poll 50 relays_gone || :
}
trap end_output EXIT

# --- One run per prefix ----------------------------------------------------------------------
# A prefix that wine-prefix.sh made holds its mark. Earlier versions of this script left none:
# their prefixes are known by the Wine desktop that every run has written into the prefix's
# registry since this script runs the host in one, or, older still, by lying in this script's
# own cache folder. A complete Wine prefix of anyone else's is refused as other files are.
desktop_name=KeltoPC
made_before() {
  [ "$prefix" = "$(realpath -m -- "$cache/host-wine")" ] ||
    awk -v name="$desktop_name" '
      /^\[/ { section = $1 }
      section == "[Software\\\\Wine\\\\Explorer]" && $0 == "\"Desktop\"=\"" name "\"" { found = 1 }
      END { exit !found }' "$prefix/user.reg" 2>/dev/null
}
only_ours=(--only-ours)
if made_before; then
  only_ours=()
fi
# Whether the folder can be the prefix, judged without writing anything: before the lock, so
# that a folder that is refused gets nothing beside it either, and again once the lock is held.
judge_prefix() {
  local status=0
  WINEPREFIX=$prefix ./scripts/wine-prefix.sh --check "${only_ours[@]}" || status=$?
  if [ $status -eq 2 ]; then
    echo "run-host: point KELTO_HOST_PREFIX at a new or empty folder, or at a prefix that this" \
      "script made before" >&2
  fi
  return $status
}
judge_prefix || exit

# Taken before anything else, so that a second run refuses at once.
if ! mkdir -p -- "$(dirname "$prefix")" 2>/dev/null; then
  echo "run-host: cannot make the folder $(dirname "$prefix") for the Wine prefix" >&2
  exit 1
fi
lock_status=0
take_prefix_lock "$prefix" $$ || lock_status=$?
if [ $lock_status -eq 2 ]; then
  echo "run-host: the Wine prefix $prefix is in use by another run of this script" \
    "(${prefix_lock_owner:-its record names no running process}); one run at a time uses a" \
    "prefix, and this one leaves it alone." >&2
  if [ "$prefix_lock_ready" = 1 ]; then
    echo "run-host: for a new pairing window, run the pairing command that run printed, or" \
      "choose \"Pair New Device...\" from its tray menu." >&2
  else
    echo "run-host: that run has not started its host yet; once it has, it prints the command" \
      "that opens a new pairing window." >&2
  fi
  exit 2
elif [ $lock_status -ne 0 ]; then
  echo "run-host: $prefix_lock_error; no run can hold the Wine prefix $prefix without it" >&2
  exit 1
fi

# Xvfb and the host, each known by its start time too: bash reaps a child that has ended at once,
# and its id may go to another's process (signal_process).
xvfb_pid=
xvfb_start=
host_pid=
host_start=
pairing_folder=
# The folder of the run's own temporary files, which goes however it ends.
run_files=
# Set once the prefix is known to be this script's: only then is its Wine server ever stopped.
# A folder that is refused gets nothing, not even the file that a Wine server writes as it
# starts (which `wineserver -k` would start to stop).
prefix_ours=0
# Says, once, that the run now ends what it started, and that a signal cuts none of it short
# (only SIGKILL does, leaving it to the next run): `$1` is what stopped the run, if anything.
ending_said=0
say_ending() {
  [ $ending_said -eq 0 ] || return 0
  ending_said=1
  echo "run-host: ${1:+$1: }ending what this run started; until that is done, Ctrl-C, TERM and a" \
    "closed terminal change nothing (kill -9 would leave it to the next run)" >&2
}
# Ends what this run started, however the script ends (a stop, an error of its own): the step
# under way first, with everything that it started; the lock goes last, with the record. A
# command that fails here does not cut it short.
stop_all() {
  script_itself || return 0
  set +e
  # A second Ctrl-C (or a closed terminal, TERM) during the clean-up cuts none of it short.
  trap '' INT TERM HUP
  [ -z "$step_pid" ] && [ -z "$host_pid" ] || say_ending
  end_step
  if [ -n "$host_pid" ]; then
    signal_process TERM "$host_pid" "$host_start" || :
    poll 50 host_gone
  fi
  # A prefix that wine-prefix.sh was still making when the script was stopped holds its mark.
  if [ $prefix_ours -eq 1 ] || [ -e "$prefix/keltopc-making" ]; then
    WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1 || true
  fi
  [ -z "$xvfb_pid" ] || end_xvfb
  [ -z "$pairing_folder" ] || rm -rf -- "$pairing_folder"
  [ -z "$run_files" ] || rm -rf -- "$run_files"
  free_prefix_lock "$prefix"
  end_output
}
trap stop_all EXIT
# Ends this run's Xvfb and waits until it has gone (SIGKILL after five seconds, and two more for
# that): a run started the moment this one ends starts an X server of its own, whose clients
# must not meet this one still holding its display as it ends.
end_xvfb() {
  signal_process TERM "$xvfb_pid" "$xvfb_start" || :
  xvfb_gone() { ! same_process "$xvfb_pid" "$xvfb_start"; }
  if ! poll 50 xvfb_gone; then
    signal_process KILL "$xvfb_pid" "$xvfb_start" || :
    poll 20 xvfb_gone || echo "run-host: Xvfb (process $xvfb_pid) did not end" >&2
  fi
  wait "$xvfb_pid" 2>/dev/null || :
}
host_alive() { [ -n "$host_pid" ] && same_process "$host_pid" "$host_start"; }
host_gone() { ! host_alive; }

# Until the host runs, a signal to the script ends it: first the step under way, with
# everything that it started (after ten seconds by SIGKILL), then what the run started, and
# the lock last.
stop_run() {
  script_itself || return 0
  trap '' INT TERM HUP
  case $1 in
    INT) say_ending "stopped by Ctrl-C" ;;
    HUP) say_ending "stopped by a closed terminal" ;;
    *) say_ending "stopped by $1" ;;
  esac
  stop_now "$1"
}
trap 'stop_run INT' INT
trap 'stop_run TERM' TERM
trap 'stop_run HUP' HUP
# Every step is named in the record while it runs, with its watcher, so that the next run ends
# the step should this one be killed before the watcher could, and waits for the watcher.
# A step that a signal from elsewhere ended (status 128 + its number) is named, with the signal:
# the run then ends with that status, and the step said nothing of it.
step_what=
record_step() {
  if [ "$1" = started ]; then
    step_what=${*:3}
    step_what=${step_what//[[:cntrl:]]/ }
    record_add step "$2" "$step_what"
    [ -z "$step_watcher" ] || record_add watcher "$step_watcher"
    write_record || :
  else
    [ -z "$step_watcher" ] || record_drop watcher "$step_watcher"
    record_forget step "$2"
    if [ "${3:-0}" -gt 128 ] && [ "${3:-0}" -lt 193 ]; then
      echo "run-host: \"$step_what\" (process $2) ended with status $3, as SIG$(kill -l "$3")" \
        "ends a program" >&2
    fi
  fi
}
step_hook=record_step

# Seconds for choosing from the tray menu, for a host to end once Quit has been chosen, for
# reading the pairing window once it was chosen, and for a Wine program that reads or writes
# the prefix's settings. On a busy machine (a load of 25) choosing alone has taken 15 seconds;
# at a load of 45, with a dozen Wine desktops, over a minute.
menu_limit=150
quit_limit=30
pairing_limit=90
wine_call_limit=60

# Chooses from the tray menu (the arguments after the first) as a step of its own, which ends at
# the menu's limit or when the check `$1` fails. A choice cut short there leaves the pointer on
# the tray icon, where the next click would open the menu again: it goes back where it was.
choose_within() {
  local check=$1 pointer status
  shift
  pointer=$(pointer_at)
  within "$menu_limit" "$check" "$@"
  status=$?
  [ $status -ne 124 ] || pointer_back "$pointer"
  return $status
}

# --- What a killed run left ------------------------------------------------------------------
if [ "$prefix_record_refused" = 1 ]; then
  echo "run-host: $(prefix_record_file "$prefix") is not a record of this user's own" \
    "($record_refusal): it is not taken, and nothing it names is ended" >&2
fi
judge_prefix || exit
# A killed run's host quits from its tray menu where its display is still there. The step is not
# cut short when the host quits: it puts the pointer back.
quit_left_host() {
  timeout 5 env DISPLAY="$2" xdotool getdisplaygeometry >/dev/null 2>&1 &&
    DISPLAY=$2 KELTO_HOST_PID=$1 choose_within true quit_from_menu >/dev/null
}
end_leftovers quit_left_host "$quit_limit" || true

# It may ask for a password on the terminal.
step --with-terminal ./scripts/install-deps.sh

# The Windows dependencies wait while another build into their cache (another checkout's run
# or test run) holds it, which takes many minutes on a new machine: the build says meanwhile,
# every few minutes (KELTO_DEPS_REPORT_EVERY seconds), what that other build is doing.
step ./scripts/build-windows-deps.sh

jobs=${KELTO_JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
step cmake --preset windows >/dev/null
step cmake --build --preset windows -j "$jobs" --target keltopc_host keltopc_desktop_check \
  keltopc_desktop_hold
exe=$PWD/build/windows/keltopc-host/keltopc-host.exe

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES='mscoree,mshtml='

# The size of the Wine desktop that the host and the prefix's other programs run in: within a
# 1366x768 screen.
desktop_size=1280x720

# Xvfb and the host run in sessions of their own: the terminal's Ctrl-C reaches this script
# alone, which then quits the host from its menu while the display is still there.
# The run's own temporary files, in a folder that the record names before it is made.
if ! record_folder files keltopc-run; then
  echo "run-host: cannot make a folder for the run's temporary files in ${TMPDIR:-/tmp}" >&2
  exit 1
fi
run_files=$made_folder
if [ -z "${DISPLAY:-}" ]; then
  number_file=$run_files/display
  # -displayfd picks a free display number and writes it once the server accepts clients.
  setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" </dev/null \
    >/dev/null 2>&1 &
  xvfb_pid=$!
  xvfb_start=$(process_start "$xvfb_pid") || :
  # Recorded at once, and again with its display once it has one.
  record_started "$prefix" xvfb "$xvfb_pid"
  display_up() { grep -q '^[0-9][0-9]*$' "$number_file"; }
  poll 100 display_up || {
    echo "run-host: Xvfb did not start within 10 seconds" >&2
    exit 1
  }
  export DISPLAY=":$(head -n1 "$number_file")"
  rm -f "$number_file"
  record_forget xvfb "$xvfb_pid"
  record_started "$prefix" xvfb "$xvfb_pid" "$DISPLAY"
fi

# From here on the prefix has a Wine server, which leaves the session of what started it: the
# record names the temporary folder that it belongs to, where the next run stops it should this
# one be killed.
record_started "$prefix" wine - "$(realpath -m -- "${TMPDIR:-/tmp}")"
prefix_status=0
step ./scripts/wine-prefix.sh "${only_ours[@]}" || prefix_status=$?
if [ $prefix_status -eq 2 ]; then
  echo "run-host: point KELTO_HOST_PREFIX at a new or empty folder, or at a prefix that this" \
    "script made before" >&2
fi
[ $prefix_status -eq 0 ] || exit $prefix_status
prefix_ours=1
# A prefix taken by the rule for earlier versions gets the mark now: the rule decides once.
if [ ${#only_ours[@]} -eq 0 ] && [ ! -f "$WINEPREFIX/keltopc-prefix" ] &&
  ! echo "made by an earlier version of scripts/run-host.sh" >"$WINEPREFIX/keltopc-prefix"; then
  echo "run-host: cannot write the mark $WINEPREFIX/keltopc-prefix" >&2
  exit 1
fi

# Wine's registry names the desktop that the prefix's programs open in, and its size. The size
# is fixed: a desktop is made by the prefix's first program, which from the second run on is
# wine-prefix.sh's own, before anything here could change it.
# Sets the value of the key `$1` (the arguments after it: /v, /d) with `wine reg add`; when that
# fails, says so with the key, how it ended and what reg said (its last ten lines, each once).
desktop_setting() {
  local log=$run_files/reg-add.log status=0
  step timeout -k 5 "$wine_call_limit" wine reg add "$@" /f </dev/null >"$log" 2>&1 || status=$?
  [ $status -ne 0 ] || return 0
  echo "run-host: the Wine desktop could not be set up in $WINEPREFIX:" >&2
  if [ $status -eq 124 ]; then
    echo "  \"wine reg add $1\" did not end within $wine_call_limit s" >&2
  else
    echo "  \"wine reg add $1\" ended with status $status" >&2
  fi
  tr -d '\r' <"$log" | awk 'NF && !seen[$0]++' | tail -n 10 | sed 's/^/    /' >&2
  return 1
}
desktop_setting 'HKCU\Software\Wine\Explorer\Desktops' /v "$desktop_name" /d "$desktop_size" &&
  desktop_setting 'HKCU\Software\Wine\Explorer' /v Desktop /d "$desktop_name" || exit 1
rm -f "$run_files/reg-add.log"

# The desktop before the host: a host that starts it itself waits only ten seconds for it, and
# on a busy machine it can come later, leaving the host without a single window. Wine closes a
# desktop a second after its last program has gone, and a host that started then could die
# before it ran: a program that holds the desktop stays from the check until the Wine server
# ends (with the prefix's other programs, as the run ends or the next one ends what it left).
desktop_log=$run_files/desktop.log
desktop_status=0
KELTO_DESKTOP_HOLD=$PWD/build/windows/keltopc-host/keltopc_desktop_hold.exe \
  step ./scripts/wine-desktop.sh "$PWD/build/windows/keltopc-host/keltopc_desktop_check.exe" \
  >"$desktop_log" 2>&1 || desktop_status=$?
if [ $desktop_status -ne 0 ]; then
  echo "run-host: the Wine desktop does not serve windows:" >&2
  if [ -s "$desktop_log" ]; then
    cat "$desktop_log" >&2
  else
    echo "  scripts/wine-desktop.sh ended with status $desktop_status and said nothing" >&2
  fi
  rm -f "$desktop_log"
  exit 1
fi
# A Wine server started anew has ended the prefix's programs: that is said.
grep '^wine-desktop: starting the Wine server anew' "$desktop_log" >&2 || true
rm -f "$desktop_log"

# From here on every failure is handled where it happens, and Ctrl-C only counts: at the first
# the step under way ends (each is bounded; one in the tray menu ends there first) and the host
# is quit from its menu; a second ends the wait for that.
set +e
interrupts=0
trap 'interrupts=$((interrupts + 1))' INT
# A closed terminal, or TERM, quits the host from its menu, as Ctrl-C does, and only that: a
# hang-up often comes twice (from the shell that hangs up its jobs, then from the system as that
# shell exits), and neither must end the wait for Quit as a second Ctrl-C does.
trap '[ "$interrupts" -gt 0 ] || interrupts=1' HUP TERM
running() { [ "$interrupts" -eq 0 ] && host_alive; }
quitting() { [ "$interrupts" -le 1 ] && host_alive; }
# Choosing from the tray menu goes on after the first Ctrl-C, so that no menu is left open and
# the pointer goes back; only a second one ends it.
second_interrupt_free() { [ "$interrupts" -le 1 ]; }

# The host's process is the Windows program itself (wine and setsid replace themselves with
# it), whose id its X windows carry.
setsid wine "$exe" "$@" </dev/null &
host_pid=$!
host_start=$(process_start "$host_pid") || :
KELTO_HOST_PID=$host_pid
record_started "$prefix" host "$host_pid" "$DISPLAY"

# Puts the exit code of the ended host in host_exit.
reap_host() {
  host_exit=0
  wait "$host_pid" 2>/dev/null || host_exit=$?
  host_pid=
}

# The tray of the host's own desktop, for a minute; a host that finds another copy of itself
# running in the prefix (one that this script did not start) shows its "already running" box
# instead, and goes when the box is closed.
already_running_box() {
  [ -n "$(search_windows --all --onlyvisible --pid "$host_pid" --name '^Kelto PC$')" ]
}
tray_deadline=0
deadline_in tray_deadline 600
while running && ! has_tray; do
  if already_running_box; then
    echo "run-host: keltopc-host stopped at its \"already running\" box: another keltopc-host," \
      "not started by this script, runs in the Wine prefix $WINEPREFIX; it is left running" >&2
    # Its Wine server serves that other copy too.
    prefix_ours=0
    exit 1
  fi
  before_deadline "$tray_deadline" || break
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
  local pid
  for pid in $(wine_servers "$WINEPREFIX" "${TMPDIR:-/tmp}"); do
    ss -Hltnp 2>/dev/null | awk -v pid="pid=$pid," '
      index($0, pid) && !found { n = split($4, a, ":"); print a[n]; found = 1 }'
    return
  done
}

# Opens "Pair New Device..." from the tray menu as a user would (pair_new_device), then keeps
# the pairing window as a PNG and the link its QR code holds in the folder `$1`, which only
# this user can read. The link is the pairing secret: it is never printed.
pairing_shot() {
  local folder=$1 window
  poll "$desktop_wait" has_host_window '^Pair New Device$' || return 1
  window=$(host_window '^Pair New Device$')
  read_window_code "$window" "$folder/pairing-link.txt" || return 1
  xwd -silent -id "$window" 2>/dev/null | xwdtopnm 2>/dev/null | pnmtopng \
    >"$folder/pairing.png" 2>/dev/null || return 1
  echo "The pairing window, opened from the tray menu (both files go when this script ends):"
  echo "  picture:        $folder/pairing.png"
  echo "  link (secret):  $folder/pairing-link.txt"
}
if running; then
  # Named in its one spelling, as the next run reads the record.
  pairing_folder=
  ! record_folder pairing keltopc-pairing || pairing_folder=$made_folder
  if [ -z "$pairing_folder" ] ||
    ! choose_within second_interrupt_free pair_new_device || ! running ||
    ! within "$pairing_limit" running pairing_shot "$pairing_folder"; then
    running && echo "run-host: the pairing window could not be opened and read" >&2
  fi
fi

if running; then
  port=
  port_deadline=0
  deadline_in port_deadline 100
  while running && before_deadline "$port_deadline"; do
    port=$(lan_port)
    [ -z "$port" ] || break
    sleep 0.1
  done
  appdata=$(timeout -k 5 "$wine_call_limit" wine cmd /c 'echo %APPDATA%' </dev/null 2>/dev/null |
    tr -d '\r')
  data_dir=$(timeout -k 5 "$wine_call_limit" wine winepath -u "$appdata\\SarvinMac" </dev/null \
    2>/dev/null | tr -d '\r')
  # winepath names drive C by its link among the prefix's devices; the prefix shows it as drive_c.
  c_drive=$WINEPREFIX/dosdevices/c:
  if [[ $data_dir == "$c_drive"/* ]] && [ "$(readlink "$c_drive")" = ../drive_c ]; then
    data_dir=$WINEPREFIX/drive_c/${data_dir#"$c_drive"/}
  fi
  # A program started with another TMPDIR talks to a Wine server of its own: it shows on the
  # screen but never receives the input that the host injects.
  ready="DISPLAY=$DISPLAY WINEPREFIX=$(printf %q "$WINEPREFIX") TMPDIR=$(printf %q "${TMPDIR:-/tmp}") WINEDEBUG=-all"
  # Not once Ctrl-C has come during the reads above: the run is quitting. The record says so
  # first, so that a second run started on seeing these lines points at them.
  running && record_started "$prefix" ready -
  running && cat <<EOF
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
# From here on a hang-up changes nothing, and it is ignored before anything starts: the steps
# that follow are started ignoring it too, where a closed terminal's second hang-up could end
# a step that was just being started with the script's trap.
trap '' HUP

if host_alive; then
  echo
  echo "run-host: choosing Quit from the tray menu"
  # The step is not cut short when the host ends: it leaves the pointer where it found it.
  choose_within second_interrupt_free quit_from_menu
  menu_status=$?
  # The host's time to quit counts from the moment Quit was chosen.
  quit_deadline=0
  deadline_in quit_deadline $((quit_limit * 10))
  if [ $menu_status -eq 0 ]; then
    while quitting && before_deadline "$quit_deadline"; do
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
      signal_process TERM "$host_pid" "$host_start" || :
      wineserver -k </dev/null >/dev/null
      reap_host
    } 2>/dev/null
    exit 1
  fi
fi
reap_host
echo "run-host: keltopc-host exited with code $host_exit"
exit "$host_exit"
