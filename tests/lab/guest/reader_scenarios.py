"""The identity-card reader on a real USB-serial driver: QEMU's FTDI bridge
(usb-serial, 0403:6001) on its xhci controller, bound by the kernel's
ftdi_sio, announced by Debian's udevd; its serial line is the reader fake
(tests/e2e/fakes/sam_reader.py), which runs on the host, outside the VM. The
host unplugs and replugs the bridge through QMP (device_del, device_add)."""

import asyncio
import glob
import json
import subprocess

from cards import CARDS
from cards import card as cards_text
from harness import wait_for
from lab_support import open_page, program

FTDI = "0403:6001"


def devices(**idcard):
    settings = {"reader": "auto", "usb_ids": FTDI, "present": 0, "keep": 0}
    settings.update(idcard)
    return {"cameras": {"real": "off", "count": 1},
            "camera0": {"name": "Document", "width": 320, "height": 240, "fps": 5},
            "idcard": settings}


def ports():
    return sorted(glob.glob("/dev/ttyUSB*"))


def udev_properties(node):
    """udev's properties of a node; none for a node that is going away."""
    out = subprocess.run(["udevadm", "info", "--query=property", f"--name={node}"],
                         capture_output=True, text=True).stdout
    return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)


async def read_card(page):
    await page.send('{"func":"ReadIDCard"}')
    reply = await page.reply("@I@", timeout=60)
    return json.loads(reply[len("@I@"):])


def assert_card(reply, name):
    assert reply["ret"] == 0, f"no card read: {reply}"
    got = {key: reply["data"][key] for key in CARDS[name]["reply"]}
    assert got == CARDS[name]["reply"], got


def run_reader(settings, scenario):
    with program(devices(**settings)) as torvane:
        async def connected():
            page, _ = await open_page(torvane)
            try:
                return await scenario(torvane, page)
            finally:
                await page.ws.close()
        return asyncio.run(connected())


def ftdi_port_from_udev(channel):
    assert ports() == ["/dev/ttyUSB0"], ports()
    properties = udev_properties("/dev/ttyUSB0")
    vendor_model = f"{properties.get('ID_VENDOR_ID')}:{properties.get('ID_MODEL_ID')}"
    assert vendor_model == FTDI, properties
    assert properties.get("ID_USB_DRIVER") == "ftdi_sio", properties
    links = properties.get("DEVLINKS", "")
    assert "/dev/serial/by-id/" in links, f"no by-id link: {links}"
    return f"/dev/ttyUSB0 {vendor_model} ftdi_sio, {links.split()[0]}"


def read_on_auto(channel):
    channel.ask("place-card", "liu")

    async def scenario(torvane, page):
        return await read_card(page)
    assert_card(run_reader({}, scenario), "liu")
    return "reader=auto with usb_ids=0403:6001 found the FTDI port and read the card"


def unlisted_bridge_left_alone(channel):
    """With the default ids (CH340, CP210x, PL2303) the FTDI port is never asked."""
    before = int(channel.ask("reader-requests"))
    channel.ask("place-card", "liu")

    async def scenario(torvane, page):
        return await read_card(page)
    reply = run_reader({"usb_ids": ""}, scenario)
    after = int(channel.ask("reader-requests"))
    assert reply["ret"] != 0, f"a card from an unlisted port: {reply}"
    assert after == before, f"the unlisted port got {after - before} request(s)"
    return "no request reached the FTDI port; no card"


def unplug_and_replug(channel):
    async def scenario(torvane, page):
        channel.ask("place-card", "liu")
        assert_card(await read_card(page), "liu")
        channel.ask("unplug", "reader")
        await asyncio.get_running_loop().run_in_executor(
            None, lambda: wait_for(lambda: not ports(), 30, "the port to go"))
        gone = await read_card(page)
        assert gone["ret"] != 0, f"a card read with the reader unplugged: {gone}"
        channel.ask("plug", "reader")
        await asyncio.get_running_loop().run_in_executor(
            None, lambda: wait_for(ports, 30, "the port to come back"))
        subprocess.run(["udevadm", "settle", "--timeout=30"], check=True)
        channel.ask("place-card", "zhao")
        assert_card(await read_card(page), "zhao")
        return ports()
    back_on = run_reader({}, scenario)
    return f"no card while unplugged; the next card read after the replug ({back_on[0]})"


def ch340_ports():
    return [node for node in ports()
            if udev_properties(node).get("ID_VENDOR_ID") == "1a86"]


def ch340_on_usbip(channel):
    """The CH340 emulator on vhci-hcd, the real ch341 driver, Debian's udevd
    with the package's rule; reader=auto with the default ids finds it,
    reads a card at 115200 8N1, and finds it again after a replug."""
    from ch340_bridge import Ch340Bridge
    bridge = Ch340Bridge()
    bridge.attach()
    try:
        wait_for(ch340_ports, 60, "the CH340's port")
        subprocess.run(["udevadm", "settle", "--timeout=30"], check=True)
        node = ch340_ports()[0]
        properties = udev_properties(node)
        assert properties.get("ID_MM_DEVICE_IGNORE") == "1", \
            f"the package's rule did not keep ModemManager off: {properties}"

        async def scenario(torvane, page):
            bridge.reader.place_card(*cards_text("liu"))
            assert_card(await read_card(page), "liu")
            rate, framing = bridge.rate(), bridge.framing()
            await asyncio.get_running_loop().run_in_executor(None, bridge.detach)
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: wait_for(lambda: not ch340_ports(), 30, "the port to go"))
            gone = await read_card(page)
            assert gone["ret"] != 0, f"a card read with the bridge unplugged: {gone}"
            await asyncio.get_running_loop().run_in_executor(None, bridge.attach)
            await asyncio.get_running_loop().run_in_executor(
                None, lambda: wait_for(ch340_ports, 60, "the port to come back"))
            bridge.reader.place_card(*cards_text("zhao"))
            assert_card(await read_card(page), "zhao")
            return rate, framing
        rate, framing = run_reader({"usb_ids": ""}, scenario)
        assert abs(rate - 115200) / 115200 < 0.02, f"the line rate is {rate:.0f}"
        assert framing == (8, "N", 1), framing
        return f"{node}: rate {rate:.0f}, {framing[0]}{framing[1]}{framing[2]}; read, unplugged," \
               " replugged, read again"
    finally:
        if bridge.thread and bridge.thread.is_alive():
            bridge.detach()
        bridge.close()
