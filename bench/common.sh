# bench/common.sh: what the benchmark scripts share; sourced by them, with ROOT set to the
# source tree.
# shellcheck shell=bash

# print_help SCRIPT: the script's opening comment, from its second line to its last "#" line,
# without the "# ".
print_help() {
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1"
}

# build_bench BUILD TARGET...: installs the benchmark's packages where they are missing, then
# builds the targets in a release tree at BUILD with the benchmark programs and without tests.
build_bench() {
  local build="$1"
  shift
  bash "$ROOT/scripts/setup-deps.sh" bench
  cmake -S "$ROOT" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELUCAST_BUILD_BENCH=ON \
    -DVELUCAST_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target "$@" >/dev/null
}
