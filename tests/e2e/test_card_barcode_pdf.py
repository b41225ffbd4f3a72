"""The identity-card reader, barcode reading and PDF creation through the real
program and the real camera library on its virtual devices."""

import base64
import io
import re
import subprocess

from PIL import Image

from harness import connect, init_cam_lib, recv_matching, run, wait_for

BARCODE_PREFIX = "@ReadBarcode@条码结果:"

CARD = {
    "present": 1,
    "name": "王样本",
    "sex": "女",
    "nation": "汉",
    "birth": "1985-06-15",
    "address": '演示市 "样本区" 测试路\\7号',
    "number": "000000198506150000",
    "department": "演示市公安局",
    "term": "2015.06.15-2035.06.15",
}

DEVICES = {
    "cameras": {"count": 1},
    "camera0": {"name": "Document", "width": 1280, "height": 720, "fps": 5, "source": "document"},
}

TEMPLATE = ('@I@{{"ret":{ret}, "data":{{"Name":"{Name}", "Sex":"{Sex}", "Nation":"{Nation}", '
            '"Birthday":"{Birthday}", "Address":"{Address}", "IDCardNo":"{IDCardNo}", '
            '"GrantDept":"{GrantDept}", "ValidDate":"{ValidDate}", "Base64Photo":"{Base64Photo}", '
            '"Base64Image":"{Base64Image}"}}, "mes":""}}')


def json_escaped(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def image_of(text):
    image = Image.open(io.BytesIO(base64.b64decode(text, validate=True)))
    image.load()
    return image


def read_card(torvane):
    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"ReadIDCard"}')
            return await recv_matching(ws, lambda m: m.startswith("@I@"), timeout=30)
    return run(scenario())


def test_read_id_card_gives_the_configured_card(make_torvane, tmp_path):
    photo = tmp_path / "holder.jpg"
    Image.new("RGB", (240, 320), (200, 150, 120)).save(photo, quality=90)
    devices = dict(DEVICES, idcard=dict(CARD, photo=str(photo)))
    torvane = make_torvane(camera="real", double=devices).start()
    reply = read_card(torvane)

    photo_b64 = re.search(r'"Base64Photo":"([A-Za-z0-9+/=]*)"', reply).group(1)
    card_b64 = re.search(r'"Base64Image":"([A-Za-z0-9+/=]*)"', reply).group(1)
    assert reply == TEMPLATE.format(
        ret=0, Name="王样本", Sex="女", Nation="汉", Birthday="1985-06-15",
        Address=json_escaped(CARD["address"]), IDCardNo=CARD["number"], GrantDept="演示市公安局",
        ValidDate="2015.06.15-2035.06.15", Base64Photo=photo_b64, Base64Image=card_b64)
    assert '"Address":"演示市 \\"样本区\\" 测试路\\\\7号"' in reply
    holder = image_of(photo_b64)
    assert holder.format == "JPEG" and holder.size == (240, 320)
    sheet = image_of(card_b64)
    assert sheet.format == "JPEG" and sheet.size == (936, 1200)


def test_read_id_card_without_a_card(make_torvane):
    devices = dict(DEVICES, idcard=dict(CARD, present=0))
    torvane = make_torvane(camera="real", double=devices).start()
    assert read_card(torvane) == TEMPLATE.format(
        ret=1, Name="", Sex="", Nation="", Birthday="", Address="", IDCardNo="", GrantDept="",
        ValidDate="", Base64Photo="", Base64Image="")


def test_read_barcode_on_the_document_camera(make_torvane):
    torvane = make_torvane(camera="real", double=DEVICES).start()

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"ReadBarcode","index":0}')
            first = await recv_matching(ws, lambda m: m.startswith("@ReadBarcode@"), timeout=30)
            await ws.send('{"func":"ReadBarcode","index":5}')  # no such camera
            second = await recv_matching(ws, lambda m: m.startswith("@ReadBarcode@"), timeout=30)
            return first, second
    assert run(scenario()) == (BARCODE_PREFIX + "TORVANE-0001", BARCODE_PREFIX)


def page_sizes(pdf):
    output = subprocess.run(["pdfinfo", "-f", "1", "-l", "100", str(pdf)], check=True,
                            capture_output=True, text=True).stdout
    return re.findall(r"Page +\d+ size: +([0-9.]+ x [0-9.]+) pts", output)


def test_create_pdf_from_paths_in_json(make_torvane, tmp_path):
    folder = tmp_path / "scans of today"
    folder.mkdir()
    first, second = folder / "page 1.jpg", folder / "page 2.png"
    Image.new("RGB", (400, 200), (10, 20, 30)).save(first, dpi=(100, 100))   # 288 x 144 pt
    Image.new("RGB", (200, 100), (90, 200, 30)).save(second)                 # 200 dpi: 72 x 36
    pdf = tmp_path / "out.pdf"
    torvane = make_torvane(camera="real", double=DEVICES).start()
    # The quotes of the JSON text around the values are removed before the
    # paths are checked; "@" separates the images, and a missing file among
    # them is left out. The library gets each file as it was checked, open.
    images = f'{second}@{folder / "missing.jpg"}@{first}@'
    request = '{"func":"CreatePDF","pdfpath":"%s","imgpath":"%s"}' % (pdf, images)

    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send(request)
            wait_for(pdf.exists, timeout=30, what="the PDF")
    run(scenario())
    assert page_sizes(pdf) == ["72 x 36", "288 x 144"]
    assert first.read_bytes() in pdf.read_bytes()
    trace = [re.sub(r"/proc/self/fd/\d+", "/proc/self/fd/N", line) for line in torvane.trace()]
    start = trace.index("KqClearPDFPool()")
    assert trace[start:start + 4] == [
        "KqClearPDFPool()", 'KqAddPdfImageFile("/proc/self/fd/N")',
        'KqAddPdfImageFile("/proc/self/fd/N")', 'KqCreatePDF("/proc/self/fd/N")']
