"""The agent in front of the service: real voreld, real clients, the service behind nghttpx."""

import socket
import subprocess

import dns.flags
import dns.message
import dns.opcode
import dns.query
import dns.rcode
import dns.rdatatype
import pytest

import stack
from clients import kdig


def ask(name, rtype="A", *, address=stack.AGENT_ADDRESS, tcp=False, id=None):
    query = dns.message.make_query(name, rtype)
    if id is not None:
        query.id = id
    if tcp:
        return dns.query.tcp(query, address, timeout=5)
    return dns.query.udp(query, address, timeout=5)


@pytest.mark.parametrize("name, status, values", [
    pytest.param("www.example.com", "NOERROR", ["203.0.113.10"], id="forwarded"),
    pytest.param("blocked.example", "NXDOMAIN", [], id="blocked"),
    pytest.param("intranet.example.org", "NOERROR", ["198.51.100.7"], id="service-zone"),
])
def test_lookups_go_through_the_service_over_http2(control, front, agent, name, status, values):
    since = front.size()
    lookup = kdig(stack.AGENT_ADDRESS, name, "A")

    assert (lookup.status, lookup.values("A")) == (status, values), lookup.output
    counters = control.counters()
    assert counters["doh_by_device"].get(agent.device.uuid, 0) >= 1
    assert counters["blocked_by_account"].get(agent.device.account, 0) == int(status == "NXDOMAIN")
    assert f'"POST /v1/{agent.device.uuid} HTTP/2' in front.text(since), front.text(since)


@pytest.mark.parametrize("address", [stack.AGENT_ADDRESS, "::1"])
@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_every_listener_answers_with_the_askers_id(agent, address, tcp):
    answer = ask("www.example.com", address=address, tcp=tcp, id=0x2bad)

    assert answer.id == 0x2bad
    assert [r.address for r in answer.answer[0]] == ["203.0.113.10"]


@pytest.mark.parametrize("name, rtype, expected", [
    pytest.param("printer.lan", "A", "192.168.1.20", id="lan"),
    pytest.param("20.1.168.192.in-addr.arpa", "PTR", "printer.lan.", id="reverse"),
])
def test_local_and_reverse_names_go_to_the_network(control, agent, name, rtype, expected):
    before = control.lookups_of(agent.device.uuid)
    lookup = kdig(stack.AGENT_ADDRESS, name, rtype)

    assert lookup.values(rtype) == [expected], lookup.output
    assert control.lookups_of(agent.device.uuid) == before


def test_truncated_answer_from_the_network_is_fetched_over_tcp(agent):
    # The LAN name is bypassed: the agent asks the network's resolver over UDP, gets TC, asks
    # again over TCP and hands the whole answer back, even over UDP.
    query = dns.message.make_query(stack.BIG_LAN_NAME, "TXT", use_edns=0, payload=65000)
    answer = dns.query.udp(query, stack.AGENT_ADDRESS, timeout=5)

    assert not answer.flags & dns.flags.TC
    assert len(answer.answer[0]) == len(stack.BIG_TXT)


def test_service_refusal_falls_back_to_the_network(control, agent):
    since = agent.process.size()
    control.set_faults(doh_status=403)

    lookup = kdig(stack.AGENT_ADDRESS, "blocked.example", "A")

    # Unfiltered, from the network's resolver, for this one query.
    assert lookup.values("A") == ["203.0.113.66"], lookup.output
    agent.process.wait_for_log(
        "[proxy] DoH forward failed (DoH: HTTP 403) — answering via bootstrap", timeout=5)
    assert agent.process.text(since).count("DoH forward failed") == 1


@pytest.mark.parametrize("wire, rcode", [
    pytest.param(bytes.fromhex("1234 0100 0002 0000 0000 0000 01 61 00 0001 0001 01 62 00 0001 0001"
                               .replace(" ", "")), dns.rcode.FORMERR, id="two-questions"),
    pytest.param(bytes.fromhex("1234 2800 0001 0000 0000 0000 01 61 00 0006 0001".replace(" ", "")),
                 dns.rcode.NOTIMP, id="update"),
])
def test_malformed_and_unsupported_queries(agent, wire, rcode):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(5)
        s.sendto(wire, (stack.AGENT_ADDRESS, 53))
        reply = dns.message.from_wire(s.recv(65535), question_only=True)
    assert reply.id == 0x1234
    assert reply.rcode() == rcode
    assert not reply.question


def run_voreld(program_data, timeout=10):
    env = {"ProgramData": str(program_data), "PATH": "/usr/bin:/bin", **stack.sanitizer_env()}
    return subprocess.run([str(stack.voreld_binary()), "run"], env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_port_53_taken_is_fatal(tmp_path, device, devservice):
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind((stack.AGENT_ADDRESS, 53))
        result = run_voreld(program_data)

    assert result.returncode == 1, result.stderr
    assert ("voreld: dns listener: listen udp 127.0.0.1:53: Address already in use"
            in result.stderr), result.stderr
    assert "[agent] handing system DNS back: the DNS listeners are gone" in result.stderr


def test_incomplete_configuration_is_refused(tmp_path):
    folder = tmp_path / "ProgramData" / "Vorel"
    folder.mkdir(parents=True)
    (folder / "voreld.json").write_text('{"server": "dns.vorel.example", "uuid": "u"}')

    result = run_voreld(tmp_path / "ProgramData")

    assert result.returncode == 1
    assert result.stderr == (f"voreld: {folder}/voreld.json is incomplete — run `voreld pair` again\n")


def test_unpaired_agent_waits_and_stops_cleanly(tmp_path):
    env = {"ProgramData": str(tmp_path), "PATH": "/usr/bin:/bin", **stack.sanitizer_env()}
    process = stack.Process("voreld", [str(stack.voreld_binary()), "run"], tmp_path / "voreld.log",
                            env=env, stop_timeout=stack.AGENT_STOP_TIMEOUT)
    process.wait_for_log(
        "[agent] not paired — waiting for a code from the phone at http://127.0.0.1:8453")
    assert process.stop() == 0
    assert "[agent] stopped while unpaired — nothing to report" in process.text()


@pytest.mark.timeout(150)
def test_service_outage_fails_open_and_recovers(control, agent):
    """In real time, at the production interval: two failed sentinel checks (15 s apart) switch
    the agent to the network's resolvers; two good ones switch filtering back on."""
    control.set_faults(doh_status=503)
    agent.process.wait_for_log("[proxy] Vorel unreachable — FAIL OPEN: queries now go to [127.0.0.2] "
                               "unfiltered (captive portal or outage; retrying every 15s)", timeout=50)
    since = agent.process.size()
    lookup = kdig(stack.AGENT_ADDRESS, "blocked.example", "A")
    assert lookup.values("A") == ["203.0.113.66"], lookup.output
    assert "DoH forward failed" not in agent.process.text(since), "fail-open skips DoH entirely"

    control.set_faults()
    agent.process.wait_for_log("[proxy] Vorel reachable again — filtering RESUMED", timeout=50)
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"


def test_a_burst_beyond_the_stream_limit_waits_for_streams_on_one_connection(front, agent):
    # The front allows 100 streams per connection, as most HTTP/2 servers do. 300 distinct names
    # at once are 300 DoH exchanges: they must queue for streams on the agent's connection (or at
    # most one more), never each open a connection of their own, and every query is answered.
    since = front.size()
    names = {0x1000 + i: f"burst-{i}.example.com" for i in range(300)}
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        for qid, name in names.items():
            query = dns.message.make_query(name, "A")
            query.id = qid
            sock.sendto(query.to_wire(), (stack.AGENT_ADDRESS, 53))
        answered = set()
        sock.settimeout(20)
        while len(answered) < len(names):
            reply = dns.message.from_wire(sock.recv(65535))
            assert str(reply.question[0].name) == names[reply.id] + "."
            answered.add(reply.id)

    assert len(answered) == 300
    lines = [line for line in front.text(since).splitlines() if f'"POST /v1/{agent.device.uuid} HTTP/2' in line]
    ports = {line.rsplit("port=", 1)[1] for line in lines}
    assert len(lines) >= 300
    assert 1 <= len(ports) <= 2, ports
