# shellcheck shell=bash
# The watcher of a step of scripts/lib/steps.sh:
#   bash step-watcher.sh <script> <step> <step's start time>
# Ends the step with everything that it started when it is signalled (TERM, which the kernel
# sends as the script ends), or at once when the script has already gone; ends itself once the
# step has ended. Says "ready" on its output once a TERM can no longer pass it by.
trap 'watched_term=1' TERM
watched_term=
watched_tail=
watched_tail_start=
# shellcheck source=scripts/lib/steps.sh
. "$(dirname -- "${BASH_SOURCE[0]}")/steps.sh"
step_ends() {
  [ -z "$watched_tail" ] || signal_process TERM "$watched_tail" "$watched_tail_start" || :
  end_step_tree "$2" "$3"
  exit 0
}
trap 'step_ends "$@"' TERM
[ -z "$watched_term" ] || step_ends "$@"
[ "$PPID" = "$1" ] || step_ends "$@"
# A run that has just gone has closed the way back: the echo fails, and its TERM follows.
trap '' PIPE
echo ready 2>/dev/null
trap - PIPE
exec >/dev/null
tail --pid="$2" -s 0.2 -f /dev/null >/dev/null 2>&1 &
watched_tail=$!
watched_tail_start=$(process_start "$watched_tail") || :
wait "$watched_tail"
exit 0
