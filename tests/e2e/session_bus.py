"""A D-Bus session bus of a test's own, for the window's desktop services
(the GlobalShortcuts portal, the status icon watcher): the program and the
test's stand-ins for the desktop meet on it."""

import shutil
import subprocess

import pytest

# Starts no service of this machine (no dconf, no accessibility bus): only
# what a test runs itself answers on it.
BUS_CONFIG = """\
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def program_env(address):
    """What a program needs to use the bus at `address`. The test's bus has no
    accessibility bus beside it, so GTK's accessibility bridge stays off
    rather than warn on every start."""
    return {"DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": "1"}


class SessionBus:
    def __init__(self, folder):
        folder.mkdir(exist_ok=True)
        config = folder / "bus.conf"
        config.write_text(BUS_CONFIG.format(socket=folder / "bus"))
        self.process = subprocess.Popen(
            ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile",
             "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.process.stdout.readline().strip()
        if not self.address:
            self.process.wait(10)
            raise AssertionError("dbus-daemon did not start")

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


@pytest.fixture
def session_bus(tmp_path):
    """The address of a bus that this test started. Tests name it before
    make_torvane, so that their programs end before it does."""
    if shutil.which("dbus-daemon") is None:
        pytest.skip("dbus-daemon is not installed")
    bus = SessionBus(tmp_path / "session-bus")
    yield bus.address
    bus.stop()
