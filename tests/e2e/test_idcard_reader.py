"""A real identity-card reader through the real program: the fake reader on a
pseudo-terminal that the camera library opens by path, the photo decoded by
a stand-in for the reader maker's decoder in the helper program."""

import base64
import io
import re
import subprocess
import time

import pytest
from PIL import Image

from fakes.sam_reader import FakeSamReader, text_block
from harness import BUILD, connect, init_cam_lib, recv_matching, run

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
