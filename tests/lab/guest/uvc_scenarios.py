"""A USB document camera of our own (uvc_camera.py) on the kernel's uvcvideo
driver, attached through USB/IP (vhci-hcd) with bulk streaming. vivid is
unloaded first, so the camera is the only one."""

import asyncio
import base64
import subprocess
from pathlib import Path

import v4l2
from harness import wait_for
from lab_support import ProbeFailed, camera_names, jpeg_size, open_page, program, said, until
from uvc_camera import CAMERA, NAME, PROCESSING, UvcCamera

PICTURES = {size: Path(f"/lab/uvc/{size[0]}x{size[1]}.jpg").read_bytes()
            for size in ((640, 480), (2592, 1944))} if Path("/lab/uvc").is_dir() else {}
DEVICES = {
    "cameras": {"real": "auto", "virtual": "off", "preview": "640x480", "still": "max",
                "still_warmup": 1},
    "idcard": {"present": 0, "reader": "off"},
}


def without_vivid():
    if Path("/sys/module/vivid").exists():
        wait_for(lambda: subprocess.run(["rmmod", "vivid"]).returncode == 0, 30, "vivid to go")


def camera_node():
    nodes = [path for path, card in v4l2.capture_nodes() if card == NAME]
    return nodes[0] if nodes else None


def plugged_camera(isochronous=False):
    without_vivid()
    camera = UvcCamera(PICTURES, isochronous)
    attach_and_settle(camera)
    return camera


def run_with_camera(scenario, isochronous=False):
    camera = plugged_camera(isochronous)
    try:
        with program(DEVICES) as torvane:
            async def connected():
                page, names = await open_page(torvane)
                try:
                    assert names == [NAME], f"listed {names}"
                    return await scenario(torvane, page, camera)
                finally:
                    await page.ws.close()
            return asyncio.run(connected())
    finally:
        if camera.thread and camera.thread.is_alive():
            camera.detach()


async def previewing(page):
    await page.send('{"func":"StartPreview","index":0}')
    return await page.more_frames(3)


def bulk_streaming(channel):
    async def scenario(torvane, page, camera):
        frame = await previewing(page)
        assert frame == PICTURES[(640, 480)], \
            f"the preview is not the camera's MJPEG, passed through: {jpeg_size(frame)}"
        settings = {(entity, selector): value for entity, selector, value in camera.sets}
        assert settings.get((CAMERA, 0x02)) == 8, f"automatic exposure: {camera.sets}"
        assert settings.get((PROCESSING, 0x05)) == 1, f"50 Hz: {camera.sets}"
        assert settings.get((PROCESSING, 0x0B)) == 1, f"automatic white balance: {camera.sets}"
        await page.send('{"func":"VideoZoom","index":0,"flag":1}')
        await until(lambda: any(e == CAMERA and s == 0x0B and v > 100 for e, s, v in camera.sets),
                    30, "the camera's zoom to move")
        await page.send('{"func":"Cap2Base64","index":0}')
        reply = await page.reply("@Cap2Base64@", timeout=120)
        still = base64.b64decode(reply[len("@Cap2Base64@"):])
        assert still, f"an empty still: {torvane.stderr()[-1500:]}"
        assert jpeg_size(still) == (2592, 1944), jpeg_size(still)
        await said(torvane, "still 2592x1944 MJPG in ")
        assert jpeg_size(await page.more_frames(3)) == (640, 480)
        zoom = [v for e, s, v in camera.sets if (e, s) == (CAMERA, 0x0B)]
        return f"MJPEG passed through; exposure, 50 Hz and white balance set; zoom to {zoom[-1]};" \
               f" a 2592x1944 still"
    return run_with_camera(scenario)


def unplug_and_replug(channel):
    async def scenario(torvane, page, camera):
        await previewing(page)
        await asyncio.get_running_loop().run_in_executor(None, camera.detach)
        await said(torvane, "camera disconnected")
        await asyncio.get_running_loop().run_in_executor(None, camera.attach)
        await said(torvane, "camera back on", timeout=90)
        frame = await page.more_frames(3)
        assert frame == PICTURES[(640, 480)]
        return "disconnected on detach, streaming again after attach"
    return run_with_camera(scenario)


def faults(channel):
    """The camera stops sending, then sets the error bit in every payload
    header (uvcvideo of Linux 6.1 drops such frames itself): both are no
    signal to the program, which restarts the stream and says when frames
    come again."""
    async def scenario(torvane, page, camera):
        await previewing(page)
        camera.silent = True
        await said(torvane, "restarting the stream", timeout=30)
        camera.silent = False
        await said(torvane, "frames again", timeout=60)
        before = torvane.stderr().count("restarting the stream")
        camera.error_bit = True
        await until(lambda: torvane.stderr().count("restarting the stream") > before, 30,
                    "a stall from frames flagged as errors")
        camera.error_bit = False
        await until(lambda: torvane.stderr().count("frames again") >= 2, 60, "frames again")
        return "silence and error-flagged frames: no signal, then frames again"
    return run_with_camera(scenario)



def plugged_in_later(channel):
    """A camera plugged in while the program runs is listed at the next
    InitCamLib. With udevd running the program looks for cameras only when
    udev's netlink message says a video4linux node came or went, so this
    shows it reads udevd's real messages."""
    without_vivid()
    assert Path("/run/udev/control").exists(), "udevd is not running"
    camera = UvcCamera(PICTURES)
    try:
        with program(DEVICES) as torvane:
            async def scenario():
                page, before = await open_page(torvane)
                try:
                    assert before == [], f"listed {before} before the camera came"
                    await asyncio.get_running_loop().run_in_executor(None, attach_and_settle,
                                                                      camera)
                    after = await camera_names(page)
                    assert after == [NAME], f"listed {after} after the camera came"
                finally:
                    await page.ws.close()
            asyncio.run(scenario())
    finally:
        if camera.thread and camera.thread.is_alive():
            camera.detach()
    return "none listed, then the camera after udev announced it"


def attach_and_settle(camera):
    camera.attach()
    wait_for(camera_node, 60, f"uvcvideo's capture node for {NAME}")
    subprocess.run(["udevadm", "settle", "--timeout=30"], check=True)


def refused_still_mode(channel):
    """The camera stalls probe and commit for its still mode (2592x1944), as
    a camera refuses a mode it cannot run (uvcvideo answers VIDIOC_S_FMT with
    EIO): no still of that mode, the preview comes back, and the result says
    what the program did instead (today: the still fails)."""
    async def scenario(torvane, page, camera):
        camera.refused_modes.add((1, 2))
        await previewing(page)
        await page.send('{"func":"Cap2Base64","index":0}')
        reply = await page.reply("@Cap2Base64@", timeout=120)
        frame = await page.more_frames(3, timeout=60)
        return reply[len("@Cap2Base64@"):], frame, torvane.stderr()
    still, frame, stderr = run_with_camera(scenario)
    assert frame == PICTURES[(640, 480)], "the preview did not come back"
    said_lines = [line for line in stderr.splitlines() if "VIDIOC_S_FMT" in line]
    assert said_lines, f"the refusal was not said: {stderr}"
    if still:
        size = jpeg_size(base64.b64decode(still))
        assert size != (2592, 1944), "a still of the refused mode"
        return f"a still of {size[0]}x{size[1]} instead; the preview came back"
    return f"the still failed (an empty reply), said: {said_lines[0]}; the preview came back"


def isochronous_probe(channel):
    """The same camera with an isochronous streaming endpoint (alternate
    setting 1, 1024 bytes a microframe): whether uvcvideo streams from it over
    USB/IP at all. A failure is reported as the probe's, not hidden."""
    async def scenario(torvane, page, camera):
        await page.send('{"func":"StartPreview","index":0}')
        try:
            frame = await page.more_frames(3, timeout=60)
        except AssertionError:
            raise ProbeFailed(f"no frame in 60 s ({camera.frames_sent} frame(s) sent); stderr: "
                              + " | ".join(torvane.stderr().splitlines()[-3:])) from None
        if frame != PICTURES[(640, 480)]:
            raise ProbeFailed(f"frames arrive but differ from the camera's: {len(frame)} bytes")
        interfaces = [(value, index) for kind, request, value, index, _ in camera.requests
                      if kind == 0x01 and request == 11]
        return f"isochronous streaming works: MJPEG passed through (SET_INTERFACE {interfaces})"
    try:
        return run_with_camera(scenario, isochronous=True)
    except ProbeFailed:
        raise
    except AssertionError as error:
        raise ProbeFailed(str(error)) from None
