#!/usr/bin/env bash
# bench/run.sh: the benchmark, from one command. Builds velucast and the benchmark programs,
# writes scenes of about 1k, 10k, 50k and 200k triangles, runs
#   velucast -nd -nc -s 100 -b 4 -3ds SCENE -hdr PROBE -j N
# on each (one thread up to --single-max triangles, and all cores on every scene), casts the
# same shadow rays through Embree 3, and prints per pass the wall time, the shadow rays, the
# rays per second and the peak memory, with the ratio Velucast / Embree. It also runs the
# interreflected pass (-ib 1 and -ib 3, one thread, up to --single-max triangles) and prints
# its time over the shadowed pass's of the same run, and the peak memory of -ib 3 on all cores.
#
# Usage: bench/run.sh [--build DIR] [--out DIR] [--sizes "1000 10000 50000 200000"]
#                     [--single-max TRIANGLES] [--threads N] [--repeat N]
# --repeat N runs every measurement N times and keeps the fastest, which steadies the figures
# on a machine that is busy with other work. The packages it needs, Embree 3 among them, are
# installed by scripts/setup-deps.sh bench when they are missing. The figures also go to
# OUT/results.md as a Markdown table.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-bench"
OUT="$ROOT/build-bench/scenes"
SIZES="1000 10000 50000 200000"
SINGLE_MAX=50000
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
    --threads) THREADS="$2"; shift 2 ;;
    --repeat) REPEAT="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

bash "$ROOT/scripts/setup-deps.sh" bench

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVELUCAST_BUILD_BENCH=ON \
  -DVELUCAST_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target velucast velucast_bench_scene \
  velucast_embree_reference velucast_bench_run >/dev/null

VELUCAST="$BUILD/src/velucast"
GEN="$BUILD/bench/velucast_bench_scene"
EMBREE="$BUILD/bench/velucast_embree_reference"
CLOCK="$BUILD/bench/velucast_bench_run"
CORES="$(nproc)"
mkdir -p "$OUT"

# value NAME FILE: the value on the line "NAME value".
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
mrays() { awk -v r="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.2f", r / s / 1e6; else print "-" }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.0f", k / 1024 }'; }

# faster A B: the figures file with the smaller value of KEY (file B replaces A if faster).
keep_faster() {
  if [ ! -s "$1" ] || awk -v a="$(value "$3" "$1")" -v b="$(value "$3" "$2")" 'BEGIN { exit !(b < a) }'; then
    mv "$2" "$1"
  else
    rm -f "$2"
  fi
}

# run_velucast SCENE THREADS TAG: runs the program once; $OUT/TAG.clock keeps the figures of
# the run with the fastest transfer passes so far, $OUT/TAG.log its output.
run_velucast() {
  "$CLOCK" "$OUT/$3.log" -- "$VELUCAST" -nd -nc -s "$SAMPLES" -b "$BANDS" -3ds "$1" \
    -hdr "$OUT/probe.hdr" -j "$2" >"$OUT/$3.try"
  if [ "$(value status "$OUT/$3.try")" != 0 ]; then
    echo "velucast failed on $1 (log: $OUT/$3.log)" >&2
    exit 1
  fi
  awk '{ print } $1 == "unshadowed_seconds" { u = $2 } $1 == "shadowed_seconds" { s = $2 }
       END { print "passes_seconds", u + s }' "$OUT/$3.try" >"$OUT/$3.next"
  rm -f "$OUT/$3.try"
  keep_faster "$OUT/$3.clock" "$OUT/$3.next" passes_seconds
}

# run_bounces SCENE THREADS BOUNCES TAG: runs the program once with -ib BOUNCES; $OUT/TAG.clock
# keeps the figures of the run with the fastest interreflected pass so far.
run_bounces() {
  "$CLOCK" "$OUT/$4.log" -- "$VELUCAST" -nd -nc -s "$SAMPLES" -b "$BANDS" -3ds "$1" \
    -hdr "$OUT/probe.hdr" -j "$2" -ib "$3" >"$OUT/$4.next"
  if [ "$(value status "$OUT/$4.next")" != 0 ]; then
    echo "velucast -ib $3 failed on $1 (log: $OUT/$4.log)" >&2
    exit 1
  fi
  keep_faster "$OUT/$4.clock" "$OUT/$4.next" interreflected_seconds
}

# run_embree SCENE SIZE: runs the reference once; $OUT/embree_SIZE.txt keeps the fastest.
run_embree() {
  "$EMBREE" "$1" "$SAMPLES" "$BANDS" >"$OUT/embree_$2.next"
  keep_faster "$OUT/embree_$2.txt" "$OUT/embree_$2.next" seconds
}

ROWS=()
for size in $SIZES; do
  scene="$OUT/scene_$size.3ds"
  "$GEN" "$size" "$scene" "$OUT/probe.hdr" >/dev/null
  echo "== scene of $size triangles" >&2
  rm -f "$OUT/embree_$size.txt" "$OUT/single_$size.clock" "$OUT/multi_$size.clock" \
    "$OUT/bounce1_$size.clock" "$OUT/bounce3_$size.clock" "$OUT/multi_bounce3_$size.clock"
  # Each round runs everything once, so that a busy spell on the machine touches all of them.
  for _ in $(seq "$REPEAT"); do
    run_embree "$scene" "$size"
    if [ "$size" -le "$SINGLE_MAX" ]; then
      run_velucast "$scene" 1 "single_$size"
      cp "$scene"_"$BANDS".dushc "$OUT/single_$size.dushc"
      cp "$scene"_"$BANDS".dsshc "$OUT/single_$size.dsshc"
    fi
    run_velucast "$scene" "$THREADS" "multi_$size"
    if [ "$size" -le "$SINGLE_MAX" ]; then
      run_bounces "$scene" 1 1 "bounce1_$size"
      run_bounces "$scene" 1 3 "bounce3_$size"
    fi
    run_bounces "$scene" "$THREADS" 3 "multi_bounce3_$size"
  done
  tris=$(value triangles "$OUT/embree_$size.txt")
  pairs=$(value pairs "$OUT/embree_$size.txt")
  rays=$(value rays "$OUT/embree_$size.txt")
  embree_s=$(value seconds "$OUT/embree_$size.txt")
  echo "   Embree: $rays rays in ${embree_s} s" >&2

  single_u="-"; single_s="-"; single_mem="-"; single_rate="-"; vs_embree="-"; both_vs="-"
  if [ "$size" -le "$SINGLE_MAX" ]; then
    f="$OUT/single_$size.clock"
    single_u=$(value unshadowed_seconds "$f")
    single_s=$(value shadowed_seconds "$f")
    single_mem=$(mib "$(value peak_kib "$f")")
    single_rate=$(mrays "$rays" "$single_s")
    vs_embree=$(ratio "$single_s" "$embree_s")
    both_vs=$(ratio "$(awk -v a="$single_u" -v b="$single_s" 'BEGIN { print a + b }')" "$embree_s")
    echo "   -j 1: unshadowed $single_u s, shadowed $single_s s" >&2
  fi

  f="$OUT/multi_$size.clock"
  multi_u=$(value unshadowed_seconds "$f")
  multi_s=$(value shadowed_seconds "$f")
  multi_mem=$(mib "$(value peak_kib "$f")")
  multi_rate=$(mrays "$rays" "$multi_s")
  speedup="-"; same="-"
  if [ "$single_s" != "-" ]; then
    speedup=$(ratio "$(awk -v a="$single_u" -v b="$single_s" 'BEGIN { print a + b }')" \
      "$(awk -v a="$multi_u" -v b="$multi_s" 'BEGIN { print a + b }')")
    same="no"
    if cmp -s "$scene"_"$BANDS".dushc "$OUT/single_$size.dushc" &&
       cmp -s "$scene"_"$BANDS".dsshc "$OUT/single_$size.dsshc" &&
       cmp -s "$OUT/single_$size.log" "$OUT/multi_$size.log"; then
      same="yes"
    fi
  fi
  echo "   -j $THREADS: unshadowed $multi_u s, shadowed $multi_s s" >&2

  # Each bounce count over the shadowed pass of its own run, so that both see the same machine.
  bounce1="-"; bounce3="-"
  if [ "$size" -le "$SINGLE_MAX" ]; then
    f="$OUT/bounce1_$size.clock"
    bounce1=$(ratio "$(value interreflected_seconds "$f")" "$(value shadowed_seconds "$f")")
    f="$OUT/bounce3_$size.clock"
    bounce3=$(ratio "$(value interreflected_seconds "$f")" "$(value shadowed_seconds "$f")")
    echo "   -j 1 interreflected / shadowed: 1 bounce $bounce1, 3 bounces $bounce3" >&2
  fi
  bounce3_mem=$(mib "$(value peak_kib "$OUT/multi_bounce3_$size.clock")")
  echo "   -j $THREADS -ib 3: peak $bounce3_mem MiB" >&2

  ROWS+=("| $tris | $pairs | $(awk -v r="$rays" 'BEGIN { printf "%.1f", r / 1e6 }') | ${embree_s} | $single_u | $single_s | $single_rate | $vs_embree | $both_vs | $single_mem | $multi_u | $multi_s | $multi_rate | $speedup | $multi_mem | $same | $bounce1 | $bounce3 | $bounce3_mem |")
done

{
  echo "Velucast -nd -nc -s $SAMPLES -b $BANDS; $CORES cores; -j $THREADS for the parallel columns; fastest of $REPEAT run(s)."
  echo "Times in seconds; rays = shadow rays of the shadowed pass (millions); peak memory in MiB."
  echo
  echo "| triangles | (vertex, colour) pairs | rays (M) | Embree s | -j 1 unshadowed s | -j 1 shadowed s | -j 1 Mrays/s | shadowed / Embree | both / Embree | -j 1 peak MiB | -j $THREADS unshadowed s | -j $THREADS shadowed s | -j $THREADS Mrays/s | speed-up | -j $THREADS peak MiB | same output | -j 1 interreflected, 1 bounce / shadowed | -j 1 interreflected, 3 bounces / shadowed | -j $THREADS -ib 3 peak MiB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  for row in "${ROWS[@]}"; do echo "$row"; done
} | tee "$OUT/results.md"
