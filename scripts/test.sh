#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the plain build,
# the fuzz targets (the dispatcher, the INI reader, the access rules), the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer. The arm64 stage
# (scripts/test-arm64.sh) is not run here yet: with it the run took 41 min, over
# CI's 40 (README, arm64).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$here/scripts/install-deps.sh" test

echo "== formatting"
(cd "$here" && git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror)

echo "== build"
# Tests and benchmarks on, also in a build folder that run.sh configured without.
"$here/scripts/build.sh" "$here/build" -DTORVANE_TESTS=ON -DTORVANE_BENCHMARKS=ON
echo "== tests"
(cd "$here/build" && ctest --output-on-failure -j "$jobs")

echo "== fuzz"
"$here/scripts/build.sh" "$here/build-fuzz" -DTORVANE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# fuzz TARGET SEEDS RUNS MAX_LEN: runs a target on a copy of its seed corpus.
fuzz() {
  local corpus
  corpus=$(mktemp -d)
  cp "$here/tests/fuzz/$2"/* "$corpus"/
  echo "-- $1"
  "$here/build-fuzz/bin/$1" -runs="$3" -max_len="$4" "$corpus" >"$corpus.log" 2>&1 ||
    { tail -n 40 "$corpus.log"; exit 1; }
  tail -n 1 "$corpus.log"
  rm -rf "$corpus" "$corpus.log"
}
fuzz dispatcher_fuzz corpus 300000 512
fuzz ini_file_fuzz corpus-ini 100000 1024
fuzz access_rules_fuzz corpus-access 200000 512

echo "== build with sanitizers"
"$here/scripts/build.sh" "$here/build-asan" -DTORVANE_SANITIZE=ON -DTORVANE_TESTS=ON \
  -DTORVANE_BENCHMARKS=OFF
echo "== tests with sanitizers"
(cd "$here/build-asan" && ctest --output-on-failure -j "$jobs")
