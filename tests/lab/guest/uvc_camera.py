"""A document camera of our own on USB/IP, for the kernel's uvcvideo driver:
UVC 1.0 descriptors with an MJPEG format (a 640x480 preview at 15 fps and a
2592x1944 still size at 5 fps) and a YUYV one (640x480 at 5 fps), bulk
streaming, controls (brightness, automatic or manual exposure, exposure
time, power-line frequency, automatic white balance, zoom), probe and commit
answered as cameras answer, a slow first frame after each start, and faults
on request: stop sending, error bits in the payload header, refuse a format."""

import struct
import time

from usbip import LANGUAGES, Stall, UsbIpDevice, string_descriptor

VENDOR, PRODUCT = 0x1209, 0x0001  # pid.codes' test id
NAME = "Lab Document Camera"
SERIAL = "LAB0001"
CAMERA, PROCESSING, OUTPUT = 1, 2, 3
VC_INTERFACE, VS_INTERFACE = 0, 1
PAYLOAD = 16384
ISO_PACKET_SIZE = 1024
HEADER_EOH, HEADER_ERR, HEADER_EOF = 0x80, 0x40, 0x02
SET_CUR, GET_CUR, GET_MIN, GET_MAX, GET_RES, GET_LEN, GET_INFO, GET_DEF = (
    0x01, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87)
PROBE, COMMIT = 1, 2
YUY2_GUID = bytes.fromhex("59555932 00001000 800000aa 00389b71".replace(" ", ""))

# (format index, frame index): width, height, frame interval (100 ns)
MODES = {
    (1, 1): (640, 480, 666666),
    (1, 2): (2592, 1944, 2000000),
    (2, 1): (640, 480, 2000000),
}


class Control:
    def __init__(self, size, minimum, maximum, resolution, default, signed=False):
        self.size, self.signed = size, signed
        self.values = {GET_MIN: minimum, GET_MAX: maximum, GET_RES: resolution,
                       GET_DEF: default, GET_CUR: default}

    def pack(self, value):
        return value.to_bytes(self.size, "little", signed=self.signed)

    def unpack(self, data):
        return int.from_bytes(data[:self.size], "little", signed=self.signed)


def make_controls():
    return {
        # camera terminal: automatic exposure mode (a bitmap: 1 manual, 8
        # aperture priority, as most UVC cameras offer), exposure time, zoom
        (CAMERA, 0x02): Control(1, 0, 0, 0x09, 0x08),
        (CAMERA, 0x04): Control(4, 3, 2047, 1, 156),
        (CAMERA, 0x0B): Control(2, 100, 400, 1, 100),
        # processing unit: brightness, power-line frequency (0 off, 1 50 Hz,
        # 2 60 Hz), automatic white balance
        (PROCESSING, 0x02): Control(2, -64, 64, 1, 0, signed=True),
        (PROCESSING, 0x05): Control(1, 0, 2, 1, 2),
        (PROCESSING, 0x0B): Control(1, 0, 1, 1, 0),
    }


def frame_descriptor(subtype, index, width, height, interval):
    size = width * height * 2
    return struct.pack("<BBBBBHHIIIIBI", 30, 0x24, subtype, index, 0, width, height,
                       size * 8, size * 8 * 30, size, interval, 1, interval)


def configuration(isochronous=False):
    vc = b"".join([
        struct.pack("<BBBHHIBB", 13, 0x24, 0x01, 0x0100, 51, 48000000, 1, VS_INTERFACE),
        struct.pack("<BBBBHBBHHHB3s", 18, 0x24, 0x02, CAMERA, 0x0201, 0, 0, 0, 0, 0, 3,
                    (1 << 1 | 1 << 3 | 1 << 9).to_bytes(3, "little")),
        struct.pack("<BBBBBHB2sB", 11, 0x24, 0x05, PROCESSING, CAMERA, 0, 2,
                    (1 << 0 | 1 << 10 | 1 << 12).to_bytes(2, "little"), 0),
        struct.pack("<BBBBHBBB", 9, 0x24, 0x03, OUTPUT, 0x0101, 0, PROCESSING, 0),
    ])
    assert len(vc) == 51
    mjpeg = [frame_descriptor(0x07, frame, *MODES[(1, frame)]) for frame in (1, 2)]
    yuyv = [frame_descriptor(0x05, 1, *MODES[(2, 1)])]
    formats = b"".join([
        struct.pack("<BBBBBBBBBBB", 11, 0x24, 0x06, 1, len(mjpeg), 1, 1, 0, 0, 0, 0),
        *mjpeg,
        struct.pack("<BBBBB16sBBBBBB", 27, 0x24, 0x04, 2, len(yuyv), YUY2_GUID, 16, 1, 0, 0,
                    0, 0),
        *yuyv,
    ])
    vs_header_length = 15
    vs = struct.pack("<BBBBHBBBBBBBBB", vs_header_length, 0x24, 0x01, 2,
                     vs_header_length + len(formats), 0x81, 0, OUTPUT, 0, 0, 0, 1, 0, 0) + formats
    if isochronous:  # alternate setting 0 without bandwidth, 1 with 1024 bytes a microframe
        streaming = b"".join([
            bytes([9, 0x04, VS_INTERFACE, 0, 0, 0x0E, 0x02, 0, 0]), vs,
            bytes([9, 0x04, VS_INTERFACE, 1, 1, 0x0E, 0x02, 0, 0]),
            struct.pack("<BBBBHB", 7, 0x05, 0x81, 0x05, ISO_PACKET_SIZE, 1),
        ])
    else:
        streaming = b"".join([
            bytes([9, 0x04, VS_INTERFACE, 0, 1, 0x0E, 0x02, 0, 0]), vs,
            struct.pack("<BBBBHB", 7, 0x05, 0x81, 0x02, 512, 0),
        ])
    body = b"".join([
        bytes([8, 0x0B, VC_INTERFACE, 2, 0x0E, 0x03, 0, 0]),
        bytes([9, 0x04, VC_INTERFACE, 0, 0, 0x0E, 0x01, 0, 0]), vc, streaming,
    ])
    return struct.pack("<BBHBBBBB", 9, 0x02, 9 + len(body), 2, 1, 0, 0x80, 250) + body


DEVICE = struct.pack("<BBHBBBBHHHBBBB", 18, 0x01, 0x0200, 0xEF, 0x02, 0x01, 64, VENDOR,
                     PRODUCT, 0x0100, 1, 2, 3, 1)
PROBE_FORMAT = struct.Struct("<HBBIHHHHHII")


class UvcCamera(UsbIpDevice):
    def __init__(self, pictures, isochronous=False):
        """pictures: {(width, height): JPEG bytes} for the MJPEG modes."""
        super().__init__()
        self.isochronous = isochronous
        self.payload = ISO_PACKET_SIZE if isochronous else PAYLOAD
        self.pictures = pictures
        self.controls = make_controls()
        self.probe = self._probe_for(1, 1)
        self.committed = None
        self.fid = 0
        self.frame = b""   # what is left of the frame being sent
        self.next_frame_at = 0.0
        self.frames_sent = 0
        self.sets = []     # (entity, selector, value) of every SET_CUR on a control
        # faults on request
        self.silent = False
        self.error_bit = False
        self.refused_modes = set()  # (format index, frame index) the camera stalls on
        self.first_frame_delay = 0.6

    def _probe_for(self, format_index, frame_index):
        width, height, interval = MODES[(format_index, frame_index)]
        size = width * height * 2
        return PROBE_FORMAT.pack(1, format_index, frame_index, interval, 0, 0, 0, 0, 0, size,
                                 self.payload)

    # -- control requests -------------------------------------------------
    def descriptor(self, kind, index, language):
        if kind == 1:
            return DEVICE
        if kind == 2:
            return configuration(self.isochronous)
        if kind == 3:
            return [LANGUAGES, string_descriptor("Torvane Lab"), string_descriptor(NAME),
                    string_descriptor(SERIAL)][index] if index < 4 else b""
        raise Stall()

    def class_request(self, request_type, request, value, index, length, data):
        interface, entity, selector = index & 0xFF, index >> 8, value >> 8
        if interface == VS_INTERFACE:
            return self._streaming_request(request, selector, data)
        control = self.controls.get((entity, selector))
        if control is None:
            raise Stall()
        if request == GET_INFO:
            return bytes([0x03])
        if request == SET_CUR:
            control.values[GET_CUR] = control.unpack(data)
            self.sets.append((entity, selector, control.values[GET_CUR]))
            return b""
        if request == GET_LEN:
            return struct.pack("<H", control.size)
        if request not in control.values:
            raise Stall()
        return control.pack(control.values[request])

    def _streaming_request(self, request, selector, data):
        if selector not in (PROBE, COMMIT):
            raise Stall()
        if request == SET_CUR:
            return self._set_probe_or_commit(selector, data)
        if request == GET_LEN:
            return struct.pack("<H", 26)
        if request == GET_INFO:
            return bytes([0x03])
        return self.probe

    def _set_probe_or_commit(self, selector, data):
        fields = list(PROBE_FORMAT.unpack(data[:26].ljust(26, b"\0")))
        key = (fields[1], fields[2])
        if key in self.refused_modes:
            raise Stall()
        if key not in MODES:
            # as cameras do: the nearest mode it has in the answer to GET_CUR
            key = (fields[1] if (fields[1], 1) in MODES else 1, 1)
        self.probe = self._probe_for(*key)
        if selector == COMMIT:
            self.committed = key
            self.frame = b""
            self.next_frame_at = time.monotonic() + self.first_frame_delay
        return b""

    # -- streaming ----------------------------------------------------------
    def _payload(self, room):
        """The next piece of the frame under a 2-byte payload header; the
        header alone once the frame is sent."""
        chunk, self.frame = self.frame[:room - 2], self.frame[room - 2:]
        bits = HEADER_EOH | self.fid | (HEADER_EOF if not self.frame and chunk else 0)
        if self.error_bit:
            bits |= HEADER_ERR
        return bytes([2, bits]) + chunk

    def transfer(self, urb):
        if urb.ep != 1 or urb.direction != 1:
            raise Stall()
        return None  # answered by poll() when a frame is due

    def _frame_bytes(self):
        format_index, frame_index = self.committed
        width, height, _ = MODES[self.committed]
        if format_index == 1:
            return self.pictures[(width, height)]
        # YUYV: grey page with a darker band that moves by frame
        row = bytes([200, 128]) * width
        band = bytes([60, 128]) * width
        start = (self.frames_sent * 8) % height
        return b"".join(band if start <= y < start + 40 else row for y in range(height))

    def poll(self):
        if self.committed is None or self.silent:
            return
        while True:
            with self.lock:
                if not self.pending:
                    return
                if not self.frame:
                    if time.monotonic() < self.next_frame_at:
                        return
                    self.frame = self._frame_bytes()
                    self.fid ^= 1
                urb = self.pending.popleft()
            if urb.packets:
                self.complete_isochronous(urb, [self._payload(length)
                                                for _, length in urb.packets])
            else:
                self.complete(urb, self._payload(min(urb.length, PAYLOAD)))
            if not self.frame:
                self.frames_sent += 1
                _, _, interval = MODES[self.committed]
                self.next_frame_at = time.monotonic() + interval / 1e7
