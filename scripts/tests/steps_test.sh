#!/usr/bin/env bash
# scripts/lib/steps.sh: the clock of every wait, what /proc says of a process (a name with
# spaces and parentheses, a process that has ended but is not reaped, an id given to a later
# process), and steps: their status, a step cut short with everything it started, and a script
# stopped during a step, which ends the step's whole tree before it ends. However a run ends
# (Ctrl-C, TERM to its whole process group, an error of its own, SIGKILL), nothing of its step
# goes on, a program that the step started in a process group of its own included; Ctrl-\ and
# the terminal's other signals reach no step.
#
# Usage: steps_test.sh <scripts/lib/steps.sh>
set -uo pipefail

lib=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/steps-test.XXXXXX")
# Only in the test itself: a process that it starts is a copy of it, with this trap, until it
# execs, and a signal in that moment runs the trap there (where $$ and $BASHPID may still name
# the test: the kernel says which process it is).
read -r test_pid _ </proc/self/stat
trap 'read -r me _ </proc/self/stat; [ "$me" != "$test_pid" ] || rm -rf "$work"' EXIT
# shellcheck source=scripts/lib/steps.sh
. "$lib"

passed=0
failed=0
# check <name> <what went wrong> <command...>
check() {
  local name=$1 what=$2
  shift 2
  if "$@"; then
    echo "ok      $name"
    passed=$((passed + 1))
  else
    echo "FAILED  $name: $what"
    failed=$((failed + 1))
  fi
}
not() { ! "$@"; }
# Whether the process named as "<pid>:<start>" has ended, or ends within a minute; not when no
# process is named (the file that named it was never written). A process is known by its start
# time too, read while it ran: its id may since have gone to another's process.
ended() { ! same_process "${1%:*}" "${1#*:}"; }
gone() { [[ $1 == ?*:?* ]] && poll 600 ended "$1"; }
# The process id in the file `$1`; fails when there is none.
pid_in() {
  local pid=''
  { read -r pid <"$1"; } 2>/dev/null
  [[ $pid =~ ^[1-9][0-9]*$ ]] || return 1
  echo "$pid"
}
# The process in the file `$1` as "<pid>:<start>", read at once; fails when there is none, or it
# no longer runs.
noted_in() {
  local pid start
  pid=$(pid_in "$1") && start=$(process_start "$pid") || return 1
  echo "$pid:$start"
}

# --- The clock ---
# Read against the clock itself: however busy the machine, a deadline a minute on is ahead, and
# one 0.3 s on has passed once 0.4 s have (sleep waits at least that long).
soon=0 later=0 ahead=0
now_tenths() { echo $((${EPOCHREALTIME/[.,]/} / 100000)); }
deadline_in ahead 600
check deadline_ahead "a deadline a minute on has passed at once" before_deadline "$ahead"
deadline_in soon 3
sleep 0.4
check deadline_passed "a deadline 0.3 s on is still ahead 0.4 s later" not before_deadline "$soon"
check tenths_left_after "not 0 tenths left after the deadline: $(tenths_left "$soon")" \
  [ "$(tenths_left "$soon")" = 0 ]
from=$(now_tenths)
deadline_in later 100
left=$(tenths_left "$later")
to=$(now_tenths)
between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }
check tenths_left_before "$left tenths left of 100, $((to - from)) tenths on" \
  between "$left" $((100 - (to - from) - 1)) 100
polls=0
counted() { polls=$((polls + 1)); [ $polls -ge 3 ]; }
poll 50 counted
check poll_until_true "poll asked $polls times, not 3" [ $polls -eq 3 ]
# A check that itself takes at least 0.3 s does not stretch a poll of half a second by its count:
# by the clock it is asked three times at most (at 0, at 0.4 s or later, and once more after
# the deadline), by a count five times or more.
polls=0
slow_false() { polls=$((polls + 1)); sleep 0.3; false; }
poll 5 slow_false
check poll_by_the_clock "a poll of 0.5 s asked a check of 0.3 s $polls times" [ $polls -le 3 ]

# --- Processes ---
# A program whose name holds spaces and parentheses, as /proc/<pid>/stat shows its name.
# It is read once it runs as that program (/proc names it so), and again once it has ended,
# before it is reaped (its state, Z, read from /proc directly): its parent, a `sleep`, never
# reaps it, where the test's shell would at once.
cp "$(command -v sleep)" "$work/a) b (c"
bash -c '"$0" 30 & echo $! >"$1"; exec sleep 300' "$work/a) b (c" "$work/odd" &
odd_parent=$!
odd_noted() { [ -s "$work/odd" ]; }
poll 600 odd_noted
odd=$(pid_in "$work/odd")
is_odd() { [ "$(cat "/proc/$odd/comm" 2>/dev/null)" = "a) b (c" ]; }
poll 600 is_odd
read_process "$odd"
read_right() { is_odd && [[ $process_state == [RSD] && $process_started =~ ^[0-9]+$ ]]; }
check read_process_odd_name "not read as the program it became: state '$process_state', start '$process_started'" \
  read_right
odd_start=$process_started
check same_process_itself "not the same process" same_process "$odd" "$odd_start"
check same_process_later_start "the same though started later" not same_process "$odd" $((odd_start + 1))
kill "$odd"
# Ended, not yet reaped: no longer running.
unreaped() { local stat; stat=$(cat "/proc/$odd/stat" 2>/dev/null) && [[ ${stat##*) } == Z* ]]; }
poll 600 unreaped
check zombie_not_running "an ended process not yet reaped counts as running, or it did not end" \
  eval 'unreaped && not running_process "$odd"'
check zombie_not_same "an ended process not yet reaped counts as the same, or it did not end" \
  eval 'unreaped && not same_process "$odd" "$odd_start"'
kill "$odd_parent"
wait "$odd_parent" 2>/dev/null
for pid in '' 0 abc '1/..' '-1'; do
  check "no_process_${pid:-empty}" "read_process took '$pid'" not read_process "$pid"
done

# --- Steps ---
step bash -c 'exit 7'
status=$?
check step_status "step ended with $status, not 7" [ $status -eq 7 ]
check step_cleared "step_pid is still set" [ -z "$step_pid" ]
f_ran() { echo "$1" >"$work/function"; }
step f_ran here
check step_runs_a_function "the function did not run" grep -qx here "$work/function"

# Cut short by time: the step and what it started go. The limit leaves the step time to note its
# child on a busy machine.
tree_step() { sleep 60 & echo "$!:$(process_start $!)" >"$work/grandchild"; wait; }
within 5 true tree_step
status=$?
check within_cut_short "within ended with $status, not 124" [ $status -eq 124 ]
check within_ends_the_tree "the step's child goes on, or never noted itself" \
  gone "$(cat "$work/grandchild" 2>/dev/null)"
# Cut short by its check.
stop_flag() { [ ! -e "$work/flag" ]; }
: >"$work/flag"
within 30 stop_flag sleep 60
status=$?
check within_check_fails "within ended with $status, not 124" [ $status -eq 124 ]
rm -f "$work/flag"
within 30 true bash -c 'exit 3'
status=$?
check within_status "within ended with $status, not 3" [ $status -eq 3 ]

# A script stopped during a step (TERM) ends the step's tree, then itself with 143; a child that
# ignores TERM goes by SIGKILL.
cat >"$work/script.sh" <<EOF
. "$lib"
trap 'stop_now TERM' TERM
long() { bash -c 'trap "" TERM; echo \$\$ >"$work/stubborn"; exec sleep 60' & sleep 60; }
echo \$\$ >"$work/script"
step long
EOF
bash "$work/script.sh" &
script=$!
have_stubborn() { [ -s "$work/stubborn" ]; }
poll 600 have_stubborn
stubborn=$(noted_in "$work/stubborn")
kill -TERM "$script"
wait "$script"
status=$?
check stop_now_status "the stopped script ended with $status, not 143" [ $status -eq 143 ]
check stop_now_ends_the_tree "a child that ignores TERM outlived the script, or never noted itself" \
  gone "$stubborn"

# A run as run-host.sh is one: stopped by TERM or Ctrl-C, ended on an error of its own (set -e)
# by its EXIT clean-up, or killed (SIGKILL). Its step starts a program and, as `timeout` does,
# one in a process group of its own; the step's processes note their ids.
cat >"$work/run.sh" <<EOF
set -euo pipefail
. "$lib"
trap 'set +e; end_step' EXIT
trap 'stop_now TERM' TERM
trap 'stop_now INT' INT
two() {
  timeout 60 sleep 60 &
  echo \$! >"$work/\$1.own-group"
  sleep 60 &
  echo \$! >"$work/\$1.child"
  wait
}
case \$1 in
  error)
    in_background two "\$1"
    # The error comes once the step runs (its programs have noted themselves).
    noted() { [ -s "$work/\$1.own-group" ] && [ -s "$work/\$1.child" ]; }
    poll 600 noted "\$1"
    false
    ;;
  *) step two "\$1" ;;
esac
EOF
# start_run <name>: the run in a process group of its own, as a terminal starts a command, with
# the signals' defaults; waits until its step runs. Its id in `run`; the step's processes, as they
# noted themselves, in step_noted[<name>] as "<pid>:<start>" each (empty when either did not).
declare -A step_noted=()
start_run() {
  rm -f "$work/$1".*
  set -m
  env --default-signal=INT,QUIT,HUP,TERM bash "$work/run.sh" "$1" &
  run=$!
  set +m
  step_runs() { [ -s "$work/$1.own-group" ] && [ -s "$work/$1.child" ]; }
  poll 600 step_runs "$1"
  local own_group child
  step_noted[$1]=''
  own_group=$(noted_in "$work/$1.own-group") && child=$(noted_in "$work/$1.child") &&
    step_noted[$1]="$own_group $child"
}
# Whether the step's processes have all gone (`$2`: within a minute, as on a busy machine); not
# when they never noted themselves.
step_gone() {
  if [ -n "${2:-}" ]; then
    poll 600 step_gone "$1"
    return
  fi
  # shellcheck disable=SC2086 # "<pid>:<start>" entries
  [ -n "${step_noted[$1]}" ] && tree_gone ${step_noted[$1]}
}
# Whether the step's processes all run.
step_runs_on() {
  local entry
  [ -n "${step_noted[$1]}" ] || return 1
  for entry in ${step_noted[$1]}; do
    same_process "${entry%:*}" "${entry#*:}" || return 1
  done
}
end_left() {
  local entry
  for entry in ${step_noted[$1]}; do
    signal_process KILL "${entry%:*}" "${entry#*:}"
  done
}

# Ctrl-C reaches the run's process group; the run ends the step, the part in a group of its own
# too, before it ends with 130.
start_run ctrl_c
kill -INT -- "-$run"
wait "$run"
status=$?
check ctrl_c_status "the run ended with $status, not 130" [ $status -eq 130 ]
check ctrl_c_step_ended "the step outlived the run" step_gone ctrl_c
end_left ctrl_c
# TERM to the whole process group, as `timeout` sends it: the step is out of its reach, and the
# run ends it whole, then itself with 143.
start_run term_group
kill -TERM -- "-$run"
wait "$run"
status=$?
check term_to_the_group_status "the run ended with $status, not 143" [ $status -eq 143 ]
check term_to_the_group_step_ended "the step outlived the run" step_gone term_group
end_left term_group
# An error of the run's own while its step runs: the EXIT clean-up ends the step.
start_run error
wait "$run"
status=$?
check error_status "the run ended with $status, not 1" [ $status -eq 1 ]
check error_step_ended "the step outlived the run" step_gone error
end_left error
# SIGKILL once the step runs (its command starts only once its watcher is ready): the watcher
# ends the step.
start_run killed
kill -KILL "$run"
wait "$run" 2>/dev/null
check killed_step_ended "the step outlived the killed run" step_gone killed grace
end_left killed
# Ctrl-\ (SIGQUIT to the terminal's foreground group, the run's), and SIGQUIT, SIGINT and SIGHUP
# to a program of the step itself: the step goes on. A signal that a program ignores is dropped
# as it is sent, so once they are sent, a program that runs and ignores them has outlived them
# (one that does not ignore them dies of them, or runs a handler of its own).
ignores_terminal_signals() {
  local mask
  mask=$(sed -n 's/^SigIgn:[[:space:]]*//p' "/proc/$1/status" 2>/dev/null)
  [ -n "$mask" ] && (((16#$mask & 7) == 7))
}
start_run quit
kill -QUIT -- "-$run"
quit_child=${step_noted[quit]#* }
for signal in QUIT INT HUP; do
  signal_process "$signal" "${quit_child%:*}" "${quit_child#*:}"
done
check terminal_signals_reach_no_step "a step's program went with a terminal's signal, or heeds it" \
  eval 'step_runs_on quit && ignores_terminal_signals "${quit_child%:*}"'
kill -TERM "$run"
wait "$run"
end_left quit
# A step that asks on the terminal stays in the run's process group; the others do not.
pgid() { ps -o pgid= "$1" | tr -d ' '; }
in_background --with-terminal sleep 60
same_group() { [ -n "$1" ] && [ "$1" = "$2" ]; }
check with_terminal_in_the_group "a step with the terminal in a process group of its own" \
  same_group "$(pgid "$step_pid")" "$(pgid $$)"
end_step
in_background sleep 60
check own_group "a step in the run's process group" same_group "$(pgid "$step_pid")" "$step_pid"
end_step
# The step's watcher goes with its step.
in_background sleep 0.2
watcher=$step_watcher:$step_watcher_start
step_status
check watcher_goes "the step's watcher outlived its step" gone "$watcher"

# Ids that come round again, in process namespaces of the test's own, where the test hands a
# freed id to the next process started (ns_last_pid), as a busy machine does once its ids wrap.
# A step's watcher that went by itself as its step ended: the program that then gets its id is
# left alone as the step is over. A process group is signalled while its leader is the one
# started, or once it has gone (what is left of the group, whose id no new process can take),
# never the group of a later leader given the same id.
cat >"$work/ids.sh" <<EOF
. "$lib"
# The next process started gets the id \$1, which must be free: gone, and reaped.
next_id() { echo \$((\$1 - 1)) >/proc/sys/kernel/ns_last_pid; }
freed() { [ ! -e "/proc/\$1" ]; }
# Whether process \$1 has become a \`sleep\` that leads a group of its own (what setsid starts).
settled() { read_process "\$1" && [ "\$process_group" = "\$1" ] && [ "\$(cat "/proc/\$1/comm")" = sleep ]; }
case \$1 in
  watcher)
    in_background sleep 0.2
    watcher=\$step_watcher
    poll 600 freed "\$watcher" || { echo "the watcher did not go"; exit 1; }
    next_id "\$watcher"
    setsid sleep 60 &
    other=\$!
    [ "\$other" = "\$watcher" ] || { echo "the watcher's id \$watcher went to \$other"; exit 1; }
    poll 600 settled "\$other" || { echo "the program given the watcher's id did not start"; exit 1; }
    step_status
    # What ended it says whether the step's end signalled it (SIGKILL) first.
    kill "\$other"
    { wait "\$other"; } 2>/dev/null
    [ \$? -eq 143 ] || { echo "the program given the watcher's id was ended"; exit 1; }
    ;;
  group)
    # A leader that goes at once, leaving its member; it notes its id and start time.
    setsid bash -c 'sleep 60 & echo \$! >"\$0.member"; read -r s </proc/self/stat
      s=\${s##*) }; set -- \$s; echo "\$\$ \${20}" >"\$0.leader"' "$work/ids"
    read -r leader leader_start <"$work/ids.leader"
    member=\$(cat "$work/ids.member")
    poll 600 freed "\$leader" || { echo "the leader did not go"; exit 1; }
    signal_group TERM "\$leader" "\$leader_start" ||
      { echo "what is left of a group whose leader has gone was not signalled"; exit 1; }
    poll 600 freed "\$member" || { echo "the member of a group whose leader has gone goes on"; exit 1; }
    setsid sleep 60 &
    old=\$!
    poll 600 settled "\$old" || { echo "the leader did not start"; exit 1; }
    old_start=\$process_started
    kill "\$old"
    wait "\$old"
    next_id "\$old"
    setsid sleep 60 &
    new=\$!
    [ "\$new" = "\$old" ] || { echo "the leader's id \$old went to \$new"; exit 1; }
    poll 600 settled "\$new" || { echo "the later leader did not start"; exit 1; }
    signal_group TERM "\$old" "\$old_start"
    kill -KILL "\$new"
    { wait "\$new"; } 2>/dev/null
    [ \$? -eq 137 ] || { echo "a later leader's group, given the id, was signalled"; exit 1; }
    ;;
esac
EOF
if unshare -rpf --mount-proc true 2>/dev/null; then
  for row in watcher group; do
    said=$(unshare -rpf --mount-proc bash "$work/ids.sh" "$row" 2>&1)
    check "id_given_again_$row" "$said" [ -z "$said" ]
  done
else
  echo "skipped id_given_again: no user, process and mount namespaces (unshare -rpf --mount-proc)"
fi

# A program that the test starts and ends at once, while it is still a copy of the test, leaves
# the test's folder alone (its EXIT trap acts only in the test itself), fifty times over.
# (Quietly: the copies that the signal met complain of the test's jobs.)
{
  for i in $(seq 50); do
    sleep 30 &
    kill "$!"
  done
  wait
} 2>/dev/null
check ended_at_once_keeps_the_folder "a program ended at once removed the test's folder" [ -d "$work" ]

# SIGKILL in a step's first moment, as soon as the run has forked for it, ten times over:
# nothing that the run started is left (a process of the run's is known by the round's mark in
# the environment it was started with).
cat >"$work/moment.sh" <<EOF
. "$lib"
exec {nap}<> <(:)
: >"$work/first-moment.ready"
while [ ! -e "$work/first-moment.go" ]; do read -r -t 0.05 -u \$nap; done
step sh -c 'exec sleep 30'
EOF
# The processes whose environment holds `$1`.
marked() { grep -lzxs -- "$1" /proc/[0-9]*/environ | sed 's|^/proc/\([0-9]*\)/.*|\1|'; }
nothing_marked() { [ -z "$(marked "$1")" ]; }
# Whether nothing that carries the mark `$1` is left within `$2` tenths; what is left is named in
# left_marked, and ended.
left_marked=
nothing_left_marked() {
  left_marked=''
  poll "$2" nothing_marked "$1" && return 0
  left_marked=$(marked "$1" | xargs)
  # shellcheck disable=SC2086 # process ids
  kill -KILL $left_marked 2>/dev/null
  return 1
}
moment_left=''
for round in $(seq 10); do
  rm -f "$work/first-moment".*
  mark="FIRST_MOMENT=$work/$round"
  env "$mark" bash "$work/moment.sh" &
  run=$!
  moment_ready() { [ -e "$work/first-moment.ready" ] && [ -z "$(cat "/proc/$run/task/$run/children")" ]; }
  if ! poll 300 moment_ready; then
    moment_left+=" round $round: the run did not get ready;"
  else
    : >"$work/first-moment.go"
    for ((i = 0; i < 100000; i++)); do
      children=''
      [ -e "/proc/$run/task/$run/children" ] || break
      { read -r children || :; } <"/proc/$run/task/$run/children" 2>/dev/null
      [ -z "$children" ] || break
    done
    kill -KILL "$run"
  fi
  wait "$run" 2>/dev/null
  nothing_left_marked "$mark" 150 || moment_left+=" round $round: left $left_marked;"
done
check killed_in_a_steps_first_moment "what the killed run started goes on:$moment_left" \
  [ -z "$moment_left" ]

# The moment between a step's start and its watcher's, met every time: a `setpriv` of the test's
# own holds the watcher's start (noting its process), and then, as a watcher that never came,
# starts nothing. Killed (SIGKILL) there, three times over, the run leaves nothing it started:
# the step, still at its gate, ends as the gate closes. Released instead, the watcher starts and
# the step goes on; its process killed at its gate meanwhile, the run ends with the step's
# status, not with SIGPIPE from a gate that nobody reads.
mkdir "$work/held-watcher"
cat >"$work/held-watcher/setpriv" <<EOF
#!/bin/sh
case "\$*" in
  *step-watcher.sh*) ;;
  *) exec $(command -v setpriv) "\$@" ;;
esac
echo \$\$ >"\$WATCHER_HELD"
i=0
while kill -0 "\$PPID" 2>/dev/null && [ ! -e "\$WATCHER_GO" ] && [ \$i -lt 6000 ]; do
  sleep 0.05
  i=\$((i + 1))
done
[ -e "\$WATCHER_GO" ] || exit 0
exec $(command -v setpriv) "\$@"
EOF
chmod +x "$work/held-watcher/setpriv"
# Its step sleeps longer than the test waits for it to go.
cat >"$work/held.sh" <<EOF
set -euo pipefail
. "$lib"
step sh -c 'exec sleep 300'
EOF
watcher_held() { [ -s "$work/watcher-held" ]; }
held_left=''
for round in 1 2 3; do
  rm -f "$work/watcher-held" "$work/watcher-go"
  mark="BEFORE_THE_WATCHER=$work/$round"
  env "$mark" PATH="$work/held-watcher:$PATH" WATCHER_HELD="$work/watcher-held" \
    WATCHER_GO="$work/watcher-go" bash "$work/held.sh" &
  run=$!
  poll 600 watcher_held || held_left+=" round $round: the watcher's start was not seen;"
  kill -KILL "$run"
  wait "$run" 2>/dev/null
  nothing_left_marked "$mark" 600 || held_left+=" round $round: left $left_marked;"
done
check killed_before_the_steps_watcher "what the killed run started goes on:$held_left" \
  [ -z "$held_left" ]

rm -f "$work/watcher-held" "$work/watcher-go"
mark="BEFORE_THE_WATCHER=$work/gate"
env --default-signal=PIPE "$mark" PATH="$work/held-watcher:$PATH" \
  WATCHER_HELD="$work/watcher-held" WATCHER_GO="$work/watcher-go" bash "$work/held.sh" &
run=$!
at_gate=''
if poll 600 watcher_held; then
  for pid in $(cat "/proc/$run/task/$run/children"); do
    [ "$pid" = "$(pid_in "$work/watcher-held")" ] || at_gate=$pid
  done
fi
[ -z "$at_gate" ] || kill -KILL "$at_gate"
at_gate_gone() { ! running_process "$at_gate"; }
[ -n "$at_gate" ] && poll 600 at_gate_gone
: >"$work/watcher-go"
wait "$run"
status=$?
kill -KILL $(marked "$mark") 2>/dev/null
check killed_at_its_gate \
  "the run ended with $status, not the step's 137 (141: SIGPIPE), or no step at its gate was found" \
  eval '[ -n "$at_gate" ] && [ $status -eq 137 ]'

# A step's program whose clean-up, started as it ends, outlives it in a session of its own: the
# step is not over, nor is the run that a signal stops, until the clean-up has ended too; one
# that does not end by itself goes by SIGKILL at the step's limit. A clean-up that goes through
# many programs (execs) before it settles is the step's all along, though in the middle of each
# exec its environment, and with it the step's mark, reads empty.
cat >"$work/cleans-up.sh" <<EOF
# cleans-up.sh <files> <seconds of clean-up, "never", or "execs">
execs() { exec $(printf 'env %.0s' $(seq 200)) sleep 600; }
EOF
cat >>"$work/cleans-up.sh" <<'EOF'
clean_up() {
  trap '' TERM
  [ "$2" != never ] || exec sleep 600
  [ "$2" != execs ] || execs
  sleep "$2"
  : >"$1.done"
}
trap 'setsid bash -c "$(declare -f execs clean_up); clean_up \"\$@\"" clean-up "$@" &
  echo $! >"$1.clean-up"; exit 143' TERM
echo $$ >"$1.program"
while :; do sleep 0.1; done
EOF
cat >"$work/stopped.sh" <<EOF
. "$lib"
trap 'stop_now TERM' TERM
step bash "$work/cleans-up.sh" "\$@"
EOF
clean_up_left=''
for how in 3 never execs; do
  bash "$work/stopped.sh" "$work/clean-up-$how" "$how" 2>>"$work/stopped.err" &
  run=$!
  program_runs() { [ -s "$work/clean-up-$how.program" ]; }
  poll 600 program_runs || clean_up_left+=" the step's program did not start ($how);"
  kill -TERM "$run"
  wait "$run"
  clean_up=$(pid_in "$work/clean-up-$how.clean-up")
  if [ -z "$clean_up" ]; then
    clean_up_left+=" no clean-up started ($how);"
  elif running_process "$clean_up"; then
    clean_up_left+=" the clean-up ($how) outlived the run;"
    kill -KILL "$clean_up"
  elif [ "$how" = 3 ] && [ ! -e "$work/clean-up-$how.done" ]; then
    clean_up_left+=" the clean-up ($how) was cut short;"
  fi
done
check stop_waits_for_the_clean_up "$clean_up_left" [ -z "$clean_up_left" ]

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
