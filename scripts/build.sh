#!/usr/bin/env bash
# Configures and builds Torvane. Usage: scripts/build.sh [build-dir] [cmake args...]
# The program directory is <build-dir>/bin.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
shift || true
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
