#!/usr/bin/env bash
# Runs the main job on the bundled sample: the precomputation twice (the second run reads the
# transfer caches the first one wrote), the same sky as a latitude-longitude map, the same
# scene read from glTF, then a run that draws the four render modes off screen into PNG files
# (with the glossy transfer, -gt, a fifth through the second camera) and exports the relit scene
# to glTF and to a web page that relights it in a browser, which needs no display, and two
# pictures of the sample with its sun turned (--render-light-rotation). With a usable display
# the viewer then opens for you.
#
#   scripts/demo.sh [build-dir]        (make demo calls it with the build directory)
#
# VELUCAST_DEMO_HEADLESS=1 leaves the viewer closed even when a display is available.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
VELUCAST="$BUILD/src/velucast"
SCENE="$BUILD/data/sample.3ds"
GLTF="$BUILD/data/sample.gltf"
PROBE="$BUILD/data/sample.hdr"
LATLONG_PROBE="$BUILD/data/sample_latlong.hdr"
OUT="$BUILD/demo"
# The program's defaults, 4 bands and 100 x 100 directions per vertex: soft shadows without
# visible noise, in under a minute on a current machine.
BANDS=4
# One bounce of light between the surfaces, for the fourth render mode.
BOUNCES=1
ARGS=(-3ds "$SCENE" -hdr "$PROBE" -ib "$BOUNCES")
MODES=(default unshadowed shadowed interreflected)

say() { printf '\n== %s\n' "$*"; }
fail() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

for f in "$VELUCAST" "$SCENE" "$GLTF" "$PROBE" "$LATLONG_PROBE"; do
    [ -e "$f" ] || fail "$f is missing; build first (make build)"
done
mkdir -p "$OUT"

say "Precomputation on the sample, computing the transfer (caches removed first)"
rm -f "$SCENE"_*.dushc "$SCENE"_*.dsshc "$SCENE"_*.dishc "$SCENE"_*.dgshc
start=$(date +%s)
"$VELUCAST" -nd "${ARGS[@]}" || fail "the precomputation failed (status $?)"
first=$(( $(date +%s) - start ))

say "The same run again: the transfer now comes from the caches"
start=$(date +%s)
second_log="$OUT/second-run.txt"
"$VELUCAST" -nd "${ARGS[@]}" | tee "$second_log" || fail "the second run failed"
second=$(( $(date +%s) - start ))
grep -q "Reading SH Coeffs" "$second_log" || fail "the second run did not read the caches"
printf '\n first run %ds (computed), second run %ds (read from the caches)\n' "$first" "$second"
for cache in "$SCENE"_"$BANDS".dushc "$SCENE"_"$BANDS".dsshc "$SCENE"_"$BANDS"_"$BOUNCES".dishc; do
    [ -s "$cache" ] || fail "the cache $cache was not written"
    printf '   %s, %d bytes\n' "$cache" "$(stat -c %s "$cache")"
done

say "The same sky as a latitude-longitude map (-pl latlong); the transfer again from the caches"
angular_log="$OUT/angular-light.txt"
latlong_log="$OUT/latlong-light.txt"
"$VELUCAST" -nd -v "${ARGS[@]}" >"$angular_log" || fail "the angular-map run failed"
"$VELUCAST" -nd -v -pl latlong -3ds "$SCENE" -hdr "$LATLONG_PROBE" >"$latlong_log" ||
    fail "the latitude-longitude run failed (see $latlong_log)"
grep -q "Reading SH Coeffs" "$latlong_log" || fail "the latitude-longitude run did not read the caches"
printf '   %-4s %-38s %s\n' "" "angular map" "latitude-longitude map"
paste -d'|' <(grep "SH Coefficient #[0-3]:" "$angular_log" | sed 's/^ SH Coefficient #\([0-9]*\): /\1|/') \
    <(grep "SH Coefficient #[0-3]:" "$latlong_log" | sed 's/.*: //') |
    awk -F'|' '{ printf "   #%-3s %-38s %s\n", $1, $2, $3 }'

say "The same scene written as glTF: another reader, the same transfer"
# The build wrote the sample again as glTF (y-up, with the 3DS import's normals and colours); its
# caches must equal the 3DS file's byte for byte. All cores, since the thread count changes
# nothing in the results.
rm -f "$GLTF"_*.dushc "$GLTF"_*.dsshc
"$VELUCAST" -nd -j 0 -3ds "$GLTF" -hdr "$PROBE" | grep -E "Loading|loaded|failed" ||
    fail "the glTF run failed"
for ext in dushc dsshc; do
    cmp -s "$SCENE"_"$BANDS".$ext "$GLTF"_"$BANDS".$ext ||
        fail "the glTF sample's .$ext cache differs from the 3DS sample's"
done
printf ' %s_%d.dushc and .dsshc equal the 3DS sample'"'"'s caches\n' "$GLTF" "$BANDS"

say "Pictures of the five render modes, drawn off screen, and the lighting exported to glTF and a web page"
pictures=()
for mode in "${MODES[@]}"; do
    pictures+=(--render-mode "$mode" --render "$OUT/velucast-$mode.png")
done
# The glossy highlights through the second camera, where the ring's is seen cut by the ring's
# own shadow of the sky.
pictures+=(-gt --render-mode glossy --render-camera 1 --render "$OUT/velucast-glossy.png")
"$VELUCAST" -nd "${ARGS[@]}" "${pictures[@]}" --export "$OUT/sample.glb" \
    --export-html "$OUT/sample.html" >"$OUT/render-run.txt" ||
    fail "the renders or the export failed (see $OUT/render-run.txt)"
grep -E '^ (Rendered|Exported) ' "$OUT/render-run.txt"
for mode in "${MODES[@]}" glossy; do
    [ -s "$OUT/velucast-$mode.png" ] || fail "$OUT/velucast-$mode.png was not written"
done
printf '   %s, %d bytes\n' "$OUT/sample.glb" "$(stat -c %s "$OUT/sample.glb")"
printf '   %s, %d bytes: open it in a browser, h for its keys\n' "$OUT/sample.html" \
    "$(stat -c %s "$OUT/sample.html")"

say "The shadowed mode with the light turned about the vertical, 0 and 120 degrees of yaw"
# The transfer is read from the caches: turning the light recomputes nothing but the colours.
"$VELUCAST" -nd "${ARGS[@]}" --render-mode shadowed \
    --render-light-rotation 0 --render "$OUT/velucast-light-yaw0.png" \
    --render-light-rotation 120 --render "$OUT/velucast-light-yaw120.png" >"$OUT/light-run.txt" ||
    fail "the turned-light renders failed (see $OUT/light-run.txt)"
grep -E '^ Rendered ' "$OUT/light-run.txt"
for yaw in 0 120; do
    [ -s "$OUT/velucast-light-yaw$yaw.png" ] || fail "$OUT/velucast-light-yaw$yaw.png was not written"
done

if [ "${VELUCAST_DEMO_HEADLESS:-0}" != 1 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    say "Opening the viewer on $DISPLAY"
    cat <<'EOF'
 d / D   next / previous render mode (OpenGL lighting, SH unshadowed, SH shadowed,
         SH interreflected; SH glossy, whose highlights follow the eye, with -gt)
 < / >   previous / next camera        left drag: turn    right click or a: spin
 y       filled / lines / points       b: capture to a BMP file      q: quit
 l / L   turn the light by 15 degrees   k / K: tilt it    o: back    middle drag: turn it
EOF
    rm -f "$OUT"/Velucast[0-9]*.bmp
    (cd "$OUT" && "$VELUCAST" "${ARGS[@]}" -gt)
    for bmp in "$OUT"/Velucast[0-9]*.bmp; do
        [ -e "$bmp" ] && convert "$bmp" -strip "${bmp%.bmp}.png" && echo " picture: ${bmp%.bmp}.png"
    done
fi
exit 0
