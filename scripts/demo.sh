#!/usr/bin/env bash
# Runs the main job on the bundled sample (filled in once the sample scene and probe exist).
set -euo pipefail
BUILD=${1:-build}
"$BUILD/src/velucast" -? || true
