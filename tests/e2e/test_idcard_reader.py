"""A real identity-card reader through the real program: the fake reader on a
pseudo-terminal that the camera library opens by path, the photo decoded by
a stand-in for the reader maker's decoder in the helper program."""

import asyncio
import base64
import io
import re
import subprocess
import time

import pytest
from PIL import Image

from fakes.sam_reader import FakeSamReader, text_block
from harness import BUILD, connect, init_cam_lib, is_frame, recv, recv_matching, run

TEMPLATE = ('@I@{{"ret":{ret}, "data":{{"Name":"{Name}", "Sex":"{Sex}", "Nation":"{Nation}", '
            '"Birthday":"{Birthday}", "Address":"{Address}", "IDCardNo":"{IDCardNo}", '
            '"GrantDept":"{GrantDept}", "ValidDate":"{ValidDate}", "Base64Photo":"{Base64Photo}", '
            '"Base64Image":"{Base64Image}"}}, "mes":""}}')
EMPTY = TEMPLATE.format(ret=1, Name="", Sex="", Nation="", Birthday="", Address="", IDCardNo="",
                        GrantDept="", ValidDate="", Base64Photo="", Base64Image="")

CARD_FIELDS = [
    (0, 30, "刘样本"), (30, 2, "1"), (32, 4, "03"), (36, 16, "19770812"),
    (52, 70, "演示市样本区测试路12号"), (122, 36, "000000197708120000"),
    (158, 30, "演示市公安局"), (188, 16, "20180101"), (204, 16, "长期")]
CARD = text_block(CARD_FIELDS)
PHOTO = bytes([30, 60, 90, 1, 2, 3]) + bytes(1018)
GOOD_DECODER = BUILD / "doubles" / "photo_decoder" / "libphoto_decoder_good.so"


@pytest.fixture
def reader():
    fake = FakeSamReader()
    yield fake
    fake.close()


def devices(reader, **idcard):
    settings = {"reader": reader.path, "present": 0, "decoder": GOOD_DECODER,
                "decoder_function": "fake_decode"}
    settings.update(idcard)
    return {"cameras": {"count": 1},
            "camera0": {"name": "Document", "width": 640, "height": 480, "fps": 5},
            "idcard": settings}


def image_of(text):
    image = Image.open(io.BytesIO(base64.b64decode(text, validate=True)))
    image.load()
    return image


async def read_card(ws):
    await ws.send('{"func":"ReadIDCard"}')
    return await recv_matching(ws, lambda m: m.startswith("@I@"), timeout=30)


def test_read_id_card_and_compare_face_with_the_readers_card(make_torvane, reader):
    reader.place_card(CARD, PHOTO)
    torvane = make_torvane(camera="real", face="face", double=devices(reader)).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            card = await read_card(ws)
            # Right after the read, the card still on the reader: not found
            # anew, but selected and read again.
            await ws.send('{"func":"CompareFace","index":0}')
            face = await recv_matching(ws, lambda m: m.startswith("@CompareFace@"), timeout=30)
            return card, face

    card, face = run(scenario())
    photo = re.search(r'"Base64Photo":"([A-Za-z0-9+/=]*)"', card).group(1)
    sheet = re.search(r'"Base64Image":"([A-Za-z0-9+/=]*)"', card).group(1)
    assert card == TEMPLATE.format(
        ret=0, Name="刘样本", Sex="男", Nation="回", Birthday="1977-08-12",
        Address="演示市样本区测试路12号", IDCardNo="000000197708120000", GrantDept="演示市公安局",
        ValidDate="2018.01.01-长期", Base64Photo=photo, Base64Image=sheet)
    holder = image_of(photo)
    assert holder.format == "JPEG" and holder.size == (102, 126)
    # The stand-in decoder paints the photo in the colour of its first bytes.
    assert all(abs(a - b) < 12 for a, b in zip(holder.getpixel((50, 40)), (90, 60, 30)))
    assert image_of(sheet).size == (936, 1200)

    photo_file = str(torvane.scratch / "torvane_idcard_photo.jpg")
    assert face.startswith('@CompareFace@{"ret":0, "data":{"Match":800, '
                           f'"PhotoFile":"{photo_file}", ')
    assert '"name":"刘样本", "sex":"男", "Nation":"回", "Birthday":"1977-08-12"' in face
    assert '"ValidDate":"2018.01.01-长期"' in face
    # Status, find, select, read for ReadIDCard; CompareFace read the card
    # left on the reader again: not found anew, but selected and read.
    assert reader.requests[:5] == [(0x11, 0xFF), (0x11, 0xFF), (0x20, 0x01), (0x20, 0x02),
                                   (0x30, 0x01)]
    assert reader.requests[5:] == [(0x11, 0xFF), (0x20, 0x01), (0x20, 0x02), (0x30, 0x01)]


@pytest.mark.parametrize("name", ["王䶮", "王𠂇"])
def test_a_name_outside_gbk_reaches_the_page_whole(make_torvane, reader, name):
    """䶮 (U+4DAE) is not in GBK; the program's GB18030 text holds it, and the
    reader's UCS-2 text is converted into it. 𠂇 lies beyond UCS-2: its two
    halves are no characters of UCS-2, so each stands as U+FFFD."""
    text = text_block([(0, 30, name)] + [f for f in CARD_FIELDS if f[0] != 0])
    reader.place_card(text, PHOTO)
    torvane = make_torvane(camera="real", double=devices(reader)).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            return await read_card(ws)

    shown = name if name == "王䶮" else "王\ufffd\ufffd"
    assert run(scenario()).startswith(f'@I@{{"ret":0, "data":{{"Name":"{shown}", "Sex":"男"')


@pytest.mark.parametrize("fault", ["no card", "garbled", "not authorised", "unplugged",
                                   "no decoder"])
def test_reader_faults(make_torvane, reader, fault):
    reader.place_card(CARD, PHOTO)
    settings = devices(reader)
    if fault == "no card":
        reader.card_on_reader = False
    elif fault == "garbled":
        reader.garble_every_answer = True
    elif fault == "not authorised":
        reader.module_status = 0x66
    elif fault == "unplugged":
        reader.unplug()
    elif fault == "no decoder":
        settings["idcard"]["decoder"] = ""
    torvane = make_torvane(camera="real", double=settings).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            first = await read_card(ws)
            # The service keeps running and answers the next request.
            return first, await init_cam_lib(ws)

    card, listing = run(scenario())
    assert listing.startswith('{"func":"InitCamLib"')
    if fault == "no decoder":
        # The text fields without the photo, and one line that says why.
        assert card.startswith('@I@{"ret":0, "data":{"Name":"刘样本", ')
        assert '"Base64Photo":""' in card
        assert "card read without its photo: no photo decoder is set" in torvane.stderr()
    else:
        assert card == EMPTY


def test_check_reports_the_reader(make_torvane, reader):
    torvane = make_torvane(camera="real", double=devices(reader))
    result = subprocess.run(torvane.command("--check"), cwd=torvane.root,
                            env=torvane.env, capture_output=True, text=True, timeout=60)
    assert f"Identity-card reader\n  {reader.path} at 115200 baud, module 05012026\n" in result.stdout
    assert "  photo decoder: buffer-bmp fake_decode (auto: decoder_function fake_decode" in result.stdout

    reader.unplug()
    result = subprocess.run(torvane.command("--check"), cwd=torvane.root,
                            env=torvane.env, capture_output=True, text=True, timeout=60)
    assert f"  - identity-card reader: none answers on {reader.path}: " in result.stdout


OTHER = text_block([
    (0, 30, "李另人"), (30, 2, "2"), (32, 4, "01"), (36, 16, "19991231"),
    (52, 70, "演示市别处路9号"), (122, 36, "000000199912310000"),
    (158, 30, "演示市公安局"), (188, 16, "20200101"), (204, 16, "20400101")])


def lift_and_place_other(reader, **scripted):
    reader.lift()
    reader.place_card(OTHER, PHOTO)
    reader.scripted.update(scripted)


# The reader changes after card A was read; the next ReadIDCard must give the
# card on the reader now or ret 1, never A from memory.
@pytest.mark.parametrize("name, change, expected, said", [
    ("B placed, its select fails", lambda r: lift_and_place_other(r, select=[0x81, 0x81]),
     None, "select card: selecting the card failed"),
    ("B placed, its read fails twice", lambda r: lift_and_place_other(r, read=[0x41, 0x41]),
     None, "read card: reading the card failed"),
    ("the reader left empty", lambda r: r.lift(), None, ""),
    ("A swapped for B", lambda r: r.place_card(OTHER, PHOTO), "李另人", ""),
    ("A left on the reader", lambda r: None, "刘样本", ""),
    ("a transient 0x31, then A", lambda r: r.scripted.update(find=[0x31]), "刘样本", ""),
    ("a garbled read, then A", lambda r: r.scripted.update(read=[None]), "刘样本", ""),
    ("a read slower than its limit", lambda r: r.delays.update(read=4.0), None,
     "read card: no answer within"),
])
def test_the_card_on_the_reader_or_none(make_torvane, reader, name, change, expected, said):
    reader.place_card(CARD, PHOTO)
    torvane = make_torvane(camera="real", double=devices(reader)).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            first = await read_card(ws)
            change(reader)
            start = time.monotonic()
            second = await read_card(ws)
            return first, second, time.monotonic() - start

    first, second, took = run(scenario())
    assert first.startswith('@I@{"ret":0, "data":{"Name":"刘样本", ')
    if expected is None:
        assert second == EMPTY, name
    else:
        assert second.startswith(f'@I@{{"ret":0, "data":{{"Name":"{expected}", '), name
    assert said in torvane.stderr(), name
    # One read is bounded whatever the module does (the page's own limit is 10 s).
    assert took < 9, name


def test_a_module_left_at_another_rate_is_found(make_torvane, reader):
    reader.baud = 9600
    reader.place_card(CARD, PHOTO)
    torvane = make_torvane(camera="real", double=devices(reader)).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            return await read_card(ws)

    assert run(scenario()).startswith('@I@{"ret":0, "data":{"Name":"刘样本", ')


# A card read waits on the module on a thread of its own: the dialog goes on
# with other requests, the camera's frames go on, and reads take their turn.
# The fake module holds its answer to the card read until the test has seen
# what must not wait for it (at most 3.2 s: the read step's limit is 3.5 s).
HELD = 3.2


async def held_until(reader):
    """Waits until the fake module holds its answer to the read."""
    held = await asyncio.get_running_loop().run_in_executor(None, reader.holding.wait, 20)
    assert held, "the read never reached the module"


async def until(ws, done, seen):
    """Collects `ws`'s messages into `seen` until `done(seen)`."""
    while not done(seen):
        seen.append(await recv(ws, timeout=20))


def frames_after(reply, seen):
    """How many frames came after the first message that `reply` picks."""
    first = next((i for i, m in enumerate(seen) if reply(m)), None)
    return -1 if first is None else sum(map(is_frame, seen[first + 1:]))


def test_a_card_read_holds_up_neither_captures_nor_frames(make_torvane, reader, tmp_path):
    reader.place_card(CARD, PHOTO)
    settings = devices(reader)
    settings["camera0"]["fps"] = 10
    torvane = make_torvane(camera="real", double=settings).start()
    target = tmp_path / "during the read.jpg"
    replied = lambda m: m.startswith("@Cap2Base64@")

    async def scenario():
        async with connect(torvane) as a, connect(torvane) as b:
            await init_cam_lib(a)
            await a.send('{"func":"StartPreview","index":0}')
            await recv_matching(a, is_frame, skip_frames=False, timeout=20)
            reader.hold("read", HELD)
            await a.send('{"func":"ReadIDCard"}')
            await held_until(reader)
            # The same page and another one capture while the module holds
            # its answer; the page gets frames after its capture's reply,
            # still during the read.
            await a.send('{"func":"DoCapture","index":0,"filepath":"%s"}' % target)
            await a.send('{"func":"Cap2Base64","index":0}')
            await b.send('{"func":"Cap2Base64","index":0}')
            on_a, on_b = [], []
            await until(a, lambda s: frames_after(replied, s) >= 2, on_a)
            await until(b, lambda s: any(map(replied, s)), on_b)
            captured = target.exists()
            still_held = reader.holding.is_set()
            reader.release()
            card = await recv_matching(a, lambda m: m.startswith("@I@"), timeout=20)
            # B gets its own replies only.
            await b.send('{"func":"Cap2Base64","index":0}')
            await until(b, lambda s: sum(map(replied, s)) == 2, on_b)
            return on_a, on_b, captured, still_held, card

    on_a, on_b, captured, still_held, card = run(scenario())
    assert still_held, "the module answered before the captures were seen"
    assert captured
    assert not [m for m in on_a + on_b if m.startswith("@I@")]
    assert card.startswith('@I@{"ret":0, "data":{"Name":"刘样本", ')


def test_card_reads_take_their_turn(make_torvane, reader):
    reader.place_card(CARD, PHOTO)
    torvane = make_torvane(camera="real", double=devices(reader)).start()

    async def scenario():
        async with connect(torvane) as a, connect(torvane) as b:
            await init_cam_lib(a)
            reader.hold("read", HELD)
            await a.send('{"func":"ReadIDCard"}')
            await held_until(reader)
            await b.send('{"func":"ReadIDCard"}')
            # The dialog has handed B's read on once it answers B's capture.
            await b.send('{"func":"Cap2Base64","index":0}')
            await recv_matching(b, lambda m: m.startswith("@Cap2Base64@"), timeout=20)
            still_held = reader.holding.is_set()
            reader.release()
            first = await recv_matching(a, lambda m: m.startswith("@I@"), timeout=20)
            second = await recv_matching(b, lambda m: m.startswith("@I@"), timeout=20)
            return still_held, first, second

    still_held, first, second = run(scenario())
    assert still_held, "the module answered before B's read was queued"
    # B's read reached the module only after A's had its answer.
    assert not reader.overlapped
    for card in (first, second):
        assert card.startswith('@I@{"ret":0, "data":{"Name":"刘样本", ')
    card_steps = [r for r in reader.requests if r[0] in (0x20, 0x30)]
    assert card_steps == [(0x20, 0x01), (0x20, 0x02), (0x30, 0x01)] * 2


def test_ending_during_a_read_abandons_it(make_torvane, reader):
    reader.place_card(CARD, PHOTO)
    torvane = make_torvane(camera="real", double=devices(reader)).start()

    async def scenario():
        async with connect(torvane) as a:
            await init_cam_lib(a)
            # Held past the read's own limit: only ending can cut it short.
            reader.hold("read", 30)
            await a.send('{"func":"ReadIDCard"}')
            await held_until(reader)
            return torvane.stop()

    assert run(scenario()) == 0
    reader.release()
    # It ended before the read's time-out: the read was not waited for.
    assert "no answer within" not in torvane.stderr()
    assert not [line for line in torvane.own_errors() if "Sanitizer" in line]
