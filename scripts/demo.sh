#!/usr/bin/env bash
# Runs the main job on the bundled sample: the precomputation twice (the second run reads the
# transfer caches the first one wrote), then the viewer. With a usable display the viewer opens
# for you; without one (a server, CI) it runs on a private virtual X server, the four render
# modes are captured through the viewer's own capture key and converted to PNG.
#
#   scripts/demo.sh [build-dir]        (make demo calls it with the build directory)
#
# VELUCAST_DEMO_HEADLESS=1 takes the virtual-server path even when a display is available.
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
# Capture "b", next mode "d", ...: default, unshadowed, shadowed, interreflected.
MODES=(default unshadowed shadowed interreflected)

say() { printf '\n== %s\n' "$*"; }
fail() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

for f in "$VELUCAST" "$SCENE" "$GLTF" "$PROBE" "$LATLONG_PROBE"; do
    [ -e "$f" ] || fail "$f is missing; build first (make build)"
done
mkdir -p "$OUT"

say "Precomputation on the sample, computing the transfer (caches removed first)"
rm -f "$SCENE"_*.dushc "$SCENE"_*.dsshc "$SCENE"_*.dishc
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

rm -f "$OUT"/Velucast[0-9]*.bmp

if [ "${VELUCAST_DEMO_HEADLESS:-0}" != 1 ] && [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    say "Opening the viewer on $DISPLAY"
    cat <<'EOF'
 d / D   next / previous render mode (OpenGL lighting, SH unshadowed, SH shadowed,
         SH interreflected)
 < / >   previous / next camera        left drag: turn    right click or a: spin
 y       filled / lines / points       b: capture to a BMP file      q: quit
EOF
    (cd "$OUT" && "$VELUCAST" "${ARGS[@]}")
    for bmp in "$OUT"/Velucast[0-9]*.bmp; do
        [ -e "$bmp" ] && convert "$bmp" -strip "${bmp%.bmp}.png" && echo " picture: ${bmp%.bmp}.png"
    done
    exit 0
fi

say "No display: running the viewer on a virtual X server and capturing the render modes"
XVFB_PID=""
VIEWER_PID=""
cleanup() {
    [ -n "$VIEWER_PID" ] && kill "$VIEWER_PID" 2>/dev/null || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null || true
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to the given descriptor.
display_file="$OUT/xvfb-display"
: >"$display_file"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" 2>"$OUT/xvfb.log" &
XVFB_PID=$!
for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    kill -0 "$XVFB_PID" 2>/dev/null || fail "Xvfb did not start (see $OUT/xvfb.log)"
    sleep 0.1
done
[ -s "$display_file" ] || fail "Xvfb did not report a display"
export DISPLAY=":$(tr -d '[:space:]' <"$display_file")"
unset XAUTHORITY

viewer_log="$OUT/viewer.txt"
(cd "$OUT" && exec "$VELUCAST" -v "${ARGS[@]}") >"$viewer_log" 2>&1 &
VIEWER_PID=$!

window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Velucast$' | head -n 1) ||
    fail "the viewer window did not appear (see $viewer_log)"
# Without a window manager nothing gives the window the keyboard; the keys below are sent as
# real (XTEST) key presses, which reach the window that has the input focus.
xdotool windowfocus --sync "$window"
sleep 2  # the first frame
for key in b d b d b d b; do
    xdotool key --clearmodifiers "$key"
    sleep 1.5  # redraw after a mode change; the capture writes its file before the next key
done
xdotool key --clearmodifiers q
for _ in $(seq 100); do
    kill -0 "$VIEWER_PID" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$VIEWER_PID" 2>/dev/null; then
    fail "the viewer did not quit on the q key (see $viewer_log)"
fi
wait "$VIEWER_PID" || fail "the viewer ended with status $? (see $viewer_log)"
VIEWER_PID=""
sed 's/^/   /' "$viewer_log"

say "Pictures of the four render modes"
for i in 0 1 2 3; do
    bmp=$(printf '%s/Velucast%04d.bmp' "$OUT" "$i")
    png="$OUT/velucast-${MODES[$i]}.png"
    [ -s "$bmp" ] || fail "$bmp was not captured (see $viewer_log)"
    convert "$bmp" -strip "$png"  # no time stamps: the same picture gives the same file
    printf ' %-14s %s\n' "${MODES[$i]}" "$png"
done
exit 0
