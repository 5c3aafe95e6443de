"""A change of network while the agent's pooled connection to the service leads nowhere.

The path to the service goes through the relay (relay.py): the network's resolver here names the
relay as the service's address. Cutting the relay's connections leaves the agent's pooled HTTP/2
connection open and silent, as after a move to another network, and every query sent over it
waits. A real change on the namespace's loopback (an address added) then stands for the new
network: the agent, watching rtnetlink, drops its pooled connections and sends the waiting queries
again on a fresh one. Without that reaction the queries wait for the DoH time limit and are
answered through the network's resolver, unfiltered."""

import contextlib
import json
import os
import socket
import threading
import time
import uuid as uuidlib

import dns.message
import dns.rcode
import pytest

import stack
from relay import RELAY_ADDRESS, Relay
from tiny_resolver import TinyResolver

NETWORK_CHANGED = "[agent] network changed ("
DOH_FAILED = "[proxy] DoH forward failed"

# The network's resolver for this test: it sends the agent to the relay for the service's name and
# refuses everything else, so an answer that came through it (the fall-back) is told at a glance
# from the service's (every name under bench.test is BENCH_ADDRESS, forwarded by the service).
RESOLVER = "127.0.0.8"
NEW_ADDRESS = "192.0.2.77"
SEND_EVERY = 0.1


def network_resolver(name: str, rtype: str) -> tuple[int, list[str]]:
    if name == f"{stack.SERVICE_HOST}.":
        return dns.rcode.NOERROR, [RELAY_ADDRESS] if rtype == "A" else []
    return dns.rcode.REFUSED, []


class QueryStream:
    """A steady stream of lookups through the agent, a name never asked before every SEND_EVERY
    seconds, from one UDP socket; when each was sent and when, and with what, it was answered."""

    def __init__(self):
        self.prefix = uuidlib.uuid4().hex[:8]
        self.sent: dict[int, float] = {}  # query ID → when it was sent
        self.answers: dict[int, tuple[float, int, list[str]]] = {}  # ID → (when, rcode, addresses)
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.settimeout(0.1)
        self._stop = threading.Event()
        self._threads = [threading.Thread(target=self._send, daemon=True),
                         threading.Thread(target=self._receive, daemon=True)]

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for thread in self._threads:
            thread.join(5)
        self._sock.close()

    def _send(self):
        qid = 0
        while not self._stop.is_set():
            qid += 1
            query = dns.message.make_query(f"s{qid}-{self.prefix}.{stack.BENCH_ZONE}", "A")
            query.id = qid
            self.sent[qid] = time.monotonic()
            self._sock.sendto(query.to_wire(), (stack.AGENT_ADDRESS, 53))
            self._stop.wait(SEND_EVERY)

    def _receive(self):
        while not self._stop.is_set():
            try:
                wire = self._sock.recv(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            reply = dns.message.from_wire(wire)
            addresses = sorted(r.address for rrset in reply.answer for r in rrset if hasattr(r, "address"))
            self.answers.setdefault(reply.id, (time.monotonic(), reply.rcode(), addresses))

    def sent_after(self, moment: float) -> list[int]:
        return [qid for qid, at in list(self.sent.items()) if at > moment]

    def answered_after(self, moment: float) -> list[tuple[float, int, int, list[str]]]:
        """Answers to queries sent after `moment`, in the order they came: (when, ID, rcode, addresses)."""
        later = set(self.sent_after(moment))
        return sorted((at, qid, rcode, addresses)
                      for qid, (at, rcode, addresses) in list(self.answers.items()) if qid in later)


@contextlib.contextmanager
def loopback_address(address: str):
    """An address added to lo, a change rtnetlink tells every listener about; removed afterwards."""
    stack.run(["ip", "addr", "add", f"{address}/32", "dev", "lo"])
    try:
        yield time.monotonic()
    finally:
        stack.run(["ip", "addr", "del", f"{address}/32", "dev", "lo"], check=False)


@pytest.fixture
def through_relay(tmp_path, device, front):
    """The relay, a network resolver that names it, and an agent paired as `device` that reaches the
    service through both. Yields a function that starts the agent with test settings."""
    agents = []
    with Relay().start() as relay, TinyResolver(RESOLVER, network_resolver):
        program_data = tmp_path / "ProgramData"
        config = stack.write_agent_config(program_data, device.uuid, device.api_key)
        settings = json.loads(config.read_text())
        settings["bootstrap_resolvers"] = settings["original_dns"] = [RESOLVER]
        config.write_text(json.dumps(settings, indent=2))

        def start(test_settings: str) -> stack.Process:
            env = dict(os.environ, VOREL_TEST_SETTINGS=test_settings) if test_settings else None
            agents.append(stack.start_agent(tmp_path, program_data, env=env))
            return agents[-1]

        try:
            yield relay, start
        finally:
            for agent in agents:
                agent.stop()


@pytest.mark.timeout(60)
@pytest.mark.parametrize("reaction", [True, False], ids=["reaction", "reaction-off"])
def test_queries_on_a_dead_connection_go_again_on_a_fresh_one_after_a_network_change(
        through_relay, control, device, reaction):
    relay, start = through_relay
    agent = start("" if reaction else "network-reaction=off")
    before = control.counters()["doh_by_device"].get(device.uuid, 0)

    with QueryStream() as stream:
        stack.wait_until("answers from the service", lambda: len(stream.answered_after(0)) >= 3, 10)
        assert all((rcode, addresses) == (dns.rcode.NOERROR, [stack.BENCH_ADDRESS])
                   for _, _, rcode, addresses in stream.answered_after(0)), stream.answers
        assert relay.accepted == 1, "one pooled connection, through the relay"
        assert control.counters()["doh_by_device"].get(device.uuid, 0) > before

        log_mark = agent.size()
        assert relay.blackhole() == 1
        cut = time.monotonic()
        stack.wait_until("five queries sent over the dead connection",
                         lambda: len(stream.sent_after(cut)) >= 5, 5)
        # Checked before the change: once it happens the agent may answer them again at any moment.
        assert stream.answered_after(cut) == [], "nothing comes back over the dead connection"
        with loopback_address(NEW_ADDRESS) as changed:
            if reaction:
                # The reaction waits out a burst of events, then dials and handshakes afresh; under
                # the service's 15 s limit, so an answer here still came over DoH.
                first = stack.wait_until("an answer after the change",
                                         lambda: stream.answered_after(cut), 12)[0]
                print(f"\nwith the reaction: answers resumed {first[0] - changed:.2f}s after the change "
                      f"({changed - cut:.2f}s after the cut)")
                waiting = [qid for qid in stream.sent_after(cut) if stream.sent[qid] < changed]
                stack.wait_until("every query that waited to be answered",
                                 lambda: all(qid in stream.answers for qid in waiting), 10)
                agent.wait_for_log(f"{NETWORK_CHANGED}address {NEW_ADDRESS} added on lo", timeout=5)
            else:
                # The DoH time limit (15 s) ends the wait; the answer then comes from the network.
                first = stack.wait_until("an answer after the change",
                                         lambda: stream.answered_after(cut), 25, every=0.1)[0]
                print(f"\nwithout the reaction: the first answer came {first[0] - changed:.2f}s after the "
                      f"change ({changed - cut:.2f}s after the cut)")

    log = agent.text(log_mark)
    answers = stream.answered_after(cut)
    if reaction:
        # Every answer came from the service, over a new connection; none fell back.
        assert all((rcode, addresses) == (dns.rcode.NOERROR, [stack.BENCH_ADDRESS])
                   for _, _, rcode, addresses in answers), answers
        assert relay.accepted >= 2
        assert DOH_FAILED not in log, log
    else:
        assert first[0] - changed > 3, "queries waited on the dead connection"
        assert first[2] == dns.rcode.REFUSED, "answered by the network's resolver, unfiltered"
        assert DOH_FAILED in log, log
        assert NETWORK_CHANGED not in log, log
