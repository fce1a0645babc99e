# shellcheck shell=bash
# The steps of scripts/run-host.sh: what it runs in the background (a program or a shell
# function) so that a signal to the script interrupts its wait for it, how a step is ended with
# everything that it started, and the two things every wait needs: the clock, and what /proc
# says of a process. Sourced from bash.

# --- The clock -----------------------------------------------------------------------------
# Every wait counts tenths of a second on the wall clock, read without starting a process (a
# busy machine starts processes slowly), and ends by a deadline on that clock: a command that
# itself takes long does not stretch it.

# deadline_in <variable> <tenths>: the deadline `tenths` from now, into the variable.
deadline_in() { printf -v "$1" %d $((${EPOCHREALTIME/[.,]/} / 100000 + $2)); }
# Whether the deadline `$1` is still ahead.
before_deadline() { ((${EPOCHREALTIME/[.,]/} / 100000 < $1)); }
# The tenths of a second left until the deadline `$1` (0 once it has passed).
tenths_left() {
  local left=$(($1 - ${EPOCHREALTIME/[.,]/} / 100000))
  echo $((left > 0 ? left : 0))
}

# Polls `command` every 100 ms until it succeeds or `tenths` tenths of a second have passed.
poll() {
  local end
  deadline_in end "$1"
  shift
  while before_deadline "$end"; do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# --- Processes -----------------------------------------------------------------------------

# read_process <pid>: the state of process `$1` (R, S, Z ...) in process_state, its start time
# (in clock ticks after boot, which tells it apart from a later process given the same id) in
# process_started, and its parent, process group and session in process_parent, process_group
# and process_session, from /proc/<pid>/stat; status 1, all empty, when there is no such process.
process_state=
process_started=
process_parent=
process_group=
process_session=
read_process() {
  local stat='' fields
  process_state='' process_started='' process_parent='' process_group='' process_session=''
  [[ $1 =~ ^[1-9][0-9]*$ ]] || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The fields after the program's name, which may itself hold spaces and parentheses.
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  process_state=${fields[0]} process_parent=${fields[1]} process_group=${fields[2]}
  process_session=${fields[3]} process_started=${fields[19]}
}
# The start time of process `$1`, or nothing when there is none.
process_start() { read_process "$1" && echo "$process_started"; }
# Whether process `$1` runs (a process that has ended but is not yet reaped does not).
running_process() { read_process "$1" && [ "$process_state" != Z ]; }
# Whether process `$1` still runs and is the one that started at `$2`.
same_process() {
  [ -n "$2" ] && running_process "$1" && [ "$process_started" = "$2" ]
}

# signal_process <signal> <pid> <start>: sends the signal to process `$2` only while it is still
# the one that started at `$3`. A process id read earlier (from `$!`, a file, a record) may by
# now name another's process: bash reaps a child that has ended at once, and on a busy machine
# ids come round again within the hour. Status 1 when nothing was sent.
signal_process() { same_process "$2" "$3" && kill -"$1" "$2" 2>/dev/null; }
# signal_group <signal> <leader> <start>: sends the signal to the process group of `$2`, the
# leader that started at `$3`, while that leader is there (or ended, not yet reaped), or once no
# process has its id: a group's id stays taken while any member lives, so what is left of a
# group whose leader has gone is still that group. Never to the group of a later process given
# the same id. Status 1 when nothing was sent.
signal_group() {
  [[ $2 =~ ^[1-9][0-9]*$ ]] || return 1
  if read_process "$2"; then
    [ -n "$3" ] && [ "$process_started" = "$3" ] || return 1
  fi
  kill -"$1" -- "-$2" 2>/dev/null
}

# The process `$1` and all its descendants, one a line.
process_tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1"); do
    process_tree "$child"
  done
}
# Whether process `$1` descends from process `$2`.
descends_from() {
  local pid=$1
  while read_process "$pid" && [ "${process_parent:-0}" -gt 1 ]; do
    pid=$process_parent
    [ "$pid" != "$2" ] || return 0
  done
  return 1
}
# The script and its ancestors, as " <pid> <pid> ... ": processes that nothing here ever
# signals, whatever a record names (a record naming the shell the run was started from would
# otherwise stop the script itself).
spared_processes() {
  local pid=$$ list=" $BASHPID $$ "
  while read_process "$pid" && [ "${process_parent:-0}" -gt 0 ]; do
    pid=$process_parent
    list+="$pid "
  done
  echo "$list"
}
# Whether process `$1` carries the mark `$2` of a step in its environment: a step sets
# KELTO_STEP to "<its process id>:<its start time>" before it starts its command, and every
# program started from there on inherits it. The environment a program was started with stays
# as it was, so the mark shows where nothing else could (a group whose leader has gone).
step_marked() {
  grep -qzx -- "KELTO_STEP=$2" "/proc/$1/environ" 2>/dev/null
}
# Sends TERM to process `$1` and all its descendants, each held still (SIGSTOP) until all have
# been signalled, so that none can start another or act on a child's end meanwhile; none of
# the processes in `spared` (spared_processes) is signalled. Those of the process group
# `tree_group`, held still as a whole, are left to one TERM to that group: a second TERM could
# cut short what a program does on the first (a script's EXIT trap). `$1` must be known as its
# own (by its start time); each process's children are listed only once it is held still, so
# its parent reaps none of them meanwhile, whose id could go to another's process.
spared=
tree_group=
end_tree() {
  local child in_group=0
  [[ $spared != *" $1 "* ]] || return 0
  read_process "$1" && [ -n "$tree_group" ] && [ "$process_group" = "$tree_group" ] && in_group=1
  kill -STOP "$1" 2>/dev/null
  for child in $(pgrep -P "$1"); do
    end_tree "$child"
  done
  [ $in_group -eq 0 ] || return 0
  kill "$1" 2>/dev/null
  kill -CONT "$1" 2>/dev/null
}
# The processes that carry the mark `$1` of a step (step_marked), one a line: a program that
# the step started, wherever it went since (out of the step's process group, or left by its
# parent), and what it starts as it ends (a clean-up).
marked_processes() {
  grep -lzxs -- "KELTO_STEP=$1" /proc/[0-9]*/environ 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/environ$|\1|p'
}
# end_step_tree <pid> <start> [<tenths>]
#   Ends process `$1`, the one that started at `$2`, with everything that it started: its
#   descendants, what is left of its process group when it leads one (a program whose parent
#   has gone is no one's descendant), and every program that carries the step's mark
#   (marked_processes). TERM to each (end_tree), and after `tenths` (ten seconds unless said)
#   SIGKILL to what is left; returns once all have gone, what the step started after the TERM
#   (its clean-up) included: until then the step is not over. Each process is known by its start
#   time too, so that none given a freed id later is signalled. A group whose leader has gone
#   may be another's that later took the same id (after a killed run): of it only the processes
#   that carry the step's mark are ended. Status 0 when something was ended, 1 when nothing of
#   the step was found; never the script or one of its ancestors.
end_step_tree() {
  local step=$1 start=$2 limit=${3:-100} pid tree=() outside=() group=0 leader=0
  spared=$(spared_processes)
  [[ $spared != *" $step "* ]] || return 1
  if same_process "$step" "$start"; then
    leader=1
    for pid in $(process_tree "$step"); do
      [[ $spared == *" $pid "* ]] || ! read_process "$pid" || tree+=("$pid:$process_started")
    done
    # Its whole group, where it leads one of its own.
    read_process "$step" && [ "$process_group" = "$step" ] && group=1
  elif ! read_process "$step"; then
    group=2
  fi
  if [ $group -ne 0 ]; then
    for pid in $(pgrep -g "$step" 2>/dev/null); do
      [[ $spared != *" $pid "* ]] || continue
      [ $group -eq 1 ] || step_marked "$pid" "$step:$start" || continue
      ! read_process "$pid" || tree+=("$pid:$process_started")
    done
  fi
  # The step's programs that neither its tree nor its group holds.
  local listed=" ${tree[*]} "
  for pid in $(marked_processes "$step:$start"); do
    [[ $spared != *" $pid "* && $listed != *" $pid:"* ]] || continue
    ! read_process "$pid" || outside+=("$pid:$process_started")
  done
  [ $((${#tree[@]} + ${#outside[@]})) -gt 0 ] || return 1
  local entry
  if [ $group -eq 1 ]; then
    signal_group STOP "$step" "$start" || :
    tree_group=$step
    end_tree "$step"
    tree_group=
  elif [ $leader -eq 1 ]; then
    end_tree "$step"
  fi
  # What end_tree does not reach (a process forked just before it went through the tree, which
  # it reached, is passed over: one TERM each), held still until all have been signalled.
  if [ $leader -eq 1 ]; then
    local unreached=()
    for entry in "${outside[@]}"; do
      descends_from "${entry%:*}" "$step" ||
        { [ $group -eq 1 ] && read_process "${entry%:*}" && [ "$process_group" = "$step" ]; } ||
        unreached+=("$entry")
    done
    outside=("${unreached[@]}")
  else
    outside+=("${tree[@]}")
  fi
  for entry in "${outside[@]}"; do
    signal_process STOP "${entry%:*}" "${entry#*:}" || :
  done
  for entry in "${outside[@]}"; do
    signal_process TERM "${entry%:*}" "${entry#*:}" &&
      signal_process CONT "${entry%:*}" "${entry#*:}" || :
  done
  if [ $group -eq 1 ]; then
    signal_group TERM "$step" "$start" || :
    signal_group CONT "$step" "$start" || :
  fi
  tree+=("${outside[@]}")
  poll "$limit" step_tree_gone "$step:$start" "${tree[@]}" && return 0
  # SIGKILL to what is left, again for what was in the middle of an exec as it was listed.
  local round
  for round in 1 2 3; do
    for entry in "${tree[@]}" $(step_leftovers "$step:$start"); do
      signal_process KILL "${entry%:*}" "${entry#*:}" || :
    done
    poll 20 step_tree_gone "$step:$start" "${tree[@]}" && return 0
  done
  return 0
}
# Whether every process named as "<pid>:<start>" has gone.
tree_gone() {
  local entry
  for entry; do
    ! same_process "${entry%:*}" "${entry#*:}" || return 1
  done
}
# step_tree_gone <mark> <pid:start>...: whether the processes named have gone, and no process
# runs that carries the mark, or may carry it (step_may_run).
step_tree_gone() {
  local mark=$1
  shift
  tree_gone "$@" && ! step_may_run "$mark"
}
# step_may_run <mark>: whether a process runs that carries the step's mark `$1` ("<pid>:<start>"),
# or that started since the step and whose environment reads empty. A program in the middle of
# an exec shows none until the new program's is in place, so that it carries no mark that can
# be read then: a clean-up that the step's program starts as it ends execs at once, and a look
# for the mark at that moment would take the step for over while its clean-up goes on. Each
# environment is read once, for the mark and for being empty, so that no program slips between
# two readings of it. (Kernel threads have no environment to read.) Never the script or one of
# its ancestors.
step_may_run() {
  local since=${1#*:} line=$'\n' path pid vars text
  for path in /proc/[0-9]*/environ; do
    vars=()
    mapfile -d '' -t vars 2>/dev/null <"$path" || continue
    pid=${path#/proc/}
    pid=${pid%/environ}
    [[ $spared != *" $pid "* ]] || continue
    if [ ${#vars[@]} -eq 0 ]; then
      # In the middle of an exec its command line reads empty too; a program started with no
      # environment at all (env -i) has one, and is read once more, should its exec have ended.
      text=''
      { read -r -d '' text <"/proc/$pid/cmdline"; } 2>/dev/null || :
      if [ -z "$text" ]; then
        running_process "$pid" && [ "$process_started" -ge "$since" ] && return 0
        continue
      fi
      mapfile -d '' -t vars 2>/dev/null <"$path" || continue
    fi
    printf -v text '%s\n' "${vars[@]}"
    [[ $line$text != *"${line}KELTO_STEP=$1$line"* ]] || ! running_process "$pid" || return 0
  done
  return 1
}
# The processes that carry the mark `$1` and run, as "<pid>:<start>", one a line; never the
# script or one of its ancestors.
step_leftovers() {
  local pid
  for pid in $(marked_processes "$1"); do
    [[ $spared != *" $pid "* ]] || continue
    ! running_process "$pid" || echo "$pid:$process_started"
  done
}

# --- Steps ---------------------------------------------------------------------------------
# Every step that may take a while runs in the background, where a signal to the script (Ctrl-C,
# a closed terminal, TERM) interrupts the wait for it. The step ignores the terminal's Ctrl-C,
# Ctrl-\ and hang-up, and so does every program it runs (the build, xdotool in the tray menu):
# the script alone decides what ends it, so that a closed terminal, whose hang-up can come twice,
# never cuts a step short halfway through the tray menu. It runs in a process group of its own,
# out of reach of a signal to the script's group (as `timeout` sends TERM), unless it asks the
# user something on the terminal (the install, which may ask for a password).
#
# However the script ends, its step ends with it: when the script ends it (stop_now, end_step),
# and when it is killed (kill -9, the OOM killer), by a small watcher in a session of its own
# that the kernel signals as the script ends (a parent-death signal), which then ends the step
# with everything that it started. A run that names its steps in its record (step_hook) also
# lets the next run end what a watcher could not. The step's command starts only once both
# cover it: until then the step waits at a gate that only the script opens, and a gate that
# closes unopened (the script ended, or was killed) ends the step before it begins anything.
#
# A process forked from the script is a copy of it, with the script's traps, until it execs or
# sets its own: each one started here resets them first thing, and the script's own traps act
# only in the script itself (script_itself).

# Whether this is the script itself. The kernel says which process this is: a copy that a
# signal meets just after the fork may still show the script's id in $$ and $BASHPID.
read -r steps_script_pid _ </proc/self/stat
script_itself() {
  local me _
  read -r me _ </proc/self/stat
  [ "$me" = "$steps_script_pid" ]
}

steps_watcher=$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")/step-watcher.sh
# The step under way: its process, its start time, its watcher, and the gate it waits at (the
# descriptor of the script's end of it) until it may start its command.
step_pid=
step_start=
step_watcher=
step_watcher_start=
step_gate=
# The script's own reader of the gate, kept until the gate opens or closes: a step that has
# gone by then (killed at its gate) leaves no pipe without a reader, whose writer SIGPIPE ends.
step_gate_reader=
# A function of the caller's that hears of each step: `$step_hook started <pid> <command...>`
# once it waits at its gate with its watcher started, and `$step_hook ended <pid> [<status>]`
# once it has ended (with its status where it ended by itself, not ended by the script).
step_hook=

# in_background [--with-terminal] <command...>: starts a step.
in_background() {
  local own_group=1 job_control=0 pipe gate back said line heard=''
  if [ "$1" = --with-terminal ]; then
    own_group=0
    shift
  fi
  [[ $- != *m* ]] || job_control=1
  # The gate, which the step reads and the script alone writes, so that it closes however the
  # script ends; and the way back, on which the step says that it waits at the gate (its traps
  # its own) and the watcher that it is ready.
  exec {pipe}<> <(:)
  exec {gate}<"/proc/self/fd/$pipe" {step_gate}>"/proc/self/fd/$pipe"
  exec {pipe}<&-
  exec {pipe}<> <(:)
  exec {back}<"/proc/self/fd/$pipe" {said}>"/proc/self/fd/$pipe"
  exec {pipe}<&-
  if [ $own_group -eq 1 ]; then
    # Job control gives a job a process group of its own; the step reads nothing.
    set -m
    (
      trap - EXIT TERM
      trap '' INT HUP QUIT TTOU
      set +m
      step_through_gate "$gate" "$said" "$back" "$@"
    ) </dev/null &
  else
    set +m
    (
      trap - EXIT TERM
      trap '' INT HUP QUIT
      step_through_gate "$gate" "$said" "$back" "$@"
    ) <&0 &
  fi
  step_pid=$!
  step_gate_reader=$gate
  # The watcher must be no group's leader, or setsid would start it anew without its parent.
  set +m
  step_start='' step_watcher='' step_watcher_start=''
  read_process "$step_pid" && step_start=$process_started
  if [ -n "$step_start" ]; then
    local parent=$BASHPID
    env --default-signal=TERM setpriv --pdeathsig TERM -- setsid -- \
      bash "$steps_watcher" "$parent" "$step_pid" "$step_start" </dev/null >&"$said" 2>/dev/null {said}>&- \
      {step_gate}>&- {step_gate_reader}<&- {back}<&- &
    step_watcher=$!
    step_watcher_start=$(process_start "$step_watcher") || :
    # Its end is no job of the script's to report.
    disown "$step_watcher"
  fi
  exec {said}>&-
  [ $job_control -eq 0 ] || set -m
  [ -z "$step_hook" ] || "$step_hook" started "$step_pid" "$@" || :
  # Both have spoken, or gone (the way back closes), or 30 seconds have passed on a machine too
  # busy to start a process: the step then starts all the same, with the record to cover it.
  local deadline
  deadline_in deadline 300
  while [ "$heard" != "gate ready" ] && [ "$heard" != "ready gate" ] && before_deadline "$deadline"; do
    line=''
    read -r -t 1 line <&"$back" || [ $? -gt 128 ] || break
    [ -z "$line" ] || heard="${heard:+$heard }$line"
  done
  exec {back}<&-
  open_gate
}
# Lets the step under way start its command.
open_gate() {
  [ -n "$step_gate" ] || return 0
  { echo go >&"$step_gate"; } 2>/dev/null || :
  close_gate
}
# Closes the gate unopened: the step ends without starting its command.
close_gate() {
  [ -n "$step_gate" ] || return 0
  exec {step_gate}>&- {step_gate_reader}<&-
  step_gate='' step_gate_reader=''
}
# In the step: says on the way back (descriptor `$2`) that it waits at the gate (descriptor `$1`),
# then runs the command with the step's mark once the gate opens; ends at once when it closes.
step_through_gate() {
  local gate=$1 said=$2 back=$3 go=''
  shift 3
  exec {step_gate}>&- {back}<&-
  echo gate >&"$said"
  exec {said}>&-
  read -r go <&"$gate" || :
  exec {gate}<&-
  [ "$go" = go ] || exit 125
  local me _
  read -r me _ </proc/self/stat
  read_process "$me" || exit 125
  export KELTO_STEP="$me:$process_started"
  "$@"
}
# The step has ended (with the status `$1` where it ended by itself): its watcher goes (with
# nothing to end: what the step left running on purpose, a Wine server, stays), and the caller
# hears of it.
step_over() {
  close_gate
  [ -z "$step_watcher" ] || signal_process KILL "$step_watcher" "$step_watcher_start" || :
  [ -z "$step_hook" ] || "$step_hook" ended "$step_pid" "$@" || :
  step_pid='' step_start='' step_watcher='' step_watcher_start=''
}
# The status of the step in the background, once it has ended.
step_status() {
  local status
  while :; do
    status=0
    wait "$step_pid" 2>/dev/null || status=$?
    # Over 128 may be a signal to the script that interrupted the wait.
    [ $status -gt 128 ] && running_process "$step_pid" || break
  done
  step_over "$status"
  return $status
}
# Runs a step to its end; a script that is stopped meanwhile ends it first (stop_now).
step() {
  in_background "$@"
  step_status
}
# Ends the step under way, if any, with everything that it started (after ten seconds by
# SIGKILL). Never stops at a command that fails: it serves every way out of the script.
end_step() {
  [ -n "$step_pid" ] || return 0
  # A step still at its gate ends by itself once the gate closes; signalled there, it could
  # still be a copy of the script with the script's traps.
  if [ -n "$step_gate" ]; then
    close_gate
    step_left() { ! running_process "$step_pid"; }
    poll 100 step_left || :
  fi
  end_step_tree "$step_pid" "$step_start" || :
  wait "$step_pid" 2>/dev/null || :
  step_over || :
}

# Runs a step (the arguments after the first two) in the background until it ends, `$1`
# seconds have passed or the check `$2` fails; its status, or 124 when it was cut short. A step
# cut short goes with everything it started, before any of that can write into a pipe whose
# reader has gone.
within() {
  local check=$2 deadline
  deadline_in deadline $(($1 * 10))
  shift 2
  in_background "$@"
  while running_process "$step_pid"; do
    if ! before_deadline "$deadline" || ! "$check"; then
      end_step
      return 124
    fi
    sleep 0.1
  done
  step_status
}

# Ends the step under way, with everything that it started, and then the script, as the signal
# `$1` ends a program (128 + its number). Whatever fails on the way (a step that has just been
# reaped) does not cut it short.
stop_now() {
  script_itself || return 0
  set +e
  trap '' INT TERM HUP QUIT
  end_step
  exit $((128 + $(kill -l "$1")))
}
