#!/usr/bin/env python3
"""The video path from the camera library's thread to the socket, measured
through the real program: a stand-in camera library delivers frames of a
given size as fast as it can, bench/video_client reads them on loopback as
fast as the socket gives them, and /proc tells how much CPU the program and
its WebSocket thread spent per delivered frame.

    /usr/bin/python3 bench/video_path.py [build dir] [seconds]
"""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
os.environ.setdefault("TORVANE_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else "build")
import harness  # noqa: E402

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    fields = Path(stat_path).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def thread_stat(pid, name):
    for task in Path(f"/proc/{pid}/task").iterdir():
        if (task / "comm").read_text().strip() == name:
            return task / "stat"
    raise SystemExit(f"no thread {name}")


def measure(frame_size):
    with tempfile.TemporaryDirectory() as root:
        torvane = harness.Torvane(Path(root) / "t", double={"frames": {"size": frame_size, "fps": 20000}})
        torvane.start()
        try:
            client = subprocess.Popen([str(harness.BUILD / "bench" / "video_client"), str(torvane.port),
                                       str(SECONDS)], stdout=subprocess.PIPE, text=True)
            assert client.stdout.readline().strip() == "start"
            server_thread = thread_stat(torvane.process.pid, "ws-server")
            process = f"/proc/{torvane.process.pid}/stat"
            before = cpu_seconds(process), cpu_seconds(server_thread)
            result = client.stdout.readline().split()
            after = cpu_seconds(process), cpu_seconds(server_thread)
            client.wait()
        finally:
            torvane.stop()
    frames, seconds = int(result[1]), float(result[5])
    return frames / seconds, (after[0] - before[0]) * 1000 / frames, (after[1] - before[1]) * 1000 / frames


def main():
    print("| Base64 frame | frames/s delivered | process CPU ms/frame | WebSocket thread CPU ms/frame |")
    print("|---|---|---|---|")
    for size in (330_000, 1_000_000):
        rate, process_ms, thread_ms = measure(size)
        print(f"| {size // 1000} KB | {rate:.0f} | {process_ms:.3f} | {thread_ms:.3f} |")


if __name__ == "__main__":
    main()
