#!/usr/bin/env python3
"""The driver lab: boots Debian 12's own kernel in QEMU with an initramfs made
from the build tree, runs the scenarios of tests/lab/guest/scenarios.py
against the kernel's real drivers (vivid; ftdi_sio behind QEMU's xhci;
uvcvideo and ch341 behind devices of our own on USB/IP; udevd) and exits with
their status.

    lab.py BUILD_DIR [--only NAME ...] [--keep] [--accel kvm|tcg]

The guest talks to this script over its second serial port (a control
channel: results, and requests to unplug or replug a device through QMP or to
put a card on the reader fake, which runs here, outside the VM). Its first
serial port is the console, kept in a log shown when something fails. The VM
has no network device. Everything it leaves (QEMU, sockets, the initramfs) is
removed on the way out, also when a scenario fails."""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import guest_image  # noqa: E402
from fakes.sam_reader import FakeSamReader  # noqa: E402
from guest import cards  # noqa: E402

QEMU = "qemu-system-x86_64"
BOOT_TIMEOUT = {"kvm": 60, "tcg": 180}
RUN_TIMEOUT = 720  # the scenarios together; below ctest's limit, so the lab cleans up itself


class LabError(Exception):
    pass


# QEMU's FTDI bridge (0403:6001) on the xhci controller, its serial line the
# reader fake's terminal.
READER_DEVICE = {"driver": "usb-serial", "id": "reader", "bus": "xhci.0", "chardev": "samreader"}
READER_DEVICE_ARGS = ["-device", ",".join(
    [READER_DEVICE["driver"]] + [f"{k}={v}" for k, v in READER_DEVICE.items() if k != "driver"])]


class Qmp:
    """QEMU's machine protocol on a socket QEMU connected to."""

    def __init__(self, sock):
        self.sock = sock
        self.file = sock.makefile("rw", encoding="utf-8")
        self.events = []
        self._read()  # the greeting
        self.execute("qmp_capabilities")

    def _read(self):
        line = self.file.readline()
        if not line:
            raise LabError("QEMU closed its machine protocol socket")
        return json.loads(line)

    def execute(self, command, **arguments):
        self.file.write(json.dumps({"execute": command, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            message = self._read()
            if "return" in message:
                return message["return"]
            if "error" in message:
                raise LabError(f"{command}: {message['error'].get('desc')}")
            self.events.append(message)

    def wait_event(self, name, timeout=20):
        self.sock.settimeout(timeout)
        try:
            while True:
                for message in self.events:
                    if message.get("event") == name:
                        self.events.remove(message)
                        return message
                self.events.append(self._read())
        except (socket.timeout, TimeoutError):
            raise LabError(f"no {name} event within {timeout} s")
        finally:
            self.sock.settimeout(None)


class Vm:
    """One QEMU process with its sockets in a folder of its own."""

    def __init__(self, work, image, reader_tty, accel):
        self.work = work
        self.accel = accel
        self.console_log = work / f"console-{accel}.log"
        listeners = {name: self._listen(work / f"{name}.sock") for name in ("ctl", "qmp")}
        # setpriv (util-linux): QEMU ends when the lab does, even when the lab
        # is killed outright
        command = [
            "setpriv", "--pdeathsig", "KILL",
            QEMU, "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-accel", accel, "-m", "2048", "-smp", "2",
            "-kernel", str(image.kernel), "-initrd", str(image.initramfs),
            "-append", "console=ttyS0 panic=-1 loglevel=4 quiet no_timer_check",
            "-chardev", f"file,id=console,path={self.console_log}", "-serial", "chardev:console",
            "-chardev", f"socket,id=ctl,path={work / 'ctl.sock'}", "-serial", "chardev:ctl",
            "-chardev", f"socket,id=qmp,path={work / 'qmp.sock'}",
            "-mon", "chardev=qmp,mode=control",
            "-device", "qemu-xhci,id=xhci",
            "-chardev", f"serial,id=samreader,path={reader_tty}",
        ] + READER_DEVICE_ARGS
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=open(work / f"qemu-{accel}.log", "wb"),
                                        stderr=subprocess.STDOUT)
        try:
            self.ctl = self._accept(listeners["ctl"])
            self.qmp = Qmp(self._accept(listeners["qmp"]))
        except (LabError, OSError) as error:
            self._end_process()
            raise LabError(f"QEMU ended ({accel}): {error}; {self.qemu_output()}") from None
        self.lines = self.ctl.makefile("r", encoding="utf-8", errors="replace")
        self.out = self.ctl.makefile("w", encoding="utf-8")

    @staticmethod
    def _listen(path):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        path.unlink(missing_ok=True)  # left by a boot that did not come up
        server.bind(str(path))
        server.listen(1)
        server.settimeout(1)
        return server

    def _accept(self, server):
        """QEMU's connection to one of the lab's sockets, once it has started."""
        try:
            for _ in range(60):
                try:
                    connection, _ = server.accept()
                    connection.settimeout(None)
                    return connection
                except socket.timeout:
                    if self.process.poll() is not None:
                        break
            raise LabError(f"QEMU did not start ({self.accel}): {self.qemu_output()}")
        finally:
            server.close()

    def qemu_output(self):
        path = self.work / f"qemu-{self.accel}.log"
        return path.read_text(errors="replace").strip() if path.exists() else ""

    def console_tail(self, lines=60):
        if not self.console_log.exists():
            return ""
        return "\n".join(self.console_log.read_text(errors="replace").splitlines()[-lines:])

    def read_line(self, timeout):
        self.ctl.settimeout(timeout)
        try:
            line = self.lines.readline()
        except (socket.timeout, TimeoutError):
            return None
        if not line:
            raise LabError("the guest closed its control channel (the VM ended)")
        return line.rstrip("\n")

    def reply(self, text):
        self.out.write(text + "\n")
        self.out.flush()

    def _end_process(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def stop(self):
        self._end_process()
        for stream in (self.lines, self.out, self.ctl):
            try:
                stream.close()
            except OSError:
                pass


class HostSide:
    """What the guest may ask of the world outside the VM."""

    def __init__(self, vm, reader):
        self.vm = vm
        self.reader = reader

    def handle(self, verb, args):
        if verb == "unplug":
            self.vm.qmp.execute("device_del", id=args[0])
            self.vm.qmp.wait_event("DEVICE_DELETED")
            return "unplugged"
        if verb == "plug":
            self.vm.qmp.execute("device_add", **READER_DEVICE)
            return "plugged"
        if verb == "place-card":
            text, photo = cards.card(args[0])
            self.reader.place_card(text, photo)
            return "placed"
        if verb == "reader-requests":
            return str(len(self.reader.requests))
        raise LabError(f"unknown request {verb}")


def boot(work, image, reader, accel):
    try:
        vm = Vm(work, image, reader.path, accel)
    except LabError as error:
        if accel != "kvm":
            raise
        print(f"lab: {error}", flush=True)
        return None
    line = vm.read_line(BOOT_TIMEOUT[accel])
    while line is not None and line != "READY":
        line = vm.read_line(BOOT_TIMEOUT[accel])
    if line is None:
        vm.stop()
        return None
    return vm


def boot_with_probe(work, image, reader, accel):
    """KVM when it is there and a boot with it comes up, else TCG."""
    if accel is None:
        accel = "kvm" if os.access("/dev/kvm", os.R_OK | os.W_OK) else "tcg"
    vm = boot(work, image, reader, accel)
    if vm is None and accel == "kvm":
        print("lab: a boot with KVM did not come up; booting with TCG", flush=True)
        vm = boot(work, image, reader, "tcg")
        accel = "tcg"
    if vm is None:
        raise LabError(f"the VM did not boot under {accel} within {BOOT_TIMEOUT[accel]} s;"
                       f" console:\n{last_console(work)}")
    return vm


def last_console(work):
    logs = sorted(work.glob("console-*.log"), key=lambda p: p.stat().st_mtime)
    return logs[-1].read_text(errors="replace")[-4000:] if logs else "(no console output)"


def run_scenarios(vm, host):
    results = []
    deadline = time.monotonic() + RUN_TIMEOUT
    while True:
        line = vm.read_line(max(1.0, deadline - time.monotonic()))
        if line is None:
            raise LabError(f"the scenarios did not end within {RUN_TIMEOUT} s")
        kind, _, rest = line.partition(" ")
        if kind == "RESULT":
            name, status, detail = (rest.split("\t") + ["", ""])[:3]
            results.append((name, status, detail))
            print(f"lab: {status:12} {name} {detail}", flush=True)
        elif kind == "ASK":
            number, verb, *args = rest.split(" ")
            try:
                vm.reply(f"ANSWER {number} ok {host.handle(verb, args)}")
            except LabError as error:
                vm.reply(f"ANSWER {number} error {error}")
        elif kind == "LOG":
            print(f"lab: guest: {rest}", flush=True)
        elif kind == "DONE":
            return results


def summary(results):
    print("\nlab scenarios:")
    for name, status, detail in results:
        print(f"  {status:12} {name:34} {detail}")
    failed = [r for r in results if r[1] == "FAIL"]
    counts = {s: sum(1 for r in results if r[1] == s) for s in ("PASS", "FAIL", "NOT-BUILT", "PROBE-FAILED")}
    print("  " + ", ".join(f"{n} {s.lower()}" for s, n in counts.items()))
    return not failed and counts["PASS"] > 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build", type=Path)
    parser.add_argument("--only", action="append", default=[], help="scenario names to run")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--accel", choices=("kvm", "tcg"))
    options = parser.parse_args()
    if not shutil.which(QEMU):
        print(f"lab: FAILED: {QEMU} is not installed (scripts/install-deps.sh test installs"
              " qemu-system-x86), so the VM cannot boot", flush=True)
        return 1
    work = Path(tempfile.mkdtemp(prefix="torvane-lab-"))
    reader = FakeSamReader()
    vm = None
    started = time.monotonic()
    try:
        image = guest_image.build(options.build.resolve(), work, options.only)
        print(f"lab: initramfs {image.initramfs.stat().st_size >> 20} MiB"
              f" in {time.monotonic() - started:.1f} s", flush=True)
        vm = boot_with_probe(work, image, reader, options.accel)
        print(f"lab: booted under {vm.accel} in {time.monotonic() - started:.1f} s", flush=True)
        results = run_scenarios(vm, HostSide(vm, reader))
        passed = summary(results)
        print(f"lab: {time.monotonic() - started:.0f} s in all", flush=True)
        if not passed and vm is not None:
            print("lab: the guest's console, last lines:\n" + vm.console_tail(), flush=True)
        return 0 if passed else 1
    except (LabError, guest_image.ImageError, OSError) as error:
        print(f"lab: FAILED: {error}", flush=True)
        if vm is not None:
            print("lab: the guest's console, last lines:\n" + vm.console_tail(), flush=True)
        return 1
    finally:
        if vm is not None:
            vm.stop()
        reader.close()
        if options.keep:
            print(f"lab: kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(main())
