"""The lab's initramfs: a file tree put together from host files, the shared
objects they load (from ldd) and generated texts, written as an uncompressed
cpio archive in the kernel's "newc" format."""

import os
import re
import subprocess
from pathlib import Path

# Debian 12 merges /bin, /sbin and /lib into /usr; the guest does the same.
MERGED = ("bin", "sbin", "lib", "lib64")


def guest_path(host_path):
    """Where a host file goes in the guest: below /usr for the merged folders."""
    path = "/" + str(host_path).lstrip("/")
    for top in MERGED:
        if path.startswith(f"/{top}/"):
            return "/usr" + path
    return path


class Tree:
    """Guest paths and what they hold: a host file, bytes, a link or a folder."""

    def __init__(self):
        self.entries = {"/": ("dir", 0o755)}
        for top in MERGED:
            self.add_link("/" + top, "usr/" + top)

    def _parents(self, path):
        parent = os.path.dirname(path)
        while parent not in self.entries:
            self.entries[parent] = ("dir", 0o755)
            parent = os.path.dirname(parent)

    def add_dir(self, path, mode=0o755):
        self._parents(path)
        self.entries[path] = ("dir", mode)

    def add_file(self, path, host, mode=None):
        host = Path(host).resolve()
        self._parents(path)
        self.entries[path] = ("file", host, mode if mode is not None else host.stat().st_mode & 0o777)

    def add_data(self, path, data, mode=0o644):
        self._parents(path)
        self.entries[path] = ("data", data.encode() if isinstance(data, str) else data, mode)

    def add_link(self, path, target):
        self._parents(path)
        self.entries[path] = ("link", target)

    def add_char_device(self, path, major, minor, mode=0o600):
        self._parents(path)
        self.entries[path] = ("chr", major, minor, mode)

    def add_tree(self, path, host_dir, skip=lambda relative: False):
        """A host folder as it is (links kept as links), without what skip names."""
        host_dir = Path(host_dir)
        for item in sorted(host_dir.rglob("*")):
            relative = item.relative_to(host_dir)
            if any(skip(Path(*relative.parts[:n])) for n in range(1, len(relative.parts) + 1)):
                continue
            target = f"{path}/{relative}"
            if item.is_symlink():
                self.add_link(target, os.readlink(item))
            elif item.is_dir():
                self.add_dir(target)
            else:
                self.add_file(target, item)

    def add_programs_with_libraries(self, files, library_path=None, skip_below=None):
        """Every shared object that files (guest path: host path, already in
        the tree) load, from the host, at its guest path; those below
        skip_below (the files' own folder) are in the tree already."""
        for library in shared_objects(files.values(), library_path):
            if skip_below and Path(library).resolve().is_relative_to(Path(skip_below).resolve()):
                continue
            self.add_file(guest_path(library), library)

    def write_cpio(self, out_path):
        with open(out_path, "wb") as out:
            for inode, path in enumerate(sorted(self.entries), start=1):
                _write_entry(out, inode, path, self.entries[path])
            _write_header(out, 0, "TRAILER!!!", 0, 0, b"")


def _write_entry(out, inode, path, entry):
    name = "." if path == "/" else path.lstrip("/")
    kind = entry[0]
    if kind == "dir":
        _write_header(out, inode, name, 0o040000 | entry[1], 2, b"")
    elif kind == "link":
        _write_header(out, inode, name, 0o120777, 1, entry[1].encode())
    elif kind == "chr":
        _write_header(out, inode, name, 0o020000 | entry[3], 1, b"", rdev=(entry[1], entry[2]))
    elif kind == "data":
        _write_header(out, inode, name, 0o100000 | entry[2], 1, entry[1])
    else:
        _write_header(out, inode, name, 0o100000 | entry[2], 1, entry[1].read_bytes())



def _pad(out):
    out.write(b"\0" * (-out.tell() % 4))


def _write_header(out, inode, name, mode, nlink, data, rdev=(0, 0)):
    encoded = name.encode() + b"\0"
    fields = (inode, mode, 0, 0, nlink, 0, len(data), 0, 0, rdev[0], rdev[1], len(encoded), 0)
    out.write(b"070701" + "".join(f"{value:08x}" for value in fields).encode())
    out.write(encoded)
    _pad(out)
    out.write(data)
    _pad(out)


def shared_objects(paths, library_path=None):
    """The shared objects (and the dynamic loader) the given ELF files load."""
    env = dict(os.environ)
    if library_path:
        env["LD_LIBRARY_PATH"] = library_path
    found = set()
    for path in paths:
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        result = subprocess.run(["ldd", str(path)], capture_output=True, text=True, env=env)
        if result.returncode != 0:  # a static program
            continue
        for line in result.stdout.splitlines():
            if "not found" in line:
                raise RuntimeError(f"{path}: {line.strip()}")
            match = re.search(r"(?:=> )?(/\S+) \(0x", line)
            if match:
                found.add(match.group(1))
    return sorted(found)
