"""The dialog's window on a Wayland desktop: the real program on a headless
Weston of its own, with a session bus of its own on which a stand-in for the
desktop's GlobalShortcuts portal (fakes/global_shortcuts_portal.py) answers.
No program may grab keys on Wayland: the hot key comes from the portal.
Whether the window shows is read from Weston's screenshots, kept in
build/window-artifacts/wayland-*/."""

import json
import os
import queue
import shutil
import subprocess
import threading
from pathlib import Path

import pytest
from PIL import Image

from harness import PROGRAM_DIR, REPO, wait_for
from session_bus import SessionBus, program_env
from test_camera import DEVICES
from test_window import ARTIFACTS, TOGGLE_FIFO, while_camera_0_streams

FAKE_PORTAL = REPO / "tests" / "e2e" / "fakes" / "global_shortcuts_portal.py"
# The video area: 567 x 450 black pixels while no camera streams.
VIDEO_AREA_PIXELS = 567 * 450
WESTON_INI = """\
[core]
idle-time=0
[shell]
panel-position=none
background-color=0xff204060
"""


class Weston:
    """A headless Weston that lets its clients take screenshots (--debug)."""

    def __init__(self, folder, name):
        self.runtime = folder / "weston-runtime"
        self.runtime.mkdir(mode=0o700)
        (folder / "weston.ini").write_text(WESTON_INI)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime), WAYLAND_DISPLAY="wayland-t")
        self.env.pop("DISPLAY", None)
        self.log = open(folder / "weston.log", "w")
        self.process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--socket=wayland-t",
             "--width=1024", "--height=768", "--debug", "--idle-time=0",
             f"--config={folder / 'weston.ini'}"],
            env=self.env, stdout=self.log, stderr=subprocess.STDOUT)
        self.socket = self.runtime / "wayland-t"
        self.shots = ARTIFACTS / f"wayland-{name}"
        shutil.rmtree(self.shots, ignore_errors=True)
        self.shots.mkdir(parents=True)
        self.count = 0

    def ready(self):
        """Once the shell has painted its plain background."""
        if not self.socket.exists():
            return False
        shot = self.screenshot("ready")
        colours = shot.getcolors(1 << 24) if shot is not None else None
        return colours is not None and len(colours) == 1 and colours[0][1] != (0, 0, 0)

    def screenshot(self, name):
        before = set(self.shots.glob("wayland-screenshot-*.png"))
        result = subprocess.run(["weston-screenshooter"], cwd=self.shots, env=self.env,
                                capture_output=True, timeout=20)
        made = set(self.shots.glob("wayland-screenshot-*.png")) - before
        if result.returncode != 0 or not made:
            return None
        self.count += 1
        path = self.shots / f"{self.count:02}-{name}.png"
        made.pop().rename(path)
        image = Image.open(path)
        image.load()
        return image.convert("RGB")

    def black_pixels(self, name):
        shot = self.screenshot(name)
        return sum(1 for pixel in shot.getdata() if pixel == (0, 0, 0))

    def window_shown(self, name):
        """True when the black video area shows, False when nothing but the
        plain background does (a window fading out is neither)."""
        colours = self.screenshot(name).getcolors(1 << 24)
        counts = {colour: count for count, colour in colours}
        if counts.get((0, 0, 0), 0) >= VIDEO_AREA_PIXELS * 9 // 10:
            return True
        return False if len(counts) == 1 else None

    def wait_shown(self, shown, name):
        wait_for(lambda: self.window_shown(name) is shown, 15,
                 f"the window {'shown' if shown else 'hidden'}")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.log.close()


class FakePortal:
    def __init__(self, bus, *args):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.address)
        self.process = subprocess.Popen(["/usr/bin/python3", str(FAKE_PORTAL), *args], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next_event()["event"] == "ready"

    def _read(self):
        for line in self.process.stdout:
            self.events.put(json.loads(line))

    def next_event(self, timeout=15):
        return self.events.get(timeout=timeout)

    def activate(self, shortcut_id):
        self.process.stdin.write(f"activate {shortcut_id}\n")
        self.process.stdin.flush()

    def stop(self):
        self.process.stdin.close()
        self.process.wait(10)


@pytest.fixture
def desktop(tmp_path, request):
    """Weston and a session bus; tests name it before make_torvane, so that
    their programs end before the desktop does."""
    if not (PROGRAM_DIR / "torvane-gtk.so").exists():
        pytest.skip("torvane-gtk.so is not built")
    for tool in ("weston", "weston-screenshooter", "dbus-daemon"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    folder = tmp_path / "desktop"
    folder.mkdir()
    bus = SessionBus(folder / "bus")
    try:
        weston = Weston(folder, request.node.name.removeprefix("test_")[:40])
        try:
            wait_for(weston.ready, 20, "Weston")
            yield weston, bus
        finally:
            weston.stop()
    finally:
        bus.stop()


def wayland_torvane(desktop, make_torvane, **kwargs):
    weston, bus = desktop
    env = kwargs.pop("env", {})
    env.update(program_env(bus.address), WAYLAND_DISPLAY=str(weston.socket))
    torvane = make_torvane(env=env, **kwargs)
    torvane.start()
    wait_for(lambda: (torvane.runtime / TOGGLE_FIFO).exists(), 10, "the toggle FIFO")
    return torvane


def toggle(torvane):
    result = subprocess.run(torvane.command("--toggle"), env=torvane.env,
                            capture_output=True, text=True, timeout=20)
    assert result.returncode == 0, result.stderr


def test_the_portal_binds_the_hot_key_and_toggles_the_window(desktop, make_torvane):
    weston, bus = desktop
    portal = FakePortal(bus)
    torvane = wayland_torvane(desktop, make_torvane)
    assert "libgtk-3" in Path(f"/proc/{torvane.process.pid}/maps").read_text()

    # The desktop entry's name first, so that the desktop names us.
    assert portal.next_event() == {"call": "Register", "app_id": "torvane", "options": {}}
    created = portal.next_event()
    assert created["call"] == "CreateSession"
    assert created["options"]["handle_token"] != created["options"]["session_handle_token"]
    bound = portal.next_event()
    assert bound["call"] == "BindShortcuts"
    assert bound["session"] == created["session"]
    assert bound["parent_window"] == ""
    [[shortcut, properties]] = bound["shortcuts"]
    assert shortcut.startswith("hotkey-")
    assert properties == {"description": "显示或隐藏 Torvane 窗口",
                          "preferred_trigger": "CTRL+SHIFT+v"}
    # Hidden at start.
    assert weston.window_shown("hidden-at-start") is False

    portal.activate(shortcut)
    weston.wait_shown(True, "shown-by-the-portal")
    portal.activate("another-shortcut")
    portal.activate(shortcut)
    weston.wait_shown(False, "hidden-by-the-portal")
    # The desktop's own shortcut settings can run `torvane --toggle` too.
    toggle(torvane)
    weston.wait_shown(True, "shown-by-toggle")

    # Ending closes the session: the desktop forgets the shortcut.
    assert torvane.stop() == 0
    assert portal.next_event() == {"call": "Close", "session": created["session"]}
    assert "no global hot key" not in torvane.stderr()
    portal.stop()


# The second case's portal is older than the app registry: the shortcut is
# still bound.
@pytest.mark.parametrize("setting,trigger,portal_args", [
    ("Ctrl+Alt+F9", "CTRL+ALT+F9", []),
    ("Win+Shift+1", "SHIFT+LOGO+1", ["--no-registry"]),
])
def test_the_hot_key_setting_is_the_preferred_trigger(desktop, make_torvane, setting, trigger,
                                                      portal_args):
    _, bus = desktop
    portal = FakePortal(bus, *portal_args)
    torvane = wayland_torvane(desktop, make_torvane, conf={"hotkey": setting})
    events = [portal.next_event() for _ in range(2 if portal_args else 3)]
    assert [event["call"] for event in events[-2:]] == ["CreateSession", "BindShortcuts"]
    assert events[-1]["shortcuts"][0][1]["preferred_trigger"] == trigger
    portal.stop()
    assert "no global hot key" not in torvane.stderr()


@pytest.mark.parametrize("portal_args,reason", [
    (None, "org.freedesktop.DBus.Error.ServiceUnknown"),
    (["--refuse"], "the shortcut was refused"),
])
def test_without_the_portal_toggle_still_works(desktop, make_torvane, portal_args, reason):
    weston, bus = desktop
    portal = FakePortal(bus, *portal_args) if portal_args is not None else None
    torvane = wayland_torvane(desktop, make_torvane)
    line = (f"torvane: no global hot key from the desktop ({reason}); `torvane --toggle` shows "
            "and hides the window, for the desktop's own shortcut settings\n")
    wait_for(lambda: line in torvane.stderr(), 15, "the line on standard error")
    assert torvane.stderr().count("no global hot key") == 1
    toggle(torvane)
    weston.wait_shown(True, "shown-by-toggle")
    if portal is not None:
        portal.stop()


def test_live_picture_on_wayland(desktop, make_torvane):
    weston, _ = desktop
    torvane = wayland_torvane(desktop, make_torvane, camera="real", double=DEVICES)
    toggle(torvane)
    weston.wait_shown(True, "before-preview")

    # The camera's picture covers the black video area.
    while_camera_0_streams(torvane, lambda: wait_for(
        lambda: weston.black_pixels("streaming") < VIDEO_AREA_PIXELS // 2, 20,
        "a picture in the video area"))
    torvane.wait_trace("KqCloseCamera(0)")
