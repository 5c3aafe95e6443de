"""Pieces shared by the long-running load scripts (bench/tsan_load.py, bench/soak.py), which run
inside the private namespace of `tests/e2e/run --stack`: the mixed query list, dnsperf runs read
back as numbers, DoH outages set at the devservice, and the agent's memory and descriptors."""

from __future__ import annotations

import collections
import os
import re
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import agent  # noqa: F401  (first: it puts tests/e2e on the import path)
import stack
from clients import Control

# Names the service answers and the agent keeps: a few hundred, asked over and over.
CACHED = [f"c{i}.{stack.BENCH_ZONE} A" for i in range(200)] + ["www.example.com A", "www.example.com AAAA"]
# Names the agent sends to the network's resolver itself, never to the service.
BYPASSED = ["printer.lan A", "nas.home.arpa A", "20.1.168.192.in-addr.arpa PTR"]


def mixed_names(path: Path, lines: int, prefix: str) -> Path:
    """A query list in dnsperf's format: of every ten queries, five for names already cached,
    three for a name never asked before (a miss: one DoH exchange each, until the list repeats),
    one for a bypassed name and one for a name the service blocks."""
    out = []
    for i in range(lines):
        slot = i % 10
        if slot < 5:
            out.append(CACHED[(i * 7) % len(CACHED)])
        elif slot < 8:
            out.append(f"{prefix}{i}.{stack.BENCH_ZONE} A")
        elif slot == 8:
            out.append(BYPASSED[(i // 10) % len(BYPASSED)])
        else:
            out.append("ads.blocked.example A")
    path.write_text("\n".join(out) + "\n")
    return path


def let_clients_use_ipv6() -> None:
    """dnsperf looks its server up with AI_ADDRCONFIG, which counts loopback addresses as none:
    beside the namespace's 192.0.2.53 an IPv4 address is configured but no IPv6 one, so "::1" is
    refused ("invalid server address"). A documentation address on lo, in the namespace only,
    makes IPv6 configured."""
    if not stack.in_namespace():
        raise RuntimeError("run inside the namespace: tests/e2e/run --stack")
    if " 2001:db8::1/" not in stack.run(["ip", "-o", "addr", "show", "dev", "lo"]).stdout:
        stack.run(["ip", "addr", "add", "2001:db8::1/128", "dev", "lo"])


@dataclass
class DnsperfResult:
    label: str
    sent: int
    completed: int
    lost: int
    qps: float
    output: str
    lost_at: list[float]

    def line(self) -> str:
        text = f"{self.label}: sent {self.sent}, completed {self.completed}, lost {self.lost}, {self.qps:.0f} queries/s"
        if self.lost_at:
            # When the lost queries were sent, in seconds since the start, to the second.
            seconds = collections.Counter(int(t) for t in self.lost_at)
            text += " (lost when sent at " + ", ".join(f"{t}s: {n}" for t, n in sorted(seconds.items())) + ")"
        return text


class Dnsperf:
    """One dnsperf run in the background, bounded by its own time limit (and ours)."""

    def __init__(self, label: str, names: Path, seconds: int, rate: int, *, server: str = stack.AGENT_ADDRESS,
                 mode: str = "udp", timeout: int = 5, in_flight: int = 100, nice: int = 0):
        self.label = label
        self.seconds = seconds
        self.query_timeout = timeout
        # -b: 4 MiB socket buffers (the most the kernel allows here), so that a burst of answers
        # (a stalled minute's backlog answered at once) is not dropped at the generator's socket.
        argv = ["dnsperf", "-b", "4096", "-m", mode, "-s", server, "-d", str(names), "-l", str(seconds), "-Q", str(rate),
                "-t", str(timeout), "-q", str(in_flight), "-c", "4" if mode == "tcp" else "1"]
        if nice:
            argv = ["nice", "-n", str(nice), *argv]
        # -v: a line per answer, and one per query given up on, read as they come so that each
        # loss has a time (seconds since the start).
        self.process = subprocess.Popen([*argv, "-v"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        self.started = time.monotonic()
        self.timeout = seconds + timeout + 30
        self.lost_at: list[float] = []
        self._summary: list[str] = []
        self._reader = threading.Thread(target=self._read, name=f"dnsperf {label}", daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self.process.stdout:
            if line.startswith("> T "):
                # A query given up on, `timeout` seconds after it was sent.
                self.lost_at.append(time.monotonic() - self.started - self.query_timeout)
            elif not line.startswith("> "):
                self._summary.append(line)

    def result(self) -> DnsperfResult:
        try:
            self.process.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RuntimeError(f"{self.label}: dnsperf did not end in {self.timeout}s")
        self._reader.join(30)
        output = "".join(self._summary)

        def number(label: str, kind=int):
            match = re.search(rf"{label}:\s+([\d.]+)", output)
            if not match:
                raise RuntimeError(f"{self.label}: no '{label}' in dnsperf's output:\n{output}")
            return kind(match.group(1))

        return DnsperfResult(self.label, number("Queries sent"), number("Queries completed"),
                             number("Queries lost"), number("Queries per second", float), output, self.lost_at)


def set_outage(control: Control, kind: str, stall: float = 20) -> None:
    """A DoH outage of one kind at the service, or none ("")."""
    faults = {
        "": {},
        # The service answers every DoH request with an error: the agent's own fallback per query,
        # then fail-open once the health checks see it.
        "503": {"doh_status": 503},
        # Every /v1/ request's connection is closed unanswered: new connections over and over.
        "closed": {"close_connections": True},
        # Every /v1/ answer is cut off by a reset.
        "reset": {"reset_mid_answer": True},
        # Every /v1/ request waits this long first: a silent service, until the DoH limit.
        "stall": {"stall_seconds": stall},
    }[kind]
    control.set_faults(**faults)


def udp_drops() -> dict[str, int]:
    """Datagrams the kernel dropped in this namespace for a full receive buffer: at the agent's
    own listeners (port 53 on 127.0.0.1 and ::1), and anywhere (dnsperf's sockets included)."""
    out = {"agent": 0, "all": 0}
    for table, listener in (("udp", "0100007F:0035"), ("udp6", "00000000000000000000000001000000:0035")):
        for line in Path(f"/proc/net/{table}").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[1] == listener:
                out["agent"] += int(fields[-1])
    snmp = Path("/proc/net/snmp").read_text().splitlines()
    udp = [line.split()[1:] for line in snmp if line.startswith("Udp:")]
    out["all"] += int(dict(zip(udp[0], udp[1]))["RcvbufErrors"])
    for line in Path("/proc/net/snmp6").read_text().splitlines():
        if line.startswith("Udp6RcvbufErrors"):
            out["all"] += int(line.split()[1])
    return out


class Sampler:
    """The agent's resident memory (VmRSS and its peak so far, VmHWM, kB) and open descriptors,
    every `every` seconds, on a thread of its own until `stop()`."""

    def __init__(self, pid: int, every: float):
        self.pid = pid
        self.every = every
        self.samples: list[tuple[float, int, int, int]] = []  # (seconds since start, VmRSS kB, fds, VmHWM kB)
        self._stop = threading.Event()
        self._start = time.monotonic()
        self._thread = threading.Thread(target=self._run, name="sampler", daemon=True)
        self._thread.start()

    def sample(self) -> tuple[float, int, int, int]:
        status = Path(f"/proc/{self.pid}/status").read_text()
        rss = int(re.search(r"^VmRSS:\s+(\d+) kB", status, re.M).group(1))
        hwm = int(re.search(r"^VmHWM:\s+(\d+) kB", status, re.M).group(1))
        fds = len(os.listdir(f"/proc/{self.pid}/fd"))
        return time.monotonic() - self._start, rss, fds, hwm

    def _run(self) -> None:
        while True:
            try:
                self.samples.append(self.sample())
            except (OSError, AttributeError):
                return  # the agent is gone; the caller sees that itself
            if self._stop.wait(self.every):
                return

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(self.every + 5)
