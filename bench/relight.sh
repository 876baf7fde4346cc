#!/usr/bin/env bash
# bench/relight.sh: what turning the light costs the viewer on the benchmark scene of about
# 200k triangles (the one bench/run.sh writes): the colours of every vertex computed again at
# 4 bands, on one thread and on all cores, and the shadowed mode's display list compiled again
# from them, off screen. Prints the figures; asserts nothing about them.
#
# Usage: bench/relight.sh [--build DIR] [--out DIR] [--size TRIANGLES] [--bands N] [--rounds N]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/common.sh"
BUILD="$ROOT/build-bench"
OUT="$ROOT/build-bench/scenes"
SIZE=200000
BANDS=4
ROUNDS=20

while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --out) OUT="$2"; shift 2 ;;
    --size) SIZE="$2"; shift 2 ;;
    --bands) BANDS="$2"; shift 2 ;;
    --rounds) ROUNDS="$2"; shift 2 ;;
    -h|--help) print_help "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

build_bench "$BUILD" velucast_bench_scene velucast_bench_relight
mkdir -p "$OUT"
scene="$OUT/scene_$SIZE.3ds"
[ -s "$scene" ] || "$BUILD/bench/velucast_bench_scene" "$SIZE" "$scene" "$OUT/probe.hdr" >/dev/null
"$BUILD/bench/velucast_bench_relight" "$scene" "$BANDS" "$ROUNDS" | grep -E '^[a-z_0-9]+ ' | tee "$OUT/relight.txt"
