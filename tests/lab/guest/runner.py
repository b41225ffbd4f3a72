"""The lab's guest side: runs the scenarios of scenarios.py inside the VM and
reports each over the control channel (the VM's second serial port) as
RESULT lines; asks the host, outside the VM, for what only it can do (QMP
unplug and replug, a card on the reader fake) with ASK lines."""

import os
import sys
import termios
import time
import traceback
import tty
from pathlib import Path

sys.path.insert(0, "/lab/tests/e2e")
sys.path.insert(0, str(Path(__file__).resolve().parent))
os.environ.setdefault("TORVANE_BUILD_DIR", "/lab/build")

import lab_support  # noqa: E402
import scenarios  # noqa: E402


class Channel:
    """Lines to and from the host on a serial port in raw mode."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attributes = termios.tcgetattr(self.fd)
        attributes[4] = attributes[5] = termios.B115200
        termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        self.buffer = b""
        self.asked = 0

    def send(self, line):
        data = (line.replace("\n", " ") + "\n").encode()
        while data:
            data = data[os.write(self.fd, data):]

    def read_line(self):
        while b"\n" not in self.buffer:
            chunk = os.read(self.fd, 4096)
            if not chunk:
                raise ConnectionError("the control channel closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode(errors="replace")

    def ask(self, verb, *args):
        """Has the host do something and returns its answer's text."""
        self.asked += 1
        self.send(" ".join(("ASK", str(self.asked), verb) + args))
        while True:
            kind, number, status, *rest = self.read_line().split(" ", 3) + ["", "", ""]
            if kind == "ANSWER" and number == str(self.asked):
                text = " ".join(r for r in rest if r).strip()
                if status != "ok":
                    raise AssertionError(f"the host could not {verb}: {text}")
                return text


def selected():
    names = [line.strip() for line in Path("/lab/only.txt").read_text().splitlines()]
    return {name for name in names if name}


def run_one(channel, scenario):
    if scenario.not_built:
        return "NOT-BUILT", scenario.not_built
    started = time.monotonic()
    try:
        detail = scenario.run(channel) or ""
        status = "PASS"
    except lab_support.ProbeFailed as failure:
        status, detail = "PROBE-FAILED", str(failure)
    except Exception as error:  # every failure is reported, and the next scenario runs
        traceback.print_exc()
        status, detail = "FAIL", f"{type(error).__name__}: {error}"
    return status, f"{detail} ({time.monotonic() - started:.1f} s)".strip()


def main():
    channel = Channel(sys.argv[1])
    channel.send("READY")
    uptime = Path("/proc/uptime").read_text().split()[0]
    channel.send(f"LOG up {uptime} s: {len(scenarios.SCENARIOS)} scenario(s)")
    only = selected()
    for scenario in scenarios.SCENARIOS:
        if only and scenario.name not in only:
            continue
        print(f"lab: scenario {scenario.name}", flush=True)
        status, detail = run_one(channel, scenario)
        channel.send(f"RESULT {scenario.name}\t{status}\t{detail}")
    channel.send("DONE")


if __name__ == "__main__":
    main()
