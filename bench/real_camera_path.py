#!/usr/bin/env python3
"""A real camera's video path through the program, side by side with the
virtual document camera: 1080p30 to one page on loopback for a measured
window, whole-process CPU from /proc, and for the real camera the latency
from the moment the frame is ready in the (fake) kernel to the page's receipt
of it, read from the time stamp the fake kernel writes into each frame's JPEG
comment. Then the time of full-size stills (Cap2Base64).

The real camera is the UVC document camera of the fake kernel, preloaded
under the program (build/doubles/fake_v4l2): the library's V4L2 code runs
unchanged, the kernel side is simulated.

    /usr/bin/python3 bench/real_camera_path.py [build dir] [seconds]
"""

import asyncio
import base64
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
os.environ.setdefault("TORVANE_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else "build")
import harness  # noqa: E402

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
TICKS = os.sysconf("SC_CLK_TCK")
SHIM = (harness.BUILD / "doubles" / "fake_v4l2" / "libfake_v4l2.so").resolve()


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def stamp_of(message):
    """The fake kernel's fill time (ns) from the frame's comment, or None."""
    head = base64.b64decode(message[3:3 + 32])
    if head[2:4] != b"\xff\xfe" or head[4:6] != b"\x00\x0e":
        return None
    return int.from_bytes(head[10:18], "big")


async def watch(torvane, stills):
    async with harness.connect(torvane) as ws:
        await harness.init_cam_lib(ws)
        await ws.send('{"func":"StartPreview","index":0}')
        warm = time.monotonic() + 2
        while time.monotonic() < warm:
            await ws.recv()
        pid = torvane.process.pid
        frames, latencies, size = 0, [], 0
        cpu_before, start = cpu_seconds(pid), time.monotonic()
        while time.monotonic() - start < SECONDS:
            message = await ws.recv()
            received = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
            if not harness.is_frame(message):
                continue
            frames += 1
            size = len(message)
            stamp = stamp_of(message)
            if stamp is not None:
                latencies.append((received - stamp) / 1e6)
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(pid) - cpu_before
        still_ms = []
        for _ in range(stills):
            began = time.monotonic()
            await ws.send('{"func":"Cap2Base64","index":0}')
            reply = await harness.recv_matching(ws, lambda m: m.startswith("@Cap2Base64@"), timeout=30)
            still_ms.append((time.monotonic() - began) * 1000)
            still_kb = len(reply) * 3 // 4 // 1000
        await ws.send('{"func":"StopPreview","index":0}')
    return frames / elapsed, cpu / elapsed * 100, latencies, size, still_ms, still_kb if stills else 0


def measure(real):
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        env = {}
        devices = {"cameras": {"count": 1},
                   "camera0": {"width": 1920, "height": 1080, "fps": 30, "source": "document"}}
        if real:
            (root / "fake").mkdir()
            env = {"LD_PRELOAD": str(SHIM), "FAKE_V4L2_ROOT": str(root / "fake"),
                   "LUMARROW_SYSFS": str(root / "fake" / "sys"),
                   "LUMARROW_DEV": str(root / "fake" / "dev")}
        torvane = harness.Torvane(root / "t", camera="real", double=devices, env=env)
        torvane.start()
        try:
            return asyncio.run(watch(torvane, 5))
        finally:
            torvane.stop()


def main():
    print(f"| camera | frames/s | Base64 frame KB | process CPU (% of one core) | "
          f"latency p50 ms | p99 ms | max ms | still ms (median of 5) | still KB |")
    print("|---|---|---|---|---|---|---|---|---|")
    for real, name in ((True, "fake UVC camera, 1920x1080 MJPEG pass-through"),
                       (False, "virtual document camera, 1920x1080 rendered + encoded")):
        rate, cpu, latencies, size, still_ms, still_kb = measure(real)
        if latencies:
            latencies.sort()
            p50 = f"{statistics.median(latencies):.2f}"
            p99 = f"{latencies[int(len(latencies) * 0.99) - 1]:.2f}"
            top = f"{latencies[-1]:.2f}"
        else:
            p50 = p99 = top = "n/a"
        print(f"| {name} | {rate:.1f} | {size // 1000} | {cpu:.2f} | {p50} | {p99} | {top} | "
              f"{statistics.median(still_ms):.0f} | {still_kb} |")


if __name__ == "__main__":
    main()
