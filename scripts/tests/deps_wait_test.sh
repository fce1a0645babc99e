#!/usr/bin/env bash
# scripts/run-host.sh waiting for the Windows dependencies while another build holds their
# cache: scripts/build-windows-deps.sh itself, building OpenSSL, and queued behind it a second
# one (another checkout's). With the report every second, each report names the build that
# holds the cache (its process, not the queued one's, nor that of the `flock` that took the
# lock) and what it does: its current step and how long that has run. The holding build's
# output goes into a pipe, as from a terminal. A run whose own build holds the cache says
# nothing of another build.
#
# The builds find the Debian packages through stand-ins for dpkg-query, apt-cache and apt-get;
# the OpenSSL source that apt-get "fetches" is a Configure that notes its process id and waits
# while the test holds it, its output (the build's log) closed: a build holds no log open
# between its steps. The run itself comes from a copy of scripts/ whose installing is
# stood in for, with the real build-windows-deps.sh, on a display that nothing serves. The
# builds and the runs have a temporary folder inside the test's own (a build that the test
# ends with SIGKILL leaves its working folder there).
#
# Usage: deps_wait_test.sh <scripts/build-windows-deps.sh>
set -uo pipefail

script=$(realpath "$1")
scripts=$(dirname "$script")
work=$(mktemp -d "${TMPDIR:-/tmp}/deps-wait-test.XXXXXX")
# What /proc says of a process: the test signals a process (or its group) only while it is still
# the one it started, known by its start time too ("<pid>:<start>").
# shellcheck source=scripts/lib/steps.sh
. "$scripts/lib/steps.sh"
groups=()
run='' run_start=''
# Only in the test itself: a process it starts is a copy of it, with this trap, until it execs.
read -r test_pid _ </proc/self/stat
finish() {
  local me _
  read -r me _ </proc/self/stat
  [ "$me" = "$test_pid" ] || return 0
  rm -f "$work/hold"
  [ -z "$run" ] || signal_process KILL "$run" "$run_start"
  local group link pid
  for group in "${groups[@]}"; do
    signal_group KILL "${group%:*}" "${group#*:}"
  done
  # And a build that a failed run left queued on the test's cache.
  while read -r link; do
    pid=${link#/proc/}
    kill -KILL "${pid%%/*}" 2>/dev/null
  done < <(find /proc/[0-9]*/fd -maxdepth 1 -lname "$work/cache/.lock" 2>/dev/null)
  rm -rf "$work"
}
trap finish EXIT

mkdir "$work/bin" "$work/cache" "$work/tmp"
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
echo 1.0-test
EOF
cat >"$work/bin/apt-cache" <<'EOF'
#!/bin/sh
echo "Version: 9.9-test"
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
# apt-get source -qq <package>=<version>: the unpacked source, whose Configure waits.
package=${3%%=*}
mkdir -p "$package-9.9"
cat >"$package-9.9/Configure" <<'CONFIGURE'
#!/bin/sh
exec >/dev/null 2>&1
echo $$ >"$DEPS_BUILDING"
i=0
while [ -e "$DEPS_HOLD" ] && [ $i -lt 6000 ]; do
  sleep 0.1
  i=$((i + 1))
done
exit 1
CONFIGURE
chmod +x "$package-9.9/Configure"
EOF
chmod +x "$work/bin/"*
export PATH=$work/bin:$PATH KELTO_DEPS_CACHE=$work/cache DEPS_HOLD=$work/hold \
  DEPS_BUILDING=$work/building TMPDIR=$work/tmp
: >"$work/hold"

# Each build in a session of its own, which the test ends as a whole (quietly: bash would
# report it killed), working in the test's folder.
start_build() {
  (cd "$work" && exec setsid bash "$script") </dev/null &
  groups+=("$!:$(process_start $!)")
  disown $!
}

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    return 0
  fi
  echo "  $what"
  return 1
}
# report <row> <file>...: the row's verdict from `ok`; a failed row shows the files.
report() {
  local name=$1
  shift
  if [ $ok -eq 0 ]; then
    echo "ok      $name"
    passed=$((passed + 1))
  else
    echo "FAILED  $name"
    sed 's/^/    /' "$@"
    failed=$((failed + 1))
  fi
}
# Waits up to two minutes for the check given.
wait_for() {
  local end=$((EPOCHSECONDS + 120))
  while [ "$EPOCHSECONDS" -le "$end" ]; do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# The number of lines of the file `$1` that hold the text `$2` (0 while there is no file).
count_in() {
  local count
  count=$(grep -cF -- "$2" "$1" 2>/dev/null) || :
  echo "${count:-0}"
}
# Whether the file `$1` holds the text `$2` at least `$3` times.
said_times() { [ "$(count_in "$1" "$2")" -ge "$3" ]; }
# What a stopped run says of its clean-up, the only error line of a run that a signal stopped.
stopped_line() { echo "run-host: stopped by $1: ending what this run started; until that is done, Ctrl-C, TERM and a closed terminal change nothing (kill -9 would leave it to the next run)"; }
goes_on="the other build of the Windows dependencies goes on"

# The holding build, its output into a pipe; then the queued one.
holder_builds() { [ -s "$work/building" ]; }
queued_waits() { said_times "$work/queued.out" "windows-deps: waiting for another build" 1; }
start_build > >(cat >"$work/holder.out") 2>&1
holder=${groups[0]%:*}
wait_for holder_builds
start_build >"$work/queued.out" 2>&1
ok=0
check "the holding build did not reach OpenSSL's Configure" holder_builds || ok=1
check "the queued build does not wait" wait_for queued_waits || ok=1

mkdir -p "$work/tree"
cp -R "$scripts" "$work/tree/scripts"
mkdir "$work/tree/cmake"
cp "$scripts/../cmake/mingw-w64.cmake" "$work/tree/cmake/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/install-deps.sh"
mkdir "$work/prefix"
(
  cd "$work" || exit 1
  exec env KELTO_HOST_PREFIX="$work/prefix" KELTO_DEPS_REPORT_EVERY=1 DISPLAY=:7999 \
    bash "$work/tree/scripts/run-host.sh"
) </dev/null >"$work/run.out" 2>"$work/run.err" &
run=$!
run_start=$(process_start "$run")
check "the run did not report the other build twice within two minutes" \
  wait_for said_times "$work/run.out" "$goes_on" 2 || ok=1
check "the run ended while the other build goes on" same_process "$run" "$run_start" || ok=1
report=$(grep -m1 -F "$goes_on" "$work/run.out")
echo "  the run said: $report"
step="now: building OpenSSL 9.9-test for Windows, for "
check "the report does not name the holding build, process $holder, and its folder" \
  grep -qF "goes on (process $holder, bash $script in $work, for " <<<"$report" || ok=1
check "the report does not say what the holding build does now" \
  grep -qE "; ${step}[0-9]+ seconds?\)\$" <<<"$report" || ok=1
check "the report quotes a build that waits" eval '! grep -q waiting <<<"$report"' || ok=1
signal_process TERM "$run" "$run_start"
status=0
wait "$run" || status=$?
run='' run_start=''
check "the run, stopped, ended with $status, not 143" [ $status -eq 143 ] || ok=1
check "the run's errors: $(cat "$work/run.err")" [ "$(cat "$work/run.err")" = "$(stopped_line TERM)" ] || ok=1
report deps_wait_names_the_holding_build "$work/run.out" "$work/run.err"

# A run on a cache of its own, whose own build holds the lock while reports fall due (every
# second): until another build, queued on that cache, has reported twice.
: >"$work/hold"
mkdir "$work/own-cache" "$work/own-prefix"
(
  cd "$work" || exit 1
  exec env KELTO_HOST_PREFIX="$work/own-prefix" KELTO_DEPS_CACHE="$work/own-cache" \
    DEPS_BUILDING="$work/own-building" KELTO_DEPS_REPORT_EVERY=1 DISPLAY=:7999 \
    bash "$work/tree/scripts/run-host.sh"
) </dev/null >"$work/own.out" 2>"$work/own.err" &
run=$!
run_start=$(process_start "$run")
ok=0
own_builds() { [ -s "$work/own-building" ]; }
check "the run's own build did not reach OpenSSL's Configure" wait_for own_builds || ok=1
KELTO_DEPS_CACHE=$work/own-cache KELTO_DEPS_REPORT_EVERY=1 start_build >"$work/witness.out" 2>&1
check "a build queued on the run's cache did not report twice: $(cat "$work/witness.out")" \
  wait_for said_times "$work/witness.out" "$goes_on" 2 || ok=1
check "the run's own build was named as another's: $(grep -h 'other build' "$work/own.out" "$work/own.err")" \
  eval '! grep -qh "other build\|another build" "$work/own.out" "$work/own.err"' || ok=1
check "the run ended while its build goes on" same_process "$run" "$run_start" || ok=1
signal_process TERM "$run" "$run_start"
status=0
wait "$run" || status=$?
run='' run_start=''
check "the run, stopped, ended with $status, not 143" [ $status -eq 143 ] || ok=1
report deps_wait_own_build_is_no_other "$work/own.out" "$work/own.err"

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
