"""The few V4L2 calls the scenarios make themselves, beside the program: which
node is a capture node, and a driver's controls (vivid's error injection)."""

import fcntl
import glob
import os
import struct

VIDIOC_QUERYCAP = 0x80685600
VIDIOC_G_CTRL = 0xC008561B
VIDIOC_S_CTRL = 0xC008561C
VIDIOC_QUERYCTRL = 0xC0445624
CAP_VIDEO_CAPTURE = 0x1
CTRL_FLAG_NEXT_CTRL = 0x80000000
CTRL_TYPE_CTRL_CLASS = 6
QUERYCTRL = struct.Struct("=II32siiiiI8x")


class Node:
    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR)

    def close(self):
        os.close(self.fd)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def capabilities(self):
        """(driver, card, bus_info, device_caps)"""
        buffer = bytearray(104)
        fcntl.ioctl(self.fd, VIDIOC_QUERYCAP, buffer)
        driver, card, bus, _, _, device_caps = struct.unpack_from("=16s32s32sIII", buffer)
        text = [v.split(b"\0")[0].decode() for v in (driver, card, bus)]
        return (*text, device_caps)

    def controls(self):
        """{name: (id, type, minimum, maximum, default)}"""
        found = {}
        next_id = CTRL_FLAG_NEXT_CTRL
        while True:
            buffer = bytearray(QUERYCTRL.pack(next_id, 0, b"", 0, 0, 0, 0, 0))
            try:
                fcntl.ioctl(self.fd, VIDIOC_QUERYCTRL, buffer)
            except OSError:
                return found
            cid, kind, name, low, high, _, default, _ = QUERYCTRL.unpack(buffer)
            if kind != CTRL_TYPE_CTRL_CLASS:
                found[name.split(b"\0")[0].decode()] = (cid, kind, low, high, default)
            next_id = cid | CTRL_FLAG_NEXT_CTRL

    def control_id(self, name):
        controls = self.controls()
        if name not in controls:
            raise AssertionError(f"{self.path} has no control {name!r}: {sorted(controls)}")
        return controls[name][0]

    def get(self, name):
        buffer = bytearray(struct.pack("=Ii", self.control_id(name), 0))
        fcntl.ioctl(self.fd, VIDIOC_G_CTRL, buffer)
        return struct.unpack("=Ii", buffer)[1]

    def set(self, name, value):
        fcntl.ioctl(self.fd, VIDIOC_S_CTRL, bytearray(struct.pack("=Ii", self.control_id(name), value)))


def capture_nodes():
    """The /dev/video* nodes that capture video, with their QUERYCAP card name."""
    nodes = []
    for path in sorted(glob.glob("/dev/video*"), key=lambda p: int(p[len("/dev/video"):])):
        with Node(path) as node:
            _, card, _, caps = node.capabilities()
        if caps & CAP_VIDEO_CAPTURE:
            nodes.append((path, card))
    return nodes
