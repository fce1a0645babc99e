#!/usr/bin/env bash
# Installs what is missing, then builds and tests in two stages:
#   native   the `dev` preset (clang, Debug, AddressSanitizer, UndefinedBehaviorSanitizer; the
#            benchmark programs are built there too, not run) and ctest;
#   windows  the `windows` preset (mingw-w64 cross build) with every test program run under
#            Wine through ctest, after scripts/build-windows-deps.sh has filled its cache (at
#            the lowest priority beside the native stage, when both stages run); the programs
#            run in namespaces of their own with their own X server and Wine server, once Wine's
#            desktop has shown that it works (scripts/windows-tests.sh);
#            then the native tests labelled `wine` check what those programs left behind (the
#            dumped H.264 stream) and drive the built executable end to end with a phone,
#            skipped with the reason when the Windows stage did not pass.
# Both stages always run; the script fails when either does. `test.sh native` or
# `test.sh windows` runs one stage alone. At the end it prints which Windows programs timed out,
# how much of this run's compiling the compiler cache saved and how much the build folders hold.
set -uo pipefail
cd "$(dirname "$0")/.."

run_native=1
run_windows=1
case "${1:-}" in
  "") ;;
  native) run_windows=0 ;;
  windows) run_native=0 ;;
  *)
    echo "usage: $0 [native|windows]" >&2
    exit 2
    ;;
esac

./scripts/install-deps.sh || exit 1

# KELTO_JOBS caps the parallel compiles and test programs (a shared machine, little memory).
jobs=${KELTO_JOBS:-$(nproc)}
# CI builds a fresh clone in a new folder each time: paths relative to the clone let ccache
# reuse what an earlier clone compiled.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
# Depend mode: a compile the cache lacks runs once, without a preprocessor pass before it to
# hash (seconds per unit of these headers); the compiler's own dependency list keys the result.
export CCACHE_DEPEND=${CCACHE_DEPEND:-1}
logs=$(mktemp -d "${TMPDIR:-/tmp}/keltopc-test.XXXXXX")
# The native tests' temporary files go to a folder of this run's own: tests name their folders
# after the test case (or a seeded random number), and a run of another checkout at the same
# moment would share them in /tmp, each removing the other's. (The Windows stage has a /tmp of
# its own.)
# Open to every user as /tmp is: some tests drop to another user there.
tests_tmp=$(mktemp -d "${TMPDIR:-/tmp}/keltopc-tests.XXXXXX") && chmod 1777 "$tests_tmp" || exit 1

# A run writes about 7 GiB into build/ (less where an earlier run left its builds), and the
# compiler cache can grow by its own limit. A disk that fills up half way fails in ways that
# name anything but the disk.
need_gib=10
have_kib=$(du -sk build 2>/dev/null | awk '{ print $1 }')
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if [ $((free_kib + ${have_kib:-0})) -lt $((need_gib * 1024 * 1024)) ]; then
  echo "test.sh: only $((free_kib / 1024)) MiB free on the disk of $PWD; a run needs" \
    "$need_gib GiB for build/ (it holds $((${have_kib:-0} / 1024)) MiB now)" >&2
  exit 1
fi

# What the compiler cache saved this run: every compile of this run (and of nothing else on the
# machine) adds its result to a log of the run's own, which is counted at the end.
export CCACHE_STATSLOG=$logs/ccache-stats.log
ccache_counts() {
  awk '$1 ~ /^(direct|preprocessed)_cache_hit$/ { h++ } $1 == "cache_miss" { m++ }
       END { print h + 0, m + 0 }' "$CCACHE_STATSLOG" 2>/dev/null || echo 0 0
}
# What /proc says of a process: the dependency build is ended only while it is still the process
# that this run started (bash reaps an ended child at once, and its id may go to another's).
# shellcheck source=scripts/lib/steps.sh
. scripts/lib/steps.sh
trap '[ -z "${deps_pid:-}" ] || signal_process TERM "$deps_pid" "$deps_start"
  rm -rf "$logs" "$tests_tmp"' EXIT

say() { printf '\n=== %s\n' "$*"; }

# Wall-clock and CPU seconds of a part of the run: CPU seconds are those of the finished
# children of this script (compilers, tests, Wine), read from the kernel's count.
cpu_used() {
  sed 's/.*) //' "/proc/${1:-$$}/stat" |
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%d\n", ($14 + $15) / hz }'
}
declare -A clock_wall clock_cpu
clock_start() {
  clock_wall[$1]=$SECONDS
  clock_cpu[$1]=$(cpu_used)
}
clock_read() { echo "$((SECONDS - clock_wall[$1])) s, $(($(cpu_used) - clock_cpu[$1])) CPU-s"; }

# Sum of the first number on the lines of file $2 that match the extended regex $1.
sum_of() { sed -nE "s/$1/\\1/p" "$2" | awk '{ n += $1 } END { print n + 0 }'; }

# The dev build carries line tables only: they are what the sanitizers' reports show, and full
# debug info would add about a tenth to the compile. (Configure build/dev yourself for more.)
dev_configure() {
  cmake --preset dev -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only \
    -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only >/dev/null
}

# The Windows dependencies, when both stages run, are built during the native stage at the
# lowest priority: they take only the cores the native stage leaves idle (its serial steps, its
# tests waiting on sockets and timers), and the Windows stage waits for them.
deps_pid=
deps_start=
deps_build_start() {
  (
    local start=$SECONDS me=$BASHPID rc
    nice -n 19 ./scripts/build-windows-deps.sh
    rc=$?
    echo "$((SECONDS - start)) s, $(cpu_used "$me") CPU-s" >"$logs/windows-deps.time"
    exit "$rc"
  ) </dev/null >"$logs/windows-deps.log" 2>&1 &
  deps_pid=$!
  deps_start=$(process_start "$deps_pid")
  # Another checkout's build of them can hold their cache for many minutes: that line is shown
  # as the wait starts, amid the native stage's output, not only with the log at the end.
  tail -n +1 -F --pid="$deps_pid" "$logs/windows-deps.log" 2>/dev/null |
    grep --line-buffered '^windows-deps: waiting for another build' &
}
# The native stage has ended and the Windows stage waits for the dependency build: it gets this
# script's own priority back, or other work on the machine (which the lowest priority yields to
# whole) would hold the stage for hours. Its processes that start later take the priority of
# their parents; listed twice, the second time after every parent has it, a process that a
# parent started in between is not missed. Lowering a nice value takes a privilege (root, or a
# nice limit that allows it): without it the build keeps the lowest priority, and says so.
deps_build_raise() {
  local own pid kept=
  own=$(nice)
  for _ in 1 2; do
    for pid in $(process_tree "$deps_pid"); do
      renice --priority "$own" --pid "$pid" >/dev/null 2>&1 || [ ! -e "/proc/$pid" ] || kept=1
    done
  done
  [ -z "$kept" ] ||
    echo "windows-deps: the build keeps the lowest priority (this user may not raise it);" \
      "other work on the machine slows it"
}
deps_build_finish() {
  if [ -z "$deps_pid" ]; then
    clock_start deps
    ./scripts/build-windows-deps.sh || return 1
    deps_note="; the Windows dependencies $(clock_read deps) of it"
    return 0
  fi
  # Still building: its output is shown as it comes, so the stage does not wait in silence.
  if same_process "$deps_pid" "$deps_start"; then
    deps_build_raise
    echo "windows-deps: still building beside the native stage; its output so far and to come:"
    tail -n +1 -f --pid="$deps_pid" "$logs/windows-deps.log"
  else
    cat "$logs/windows-deps.log"
  fi
  wait "$deps_pid"
  local rc=$?
  deps_pid=
  deps_note="; the Windows dependencies were built beside the native stage"
  deps_note+=" ($(cat "$logs/windows-deps.time" 2>/dev/null))"
  return "$rc"
}

# Test cases that ctest reports for a native build (one ctest entry per case).
native_passed=0
native_failed=0
native_skipped=0
native_stage() {
  ./scripts/check-paths.sh || return 1
  dev_configure && cmake --build --preset dev -j "$jobs" || return 1
  # Tests labelled "wine" check what the Windows stage left; they run after it.
  TMPDIR=$tests_tmp TEST_TMPDIR=$tests_tmp ctest --preset dev -j "$jobs" -LE wine 2>&1 |
    tee "$logs/native.log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$logs/native.log" | tail -n1)
  if [[ $line =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    native_failed=${BASH_REMATCH[1]}
    native_skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$logs/native.log")
    native_passed=$((BASH_REMATCH[2] - native_failed - native_skipped))
  fi
  # The mDNS test on a real link skips only where no network namespace can be made, and then
  # nothing has checked the responder against a browser.
  if grep -qE '^[[:space:]]*[0-9]+ - AdvertiserOnLink\.[A-Za-z]+ \(Skipped\)$' "$logs/native.log"; then
    echo "The mDNS link test was skipped; it needs a network namespace (unshare, ip)."
    rc=1
  fi
  return "$rc"
}

# Cross builds register one ctest entry per test program; the cases are counted from the
# programs' own summaries.
win_programs=0
win_timed_out=
win_passed=0
win_failed=0
win_skipped=0
windows_stage() {
  deps_build_finish || return 1
  # Written from inside the Windows tests' namespaces, which see the checkout but not $logs.
  local win_log=$PWD/build/windows/windows-tests.log
  cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$jobs" || return 1

  # The test programs run in namespaces of their own, with their own X server and Wine server,
  # after Wine's desktop has been checked. Each program is ended at its limit (wine-run.sh);
  # ctest's own limit is the last resort.
  local last=build/windows/Testing/Temporary/LastTest.log
  rm -f "$last" "$win_log"
  ./scripts/windows-tests.sh "$win_log" -j "$jobs" --timeout 480
  local rc=$?

  if [ -f "$last" ]; then
    win_programs=$(grep -cE '^[0-9]+/[0-9]+ Testing: ' "$last")
    win_passed=$(sum_of '^\[  PASSED  \] ([0-9]+) tests?\.$' "$last")
    # One line per failed case, in brief mode too (which prints no count of failures).
    win_failed=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$last")
    win_skipped=$(sum_of '^\[  SKIPPED \] ([0-9]+) tests?(, listed below:|\.)$' "$last")
    # A program that died still has to say so: one without its closing summary (gtest's, or the
    # C interface test's last line) failed, whatever status reached ctest.
    local unfinished
    unfinished=$(awk '
      /^[0-9]+\/[0-9]+ Testing: / { name = $3; summary = 0 }
      /^\[  (PASSED|FAILED) +\] [0-9]+ tests?/ { summary = 1 }
      /^all checks passed$|^[0-9]+ check\(s\) failed$/ { summary = 1 }
      /^Test (Passed|Failed)/ && name != "" { if (!summary) print name; name = "" }
    ' "$last")
    # Programs ended at their limit, by wine-run.sh or, as a last resort, by ctest.
    win_timed_out=$( {
      awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
           / did not end within [0-9]+ s and was ended \(timed out\)$/ { print name }' "$last"
      sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*Timeout.*/\1/p' "$win_log"
    } | sort -u | xargs)
    if [ -n "$unfinished" ]; then
      echo "Ended without a test summary (crashed or timed out?): $(echo $unfinished)"
      win_failed=$((win_failed + $(wc -w <<<"$unfinished")))
      rc=1
    fi
    if [ "$win_skipped" -gt 0 ]; then
      echo "Skipped under Wine:"
      grep -A1 -E ': Skipped$' "$last" | grep -vE '^--$' | sed 's/^/  /'
    fi
  fi
  return "$rc"
}

# Native checks of what the Windows stage produced under Wine: the dumped H.264 stream, and the
# executable end to end.
wine_check() {
  dev_configure &&
    cmake --build --preset dev -j "$jobs" --target keltopc_host_wine_dump_tests \
      keltopc_host_e2e_tests || return 1
  TMPDIR=$tests_tmp TEST_TMPDIR=$tests_tmp ctest --preset dev -L wine 2>&1 |
    tee "$logs/wine-check.log"
  return "${PIPESTATUS[0]}"
}

native_rc=0
windows_rc=0
wine_check_rc=0
wine_check_ran=0
deps_note=
clock_start run
if [ $run_native -eq 1 ] && [ $run_windows -eq 1 ]; then
  deps_build_start
fi
if [ $run_native -eq 1 ]; then
  clock_start native
  say "native stage: dev preset (Debug, ASan, UBSan)"
  native_stage
  native_rc=$?
  native_time=$(clock_read native)
fi
if [ $run_windows -eq 1 ]; then
  clock_start windows
  say "windows stage: windows preset (mingw-w64), tests under Wine"
  windows_stage
  windows_rc=$?
  windows_time=$(clock_read windows)$deps_note
  if [ $windows_rc -eq 0 ]; then
    clock_start wine_check
    say "wine checks: what the Windows stage left, checked natively"
    wine_check
    wine_check_rc=$?
    wine_check_ran=1
    wine_check_time=$(clock_read wine_check)
  fi
fi

say "summary"
if [ $run_native -eq 0 ]; then
  :
elif [ $native_rc -eq 0 ]; then
  echo "native:  $native_passed test cases passed, $native_skipped skipped ($native_time)"
else
  echo "native:  FAILED ($native_passed passed, $native_failed failed; $native_time)"
fi
if [ $run_windows -eq 0 ]; then
  :
elif [ $windows_rc -eq 0 ] && [ "$win_failed" -eq 0 ] && [ "$win_programs" -gt 0 ]; then
  echo "windows: $win_programs test programs ran under Wine, all passed:" \
    "$win_passed test cases passed, $win_skipped skipped ($windows_time)"
else
  echo "windows: FAILED ($win_programs test programs under Wine; $win_passed test cases passed," \
    "$win_failed failed, $win_skipped skipped; $windows_time)"
  [ -z "$win_timed_out" ] || echo "windows: timed out: $win_timed_out"
  windows_rc=1
fi
if [ $run_windows -eq 0 ]; then
  echo "wine checks: skipped (the Windows stage did not run)"
elif [ $wine_check_ran -eq 0 ]; then
  echo "wine checks: skipped (the Windows stage failed)"
elif [ $wine_check_rc -eq 0 ]; then
  echo "wine checks: passed ($wine_check_time)"
else
  echo "wine checks: FAILED ($wine_check_time)"
  windows_rc=1
fi
echo "tests: $((native_passed + win_passed)) passed, $((native_failed + win_failed)) failed," \
  "$((native_skipped + win_skipped)) skipped"
read -r hits misses < <(ccache_counts)
if [ $((hits + misses)) -gt 0 ]; then
  echo "compiler cache: $hits of $((hits + misses)) compiles reused" \
    "($((100 * hits / (hits + misses)))%)"
fi
echo "build folders: $(du -sh build 2>/dev/null | cut -f1) in $PWD/build"
echo "whole run: $(clock_read run)"

[ $native_rc -eq 0 ] && [ $windows_rc -eq 0 ]
