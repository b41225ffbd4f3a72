"""Cameras on the kernel's V4L2 core: vivid, the kernel's virtual video
driver, loaded with one instance of its default nodes (video capture and
output, VBI, radio, SDR, metadata, touch). Its capture node's "webcam" input
offers YUYV (among others) at 320x180 up to 3840x2160; 1920x1080 is the
largest size it runs at 5 fps (3840x2160 only at 1 and 2 fps). Its error
injection controls act on the capture node while the program streams."""

import asyncio
import base64
import glob
import json
import os
import time

import v4l2
from lab_support import jpeg_size, open_page, program, said

DEVICES = {
    "cameras": {"real": "auto", "virtual": "off", "preview": "640x480", "still": "max",
                "still_warmup": 1},
    "idcard": {"present": 0, "reader": "off"},
}
# The preview takes the still's shape (16:9) at the preview's width.
PREVIEW = (640, 360)
STILL = (1920, 1080)

# The controls the program sets at each open, by their V4L2 ids.
EXPOSURE_AUTO = 0x009A0901
ZOOM_ABSOLUTE = 0x009A090D
AUTO_WHITE_BALANCE = 0x0098090C
POWER_LINE_FREQUENCY = 0x00980918


def capture_node():
    nodes = v4l2.capture_nodes()
    assert len(nodes) == 1, f"vivid should have one capture node: {nodes}"
    return nodes[0]


def run_page(devices, scenario, **program_options):
    """Starts the program, connects a page and runs scenario(torvane, page, names)."""
    with program(devices, **program_options) as torvane:
        async def connected():
            page, names = await open_page(torvane)
            try:
                return await scenario(torvane, page, names)
            finally:
                await page.ws.close()
        return asyncio.run(connected())


async def start_preview(page):
    await page.send('{"func":"StartPreview","index":0}')
    return await page.more_frames(3)


def list_capture_node(channel):
    path, card = capture_node()
    every_node = glob.glob("/dev/video*")
    assert len(every_node) > 1, f"vivid made only {every_node}"

    async def scenario(torvane, page, names):
        assert names == [card], f"listed {names}, vivid's capture node is {card!r} ({path})"
    run_page(DEVICES, scenario)
    return f"{card} ({path}) listed, {len(every_node) - 1} other node(s) left out"


def preview(channel):
    async def scenario(torvane, page, names):
        await start_preview(page)
        sizes = set()
        for _ in range(5):
            sizes.add(jpeg_size(await page.more_frames(1)))
        assert sizes == {PREVIEW}, f"preview frames of {sizes}"
        await page.send('{"func":"StopPreview","index":0}')
        return torvane.stderr()
    stderr = run_page(DEVICES, scenario)
    for trouble in ("disconnected", "no frame", "flagged as damaged"):
        assert trouble not in stderr, stderr
    return f"frames of {PREVIEW[0]}x{PREVIEW[1]}"


def still(channel):
    async def scenario(torvane, page, names):
        await start_preview(page)
        await page.send('{"func":"Cap2Base64","index":0}')
        reply = await page.reply("@Cap2Base64@", timeout=120)
        picture = base64.b64decode(reply[len("@Cap2Base64@"):])
        assert picture, f"an empty capture; stderr: {torvane.stderr()[-1500:]}"
        size = jpeg_size(picture)
        assert size == STILL, f"a still of {size}"
        await said(torvane, f"still {STILL[0]}x{STILL[1]} YUYV in ")
        # The preview comes back at its own size.
        assert jpeg_size(await page.more_frames(3)) == PREVIEW
        return size
    size = run_page(DEVICES, scenario)
    return f"a still of {size[0]}x{size[1]}, the preview resumed"


def controls(channel):
    """What the program sets at each open, on vivid's own controls (it has
    none of a webcam's camera controls), and its zoom: the camera's where it
    has one, else in software."""
    path, _ = capture_node()
    with v4l2.Node(path) as node:
        present = {info[0]: name for name, info in node.controls().items()}
    channel.send("LOG vivid's controls: " + ", ".join(sorted(present.values())))

    async def scenario(torvane, page, names):
        await start_preview(page)
        await page.send('{"func":"VideoZoom","index":0,"flag":1}')
        zoomed = await page.more_frames(5)
        with v4l2.Node(path) as node:
            values = {cid: node.get(name) for cid, name in present.items()
                      if cid in (EXPOSURE_AUTO, AUTO_WHITE_BALANCE, POWER_LINE_FREQUENCY,
                                 ZOOM_ABSOLUTE)}
        return torvane.stderr(), values, jpeg_size(zoomed)

    stderr, values, zoomed_size = run_page(DEVICES, scenario)
    expectations = [
        (EXPOSURE_AUTO, lambda v: v in (0, 3), "offers no automatic exposure"),
        (AUTO_WHITE_BALANCE, lambda v: v == 1, "has no control for automatic white balance"),
        (POWER_LINE_FREQUENCY, lambda v: v == 1, "offers no such power-line frequency"),
    ]
    seen = []
    for cid, good, absent in expectations:
        if cid in values:
            assert good(values[cid]), f"{present[cid]} is {values[cid]}"
            seen.append(f"{present[cid]}={values[cid]}")
        else:
            assert stderr.count(absent) == 1, f"{absent!r} not said once: {stderr}"
            seen.append(f"absent, said once: {absent}")
    if ZOOM_ABSOLUTE not in values:
        assert zoomed_size == PREVIEW, f"a software zoom changed the size to {zoomed_size}"
        seen.append("zoom in software")
    else:
        assert values[ZOOM_ABSOLUTE] > 0, "the camera's zoom did not move"
    return "; ".join(seen)


def set_vivid_control(name, value):
    path, _ = capture_node()
    with v4l2.Node(path) as node:
        node.set(name, value)


def damaged_buffers(channel):
    async def scenario(torvane, page, names):
        await start_preview(page)
        for _ in range(3):
            set_vivid_control("Inject V4L2_BUF_FLAG_ERROR", 1)
            await page.more_frames(2)
        await said(torvane, "frame(s) flagged as damaged by the driver so far; skipped")
        assert jpeg_size(await page.more_frames(3)) == PREVIEW
        return torvane.stderr()
    stderr = run_page(DEVICES, scenario)
    assert "disconnected" not in stderr and "no frame" not in stderr, stderr
    return "counted, said on stderr and skipped; the preview went on"


def streamon_error(channel):
    """vivid fails the next VIDIOC_STREAMON with EINVAL: the program says so,
    shows the placeholder, tries again with back-off and streams."""
    set_vivid_control("Inject VIDIOC_STREAMON Error", 1)

    async def scenario(torvane, page, names):
        await page.send('{"func":"StartPreview","index":0}')
        await said(torvane, "camera disconnected")
        await said(torvane, "camera back on")
        assert jpeg_size(await page.more_frames(3)) == PREVIEW
        return torvane.stderr()
    stderr = run_page(DEVICES, scenario)
    line = next(l for l in stderr.splitlines() if "camera disconnected" in l)
    return f"said: {line.strip()}; streaming again"


def dropped_buffers(channel):
    async def scenario(torvane, page, names):
        await start_preview(page)
        set_vivid_control("Percentage of Dropped Buffers", 100)
        await said(torvane, "restarting the stream", timeout=30)
        set_vivid_control("Percentage of Dropped Buffers", 0)
        await said(torvane, "frames again", timeout=60)
        assert jpeg_size(await page.more_frames(3)) == PREVIEW
    run_page(DEVICES, scenario)
    return "every buffer dropped: no signal, the stream restarted; frames again afterwards"


def permission(channel):
    """udev gives the capture node to the group video: a user outside it gets
    the hint naming that group, a member gets the camera. The page runs as
    that user too (the program answers only its own user's connections)."""
    path, card = capture_node()
    group = os.stat(path).st_gid
    assert group == 44 and os.stat(path).st_mode & 0o777 == 0o660, \
        f"{path}: group {group}, mode {oct(os.stat(path).st_mode)}"
    hint = f"no permission to open the camera {path}. Add your user to the group 'video'"

    outside, stderr = names_seen_by(1000, [])
    assert outside == [], f"listed {outside} without access"
    assert hint in stderr, stderr
    member, stderr = names_seen_by(1000, [44])
    assert member == [card], f"a member of video listed {member}"
    assert hint not in stderr, stderr
    return f"{path} root:video 0660 from udev; the hint names 'video'; a member lists {card}"


def names_seen_by(user, groups):
    with program(DEVICES, user=user, groups=groups) as torvane:
        async def listing():
            page, names = await open_page(torvane)
            await page.ws.close()
            return names
        names = as_user(user, groups, lambda: asyncio.run(listing()))
        return names, torvane.stderr()


def as_user(user, groups, function):
    """function's result, run in a child process as that user."""
    read_end, write_end = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read_end)
        try:
            os.setgroups(groups)
            os.setgid(user)
            os.setuid(user)
            answer = {"result": function()}
        except BaseException as error:  # the parent reports it
            answer = {"error": f"{type(error).__name__}: {error}"}
        os.write(write_end, json.dumps(answer).encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        answer = json.loads(pipe.read() or b'{"error": "the child said nothing"}')
    os.waitpid(child, 0)
    if "error" in answer:
        raise AssertionError(answer["error"])
    return answer["result"]


def disconnect_and_reconnect(channel):
    """vivid's Disconnect control unregisters its nodes as an unplugged
    driver does (ENODEV on every call, POLLERR); vivid registers them again
    once the last handle is closed, as a camera plugged in again."""
    async def scenario(torvane, page, names):
        await start_preview(page)
        set_vivid_control("Disconnect", 1)
        await said(torvane, "camera disconnected")
        started = time.monotonic()
        await said(torvane, "camera back on")
        took = time.monotonic() - started
        assert jpeg_size(await page.more_frames(3)) == PREVIEW
        return took
    took = run_page(DEVICES, scenario)
    return f"disconnected, then streaming again {took:.1f} s later"
