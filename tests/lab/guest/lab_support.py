"""What the guest's scenarios share: the program started from its program
directory (tests/e2e/harness.py) on the VM's real /sys and /dev, a page
connected to it that keeps reading in the background, and waiting."""

import asyncio
import base64
import os
import shutil
import struct
import tempfile
import time
from contextlib import contextmanager
from pathlib import Path

from harness import Torvane, connect, is_frame


class ProbeFailed(Exception):
    """A probe's attempt did not work: reported as such, never as passed."""


class LabTorvane(Torvane):
    """The program on the VM's devices, as root or as another user, with a
    longer start: the VM emulates its processor."""

    def __init__(self, root, user=None, groups=(), **kwargs):
        super().__init__(root, camera="real", env={"LUMARROW_SYSFS": "/sys"}, **kwargs)
        self.user = user
        self.groups = list(groups)

    def launch(self):
        if self.user is None:
            return super().launch()
        for path in [self.root, *self.root.rglob("*")]:
            os.chown(path, self.user, self.user, follow_symlinks=False)
        return super().launch(user=self.user, group=self.user, extra_groups=self.groups)

    def wait_listening(self):
        super().wait_listening(timeout=120)


async def said(torvane, text, timeout=60):
    """Waits until the program's stderr holds text."""
    try:
        await until(lambda: text in torvane.stderr(), timeout, f"{text!r} on stderr")
    except AssertionError as error:
        raise AssertionError(f"{error}; it has:\n{torvane.stderr()[-1500:]}") from None


@contextmanager
def program(devices, user=None, groups=()):
    """A started program with devices.ini's sections; stopped, its exit
    status checked, and its folder removed afterwards."""
    root = Path(tempfile.mkdtemp(prefix="torvane-", dir="/tmp"))
    os.chmod(root, 0o755)
    torvane = LabTorvane(root, user=user, groups=groups, double=devices)
    try:
        torvane.start()
        yield torvane
        status = torvane.stop()
        assert status == 0, f"torvane ended with {status}: {torvane.stderr()[-2000:]}"
    except BaseException:
        print("lab: the program's stderr, last lines:\n" + torvane.stderr()[-3000:], flush=True)
        raise
    finally:
        if torvane.process and torvane.process.poll() is None:
            torvane.process.kill()
            torvane.process.wait()
        shutil.rmtree(root, ignore_errors=True)


class Page:
    """A page connected to the program: frames are counted (the newest kept)
    and other replies queued, by a reader in the background."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = 0
        self.last_frame = None
        self.replies = asyncio.Queue()
        self.reader = asyncio.get_running_loop().create_task(self._read())

    async def _read(self):
        async for message in self.ws:
            if is_frame(message):
                self.frames += 1
                self.last_frame = base64.b64decode(message[3:])
            else:
                await self.replies.put(message)

    async def send(self, text):
        await self.ws.send(text)

    async def reply(self, prefix, timeout=60):
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no reply starting with {prefix!r}")
            message = await asyncio.wait_for(self.replies.get(), left)
            if message.startswith(prefix):
                return message

    async def more_frames(self, count, timeout=60):
        """Waits for count frames after the ones seen so far; the newest one."""
        goal = self.frames + count
        await until(lambda: self.frames >= goal, timeout, f"{count} frame(s)")
        return self.last_frame


MARKER = '{"func":"GetCamIndexByPID","index":"0000&0000"}'


async def open_page(torvane):
    """Connects, sends InitCamLib and returns the page and the camera names."""
    page = Page(await connect(torvane))
    return page, await camera_names(page)


async def camera_names(page):
    """Sends InitCamLib and returns the names listed. The acknowledgement and
    the list may come in either order (the server posts the request to the
    dialog before it acknowledges, and on a slow processor the dialog's list
    can go first), and no list comes when there is no camera: a request sent
    after it, whose reply the dialog sends after the list, marks the end."""
    await page.send('{"func":"InitCamLib"}')
    await page.send(MARKER)
    listing = ""
    while True:
        message = await asyncio.wait_for(page.replies.get(), 60)
        if message.startswith("@GetCamIndexByPID@"):
            return [name for name in listing.split("@|@") if name]
        if not message.startswith('{"func":"InitCamLib"'):
            listing = message


async def until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.05)


def jpeg_size(data):
    """(width, height) from a JPEG's frame header."""
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    assert data.rstrip(b"\0")[-2:] == b"\xff\xd9", "the JPEG has no end marker"
    at = 2
    while at + 9 < len(data):
        assert data[at] == 0xFF, "a damaged JPEG"
        marker = data[at + 1]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    raise AssertionError("a JPEG without a frame header")
