"""The Windows agent (voreld.exe of the mingw-w64 build) under wine, in the same namespace and
against the same service as the Linux agent: DNS on 127.0.0.1:53 forwarded over DoH through
Schannel, the status page on 8453, and the command line's `status`.

Wine's Schannel offers no ALPN, so the agent speaks HTTP/1.1 to the front here; on Windows it is
offered HTTP/2 as on Linux. Nor does wine's Schannel validate the server's certificate (curl asks
for Schannel's automatic validation, which wine does not perform): an untrusted certificate or
another host's is accepted under wine, so what the service's certificate must be is checked only on
Linux (test_transport_faults.py) and only real Windows can confirm it for the Windows agent.
"""

import contextlib
import json
import os
import subprocess
from pathlib import Path

import pytest

import stack
from clients import kdig, local_api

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
    yield env
    subprocess.run(["wineserver", "-k"], env=dict(env, WINEPREFIX=str(prefix)), check=False, timeout=30)


def voreld(wine, *args):
    return stack.run([str(WINE_RUN), str(voreld_exe()), *args], env=wine, check=False, timeout=60)


@contextlib.contextmanager
def running_agent(folder: Path, wine, device):
    """voreld.exe run in the foreground under wine, paired with `device`: its configuration where
    Windows keeps it, C:\\ProgramData\\Vorel in the prefix. Ready once it answers DNS."""
    program_data = Path(wine["VOREL_WINEPREFIX"]) / "drive_c" / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    process = stack.Process("voreld.exe", [str(WINE_RUN), str(voreld_exe()), "run"], folder / "voreld.log", env=wine)
    try:
        process.wait_ready("an answer on 127.0.0.1:53 from voreld.exe",
                           lambda: stack._answers(stack.AGENT_ADDRESS, 53, stack.SENTINEL_NAME), timeout=90)
        yield process
    finally:
        process.stop()
        (program_data / "Vorel" / "voreld.json").unlink(missing_ok=True)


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

