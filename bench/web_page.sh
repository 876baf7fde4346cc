#!/usr/bin/env bash
# bench/web_page.sh: the size of the web page that -eh writes and how long it takes to show.
# Writes the benchmark scene of about 200k triangles (the generator of bench/run.sh), bakes it
# at 4 bands and 100 x 100 samples with and without one bounce (-ib 1) into a page each, and
# prints each page's size and the time from opening it to its first frame in headless
# Chromium (the page's own clock, from the start of the navigation to the end of the first
# frame drawn; the best of --repeat openings), at the default 800 x 600 canvas.
#
# Usage: bench/web_page.sh [--build DIR] [--out DIR] [--triangles N] [--repeat N] [--threads N]
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
source "$ROOT/bench/common.sh"
BUILD="$ROOT/build-bench"
OUT="$ROOT/build-bench/web"
TRIANGLES=200000
REPEAT=3
THREADS=0

while [ $# -gt 0 ]; do
  case "$1" in
    --build) BUILD="$2"; shift 2 ;;
    --out) OUT="$2"; shift 2 ;;
    --triangles) TRIANGLES="$2"; shift 2 ;;
    --repeat) REPEAT="$2"; shift 2 ;;
    --threads) THREADS="$2"; shift 2 ;;
    -h|--help) print_help "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

build_bench "$BUILD" velucast velucast_bench_scene
VELUCAST="$BUILD/src/velucast"
CHROMIUM="${VELUCAST_CHROMIUM:-$(command -v chromium || command -v chromium-browser)}"
mkdir -p "$OUT"

scene="$OUT/scene_$TRIANGLES.3ds"
"$BUILD/bench/velucast_bench_scene" "$TRIANGLES" "$scene" "$OUT/probe.hdr" >/dev/null
echo '[{"open": ""}, {"eval": "velucast.firstFrameMs"}]' >"$OUT/first-frame.json"

echo "| triangles | bounces | page size (MB) | first frame (ms) |"
echo "|---|---|---|---|"
for bounces in 0 1; do
  page="$OUT/scene_${TRIANGLES}_ib$bounces.html"
  "$VELUCAST" -nd -s 100 -b 4 -j "$THREADS" -ib "$bounces" -3ds "$scene" -hdr "$OUT/probe.hdr" \
    -eh "$page" >"$OUT/bake_ib$bounces.txt"
  best=""
  for _ in $(seq "$REPEAT"); do
    ms=$(node "$ROOT/tests/web/drive_page.js" "$CHROMIUM" "$page" 800 600 "$OUT/first-frame.json" |
      node -e 'let s = ""; process.stdin.on("data", (d) => (s += d)).on("end", () => console.log(JSON.parse(s).values[0]))')
    best=$(awk -v a="$best" -v b="$ms" 'BEGIN { print (a == "" || b < a) ? b : a }')
  done
  size=$(stat -c %s "$page")
  printf '| %d | %d | %.1f | %.0f |\n' "$TRIANGLES" "$bounces" "$(awk -v s="$size" 'BEGIN { print s / 1e6 }')" "$best"
done
