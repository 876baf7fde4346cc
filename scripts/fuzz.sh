#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build (VELUCAST_FUZZ=ON) for a bounded time, all at once,
# starting from the seeds made in code. Fails when any target finds a crash, a hang, a leak or
# a sanitizer report; the input that did it is left in BUILD/fuzz-artifacts.
# A fixed seed makes every run try the same inputs in the same order, so a slower machine
# only tries fewer of them and CI does not fail on a finding that a run happened to reach.
# Usage: scripts/fuzz.sh BUILD [SECONDS]
set -euo pipefail
BUILD=${1:?usage: scripts/fuzz.sh BUILD [SECONDS]}
SECONDS_EACH=${2:-60}
SUPPRESSIONS="$(cd "$(dirname "$0")/.." && pwd)/fuzz/lsan.supp"
TARGETS=(rgbe exr 3ds cache assimp shard_part refinement glossy_cache texture)

rm -rf "$BUILD/fuzz-seeds" "$BUILD/fuzz-corpus" "$BUILD/fuzz-artifacts"
mkdir -p "$BUILD/fuzz-artifacts"
"$BUILD/fuzz/fuzz_seeds" "$BUILD/fuzz-seeds"

pids=()
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/fuzz-corpus/$t"
  extra=()
  # The scene-format import runs the library in child processes, which are copies of the
  # fuzzer: a large allocation there must meet the child's own memory watchdog, not the
  # fuzzer's malloc limit, which would report it as a finding of this process.
  [ "$t" = assimp ] && extra=(-malloc_limit_mb=1000000)
  # -close_fd_mask=3 silences the readers' own messages; libFuzzer and the sanitizers still
  # report on the original standard error.
  LSAN_OPTIONS="suppressions=$SUPPRESSIONS" \
    "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -seed=1 -timeout=20 -rss_limit_mb=2048 \
    -max_len=8192 -close_fd_mask=3 -print_final_stats=1 "${extra[@]}" \
    -artifact_prefix="$BUILD/fuzz-artifacts/$t-" \
    "$BUILD/fuzz-corpus/$t" "$BUILD/fuzz-seeds/$t" >"$BUILD/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!TARGETS[@]}"; do
  t=${TARGETS[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/fuzz-$t.log")
    secs=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$BUILD/fuzz-$t.log")
    echo "fuzz_$t: ${runs:-?} inputs in ${secs:-?} s, no finding"
  else
    status=1
    echo "fuzz_$t: FOUND A FAULT (log: $BUILD/fuzz-$t.log)"
    grep -E "ERROR|SUMMARY|runtime error|Test unit written|Base64" "$BUILD/fuzz-$t.log" | head -20 || true
  fi
done
exit $status
