#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the viewer and the demo need.
# Idempotent: quiet and quick when everything is already there.
#
# Usage: scripts/setup-deps.sh [GROUP...]
# Each GROUP adds the packages of one optional part on top of those:
#   bench   Embree 3, for the benchmark's reference program (bench/run.sh)
set -euo pipefail

PACKAGES=(
  cmake make g++ pkg-config
  lib3ds-dev freeglut3-dev libglu1-mesa-dev libgl1-mesa-dri
  libgtest-dev libgmock-dev
  xvfb xauth xdotool x11-utils imagemagick
  clang-14 libclang-rt-14-dev
  libassimp-dev assimp-testmodels libopenexr-dev libtinygltf-dev libpng-dev libstb-dev
  libjpeg-dev
  libegl-dev libegl-mesa0
  nlohmann-json3-dev nodejs
  # chromium: the web page's tests run it headless, with its software WebGL
  chromium libb64-dev libimath-dev
  slurm-wlm munge zlib1g-dev
)

for group in "$@"; do
  case "$group" in
    bench) PACKAGES+=(libembree-dev) ;;
    *) echo "setup-deps.sh: unknown group: $group (known: bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some builds of nodejs bring npm along; Debian's own has it as a package of its own.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
