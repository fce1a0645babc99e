# shellcheck shell=bash
# The exit code of a Windows program run under Wine, kept through a kill that comes after it.
# Wine's server kills (SIGKILL) a process whose Unix side has not gone soon after its last Windows
# thread ended; on a busy machine that happens to a program that has returned, and `wine` then
# ends with 137 whatever the program's exit code was. Where KELTO_EXIT_WITNESS names the Windows
# build's kelto_exit_witness.exe (the `windows` preset and scripts/windows-tests.sh name it), the
# program runs under it, and the witness writes the program's exit code to the file named by
# KELTO_EXIT_CODE_FILE before it goes. Sourced from bash.

# exit_witness_ready <who>: the words that go between `wine` and the program, into the array
# witness_words (none without a witness); status 1, with the reason printed after `who`, when the
# witness named is not built.
witness_words=()
exit_witness_ready() {
  witness_words=()
  [ -n "${KELTO_EXIT_WITNESS:-}" ] || return 0
  if [ ! -f "$KELTO_EXIT_WITNESS" ]; then
    echo "$1: the exit witness $KELTO_EXIT_WITNESS is not built (cmake --build --preset windows)"
    return 1
  fi
  # shellcheck disable=SC2034 # read by the caller
  witness_words=("$KELTO_EXIT_WITNESS")
}

# witnessed_status <status> <code file> <name>: the status to judge the program by, into
# witnessed_status: the low byte of the exit code in the file (which is what `wine` passes on)
# when `wine`'s own status does not show it, said on standard output; otherwise the status.
witnessed_status=
witnessed_status() {
  local code=
  witnessed_status=$1
  [ -f "$2" ] && read -r code <"$2"
  if [[ $code =~ ^[0-9]{1,10}$ ]] && [ "$((code & 255))" -ne "$1" ]; then
    echo "$3 ended with exit code $code; its process was then ended from outside (status $1)," \
      "as Wine's server does to one that is slow to go"
    # shellcheck disable=SC2034 # read by the caller
    witnessed_status=$((code & 255))
  fi
}
