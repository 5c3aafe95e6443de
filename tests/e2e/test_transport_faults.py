"""The agent when the service's transport misbehaves: a front that goes away, stops answering,
resets answers or presents the wrong certificate. Every query is still answered (through the
network's resolvers while DoH fails), the agent fails open and recovers in real time, and it never
accepts a certificate that is not the service's."""

import contextlib
import json
import socket
import time

import dns.message
import dns.query
import dns.rcode
import pytest

import stack
from clients import kdig

FAIL_OPEN = ("[proxy] Vorel unreachable — FAIL OPEN: queries now go to [127.0.0.2] unfiltered "
             "(captive portal or outage; retrying every 15s)")
RESUMED = "[proxy] Vorel reachable again — filtering RESUMED"


def break_transport(kind, front, control, pki):
    if kind == "stopped":
        front.stop()
    elif kind == "silent":
        front.pause()
    elif kind == "reset":
        control.set_faults(reset_mid_answer=True)
    else:  # another host's certificate, or the service's name from a CA nobody trusts
        front.stop()
        key, cert = pki.other_certificate(kind)
        front.start(key, cert)


def mend_transport(kind, front, control):
    control.set_faults()
    front.normal()


FAULTS = ["stopped", "silent", "reset", "wrong-name", "untrusted"]


@pytest.mark.timeout(45)
@pytest.mark.parametrize("kind", FAULTS)
def test_each_query_is_answered_through_the_network_while_doh_fails(control, front, pki, agent, kind):
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN", "filtered at first"
    since = agent.process.size()
    break_transport(kind, front, control, pki)

    # A name not asked before, so no cached answer hides the failure. A silent service holds the
    # exchange for the client's 15 s limit before the network's resolver is asked.
    lookup = kdig(stack.AGENT_ADDRESS, "www.example.com", "AAAA", wait=25)

    assert lookup.values("AAAA") == ["2001:db8::10"], lookup.output
    assert "[proxy] DoH forward failed (" in agent.process.text(since)
    assert "answering via bootstrap" in agent.process.text(since)


@pytest.mark.timeout(200)
@pytest.mark.parametrize("kind", FAULTS)
def test_fails_open_and_recovers(control, front, pki, agent, kind):
    break_transport(kind, front, control, pki)
    agent.process.wait_for_log(FAIL_OPEN, timeout=80)
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").values("A") == ["203.0.113.66"]

    mend_transport(kind, front, control)
    agent.process.wait_for_log(RESUMED, timeout=80)
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"


@pytest.mark.parametrize("kind", ["wrong-name", "untrusted"])
def test_a_wrong_certificate_is_never_accepted(control, front, pki, agent, kind):
    def seen():
        return control.counters()["doh_by_device"].get(agent.device.uuid, 0)

    break_transport(kind, front, control, pki)
    since, before = agent.process.size(), seen()

    lookup = kdig(stack.AGENT_ADDRESS, "blocked.example", "AAAA")

    # Unfiltered from the network, never a filtered answer from a service we could not verify.
    assert lookup.status == "NOERROR", lookup.output
    failure = [line for line in agent.process.text(since).splitlines() if "DoH forward failed" in line]
    assert failure and ("certificate" in failure[0] or "SSL" in failure[0]), agent.process.text(since)
    assert seen() == before, "nothing reached the service through the wrong front"


def ask_all(names: list[str], timeout: float = 20) -> dict[str, dns.message.Message]:
    """Sends every query at once from one socket and collects the answers by ID."""
    queries = {}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        for i, name in enumerate(names):
            query = dns.message.make_query(name, "A")
            query.id = 0x2000 + i
            queries[query.id] = name
            sock.sendto(query.to_wire(), (stack.AGENT_ADDRESS, 53))
        answers = {}
        sock.settimeout(timeout)
        with contextlib.suppress(socket.timeout):
            while len(answers) < len(queries):
                reply = dns.message.from_wire(sock.recv(65535))
                answers[queries[reply.id]] = reply
    return answers


@pytest.mark.timeout(60)
def test_connections_ended_by_goaway_are_replaced_without_a_lost_query(front, agent):
    # A front that says GOAWAY after every 10 streams, as servers with a request limit per
    # connection do: one at a time and in a burst, every query is answered by the service, over
    # fresh connections.
    front.stop()
    front.start(max_requests=10)
    since, front_since = agent.process.size(), front.size()

    for i in range(40):
        answer = dns.query.udp(dns.message.make_query(f"goaway-{i}.example.com", "A"), stack.AGENT_ADDRESS, timeout=5)
        assert answer.rcode() == dns.rcode.NXDOMAIN, answer
    assert "DoH forward failed" not in agent.process.text(since), agent.process.text(since)

    burst = [f"goaway-burst-{i}.example.com" for i in range(100)]
    answers = ask_all(burst)
    assert sorted(answers) == sorted(burst), f"{len(burst) - len(answers)} queries never answered"
    assert all(a.rcode() == dns.rcode.NXDOMAIN for a in answers.values())

    lines = [line for line in front.text(front_since).splitlines() if f'"POST /v1/{agent.device.uuid} HTTP/2' in line]
    ports = {line.rsplit("port=", 1)[1] for line in lines}
    assert len(ports) >= 4, ports


def agent_connections_to_front() -> int:
    out = stack.run(["ss", "-Htn", "state", "established", "dst", f"{stack.FRONT_ADDRESS}:443"]).stdout
    return len([line for line in out.splitlines() if line.strip()])


@pytest.mark.timeout(60)
def test_a_connection_the_service_closed_while_idle_is_replaced_quietly(front, agent):
    front.stop()
    front.start(read_timeout="2s")
    assert kdig(stack.AGENT_ADDRESS, "idle-before.example.com", "A").status == "NXDOMAIN"
    stack.wait_until("the front closing the idle connection", lambda: agent_connections_to_front() == 0, 10)
    since = agent.process.size()

    assert kdig(stack.AGENT_ADDRESS, "idle-after.example.com", "A").status == "NXDOMAIN"
    assert "DoH forward failed" not in agent.process.text(since), agent.process.text(since)


def test_the_answer_carries_the_askers_id_whatever_the_service_sends(control, agent):
    control.set_faults(doh_answer_id=0x0bad)
    query = dns.message.make_query("www.example.com", "TXT")
    query.id = 0x1234

    answer = dns.query.udp(query, stack.AGENT_ADDRESS, timeout=5)

    assert answer.id == 0x1234


def test_a_negative_answer_is_served_from_the_cache_with_its_ttls_capped(control, agent):
    # The service's NXDOMAIN carries an SOA with an hour's TTL; the agent keeps negative answers a
    # minute at most, and a cached copy never claims more than what is left of that minute.
    control.set_faults(blocked_soa_ttl=3600)
    before = control.lookups_of(agent.device.uuid)
    query = dns.message.make_query("soa-cap.blocked.example", "A")

    first = dns.query.udp(query, stack.AGENT_ADDRESS, timeout=5)
    again = dns.query.udp(query, stack.AGENT_ADDRESS, timeout=5)

    assert first.rcode() == again.rcode() == dns.rcode.NXDOMAIN
    assert [rrset.ttl for rrset in first.authority] == [3600], first
    assert len(again.authority) == 1 and 0 < again.authority[0].ttl <= 60, again
    assert control.lookups_of(agent.device.uuid) == before + 1, "the second from the cache"


SILENT_RESOLVER = "127.0.0.3"  # a socket that takes every query and answers none
NO_RESOLVER = "127.0.0.7"  # nothing listens: each query is refused at once


@pytest.mark.timeout(60)
@pytest.mark.parametrize("resolvers", [
    pytest.param([NO_RESOLVER], id="refused"),
    pytest.param([SILENT_RESOLVER], id="silent"),
    pytest.param([SILENT_RESOLVER, NO_RESOLVER], id="both"),
])
def test_with_the_networks_resolvers_down_every_query_gets_servfail(tmp_path, device, devservice, resolvers):
    # The bootstrap resolvers find the service's own name and answer what DoH cannot: with them
    # gone, a lookup that goes to the service and one that never does (a LAN name) each get an
    # answer that says so, for the asker to try elsewhere, never silence.
    program_data = tmp_path / "ProgramData"
    config = stack.write_agent_config(program_data, device.uuid, device.api_key)
    settings = json.loads(config.read_text())
    settings["bootstrap_resolvers"] = settings["original_dns"] = resolvers
    config.write_text(json.dumps(settings))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as silent:
        silent.bind((SILENT_RESOLVER, 53))
        agent = stack.start_agent(tmp_path, program_data, paired=False)
        try:
            agent.wait_ready("DNS on 127.0.0.1:53", lambda: stack.port_open(stack.AGENT_ADDRESS, 53))
            for name in ("www.example.com", "printer.lan"):
                started = time.monotonic()
                lookup = kdig(stack.AGENT_ADDRESS, name, "A", wait=25)
                took = time.monotonic() - started
                assert lookup.status == "SERVFAIL", lookup.output
                print(f"{name} via {resolvers}: SERVFAIL after {took:.1f}s")
            assert agent.alive()
        finally:
            agent.stop()
