#!/usr/bin/env bash
# Configures and builds Torvane. Usage: scripts/build.sh [--arch arm64] [build-dir] [cmake args...]
# The program directory is <build-dir>/bin. --arch arm64 cross-builds for
# Debian arm64 (cmake/toolchain-arm64.cmake; scripts/install-deps.sh --arch
# arm64 installs what it needs); a build folder keeps the architecture it was
# first configured for.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=()
if [[ ${1:-} == --arch ]]; then
  [[ ${2:-} == arm64 ]] || { echo "build.sh: only --arch arm64 is known" >&2; exit 2; }
  toolchain=(-DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-arm64.cmake")
  shift 2
fi
build=${1:-$here/build}
shift || true
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${toolchain[@]}" "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
