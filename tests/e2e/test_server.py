"""The program as a whole: start, single instance, the WebSocket server, the
request dispatch, the active client, outbound messages and shutdown."""

import asyncio
import ctypes
import os
import re
import signal
import socket
import subprocess

import pytest
import websockets

from harness import (MARKER, RawClient, SANITIZED, connect, init_cam_lib, is_frame, recv,
                     recv_matching, replies_until_marker, run, wait_for)

TWO_CAMERAS = {"cameras": {"count": 2, "name0": "Cam A", "name1": "Cam B"},
               "texts": {"KqReadBarcode": MARKER}}


def listening_addresses(port):
    """Local addresses of the IPv4 and IPv6 sockets listening on `port`."""
    found = []
    for table, family in (("/proc/net/tcp", socket.AF_INET), ("/proc/net/tcp6", socket.AF_INET6)):
        for line in open(table).read().splitlines()[1:]:
            fields = line.split()
            address, state = fields[1], fields[3]
            ip_hex, port_hex = address.split(":")
            if int(port_hex, 16) == port and state == "0A":
                # The kernel writes the address as 32-bit words in host order.
                raw = b"".join(bytes.fromhex(ip_hex[i:i + 8])[::-1] for i in range(0, len(ip_hex), 8))
                found.append(socket.inet_ntop(family, raw))
    return found


def test_acknowledges_initcamlib_in_the_requests_opcode(make_torvane):
    torvane = make_torvane(double=TWO_CAMERAS).start()

    async def scenario():
        async with connect(torvane) as ws:
            assert await init_cam_lib(ws) == '{"func":"InitCamLib","result":"0"}'
            # The camera list always goes as text, also after a binary request;
            # it may come before or after the acknowledgement.
            await replies_until_marker(ws)
            await ws.send(b'{"func":"InitCamLib"}')
            got = [await recv(ws), await recv(ws)]
            assert sorted(got, key=str) == sorted(
                [b'{"func":"InitCamLib","result":"0"}', "Cam A@|@Cam B@|@"], key=str)
            # Without a closing brace the member is appended.
            await ws.send("xInitCamLib")
            assert await recv_matching(ws, lambda m: m.startswith("xInit")) == \
                'xInitCamLib,"result":"0"'

    run(scenario())
    out = torvane.stdout()
    assert re.search(r'on_message called with hdl: 0x[0-9a-f]+ and message: \{"func":"InitCamLib"\}\n',
                     out), out


def test_stop_listening_keeps_open_connections_and_survives_a_second_request(make_torvane):
    torvane = make_torvane(double=TWO_CAMERAS).start()

    async def scenario():
        async with connect(torvane) as ws:
            await ws.send("stop-listening")
            await ws.send("stop-listening")
            # The second request changes nothing; the server and this page go on.
            assert await init_cam_lib(ws) == '{"func":"InitCamLib","result":"0"}'
            # A new connection is closed at once, not left to its time-out.
            started = asyncio.get_running_loop().time()
            with pytest.raises((OSError, websockets.exceptions.InvalidHandshake,
                                websockets.exceptions.InvalidMessage, EOFError)):
                async with websockets.connect(torvane.url, open_timeout=8):
                    pass
            assert asyncio.get_running_loop().time() - started < 5

    run(scenario())
    assert torvane.stdout().count("stop-listening: new connections are closed at once") == 2
    assert torvane.process.poll() is None


# The service's own pages ({port}) are always allowed; a loopback page on
# another port only when it is listed with that port.
@pytest.mark.parametrize("setting, origin, allowed", [
    (None, None, True),
    (None, "http://localhost:{port}", True),
    (None, "https://127.0.0.1:{port}", True),
    (None, "http://[::1]:{port}", True),
    (None, "http://localhost:8080", False),
    (None, "https://127.0.0.1", False),
    (None, "http://[::1]:3000", False),
    (None, "http://example.com", False),
    (None, "null", False),
    ("http://localhost:8080", "http://localhost:8080", True),
    ("http://localhost:8080", "http://127.0.0.1:8080", False),
    ("https://app.example.com", "https://app.example.com", True),
    ("https://app.example.com", "http://localhost", False),
    ("https://app.example.com", "http://localhost:{port}", True),
    ("*", "http://anything.example", True),
])
def test_origin_check(make_torvane, setting, origin, allowed):
    conf = {} if setting is None else {"origins": setting}
    torvane = make_torvane(conf=conf, double=TWO_CAMERAS).start()
    origin = origin and origin.replace("{port}", str(torvane.port))

    async def scenario():
        if not allowed:
            with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
                await connect(torvane, origin=origin)
            assert refused.value.status_code == 403
            return
        async with connect(torvane, origin=origin) as ws:
            await init_cam_lib(ws)

    run(scenario())
    if not allowed:
        # A refused handshake never reaches on_message or on_close.
        assert "on_message" not in torvane.stdout()
        assert "KqCloseCamera(0)" not in torvane.trace()


# A loopback service holds the port on both loopback addresses.
@pytest.mark.parametrize("conf, addresses", [({}, ["127.0.0.1", "::1"]),
                                             ({"host": "0.0.0.0"}, ["0.0.0.0", "::1"]),
                                             ({"host": "::1"}, ["127.0.0.1", "::1"])])
def test_listening_address(make_torvane, conf, addresses):
    torvane = make_torvane(conf=conf).start()
    # start() returns once the first address accepts; the others are opened
    # just after it (under an emulator, noticeably later).
    found = lambda: sorted(listening_addresses(torvane.port))
    wait_for(lambda: found() == addresses, what=f"listening on exactly {addresses}")


def test_second_instance_is_refused_and_the_first_runs_on(make_torvane):
    first = make_torvane().start()
    second = subprocess.run(first.command(), env=first.env, cwd=first.root,
                            capture_output=True, timeout=20)
    assert second.returncode != 0
    assert second.stdout.decode() == "程序已经在运行中了,程序退出!\n"

    async def scenario():
        async with connect(first) as ws:
            await init_cam_lib(ws)

    run(scenario())


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP])
def test_termination_signal_runs_the_dialogs_shutdown(make_torvane, sig):
    torvane = make_torvane(face="face").start()
    wait_for(lambda: "DYPFaceInit()" in torvane.face_trace(), what="DYPFaceInit")
    assert torvane.stop(sig) == 0
    assert torvane.face_trace() == ["DYPFaceInit()", "DYPFaceUInit()"]


def test_face_library_without_uinit_is_not_initialised(make_torvane):
    torvane = make_torvane(face="face_without_uinit").start()
    assert torvane.stop() == 0
    assert torvane.face_trace() == []


def test_reader_library_missing_a_function_is_reported_once(make_torvane):
    torvane = make_torvane(reader="dc_reader_partial").start()
    assert torvane.stderr().count("获取社保卡函数地址失败!") == 1


def test_port_in_use_ends_the_program_with_status_2(make_torvane):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    torvane = make_torvane(conf={"port": port})
    torvane.expected_exit = 2
    torvane.start(wait=False)
    try:
        assert torvane.process.wait(20) == 2
        assert "Underlying Transport Error" in torvane.stdout()
        assert f"cannot listen on 127.0.0.1 port {port}" in torvane.stderr()
        assert "exit status 2" in torvane.stderr()
    finally:
        holder.close()


def test_close_of_any_connection_silences_the_active_clients_frames(make_torvane):
    torvane = make_torvane(double={**TWO_CAMERAS, "frames": {"size": 100, "fps": 100},
                                   "texts": {"KqGetImageBase64": "SU1H",
                                             "KqReadBarcode": MARKER}}).start()

    async def scenario():
        async with connect(torvane) as a:
            await init_cam_lib(a)
            await replies_until_marker(a)  # the camera list, before or after the acknowledgement
            async with connect(torvane):
                pass
            torvane.wait_trace("KqCloseCamera(0)")
            await a.send('{"func":"StartPreview","index":0}')
            # Its own requests are answered; frames wait for its next InitCamLib.
            await a.send('{"func":"Cap2Base64","index":0}')
            assert await recv(a) == "@Cap2Base64@SU1H"
            with pytest.raises(asyncio.TimeoutError):
                await recv(a, 0.3)
            await init_cam_lib(a)
            await recv_matching(a, is_frame, skip_frames=False)

    run(scenario())


def test_last_initcamlib_wins_the_frames_and_each_page_gets_its_own_replies(make_torvane):
    torvane = make_torvane(double={"frames": {"size": 10, "fps": 100},
                                   "texts": {"KqGetImageBase64": "SU1H",
                                             "KqReadBarcode": MARKER}}).start()

    async def scenario():
        async with connect(torvane) as a, connect(torvane) as b:
            await init_cam_lib(a)
            await init_cam_lib(b)
            await b.send('{"func":"StartPreview","index":0}')
            await recv_matching(b, is_frame, skip_frames=False)
            await a.send('{"func":"Cap2Base64","index":0}')
            assert await recv_matching(a, lambda m: m.startswith("@Cap2Base64@")) == "@Cap2Base64@SU1H"
            # B, the active client, got nothing of A's; A gets no frames.
            assert await replies_until_marker(b) == []
            with pytest.raises(asyncio.TimeoutError):
                await recv(a, 0.3)

    run(scenario())


def test_frames_wait_for_initcamlib(make_torvane):
    torvane = make_torvane(double={"frames": {"size": 100, "fps": 200},
                                   "texts": {"KqReadBarcode": "x"}}).start()

    async def scenario():
        async with connect(torvane) as ws:
            await ws.send('{"func":"StartPreview","index":0}')
            await ws.send('{"func":"ReadBarcode","index":0}')
            # Its own request is answered; frames wait for InitCamLib.
            assert await recv(ws) == "@ReadBarcode@条码结果:x"
            with pytest.raises(asyncio.TimeoutError):
                await recv(ws, 0.3)
            await init_cam_lib(ws)
            frame = await recv_matching(ws, is_frame, skip_frames=False)
            assert re.fullmatch(r"\$\*\$F\d+:0:A*", frame) and len(frame) == 103

    run(scenario())


def test_binary_client_gets_binary_frames(make_torvane):
    torvane = make_torvane(double={"frames": {"size": 70000, "fps": 100}}).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws, binary=True)
            await ws.send(b'{"func":"StartPreview","index":1}')
            frame = await recv_matching(ws, lambda m: isinstance(m, bytes) and is_frame(m),
                                        skip_frames=False)
            assert re.fullmatch(rb"\$\*\$F\d+:1:A*", frame) and len(frame) == 70003

    run(scenario())


def test_close_stops_the_current_camera(make_torvane):
    torvane = make_torvane(double={"frames": {"fps": 50}}).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"StartPreview","index":2}')
            await recv_matching(ws, is_frame, skip_frames=False)
        torvane.wait_trace("KqCloseCamera(2)")

    run(scenario())


def test_a_page_that_stops_reading_does_not_grow_the_server(make_torvane):
    frame_size = 256 * 1024
    torvane = make_torvane(double={"frames": {"size": frame_size, "fps": 0},
                                   "texts": {"KqGetImageBase64": "REPLY"}}).start()
    client = RawClient(torvane.port)
    client.send_text('{"func":"InitCamLib"}')
    client.send_text('{"func":"StartPreview","index":0}')
    torvane.wait_trace("KqSetVideoBase64CB(0, cb)")
    baseline = torvane.rss_kib()
    # Unbounded, the camera's stream would queue far more than this per second.
    deadline = __import__("time").monotonic() + 3
    peak = baseline
    while __import__("time").monotonic() < deadline:
        peak = max(peak, torvane.rss_kib())
        __import__("time").sleep(0.1)
    limit_kib = (200 if SANITIZED else 40) * 1024
    assert peak - baseline < limit_kib, (baseline, peak)

    client.send_text('{"func":"Cap2Base64","index":0}')
    seen_ack = seen_reply = False
    frames = 0
    while not (seen_ack and seen_reply):
        opcode, payload = client.read_message()
        if payload.startswith(b"$*$"):
            frames += 1
            assert len(payload) == frame_size + 3
        seen_ack |= payload == b'{"func":"InitCamLib","result":"0"}'
        seen_reply |= payload == b"@Cap2Base64@REPLY"
    client.close()
    assert frames > 0


def test_restart_binds_the_port_at_once(make_torvane):
    torvane = make_torvane().start()

    async def scenario():
        # Connections that the server closed leave its side in TIME_WAIT.
        for _ in range(3):
            async with connect(torvane) as ws:
                await init_cam_lib(ws)

    run(scenario())
    assert torvane.stop() == 0
    torvane.start()
    run(scenario())


def test_after_stop_listening_the_port_stays_held_until_the_asker_closes(make_torvane):
    torvane = make_torvane().start()

    def port_free(address, family):
        with socket.socket(family) as s:
            # As a restarted program would: TIME_WAIT of closed connections
            # does not count, a listener does.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((address, torvane.port))
                s.listen()
                return True
            except OSError:
                return False

    async def scenario():
        async with connect(torvane) as asker, connect(torvane) as other:
            await asker.send("stop-listening")
            await init_cam_lib(asker)
            assert not port_free("127.0.0.1", socket.AF_INET)
            assert not port_free("::1", socket.AF_INET6)
            # Another connection closing does not resume listening.
            await other.close()
            with pytest.raises((OSError, websockets.exceptions.InvalidHandshake,
                                websockets.exceptions.InvalidMessage, EOFError)):
                async with connect(torvane):
                    pass
        # The asker closed: pages connect again.
        wait_for(lambda: "listening again" in torvane.stdout(), what="listening again")
        async with connect(torvane) as ws:
            await init_cam_lib(ws)

    run(scenario())
    assert torvane.process.poll() is None


def hybi00_connect(port):
    """A page of the oldest protocol draft (hybi-00): no version header, key
    numbers in two headers, frames as 0x00 text 0xFF."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: WebSocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Key1: 4 @1  46546xW%0l 1 5\r\n"
                 b"Sec-WebSocket-Key2: 12998 5 Y3 1  .P00\r\n\r\n^n:ds[4U")
    data = b""
    while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 16:
        data += sock.recv(4096)
    assert data.startswith(b"HTTP/1.1 101"), data
    return sock, data.split(b"\r\n\r\n", 1)[1][16:]


def test_oldest_protocol_draft_gets_replies_and_frames(make_torvane):
    torvane = make_torvane(double={"frames": {"size": 50, "fps": 100}}).start()
    sock, pending = hybi00_connect(torvane.port)
    try:
        for text in (b'{"func":"InitCamLib"}', b'{"func":"StartPreview","index":0}'):
            sock.sendall(b"\x00" + text + b"\xff")
        messages = []
        while len([m for m in messages if m.startswith(b"$*$")]) < 2:
            while b"\xff" not in pending:
                pending += sock.recv(65536)
            message, pending = pending.split(b"\xff", 1)
            messages.append(message.lstrip(b"\x00"))
        assert b'{"func":"InitCamLib","result":"0"}' in messages
        assert all(re.fullmatch(rb"\$\*\$F\d+:0:A*", m) for m in messages if m.startswith(b"$*$"))
    finally:
        sock.close()


def server_socket_option(pid, local_port, remote_port, level, option):
    """Reads a socket option of the program's end of one connection, through
    a duplicate of its descriptor."""
    inode = None
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        fields = line.split()
        if (int(fields[1].split(":")[1], 16) == local_port
                and int(fields[2].split(":")[1], 16) == remote_port):
            inode = fields[9]
    assert inode, "connection not found"
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if os.readlink(f"/proc/{pid}/fd/{fd}") == f"socket:[{inode}]":
            pidfd = os.pidfd_open(pid)
            try:
                syscall = ctypes.CDLL(None, use_errno=True).syscall
                duplicate = syscall(438, pidfd, int(fd), 0)  # pidfd_getfd
                assert duplicate >= 0, os.strerror(ctypes.get_errno())
            finally:
                os.close(pidfd)
            with socket.socket(fileno=duplicate) as s:
                return s.getsockopt(level, option)
    raise AssertionError("descriptor not found")


def test_accepted_connections_send_without_delay(make_torvane):
    torvane = make_torvane().start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            local_port = ws.local_address[1]
            return server_socket_option(torvane.process.pid, torvane.port, local_port,
                                        socket.IPPROTO_TCP, socket.TCP_NODELAY)

    assert run(scenario()) != 0
