"""CompareFace through the real program, the real camera library on its
virtual devices and the real face comparison library."""

import re
import shutil
import subprocess

import pytest
import websockets
from PIL import Image, ImageEnhance

from harness import REPO, SANITIZED, SLOWDOWN, connect, init_cam_lib, recv, recv_matching, run

# The face networks run tens of times slower under the emulator: there these
# tests are left to the run by hand.
pytestmark = pytest.mark.emulator_slow

FACES = REPO / "data" / "faces"
TIMEOUT = 120 if SANITIZED else 30 * SLOWDOWN

# The reply template with its three tab characters; every field is captured.
REPLY = re.compile(
    r'@CompareFace@\{"ret":(?P<ret>-?\d+), "data":\{"Match":(?P<match>-?\d+), '
    r'"PhotoFile":"(?P<photo>[^"]*)", "ImageFile1":"(?P<image1>[^"]*)", '
    r'\t"ImageFile2":"(?P<image2>[^"]*)", "name":"(?P<name>.*?)", "sex":"(?P<sex>.*?)", '
    r'"Nation":"(?P<nation>.*?)", "Birthday":"(?P<birthday>.*?)", "Address":"(?P<address>.*?)", '
    r'\t "IDCardNo":"(?P<number>.*?)", "GrantDept":"(?P<department>.*?)", '
    r'"ValidDate":"(?P<term>.*?)", "Base64Photo":"(?P<photo64>[A-Za-z0-9+/=]*)"\t , '
    r'"Base64Front":"(?P<front64>[A-Za-z0-9+/=]*)", "Base64Back":"(?P<back64>[A-Za-z0-9+/=]*)"\}\}',
    re.DOTALL)


def compare_face(torvane, index=1):
    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"CompareFace","index":%d}' % index)
            return await recv_matching(ws, lambda m: m.startswith("@CompareFace@"),
                                       timeout=TIMEOUT)

    reply = run(scenario())
    fields = REPLY.fullmatch(reply)
    assert fields, repr(reply[:600])
    # Exactly the template's tabs (the default card's texts have none).
    assert reply.count("\t") == 3
    assert reply.endswith("}}")
    return fields


def folder_of(tmp_path, name, *photos):
    folder = tmp_path / name
    folder.mkdir()
    for photo in photos:
        shutil.copy2(FACES / photo, folder / photo)
    return folder


def test_default_devices_match(make_torvane):
    torvane = make_torvane(camera="real", face="real").start()
    fields = compare_face(torvane)
    scratch = str(torvane.scratch / "kq123.jpg")
    assert fields["ret"] == "0"
    assert 700 <= int(fields["match"]) <= 1000
    assert fields["image1"] == scratch
    assert fields["image2"] == scratch[:-4] + "_face.jpg"
    # The library keeps the face it found under that name.
    assert (torvane.scratch / "kq123_face.jpg").read_bytes()[:2] == b"\xff\xd8"
    assert fields["photo"] and fields["photo64"] and fields["front64"] and fields["back64"]
    # Several frames were taken and compared; the best is left as the capture.
    captures = [c for c in torvane.trace() if c.startswith("KqCapture(1, ")]
    assert len(captures) == 3
    assert captures[0] == f'KqCapture(1, "{scratch}")'
    assert sorted(p.name for p in torvane.scratch.glob("kq123*")) == ["kq123.jpg",
                                                                     "kq123_face.jpg"]


def test_a_face_too_dark_is_not_compared_and_the_page_is_told(make_torvane, tmp_path):
    """The camera sees the holder in a fifth of the light: no score, Match 0,
    and a page that asked for notices learns why before the reply."""
    folder = tmp_path / "dark"
    folder.mkdir()
    with Image.open(FACES / "collins_full.jpg") as photo:
        ImageEnhance.Brightness(photo).enhance(0.15).save(folder / "dark.jpg", quality=90)
    settings = {"camera1": {"name": "Photos", "source": str(folder)}}
    torvane = make_torvane(camera="real", double=settings, face="real").start()

    async def scenario():
        async with websockets.connect(torvane.url + "?notices=1", max_size=None) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"CompareFace","index":1}')
            replies = []
            while not replies or not replies[-1].startswith("@CompareFace@"):
                message = await recv(ws, timeout=TIMEOUT)
                if not message.startswith("$*$"):
                    replies.append(message)
            return replies

    notice, reply = run(scenario())[-2:]
    assert notice == "@Notice@face:too-dark"
    fields = REPLY.fullmatch(reply)
    assert (fields["ret"], fields["match"], fields["image2"]) == ("1", "0", "")
    assert "could not compare: the face is too dark" in torvane.stderr()


@pytest.mark.parametrize("devices, folder_photos", [
    # The card holder's photo, and the camera sees another person.
    ({}, ("hopper_full.jpg", "hopper.jpg")),
    # The card carries another person's photo; the camera sees the holder.
    ({"idcard": {"photo": str(FACES / "hopper.jpg")}}, ("collins_full.jpg",)),
], ids=["other-person-in-front-of-the-camera", "other-person-on-the-card"])
def test_another_person_does_not_match(make_torvane, tmp_path, devices, folder_photos):
    folder = folder_of(tmp_path, "camera-photos", *folder_photos)
    settings = {"camera1": {"name": "Photos", "source": str(folder)}}
    settings.update(devices)
    torvane = make_torvane(camera="real", double=settings, face="real").start()
    fields = compare_face(torvane)
    assert fields["ret"] == "1"
    # Both pictures have a face, so a comparison took place and scored low.
    assert 0 < int(fields["match"]) < 700
    assert fields["photo"] != ""
    assert fields["image2"] == ""
    assert not (torvane.scratch / "kq123_face.jpg").exists()


def test_without_a_card(make_torvane):
    torvane = make_torvane(camera="real", double={"idcard": {"present": 0}}, face="real").start()
    fields = compare_face(torvane)
    assert (fields["ret"], fields["match"], fields["photo"], fields["image2"]) == ("2", "0", "", "")
    assert fields["image1"] == str(torvane.scratch / "kq123.jpg")


def test_without_the_face_library(make_torvane):
    torvane = make_torvane(camera="real", face=None).start()
    assert not (torvane.dir / "DYPFaceRecognition.so").exists()
    fields = compare_face(torvane)
    assert (fields["ret"], fields["match"], fields["image2"]) == ("1", "0", "")
    assert fields["photo"] != ""


@pytest.mark.parametrize("name", ["face_recognition_model.bin", "face_detection_full_range.tflite"])
def test_check_reports_a_missing_face_model(make_torvane, name):
    torvane = make_torvane(face="real")
    model = torvane.dir / "face-model" / name
    check = subprocess.run(torvane.command("--check"), cwd=torvane.root,
                           env=torvane.env, capture_output=True, text=True, timeout=60)
    assert f"  face model:             {model.parent}/\n" in check.stdout
    assert str(model) not in check.stdout
    model.unlink()
    check = subprocess.run(torvane.command("--check"), cwd=torvane.root,
                           env=torvane.env, capture_output=True, text=True, timeout=60)
    # The service still runs, without face comparison.
    assert check.returncode == 0, check.stdout + check.stderr
    assert f"  face model:             {model.parent}/  (incomplete)\n" in check.stdout
    assert f"  - face comparison: {model} is missing\n" in check.stdout


def test_missing_face_model_scores_zero(make_torvane):
    torvane = make_torvane(camera="real", face="real")
    (torvane.dir / "face-model" / "face_recognition_model.bin").unlink()
    torvane.start()
    fields = compare_face(torvane)
    # Could not compare: no score, no face file.
    assert fields["match"] == "0"
    assert fields["image2"] == ""
    assert "face_recognition_model.bin" in torvane.stderr_path.read_text()
