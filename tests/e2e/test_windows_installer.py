"""The Windows package (vorel-<version>-x64.msi of the mingw-w64 build) under wine's msiexec, in the
same namespace and against the same service as the other tests, as a person meets it: a silent
install registers and starts the service and starts the tray, whose first run opens the pairing
window; a code typed there pairs the computer and the agent answers lookups through the service; a
newer package keeps the pairing and tells nobody; the removal tells the partner, removes the
service and hands DNS back.

Screenshots of what the person sees go to tests/browser/artifacts/windows-installer/.

Under wine the service and the programs a user starts get different ProgramData folders (see
docs/hacking.md); Windows has one, so the prefix is given one too: C:\\ProgramData\\Vorel is a link to
the service's folder. And wine lists the namespace's resolv.conf as every adapter's DNS servers (its
netsh changes nothing): the test's resolv.conf names the agent first, as a pointed adapter would,
and the network's resolver after it, for pairing to capture.
"""

import json
import os
import re
import subprocess
from pathlib import Path

import pytest

import stack
from clients import kdig, local_api, outbox_lines
from desktop import _free_display
from test_windows_agent import INSTALLED, LINK, voreld_exe

WINE_RUN = stack.REPO / "cmake" / "wine-run"
ARTIFACTS = Path(__file__).resolve().parent.parent / "browser" / "artifacts" / "windows-installer"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\voreld"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
# Where Windows Installer keeps an advertised product's icon (ARPPRODUCTICON) for Apps & Features.
PRODUCTS_KEY = r"HKLM\Software\Classes\Installer\Products"
UNINSTALLED = ("Uninstalled. This computer's network settings are back the way they were. If you have an "
               "accountability partner, Vorel is emailing them.\n")

pytestmark = [
    pytest.mark.skipif(os.environ.get("VOREL_E2E_WINDOWS") != "1",
                       reason="run by the Windows step of scripts/test (VOREL_E2E_WINDOWS=1)"),
    pytest.mark.timeout(300),
]


def built_package() -> tuple[Path, str]:
    build = voreld_exe().parents[2]
    found = sorted(build.glob("vorel-*-x64.msi"))
    assert found, f"no package in {build}; build it with scripts/build win"
    return found[-1], re.fullmatch(r"vorel-(.+)-x64\.msi", found[-1].name).group(1)


@pytest.fixture(scope="module")
def packages(tmp_path_factory) -> tuple[Path, Path, str, str]:
    """The build's package and a newer one of the same programs, made by wixl from the staged
    copy of vorel.wxs as the build makes the first."""
    older, version = built_package()
    major, minor, patch = version.split(".")
    newer_version = f"{major}.{minor}.{int(patch) + 1}"
    newer = tmp_path_factory.mktemp("newer") / f"vorel-{newer_version}-x64.msi"
    stage = older.parent / "installer" / "stage"
    stack.run(["wixl", "-a", "x64", "-D", f"Version={newer_version}", "-D", "WebsiteHost=vorel.example",
               "-o", str(newer), str(stage / "vorel.wxs")], timeout=120)
    return older, newer, version, newer_version


@pytest.fixture(scope="module")
def prefix(stack_dir) -> Path:
    """A wine prefix of this module's own, made inside the namespace. The session that made it is
    ended: it runs two service managers, and a service registered with one is unknown to the other."""
    path = stack_dir / "wineprefix-msi"
    env = dict(os.environ, VOREL_WINEPREFIX=str(path))
    stack.run([str(WINE_RUN), "cmd.exe", "/c", "exit"], env=env, timeout=240)
    # A light taskbar: wine's notification area is white, and the dark taskbar's icons are white too.
    stack.run([str(WINE_RUN), "reg.exe", "add", r"HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize",
               "/v", "SystemUsesLightTheme", "/t", "REG_DWORD", "/d", "1", "/f"], env=env, timeout=60)
    end_session(path)
    drive = path / "drive_c"
    (drive / "users" / "Public" / "Vorel").mkdir(parents=True, exist_ok=True)
    (drive / "ProgramData" / "Vorel").symlink_to(drive / "users" / "Public" / "Vorel")
    yield path
    end_session(path)


def end_session(prefix: Path) -> None:
    subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=str(prefix)), check=False, timeout=30)


@pytest.fixture
def desktop(prefix, tmp_path):
    """An X server, and the environment of a wine session started on it (the tray that msiexec
    starts needs a display from the session's start)."""
    number = _free_display()
    xvfb = stack.Process("Xvfb", ["Xvfb", f":{number}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                         tmp_path / "xvfb.log")
    xvfb.wait_ready("its socket", lambda: Path(f"/tmp/.X11-unix/X{number}").exists(), 10)
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEARCH="win64", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=f":{number}")
    try:
        yield env
    finally:
        end_session(prefix)
        xvfb.stop()


@pytest.fixture
def adapters_dns(tmp_path):
    """The adapters' DNS servers as wine reports them: the agent first, the network's resolver next."""
    conf = tmp_path / "resolv.conf"
    conf.write_text(f"nameserver {stack.AGENT_ADDRESS}\nnameserver {stack.NETWORK_DNS_ADDRESS}\n")
    stack.run(["mount", "--bind", str(conf), str(stack.RESOLV_CONF)])
    yield
    stack.run(["umount", str(stack.RESOLV_CONF)], check=False)


@pytest.fixture
def ethernet():
    """An up Ethernet adapter to wine (a bridge without ports), for the agent to point and hand back."""
    stack.run(["ip", "link", "add", LINK, "type", "bridge"])
    stack.run(["ip", "link", "set", LINK, "up"])
    yield LINK
    stack.run(["ip", "link", "del", LINK], check=False)


def wine(env, *args, log: Path, timeout: float = 180) -> tuple[int, str]:
    """A wine program with its output in a file: the tray msiexec starts inherits the output and
    outlives msiexec, so a pipe would stay open."""
    with log.open("w") as out:
        code = subprocess.run(["wine", *args], env=env, stdin=subprocess.DEVNULL, stdout=out,
                              stderr=subprocess.STDOUT, timeout=timeout, check=False).returncode
    return code, log.read_text(errors="replace")


def reg(env, key: str) -> str:
    """reg.exe's answer, through a pipe (wine's reg.exe exits 1 when its output is /dev/null)."""
    done = stack.run(["wine", "reg.exe", "query", key], env=env, check=False, timeout=60)
    return done.stdout.replace("\r", "") if done.returncode == 0 else ""


def product_keys(env, key: str = UNINSTALL_KEY, name: str = "DisplayName") -> dict[str, str]:
    """Apps & Features' entries of Vorel: their keys under Uninstall, each with its values."""
    out = stack.run(["wine", "reg.exe", "query", key, "/s"], env=env, check=False, timeout=60).stdout
    entries = {}
    for block in out.replace("\r", "").split("\n\n"):
        if re.search(rf"{name}\s+REG_SZ\s+Vorel$", block, re.M):
            entries[block.splitlines()[0]] = block
    return entries


def value(block: str, name: str) -> str | None:
    m = re.search(rf"^\s+{name}\s+REG_\w+\s+(.*)$", block, re.M)
    return m.group(1) if m else None


def xdotool(env, *args) -> str:
    return stack.run(["xdotool", *args], env=env, timeout=20).stdout


def window(env, title: str) -> str | None:
    found = stack.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], env=env, check=False,
                      timeout=20).stdout.split()
    return found[0] if found else None


def screenshot(env, name: str, area: tuple[int, int, int, int] | None = None, zoom: int = 1) -> Path:
    """The screen (or an area of it, x, y, width, height, enlarged `zoom` times) as a PNG, through
    GDK (python3-gi)."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / f"{name}.png"
    code = ("import gi, sys; gi.require_version('Gdk', '3.0'); from gi.repository import Gdk, GdkPixbuf;"
            "w = Gdk.get_default_root_window(); a = [int(v) for v in sys.argv[2:6]] or "
            "[0, 0, w.get_width(), w.get_height()]; z = int(sys.argv[6]) if len(sys.argv) > 6 else 1; "
            "p = Gdk.pixbuf_get_from_window(w, *a); "
            "p = p.scale_simple(a[2] * z, a[3] * z, GdkPixbuf.InterpType.NEAREST); "
            "p.savev(sys.argv[1], 'png', [], [])")
    args = [str(v) for v in area] + [str(zoom)] if area else []
    stack.run(["/usr/bin/python3", "-c", code, str(path), *args], env=env, timeout=20)
    return path


# Where wine, with no notification area of the desktop's own, shows the icons: a small window at
# the top left corner.
NOTIFICATION_AREA = (0, 0, 200, 64)


def win_path(path: Path) -> str:
    return "Z:" + str(path.resolve()).replace("/", "\\")


def service_answers() -> bool:
    return stack._answers(stack.AGENT_ADDRESS, 53, stack.SENTINEL_NAME)


def test_the_package_sets_up_pairs_on_first_run_upgrades_and_removes(
        packages, prefix, desktop, adapters_dns, ethernet, tmp_path, control, account, devservice):
    older, newer, version, newer_version = packages
    drive = prefix / "drive_c"
    data = drive / "users" / "Public" / "Vorel"
    tray_log = drive / "users" / os.environ.get("USER", "root") / "AppData" / "Local" / "Vorel" / "vorel-tray.log"
    installed = drive / "Program Files" / "Vorel"

    # --- a double-click's install, silent
    code, out = wine(desktop, "msiexec", "/i", win_path(older), "/qn", log=tmp_path / "install.log")
    assert code == 0, out
    service = reg(desktop, SERVICE_KEY)
    assert re.search(r'ImagePath\s+REG_SZ\s+"?C:\\Program Files\\Vorel\\voreld\.exe"? run --service$', service, re.M), \
        service
    assert re.search(r"Start\s+REG_DWORD\s+0x2$", service, re.M) and "removing Vorel emails them" in service, service
    # Started, unpaired: the status service answers and nothing answers DNS yet.
    stack.wait_until("the service's status page", lambda: stack.port_open(stack.AGENT_ADDRESS, 8453), 30, 0.2)
    assert local_api("GET", "/status.json")[1]["paired"] is False
    assert not service_answers()
    assert "[agent] not paired — waiting for a code from the phone at http://127.0.0.1:8453" in \
        (data / "voreld.log").read_text()
    entries = product_keys(desktop)
    assert len(entries) == 1, entries
    entry = next(iter(entries.values()))
    assert (value(entry, "DisplayVersion"), value(entry, "HelpLink"), value(entry, "URLInfoAbout")) == \
        (version, "https://vorel.example/support", "https://vorel.example"), entry
    assert (value(entry, "NoModify"), value(entry, "NoRepair")) == ("0x1", "0x1"), entry
    icons = [value(e, "ProductIcon") for e in product_keys(desktop, PRODUCTS_KEY, "ProductName").values()]
    assert len(icons) == 1 and icons[0].endswith("\\vorel.ico"), icons
    assert (drive / icons[0][3:].replace("\\", "/")).stat().st_size > 0, icons
    assert list(drive.glob("**/Start Menu/Programs/Vorel.lnk")), "no Start menu entry"

    # --- the tray, started by the package, opens the pairing window by itself
    pairing = stack.wait_until("the pairing window", lambda: window(desktop, "Pair this computer"), 60, 0.5)
    screenshot(desktop, "1-first-run-pairing-window")
    screenshot(desktop, "1-unprotected-icon", NOTIFICATION_AREA, 4)
    xdotool(desktop, "windowfocus", "--sync", pairing)
    xdotool(desktop, "type", "--delay", "30", control.mint_code(account).lower())
    screenshot(desktop, "2-code-typed")
    xdotool(desktop, "key", "Return")
    box = stack.wait_until("the pairing's outcome", lambda: window(desktop, "Vorel"), 60, 0.5)
    screenshot(desktop, "3-paired")
    stack.wait_until("the agent paired", lambda: local_api("GET", "/status.json")[1]["paired"], 30, 0.5)
    xdotool(desktop, "windowfocus", "--sync", box)
    xdotool(desktop, "key", "Return")
    stack.wait_until("the icon protected", lambda: tray_log.exists() and
                     "[tray] showing: Vorel — Protected" in tray_log.read_text(), 60, 0.5)
    screenshot(desktop, "4-protected")
    screenshot(desktop, "5-protected-icon", NOTIFICATION_AREA, 4)
    log = tray_log.read_text()
    assert "[tray] first run: this computer isn't paired yet — opening the pairing surface once" in log, log
    marker = tray_log.parent / "first-run-done"
    stack.wait_until("the first-run marker", marker.exists, 10, 0.2)
    assert marker.read_text() == "shown\n"
    uuid = json.loads((data / "voreld.json").read_text())["uuid"]

    # --- lookups go through the service
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"
    lookup = kdig(stack.AGENT_ADDRESS, "www.example.com", "A")
    assert (lookup.status, lookup.values("A")) == ("NOERROR", ["203.0.113.10"]), lookup.output
    assert control.counters()["doh_by_device"].get(uuid, 0) >= 1

    # --- `install` on this computer repairs the package's service: set again, left running
    code, out = wine(desktop, r"C:\Program Files\Vorel\voreld.exe", "install", log=tmp_path / "repair.log")
    assert (code, out) == (0, INSTALLED), out
    assert service_answers()
    # The recovery it sets (restart after 5 s) is for Windows to show: wine 8's service manager
    # accepts SERVICE_CONFIG_FAILURE_ACTIONS and keeps nothing of it.
    assert re.search(r"ImagePath\s+REG_SZ\s+\"C:\\\\Program Files\\\\Vorel\\\\voreld\.exe\" run --service$",
                     reg(desktop, SERVICE_KEY), re.M), reg(desktop, SERVICE_KEY)

    # --- a newer package: still paired, nobody told, the tray back
    service_log = data / "voreld.log"
    since = service_log.stat().st_size
    code, out = wine(desktop, "msiexec", "/i", win_path(newer), "/qn", log=tmp_path / "upgrade.log")
    assert code == 0, out
    assert "Uninstalled" not in out, out
    assert [value(e, "DisplayVersion") for e in product_keys(desktop).values()] == [newer_version]
    stack.wait_until("the service answering again", service_answers, 60, 0.5)
    record = local_api("GET", "/status.json")[1]
    assert record["paired"] is True and json.loads((data / "voreld.json").read_text())["uuid"] == uuid, record
    assert outbox_lines(devservice.outbox, uuid) == []
    # Stopped around the new files (a plain stop, not an uninstall's) and started again.
    stopped = service_log.read_bytes()[since:].decode(errors="replace")
    assert "[agent] system stop/shutdown — no partner signal (by design)" in stopped, stopped
    assert "uninstall in progress" not in stopped, stopped
    # The tray is closed and started again: an icon, not a second launch beside the old one.
    stack.wait_until("the tray started again", lambda: tray_log.read_text().count("[tray] --- started") >= 2, 30, 0.5)
    assert "another vorel-tray is already running" not in tray_log.read_text()
    assert reg(desktop, SERVICE_KEY)

    # --- the removal tells the partner, removes the service and hands DNS back
    code, out = wine(desktop, "msiexec", "/x", win_path(newer), "/qn", log=tmp_path / "remove.log")
    assert code == 0, out
    assert UNINSTALLED in out, out + (data / "voreld.log").read_text()
    assert [e["kind"] for e in outbox_lines(devservice.outbox, uuid)] == ["uninstall"]
    assert reg(desktop, SERVICE_KEY) == "", "the service is still registered"
    stack.wait_until("the agent to stop answering", lambda: not service_answers(), 30, 0.5)
    left = list(installed.iterdir()) if installed.exists() else []
    assert left == [], (left, tray_log.read_text()[-2000:],
                        stack.run(["pgrep", "-af", "vorel-tray"], check=False).stdout)
    assert product_keys(desktop) == {}
