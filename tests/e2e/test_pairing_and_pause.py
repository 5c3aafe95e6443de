"""Pairing an agent through its local status service with a code the service minted, and pausing
it: what a person does first and most often, checked where the partner would see it (the
service's outbox) and where the person would (lookups through the agent)."""

import json
import os

import pytest

import stack
from clients import kdig, local_api, outbox_lines, register_device


def network_for_pairing(fake_resolved) -> None:
    """The links' DNS is the network's resolver at an address pairing captures."""
    fake_resolved.set_network("eth0", [stack.NETWORK_DNS_ADDRESS], ["home.arpa"])
    fake_resolved.set_network("wlan0", [stack.NETWORK_DNS_ADDRESS], ["corp.example"])


def config_of(program_data) -> dict:
    return json.loads((program_data / "Vorel" / "voreld.json").read_text())


@pytest.fixture
def unpaired(tmp_path, fake_resolved, devservice, front):
    """voreld run without a configuration, its resolved links those of `fake_resolved`."""
    network_for_pairing(fake_resolved)
    program_data = tmp_path / "ProgramData"
    process = stack.start_agent(tmp_path, program_data, env=fake_resolved.env(), paired=False)
    yield process, program_data
    process.stop()


def pair(control, account: str, code: str | None = None) -> tuple[int, dict]:
    return local_api("POST", "/pair", {"code": code or control.mint_code(account), "server": ""})


def test_an_unpaired_agent_pairs_and_filters(control, account, unpaired, fake_resolved):
    process, program_data = unpaired
    assert local_api("GET", "/status.json")[1]["paired"] is False

    status, body = pair(control, account)
    assert status == 200, body
    assert body == {"categories": body["categories"]} and isinstance(body["categories"], int)
    cfg = config_of(program_data)
    assert cfg["server"] == stack.SERVICE_HOST
    assert cfg["bootstrap_resolvers"] == cfg["original_dns"] == [stack.NETWORK_DNS_ADDRESS]
    assert oct((program_data / "Vorel" / "voreld.json").stat().st_mode & 0o777) == "0o600"
    assert cfg["api_key"] not in process.text(), "the key never reaches the log"

    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"
    assert kdig(stack.AGENT_ADDRESS, "www.example.com", "A").status == "NOERROR"
    assert ["dns", "eth0", "127.0.0.1", "::1"] in fake_resolved.changes(), fake_resolved.changes()
    assert f"[agent] paired with {stack.SERVICE_HOST} (filter mask" in process.text()
    record = local_api("GET", "/status.json")[1]
    assert record["paired"] is True and record["server"] == stack.SERVICE_HOST

    # Paired, and the service still knows this computer.
    status, body = pair(control, account)
    assert (status, body["error"]) == (409, "already_paired")


@pytest.mark.parametrize("code, status, reason", [
    pytest.param("WRONG-CODE", 502, "link_code_invalid", id="unknown code"),
    pytest.param("   ", 400, "no_code", id="blank"),
    pytest.param("A" * 200, 502, None, id="200 characters"),
    pytest.param("ab\u0001\u007f-cd", 502, None, id="control characters"),
])
def test_a_refused_code_changes_nothing(control, unpaired, fake_resolved, code, status, reason):
    process, program_data = unpaired
    got, body = pair(control, "unused", code)
    assert got == status, body
    if reason:
        assert body["error"] == reason
    assert body["message"]
    assert not (program_data / "Vorel" / "voreld.json").exists()
    assert fake_resolved.changes() == []
    assert local_api("GET", "/status.json")[1]["paired"] is False
    assert process.alive()


@pytest.mark.timeout(90)
def test_a_dropped_device_is_paired_again_with_a_new_identity(control, account, unpaired):
    process, program_data = unpaired
    assert pair(control, account)[0] == 200
    first = config_of(program_data)["uuid"]
    control.call("POST", f"/devices/{first}/drop")

    # The blocked count's refresh (started by a status read) finds the device gone.
    stack.wait_until("the status shows the device as dropped",
                     lambda: local_api("GET", "/status.json")[1].get("disowned"), timeout=20, every=0.5)
    status, body = pair(control, account)
    assert status == 200, body
    second = config_of(program_data)
    assert second["uuid"] != first
    assert second["bootstrap_resolvers"] == [stack.NETWORK_DNS_ADDRESS]
    assert "[agent] re-pairing: the server no longer knows this computer's identity" in process.text()
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"
    stack.wait_until("the status forgets the dropped identity",
                     lambda: not local_api("GET", "/status.json")[1].get("disowned"), timeout=20, every=0.5)


def test_a_timed_pause_answers_unfiltered_until_it_ends(control, agent, devservice):
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"
    status, body = local_api("POST", "/pause", {"minutes": 15})
    assert status == 200, body
    assert body["paused"] is True and body["reported"] is True and body["until"] > 0
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").values("A") == ["203.0.113.66"]
    record = local_api("GET", "/status.json")[1]
    assert record["paused"] is True and record["pause_until"] == body["until"]
    kinds = [e["kind"] for e in outbox_lines(devservice.outbox, agent.device.uuid)]
    assert kinds == ["timed_pause"], kinds

    status, body = local_api("POST", "/resume")
    assert (status, body) == (200, {"paused": False, "reported": True})
    assert local_api("GET", "/status.json")[1]["paused"] is False


@pytest.mark.timeout(180)
def test_an_offline_pause_is_delivered_once_after_a_restart(tmp_path, control, device, front, devservice):
    control.call("POST", f"/devices/{device.uuid}/timed-pause", {"enabled": False})
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    agent = stack.start_agent(tmp_path, program_data)
    try:
        front.stop()
        status, body = local_api("POST", "/pause")
        assert (status, body) == (200, {"paused": True, "reported": False})
        assert (program_data / "Vorel" / "paused").read_text() == "unreported"
        assert local_api("GET", "/status.json")[1]["pause_unreported"] is True
        # Unfiltered while paused, whether or not the service is there.
        assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").values("A") == ["203.0.113.66"]

        # Restarted while the report is owed: the marker carries the debt over.
        assert agent.stop() == 0
        agent = stack.start_agent(tmp_path, program_data)
        agent.wait_for_log("[agent] starting PAUSED, and the partner was never told — retrying every minute")
        front.start()
        agent.wait_for_log("[agent] pause report delivered", timeout=75)
        assert (program_data / "Vorel" / "paused").read_text() == "reported"
        assert "pause_unreported" not in local_api("GET", "/status.json")[1]
        kinds = [e["kind"] for e in outbox_lines(devservice.outbox, device.uuid)]
        assert kinds == ["pause"], kinds
    finally:
        agent.stop()
        front.normal()
    assert not os.path.exists(program_data / "Vorel" / "pause-owed")
