"""What the lab's VM boots: Debian 12's kernel and an initramfs holding the
program directory, the shared objects it loads, busybox, Debian's udevd and
its rules, the kernel modules the scenarios need (with their dependencies),
Python with the websockets package, and the guest side of the tests.

The Debian packages come from deps/lab-packages.txt, unpacked by
scripts/install-deps.sh into $TORVANE_LAB_CACHE (default /var/cache/torvane-lab)."""

import io
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

from initramfs import Tree

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
CACHE = Path(os.environ.get("TORVANE_LAB_CACHE", "/var/cache/torvane-lab"))
PYTHON = f"python3.{sys.version_info.minor}" if sys.executable.startswith("/usr/bin/") else "python3.11"

# The modules the scenarios use, and their parameters. Their dependencies are
# read from each module's own .modinfo and loaded first.
MODULES = {
    # one vivid instance with its default nodes: video capture and output,
    # VBI, radio, SDR, metadata and touch; only the capture node is a camera
    "vivid": "n_devs=1",
    "xhci_pci": "",
    "ftdi_sio": "",
    "ch341": "",
    "uvcvideo": "",
    "vhci_hcd": "",
}

# What the program directory holds that no scenario uses (the window, the
# optional face and card libraries): left out to keep the image small.
PROGRAM_SKIP = {"face-model", "DYPFaceRecognition.so", "DC_Reader.so", "torvane-gtk.so"}

# Parts of the Python library a test never imports.
PYTHON_SKIP = {"test", "idlelib", "tkinter", "turtledemo", "ensurepip", "lib2to3", "distutils",
               "pydoc_data", "config-3.11-x86_64-linux-gnu", "site-packages", "dist-packages"}
PYTHON_MODULES_SKIP = ("_sqlite3", "_dbm", "_gdbm", "_tkinter", "_curses", "_test", "_ctypes_test",
                       "xxlimited", "_xxtestfuzz", "_lzma", "_bz2", "_decimal")

GUEST_USERS = "root:x:0:0:root:/root:/bin/sh\nlab:x:1000:1000:lab:/tmp:/bin/sh\n"
# Debian's static groups that udev's rules name.
GUEST_GROUPS = "".join(f"{name}:x:{gid}:\n" for name, gid in (
    ("root", 0), ("tty", 5), ("disk", 6), ("lp", 7), ("kmem", 15), ("dialout", 20),
    ("cdrom", 24), ("tape", 26), ("audio", 29), ("video", 44), ("plugdev", 46),
    ("users", 100), ("input", 101), ("render", 102), ("kvm", 103), ("sgx", 104),
    ("lab", 1000), ("nogroup", 65534)))


class ImageError(Exception):
    pass


@dataclass
class Image:
    kernel: Path
    initramfs: Path


def package_root(name):
    """The unpacked folder of one of deps/lab-packages.txt's packages."""
    for line in (REPO / "deps" / "lab-packages.txt").read_text().splitlines():
        spec = line.strip()
        if spec and not spec.startswith("#") and spec.split("=")[0] == name:
            folder = CACHE / re.sub(r"[:=]", "_", spec)
            if not folder.is_dir():
                raise ImageError(f"{folder} is missing: scripts/install-deps.sh test downloads"
                                 f" and unpacks {spec}")
            return folder
    raise ImageError(f"deps/lab-packages.txt names no {name}")


def kernel_root():
    for line in (REPO / "deps" / "lab-packages.txt").read_text().splitlines():
        if line.startswith("linux-image-"):
            return package_root(line.split("=")[0])
    raise ImageError("deps/lab-packages.txt names no kernel")


def module_files(modules_dir):
    return {p.stem.replace("-", "_"): p for p in modules_dir.rglob("*.ko")}


def module_dependencies(path):
    match = re.search(rb"depends=([^\x00]*)\x00", path.read_bytes())
    if not match:
        return []
    return [name.replace("-", "_") for name in match.group(1).decode().split(",") if name]


def modules_in_load_order(files):
    order = []

    def visit(name):
        if name in order:
            return
        if name not in files:
            raise ImageError(f"the kernel has no module {name}")
        for dependency in module_dependencies(files[name]):
            visit(dependency)
        order.append(name)

    for name in MODULES:
        visit(name)
    return order


def add_kernel_modules(tree, root):
    modules_dir = next((root / "lib" / "modules").iterdir())
    files = module_files(modules_dir)
    lines = []
    for name in modules_in_load_order(files):
        tree.add_file(f"/lab/modules/{name}.ko", files[name])
        lines.append(f"/lab/modules/{name}.ko {MODULES.get(name, '')}".rstrip())
    tree.add_data("/lab/modules.txt", "\n".join(lines) + "\n")


def add_udev(tree):
    udev = package_root("udev")
    shared = package_root("libsystemd-shared")
    private_dir = "/usr/lib/x86_64-linux-gnu/systemd"
    for library in (shared / private_dir.lstrip("/")).iterdir():
        tree.add_file(f"{private_dir}/{library.name}", library)
    # the rules and helpers; not the hardware database's sources (no hwdb.bin is built)
    tree.add_tree("/usr/lib/udev", udev / "lib" / "udev", skip=lambda relative: relative.name == "hwdb.d")
    # udevd is udevadm under another name
    tree.add_file("/usr/bin/udevadm", udev / "bin" / "udevadm")
    tree.add_link("/usr/lib/systemd/systemd-udevd", "/usr/bin/udevadm")
    # The program's own rule, as its package installs it.
    tree.add_file("/usr/lib/udev/rules.d/60-torvane-idcard.rules",
                  REPO / "packaging" / "60-torvane-idcard.rules")
    return {"/usr/bin/udevadm": udev / "bin" / "udevadm"}, str(shared / private_dir.lstrip("/"))


def add_python(tree):
    library = Path(f"/usr/lib/{PYTHON}")
    tree.add_file(f"/usr/bin/{PYTHON}", f"/usr/bin/{PYTHON}")
    tree.add_link("/usr/bin/python3", PYTHON)
    tree.add_tree(f"/usr/lib/{PYTHON}", library, skip=lambda relative: (
        relative.name in PYTHON_SKIP and len(relative.parts) == 1
        or relative.name.startswith(PYTHON_MODULES_SKIP) and relative.parent.name == "lib-dynload"))
    websockets = Path("/usr/lib/python3/dist-packages/websockets")
    if not websockets.is_dir():
        raise ImageError("python3-websockets is not installed (deps/debian-test-packages.txt)")
    tree.add_tree("/usr/lib/python3/dist-packages/websockets", websockets)
    programs = {f"/usr/bin/{PYTHON}": Path(f"/usr/bin/{PYTHON}")}
    programs.update({str(p): p for p in (library / "lib-dynload").glob("*.so")
                     if not p.name.startswith(PYTHON_MODULES_SKIP)})
    programs.update({str(p): p for p in websockets.rglob("*.so")})
    return programs


def add_program(tree, build):
    program_dir = build / "bin"
    if not (program_dir / "torvane").exists():
        raise ImageError(f"{program_dir / 'torvane'} is not built")
    tree.add_tree("/lab/build/bin", program_dir,
                  skip=lambda relative: str(relative) in PROGRAM_SKIP)
    return {name: program_dir / name for name in ("torvane", "libLumarrow.so",
                                                  "torvane-photo-decoder")}


def add_tests(tree, only):
    for folder in ("tests/lab/guest", "tests/e2e/fakes"):
        for path in sorted((REPO / folder).glob("*.py")):
            tree.add_file(f"/lab/{folder}/{path.name}", path)
    tree.add_file("/lab/tests/e2e/harness.py", REPO / "tests" / "e2e" / "harness.py")
    tree.add_file("/init", HERE / "guest" / "init.sh", mode=0o755)
    tree.add_data("/lab/only.txt", "".join(name + "\n" for name in only))


def document_picture(width, height):
    """A JPEG of a printed page (dark lines of text on white) for the
    emulated camera's MJPEG modes."""
    from PIL import Image, ImageDraw
    page = Image.new("RGB", (width, height), (236, 236, 230))
    draw = ImageDraw.Draw(page)
    line = max(4, height // 40)
    for top in range(line * 3, height - line * 3, line * 2):
        right = width - width // 8 - (top * 7919) % (width // 4)
        draw.rectangle([width // 10, top, right, top + line // 2], fill=(30, 30, 40))
    out = io.BytesIO()
    page.save(out, "JPEG", quality=85)
    return out.getvalue()


def add_camera_pictures(tree):
    for width, height in ((640, 480), (2592, 1944)):
        tree.add_data(f"/lab/uvc/{width}x{height}.jpg", document_picture(width, height))


def add_base(tree):
    for folder in ("/proc", "/sys", "/dev", "/run", "/tmp", "/root", "/etc"):
        tree.add_dir(folder)
    tree.add_char_device("/dev/console", 5, 1)
    tree.add_data("/etc/passwd", GUEST_USERS)
    tree.add_data("/etc/group", GUEST_GROUPS)
    busybox = package_root("busybox-static") / "bin" / "busybox"
    tree.add_file("/usr/bin/busybox", busybox)
    font = Path("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc")
    if font.exists():
        tree.add_file(str(font), font)


def build(build_dir, work, only=()):
    """Writes the initramfs into work and returns it with the kernel's path."""
    kernel = kernel_root()
    tree = Tree()
    add_base(tree)
    add_kernel_modules(tree, kernel)
    udev_programs, udev_library_path = add_udev(tree)
    programs = {}
    programs.update(add_python(tree))
    programs.update(add_program(tree, build_dir))
    add_tests(tree, only)
    add_camera_pictures(tree)
    try:
        tree.add_programs_with_libraries(programs, skip_below=build_dir)
        tree.add_programs_with_libraries(udev_programs, library_path=udev_library_path,
                                         skip_below=udev_library_path)
    except RuntimeError as error:
        raise ImageError(str(error))
    initramfs = work / "initramfs.cpio"
    tree.write_cpio(initramfs)
    vmlinuz = next((kernel / "boot").glob("vmlinuz-*"))
    return Image(vmlinuz, initramfs)
