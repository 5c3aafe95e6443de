"""The agent against Debian's own systemd-resolved (real_resolved.py): a private system bus, eth0
and wlan0 set as NetworkManager sets them, lookups through resolved's stub on 127.0.0.53.

Pointing makes the agent each link's only server and adds the routing domain "~." to the link's
own domains; the hand-back puts back exactly what each link had (`resolvectl status` the same,
byte for byte); resolved's cache is flushed both ways, so an answer it had from the network is not
given once the agent filters, and a filtered one not after. What only a fake can show (links that
refuse changes, the exact calls) stays with fake_resolvectl.py."""

import os
import signal

import pytest

import real_resolved
import stack
from clients import kdig

STUB = real_resolved.STUB
HANDED_BACK = "[agent] system DNS handed back to the network — this computer is no longer filtered"
REASSERTED = "[agent] DNS drifted — re-asserted 127.0.0.1"
AGENT_SERVERS = [[2, [127, 0, 0, 1], 0, ""], [10, [0] * 15 + [1], 0, ""]]


def agent_env(resolved) -> dict:
    """The agent finds resolved's own resolvectl (the host has none) and checks DNS every second."""
    return dict(os.environ, PATH=f"{resolved.root / 'usr/bin'}:{os.environ['PATH']}",
                VOREL_TEST_SETTINGS="drift-every=1s")


def start(tmp_path, device, resolved) -> stack.Process:
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    agent = stack.start_agent(tmp_path, program_data, env=agent_env(resolved))
    # The first check finds the network's servers and points the links; the line comes once the
    # whole pointing, the flush included, is done.
    agent.wait_for_log(REASSERTED)
    assert all(resolved.link(name)["dns"] == AGENT_SERVERS for name in real_resolved.NETWORK)
    return agent


def links(resolved) -> dict:
    return {name: resolved.link(name) for name in real_resolved.NETWORK}


def record_of(tmp_path):
    return tmp_path / "ProgramData" / "Vorel" / "resolved-links.json"


def stub(name: str, rtype: str = "A"):
    return kdig(STUB, name, rtype)


@pytest.mark.timeout(90)
def test_pointing_keeps_search_domains_flushes_the_cache_and_the_hand_back_is_exact(
        tmp_path, device, front, control, resolved):
    before, settings = resolved.status(), links(resolved)
    # resolved has the network's answer for a name the service blocks, cached for 300 s.
    assert stub("blocked.example").values("A") == ["203.0.113.66"]

    agent = start(tmp_path, device, resolved)
    try:
        pointed = resolved.status()
        print(f"\n--- resolvectl status before pairing ---\n{before}--- while pointed ---\n{pointed}")
        # Each link keeps its own domains, routing-only ones included, with "~." added; its
        # default-route setting is left as it was.
        assert resolved.link("eth0")["domains"] == [["home.arpa", False], [".", True]]
        assert resolved.link("wlan0")["domains"] == [["corp.example", False], ["lab.example", True], [".", True]]
        assert [resolved.link(n)["default_route"] for n in ("eth0", "wlan0")] == [True, False]
        assert record_of(tmp_path).exists()

        # The cached answer is gone: the blocked name is filtered at once, through the stub.
        assert stub("blocked.example").status == "NXDOMAIN"
        asked = control.lookups_of(device.uuid)
        assert stub("www.example.com").values("A") == ["203.0.113.10"]
        assert control.lookups_of(device.uuid) > asked, "the stub's lookup went through the agent to the service"
        # A single-label name still gets the link's search domain while paired.
        found = resolved.query("nas")
        assert found.returncode == 0 and "192.168.1.30" in found.stdout and "nas.home.arpa" in found.stdout, found
    finally:
        stopped = agent.stop()

    assert stopped == 0
    assert HANDED_BACK in agent.text(), agent.text()
    after = resolved.status()
    print(f"--- after the agent stopped ---\n{after}")
    assert after == before
    assert links(resolved) == settings
    assert not record_of(tmp_path).exists()
    # Flushed again: the network answers the blocked name, not the agent's cached NXDOMAIN.
    assert stub("blocked.example").values("A") == ["203.0.113.66"]
    assert resolved.query("nas").returncode == 0


@pytest.mark.timeout(90)
def test_resolved_restarting_keeps_the_pointing_and_a_push_after_it_is_put_back_once(
        tmp_path, device, front, resolved):
    before = resolved.status()
    agent = start(tmp_path, device, resolved)
    try:
        pointed = resolved.status()
        resolved.wait_for_checks()  # the start's episode is over: the links read back as pointed
        # resolved keeps runtime link settings across its own restart (it saves them under
        # /run/systemd/resolve/netif): nothing to re-point.
        mark = agent.size()
        resolved.restart()
        assert resolved.status() == pointed
        assert stub("blocked.example").status == "NXDOMAIN"
        resolved.wait_for_checks()

        # NetworkManager pushes its settings again when resolved comes back: the guard notices the
        # change and points the links once more, recording the pushed settings.
        for name in real_resolved.NETWORK:
            resolved.push_network(name)
        agent.wait_ready("the links re-pointed", lambda: REASSERTED in agent.text(mark), 10)
        assert resolved.status() == pointed
        assert agent.text(mark).count(REASSERTED) == 1, agent.text(mark)
        assert "no longer points at the agent" not in agent.text(mark)
        assert stub("blocked.example").status == "NXDOMAIN"
    finally:
        stopped = agent.stop()

    assert stopped == 0
    assert resolved.status() == before


@pytest.mark.timeout(90)
def test_the_record_outlives_a_crash_and_restore_dns_hands_back_exactly(tmp_path, device, front, resolved):
    before = resolved.status()
    agent = start(tmp_path, device, resolved)
    os.kill(agent.pid, signal.SIGKILL)
    agent.popen.wait(10)
    assert resolved.link("eth0")["dns"] == AGENT_SERVERS, "a crash leaves DNS pointed here"

    env = dict(agent_env(resolved), ProgramData=str(tmp_path / "ProgramData"))
    repair = stack.run([str(stack.voreld_binary()), "restore-dns"], env=env, check=False, timeout=45)
    assert repair.returncode == 0, repair.stderr
    assert HANDED_BACK in repair.stderr, repair.stderr
    assert resolved.status() == before
    assert not record_of(tmp_path).exists()
