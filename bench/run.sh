#!/usr/bin/env bash
# bench/run.sh: the benchmark, from one command. Builds velucast and the benchmark programs,
# writes scenes of about 1k, 10k, 50k, 200k and 1M triangles, and times as whole processes,
# start to exit, on one thread and on all cores:
#   velucast -nd -nc -s 100 -b 4 -3ds SCENE -hdr PROBE -j N
#   the Embree 3 reference, which loads the same scene, builds its BVH and runs both passes
#   once per distinct (vertex, colour) pair with rtcOccluded1 on as many threads of its own;
# and the same reference with the nearest-hit query for the same rays, once through Embree's
# rtcIntersect1 and once through Velucast's own nearest-hit walk. It prints the times, the
# ratios Velucast / Embree, the speed-up of velucast's two passes on all cores and the peak
# memory of each run, and checks that velucast writes the same caches and messages on one
# thread as on all cores. It also runs the interreflected pass (-ib 1 and -ib 3 on one thread up
# to --bounce-max triangles, -ib 3 on all cores up to --single-max) and prints its time over the
# shadowed pass's of the same run, -ib 1 on all cores as well, and the peak memory of -ib 3 on all
# cores. The "outside" column is the part of velucast's run on all cores that is not its two
# passes (starting, reading the scene, the parts of the tree builds that run alone, writing the
# caches). The glossy transfer: the run with -gt over the same run without it, on one thread and
# on all cores (up to --single-max triangles), its peak memory, and whether its glossy cache is
# the same on one thread as on all cores; then velucast_bench_glossy_view's time for the glossy
# colours of a new view of the largest of those scenes (the 200k one by default) on one thread.
#
# Usage: bench/run.sh [--build DIR] [--out DIR] [--sizes "1000 10000 50000 200000 1000000"]
#                     [--single-max TRIANGLES] [--bounce-max TRIANGLES] [--threads N]
#                     [--repeat N]
# Scenes above --single-max triangles (200000) run on all cores only; the one-thread bounce runs
# stop at --bounce-max (50000). --threads N is the
# thread count of the parallel runs (0, the default, is every core). --repeat N runs every
# measurement N times, which steadies the figures on a machine that is
# busy with other work; each round runs everything once, so that a busy spell touches all the
# programs alike, and each figure is the median of the rounds' (the lower middle one for an even
# count). Embree (libembree-dev) is installed through `scripts/setup-deps.sh bench`
# when it is missing. The table also goes to OUT/results.md.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/common.sh"
BUILD="$ROOT/build-bench"
OUT="$ROOT/build-bench/scenes"
SIZES="1000 10000 50000 200000 1000000"
SINGLE_MAX=200000
BOUNCE_MAX=50000
THREADS=0
REPEAT=1
SAMPLES=100
BANDS=4

while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --out) OUT="$2"; shift 2 ;;
    --sizes) SIZES="$2"; shift 2 ;;
    --single-max) SINGLE_MAX="$2"; shift 2 ;;
    --bounce-max) BOUNCE_MAX="$2"; shift 2 ;;
    --threads) THREADS="$2"; shift 2 ;;
    --repeat) REPEAT="$2"; shift 2 ;;
    -h|--help) print_help "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

build_bench "$BUILD" velucast velucast_bench_scene velucast_embree_reference velucast_bench_run \
  velucast_bench_glossy_view

VELUCAST="$BUILD/src/velucast"
GEN="$BUILD/bench/velucast_bench_scene"
EMBREE="$BUILD/bench/velucast_embree_reference"
CLOCK="$BUILD/bench/velucast_bench_run"
GLOSSY_VIEW="$BUILD/bench/velucast_bench_glossy_view"
CORES="$(nproc)"
mkdir -p "$OUT"

# value NAME FILE: the value on the line "NAME value".
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a != "" && b > 0) printf "%.2f", a / b; else print "-" }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# keep_median TAG: $OUT/TAG.clock becomes the round (of $OUT/TAG.round*.clock) whose wall time
# is the median, the lower middle one for an even count.
keep_median() {
  local chosen
  chosen=$(for f in "$OUT/$1".round*.clock; do echo "$(value wall_seconds "$f") $f"; done | sort -n |
    awk '{ line[NR] = $2 } END { print line[int((NR + 1) / 2)] }')
  cp "$chosen" "$OUT/$1.clock"
}

# timed TAG PROGRAM [ARGS...]: runs the program once under the clock; $OUT/TAG.roundR.clock
# keeps the figures of round R (with the reference's own result lines appended, when RESULTS is
# 1), $OUT/TAG.clock the median so far, and $OUT/TAG.log the output of the last run.
RESULTS=0
timed() {
  local tag="$1"
  shift
  "$CLOCK" "$OUT/$tag.log" -- "$@" >"$OUT/$tag.next"
  if [ "$(value status "$OUT/$tag.next")" != 0 ]; then
    echo "$1 failed (log: $OUT/$tag.log)" >&2
    exit 1
  fi
  if [ "$RESULTS" = 1 ]; then cat "$OUT/$tag.log" >>"$OUT/$tag.next"; fi
  mv "$OUT/$tag.next" "$OUT/$tag.round$ROUND.clock"
  keep_median "$tag"
}

# run_velucast SCENE THREADS TAG: one no-display run; its caches are kept beside TAG's figures.
run_velucast() {
  timed "$3" "$VELUCAST" -nd -nc -s "$SAMPLES" -b "$BANDS" -3ds "$1" -hdr "$OUT/probe.hdr" -j "$2"
  cp "$1_$BANDS.dushc" "$OUT/$3.dushc"
  cp "$1_$BANDS.dsshc" "$OUT/$3.dsshc"
}

# run_bounces SCENE THREADS BOUNCES TAG: one no-display run with -ib BOUNCES.
run_bounces() {
  timed "$4" "$VELUCAST" -nd -nc -s "$SAMPLES" -b "$BANDS" -3ds "$1" -hdr "$OUT/probe.hdr" -j "$2" -ib "$3"
}

# run_glossy SCENE THREADS TAG: one no-display run with -gt; its glossy cache is kept.
run_glossy() {
  timed "$3" "$VELUCAST" -nd -nc -s "$SAMPLES" -b "$BANDS" -3ds "$1" -hdr "$OUT/probe.hdr" -j "$2" -gt
  cp "$1_$BANDS.dgshc" "$OUT/$3.dgshc"
}

# run_reference SCENE THREADS TAG [OPTIONS...]
run_reference() {
  local scene="$1" threads="$2" tag="$3"
  shift 3
  RESULTS=1
  timed "$tag" "$EMBREE" "$scene" "$SAMPLES" "$BANDS" --threads "$threads" "$@"
  RESULTS=0
}

{
  echo "velucast -nd -nc -s $SAMPLES -b $BANDS against the Embree 3 reference, whole processes; $CORES cores;"
  echo "-j $THREADS for the parallel columns (0: every core); median of $REPEAT round(s). Times in seconds;"
  echo "rays = shadow rays of the shadowed pass (millions); ratio = velucast / Embree; nearest = the"
  echo "reference program with Velucast's nearest-hit walk / with rtcIntersect1; passes = velucast's two"
  echo "passes (from their opening to their closing message); outside = the rest of velucast's run;"
  echo "peak memory velucast / Embree."
  echo
  echo "| triangles | pairs | rays (M) | -j 1 velucast | -j 1 Embree | -j 1 ratio | -j 1 nearest | -j 1 passes | -j 1 peak | -j $THREADS velucast | -j $THREADS Embree | -j $THREADS ratio | -j $THREADS nearest | -j $THREADS passes | -j $THREADS outside | -j $THREADS peak | passes speed-up | same output |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
} >"$OUT/results.md"
{
  echo
  echo "The interreflected pass: its time over the shadowed pass's in the same run, and peak memory."
  echo
  echo "| triangles | -j 1, -ib 1 | -j 1, -ib 3 | -j $THREADS, -ib 1 | -j $THREADS -ib 3 peak |"
  echo "|---|---|---|---|---|"
} >"$OUT/bounces.md"
{
  echo
  echo "The glossy transfer (-gt): the whole run with -gt over the same run without it, the glossy"
  echo "pass's own seconds, peak memory with -gt, and the glossy cache the same on one thread as on"
  echo "all cores."
  echo
  echo "| triangles | -j 1 -gt / without | -j 1 glossy pass | -j $THREADS -gt / without | -j $THREADS glossy pass | -j $THREADS -gt peak | same glossy cache |"
  echo "|---|---|---|---|---|---|---|"
} >"$OUT/glossy.md"

# Each row is written as soon as its scene is done, so that a long run keeps what it finished.
for size in $SIZES; do
  scene="$OUT/scene_$size.3ds"
  "$GEN" "$size" "$scene" "$OUT/probe.hdr" >/dev/null
  echo "== scene of $size triangles" >&2
  counts="1 $THREADS"
  if [ "$size" -gt "$SINGLE_MAX" ]; then counts="$THREADS"; fi
  rm -f "$OUT"/*_"$size"_j*.clock
  for ROUND in $(seq "$REPEAT"); do
    for j in $counts; do
      run_reference "$scene" "$j" "embree_${size}_j$j"
      run_velucast "$scene" "$j" "velucast_${size}_j$j"
      run_reference "$scene" "$j" "embree_nearest_${size}_j$j" --query nearest
      run_reference "$scene" "$j" "velucast_nearest_${size}_j$j" --engine velucast --query nearest
    done
    if [ "$size" -le "$BOUNCE_MAX" ]; then
      run_bounces "$scene" 1 1 "bounce1_${size}_j1"
      run_bounces "$scene" 1 3 "bounce3_${size}_j1"
    fi
    if [ "$size" -le "$SINGLE_MAX" ]; then
      run_bounces "$scene" "$THREADS" 1 "bounce1_${size}_j$THREADS"
      run_bounces "$scene" "$THREADS" 3 "bounce3_${size}_j$THREADS"
      for j in 1 "$THREADS"; do run_glossy "$scene" "$j" "glossy_${size}_j$j"; done
    fi
  done

  # cells J: the row's columns for thread count J.
  # cells J [outside]: the row's columns for thread count J, with the outside column if asked.
  cells() {
    local j="$1" v="$OUT/velucast_${size}_j$1.clock" e="$OUT/embree_${size}_j$1.clock"
    local vn="$OUT/velucast_nearest_${size}_j$1.clock" en="$OUT/embree_nearest_${size}_j$1.clock"
    local vs es vns ens passes outside=""
    vs=$(value wall_seconds "$v"); es=$(value wall_seconds "$e")
    vns=$(value wall_seconds "$vn"); ens=$(value wall_seconds "$en")
    passes=$(sum "$(value unshadowed_seconds "$v")" "$(value shadowed_seconds "$v")")
    if [ "${2:-}" = outside ]; then
      outside="$(awk -v a="$vs" -v b="$passes" 'BEGIN { printf "%.3f", a - b }') | "
    fi
    echo "   -j $j: velucast $vs s, Embree $es s; nearest: Velucast $vns s, Embree $ens s" >&2
    printf '%s | %s | %s | %s | %s | %s%s MiB / %s MiB' "$vs" "$es" "$(ratio "$vs" "$es")" \
      "$(ratio "$vns" "$ens")" "$passes" "$outside" \
      "$(mib "$(value peak_kib "$v")")" "$(mib "$(value peak_kib "$e")")"
  }
  first="$OUT/embree_${size}_j$THREADS.clock"
  tris=$(value triangles "$first")
  pairs=$(value pairs "$first")
  rays=$(value rays "$first")
  single="- | - | - | - | - | -"
  speedup="-"
  same="-"
  if [ "$size" -le "$SINGLE_MAX" ]; then
    single=$(cells 1)
    v1="$OUT/velucast_${size}_j1.clock"
    vn="$OUT/velucast_${size}_j$THREADS.clock"
    speedup=$(ratio "$(sum "$(value unshadowed_seconds "$v1")" "$(value shadowed_seconds "$v1")")" \
      "$(sum "$(value unshadowed_seconds "$vn")" "$(value shadowed_seconds "$vn")")")
    same="no"
    if cmp -s "$OUT/velucast_${size}_j1.dushc" "$OUT/velucast_${size}_j$THREADS.dushc" &&
       cmp -s "$OUT/velucast_${size}_j1.dsshc" "$OUT/velucast_${size}_j$THREADS.dsshc" &&
       cmp -s "$OUT/velucast_${size}_j1.log" "$OUT/velucast_${size}_j$THREADS.log"; then
      same="yes"
    fi
  fi
  multi=$(cells "$THREADS" outside)
  echo "| $tris | $pairs | $(awk -v r="$rays" 'BEGIN { printf "%.1f", r / 1e6 }') | $single | $multi | $speedup | $same |" \
    >>"$OUT/results.md"

  # Each bounce count over the shadowed pass of its own run, so that both see the same machine.
  if [ "$size" -le "$SINGLE_MAX" ]; then
    bounce1="-"; bounce3="-"
    f="$OUT/bounce1_${size}_j$THREADS.clock"
    bounce1_all=$(ratio "$(value interreflected_seconds "$f")" "$(value shadowed_seconds "$f")")
    if [ "$size" -le "$BOUNCE_MAX" ]; then
      f="$OUT/bounce1_${size}_j1.clock"
      bounce1=$(ratio "$(value interreflected_seconds "$f")" "$(value shadowed_seconds "$f")")
      f="$OUT/bounce3_${size}_j1.clock"
      bounce3=$(ratio "$(value interreflected_seconds "$f")" "$(value shadowed_seconds "$f")")
    fi
    bounce3_mem=$(mib "$(value peak_kib "$OUT/bounce3_${size}_j$THREADS.clock")")
    echo "   interreflected / shadowed, -j 1: 1 bounce $bounce1, 3 bounces $bounce3; -j $THREADS: 1 bounce $bounce1_all; -j $THREADS -ib 3 peak $bounce3_mem MiB" >&2
    echo "| $tris | $bounce1 | $bounce3 | $bounce1_all | $bounce3_mem MiB |" >>"$OUT/bounces.md"

    g1="$OUT/glossy_${size}_j1.clock"
    gn="$OUT/glossy_${size}_j$THREADS.clock"
    glossy1=$(ratio "$(value wall_seconds "$g1")" "$(value wall_seconds "$OUT/velucast_${size}_j1.clock")")
    glossyn=$(ratio "$(value wall_seconds "$gn")" "$(value wall_seconds "$OUT/velucast_${size}_j$THREADS.clock")")
    glossy_same="no"
    if cmp -s "$OUT/glossy_${size}_j1.dgshc" "$OUT/glossy_${size}_j$THREADS.dgshc"; then glossy_same="yes"; fi
    glossy_mem=$(mib "$(value peak_kib "$gn")")
    echo "   -gt / without: -j 1 $glossy1, -j $THREADS $glossyn; -gt peak $glossy_mem MiB" >&2
    echo "| $tris | $glossy1 | $(value glossy_seconds "$g1") | $glossyn | $(value glossy_seconds "$gn") | $glossy_mem MiB | $glossy_same |" \
      >>"$OUT/glossy.md"
    view_scene="$scene"
  fi
done

cat "$OUT/bounces.md" >>"$OUT/results.md"
cat "$OUT/glossy.md" >>"$OUT/results.md"
# The glossy colours of a new view, the transferred light given, on one thread.
if [ -n "${view_scene:-}" ]; then
  {
    echo
    "$GLOSSY_VIEW" "$view_scene" "$BANDS" | sed -n '/^Glossy colours/,$p'
  } >>"$OUT/results.md"
fi
cat "$OUT/results.md"
