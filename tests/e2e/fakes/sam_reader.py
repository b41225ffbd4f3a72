"""A fake identity-card reader on a pseudo-terminal, speaking the security
module's frames: preamble AA AA AA 96 69, a big-endian length, command and
parameter (status bytes in an answer), data and an XOR checksum, with the
status table of the module's public protocol ("公安部身份证阅读器模块SAM通讯协议").
As the public readers describe real modules: a card is found (9F) once when
it comes into the field and not again while it stays (80), but select (90
with 8 bytes) and read still answer for it (YinanSoft's SerialReader sends
select and read whatever the find said); with no card select answers 81 and
read 41. The module hears only its own rate (115200 by default; settable on
real modules by command 60 00..04): the master side of a pseudo-terminal
sees the rate the program set on the slave.
The program under test opens the terminal's path as its reader's port."""

import os
import select
import termios
import threading
import time

PREAMBLE = bytes([0xAA, 0xAA, 0xAA, 0x96, 0x69])


def xor(data):
    value = 0
    for byte in data:
        value ^= byte
    return value


def frame(body):
    length = len(body) + 1
    head = bytes([length >> 8, length & 0xFF]) + bytes(body)
    return PREAMBLE + head + bytes([xor(head)])


def answer(sw3, data=b""):
    return frame(bytes([0, 0, sw3]) + data)


def text_block(fields):
    """256 bytes of UCS-2LE from (offset, width, text) triples, blank-padded."""
    block = bytearray(" ".encode("utf-16-le") * 128)
    for offset, width, text in fields:
        encoded = text.encode("utf-16-le")
        assert len(encoded) <= width, text
        block[offset:offset + len(encoded)] = encoded
    return bytes(block)


class FakeSamReader:
    def __init__(self):
        self.master, slave = os.openpty()
        self.path = os.ttyname(slave)
        os.close(slave)
        self.text = bytes(256)
        self.photo = bytes(1024)
        self.card_on_reader = False
        self.found_since_placed = False
        self.module_status = 0x90
        self.module_id = bytes([0x05, 0x01, 0x20, 0x26])
        self.garble_every_answer = False
        self.baud = 115200
        # Scripted SW3 answers for the next requests of a step ("find",
        # "select", "read"); None sends a garbled frame.
        self.scripted = {"find": [], "select": [], "read": []}
        # Seconds before the answer to a step.
        self.delays = {}
        # A step whose answer waits for release() (or at most its seconds),
        # as a module busy with a card does; `holding` is set while it waits.
        self._hold = None
        self.holding = threading.Event()
        self._released = threading.Event()
        # A request that reached the module while an answer was held: a
        # second conversation on the same port.
        self.overlapped = False
        self.requests = []
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def place_card(self, text, photo):
        self.text, self.photo = text, photo
        self.card_on_reader, self.found_since_placed = True, False

    def lift(self):
        self.card_on_reader, self.found_since_placed = False, False

    def hold(self, step, at_most):
        """The next answer to `step` ("find", "select", "read") waits until
        release(), or `at_most` seconds."""
        self._released.clear()
        self.holding.clear()
        self._hold = (step, at_most)

    def release(self):
        self._released.set()

    def _wait_if_held(self, step):
        if not self._hold or self._hold[0] != step:
            return
        at_most = self._hold[1]
        self._hold = None
        self.holding.set()
        self._released.wait(at_most)
        self.holding.clear()
        ready, _, _ = select.select([self.master], [], [], 0)
        self.overlapped = self.overlapped or bool(ready)

    def unplug(self):
        """The reader goes away: the terminal hangs up."""
        self._stop = True
        self._released.set()
        self._thread.join(timeout=5)
        os.close(self.master)

    def close(self):
        if not self._stop:
            self.unplug()

    def _send(self, data):
        if self.garble_every_answer:
            data = data[:-1] + bytes([data[-1] ^ 0x5A])
        os.write(self.master, data)

    def _rate(self):
        speed = termios.tcgetattr(self.master)[5]
        return {termios.B9600: 9600, termios.B19200: 19200, termios.B38400: 38400,
                termios.B57600: 57600, termios.B115200: 115200}.get(speed)

    def _scripted(self, step):
        if not self.scripted[step]:
            return False, None
        sw3 = self.scripted[step].pop(0)
        if sw3 is None:
            frame = answer(0x90)
            return True, frame[:-1] + bytes([frame[-1] ^ 0x5A])
        return True, answer(sw3)

    def _card_step(self, cmd, para):
        step = {(0x20, 0x01): "find", (0x20, 0x02): "select", (0x30, 0x01): "read"}[(cmd, para)]
        if step in self.delays:
            time.sleep(self.delays[step])
        self._wait_if_held(step)
        scripted, frame = self._scripted(step)
        if scripted:
            return frame
        if step == "find":
            if self.card_on_reader and not self.found_since_placed:
                self.found_since_placed = True
                return answer(0x9F, bytes(4))
            return answer(0x80)
        if step == "select":
            return answer(0x90, bytes(8)) if self.card_on_reader else answer(0x81)
        if not self.card_on_reader:
            return answer(0x41)
        return answer(0x90, bytes([0x01, 0x00, 0x04, 0x00]) + self.text + self.photo)

    def _handle(self, cmd, para):
        self.requests.append((cmd, para))
        if (cmd, para) == (0x11, 0xFF) or self.module_status != 0x90:
            return answer(self.module_status)
        if (cmd, para) == (0x12, 0xFF):
            return answer(0x90, self.module_id)
        if (cmd, para) in ((0x20, 0x01), (0x20, 0x02), (0x30, 0x01)):
            return self._card_step(cmd, para)
        return answer(0x21)

    def _serve(self):
        buffer = b""
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # no one has the terminal open yet
                threading.Event().wait(0.01)
                continue
            buffer += chunk
            while True:
                start = buffer.find(PREAMBLE)
                if start < 0 or len(buffer) < start + 7:
                    break
                length = buffer[start + 5] << 8 | buffer[start + 6]
                end = start + 7 + length
                if len(buffer) < end:
                    break
                request, buffer = buffer[start:end], buffer[end:]
                if self._rate() != self.baud:
                    continue  # at another rate the module hears only noise
                if xor(request[5:-1]) != request[-1]:
                    self._send(answer(0x10))
                    continue
                self._send(self._handle(request[7], request[8]))
