"""No lookup waits on a dead path. While a stream of lookups runs (a name never asked before every
100 ms), the path to the service dies in one of three ways: the front stops (SIGSTOP: the kernel
still accepts TCP, nothing speaks TLS or HTTP/2), the service behind the live front stops, or the
service's address is blackholed (nftables in the namespace drops its packets both ways). The agent
notices a stalled exchange, checks the path at once over a new connection and fails open, so each
lookup is answered within 2 s; once the service answers again, filtering resumes within 5 s. A
service that is merely slow (every DoH answer a second late) keeps filtering. Each test prints the
worst wait it measured."""

import contextlib
import json
import os
import signal
import time

import dns.message
import dns.query
import dns.rcode
import pytest

import stack
from clients import kdig
from relay import Relay
from test_network_change import RESOLVER, QueryStream, loopback_address, network_resolver
from tiny_resolver import TinyResolver

EARLY_FAIL_OPEN = "[proxy] Vorel unreachable — FAIL OPEN: a DoH exchange waited "
RESUMED = "[proxy] Vorel reachable again — filtering RESUMED"
FAULT_FOR = 8.0      # how long each fault lasts while the stream runs
SETTLE = 1.0         # the first second of a fault, which the share within 2 s leaves out
WORST_WAIT = 2.0
RESUME_WITHIN = 5.0
NO_ANSWER = 99.0     # the wait counted for a lookup never answered


@contextlib.contextmanager
def blackholed(address: str, port: int):
    """Drops every packet to and from address:port inside the test's own network namespace."""
    table = "vorel_dead_path"
    stack.run(["nft", "add", "table", "inet", table])
    try:
        stack.run(["nft", "add", "chain", "inet", table, "out", "{ type filter hook output priority 0; }"])
        stack.run(["nft", "add", "rule", "inet", table, "out", "ip", "daddr", address, "tcp", "dport", str(port), "drop"])
        stack.run(["nft", "add", "rule", "inet", table, "out", "ip", "saddr", address, "tcp", "sport", str(port), "drop"])
        yield
    finally:
        stack.run(["nft", "delete", "table", "inet", table], check=False)


@contextlib.contextmanager
def stopped(pid: int):
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


@contextlib.contextmanager
def paused_front(front):
    front.pause()
    try:
        yield
    finally:
        front.resume()


def fault(kind: str, front, devservice):
    if kind == "front-silent":
        return paused_front(front)
    if kind == "backend-silent":
        return stopped(devservice.pid)
    return blackholed(stack.FRONT_ADDRESS, 443)


def waits(stream: QueryStream, start: float, end: float) -> list[float]:
    """How long each lookup sent in [start, end) waited for its answer."""
    return [stream.answers[qid][0] - at if qid in stream.answers else NO_ANSWER
            for qid, at in list(stream.sent.items()) if start <= at < end]


def wait_for_line(process, needle: str, since: int, timeout: float) -> float:
    """Seconds until `needle` shows in the log after offset `since`; fails after `timeout`."""
    started = time.monotonic()
    stack.wait_until(f"{needle!r} in the agent's log", lambda: needle in process.text(since), timeout, every=0.05)
    return time.monotonic() - started


@pytest.mark.timeout(60)
@pytest.mark.parametrize("kind", ["front-silent", "backend-silent", "blackholed"])
def test_a_dead_path_fails_open_within_two_seconds_and_recovers_within_five(front, devservice, control, agent, kind):
    with QueryStream() as stream:
        # A history of round trips first: the check's limits come from what the path needed.
        stack.wait_until("answers from the service", lambda: len(stream.answered_after(0)) >= 10, 10)
        mark = agent.process.size()
        with fault(kind, front, devservice):
            cut = time.monotonic()
            time.sleep(FAULT_FOR)
            stack.wait_until("the lookups of the fault answered",
                             lambda: all(w < NO_ANSWER for w in waits(stream, cut, cut + FAULT_FOR - 2)), 5)
            during = waits(stream, cut, cut + FAULT_FOR - 2)
            resumed_from = agent.process.size()
        took = wait_for_line(agent.process, RESUMED, resumed_from, RESUME_WITHIN + 5)

    worst = max(during)
    later = waits(stream, cut + SETTLE, cut + FAULT_FOR - 2)
    share = sum(w <= WORST_WAIT for w in later) / len(later)
    print(f"\n{kind}: worst wait {worst:.2f}s over {len(during)} lookups, {share:.0%} within 2 s after the first "
          f"second; filtering resumed {took:.2f}s after the service answered again")
    log = agent.process.text(mark)
    assert EARLY_FAIL_OPEN in log, log
    assert worst < WORST_WAIT, sorted(during)[-5:]
    assert share >= 0.99
    assert took < RESUME_WITHIN
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN", "filtered again"


@pytest.fixture
def slow_agent(tmp_path, device, control):
    """An agent paired as `device` that meets a service answering every DoH query a second late."""
    control.set_faults(doh_delay_seconds=1)
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    process = stack.start_agent(tmp_path, program_data)
    yield process
    process.stop()
    control.set_faults()


@pytest.mark.timeout(90)
def test_a_slow_service_keeps_filtering(control, device, slow_agent):
    window = 40.0
    mark = slow_agent.size()
    before = control.lookups_of(device.uuid)
    with QueryStream() as stream:
        time.sleep(window)
        sent = list(stream.sent)
        stack.wait_until("every lookup answered", lambda: all(qid in stream.answers for qid in sent), 10)
    answered = [stream.answers[qid] for qid in sent]
    slowest = max(at - stream.sent[qid] for qid, (at, _, _) in zip(sent, answered))
    print(f"\nslow service: {len(sent)} lookups in {window:.0f}s, the slowest answered after {slowest:.2f}s")
    log = slow_agent.text(mark)
    assert all(addresses == [stack.BENCH_ADDRESS] for _, _, addresses in answered)
    assert "FAIL OPEN" not in log, log
    assert "DoH forward failed" not in log, log
    assert control.lookups_of(device.uuid) - before >= len(sent), "every lookup went to the service"


@pytest.mark.timeout(90)
def test_a_slow_service_behind_a_slow_path_keeps_filtering(tmp_path, control, device, front):
    # A second late at the service, and 300 ms of round trip on the path (the relay holds every
    # chunk 150 ms each way). The network's resolver here names the relay as the service and
    # refuses every other name, so an unfiltered answer shows as REFUSED.
    window = 30.0
    control.set_faults(doh_delay_seconds=1)
    try:
        with Relay(delay=0.15).start(), TinyResolver(RESOLVER, network_resolver):
            program_data = tmp_path / "ProgramData"
            config = stack.write_agent_config(program_data, device.uuid, device.api_key)
            settings = json.loads(config.read_text())
            settings["bootstrap_resolvers"] = settings["original_dns"] = [RESOLVER]
            config.write_text(json.dumps(settings, indent=2))
            agent = stack.start_agent(tmp_path, program_data)
            try:
                mark = agent.size()
                with QueryStream() as stream:
                    time.sleep(window)
                    sent = list(stream.sent)
                    stack.wait_until("every lookup answered", lambda: all(qid in stream.answers for qid in sent), 20)
                log = agent.text(mark)
            finally:
                agent.stop()
    finally:
        control.set_faults()
    answered = [stream.answers[qid] for qid in sent]
    slowest = max(stream.answers[qid][0] - stream.sent[qid] for qid in sent)
    print(f"\nslow service behind a 300 ms path: {len(sent)} lookups in {window:.0f}s, the slowest answered "
          f"after {slowest:.2f}s")
    assert all((rcode, addresses) == (dns.rcode.NOERROR, [stack.BENCH_ADDRESS]) for _, rcode, addresses in answered), \
        [a for a in answered if a[1] != dns.rcode.NOERROR][:5]
    assert "FAIL OPEN" not in log, log
    assert "DoH forward failed" not in log, log


@pytest.mark.timeout(60)
def test_a_captive_portal_after_a_network_change(control, agent):
    # Warm: the path's history is a fast one.
    for i in range(6):
        assert kdig(stack.AGENT_ADDRESS, f"warm-{i}.{stack.BENCH_ZONE}", "A").values("A") == [stack.BENCH_ADDRESS]
    mark = agent.process.size()
    with blackholed(stack.FRONT_ADDRESS, 443), loopback_address("192.0.2.78"):
        # The portal's own page, which only the network's resolver knows how to answer.
        started = time.monotonic()
        answer = dns.query.udp(dns.message.make_query("www.example.com", "AAAA"), stack.AGENT_ADDRESS, timeout=5)
        portal = time.monotonic() - started
        assert answer.rcode() == dns.rcode.NOERROR
        assert [r.address for rrset in answer.answer for r in rrset] == ["2001:db8::10"]
        resumed_from = agent.process.size()
    took = wait_for_line(agent.process, RESUMED, resumed_from, RESUME_WITHIN + 5)
    print(f"\ncaptive portal: its name answered after {portal:.2f}s; filtering resumed {took:.2f}s after the "
          "service became reachable")
    assert portal < WORST_WAIT
    assert took < RESUME_WITHIN
    assert EARLY_FAIL_OPEN in agent.process.text(mark)
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"
