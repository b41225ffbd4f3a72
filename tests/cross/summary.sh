#!/usr/bin/env bash
# The summary of a cross build's test run (its ctest entry cross-summary):
# which architecture the program directory, the libraries' doubles and the
# test programs are built for, the emulator the tests run them under, and which
# of the project's tests run on that architecture and which do not. Fails when
# any of those files is of another architecture (a test of it would prove
# nothing about the target) or the program does not start under the emulator.
# Usage: summary.sh BUILD_DIR EMULATOR...
set -euo pipefail
build=$1
shift
emulator=("$@")
fail() { echo "FAIL: $*" >&2; exit 1; }

machine_of() { { readelf -h "$1" 2>/dev/null || true; } | sed -n 's/^ *Machine: *//p'; }
target=$(machine_of "$build/bin/torvane")
[[ -n $target ]] || fail "$build/bin/torvane is no ELF program"
count=0
while IFS= read -r file; do
  machine=$(machine_of "$file")
  [[ -z $machine ]] && continue  # a script or a data file
  [[ $machine == "$target" ]] || fail "$file is built for $machine, not $target"
  count=$((count + 1))
done < <(find "$build/bin" "$build/doubles" "$build/tests" "$build/libs" -type f \
  \( -perm -u+x -o -name '*.so' \) -not -path '*/CMakeFiles/*')
echo "built for $target: $count programs and libraries (the program directory, the doubles, the tests)"
echo "emulator: ${emulator[*]} ($("${emulator[0]}" --version | head -n 1))"
version=$("${emulator[@]}" "$build/bin/torvane" --version) || fail "torvane does not start under the emulator"
echo "under the emulator: $version"
entries() { (cd "$build" && ctest -N "$@" | sed -n 's/^ *Test *#[0-9]*: /  /p' | { grep -v '^  cross-summary$' || true; }); }
echo "run by scripts/test-arm64.sh (the selection meant for CI), their programs under the emulator:"
entries -LE by-hand
echo "run only by hand (scripts/test-arm64.sh --all), as too slow under the emulator:"
entries -L by-hand
cat <<'TEXT'
e2e and e2e-security leave out the window's end-to-end tests (test_window.py,
test_wayland.py, test_status_icon.py: e2e-desktop is not built here), and the
real face library's (test_face.py) go to e2e-by-hand. Not run on this architecture at all: the browser tests (the
browsers are the build machine's), the driver lab (its VM is the build
machine's), the benchmarks, the fuzz targets and the sanitizer build; the
package test builds and checks the packages and resolves their dependencies for
this architecture, but installing them needs a machine of it.
under the emulator: qemu-user offers no socket diagnostics (netlink sock_diag),
so the peer check finds a connection's owner in /proc/net/tcp, its second way;
the programs Torvane and the tests start (torvane-photo-decoder, the card
library's driver) run through the emulator by a launcher script, as the kernel
cannot start them without binfmt_misc.
TEXT
