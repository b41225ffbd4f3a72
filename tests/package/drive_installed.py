"""Drives the installed Torvane as the user it runs for: InitCamLib,
StartPreview (live JPEG frames), Cap2Base64 (a JPEG still), StopPreview.
Usage: drive_installed.py PORT"""

import asyncio
import base64
import struct
import sys

import websockets


def jpeg_size(data):
    """(width, height) from the first start-of-frame marker of a JPEG."""
    assert data[:2] == b"\xff\xd8", "not a JPEG"
    at = 2
    while at + 9 < len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError("no frame header")


async def next_matching(ws, predicate):
    while True:
        message = await asyncio.wait_for(ws.recv(), 20)
        if predicate(message):
            return message


async def drive(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None,
                                  open_timeout=10) as ws:
        await ws.send('{"func":"InitCamLib"}')
        ack = await next_matching(ws, lambda m: m.startswith('{"func":"InitCamLib"'))
        print("InitCamLib:", ack[:60])
        await ws.send('{"func":"StartPreview","index":0}')
        frames = [await next_matching(ws, lambda m: m.startswith("$*$")) for _ in range(2)]
        frame_size = jpeg_size(base64.b64decode(frames[0][3:]))
        print("preview frame:", frame_size)
        await ws.send('{"func":"Cap2Base64","index":0}')
        reply = await next_matching(ws, lambda m: m.startswith("@Cap2Base64@"))
        still_size = jpeg_size(base64.b64decode(reply[len("@Cap2Base64@"):]))
        print("still:", still_size)
        await ws.send('{"func":"StopPreview","index":0}')
        assert frame_size == still_size == (1920, 1080), (frame_size, still_size)


if __name__ == "__main__":
    asyncio.run(drive(int(sys.argv[1])))
    print("ok")
