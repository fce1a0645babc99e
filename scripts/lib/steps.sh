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

# --- Steps ---------------------------------------------------------------------------------
# Every step that may take a while runs in the background, where a signal to the script (Ctrl-C,
# a closed terminal, TERM) interrupts the wait for it. The step itself ignores the terminal's
# Ctrl-C and hang-up: the script alone decides what ends it, so that a closed terminal, whose
# hang-up can come twice, never cuts a step short halfway through the tray menu.

# Whether this is the script itself. A child of it (a step, a command substitution) that a
# signal meets just as it is made, before it has traps of its own, runs the script's: it must
# neither end what the run started nor free the lock while the script goes on.
script_itself() { [ "$BASHPID" = "$$" ]; }

step_pid=
in_background() {
  (
    trap '' INT HUP
    "$@"
  ) <&0 &
  step_pid=$!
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
  step_pid=
  return $status
}
# Runs a step to its end; a script that is stopped meanwhile ends it first (stop_now).
step() {
  in_background "$@"
  step_status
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
      end_tree "$step_pid"
      wait "$step_pid" 2>/dev/null || true
      step_pid=
      return 124
    fi
    sleep 0.1
  done
  step_status
}

# Ends the step under way, with everything that it started (after ten seconds by SIGKILL), and
# then the script, as the signal `$1` ends a program (128 + its number).
stop_now() {
  script_itself || return 0
  trap '' INT TERM HUP
  if [ -n "$step_pid" ]; then
    local tree pid
    tree=$(process_tree "$step_pid")
    end_tree "$step_pid"
    tree_ended() {
      for pid in $tree; do
        ! running_process "$pid" || return 1
      done
    }
    # shellcheck disable=SC2086 # one process id a word
    poll 100 tree_ended || kill -KILL $tree 2>/dev/null
    wait "$step_pid" 2>/dev/null || true
    step_pid=
  fi
  exit $((128 + $(kill -l "$1")))
}
