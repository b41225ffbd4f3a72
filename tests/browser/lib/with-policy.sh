#!/usr/bin/env bash
# Runs a command with a machine-wide Chromium policy that exists only in a
# private mount namespace: a tmpfs hides /etc/chromium for the command alone,
# the host's files are untouched. Needs root (unshare --mount).
# Usage: with-policy.sh <policy json> <command...>
set -euo pipefail
policy=$1
shift
exec unshare --mount --propagation private bash -c '
  set -euo pipefail
  saved=$(mktemp -d)
  cp -a /etc/chromium/. "$saved"/ 2>/dev/null || true
  mount -t tmpfs -o mode=755 torvane-policy /etc/chromium
  cp -a "$saved"/. /etc/chromium/
  rm -rf "$saved"
  mkdir -p /etc/chromium/policies/managed
  printf "%s\n" "$1" >/etc/chromium/policies/managed/torvane-test.json
  shift
  exec "$@"
' with-policy "$policy" "$@"
