#!/usr/bin/env bash
# scripts/wine-run.sh reports the exit code that a program set, also when Wine's server then
# kills the program's process (SIGKILL) for not going soon enough, as it does on a busy machine.
# That case is made on purpose: kelto_killed_after_exit.exe is stopped (SIGSTOP) and then ended
# by a second copy of itself with exit code 7, so that its stopped process is still there when
# its Windows side has ended. Runs in the Windows tests' prefix and X server (WINEPREFIX,
# DISPLAY), under scripts/windows-tests.sh.
#
# Usage: wine_run_test.sh <scripts/wine-run.sh> <kelto_exit_witness.exe> <kelto_killed_after_exit.exe>
set -uo pipefail

runner=$(realpath "$1")
witness=$(realpath "$2")
target=$(realpath "$3")
scripts=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/..
# shellcheck source=scripts/lib/steps.sh
. "$scripts/lib/steps.sh"
CASE_SUITE=WineRun
# shellcheck source=scripts/lib/cases.sh
. "$scripts/lib/cases.sh"
echo "[==========] Running 6 tests from 1 test suite."
if [ -z "${WINEPREFIX:-}" ] || [ -z "${DISPLAY:-}" ]; then
  echo "[  FAILED  ] $CASE_SUITE: no Wine prefix or display; run it through scripts/windows-tests.sh"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run-test.XXXXXX")
run_pid=
stopped=
finish() {
  [ -z "$stopped" ] || kill -CONT "$stopped" 2>/dev/null
  # A run left by a failed case goes with everything its limit's `timeout` started.
  [ -z "$run_pid" ] || kill -TERM "$run_pid" 2>/dev/null
  [ -z "$run_pid" ] || wait "$run_pid" 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT

fail() {
  echo "  $*"
  return 1
}

# The processes of the target run named `$1`: its own (`<program> <run>`) and its second copy
# (`<program> <run> <handle>`), where <run> is the name after this test's own folder, which no
# other test can give; with `$2` = first, only the first. Wine shows a process's command line as
# the Windows one once it has started.
target_processes() {
  local entry pid fields count
  for entry in /proc/[0-9]*/cmdline; do
    pid=${entry#/proc/}
    pid=${pid%/cmdline}
    { mapfile -d '' -t fields <"$entry"; } 2>/dev/null || continue
    count=${#fields[@]}
    while [ "$count" -gt 0 ] && [ -z "${fields[count - 1]}" ]; do count=$((count - 1)); done
    if [ "$count" -lt 2 ] || [ "${fields[1]}" != "${work##*/}-$1" ]; then continue; fi
    case ${fields[0]} in *kelto_killed_after_exit.exe) ;; *) continue ;; esac
    if [ "${2:-}" = first ] && [ "$count" -ne 2 ]; then continue; fi
    echo "$pid"
  done
}

# run_target <name> [assignments...]: starts wine-run on the target in a folder of the case's
# own, with its output in <name>.out.
run_target() {
  local name=$1
  shift
  mkdir "$work/$name"
  (cd "$work/$name" && exec env "$@" bash "$runner" "$target" "${work##*/}-$name") \
    >"$work/$name.out" 2>&1 &
  run_pid=$!
}
# Waits for the run, up to `$1` tenths of a second, and puts its status in run_status.
run_status=
wait_run() {
  local end
  deadline_in end "$1"
  while kill -0 "$run_pid" 2>/dev/null && before_deadline "$end"; do sleep 0.1; done
  if kill -0 "$run_pid" 2>/dev/null; then
    echo "  wine-run did not end within $(($1 / 10)) s"
    kill -TERM "$run_pid"
  fi
  wait "$run_pid"
  run_status=$?
  run_pid=
}
# The program's output has Windows line ends.
waiting() { grep -qF 'waiting to be ended' "$work/$1.out"; }

# killed_after_exit <name> [assignments...]: the target stopped and then ended, as above.
killed_after_exit() {
  local name=$1 pid
  run_target "$@"
  poll 1800 waiting "$name" || fail "the program never said it waits" || return 1
  pid=$(target_processes "$name" first)
  [ -n "$pid" ] && [ "$(wc -w <<<"$pid")" -eq 1 ] ||
    fail "no single process of the program (found: ${pid:-none})" || return 1
  stopped=$pid
  kill -STOP "$pid"
  touch "$work/$name/go"
  wait_run 3000
  stopped=
}

# Wine's server still kills a process that lingers: without a witness, the run gives 137.
killed_without_a_witness() {
  killed_after_exit unwitnessed KELTO_EXIT_WITNESS='' || return 1
  [ "$run_status" -eq 137 ] || fail "status $run_status, not 137" || return 1
  grep -q 'was killed (SIGKILL) from outside' "$work/unwitnessed.out" || fail "no word of the kill"
}

killed_under_the_witness() {
  killed_after_exit witnessed KELTO_EXIT_WITNESS="$witness" || return 1
  [ "$run_status" -eq 7 ] || fail "status $run_status, not the program's 7" || return 1
  ! grep -q 'SIGKILL' "$work/witnessed.out" || fail "reported as killed"
}

# The witness's own process killed in turn once it has written the code, as the same server does
# to it on a busy machine: a `wine` that writes the code it is given and kills itself. Without a
# code, or with one that is not a number, the kill is reported as it is.
witness_killed_after_writing() {
  local ok=0 row code want words status
  mkdir "$work/bin"
  cat >"$work/bin/wine" <<'FAKE'
#!/bin/bash
[ -z "${FAKE_CODE+set}" ] || printf '%s\n' "$FAKE_CODE" >"$KELTO_EXIT_CODE_FILE"
kill -KILL $$
FAKE
  chmod +x "$work/bin/wine"
  while read -r row code want words; do
    if [ "$code" = - ]; then
      PATH="$work/bin:$PATH" KELTO_EXIT_WITNESS=$witness bash "$runner" "$target" \
        >"$work/$row.out" 2>&1
    else
      PATH="$work/bin:$PATH" KELTO_EXIT_WITNESS=$witness FAKE_CODE=$code bash "$runner" "$target" \
        >"$work/$row.out" 2>&1
    fi
    status=$?
    [ "$status" -eq "$want" ] || fail "$row: status $status, not $want" || ok=1
    grep -qF "$words" "$work/$row.out" || fail "$row: no line with \"$words\"" || ok=1
  done <<'ROWS'
zero 0 0 ended with exit code 0; its process was then ended from outside (status 137)
crash 3221225477 5 ended with exit code 3221225477; its process was then ended from outside
none - 137 was killed (SIGKILL) from outside
garbage 0x0 137 was killed (SIGKILL) from outside
ROWS
  [ "$ok" -eq 0 ]
}

# The program gets the command line that `wine` gives it: it prints it in its usage, and ends
# with 2.
same_command_line_and_status() {
  local way odd_arguments=(a "b c" 'd"e' 'f\"g' '' 'h\\' "tab	here")
  for way in plain witnessed; do
    if [ "$way" = plain ]; then
      KELTO_EXIT_WITNESS='' bash "$runner" "$target" "${odd_arguments[@]}" >"$work/$way.out" 2>&1
    else
      KELTO_EXIT_WITNESS=$witness bash "$runner" "$target" "${odd_arguments[@]}" \
        >"$work/$way.out" 2>&1
    fi
    echo "status $?" >>"$work/$way.out"
    # wine-run's own line names the time it took.
    grep -v '^wine-run: ' "$work/$way.out" >"$work/$way.program"
  done
  grep -q '^command line: ' "$work/plain.program" || fail "no command line printed" || return 1
  grep -qx 'status 2' "$work/witnessed.program" || fail "not the program's status 2" || return 1
  cmp -s "$work/plain.program" "$work/witnessed.program" ||
    fail "the output differs: $(diff "$work/plain.program" "$work/witnessed.program" | tr '\n' ' ')"
}

# The case must see the program running (it has started its second copy) before the limit ends
# it. A limit that came before a busy machine had started it ends a run that shows nothing of
# that: the run is made again with the time that the cases above give a start, which costs that
# long only then.
limit_ends_everything() {
  local limit name
  # shellcheck disable=SC2317 # polled
  no_target_left() { [ -z "$(target_processes "$name")" ]; }
  for limit in 30 180; do
    name=limited-$limit
    run_target "$name" KELTO_EXIT_WITNESS="$witness" KELTO_WINE_RUN_LIMIT=$limit
    wait_run 3000
    [ "$run_status" -eq 124 ] || fail "status $run_status, not 124" || return 1
    grep -q "did not end within $limit s and was ended (timed out)" "$work/$name.out" ||
      fail "no word of the limit" || return 1
    poll 600 no_target_left || fail "left running: $(target_processes "$name" | xargs)" || return 1
    waiting "$name" && return 0
  done
  fail "the program never said it waits"
}

missing_witness() {
  local status
  KELTO_EXIT_WITNESS=$work/none.exe bash "$runner" "$target" >"$work/missing.out" 2>&1
  status=$?
  [ "$status" -eq 1 ] || fail "status $status, not 1" || return 1
  grep -qF "wine-run: the exit witness $work/none.exe is not built" "$work/missing.out" ||
    fail "no word of the missing witness"
}

run_case WineKillsAStoppedProcessThatItsWindowsSideHasLeft killed_without_a_witness
run_case AProgramKilledByWinesServerAfterItsEndReportsItsExitCode killed_under_the_witness
run_case ACodeWrittenBeforeTheWitnessWasKilledIsTheStatus witness_killed_after_writing
run_case UnderTheWitnessAProgramGetsItsCommandLineAndStatus same_command_line_and_status
run_case AtItsLimitAProgramEndsWithEverythingItStarted limit_ends_everything
run_case AWitnessThatIsNotBuiltIsNamedAndNothingRuns missing_witness
cases_summary
