#!/usr/bin/env bash
# scripts/run-host.sh as a user meets it on a Linux desktop whose panel has a system tray: a
# private X server with a tray manager (trayer), which takes in every tray icon that Wine offers
# it, and another program's window named as Wine's own tray ("Wine System Tray"). The first run,
# whose host is slow to start, opens the pairing window of its own host from the tray menu,
# keeps its link and leaves the pointer where it was. A second run on the same prefix is refused,
# names the first, and touches nothing of it. Then Windows programs of the prefix run beside the
# host, as the printed command starts them: a Notepad over the tray icon, and another one
# started and closed again with Alt+F4. After them the printed pairing command still opens a new
# pairing window, and Ctrl-C (to the whole process group, as a terminal sends it) still quits
# the host from its menu, with nothing else printed; the pairing command, run then, says that
# the host has gone and clicks nothing. Another run has a second Ctrl-C follow the first while
# the host is held in its Quit, and is told that it ended the wait for Quit; another has Ctrl-\
# come while it chooses Quit, which the choice does not heed. A closed terminal
# quits as Ctrl-C does, once however often it hangs up (SIGHUP to the process group twice, 50 ms
# and half a second apart, and every 10 ms for two seconds), the prefix held until the end; so
# does a terminal of the test's own (a pseudo-terminal) closed under the run, five times in a
# row, and one closed while the run chooses from the tray menu for the pairing window, which
# then leaves no menu open. Ctrl-C with the run's output through `| tee`, which Ctrl-C ends,
# quits as ever. A run killed with SIGKILL, on its own Xvfb and on the shared
# display, leaves nothing that the next run on the prefix trips over: that run ends what the
# killed one left, says so, and runs alone, and a phone paired with the killed run's host from
# the link it kept is admitted by its own.
# A host that the user started by hand in the prefix is named when the run's host meets it.
#
# The runs are started with SIGPIPE ignored, as some launchers start programs: a step of the
# script that wrote into a pipe whose reader had gone would then print an error.
#
# The script runs from a copy of scripts/ in which installing and building are stood in for,
# beside the executable that the Windows stage built. It sees wine, wineserver and xdotool
# through stand-ins that note the calls of a run named in KELTO_TEST_RUN, and that hold a key
# press back while the test asks them to. The host runs in a network namespace of its own
# (loopback only). Prints its cases the way the test programs do, so that the runner's summary
# counts them. Every wait ends by the test's own deadline, a minute inside ctest's limit.
#
# The X server is the test's own (scripts/tests/x-server.sh): in that network namespace, with a
# socket folder (/tmp/.X11-unix) and a folder of compiled keyboard maps of its own. There it
# takes display 0 even where another server has it: in the shared folders it would replace that
# server's socket file, and remove it when it ends, and the two would compile their keyboard
# maps into one file. It answers a client before the tray manager, its first, starts.
#
# The phone is a Windows program of the build (phone_probe.cpp), run under Wine in the prefix.
#
# Ten runs on Xvfbs of their own, each started the moment the one before has quit, each reach
# their host.
#
# Usage: run_host_test.sh <folder of keltopc-host.exe> <wine prefix folder> <phone_probe.exe>
#                          [<part> [<ctest's limit in seconds>]]
# The cases come in parts, each of which takes minutes (many more on a busy machine) and, with a
# prefix of its own, runs beside the others: the cases of one run and what follows it (the part
# "-", the default); closed-terminal, the hang-ups, the closed terminal while pairing and the
# output that closes;
# terminal-closes, the terminal of the test's own closed five times; runs-in-a-row.
set -uo pipefail

repo=$(cd "$(dirname "$0")/../../.." && pwd)
built=$1
prefix=$2
probe=$3
part=${4:--}
limit=${5:-900}

CASE_SUITE=RunHost
CASE_ON_FAILURE=show_output
. "$repo/scripts/lib/cases.sh"

if [ "${KELTO_RUN_HOST_NETNS:-}" != 1 ]; then
  for tool in Xvfb trayer xdotool xwd xwdtopnm pnmtopng zbarimg xprop xmessage wine wineserver \
    flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  [ -f "$built/keltopc-host.exe" ] || skip "no keltopc-host.exe in $built"
  [ -f "$probe" ] || skip "no phone program $probe"
  unshare -rnm true 2>/dev/null ||
    skip "no network and mount namespaces can be made here (unshare -rnm)"
  KELTO_RUN_HOST_NETNS=1 exec unshare -rnm bash "$0" "$@"
fi

# The test's own deadline, a minute inside ctest's limit, leaves time to end what runs and to
# show why a case failed. The first run of a part may make its prefix, which at a load of 30,
# beside the other parts making theirs, has taken more than three minutes; with three copies of
# the parts side by side (a load of 43) a first run took eight minutes to be ready: a run's wait
# to be ready is twice that (ten minutes where it was five).
deadline=$((SECONDS + limit - 60))
# `$1` tenths of a second, or the time left until the deadline when that is less.
budget() {
  local left=$(((deadline - SECONDS) * 10))
  [ "$left" -gt 0 ] || left=0
  echo $(($1 < left ? $1 : left))
}

ip link set lo up
. "$repo/scripts/lib/desktop.sh"
# The names of the lock and the record beside the prefix, and the reading of the record.
. "$repo/scripts/lib/prefix-lock.sh"
. "$repo/scripts/tests/x-server.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/keltopc-run-host.XXXXXX")
# The processes that the test signals, each with its start time: it signals one only while it is
# still that process (signal_process, signal_group), never another's given its id since (bash
# reaps an ended child at once, and ids come round again on a busy machine).
xvfb_pid='' xvfb_start=''
trayer_pid='' trayer_start=''
script_pid='' script_start=''
held_explorer='' held_explorer_start=''
decoy='' decoy_start=''
decoy_tray='' decoy_tray_start=''
leftover_xvfb='' leftover_xvfb_start=''
other_host='' other_host_start=''
finish() {
  [ -z "$held_explorer" ] || signal_process CONT "$held_explorer" "$held_explorer_start"
  [ -z "$decoy" ] || signal_process TERM "$decoy" "$decoy_start"
  [ -z "$decoy_tray" ] || signal_process TERM "$decoy_tray" "$decoy_tray_start"
  [ -z "$leftover_xvfb" ] || signal_process TERM "$leftover_xvfb" "$leftover_xvfb_start"
  [ -z "$other_host" ] || signal_process TERM "$other_host" "$other_host_start"
  end_run
  [ -z "$trayer_pid" ] || signal_process TERM "$trayer_pid" "$trayer_start"
  [ -z "$xvfb_pid" ] || signal_process TERM "$xvfb_pid" "$xvfb_start"
  rm -rf "$work"
}
# Ends a run that a failed case left behind, and whatever it started in the prefix (the Xvfb of
# a run on one of its own, which its record names, while it is still the process recorded).
end_run() {
  [ -n "$script_pid" ] || return 0
  signal_group KILL "$script_pid" "$script_start"
  script_pid='' script_start=''
  recorded_xvfb
  signal_process TERM "${run_record[xvfb]}" "${run_record[xvfb_start]}"
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1
}
# The Xvfb that the prefix's record names, in ${run_record[xvfb]} (empty when it names none).
recorded_xvfb() {
  read_record "$(prefix_record_file "$prefix")"
  parse_record "$record_text"
}
trap finish EXIT
# The runs' temporary files (the pairing folders among them) and their Wine server's folder go
# with the test, also those of a run that a failed case left for the test to end.
mkdir "$work/tmp"
export TMPDIR=$work/tmp

# The private X server and its tray manager, along the bottom edge like a panel's.
private_x_folders >"$work/x-start" && start_x_server "$work" 1280x1024x24 "$(budget 3000)" \
  >>"$work/x-start" || {
  echo "[  FAILED  ] RunHost: $(cat "$work/x-start")"
  exit 1
}
xvfb_pid=$x_server_pid xvfb_start=$x_server_start
trayer --edge bottom --align right --widthtype pixel --width 200 --height 32 \
  </dev/null >"$work/trayer.log" 2>&1 &
trayer_pid=$!
trayer_start=$(process_start "$trayer_pid")
poll "$(budget 1200)" has_window '^panel$' || {
  echo "[  FAILED  ] RunHost: the tray manager did not start: $(cat "$work/trayer.log")"
  exit 1
}

# The copy of scripts/: installing and building stood in for, the executable already built.
. "$repo/scripts/tests/script-tree.sh"
tree=$work/tree
script_tree "$tree" "$work/bin"
mkdir -p "$tree/build/windows"
ln -s "$(realpath "$built")" "$tree/build/windows/keltopc-host"
# Wine, xdotool and sleep as the runs see them. The calls of a run named in KELTO_TEST_RUN go to
# $work/calls; while $work/hold-keys exists a key press waits (up to 10 min) for $work/keys-go,
# noting $work/key-held;
# while $work/count-sleeps exists every sleep adds a line to $work/sleeps; while $work/slow-host
# exists the host starts 8 s late. Each then becomes the real program (so the host's process is
# still the Windows program itself).
real_sleep=$(command -v sleep)
for tool in wine wineserver xdotool sleep; do
  real=$(command -v $tool)
  {
    echo '#!/bin/sh'
    echo "[ -z \"\${KELTO_TEST_RUN:-}\" ] || echo \"\$KELTO_TEST_RUN: $tool \$*\" >>$work/calls"
    case $tool in
      wine)
        echo "case \$1 in"
        echo "  */keltopc-host.exe) [ ! -e $work/slow-host ] || $real_sleep 8 ;;"
        echo "esac"
        ;;
      xdotool)
        echo "if [ \"\$1\" = key ] && [ -e $work/hold-keys ]; then"
        echo "  : >$work/key-held"
        echo "  i=0"
        echo "  while [ -e $work/hold-keys ] && [ ! -e $work/keys-go ] && [ \$i -lt 6000 ]; do"
        echo "    $real_sleep 0.1"
        echo "    i=\$((i + 1))"
        echo "  done"
        echo "fi"
        ;;
      sleep) echo "[ ! -e $work/count-sleeps ] || echo \"\$*\" >>$work/sleeps" ;;
    esac
    echo "exec $real \"\$@\""
  } >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done

# Starts the run command in a process group of its own, as a terminal's foreground job is, with
# every signal's default as a terminal gives them (the test may have been started with some
# ignored, which bash cannot then trap), but SIGPIPE ignored, and with a relay on a closed
# loopback port: the host never probes the built-in endpoints. Its
# output goes to $work/<name>.out and .err. Arguments after the name are assignments for its
# environment (DISPLAY= for a run on an Xvfb of its own).
out=
err=
start_script() {
  end_run
  out=$work/$1.out
  err=$work/$1.err
  shift
  set -m
  (
    trap '' PIPE
    exec env --default-signal=INT,QUIT,HUP,TERM KELTO_HOST_PREFIX="$prefix" PATH="$work/bin:$PATH" "$@" \
      bash "$tree/scripts/run-host.sh" --relay ws://127.0.0.1:9/ws </dev/null >"$out" 2>"$err"
  ) &
  script_pid=$!
  script_start=$(process_start "$script_pid")
  set +m
}
show_output() {
  echo "  its output:"
  sed 's/^/    /' "$out" "$err"
}
script_alive() { [ -n "$script_pid" ] && same_process "$script_pid" "$script_start"; }
# Waits up to `tenths` until the file `$1` has a line matching `pattern`; fails at once when
# the script ended without it.
wait_for_line() {
  local file=$1 pattern=$2 tenths=$3
  local end=$(($(date +%s%N) / 100000000 + tenths))
  while [ $(($(date +%s%N) / 100000000)) -lt $end ]; do
    grep -qE "$pattern" "$file" && return 0
    if ! script_alive; then
      # It may have printed the line just before it ended.
      grep -qE "$pattern" "$file" && return 0
      fail "the script ended before printing /$pattern/"
      return 1
    fi
    sleep 0.1
  done
  fail "no /$pattern/ after $((tenths / 10)) s"
}
# Signals to the run's process group, as a terminal sends them.
to_the_run() { signal_group "$1" "$script_pid" "$script_start"; }
interrupt() { to_the_run INT; }
# The exit status of the script once it has ended within `tenths`; 124 when it has not.
script_ended() { ! script_alive; }
script_status() {
  poll "$1" script_ended || return 124
  wait "$script_pid"
  local status=$?
  script_pid='' script_start=''
  return $status
}
ready_line='^Ctrl-C here chooses Quit from the tray menu\.$'
# What the ready run printed: the host's process id, and the command that ends with `$1`.
printed_host_pid() { sed -n 's/^Kelto PC is running under Wine (process \([0-9]*\)).*/\1/p' "$out"; }
printed_command() { grep -E "^  DISPLAY=.* $1\$" "$out" | sed 's/^ *//'; }
notepads() { search_windows --onlyvisible --name ' - Notepad$' | sort; }
# The programs that hold the prefix's Wine desktop open (scripts/wine-desktop.sh), as
# "<pid>:<start>", one a line. Wine shows a Windows program's command line as its Windows path;
# its environment stays as it was started.
desktop_holders() {
  local pid
  for pid in $(pgrep -f 'keltopc_desktop_hold\.exe'); do
    grep -qzxF -- "WINEPREFIX=$(realpath -m -- "$prefix")" "/proc/$pid/environ" 2>/dev/null &&
      running_process "$pid" && echo "$pid:$process_started"
  done
}
no_desktop_holder() { [ -z "$(desktop_holders)" ]; }

# --- Cases: one run, then programs beside it ----------------------------------------------

# Stray lines of a step that wrote into a pipe whose reader had gone.
no_stray_lines() {
  ! grep -h '^sort:' "$out" "$err" || fail "lines that are none of the script's were printed"
}

# Another program's window named as Wine's own tray, over the screen's top-left corner; and a
# host that starts late, so that for a while no desktop shows it.
kept_link=
keeps_the_pairing_link() {
  xmessage -title "Wine System Tray" -geometry 300x60+0+0 "another program's tray" \
    </dev/null >/dev/null 2>&1 &
  decoy_tray=$!
  decoy_tray_start=$(process_start "$decoy_tray")
  poll "$(budget 600)" has_window '^Wine System Tray$' || fail "no other tray window" || return 1
  local before
  before=$(pointer_at)
  : >"$work/slow-host"
  start_script first
  # The first run may make the prefix, which takes a while under load.
  wait_for_line "$out" "$ready_line" "$(budget 9600)" || return 1
  rm -f "$work/slow-host"
  grep -q "no tray icon appeared" "$err" && fail "the script found no tray icon" && return 1
  # A program holds the desktop from the run's check on, so that it stays for the host.
  [ "$(desktop_holders | grep -c .)" -eq 1 ] ||
    fail "not one desktop holder beside the host: $(desktop_holders | xargs)" || return 1
  # The pointer went back where it was: the next click there opens no menu.
  [ "$(pointer_at)" = "$before" ] ||
    fail "the pointer was left at $(pointer_at), not at $before where it was" || return 1

  local picture
  kept_link=$(sed -n 's/^  link (secret):  //p' "$out")
  picture=$(sed -n 's/^  picture:        //p' "$out")
  [ -n "$kept_link" ] || fail "no pairing link was kept" || return 1
  grep -qE '^sarvinmac://pair\?v=1&pk=[A-Za-z0-9_-]{43}&n=[^&]+&rt=[A-Za-z0-9_-]+&sas=[0-9]{6}' \
    "$kept_link" || fail "the kept link is no pairing link: $(head -c 200 "$kept_link")" || return 1
  [ "$(head -c 4 "$picture" | od -An -tx1 | tr -d ' ')" = 89504e47 ] ||
    fail "the kept picture is no PNG"
}

second_run_is_refused() {
  script_alive || fail "the first run is not running" || return 1
  local start status
  start=$(now_ms)
  KELTO_TEST_RUN=second KELTO_HOST_PREFIX=$prefix PATH=$work/bin:$PATH timeout 120 \
    bash "$tree/scripts/run-host.sh" --relay ws://127.0.0.1:9/ws </dev/null \
    >"$work/second.out" 2>"$work/second.err"
  status=$?
  echo "  the second run ended with $status after $(($(now_ms) - start)) ms"
  sed 's/^/    /' "$work/second.out" "$work/second.err"
  [ $status -eq 2 ] || fail "it ended with $status, not 2 (124: still running after 120 s)" ||
    return 1
  grep -qF "is in use by another run of this script (process $script_pid)" "$work/second.err" ||
    fail "it did not name the first run, process $script_pid" || return 1
  grep -qF "the pairing command that run printed" "$work/second.err" ||
    fail "it did not say how to open a new pairing window" || return 1
  ! grep -qE '^second: (wine|wineserver|xdotool) ' "$work/calls" 2>/dev/null ||
    fail "it ran Wine or drove the display: $(grep -E '^second: (wine|wineserver|xdotool) ' "$work/calls" | xargs)" ||
    return 1
  script_alive || fail "the first run ended" || return 1
  # The first run's host still accepts connections on its LAN port.
  local port
  port=$(sed -n 's/^  LAN port: *\([0-9][0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] || fail "the first run printed no LAN port" || return 1
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null ||
    fail "the first run's host no longer accepts on its LAN port $port"
}

# Notepad, as the printed command starts it, lying over the tray icon; another one started and
# closed again with Alt+F4; and over the whole Wine desktop a window of the same name, as another
# prefix's desktop on a user's display would be.
other_programs_then_a_pairing_window() {
  script_alive || fail "the first run is not running" || return 1
  xmessage -title "KeltoPC - Wine desktop" -geometry 1280x720+0+0 "another Wine desktop" \
    </dev/null >/dev/null 2>&1 &
  decoy=$!
  decoy_start=$(process_start "$decoy")
  two_desktops() { [ "$(search_windows --onlyvisible --name '^KeltoPC - Wine desktop$' | wc -l)" -eq 2 ]; }
  poll "$(budget 600)" two_desktops || fail "no second window named as the Wine desktop" || return 1
  local notepad before first second
  notepad=$(printed_command "wine notepad &")
  [[ $notepad == "DISPLAY=$DISPLAY WINEPREFIX="*" wine notepad &" ]] ||
    fail "no command that starts Notepad: $notepad" || return 1
  notepad=${notepad% &}
  before=$(notepads)
  eval "$notepad" </dev/null >/dev/null 2>&1 &
  notepad_opened() { first=$(comm -13 <(echo "$before") <(notepads) | awk 'NR == 1'); [ -n "$first" ]; }
  poll "$(budget 1200)" notepad_opened || fail "no Notepad window" || return 1

  local KELTO_HOST_PID tray x y desktop tx ty
  KELTO_HOST_PID=$(printed_host_pid)
  read -r tray x y desktop < <(tray_spot)
  [ -n "$y" ] || fail "no tray icon in the host's desktop" || return 1
  read -r tx ty _ < <(window_box "$tray")
  xdotool windowmove "$first" $((tx + x - 300)) $((ty + y - 200))
  covers_the_icon() {
    local nx ny nw nh
    read -r nx ny nw nh < <(window_box "$first")
    [ $((tx + x)) -gt "$nx" ] && [ $((tx + x)) -lt $((nx + nw)) ] &&
      [ $((ty + y)) -gt "$ny" ] && [ $((ty + y)) -lt $((ny + nh)) ]
  }
  poll "$(budget 600)" covers_the_icon || fail "Notepad could not be moved over the tray icon" || return 1

  before=$(notepads)
  eval "$notepad" </dev/null >/dev/null 2>&1 &
  notepad_opened() { second=$(comm -13 <(echo "$before") <(notepads) | awk 'NR == 1'); [ -n "$second" ]; }
  poll "$(budget 1200)" notepad_opened || fail "no second Notepad window" || return 1
  xdotool windowfocus "$second"
  xdotool key alt+F4
  second_closed() { [[ $'\n'$(notepads)$'\n' != *$'\n'"$second"$'\n'* ]]; }
  poll "$(budget 600)" second_closed || fail "Alt+F4 did not close the second Notepad" || return 1

  # The printed pairing command opens a pairing window with a new link.
  local pairing window
  pairing=$(printed_command "pair-new-device")
  [[ $pairing == "DISPLAY=$DISPLAY KELTO_HOST_PID=$KELTO_HOST_PID bash "*" pair-new-device" ]] ||
    fail "no pairing command: $pairing" || return 1
  eval "$pairing" || fail "the pairing command failed" || return 1
  window=$(host_window '^Pair New Device$')
  [ -n "$window" ] || fail "no pairing window after the pairing command" || return 1
  read_window_code "$window" "$work/new-pairing.link" ||
    fail "no QR code could be read from the pairing window" || return 1
  grep -qE '^sarvinmac://pair\?v=1&pk=' "$work/new-pairing.link" ||
    fail "the pairing window holds no pairing link" || return 1
  ! cmp -s "$work/new-pairing.link" "$kept_link" ||
    fail "the pairing window still shows the first link"
}

quits_through_the_menu() {
  script_alive || fail "the first run is not running" || return 1
  interrupt
  script_status "$(budget 1200)"
  local status=$?
  [ $status -eq 0 ] || fail "the script ended with $status" || return 1
  grep -qx "run-host: choosing Quit from the tray menu" "$out" ||
    fail "Ctrl-C did not choose Quit" || return 1
  grep -qx "run-host: keltopc-host exited with code 0" "$out" ||
    fail "the host did not quit by itself" || return 1
  [ ! -e "$kept_link" ] || fail "the pairing link outlived the script" || return 1
  no_desktop_holder || fail "the desktop holder outlived the script: $(desktop_holders | xargs)" ||
    return 1
  no_notepad() { [ -z "$(notepads)" ]; }
  poll "$(budget 600)" no_notepad || fail "Notepad outlived the script, which said it would end it" || return 1
  local decoy_left=1
  [ -z "$decoy" ] || same_process "$decoy" "$decoy_start" || decoy_left=0
  [ -z "$decoy" ] || signal_process TERM "$decoy" "$decoy_start"
  decoy='' decoy_start=''
  [ $decoy_left -eq 1 ] || fail "the other window named as the Wine desktop was closed" || return 1
  no_stray_lines || return 1

  # The printed pairing command, once the host has gone, says so and touches nothing.
  local pairing status
  pairing=$(printed_command "pair-new-device")
  (
    export KELTO_TEST_RUN=after-quit PATH=$work/bin:$PATH
    eval "$pairing"
  ) >"$work/after-quit.out" 2>&1
  status=$?
  sed 's/^/    /' "$work/after-quit.out"
  [ $status -ne 0 ] || fail "the pairing command succeeded without its host" || return 1
  grep -qF "keltopc-host (process $(printed_host_pid)) is not running" "$work/after-quit.out" ||
    fail "the pairing command did not say that its host has gone" || return 1
  ! grep -qE '^after-quit: xdotool (mousemove|click|key|windowactivate|windowraise)' "$work/calls" ||
    fail "the pairing command clicked or typed: $(grep '^after-quit: ' "$work/calls" | xargs)"
}

# Ctrl-C to a run whose output goes through `tee` into a file, as a user keeps a log of it: the
# terminal's Ctrl-C reaches the whole pipeline, tee ends and the run's output closes. The run
# chooses Quit from the tray menu as ever (the menu's keys, which the test notes, show it), the
# host quits by itself, and the run ends with 0; what it had printed before is in the log.
quits_with_its_output_closed() {
  end_run
  out=$work/tee.out
  err=$work/tee.out
  set -m
  (
    exec env --default-signal=INT,QUIT,HUP,TERM,PIPE KELTO_HOST_PREFIX="$prefix" \
      PATH="$work/bin:$PATH" KELTO_TEST_RUN=tee bash -c '
        # The shell that notes the status heeds Ctrl-C only once the pipeline has ended.
        trap : INT
        bash "$1" --relay ws://127.0.0.1:9/ws 2>&1 </dev/null | tee "$2" >/dev/null
        echo "${PIPESTATUS[0]}" >"$2.status"' run "$tree/scripts/run-host.sh" "$out"
  ) </dev/null &
  script_pid=$!
  script_start=$(process_start "$script_pid")
  set +m
  wait_for_line "$out" "$ready_line" "$(budget 6000)" || return 1
  local tee_pid tee_start host host_start status
  tee_pid=$(pgrep -g "$script_pid" -x tee)
  tee_start=$(process_start "$tee_pid")
  host=$(printed_host_pid)
  host_start=$(process_start "$host")
  [ -n "$tee_start" ] || fail "no tee in the run's pipeline" || return 1
  [ -n "$host_start" ] || fail "the printed host, process $host, does not run" || return 1
  : >>"$work/calls"
  local calls_before
  calls_before=$(wc -l <"$work/calls")
  interrupt
  script_status "$(budget 1800)"
  status=$(cat "$out.status" 2>/dev/null)
  ! same_process "$tee_pid" "$tee_start" || fail "tee did not end with Ctrl-C" || return 1
  [ "$status" = 0 ] || fail "the run ended with ${status:-no status}, not 0 (141: SIGPIPE)" || return 1
  tail -n +$((calls_before + 1)) "$work/calls" | grep -qx "tee: xdotool key Up Return" ||
    fail "Quit was not chosen from the tray menu" || return 1
  ! same_process "$host" "$host_start" || fail "the host still runs" || return 1
}

# --- Case: a second Ctrl-C while Quit is held -----------------------------------------------

# The host is held in its Quit: the script's key press into the menu waits until the test has
# stopped Wine's explorer, which draws the tray. The host then chooses Quit, closes its menu and,
# taking its icon off the tray, waits for explorer: it cannot end by itself, and is still there
# when the second Ctrl-C comes. The script waits for Quit in steps of a tenth of a second
# (sleep), which the stand-in counts from the second Ctrl-C on: a script that heeds it takes at
# most the step under way, one that goes on waiting takes one after another until its limit.
second_interrupt_ends_the_wait() {
  start_script second-interrupt
  wait_for_line "$out" "$ready_line" "$(budget 6000)" || return 1
  local KELTO_HOST_PID host_start desktop before
  KELTO_HOST_PID=$(printed_host_pid)
  host_start=$(process_start "$KELTO_HOST_PID")
  desktop=$(host_desktop) || fail "no Wine desktop shows the host" || return 1
  held_explorer=$(xprop -id "$desktop" _NET_WM_PID | sed -n 's/.* = \([0-9]*\)$/\1/p')
  [ -n "$held_explorer" ] || fail "the Wine desktop names no process" || return 1
  held_explorer_start=$(process_start "$held_explorer")
  before=$(host_windows)
  : >"$work/hold-keys"
  interrupt
  wait_for_line "$out" '^run-host: choosing Quit from the tray menu$' "$(budget 600)" || return 1
  poll "$(budget 600)" menu_shown_since "$before" || fail "the menu did not open" || return 1
  signal_process STOP "$held_explorer" "$held_explorer_start"
  : >"$work/keys-go"
  poll "$(budget 600)" menu_closed || fail "Quit was not chosen: the menu stayed open" || return 1
  same_process "$KELTO_HOST_PID" "$host_start" || fail "the host was not held in its Quit" ||
    return 1
  # The second Ctrl-C comes once the script's step that chose Quit (a subshell of the script,
  # which a Ctrl-C would end) is over: in the wait for Quit itself.
  choice_over() { ! pgrep -P "$script_pid" -x bash >/dev/null; }
  poll "$(budget 600)" choice_over || fail "the step that chose Quit did not end" || return 1

  : >"$work/count-sleeps"
  interrupt
  script_status "$(budget 1200)"
  local status=$? steps
  steps=$(cat "$work/sleeps" 2>/dev/null | wc -l)
  echo "  the script ended with $status; $steps steps of its wait followed the second Ctrl-C"
  signal_process CONT "$held_explorer" "$held_explorer_start"
  held_explorer='' held_explorer_start=''
  [ "$steps" -le 5 ] ||
    fail "the second Ctrl-C did not end the wait for Quit: $steps more steps of it followed" ||
    return 1
  grep -qx "run-host: a second Ctrl-C ended the wait for Quit; ending keltopc-host" "$err" ||
    fail "the second Ctrl-C was not named" || return 1
  grep -q "Quit could not be chosen" "$err" &&
    fail "the second Ctrl-C was taken for a menu that failed" && return 1
  [ $status -eq 1 ] || fail "the script ended with $status, not 1"
}

# Ctrl-\ (SIGQUIT to the run's process group, as a terminal sends it) while the run chooses Quit
# from the tray menu, its key press held: the choice goes on, and the host quits from the menu.
ctrl_backslash_during_quit() {
  rm -f "$work/keys-go" "$work/key-held"
  start_script ctrl-backslash-quit
  wait_for_line "$out" "$ready_line" "$(budget 6000)" || return 1
  : >"$work/hold-keys"
  interrupt
  key_held() { [ -e "$work/key-held" ]; }
  poll "$(budget 1200)" key_held || fail "the run did not choose from the tray menu" || return 1
  # Ignored by the run and its step, SIGQUIT is dropped as it is sent: the key press goes on.
  to_the_run QUIT
  : >"$work/keys-go"
  script_status "$(budget 1800)"
  local status=$?
  rm -f "$work/hold-keys" "$work/keys-go" "$work/key-held"
  [ $status -eq 0 ] || fail "the script ended with $status" || return 1
  grep -qx "run-host: keltopc-host exited with code 0" "$out" ||
    fail "the host did not quit through the menu" || return 1
  no_stray_lines
}

# --- Cases: a closed terminal, a killed run ------------------------------------------------

# SIGHUP to the process group `$1` times, `$2` seconds apart. Closing a terminal window sends it
# twice: first from the shell that hangs up its jobs, then from the system as that shell exits
# (45 to 60 ms later), or later still on a busy machine. Many in a row meet the script at every
# moment of its start of Quit, which a second hang-up can meet too. Quit from the menu, as
# Ctrl-C does, the prefix's lock held until the host has ended.
closed_terminal_quits() {
  start_script closed-terminal
  # The first run of its part makes the prefix.
  wait_for_line "$out" "$ready_line" "$(budget 9600)" || return 1
  local lock freed_early=0 i
  lock=$(prefix_lock_file "$prefix")
  to_the_run HUP
  for ((i = 1; i < $1; i++)); do
    sleep "$2"
    to_the_run HUP || break
  done
  while script_alive && [ "$SECONDS" -lt "$deadline" ]; do
    if flock -n "$lock" true 2>/dev/null &&
      ! grep -q '^run-host: keltopc-host exited with code' "$out"; then
      freed_early=1
    fi
    sleep 0.05
  done
  script_status "$(budget 100)"
  local status=$?
  [ $status -eq 0 ] || fail "the script ended with $status" || return 1
  grep -qx "run-host: choosing Quit from the tray menu" "$out" ||
    fail "the closed terminal did not choose Quit" || return 1
  grep -qx "run-host: keltopc-host exited with code 0" "$out" ||
    fail "the host did not quit by itself" || return 1
  [ $freed_early -eq 0 ] || fail "the prefix's lock was freed before the host had ended" ||
    return 1
  no_stray_lines
}

# A terminal of the test's own: an interactive shell on a pseudo-terminal, into which the line
# `$1` is typed; once the file `$2` exists the terminal is closed, as a terminal window is (its
# side of the pseudo-terminal closed), and the shell, hung up, ends. What the terminal shows goes
# to the file `$3`.
cat >"$work/terminal.py" <<'EOF'
import os, pty, select, sys, time

line, close_when, screen = sys.argv[1:4]
shell, terminal = pty.fork()
if shell == 0:
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
os.write(terminal, line.encode() + b"\n")
with open(screen, "ab") as shown:
    while not os.path.exists(close_when):
        if select.select([terminal], [], [], 0.1)[0]:
            try:
                shown.write(os.read(terminal, 65536))
            except OSError:
                break
os.close(terminal)
for _ in range(100):
    if os.waitpid(shell, os.WNOHANG)[0]:
        break
    time.sleep(0.1)
EOF

# The run typed into the terminal of the test's own as a user types it, its output into files.
# Around it, a shell that notes the run's process group and, once the run has ended, its exit
# status: that shell waits through the hang-up (a trap, which the run does not inherit), where
# the terminal's own shell has gone.
terminal_closed_quits() {
  local i name status
  for i in 1 2 3 4 5; do
    end_run
    name=terminal-$i
    out=$work/$name.out
    err=$work/$name.err
    rm -f "$work/$name.pid" "$work/$name.status" "$work/$name.close"
    KELTO_HOST_PREFIX=$prefix PATH=$work/bin:$PATH RUN_HOST=$tree/scripts/run-host.sh \
      OUT=$out ERR=$err PID_FILE=$work/$name.pid STATUS_FILE=$work/$name.status \
      /usr/bin/python3 "$work/terminal.py" \
      'bash -c '\''echo $$ >"$PID_FILE"; trap : HUP; bash "$RUN_HOST" --relay ws://127.0.0.1:9/ws >"$OUT" 2>"$ERR"; echo $? >"$STATUS_FILE"'\' \
      "$work/$name.close" "$work/$name.screen" </dev/null >/dev/null 2>&1 &
    local terminal=$! ready=1
    pid_noted() { [ -s "$work/$name.pid" ]; }
    if poll "$(budget 600)" pid_noted; then
      script_pid=$(cat "$work/$name.pid")
      script_start=$(process_start "$script_pid")
      wait_for_line "$out" "$ready_line" "$(budget 9600)" || ready=0
    else
      fail "the run was not started in the terminal"
      ready=0
    fi
    # The terminal is closed in any case: its window goes, whatever became of the run.
    : >"$work/$name.close"
    [ $ready -eq 1 ] || fail "close $i" || return 1
    status_noted() { [ -s "$work/$name.status" ]; }
    poll "$(budget 1200)" status_noted || fail "close $i: the run has not ended" || return 1
    script_pid='' script_start=''
    wait "$terminal"
    status=$(cat "$work/$name.status")
    [ "$status" = 0 ] || fail "close $i: the script ended with $status" || return 1
    grep -qx "run-host: choosing Quit from the tray menu" "$out" ||
      fail "close $i: the closed terminal did not choose Quit" || return 1
    grep -qx "run-host: keltopc-host exited with code 0" "$out" ||
      fail "close $i: the host did not quit by itself" || return 1
    no_stray_lines || return 1
  done
}

# A closed terminal while the run chooses "Pair New Device..." from the tray menu, held there by
# its key press: the choice is made all the same (no menu is left open), the pointer goes back,
# and the host quits through the menu.
hang_up_while_pairing() {
  local before status
  before=$(pointer_at)
  rm -f "$work/keys-go" "$work/key-held"
  : >"$work/hold-keys"
  start_script pairing-hang-up
  key_held() { [ -e "$work/key-held" ]; }
  poll "$(budget 3000)" key_held || fail "the run did not choose from the tray menu" || return 1
  # The key press goes on once the run has heard the hang-up: its trap runs before its next
  # command, and the wait for the step sleeps a tenth of a second at a time. Two sleeps begun
  # after the signal (the first may have begun before it) follow the trap.
  rm -f "$work/sleeps"
  : >"$work/count-sleeps"
  to_the_run HUP
  local sleeps_then
  sleeps_then=$(cat "$work/sleeps" 2>/dev/null | wc -l)
  heard() { [ "$(cat "$work/sleeps" 2>/dev/null | wc -l)" -ge $((sleeps_then + 2)) ]; }
  poll "$(budget 1200)" heard || fail "the run did not go on waiting after the hang-up" || return 1
  : >"$work/keys-go"
  local chosen=0
  pairing_window() { has_window '^Pair New Device$'; }
  poll "$(budget 300)" pairing_window && chosen=1
  script_status "$(budget 1800)"
  status=$?
  rm -f "$work/hold-keys" "$work/keys-go" "$work/key-held"
  [ $chosen -eq 1 ] || fail "the choice in the menu was cut short: no pairing window opened" ||
    return 1
  [ $status -eq 0 ] || fail "the script ended with $status" || return 1
  grep -qx "run-host: choosing Quit from the tray menu" "$out" ||
    fail "the closed terminal did not choose Quit" || return 1
  grep -qx "run-host: keltopc-host exited with code 0" "$out" ||
    fail "the host did not quit by itself" || return 1
  [ "$(pointer_at)" = "$before" ] ||
    fail "the pointer was left at $(pointer_at), not at $before where it was"
}

# The phone (`$1`: pair or connect) on the LAN port that the run printed, its keys in
# $work/phone.keys; what it said is shown.
phone() {
  local verb=$1 port status
  shift
  port=$(sed -n 's/^  LAN port: *\([0-9][0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] || fail "the run printed no LAN port" || return 1
  WINEPREFIX=$prefix WINEDEBUG=-all timeout 90 env -u DISPLAY wine "$probe" "$verb" "$port" "$@" \
    "$work/phone.keys" </dev/null >"$work/phone.out" 2>&1
  status=$?
  sed 's/^/    /' "$work/phone.out"
  return $status
}

# A run killed with SIGKILL once ready, then another run on the prefix, in the environment that
# the arguments assign: it ends the killed run's host (from its tray menu), its Xvfb and its
# pairing folder, says so in one line, and then runs alone, admits the phone that paired with
# the killed run's host, and quits on Ctrl-C.
killed_run_is_cleaned_up() {
  start_script killed "$@"
  wait_for_line "$out" "$ready_line" "$(budget 6000)" || return 1
  local host host_start folder display
  host=$(printed_host_pid)
  host_start=$(process_start "$host")
  folder=$(dirname "$(sed -n 's/^  link (secret):  //p' "$out")")
  display=$(sed -n 's/^  display: *//p' "$out")
  # A phone pairs with the link that the run kept, as one that scanned its pairing window.
  phone pair "$folder/pairing-link.txt" ||
    fail "no phone could pair with the killed run's host from the link it kept" || return 1
  recorded_xvfb
  leftover_xvfb=${run_record[xvfb]} leftover_xvfb_start=${run_record[xvfb_start]}
  local holder
  holder=$(desktop_holders)
  [ "$(grep -c . <<<"$holder")" -eq 1 ] ||
    fail "not one desktop holder beside the killed run's host: $(xargs <<<"$holder")" || return 1
  signal_process KILL "$script_pid" "$script_start"
  # Quietly: bash would report the killed job.
  { wait "$script_pid"; } 2>/dev/null
  script_pid='' script_start=''
  lock_free() { flock -n "$(prefix_lock_file "$prefix")" true; }
  poll "$(budget 600)" lock_free || fail "the killed run's lock outlived it" || return 1
  same_process "$host" "$host_start" || fail "the killed run's host went with it" || return 1
  [ -d "$folder" ] || fail "the killed run's pairing folder went with it" || return 1

  start_script after-kill "$@"
  wait_for_line "$out" "$ready_line" "$(budget 6000)" || return 1
  local said
  said=$(grep '^run-host: an earlier run on this prefix' "$out")
  echo "  $said"
  [ "$(grep -c . <<<"$said")" -eq 1 ] || fail "not one line about the killed run" || return 1
  [[ $said == *"keltopc-host (process $host, quit from its tray menu)"* ]] ||
    fail "the line does not name the killed run's host, quit from its menu" || return 1
  [[ $said == *"the pairing folder $folder"* ]] ||
    fail "the line does not name the killed run's pairing folder" || return 1
  ! same_process "$host" "$host_start" || fail "the killed run's host is still there" || return 1
  ! same_process "${holder%:*}" "${holder#*:}" ||
    fail "the killed run's desktop holder is still there" || return 1
  [ ! -e "$folder" ] || fail "the killed run's pairing folder is still there" || return 1
  if [ -n "$leftover_xvfb" ]; then
    [[ $said == *"Xvfb (display $display)"* ]] ||
      fail "the line does not name the killed run's Xvfb" || return 1
    ! same_process "$leftover_xvfb" "$leftover_xvfb_start" ||
      fail "the killed run's Xvfb is still there" || return 1
    leftover_xvfb='' leftover_xvfb_start=''
  fi
  # One host: one port listening for the LAN, the one that the run printed.
  local ports port
  ports=$(ss -Hltn | awk '{ n = split($4, a, ":"); print a[n] }' | sort -u | xargs)
  port=$(sed -n 's/^  LAN port: *\([0-9][0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && [ "$ports" = "$port" ] ||
    fail "listening: $ports; the run printed the LAN port $port" || return 1
  # The host of the new run knows the phone: the killed run's host kept its devices.
  phone connect ||
    fail "the phone paired with the killed run's host is not admitted by the new run's" ||
    return 1
  interrupt
  script_status "$(budget 1200)"
  local status=$?
  [ $status -eq 0 ] || fail "the script ended with $status" || return 1
  grep -qx "run-host: keltopc-host exited with code 0" "$out" ||
    fail "the host did not quit by itself"
}
on_its_own_xvfb() { killed_run_is_cleaned_up DISPLAY=; }
on_the_shared_display() { killed_run_is_cleaned_up; }

# A keltopc-host that the user started in the prefix by hand: the run's host stops at its
# "already running" box, and the run says so, at once, leaving that copy and its Wine server.
already_running_is_named() {
  # A run that a failed case left would be the one that the copy meets.
  end_run
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' setsid wine \
    "$tree/build/windows/keltopc-host/keltopc-host.exe" --relay ws://127.0.0.1:9/ws \
    </dev/null >/dev/null 2>&1 &
  other_host=$!
  other_host_start=$(process_start "$other_host")
  local KELTO_HOST_PID=$other_host
  poll "$(budget 1200)" has_host_window '^KeltoPCHostAppWindow$' ||
    fail "the copy started by hand did not start" || return 1
  start_script already-running
  script_status "$(budget 3000)"
  local status=$?
  [ $status -eq 1 ] || fail "the script ended with $status" || return 1
  grep -qF 'keltopc-host stopped at its "already running" box' "$err" ||
    fail "the script did not say that its host stopped at \"already running\"" || return 1
  same_process "$other_host" "$other_host_start" || fail "the copy started by hand was ended" ||
    return 1
  signal_process TERM "$other_host" "$other_host_start"
  other_host='' other_host_start=''
  WINEPREFIX=$prefix wineserver -k </dev/null >/dev/null 2>&1
}

# --- Case: runs in a row -----------------------------------------------------------------

# Ten runs, each on an Xvfb of its own, each started the moment the one before has quit (Ctrl-C,
# then Quit from the tray menu): each reaches its host, and each one's Xvfb has gone when it
# has ended, so that the next one's X server never meets it.
runs_in_a_row() {
  local i status its_xvfb its_xvfb_start
  for i in 1 2 3 4 5 6 7 8 9 10; do
    start_script "in-a-row-$i" DISPLAY=
    # The first run makes the prefix.
    wait_for_line "$out" "$ready_line" "$(budget 9600)" || fail "run $i" || return 1
    recorded_xvfb
    its_xvfb=${run_record[xvfb]} its_xvfb_start=${run_record[xvfb_start]}
    [ -n "$its_xvfb" ] || fail "run $i: its record names no Xvfb" || return 1
    interrupt
    script_status "$(budget 1200)"
    status=$?
    [ $status -eq 0 ] || fail "run $i ended with $status" || return 1
    grep -qx "run-host: keltopc-host exited with code 0" "$out" ||
      fail "run $i: the host did not quit by itself" || return 1
    ! same_process "$its_xvfb" "$its_xvfb_start" ||
      fail "run $i: its Xvfb (process $its_xvfb) outlived it" || return 1
  done
}

case $part in
closed-terminal)
  echo "[==========] Running 5 tests from 1 test suite."
  run_case TwoHangUps50msApartQuitThroughTheMenu closed_terminal_quits 2 0.05
  run_case TwoHangUpsHalfASecondApartQuitThroughTheMenu closed_terminal_quits 2 0.5
  run_case HangUpsEvery10msForTwoSecondsQuitThroughTheMenu closed_terminal_quits 200 0.01
  run_case AClosedTerminalWhileTheMenuIsOpenForPairingQuitsThroughTheMenu hang_up_while_pairing
  run_case CtrlCWithTheOutputThroughAClosingPipeQuitsThroughTheMenu quits_with_its_output_closed
  ;;
terminal-closes)
  echo "[==========] Running 1 test from 1 test suite."
  run_case ATerminalClosedFiveTimesQuitsThroughTheMenuEachTime terminal_closed_quits
  ;;
runs-in-a-row)
  echo "[==========] Running 1 test from 1 test suite."
  run_case TenRunsEachStartedAsTheLastQuitsReachTheirHost runs_in_a_row
  ;;
*)
  echo "[==========] Running 9 tests from 1 test suite."
  run_case KeepsThePairingLinkOnADesktopWithATrayPanel keeps_the_pairing_link
  run_case ASecondRunOnThePrefixIsRefusedAndLeavesTheFirstAlone second_run_is_refused
  run_case AfterOtherProgramsThePrintedCommandOpensANewPairingWindow \
    other_programs_then_a_pairing_window
  run_case AfterOtherProgramsCtrlCQuitsThroughTheMenu quits_through_the_menu
  run_case SecondCtrlCEndsTheWaitForQuit second_interrupt_ends_the_wait
  run_case CtrlBackslashWhileQuitIsChosenLeavesTheChoiceAlone ctrl_backslash_during_quit
  run_case AfterAKilledRunOnItsOwnXvfbTheNextEndsWhatItLeft on_its_own_xvfb
  run_case AfterAKilledRunOnTheSharedDisplayTheNextEndsWhatItLeft on_the_shared_display
  run_case AHostStartedByHandIsNamedWhenTheRunsHostMeetsIt already_running_is_named
  ;;
esac
cases_summary
