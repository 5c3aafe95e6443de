"""The Windows agent (voreld.exe of the mingw-w64 build) under wine, in the same namespace and
against the same service as the Linux agent: DNS on 127.0.0.1:53 forwarded over DoH through
Schannel, the status page on 8453, and the command line's `status`.

Wine's Schannel offers no ALPN, so the agent speaks HTTP/1.1 to the front here; on Windows it is
offered HTTP/2 as on Linux. Nor does wine's Schannel validate the server's certificate; the agent
verifies it itself by the system's SSL policy before it sends anything on a connection, and that
check is wine's crypt32 here, which trusts the test CA because it reads its roots from the
namespace's bundle (the host's store is never touched).
"""

import contextlib
import json
import os
import re
import subprocess
import time
from pathlib import Path

import pytest

import stack
from clients import kdig, local_api, outbox_lines
from desktop import _free_display

WINE_RUN = stack.REPO / "cmake" / "wine-run"


def voreld_exe() -> Path:
    return Path(os.environ.get("VOREL_VORELD_WIN", stack.REPO / "build-win/apps/voreld/voreld.exe"))


pytestmark = [
    # Asked for by the Windows step of scripts/test, after it has built voreld.exe: the suite's
    # own run comes before that build.
    pytest.mark.skipif(os.environ.get("VOREL_E2E_WINDOWS") != "1",
                       reason="run by the Windows step of scripts/test (VOREL_E2E_WINDOWS=1)"),
    # A fresh wine prefix takes tens of seconds to make on this machine.
    pytest.mark.timeout(300),
]


@pytest.fixture(scope="module")
def wine(stack_dir):
    """The environment of a wine prefix of this run's own, made inside the namespace (so that its
    root store holds the test CA); its wineserver is stopped at the end."""
    prefix = stack_dir / "wineprefix"
    env = dict(os.environ, VOREL_WINEPREFIX=str(prefix))
    stack.run([str(WINE_RUN), "cmd.exe", "/c", "exit"], env=env, timeout=240)
    # The session that made the prefix is ended: wineboot --init leaves two service managers running
    # in it, so a service created through one is unknown to the other (sc start fails with 1060).
    subprocess.run(["wineserver", "-k"], env=dict(env, WINEPREFIX=str(prefix)), check=False, timeout=30)
    yield env
    subprocess.run(["wineserver", "-k"], env=dict(env, WINEPREFIX=str(prefix)), check=False, timeout=30)


def voreld(wine, *args):
    return stack.run([str(WINE_RUN), str(voreld_exe()), *args], env=wine, check=False, timeout=60)


def wine_tool(wine, *args):
    """One of wine's own tools (sc.exe, reg.exe), its output through a pipe: wine's sc.exe and
    reg.exe exit 1 whatever the answer when their standard output is /dev/null."""
    return stack.run([str(WINE_RUN), *args], env=wine, check=False, timeout=60)


def program_data(wine) -> Path:
    return Path(wine["VOREL_WINEPREFIX"]) / "drive_c" / "ProgramData"


@contextlib.contextmanager
def running_agent(folder: Path, wine, device):
    """voreld.exe run in the foreground under wine, paired with `device`: its configuration where
    Windows keeps it, C:\\ProgramData\\Vorel in the prefix. Ready once it answers DNS."""
    data = program_data(wine)
    stack.write_agent_config(data, device.uuid, device.api_key)
    process = stack.Process("voreld.exe", [str(WINE_RUN), str(voreld_exe()), "run"], folder / "voreld.log", env=wine,
                            stop_timeout=stack.AGENT_STOP_TIMEOUT)
    try:
        process.wait_ready("an answer on 127.0.0.1:53 from voreld.exe",
                           lambda: stack._answers(stack.AGENT_ADDRESS, 53, stack.SENTINEL_NAME), timeout=90)
        yield process
    finally:
        process.stop()
        (data / "Vorel" / "voreld.json").unlink(missing_ok=True)


@pytest.fixture
def windows_agent(tmp_path, wine, device):
    with running_agent(tmp_path, wine, device) as process:
        yield process


@pytest.mark.parametrize("name, status, values", [
    pytest.param("www.example.com", "NOERROR", ["203.0.113.10"], id="forwarded"),
    pytest.param("blocked.example", "NXDOMAIN", [], id="blocked"),
])
def test_lookups_go_through_the_service_over_schannel(control, front, device, windows_agent, name, status, values):
    since = front.size()
    lookup = kdig(stack.AGENT_ADDRESS, name, "A")

    assert (lookup.status, lookup.values("A")) == (status, values), lookup.output + windows_agent.text()
    assert control.counters()["doh_by_device"].get(device.uuid, 0) >= 1
    assert f'"POST /v1/{device.uuid} HTTP/1.1' in front.text(since), front.text(since)


@pytest.mark.parametrize("kind, reason", [
    pytest.param("wrong-name", "it is issued for another name", id="wrong-name"),
    pytest.param("untrusted", "it is issued by a certificate authority this computer does not trust", id="untrusted"),
    pytest.param("expired", "it has expired or is not valid yet", id="expired"),
])
def test_a_wrong_certificate_is_never_accepted(control, front, pki, devservice, device, windows_agent, wine, kind,
                                               reason):
    def seen():
        return control.counters()["doh_by_device"].get(device.uuid, 0)

    front.stop()
    front.start(*pki.other_certificate(kind))
    since, before = windows_agent.size(), seen()
    refusal = f"server certificate for {stack.SERVICE_HOST} refused: {reason}"

    # A DoH query: answered unfiltered from the network, never by a service we could not verify.
    lookup = kdig(stack.AGENT_ADDRESS, "blocked.example", "AAAA")
    assert lookup.status == "NOERROR", lookup.output
    failed = [line for line in windows_agent.text(since).splitlines() if "DoH forward failed" in line]
    assert failed and refusal in failed[0], windows_agent.text(since)
    assert seen() == before, "no query reached the service through the wrong front"

    # A request of the service client, which carries the device's key: a pause, which the service
    # offers timed here. Nothing is paused without the service's word.
    paused = voreld(wine, "pause")
    assert (paused.returncode, paused.stderr) == (1, "voreld: Can't reach Vorel right now. Pausing needs a connection.\n")
    asked = [line for line in windows_agent.text(since).splitlines() if "timed pause: no answer from Vorel" in line]
    assert asked and refusal in asked[0], windows_agent.text(since)
    assert outbox_lines(devservice.outbox, device.uuid) == [], "nothing reached the service"


def test_status_page_and_status_verb(device, windows_agent, wine):
    code, record = local_api("GET", "/status.json")
    assert code == 200, record
    assert (record["paired"], record["server"]) == (True, stack.SERVICE_HOST), record
    code, page = local_api("GET", "/")
    assert code == 200 and "<html" in page.lower(), page[:200]

    as_json = voreld(wine, "status", "-json")
    assert as_json.returncode == 0, as_json.stderr
    printed = json.loads(as_json.stdout)
    assert (printed["paired"], printed["server"], printed["protected"]) == (True, stack.SERVICE_HOST,
                                                                           record["protected"])
    sentence = voreld(wine, "status")
    assert sentence.returncode == 0, sentence.stderr
    # The sentence names the state the record holds.
    assert sentence.stdout.startswith("Protected" if printed["protected"] else "Not protected"), sentence.stdout



def test_a_console_shows_the_command_lines_text_as_written(wine):
    """On a console (wine makes one of a terminal) the non-ASCII text of a message reaches the
    screen as written, whatever the console's code page; redirected, the bytes are the UTF-8 text."""
    on_console = stack.run(["script", "-qec", f"{WINE_RUN} {voreld_exe()} pair", "/dev/null"],
                           env=dict(wine, LANG="C.UTF-8"), check=False, timeout=60)
    # wine's console breaks lines at its width and draws with escape sequences: read the text alone.
    shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", on_console.stdout).replace("\r", "").replace("\n", "")
    assert "get one: Settings → Add a computer" in shown, on_console.stdout
    redirected = voreld(wine, "pair")
    assert redirected.stderr.endswith("get one: Settings → Add a computer\n"), redirected.stderr


# --- the service ----------------------------------------------------------------------------

SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services\voreld"
LINK = "vorel-eth0"
INSTALLED = "Installed. System DNS now routes through Vorel.\nCheck http://127.0.0.1:8453 — it should say Protected.\n"
UNINSTALLED = ("Uninstalled. This computer's network settings are back the way they were. If you have an "
               "accountability partner, Vorel is emailing them.\n")


def windows_path(path: Path) -> str:
    """How wine names a file of the Linux tree: the whole root is drive Z:."""
    return "Z:" + str(path.resolve()).replace("/", "\\")


@pytest.fixture
def ethernet(wine):
    """An adapter for the agent to point and hand back. wine lists the namespace's links as the
    computer's adapters (a bridge without ports is an Ethernet adapter to it, and up: the kernel here
    has no dummy links),
    each with the DNS servers of the namespace's resolv.conf, which names the agent; loopback alone
    is no adapter to the agent."""
    stack.run(["ip", "link", "add", LINK, "type", "bridge"])
    stack.run(["ip", "link", "set", LINK, "up"])
    yield LINK
    stack.run(["ip", "link", "del", LINK], check=False)


def test_install_runs_the_agent_as_a_service_and_uninstall_removes_it(wine, device, devservice, ethernet):
    # wine 8 starts services with ProgramData set to C:\users\Public while programs a user starts
    # have C:\ProgramData (both are C:\ProgramData on Windows): the configuration goes into both, and
    # the service keeps its log in the first.
    drive = Path(wine["VOREL_WINEPREFIX"]) / "drive_c"
    user_data, service_data = drive / "ProgramData", drive / "users" / "Public"
    for folder in (user_data, service_data):
        stack.write_agent_config(folder, device.uuid, device.api_key)
    service_log = service_data / "Vorel" / "voreld.log"
    try:
        installed = voreld(wine, "install")
        log = service_log.read_text() if service_log.exists() else "(no service log)"
        assert (installed.returncode, installed.stdout) == (0, INSTALLED), installed.stderr + log

        # Registered as a Windows service of this agent is, and running.
        query = wine_tool(wine, "sc.exe", "query", "voreld")
        assert "RUNNING" in query.stdout, query.stdout + query.stderr
        quoted = windows_path(voreld_exe()).replace("\\", "\\\\")
        values = wine_tool(wine, "reg.exe", "query", SERVICE_KEY).stdout
        assert f'"{quoted}" run --service' in values, values
        assert "Vorel DNS Agent" in values and re.search(r"\bStart\s+REG_DWORD\s+0x2\b", values), values

        # The service answers DNS through the filtering service, and the command line reaches it.
        lookup = kdig(stack.AGENT_ADDRESS, "blocked.example", "A")
        assert lookup.status == "NXDOMAIN", lookup.output + service_log.read_text()
        status = voreld(wine, "status", "-json")
        assert status.returncode == 0 and json.loads(status.stdout)["paired"] is True, status.stderr
        assert service_log.exists()  # the service's own log, opened in its data folder

        gone = voreld(wine, "uninstall")
        assert (gone.returncode, gone.stdout) == (0, UNINSTALLED), gone.stderr + service_log.read_text()
        assert [e["kind"] for e in outbox_lines(devservice.outbox, device.uuid)] == ["uninstall"]
        assert wine_tool(wine, "reg.exe", "query", SERVICE_KEY).returncode != 0  # the service is gone
        stack.wait_until("the service's agent to stop answering",
                         lambda: not stack._answers(stack.AGENT_ADDRESS, 53, stack.SENTINEL_NAME), 30, 0.5)
        assert not (user_data / "Vorel" / ".uninstalling").exists()
    finally:
        # Nothing registered is left to start with the next wine session in this prefix: the
        # service manager removes a deleted service only once its process is gone.
        wine_tool(wine, "sc.exe", "stop", "voreld")
        wine_tool(wine, "sc.exe", "delete", "voreld")
        deadline = time.monotonic() + 30
        while wine_tool(wine, "reg.exe", "query", SERVICE_KEY).returncode == 0 and time.monotonic() < deadline:
            time.sleep(0.5)
        for folder in (user_data, service_data):
            (folder / "Vorel" / "voreld.json").unlink(missing_ok=True)


# --- the tray -------------------------------------------------------------------------------


def tray_exe() -> Path:
    return Path(os.environ.get("VOREL_TRAY_WIN", stack.REPO / "build-win/apps/vorel-tray/vorel-tray.exe"))


@pytest.fixture
def display(wine, tmp_path):
    """An X server for wine's windows. The prefix's display-less wine session is ended first: the
    session's desktop process is made once, with or without a display, and the next session then
    starts on this one; it is ended again before the X server goes."""
    prefix_env = dict(wine, WINEPREFIX=wine["VOREL_WINEPREFIX"])
    subprocess.run(["wineserver", "-k"], env=prefix_env, check=False, timeout=30)
    number = _free_display()
    xvfb = stack.Process("Xvfb", ["Xvfb", f":{number}", "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                         tmp_path / "xvfb.log")
    xvfb.wait_ready("its socket", lambda: Path(f"/tmp/.X11-unix/X{number}").exists(), 10)
    yield f":{number}"
    subprocess.run(["wineserver", "-k"], env=prefix_env, check=False, timeout=30)
    xvfb.stop()


def test_the_tray_follows_the_agent(wine, display, tmp_path, device, ethernet):
    local = Path(wine["VOREL_WINEPREFIX"]) / "drive_c/users" / os.environ.get("USER", "root") / "AppData/Local/Vorel"
    local.mkdir(parents=True, exist_ok=True)
    (local / "first-run-done").write_text("shown\n")  # no pairing window of its own
    env = dict(wine, WINEPREFIX=wine["VOREL_WINEPREFIX"], WINEARCH="win64", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=display)
    tray = stack.Process("vorel-tray.exe", ["wine", str(tray_exe())], tmp_path / "vorel-tray.log", env=env)
    try:
        # Its lines go to its log in LOCALAPPDATA and to standard error, which the process log holds.
        tray.wait_for_log("[tray] showing: Vorel — Vorel isn't running", 60)
        with running_agent(tmp_path, wine, device):
            tray.wait_for_log("[tray] showing: Vorel — Protected", 30)
        assert "[tray] showing: Vorel — Protected" in (local / "vorel-tray.log").read_text()
    finally:
        tray.stop()
