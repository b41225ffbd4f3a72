#!/usr/bin/env bash
# Runs the browser tests: Debian's Chromium driven by playwright-core, against
# the program in <build-dir>/bin. Usage: tests/browser/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export TORVANE_BUILD_DIR=$(cd "${1:-$here/../../build}" && pwd)
export TORVANE_BROWSER_ARTIFACTS=${TORVANE_BROWSER_ARTIFACTS:-$TORVANE_BUILD_DIR/browser-artifacts}
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
cd "$here"
# The pinned playwright-core, installed again only when the lock file changed.
if ! cmp -s package-lock.json node_modules/.package-lock.json 2>/dev/null &&
   ! [[ -f node_modules/.torvane-lock && $(cat node_modules/.torvane-lock) == $(sha256sum <package-lock.json) ]]; then
  npm ci --ignore-scripts --no-audit --no-fund >/dev/null
  sha256sum <package-lock.json >node_modules/.torvane-lock
fi
rm -rf "$TORVANE_BROWSER_ARTIFACTS"
mkdir -p "$TORVANE_BROWSER_ARTIFACTS"
status=0
for suite in tests/*.test.mjs; do
  node --test "$suite" || status=1
done
echo "screenshots: $TORVANE_BROWSER_ARTIFACTS"
exit $status
