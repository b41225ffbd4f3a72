"""A page that gives the width it shows its preview at (previewWidth=N in its
WebSocket URL) gets frames scaled down to the nearest size at or above N;
its stills, and the frames of pages that do not ask, keep the camera's size."""

import base64
import io

import pytest
import websockets
from PIL import Image

import harness

DEVICES = {"cameras": {"count": 1, "real": "off"},
           "camera0": {"width": 1920, "height": 1080, "fps": 15, "source": "document"}}


@pytest.fixture(scope="module")
def torvane(tmp_path_factory):
    t = harness.Torvane(tmp_path_factory.mktemp("preview"), camera="real", double=DEVICES)
    t.start()
    yield t
    # A clean end on SIGTERM (under the sanitizers: no leak, no error).
    assert t.stop() in (t.expected_exit, None)


def jpeg_size(text):
    return Image.open(io.BytesIO(base64.b64decode(text))).size


async def frame_and_still_sizes(torvane, query):
    async with websockets.connect(torvane.url + query, max_size=None, open_timeout=10) as ws:
        await harness.init_cam_lib(ws)
        await ws.send('{"func":"StartPreview","index":0}')
        frame = await harness.recv_matching(ws, harness.is_frame, timeout=20, skip_frames=False)
        await ws.send('{"func":"Cap2Base64","index":0}')
        still = await harness.recv_matching(ws, lambda m: m.startswith("@Cap2Base64@"), timeout=30)
        await ws.send('{"func":"StopPreview","index":0}')
    return jpeg_size(frame[3:]), jpeg_size(still[len("@Cap2Base64@"):])


@pytest.mark.parametrize("query, frame", [
    ("", (1920, 1080)),                           # no parameter: today's frames
    ("?previewWidth=640", (720, 405)),            # 3/8: the nearest scale at or above 640
    ("?notices=1&previewWidth=960", (960, 540)),  # beside notices
    ("?previewWidth=1920", (1920, 1080)),         # not smaller than the camera's
    ("?previewWidth=4000", (1920, 1080)),
    ("?previewWidth=abc", (1920, 1080)),          # not a width: ignored
    ("?previewWidth=0", (1920, 1080)),
])
def test_frames_are_sized_and_stills_keep_the_full_size(torvane, query, frame):
    frame_size, still_size = harness.run(frame_and_still_sizes(torvane, query))
    assert frame_size == frame
    assert still_size == (1920, 1080)


def test_the_page_that_asked_last_gets_its_own_size(torvane):
    """Two pages: the frames follow the active page's own choice."""
    async def scenario():
        async with websockets.connect(torvane.url + "?previewWidth=640", max_size=None,
                                      open_timeout=10) as small, \
                websockets.connect(torvane.url, max_size=None, open_timeout=10) as full:
            await harness.init_cam_lib(small)
            await small.send('{"func":"StartPreview","index":0}')
            sized = await harness.recv_matching(small, harness.is_frame, timeout=20, skip_frames=False)
            await harness.init_cam_lib(full)
            await full.send('{"func":"StartPreview","index":0}')
            whole = await harness.recv_matching(full, harness.is_frame, timeout=20, skip_frames=False)
            return jpeg_size(sized[3:]), jpeg_size(whole[3:])
    assert harness.run(scenario()) == ((720, 405), (1920, 1080))
