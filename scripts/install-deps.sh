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
#   ... --arch arm64       also what the arm64 cross build needs (scripts/build.sh
#                          --arch arm64): Debian's arm64 architecture added to dpkg,
#                          the cross compiler and qemu-user (deps/debian-cross-packages.txt),
#                          the :arm64 packages of deps/debian-arm64-packages.txt beside
#                          the build machine's own, and unpacked into deps/arm64/root
#                          the few of deps/debian-arm64-unpacked.txt that cannot be
#                          installed beside them
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deps=$here/deps
lists=("$deps/debian-packages.txt")
mode=test
arch=
while (($#)); do
  case $1 in
    run | test) mode=$1 ;;
    --arch)
      [[ ${2:-} == arm64 ]] || { echo "install-deps.sh: only --arch arm64 is known" >&2; exit 2; }
      arch=$2
      shift
      ;;
    *) echo "usage: install-deps.sh [run|test] [--arch arm64]" >&2; exit 2 ;;
  esac
  shift
done
[[ $mode == test ]] && lists+=("$deps/debian-test-packages.txt")

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=600)
native=$(dpkg --print-architecture)

# The names in FILEs, each with SUFFIX (":arm64" or nothing).
read_list() {
  local suffix=$1
  shift
  cat "$@" | grep -v -E '^\s*(#|$)' | sed "s/\$/$suffix/"
}

# Installs those of the named packages that are missing. A package of the
# build machine's architecture (or of all) counts under its bare name, another
# architecture's as name:arch; what installed packages provide counts as
# installed (a nodejs that provides npm, for instance).
install_missing() {
  local installed pkg missing=()
  installed=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Architecture} ${Provides}\n' 2>/dev/null |
    awk -v native="$native" '$1 == "ii" {
      name = ($3 == native || $3 == "all") ? $2 : $2 ":" $3
      $1 = $2 = $3 = ""; print name, $0 }' |
    sed -E 's/\([^)]*\)//g; s/,/ /g' | tr '\n' ' ') "
  for pkg in "$@"; do
    [[ "$installed" == *" $pkg "* ]] || missing+=("$pkg")
  done
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Unpacks the :arm64 packages of deps/debian-arm64-unpacked.txt into ROOT
# (again only when their versions change). Their links to the libraries point
# to the runtime libraries installed for arm64, and their pkg-config files
# to ROOT.
unpack_arm64() {
  local root=$1 pkgs versions download
  mapfile -t pkgs < <(read_list ":arm64" "$deps/debian-arm64-unpacked.txt")
  versions=$(apt-cache show --no-all-versions "${pkgs[@]}" | sed -n 's/^Version: //p' | paste -sd' ')
  [[ -f $root/.versions && $(cat "$root/.versions") == "${pkgs[*]} $versions" ]] && return 0
  echo "unpacking into $root: ${pkgs[*]}"
  download=$(mktemp -d)
  chown _apt "$download" 2>/dev/null || chmod 777 "$download"
  (cd "$download" && "${apt[@]}" download -qq "${pkgs[@]}" >/dev/null)
  rm -rf "$root"
  mkdir -p "$root"
  for deb in "$download"/*.deb; do dpkg-deb -x "$deb" "$root"; done
  rm -rf "$download"
  local link target
  while IFS= read -r link; do
    target=$(readlink "$link")
    [[ $target == /* ]] || ln -sfn "$(dirname "${link#"$root"}")/$target" "$link"
  done < <(find "$root" -xtype l)
  sed -i "s|^prefix=/usr\$|prefix=$root/usr|" "$root"/usr/lib/aarch64-linux-gnu/pkgconfig/*.pc
  echo "${pkgs[*]} $versions" >"$root/.versions"
}

mapfile -t wanted < <(read_list "" "${lists[@]}")
install_missing "${wanted[@]}"

if [[ $arch == arm64 ]]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "adding the arm64 architecture to dpkg"
    dpkg --add-architecture arm64
    "${apt[@]}" update -qq
  fi
  mapfile -t wanted < <(read_list "" "$deps/debian-cross-packages.txt"
    read_list ":arm64" "$deps/debian-arm64-packages.txt")
  install_missing "${wanted[@]}"
  unpack_arm64 "$deps/arm64/root"
fi

# The pinned npm packages, fetched again only when the lock file changed. No
# package scripts run: only their files are used.
npm_dir="$deps/npm"
if ! [[ -f "$npm_dir/node_modules/.torvane-lock" &&
  $(cat "$npm_dir/node_modules/.torvane-lock") == $(sha256sum <"$npm_dir/package-lock.json") ]]; then
  echo "installing npm packages of deps/npm"
  (cd "$npm_dir" && npm ci --ignore-scripts --omit=dev --no-audit --no-fund >/dev/null)
  sha256sum <"$npm_dir/package-lock.json" >"$npm_dir/node_modules/.torvane-lock"
fi

# The driver lab's packages (tests/lab): each downloaded once at its pinned
# version with apt-get download (which checks it against the archive's signed
# index) and unpacked into a folder of its own.
if [[ $mode == test ]]; then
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
