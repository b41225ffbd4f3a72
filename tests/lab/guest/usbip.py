"""A USB device of our own, emulated in user space and attached to the
kernel's virtual host controller (vhci-hcd) through USB/IP: the kernel sends
USBIP_CMD_SUBMIT and USBIP_CMD_UNLINK over a connected stream socket (one end
of a socketpair handed over by writing "port sockfd devid speed" to vhci's
sysfs attach file), and this answers them. Writing the port to detach is the
unplug. A device subclass answers control requests and IN/OUT transfers."""

import errno
import os
import select
import socket
import struct
import threading
import time
from collections import deque

VHCI = "/sys/devices/platform/vhci_hcd.0"
CMD_SUBMIT, CMD_UNLINK, RET_SUBMIT, RET_UNLINK = 1, 2, 3, 4
DIR_OUT, DIR_IN = 0, 1
SPEED_HIGH = 3
HEADER = struct.Struct(">IIIII")          # command, seqnum, devid, direction, ep
SUBMIT = struct.Struct(">Iiiii8s")        # flags, length, start frame, packets, interval, setup
RET = struct.Struct(">iiiii8x")           # status, actual length, start frame, packets, errors
UNLINK_RET = struct.Struct(">i24x")
ISO_PACKET = struct.Struct(">IIII")       # offset, length, actual length, status

GET_DESCRIPTOR = 6
# GET_STATUS, GET_CONFIGURATION, GET_INTERFACE
STANDARD_ANSWERS = {0: b"\0\0", 8: b"\x01", 10: b"\x00"}


class Stall(Exception):
    """The device refuses the request (a STALL: -EPIPE to the driver)."""


class Urb:
    def __init__(self, seqnum, direction, ep, length, setup, data, packets):
        self.seqnum, self.direction, self.ep = seqnum, direction, ep
        self.length, self.setup, self.data = length, setup, data
        self.packets = packets  # an isochronous transfer's (offset, length) pairs


class UsbIpDevice:
    """The socket side: reads the kernel's requests on a thread, hands them to
    control() or transfer(), and sends the answers. Transfers the device
    cannot answer yet stay pending until it calls complete()."""

    speed = SPEED_HIGH

    def __init__(self):
        self.pending = deque()
        self.lock = threading.Lock()
        self.sock = None
        self.port = None
        self.thread = None
        self.requests = []  # (bmRequestType, bRequest, wValue, wIndex, data) of every control
        self._stop = False

    # -- what a device answers --------------------------------------------
    def descriptor(self, kind, index, language):
        raise Stall()

    def class_request(self, request_type, request, value, index, length, data):
        raise Stall()

    def transfer(self, urb):
        """An IN or OUT transfer on a non-control endpoint: the data of an
        IN answer, None to keep it pending, or raise Stall."""
        raise Stall()

    def poll(self):
        """Called about every 5 ms from the socket thread: time for pending
        transfers."""

    # -- plugging -----------------------------------------------------------
    def attach(self, port=0, devid=0x10002):
        ours, kernels = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock, self.port, self._stop = ours, port, False
        self.pending.clear()
        with open(f"{VHCI}/attach", "w") as attach:
            attach.write(f"{port} {kernels.fileno()} {devid} {self.speed}")
        kernels.close()  # the kernel holds its own reference
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def detach(self):
        with open(f"{VHCI}/detach", "w") as detach:
            detach.write(str(self.port))
        self._stop = True
        self.thread.join(10)
        self.sock.close()

    # -- the protocol -------------------------------------------------------
    def _read_exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError("vhci closed the socket")
            data += chunk
        return data

    def _serve(self):
        try:
            while not self._stop:
                ready, _, _ = select.select([self.sock], [], [], 0.005)
                if ready:
                    self._one_request()
                self.poll()
        except (ConnectionError, OSError):
            pass  # detached

    def _one_request(self):
        command, seqnum, _, direction, ep = HEADER.unpack(self._read_exactly(HEADER.size))
        body = self._read_exactly(28)
        if command == CMD_UNLINK:
            self._unlink(seqnum, struct.unpack(">I", body[:4])[0])
            return
        _, length, _, packets, _, setup = SUBMIT.unpack(body)
        data = self._read_exactly(length) if direction == DIR_OUT and length > 0 else b""
        descriptors = self._read_exactly(16 * packets) if packets > 0 else b""
        urb = Urb(seqnum, direction, ep, length, setup, data,
                  [ISO_PACKET.unpack_from(descriptors, 16 * i)[:2] for i in range(max(packets, 0))])
        if ep == 0:
            self._control(urb)
            return
        try:
            answer = self.transfer(urb)
        except Stall:
            self._send_ret(urb, -errno.EPIPE, b"")
            return
        if answer is None:
            with self.lock:
                self.pending.append(urb)
        else:
            self._send_ret(urb, 0, answer)

    def _unlink(self, seqnum, victim):
        with self.lock:
            found = [u for u in self.pending if u.seqnum == victim]
            for urb in found:
                self.pending.remove(urb)
        status = -errno.ECONNRESET if found else 0
        self.sock.sendall(HEADER.pack(RET_UNLINK, seqnum, 0, 0, 0) + UNLINK_RET.pack(status))

    def _control(self, urb):
        request_type, request, value, index, length = struct.unpack("<BBHHH", urb.setup)
        self.requests.append((request_type, request, value, index, urb.data))
        try:
            if request_type == 0x80 and request == GET_DESCRIPTOR:
                answer = self.descriptor(value >> 8, value & 0xFF, index)
            elif request_type & 0x60 == 0:  # the other standard requests: accepted
                answer = STANDARD_ANSWERS.get(request, b"") if request_type & 0x80 else b""
            else:
                answer = self.class_request(request_type, request, value, index, length,
                                            urb.data)
        except Stall:
            self._send_ret(urb, -errno.EPIPE, b"")
            return
        self._send_ret(urb, 0, answer[:length] if urb.direction == DIR_IN else b"")

    def complete(self, urb, data):
        self._send_ret(urb, 0, data)

    def complete_isochronous(self, urb, payloads):
        """Answers an isochronous IN transfer with one payload per packet (the
        data packed, then each packet's descriptor, as USB/IP carries them)."""
        data = b"".join(payloads)
        header = HEADER.pack(RET_SUBMIT, urb.seqnum, 0, 0, 0)
        descriptors = b"".join(ISO_PACKET.pack(offset, length, len(payload), 0)
                               for (offset, length), payload in zip(urb.packets, payloads))
        self.sock.sendall(header + RET.pack(0, len(data), 0, len(urb.packets), 0) + data +
                          descriptors)

    def _send_ret(self, urb, status, data):
        actual = len(data) if urb.direction == DIR_IN else (len(urb.data) if status == 0 else 0)
        header = HEADER.pack(RET_SUBMIT, urb.seqnum, 0, 0, 0)
        self.sock.sendall(header + RET.pack(status, actual, 0, 0, 0) +
                          (data if urb.direction == DIR_IN else b""))


def string_descriptor(text):
    encoded = text.encode("utf-16-le")
    return bytes([2 + len(encoded), 3]) + encoded


LANGUAGES = bytes([4, 3, 0x09, 0x04])


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def vhci_ready():
    return os.path.exists(f"{VHCI}/attach")
