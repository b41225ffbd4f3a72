"""Live video, stills and image settings through the real program and the
real camera library on its virtual cameras."""

import base64
import http.server
import io
import re
import threading

import pytest
from PIL import Image, ImageChops, ImageStat

from harness import connect, free_port, init_cam_lib, is_frame, recv_matching, run, wait_for

DEVICES = {
    "cameras": {"count": 2},
    "camera0": {"name": "Document", "width": 640, "height": 360, "fps": 20, "source": "document"},
    "camera1": {"name": "Face", "width": 320, "height": 240, "fps": 20, "source": "face"},
}


def image_of(data):
    image = Image.open(io.BytesIO(data))
    image.load()
    return image


async def capture(ws, index=0):
    await ws.send('{"func":"Cap2Base64","index":%d}' % index)
    reply = await recv_matching(ws, lambda m: m.startswith("@Cap2Base64@"))
    return base64.b64decode(reply[len("@Cap2Base64@"):])


def test_preview_streams_jpeg_frames(make_torvane):
    torvane = make_torvane(camera="real", double=DEVICES).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"StartPreview","index":0}')
            frames = [await recv_matching(ws, is_frame, skip_frames=False) for _ in range(3)]
            await ws.send('{"func":"StopPreview","index":0}')
            return frames

    frames = run(scenario())
    images = [image_of(base64.b64decode(f[3:])) for f in frames]
    assert all(i.format == "JPEG" and i.size == (640, 360) for i in images)
    # The frame counter makes consecutive frames differ.
    assert frames[0] != frames[2]
    torvane.wait_trace("KqCloseCamera(0)")


def test_stills_to_base64_file_and_back(make_torvane, tmp_path):
    torvane = make_torvane(camera="real", double=DEVICES).start()
    target = tmp_path / "still shot.jpg"

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            still = await capture(ws, 1)
            await ws.send('{"func":"DoCapture","index":0,"filepath":"%s"}' % target)
            # The library writes through the checked file, held open.
            wait_for(lambda: any(re.fullmatch(r'KqCapture\(0, "/proc/self/fd/\d+"\)', c)
                                 for c in torvane.trace()), what="the capture")
            await ws.send('{"func":"Image2Base64","index":"%s"}' % target)
            reply = await recv_matching(ws, lambda m: m.startswith("@Img2Base64@"))
            return still, reply

    still, reply = run(scenario())
    assert image_of(still).size == (320, 240)
    assert image_of(target.read_bytes()).size == (640, 360)
    assert base64.b64decode(reply[len("@Img2Base64@"):]) == target.read_bytes()


class UploadHandler(http.server.BaseHTTPRequestHandler):
    received = []

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        UploadHandler.received.append((self.headers["Content-Type"], body))
        answer = '{"code":0,"msg":"已保存"}'.encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


def test_capture_to_http_server(make_torvane):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), UploadHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    torvane = make_torvane(camera="real", double=DEVICES).start()
    url = "http:\\/\\/127.0.0.1:%d\\/upload" % server.server_address[1]

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"Cap2HttpServer","index":0,"flag":"%s"}' % url)
            return await recv_matching(ws, lambda m: m.startswith("@Cap2HttpServer@"), timeout=30)

    try:
        reply = run(scenario())
    finally:
        server.shutdown()
    assert reply == '@Cap2HttpServer@{"code":0,"msg":"已保存"}'
    content_type, body = UploadHandler.received[-1]
    assert content_type.startswith("multipart/form-data")
    assert b'name="file"' in body and b"image/jpeg" in body
    jpeg = body[body.index(b"\xff\xd8"):]
    assert image_of(jpeg).size == (640, 360)


def test_unreachable_upload_gives_an_error_text(make_torvane):
    torvane = make_torvane(camera="real", double=DEVICES).start()
    closed_port = free_port()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"Cap2HttpServer","index":0,"flag":"http://127.0.0.1:%d/u"}' % closed_port)
            return await recv_matching(ws, lambda m: m.startswith("@Cap2HttpServer@"), timeout=30)

    reply = run(scenario())
    assert len(reply) > len("@Cap2HttpServer@")


def colourfulness(image):
    r, g, b = image.convert("RGB").split()
    return max(ImageStat.Stat(ImageChops.difference(r, g)).mean[0],
               ImageStat.Stat(ImageChops.difference(g, b)).mean[0])


def mid_tones(image):
    """The share of pixels that are neither near black nor near white."""
    histogram = image.convert("L").histogram()
    return sum(histogram[48:208]) / sum(histogram)


@pytest.mark.parametrize("request_text, check", [
    ('{"func":"VideoRotate","index":0,"flag":1}', lambda before, after, raw: after.size == (360, 640)),
    ('{"func":"VideoRotate","index":0,"flag":2}', lambda before, after, raw: after.size == (360, 640)),
    ('{"func":"VideoColor","index":0,"flag":1}', lambda before, after, raw: colourfulness(after) < 1),
    ('{"func":"VideoColor","index":0,"flag":2}', lambda before, after, raw: mid_tones(after) < 0.05),
    ('{"func":"SetJPGQuality","index":0,"flag":10}', lambda before, after, raw: raw[1] < raw[0] * 0.7),
    ('{"func":"VideoZoom","index":0,"flag":1}', lambda before, after, raw: after.size == before.size),
    ('{"func":"SetAutoCrop","index":0,"flag":1}', lambda before, after, raw: after.size != before.size),
    ('{"func":"CleanBorder","index":0,"flag":1}',
     lambda before, after, raw: after.convert("L").getpixel((2, 2)) > 240),
])
def test_each_setting_changes_the_next_capture(make_torvane, request_text, check):
    torvane = make_torvane(camera="real", double=DEVICES).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            before = await capture(ws)
            await ws.send(request_text)
            after = await capture(ws)
            return before, after

    before, after = run(scenario())
    first, second = image_of(before), image_of(after)
    assert check(first, second, (len(before), len(after)))
    assert ImageChops.difference(first.convert("L").resize((64, 36)),
                                 second.convert("L").resize((64, 36))).getbbox() is not None
