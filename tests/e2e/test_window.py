"""The dialog's window on a desktop: the real program on its own virtual X
server (Xvfb, no window manager), driven with xdotool and looked at with
xwininfo and ImageMagick's import. Screenshots are kept in
build/window-artifacts/. Skipped only when Xvfb cannot start (or the GTK
part was not built, as under the sanitizers)."""

import asyncio
import ctypes
import ctypes.util
import os
import shutil
import subprocess
from pathlib import Path

import pytest
from PIL import Image, ImageChops, ImageStat

from harness import BUILD, PROGRAM_DIR, connect, init_cam_lib, is_frame, recv_matching, run, \
    wait_for
from test_camera import DEVICES

ARTIFACTS = BUILD / "window-artifacts"
CAPTION = "Torvane"
ABOUT_CAPTION = "关于 Torvane"


@pytest.fixture
def display():
    """A display of its own: ':N' of an Xvfb that this test started. Tests
    name it before make_torvane, so that their programs end before it does
    (GTK ends a program whose display goes away)."""
    if not (PROGRAM_DIR / "torvane-gtk.so").exists():
        pytest.skip("torvane-gtk.so is not built")
    for tool in ("Xvfb", "xdotool", "xwininfo", "import"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed")
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
         "-noreset"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as numbers:
        number = numbers.readline().strip()
    if not number:
        server.kill()
        server.wait()
        pytest.skip("Xvfb cannot start")
    yield f":{number}"
    server.terminate()
    server.wait(10)


class Desktop:
    def __init__(self, display, name):
        self.env = dict(os.environ, DISPLAY=display)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.folder = ARTIFACTS / name
        shutil.rmtree(self.folder, ignore_errors=True)
        self.folder.mkdir(parents=True)

    def tool(self, *args, check=True):
        result = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=30)
        if check:
            assert result.returncode == 0, (args, result.stderr)
        return result

    def windows(self, name):
        """Every window whose name is exactly `name`, hidden ones included."""
        found = self.tool("xdotool", "search", "--name", f"^{name}$", check=False)
        # xdotool matches without regard to case: the client leader window is
        # named after the program, "torvane".
        return [int(w) for w in found.stdout.split()
                if self.tool("xdotool", "getwindowname", w, check=False).stdout == name + "\n"]

    def window(self, name):
        return wait_for(lambda: (self.windows(name) or [None])[0], 20, f"window {name!r}")

    def mapped(self, window):
        info = self.tool("xwininfo", "-id", str(window)).stdout
        return "Map State: IsViewable" in info

    def wait_mapped(self, window, state=True):
        wait_for(lambda: self.mapped(window) == state, 10,
                 f"window {window} {'shown' if state else 'hidden'}")

    def key(self, *keys, window=None):
        if window is not None:
            self.tool("xdotool", "windowfocus", "--sync", str(window))
        self.tool("xdotool", "key", "--clearmodifiers", *keys)

    def screenshot(self, window, name):
        """Of one window, or of the whole screen for window "root"."""
        path = self.folder / f"{name}.png"
        self.tool("import", "-window", str(window), str(path))
        image = Image.open(path)
        image.load()
        return image.convert("RGB")


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def press_close_box(display, window):
    """What a window manager sends when the close box is clicked:
    WM_PROTOCOLS with WM_DELETE_WINDOW."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                ctypes.c_void_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    connection = xlib.XOpenDisplay(display.encode())
    assert connection
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.window = window
    event.message_type = xlib.XInternAtom(connection, b"WM_PROTOCOLS", 0)
    event.format = 32
    event.data[0] = xlib.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    assert xlib.XSendEvent(connection, window, 0, 0, ctypes.byref(event))
    xlib.XCloseDisplay(connection)


def window_torvane(display, make_torvane, **kwargs):
    env = kwargs.pop("env", {})
    env["DISPLAY"] = display
    return make_torvane(env=env, **kwargs)


TOGGLE_FIFO = "{6F3A2C1E-9B7D-4E58-A1C4-3D2B8E7F0A95}.toggle"


def started(torvane):
    """Starts the program and waits until it listens for the hot key: the
    dialog makes the --toggle FIFO right after it has grabbed the key."""
    torvane.start()
    wait_for(lambda: (torvane.runtime / TOGGLE_FIFO).exists(), 10, "the toggle FIFO")
    return torvane


def maps(torvane):
    return Path(f"/proc/{torvane.process.pid}/maps").read_text()


def toggle(torvane, desktop):
    """`torvane --toggle` from the same program directory and user session."""
    return subprocess.run(torvane.command("--toggle"), env=torvane.env,
                          capture_output=True, text=True, timeout=20)


def test_headless_start_maps_no_gtk(make_torvane):
    torvane = make_torvane().start()
    loaded = maps(torvane)
    assert "libgtk-3" not in loaded and "torvane-gtk.so" not in loaded


def test_hidden_at_start_hot_key_and_toggle_show_and_hide_escape_ends(display, make_torvane):
    desktop = Desktop(display, "toggle")
    torvane = started(window_torvane(display, make_torvane))
    window = desktop.window(CAPTION)
    assert "libgtk-3" in maps(torvane) and "torvane-gtk.so" in maps(torvane)
    assert not desktop.mapped(window)

    desktop.key("ctrl+shift+v")
    desktop.wait_mapped(window)
    shown = desktop.screenshot(window, "shown-by-hot-key")
    # Dialog 102 in pixels (its video control is one unit wider than the
    # dialog), the video area black while no camera streams.
    assert shown.size == (567, 502)
    assert shown.getpixel((100, 100)) == (0, 0, 0)
    desktop.key("ctrl+shift+v")
    desktop.wait_mapped(window, False)

    result = toggle(torvane, desktop)
    assert result.returncode == 0, result.stderr
    desktop.wait_mapped(window)
    assert toggle(torvane, desktop).returncode == 0
    desktop.wait_mapped(window, False)

    # Enter does nothing; Escape ends the program as a termination does.
    assert toggle(torvane, desktop).returncode == 0
    desktop.wait_mapped(window)
    desktop.key("Return", window=window)
    desktop.key("ctrl+shift+v")
    desktop.wait_mapped(window, False)
    assert torvane.process.poll() is None
    desktop.key("ctrl+shift+v")
    desktop.wait_mapped(window)
    desktop.key("Escape", window=window)
    assert torvane.process.wait(20) == 0
    assert desktop.windows(CAPTION) == []
    # No instance listens any more.
    refused = toggle(torvane, desktop)
    assert refused.returncode == 1
    assert "no running instance" in refused.stderr


def test_a_second_start_is_refused_and_makes_no_window(display, make_torvane):
    desktop = Desktop(display, "second")
    first = started(window_torvane(display, make_torvane))
    desktop.window(CAPTION)
    second = subprocess.run(first.command(), env=first.env, capture_output=True,
                            text=True, timeout=20)
    assert second.returncode == 1
    assert second.stdout == "程序已经在运行中了,程序退出!\n"
    assert len(desktop.windows(CAPTION)) == 1


def test_the_close_box_ends_the_program(display, make_torvane):
    desktop = Desktop(display, "close-box")
    torvane = started(window_torvane(display, make_torvane))
    window = desktop.window(CAPTION)
    desktop.key("ctrl+shift+v")
    desktop.wait_mapped(window)
    press_close_box(display, window)
    assert torvane.process.wait(20) == 0
    assert desktop.windows(CAPTION) == []


def test_hot_key_from_conf_ini(display, make_torvane):
    desktop = Desktop(display, "conf-hot-key")
    started(window_torvane(display, make_torvane, conf={"hotkey": "Ctrl+Alt+V"}))
    window = desktop.window(CAPTION)
    desktop.key("ctrl+shift+v")
    desktop.key("ctrl+alt+v")
    desktop.wait_mapped(window)


def test_live_picture_while_the_camera_streams(display, make_torvane):
    desktop = Desktop(display, "live")
    torvane = started(window_torvane(display, make_torvane, camera="real", double=DEVICES))
    window = desktop.window(CAPTION)
    desktop.key("ctrl+shift+v")
    desktop.wait_mapped(window)
    black = desktop.screenshot(window, "0-before-preview")
    shots = []

    def differs_from(reference, name):
        shot = desktop.screenshot(window, f"{len(shots) + 1}-{name}")
        changed = ImageStat.Stat(ImageChops.difference(shot, reference)).sum[0] > 0
        if changed:
            shots.append(shot)
        return changed

    def picture_shows_and_changes():
        wait_for(lambda: differs_from(black, "streaming"), 20, "a picture in the video area")
        wait_for(lambda: differs_from(shots[0], "streaming-later"), 20, "the picture to change")

    while_camera_0_streams(torvane, picture_shows_and_changes)
    # The picture fills the video area's width (16:9 in 567 x 450): its
    # middle is no longer black.
    assert shots[0].getpixel((283, 225)) != (0, 0, 0)
    torvane.wait_trace("KqCloseCamera(0)")


def while_camera_0_streams(torvane, check):
    """Runs `check` (blocking) while a page streams camera 0 and keeps reading
    its frames, so that the page is never behind; then stops the preview."""
    async def scenario():
        async with connect(torvane) as ws:
            await init_cam_lib(ws)
            await ws.send('{"func":"StartPreview","index":0}')
            await recv_matching(ws, is_frame, skip_frames=False)
            reader = asyncio.ensure_future(drain(ws))
            try:
                await asyncio.get_running_loop().run_in_executor(None, check)
            finally:
                reader.cancel()
            await ws.send('{"func":"StopPreview","index":0}')

    run(scenario())


async def drain(ws):
    while True:
        await ws.recv()


def test_about_box_from_the_window_menu(display, make_torvane):
    desktop = Desktop(display, "about")
    torvane = started(window_torvane(display, make_torvane))
    window = desktop.window(CAPTION)
    desktop.key("ctrl+shift+v")
    desktop.wait_mapped(window)
    # Alt+Space opens the window's menu, as the system menu; its one item
    # is About.
    desktop.key("alt+space", window=window)
    wait_for(lambda: [w for w in desktop.tool(
        "xdotool", "search", "--onlyvisible", "--pid", str(torvane.process.pid), check=False)
        .stdout.split() if int(w) != window], 10, "the menu")
    desktop.screenshot("root", "menu")
    desktop.key("Return")
    about = desktop.window(ABOUT_CAPTION)
    desktop.wait_mapped(about)
    shot = desktop.screenshot(about, "about-box")
    # The icon is drawn at the top left: blue and white, not the background.
    colours = {shot.getpixel((x, y)) for x in range(10, 60) for y in range(10, 60)}
    assert len(colours) > 3
    # The dialog goes on handling requests while the box is open.
    run(check_alive(torvane))
    desktop.key("Return", window=about)
    wait_for(lambda: not desktop.windows(ABOUT_CAPTION), 10, "the About box to close")
    assert torvane.process.poll() is None


async def check_alive(torvane):
    async with connect(torvane) as ws:
        await init_cam_lib(ws)


def test_incomplete_card_library_message_box(display, make_torvane):
    desktop = Desktop(display, "message-box")
    torvane = window_torvane(display, make_torvane, reader="dc_reader_partial")
    torvane.start(wait=False)
    # Caption: the executable's name, as the hidden client leader window's;
    # the box is the one that shows. Start-up waits for its OK.
    box = wait_for(lambda: [w for w in desktop.windows("torvane") if desktop.mapped(w)], 20,
                   "the message box")[0]
    desktop.screenshot(box, "message-box")
    desktop.key("Return", window=box)
    torvane.wait_listening()
    assert "获取社保卡函数地址失败" not in torvane.stderr()
    assert torvane.stop() == 0


def test_without_a_display_the_message_box_is_one_line(make_torvane):
    torvane = make_torvane(reader="dc_reader_partial").start()
    assert torvane.stderr().count("torvane: 获取社保卡函数地址失败!\n") == 1
