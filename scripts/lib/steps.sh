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

# read_process <pid>: the state of process `$1` (R, S, Z ...) in process_state and its start
# time (in clock ticks after boot, which tells it apart from a later process given the same id)
# in process_started, from /proc/<pid>/stat; status 1, both empty, when there is no such process.
process_state=
process_started=
read_process() {
  local stat='' fields
  process_state='' process_started=''
  [[ $1 =~ ^[1-9][0-9]*$ ]] || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # The fields after the program's name, which may itself hold spaces and parentheses.
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  process_state=${fields[0]} process_started=${fields[19]}
}
# The start time of process `$1`, or nothing when there is none.
process_start() { read_process "$1" && echo "$process_started"; }
# Whether process `$1` runs (a process that has ended but is not yet reaped does not).
running_process() { read_process "$1" && [ "$process_state" != Z ]; }
# Whether process `$1` still runs and is the one that started at `$2`.
same_process() {
  [ -n "$2" ] && running_process "$1" && [ "$process_started" = "$2" ]
}

# The process `$1` and all its descendants, one a line.
process_tree() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1"); do
    process_tree "$child"
  done
}
# Sends TERM to process `$1` and all its descendants, each held still (SIGSTOP) until all have
# been signalled, so that none can start another or act on a child's end meanwhile.
end_tree() {
  local child
  kill -STOP "$1" 2>/dev/null
  for child in $(pgrep -P "$1"); do
    end_tree "$child"
  done
  kill "$1" 2>/dev/null
  kill -CONT "$1" 2>/dev/null
}
# end_step_tree <pid> <start> [<tenths>]
#   Ends process `$1`, the one that started at `$2`, with everything that it started: its
#   descendants, and what is left of its process group when it leads one (a program whose
#   parent has gone is no one's descendant). TERM to each (end_tree), and after `tenths` (ten
#   seconds unless said) SIGKILL to what is left; returns once all have gone. Each process is
#   known by its start time too, so that none given a freed id later is signalled.
end_step_tree() {
  local step=$1 start=$2 limit=${3:-100} pid tree=() group=0
  if same_process "$step" "$start"; then
    for pid in $(process_tree "$step"); do
      ! read_process "$pid" || tree+=("$pid:$process_started")
    done
    group=1
  elif ! read_process "$step" || [ "$process_started" = "$start" ]; then
    # An id stays in use while a process group has it, so a group named `$1` whose leader is
    # no other process is what is left of the step's.
    group=1
  fi
  if [ $group -eq 1 ]; then
    for pid in $(pgrep -g "$step" 2>/dev/null); do
      ! read_process "$pid" || tree+=("$pid:$process_started")
    done
  fi
  [ ${#tree[@]} -gt 0 ] || return 0
  [ $group -eq 0 ] || kill -STOP -- "-$step" 2>/dev/null
  ! same_process "$step" "$start" || end_tree "$step"
  if [ $group -eq 1 ]; then
    kill -TERM -- "-$step" 2>/dev/null
    kill -CONT -- "-$step" 2>/dev/null
  fi
  poll "$limit" tree_gone "${tree[@]}" && return 0
  local entry
  for entry in "${tree[@]}"; do
    ! same_process "${entry%:*}" "${entry#*:}" || kill -KILL "${entry%:*}" 2>/dev/null
  done
  poll 20 tree_gone "${tree[@]}"
}
# Whether every process named as "<pid>:<start>" has gone.
tree_gone() {
  local entry
  for entry; do
    ! same_process "${entry%:*}" "${entry#*:}" || return 1
  done
}

# --- Steps ---------------------------------------------------------------------------------
# Every step that may take a while runs in the background, where a signal to the script (Ctrl-C,
# a closed terminal, TERM) interrupts the wait for it. The step ignores the terminal's Ctrl-C,
# Ctrl-\ and hang-up, and so does every program it runs (the build, xdotool in the tray menu):
# the script alone decides what ends it, so that a closed terminal, whose hang-up can come twice,
# never cuts a step short halfway through the tray menu (a signal that comes while the step is
# being started ends it before it begins anything: a script that quits its host ignores every
# hang-up after the first, so that none can end the choice of Quit so). It runs in a process
# group of its own, out of reach of a signal to the script's group (as `timeout` sends TERM),
# unless it asks the user something on the terminal (the install, which may ask for a password).
#
# However the script ends, its step ends with it: when the script ends it (stop_now, end_step),
# and when it is killed (kill -9, the OOM killer), by a small watcher in a session of its own
# that the kernel signals as the script ends (a parent-death signal), which then ends the step
# with everything that it started. A run that names its steps in its record (step_hook) also
# lets the next run end what a watcher could not.

# Whether this is the script itself. A child of it (a step, a command substitution) that a
# signal meets just as it is made, before it has traps of its own, runs the script's: it must
# neither end what the run started nor free the lock while the script goes on.
script_itself() { [ "$BASHPID" = "$$" ]; }

steps_library=$(realpath -- "${BASH_SOURCE[0]}")
# The step under way: its process, its start time and its watcher.
step_pid=
step_start=
step_watcher=
# A function of the caller's that hears of each step: `$step_hook started <pid> <command...>`
# once it runs and `$step_hook ended <pid>` once it has ended.
step_hook=

# in_background [--with-terminal] <command...>: starts a step.
in_background() {
  local own_group=1 job_control=0
  if [ "$1" = --with-terminal ]; then
    own_group=0
    shift
  fi
  [[ $- != *m* ]] || job_control=1
  if [ $own_group -eq 1 ]; then
    # Job control gives a job a process group of its own; the step reads nothing.
    set -m
    (
      set +m
      trap '' INT HUP QUIT TTOU
      "$@"
    ) </dev/null &
  else
    set +m
    (
      trap '' INT HUP QUIT
      "$@"
    ) <&0 &
  fi
  step_pid=$!
  # The watcher must be no group's leader, or setsid would start it anew without its parent.
  set +m
  # A step that has already ended needs no watcher. Read without starting a process: until
  # the watcher runs, a script killed leaves the step to the next run.
  step_start='' step_watcher=''
  ! read_process "$step_pid" || step_start=$process_started
  if [ -n "$step_start" ]; then
    # (The words of a command in the background are read in its own process.)
    local parent=$BASHPID
    env --default-signal=TERM setpriv --pdeathsig TERM -- setsid -- \
      bash "$steps_library" watch "$parent" "$step_pid" "$step_start" </dev/null >/dev/null 2>&1 &
    step_watcher=$!
    # Its end is no job of the script's to report.
    disown "$step_watcher"
  fi
  [ $job_control -eq 0 ] || set -m
  [ -z "$step_hook" ] || "$step_hook" started "$step_pid" "$@" || :
}
# The step has ended: its watcher goes (with nothing to end: what the step left running on
# purpose, a Wine server, stays), and the caller hears of it.
step_over() {
  [ -z "$step_watcher" ] || kill -KILL "$step_watcher" 2>/dev/null || :
  [ -z "$step_hook" ] || "$step_hook" ended "$step_pid" || :
  step_pid='' step_start='' step_watcher=''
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
  step_over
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

# The watcher of a step: bash steps.sh watch <script> <step> <step's start time>. Ends the step
# when it is signalled (TERM, which the kernel sends when the script ends), or at once when the
# script has already gone; ends itself once the step has ended.
if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = watch ]; then
  watched_tail=
  step_ends() {
    [ -z "$watched_tail" ] || kill "$watched_tail" 2>/dev/null
    end_step_tree "$3" "$4"
    exit 0
  }
  trap 'step_ends "$@"' TERM
  [ "$PPID" = "$2" ] || step_ends "$@"
  tail --pid="$3" -s 0.2 -f /dev/null >/dev/null 2>&1 &
  watched_tail=$!
  wait "$watched_tail"
  exit 0
fi
