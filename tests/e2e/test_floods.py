"""Floods from the computer itself: at the agent's DNS port, garbage datagrams as fast as one
process sends them and a thousand TCP connections that never finish a query; at its status port,
ten thousand connections at once that never finish a request. A real client keeps resolving
meanwhile, nothing the flood sends changes the agent's state, the log does not grow with it, and
the agent's memory stays bounded. Each flood is bounded in count and in time."""

import random
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

import dns.exception
import dns.message
import dns.query
import dns.rcode
import pytest

import stack
from clients import kdig, local_api
from test_local_api import resident_kib

STATE_KEYS = ("paired", "protected", "paused", "fail_open", "dns_drifted")
# Unbounded growth is what is caught, not a figure: a flood that leaked per datagram or per
# connection would pass this many times over.
RSS_BOUND_KIB = 20 * 1024


def garbage(rng: random.Random) -> bytes:
    """One datagram no client would send: noise, answers posing as queries, questions cut short,
    absurd counts, compression loops."""
    kind = rng.randrange(6)
    qid = rng.getrandbits(16)
    if kind == 0:
        return rng.randbytes(rng.randrange(0, 600))
    if kind == 1:  # an answer (QR set), as a reflection attack would bounce back
        return struct.pack(">HHHHHH", qid, 0x8180, 1, 1, 0, 0) + rng.randbytes(rng.randrange(0, 64))
    if kind == 2:  # a question cut off in its name
        return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + b"\x3fabc"
    if kind == 3:  # counts that promise thousands of records
        return struct.pack(">HHHHHH", qid, 0x0100, 0xffff, 0xffff, 0xffff, 0xffff) + rng.randbytes(32)
    if kind == 4:  # a name that points at itself
        return struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + b"\xc0\x0c\x00\x01\x00\x01"
    return rng.randbytes(rng.randrange(1, 12))  # shorter than a header


# The flood runs in a process of its own so that it competes with the agent as another program
# would, while this one plays the person's lookups.
UDP_FLOOD = r"""
import socket, sys, time
datagrams, limit, seconds = eval(sys.stdin.read()), int(sys.argv[1]), float(sys.argv[2])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
sent, deadline = 0, time.monotonic() + seconds
while sent < limit and time.monotonic() < deadline:
    try:
        s.sendto(datagrams[sent % len(datagrams)], ("127.0.0.1", 53))
        sent += 1
    except BlockingIOError:
        time.sleep(0.0005)
print(sent)
"""


@dataclass
class Lookups:
    """A person's lookups through the agent while something else goes on: every one must be
    answered correctly (a dropped datagram is retried, as a stub resolver does)."""

    answered: int = 0
    retried: int = 0
    failures: list = field(default_factory=list)
    stop: threading.Event = field(default_factory=threading.Event)

    def run(self) -> None:
        i = 0
        while not self.stop.is_set():
            name, want = ("www.example.com", "203.0.113.10") if i % 2 else (f"flood-{i}.example.com", None)
            self.ask(name, want)
            i += 1

    def ask(self, name: str, want: str | None) -> None:
        query = dns.message.make_query(name, "A")
        for attempt in range(4):
            try:
                answer = dns.query.udp(query, stack.AGENT_ADDRESS, timeout=2)
            except dns.exception.Timeout:
                self.retried += 1
                continue
            got = [r.address for rrset in answer.answer for r in rrset]
            if (want is None and answer.rcode() == dns.rcode.NXDOMAIN) or got == [want]:
                self.answered += 1
            else:
                self.failures.append(f"{name}: {answer}")
            return
        self.failures.append(f"{name}: no answer in 4 tries")


def state() -> dict:
    code, record = local_api("GET", "/status.json")
    assert code == 200, record
    return {k: record[k] for k in STATE_KEYS}


@pytest.mark.timeout(60)
def test_a_garbage_flood_at_the_dns_port_changes_nothing(agent):
    pid = agent.process.pid
    before, rss_before, log_before = state(), resident_kib(pid), agent.process.size()
    rng = random.Random(53)
    datagrams = [garbage(rng) for _ in range(512)]
    lookups = Lookups()
    person = threading.Thread(target=lookups.run)
    flood = subprocess.Popen([sys.executable, "-c", UDP_FLOOD, "200000", "10"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    person.start()
    try:
        sent = int(flood.communicate(repr(datagrams), timeout=30)[0])
        rss_peak = resident_kib(pid)
    finally:
        flood.kill()
        lookups.stop.set()
        person.join(15)

    grown = agent.process.text(log_before)
    print(f"\n{sent} garbage datagrams: {lookups.answered} lookups answered meanwhile ({lookups.retried} "
          f"retried), VmRSS {rss_before} -> {rss_peak} KiB, log +{len(grown)} bytes")
    assert sent >= 10000, "the flood hardly ran"
    assert not lookups.failures, lookups.failures[:5]
    assert lookups.answered >= 10
    assert state() == before
    assert len(grown.splitlines()) < 10, grown[-2000:]
    assert rss_peak - rss_before < RSS_BOUND_KIB
    assert kdig(stack.AGENT_ADDRESS, "www.example.com", "A", "+tcp").values("A") == ["203.0.113.10"]


def agent_connections_on_53(pid: int | None = None) -> int:
    """Established TCP connections whose local end is the agent's port 53; with `pid`, only those the
    agent has accepted. The kernel completes connections before the agent accepts them, so without
    it the count includes those still waiting in the listener's backlog."""
    out = stack.run(["ss", "-Htnp", "state", "established", "src", f"{stack.AGENT_ADDRESS}:53"]).stdout
    lines = [line for line in out.splitlines() if line.strip()]
    if pid is not None:
        lines = [line for line in lines if f"pid={pid}," in line]
    return len(lines)


TCP_CONNECTIONS = 1000


def connected(s: socket.socket) -> bool:
    """Whether a non-blocking connect has finished (SO_ERROR is 0 while it is still under way too)."""
    try:
        s.getpeername()
        return True
    except OSError:
        return False


@pytest.mark.timeout(60)
def test_a_thousand_tcp_connections_that_never_finish_a_query_are_shed(agent):
    # Half say nothing, half start a message and never finish it. The agent serves a bounded number
    # at once, closes the rest, and closes the held ones itself once their time is up, so that TCP
    # lookups work again while the flood's sockets are all still open at its end.
    pid = agent.process.pid
    before, rss_before, log_before = state(), resident_kib(pid), agent.process.size()
    held = []
    try:
        for i in range(TCP_CONNECTIONS):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((stack.AGENT_ADDRESS, 53))
            held.append(s)
        stack.wait_until("every connection made", lambda: all(connected(s) for s in held), 10)
        for i, s in enumerate(held):
            if i % 2:
                try:
                    s.send(b"\x00\x40\x12\x34")  # 64 bytes announced, 2 sent
                except OSError:
                    pass  # already shed by the agent
        peak_connections, peak_rss = 0, rss_before
        lookups = Lookups()
        for _ in range(10):
            lookups.ask("www.example.com", "203.0.113.10")
            peak_connections = max(peak_connections, agent_connections_on_53(pid))
            peak_rss = max(peak_rss, resident_kib(pid))
        stack.wait_until("the agent shedding every connection that never finished a query",
                         lambda: agent_connections_on_53() == 0, 20, every=0.5)
        over_tcp = kdig(stack.AGENT_ADDRESS, "www.example.com", "A", "+tcp")
    finally:
        for s in held:
            s.close()

    print(f"\n{TCP_CONNECTIONS} stalled TCP connections: at most {peak_connections} held by the agent, "
          f"VmRSS {rss_before} -> {peak_rss} KiB")
    assert not lookups.failures, lookups.failures
    # 256 per listener, and for a moment one more that is being closed as it is accepted.
    assert 0 < peak_connections <= 256 + 2, peak_connections
    assert over_tcp.values("A") == ["203.0.113.10"], over_tcp.output
    assert state() == before
    assert peak_rss - rss_before < RSS_BOUND_KIB
    assert len(agent.process.text(log_before).splitlines()) < 10


STATUS_CONNECTIONS = 10_000
STATUS_FLOOD_SECONDS = 12.0
# What the agent keeps open on its status port at most: its limit, and one more it has accepted
# and holds unstarted while the one idle the longest is being closed to make room.
STATUS_HELD_AT_MOST = 64 + 1

# Opens every connection at once without waiting for any, sends each the start of a request whose
# header never ends as soon as it is connected, and keeps every socket open until its time is up.
STATUS_FLOOD = r"""
import resource, selectors, socket, sys, time
count, seconds, port = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 64)), hard))
start = f"GET /status.json HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nX-Pad: ".encode() + b"a" * 4000
deadline = time.monotonic() + seconds
selector, held = selectors.DefaultSelector(), []
for _ in range(count):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", port))
    selector.register(s, selectors.EVENT_WRITE)
    held.append(s)
sent = refused = 0
while selector.get_map() and time.monotonic() < deadline:
    for key, _ in selector.select(timeout=0.1):
        selector.unregister(key.fileobj)
        try:
            key.fileobj.send(start)
            sent += 1
        except OSError:
            refused += 1
print(sent, refused, flush=True)
time.sleep(max(0.0, deadline - time.monotonic()))
"""


def status_connections_held(pid: int) -> int:
    """The agent's own connections on its status port (not those still in the listener's queue)."""
    out = stack.run(["ss", "-Htnp", "state", "established", "src", f"{stack.AGENT_ADDRESS}:{stack.LOCAL_API_PORT}"]).stdout
    return sum(1 for line in out.splitlines() if f"pid={pid}," in line)


@pytest.mark.timeout(90)
def test_ten_thousand_connections_to_the_status_port_leave_the_agent_answering(agent):
    # Every connection sends the start of a request and never its end. The agent keeps a bounded
    # number open, closing the one idle the longest for each new one, so that the status record and
    # lookups are answered all through the flood and its memory stays where it was.
    pid = agent.process.pid
    before, rss_before, log_before = state(), resident_kib(pid), agent.process.size()
    flood = subprocess.Popen([sys.executable, "-c", STATUS_FLOOD, str(STATUS_CONNECTIONS), str(STATUS_FLOOD_SECONDS),
                              str(stack.LOCAL_API_PORT)], stdout=subprocess.PIPE, text=True)
    lookups = Lookups()
    peak_held, peak_rss, slowest, reads = 0, rss_before, 0.0, 0
    try:
        ends = time.monotonic() + STATUS_FLOOD_SECONDS - 2
        while time.monotonic() < ends:
            began = time.monotonic()
            assert state() == before
            slowest, reads = max(slowest, time.monotonic() - began), reads + 1
            lookups.ask("www.example.com", "203.0.113.10")
            peak_held = max(peak_held, status_connections_held(pid))
            peak_rss = max(peak_rss, resident_kib(pid))
        sent, refused = map(int, flood.communicate(timeout=30)[0].split())
    finally:
        flood.kill()
        flood.wait()

    print(f"\n{STATUS_CONNECTIONS} connections to the status port ({sent} sent a partial request, {refused} "
          f"closed before): at most {peak_held} held by the agent, {reads} status reads (slowest "
          f"{slowest:.2f}s) and {lookups.answered} lookups answered meanwhile, VmRSS {rss_before} -> {peak_rss} KiB")
    assert sent + refused >= STATUS_CONNECTIONS * 0.9, "most connections never got through"
    assert 0 < peak_held <= STATUS_HELD_AT_MOST, peak_held
    assert not lookups.failures, lookups.failures[:5]
    assert reads >= 5 and lookups.answered >= 5
    assert peak_rss - rss_before < RSS_BOUND_KIB
    assert state() == before
    assert kdig(stack.AGENT_ADDRESS, "www.example.com", "A", "+tcp").values("A") == ["203.0.113.10"]
    assert len(agent.process.text(log_before).splitlines()) < 10
