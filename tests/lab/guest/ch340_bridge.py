"""A CH340 USB-serial bridge (1a86:7523) of our own on USB/IP, for the
kernel's ch341 driver, with the identity-card reader fake behind its serial
line: what the program writes reaches the fake's terminal, what the fake
answers comes back on the bulk IN endpoint. The bridge records the line
settings ch341 writes into its registers (rate divisor and prescaler, line
control), so a test sees the rate and framing the program asked for."""

import os
import struct
import termios
import tty

from fakes.sam_reader import FakeSamReader
from usbip import LANGUAGES, Stall, UsbIpDevice, string_descriptor

VENDOR, PRODUCT = 0x1A86, 0x7523
SPEED_FULL = 2
READ_VERSION, READ_REG, WRITE_REG, SERIAL_INIT, MODEM_CTRL = 0x5F, 0x95, 0x9A, 0xA1, 0xA4
REG_PRESCALER_DIVISOR = 0x1312
REG_LCR = 0x2518
CLOCK = 48_000_000

DEVICE = struct.pack("<BBHBBBBHHHBBBB", 18, 0x01, 0x0110, 0xFF, 0, 0, 8, VENDOR, PRODUCT,
                     0x0254, 0, 2, 0, 1)
CONFIGURATION = b"".join([
    struct.pack("<BBHBBBBB", 9, 0x02, 39, 1, 1, 0, 0x80, 49),
    bytes([9, 0x04, 0, 0, 3, 0xFF, 0x01, 0x02, 0]),
    struct.pack("<BBBBHB", 7, 0x05, 0x82, 0x02, 32, 0),
    struct.pack("<BBBBHB", 7, 0x05, 0x02, 0x02, 32, 0),
    struct.pack("<BBBBHB", 7, 0x05, 0x81, 0x03, 8, 1),
])


# The standard rates a terminal can be set to; ch341's divisors come within
# a fraction of a percent of them (115385 for 115200).
TERMINAL_RATES = {9600: termios.B9600, 19200: termios.B19200, 38400: termios.B38400,
                  57600: termios.B57600, 115200: termios.B115200}


def rate_of(register_value):
    """The line rate from what ch341 writes to the prescaler and divisor."""
    prescaler, factor, divisor = register_value & 3, (register_value >> 2) & 1, register_value >> 8
    return CLOCK / ((1 << (12 - 3 * prescaler - factor)) * (256 - divisor))


class Ch340Bridge(UsbIpDevice):
    speed = SPEED_FULL

    def __init__(self):
        super().__init__()
        self.reader = FakeSamReader()
        self.line = os.open(self.reader.path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.line)
        self.registers = {}

    def close(self):
        os.close(self.line)
        self.reader.close()

    def _set_line_rate(self, rate):
        """Puts the fake's terminal at the standard rate nearest to what ch341
        set, as a real bridge's line would run: the fake hears only that rate."""
        nearest = min(TERMINAL_RATES, key=lambda standard: abs(standard - rate))
        if abs(nearest - rate) / nearest > 0.02:
            return
        attributes = termios.tcgetattr(self.line)
        attributes[4] = attributes[5] = TERMINAL_RATES[nearest]
        termios.tcsetattr(self.line, termios.TCSANOW, attributes)

    def rate(self):
        return rate_of(self.registers[REG_PRESCALER_DIVISOR])

    def framing(self):
        """(data bits, parity, stop bits) from the line control register."""
        lcr = self.registers[REG_LCR] & 0xFF
        return 5 + (lcr & 3), "N" if not lcr & 0x08 else "P", 2 if lcr & 0x04 else 1

    def descriptor(self, kind, index, language):
        if kind == 1:
            return DEVICE
        if kind == 2:
            return CONFIGURATION
        if kind == 3:
            return [LANGUAGES, b"", string_descriptor("USB Serial")][index] if index < 3 else b""
        raise Stall()

    def class_request(self, request_type, request, value, index, length, data):
        if request == READ_VERSION:
            return bytes([0x31, 0x00])
        if request == READ_REG:
            return bytes([0xFF, 0xEE])
        if request == WRITE_REG:
            self.registers[value] = index
            if value == REG_PRESCALER_DIVISOR:
                self._set_line_rate(rate_of(index))
            return b""
        if request in (SERIAL_INIT, MODEM_CTRL):
            return b""
        raise Stall()

    def transfer(self, urb):
        if urb.ep == 2 and urb.direction == 0:  # bulk OUT: to the reader
            os.write(self.line, urb.data)
            return b""
        if urb.ep in (1, 2) and urb.direction == 1:
            return None  # the interrupt endpoint never reports; bulk IN waits for the reader
        raise Stall()

    def poll(self):
        with self.lock:
            waiting = [u for u in self.pending if u.ep == 2]
            if not waiting:
                return
            try:
                data = os.read(self.line, waiting[0].length)
            except BlockingIOError:
                return
            self.pending.remove(waiting[0])
        self.complete(waiting[0], data)
