#!/usr/bin/env bash
# Cross-builds Torvane for Debian arm64 into build-arm64/ and runs its tests
# under qemu-user. Usage: scripts/test-arm64.sh [--all]
#   (no option)  the selection meant for CI after the amd64 suite: every
#                ctest entry of the cross build but those labelled by-hand
#                (too slow under the emulator): the unit and library tests,
#                the end-to-end protocol tests against the arm64 program, the
#                package test (both arm64 .debs built and checked) and
#                cross-summary, which says what ran
#   --all        every entry, the by-hand ones too: the face library's tests
#                (face_pairs_test compares every pair's distance with those of
#                the amd64 build in build/, which its face_pairs_test wrote)
#                and dc_reader_virtual_card
# Leaves both .debs in build-arm64/package/. Installs what is missing first
# (install-deps.sh --arch arm64).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
selection=(-LE by-hand)
case ${1:-} in
  "") ;;
  --all) selection=() ;;
  *) echo "usage: test-arm64.sh [--all]" >&2; exit 2 ;;
esac

"$here/scripts/install-deps.sh" test --arch arm64

echo "== arm64: cross build"
"$here/scripts/build.sh" --arch arm64 "$here/build-arm64" -DTORVANE_TESTS=ON \
  -DTORVANE_BENCHMARKS=OFF -DTORVANE_REFERENCE_BUILD="$here/build"
echo "== arm64: tests under qemu-user"
(cd "$here/build-arm64" && ctest --output-on-failure -j "$jobs" "${selection[@]}")
echo "== arm64: packages (build-arm64/package/)"
(cd "$here/build-arm64" && cpack -G DEB >/dev/null)
for deb in "$here"/build-arm64/package/*_arm64.deb; do
  dpkg-deb -f "$deb" Package Architecture Depends
done
