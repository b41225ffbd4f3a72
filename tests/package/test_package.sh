#!/usr/bin/env bash
# The Debian packages end to end: builds them with CPack from the build tree
# (torvane, the service; torvane-desktop, its window), checks their contents,
# dependencies and lintian, installs them on this machine, runs
# torvane --check, starts the installed program as an ordinary user (nobody,
# with folders of its own) on a free port, drives the camera over WebSocket
# from a client running as that same user, then purges the package and checks
# that nothing is left. Needs root; exits 77 (skipped) without it.
# Usage: test_package.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[[ $(id -u) == 0 ]] || { echo "skipped: installing a package needs root"; exit 77; }
for package in torvane torvane-desktop; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "$package is installed on this machine already; not touching it" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/torvane-package.XXXXXX)
chmod 755 "$work"
pid=
installed=
packages=(torvane)
apt_options=(-y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends)
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  if [[ -n "$installed" ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_options[@]}" "${packages[@]}" >/dev/null ||
      true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A cross-built package, as far as this machine can check it: each package is
# of ARCH, its programs and libraries are ARCH's, and apt, told about ARCH
# (multiarch), finds every dependency (dpkg-shlibdeps computed them for ARCH)
# installable: a simulated install resolves them all without removing anything.
check_foreign_packages() {
  local arch=$1 package file machine
  shift
  for package in "$@"; do
    [[ $(dpkg-deb -f "$package" Architecture) == "$arch" ]] || fail "$package is not for $arch"
  done
  machine=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
  for file in "$work"/root/usr/lib/torvane/{torvane,torvane-photo-decoder,*.so}; do
    [[ $(readelf -h "$file" | sed -n 's/^ *Machine: *//p') == *"$(machine_name "$machine")"* ]] ||
      fail "$file is not built for $arch"
  done
  dpkg --print-foreign-architectures | grep -qx "$arch" || fail "dpkg does not know $arch"
  apt-get -s -o Debug::NoLocking=1 install --no-install-recommends "$@" >"$work/simulate.log" 2>&1 ||
    { cat "$work/simulate.log"; fail "the dependencies of the $arch packages do not resolve"; }
  ! grep -q '^Remv ' "$work/simulate.log" || { grep '^Remv ' "$work/simulate.log"; fail \
    "installing the $arch packages here would remove packages"; }
  grep '^Inst torvane' "$work/simulate.log"
}
# readelf's name of a GNU CPU.
machine_name() {
  case $1 in
    aarch64) echo AArch64 ;;
    x86_64) echo X86-64 ;;
    *) echo "$1" ;;
  esac
}

echo "== build the package"
(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log") || { cat "$work/cpack.log"; fail cpack; }
deb=$(echo "$work"/package/torvane_*_*.deb)
[[ -f "$deb" ]] || fail "no .deb made"
# The window's package, whenever the window part is built.
desktop_deb=
if [[ -f "$build/bin/torvane-gtk.so" ]]; then
  desktop_deb=$(echo "$work"/package/torvane-desktop_*_*.deb)
  [[ -f "$desktop_deb" ]] || fail "no torvane-desktop .deb made"
  packages+=(torvane-desktop)
fi

echo "== contents"
dpkg-deb -c "$deb" | awk '{ print $6 ($7 == "->" ? " -> " $8 : "") }' | sed 's|^\./|/|' >"$work/contents"
expected=(
  /usr/lib/torvane/torvane /usr/lib/torvane/libLumarrow.so /usr/lib/torvane/DC_Reader.so
  /usr/lib/torvane/DYPFaceRecognition.so /usr/lib/torvane/torvane-session
  /usr/lib/torvane/torvane-photo-decoder /usr/lib/udev/rules.d/60-torvane-idcard.rules
  /usr/lib/torvane/face-model/face_recognition_model-weights_manifest.json
  /usr/lib/torvane/face-model/face_recognition_model.bin /usr/lib/torvane/face-model/LICENSE
  /usr/lib/torvane/face-model/face_detection_short_range.tflite
  /usr/lib/torvane/face-model/face_detection_full_range.tflite
  "/usr/lib/torvane/conf.ini -> /etc/torvane/conf.ini"
  "/usr/lib/torvane/devices.ini -> /etc/torvane/devices.ini"
  "/usr/bin/torvane -> ../lib/torvane/torvane"
  /etc/torvane/conf.ini /etc/torvane/devices.ini /etc/xdg/autostart/torvane.desktop
  /usr/lib/systemd/user/torvane.service
  "/usr/lib/systemd/user/graphical-session.target.wants/torvane.service -> ../torvane.service"
  /usr/share/doc/torvane/copyright /usr/share/doc/torvane/changelog.gz
  /usr/share/man/man1/torvane.1.gz
)
for path in "${expected[@]}"; do
  grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
if [[ -d "$build/bin/web" ]]; then
  grep -qx '/usr/lib/torvane/web/' "$work/contents" || fail "the package lacks web/"
fi
# The service loads no GTK and does not depend on it: the window is the other
# package's, which the service recommends.
! grep -q 'torvane-gtk.so\|share/applications' "$work/contents" || fail "the window is in torvane"
[[ $(dpkg-deb -f "$deb" Depends) != *libgtk* ]] || fail "torvane depends on GTK"
if [[ -n "$desktop_deb" ]]; then
  dpkg-deb -f "$deb" Recommends | grep -q 'torvane-desktop' || fail "torvane-desktop not recommended"
  dpkg-deb -c "$desktop_deb" | awk '{ print $6 }' | sed 's|^\./|/|' | grep -v '/$' |
    sort >"$work/desktop-contents"
  diff "$work/desktop-contents" <(printf '%s\n' /usr/lib/torvane/torvane-gtk.so \
    /usr/share/applications/torvane.desktop /usr/share/doc/torvane-desktop/changelog.gz \
    /usr/share/doc/torvane-desktop/copyright) || fail "torvane-desktop's files differ"
  version=$(dpkg-deb -f "$deb" Version)
  depends=$(dpkg-deb -f "$desktop_deb" Depends)
  [[ "$depends" == *"torvane (= $version)"* && "$depends" == *libgtk-3-0* ]] ||
    fail "torvane-desktop's Depends: $depends"
fi
dpkg-deb -e "$deb" "$work/control"
diff <(sort "$work/control/conffiles") <(printf '%s\n' /etc/torvane/conf.ini \
  /etc/torvane/devices.ini /etc/xdg/autostart/torvane.desktop) || fail "conffiles differ"
grep -q '^Depends: .*libopencv-core' "$work/control/control" || fail "Depends not computed"
dpkg-deb -x "$deb" "$work/root"
grep -qE '^present=0 ' "$work/root/etc/torvane/devices.ini" || fail "virtual identity card not off"
grep -qE '^virtual=auto ' "$work/root/etc/torvane/devices.ini" || fail "virtual cameras not auto"
unit="$work/root/usr/lib/systemd/user/torvane.service"
for line in ExecStart=/usr/bin/torvane Restart=on-failure RestartSec=3 StartLimitBurst=5 \
  StartLimitIntervalSec=120 \
  NoNewPrivileges=yes 'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK' \
  LockPersonality=yes RestrictRealtime=yes UMask=0077 PartOf=graphical-session.target \
  WantedBy=graphical-session.target; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done
# Restarted after exit 1 and 2 as well, within the start limit.
! grep -q '^RestartPreventExitStatus' "$unit" || fail "the unit keeps exits from restarting"
desktop="$work/root/etc/xdg/autostart/torvane.desktop"
desktop-file-validate "$desktop" || fail "autostart entry does not validate"
grep -qx 'X-systemd-skip=true' "$desktop" || fail "autostart entry not skipped by systemd"
grep -qx 'Exec=/usr/lib/torvane/torvane-session' "$desktop" || fail "autostart Exec"
debs=("$deb")
if [[ -n "$desktop_deb" ]]; then
  debs+=("$desktop_deb")
  dpkg-deb -x "$desktop_deb" "$work/desktop-root"
  entry="$work/desktop-root/usr/share/applications/torvane.desktop"
  desktop-file-validate "$entry" || fail "the application entry does not validate"
  grep -qx 'Exec=/usr/bin/torvane --toggle' "$entry" || fail "application entry Exec"
fi
for package in "${debs[@]}"; do
  # The entry's command comes with torvane, on which torvane-desktop depends.
  lintian --fail-on error --suppress-tags maintscript-calls-ldconfig,desktop-command-not-in-package \
    "$package" 2>&1 | grep -v 'running with root privileges' || true
  lintian --fail-on error "$package" >/dev/null 2>&1 || fail "lintian reports errors in $package"
done

arch=$(dpkg-deb -f "$deb" Architecture)
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  check_foreign_packages "$arch" "${debs[@]}"
  echo "package test passed ($arch: built and checked here; installing it needs an $arch machine)"
  exit 0
fi

echo "== install"
DEBIAN_FRONTEND=noninteractive apt-get install "${apt_options[@]}" "${debs[@]}" >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get install"; }
installed=1
[[ -x /usr/bin/torvane ]] || fail "/usr/bin/torvane missing"
[[ -z "$desktop_deb" || -f /usr/lib/torvane/torvane-gtk.so ]] || fail "the window part missing"
/usr/bin/torvane --version | grep -qx 'torvane [0-9.]*' || fail "--version"
# The user unit, against the installed program and systemd's own units.
mkdir -m 700 "$work/verify-run"
XDG_RUNTIME_DIR="$work/verify-run" systemd-analyze verify --user \
  /usr/lib/systemd/user/torvane.service >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[[ ! -s "$work/verify.log" ]] || { cat "$work/verify.log"; fail "systemd-analyze verify warns"; }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

echo "== torvane --check"
mkdir -p "$work/root-config/torvane" "$work/no-sysfs"
printf '[info]\nport=%s\n' "$(free_port)" >"$work/root-config/torvane/conf.ini"
XDG_CONFIG_HOME="$work/root-config" LUMARROW_SYSFS="$work/no-sysfs" TMPDIR="$work" \
  XDG_RUNTIME_DIR="$work/verify-run" /usr/bin/torvane --check >"$work/check.txt" || { cat "$work/check.txt"; fail "--check"; }
cat "$work/check.txt"
grep -qxF '  program directory: /usr/lib/torvane' "$work/check.txt" || fail "--check: program directory"
grep -qxF '  conf.ini:       /usr/lib/torvane/conf.ini -> /etc/torvane/conf.ini' "$work/check.txt" ||
  fail "--check: conf.ini"
grep -qxF '  0: Virtual Document Camera' "$work/check.txt" || fail "--check: cameras"
grep -qxF '  face model:             /usr/lib/torvane/face-model/' "$work/check.txt" ||
  fail "--check: face model"

echo "== the installed face library, offline, with the model the package carries"
mkdir "$work/faces"
cp "$here/../../data/faces/holder.jpg" "$here/../../data/faces/collins_full.jpg" \
  "$here/../../data/faces/hopper.jpg" "$work/faces/"
/usr/bin/python3 - "$work/faces" <<'PY' || fail "the installed face library"
import ctypes, sys
lib = ctypes.CDLL("/usr/lib/torvane/DYPFaceRecognition.so")
folder = sys.argv[1].encode()
assert lib.DYPFaceInit() == 1
same = lib.DYPFaceCompare(folder + b"/holder.jpg", folder + b"/collins_full.jpg")
other = lib.DYPFaceCompare(folder + b"/holder.jpg", folder + b"/hopper.jpg")
lib.DYPFaceUInit()
print("same person:", same, "another person:", other)
assert same >= 700 and 0 < other < 700, (same, other)
PY

echo "== the installed program as an ordinary user"
user=nobody
group=$(id -gn "$user")
home="$work/home"
mkdir -p "$home/.config/torvane" "$home/run" "$home/tmp"
port=$(free_port)
# The user's own conf.ini gives the port: key by key over /etc/torvane/conf.ini.
printf '[info]\nport=%s\n' "$port" >"$home/.config/torvane/conf.ini"
cp "$here/drive_installed.py" "$home/"
chown -R "$user:$group" "$home"
chmod 700 "$home/run" "$home/tmp"
as_user=(setpriv "--reuid=$user" "--regid=$group" --clear-groups --
  env -i "HOME=$home" "XDG_CONFIG_HOME=$home/.config" "XDG_RUNTIME_DIR=$home/run"
  "TMPDIR=$home/tmp" "LUMARROW_SYSFS=$work/no-sysfs" PATH=/usr/bin:/bin)
"${as_user[@]}" /usr/bin/torvane >"$work/torvane.out" 2>"$work/torvane.err" </dev/null &
pid=$!
"${as_user[@]}" /usr/bin/python3 - "$port" <<'PY' || { cat "$work/torvane.err"; fail "not listening"; }
import socket, sys, time
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    with socket.socket() as s:
        if s.connect_ex(("127.0.0.1", int(sys.argv[1]))) == 0:
            sys.exit(0)
    time.sleep(0.05)
sys.exit(1)
PY
[[ $(stat -c %U "/proc/$pid") == "$user" ]] || fail "torvane does not run as $user"
"${as_user[@]}" /usr/bin/python3 "$home/drive_installed.py" "$port" ||
  { cat "$work/torvane.out" "$work/torvane.err"; fail "driving the camera"; }
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=
[[ $status == 0 ]] || { cat "$work/torvane.err"; fail "torvane ended with $status"; }

echo "== purge"
DEBIAN_FRONTEND=noninteractive apt-get purge "${apt_options[@]}" "${packages[@]}" \
  >"$work/apt.log" 2>&1 ||
  { cat "$work/apt.log"; fail "apt-get purge"; }
installed=
for path in /usr/lib/torvane /etc/torvane /usr/bin/torvane /usr/lib/systemd/user/torvane.service \
  /usr/lib/systemd/user/graphical-session.target.wants/torvane.service \
  /etc/xdg/autostart/torvane.desktop /usr/share/doc/torvane /usr/share/man/man1/torvane.1.gz \
  /usr/share/applications/torvane.desktop /usr/share/doc/torvane-desktop; do
  [[ ! -e "$path" && ! -L "$path" ]] || fail "$path is left after purge"
done
for package in torvane torvane-desktop; do
  ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed ||
    fail "$package still installed"
done
echo "package test passed"
