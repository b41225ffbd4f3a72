"""DC_Reader.so against a real pcscd, the virtual reader and emulated cards."""

import re
import time

import pytest

import virtual_card
from virtual_card import DEFAULT_PIN, bcd, other_card, social_security_card

ALL_FUNCTIONS = ("iReadSIEF05", "iReadSIEF06", "iVerifyPin", "iChangePIN")

CARD_INFORMATION = ["110100D156000005004A7B3C2D1E0F01", "3", "3.00", "110100000000", "20200115",
                    "20300115", "A12345678"]
HOLDER = ["110101199001017890", "张测试", "男", "汉族", "北京市东城区", "19900101"]

# Return codes (README.md).
OK = 0
NO_SERVICE = -1
NO_READER = -2
NO_CARD = -3
CARD_REMOVED = -4
CARD_UNRESPONSIVE = -6
NOT_SOCIAL_SECURITY_CARD = -7
FILE_NOT_FOUND = -8
BAD_DATA = -9
WRONG_PIN = -13
PIN_BLOCKED = -14
CANCELLED = -15
PIN_TIMEOUT = -16
PIN_MISMATCH = -17
PIN_FORMAT = -18
PROMPT_UNAVAILABLE = -19


def assert_failure_text(result):
    assert result.text, "a failure must leave a text"
    assert "|" not in result.text


# ---------------------------------------------------------------- reading


def test_read_card_information(call, reader):
    result = call("iReadSIEF05", reader)
    assert result.rc == OK, result.text
    assert result.text.split("|") == CARD_INFORMATION


def test_read_holder_in_cp936(call, reader):
    result = call("iReadSIEF06", reader)
    assert result.rc == OK, result.text
    assert result.text.split("|") == HOLDER
    assert "张测试".encode("gbk") in result.raw  # CP936 bytes, not UTF-8


def test_reads_repeat_and_need_no_pin(call, reader):
    for _ in range(2):
        assert call("iReadSIEF06", reader).text.split("|") == HOLDER
        assert call("iReadSIEF05", reader).text.split("|") == CARD_INFORMATION
    assert call.pinentry_commands() == []


def test_read_through_get_response(call, make_reader):
    stack = make_reader(card=social_security_card(chained=True))
    assert call("iReadSIEF06", stack).text.split("|") == HOLDER


@pytest.mark.parametrize("function", ALL_FUNCTIONS)
def test_card_answering_61xx_forever_is_not_answering(call, make_reader, function):
    # The library ends the GET RESPONSE chain after 16 rounds: at the first
    # record of a read, at the PIN state of a PIN operation (no PIN is asked).
    card = social_security_card(endless_chain=True)
    stack = make_reader(card=card)
    result = call(function, stack, answers=[DEFAULT_PIN], timeout=60)
    assert result.rc == CARD_UNRESPONSIVE
    assert result.text == "卡片无响应"
    assert stack.get_response_count() == 16
    assert call.pinentry_commands() == []


def test_codes_rendered_as_text(call, make_reader):
    holder = ["110101199001017890", "李测试", "2", bcd("17"), "新疆", bcd("19851231")]
    stack = make_reader(card=social_security_card(ef06=holder))
    fields = call("iReadSIEF06", stack).text.split("|")
    assert fields[2:4] == ["女", "哈萨克族"]
    assert fields[5] == "19851231"


def test_separator_inside_a_field_does_not_split_it(call, make_reader):
    # '|' in a field becomes '/'; a GBK character whose trail byte is 0x7C stays whole.
    trail_7c = next(ch for ch in "丨乗倈兘刜劦匼叀咟嗊" if ch.encode("gbk")[1:] == b"|")
    holder = list(virtual_card.DEFAULT_HOLDER)
    holder[4] = "A|B" + trail_7c
    stack = make_reader(card=social_security_card(ef06=holder))
    fields = call("iReadSIEF06", stack).text.split("|")
    assert len(fields) == 6
    assert fields[4] == "A/B" + trail_7c


def test_oversized_fields_stay_within_259_bytes(call, make_reader):
    long_text = "社会保障卡测试字段" * 14  # 252 bytes in GBK
    card = social_security_card(ef05=[long_text] * 4 + [bcd("20200115"), bcd("20300115"),
                                                        long_text],
                                ef06=[long_text, long_text, "1", bcd("01"), long_text,
                                      bcd("19900101")])
    stack = make_reader(card=card)
    for function, count in (("iReadSIEF05", 7), ("iReadSIEF06", 6)):
        result = call(function, stack)
        assert result.rc == OK
        assert len(result.raw) <= 259
        assert len(result.text.split("|")) == count  # each field cut, none lost


def test_file_not_found(call, make_reader):
    stack = make_reader(card=social_security_card(missing_files=[6]))
    result = call("iReadSIEF06", stack)
    assert result.rc == FILE_NOT_FOUND
    assert result.text == "卡上未找到文件"
    assert call("iReadSIEF05", stack).rc == OK


def test_missing_record(call, make_reader):
    stack = make_reader(card=social_security_card(missing_records=[(5, 7)]))
    result = call("iReadSIEF05", stack)
    assert result.rc == BAD_DATA
    assert_failure_text(result)


# ---------------------------------------------------------------- failures


@pytest.mark.parametrize("function", ALL_FUNCTIONS)
def test_not_a_social_security_card(call, make_reader, function):
    stack = make_reader(card=other_card())
    result = call(function, stack, answers=[DEFAULT_PIN])
    assert result.rc == NOT_SOCIAL_SECURITY_CARD
    assert result.text == "不是社保卡"
    assert call.pinentry_commands() == []  # no PIN is asked of a wrong card


@pytest.mark.parametrize("function", ALL_FUNCTIONS)
def test_pcscd_not_running(call, function):
    result = call(function)
    assert result.rc == NO_SERVICE
    assert result.text == "读卡服务(pcscd)未运行"


@pytest.mark.parametrize("function", ALL_FUNCTIONS)
def test_no_reader(call, make_reader, function):
    stack = make_reader(readers=0)
    result = call(function, stack)
    assert result.rc == NO_READER
    assert result.text == "未找到读卡器"


@pytest.mark.parametrize("function", ALL_FUNCTIONS)
def test_no_card_gives_up_after_the_wait(call, make_reader, function):
    stack = make_reader(card=None)
    result = call(function, stack, extra={"DC_READER_CARD_WAIT": "1"})
    assert result.rc == NO_CARD
    assert result.text == "读卡器中没有卡"
    assert 0.9 <= result.seconds < 10


def test_no_card_answers_within_two_seconds_by_default(call, make_reader):
    # The program's other commands wait behind a card call: without a card it
    # must give up quickly unless a longer wait was configured.
    stack = make_reader(card=None)
    result = call("iReadSIEF05", stack, extra={"DC_READER_CARD_WAIT": ""})
    assert result.rc == NO_CARD
    assert result.text == "读卡器中没有卡"
    assert 1.0 <= result.seconds < 2.5


def test_card_inserted_while_waiting(call, make_reader):
    stack = make_reader(card=None)
    started = time.monotonic()
    process = call.start("iReadSIEF06", stack, extra={"DC_READER_CARD_WAIT": "20"})
    time.sleep(1.0)
    stack.start_card_later(social_security_card())
    result = call.finish(process, started)
    assert result.rc == OK, result.text
    assert result.text.split("|") == HOLDER


def start_verify_and_wait_for_the_prompt(call, reader):
    """Starts iVerifyPin with a slow pinentry; returns once the PIN is asked."""
    process = call.start("iVerifyPin", reader, answers=[DEFAULT_PIN],
                         extra={"FAKE_PINENTRY_DELAY": "3"})
    deadline = time.monotonic() + 15
    while "GETPIN" not in call.pinentry_commands():
        assert time.monotonic() < deadline, "the PIN was never asked"
        time.sleep(0.05)
    return process


def test_card_removed_while_the_pin_is_asked(call, reader):
    started = time.monotonic()
    process = start_verify_and_wait_for_the_prompt(call, reader)
    reader.remove_card()
    result = call.finish(process, started)
    assert result.rc == CARD_REMOVED
    assert result.text == "卡已被移除"


def test_pcscd_stopping_during_the_pin_prompt(call, reader):
    started = time.monotonic()
    process = start_verify_and_wait_for_the_prompt(call, reader)
    virtual_card._stop(reader.pcscd)
    result = call.finish(process, started)  # no SIGPIPE, no crash
    assert result.rc == NO_SERVICE, result.text
    assert result.text == "读卡服务(pcscd)未运行"


# ---------------------------------------------------------------- PIN


def test_verify_right_pin(call, reader):
    result = call("iVerifyPin", reader, answers=[DEFAULT_PIN])
    assert result.rc == OK, result.text
    assert result.text == "PIN校验成功"
    commands = call.pinentry_commands()
    assert "GETPIN" in commands
    assert any(c.startswith("SETDESC") and "还可尝试3次" in c for c in commands)
    assert commands[-1] == "BYE"


def test_verify_wrong_pin_reports_tries_left(call, reader):
    result = call("iVerifyPin", reader, answers=["999999"])
    assert result.rc == WRONG_PIN
    assert result.text == "PIN错误,还可尝试2次"
    # The next prompt tells the person how many tries are left.
    call("iVerifyPin", reader, answers=["888888"])
    assert any("还可尝试2次" in c for c in call.pinentry_commands())


def test_right_pin_restores_the_tries(call, reader):
    assert call("iVerifyPin", reader, answers=["999999"]).rc == WRONG_PIN
    assert call("iVerifyPin", reader, answers=[DEFAULT_PIN]).rc == OK
    assert call("iVerifyPin", reader, answers=["999999"]).text == "PIN错误,还可尝试2次"


def test_three_wrong_pins_block_the_card(call, reader):
    assert call("iVerifyPin", reader, answers=["111111"]).text == "PIN错误,还可尝试2次"
    assert call("iVerifyPin", reader, answers=["222222"]).text == "PIN错误,还可尝试1次"
    blocked = call("iVerifyPin", reader, answers=["333333"])
    assert blocked.rc == PIN_BLOCKED
    assert blocked.text == "PIN已锁定"
    # A blocked card is reported without asking for a PIN.
    open(call.pinentry_log, "w").close()
    again = call("iVerifyPin", reader, answers=[DEFAULT_PIN])
    assert again.rc == PIN_BLOCKED
    assert "GETPIN" not in call.pinentry_commands()
    assert call("iChangePIN", reader, answers=[DEFAULT_PIN]).rc == PIN_BLOCKED


def test_verify_cancelled(call, reader):
    result = call("iVerifyPin", reader, answers=["CANCEL"])
    assert result.rc == CANCELLED
    assert result.text == "已取消输入PIN"
    # Cancelling costs no try.
    assert call("iVerifyPin", reader, answers=["999999"]).text == "PIN错误,还可尝试2次"


def test_pin_of_wrong_form_is_not_sent_to_the_card(call, reader):
    for typed in ("12ab56", "123", "123456789"):
        result = call("iVerifyPin", reader, answers=[typed])
        assert result.rc == PIN_FORMAT
        assert result.text == "PIN须为4至8位数字"
    assert call("iVerifyPin", reader, answers=["999999"]).text == "PIN错误,还可尝试2次"


def test_pinentry_time_out(call, reader):
    result = call("iVerifyPin", reader, answers=["TIMEOUT"])
    assert result.rc == PIN_TIMEOUT
    assert result.text == "输入PIN超时"


def test_hanging_pinentry_is_given_up(call, reader):
    result = call("iVerifyPin", reader, answers=["HANG"], extra={"DC_READER_PIN_TIMEOUT": "1"})
    assert result.rc == PIN_TIMEOUT
    assert result.seconds < 20


def test_missing_pinentry(call, reader):
    result = call("iVerifyPin", reader, extra={"DC_READER_PINENTRY": "/nonexistent/pinentry"})
    assert result.rc == PROMPT_UNAVAILABLE
    assert result.text == "无法启动PIN输入程序"


def test_pinentry_named_in_the_ini_file(call, reader, tmp_path):
    ini = tmp_path / "DC_Reader.ini"
    ini.write_text("[pin]\npinentry=%s\n" % virtual_card.os.path.join(
        virtual_card.HERE, "fake_pinentry.py"))
    env = {"DC_READER_CONFIG": str(ini), "DC_READER_PINENTRY": ""}
    result = call("iVerifyPin", reader, answers=[DEFAULT_PIN], extra=env)
    assert result.rc == OK, result.text


def test_change_pin(call, reader):
    result = call("iChangePIN", reader, answers=[DEFAULT_PIN, "654321", "654321"])
    assert result.rc == OK, result.text
    assert result.text == "PIN修改成功"
    assert call("iVerifyPin", reader, answers=["654321"]).rc == OK
    assert call("iVerifyPin", reader, answers=[DEFAULT_PIN]).rc == WRONG_PIN


def test_change_pin_with_wrong_current_pin(call, reader):
    result = call("iChangePIN", reader, answers=["999999", "654321", "654321"])
    assert result.rc == WRONG_PIN
    assert result.text == "PIN错误,还可尝试2次"
    # The new PIN was never asked for.
    assert call.pinentry_commands().count("GETPIN") == 1
    assert call("iVerifyPin", reader, answers=[DEFAULT_PIN]).rc == OK


def test_change_pin_repetition_differs(call, reader):
    result = call("iChangePIN", reader, answers=[DEFAULT_PIN, "654321", "654320"])
    assert result.rc == PIN_MISMATCH
    assert result.text == "两次输入的新PIN不一致"
    assert call("iVerifyPin", reader, answers=[DEFAULT_PIN]).rc == OK


def test_change_pin_with_a_pinentry_that_cannot_repeat(call, reader):
    answers = [DEFAULT_PIN, "24681357", "24681357"]
    result = call("iChangePIN", reader, answers=answers, extra={"FAKE_PINENTRY_NO_REPEAT": "1"})
    assert result.rc == OK, result.text
    assert call.pinentry_commands().count("GETPIN") == 3
    assert call("iVerifyPin", reader, answers=["24681357"]).rc == OK


def test_change_pin_to_a_pin_of_wrong_form(call, reader):
    result = call("iChangePIN", reader, answers=[DEFAULT_PIN, "12", "12"])
    assert result.rc == PIN_FORMAT
    assert call("iVerifyPin", reader, answers=[DEFAULT_PIN]).rc == OK


def test_change_pin_cancelled(call, reader):
    result = call("iChangePIN", reader, answers=[DEFAULT_PIN, "CANCEL"])
    assert result.rc == CANCELLED
    assert call("iVerifyPin", reader, answers=[DEFAULT_PIN]).rc == OK


def test_pin_never_leaves_in_a_text_or_the_log(call, make_reader):
    reader = make_reader(card=social_security_card(pin="730512"))
    pins = ["371946", "582047", "582047"]
    texts = [call("iVerifyPin", reader, answers=[pins[0]]).text,
             call("iChangePIN", reader, answers=["730512"] + pins[1:]).text,
             call("iVerifyPin", reader, answers=["CANCEL"]).text]
    assert texts[1] == "PIN修改成功"
    log = "\n".join(call.pinentry_commands()) + reader.pcscd_log() + reader.card_log()
    for pin in pins + ["730512"]:
        for text in texts:
            assert pin not in text
        assert pin not in log


PINENTRY_CURSES = "/usr/bin/pinentry-curses"


def run_on_terminal(call, function, reader, keys):
    """Runs the driver on a pseudo-terminal with the real pinentry-curses and
    types `keys` once the PIN dialog is drawn. Returns (rc, text, screen)."""
    import os
    import pty
    import select

    env = call.environment(reader, extra={"DC_READER_PINENTRY": PINENTRY_CURSES,
                                          "TERM": "xterm"})
    env.pop("DISPLAY", None)
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(call.driver, [call.driver, call.library, function], env)
    screen = b""
    pending = list(keys)
    deadline = time.monotonic() + 30
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.3)
            if ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    break
                if not data:
                    break
                screen += data
            elif pending and b"PIN" in screen:
                # The dialog is drawn and quiet: type the next entry.
                os.write(fd, pending.pop(0))
                screen += b"\n--typed--\n"
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, screen[-2000:]
    # The driver's line follows the terminal's clean-up sequences.
    match = re.search(rb"rc=(-?\d+) len=(\d+) hex=([0-9a-f]*)", screen)
    assert match, screen[-2000:]
    raw = bytes.fromhex(match.group(3).decode())
    assert len(raw) == int(match.group(2)) <= 259
    return int(match.group(1)), raw.decode("gbk"), screen


def test_real_pinentry_on_a_terminal(call, reader):
    rc, text, screen = run_on_terminal(call, "iVerifyPin", reader, [b"123456\r"])
    assert (rc, text) == (OK, "PIN校验成功")
    assert "请输入社保卡PIN".encode() in screen  # the prompt, in the terminal's UTF-8
    assert b"123456" not in screen.split(b"--typed--")[-1]  # echoed as stars only
    rc, text, _ = run_on_terminal(call, "iVerifyPin", reader, [b"000000\r"])
    assert (rc, text) == (WRONG_PIN, "PIN错误,还可尝试2次")


def test_pinentry_without_a_terminal_or_display(call, reader):
    env = {"DC_READER_PINENTRY": PINENTRY_CURSES, "DISPLAY": ""}
    result = call("iVerifyPin", reader, extra=env)
    assert result.rc == PROMPT_UNAVAILABLE
    assert result.text == "无法启动PIN输入程序"
