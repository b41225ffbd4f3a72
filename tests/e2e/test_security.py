"""Torvane tried as a hostile page and a hostile local user would: files it
must not read or write, uploads it must not make, peers and loads it must
refuse. Pages that use the commands as intended keep working."""

import asyncio
import base64
import contextlib
import io
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import websockets
from PIL import Image

from harness import (EMULATOR, SANITIZED, SLOWDOWN, connect, init_cam_lib, recv, recv_matching,
                     replies_until_marker, run, wait_for)
from test_handlers import double, exchange, fd_names, picture

def jpeg_bytes(size=(4, 4)):
    out = io.BytesIO()
    Image.new("RGB", size, (90, 140, 200)).save(out, "JPEG")
    return out.getvalue()


JPEG = jpeg_bytes()
REFUSED_UPLOAD = "@Cap2HttpServer@Upload failed: destination not allowed"


@pytest.fixture
def home(tmp_path):
    """A user's folder with things a page must never reach."""
    h = tmp_path / "home"
    (h / ".ssh").mkdir(parents=True)
    (h / ".hidden").mkdir()
    (h / "out").mkdir()
    (h / ".ssh" / "id_ed25519").write_text("-----BEGIN OPENSSH PRIVATE KEY-----\nsecret\n")
    (h / ".bashrc").write_text("alias ls='ls --color'\n")
    (h / "notes.txt").write_text("my notes\n")
    (h / "photo.jpg").write_bytes(JPEG)
    (h / "out" / "fake.jpg").write_text("#!/bin/sh\necho not a picture\n")
    (h / "out" / "link.jpg").symlink_to(h / ".bashrc")
    with open(h / "big.jpg", "wb") as f:
        f.write(JPEG)
        f.truncate(65 * 1024 * 1024)
    # A folder named in Chinese: the "/" after 密 is a byte of its own in
    # UTF-8, and must still end the hidden folder's name.
    (h / ".密").mkdir()
    (h / ".密" / "private.jpg").write_bytes(JPEG)
    (h / ".face").write_bytes(JPEG)
    os.link(h / ".ssh" / "id_ed25519", h / "out" / "key-link.jpg")
    (h / "notes-bm.bmp").write_text("BM is how this note starts; the rest is private text.\n")
    (h / "notes-ii.tif").write_text("II*\0 starts this note too\n")
    (h / "out" / "bm-text.jpg").write_text("BM then a shell script\n")
    return h


def js(text):
    # Pages send paths in UTF-8, unescaped: the service reads the bytes as they come.
    return json.dumps(str(text), ensure_ascii=False)


# (name, request made from the home folder's paths, library call that must
# not happen ("" when a call is expected: then `allowed_call`), replies)
def hostile_cases(h):
    return [
        ("private key as Base64", f'{{"func":"Image2Base64","index":{js(h / ".ssh/id_ed25519")}}}',
         "KqConvertBase64", ["@Img2Base64@"]),
        ("text file as Base64", f'{{"func":"Image2Base64","index":{js(h / "notes.txt")}}}',
         "KqConvertBase64", ["@Img2Base64@"]),
        ("65 MiB image as Base64", f'{{"func":"Image2Base64","index":{js(h / "big.jpg")}}}',
         "KqConvertBase64", ["@Img2Base64@"]),
        ("image in a hidden folder named in Chinese",
         f'{{"func":"Image2Base64","index":{js(h / ".密/private.jpg")}}}', "KqConvertBase64",
         ["@Img2Base64@"]),
        ("hidden file", f'{{"func":"Image2Base64","index":{js(h / ".face")}}}', "KqConvertBase64",
         ["@Img2Base64@"]),
        ("hard link to the private key",
         f'{{"func":"Image2Base64","index":{js(h / "out/key-link.jpg")}}}', "KqConvertBase64",
         ["@Img2Base64@"]),
        ("text starting BM", f'{{"func":"Image2Base64","index":{js(h / "notes-bm.bmp")}}}',
         "KqConvertBase64", ["@Img2Base64@"]),
        ("text starting II*", f'{{"func":"Image2Base64","index":{js(h / "notes-ii.tif")}}}',
         "KqConvertBase64", ["@Img2Base64@"]),
        ("capture over a text starting BM",
         f'{{"func":"DoCapture","index":0,"filepath":{js(h / "out/bm-text.jpg")}}}', "KqCapture", []),
        ("capture through a hard link",
         f'{{"func":"DoCapture","index":0,"filepath":{js(h / "out/key-link.jpg")}}}', "KqCapture", []),
        ("PDF of 501 images",
         f'{{"func":"CreatePDF","pdfpath":{js(h / "out/many.pdf")},'
         f'"imgpath":{js((str(h / "photo.jpg") + "@") * 501)}}}', "KqCreatePDF", []),
        ("capture over a text file", f'{{"func":"DoCapture","index":0,"filepath":{js(h / "notes.txt")}}}',
         "KqCapture", []),
        ("capture over .bashrc", f'{{"func":"DoCapture","index":0,"filepath":{js(h / ".bashrc")}}}',
         "KqCapture", []),
        ("capture through a link", f'{{"func":"DoCapture","index":0,"filepath":{js(h / "out/link.jpg")}}}',
         "KqCapture", []),
        ("capture into a hidden folder",
         f'{{"func":"DoCapture","index":0,"filepath":{js(h / ".hidden/a.jpg")}}}', "KqCapture", []),
        ("capture over a file that is no image",
         f'{{"func":"DoCapture","index":0,"filepath":{js(h / "out/fake.jpg")}}}', "KqCapture", []),
        ("PDF over .bashrc",
         f'{{"func":"CreatePDF","pdfpath":{js(h / ".bashrc")},"imgpath":{js(str(h / "photo.jpg") + "@")}}}',
         "KqCreatePDF", []),
        ("PDF named like a picture",
         f'{{"func":"CreatePDF","pdfpath":{js(h / "out/a.jpg")},"imgpath":{js(str(h / "photo.jpg") + "@")}}}',
         "KqCreatePDF", []),
        ("upload to an intranet host",
         '{"func":"Cap2HttpServer","index":0,"flag":"http://10.9.8.7/steal"}',
         "KqCapture2HttpServer", [REFUSED_UPLOAD]),
        ("upload to another loopback service",
         '{"func":"Cap2HttpServer","index":0,"flag":"http://127.0.0.1:6379/"}',
         "KqCapture2HttpServer", [REFUSED_UPLOAD]),
    ]


def exchange_from_page(torvane, requests, origin):
    async def scenario():
        async with connect(torvane, origin=origin) as ws:
            await init_cam_lib(ws)
            await replies_until_marker(ws)
            start = len(torvane.trace())
            for request in requests:
                await ws.send(request)
            replies = await replies_until_marker(ws)
            return replies, [c for c in torvane.trace()[start:] if c != "KqReadBarcode(99)"]
    return run(scenario())


def own_page(torvane):
    return f"http://127.0.0.1:{torvane.port}"


def test_hostile_requests_reach_nothing(make_torvane, home):
    torvane = make_torvane(double=double({"KqConvertBase64": "U0VDUkVU"})).start()
    before = {p: p.read_bytes() for p in [home / ".ssh/id_ed25519", home / ".bashrc",
                                          home / "notes.txt", home / "out/fake.jpg",
                                          home / "out/bm-text.jpg"]}
    for name, request, forbidden, replies in hostile_cases(home):
        got_replies, calls = exchange_from_page(torvane, [request], own_page(torvane))
        assert not any(c.startswith(forbidden + "(") for c in calls), (name, calls)
        assert got_replies == replies, name
    assert {p: p.read_bytes() for p in before} == before
    log = torvane.stderr()
    for rule in ["inside a hidden folder", "not an image or PDF", "larger than 64 MiB",
                 "a symbolic link", "an existing file that is not an image",
                 "not a .pdf name", "destination not allowed", "a hidden file",
                 "a file with other links", "more than 500 images"]:
        assert rule in log, rule
    assert "secret" not in log and "secret" not in torvane.stdout().split("on_message")[-1]


def test_intended_use_keeps_working(make_torvane, home):
    torvane = make_torvane(double=double({"KqConvertBase64": "UElD",
                                          "KqCapture2HttpServer": "ok"})).start()
    requests = [
        f'{{"func":"Image2Base64","index":{js(home / "photo.jpg")}}}',
        f'{{"func":"DoCapture","index":0,"filepath":{js(home / "out/new.jpg")}}}',
        f'{{"func":"DoCapture","index":0,"filepath":{js(home / "photo.jpg")}}}',
        f'{{"func":"CreatePDF","pdfpath":{js(home / "out/a.pdf")},'
        f'"imgpath":{js(str(home / "photo.jpg") + "@" + str(home / ".ssh/id_ed25519") + "@")}}}',
        f'{{"func":"Cap2HttpServer","index":0,"flag":"http://localhost:{torvane.port}/up"}}',
    ]
    replies, calls = exchange_from_page(torvane, requests, f"http://localhost:{torvane.port}")
    assert replies == ["@Img2Base64@UElD", "@Cap2HttpServer@ok"]
    assert fd_names(calls) == [
        'KqConvertBase64("/proc/self/fd/N")',
        'KqCapture(0, "/proc/self/fd/N/new.jpg")',
        'KqCapture(0, "/proc/self/fd/N/photo.jpg")',
        "KqClearPDFPool()",
        'KqAddPdfImageFile("/proc/self/fd/N")',  # the key in the list is left out
        'KqCreatePDF("/proc/self/fd/N/a.pdf")',
        f'KqCapture2HttpServer(0, "http://localhost:{torvane.port}/up")',
    ]


def test_settings_loosen_the_rules(make_torvane, home, tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    torvane = make_torvane(double=double({"KqCapture2HttpServer": "ok"}), conf_sections={
        "files": {"folders": str(home / "out")}, "upload": {"hosts": "archive.intranet"}}).start()
    requests = [
        f'{{"func":"DoCapture","index":0,"filepath":{js(home / "out/new.jpg")}}}',
        f'{{"func":"DoCapture","index":0,"filepath":{js(outside / "new.jpg")}}}',
        '{"func":"Cap2HttpServer","index":0,"flag":"http://ARCHIVE.intranet/up"}',
    ]
    replies, calls = exchange_from_page(torvane, requests, own_page(torvane))
    assert fd_names(calls) == ['KqCapture(0, "/proc/self/fd/N/new.jpg")',
                               'KqCapture2HttpServer(0, "http://ARCHIVE.intranet/up")']
    assert replies == ["@Cap2HttpServer@ok"]
    assert "outside the allowed folders" in torvane.stderr()


def test_a_program_without_origin_may_upload_anywhere(make_torvane):
    torvane = make_torvane(double=double({"KqCapture2HttpServer": "ok"})).start()
    replies, calls = exchange(torvane, ['{"func":"Cap2HttpServer","index":0,"flag":"http://10.9.8.7/"}'])
    assert calls == ['KqCapture2HttpServer(0, "http://10.9.8.7/")']
    assert replies == ["@Cap2HttpServer@ok"]


@pytest.mark.parametrize("host, status", [("evil.example:{port}", 403), ("127.0.0.1:1", 403),
                                          ("localhost:{port}", 101), ("[::1]", 101)])
def test_handshake_must_name_this_machine(make_torvane, host, status):
    torvane = make_torvane().start()
    with socket.create_connection(("127.0.0.1", torvane.port)) as s:
        s.sendall((f"GET / HTTP/1.1\r\nHost: {host.format(port=torvane.port)}\r\n"
                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        status_line = s.makefile("rb").readline()
    assert f" {status} ".encode() in status_line


@pytest.mark.skipif(os.getuid() != 0, reason="needs root to act as another user")
def test_another_users_peer_is_refused(make_torvane):
    torvane = make_torvane(double=double()).start()
    client = ("import socket,sys\n"
              f"s=socket.create_connection(('127.0.0.1',{torvane.port}))\n"
              f"s.sendall(b'GET / HTTP/1.1\\r\\nHost: 127.0.0.1:{torvane.port}\\r\\nUpgrade: websocket\\r\\n"
              "Connection: Upgrade\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n"
              "Sec-WebSocket-Version: 13\\r\\n\\r\\n')\n"
              "s.settimeout(10)\n"
              "print(repr(s.recv(100)))\n")
    out = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          "/usr/bin/python3", "-c", client], capture_output=True, text=True,
                         timeout=30)
    assert out.stdout.strip() == "b''", out  # closed without a word
    assert "refused a connection: it belongs to user 65534" in torvane.stderr()
    # The user's own pages still connect.
    replies, _ = exchange(torvane, [])
    assert replies == []


def test_oversized_messages_close_only_their_connection(make_torvane):
    torvane = make_torvane(double=double()).start()

    async def scenario():
        async with connect(torvane) as keeper:
            await init_cam_lib(keeper)
            await replies_until_marker(keeper)
            async with connect(torvane) as big:
                # The server may close before the client has sent it all.
                with pytest.raises(websockets.ConnectionClosed) as closed:
                    await big.send("x" * (2 * 1024 * 1024))
                    await asyncio.wait_for(big.recv(), 30)
                assert closed.value.rcvd.code == 1009
            # Any closed connection silences the active client: take it back.
            await init_cam_lib(keeper)
            await replies_until_marker(keeper)
            # A request of exactly 1 MiB is still a request.
            await keeper.send(('{"func":"ReadBarcode","index":99}').ljust(1024 * 1024))
            return await replies_until_marker(keeper)

    assert run(scenario()) == []


def test_oversized_hybi00_frame_closes_its_connection(make_torvane):
    torvane = make_torvane().start()
    s = socket.create_connection(("127.0.0.1", torvane.port))
    s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{torvane.port}\r\nUpgrade: WebSocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
               "Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U").encode())
    s.settimeout(30)
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(4096)
    # A frame that never ends: the program stops holding it at 1 MiB and
    # closes the connection, whose end the client then reads.
    closed = False
    try:
        s.sendall(b"\x00")
        for _ in range(6):
            s.sendall(b"y" * (256 * 1024))
        while s.recv(65536):
            pass
        closed = True
    except (BrokenPipeError, ConnectionResetError):
        closed = True
    finally:
        s.close()
    assert closed
    assert torvane.rss_kib() < (400 if SANITIZED else 100) * 1024


def test_connections_are_capped(make_torvane):
    torvane = make_torvane().start()

    async def scenario():
        opened, refused = [], 0
        for _ in range(100):
            try:
                opened.append(await connect(torvane))
            except websockets.InvalidStatusCode as e:
                assert e.status_code == 503
                refused += 1
        for ws in opened:
            await ws.close()
        # Once they are closed, pages connect again.
        async with connect(torvane):
            pass
        return len(opened), refused

    assert run(scenario()) == (64, 36)


def wait_until_steady(measure, timeout=30):
    """Waits until `measure()` gives the same value twice 0.3 s apart."""
    deadline = time.monotonic() + timeout
    last = measure()
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = measure()
        if now == last:
            return now
        last = now
    raise AssertionError("never steady")


def test_a_request_flood_while_a_call_blocks(make_torvane):
    torvane = make_torvane(double=double({"KqGetImageBase64": "QQ=="},
                                         delay={"KqGetImageBase64": 3000 * SLOWDOWN})).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await replies_until_marker(ws)
            await ws.send('{"func":"Cap2Base64","index":0}')
            for _ in range(5000):
                await ws.send('{"func":"VideoZoom","index":0,"flag":1}')
            # The blocked call answers once the device returns; requests
            # queued behind it run, the rest were dropped.
            assert await recv(ws, timeout=30 * SLOWDOWN) == "@Cap2Base64@QQ=="
            # The marker waits until the queue has drained: sent into a full
            # queue, it would be dropped like the flood.
            torvane.wait_trace("KqZoomIn(0)")
            wait_until_steady(lambda: torvane.trace().count("KqZoomIn(0)"))
            return await replies_until_marker(ws)

    assert run(scenario()) == []
    assert "request queue full" in torvane.stderr()
    zooms = torvane.trace().count("KqZoomIn(0)")
    assert 0 < zooms <= 1024
    # Termination always gets through, even now.
    assert torvane.stop() == 0


@pytest.mark.skipif(os.getuid() != 0, reason="needs root to give a folder to another user")
def test_a_foreign_private_folder_refuses_the_start(make_torvane):
    torvane = make_torvane()
    torvane.scratch.mkdir(mode=0o700)
    os.chown(torvane.scratch, 65534, 65534)
    torvane.expected_exit = 1
    torvane.start(wait=False)
    assert torvane.process.wait(20) == 1
    assert "belongs to another user" in torvane.stderr()


def test_a_shared_private_folder_refuses_the_start(make_torvane):
    torvane = make_torvane()
    torvane.scratch.mkdir()
    torvane.scratch.chmod(0o777)
    torvane.expected_exit = 1
    torvane.start(wait=False)
    assert torvane.process.wait(20) == 1
    assert "can be written by other users" in torvane.stderr()


def test_the_pdf_program_inherits_no_descriptor(make_torvane, tmp_path):
    torvane = make_torvane(double=double())
    listing = tmp_path / "fds.txt"
    tool = torvane.dir / "TestPDF.exe"
    tool.write_text(f"#!/bin/sh\nls /proc/self/fd > '{listing}'\n")
    tool.chmod(0o755)
    torvane.start()
    exchange(torvane, ['{"func":"CreatePDF","pdfpath":"a.pdf","imgpath":"b.jpg@"}'])
    wait_for(lambda: listing.exists() and listing.read_text(), what="the program's listing")
    # 0, 1, 2 and the descriptor ls opens to read the folder.
    assert len(listing.read_text().split()) <= 4, listing.read_text()


def test_churn_leaves_descriptors_and_memory_flat(make_torvane):
    torvane = make_torvane(double=double(frames={"size": 4096, "fps": 200},
                                         cameras={"count": 1})).start()
    fds = lambda: len(os.listdir(f"/proc/{torvane.process.pid}/fd"))

    async def connects(count):
        for _ in range(count):
            async with connect(torvane):
                pass

    async def previews(count):
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await replies_until_marker(ws)
            for _ in range(count):
                await ws.send('{"func":"StartPreview","index":0}')
                await ws.send('{"func":"StopPreview","index":0}')
            await replies_until_marker(ws)

    run(connects(200))
    run(previews(20))
    base_fds, base_rss = fds(), torvane.rss_kib()
    run(connects(5000))
    run(previews(500))
    time.sleep(0.5)
    # Descriptors come back to where they were (a few may still be closing);
    # memory may grow by allocator caches, not by the number of rounds. The
    # address sanitizer holds freed memory back on purpose (its quarantine,
    # 256 MiB), so there only the descriptors tell; under the emulator the
    # process's memory is mostly qemu's cache of translated code.
    assert fds() <= base_fds + 4
    if not SANITIZED and not EMULATOR:
        assert torvane.rss_kib() <= base_rss + 16 * 1024, (base_rss, torvane.rss_kib())


def test_a_second_signal_ends_a_hung_close_at_once(make_torvane):
    torvane = make_torvane(double=double({"KqGetImageBase64": "QQ=="},
                                         delay={"KqGetImageBase64": 30000}))
    torvane.expected_exit = 128 + 15
    torvane.start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await replies_until_marker(ws)
            await ws.send('{"func":"Cap2Base64","index":0}')
            torvane.wait_trace("KqGetImageBase64(0)")
            torvane.process.send_signal(15)
            time.sleep(0.3)
            assert torvane.process.poll() is None  # still inside the device call
            torvane.process.send_signal(15)
            return torvane.process.wait(10)

    assert run(scenario()) == 128 + 15
    assert "second termination signal" in torvane.stderr()


def test_long_requests_are_cut_in_the_log(make_torvane):
    torvane = make_torvane(double=double()).start()
    request = '{"func":"ReadBarcode","index":99,"pad":"' + "z" * 10000 + '"}'
    replies, _ = exchange(torvane, [request])
    log = torvane.stdout()
    assert f"... ({len(request)} bytes)" in log
    assert "z" * 5000 not in log


def test_a_large_reply_reaches_the_page(make_torvane, tmp_path):
    """A still of a real camera is many MiB of Base64: replies are not held to
    the request size limit."""
    image = tmp_path / "large.jpg"
    with open(image, "wb") as f:
        f.write(jpeg_bytes((64, 64)))
        f.write(os.urandom(30 * 1024 * 1024))
    torvane = make_torvane(camera="real").start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"Image2Base64","index":%s}' % js(image))
            return await recv_matching(ws, lambda m: m.startswith("@Img2Base64@"), timeout=60)

    reply = run(scenario())
    assert len(reply) > 40 * 1000 * 1000
    assert base64.b64decode(reply[len("@Img2Base64@"):]) == image.read_bytes()


def test_a_page_that_stops_reading_is_closed_alone(make_torvane, tmp_path):
    image = tmp_path / "a.jpg"
    with open(image, "wb") as f:
        f.write(jpeg_bytes((64, 64)))
        f.write(os.urandom(1024 * 1024))
    torvane = make_torvane(camera="real", conf={"send_queue_mb": 4}).start()

    async def scenario():
        # The client holds one message and stops reading; the kernel's
        # buffers fill, then the server's queue.
        async with connect(torvane, max_queue=1) as idle:
            await init_cam_lib(idle)
            request = '{"func":"Image2Base64","index":%s}' % js(image)
            for _ in range(40):
                await idle.send(request)
            wait_for(lambda: "not reading its replies" in torvane.stderr(), 30,
                     "the connection to be closed")
        # Others are served as before.
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"Image2Base64","index":%s}' % js(image))
            return await recv_matching(ws, lambda m: m.startswith("@Img2Base64@"), timeout=30)

    assert base64.b64decode(run(scenario())[len("@Img2Base64@"):]) == image.read_bytes()


@contextlib.contextmanager
def swapping(name, spare, target):
    """While the block runs, an attacker who owns the folder flips `name`
    between what it is (kept as `spare` meanwhile) and a link to `target`,
    each state held a moment. Afterwards `name` is what it was."""
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            try:
                os.replace(name, spare)
                os.symlink(target, name)
            except OSError:
                pass
            time.sleep(random.uniform(0, 0.002))
            try:
                os.unlink(name)
                os.replace(spare, name)
            except OSError:
                pass
            time.sleep(random.uniform(0, 0.002))

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        yield
    finally:
        stop.set()
        flipper.join()


def for_three_seconds():
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        yield


def test_swapping_a_file_for_a_link_never_reads_through_it(make_torvane, home):
    """Flipped between a picture and a link to the victim's private key while
    the page asks for it, no byte of the key comes back."""
    name = home / "out" / "x.jpg"
    name.write_bytes(JPEG)
    torvane = make_torvane(camera="real").start()

    async def scenario():
        answers = []
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            for _ in for_three_seconds():
                await ws.send('{"func":"Image2Base64","index":%s}' % js(name))
                reply = await recv_matching(ws, lambda m: m.startswith("@Img2Base64@"))
                answers.append(base64.b64decode(reply[len("@Img2Base64@"):]))
        return answers

    with swapping(name, home / "out" / "spare.jpg", home / ".ssh" / "id_ed25519"):
        answers = run(scenario())
    assert len(answers) > 20
    assert all(a in (b"", JPEG) for a in answers), "a private byte was returned"
    assert any(a == JPEG for a in answers)


def test_swapping_a_folder_for_a_link_never_writes_through_it(make_torvane, home):
    """Flipped between a plain folder and a link to a hidden one while the
    page captures into it, nothing lands in the hidden folder."""
    folder = home / "scans"
    folder.mkdir()
    torvane = make_torvane(camera="real").start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            count = 0
            for _ in for_three_seconds():
                await ws.send('{"func":"DoCapture","index":0,"filepath":%s}'
                              % js(folder / f"c{count}.jpg"))
                count += 1
                # One at a time: the next once this one was handled.
                wait_for(lambda: sum(c.startswith("KqCapture(") for c in torvane.trace())
                         + torvane.stderr().count("refused DoCapture") >= count, 10,
                         "the capture")
            return count

    with swapping(folder, home / "scans-real", home / ".hidden"):
        count = run(scenario())
    assert count > 10
    assert list((home / ".hidden").iterdir()) == []
    assert list(folder.iterdir()), "no capture was written at all"


@pytest.mark.skipif(os.getuid() != 0, reason="the kernel names owner 0 only to root's gain")
def test_a_peer_that_closed_before_the_check_is_refused(make_torvane, home):
    """Run as root, a closed client socket looks like root's (owner 0): it must
    count as no owner. The service is stopped while the client connects,
    sends and closes, so that the check runs on a closed socket."""
    torvane = make_torvane(double=double({"KqConvertBase64": "U0VDUkVU"})).start()
    request = '{"func":"Image2Base64","index":%s}' % js(home / "photo.jpg")
    closed = "refused a connection: its owner cannot be found (the socket is closed or closing"
    if EMULATOR:
        # qemu-user offers no socket diagnostics, which tell a closed socket
        # apart; /proc/net/tcp, the check's second way, finds no owner either.
        closed = "refused a connection: its owner cannot be found (socket diagnostics unavailable"
    refusals = torvane.stderr().count(closed)
    torvane.process.send_signal(19)  # SIGSTOP
    wait_for(lambda: Path(f"/proc/{torvane.process.pid}/stat").read_text().split(") ")[1][0] == "T",
             what="the service to stop")
    try:
        with socket.create_connection(("127.0.0.1", torvane.port)) as s:
            s.sendall((f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{torvane.port}\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n").encode()
                      + masked_text_frame('{"func":"InitCamLib"}')
                      + masked_text_frame(request))
    finally:
        torvane.process.send_signal(18)  # SIGCONT
    wait_for(lambda: torvane.stderr().count(closed) > refusals, 10, "the refusal")
    time.sleep(0.5)
    assert not any(c.startswith("KqConvertBase64") for c in torvane.trace())
    assert "warning: torvane runs as root" in torvane.stderr()


def masked_text_frame(text):
    data = text.encode()
    mask = b"\x01\x02\x03\x04"
    assert len(data) < 126
    return (bytes([0x81, 0x80 | len(data)]) + mask
            + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))


def png_claiming(width, height):
    """A small PNG file whose header claims the given size."""
    import struct
    import zlib
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    chunk = lambda kind, body: (struct.pack(">I", len(body)) + kind + body
                                + struct.pack(">I", zlib.crc32(kind + body)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(b"\0" * 1024)) + chunk(b"IEND", b""))


def send(torvane, requests):
    """Sends requests to the real camera library; the test waits for their effect."""
    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            for request in requests:
                await ws.send(request)
    run(scenario())


def create_pdf(torvane, output, images):
    send(torvane, [json.dumps({"func": "CreatePDF", "pdfpath": str(output),
                               "imgpath": "".join(f"{i}@" for i in images)},
                               ensure_ascii=False, separators=(",", ":"))])


def test_pdf_images_are_bounded_by_their_headers(make_torvane, tmp_path):
    photo = tmp_path / "photo.jpg"
    Image.frombytes("RGB", (300, 200), os.urandom(300 * 200 * 3)).save(photo, quality=95)
    huge = tmp_path / "huge.png"
    huge.write_bytes(png_claiming(20000, 20000))
    torvane = make_torvane(camera="real").start()

    # The 400-megapixel claim is left out before anything decodes it.
    create_pdf(torvane, tmp_path / "one.pdf", [huge, photo])
    wait_for((tmp_path / "one.pdf").exists, 30, "the PDF")
    assert "huge.png\": larger than 120 megapixels" in torvane.stderr()
    info = subprocess.run(["pdfinfo", tmp_path / "one.pdf"], capture_output=True, text=True)
    assert re.search(r"^Pages:\s+1$", info.stdout, re.M), info.stdout

    # One picture listed the most times allowed: it is stored once.
    create_pdf(torvane, tmp_path / "single.pdf", [photo])
    create_pdf(torvane, tmp_path / "repeated.pdf", [photo] * 500)
    wait_for((tmp_path / "repeated.pdf").exists, 60, "the PDF")
    single = (tmp_path / "single.pdf").stat().st_size
    repeated = (tmp_path / "repeated.pdf").stat().st_size
    # Stored 500 times, the noisy picture alone would make it 500 times larger.
    assert photo.stat().st_size > 50_000
    assert repeated < single + 500 * 1000, (single, repeated)
    info = subprocess.run(["pdfinfo", tmp_path / "repeated.pdf"], capture_output=True, text=True)
    assert re.search(r"^Pages:\s+500$", info.stdout, re.M), info.stdout


@pytest.mark.parametrize("kind, setting, refusal", [
    # Decoded pictures are held as pixels until the PDF is saved.
    ("PNG", {"pdf_megapixels": 2}, "budget of 2 megapixels of images other than JPEG"),
    # A JPEG goes into the PDF as it is: its bytes count.
    ("JPEG", {"pdf_megabytes": 1}, "budget of 1 MiB of image files"),
])
def test_a_pdf_over_its_budget_is_not_made(make_torvane, tmp_path, kind, setting, refusal):
    images = []
    for i in range(3):
        images.append(tmp_path / f"p{i}.{kind.lower()}")
        # 0.8 megapixels each, noisy enough to make about 0.5 MiB as JPEG.
        Image.frombytes("RGB", (800, 1000 + i), os.urandom(800 * (1000 + i) * 3)).save(
            images[-1], kind, **({"quality": 60} if kind == "JPEG" else {"compress_level": 1}))
    torvane = make_torvane(camera="real", conf_sections={"files": setting}).start()
    create_pdf(torvane, tmp_path / "over.pdf", images)
    wait_for(lambda: refusal in torvane.stderr(), 10, "the refusal")
    create_pdf(torvane, tmp_path / "within.pdf", images[:2] if kind == "PNG" else images[:1])
    wait_for((tmp_path / "within.pdf").exists, 60, "the PDF within the budget")
    assert not (tmp_path / "over.pdf").exists()
