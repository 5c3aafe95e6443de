"""The DNS guard against a program that takes system DNS over: the agent points the links at
itself when it starts, puts them back once when they are changed, then reports the change that
sticks instead of fighting it; a repair points them back at once, and a stop hands them back to
the network. systemd-resolved is the fake one (fake_resolvectl.py), so every change is counted."""

import json
import os
import threading
import time

import pytest

import stack
from clients import local_api
from fake_resolvectl import POINT, pointed

REASSERTED = "[agent] DNS drifted — re-asserted 127.0.0.1"
DRIFTED = "[agent] system DNS no longer points at the agent — status page now shows NOT PROTECTED"
REPAIRED = "[agent] repair: system DNS points at the agent again"
HANDED_BACK = "[agent] system DNS handed back to the network — this computer is no longer filtered"

POINT_ETH0 = ["dns", "eth0", "127.0.0.1", "::1"]
POINTED = POINT
VPN_DNS = ["10.8.0.1"]


class VpnClient:
    """Another program that owns eth0's DNS, as a VPN client does: whenever it finds the link's
    servers changed, it puts its own back. It writes the fake's state itself (not through
    resolvectl), through a temporary file of its own, so that it never half-writes one the fake
    is writing."""

    def __init__(self, fake):
        self.fake = fake
        self.flips = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="vpn client", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)

    def _run(self):
        while not self._stop.wait(0.02):
            state = self.fake.state()
            if state["links"]["eth0"]["current"]["dns"] != VPN_DNS:
                state["links"]["eth0"]["current"]["dns"] = list(VPN_DNS)
                tmp = self.fake.state_path.with_name(f"vpn-{os.getpid()}.tmp")
                tmp.write_text(json.dumps(state, indent=1))
                tmp.replace(self.fake.state_path)
                self.flips += 1


@pytest.mark.timeout(60)
def test_a_change_that_sticks_is_reported_not_fought_and_repaired_on_request(
        tmp_path, device, front, fake_resolved):
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    env = fake_resolved.env(VOREL_TEST_SETTINGS="drift-every=1s")
    agent = stack.start_agent(tmp_path, program_data, env=env)
    try:
        # Pointed at start, then checked every second: wait for two checks after the pointing, so
        # the episode of the start is over (the second one has read the links back as pointed).
        stack.wait_until("the links pointed at the agent",
                         lambda: fake_resolved.changes()[-4:] == POINTED, 10)
        assert fake_resolved.current()["eth0"] == pointed(["home.arpa"])
        pointed_at = max(i for i, c in enumerate(fake_resolved.calls()) if c == POINT_ETH0)
        stack.wait_until("two drift checks after the pointing",
                         lambda: fake_resolved.reads_after(pointed_at) >= 2, 10)
        assert local_api("GET", "/status.json")[1]["dns_drifted"] is False

        with VpnClient(fake_resolved) as vpn:
            agent.wait_for_log(DRIFTED, timeout=10)
            record = local_api("GET", "/status.json")[1]
            assert record["dns_drifted"] is True and record["protected"] is False, record
            # Put back once (the VPN client undid it), then reported.
            assert agent.text().count(REASSERTED) == 2, agent.text()
            assert fake_resolved.calls().count(POINT_ETH0) == 2
            flips = vpn.flips
            assert flips >= 2, "the VPN client undid the start's pointing and the re-assert"

            # The monitor goes on checking every second, and changes nothing while the other
            # program holds the link.
            calls = len(fake_resolved.calls())
            stack.wait_until("three more drift checks",
                             lambda: fake_resolved.reads_after(calls) >= 3, 10)
            assert fake_resolved.calls().count(POINT_ETH0) == 2
            assert vpn.flips == flips, "nothing touched eth0 while the change was reported"
            assert fake_resolved.current()["eth0"]["dns"] == VPN_DNS
            assert local_api("GET", "/status.json")[1]["dns_drifted"] is True

        # The other program is gone: a repair points the links back at once and answers with the
        # status as it is now.
        code, record = local_api("POST", "/repair")
        assert code == 200, record
        assert record["dns_drifted"] is False and record["protected"] is True, record
        assert fake_resolved.calls().count(POINT_ETH0) == 3
        assert fake_resolved.current()["eth0"] == pointed(["home.arpa"])
        assert REPAIRED in agent.text()
        code, refused = local_api("POST", "/repair", guard=False)
        assert code == 403, refused
        assert fake_resolved.calls().count(POINT_ETH0) == 3, "an unguarded repair changes nothing"
    finally:
        stopped = agent.stop()

    assert stopped == 0
    assert HANDED_BACK in agent.text()
    # Each link gets back what it had when the agent last took it: eth0 the VPN client's server
    # (the repair took it from there) with its own domain, wlan0 the network's.
    network = fake_resolved.network()
    assert fake_resolved.changes()[-4:] == [["dns", "eth0", *VPN_DNS], ["domain", "eth0", "home.arpa"],
                                            ["dns", "wlan0", *network["wlan0"]["dns"]],
                                            ["domain", "wlan0", "corp.example"]]
    assert fake_resolved.current() == dict(network, eth0=dict(network["eth0"], dns=VPN_DNS))
