#!/usr/bin/env python3
"""A real camera's video path through the program, side by side with the
virtual document camera: 1080p30 to one page on loopback for a measured
window. The page of the window is bench/video_client (C, blocking reads);
for the real camera it also times every frame from the moment the (fake)
kernel filled it to its last byte arriving, read from the time stamp the
fake kernel writes into each frame's JPEG comment. Then the time of
full-size stills (Cap2Base64), asked by a Python page.

CPU comes from /proc/<pid>/task/*/schedstat (time on a CPU, in ns, summed
over the threads). The real camera is the UVC document camera of the fake
kernel, preloaded into the program (build/doubles/fake_v4l2): the library's
V4L2 code runs unchanged, the kernel side is simulated in the same process.
With FAKE_V4L2_CPU_FILE the fake accounts for the thread CPU time spent
inside its calls (filling the frame included); that and its own watcher
thread are taken off the process to give the program's share.

Beside each window bench/wake_latency runs: how late threads wake on this
machine meanwhile (a 30 Hz timer, and one hand-off between two threads), the
floor under the latency, which crosses two hand-offs (camera thread to
WebSocket thread, WebSocket thread to the page).

    /usr/bin/python3 bench/real_camera_path.py [build dir] [seconds]
"""

import asyncio
import os
import statistics
import subprocess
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


def thread_cpu_ns(pid):
    """CPU time (ns) of each live thread of the process, by thread id."""
    times = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            times[task.name] = (name, int((task / "schedstat").read_text().split()[0]))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return times


def ticks_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def fake_cost(path):
    """(ns inside the fake's calls, calls handed on to the kernel), or zeros."""
    try:
        ns, passed = Path(path).read_text().split()
        return int(ns), int(passed)
    except (FileNotFoundError, ValueError):
        return 0, 0


class Sample:
    def __init__(self, pid, cost_file):
        self.threads = thread_cpu_ns(pid)
        self.ticks = ticks_seconds(pid)
        self.fake = fake_cost(cost_file) if cost_file else (0, 0)


def by_thread(before, after):
    """CPU ns per thread name over the window (threads alive at both ends)."""
    spent = {}
    for tid, (name, ns) in after.threads.items():
        if tid in before.threads:
            spent[name] = spent.get(name, 0) + ns - before.threads[tid][1]
    return spent


def watch_video(torvane, cost_file):
    client = subprocess.Popen([str(harness.BUILD / "bench" / "video_client"), str(torvane.port),
                               str(SECONDS), "2", "hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    assert client.stdout.readline().strip() == "start"
    floor = subprocess.Popen([str(harness.BUILD / "bench" / "wake_latency"), str(SECONDS)],
                             stdout=subprocess.PIPE, text=True)
    before = Sample(torvane.process.pid, cost_file)
    result = client.stdout.readline().split()
    after = Sample(torvane.process.pid, cost_file)
    client.stdin.close()
    client.wait()
    floor_lines = floor.communicate()[0].splitlines()
    fields = dict(zip(result[0::2], result[1::2]))
    frames, seconds = int(fields["frames"]), float(fields["seconds"])
    threads = by_thread(before, after)
    process_ns = sum(threads.values())
    fake_ns = after.fake[0] - before.fake[0] + threads.get("fake-v4l2", 0)
    return {
        "rate": frames / seconds,
        "size": int(fields["bytes"]) // max(frames, 1),
        "process": process_ns / 1e9 / seconds * 100,
        "ticks": (after.ticks - before.ticks) / seconds * 100,
        "fake": fake_ns / 1e9 / seconds * 100,
        "fake_calls_us": (after.fake[0] - before.fake[0]) / 1e3 / max(frames, 1),
        "floor": floor_lines,
        "program": (process_ns - fake_ns) / 1e9 / seconds * 100,
        "passed_on": (after.fake[1] - before.fake[1]) / max(frames, 1),
        "threads": {name: ns / 1e3 / max(frames, 1) for name, ns in threads.items()},
        "latency": [fields.get(k, "n/a") for k in ("p50", "p99", "max")],
        "stamped": int(fields.get("stamped", 0)),
    }


async def stills(torvane, count):
    async with harness.connect(torvane) as ws:
        await harness.init_cam_lib(ws)
        await ws.send('{"func":"StartPreview","index":0}')
        still_ms, still_kb = [], 0
        for _ in range(count):
            began = time.monotonic()
            await ws.send('{"func":"Cap2Base64","index":0}')
            reply = await harness.recv_matching(ws, lambda m: m.startswith("@Cap2Base64@"), timeout=30)
            still_ms.append((time.monotonic() - began) * 1000)
            still_kb = len(reply) * 3 // 4 // 1000
        await ws.send('{"func":"StopPreview","index":0}')
    return still_ms, still_kb


def measure(real):
    with tempfile.TemporaryDirectory() as root:
        root = Path(root)
        env = {}
        cost_file = None
        devices = {"cameras": {"count": 1},
                   "camera0": {"width": 1920, "height": 1080, "fps": 30, "source": "document"}}
        if real:
            (root / "fake").mkdir()
            cost_file = root / "fake-cost.txt"
            env = {"LD_PRELOAD": str(SHIM), "FAKE_V4L2_ROOT": str(root / "fake"),
                   "FAKE_V4L2_CPU_FILE": str(cost_file),
                   "LUMARROW_SYSFS": str(root / "fake" / "sys"),
                   "LUMARROW_DEV": str(root / "fake" / "dev")}
        torvane = harness.Torvane(root / "t", camera="real", double=devices, env=env)
        torvane.start()
        try:
            video = watch_video(torvane, cost_file)
            video["stills"] = asyncio.run(stills(torvane, 5))
            return video
        finally:
            torvane.stop()


def main():
    print(f"load average before: {Path('/proc/loadavg').read_text().strip()}")
    rows = [(measure(real), name) for real, name in (
        (True, "fake UVC camera, 1920x1080 MJPEG pass-through"),
        (False, "virtual document camera, 1920x1080 rendered + encoded"))]
    print(f"load average after: {Path('/proc/loadavg').read_text().strip()}")
    print()
    print("| camera | frames/s | Base64 frame KB | process CPU (% of one core) | fake kernel | "
          "program | latency p50 ms | p99 ms | max ms | still ms (median of 5) | still KB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for r, name in rows:
        still_ms, still_kb = r["stills"]
        fake = f"{r['fake']:.2f}" if r["fake"] else "n/a"
        program = f"{r['program']:.2f}" if r["fake"] else f"{r['process']:.2f}"
        p50, p99, top = (f"{float(v):.2f}" if v != "n/a" else v for v in r["latency"])
        print(f"| {name} | {r['rate']:.1f} | {r['size'] // 1000} | {r['process']:.2f} | {fake} | "
              f"{program} | {p50} | {p99} | {top} | {statistics.median(still_ms):.0f} | {still_kb} |")
    print()
    for r, name in rows:
        print(f"{name}: wake-ups meanwhile (ms): " + "; ".join(r["floor"]))
        if r["fake"]:
            print(f"  inside the fake's calls: {r['fake_calls_us']:.0f} us per frame "
                  f"(on the camera thread)")
        print(f"  /proc/stat ticks {r['ticks']:.2f} % of one core; "
              f"{r['stamped']} stamped frames; {r['passed_on']:.1f} calls per frame "
              f"passed through the fake to the kernel")
        print("  CPU per frame by thread (us): " + ", ".join(
            f"{n} {us:.0f}" for n, us in sorted(r["threads"].items(), key=lambda x: -x[1]) if us >= 0.5))


if __name__ == "__main__":
    main()
