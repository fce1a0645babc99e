# shellcheck shell=bash
# Test cases of the scripts that drive programs under Wine, printed the way the test programs
# print theirs ("[ RUN      ] Suite.Case", "[       OK ] ...", the summary), so that the Windows
# stage counts them with the programs' own. Sourced from bash after setting CASE_SUITE, the
# suite's name; CASE_ON_FAILURE may name a function that shows what a failed case left behind.

cases_passed=0
cases_failed=()

# Says why the whole suite cannot run here, in the form that ctest takes for a skip (exit 77).
skip() {
  echo "[  SKIPPED ] $CASE_SUITE: $*"
  echo "[  SKIPPED ] 1 test."
  echo "[  PASSED  ] 0 tests."
  exit 77
}

now_ms() { date +%s%3N; }

# run_case <name> <command> [arguments...]: runs the command as the case `name`.
run_case() {
  local name=$1 start
  shift
  echo "[ RUN      ] $CASE_SUITE.$name"
  start=$(now_ms)
  if "$@"; then
    echo "[       OK ] $CASE_SUITE.$name ($(($(now_ms) - start)) ms)"
    cases_passed=$((cases_passed + 1))
  else
    echo "[  FAILED  ] $CASE_SUITE.$name ($(($(now_ms) - start)) ms)"
    [ -z "${CASE_ON_FAILURE:-}" ] || "$CASE_ON_FAILURE"
    cases_failed+=("$CASE_SUITE.$name")
  fi
}

# Prints the summary; fails when a case did.
cases_summary() {
  echo "[==========] $((cases_passed + ${#cases_failed[@]})) tests from 1 test suite ran."
  echo "[  PASSED  ] $cases_passed tests."
  [ ${#cases_failed[@]} -gt 0 ] || return 0
  echo "[  FAILED  ] ${#cases_failed[@]} tests, listed below:"
  local name
  for name in "${cases_failed[@]}"; do
    echo "[  FAILED  ] $name"
  done
  return 1
}
