"""The four card commands through the whole program: torvane loads
DC_Reader.so from its program directory and answers over WebSocket, the
card's CP936 text arriving as UTF-8."""

import asyncio
import os
import shutil
import socket
import subprocess
import time

import pytest

from virtual_card import DEFAULT_PIN, social_security_card

websockets = pytest.importorskip("websockets")

FAKE_PINENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_pinentry.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def program(tmp_path):
    executable = os.environ.get("DC_READER_PROGRAM")
    if not executable:
        pytest.fail("DC_READER_PROGRAM must name the built torvane (ctest sets it)")
    folder = tmp_path / "bin"
    shutil.copytree(os.path.dirname(executable), folder)
    port = free_port()
    (folder / "conf.ini").write_text("[info]\nport=%d\n" % port)
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    processes = []

    def start(env):
        env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime), TMPDIR=str(tmp_path) + "/", **env)
        env.pop("DISPLAY", None)
        process = subprocess.Popen([str(folder / "torvane")], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(process)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                assert process.poll() is None, "torvane exited with %s" % process.returncode
                assert time.monotonic() < deadline, "torvane does not listen"
                time.sleep(0.05)

    yield start
    for process in processes:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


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
