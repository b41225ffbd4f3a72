#!/usr/bin/env bash
# Installs what is missing, builds, and runs Torvane from build/bin on its
# virtual devices (port 39830 from the default conf.ini).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" "$here/build"
echo "the demo page: http://127.0.0.1:39830/ (with the port of build/bin/conf.ini)"
exec "$here/build/bin/torvane"
