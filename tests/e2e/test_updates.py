"""Update checks: the agent reads the package host's manifest (the devservice under the package
host's name, behind the same TLS front, found through the bootstrap resolvers) and shows a newer
release in its status record. It never downloads anything."""

import hashlib
import os

import pytest

import stack
from clients import local_api

# The first check a second after start; the one after it is hours away (15 minutes after a failure).
ONE_CHECK = "update-first=1s"
# The first check a second after start, then one every 2 seconds.
REPEATED_CHECKS = "update-first=1s update-every=2s"
FAILED = "[agent] update check failed (retrying sooner): "


def running_version() -> str:
    return stack.run([str(stack.voreld_binary()), "version"]).stdout.strip()


def a_newer_version() -> str:
    return f"{int(running_version().split('.')[0]) + 1}.0.0"


def available_line(version: str) -> str:
    return f"[agent] version {version} is available (running {running_version()}) — nothing was downloaded"


def installer(version: str, host: str = stack.PACKAGE_HOST) -> tuple[str, str]:
    """The Windows installer's address and SHA-256 as the devservice's manifest gives them."""
    name = f"vorel-{version}-x64.msi"
    return f"https://{host}/{name}", hashlib.sha256(name.encode()).hexdigest()


def update_fields() -> dict:
    record = local_api("GET", "/status.json")[1]
    return {key: value for key, value in record.items() if key.startswith("update_")}


@pytest.fixture
def manifest(control):
    """Sets what /latest.json holds; nothing is published again after the test."""
    yield control.set_update_manifest
    control.set_update_manifest()


@pytest.fixture
def start_agent(tmp_path, device):
    """Starts voreld paired as `device` with the given update-check test settings."""
    started = []

    def start(settings: str) -> stack.Process:
        program_data = tmp_path / "ProgramData"
        stack.write_agent_config(program_data, device.uuid, device.api_key)
        process = stack.start_agent(tmp_path, program_data, env=dict(os.environ, VOREL_TEST_SETTINGS=settings))
        started.append(process)
        return process

    yield start
    for process in started:
        process.stop()


def test_a_newer_release_is_shown_logged_once_and_withdrawn(control, front, manifest, start_agent):
    newer = a_newer_version()
    manifest(manifest="newer", version=newer)
    asked = control.counters()["manifest_requests"]
    front_since = front.size()
    agent = start_agent(REPEATED_CHECKS)

    url, sha256 = installer(newer)
    want = {"update_available": newer, "update_url": url, "update_sha256": sha256}
    stack.wait_until("the offer in the status record", lambda: update_fields() == want, 15)
    # Two more checks have ended once the third request arrives: the same offer is not told again.
    stack.wait_until("three manifest requests",
                     lambda: control.counters()["manifest_requests"] >= asked + 3, 15)
    assert agent.text().count(available_line(newer)) == 1, agent.text()

    # The manifest came over TLS and HTTP/2; no installer was fetched.
    log = front.text(front_since)
    assert '"GET /latest.json HTTP/2"' in log and ".msi" not in log, log

    # The running version published: the offer is withdrawn.
    manifest(manifest="newer", version=running_version())
    stack.wait_until("the offer withdrawn", lambda: update_fields() == {}, 15)
    assert agent.text().count(available_line(newer)) == 1


@pytest.mark.parametrize("setting, fields, line", [
    pytest.param({"manifest": "bad_hash"}, "version only", "available", id="an upper-case hash"),
    pytest.param({"manifest": "foreign_host"}, "version only", "available", id="an installer elsewhere"),
    pytest.param({"manifest": "garbage"}, "none", FAILED + "update manifest: not valid JSON", id="garbage"),
    pytest.param({"manifest": "none"}, "none", FAILED + "update manifest: HTTP 404", id="not published"),
    pytest.param({"manifest": "newer", "stall_seconds": 3}, "all", "available", id="a slow answer"),
])
def test_each_manifest_gives_its_offer_and_one_log_line(manifest, start_agent, setting, fields, line):
    newer = a_newer_version()
    manifest(version=newer, **setting)
    line = available_line(newer) if line == "available" else line
    agent = start_agent(ONE_CHECK)
    agent.wait_for_log(line, timeout=20)

    url, sha256 = installer(newer)
    want = {
        "all": {"update_available": newer, "update_url": url, "update_sha256": sha256},
        "version only": {"update_available": newer},
        "none": {},
    }[fields]
    assert update_fields() == want
    text = agent.text()
    assert text.count(line) == 1, text
    assert text.count("[agent] version ") + text.count(FAILED) == 1, text
