"""The OS-resolver probe: the agent asks the operating system's resolver (here glibc, reading the
namespace's /etc/resolv.conf) for names only it answers. While they reach it, it is armed; when a
stand-in for a VPN starts answering this computer's lookups, with the adapters still pointed at the
agent, the status says so, the heartbeat stops, and a repair once lookups come back clears it."""

import re
import time
from pathlib import Path

import dns.rcode
import pytest

import stack
from clients import local_api
from tiny_resolver import TinyResolver

ARMED = "[proxy] OS-resolver probe reached the agent — watching for lookups that bypass it"
BYPASSED = "[proxy] this computer's own lookups are being answered without the agent (2 probes in a row"
REACHED_AGAIN = "[proxy] a probe through the OS resolver reached the agent again — the sentinel resumes"

VPN_ADDRESS = "127.0.0.9"
VPN_ANSWER = "198.51.100.7"
PROBE_NAME = re.compile(r"^[0-9a-f]{16}\.[0-9a-f]{16}\.test\.$")
CONTROL_NAME = re.compile(r"^[0-9a-f]{16}\.[0-9a-f]{16}\.example\.$")


def vpn_answer(name: str, rtype: str) -> tuple[int, list[str]]:
    """A VPN's resolver that has an address for every name it is asked."""
    return dns.rcode.NOERROR, [VPN_ANSWER] if rtype == "A" else []


def heartbeats(devservice, uuid: str) -> int:
    """Sentinel queries the service answered for this device."""
    return sum(1 for line in devservice.text().splitlines()
               if f" /v1/{uuid} " in line and line.endswith(": sentinel"))


def holds(what: str, probe, seconds: float, every: float = 0.1) -> None:
    """Fails as soon as `probe` turns false within `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        assert probe(), what
        time.sleep(every)


def status() -> dict:
    code, body = local_api("GET", "/status.json")
    assert code == 200, body
    return body


@pytest.fixture
def probing_agent(tmp_path, device, front, fake_resolved):
    """A paired agent with a health turn every second; its adapters (the fake links) point at it."""
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    env = fake_resolved.env(VOREL_TEST_SETTINGS="health-every=1s")
    process = stack.start_agent(tmp_path, program_data, env=env)
    yield process, program_data
    process.stop()


@pytest.mark.timeout(90)
def test_lookups_answered_without_the_agent_are_reported_and_silence_the_heartbeat(
        probing_agent, device, devservice):
    process, program_data = probing_agent
    started = time.time()
    process.wait_for_log(ARMED, timeout=10)
    marker = program_data / "Vorel" / "probe-armed"
    content = stack.wait_until("the probe-armed marker", lambda: marker.exists() and marker.read_text(), 5)
    match = re.fullmatch(r"v2 [0-9a-f]{64} (\d+)\n", content)
    assert match, content
    assert started - 5 <= int(match[1]) <= time.time() + 1, content
    record = status()
    assert record["resolver_probe_armed"] is True and record["protected"] is True, record
    assert "resolver_bypassed" not in record, record

    # The heartbeat runs every turn until the bypass (the check below is worth nothing otherwise).
    beats = heartbeats(devservice, device.uuid)
    stack.wait_until("two more heartbeats", lambda: heartbeats(devservice, device.uuid) >= beats + 2, 10)

    resolv_conf = Path(stack.RESOLV_CONF)
    original = resolv_conf.read_text()
    with TinyResolver(VPN_ADDRESS, vpn_answer) as vpn:
        try:
            # Written in place: the file is bound over /etc/resolv.conf, and glibc reads it again
            # when it changes. The adapters (the fake links) still point at the agent.
            resolv_conf.write_text(original.replace(f"nameserver {stack.AGENT_ADDRESS}",
                                                    f"nameserver {VPN_ADDRESS}"))
            switched = time.monotonic()
            # The next probe comes at most 8 turns after the one that armed the agent; its miss is
            # confirmed at the very next turn.
            record = stack.wait_until("the status to show lookups bypassing the agent",
                                      lambda: (r := status()).get("resolver_bypassed") and r, 25, every=0.2)
            print(f"\nbypass reported {time.monotonic() - switched:.1f}s after the switch")
            assert record["dns_drifted"] is True and record["protected"] is False, record
            assert BYPASSED in process.text()
            asked = vpn.names_asked()
            assert sum(1 for name in asked if PROBE_NAME.match(name)) >= 2, asked
            assert any(CONTROL_NAME.match(name) for name in asked), asked

            quiet = heartbeats(devservice, device.uuid)
            holds("no heartbeat reaches the service while lookups bypass the agent",
                  lambda: heartbeats(devservice, device.uuid) == quiet, 4)
            assert status().get("resolver_bypassed") is True
        finally:
            resolv_conf.write_text(original)

    # Lookups reach the agent again: a repair probes at once and answers with the fresh verdict.
    code, record = local_api("POST", "/repair")
    assert code == 200, record
    assert "resolver_bypassed" not in record and record["dns_drifted"] is False, record
    assert record["protected"] is True, record
    assert REACHED_AGAIN in process.text()
    stack.wait_until("the heartbeat to resume", lambda: heartbeats(devservice, device.uuid) > quiet, 5)
