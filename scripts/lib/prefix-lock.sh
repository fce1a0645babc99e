# shellcheck shell=bash
# One run of scripts/run-host.sh per Wine prefix, and what a run leaves for the next one.
#
# The lock is a file beside the prefix folder, "<prefix>.keltopc-lock", opened for reading and
# writing: a network file system (NFS) emulates locks on whole files with byte-range locks,
# which a folder, or a file opened only for reading, cannot take. Beside the folder rather than
# in it, so that a folder that is then refused gains no file; and on the prefix's own file
# system, so that runs on two machines that share it (a home folder on NFS) meet the same lock.
#
# Beside it lies the run's record (scripts/lib/run-record.sh): what the run that holds the lock
# started, and what a killed run left for the next one.

prefix_lock_file() { echo "$1.keltopc-lock"; }

# What /proc says of a process, and the clock of every wait.
# shellcheck source=scripts/lib/steps.sh
. "$(dirname "${BASH_SOURCE[0]}")/steps.sh"
# The record of what a run started, and what the next run ends of a killed run's.
# shellcheck source=scripts/lib/run-record.sh
. "$(dirname "${BASH_SOURCE[0]}")/run-record.sh"

# take_prefix_lock <prefix> <process id of the run>
#   Takes the lock of the prefix for the run, held by a small process of its own
#   (prefix_lock_holder): a child of the caller in a session of its own, out of reach of every
#   signal of the terminal (Ctrl-C, Ctrl-\, a closed terminal), that the kernel ends as soon as
#   the caller ends, however it ends. The run frees the lock as its very last step
#   (free_prefix_lock). Then records the run, with what a killed run left (its record's lines,
#   parsed into the associative array `leftovers` as parse_record does, for end_leftovers).
#   Status 0 when taken; 2 when another run holds it (prefix_lock_owner then names its process
#   as "process N" or "process N on machine M", or is empty when, five seconds on, no record
#   names a live run; prefix_lock_ready says whether it has printed its pairing command); 1 when the lock cannot be taken at all (prefix_lock_error says why, with
#   the system's reason). prefix_record_refused is 1 when a record was found that is not the
#   user's own (record_refusal says why): it was not taken.
prefix_lock_holder=
prefix_lock_holder_start=
prefix_lock_owner=
prefix_lock_error=
prefix_record_refused=0
# 1 when the run that holds the lock has printed its pairing command (its record says so).
prefix_lock_ready=0
take_prefix_lock() {
  local prefix=$1 run=$2 record status end
  record=$(prefix_record_file "$prefix")
  prefix_lock_holder='' prefix_lock_owner='' prefix_lock_error='' prefix_record_refused=0
  prefix_record_path='' prefix_record_lines=()
  # Another run that holds the lock has written its record a moment later; a run that has just
  # ended lets go a moment later. Both moments can stretch on a busy machine.
  deadline_in end 50
  while :; do
    status=0
    lock_prefix "$(prefix_lock_file "$prefix")" || status=$?
    [ $status -eq 75 ] || break
    prefix_lock_owner=$(recorded_owner "$record")
    if [ -n "$prefix_lock_owner" ] || ! before_deadline "$end"; then
      prefix_lock_ready=0
      if read_record "$record"; then
        parse_record "$record_text"
        [ -z "${run_record[ready]}" ] || prefix_lock_ready=1
      fi
      return 2
    fi
    sleep 0.1
  done
  [ $status -eq 0 ] || return 1

  local found=0
  read_record "$record" || found=$?
  [ $found -ne 3 ] || prefix_record_refused=1
  parse_record "$record_text"
  prefix_left_record "$run"
  # Made anew, by this user and for this user alone, whatever was there (a FIFO, a link).
  prefix_record_path=$record
  if ! write_record; then
    free_prefix_lock
    prefix_lock_error="cannot write $record"
    return 1
  fi
  return 0
}

# Takes the lock file `$1` through its holder (status 0), or says why not: 75 when another
# process holds it, anything else with the reason in prefix_lock_error.
lock_prefix() {
  local lock=$1 answer line got status='' parent=$BASHPID
  # Anything the shell or flock says goes into the answer, followed by "held" once the lock is
  # taken. The holder is no child of anything that Wine or Xvfb inherit, and takes nothing from
  # the caller's terminal. A caller that has already gone when the holder starts is noticed by
  # the parent that the holder finds.
  exec {answer}< <(
    exec 2>&1 </dev/null
    exec 9<>"$lock" || exit 73
    exec setpriv --pdeathsig KILL -- setsid -- bash -c '
      [ "$PPID" = "$1" ] || exit 70
      flock -n -E 75 9 || exit
      trap "" INT HUP TERM QUIT
      echo held
      exec tail --pid="$1" -f /dev/null >/dev/null' prefix-lock-holder "$parent"
  )
  prefix_lock_holder=$!
  prefix_lock_holder_start=$(process_start "$prefix_lock_holder") || :
  # Every answer comes at once, unless the file system does not answer.
  local deadline left
  deadline_in deadline 100
  while :; do
    got=142
    left=$(tenths_left "$deadline")
    [ "$left" -eq 0 ] || {
      read -r -t "$((left / 10)).$((left % 10))" line <&"$answer"
      got=$?
    }
    [ $got -eq 0 ] || break
    [ "$line" != held ] || {
      status=0
      break
    }
    # "bash: line 3: <file>: Permission denied", "flock: 9: Bad file descriptor": the reason.
    prefix_lock_error=${line##*: }
  done
  exec {answer}<&-
  [ -z "$status" ] || return 0
  if [ $got -gt 128 ]; then
    signal_process KILL "$prefix_lock_holder" "$prefix_lock_holder_start" || :
    prefix_lock_error="no answer within 10 seconds"
  else
    wait "$prefix_lock_holder"
    status=$?
  fi
  prefix_lock_holder=
  [ "$status" != 75 ] || return 75
  prefix_lock_error="cannot lock $lock: ${prefix_lock_error:-flock ended with status $status}"
  return 1
}

# Frees the lock of prefix `$1` with its record: the run's last step. A record that still names
# what a killed run left stays for the next run.
free_prefix_lock() {
  if [ -n "${1:-}" ] && ! record_names_leftovers; then
    rm -f "$(prefix_record_file "$1")"
  fi
  [ -z "$prefix_lock_holder" ] ||
    signal_process KILL "$prefix_lock_holder" "$prefix_lock_holder_start" || :
  prefix_lock_holder=
}
