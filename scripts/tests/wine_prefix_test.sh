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
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT

mkdir "$work/bin"
cat >"$work/bin/wine" <<'EOF'
#!/bin/sh
echo "wine $*" >>"$FAKE_WINE_CALLS"
echo "server" >"$WINEPREFIX/wineserver"
if [ "$1 $2" = "wineboot --init" ]; then
  mkdir -p "$WINEPREFIX/drive_c/windows" && echo "WINE REGISTRY" >"$FAKE_WINE_CALLS.registry"
fi
EOF
cat >"$work/bin/wineserver" <<'EOF'
#!/bin/sh
echo "wineserver $*" >>"$FAKE_WINE_CALLS"
echo "server" >"$WINEPREFIX/wineserver"
if [ "$1" = -k ] && [ -f "$FAKE_WINE_CALLS.registry" ]; then
  mv "$FAKE_WINE_CALLS.registry" "$WINEPREFIX/system.reg"
fi
EOF
chmod +x "$work/bin/wine" "$work/bin/wineserver"

# Every entry of the folder (or the file), each file with its contents, one a line: what a case
# compares before and after.
listing() {
  if [ -d "$1" ]; then
    (cd "$1" && { find . -printf '%y %m %p\n' && find . -type f -print0 | xargs -0 -r sha256sum; } |
      sort)
  elif [ -e "$1" ]; then
    sha256sum <"$1"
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

# run_host_case <name> <set-up function> <expected status> <expected outcome> <text on stderr>
#                [<text never printed>]
#   outcome untouched: every entry of the folder as the set-up left it, Wine never started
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
  before=$(listing "$prefix")
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$work/bin:$PATH
    [ ${#case_env[@]} -eq 0 ] || export "${case_env[@]}"
    cd "$work" || exit 1
    run=(timeout 60 bash "$tree/scripts/run-host.sh")
    if [ -n "$in_namespace" ]; then
      unshare -rm bash -c "$in_namespace"' && exec "$@"' namespace "${run[@]}"
    else
      "${run[@]}"
    fi >"$work/$name.out" 2>"$work/$name.err"
  ) || status=$?

  local ok=0
  expect "$name" "exit status $status, expected $want_status" [ $status -eq "$want_status" ] || ok=1
  case $outcome in
    untouched)
      expect "$name" "the folder changed: $(diff <(echo "$before") <(listing "$prefix") | xargs)" \
        [ "$before" = "$(listing "$prefix")" ] || ok=1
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

# An empty prefix whose record says that a run was killed, leaving a host and its pairing
# folder; the process that the record names as its Xvfb has ended since, and its process id
# went to another program (a process that started later). Both stand-ins are `sleep`s.
left_host=
other_program=
left_folder=
killed_run_left() {
  mkdir "$1" || return 1
  sleep 300 &
  left_host=$!
  sleep 300 &
  other_program=$!
  left_folder=$(mktemp -d "$work/keltopc-pairing.XXXXXX") && echo "secret" >"$left_folder/link"
  printf '%s\n' "run 4242 1000 $(this_boot)" "xvfb $other_program 1000 :99" \
    "host $left_host $(process_start "$left_host") :99" "pairing - - $left_folder" \
    >"$(prefix_record_file "$1")"
}
# What the record named and still ran is ended, and said so; nothing else.
ended_what_was_left() {
  local name=$1 ok=0
  expect "$name" "the host it left still runs" wait_ended "$left_host" || ok=1
  expect "$name" "the pairing folder is still there" [ ! -e "$left_folder" ] || ok=1
  expect "$name" "a process that the record does not name was ended" alive "$other_program" ||
    ok=1
  expect "$name" "not one line that names what was ended" [ "$(grep -c \
    "^run-host: an earlier run on this prefix (process 4242) was killed; ended what it left: keltopc-host (process $left_host, ended), the pairing folder $left_folder\$" \
    "$work/$name.out")" -eq 1 ] || ok=1
  kill "$other_program" "$left_host" 2>/dev/null
  return $ok
}
alive() { kill -0 "$1" 2>/dev/null; }
wait_ended() { ! kill -0 "$1" 2>/dev/null || { sleep 1 && ! kill -0 "$1" 2>/dev/null; }; }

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
run_host_case run_host_no_locks empty_folder 1 untouched \
  "cannot lock $work/run_host_no_locks.keltopc-lock: No locks available" "$in_use"
# A relative name that starts with a dash, from the folder of the cases.
case_check=ended_what_was_left
run_host_case run_host_after_a_killed_run killed_run_left 1 taken \
  "the Wine desktop does not serve windows"
case_env=(KELTO_HOST_PREFIX=-dash)
run_host_case -dash empty_folder 1 taken "the Wine desktop does not serve windows"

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
# Whether process `$1` runs: one that has ended is not, even before its parent has reaped it.
runs() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}
step_ended() { ! runs "$1" || { sleep 1 && ! runs "$1"; }; }

# stopped_in_step <name> <folder of the slow stand-in> <signal> <expected status>
stopped_in_step() {
  local name=$1 slow=$2 signal=$3 want_status=$4
  local prefix=$work/$name
  export FAKE_WINE_CALLS=$work/$name.calls SLOW_STEP=$work/$name.step
  : >"$FAKE_WINE_CALLS"
  (
    unset WINEPREFIX
    export KELTO_HOST_PREFIX=$prefix DISPLAY=:7999 PATH=$slow:$work/bin:$PATH
    cd "$work" || exit 1
    exec bash "$tree/scripts/run-host.sh"
  ) >"$work/$name.out" 2>"$work/$name.err" &
  local script=$! ok=0 step status
  step_started() { [ -s "$SLOW_STEP" ]; }
  for _ in $(seq 100); do step_started && break; sleep 0.1; done
  step=$(cat "$SLOW_STEP" 2>/dev/null)
  expect "$name" "the step did not start" [ -n "$step" ] || ok=1
  kill -"$signal" "$script"
  local lock early=0
  lock=$(prefix_lock_file "$prefix")
  for _ in $(seq 500); do
    if [ -n "$step" ] && flock -n "$lock" true && runs "$step"; then
      early=1
    fi
    runs "$script" || break
    sleep 0.02
  done
  kill -KILL "$script" 2>/dev/null
  status=0
  wait "$script" || status=$?
  expect "$name" "exit status $status, expected $want_status" [ $status -eq "$want_status" ] || ok=1
  expect "$name" "the lock was freed while the step went on" [ $early -eq 0 ] || ok=1
  expect "$name" "the step goes on after the run" step_ended "$step" || ok=1
  [ -z "$step" ] || kill -KILL "$step" 2>/dev/null
  report "$name" $ok
}
stopped_in_step term_during_the_build "$work/slow-build" TERM 143
stopped_in_step term_while_making_the_prefix "$work/slow-wine" TERM 143
stopped_in_step ctrl_c_during_the_build "$work/slow-build" INT 130

echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
