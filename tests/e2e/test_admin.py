"""The administrator's options of the real program: they print and end,
take no single-instance lock and start no server; --check reports the
configuration in force, the user's conf.ini over the program's key by key."""

import socket
import struct
import subprocess

import pytest

from harness import connect, init_cam_lib, run, wait_for, write_ini


def admin(torvane, *args):
    return subprocess.run(torvane.command(*args), cwd=torvane.root,
                          env=torvane.env, capture_output=True, text=True, timeout=60)


def test_version_and_help(make_torvane):
    torvane = make_torvane()
    version = admin(torvane, "--version")
    assert (version.returncode, version.stdout) == (0, "torvane 1.0.0.1\n")
    usage = admin(torvane, "--help")
    assert usage.returncode == 0
    assert usage.stdout.startswith("Usage: torvane [OPTION]\n")
    wrong = admin(torvane, "--frobnicate")
    assert wrong.returncode == 64
    assert wrong.stderr.startswith("torvane: unknown option: --frobnicate\n")
    # None of them touched the camera library.
    assert torvane.trace() == []


def test_check_lists_the_cameras_libraries_and_settings(make_torvane):
    torvane = make_torvane(camera="real", face="face", reader="dc_reader",
                           double={"cameras": {"count": 2},
                                   "camera0": {"name": "Desk Camera"},
                                   "camera1": {"name": "Face Camera"}},
                           conf={"origins": "https://counter.example"},
                           conf_sections={"files": {"folders": "/srv/scans"}})
    result = admin(torvane, "--check")
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    assert f"  port:           {torvane.port}\n" in out
    assert "  origins:        https://counter.example:443\n" in out
    assert f"(besides this service's own pages on port {torvane.port};" in out
    assert "  folders:        /srv/scans\n" in out
    assert f"  port {torvane.port} is free\n" in out
    assert f"  libLumarrow.so:         loaded ({torvane.dir / 'libLumarrow.so'})\n" in out
    assert "  DYPFaceRecognition.so:  loaded\n" in out
    assert "  DC_Reader.so:           loaded\n" in out
    assert "Cameras\n  0: Desk Camera\n  1: Face Camera\n" in out
    assert out.endswith("The service can run.\n")


@pytest.mark.parametrize("face, reader, lines", [
    ("face_without_uinit", "dc_reader_partial",
     ["  DYPFaceRecognition.so:  loaded, functions missing\n",
      "  - face comparison: DYPFaceRecognition.so lacks DYPFaceUInit\n",
      "  DC_Reader.so:           loaded, functions missing\n",
      "  - social-security card: DC_Reader.so lacks iChangePIN\n"]),
    (None, None,
     ["  DYPFaceRecognition.so:  does not load\n",
      "  - face comparison: DYPFaceRecognition.so does not load: ",
      "  DC_Reader.so:           does not load\n",
      "  - social-security card: DC_Reader.so does not load: "]),
])
def test_check_names_what_an_optional_library_lacks(make_torvane, face, reader, lines):
    torvane = make_torvane(face=face, reader=reader)
    out = admin(torvane, "--check").stdout
    for line in lines:
        assert line in out
    # The service runs without them.
    assert out.endswith("The service can run.\n")


ELF_MACHINES = {62: "amd64", 183: "arm64"}


def elf_header(machine):
    """The first bytes of a 64-bit little-endian shared object for `machine`."""
    ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    return ident + struct.pack("<HHI", 3, machine, 1) + bytes(40)


def test_a_library_of_another_architecture_is_named(make_torvane):
    """The makers' libraries are per architecture: an amd64 one on arm64 (or
    the other way round) is named as such, at start and by --check."""
    torvane = make_torvane()
    own = struct.unpack_from("<H", (torvane.dir / "torvane").read_bytes(), 18)[0]
    foreign = next(machine for machine in ELF_MACHINES if machine != own)
    for name in ("DC_Reader.so", "DYPFaceRecognition.so"):
        (torvane.dir / name).write_bytes(elf_header(foreign))
    reason = (f"wrong architecture: built for {ELF_MACHINES[foreign]}, "
              f"this program is {ELF_MACHINES[own]}")
    out = admin(torvane, "--check").stdout
    for name, feature in (("DC_Reader.so", "social-security card"),
                          ("DYPFaceRecognition.so", "face comparison")):
        assert f"  {name + ':':<24}does not load: wrong architecture\n" in out
        assert f"  - {feature}: {name} does not load: {torvane.dir / name}: {reason}\n" in out
    torvane.start()
    for name in ("DC_Reader.so", "DYPFaceRecognition.so"):
        line = f"torvane: {torvane.dir / name}: {reason}"
        wait_for(lambda: line in torvane.own_errors(), 10, line)


def test_check_reads_the_users_conf_key_by_key(make_torvane):
    torvane = make_torvane(conf={"host": "127.0.0.1", "origins": "https://a.example"})
    own_port = torvane.port + 1 if torvane.port < 65535 else torvane.port - 1
    user_conf = torvane.root / "config" / "torvane" / "conf.ini"
    user_conf.parent.mkdir(parents=True)
    write_ini(user_conf, {"info": {"port": own_port}})
    out = admin(torvane, "--check").stdout
    assert f"  user conf.ini:  {user_conf}\n" in out
    assert f"  port:           {own_port}  (user's conf.ini)\n" in out
    assert "  origins:        https://a.example:443\n" in out


def test_check_fails_when_the_port_is_taken_or_the_library_is_missing(make_torvane):
    torvane = make_torvane()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", torvane.port))
        taken.listen()
        result = admin(torvane, "--check")
    assert result.returncode == 1
    assert f"cannot listen on 127.0.0.1 port {torvane.port}: Address already in use" in result.stdout
    assert result.stdout.rstrip().splitlines()[-2] == "The service cannot run"

    write_ini(torvane.dir / "conf.ini", {"info": {"port": "70000"}})
    result = admin(torvane, "--check")
    assert result.returncode == 1
    assert 'port "70000" is not a port number (1 to 65535)' in result.stdout


def test_options_take_no_lock_and_start_no_server(make_torvane):
    torvane = make_torvane(camera="real").start()
    # While the service runs, the options still answer: no "already running".
    for option in ("--version", "--help", "--browser-policy"):
        result = admin(torvane, option)
        assert result.returncode == 0, option
        assert "程序已经在运行中了" not in result.stdout + result.stderr
    check = admin(torvane, "--check")
    assert check.returncode == 1
    assert "Torvane already running" in check.stdout

    async def still_serving():
        async with connect(torvane) as ws:
            return await init_cam_lib(ws)

    assert run(still_serving()).startswith('{"func":"InitCamLib"')


def test_browser_policy_for_the_configured_origins(make_torvane):
    torvane = make_torvane(conf={"origins": "https://counter.example, http://intranet:8080"})
    result = admin(torvane, "--browser-policy")
    assert result.returncode == 0
    assert ('"LocalNetworkAccessAllowedForUrls": [\n    "https://counter.example:443",\n'
            '    "http://intranet:8080"\n  ]') in result.stdout
    assert '"SkipDomains": [\n        "counter.example",\n        "intranet"\n      ]' \
        in result.stdout
    assert "/etc/opt/chrome/policies/managed/" in result.stdout
    # Nothing listens on the port afterwards.
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", torvane.port)) != 0
