#!/usr/bin/env python3
"""Measures how heavy the headless program is to start and keep running:
shared objects per device library, time from exec until the port accepts,
idle RSS, and the installed size of the packages the libraries load from.

Usage: bench/lean_runtime.py [--runs N] [build-dir...] (default: build).
Runs the program from a copy of <build-dir>/bin on a free loopback port,
without a display and without cameras (an empty sysfs tree), and prints
Markdown tables. With several build folders (say one of the previous
commit), their runs take turns, so that both see the same machine load."""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
LIBRARIES = ("libLumarrow.so", "DYPFaceRecognition.so")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ldd_objects(path):
    """Shared objects the dynamic loader maps for `path`, itself excluded."""
    out = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout
    objects = []
    for line in out.splitlines():
        parts = line.split()
        if "=>" in parts and len(parts) > 2 and parts[2].startswith("/"):
            objects.append(parts[2])
        elif parts and parts[0].startswith("/"):
            objects.append(parts[0])
    return objects


def mapped_objects(pid):
    names = set()
    for line in Path(f"/proc/{pid}/maps").read_text().splitlines():
        parts = line.split()
        if len(parts) >= 6 and ".so" in parts[5]:
            names.add(parts[5])
    return names


def cpu_ms(pid):
    """CPU time the process's live threads have run, from the scheduler."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total / 1e6


def rss_kib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def start_once(program_dir, root):
    port = free_port()
    (program_dir / "conf.ini").write_text(f"[info]\nport={port}\n")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update({"XDG_RUNTIME_DIR": str(root / "run"), "TMPDIR": str(root / "tmp"),
                "LUMARROW_SYSFS": str(root / "no-sysfs")})
    began = time.monotonic()
    process = subprocess.Popen([str(program_dir / "torvane")], cwd=root, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        while True:
            if process.poll() is not None:
                raise SystemExit(f"torvane ended with {process.returncode}")
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.0005)
        listening = time.monotonic() - began
        cpu = cpu_ms(process.pid)
        time.sleep(2.0)  # idle
        return listening, cpu, rss_kib(process.pid), mapped_objects(process.pid)
    finally:
        process.terminate()
        process.wait(20)


def owner_packages(paths):
    packages = set()
    for path in paths:
        real = os.path.realpath(path)
        for candidate in (path, real, real.replace("/usr/lib", "/lib", 1)):
            out = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
            if out.returncode == 0:
                packages.add(out.stdout.split(":")[0].strip())
                break
    return packages


def installed():
    out = subprocess.run(["dpkg-query", "-W", "-f",
                          "${Package}\t${Installed-Size}\t${Pre-Depends}, ${Depends}\n"],
                         capture_output=True, text=True, check=True).stdout
    table = {}
    for line in out.splitlines():
        name, size, depends = line.split("\t")
        alternatives = [d.strip() for d in depends.split(",") if d.strip()]
        table[name] = (int(size or 0), [[a.split()[0].split(":")[0] for a in d.split("|")]
                                        for d in alternatives])
    return table


def closure(roots, table):
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen or name not in table:
            continue
        seen.add(name)
        for alternatives in table[name][1]:
            present = [a for a in alternatives if a in table]
            if present:
                todo.append(present[0])
    return seen


def main():
    args = sys.argv[1:]
    runs = 15
    if len(args) >= 2 and args[0] == "--runs":
        runs = int(args[1])
        args = args[2:]
    builds = [Path(a).absolute() for a in args] or [REPO / "build"]
    table = installed()
    print("| build | library | shared objects (ldd) | packages owning them | their installed "
          "size | with their Depends | installed size of those |")
    print("|---|---|---|---|---|---|---|")
    for build in builds:
        for name in LIBRARIES:
            objects = ldd_objects(build / "bin" / name)
            owners = owner_packages(objects)
            deps = closure(owners, table)
            mib = lambda names: sum(table[n][0] for n in names if n in table) / 1024
            print(f"| {build.name} | {name} | {len(objects)} | {len(owners)} | "
                  f"{mib(owners):.1f} MiB | {len(deps)} | {mib(deps):.1f} MiB |")
    results = {build: ([], [], [], set()) for build in builds}
    with tempfile.TemporaryDirectory() as tmp:
        dirs = {}
        for index, build in enumerate(builds):
            root = Path(tmp) / str(index)
            for sub in ("run", "tmp"):
                (root / sub).mkdir(mode=0o700, parents=True)
            shutil.copytree(build / "bin", root / "bin", symlinks=True)
            dirs[build] = root
        for _ in range(runs):
            for build in builds:
                listening, cpu, kib, objects = start_once(dirs[build] / "bin", dirs[build])
                times, cpus, rss, _ = results[build]
                times.append(listening * 1000)
                cpus.append(cpu)
                rss.append(kib / 1024)
                results[build] = (times, cpus, rss, objects)
    print()
    print("| build | runs | start to listening, median ms (min..max) | CPU ms of the program "
          "by then, median | idle RSS, median MiB | shared objects mapped by the idle program |")
    print("|---|---|---|---|---|---|")
    for build in builds:
        times, cpus, rss, objects = results[build]
        print(f"| {build.name} | {runs} | {statistics.median(times):.0f} "
              f"({min(times):.0f}..{max(times):.0f}) | {statistics.median(cpus):.0f} | "
              f"{statistics.median(rss):.1f} | {len(objects)} |")


if __name__ == "__main__":
    main()
