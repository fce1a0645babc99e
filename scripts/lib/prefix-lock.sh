# shellcheck shell=bash
# One run of scripts/run-host.sh per Wine prefix, and what a run leaves for the next one.
#
# The lock is a file beside the prefix folder, "<prefix>.keltopc-lock", opened for reading and
# writing: a network file system (NFS) emulates locks on whole files with byte-range locks,
# which a folder, or a file opened only for reading, cannot take. Beside the folder rather than
# in it, so that a folder that is then refused gains no file; and on the prefix's own file
# system, so that runs on two machines that share it (a home folder on NFS) meet the same lock.
#
# Beside it, "<prefix>.keltopc-run" records the run that holds the lock and what it started, one
# line each, as "<what> <process id> <start time> [<detail>]": the run itself ("run", with the
# machine and the boot that its process ids belong to), then "xvfb" (with its display), "host"
# (with its display) and "pairing" (a folder, with no process). The start time (in clock ticks
# after boot, from /proc) tells a process apart from a later one that has been given the same
# id. A run that ends removes the record as it frees the lock; a record found by the run that
# has just taken the lock is therefore what a killed run left behind.

prefix_lock_file() { echo "$1.keltopc-lock"; }
prefix_record_file() { echo "$1.keltopc-run"; }

# The start time of process `$1`, or nothing when there is none.
process_start() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  # The fields after the program's name, which may itself hold spaces and parentheses.
  stat=${stat##*) }
  read -r -a stat <<<"$stat"
  echo "${stat[19]}"
}
# The machine and the boot that process ids and start times belong to.
this_boot() { echo "$(uname -n) $(cat /proc/sys/kernel/random/boot_id 2>/dev/null)"; }
# Whether process `$1` is still the one that started at `$2`.
same_process() { [ -n "$1" ] && [ -n "$2" ] && [ "$(process_start "$1")" = "$2" ]; }

# take_prefix_lock <prefix> <process id of the run>
#   Takes the lock of the prefix for the run, held by a small process of its own
#   (prefix_lock_holder) that ends with the run, even after a SIGKILL of it, and ignores the
#   terminal's signals (Ctrl-C, a closed terminal): the run frees the lock as its very last step
#   (free_prefix_lock). Then records the run, having put the record that a killed run left in
#   prefix_left_record.
#   Status 0 when taken; 2 when another run holds it (prefix_lock_owner then names its process
#   as "process N" or "process N on machine M", or is empty when no record names it yet); 1 when
#   the lock cannot be taken at all (prefix_lock_error says why, with the system's reason).
prefix_lock_holder=
prefix_lock_owner=
prefix_lock_error=
prefix_left_record=
take_prefix_lock() {
  local prefix=$1 run=$2 lock record answer line status
  lock=$(prefix_lock_file "$prefix")
  record=$(prefix_record_file "$prefix")
  prefix_lock_holder='' prefix_lock_owner='' prefix_lock_error='' prefix_left_record=''
  # Anything the shell or flock says goes into the answer, followed by "held" once the lock is
  # taken. The holder is no child of anything that Wine or Xvfb inherit.
  exec {answer}< <(
    exec 2>&1 </dev/null
    exec 9<>"$lock" || exit 73
    flock -n -E 75 9 || exit
    trap '' INT HUP TERM
    echo held
    exec tail --pid="$run" -f /dev/null >/dev/null
  )
  prefix_lock_holder=$!
  # Every answer comes at once, unless the file system does not answer.
  local deadline=$((SECONDS + 10)) got
  status=
  while :; do
    got=142
    [ "$SECONDS" -ge "$deadline" ] || {
      read -r -t "$((deadline - SECONDS))" line <&"$answer"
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
  if [ -z "$status" ]; then
    if [ $got -gt 128 ]; then
      kill -KILL "$prefix_lock_holder" 2>/dev/null
      prefix_lock_error="no answer within 10 seconds"
    else
      wait "$prefix_lock_holder"
      status=$?
    fi
    prefix_lock_holder=
    if [ "$status" = 75 ]; then
      prefix_lock_owner=$(recorded_owner "$record")
      return 2
    fi
    prefix_lock_error="cannot lock $lock: ${prefix_lock_error:-flock ended with status $status}"
    return 1
  fi
  prefix_left_record=$(cat "$record" 2>/dev/null)
  if ! echo "run $run $(process_start "$run") $(this_boot)" 2>/dev/null >"$record"; then
    free_prefix_lock
    prefix_lock_error="cannot write $record"
    return 1
  fi
  return 0
}

# The run that the record `$1` names while its lock is held, as "process N" (on this machine)
# or "process N on machine M"; nothing when no live run is named. A run that has just taken the
# lock writes its record a moment later: it is waited for, a second at most.
recorded_owner() {
  local record=$1 end=$((SECONDS + 2)) what pid start machine boot
  while :; do
    read -r what pid start machine boot <"$record" 2>/dev/null
    if [ "$what" = run ]; then
      if [ "$machine $boot" != "$(this_boot)" ]; then
        [ "$machine" = "$(uname -n)" ] || {
          echo "process $pid on machine $machine"
          return
        }
      elif same_process "$pid" "$start"; then
        echo "process $pid"
        return
      fi
    fi
    [ "$SECONDS" -lt "$end" ] || return 0
    sleep 0.1
  done
}

# Adds a line to the record of the run that holds the lock of prefix `$1`: what (`$2`), its
# process id (`$3`, "-" for none) and a detail (`$4`).
record_started() {
  local start=-
  [ "$3" = - ] || start=$(process_start "$3")
  echo "$2 $3 ${start:--} ${4:-}" >>"$(prefix_record_file "$1")"
}

# Frees the lock of prefix `$1` with its record: the run's last step.
free_prefix_lock() {
  [ -z "${1:-}" ] || rm -f "$(prefix_record_file "$1")"
  [ -z "$prefix_lock_holder" ] || kill -KILL "$prefix_lock_holder" 2>/dev/null
  prefix_lock_holder=
}
