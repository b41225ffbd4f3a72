#!/usr/bin/env bash
# Installs what is missing of what Torvane needs, quiet and quick when
# everything is there already:
#   install-deps.sh run    what building and running need: the Debian packages
#                          of deps/debian-packages.txt, then the npm packages
#                          pinned by deps/npm/package-lock.json (the face
#                          comparison network's weights) into deps/npm/node_modules,
#                          from where the build copies them
#   install-deps.sh test   the same, and the tests' tools:
#                          deps/debian-test-packages.txt (the default), and the
#                          driver lab's kernel, busybox and udev of
#                          deps/lab-packages.txt, downloaded at their pinned
#                          versions and unpacked (not installed) into
#                          $TORVANE_LAB_CACHE (default /var/cache/torvane-lab)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lists=("$here/deps/debian-packages.txt")
case ${1:-test} in
  run) ;;
  test) lists+=("$here/deps/debian-test-packages.txt") ;;
  *) echo "usage: install-deps.sh [run|test]" >&2; exit 2 ;;
esac
mapfile -t wanted < <(cat "${lists[@]}" | grep -v -E '^\s*(#|$)')
# What installed packages provide counts as installed (a nodejs that
# provides npm, for instance).
provided=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Provides}\n' 2>/dev/null |
  awk '$1 == "ii" { $1 = ""; print }' | sed -E 's/\([^)]*\)//g; s/,/ /g' | tr '\n' ' ') "
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" || "$provided" == *" $pkg "* ]] || missing+=("$pkg")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The pinned npm packages, fetched again only when the lock file changed. No
# package scripts run: only their files are used.
npm_dir="$here/deps/npm"
if ! [[ -f "$npm_dir/node_modules/.torvane-lock" &&
  $(cat "$npm_dir/node_modules/.torvane-lock") == $(sha256sum <"$npm_dir/package-lock.json") ]]; then
  echo "installing npm packages of deps/npm"
  (cd "$npm_dir" && npm ci --ignore-scripts --omit=dev --no-audit --no-fund >/dev/null)
  sha256sum <"$npm_dir/package-lock.json" >"$npm_dir/node_modules/.torvane-lock"
fi

# The driver lab's packages (tests/lab): each downloaded once at its pinned
# version with apt-get download (which checks it against the archive's signed
# index) and unpacked into a folder of its own.
if [[ ${1:-test} == test ]]; then
  lab_cache=${TORVANE_LAB_CACHE:-/var/cache/torvane-lab}
  mkdir -p "$lab_cache"
  while read -r spec; do
    unpacked="$lab_cache/${spec//[:=]/_}"
    [[ -d $unpacked ]] && continue
    echo "downloading $spec for the driver lab"
    download=$(mktemp -d)
    chmod 755 "$download"   # apt's own user writes there
    rm -rf "$unpacked.partial"
    # A version the archive no longer has fails only the lab (which says so),
    # not the installation: deps/lab-packages.txt then needs the new version.
    if ! (cd "$download" && apt-get download -q "$spec" >/dev/null 2>&1) &&
      ! { apt-get update -qq && (cd "$download" && apt-get download -q "$spec" >/dev/null); }; then
      echo "warning: cannot download $spec for the driver lab" >&2
      rm -rf "$download"
      continue
    fi
    dpkg-deb -x "$download"/*.deb "$unpacked.partial"
    mv "$unpacked.partial" "$unpacked"
    rm -rf "$download"
  done < <(grep -v -E '^\s*(#|$)' "$here/deps/lab-packages.txt")
fi
