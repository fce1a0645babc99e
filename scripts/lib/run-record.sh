# shellcheck shell=bash
# What a run of scripts/run-host.sh started, recorded beside the prefix that it holds the lock of
# (scripts/lib/prefix-lock.sh, which sources this file after scripts/lib/steps.sh), and what the
# next run ends of what a killed run left.
#
# "<prefix>.keltopc-run" records the run that holds the lock and what it started, one
# line each, as "<what> <process id> <start time> [<detail>]":
#   run <process id> <start time> <machine id> <boot id> <machine name>
#   identity <session> - <command line>        the run's session and command line
#   earlier <process id>            a killed run whose leftovers the lines below name
#   earlier_identity <session> - <command line>   that run's
#   xvfb <process id> <start time> <display>
#   host <process id> <start time> <display>
#   step <process id> <start time> <command>   the step under way (scripts/lib/steps.sh)
#   watcher <process id> <start time>          the watcher that ends the step if the run is killed
#   wine - - <temporary folder>                the run has started Wine: its server for the prefix
#                                              is the one of that TMPDIR
#   pairing - - <folder>
#   files - - <folder>                         the folder of the run's own temporary files
#   ready - -                                  the run has printed its pairing command
# Process ids and start times belong to the machine and the boot named (/etc/machine-id and the
# kernel's boot id: a machine keeps them when its name changes); the start time (in clock ticks
# after boot, from /proc) tells a process apart from a later one given the same id. A run that
# ends removes the record as it frees the lock, unless the record still names what a killed run
# left: a record found by the run that has just taken the lock is therefore what a killed run
# (or one stopped while it ended a killed run's leftovers) left behind. Only a record that the
# user owns and no one else can write is taken: in a folder that others can write, anyone could
# leave one. It is written whole and then put in place (a run killed while it writes leaves the
# record before), and read as text: a line holding a byte that a record never holds (a NUL, a
# control character) is not read, and a path is taken only in its one spelling (absolute, no
# trailing slash, no "." or ".." part, no link on the way).
prefix_record_file() { echo "$1.keltopc-run"; }

# The machine and the boot that process ids and start times belong to; "-" for one that cannot
# be read.
prefix_machine=- prefix_boot=-
{ read -r prefix_machine </etc/machine-id; } 2>/dev/null
{ read -r prefix_boot </proc/sys/kernel/random/boot_id; } 2>/dev/null
this_boot() { echo "${prefix_machine:--} ${prefix_boot:--}"; }
# Whether process `$1` is still the one that started at `$2`, is the user's own and runs the
# program that a record's `$3` (xvfb, host, step or watcher) names: Xvfb, the Wine loader that a
# Windows program runs in, or for a step and its watcher any program.
recorded_process() {
  local exe
  same_process "$1" "$2" && [ "$(stat -c %u "/proc/$1" 2>/dev/null)" = "$EUID" ] || return 1
  [[ $(spared_processes) != *" $1 "* ]] || return 1
  case $3 in
    step) recorded_step "$1" "$2"; return ;;
    watcher) recorded_watcher "$1"; return ;;
  esac
  exe=$(readlink "/proc/$1/exe" 2>/dev/null) || return 1
  exe=${exe% (deleted)}
  case $3:${exe##*/} in
    xvfb:Xvfb | host:wine | host:wine64 | host:wine-preloader | host:wine64-preloader) ;;
    *) return 1 ;;
  esac
}

# The command line of process `$1`, each word quoted as the shell would read it back (printf
# %q): one spelling for each command line, an empty word or a word with blanks or control
# characters included, on one line.
command_line() {
  local words=()
  { mapfile -d '' -t words <"/proc/$1/cmdline"; } 2>/dev/null || return 1
  [ ${#words[@]} -gt 0 ] || return 1
  local line
  printf -v line '%q ' "${words[@]}"
  echo "${line% }"
}
# Whether process `$1`, started at `$2`, is the step that the killed run (`leftovers`) recorded:
# a program that the step started carries its mark (step_marked); a step that runs a function of
# the run is a copy of the run, with the run's command line, in the run's session. The step may
# be that of the run that the record names, or of the earlier one whose leftovers it was ending.
recorded_step() {
  step_marked "$1" "$1:$2" && return 0
  read_process "$1" || return 1
  local session=$process_session line
  line=$(command_line "$1") || return 1
  { [ -n "${leftovers[command]:-}" ] && [ "$session" = "${leftovers[session]:-}" ] &&
    [ "$line" = "${leftovers[command]}" ]; } ||
    { [ -n "${leftovers[last_command]:-}" ] && [ "$session" = "${leftovers[last_session]:-}" ] &&
      [ "$line" = "${leftovers[last_command]}" ]; }
}
# Whether process `$1` is the watcher of the step that the killed run (`leftovers`) recorded.
recorded_watcher() {
  [[ "$(command_line "$1") " == *"/step-watcher.sh ${leftovers[run]} ${leftovers[step]} ${leftovers[step_start]} " ]]
}

# read_record <file>: puts the record's text in record_text when it is the user's own (a regular
# file of the user's that no one else can write; anything else, a FIFO among them, is not
# opened). Status 1 when there is none, 3 when it is not the user's own (record_text is then
# empty, and record_refusal says why). NUL bytes are read as the byte 0x01, which no record
# line holds.
record_text=
record_refusal=
read_record() {
  local fd facts uid mode type
  record_text='' record_refusal=''
  [ -e "$1" ] || [ -L "$1" ] || return 1
  if [ -L "$1" ] || [ ! -f "$1" ]; then
    record_refusal="it is not a regular file"
    return 3
  fi
  { exec {fd}<"$1"; } 2>/dev/null || return 1
  facts=$(stat -L -c '%u %a %F' "/dev/fd/$fd" 2>/dev/null)
  read -r uid mode type <<<"$facts"
  # An empty file is "regular empty file".
  if [[ $type != regular*file ]]; then
    record_refusal="it is not a regular file"
  elif [ "$uid" != "$EUID" ] || ((8#${mode:-777} & 8#022)); then
    record_refusal="another user owns it, or others can write it"
  fi
  if [ -n "$record_refusal" ]; then
    exec {fd}<&-
    return 3
  fi
  record_text=$(head -c 16384 <&"$fd" | tr '\0' '\1')
  exec {fd}<&-
}

# canonical_path <path>: whether `$1` is a path in its one spelling: absolute, without a trailing
# slash, an empty, "." or ".." part, and without a link on the way (it need not exist).
canonical_path() {
  [[ $1 == /?* && $1 != */ && $1 != *//* && /$1/ != */./* && /$1/ != */../* ]] &&
    [ "$(realpath -m -- "$1" 2>/dev/null)" = "$1" ]
}

# parse_record <text>: the lines of a record in the associative array `run_record` (a field is
# empty when the record lacks its line): run, run_start, machine, boot, machine_name; earlier;
# xvfb, xvfb_start, xvfb_display; host, host_start, host_display; step, step_start, step_what;
# watcher, watcher_start; pairing; files. A line holding a control character is not read, nor
# a folder (pairing, files) that is not named in its one spelling (canonical_path).
declare -gA run_record=()
parse_record() {
  local what pid start detail line
  run_record=([run]='' [run_start]='' [machine]='' [boot]='' [machine_name]='' [earlier]=''
    [xvfb]='' [xvfb_start]='' [xvfb_display]='' [host]='' [host_start]='' [host_display]=''
    [step]='' [step_start]='' [step_what]='' [watcher]='' [watcher_start]='' [pairing]='' [ready]=''
    [session]='' [command]='' [earlier_session]='' [earlier_command]='' [wine]='' [files]='')
  while IFS= read -r line; do
    [[ $line != *[[:cntrl:]]* ]] || continue
    read -r what pid start detail <<<"$line"
    case $what in
      run)
        run_record[run]=$pid run_record[run_start]=$start
        read -r 'run_record[machine]' 'run_record[boot]' 'run_record[machine_name]' <<<"$detail"
        ;;
      earlier) run_record[earlier]=$pid ;;
      identity) run_record[session]=$pid run_record[command]=$detail ;;
      earlier_identity) run_record[earlier_session]=$pid run_record[earlier_command]=$detail ;;
      wine) canonical_path "$detail" && run_record[wine]=$detail ;;
      xvfb) run_record[xvfb]=$pid run_record[xvfb_start]=$start run_record[xvfb_display]=$detail ;;
      host) run_record[host]=$pid run_record[host_start]=$start run_record[host_display]=$detail ;;
      step) run_record[step]=$pid run_record[step_start]=$start run_record[step_what]=$detail ;;
      watcher) run_record[watcher]=$pid run_record[watcher_start]=$start ;;
      pairing) ! canonical_path "$detail" || run_record[pairing]=$detail ;;
      files) ! canonical_path "$detail" || run_record[files]=$detail ;;
      ready) run_record[ready]=1 ;;
    esac
  done <<<"$1"
}

# The run that the record `$1` names, as "process N" (on this machine) or "process N on machine
# M"; nothing when it names no live run (none yet, a run that has ended, a record that is not
# the user's own).
recorded_owner() {
  read_record "$1" || return 0
  parse_record "$record_text"
  [ -n "${run_record[run]}" ] || return 0
  if [ "${run_record[machine]}" != "${prefix_machine:--}" ]; then
    echo "process ${run_record[run]} on machine ${run_record[machine_name]:-${run_record[machine]}}"
  elif [ "${run_record[boot]}" = "${prefix_boot:--}" ] &&
    same_process "${run_record[run]}" "${run_record[run_start]}"; then
    echo "process ${run_record[run]}"
  fi
}

# What the run `$1`, having just taken the lock, takes over from the record that it found
# (parsed): the run that was killed and what it left on this machine, in the associative array
# `leftovers` with the fields of `run_record` (run being the killed run, other_machine 1 for a run of
# another machine, whose leftovers are not this run's to end); and the lines of the new record
# (prefix_record_lines) that keep naming those until each is ended. Processes are taken over
# only from this boot.
prefix_record_path=
prefix_record_lines=()
declare -gA leftovers=()
prefix_left_record() {
  local run=$1 field
  leftovers=([run]="${run_record[earlier]:-${run_record[run]}}" [machine_name]="${run_record[machine_name]}"
    [other_machine]=0 [pairing]='' [files]='' [session]='' [command]='' [wine]=''
    [last_session]="${run_record[session]}" [last_command]="${run_record[command]}")
  for field in host host_start host_display xvfb xvfb_start xvfb_display step step_start step_what \
    watcher watcher_start; do
    leftovers[$field]=''
  done
  if [ -n "${run_record[earlier]}" ]; then
    leftovers[session]=${run_record[earlier_session]} leftovers[command]=${run_record[earlier_command]}
  else
    leftovers[session]=${run_record[session]} leftovers[command]=${run_record[command]}
  fi
  read_process "$run" || :
  prefix_record_lines=("run $run $process_started ${prefix_machine:--} ${prefix_boot:--} ${HOSTNAME:-$(uname -n)}"
    "identity ${process_session:--} - $(command_line "$run")")
  [ -n "${run_record[run]}" ] || return 0
  if [ "${run_record[machine]}" != "${prefix_machine:--}" ]; then
    leftovers[other_machine]=1
    return 0
  fi
  if [ "${run_record[boot]}" = "${prefix_boot:--}" ]; then
    for field in host host_start host_display xvfb xvfb_start xvfb_display step step_start step_what \
    watcher watcher_start; do
      leftovers[$field]=${run_record[$field]}
    done
  fi
  leftovers[pairing]=${run_record[pairing]} leftovers[wine]=${run_record[wine]}
  leftovers[files]=${run_record[files]}
  [ -n "${leftovers[host]}${leftovers[xvfb]}${leftovers[step]}${leftovers[pairing]}${leftovers[wine]}${leftovers[files]}" ] ||
    return 0
  prefix_record_lines+=("earlier ${leftovers[run]}")
  [ -z "${leftovers[command]}" ] ||
    prefix_record_lines+=("earlier_identity ${leftovers[session]:--} - ${leftovers[command]}")
  [ -z "${leftovers[wine]}" ] || prefix_record_lines+=("wine - - ${leftovers[wine]}")
  [ -z "${leftovers[step]}" ] ||
    prefix_record_lines+=("step ${leftovers[step]} ${leftovers[step_start]} ${leftovers[step_what]}")
  [ -z "${leftovers[watcher]}" ] ||
    prefix_record_lines+=("watcher ${leftovers[watcher]} ${leftovers[watcher_start]}")
  [ -z "${leftovers[xvfb]}" ] ||
    prefix_record_lines+=("xvfb ${leftovers[xvfb]} ${leftovers[xvfb_start]} ${leftovers[xvfb_display]}")
  [ -z "${leftovers[host]}" ] ||
    prefix_record_lines+=("host ${leftovers[host]} ${leftovers[host_start]} ${leftovers[host_display]}")
  [ -z "${leftovers[pairing]}" ] || prefix_record_lines+=("pairing - - ${leftovers[pairing]}")
  [ -z "${leftovers[files]}" ] || prefix_record_lines+=("files - - ${leftovers[files]}")
}

# Writes the record of the run that holds the lock from prefix_record_lines: whole into a new
# file of this user's alone beside it, which then takes its place.
write_record() {
  [ -n "$prefix_record_path" ] || return 0
  local new
  new=$(umask 077 && mktemp -- "$prefix_record_path.XXXXXX" 2>/dev/null) || return 1
  if printf '%s\n' "${prefix_record_lines[@]}" 2>/dev/null >"$new" &&
    mv -f -T -- "$new" "$prefix_record_path" 2>/dev/null; then
    return 0
  fi
  rm -f -- "$new"
  return 1
}
# The record no longer names `$1` (xvfb, host, step, watcher, pairing, files or earlier), or
# with `$2` only the one of process `$2`.
record_forget() {
  record_drop "$@"
  write_record || :
}
# The same, in prefix_record_lines only: the record is written later.
record_drop() {
  local line kept=()
  for line in "${prefix_record_lines[@]}"; do
    [[ $line != "$1 "* ]] || { [ -n "${2:-}" ] && [[ $line != "$1 $2 "* ]]; } || continue
    kept+=("$line")
  done
  prefix_record_lines=("${kept[@]}")
}
# Whether the record still names what a killed run left.
record_names_leftovers() {
  local line
  for line in "${prefix_record_lines[@]}"; do
    [ "${line%% *}" != earlier ] || return 0
  done
  return 1
}

# Adds a line to the record of the run that holds the lock of prefix `$1`: what (`$2`), its
# process id (`$3`, "-" for none) and a detail (`$4`).
record_started() {
  record_add "$2" "$3" "${4:-}"
  write_record || :
}
# The same, in prefix_record_lines only, without the prefix.
record_add() {
  local start=-
  [ "$2" = - ] || start=$(process_start "$2") || start=-
  prefix_record_lines+=("$1 $2 ${start:--} ${3:-}")
}

# record_folder <what> <name>: makes a folder of this user's alone, "<name>.<ten random
# characters>" in the temporary folder, and puts its path in made_folder. The record names it
# (as "<what> - - <path>") before it is made, so that a run killed at any moment leaves none that
# the next run does not know of. Status 1, the record as before, when none could be made.
made_folder=
record_folder() {
  local what=$1 name=$2 tmp path i j letters=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
  tmp=$(realpath -m -- "${TMPDIR:-/tmp}")
  made_folder=
  for ((i = 0; i < 20; i++)); do
    path=$tmp/$name.
    for ((j = 0; j < 10; j++)); do
      path+=${letters:SRANDOM % ${#letters}:1}
    done
    record_add "$what" - "$path"
    write_record || :
    # mkdir makes the folder only where nothing, not even a link, has that name.
    if mkdir -m 700 -- "$path" 2>/dev/null; then
      made_folder=$path
      return 0
    fi
    record_forget "$what"
  done
  return 1
}

# The process ids of the Wine server of prefix `$1` for the temporary folder `$2`, one a line:
# a program named wineserver of this user's that works in the folder named after the prefix's
# device and inode, where Wine keeps that server's socket.
wine_servers() {
  local dev ino folder pid
  read -r dev ino < <(stat -c '%d %i' -- "$1" 2>/dev/null) || return 0
  folder="$(realpath -m -- "$2")/*/$(printf 'server-%x-%x' "$dev" "$ino")"
  for pid in $(pgrep -u "$EUID" wineserver); do
    # shellcheck disable=SC2053 # the folder is a pattern
    [[ $(readlink "/proc/$pid/cwd") == $folder ]] && echo "$pid"
  done
  return 0
}

# end_leftovers <quit> <seconds>
#   Ends what the killed run that the record named (`leftovers`) left, and nothing else: first the
#   step it had under way, with everything that step started (which ends with its run, unless
#   that run went before it could see to it); then its host, the Wine loader's process that
#   started when the record says, quits from its tray menu where the command `quit` (given its
#   process id and display) can choose Quit, within `seconds` of that, or is ended; then its
#   Wine server, its Xvfb, with the programs on it, its pairing folder and the folder of its
#   temporary files, only folders of the user's own named as this script names them (a pairing
#   folder in another temporary folder than this run's is named and left). Says what it will end
#   before it starts, and then what it ended; each thing stays in the record until it has
#   ended, so that a run stopped meanwhile leaves it to the next.
end_leftovers() {
  local quit=$1 quit_seconds=$2 host=${leftovers[host]} xvfb=${leftovers[xvfb]} step=${leftovers[step]}
  local pairing=${leftovers[pairing]} files=${leftovers[files]} elsewhere='' ending=() ended=()
  local failed=() prefix=${prefix_record_path%.keltopc-run}
  if [ "${leftovers[other_machine]}" = 1 ]; then
    echo "run-host: a run of this script on ${leftovers[machine_name]:-another machine}" \
      "(process ${leftovers[run]}) left its record beside the Wine prefix; what it started there" \
      "is left alone"
    return 0
  fi
  local step_name="its step \"${leftovers[step_what]}\" (process $step"
  local xvfb_name="Xvfb (display ${leftovers[xvfb_display]})"
  [ -n "${leftovers[xvfb_display]}" ] || xvfb_name="Xvfb (process $xvfb, starting)"
  recorded_process "$host" "${leftovers[host_start]}" host || host=
  recorded_process "$xvfb" "${leftovers[xvfb_start]}" xvfb || xvfb=
  left_run_folder "$pairing" keltopc-pairing || pairing=
  if [ -n "$pairing" ] && ! in_temporary_folder "$pairing"; then
    elsewhere=$pairing pairing=
  fi
  left_run_folder "$files" keltopc-run || files=
  # A step whose run ended it is named all the same: the record says that it ran. One whose
  # process has gone is the run's only where programs that carry its mark are left: what is
  # left of its process group without the mark is another's, of which nothing is said.
  local step_ours=0 step_left='' others=0 member
  if [ -n "$step" ] && recorded_process "$step" "${leftovers[step_start]}" step; then
    step_ours=1
    ending+=("$step_name)")
  elif [ -n "$step" ] && ! running_process "$step"; then
    spared=$(spared_processes)
    step_left=$(step_leftovers "$step:${leftovers[step_start]}")
    [ -z "$step_left" ] || ending+=("$step_name)")
    for member in $(pgrep -g "$step" 2>/dev/null); do
      ! running_process "$member" || step_marked "$member" "$step:${leftovers[step_start]}" ||
        others=1
    done
  fi
  [ -z "$host" ] || ending+=("keltopc-host (process $host)")
  # Its Wine server, which no step's tree holds (it leaves the session of what started it), and
  # with it the prefix's programs: the one of the temporary folder that the run had.
  local servers=() server_entries=() server
  if [ -n "${leftovers[wine]}" ] && [ -d "$prefix" ]; then
    mapfile -t servers < <(wine_servers "$prefix" "${leftovers[wine]}")
  fi
  # Known by their start times too, so that a later process given the id is not taken for one.
  for server in "${servers[@]}"; do
    ! read_process "$server" || server_entries+=("$server:$process_started")
  done
  local server_name
  server_name="its Wine server (process $(list_of "${servers[@]}"))"
  [ ${#servers[@]} -eq 0 ] || ending+=("$server_name")
  [ -z "$xvfb" ] || ending+=("$xvfb_name")
  [ -z "$pairing" ] || ending+=("the pairing folder $pairing")
  [ -z "$files" ] || ending+=("the folder of its temporary files $files")
  if [ ${#ending[@]} -gt 0 ]; then
    echo "run-host: ending what an earlier run on this prefix left: $(list_of "${ending[@]}")"
  fi

  if [ $step_ours -eq 1 ] || [ -n "$step_left" ]; then
    end_step_tree "$step" "${leftovers[step_start]}" || :
    spared=$(spared_processes)
    if same_process "$step" "${leftovers[step_start]}" ||
      [ -n "$(step_leftovers "$step:${leftovers[step_start]}")" ]; then
      failed+=("$step_name)")
    else
      ended+=("$step_name, ended)")
    fi
  elif [ -n "$step" ] && ! running_process "$step" && [ $others -eq 0 ]; then
    ended+=("$step_name, ended with it)")
  fi
  # Its watcher goes once all of the step has gone: before that, the step is not over.
  if [ -n "${leftovers[watcher]}" ] &&
    recorded_process "${leftovers[watcher]}" "${leftovers[watcher_start]}" watcher &&
    ! wait_process_gone "${leftovers[watcher]}" "${leftovers[watcher_start]}" 150; then
    end_process "${leftovers[watcher]}" "${leftovers[watcher_start]}" || :
  fi
  record_drop watcher
  record_forget step
  if [ -n "$host" ]; then
    local how=ended
    # The host saves and releases what it holds when it quits.
    if "$quit" "$host" "${leftovers[host_display]}" &&
      wait_process_gone "$host" "${leftovers[host_start]}" $((quit_seconds * 10)); then
      how="quit from its tray menu"
    else
      end_process "$host" "${leftovers[host_start]}" || :
    fi
    if same_process "$host" "${leftovers[host_start]}"; then
      failed+=("keltopc-host (process $host)")
    else
      ended+=("keltopc-host (process $host, $how)")
    fi
  fi
  record_forget host
  if [ -n "${leftovers[wine]}" ] && [ -d "$prefix" ]; then
    WINEPREFIX=$prefix TMPDIR=${leftovers[wine]} timeout -k 5 60 wineserver -k </dev/null \
      >/dev/null 2>&1 || :
    if [ ${#servers[@]} -gt 0 ]; then
      if poll 50 tree_gone "${server_entries[@]}"; then
        ended+=("$server_name")
      else
        failed+=("$server_name")
      fi
    fi
  fi
  record_forget wine
  if [ -n "$xvfb" ]; then
    end_process "$xvfb" "${leftovers[xvfb_start]}" || :
    if same_process "$xvfb" "${leftovers[xvfb_start]}"; then
      failed+=("$xvfb_name")
    else
      ended+=("$xvfb_name")
    fi
  fi
  record_forget xvfb
  remove_left_folder "$pairing" "the pairing folder $pairing"
  record_forget pairing
  remove_left_folder "$files" "the folder of its temporary files $files"
  record_forget files
  record_forget earlier_identity
  record_forget earlier
  if [ ${#ended[@]} -gt 0 ]; then
    echo "run-host: an earlier run on this prefix (process ${leftovers[run]}) was killed; ended" \
      "what it left: $(list_of "${ended[@]}")"
  fi
  if [ -n "$elsewhere" ]; then
    echo "run-host: an earlier run on this prefix (process ${leftovers[run]}) left its pairing folder" \
      "$elsewhere, in another temporary folder than this run's; it is left as it is (it holds" \
      "a pairing link: remove it when you no longer need it)"
  fi
  if [ ${#failed[@]} -gt 0 ]; then
    echo "run-host: could not end what an earlier run on this prefix left: $(list_of "${failed[@]}")" >&2
  fi
  return 0
}
# Removes the folder `$1` (none when empty) that a killed run left, named `$2` in `ended` or,
# when it cannot be removed, in `failed` (end_leftovers).
remove_left_folder() {
  [ -n "$1" ] || return 0
  rm -rf -- "$1" 2>/dev/null
  if [ -e "$1" ]; then
    failed+=("$2")
  else
    ended+=("$2")
  fi
}
list_of() {
  local list
  list=$(printf '%s, ' "$@")
  echo "${list%, }"
}
# Whether `$1`, a path in its one spelling (parse_record), is a folder that a run of this user's
# left, named "`$2`.*" (keltopc-pairing, keltopc-run): a folder (not a link) of the user's own.
left_run_folder() {
  [ -n "$1" ] && [[ ${1##*/} == "$2".* ]] && [ -d "$1" ] && [ ! -L "$1" ] &&
    [ "$(stat -c %u -- "$1")" = "$EUID" ]
}
# Whether the folder `$1` lies in this run's temporary folder itself.
in_temporary_folder() {
  [ "${1%/*}" = "$(realpath -m -- "${TMPDIR:-/tmp}")" ]
}
# Waits up to `$3` tenths of a second until process `$1`, started at `$2`, has gone.
wait_process_gone() {
  process_gone() { ! same_process "$1" "$2"; }
  poll "$3" process_gone "$1" "$2"
}
# Ends process `$1`, started at `$2`: SIGTERM, and SIGKILL when it is still there 5 s later.
end_process() {
  signal_process TERM "$1" "$2" || :
  wait_process_gone "$1" "$2" 50 && return 0
  signal_process KILL "$1" "$2" || :
  wait_process_gone "$1" "$2" 20
}
