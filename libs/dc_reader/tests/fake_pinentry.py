#!/usr/bin/python3
"""A stand-in for pinentry: speaks the Assuan dialogue on stdin/stdout and
answers GETPIN from a script instead of a person.

Environment:
  FAKE_PINENTRY_ANSWERS  comma-separated answers, one per GETPIN, in order:
                         digits (or any text) = the PIN typed,
                         CANCEL = the person presses Cancel,
                         TIMEOUT = pinentry's own time-out,
                         HANG = never answer.
                         While SETREPEAT is in force, one GETPIN takes two
                         answers (the PIN and its repetition).
  FAKE_PINENTRY_NO_REPEAT  when set, SETREPEAT is an unknown command (old pinentry).
  FAKE_PINENTRY_LOG      a file that receives every command line received
                         (the PIN travels only from here to the library, so
                         it is never in this log).
  FAKE_PINENTRY_DELAY    seconds to wait before answering GETPIN.
"""

import os
import sys
import time

# gpg error codes with the pinentry error source (5 << 24)
ERR_CANCELED = (5 << 24) | 99
ERR_TIMEOUT = (5 << 24) | 62
ERR_NOT_CONFIRMED = (5 << 24) | 114
ERR_UNKNOWN_COMMAND = (5 << 24) | 275


def escape(text):
    return text.replace("%", "%25").replace("\r", "%0D").replace("\n", "%0A")


def main():
    answers = [a for a in os.environ.get("FAKE_PINENTRY_ANSWERS", "").split(",") if a]
    no_repeat = bool(os.environ.get("FAKE_PINENTRY_NO_REPEAT"))
    log_path = os.environ.get("FAKE_PINENTRY_LOG")
    delay = float(os.environ.get("FAKE_PINENTRY_DELAY", "0"))
    log = open(log_path, "a") if log_path else None
    out = sys.stdout

    def reply(line):
        out.write(line + "\n")
        out.flush()

    reply("OK Pleased to meet you")
    repeat = False
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        if log:
            log.write(line + "\n")
            log.flush()
        command = line.split(" ", 1)[0].upper()
        if command == "BYE":
            reply("OK closing connection")
            return
        if command == "SETREPEAT":
            if no_repeat:
                reply("ERR %d Unknown IPC command" % ERR_UNKNOWN_COMMAND)
                continue
            repeat = True
            reply("OK")
            continue
        if command != "GETPIN":
            reply("OK")
            continue
        if delay:
            time.sleep(delay)
        answer = answers.pop(0) if answers else "CANCEL"
        if answer == "HANG":
            time.sleep(3600)
        if answer == "CANCEL":
            reply("ERR %d Operation cancelled <Pinentry>" % ERR_CANCELED)
            continue
        if answer == "TIMEOUT":
            reply("ERR %d Timeout <Pinentry>" % ERR_TIMEOUT)
            continue
        if repeat:
            again = answers.pop(0) if answers else ""
            if again != answer:
                reply("ERR %d Not confirmed <Pinentry>" % ERR_NOT_CONFIRMED)
                continue
            reply("S PIN_REPEATED")
        reply("D " + escape(answer))
        reply("OK")


if __name__ == "__main__":
    main()
