#!/usr/bin/env bash
# scripts/wine-prefix.sh against the folders a user may point WINEPREFIX (or KELTO_HOST_PREFIX)
# at: it makes a prefix in a missing or empty folder, makes anew one that it left unfinished,
# reuses a complete one with the data in it, and refuses, without touching a file, a folder of
# someone else's; asked for its own prefixes only (--only-ours), it refuses a complete Wine
# prefix that it did not make too. Then scripts/run-host.sh beside it, on the folders it must
# refuse or take: a refused folder is, once the run has ended, as it was to the byte (no lock
# file, not even the file that a Wine server writes as it starts), and not said to be prepared;
# so is a prefix that another run holds, which names that run, also where /proc/locks numbers
# devices otherwise than stat (btrfs). A file system that cannot lock folders (NFS) takes the
# run's lock; one that can lock nothing is named as such, never as another run. A prefix of an
# earlier version gets the mark; a relative name that starts with a dash is a folder; what a
# killed run's record names, and nothing else, is ended. A run stopped (TERM) during the build or
# while Wine makes its prefix ends that step before it frees the lock.
#
# Wine itself is stood in for by a `wine` and a `wineserver` on PATH that note their calls and,
# as Wine does, keep the registry that wineboot makes in the server until the server is
# stopped (a prefix whose server is then killed has none on disk), and write the server's file
# into the prefix whenever they are called.
#
# Usage: wine_prefix_test.sh <scripts/wine-prefix.sh>
set -uo pipefail

script=$(realpath "$1")
scripts=$(dirname "$script")
work=$(mktemp -d "${TMPDIR:-/tmp}/wine-prefix-test.XXXXXX")
# Only in the test itself: a process it starts is a copy of it, with this trap, until it execs.
read -r test_pid _ </proc/self/stat
trap 'read -r me _ </proc/self/stat; [ "$me" != "$test_pid" ] || rm -rf "$work"' EXIT

mkdir "$work/bin"
# With FAKE_WINE_HOLD set, a call waits while that file is there (up to 10 min), out of reach of
# Ctrl-\ as a host in a session of its own is, having made "$FAKE_WINE_HOLD.reached".
cat >"$work/bin/wine-hold" <<'EOF'
if [ -n "${FAKE_WINE_HOLD:-}" ] && [ -e "$FAKE_WINE_HOLD" ]; then
  trap '' QUIT
  : >"$FAKE_WINE_HOLD.reached"
  i=0
  while [ -e "$FAKE_WINE_HOLD" ] && [ $i -lt 6000 ]; do
    sleep 0.1
    i=$((i + 1))
  done
fi
EOF
cat >"$work/bin/wine" <<'EOF'
#!/bin/sh
. "${0%/*}/wine-hold"
echo "wine $*" >>"$FAKE_WINE_CALLS"
echo "server" >"$WINEPREFIX/wineserver"
if [ "$1 $2" = "wineboot --init" ]; then
  mkdir -p "$WINEPREFIX/drive_c/windows" && echo "WINE REGISTRY" >"$FAKE_WINE_CALLS.registry"
fi
EOF
cat >"$work/bin/wineserver" <<'EOF'
#!/bin/sh
. "${0%/*}/wine-hold"
echo "wineserver $*" >>"$FAKE_WINE_CALLS"
echo "server" >"$WINEPREFIX/wineserver"
if [ "$1" = -k ] && [ -f "$FAKE_WINE_CALLS.registry" ]; then
  mv "$FAKE_WINE_CALLS.registry" "$WINEPREFIX/system.reg"
fi
EOF
# No X server answers a run: the displays the runs name (:7999, and :99 in the record of a killed
# run) may be another program's on this machine, whose windows and pointer are not the test's.
cat >"$work/bin/xdotool" <<'EOF'
#!/bin/sh
echo "Error: Can't open display: $DISPLAY" >&2
exit 1
EOF
chmod +x "$work/bin/wine" "$work/bin/wineserver" "$work/bin/xdotool"

# Every entry of the folder (or the file), each file with its contents, one a line: what a case
# compares before and after.
listing() {
  if [ -d "$1" ]; then
    (cd "$1" && { find . -printf '%y %m %p\n' && find . -type f -print0 | xargs -0 -r sha256sum; } |
      sort)
  elif [ -f "$1" ]; then
    sha256sum <"$1"
  elif [ -e "$1" ]; then
    stat -c '%F' "$1"
  fi
}

no_winecfg() { ! grep -q winecfg "$FAKE_WINE_CALLS"; }
lacks() { ! grep -qF "$1" "$2"; }

passed=0
failed=0
expect() {
  local name=$1 what=$2
  shift 2
  if "$@"; then
    return 0
  fi
  echo "  $name: $what"
  return 1
}
report() {
  local name=$1 ok=$2
  if [ "$ok" -eq 0 ]; then
    echo "ok      $name"
    passed=$((passed + 1))
  else
    echo "FAILED  $name (its standard error follows)"
    sed 's/^/    /' "$work/$name.err"
    failed=$((failed + 1))
  fi
}

# prefix_case <name> <set-up function> <argument or -> <expected status> <expected outcome>
#          [<text on stderr>]
#   outcome made:     a new prefix: Wine's registry on disk, the mark of a finished prefix and
#                     no mark of an unfinished one, nothing of the set-up left, the Windows
#                     version set, and a server running for it
#   outcome kept:     the set-up's files all there unchanged, plus the registry that wineboot
#                     refreshes; the Windows version not set again
#   outcome untouched: every file as the set-up left it, Wine never started
prefix_case() {
  local name=$1 setup=$2 argument=$3 want_status=$4 outcome=$5 reason=${6:-}
  local prefix=$work/$name
  export WINEPREFIX=$prefix FAKE_WINE_CALLS=$work/$name.calls
  : >"$FAKE_WINE_CALLS"
  "$setup" "$prefix"
  local before
  before=$(listing "$prefix")
  local arguments=()
  [ "$argument" = - ] || arguments=("$argument")
  local status=0
  PATH=$work/bin:$PATH bash "$script" "${arguments[@]}" >"$work/$name.out" 2>"$work/$name.err" ||
    status=$?

  local ok=0
  expect "$name" "exit status $status, expected $want_status" [ $status -eq "$want_status" ] || ok=1
  case $outcome in
    made)
      expect "$name" "no registry" [ -f "$prefix/system.reg" ] || ok=1
      expect "$name" "no mark of a finished prefix" [ -f "$prefix/keltopc-prefix" ] || ok=1
      expect "$name" "the mark of an unfinished prefix is left" [ ! -e "$prefix/keltopc-making" ] || ok=1
      expect "$name" "the set-up's files are left" [ ! -e "$prefix/left-over" ] || ok=1
      expect "$name" "the Windows version was not set" grep -qx 'wine winecfg -v win10' "$FAKE_WINE_CALLS" || ok=1
      expect "$name" "no server left running" [ "$(grep '^wineserver' "$FAKE_WINE_CALLS" | tail -n1)" = "wineserver -p" ] || ok=1
      ;;
    kept)
      local missing
      missing=$(comm -23 <(echo "$before" | grep -v '\./system\.reg$') <(listing "$prefix"))
      expect "$name" "files changed or gone: $missing" [ -z "$missing" ] || ok=1
      expect "$name" "the Windows version was set again" no_winecfg || ok=1
      ;;
    untouched)
      expect "$name" "the files changed" [ "$before" = "$(listing "$prefix")" ] || ok=1
      expect "$name" "Wine was started: $(cat "$FAKE_WINE_CALLS")" [ ! -s "$FAKE_WINE_CALLS" ] || ok=1
      ;;
  esac
  if [ -n "$reason" ]; then
    expect "$name" "no \"$reason\" on standard error" grep -qF "$reason" "$work/$name.err" || ok=1
  fi
  report "$name" $ok
}

missing_folder() { :; }
empty_folder() { mkdir "$1"; }
someones_files() {
  mkdir -p "$1/photos" && echo "holiday" >"$1/photos/beach.jpg" && echo "notes" >"$1/notes.txt"
}
only_a_hidden_file() { mkdir "$1" && echo "x" >"$1/.settings"; }
# The marks of an unfinished prefix, before and after wineboot wrote the registry.
unfinished() {
  mkdir -p "$1/drive_c" && echo "x" >"$1/left-over" &&
    echo "made by scripts/wine-prefix.sh" >"$1/keltopc-making"
}
unfinished_with_registry() { unfinished "$1" && echo "WINE REGISTRY" >"$1/system.reg"; }
complete_with_data() {
  local data=$1/drive_c/users/me/AppData/Roaming/SarvinMac
  mkdir -p "$data" && echo "WINE REGISTRY" >"$1/system.reg" && echo "peers" >"$data/peers.dat"
}
# A prefix that wineboot made outside these scripts, with the user's own programs in it.
wineboot_prefix() {
  mkdir -p "$1/drive_c/Program Files/Game" "$1/dosdevices" &&
    echo "WINE REGISTRY" >"$1/system.reg" && echo "WINE REGISTRY" >"$1/user.reg" &&
    echo "game" >"$1/drive_c/Program Files/Game/game.exe" && chmod 700 "$1/dosdevices"
}
complete_and_marked() {
  complete_with_data "$1" && echo "made by scripts/wine-prefix.sh" >"$1/keltopc-prefix"
}
a_file() { echo "not a folder" >"$1"; }

refused="holds files but no Wine prefix; it is left as it is"
foreign="is a Wine prefix that this script did not make; it is left as it is"
prefix_case missing_folder missing_folder - 0 made
prefix_case empty_folder empty_folder - 0 made
prefix_case someones_files someones_files - 2 untouched "$refused"
prefix_case only_a_hidden_file only_a_hidden_file - 2 untouched "$refused"
prefix_case unfinished unfinished - 0 made
prefix_case unfinished_with_registry unfinished_with_registry - 0 made
prefix_case complete_with_data complete_with_data - 0 kept
prefix_case wineboot_prefix wineboot_prefix - 0 kept
prefix_case a_file a_file - 1 untouched "cannot create $work/a_file"
prefix_case only_ours_missing_folder missing_folder --only-ours 0 made
prefix_case only_ours_unfinished unfinished --only-ours 0 made
prefix_case only_ours_marked complete_and_marked --only-ours 0 kept
prefix_case only_ours_someones_files someones_files --only-ours 2 untouched "$refused"
prefix_case only_ours_wineboot_prefix wineboot_prefix --only-ours 2 untouched "$foreign"
prefix_case only_ours_unmarked complete_with_data --only-ours 2 untouched "$foreign"

# --- run-host.sh ------------------------------------------------------------------------------

# The run command from a copy of scripts/ whose installing and building are stood in for, on a
# display that is named but refuses clients: a prefix that it takes goes as far as the check of
# Wine's desktop, which fails (status 1).
. "$scripts/tests/script-tree.sh"
tree=$work/tree
script_tree "$tree" "$work/bin"
# The run command as a terminal starts it, with every signal's default: the test itself may have
# been started with some ignored (by nohup, or as a background job of a shell that is not
# interactive), and a signal ignored when bash starts cannot be trapped.
run_host=(env --default-signal=INT,QUIT,HUP,TERM bash "$tree/scripts/run-host.sh")
# A run that ends by itself in seconds is ended after five minutes: a bound far beyond what a
# busy machine takes, which a run that waits for nothing never meets.
run_limit=300
# The lock as the run command takes it, for the cases that hold a prefix.
. "$tree/scripts/lib/prefix-lock.sh"

# `flock` as a file system that locks whole files with byte-range locks has it (NFS): a folder,
# or a file opened only for reading, cannot be locked; flock itself opens a file that it names
# for reading and writing when that fails. With FAKE_FLOCK_ERROR set, no lock can be taken at
# all, and flock fails with that reason.
mkdir "$work/nfs"
cat >"$work/nfs/flock" <<'EOF2'
#!/bin/bash
target=
for ((i = 1; i <= $#; i++)); do
  case ${!i} in
    -E | -w | --conflict-exit-code | --timeout) i=$((i + 1)) ;;
    -*) ;;
    *) target=${!i} && break ;;
  esac
done
if [ -n "${FAKE_FLOCK_ERROR:-}" ]; then
  echo "flock: $target: $FAKE_FLOCK_ERROR" >&2
  exit 71
fi
if [[ $target =~ ^[0-9]+$ ]]; then
  path=/proc/$$/fd/$target
  read_only=$(awk '/^flags:/ { print (substr($2, length($2)) % 4 == 0) }' "/proc/$$/fdinfo/$target")
else
  path=$target read_only=0
fi
if [ -d "$path" ] || [ "$read_only" = 1 ]; then
  echo "flock: $target: Bad file descriptor" >&2
  exit 65
fi
exec "$REAL_FLOCK" "$@"
EOF2
chmod +x "$work/nfs/flock"
export REAL_FLOCK
REAL_FLOCK=$(command -v flock)

# The folder and the files beside it (the lock, the record): what a refused run leaves as it was.
listing_beside() {
  listing "$1"
  echo "lock beside:" && listing "$1.keltopc-lock"
  echo "record beside:" && listing "$1.keltopc-run"
}

# run_host_case <name> <set-up function> <expected status> <expected outcome> <text on stderr>
#                [<text never printed>]
#   outcome untouched: every entry of the folder and the files beside it as the set-up left
#                      them, Wine never started
#   outcome not taken: the same, but for the lock file beside
#   outcome taken:     the prefix is used: Wine's desktop set up in it, the mark of this
#                      script's prefixes in it, and its server stopped as the run ends
# Runs with the environment's assignments in `case_env` (an array) and, when `in_namespace` is
# set, inside a user and mount namespace of its own after the commands in it; `case_check`
# names a function with further checks.
case_env=()
in_namespace=
case_check=
run_host_case() {
  local name=$1 setup=$2 want_status=$3 outcome=$4 reason=$5 never=${6:-}
  local prefix=$work/$name
  export FAKE_WINE_CALLS=$work/$name.calls
  : >"$FAKE_WINE_CALLS"
  "$setup" "$prefix"
  local before status=0
  before=$(listing_beside "$prefix")
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH
    [ ${#case_env[@]} -eq 0 ] || export "${case_env[@]}"
    cd "$work" || exit 1
    run=(timeout -k 5 "$run_limit" "${run_host[@]}")
    if [ -n "$in_namespace" ]; then
      unshare -rm bash -c "$in_namespace"' && exec "$@"' namespace "${run[@]}"
    else
      "${run[@]}"
    fi >"$work/$name.out" 2>"$work/$name.err"
  ) || status=$?

  local ok=0
  expect "$name" "exit status $status, expected $want_status" [ $status -eq "$want_status" ] || ok=1
  case $outcome in
    untouched | not_taken)
      local after
      after=$(listing_beside "$prefix")
      if [ "$outcome" = not_taken ]; then
        after=$(sed '/^lock beside:$/,/^record beside:$/{//!d}' <<<"$after")
        before=$(sed '/^lock beside:$/,/^record beside:$/{//!d}' <<<"$before")
      fi
      expect "$name" "the folder changed: $(diff <(echo "$before") <(echo "$after") | xargs)" \
        [ "$before" = "$after" ] || ok=1
      expect "$name" "Wine was started: $(xargs <"$FAKE_WINE_CALLS")" [ ! -s "$FAKE_WINE_CALLS" ] ||
        ok=1
      ;;
    taken)
      expect "$name" "Wine's desktop was not set up" grep -q '^wine reg add' "$FAKE_WINE_CALLS" ||
        ok=1
      expect "$name" "no mark of this script's prefixes" [ -f "$prefix/keltopc-prefix" ] || ok=1
      expect "$name" "its server was not stopped" [ "$(tail -n1 "$FAKE_WINE_CALLS")" = "wineserver -k" ] ||
        ok=1
      ;;
  esac
  expect "$name" "no \"$reason\" on standard error" grep -qF "$reason" "$work/$name.err" || ok=1
  if [ -n "$never" ]; then
    expect "$name" "\"$never\" printed" lacks "$never" <(cat "$work/$name.out" "$work/$name.err") ||
      ok=1
  fi
  if [ -n "$case_check" ]; then
    "$case_check" "$name" || ok=1
  fi
  report "$name" $ok
  case_env=()
  in_namespace=
  case_check=
}

# A prefix that an earlier version of the run command made: its Wine desktop in the registry,
# no mark.
earlier_run_prefix() {
  complete_with_data "$1" &&
    printf '%s\n' 'WINE REGISTRY Version 2' '' '[Software\\Wine\\Explorer] 1797423247' \
      '#time=1dd8d56f778f400' '"Desktop"="KeltoPC"' >"$1/user.reg"
}
# An empty folder that another run holds: this test, having taken its lock as the run command
# does.
held_folder() {
  mkdir "$1" && take_prefix_lock "$1" $$
}
# The same, on a file system whose locks /proc/locks lists under other device numbers than
# stat gives (as on a btrfs subvolume): the namespace's /proc/locks shows its lines so.
other_numbering='sed -E "s/ [0-9a-f]+:[0-9a-f]+:/ 00:99:/" /proc/locks >"$0.locks" && mount --bind "$0.locks" /proc/locks'

# An empty prefix whose record says that a run was killed on this machine and boot (under a
# machine name that has changed since), leaving a host and its pairing folder; the process that
# the record names as its Xvfb has ended since, and its process id went to another program (a
# process that started later). The host is a `sleep` run as the Wine loader is named; with
# `left_stubborn` set it stays through SIGTERM, as a busy host may. The record is the user's own
# and no one else's to write, unless `left_record_mode` or `left_record_owner` say otherwise;
# `left_folder_at` names the pairing folder (in the runs' temporary folder unless said), and
# with `left_other_program` set the host is a plain `sleep`. `left_pairing_text` is the pairing
# line's path instead of the folder's, and with `left_record_nul` set the record ends in lines
# that hold NUL bytes.
mkdir "$work/loader" "$work/tmp" "$work/elsewhere"
chmod 1777 "$work/tmp"
cp "$(command -v sleep)" "$work/loader/wine64"
left_host='' left_host_start=''
other_program='' other_program_start=''
left_folder=
left_folder_at=
left_stubborn=
left_other_program=
left_record_mode=600
left_record_owner=
left_pairing_text=
left_record_nul=
killed_run_left() {
  mkdir "$1" || return 1
  local loader=$work/loader/wine64 record
  [ -z "$left_other_program" ] || loader=$(command -v sleep)
  if [ -n "$left_stubborn" ]; then
    bash -c 'trap "" TERM && exec "$0" 300' "$loader" &
  else
    "$loader" 300 &
  fi
  left_host=$!
  left_host_start=$(process_start "$left_host")
  sleep 300 &
  other_program=$!
  other_program_start=$(process_start "$other_program")
  # Bash would report them as killed.
  disown "$left_host" "$other_program"
  left_folder=$(mktemp -d "${left_folder_at:-$work/tmp/keltopc-pairing.XXXXXX}") &&
    echo "secret" >"$left_folder/link"
  record=$(prefix_record_file "$1")
  # Recorded once it runs as its program.
  runs_as() { [ "$(readlink "/proc/$1/exe")" = "$2" ]; }
  poll 600 runs_as "$left_host" "$(realpath "$loader")" || return 1
  printf '%s\n' "run 4242 1000 $(this_boot) old-name-of-$(uname -n)" "xvfb $other_program 1000 :99" \
    "host $left_host $left_host_start :99" "pairing - - ${left_pairing_text:-$left_folder}" \
    >"$record"
  [ -z "$left_record_nul" ] || printf 'junk\0line\nearlier\0 77\n' >>"$record"
  chmod "$left_record_mode" "$record"
  [ -z "$left_record_owner" ] || chown "$left_record_owner" "$record"
}
# Ends what a case left running, and sets the fixture back.
end_left() {
  end_noted "$other_program:$other_program_start" "$left_host:$left_host_start"
  left_folder_at='' left_stubborn='' left_other_program='' left_record_mode=600 left_record_owner=''
  left_pairing_text='' left_record_nul=''
}
the_ended_line() {
  grep -c "^run-host: an earlier run on this prefix (process 4242) was killed; ended what it left: $1\$" \
    "$work/$2.out"
}
# What the record named and still ran is ended, and said so, first what will be and then what
# was; nothing else.
ended_what_was_left() {
  local name=$1 ok=0
  expect "$name" "the host it left still runs" has_ended "$left_host:$left_host_start" || ok=1
  expect "$name" "the pairing folder is still there" [ ! -e "$left_folder" ] || ok=1
  expect "$name" "a process that the record does not name was ended" \
    runs "$other_program:$other_program_start" ||
    ok=1
  expect "$name" "not one line that names what will be ended" [ "$(grep -c \
    "^run-host: ending what an earlier run on this prefix left: keltopc-host (process $left_host), the pairing folder $left_folder\$" \
    "$work/$name.out")" -eq 1 ] || ok=1
  expect "$name" "not one line that names what was ended" [ "$(the_ended_line \
    "keltopc-host (process $left_host, ended), the pairing folder $left_folder" "$name")" -eq 1 ] ||
    ok=1
  end_left
  return $ok
}
# Nothing that the record names is ended, nor said to be.
left_all_alone() {
  local name=$1 ok=0
  expect "$name" "the host it named was ended" runs "$left_host:$left_host_start" || ok=1
  expect "$name" "the folder it named was removed" [ -f "$left_folder/link" ] || ok=1
  expect "$name" "said to end something" lacks "ended what it left" "$work/$name.out" || ok=1
  expect "$name" "said to end something" lacks "ending what" "$work/$name.out" || ok=1
  rm -rf "$left_folder"
  end_left
  return $ok
}
# As left_all_alone, the run having said that it does not take the record.
record_not_taken() {
  local ok=0
  expect "$1" "not said that the record is not taken" grep -qF \
    "$(prefix_record_file "$work/$1") is not a record of this user's own" "$work/$1.err" || ok=1
  left_all_alone "$1" || ok=1
  return $ok
}
# The pairing folder that the record names is neither removed nor named.
folder_left_alone() {
  local ok=0
  expect "$1" "the folder it named was removed" [ -f "$left_folder/link" ] || ok=1
  expect "$1" "the folder it named was named" lacks "$left_folder" "$work/$1.out" || ok=1
  rm -rf "$left_folder"
  end_left
  return $ok
}
# The processes of a case are named as "<pid>:<start>", the start time read while they ran (the
# id given, or the one that a stand-in notes in a file: noted, noted_in), "<pid>:" for one that
# had already ended, and nothing for none: the test neither takes a later process given the same
# id for one of them nor signals it (bash reaps an ended child at once, and ids come round again
# on a busy machine).
noted() {
  [[ $1 =~ ^[1-9][0-9]*$ ]] || return 0
  echo "$1:$(process_start "$1")"
}
noted_in() { noted "$(cat "$1" 2>/dev/null)"; }
# Whether the process runs (same_process): one that has ended is not, even before its parent has
# reaped it; whether it has ended, or ends within a minute (not when none is named); and SIGKILL
# to those that still run.
runs() { [[ $1 == ?*:?* ]] && same_process "${1%:*}" "${1#*:}"; }
has_ended() { [ -n "$1" ] && poll 600 not_running "$1"; }
not_running() { ! runs "$1"; }
end_noted() {
  local entry
  for entry; do
    [[ $entry != ?*:?* ]] || signal_process KILL "${entry%:*}" "${entry#*:}"
  done
}

# A run that is stopped (SIGINT to its process group, as Ctrl-C sends it) while it ends what a
# killed run left, its host slow to go: the record that the case's own run then finds still
# names what was left.
interrupted_while_ending() {
  left_stubborn=1
  killed_run_left "$1" || return 1
  (
    export KELTO_HOST_PREFIX=$1 DISPLAY=:7999 PATH=$work/bin:$PATH TMPDIR=$work/tmp
    cd "$work" && exec setsid "${run_host[@]}"
  ) >"$1.first.out" 2>"$1.first.err" &
  local first=$! first_start
  first_start=$(process_start "$first")
  # Once it has said what it ends, and until it has ended the host (which takes it 5 s and
  # SIGKILL), any moment is one where it ends what was left.
  ending() { grep -q '^run-host: ending what' "$1.first.out"; }
  poll 600 ending "$1" || echo "the interrupted run did not start ending what was left" >"$1.first.problem"
  signal_group INT "$first" "$first_start"
  wait "$first"
  runs "$left_host:$left_host_start" || echo "the interrupted run ended the host" >"$1.first.problem"
}
interrupted_then_ended() {
  local ok=0
  expect "$1" "$(cat "$work/$1.first.problem" 2>/dev/null)" [ ! -e "$work/$1.first.problem" ] ||
    ok=1
  ended_what_was_left "$1" || ok=1
  return $ok
}

suggestion="point KELTO_HOST_PREFIX at a new or empty folder, or at a prefix that this script made before"
in_use="is in use by another run of this script"
run_host_case run_host_someones_files someones_files 2 untouched "$suggestion" "complete Wine prefix"
run_host_case run_host_refused_unprepared someones_files 2 untouched "$suggestion" \
  "preparing the Wine prefix"
run_host_case run_host_wineboot_prefix wineboot_prefix 2 untouched "$suggestion" "complete Wine prefix"
run_host_case run_host_in_use held_folder 2 untouched "$in_use (process $$)"
if unshare -rm true 2>/dev/null; then
  in_namespace=$other_numbering
  run_host_case run_host_in_use_other_numbering held_folder 2 untouched "$in_use (process $$)"
else
  echo "skipped run_host_in_use_other_numbering: no user and mount namespace (unshare -rm)"
fi
run_host_case run_host_earlier_prefix earlier_run_prefix 1 taken "the Wine desktop does not serve windows"
case_env=(PATH="$work/nfs:$work/bin:$PATH")
run_host_case run_host_nfs empty_folder 1 taken "the Wine desktop does not serve windows" "$in_use"
case_env=(PATH="$work/nfs:$work/bin:$PATH" FAKE_FLOCK_ERROR="No locks available")
run_host_case run_host_no_locks empty_folder 1 not_taken \
  "cannot lock $work/run_host_no_locks.keltopc-lock: No locks available" "$in_use"
# A relative name that starts with a dash, from the folder of the cases.
case_env=(KELTO_HOST_PREFIX=-dash)
run_host_case -dash empty_folder 1 taken "the Wine desktop does not serve windows"
# A `wine reg add` that fails: the run says which, how it ended and what reg said.
mkdir "$work/reg-fails"
cat >"$work/reg-fails/wine" <<EOF
#!/bin/sh
[ "\$1 \$2" = "reg add" ] || exec "$work/bin/wine" "\$@"
echo "wine \$*" >>"\$FAKE_WINE_CALLS"
printf 'reg: Unable to access or create the specified registry key\r\n' >&2
exit 1
EOF
chmod +x "$work/reg-fails/wine"
reg_said() {
  expect "$1" "what reg said is not shown" \
    grep -qx '    reg: Unable to access or create the specified registry key' "$work/$1.err"
}
case_env=(PATH="$work/reg-fails:$work/bin:$PATH") case_check=reg_said
run_host_case run_host_reg_add_fails empty_folder 1 taken \
  '"wine reg add HKCU\Software\Wine\Explorer\Desktops" ended with status 1' \
  "the Wine desktop does not serve windows"

# --- A stop before the host runs ----------------------------------------------------------------

# TERM or Ctrl-C (SIGINT) to the run while a long step runs (the build, or Wine making a new
# prefix): the step ends with the script, which ends as that signal ends a program, and the lock
# goes only once the step has ended, as the run's last step. The step stands in
# for itself: it notes its process id, waits, and on TERM takes half a second to end.
mkdir "$work/slow-build" "$work/slow-wine"
cat >"$work/slow-build/cmake" <<'EOF'
#!/bin/bash
[ "$1" = --build ] || exit 0
trap 'sleep 0.5; exit 143' TERM
echo $$ >"$SLOW_STEP"
while :; do sleep 0.1; done
EOF
cat >"$work/slow-wine/wine" <<EOF
#!/bin/bash
[ "\$1 \$2" = "wineboot --init" ] || exec "$work/bin/wine" "\$@"
trap 'sleep 0.5; exit 143' TERM
echo \$\$ >"\$SLOW_STEP"
while :; do sleep 0.1; done
EOF
chmod +x "$work/slow-build/cmake" "$work/slow-wine/wine"

# stopped_in_step <name> <folder of the slow stand-in> <signal or none> <expected status> [group]
#   With "group" the run has a process group of its own, as a terminal's command has, and the
#   signal goes to that whole group. The run's environment takes the assignments in step_env.
step_env=()
# Whether the folder `$1` is there, and empty.
nothing_in() { [ -d "$1" ] && [ -z "$(ls -A "$1")" ]; }
stopped_in_step() {
  local name=$1 slow=$2 signal=$3 want_status=$4 group=${5:-}
  local prefix=$work/$name
  export FAKE_WINE_CALLS=$work/$name.calls SLOW_STEP=$work/$name.step
  : >"$FAKE_WINE_CALLS"
  mkdir "$work/$name.tmp"
  [ -z "$group" ] || set -m
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$slow:$work/bin:$PATH \
      TMPDIR=$work/$name.tmp
    [ ${#step_env[@]} -eq 0 ] || export "${step_env[@]}"
    cd "$work" || exit 1
    exec "${run_host[@]}"
  ) >"$work/$name.out" 2>"$work/$name.err" &
  local script=$! ok=0 step status clean_up=''
  script=$(noted "$script")
  set +m
  step_env=()
  step_started() { [ -s "$SLOW_STEP" ]; }
  poll 600 step_started
  step=$(noted_in "$SLOW_STEP")
  expect "$name" "the step did not start" [ -n "$step" ] || ok=1
  if [ -n "$group" ]; then
    signal_group "$signal" "${script%:*}" "${script#*:}"
  elif [ "$signal" != none ]; then
    signal_process "$signal" "${script%:*}" "${script#*:}"
  fi
  # Until the run has ended (a minute at most): the lock is held while the step, or a clean-up
  # that the step started as it ended (noted in "$SLOW_STEP.clean-up"), goes on.
  local lock early=0 end
  lock=$(prefix_lock_file "$prefix")
  deadline_in end 600
  while before_deadline "$end"; do
    [ -n "$clean_up" ] || clean_up=$(noted_in "$SLOW_STEP.clean-up")
    if flock -n "$lock" true && { runs "$step" || runs "$clean_up"; }; then
      early=1
    fi
    runs "$script" || break
    sleep 0.02
  done
  end_noted "$script"
  status=0
  wait "${script%:*}" || status=$?
  [ -n "$clean_up" ] || clean_up=$(noted_in "$SLOW_STEP.clean-up")
  expect "$name" "exit status $status, expected $want_status" [ $status -eq "$want_status" ] || ok=1
  expect "$name" "the lock was freed while the step went on" [ $early -eq 0 ] || ok=1
  expect "$name" "the step goes on after the run" has_ended "$step" || ok=1
  if [ -n "$clean_up" ]; then
    expect "$name" "the step's clean-up outlived the run" not_running "$clean_up" || ok=1
  fi
  expect "$name" "files left in the run's temporary folder: $(ls -A "$work/$name.tmp" 2>&1 | xargs)" \
    nothing_in "$work/$name.tmp" || ok=1
  end_noted "$clean_up" "$step"
  report "$name" $ok
}
stopped_in_step term_during_the_build "$work/slow-build" TERM 143
stopped_in_step term_while_making_the_prefix "$work/slow-wine" TERM 143
stopped_in_step ctrl_c_during_the_build "$work/slow-build" INT 130
# TERM while the dependency build runs (the run has nothing of its own to do meanwhile). The
# build, as it ends, starts its clean-up, which goes on for two seconds in a session of its own:
# the run ends only after it, with the lock held until then.
mkdir "$work/slow-deps"
cat >"$work/slow-deps/deps" <<'EOF'
#!/bin/bash
trap 'setsid sleep 2 & echo $! >"$SLOW_STEP.clean-up"; exit 143' TERM
echo $$ >"$SLOW_STEP"
while :; do sleep 0.1; done
EOF
chmod +x "$work/slow-deps/deps"
step_env=(FAKE_DEPS_BUILD="$work/slow-deps/deps")
stopped_in_step term_during_the_dependency_build "$work/bin" TERM 143
# TERM to the run's whole process group, as `timeout` sends it, while Wine makes the prefix
# (its wineboot under a `timeout` of its own, in a process group of its own).
stopped_in_step term_to_the_group_while_making_the_prefix "$work/slow-wine" TERM 143 group

# A run killed (SIGKILL) while its step runs, and then another run at once: the step goes with
# the killed run, the new run names it, and runs its own step alone. The step stands in for
# itself: the first one waits while $HELD exists; each notes its start, and one that starts
# while another still runs.
mkdir "$work/held"
cat >"$work/held/step" <<'EOF'
# Sourced by the stand-ins below.
first=0
[ -s "$STEP_STARTS" ] || first=1
if [ -s "$STEP_RUNS" ]; then
  other=$(cat "$STEP_RUNS")
  stat=$(cat "/proc/$other/stat" 2>/dev/null) && stat=${stat##*) } && [ "${stat%% *}" != Z ] &&
    echo "process $$ started while process $other ran" >>"$STEP_TWICE"
fi
echo $$ >"$STEP_RUNS"
echo $$ >>"$STEP_STARTS"
trap 'sleep 0.5; exit 143' TERM
while [ $first -eq 1 ] && [ -e "$HELD" ]; do sleep 0.1; done
EOF
cat >"$work/held/cmake" <<EOF
#!/bin/bash
[ "\$1" = --build ] || exit 0
. "$work/held/step"
EOF
cat >"$work/held/wine" <<EOF
#!/bin/bash
[ "\$1 \$2" = "wineboot --init" ] || exec "$work/bin/wine" "\$@"
. "$work/held/step"
exec "$work/bin/wine" "\$@"
EOF
chmod +x "$work/held/cmake" "$work/held/wine"
# killed_in_step <name> <stand-in: cmake or wine> <how the record names the step>
killed_in_step() {
  local name=$1 stand_in=$2 what=$3 prefix=$work/$1 ok=0 first i status
  export FAKE_WINE_CALLS=$work/$name.calls STEP_RUNS=$work/$name.runs STEP_STARTS=$work/$name.starts
  export STEP_TWICE=$work/$name.twice HELD=$work/$name.held
  : >"$FAKE_WINE_CALLS"
  : >"$HELD"
  mkdir -p "$work/$name.bin"
  ln -sf "$work/held/$stand_in" "$work/$name.bin/$stand_in"
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/$name.bin:$work/bin:$PATH
    cd "$work" && exec "${run_host[@]}"
  ) >"$work/$name.first.out" 2>"$work/$name.first.err" &
  first=$!
  local first_start
  first_start=$(process_start "$first")
  # Once it runs and the record names it.
  step_runs() { [ -s "$STEP_RUNS" ] && grep -qs '^watcher ' "$(prefix_record_file "$prefix")"; }
  poll 600 step_runs
  local held_step recorded
  held_step=$(noted_in "$STEP_RUNS")
  read_record "$(prefix_record_file "$prefix")"
  parse_record "$record_text"
  recorded=${run_record[step]}
  expect "$name" "the step did not start" [ -n "$held_step" ] || ok=1
  expect "$name" "the record names no step: $record_text" [ -n "$recorded" ] || ok=1
  # Bash would report it as killed.
  disown "$first"
  signal_process KILL "$first" "$first_start"
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/$name.bin:$work/bin:$PATH
    cd "$work" && exec timeout -k 5 "$run_limit" "${run_host[@]}"
  ) >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  expect "$name" "the run after the kill ended with $status, not 1 (the desktop)" [ $status -eq 1 ] ||
    ok=1
  expect "$name" "two at once: $(cat "$STEP_TWICE" 2>/dev/null)" [ ! -e "$STEP_TWICE" ] || ok=1
  expect "$name" "not two starts: $(xargs <"$STEP_STARTS")" [ "$(wc -l <"$STEP_STARTS")" -eq 2 ] ||
    ok=1
  expect "$name" "the killed run's step goes on" has_ended "$held_step" || ok=1
  expect "$name" "the step is not named: $(cat "$work/$name.out")" grep -qE \
    "^run-host: an earlier run on this prefix \(process $first\) was killed; ended what it left: its step \"$what[^\"]*\" \(process $recorded, ended" \
    "$work/$name.out" || ok=1
  rm -f "$HELD"
  end_noted "$held_step"
  report "$name" $ok
}
killed_in_step killed_during_the_build cmake "cmake --build --preset windows"
killed_in_step killed_while_making_the_prefix wine "./scripts/wine-prefix.sh"

# A run killed while its Xvfb starts (here an Xvfb that never takes a display): the next run
# ends that Xvfb, which the record names by its process, and removes the files that the killed
# run had made: their temporary folder is empty once the next run has ended.
mkdir "$work/slow-x"
cp "$(command -v sleep)" "$work/loader/Xvfb"
printf '#!/bin/sh\necho $$ >"$XVFB_PID"\nexec "%s" 300\n' "$work/loader/Xvfb" >"$work/slow-x/Xvfb"
chmod +x "$work/slow-x/Xvfb"
# A run killed while Wine's desktop is checked (here a check held at its first call of xdotool):
# the next run removes the files that the killed run had made.
mkdir "$work/slow-desktop"
printf '#!/bin/sh\necho $$ >"$DESKTOP_CHECKED"\nexec sleep 300\n' >"$work/slow-desktop/xdotool"
chmod +x "$work/slow-desktop/xdotool"
# killed_leaves_no_file <name> <stand-ins> <file that the stand-in writes its process id into>
#                       [<assignment>...]
#   A run with the stand-ins first on its PATH and the assignments in its environment, killed
#   once the stand-in has noted itself, and then another run at once with the same temporary
#   folder. The stand-in's process is in `held` (as "<pid>:<start>") for the caller's checks.
held=
killed_leaves_no_file() {
  local name=$1 stand_ins=$2 noted=$3 prefix=$work/$1 first status
  shift 3
  export FAKE_WINE_CALLS=$work/$name.calls
  mkdir "$work/$name.tmp"
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$stand_ins:$work/bin:$PATH \
      TMPDIR=$work/$name.tmp
    [ $# -eq 0 ] || export "$@"
    cd "$work" && exec "${run_host[@]}"
  ) >/dev/null 2>&1 &
  first=$!
  local first_start
  first_start=$(process_start "$first")
  stand_in_noted() { [ -s "$noted" ] && grep -qs "^[a-z]* $(cat "$noted") " "$(prefix_record_file "$prefix")"; }
  # Xvfb is recorded; a step's program is not, but its step is, before it starts.
  [[ $noted == *.xvfb ]] || stand_in_noted() { [ -s "$noted" ]; }
  poll 600 stand_in_noted
  held=$(noted_in "$noted")
  expect "$name" "the stand-in did not start" [ -n "$held" ] || ok=1
  disown "$first"
  signal_process KILL "$first" "$first_start"
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH TMPDIR=$work/$name.tmp
    cd "$work" && exec timeout -k 5 "$run_limit" "${run_host[@]}"
  ) >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  expect "$name" "the run after the kill ended with $status, not 1 (the desktop)" [ $status -eq 1 ] ||
    ok=1
  expect "$name" "the killed run's stand-in still runs" has_ended "$held" || ok=1
  expect "$name" "files left in the runs' temporary folder: $(find "$work/$name.tmp" -mindepth 1 | xargs)" \
    nothing_in "$work/$name.tmp" || ok=1
  end_noted "$held"
}
killed_while_xvfb_starts() {
  local name=run_host_killed_while_xvfb_starts ok=0
  killed_leaves_no_file "$name" "$work/slow-x" "$work/$name.xvfb" DISPLAY= XVFB_PID="$work/$name.xvfb"
  expect "$name" "its Xvfb is not named: $(cat "$work/$name.out")" grep -qF \
    "ended what it left: Xvfb (process ${held%:*}, starting)" "$work/$name.out" || ok=1
  report "$name" $ok
}
killed_while_xvfb_starts
killed_while_the_desktop_is_checked() {
  local name=run_host_killed_while_the_desktop_is_checked ok=0
  # The check asks the X server only once there is a check program.
  local check=$tree/build/windows/keltopc-host/keltopc_desktop_check.exe
  mkdir -p "${check%/*}" && : >"$check"
  killed_leaves_no_file "$name" "$work/slow-desktop" "$work/$name.checked" \
    DESKTOP_CHECKED="$work/$name.checked"
  rm -f "$check"
  report "$name" $ok
}
killed_while_the_desktop_is_checked

# Ctrl-C (SIGINT to the run's process group) during the clean-up after an error of the run (the
# Wine desktop that does not serve windows), while the run stops its Wine server: the clean-up
# goes on to its end, and the run's Xvfb (here one that takes display 99 and stands in for
# itself) goes with it.
mkdir "$work/xvfb-up" "$work/slow-k"
printf '#!/bin/sh\necho $$ >"$XVFB_PID"\necho 99 >&3\nexec "%s" 300\n' "$work/loader/Xvfb" \
  >"$work/xvfb-up/Xvfb"
# The run's own `wineserver -k` (not one of wine-prefix.sh's) waits while $HOLD_K is there.
cat >"$work/slow-k/wineserver" <<EOF
#!/bin/bash
if [ "\$1" = -k ] && [ -e "\$HOLD_K" ] && [[ \$(tr '\0' ' ' </proc/\$PPID/cmdline) == *run-host.sh* ]]; then
  : >"\$HOLD_K.reached"
  for ((i = 0; i < 6000; i++)); do [ -e "\$HOLD_K" ] || break; sleep 0.1; done
fi
exec "$work/bin/wineserver" "\$@"
EOF
chmod +x "$work/xvfb-up/Xvfb" "$work/slow-k/wineserver"
ctrl_c_during_the_clean_up() {
  local name=run_host_ctrl_c_during_the_clean_up ok=0 run xvfb status
  local prefix=$work/$name
  export XVFB_PID=$work/$name.xvfb FAKE_WINE_CALLS=$work/$name.calls HOLD_K=$work/$name.hold
  : >"$FAKE_WINE_CALLS"
  : >"$HOLD_K"
  set -m
  (
    unset WINEPREFIX DISPLAY
    export KELTO_HOST_PREFIX=$prefix PATH=$work/slow-k:$work/xvfb-up:$work/bin:$PATH
    cd "$work" && exec "${run_host[@]}"
  ) >"$work/$name.out" 2>"$work/$name.err" &
  run=$!
  run=$(noted "$run")
  set +m
  clean_up_reached() { [ -e "$HOLD_K.reached" ]; }
  expect "$name" "the run's clean-up did not stop the Wine server" poll 600 clean_up_reached || ok=1
  # Its Xvfb, which the clean-up ends after the Wine server.
  xvfb=$(noted_in "$XVFB_PID")
  # The clean-up ignores Ctrl-C: the signal is dropped as it is sent.
  signal_group INT "${run%:*}" "${run#*:}"
  rm -f "$HOLD_K"
  poll 600 not_running "$run"
  end_noted "$run"
  status=0
  wait "${run%:*}" || status=$?
  expect "$name" "no Xvfb started" [ -n "$xvfb" ] || ok=1
  expect "$name" "the run's Xvfb outlived the run" has_ended "$xvfb" || ok=1
  expect "$name" "the lock was not freed" flock -n "$(prefix_lock_file "$prefix")" true || ok=1
  expect "$name" "not the error's status 1 but $status" [ $status -eq 1 ] || ok=1
  end_noted "$xvfb"
  report "$name" $ok
}
ctrl_c_during_the_clean_up

# A run's Xvfb that ends by itself (as one that crashes does), its id then given to another's
# program: the run, as it ends, leaves that program alone. In process and user namespaces of the
# test's own, where the next process started gets a freed id (ns_last_pid): Wine's first call,
# held, ends the Xvfb (here one that stands in for itself), waits until the run has reaped it,
# and starts the other program, which notes itself as "<pid>:<start>", under that id. Once the
# run has ended (the desktop fails), the namespace's first process says whether that program
# still runs.
mkdir "$work/gone-x"
cat >"$work/gone-x/wine" <<EOF
#!/bin/bash
if [ "\$1 \$2" = "wineboot --init" ] && [ ! -e "\$OTHER" ]; then
  . "$scripts/lib/steps.sh"
  xvfb=\$(cat "\$XVFB_PID")
  kill "\$xvfb"
  freed() { [ ! -e "/proc/\$1" ]; }
  poll 600 freed "\$xvfb"
  echo \$((xvfb - 1)) >/proc/sys/kernel/ns_last_pid
  setsid "$(command -v sleep)" 300 </dev/null >/dev/null 2>&1 &
  echo "\$!:\$(process_start \$!)" >"\$OTHER"
  [ "\$!" = "\$xvfb" ] || echo "the Xvfb's id \$xvfb went to \$!" >"\$OTHER.problem"
fi
exec "$work/bin/wine" "\$@"
EOF
chmod +x "$work/gone-x/wine"
xvfb_id_given_again() {
  local name=run_host_xvfb_id_given_again prefix=$work/run_host_xvfb_id_given_again ok=0 status
  export XVFB_PID=$work/$name.xvfb FAKE_WINE_CALLS=$work/$name.calls OTHER=$work/$name.other
  : >"$FAKE_WINE_CALLS"
  (
    unset WINEPREFIX DISPLAY
    export KELTO_HOST_PREFIX=$prefix PATH=$work/gone-x:$work/xvfb-up:$work/bin:$PATH TMPDIR=$work/tmp
    cd "$work" && exec unshare -rpf --mount-proc bash -c '
      . "$0"
      "$@"
      status=$?
      other=$(cat "$OTHER" 2>/dev/null)
      if signal_process KILL "${other%:*}" "${other#*:}"; then
        echo "left alone" >"$OTHER.verdict"
      else
        echo "ended" >"$OTHER.verdict"
      fi
      exit $status' "$scripts/lib/steps.sh" timeout -k 5 "$run_limit" "${run_host[@]}"
  ) >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  expect "$name" "the run ended with $status, not 1 (the desktop)" [ $status -eq 1 ] || ok=1
  expect "$name" "$(cat "$OTHER.problem" 2>/dev/null)" [ ! -e "$OTHER.problem" ] || ok=1
  expect "$name" "the program given the Xvfb's id was $(cat "$OTHER.verdict" 2>/dev/null)" \
    grep -qx "left alone" "$OTHER.verdict" || ok=1
  report "$name" $ok
}
if unshare -rpf --mount-proc true 2>/dev/null; then
  xvfb_id_given_again
else
  echo "skipped run_host_xvfb_id_given_again: no user, process and mount namespaces (unshare -rpf)"
fi


# What a killed run left, and what a record may name that is not for a run to end.
desktop_fails="the Wine desktop does not serve windows"
case_env=(TMPDIR="$work/tmp") case_check=ended_what_was_left
run_host_case run_host_after_a_killed_run killed_run_left 1 taken "$desktop_fails"
case_env=(TMPDIR="$work/tmp") case_check=interrupted_then_ended
run_host_case run_host_after_an_interrupted_clean_up interrupted_while_ending 1 taken "$desktop_fails"
case_env=(TMPDIR="$work/tmp") case_check=record_not_taken left_record_mode=666
run_host_case run_host_record_others_can_write killed_run_left 1 taken "$desktop_fails"
if [ "$(id -u)" -eq 0 ]; then
  case_env=(TMPDIR="$work/tmp") case_check=record_not_taken left_record_owner=65534
  run_host_case run_host_record_of_another_user killed_run_left 1 taken "$desktop_fails"
else
  echo "skipped run_host_record_of_another_user: only root can give a file to another user"
fi
case_env=(TMPDIR="$work/tmp") case_check=left_all_alone left_other_program=1
left_folder_at=$work/elsewhere/keltopc-pairing.XXXXXX
run_host_case run_host_record_names_others_things killed_run_left 1 taken "$desktop_fails"
case_env=(TMPDIR="$work/tmp") case_check=folder_left_alone left_folder_at=$work/tmp/photos.XXXXXX
run_host_case run_host_record_names_another_folder killed_run_left 1 taken "$desktop_fails"
# A record that names the pairing folder with a trailing slash, where that name is a link to a
# folder of the user's: neither the folder nor the link is touched, and the rest of the record
# is taken.
mkdir "$work/users-folder"
a_link_with_a_trailing_slash() {
  echo "mine" >"$work/users-folder/photo.jpg"
  ln -sfn "$work/users-folder" "$work/tmp/keltopc-pairing.link"
  left_pairing_text=$work/tmp/keltopc-pairing.link/
  killed_run_left "$1"
}
the_users_folder_kept() {
  local ok=0
  expect "$1" "the folder behind the link was emptied" [ -f "$work/users-folder/photo.jpg" ] || ok=1
  expect "$1" "the link was removed" [ -L "$work/tmp/keltopc-pairing.link" ] || ok=1
  expect "$1" "the folder was named" lacks "keltopc-pairing.link" "$work/$1.out" || ok=1
  expect "$1" "the host it left still runs" has_ended "$left_host:$left_host_start" || ok=1
  rm -rf "$left_folder" "$work/tmp/keltopc-pairing.link"
  end_left
  return $ok
}
case_env=(TMPDIR="$work/tmp") case_check=the_users_folder_kept
run_host_case run_host_record_names_a_link_with_a_trailing_slash a_link_with_a_trailing_slash 1 \
  taken "$desktop_fails"
# A record that holds NUL bytes is read without a word of bash's, and what it names is ended.
case_env=(TMPDIR="$work/tmp") case_check=ended_what_was_left left_record_nul=1
run_host_case run_host_record_with_nul_bytes killed_run_left 1 taken "$desktop_fails" "null byte"
# A FIFO where the record goes (which an open would wait on forever) is refused unopened, and
# the run goes on.
a_fifo_record() { mkdir "$1" && mkfifo "$(prefix_record_file "$1")"; }
run_host_case run_host_fifo_record a_fifo_record 1 taken \
  "is not a record of this user's own (it is not a regular file): it is not taken"
# A killed run's pairing folder in another temporary folder than the new run's is named, with
# its path, and left.
folder_elsewhere_named() {
  local ok=0
  expect "$1" "the folder was removed" [ -f "$left_folder/link" ] || ok=1
  expect "$1" "the folder was not named: $(cat "$work/$1.out")" grep -qF \
    "left its pairing folder $left_folder, in another temporary folder than this run's" \
    "$work/$1.out" || ok=1
  rm -rf "$left_folder"
  end_left
  return $ok
}
case_env=(TMPDIR="$work/tmp") case_check=folder_elsewhere_named
left_folder_at=$work/elsewhere/keltopc-pairing.XXXXXX
run_host_case run_host_pairing_folder_in_another_temporary_folder killed_run_left 1 taken \
  "$desktop_fails"

# Two runs started at the same moment on a new folder, five times over: one takes it, and is
# held at its first call of Wine; the other exits with 2 at once and says no more than that the
# prefix is in use by the first, named.
two_runs_at_once() {
  local name=run_host_two_runs_at_once round ok=0
  : >"$work/$name.err"
  for round in 1 2 3 4 5; do
    local prefix=$work/$name.$round both=() run which i loser='' winner='' status
    : >"$work/hold"
    for which in a b; do
      (
        export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH \
          FAKE_WINE_HOLD=$work/hold FAKE_WINE_CALLS=$work/$name.calls
        cd "$work" && exec "${run_host[@]}"
      ) >"$work/$name.$which.out" 2>"$work/$name.$which.err" &
      run=$!
      both+=("$(noted "$run")")
    done
    one_refused() {
      if ! runs "${both[0]}"; then
        loser=${both[0]%:*} winner=${both[1]%:*} which=a
      elif ! runs "${both[1]}"; then
        loser=${both[1]%:*} winner=${both[0]%:*} which=b
      fi
      [ -n "$loser" ]
    }
    poll 600 one_refused
    if [ -z "$loser" ]; then
      expect "$name" "round $round: both runs still run after a minute" false || ok=1
    else
      wait "$loser"
      status=$?
      expect "$name" "round $round: the refused run ended with $status, not 2" [ $status -eq 2 ] ||
        ok=1
      expect "$name" "round $round: the refused run printed on its output" \
        [ ! -s "$work/$name.$which.out" ] || ok=1
      expect "$name" "round $round: the refused run printed other lines: $(cat "$work/$name.$which.err")" \
        [ "$(wc -l <"$work/$name.$which.err")" -eq 2 ] || ok=1
      expect "$name" "round $round: the refused run did not name the other, process $winner:
$(cat "$work/$name.$which.err")" \
        grep -qF "$in_use (process $winner); one run" "$work/$name.$which.err" || ok=1
      expect "$name" "round $round: the refused run points at a pairing command not yet printed" \
        lacks "the pairing command that run printed" "$work/$name.$which.err" || ok=1
    fi
    rm -f "$work/hold"
    wait "${both[0]%:*}" "${both[1]%:*}"
  done
  report "$name" $ok
}

# Ctrl-\ (SIGQUIT to the terminal's foreground process group) in the terminal of a run started
# from an interactive shell, while the run holds the prefix: the prefix stays held, and a second
# run is refused and names the first, which goes on. The terminal is a pseudo-terminal of the
# test's own.
cat >"$work/terminal.py" <<'EOF'
import os, pty, select, signal, sys, time

command, reached, quit_sent, done = sys.argv[1:5]
pid, fd = pty.fork()
if pid == 0:
    # As a terminal starts its shell: a background job of the test's ignores Ctrl-C and Ctrl-\.
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)
    os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
seen = []
def pump(until, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not until():
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                seen.append(os.read(fd, 4096))
            except OSError:
                return
never = lambda: False
os.write(fd, command.encode() + b"\n")
pump(lambda: os.path.exists(reached), 120)
# The terminal echoes "^\" once it has taken Ctrl-\ and sent SIGQUIT to its foreground group.
os.write(fd, b"\x1c")
echoed = lambda: b"^\\" in b"".join(seen)
pump(echoed, 120)
with open(quit_sent, "w") as said:
    said.write("echoed\n" if echoed() else "no ^\\ was echoed\n")
pump(lambda: os.path.exists(done), 120)
os.write(fd, b"exit\n")
pump(never, 1)
os.kill(pid, 9)
os.waitpid(pid, 0)
sys.stdout.write(b"".join(seen).decode(errors="replace"))
EOF
ctrl_backslash_keeps_the_lock() {
  local name=run_host_ctrl_backslash prefix=$work/run_host_ctrl_backslash ok=0 i first status
  : >"$work/hold"
  rm -f "$work/hold.reached" "$work/quit-sent" "$work/done"
  KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH FAKE_WINE_HOLD=$work/hold \
    FAKE_WINE_CALLS=$work/$name.calls /usr/bin/python3 "$work/terminal.py" \
    "cd $(printf %q "$work") && bash $(printf %q "$tree/scripts/run-host.sh")" \
    "$work/hold.reached" "$work/quit-sent" "$work/done" >"$work/$name.err" 2>&1 &
  local terminal=$!
  poll 1200 test -e "$work/quit-sent"
  expect "$name" "the terminal did not take Ctrl-\\: $(cat "$work/quit-sent" 2>/dev/null)" \
    grep -qx echoed "$work/quit-sent" || ok=1
  read_record "$(prefix_record_file "$prefix")"
  parse_record "$record_text"
  first=${run_record[run]}:${run_record[run_start]}
  expect "$name" "no run holds the prefix" runs "$first" || ok=1
  (
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH \
      FAKE_WINE_CALLS=$work/$name.second.calls
    cd "$work" && exec timeout -k 5 "$run_limit" "${run_host[@]}"
  ) >"$work/$name.out" 2>"$work/$name.second.err"
  status=$?
  expect "$name" "the second run ended with $status, not 2: $(cat "$work/$name.second.err")" \
    [ $status -eq 2 ] || ok=1
  expect "$name" "the second run did not name the first, process ${first%:*}" \
    grep -qF "$in_use (process ${first%:*})" "$work/$name.second.err" || ok=1
  expect "$name" "the first run went with Ctrl-\\" runs "$first" || ok=1
  rm -f "$work/hold"
  : >"$work/done"
  wait "$terminal"
  # Its terminal closed, the first run ends (and removes its files) before the test goes on.
  expect "$name" "the first run outlived its closed terminal by a minute" \
    poll 600 not_running "$first" || ok=1
  report "$name" $ok
}

# Ctrl-\ in the terminal of a run while it builds: the build goes on, and so does the run;
# closing the terminal then ends both. cmake starts what it runs with every signal's default
# (as `timeout` does for xdotool in the tray menu), whatever it was itself started with: the
# build stands in for itself so, with a `sleep`.
mkdir "$work/quit-build"
cat >"$work/quit-build/cmake" <<'EOF'
#!/bin/bash
[ "$1" = --build ] || exit 0
env --default-signal sleep 300 &
echo $! >"$STEP_RUNS"
wait
EOF
chmod +x "$work/quit-build/cmake"
ctrl_backslash_during_the_build() {
  local name=run_host_ctrl_backslash_during_the_build ok=0 i build run
  local prefix=$work/$name
  export STEP_RUNS=$work/$name.runs STEP_STARTS=$work/$name.starts STEP_TWICE=$work/$name.twice
  export HELD=$work/$name.held FAKE_WINE_CALLS=$work/$name.calls
  : >"$HELD"
  rm -f "$work/quit-sent" "$work/done"
  mkdir -p "$work/$name.bin"
  ln -sf "$work/quit-build/cmake" "$work/$name.bin/cmake"
  KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/$name.bin:$work/bin:$PATH \
    /usr/bin/python3 "$work/terminal.py" \
    "cd $(printf %q "$work") && bash $(printf %q "$tree/scripts/run-host.sh")" \
    "$STEP_RUNS" "$work/quit-sent" "$work/done" >"$work/$name.err" 2>&1 &
  local terminal=$!
  poll 1200 test -e "$work/quit-sent"
  expect "$name" "the terminal did not take Ctrl-\\: $(cat "$work/quit-sent" 2>/dev/null)" \
    grep -qx echoed "$work/quit-sent" || ok=1
  build=$(noted_in "$STEP_RUNS")
  read_record "$(prefix_record_file "$prefix")"
  parse_record "$record_text"
  run=${run_record[run]}:${run_record[run_start]}
  expect "$name" "the build did not start" [ -n "$build" ] || ok=1
  expect "$name" "the build went with Ctrl-\\" runs "$build" || ok=1
  expect "$name" "the run went with Ctrl-\\" runs "$run" || ok=1
  : >"$work/done"
  wait "$terminal"
  build_ended() { ! runs "$build"; }
  expect "$name" "the build outlived its closed terminal by a minute" poll 600 build_ended || ok=1
  expect "$name" "the run outlived its closed terminal by a minute" poll 600 not_running "$run" ||
    ok=1
  rm -f "$HELD"
  end_noted "$build"
  report "$name" $ok
}

# A run killed (SIGKILL) while it holds the prefix, held at its first call of Wine, and at once
# another run: it takes the prefix, five times over.
run_right_after_a_kill() {
  local name=run_host_right_after_a_kill round ok=0 first i status
  : >"$work/$name.err"
  for round in 1 2 3 4 5; do
    local prefix=$work/$name.$round
    : >"$work/hold"
    rm -f "$work/hold.reached"
    (
      export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH FAKE_WINE_HOLD=$work/hold
      cd "$work" && exec "${run_host[@]}"
    ) >/dev/null 2>&1 &
    first=$!
    first=$(noted "$first")
    poll 600 test -e "$work/hold.reached"
    # Bash would report it as killed.
    disown "${first%:*}"
    end_noted "$first"
    (
      export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH
      cd "$work" && exec timeout -k 5 "$run_limit" "${run_host[@]}"
    ) >"$work/$name.out" 2>"$work/$name.$round.err"
    status=$?
    expect "$name" "round $round: the run after the kill ended with $status, not 1 (the desktop):
$(cat "$work/$name.$round.err")" [ $status -eq 1 ] || ok=1
    rm -f "$work/hold"
  done
  report "$name" $ok
}

# A record whose step names a process of the user's that is no step of a run: a shell with its
# child, what is left of a process group whose leader has gone (a `sleep` of the user's), and the
# shell that the next run is started from. The run that takes the record ends none of them, says
# of none that it ended, and is not stopped by them.
mkdir "$work/others"
names_no_step_of_the_users() {
  local name=run_host_record_names_the_users_processes ok=0 kind prefix status shell child member
  local leader start out left
  for kind in shell leaderless starting_shell; do
    prefix=$work/$name.$kind
    mkdir "$prefix"
    rm -f "$work/others/"*
    shell='' child='' member=''
    case $kind in
      shell)
        bash -c 'sleep 300 & echo $! >"$0"; wait' "$work/others/child" &
        leader=$!
        shell=$(noted "$leader")
        disown "$leader"
        poll 600 test -s "$work/others/child"
        child=$(noted_in "$work/others/child")
        ;;
      leaderless)
        setsid bash -c 'sleep 300 & echo $! >"$0"' "$work/others/member"
        member=$(noted_in "$work/others/member")
        leader=$(ps -o pgid= "${member%:*}" | tr -d ' ')
        ;;
      starting_shell)
        # It waits for the record before it starts the run, and stays its parent; in a process
        # group of its own, as a terminal's shell is, out of the test's.
        set -m
        (
          export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH RUN_LIMIT=$run_limit
          cd "$work" && exec bash -c 'echo $$ >"$0"; while [ ! -e "$1" ]; do sleep 0.1; done
            timeout -k 5 "$RUN_LIMIT" "${@:2}"; status=$?; exit $status' "$work/others/shell" \
            "$work/others/go" "${run_host[@]}"
        ) >"$work/$name.$kind.out" 2>"$work/$name.$kind.err" &
        leader=$!
        shell=$(noted "$leader")
        set +m
        poll 600 test -s "$work/others/shell"
        ;;
    esac
    start=$(process_start "$leader")
    [ "$kind" != leaderless ] || start=1000
    expect "$name" "$kind: the process to name did not start" [ -n "$leader" ] && [ -n "$start" ] ||
      ok=1
    printf '%s\n' "run 4242 1000 $(this_boot) $(uname -n)" \
      "step $leader $start cmake --build --preset windows" >"$(prefix_record_file "$prefix")"
    chmod 600 "$(prefix_record_file "$prefix")"
    if [ "$kind" = starting_shell ]; then
      : >"$work/others/go"
      # A run that signals its own starting shell may stop itself (SIGSTOP), with its timeout.
      shell_ended() { ! runs "$shell"; }
      if ! poll $(((run_limit + 30) * 10)) shell_ended; then
        expect "$name" "starting_shell: the run and its shell were still there after $((run_limit + 30)) s" false
        ok=1
        for left in $(process_tree "$leader"); do kill -CONT "$left"; kill -KILL "$left"; done
      fi 2>/dev/null
      status=0
      wait "$leader" || status=$?
    else
      status=0
      (
        export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH
        cd "$work" && exec timeout -k 5 "$run_limit" "${run_host[@]}"
      ) >"$work/$name.$kind.out" 2>"$work/$name.$kind.err" || status=$?
    fi
    out=$(cat "$work/$name.$kind.out" "$work/$name.$kind.err")
    expect "$name" "$kind: the run ended with $status, not 1 (the desktop): $out" [ $status -eq 1 ] ||
      ok=1
    expect "$name" "$kind: said to end the recorded step: $out" lacks "its step" \
      <(echo "$out") || ok=1
    case $kind in
      shell)
        expect "$name" "shell: the user's shell was ended" runs "$shell" || ok=1
        expect "$name" "shell: the shell's child was ended, or never started" runs "$child" || ok=1
        ;;
      leaderless)
        expect "$name" "leaderless: the group's member was ended, or never started" \
          runs "$member" || ok=1
        ;;
    esac
    end_noted "$shell" "$child" "$member"
  done
  cat "$work/$name".*.err >"$work/$name.err"
  report "$name" $ok
}
names_no_step_of_the_users

# A run killed (SIGKILL) with its Wine server running (which leaves the session of what started
# it), and the next run started with another TMPDIR: after that run, no Wine server of either is
# left. Killed while Wine makes its new prefix, and killed while the desktop is checked, when the
# step that started the server is over: the next run names the server that it ends. The Wine
# server stands in for itself: `wineserver -p` starts one (a `sleep` named wineserver, working in
# the folder that Wine names after the prefix in TMPDIR) for the prefix and TMPDIR unless one
# runs, and `wineserver -k` ends that one. Each server is noted as "<pid>:<start>".
mkdir "$work/server-bin" "$work/servers"
cp "$(command -v sleep)" "$work/loader/wineserver"
cat >"$work/server-bin/wineserver" <<EOF
#!/bin/bash
. "$scripts/lib/steps.sh"
file=$work/servers/\$(stat -c %d-%i "\$WINEPREFIX" 2>/dev/null)-\$(echo "\${TMPDIR:-/tmp}" | md5sum | cut -c1-8)
# A server that has ended, reaped or not, serves no more; nor does a later process given its id.
server=\$(cat "\$file" 2>/dev/null)
serves() { [ -n "\$server" ] && same_process "\${server%:*}" "\${server#*:}"; }
case \$1 in
  -p)
    if ! serves; then
      folder=\${TMPDIR:-/tmp}/.wine-\$(id -u)/\$(stat -c %d-%i "\$WINEPREFIX" | awk -F- '{ printf "server-%x-%x", \$1, \$2 }')
      mkdir -p "\$folder"
      (cd "\$folder" && exec setsid "$work/loader/wineserver" 300) </dev/null >/dev/null 2>&1 &
      echo "\$!:\$(process_start \$!)" >"\$file"
      cat "\$file" >>"$work/servers/all"
    fi
    ;;
  -k) ! serves || kill "\${server%:*}" 2>/dev/null ;;
esac
exec "$work/bin/wineserver" "\$@"
EOF
chmod +x "$work/server-bin/wineserver"
killed_leaves_no_wine_server() {
  local name=run_host_killed_leaves_no_wine_server ok=0 first status moment prefix bin server
  local servers_all=$work/servers/all
  : >"$work/$name.err"
  export FAKE_WINE_CALLS=$work/$name.calls STEP_RUNS=$work/$name.runs STEP_STARTS=$work/$name.starts
  export STEP_TWICE=$work/$name.twice HELD=$work/$name.held DESKTOP_CHECKED=$work/$name.checked
  servers_gone() {
    local server
    for server in $(cat "$servers_all"); do
      ! runs "$server" || return 1
    done
  }
  for moment in making_the_prefix checking_the_desktop; do
    prefix=$work/$name.$moment bin=$work/$name.$moment.bin
    : >"$FAKE_WINE_CALLS"
    : >"$HELD"
    rm -f "$STEP_RUNS" "$STEP_STARTS" "$DESKTOP_CHECKED" "$servers_all"
    mkdir -p "$bin" "$prefix.tmp-a" "$prefix.tmp-b"
    if [ $moment = making_the_prefix ]; then
      ln -sf "$work/held/wine" "$bin/wine"
      moment_reached() { [ -s "$STEP_RUNS" ] && [ -s "$servers_all" ]; }
    else
      ln -sf "$work/slow-desktop/xdotool" "$bin/xdotool"
      moment_reached() { [ -s "$DESKTOP_CHECKED" ] && [ -s "$servers_all" ]; }
      # The check asks the X server only once there is a check program.
      mkdir -p "$tree/build/windows/keltopc-host"
      : >"$tree/build/windows/keltopc-host/keltopc_desktop_check.exe"
    fi
    (
      unset WINEPREFIX
      export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 TMPDIR=$prefix.tmp-a \
        PATH=$bin:$work/server-bin:$work/bin:$PATH
      cd "$work" && exec "${run_host[@]}"
    ) >"$prefix.first.out" 2>"$prefix.first.err" &
    first=$!
    first=$(noted "$first")
    expect "$name" "$moment: the run did not get there" poll 600 moment_reached || ok=1
    disown "${first%:*}"
    end_noted "$first"
    # The killed run's server: the last one started (a new prefix's first ends once it is made).
    server=$(tail -n1 "$servers_all" 2>/dev/null)
    rm -f "$HELD"
    (
      unset WINEPREFIX
      export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 TMPDIR=$prefix.tmp-b \
        PATH=$work/server-bin:$work/bin:$PATH
      cd "$work" && exec timeout -k 5 "$run_limit" "${run_host[@]}"
    ) >"$prefix.out" 2>"$prefix.err"
    status=$?
    cat "$prefix.out" "$prefix.err" >>"$work/$name.err"
    expect "$name" "$moment: the run after the kill ended with $status, not 1 (the desktop)" \
      [ $status -eq 1 ] || ok=1
    expect "$name" "$moment: no Wine server started" [ -s "$servers_all" ] || ok=1
    expect "$name" "$moment: a Wine server is left: $(xargs <"$servers_all")" poll 600 servers_gone ||
      ok=1
    if [ $moment = checking_the_desktop ]; then
      expect "$name" "$moment: its Wine server (process ${server%:*}) is not named as ended: $(cat "$prefix.out")" \
        grep -qE "^run-host: an earlier run on this prefix .*; ended what it left: .*its Wine server \(process ${server%:*}\)" \
        "$prefix.out" || ok=1
    fi
    # shellcheck disable=SC2046 # "<pid>:<start>" entries
    end_noted $(cat "$servers_all" 2>/dev/null) "$(noted_in "$DESKTOP_CHECKED")"
    rm -f "$tree/build/windows/keltopc-host/keltopc_desktop_check.exe"
  done
  report "$name" $ok
}
killed_leaves_no_wine_server

# A run whose output goes into a pipe whose reader ends while the dependency build runs (as
# `| tee` ends with Ctrl-C): the build prints on, into the closed output, to its end, and the run
# goes on to Wine's desktop, whose check fails (status 1) as in the cases above. Both start with
# SIGPIPE's default, as from a terminal.
mkdir "$work/closing-deps"
cat >"$work/closing-deps/deps" <<'EOF'
#!/bin/bash
echo "windows-deps: building (a stand-in)"
: >"$DEPS_SAID"
i=0
while [ -e "$DEPS_HOLD" ] && [ $i -lt 6000 ]; do
  sleep 0.05
  i=$((i + 1))
done
for i in 1 2 3; do
  echo "windows-deps: still building ($i)"
  echo "windows-deps: a warning ($i)" >&2
done
: >"$DEPS_DONE"
EOF
chmod +x "$work/closing-deps/deps"
output_closes() {
  local name=run_host_output_closes prefix=$work/run_host_output_closes ok=0 run reader status
  export FAKE_WINE_CALLS=$work/$name.calls DEPS_SAID=$work/$name.said DEPS_HOLD=$work/$name.hold \
    DEPS_DONE=$work/$name.done
  : >"$FAKE_WINE_CALLS"
  : >"$DEPS_HOLD"
  mkfifo "$work/$name.pipe"
  cat "$work/$name.pipe" >"$work/$name.out" &
  reader=$!
  reader=$(noted "$reader")
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH \
      FAKE_DEPS_BUILD=$work/closing-deps/deps TMPDIR=$work/tmp
    cd "$work" && exec env --default-signal=PIPE "${run_host[@]}"
  ) >"$work/$name.pipe" 2>&1 &
  run=$!
  run=$(noted "$run")
  expect "$name" "the build did not start" poll 600 test -e "$DEPS_SAID" || ok=1
  # The build's first line is read before the reader ends: on a busy machine it can reach the
  # output's file well after the build has gone on.
  came_through() { grep -qx "windows-deps: building (a stand-in)" "$work/$name.out"; }
  expect "$name" "nothing came through before the reader ended" poll 600 came_through || ok=1
  end_noted "$reader"
  wait "${reader%:*}" 2>/dev/null
  rm -f "$DEPS_HOLD"
  expect "$name" "the run still runs after a minute" poll 600 not_running "$run" || ok=1
  end_noted "$run"
  status=0
  wait "${run%:*}" || status=$?
  expect "$name" "the run ended with $status, not 1 (the desktop; 141: SIGPIPE)" [ $status -eq 1 ] ||
    ok=1
  expect "$name" "the build did not print to its end" [ -e "$DEPS_DONE" ] || ok=1
  expect "$name" "the run did not go on to Wine's desktop: $(xargs <"$FAKE_WINE_CALLS")" \
    grep -q '^wine reg add' "$FAKE_WINE_CALLS" || ok=1
  cp "$work/$name.out" "$work/$name.err"
  report "$name" $ok
}
output_closes

# A run started with an empty last argument, killed (with its step's watcher, as by a kill of
# the whole session) while a function of its own runs as its step: here choosing Quit from the
# tray menu of the host that an earlier killed run left, held at its first search for windows
# by an xdotool of the test's own. The next run knows that step as the killed run's own (a copy
# of that run, with its command line, in its session), ends it and says so.
mkdir "$work/held-x"
cat >"$work/held-x/xdotool" <<'EOF'
#!/bin/sh
case $1 in
  getmouselocation) echo "x:1 y:1 screen:0 window:1" ;;
  search)
    echo $$ >>"$XDOTOOL_HELD"
    i=0
    while [ -e "$XDOTOOL_HELD" ] && [ $i -lt 12000 ]; do sleep 0.05; i=$((i + 1)); done
    ;;
esac
exit 0
EOF
chmod +x "$work/held-x/xdotool"
empty_last_argument() {
  local name=run_host_a_run_whose_last_argument_is_empty prefix=$work/run_host_a_run_whose_last_argument_is_empty
  local ok=0 first status step watcher
  export FAKE_WINE_CALLS=$work/$name.calls XDOTOOL_HELD=$work/$name.held
  : >"$FAKE_WINE_CALLS"
  killed_run_left "$prefix" || ok=1
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/held-x:$work/bin:$PATH TMPDIR=$work/tmp
    cd "$work" && exec "${run_host[@]}" --relay ''
  ) >"$work/$name.first.out" 2>"$work/$name.first.err" &
  first=$!
  first=$(noted "$first")
  step_recorded() {
    [ -s "$XDOTOOL_HELD" ] && read_record "$(prefix_record_file "$prefix")" &&
      parse_record "$record_text" && [ -n "${run_record[step]}" ] && [ -n "${run_record[watcher]}" ]
  }
  expect "$name" "the run did not choose from the left host's tray menu" poll 600 step_recorded || ok=1
  step=${run_record[step]}:${run_record[step_start]}
  watcher=${run_record[watcher]}:${run_record[watcher_start]}
  local held_x='' pid
  for pid in $(cat "$XDOTOOL_HELD" 2>/dev/null); do
    held_x+=" $(noted "$pid")"
  done
  disown "${first%:*}"
  end_noted "$watcher" "$first"
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH TMPDIR=$work/tmp
    cd "$work" && exec timeout -k 5 "$run_limit" "${run_host[@]}"
  ) >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  expect "$name" "the run after the kill ended with $status, not 1 (the desktop)" [ $status -eq 1 ] ||
    ok=1
  expect "$name" "the killed run's step is not named as ended: $(cat "$work/$name.out")" grep -qF \
    "ended what it left: its step \"quit_from_menu\" (process ${step%:*}, ended)" "$work/$name.out" ||
    ok=1
  expect "$name" "the killed run's step goes on" has_ended "$step" || ok=1
  # shellcheck disable=SC2086 # "<pid>:<start>" entries
  end_noted $held_x "$step"
  end_left
  rm -rf "$left_folder"
  report "$name" $ok
}
empty_last_argument

run_right_after_a_kill
two_runs_at_once
if [ -x /usr/bin/python3 ]; then
  ctrl_backslash_keeps_the_lock
  ctrl_backslash_during_the_build
else
  echo "skipped run_host_ctrl_backslash: no /usr/bin/python3 for a terminal of the test's own"
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
