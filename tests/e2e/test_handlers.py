"""Every command through the real program against the recording double of
the camera library (and doubles of the optional libraries): the library calls
each request causes and the reply the page receives."""

import json
import os
import re

import pytest
import websockets
from PIL import Image

from harness import (BARCODE_PREFIX, MARKER, connect, init_cam_lib, is_frame, recv,
                     replies_until_marker, run)

# The replies of the requests that read the card, which come from the card
# thread and so may come after the marker's.
CARD_REPLIES = {"ReadIDCard": "@I@", "CompareFace": "@CompareFace@"}


async def card_replies(ws, requests, replies):
    """Adds to `replies` those of the card requests still to come."""
    tags = [tag for func, tag in CARD_REPLIES.items() for r in requests if f'"{func}"' in r]
    while any(sum(r.startswith(tag) for r in replies) < tags.count(tag) for tag in tags):
        message = await recv(ws, timeout=30)
        if not is_frame(message):
            replies.append(message)
    return replies


def exchange(torvane, requests, binary=False):
    """Sends the requests after InitCamLib; returns the replies they caused and
    the camera library calls that followed InitCamLib's."""
    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws, binary)
            # The camera list (if any) comes before the marker's answer.
            await replies_until_marker(ws)
            start = len(torvane.trace())
            for request in requests:
                await ws.send(request.encode() if binary else request)
            replies = await card_replies(ws, requests, await replies_until_marker(ws))
            calls = torvane.trace()[start:]
            return replies, fd_names([c for c in calls if c != "KqReadBarcode(99)"])
    return run(scenario())


def fd_names(calls):
    """The library gets the files pages name as /proc/self/fd/N, N varying."""
    return [re.sub(r"/proc/self/fd/\d+", "/proc/self/fd/N", call) for call in calls]


def picture(path, kind="JPEG", size=(2, 2)):
    Image.new("RGB", size, (200, 120, 40)).save(path, kind)
    return path


def double(texts=None, **sections):
    settings = {"texts": {"KqReadBarcode": MARKER, **(texts or {})}}
    settings.update(sections)
    return settings


# (requests, camera double settings, expected library calls, expected replies)
COMMAND_CASES = {
    "start preview": (['{"func":"StartPreview","index":2}'], {},
                      ["KqGetCameraCount()", "KqOpenCamera(2, null)", "KqSetVideoBase64CB(2, cb)"], []),
    "stop preview keeps the current camera": (
        ['{"func":"StartPreview","index":2}', '{"func":"StopPreview","index":0}',
         '{"func":"UnInitCamLib"}'], {},
        ["KqGetCameraCount()", "KqOpenCamera(2, null)", "KqSetVideoBase64CB(2, cb)",
         "KqCloseCamera(0)", "KqCloseCamera(2)"], []),
    "cap2base64": (['{"func":"Cap2Base64","index":1}'], double({"KqGetImageBase64": "SU1HRQ=="}),
                   ["KqGetImageBase64(1)"], ["@Cap2Base64@SU1HRQ=="]),
    "cap2base64 null text": (['{"func":"Cap2Base64","index":0}'], double({"KqGetImageBase64": "<null>"}),
                             ["KqGetImageBase64(0)"], ["@Cap2Base64@"]),
    "upload": (['{"func":"Cap2HttpServer","index":1,"flag":"http:\\/\\/127.0.0.1:9\\/up"}'],
               double({"KqCapture2HttpServer": "上传成功"}),
               ['KqCapture2HttpServer(1, "http://127.0.0.1:9/up")'], ["@Cap2HttpServer@上传成功"]),
    # Files pages name are handed on as the open file or folder that was checked.
    "image2base64": (['{"func":"Image2Base64","index":"{tmp}/it\'s.jpg"}'],
                     double({"KqConvertBase64": "QUJD"}),
                     ['KqConvertBase64("/proc/self/fd/N")'], ["@Img2Base64@QUJD"]),
    "image2base64 of no file": (['{"func":"Image2Base64","index":"{tmp}/none.jpg"}'],
                                double({"KqConvertBase64": "QUJD"}), [], ["@Img2Base64@"]),
    "do capture": (['{"func":"DoCapture","index":0,"filepath":"{tmp}/a b.jpg"}'], {},
                   ['KqCapture(0, "/proc/self/fd/N")'], []),
    "switches": ([
        '{"func":"SetAutoCrop","index":0,"flag":-1}', '{"func":"SetAutoCrop","index":1,"flag":0}',
        '{"func":"CleanBorder","index":0,"flag":-1}', '{"func":"CleanBorder","index":1,"flag":2}',
        '{"func":"SetJPGQuality","index":0,"flag":150}'], {},
        ["KqEnableAutoRotate(0, 1)", "KqEnableAutoRotate(1, 0)", "KqEnableCleanBorder(0, 0, 0)",
         "KqEnableCleanBorder(1, 1, 0)", "KqSetJpgQuality(0, 150)"], []),
    "video adjustments": ([
        '{"func":"VideoRotate","index":0,"flag":1}', '{"func":"VideoRotate","index":0,"flag":2}',
        '{"func":"VideoRotate","index":0,"flag":0}', '{"func":"VideoRotate","index":0,"flag":3}',
        '{"func":"VideoZoom","index":1,"flag":-1}', '{"func":"VideoZoom","index":1,"flag":1}',
        '{"func":"VideoZoom","index":1,"flag":0}', '{"func":"VideoZoom","index":1,"flag":2}',
        '{"func":"SetDPI","index":0,"flag":300}', '{"func":"VideoColor","index":1,"flag":7}'], {},
        ["KqRotateLeft(0)", "KqRotateRight(0)", "KqZoomOut(1)", "KqZoomIn(1)", "KqSetColorMode(1, 7)"], []),
    "lookup": (['{"func":"GetCamIndexByPID","index":1234&5678}'], double(results={"KqGetCamIndex": 1}),
               ['KqGetCamIndex("1234", "5678")'], ["@GetCamIndexByPID@1234&5678|1"]),
    "lookup quoted": (['{"func":"GetCamIndexByPID","index":"0c45&6366"}'],
                      double(results={"KqGetCamIndex": -1}),
                      ['KqGetCamIndex("0c45", "6366")'], ['@GetCamIndexByPID@"0c45&6366"|-1']),
    "lookup keeps later ampersands": (['{"func":"GetCamIndexByPID","index":"a&b&c"}'],
                                      double(results={"KqGetCamIndex": 0}),
                                      ['KqGetCamIndex("a", "b&c")'], ['@GetCamIndexByPID@"a&b&c"|0']),
    "lookup without parts": (['{"func":"GetCamIndexByPID","index":"&5678"}',
                              '{"func":"GetCamIndexByPID","index":"abcd"}'], {}, [], []),
    # Every marker request checks the barcode reply itself.
    "barcode": (['{"func":"ReadBarcode","index":0}'], double(), ["KqReadBarcode(0)"], []),
    # Doubled backslashes arrive single; the quotes around the values are
    # removed before the paths are checked (an empty last entry is left out).
    "pdf": (['{"func":"CreatePDF","pdfpath":"{tmp}/out\\\\a.pdf","imgpath":"{tmp}/in\\\\1.jpg@{tmp}/in\\\\2.png@"}'],
            {}, ["KqClearPDFPool()", 'KqAddPdfImageFile("/proc/self/fd/N")', 'KqAddPdfImageFile("/proc/self/fd/N")',
                 'KqCreatePDF("/proc/self/fd/N")'], []),
    "pdf without separator": (['{"func":"CreatePDF","pdfpath":"a.pdf","imgpath":"one.jpg"}'], {}, [], []),
}


@pytest.mark.parametrize("name", list(COMMAND_CASES))
def test_command(make_torvane, tmp_path, name):
    requests, settings, calls, replies = COMMAND_CASES[name]
    picture(tmp_path / "its.jpg")
    picture(tmp_path / "in\\1.jpg")
    picture(tmp_path / "in\\2.png", "PNG")
    requests = [r.replace("{tmp}", str(tmp_path)) for r in requests]
    torvane = make_torvane(double=settings or double()).start()
    got_replies, got_calls = exchange(torvane, requests)
    assert got_calls == calls
    assert got_replies == replies


def test_binary_initcamlib_makes_replies_binary_but_not_the_camera_list(make_torvane):
    torvane = make_torvane(double=double({"KqGetImageBase64": "QQ=="},
                                         cameras={"count": 1, "name0": "文档"})).start()

    async def scenario():
        async with connect(torvane) as ws:
            await ws.send(b'{"func":"InitCamLib"}')
            first, second = await recv(ws), await recv(ws)
            assert sorted([first, second], key=str) == sorted(
                [b'{"func":"InitCamLib","result":"0"}', "文档@|@"], key=str)
            await ws.send(b'{"func":"Cap2Base64","index":0}')
            assert await recv(ws) == b"@Cap2Base64@QQ=="

    run(scenario())


@pytest.mark.parametrize("cameras, os_major, listing, asks_names", [
    ({"count": 3, "name0": "A", "name1": "", "name2": "C"}, None, "A@|@USB Camera2@|@C@|@", True),
    ({"count": 2, "name0": "A", "name1": "B"}, "5", "USB Camera1@|@USB Camera2@|@", False),
    ({"count": 1, "name0": "高拍仪"}, None, "高拍仪@|@", True),
    ({"count": 0}, None, None, False),
    ({"count": -1}, None, None, False),
])
def test_camera_list(make_torvane, cameras, os_major, listing, asks_names):
    env = {"TORVANE_OS_MAJOR": os_major} if os_major else {}
    torvane = make_torvane(double=double(cameras=cameras), env=env).start()

    async def scenario():
        async with connect(torvane) as ws:
            await ws.send('{"func":"InitCamLib"}')
            # The acknowledgement and the list may come in either order.
            return await replies_until_marker(ws)

    replies = run(scenario())
    ack = '{"func":"InitCamLib","result":"0"}'
    assert sorted(replies) == sorted([ack] + ([listing] if listing else []))
    assert any(c.startswith("KqGetCameraName") for c in torvane.trace()) == asks_names


CARD = {"KqGetIDName": "  张三 ", "KqGetIDSex": "男", "KqGetIDNation": "汉", "KqGetIDBirthFull": "19900101",
        "KqGetIDAddress": "北京市 \"东城区\"\t", "KqGetIDNum": "110101199001011234",
        "KqGetIDDepart": "北京市公安局", "KqGetIDTermDay": "2020.01.01-2040.01.01",
        "KqGetIDHeadImageBase64": " UEhP ", "KqMakeIDCardBase64": "Q0FSRA==",
        "KqMakeIDCardFrontBase64": "RlJPTlQ=", "KqMakeIDCardBackBase64": "QkFDSw=="}
CARD_GETTERS = ["KqGetIDName()", "KqGetIDSex()", "KqGetIDNation()", "KqGetIDBirthFull()",
                "KqGetIDAddress()", "KqGetIDNum()", "KqGetIDDepart()", "KqGetIDTermDay()"]


def test_read_id_card(make_torvane):
    torvane = make_torvane(double=double(CARD, results={"KqReadIDCard": 1})).start()
    replies, calls = exchange(torvane, ['{"func":"ReadIDCard"}'])
    assert calls == ["KqReadIDCard()"] + CARD_GETTERS + ["KqGetIDHeadImageBase64()", "KqMakeIDCardBase64()"]
    assert replies == [
        '@I@{"ret":0, "data":{"Name":"张三", "Sex":"男", "Nation":"汉", "Birthday":"19900101", '
        '"Address":"北京市 \\"东城区\\"", "IDCardNo":"110101199001011234", "GrantDept":"北京市公安局", '
        '"ValidDate":"2020.01.01-2040.01.01", "Base64Photo":" UEhP ", "Base64Image":"Q0FSRA=="}, "mes":""}']
    body = json.loads(replies[0][len("@I@"):])
    assert body["data"]["Address"] == '北京市 "东城区"'


def test_read_id_card_without_card_or_with_null_fields(make_torvane):
    torvane = make_torvane(double=double({"KqGetIDSex": "<null>"}, results={"KqReadIDCard": 0})).start()
    replies, calls = exchange(torvane, ['{"func":"ReadIDCard"}'])
    assert calls == ["KqReadIDCard()"]
    assert replies == ['@I@{"ret":1, "data":{"Name":"", "Sex":"", "Nation":"", "Birthday":"", "Address":"", '
                       '"IDCardNo":"", "GrantDept":"", "ValidDate":"", "Base64Photo":"", "Base64Image":""}, '
                       '"mes":""}']

    other = make_torvane("with-card", double=double({"KqGetIDSex": "<null>"}, results={"KqReadIDCard": 1})).start()
    replies, _ = exchange(other, ['{"func":"ReadIDCard"}'])
    assert replies[0].startswith('@I@{"ret":0, "data":{"Name":"", "Sex":"", ')


def test_without_initcamlib_a_page_gets_the_replies_to_its_own_requests(make_torvane):
    torvane = make_torvane(double=double(results={"KqReadIDCard": 1}), reader="dc_reader").start()

    async def scenario():
        async with connect(torvane) as ws:
            requests = ['{"func":"ReadIDCard"}', '{"func":"Cap2Base64","index":0}',
                        '{"func":"IREADSIEF05"}', '{"func":"GetCamIndexByPID","index":"1&2"}',
                        '{"func":"VideoColor","index":0,"flag":0}']
            for request in requests:
                await ws.send(request)
            replies = await card_replies(ws, requests, await replies_until_marker(ws))
            # The card's reply comes from the card thread, in its own time.
            tags = [r[:r.index("@", 1) + 1] for r in replies]
            assert [t for t in tags if t != "@I@"] == [
                "@Cap2Base64@", "@IREADSIEF05@", "@GetCamIndexByPID@"]
            assert tags.count("@I@") == 1

    run(scenario())
    trace = torvane.trace()
    assert "KqReadIDCard()" in trace and "KqGetIDName()" in trace
    assert "KqGetImageBase64(0)" in trace
    assert torvane.reader_trace() == ["iReadSIEF05(buffer)"]


def face_setup(make_torvane, tmp_path, score=800, card=True, photo=True, capture=True, face="face",
               name="face", face_double=None):
    photo_path = tmp_path / "holder photo.jpg"
    if photo:
        photo_path.write_bytes(b"jpeg")
    texts = dict(CARD, KqGetIDHeadImagePath=str(photo_path))
    torvane = make_torvane(name, double=double(texts, results={"KqReadIDCard": int(card)},
                                               capture={"write": int(capture)}),
                           face=face,
                           face_double=face_double or {"compare": {"score": score}}).start()
    return torvane, str(photo_path)


def compare_face_reply(ret, match, photo, image1, image2):
    return ('@CompareFace@{"ret":%d, "data":{"Match":%d, "PhotoFile":"%s", "ImageFile1":"%s", '
            '\t"ImageFile2":"%s", "name":"  张三 ", "sex":"男", "Nation":"汉", "Birthday":"19900101", '
            '"Address":"北京市 \\"东城区\\"\\u0009", \t "IDCardNo":"110101199001011234", '
            '"GrantDept":"北京市公安局", "ValidDate":"2020.01.01-2040.01.01", "Base64Photo":" UEhP "\t , '
            '"Base64Front":"RlJPTlQ=", "Base64Back":"QkFDSw=="}}') % (ret, match, photo, image1, image2)


@pytest.mark.parametrize("score, card, photo, capture, face, ret, match", [
    (700, True, True, True, "face", 0, 700),
    (699, True, True, True, "face", 1, 699),
    (900, False, True, True, "face", 2, 0),
    (900, True, False, True, "face", 2, 0),
    (900, True, True, False, "face", 3, 0),
    (900, True, True, True, None, 1, 0),
])
def test_compare_face(make_torvane, tmp_path, score, card, photo, capture, face, ret, match):
    torvane, photo_path = face_setup(make_torvane, tmp_path, score, card, photo, capture, face)
    # A capture left by an earlier request must not count as this one's.
    scratch = str(torvane.scratch / "kq123.jpg")
    open(scratch, "wb").write(b"old")
    replies, calls = exchange(torvane, ['{"func":"CompareFace","index":1}'])
    photo_file = photo_path if card else ""
    image2 = scratch[:-4] + "_face.jpg" if ret == 0 else ""
    assert replies == [compare_face_reply(ret, match, photo_file, scratch, image2)]
    head = ["KqReadIDCard()"] + (["KqGetIDHeadImagePath()"] if card else [])
    captures = [c for c in calls if c.startswith("KqCapture")]
    # With a photo and the face library, several frames (the first into the
    # scratch file); otherwise the one capture of before.
    frames = FRAMES if card and photo and face else FRAMES[:1]
    files = [f"{scratch[:-4]}{frame}.jpg" for frame in frames]
    assert captures == [f'KqCapture(1, "{file}")' for file in files]
    # The card thread takes all of the card at the read; the captures follow
    # on the dialog's thread.
    assert calls == head + CARD_GETTERS + [
        "KqGetIDHeadImageBase64()", "KqMakeIDCardFrontBase64()",
        "KqMakeIDCardBackBase64()"] + captures
    compared = [line for line in torvane.face_trace() if line.startswith("DYPFaceCompare")]
    expect_compare = face is not None and ret in (0, 1)
    assert compared == ([f'DYPFaceCompare("{photo_path}", "{file}")' for file in files]
                        if expect_compare else [])
    # Only the scratch file is left of the frames.
    assert sorted(p.name for p in torvane.scratch.glob("kq123*")) == (
        ["kq123.jpg"] if capture else [])


# The frames CompareFace takes, by the suffix of their files.
FRAMES = ["", "_1", "_2"]



@pytest.mark.parametrize("scores, ret, match, best", [
    # The mean of the frames' scores; the best frame is kept as the capture.
    ("650,760,770", 0, 726, 2),
    ("690,720,650", 1, 686, 1),
    # Frames the library could not compare (0) do not count.
    ("0,720,740", 0, 730, 2),
], ids=["mean-matches", "mean-below", "refused-frame-left-out"])
def test_compare_face_scores_the_mean_of_several_frames(make_torvane, tmp_path, scores, ret,
                                                        match, best):
    torvane, photo_path = face_setup(make_torvane, tmp_path,
                                     face_double={"compare": {"scores": scores}})
    replies, calls = exchange(torvane, ['{"func":"CompareFace","index":1}'])
    assert len([c for c in calls if c.startswith("KqCapture")]) == 3
    scratch = str(torvane.scratch / "kq123.jpg")
    image2 = scratch[:-4] + "_face.jpg" if ret == 0 else ""
    assert replies == [compare_face_reply(ret, match, photo_path, scratch, image2)]
    # The best frame is now the capture; the others are gone.
    assert sorted(p.name for p in torvane.scratch.glob("kq123*")) == ["kq123.jpg"]
    best_file = f"{scratch[:-4]}{FRAMES[best]}.jpg"
    assert (torvane.scratch / "kq123.jpg").read_text() == f"captured into {best_file}"


def test_compare_face_tells_a_page_that_asked_why_it_could_not_compare(make_torvane, tmp_path):
    torvane, photo_path = face_setup(
        make_torvane, tmp_path, face_double={"compare": {"score": 0, "problem": "dark-glasses"}})
    scratch = str(torvane.scratch / "kq123.jpg")
    request = '{"func":"CompareFace","index":1}'

    async def scenario(query):
        async with websockets.connect(torvane.url + query, max_size=None) as ws:
            await init_cam_lib(ws)
            await ws.send(request)
            replies = []
            while not replies or not replies[-1].startswith("@CompareFace@"):
                message = await recv(ws, timeout=30)
                # The camera's own notices (its state, its settings) are not this test's.
                if not message.startswith(("@Notice@camera-", "@Notice@settings:")):
                    replies.append(message)
            return replies

    asked = run(scenario("?notices=1"))
    assert asked == ["@Notice@face:dark-glasses", compare_face_reply(1, 0, photo_path, scratch, "")]
    assert run(scenario("")) == [compare_face_reply(1, 0, photo_path, scratch, "")]
    assert "could not compare the face: dark-glasses" in torvane.stderr()


@pytest.mark.parametrize("text, reply", [
    ("", ""), ("社保卡|张三|1", "社保卡|张三|1"), ("<fill>", "x" * 259)])
def test_social_security_commands(make_torvane, text, reply):
    functions = {"IREADSIEF05": "iReadSIEF05", "IREADSIEF06": "iReadSIEF06",
                 "IVERIFYPIN": "iVerifyPin", "ICHANGEPIN": "iChangePIN"}
    torvane = make_torvane(double=double(), reader="dc_reader",
                           reader_double={"texts": {f: text for f in functions.values()}}).start()
    replies, _ = exchange(torvane, ['{"func":"%s"}' % keyword for keyword in functions])
    assert replies == [f"@{keyword}@{reply}" for keyword in functions]
    assert torvane.reader_trace() == [f"{f}(buffer)" for f in functions.values()]


def test_social_security_without_the_library(make_torvane):
    torvane = make_torvane(double=double({"KqGetImageBase64": "QQ=="})).start()
    replies, _ = exchange(torvane, ['{"func":"IREADSIEF05"}', '{"func":"ICHANGEPIN"}',
                                    '{"func":"Cap2Base64","index":0}'])
    assert replies == ["@Cap2Base64@QQ=="]


def test_partial_reader_library_serves_the_functions_it_has(make_torvane):
    torvane = make_torvane(double=double(), reader="dc_reader_partial",
                           reader_double={"texts": {"iVerifyPin": "ok"}}).start()
    replies, _ = exchange(torvane, ['{"func":"ICHANGEPIN"}', '{"func":"IVERIFYPIN"}'])
    assert replies == ["@IVERIFYPIN@ok"]


def test_createpdf_starts_the_pdf_program_with_one_argument(make_torvane):
    torvane = make_torvane(double=double())
    record = torvane.root / "pdf-program-args.txt"
    program = torvane.dir / "TestPDF.exe"
    program.write_text(f'#!/bin/sh\nprintf "%s\\n" "$#" "$1" > "{record}"\n')
    os.chmod(program, 0o755)
    torvane.start()
    exchange(torvane, ['{"func":"CreatePDF","pdfpath":"o.pdf","imgpath":"a b.jpg@$(id).jpg@"}'])
    from harness import wait_for
    wait_for(record.exists, what="the PDF program")
    wait_for(lambda: record.read_text().count("\n") == 2, what="its arguments")
    assert record.read_text() == '1\n"a b.jpg@$(id).jpg@"|"o.pdf"\n'


def test_queued_pdf_requests_each_keep_their_own_texts(make_torvane, tmp_path):
    """While the dialog is busy, two CreatePDF requests wait in its queue;
    each makes its own PDF of its own images."""
    first, second = picture(tmp_path / "first.jpg"), picture(tmp_path / "second.png", "PNG")
    torvane = make_torvane(double=double({"KqGetImageBase64": "QQ=="},
                                         delay={"KqGetImageBase64": 1000})).start()
    pdf = '{"func":"CreatePDF","pdfpath":"%s","imgpath":"%s@"}'
    requests = ['{"func":"Cap2Base64","index":0}',
                pdf % (tmp_path / "one.pdf", first), pdf % (tmp_path / "two.pdf", second)]
    replies, calls = exchange(torvane, requests)
    assert replies == ["@Cap2Base64@QQ=="]
    pdf_calls = [c for c in calls if c.startswith(("KqClearPDFPool", "KqAddPdfImageFile",
                                                   "KqCreatePDF"))]
    assert pdf_calls == [
        "KqClearPDFPool()", 'KqAddPdfImageFile("/proc/self/fd/N")',
        'KqCreatePDF("/proc/self/fd/N")',
        "KqClearPDFPool()", 'KqAddPdfImageFile("/proc/self/fd/N")',
        'KqCreatePDF("/proc/self/fd/N")']
