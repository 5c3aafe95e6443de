"""A Linux desktop session for the tray, made of real parts: an X server (Xvfb), a session bus
(dbus-daemon), the StatusNotifierWatcher that panels use (status-notifier-watcher), and a panel's
host registered with it, as a panel would. The tray's menu is read the way a panel reads it, over
com.canonical.dbusmenu, and clicked the same way."""

from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import time
from pathlib import Path
from xml.etree import ElementTree

import dbus

import stack

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
DBUSMENU = "com.canonical.dbusmenu"


def _free_display() -> int:
    for n in range(90, 200):
        if not Path(f"/tmp/.X11-unix/X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists():
            return n
    raise RuntimeError("no free X display number")


class Desktop:
    """One session; `env()` is what a program started in it sees."""

    def __init__(self, folder: Path):
        self.folder = folder
        self.runtime = folder / "runtime"
        self.runtime.mkdir(mode=0o700, parents=True, exist_ok=True)
        self.home = folder / "home"
        self.home.mkdir(parents=True, exist_ok=True)
        self.bin = folder / "bin"
        self.bin.mkdir(exist_ok=True)
        self.opened = folder / "opened.txt"
        # The browser a click would start: it writes down the address and goes.
        opener = self.bin / "xdg-open"
        opener.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> {self.opened}\n")
        opener.chmod(0o755)
        self.display = _free_display()
        self.xvfb = stack.Process("Xvfb", ["Xvfb", f":{self.display}", "-screen", "0", "1280x800x24",
                                          "-nolisten", "tcp"], folder / "xvfb.log")
        self.xvfb.wait_ready("its socket", lambda: Path(f"/tmp/.X11-unix/X{self.display}").exists(), 10)
        self.bus_process = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus_process.stdout.readline().strip()
        self.watcher = stack.Process("status-notifier-watcher", ["status-notifier-watcher"],
                                     folder / "watcher.log", env=self.env())
        self.bus = dbus.bus.BusConnection(self.address)
        stack.wait_until("the watcher on the bus", lambda: self.bus.name_has_owner(WATCHER), 10)
        # A panel: it owns a host name and tells the watcher, so items know someone shows them.
        host = f"org.kde.StatusNotifierHost-{os.getpid()}"
        self.bus.request_name(host)
        self._watcher().RegisterStatusNotifierHost(host, dbus_interface=WATCHER)

    def env(self, **extra) -> dict:
        env = dict(os.environ, DISPLAY=f":{self.display}", DBUS_SESSION_BUS_ADDRESS=self.address,
                   XDG_RUNTIME_DIR=str(self.runtime), XDG_STATE_HOME=str(self.home / ".local/state"),
                   HOME=str(self.home), PATH=f"{self.bin}:{os.environ['PATH']}", NO_AT_BRIDGE="1")
        env.update(extra)
        return env

    def _watcher(self):
        return self.bus.get_object(WATCHER, WATCHER_PATH)

    def items(self) -> list[str]:
        props = dbus.Interface(self._watcher(), "org.freedesktop.DBus.Properties")
        return [str(i) for i in props.Get(WATCHER, "RegisteredStatusNotifierItems")]

    def opened_addresses(self) -> list[str]:
        with contextlib.suppress(FileNotFoundError):
            return self.opened.read_text().splitlines()
        return []

    def screenshot(self, path: Path) -> None:
        """The whole screen as a PNG, through GDK (python3-gi) in a child with this display."""
        code = ("import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk;"
                "w = Gdk.get_default_root_window(); "
                "p = Gdk.pixbuf_get_from_window(w, 0, 0, w.get_width(), w.get_height()); "
                "p.savev(sys.argv[1], 'png', [], [])")
        subprocess.run(["/usr/bin/python3", "-c", code, str(path)], env=self.env(), check=True, timeout=20)

    def close(self) -> None:
        with contextlib.suppress(Exception):
            self.bus.close()
        self.watcher.stop()
        self.bus_process.terminate()
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.bus_process.wait(5)
        self.xvfb.stop()


class TrayMenu:
    """The menu of one registered item, as a panel sees it."""

    def __init__(self, desktop: Desktop, item: str):
        self.desktop = desktop
        name, _, path = item.partition("/")
        # A watcher may keep only the item's bus name; the item is then found by its interface.
        self.name, self.path = name, "/" + path if path else self._find(desktop.bus, name, "/")
        props = dbus.Interface(desktop.bus.get_object(self.name, self.path), "org.freedesktop.DBus.Properties")
        self.menu_path = str(props.Get(ITEM, "Menu"))
        self.menu = dbus.Interface(desktop.bus.get_object(self.name, self.menu_path), DBUSMENU)

    @staticmethod
    def _find(bus, name: str, path: str) -> str | None:
        xml = dbus.Interface(bus.get_object(name, path), "org.freedesktop.DBus.Introspectable").Introspect()
        node = ElementTree.fromstring(str(xml))
        if any(i.get("name") == ITEM for i in node.findall("interface")):
            return path
        for child in node.findall("node"):
            found = TrayMenu._find(bus, name, path.rstrip("/") + "/" + child.get("name"))
            if found:
                return found
        return None

    def entries(self) -> list[dict]:
        """Every entry in order: its id, label (None for a separator), visible and enabled."""
        _, (_, _, children) = self.menu.GetLayout(0, -1, ["label", "visible", "enabled", "type"])
        out = []
        for child in children:
            cid, props, _ = child
            out.append({"id": int(cid),
                        "label": None if props.get("type") == "separator" else str(props.get("label", "")),
                        "visible": bool(props.get("visible", True)),
                        "enabled": bool(props.get("enabled", True))})
        return out

    def shown(self) -> list[tuple[str, bool]]:
        """The labels of the visible entries, each with whether it can be clicked."""
        return [(e["label"], e["enabled"]) for e in self.entries() if e["visible"] and e["label"] is not None]

    def click(self, label_start: str) -> None:
        entry = next(e for e in self.entries() if e["label"] and e["label"].startswith(label_start))
        self.menu.Event(entry["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
