#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 (clang 14 cannot compile libstdc++'s
# std::expected) and runs one of them, starting from its seed corpus in fuzz/corpus/. The
# native test build runs every target over its seeds with a plain driver (fuzz/CMakeLists.txt).
#   scripts/fuzz.sh <target> [seconds]     e.g. scripts/fuzz.sh frame_decode_fuzz 60
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/fuzz.sh <target> [seconds]}
seconds=${2:-60}

./scripts/install-deps.sh

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${KELTO_JOBS:-$(nproc)}" --target "$target"
# New inputs go to the build folder; the seeds in fuzz/corpus/ are read, never written.
corpus=build/fuzz/corpus/$target
mkdir -p "$corpus"
# agent_dispatch_fuzz makes and shuts down an agent host for every input, and what that leaves in
# Asio's per-thread caches counts as more allocations than frees: libFuzzer then looks for leaks
# after nearly every input, two thirds of its time (about 70 inputs a second instead of 200,
# whatever -max_len is). Leaks are still looked for when the run ends.
options=()
#
# policy_classify_fuzz's seeds include lines of one piece repeated to 32 KB (long-*.txt), where a
# cost that grows with the square of the line shows: -len_control=0 lets libFuzzer make inputs of
# every length up to -max_len from the start instead of growing them slowly from short ones, and
# an input that takes seconds is reported as a timeout. Such long inputs run a few times a second
# and reach few of the readers' branches, so half of its time goes first to a run of inputs up to
# 4 KB, which explores; both runs share the corpus folder.
short_seconds=0
case "$target" in
  agent_dispatch_fuzz) options+=(-detect_leaks=0) ;;
  policy_classify_fuzz)
    options+=(-len_control=0 -timeout=10)
    short_seconds=$((seconds / 2))
    seconds=$((seconds - short_seconds))
    ;;
esac
# An input that crashes the target or meets undefined behaviour (which ends the run like a crash,
# see cmake/KeltoOptions.cmake) is kept here; `build/fuzz/fuzz/<target> <file>` replays it.
artifacts=build/fuzz/artifacts/$target
mkdir -p "$artifacts"
# Undefined behaviour reports with the stack that led to it, not the line alone.
export UBSAN_OPTIONS=print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}
if ((short_seconds > 0)); then
  "build/fuzz/fuzz/$target" -max_total_time="$short_seconds" -max_len=4096 -timeout=10 \
    -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target"
fi
exec "build/fuzz/fuzz/$target" -max_total_time="$seconds" -max_len=65600 "${options[@]}" \
  -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$target"
