"""Starts the real program from a copy of its program directory and talks to
it over WebSocket. Each Torvane instance gets its own folder, conf.ini, free
port, XDG_RUNTIME_DIR and TMPDIR."""

import asyncio
import base64
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
from pathlib import Path

import websockets

REPO = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TORVANE_BUILD_DIR", REPO / "build"))
PROGRAM_DIR = BUILD / "bin"
DOUBLES = BUILD / "doubles"
SANITIZED = os.environ.get("TORVANE_SANITIZED") == "1"
# A cross build's program runs under qemu-user: TORVANE_EMULATOR is its
# command (set by ctest). The programs Torvane itself starts go through it too
# (see Torvane._emulate_helpers).
EMULATOR = os.environ.get("TORVANE_EMULATOR", "").split()
HELPERS = ("torvane-photo-decoder",)
# How many times longer the program takes than natively: under the emulator
# a test that needs a call to outlast many requests gives it this much more.
SLOWDOWN = 10 if EMULATOR else 1

OPTIONAL_LIBRARIES = ("DC_Reader.so", "DYPFaceRecognition.so")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_ini(path, sections):
    lines = []
    for section, values in sections.items():
        lines.append(f"[{section}]")
        # Quoted, so that blanks around a value survive.
        lines.extend(f'{key}="{value}"' for key, value in values.items())
    Path(path).write_text("\n".join(lines) + "\n", encoding="utf-8")


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


class Torvane:
    """One program directory and, once started, one running program.

    camera: "double" (the recording stand-in of libLumarrow.so) or "real".
    double: settings of the camera double, {section: {key: value}}.
    face, reader: None (library absent), "real", or the name of a double
    folder under build/doubles ("face", "face_without_uinit", "dc_reader",
    "dc_reader_partial").
    """

    def __init__(self, root, camera="double", double=None, face=None, reader=None,
                 conf=None, face_double=None, reader_double=None, env=None, conf_sections=None):
        self.root = Path(root)
        self.dir = self.root / "bin"
        self.port = free_port()
        self.trace_file = self.root / "trace.txt"
        self.face_trace_file = self.root / "face-trace.txt"
        self.reader_trace_file = self.root / "reader-trace.txt"
        self.tmp = self.root / "tmp"
        self.runtime = self.root / "run"
        # The program's scratch files live in a folder of its own inside
        # XDG_RUNTIME_DIR.
        self.scratch = self.runtime / "torvane"
        # The exit status this instance is expected to end with.
        self.expected_exit = 0
        self.process = None
        shutil.copytree(PROGRAM_DIR, self.dir, symlinks=True)
        self.tmp.mkdir(mode=0o700)
        self.runtime.mkdir(mode=0o700)
        self._place_libraries(camera, face, reader)
        if EMULATOR:
            self._emulate_helpers()
        info = {"port": self.port}
        info.update(conf or {})
        write_ini(self.dir / "conf.ini", {"info": info, **(conf_sections or {})})
        camera_settings = {"trace": {"file": self.trace_file}}
        for section, values in (double or {}).items():
            camera_settings.setdefault(section, {}).update(values)
        write_ini(self.root / "camera-double.ini", camera_settings)
        if camera == "real":
            devices = (double or {}).copy()
            devices.setdefault("trace", {})["file"] = self.trace_file
            write_ini(self.root / "devices.ini", devices)
        face_settings = {"trace": {"file": self.face_trace_file}}
        face_settings.update(face_double or {})
        write_ini(self.root / "face-double.ini", face_settings)
        reader_settings = {"trace": {"file": self.reader_trace_file}}
        reader_settings.update(reader_double or {})
        write_ini(self.root / "reader-double.ini", reader_settings)
        self.env = dict(os.environ)
        self.env.pop("LUMARROW_DEVICES", None)
        # Headless unless a test names its own display (tests/e2e/test_window.py).
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        # No session bus either: a test that wants one starts its own.
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.update({
            "XDG_RUNTIME_DIR": str(self.runtime),
            # No user's own conf.ini unless a test writes one here.
            "XDG_CONFIG_HOME": str(self.root / "config"),
            "TMPDIR": str(self.tmp),
            "LUMARROW_DOUBLE": str(self.root / "camera-double.ini"),
            "TORVANE_FACE_DOUBLE": str(self.root / "face-double.ini"),
            "DC_READER_DOUBLE": str(self.root / "reader-double.ini"),
            # The camera library looks for real cameras in a sysfs tree that
            # is empty here, so no test depends on the machine's cameras.
            "LUMARROW_SYSFS": str(self.root / "no-sysfs"),
        })
        if camera == "real":
            self.env["LUMARROW_DEVICES"] = str(self.root / "devices.ini")
        self.env.update(env or {})
        self.stdout_path = self.root / "stdout.txt"
        self.stderr_path = self.root / "stderr.txt"

    def _place_libraries(self, camera, face, reader):
        if camera == "double":
            shutil.copy2(DOUBLES / "lumarrow" / "libLumarrow.so", self.dir / "libLumarrow.so")
        for name, choice in zip(OPTIONAL_LIBRARIES, (reader, face)):
            target = self.dir / name
            if choice in (None, "real"):
                if choice is None and target.exists():
                    target.unlink()
                continue
            shutil.copy2(DOUBLES / choice / name, target)

    def _emulate_helpers(self):
        """Without binfmt_misc the kernel cannot start an arm64 helper that
        the emulated program spawns: each helper's place in the program
        directory takes a script that runs the real one, kept beside, with
        the emulator."""
        kept = self.root / "emulated"
        kept.mkdir()
        for name in HELPERS:
            shutil.move(self.dir / name, kept / name)
            launcher = self.dir / name
            launcher.write_text(f'#!/bin/sh\nexec {" ".join(EMULATOR)} "{kept / name}" "$@"\n')
            launcher.chmod(0o755)

    def command(self, *args):
        """The command line that runs this copy of the program with `args`."""
        return [*EMULATOR, str(self.dir / "torvane"), *args]

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/"

    def start(self, wait=True):
        self.process = self.launch()
        if wait:
            self.wait_listening()
        return self

    def launch(self, **popen_options):
        out = open(self.stdout_path, "ab")
        err = open(self.stderr_path, "ab")
        return subprocess.Popen(self.command(), cwd=self.root, env=self.env,
                                stdout=out, stderr=err, stdin=subprocess.DEVNULL, **popen_options)

    def wait_listening(self, timeout=20):
        def listening():
            assert self.process.poll() is None, f"torvane ended: {self.stdout()} {self.stderr()}"
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0
        wait_for(listening, timeout, "the port to listen")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(sig)
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("torvane did not end on " + signal.Signals(sig).name)

    def stdout(self):
        return self.stdout_path.read_bytes().decode("utf-8", "replace")

    def stderr(self):
        return self.stderr_path.read_bytes().decode("utf-8", "replace")

    def own_errors(self):
        """Standard error without what every run here leaves: the WebSocket
        server's own log lines, the warning of a service run as root (the
        tests run as root), and the refusal of the harness's port probes,
        which close before the server has accepted them."""
        return [line for line in self.stderr().splitlines()
                if not re.match(r"\[\d{4}-\d\d-\d\d [\d:]+\] \[", line)
                and not line.startswith("warning: torvane runs as root")
                and not re.match(r"refused a connection: .*the socket is closed", line)]

    def trace(self):
        if not self.trace_file.exists():
            return []
        return self.trace_file.read_text(encoding="utf-8", errors="replace").splitlines()

    def face_trace(self):
        if not self.face_trace_file.exists():
            return []
        return self.face_trace_file.read_text(encoding="utf-8").splitlines()

    def reader_trace(self):
        if not self.reader_trace_file.exists():
            return []
        return self.reader_trace_file.read_text(encoding="utf-8").splitlines()

    def wait_trace(self, line, count=1, timeout=10):
        """Waits until `line` stands at least `count` times in the call trace."""
        return wait_for(lambda: self.trace().count(line) >= count, timeout, f"trace line {line!r}")

    def rss_kib(self):
        for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise AssertionError("no VmRSS")


def run(coroutine):
    return asyncio.run(coroutine)


def connect(torvane, origin=None, **kwargs):
    """Awaitable, or an async context manager that closes the connection."""
    return websockets.connect(torvane.url, origin=origin, max_size=None, open_timeout=10,
                              **kwargs)


async def recv(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


async def recv_matching(ws, predicate, timeout=10, skip_frames=True):
    """The next message for which predicate holds; video frames are skipped."""
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        left = deadline - asyncio.get_running_loop().time()
        if left <= 0:
            raise AssertionError("no matching message")
        message = await recv(ws, left)
        if skip_frames and is_frame(message):
            continue
        if predicate(message):
            return message


def is_frame(message):
    prefix = b"$*$" if isinstance(message, bytes) else "$*$"
    return message.startswith(prefix)


async def init_cam_lib(ws, binary=False):
    """Sends InitCamLib and returns its acknowledgement."""
    text = '{"func":"InitCamLib"}'
    await ws.send(text.encode() if binary else text)
    return await recv_matching(ws, lambda m: (m.decode() if isinstance(m, bytes) else m)
                               .startswith('{"func":"InitCamLib"'))


class RawClient:
    """A WebSocket client on a plain socket, for a page that stops reading:
    nothing reads for it in the background."""

    def __init__(self, port, receive_buffer=65536):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self._read()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        assert b" 101 " in head.split(b"\r\n")[0], head

    def _read(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("closed")
        return data

    def send_text(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(header + mask + masked)

    def read_message(self, timeout=10):
        self.sock.settimeout(timeout)
        while True:
            parsed = self._parse()
            if parsed is not None:
                return parsed
            self.buffer += self._read()

    def _parse(self):
        b = self.buffer
        if len(b) < 2:
            return None
        length, offset = b[1] & 0x7F, 2
        if length == 126:
            if len(b) < 4:
                return None
            length, offset = struct.unpack("!H", b[2:4])[0], 4
        elif length == 127:
            if len(b) < 10:
                return None
            length, offset = struct.unpack("!Q", b[2:10])[0], 10
        if len(b) < offset + length:
            return None
        opcode, payload = b[0] & 0x0F, b[offset:offset + length]
        self.buffer = b[offset + length:]
        return opcode, payload

    def close(self):
        self.sock.close()


# Requests for ReadBarcode with camera 99 answer this marker when the camera
# double is set up with texts KqReadBarcode=MARKER.
MARKER = "MARKER-7"
BARCODE_PREFIX = "@ReadBarcode@条码结果:"


async def replies_until_marker(ws):
    """The replies that arrive before the answer to a marker request. The dialog
    handles requests in order, so a reply of an earlier request comes first."""
    await ws.send('{"func":"ReadBarcode","index":99}')
    replies = []
    while True:
        message = await recv(ws)
        if is_frame(message):
            continue
        if message == BARCODE_PREFIX + MARKER:
            return replies
        replies.append(message)
