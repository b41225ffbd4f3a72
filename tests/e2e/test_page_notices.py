"""What a page may learn without fighting over the camera: notices for a
connection that asks for them (notices=1 in its WebSocket URL), and the HTTP
status on the same port. Torvane's rules stay the same for every page: the
last InitCamLib wins, and any closing connection stops the camera."""

import asyncio
import json
import urllib.error
import urllib.request

import websockets

from harness import (MARKER, connect, is_frame, recv, recv_matching,
                     replies_until_marker, run, wait_for)

ONE_CAMERA = {"texts": {"KqReadBarcode": MARKER}}


def connect_asking(torvane):
    return websockets.connect(torvane.url + "?notices=1", max_size=None, open_timeout=10)


async def init_cam_lib(ws):
    """Sends InitCamLib and waits for its acknowledgement. The dialog may
    answer before the server thread acknowledges, so what comes first is kept
    for `settled`."""
    await ws.send('{"func":"InitCamLib"}')
    early = []
    while True:
        message = await recv(ws)
        if message.startswith('{"func":"InitCamLib"'):
            break
        if not is_frame(message):
            early.append(message)
    ws.early = getattr(ws, "early", []) + early


async def settled(ws):
    """Everything the connection has been sent so far (it is the active one)."""
    early, ws.early = getattr(ws, "early", []), []
    return early + await replies_until_marker(ws)


async def nothing_arrives(ws, seconds=0.5):
    try:
        message = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return True
    raise AssertionError(f"unexpected message: {message[:80]}")


def test_only_the_page_that_asked_hears_that_another_page_took_torvane(make_torvane):
    torvane = make_torvane(double=ONE_CAMERA).start()

    async def scenario():
        async with connect_asking(torvane) as asked, connect(torvane) as silent, \
                connect(torvane) as other:
            await init_cam_lib(asked)
            await settled(asked)
            await init_cam_lib(other)
            await settled(other)
            assert await asked.recv() == "@Notice@taken"
            # The page that did not ask is displaced without a word.
            await init_cam_lib(silent)
            await settled(silent)
            await nothing_arrives(other)
            # Taking it back again is an ordinary InitCamLib.
            await init_cam_lib(asked)
            assert await settled(asked) == ["@Notice@camera-none"]
            await nothing_arrives(silent)

    run(scenario())


def test_the_page_that_asked_hears_that_another_connection_closed(make_torvane):
    torvane = make_torvane(double=ONE_CAMERA).start()

    async def scenario():
        async with connect_asking(torvane) as asked:
            await init_cam_lib(asked)
            await settled(asked)
            async with connect(torvane):
                pass
            torvane.wait_trace("KqCloseCamera(0)")  # the rule itself is unchanged
            assert await asyncio.wait_for(asked.recv(), 10) == "@Notice@closed"
            # Its own close tells nobody.
        async with connect_asking(torvane) as alone:
            await init_cam_lib(alone)
            await settled(alone)
            await nothing_arrives(alone)

    run(scenario())


def status(torvane, origin=None):
    request = urllib.request.Request(f"http://127.0.0.1:{torvane.port}/status")
    if origin:
        request.add_header("Origin", origin)
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status, json.loads(response.read()), dict(response.headers)
    except urllib.error.HTTPError as error:
        return error.code, error.read(), dict(error.headers)


def test_status_says_whether_a_page_holds_torvane_under_the_origin_rules(make_torvane):
    torvane = make_torvane(double=ONE_CAMERA,
                           conf={"origins": "https://counter.intranet.example"}).start()
    code, body, _ = status(torvane)
    assert (code, body["service"], body["inUse"]) == (200, "torvane", False)
    assert body["version"] == "1.0.0.1"

    async def scenario():
        async with connect(torvane) as page:
            await init_cam_lib(page)
            assert status(torvane)[1]["inUse"] is True
            code, _, headers = status(torvane, "https://counter.intranet.example")
            assert code == 200
            assert headers["Access-Control-Allow-Origin"] == "https://counter.intranet.example"
            code, body, headers = status(torvane, "https://evil.example")
            assert (code, body) == (403, b"Forbidden\n")
            assert "Access-Control-Allow-Origin" not in headers
        # A close clears the active client: nobody holds Torvane now.
        wait_for(lambda: status(torvane)[1]["inUse"] is False, what="inUse false after the close")

    run(scenario())


UNSET = '"autoCrop":false,"cleanBorder":false'


def settings_notice(index, color=0, rotation=0, zoom=0, extra=""):
    return (f'@Notice@settings:{{"index":{index},"color":{color},{UNSET},'
            f'"rotation":{rotation},"zoom":{zoom}{extra}}}')


def test_a_page_that_asked_hears_there_is_no_camera(make_torvane):
    torvane = make_torvane(double=ONE_CAMERA).start()

    async def scenario():
        async with connect_asking(torvane) as asked, connect(torvane) as silent:
            await init_cam_lib(silent)
            assert await settled(silent) == []
            await init_cam_lib(asked)
            assert await settled(asked) == ["@Notice@camera-none"]
            assert status(torvane)[1]["camera"] == "none"

    run(scenario())


def test_a_page_that_asked_hears_its_camera_go_and_come_back(make_torvane):
    # Frames stop for 3.5 s after the 10th, as when a camera is pulled out and back.
    double = dict(ONE_CAMERA, cameras={"count": "1", "name0": "Cam"},
                  frames={"fps": "20", "pause_after": "10", "pause_ms": "3500"})
    torvane = make_torvane(double=double).start()

    async def scenario():
        async with connect_asking(torvane) as asked:
            await init_cam_lib(asked)
            assert await settled(asked) == [settings_notice(0), "Cam@|@"]
            assert status(torvane)[1]["camera"] == "idle"
            await asked.send('{"func":"StartPreview","index":0}')
            notices = []
            while len(notices) < 2:
                message = await recv(asked, timeout=15)
                if not is_frame(message):
                    notices.append(message)
                    if message == "@Notice@camera-gone":
                        assert status(torvane)[1]["camera"] == "gone"
            assert notices == ["@Notice@camera-gone", "@Notice@camera-back"]
            assert status(torvane)[1]["camera"] == "live"

    run(scenario())


def test_frames_that_stop_say_nothing_to_a_page_that_did_not_ask(make_torvane):
    double = dict(ONE_CAMERA, cameras={"count": "1", "name0": "Cam"},
                  frames={"fps": "20", "pause_after": "5", "pause_ms": "2600"})
    torvane = make_torvane(double=double).start()

    async def scenario():
        async with connect(torvane) as silent:
            await init_cam_lib(silent)
            await settled(silent)
            await silent.send('{"func":"StartPreview","index":0}')
            await recv_matching(silent, is_frame, skip_frames=False)
            wait_for(lambda: status(torvane)[1]["camera"] == "gone", what="camera gone")
            wait_for(lambda: status(torvane)[1]["camera"] == "live", what="camera back")
            # Frames are skipped: any notice would be left.
            assert await settled(silent) == []

    run(scenario())


def test_settings_changed_by_any_connection_reach_the_page_that_asked(make_torvane):
    double = dict(ONE_CAMERA, cameras={"count": "2", "name0": "A", "name1": "B"})
    torvane = make_torvane(double=double).start()

    async def scenario():
        async with connect_asking(torvane) as asked, connect(torvane) as other:
            await init_cam_lib(asked)
            assert await settled(asked) == [settings_notice(0), settings_notice(1), "A@|@B@|@"]
            # Another connection changes camera 1 without taking Torvane.
            for request in ['{"func":"VideoColor","index":1,"flag":1}',
                            '{"func":"VideoRotate","index":1,"flag":1}',
                            '{"func":"VideoZoom","index":1,"flag":1}',
                            '{"func":"SetJPGQuality","index":1,"flag":70}']:
                await other.send(request)
            await asyncio.sleep(0.2)  # they reach the dialog before the marker below
            assert await settled(asked) == [
                settings_notice(1, color=1),
                settings_notice(1, color=1, rotation=3),
                settings_notice(1, color=1, rotation=3, zoom=1),
                settings_notice(1, color=1, rotation=3, zoom=1, extra=',"quality":70'),
            ]
            await nothing_arrives(other)  # replies go to the active page only
            # A page that connects later learns them before its camera list.
            await init_cam_lib(asked)
            assert (await settled(asked))[1] == settings_notice(1, color=1, rotation=3, zoom=1,
                                                               extra=',"quality":70')

    run(scenario())
