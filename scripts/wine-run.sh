#!/usr/bin/env bash
# Runs one Windows program under Wine for CTest (the `windows` preset's emulator) and ends when
# the program ends, with its exit status.
#
#   wine-run.sh <program.exe> [arguments...]
#
# The program writes into a pipe of this script's own, which is copied to the caller: processes
# that the program leaves behind (Wine's desktop and services, which it may have started and which
# inherit its output) hold only that pipe, so they cannot keep the caller waiting for the end of
# its output once the program has ended. A program still running after KELTO_WINE_RUN_LIMIT
# seconds (default 420) is ended, and the script says so and exits with 124. WINEPREFIX and the
# other Wine variables come from the caller.
# With KELTO_EXIT_WITNESS set, the status is the program's exit code also when Wine's server has
# killed it on its way out (scripts/lib/exit-witness.sh).
set -uo pipefail

limit=${KELTO_WINE_RUN_LIMIT:-420}
name=$(basename "${1:?usage: wine-run.sh <program.exe> [arguments...]}")
# What /proc says of a process: the program and the copier are signalled only while each is still
# the process that started when it did (bash reaps an ended child at once, and its id may go to
# another's process).
# shellcheck source=scripts/lib/steps.sh
. "$(dirname "$0")/lib/steps.sh"
# shellcheck source=scripts/lib/exit-witness.sh
. "$(dirname "$0")/lib/exit-witness.sh"
exit_witness_ready wine-run || exit 1

work=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX") || exit 1
mkfifo "$work/output" || exit 1
copier=
copier_start=
program=
program_start=
# Ended from outside (CTest's own limit): the program goes with this script, which says so.
# shellcheck disable=SC2317  # called from the traps below
ended_by() {
  echo "wine-run: $name: this runner got SIG$1 after $((SECONDS - started)) s and ended the program"
  [ -z "$program" ] || signal_process TERM "$program" "$program_start"
  exit "$2"
}
started=$SECONDS
trap 'ended_by TERM 143' TERM
trap 'ended_by INT 130' INT
trap '[ -z "$copier" ] || signal_process TERM "$copier" "$copier_start"; rm -rf "$work"' EXIT

cat "$work/output" &
copier=$!
copier_start=$(process_start "$copier")
# `timeout` ends the program (Wine ends a Windows process on SIGTERM) at the limit, and kills it
# should it still be there ten seconds later.
# A witness and its program end together: both are in the process group that `timeout` signals.
KELTO_EXIT_CODE_FILE=$work/exit-code timeout -k 10 "$limit" wine "${witness_words[@]}" "$@" \
  </dev/null >"$work/output" 2>&1 &
program=$!
program_start=$(process_start "$program")
wait "$program"
status=$?
program=

# What the program wrote is still in the pipe: the copier reads it at once, and then ends unless
# another process holds the pipe open.
copier_gone() { ! same_process "$copier" "$copier_start"; }
if ! poll 20 copier_gone; then
  signal_process TERM "$copier" "$copier_start"
  echo "wine-run: $name has ended; processes it started still held its output, and were left" >&2
fi
wait "$copier" 2>/dev/null
copier=

# 124, or 137 when it had to be killed; a 137 before the limit is a kill from elsewhere.
ran=$((SECONDS - started))
if [ "$status" -eq 124 ] || { [ "$status" -eq 137 ] && [ "$ran" -ge "$limit" ]; }; then
  echo "wine-run: $name did not end within $limit s and was ended (timed out)"
  exit 124
fi
witnessed_status "$status" "$work/exit-code" "wine-run: $name"
status=$witnessed_status
# A program that fails before it can print anything (Wine could not start it, or it was ended
# by a signal) would otherwise leave no trace at all. Wine passes on the low byte of a Windows
# exit code: 53 for a DLL that cannot be found (0xC0000135), 5 for an access violation.
case $status in
  0) ;;
  137) echo "wine-run: $name was killed (SIGKILL) from outside after $ran s" ;;
  *) echo "wine-run: $name ended with status $status after $ran s" ;;
esac
exit "$status"
