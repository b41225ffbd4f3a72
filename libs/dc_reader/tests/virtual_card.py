#!/usr/bin/python3
"""A private PC/SC stack with a virtual reader and an emulated card.

Starts its own pcscd with the vsmartcard virtual reader driver (vpcd) and an
emulated card (python3-virtualsmartcard) that follows the layout of
libs/dc_reader/README.md, and tells a client process how to reach it.

Use from Python (Debian's /usr/bin/python3)::

    from virtual_card import VirtualReader, social_security_card

    with VirtualReader(card=social_security_card()) as reader:
        env = dict(os.environ, **reader.env)   # PCSCLITE_CSOCK_NAME=...
        subprocess.run([...program that loads DC_Reader.so...], env=env)
        reader.remove_card()                    # take the card out
        reader.insert_card(other_card())        # put another one in

Or from a shell, for manual runs and end-to-end tests in other languages::

    /usr/bin/python3 virtual_card.py serve [--card social|other|none] [--pin 123456]

prints ``PCSCLITE_CSOCK_NAME=...`` (one ``NAME=value`` line per variable, then
a line ``READY``) and keeps the stack up until it receives SIGTERM or SIGINT.

Isolation: pcscd 1.9.9 always serves /run/pcscd/pcscd.comm (only the client
library honours PCSCLITE_CSOCK_NAME), so the daemon runs in a private mount
namespace (``unshare --mount``, needs root) in which a temporary folder is
mounted on /run/pcscd; clients outside reach its socket by the folder's real
path through PCSCLITE_CSOCK_NAME. A pcscd of the system, if any, is not
disturbed. Without namespaces the stack falls back to the plain /run/pcscd,
but only when no other pcscd serves it.

Everything started here (pcscd, the card process) is stopped by PID in
close(); the temporary folder is removed.
"""

import argparse
import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
PCSCD = "/usr/sbin/pcscd"
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
SYSTEM_SOCKET = "/run/pcscd/pcscd.comm"

DEFAULT_PIN = "123456"
APPLICATION_NAME = b"sx1.sh." + "社会保障".encode("gbk")


# --------------------------------------------------------------------------
# Card descriptions (plain dicts, JSON-serialisable)


def bcd(digits):
    """A field given as BCD digits, e.g. a date bcd("20200115")."""
    return {"hex": digits}


DEFAULT_CARD_INFORMATION = [
    "110100D156000005004A7B3C2D1E0F01",  # 1 card identifier
    "3",  # 2 card type
    "3.00",  # 3 version
    "110100000000",  # 4 issuing body
    bcd("20200115"),  # 5 issue date
    bcd("20300115"),  # 6 expiry date
    "A12345678",  # 7 card number
]

DEFAULT_HOLDER = [
    "110101199001017890",  # 1 social-security number
    "张测试",  # 2 name
    "1",  # 3 sex (1 = male)
    bcd("01"),  # 4 nation (01 = Han)
    "北京市东城区",  # 5 birthplace
    bcd("19900101"),  # 6 birth date
]


def social_security_card(pin=DEFAULT_PIN, tries=3, max_tries=3, ef05=None, ef06=None,
                         missing_files=(), missing_records=(), chained=False,
                         endless_chain=False):
    """Description of a social-security card.

    ef05 / ef06: lists of field values (str -> GBK text, {"hex": ...} -> bytes),
    default DEFAULT_CARD_INFORMATION / DEFAULT_HOLDER. missing_files: SFIs
    (5, 6) the card lacks. missing_records: (sfi, number) pairs it lacks.
    chained: answer READ RECORD with 61xx so that GET RESPONSE is needed.
    endless_chain: a hostile card that, once the application is selected, answers
    every command and every GET RESPONSE with 61xx and no data, forever
    (VirtualReader.get_response_count() tells how many GET RESPONSE it got).
    """
    return {
        "kind": "social",
        "pin": pin,
        "tries": tries,
        "max_tries": max_tries,
        "ef05": list(DEFAULT_CARD_INFORMATION if ef05 is None else ef05),
        "ef06": list(DEFAULT_HOLDER if ef06 is None else ef06),
        "missing_files": list(missing_files),
        "missing_records": [list(r) for r in missing_records],
        "chained": chained,
        "endless_chain": endless_chain,
    }


def other_card():
    """A card without the social-security application (the emulator's plain ISO 7816 card)."""
    return {"kind": "other"}


# --------------------------------------------------------------------------
# The stack


def _free_port_pair():
    """A port p such that p and p + 1 are free (vpcd opens one per slot)."""
    for _ in range(50):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port >= 65535:
            continue
        try:
            for candidate in (port, port + 1):
                with socket.socket() as s:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    s.bind(("", candidate))
            return port
        except OSError:
            continue
    raise RuntimeError("no free TCP port pair for the virtual reader")


def _socket_alive(path):
    if not os.path.exists(path):
        return False
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def _can_unshare():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    result = subprocess.run(["unshare", "--mount", "true"], capture_output=True)
    return result.returncode == 0


def pcscd_usable():
    """(True, "") when this machine can run the stack, else (False, reason)."""
    for path, package in ((PCSCD, "pcscd"), (VPCD_DRIVER, "vsmartcard-vpcd")):
        if not os.path.exists(path):
            return False, "%s missing (Debian package %s)" % (path, package)
    try:
        _import_virtualsmartcard()
    except ImportError as error:
        return False, "virtualsmartcard not importable (python3-virtualsmartcard): %s" % error
    if not _can_unshare() and _socket_alive(SYSTEM_SOCKET):
        return False, "cannot isolate pcscd (no mount namespace) and a system pcscd is running"
    return True, ""


class VirtualReader:
    """pcscd + one virtual reader (vpcd) + optionally an emulated card.

    card: a description from social_security_card() / other_card(), or None
    for an empty reader. readers=0 starts pcscd with no reader at all.
    Attribute env: the variables a client process needs (PCSCLITE_CSOCK_NAME).
    """

    def __init__(self, card=None, readers=1, startup_timeout=15.0):
        self.workdir = tempfile.mkdtemp(prefix="dcr-pcsc-")
        if len(self.workdir) > 80:
            # The socket path must fit a sockaddr_un (108 bytes).
            shutil.rmtree(self.workdir)
            self.workdir = tempfile.mkdtemp(prefix="dcr-pcsc-", dir="/tmp")
        self.pcscd = None
        self.card_process = None
        self.port = None
        self._card_marker = None
        ok, reason = pcscd_usable()
        if not ok:
            self.close()
            raise RuntimeError(reason)
        try:
            self._start_pcscd(readers, startup_timeout)
            if card is not None:
                self.insert_card(card)
        except BaseException:
            self.close()
            raise

    # -- pcscd

    def _start_pcscd(self, readers, timeout):
        conf = os.path.join(self.workdir, "reader.conf.d")
        run = os.path.join(self.workdir, "run")
        os.mkdir(conf)
        os.mkdir(run)
        if readers:
            self.port = _free_port_pair()
            with open(os.path.join(conf, "vpcd"), "w") as f:
                f.write('FRIENDLYNAME "Virtual PCD"\n')
                f.write("DEVICENAME   /dev/null:0x%X\n" % self.port)
                f.write("LIBPATH      %s\n" % VPCD_DRIVER)
                f.write("CHANNELID    0x%X\n" % self.port)
        self.log_path = os.path.join(self.workdir, "pcscd.log")
        log = open(self.log_path, "w")
        if _can_unshare():
            # pcscd serves /run/pcscd/pcscd.comm: give it our folder there.
            script = ('mkdir -p /run/pcscd && mount --bind "$1" /run/pcscd && '
                      'shift && exec "$@"')
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                       "sh", run, PCSCD, "--foreground", "--config", conf]
            self.socket_path = os.path.join(run, "pcscd.comm")
        else:
            command = [PCSCD, "--foreground", "--config", conf]
            self.socket_path = SYSTEM_SOCKET
        # unshare and sh exec into pcscd, so the PID is the daemon's.
        self.pcscd = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + timeout
        while not _socket_alive(self.socket_path):
            if self.pcscd.poll() is not None:
                raise RuntimeError("pcscd exited with %s: %s" % (self.pcscd.returncode,
                                                                 self.pcscd_log()))
            if time.monotonic() > deadline:
                raise RuntimeError("pcscd did not come up: %s" % self.pcscd_log())
            time.sleep(0.05)
        # pcscd sets up the readers of its configuration (and so the driver's
        # listening port) before it opens its socket.

    def pcscd_log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    @property
    def env(self):
        return {"PCSCLITE_CSOCK_NAME": self.socket_path}

    # -- the card

    def insert_card(self, card, timeout=15.0):
        """Starts the card emulator for `card` and waits until the reader has powered it."""
        if self.port is None:
            raise RuntimeError("no reader to insert a card into")
        self.remove_card()
        spec = os.path.join(self.workdir, "card.json")
        with open(spec, "w") as f:
            json.dump(card, f)
        self._card_marker = os.path.join(self.workdir, "card.powered")
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self._card_marker)
        with contextlib.suppress(FileNotFoundError):
            os.unlink(spec + ".get-response")
        card_log = open(os.path.join(self.workdir, "card.log"), "w")
        self.card_process = subprocess.Popen(
            [PYTHON, os.path.abspath(__file__), "card", "--port", str(self.port), "--spec", spec,
             "--powered-marker", self._card_marker],
            stdout=card_log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        card_log.close()
        deadline = time.monotonic() + timeout
        while not os.path.exists(self._card_marker):
            if self.card_process.poll() is not None:
                raise RuntimeError("card emulator exited: %s" % self.card_log())
            if time.monotonic() > deadline:
                raise RuntimeError("reader did not power the card: %s" % self.pcscd_log())
            time.sleep(0.05)
        # pcscd reports the card present once it has read the ATR.
        time.sleep(0.3)

    def start_card_later(self, card):
        """Starts the card emulator without waiting for the reader (a card being inserted)."""
        spec = os.path.join(self.workdir, "card.json")
        with open(spec, "w") as f:
            json.dump(card, f)
        self.card_process = subprocess.Popen(
            [PYTHON, os.path.abspath(__file__), "card", "--port", str(self.port), "--spec", spec],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)

    def card_log(self):
        try:
            with open(os.path.join(self.workdir, "card.log"), errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def get_response_count(self):
        """How many GET RESPONSE commands the emulated card has answered so far."""
        try:
            with open(os.path.join(self.workdir, "card.json.get-response")) as f:
                return int(f.read() or 0)
        except FileNotFoundError:
            return 0

    def remove_card(self):
        """Takes the card out (ends the emulator)."""
        if self.card_process is not None:
            _stop(self.card_process)
            self.card_process = None
            # Let the reader notice.
            time.sleep(0.5)

    # -- lifetime

    def close(self):
        if self.card_process is not None:
            _stop(self.card_process)
            self.card_process = None
        if self.pcscd is not None:
            _stop(self.pcscd)
            self.pcscd = None
        shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _stop(process, grace=5.0):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --------------------------------------------------------------------------
# The emulated cards (run in their own process: `virtual_card.py card ...`)


def _import_virtualsmartcard():
    # The emulator's crypto helpers want PyCrypto, which Debian 12 does not
    # ship, and otherwise fall back to the long-gone `sha` module. The cards
    # here use no crypto; hashlib stands in for `sha` so the import works.
    if "sha" not in sys.modules:
        import hashlib
        import types

        sha = types.ModuleType("sha")
        sha.new = hashlib.sha1
        sha.digest_size = 20
        sys.modules["sha"] = sha
    try:
        import virtualsmartcard.VirtualSmartcard  # noqa: F401
    except ImportError:
        # Debian installs the package below site-packages/virtualsmartcard,
        # a folder that is not on /usr/bin/python3's path.
        for path in ("/usr/lib/python3/site-packages/virtualsmartcard",
                     "/usr/lib/python3/dist-packages/virtualsmartcard"):
            if os.path.isdir(os.path.join(path, "virtualsmartcard")) and path not in sys.path:
                sys.path.insert(0, path)
        for name in list(sys.modules):
            if name.startswith("virtualsmartcard"):
                del sys.modules[name]
        import virtualsmartcard.VirtualSmartcard  # noqa: F401
    return sys.modules["virtualsmartcard.VirtualSmartcard"]


def _field_bytes(value):
    if isinstance(value, dict):
        return bytes.fromhex(value["hex"])
    return value.encode("gbk")


def _pin_block(digits):
    text = digits + "F" * (8 - len(digits))
    return bytes.fromhex(text)


def _valid_pin_block(block):
    text = block.hex().upper()
    digits = text.rstrip("F")
    return 4 <= len(digits) <= 8 and digits.isdigit()


def _atr():
    # Direct convention, T=1, eight historical bytes, check byte.
    body = bytes([0x3B, 0x88, 0x80, 0x01]) + b"DCRTEST1"
    tck = 0
    for b in body[1:]:
        tck ^= b
    return body + bytes([tck])


def make_social_security_os(spec, base, spec_path=None):
    """The card operating system of the layout in README.md, on the emulator's base class."""

    class SocialSecurityCardOS(base):
        def __init__(self):
            self.files = {}
            for sfi, key in ((5, "ef05"), (6, "ef06")):
                if sfi in spec["missing_files"]:
                    continue
                records = {}
                for number, value in enumerate(spec[key], start=1):
                    if [sfi, number] in spec["missing_records"]:
                        continue
                    data = _field_bytes(value)
                    records[number] = bytes([number, len(data)]) + data
                self.files[sfi] = records
            self.pin = _pin_block(spec["pin"])
            self.tries = spec["tries"]
            self.max_tries = spec["max_tries"]
            self.chained = spec["chained"]
            self.endless_chain = spec.get("endless_chain", False)
            self.counter_path = spec_path + ".get-response" if spec_path else None
            self.get_responses = 0
            self.selected = False
            self.verified = False
            self.pending = b""

        def getATR(self):
            return _atr()

        def powerUp(self):
            self.selected = False
            self.verified = False

        def powerDown(self):
            self.powerUp()

        def reset(self):
            self.powerUp()

        def execute(self, msg):
            if len(msg) < 4:
                return b"\x67\x00"
            cla, ins, p1, p2 = msg[0], msg[1], msg[2], msg[3]
            body = msg[4:]
            data = b""
            if len(body) > 1:
                lc = body[0]
                data = body[1:1 + lc]
                if len(data) != lc:
                    return b"\x67\x00"
            if cla != 0x00:
                return b"\x6E\x00"
            handler = {
                0xA4: self.select,
                0xB2: self.read_record,
                0x20: self.verify,
                0x24: self.change,
                0xC0: self.get_response,
            }.get(ins)
            if handler is None:
                return b"\x6D\x00"
            if self.endless_chain and self.selected and ins != 0xA4:
                return self.get_response(p1, p2, data) if ins == 0xC0 else b"\x61\x10"
            return handler(p1, p2, data)

        def select(self, p1, p2, data):
            if p1 == 0x04 and data == APPLICATION_NAME:
                self.selected = True
                self.verified = False
                return b"\x90\x00"
            self.selected = False
            return b"\x6A\x82"

        def read_record(self, p1, p2, data):
            if not self.selected:
                return b"\x69\x85"
            if p2 & 0x07 != 0x04:
                return b"\x6A\x86"
            records = self.files.get(p2 >> 3)
            if records is None:
                return b"\x6A\x82"
            record = records.get(p1)
            if record is None:
                return b"\x6A\x83"
            if self.chained:
                self.pending = record
                return bytes([0x61, len(record) & 0xFF])
            return record + b"\x90\x00"

        def get_response(self, p1, p2, data):
            self.get_responses += 1
            if self.counter_path:
                with open(self.counter_path, "w") as f:
                    f.write(str(self.get_responses))
            if self.endless_chain:
                return b"\x61\x10"  # 16 more bytes announced, none sent
            if not self.pending:
                return b"\x69\x85"
            answer, self.pending = self.pending, b""
            return answer + b"\x90\x00"

        def _check(self, block):
            if self.tries == 0:
                return b"\x69\x83"
            if block == self.pin:
                self.tries = self.max_tries
                self.verified = True
                return None
            self.tries -= 1
            self.verified = False
            if self.tries == 0:
                return b"\x69\x83"
            return bytes([0x63, 0xC0 | self.tries])

        def verify(self, p1, p2, data):
            if not self.selected:
                return b"\x69\x85"
            if not data:
                if self.tries == 0:
                    return b"\x69\x83"
                if self.verified:
                    return b"\x90\x00"
                return bytes([0x63, 0xC0 | self.tries])
            if len(data) != 4:
                return b"\x67\x00"
            return self._check(data) or b"\x90\x00"

        def change(self, p1, p2, data):
            if not self.selected:
                return b"\x69\x85"
            if len(data) != 8:
                return b"\x67\x00"
            refused = self._check(data[:4])
            if refused:
                return refused
            if not _valid_pin_block(data[4:]):
                return b"\x6A\x80"
            self.pin = bytes(data[4:])
            return b"\x90\x00"

    return SocialSecurityCardOS()


def run_card(port, spec_path, powered_marker=None):
    module = _import_virtualsmartcard()
    import logging

    with open(spec_path) as f:
        spec = json.load(f)
    icc = module.VirtualICC(None, "iso7816", "127.0.0.1", port, logginglevel=logging.WARNING)
    if spec["kind"] == "social":
        card_os = make_social_security_os(spec, module.SmartcardOS, spec_path)
    else:
        card_os = icc.os  # the emulator's plain ISO 7816 card
    if powered_marker:
        # Report the first ATR request: the reader has noticed the card.
        original = card_os.getATR

        def getATR():
            if not os.path.exists(powered_marker):
                with open(powered_marker, "w") as marker:
                    marker.write("1")
            return original()

        card_os.getATR = getATR
    icc.os = card_os
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    icc.run()


def _serve(args):
    if args.card == "social":
        card = social_security_card(pin=args.pin)
    elif args.card == "other":
        card = other_card()
    else:
        card = None
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    with VirtualReader(card=card) as reader:
        for name, value in reader.env.items():
            print("%s=%s" % (name, value))
        print("READY", flush=True)
        while not stop:
            time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    card = sub.add_parser("card", help="run an emulated card against a vpcd port")
    card.add_argument("--port", type=int, required=True)
    card.add_argument("--spec", required=True)
    card.add_argument("--powered-marker")
    serve = sub.add_parser("serve", help="start pcscd, the reader and a card; print the env")
    serve.add_argument("--card", choices=("social", "other", "none"), default="social")
    serve.add_argument("--pin", default=DEFAULT_PIN)
    args = parser.parse_args()
    if args.command == "card":
        run_card(args.port, args.spec, args.powered_marker)
    else:
        _serve(args)


if __name__ == "__main__":
    main()
