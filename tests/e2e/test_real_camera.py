"""A real camera through the real program: the camera library's V4L2 code
runs unchanged while an LD_PRELOAD shim (build/doubles/fake_v4l2) answers its
system calls with a fake kernel that replays a UVC document camera (MJPEG up
to 3264x2448) and a fake sysfs tree. Unplugging is a marker file the shim
watches."""

import asyncio
import base64
import io
import os
import subprocess

import pytest
import websockets
from PIL import Image

from harness import BUILD, SANITIZED, connect, is_frame, recv, recv_matching, run, wait_for

SHIM = (BUILD / "doubles" / "fake_v4l2" / "libfake_v4l2.so").resolve()


def image_of(data):
    image = Image.open(io.BytesIO(data))
    image.load()
    return image


def frame_image(message):
    return image_of(base64.b64decode(message[3:]))


def real_camera(make_torvane, tmp_path, devices=None, locked=False, bandwidth=None):
    root = tmp_path / "fake"
    root.mkdir()
    env = {
        "LD_PRELOAD": str(SHIM),
        "FAKE_V4L2_ROOT": str(root),
        "LUMARROW_SYSFS": str(root / "sys"),
        "LUMARROW_DEV": str(root / "dev"),
    }
    if locked:
        env["FAKE_V4L2_LOCKED"] = "1"
    if bandwidth:
        env["FAKE_V4L2_BANDWIDTH"] = str(bandwidth)
    if SANITIZED:
        # The shim is preloaded ahead of the sanitizer runtime.
        env["ASAN_OPTIONS"] = (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    settings = devices or {"cameras": {"count": 2}}
    return make_torvane(camera="real", double=settings, env=env), root


async def camera_list(ws):
    """InitCamLib's camera list; its acknowledgement, and for a page that asked
    the cameras' settings notices, may come before it."""
    await ws.send('{"func":"InitCamLib"}')
    return await recv_matching(ws, lambda m: m.endswith("@|@"))


# Sanitized builds on a busy machine are several times slower.
SLOWER = 4 if SANITIZED else 1


async def next_frame(ws, timeout=10):
    return await recv_matching(ws, is_frame, timeout=timeout * SLOWER, skip_frames=False)


def test_real_camera_lists_streams_captures_and_survives_unplug(make_torvane, tmp_path):
    torvane, root = real_camera(make_torvane, tmp_path, locked=True)
    torvane.start()

    async def scenario():
        async with connect(torvane) as ws:
            listing = await camera_list(ws)
            await ws.send('{"func":"GetCamIndexByPID","index":"1209&DC01"}')
            lookup = await recv_matching(ws, lambda m: m.startswith("@GetCamIndexByPID@"))

            await ws.send('{"func":"StartPreview","index":0}')
            preview = [await next_frame(ws) for _ in range(3)]

            await ws.send('{"func":"Cap2Base64","index":0}')
            still = await recv_matching(ws, lambda m: m.startswith("@Cap2Base64@"), timeout=20 * SLOWER)
            after_still = await next_frame(ws)

            (root / "unplugged").touch()
            placeholder = None
            for _ in range(200):
                message = await next_frame(ws)
                if frame_image(message).size == (1280, 720):
                    placeholder = message
                    break
            await ws.send('{"func":"Cap2Base64","index":0}')
            away = await recv_matching(ws, lambda m: m.startswith("@Cap2Base64@"), timeout=20 * SLOWER)
            # About once a second while the camera is away.
            second = await next_frame(ws, timeout=5)

            (root / "unplugged").unlink()
            back = None
            for _ in range(50):
                message = await next_frame(ws)
                if frame_image(message).size == (1920, 1080):
                    back = message
                    break
            await ws.send('{"func":"StopPreview","index":0}')
            return listing, lookup, preview, still, after_still, placeholder, away, second, back

    listing, lookup, preview, still, after_still, placeholder, away, second, back = run(scenario())
    # The real camera alone: the virtual ones show only without a real camera,
    # and the locked camera is not listed.
    assert listing == "Fake UVC Document Camera@|@"
    assert lookup == '@GetCamIndexByPID@"1209&DC01"|0'
    images = [frame_image(f) for f in preview]
    assert all(i.format == "JPEG" and i.size == (1920, 1080) for i in images)
    assert len(set(preview)) == 3  # each frame carries its own number
    assert image_of(base64.b64decode(still[len("@Cap2Base64@"):])).size == (3264, 2448)
    assert frame_image(after_still).size == (1920, 1080)
    assert placeholder is not None, "no placeholder after the unplug"
    assert away == "@Cap2Base64@"  # a failed capture: an empty text
    assert frame_image(second).size == (1280, 720)
    assert back is not None, "the camera did not come back"
    torvane.wait_trace("KqCloseCamera(0)")
    errors = torvane.stderr()
    assert "camera disconnected" in errors
    assert "camera back on" in errors
    assert "still 3264x2448 MJPG in" in errors
    assert "no permission to open the camera" in errors and "group 'video'" in errors


def test_a_silent_camera_shows_no_signal_and_its_frames_come_back(make_torvane, tmp_path):
    torvane, root = real_camera(make_torvane, tmp_path)
    torvane.start()

    async def scenario():
        async with connect(torvane) as ws:
            await camera_list(ws)
            await ws.send('{"func":"StartPreview","index":0}')
            await next_frame(ws)
            (root / "stalled").touch()
            # The watchdog's 2 s, then the "no signal" picture (after the
            # frames that were on their way).
            no_signal = None
            for _ in range(20):
                message = await next_frame(ws, timeout=10)
                if frame_image(message).size == (1280, 720):
                    no_signal = message
                    break
            (root / "stalled").unlink()
            back = None
            for _ in range(20):
                message = await next_frame(ws)
                if frame_image(message).size == (1920, 1080):
                    back = message
                    break
            await ws.send('{"func":"StopPreview","index":0}')
            return no_signal, back

    no_signal, back = run(scenario())
    assert no_signal is not None, "no placeholder while the camera was silent"
    assert back is not None, "no frames after the camera spoke again"
    torvane.wait_trace("KqCloseCamera(0)")
    errors = torvane.stderr()
    assert "no frame for" in errors and "restarting the stream" in errors
    assert "disconnected" not in errors


def test_a_still_that_fell_back_says_so_to_a_page_that_asked_and_in_check(make_torvane, tmp_path):
    # The bus carries 16 MB/s for the camera: 1920x1080 at 15 fps, but not its
    # full 3264x2448 at any rate.
    torvane, _ = real_camera(make_torvane, tmp_path, bandwidth=16_000_000)
    check = subprocess.run(torvane.command("--check"), cwd=torvane.root,
                           env=torvane.env, capture_output=True, text=True, timeout=60)
    torvane.start()

    async def still(ws):
        await ws.send('{"func":"Cap2Base64","index":0}')
        return await recv_matching(ws, lambda m: m.startswith("@Cap2Base64@"), timeout=20 * SLOWER)

    async def scenario():
        async with websockets.connect(torvane.url + "?notices=1", max_size=None) as asked:
            await camera_list(asked)
            asked_still = await still(asked)
            notice = await recv_matching(asked, lambda m: m.startswith("@Notice@still:"))
        async with connect(torvane) as silent:
            await camera_list(silent)
            silent_still = await still(silent)
            try:
                extra = await asyncio.wait_for(silent.recv(), 1)
            except asyncio.TimeoutError:
                extra = None
        return asked_still, notice, silent_still, extra

    asked_still, notice, silent_still, extra = run(scenario())
    for reply in (asked_still, silent_still):  # the reply itself as always
        assert image_of(base64.b64decode(reply[len("@Cap2Base64@"):])).size == (2592, 1944)
    assert notice == ("@Notice@still:the still fell back to 2592x1944 MJPG: "
                      "not enough USB bandwidth for MJPG 3264x2448 at 15 fps")
    assert extra is None  # a page that did not ask hears nothing more
    assert "the still fell back to 2592x1944 MJPG" in torvane.stderr()
    assert "a still would fall back to 2592x1944 MJPG: not enough USB bandwidth" in check.stdout


def test_virtual_cameras_beside_a_real_one_on_request(make_torvane, tmp_path):
    devices = {"cameras": {"count": 2, "virtual": "on", "preview": "1280x720"},
               "camera0": {"name": "Document", "width": 320, "height": 240, "source": "document"}}
    torvane, _ = real_camera(make_torvane, tmp_path, devices=devices)
    torvane.start()

    async def scenario():
        async with connect(torvane) as ws:
            listing = await camera_list(ws)
            await ws.send('{"func":"StartPreview","index":0}')
            frame = await next_frame(ws)
            await ws.send('{"func":"StopPreview","index":0}')
            return listing, frame

    listing, frame = run(scenario())
    assert listing == "Fake UVC Document Camera@|@Document@|@Virtual Face Camera@|@"
    assert frame_image(frame).size == (1280, 720)


def test_real_cameras_off_shows_the_virtual_ones(make_torvane, tmp_path):
    torvane, _ = real_camera(make_torvane, tmp_path,
                             devices={"cameras": {"count": 1, "real": "off"}})
    torvane.start()

    async def scenario():
        async with connect(torvane) as ws:
            return await camera_list(ws)

    assert run(scenario()) == "Virtual Document Camera@|@"
