"""Fixtures of the DC_Reader.so tests: the library, the driver program that
calls it, and a private PC/SC stack with a virtual reader."""

import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import virtual_card  # noqa: E402

FAKE_PINENTRY = os.path.join(HERE, "fake_pinentry.py")


@dataclass
class Result:
    rc: int
    raw: bytes  # the buffer's text, CP936
    text: str  # the same, decoded
    seconds: float


def _paths():
    driver = os.environ.get("DC_READER_DRIVER")
    library = os.environ.get("DC_READER_LIBRARY")
    if not driver or not library:
        pytest.fail("DC_READER_DRIVER and DC_READER_LIBRARY must name the built driver and "
                    "DC_Reader.so (ctest sets them)")
    return driver, library


def parse(stdout):
    results = []
    for line in stdout.splitlines():
        fields = dict(part.split("=", 1) for part in line.split(" "))
        raw = bytes.fromhex(fields["hex"])
        assert len(raw) == int(fields["len"])
        assert len(raw) <= 259
        results.append((int(fields["rc"]), raw))
    return results


class Caller:
    """Runs one entry point of DC_Reader.so in a fresh process."""

    def __init__(self, tmp_path):
        self.driver, self.library = _paths()
        self.tmp_path = tmp_path
        self.pinentry_log = str(tmp_path / "pinentry.log")

    def environment(self, reader=None, answers=(), extra=None):
        env = dict(os.environ)
        for name in list(env):
            if name.startswith("DC_READER_") or name.startswith("FAKE_PINENTRY_"):
                del env[name]
        env["DC_READER_CONFIG"] = str(self.tmp_path / "absent.ini")
        env["DC_READER_CARD_WAIT"] = "3"
        env["DC_READER_PINENTRY"] = FAKE_PINENTRY
        env["FAKE_PINENTRY_ANSWERS"] = ",".join(answers)
        env["FAKE_PINENTRY_LOG"] = self.pinentry_log
        if reader is not None:
            env.update(reader.env)
        else:
            # No stack: a socket path where nothing listens.
            env["PCSCLITE_CSOCK_NAME"] = str(self.tmp_path / "no-pcscd.comm")
        env.update(extra or {})
        return env

    def start(self, function, reader=None, answers=(), extra=None):
        return subprocess.Popen([self.driver, self.library, function], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE,
                                env=self.environment(reader, answers, extra))

    def finish(self, process, started, timeout=60):
        stdout, stderr = process.communicate(timeout=timeout)
        seconds = time.monotonic() - started
        assert process.returncode == 0, "driver failed (%s): %s" % (process.returncode,
                                                                     stderr.decode(errors="replace"))
        [(rc, raw)] = parse(stdout.decode())
        text = raw.decode("gbk")  # strict: the text must be valid CP936
        return Result(rc, raw, text, seconds)

    def __call__(self, function, reader=None, answers=(), extra=None, timeout=60):
        started = time.monotonic()
        process = self.start(function, reader, answers, extra)
        return self.finish(process, started, timeout)

    def pinentry_commands(self):
        try:
            with open(self.pinentry_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


@pytest.fixture
def call(tmp_path):
    return Caller(tmp_path)


def _require_stack():
    ok, reason = virtual_card.pcscd_usable()
    if not ok:
        pytest.fail("the virtual PC/SC stack cannot run here: " + reason)


@pytest.fixture
def reader():
    """pcscd + virtual reader + the default social-security card."""
    _require_stack()
    with virtual_card.VirtualReader(card=virtual_card.social_security_card()) as stack:
        yield stack


@pytest.fixture
def make_reader():
    """Factory: make_reader(card=..., readers=1) -> a stack, closed after the test."""
    _require_stack()
    stacks = []

    def make(**kwargs):
        stack = virtual_card.VirtualReader(**kwargs)
        stacks.append(stack)
        return stack

    yield make
    for stack in stacks:
        stack.close()
