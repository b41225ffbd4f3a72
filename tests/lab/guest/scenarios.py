"""The lab's scenarios, run in this order inside one VM boot. Each row names a
scenario and the function that runs it (it raises AssertionError when the
program misbehaves), or says why it is not built: a row without a function
is reported as not built, never as passed. A new scenario is one function
and one row."""

from dataclasses import dataclass
from typing import Callable, Optional

import camera_scenarios as camera
import reader_scenarios as reader
import uvc_scenarios as uvc


@dataclass
class Scenario:
    name: str
    run: Optional[Callable] = None
    not_built: Optional[str] = None



SCENARIOS = [
    # Cameras on the real V4L2 core: vivid
    Scenario("vivid-list", camera.list_capture_node),
    Scenario("vivid-preview", camera.preview),
    Scenario("vivid-still", camera.still),
    Scenario("vivid-controls", camera.controls),
    Scenario("vivid-damaged-buffers", camera.damaged_buffers),
    Scenario("vivid-streamon-error", camera.streamon_error),
    Scenario("vivid-dropped-buffers", camera.dropped_buffers),
    Scenario("vivid-permission", camera.permission),
    Scenario("vivid-disconnect", camera.disconnect_and_reconnect),
    # The card reader on QEMU's FTDI bridge (ftdi_sio), the reader fake outside the VM
    Scenario("reader-ftdi-udev", reader.ftdi_port_from_udev),
    Scenario("reader-ftdi-auto", reader.read_on_auto),
    Scenario("reader-ftdi-unlisted", reader.unlisted_bridge_left_alone),
    Scenario("reader-ftdi-replug", reader.unplug_and_replug),
    # A USB camera of our own on the real uvcvideo driver, over USB/IP
    Scenario("uvc-usbip-plugged-in-later", uvc.plugged_in_later),
    Scenario("uvc-usbip-bulk", uvc.bulk_streaming),
    Scenario("uvc-usbip-faults", uvc.faults),
    Scenario("uvc-usbip-replug", uvc.unplug_and_replug),
    Scenario("uvc-usbip-refused-still-mode", uvc.refused_still_mode),
    # a probe: its failure is reported as such, never counted as passed
    Scenario("uvc-usbip-isochronous-probe", uvc.isochronous_probe),
    # A CH340 bridge of our own on the real ch341 driver, over USB/IP
    Scenario("reader-ch340-usbip", reader.ch340_on_usbip),
    Scenario("ccid-social-security-card",
             not_built="not built: QEMU's usb-ccid and a VSCard front end for the card emulator"),
]
