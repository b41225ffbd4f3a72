#!/usr/bin/env python3
"""Live video side by side: the same ten 1080p JPEG frames sent as fast as one
page reads them by

  - the transport's ceiling: websocketpp sending prepared frames
    (build/bench/prepared_frames),
  - a Node + ws bridge with each frame's text made once (bench/ws_bridge.mjs pre),
  - the same bridge encoding Base64 per frame (bench/ws_bridge.mjs per-frame),
  - Torvane, its camera reading the frames from a folder at fps=0.

The page is build/bench/video_client (C, loopback, 1 s warm-up). Server CPU
is the server process's user + system time over the measured window, per
delivered frame. Contenders run interleaved, round after round, and the
table gives medians; the machine's load average is written beside every
figure, as the machine may be shared.

    /usr/bin/python3 bench/side_by_side.py [build dir] [seconds] [rounds] [other build dir]

With another build dir, that build's Torvane runs too, in the same rounds
(an A/B of two versions of the program).

Needs tests/browser's packages for ws (npm ci in tests/browser) and Debian's
python3-pil for the frames.
"""

import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from PIL import Image, ImageDraw

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))
os.environ.setdefault("TORVANE_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else "build")
import harness  # noqa: E402

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
OTHER_BUILD = Path(sys.argv[4]).resolve() if len(sys.argv) > 4 else None
TICKS = os.sysconf("SC_CLK_TCK")
CLIENT = harness.BUILD / "bench" / "video_client"
CEILING = harness.BUILD / "bench" / "prepared_frames"
BRIDGE = HERE / "ws_bridge.mjs"


def write_frames(folder, count=10):
    """Ten photographed-document-like 1920x1080 JPEGs (quality 85, about 280 KB)."""
    rng = random.Random(35)
    for n in range(count):
        image = Image.new("RGB", (1920, 1080), (92, 84, 70))
        draw = ImageDraw.Draw(image)
        draw.rectangle((260 + n * 4, 70, 1660 + n * 4, 1010), fill=(236, 232, 222))
        for line in range(32):
            y = 110 + line * 27
            x = 300 + n * 4
            while x < 1600:
                width = rng.randint(12, 70)
                shade = rng.randint(20, 90)
                draw.rectangle((x, y, x + width, y + 11), fill=(shade, shade, shade + 10))
                x += width + rng.randint(8, 16)
        noise = Image.effect_noise((1920, 1080), 18).convert("RGB")
        image = Image.blend(image, noise, 0.06)
        out = io.BytesIO()
        image.save(out, "JPEG", quality=85)
        (folder / f"frame{n:02d}.jpg").write_bytes(out.getvalue())


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def load_average():
    return float(Path("/proc/loadavg").read_text().split()[0])


def watch(port, server_pid):
    """Frames/s the page got and the server's CPU ms per frame in the window."""
    client = subprocess.Popen([str(CLIENT), str(port), str(SECONDS)], stdout=subprocess.PIPE, text=True)
    try:
        assert client.stdout.readline().strip() == "start", "no frames reached the page"
        before = cpu_seconds(server_pid)
        result = client.stdout.readline().split()
        after = cpu_seconds(server_pid)
    finally:
        client.wait(timeout=30)
    frames, seconds = int(result[1]), float(result[5])
    return frames / seconds, (after - before) * 1000 / max(frames, 1)


def run_server(command):
    port = harness.free_port()
    server = subprocess.Popen([str(part).replace("{port}", str(port)) for part in command],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "listening"
        return watch(port, server.pid)
    finally:
        server.terminate()
        server.wait(timeout=30)


def run_torvane(folder, root, build=None):
    devices = {"cameras": {"count": 1, "real": "off"},
               "camera0": {"width": 1920, "height": 1080, "fps": 0, "source": str(folder)}}
    own = harness.PROGRAM_DIR
    harness.PROGRAM_DIR = build / "bin" if build else own  # the copy is made from here
    try:
        torvane = harness.Torvane(root, camera="real", double=devices)
    finally:
        harness.PROGRAM_DIR = own
    torvane.start()
    try:
        return watch(torvane.port, torvane.process.pid)
    finally:
        torvane.stop()
        shutil.rmtree(root)


def contenders(folder, root):
    runs = [
        ("websocketpp, prepared frames (the ceiling)", lambda: run_server([CEILING, "{port}", folder])),
        ("Node + ws, pre-encoded", lambda: run_server(["node", BRIDGE, "{port}", folder, "pre"])),
        ("Node + ws, Base64 per frame", lambda: run_server(["node", BRIDGE, "{port}", folder, "per-frame"])),
        ("Torvane, folder camera at fps=0", lambda: run_torvane(folder, root / "torvane")),
    ]
    if OTHER_BUILD:
        runs.append((f"Torvane of {OTHER_BUILD}", lambda: run_torvane(folder, root / "other", OTHER_BUILD)))
    return runs


def main():
    with tempfile.TemporaryDirectory() as temp:
        root = Path(temp)
        folder = root / "frames"
        folder.mkdir()
        write_frames(folder)
        sizes = [p.stat().st_size for p in folder.iterdir()]
        print(f"{len(sizes)} frames, 1920x1080 JPEG, {statistics.mean(sizes) / 1000:.0f} KB each; "
              f"{SECONDS:.0f} s per run, {ROUNDS} rounds, contenders interleaved; "
              f"{os.cpu_count()} cores")
        print()
        runs = contenders(folder, root)
        results = {name: [] for name, _ in runs}
        for _ in range(ROUNDS):
            for name, run in runs:
                load = load_average()
                rate, cpu = run()
                results[name].append((rate, cpu, load))
        print("| contender | frames/s (median) | server CPU ms/frame (median) | runs: frames/s @ load |")
        print("|---|---|---|---|")
        medians = {}
        for name, rows in results.items():
            rate = statistics.median(r[0] for r in rows)
            cpu = statistics.median(r[1] for r in rows)
            medians[name] = (rate, cpu)
            each = ", ".join(f"{r[0]:.0f} @ {r[2]:.1f}" for r in rows)
            print(f"| {name} | {rate:.0f} | {cpu:.3f} | {each} |")
        names = [name for name, _ in runs]
        ceiling, node, torvane = medians[names[0]], medians[names[1]], medians[names[3]]
        print()
        print(f"Torvane / ceiling: {torvane[0] / ceiling[0]:.2f}x frames/s, "
              f"{torvane[1] / ceiling[1]:.2f}x CPU per frame")
        print(f"Torvane / Node pre-encoded: {torvane[0] / node[0]:.2f}x frames/s, "
              f"{torvane[1] / node[1]:.2f}x CPU per frame")
        if OTHER_BUILD:
            other = medians[names[4]]
            print(f"Torvane of {OTHER_BUILD} / ceiling: {other[0] / ceiling[0]:.2f}x frames/s, "
                  f"{other[1] / ceiling[1]:.2f}x CPU per frame")
        print("(load: the 1-minute load average when each run began)")


if __name__ == "__main__":
    main()
