"""The four card commands through the whole program: torvane loads
DC_Reader.so from its program directory and answers over WebSocket, the
card's CP936 text arriving as UTF-8."""

import asyncio
import os
import sys
from pathlib import Path

import pytest

from virtual_card import DEFAULT_PIN, social_security_card

websockets = pytest.importorskip("websockets")

# The end-to-end tests' harness starts the program from a copy of its program
# directory, on a free port, with folders of its own.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "e2e"))
from harness import Torvane  # noqa: E402

FAKE_PINENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_pinentry.py")


@pytest.fixture
def program(tmp_path):
    """Starts torvane with the real DC_Reader.so and `env`; returns its port."""
    started = []

    def start(env):
        torvane = Torvane(tmp_path / f"torvane{len(started)}", reader="real", env=env)
        started.append(torvane)
        return torvane.start().port

    yield start
    for torvane in started:
        torvane.stop()


async def exchange(port, commands):
    replies = {}
    async with websockets.connect("ws://127.0.0.1:%d" % port, max_size=None) as ws:
        # InitCamLib makes this connection the one that receives replies.
        await ws.send('{"function":"InitCamLib"}')
        for command in commands:
            await ws.send('{"function":"%s"}' % command)
            tag = "@%s@" % command
            while True:
                message = await asyncio.wait_for(ws.recv(), 30)
                if isinstance(message, str) and message.startswith(tag):
                    replies[command] = message[len(tag):]
                    break
    return replies


def test_four_commands_through_the_program(program, make_reader):
    reader = make_reader(card=social_security_card())
    # Each command starts the stand-in pinentry anew with these answers:
    # verify takes the first, change the current PIN and the new one twice.
    answers = ",".join([DEFAULT_PIN, "654321", "654321"])
    port = program(dict(reader.env, DC_READER_PINENTRY=FAKE_PINENTRY, DC_READER_CARD_WAIT="3",
                        FAKE_PINENTRY_ANSWERS=answers))
    replies = asyncio.run(exchange(port, ["IREADSIEF05", "IREADSIEF06", "IVERIFYPIN",
                                          "ICHANGEPIN"]))
    assert replies["IREADSIEF05"].split("|")[0] == "110100D156000005004A7B3C2D1E0F01"
    assert replies["IREADSIEF06"] == "110101199001017890|张测试|男|汉族|北京市东城区|19900101"
    assert replies["IVERIFYPIN"] == "PIN校验成功"
    assert replies["ICHANGEPIN"] == "PIN修改成功"


def test_failure_text_through_the_program(program, tmp_path):
    port = program({"PCSCLITE_CSOCK_NAME": str(tmp_path / "nothing-here.comm")})
    replies = asyncio.run(exchange(port, ["IREADSIEF06"]))
    assert replies["IREADSIEF06"] == "读卡服务(pcscd)未运行"


def test_no_card_holds_a_capture_behind_it_for_under_two_seconds(program, make_reader):
    # The dialog runs one request at a time: a capture asked for while EF05
    # waits for a card that is not there waits too, no longer than the
    # default card wait.
    reader = make_reader(card=None)
    env = {key: value for key, value in reader.env.items() if key != "DC_READER_CARD_WAIT"}
    port = program(env)

    async def scenario():
        async with websockets.connect("ws://127.0.0.1:%d" % port, max_size=None) as ws:
            await ws.send('{"func":"InitCamLib"}')
            started = asyncio.get_running_loop().time()
            await ws.send('{"func":"IREADSIEF05"}')
            await ws.send('{"func":"Cap2Base64","index":0}')
            answered = {}
            while len(answered) < 2:
                message = await asyncio.wait_for(ws.recv(), 30)
                for tag in ("@IREADSIEF05@", "@Cap2Base64@"):
                    if isinstance(message, str) and message.startswith(tag):
                        answered[tag] = (message[len(tag):],
                                         asyncio.get_running_loop().time() - started)
            return answered

    answered = asyncio.run(scenario())
    assert answered["@IREADSIEF05@"][0] == "读卡器中没有卡"
    assert answered["@Cap2Base64@"][1] < 2.5, answered
