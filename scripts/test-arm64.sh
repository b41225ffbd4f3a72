#!/usr/bin/env bash
# Cross-builds Torvane for Debian arm64 and runs its tests under qemu-user:
# the unit and library tests (without the face library's, too slow there),
# the end-to-end tests against the arm64 program, and the package test, which builds both arm64 .debs
# and checks them (build-arm64/package-check/). The ctest entry cross-summary
# says what ran. Installs what is missing first (install-deps.sh --arch arm64).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$here/scripts/install-deps.sh" test --arch arm64

echo "== arm64: cross build"
"$here/scripts/build.sh" --arch arm64 "$here/build-arm64" -DTORVANE_TESTS=ON \
  -DTORVANE_BENCHMARKS=OFF -DTORVANE_REFERENCE_BUILD="$here/build"
# The face library's tests run its networks tens of times slower under the
# emulator (face_tflite_test alone passes 300 s; face_library_test passes in 5 min), too
# slow for CI: they are left out here and run with ctest -R face_ in
# build-arm64 (face_pairs_test then compares every pair's distance with build/'s).
echo "== arm64: tests under qemu-user"
(cd "$here/build-arm64" &&
  ctest --output-on-failure -j "$jobs" -E '^face_')
echo "== arm64: packages (build-arm64/package/)"
(cd "$here/build-arm64" && cpack -G DEB >/dev/null)
for deb in "$here"/build-arm64/package/*_arm64.deb; do
  dpkg-deb -f "$deb" Package Architecture Depends
done
