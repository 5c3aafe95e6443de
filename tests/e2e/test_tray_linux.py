"""vorel-tray on a Linux desktop, against a real agent: the icon registers with the panel's
watcher, its menu (read over D-Bus as a panel reads it) follows the agent's state, a click on the
menu reaches the agent, and the pairing dialog pairs with a code typed into it. Screenshots of the
dialog are kept as artefacts."""

from __future__ import annotations

import subprocess
import time
from pathlib import Path

import pytest

import stack
from clients import local_api, outbox_lines
from desktop import Desktop, TrayMenu
from test_local_api import QUIET, start  # noqa: F401
from test_pairing_and_pause import network_for_pairing

TRAY = Path(stack.BUILD) / "apps/vorel-tray/vorel-tray"
ARTIFACTS = Path(__file__).resolve().parent.parent / "browser" / "artifacts" / "tray"

PAIR_ITEM = "Pair with your phone or tablet… (Vorel → Settings → Add a computer)"
PAUSE_ITEM = "Pause protection (if you have an accountability partner, pausing emails them)"
HELP, OPEN, QUIT = "Get help…", "Open Vorel", "Quit the Vorel icon (Vorel keeps running)"
DOWN = ("Vorel isn't running, so this computer isn't protected — restart the computer, or reinstall Vorel "
        "from vorel.example/linux")


@pytest.fixture
def desktop(tmp_path):
    d = Desktop(tmp_path / "desktop")
    yield d
    d.close()


def start_tray(desktop: Desktop, folder: Path, *, first_run_done: bool = True) -> tuple[stack.Process, TrayMenu]:
    if first_run_done:
        marker = desktop.home / ".local/state/Vorel/first-run-done"
        marker.parent.mkdir(parents=True, exist_ok=True)
        marker.write_text("shown\n")
    process = stack.Process("vorel-tray", [str(TRAY)], folder / "vorel-tray.log", env=desktop.env())
    items = process.wait_ready("its item registered with the watcher", lambda: desktop.items(), 15)
    return process, TrayMenu(desktop, items[0])


def menu_becomes(menu: TrayMenu, want: list[tuple[str, bool]], timeout: float = 10) -> None:
    stack.wait_until(f"the menu {want}", lambda: menu.shown() == want, timeout)


def test_the_menu_follows_the_agent_and_a_click_reaches_it(desktop, tmp_path, start, device, devservice, control):
    # The plain pause item: this account is not offered timed pauses.
    control.call("POST", f"/devices/{device.uuid}/timed-pause", {"enabled": False})
    tray, menu = start_tray(desktop, tmp_path)
    # No agent yet: polls every 2 s show it down, with nothing to pair or pause.
    menu_becomes(menu, [(DOWN, False), (OPEN, False), (HELP, True), (QUIT, True)])

    agent = start(paired=False)
    menu_becomes(menu, [("Not paired", False), (OPEN, True), (PAIR_ITEM, True), (HELP, True), (QUIT, True)])
    agent.stop()

    start()  # paired, with the service reachable: protected within a check or two
    menu_becomes(menu, [("Protected", False), (OPEN, True), (HELP, True), (PAUSE_ITEM, True), (QUIT, True)], 30)

    # A click from the panel pauses the agent; the partner's e-mail is in the outbox.
    menu.click("Pause protection")
    stack.wait_until("the agent paused", lambda: local_api("GET", "/status.json")[1].get("paused"), 10)
    menu_becomes(menu, [("Paused", False), (OPEN, True), (HELP, True), ("Resume protection", True), (QUIT, True)])
    stack.wait_until("the pause e-mail", lambda: any(m["kind"] == "pause" for m in
                                                      outbox_lines(devservice.outbox, device.uuid)), 10)
    menu.click("Resume protection")
    stack.wait_until("the agent resumed", lambda: not local_api("GET", "/status.json")[1].get("paused"), 10)
    # A click while the tray is still busy with the last one is dropped, as on any menu: wait for it.
    menu_becomes(menu, [("Protected", False), (OPEN, True), (HELP, True), (PAUSE_ITEM, True), (QUIT, True)])

    menu.click(OPEN)
    stack.wait_until("the page asked for", lambda: desktop.opened_addresses() == ["http://127.0.0.1:8453"], 5)

    menu.click("Quit")
    assert tray.popen.wait(10) == 0
    assert local_api("GET", "/status.json")[0] == 200, "quitting the icon stopped the agent"


def test_the_first_start_offers_pairing_and_the_dialog_pairs(desktop, tmp_path, start, control, account,
                                                             fake_resolved):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    network_for_pairing(fake_resolved)
    start(paired=False)
    tray, menu = start_tray(desktop, tmp_path, first_run_done=False)
    # The first poll that reaches the agent finds it unpaired and opens the dialog by itself.
    window = stack.wait_until("the pairing dialog", lambda: _window("Pair this computer", desktop), 15)
    desktop.screenshot(ARTIFACTS / "pairing-dialog.png")
    assert_centred(desktop, window)
    code = control.mint_code(account)
    _xdotool(desktop, "windowfocus", "--sync", window)
    _xdotool(desktop, "type", "--delay", "20", code.lower())
    _xdotool(desktop, "key", "Return")
    # Success closes the dialog and says so in a box; the menu turns to the paired state at once.
    box = stack.wait_until("the success box", lambda: _window("Vorel", desktop), 30)
    desktop.screenshot(ARTIFACTS / "pairing-done.png")
    # Where the dialog stood, even with no window manager to place it.
    assert_centred(desktop, box)
    _xdotool(desktop, "windowfocus", "--sync", box)
    _xdotool(desktop, "key", "Return")
    assert local_api("GET", "/status.json")[1]["paired"] is True
    stack.wait_until("the menu paired", lambda: PAIR_ITEM not in [label for label, _ in menu.shown()], 10)
    marker = desktop.home / ".local/state/Vorel/first-run-done"
    stack.wait_until("the first-run marker", marker.exists, 5)
    assert marker.read_text() == "shown\n"
    assert "first run: this computer isn't paired yet — opening the pairing surface once" in tray.text()


def test_a_second_start_opens_the_page_and_ends(desktop, tmp_path, start):
    start()
    tray, _ = start_tray(desktop, tmp_path)
    second = subprocess.run([str(TRAY)], env=desktop.env(), timeout=30, capture_output=True, text=True)
    assert second.returncode == 0, second.stderr
    assert desktop.opened_addresses() == ["http://127.0.0.1:8453"]
    assert tray.alive()


def test_has_host_asks_the_watcher(desktop, tmp_path):
    answer = subprocess.run([str(TRAY), "--has-host"], env=desktop.env(), timeout=20, capture_output=True, text=True)
    assert (answer.returncode, answer.stdout, answer.stderr) == (0, "", "")
    no_bus = subprocess.run([str(TRAY), "--has-host"], env=desktop.env(DBUS_SESSION_BUS_ADDRESS="unix:path=/nowhere"),
                            timeout=20, capture_output=True, text=True)
    assert no_bus.returncode == 1
    assert no_bus.stderr.startswith("vorel-tray: no notification-area host on this desktop (")


def _window(title: str, desktop: Desktop) -> str | None:
    found = subprocess.run(["xdotool", "search", "--name", f"^{title}$"], env=desktop.env(),
                           capture_output=True, text=True, timeout=10)
    ids = found.stdout.split()
    return ids[0] if ids else None


def assert_centred(desktop: Desktop, window: str) -> None:
    """The window's middle within a few pixels of the screen's (Xvfb's 1280x800)."""
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], env=desktop.env(), check=True,
                         capture_output=True, text=True, timeout=20).stdout
    g = dict(line.split("=", 1) for line in out.split())
    middle = (int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2)
    assert abs(middle[0] - 640) <= 4 and abs(middle[1] - 400) <= 4, (middle, out)


def _xdotool(desktop: Desktop, *args: str) -> None:
    subprocess.run(["xdotool", *args], env=desktop.env(), check=True, timeout=20)
