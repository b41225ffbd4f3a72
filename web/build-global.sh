#!/bin/sh
# Bundles torvane.js and its modules into one classic script that defines window.Torvane, for
# pages that cannot load ES modules. Run by the build (with Debian's esbuild,
# ESBUILD=path) and by `npm pack` in this folder, which uses the esbuild this
# package pins as a dev dependency (`npm ci` here first), never one on PATH.
# Usage: build-global.sh <out>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
esbuild=${ESBUILD:-$here/node_modules/.bin/esbuild}
if ! [ -x "$esbuild" ]; then
  echo "build-global.sh: $esbuild not found: run \`npm ci\` in $here first (esbuild is a pinned dev dependency), or set ESBUILD" >&2
  exit 1
fi
version=$(sed -n "s/^export const VERSION = '\(.*\)';$/\1/p" "$here/torvane-commands.js")
exec "$esbuild" "$here/torvane.js" --bundle --format=iife --global-name=Torvane \
  --target=es2020 --log-level=warning \
  "--banner:js=/* Torvane $version: the JavaScript client as a classic script, window.Torvane */" \
  --define:import.meta.url=TORVANE_SCRIPT_URL "--inject:$here/global-script-url.js" \
  "--outfile=$1"
