"""Soak: a paired voreld (the release build, production intervals) under mixed load for a long
time, with a DoH outage every minute. Runs inside the private namespace of `tests/e2e/run --stack`
(see bench/run_soak).

Load, all of it for the whole run: dnsperf over UDP to 127.0.0.1 and to [::1] and over TCP to
127.0.0.1, each asking cached names, new names (misses), bypassed LAN and reverse names and a
blocked name. Each minute, from its 30th second, the service's DoH fails for 15 or 20 seconds,
in turn stalling past the agent's DoH limit, answering 503, closing connections unanswered and
resetting answers half way. The stall comes first: the queries waiting through it set the agent's
resident peak (those in flight hold curl handles, the engine's capped queue small records), which
the first minute's peak therefore holds. Later minutes are held to that peak, not to a sample taken
after it: the agent gives the heap an outage left behind back a health interval after its last
failed exchange, so memory between outages sits below the peaks that the outages reach.

Every 10 seconds the agent's VmRSS, VmHWM and open descriptors are sampled and printed at the end
as a curve. Fails when dnsperf lost a query (its timeout, 25 s, covers a stalled DoH exchange's 15 s
and the bootstrap answer after it: the agent answers every query within its own limits; a lost
query is shown with when it was sent, and the UDP datagrams the kernel dropped at the agent's
listeners are counted), when memory after the first minute rose above the first minute's peak by
more than 10 % (at least 2 MB), when descriptors grew, or when the agent died or did not stop cleanly.

  bench/run_soak [seconds]    600 by default; SOAK_RATE (1000 queries/s over the three runs)
"""

from __future__ import annotations

import itertools
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

from agent import paired_agent
from load import Dnsperf, Sampler, let_clients_use_ipv6, mixed_names, set_outage, udp_drops

import stack
from clients import Control

SECONDS = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("SOAK_SECONDS", "600"))
RATE = int(os.environ.get("SOAK_RATE", "1000"))
SAMPLE_EVERY = 10.0
WARM_UP = 60.0  # the cache fills (8,192 answers) and the pools open in the first minute
OUTAGE_AT = 30.0  # seconds into each minute
OUTAGE_LENGTHS = (15.0, 20.0)
OUTAGE_KINDS = ("stall", "503", "closed", "reset")
RSS_MARGIN = 0.10
RSS_MARGIN_MIN_KB = 2048
# Idle pooled connections to the service the agent may keep after the load (its pool's limit),
# beyond the one it holds when idle.
FD_SLACK = 3
# How long the agent may take, once the load has ended, to write its last answers and close the
# load's connections.
SETTLE_TIMEOUT = 30.0


class Outages:
    """The outage of each minute, on a thread of its own; `log` holds (start, end, kind)."""

    def __init__(self, control: Control, started: float, seconds: float):
        self.control = control
        self.started = started
        self.seconds = seconds
        self.log: list[tuple[float, float, str]] = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, name="outages", daemon=True)
        self.thread.start()

    def _wait_until(self, at: float) -> bool:
        return self.stop.wait(max(0.0, self.started + at - time.monotonic()))

    def _run(self) -> None:
        for minute in itertools.count():
            begin = minute * 60 + OUTAGE_AT
            length = OUTAGE_LENGTHS[minute % len(OUTAGE_LENGTHS)]
            kind = OUTAGE_KINDS[minute % len(OUTAGE_KINDS)]
            if begin + length > self.seconds - 5 or self._wait_until(begin):
                return
            set_outage(self.control, kind)
            self._wait_until(begin + length)
            set_outage(self.control, "")
            self.log.append((begin, begin + length, kind))

    def join(self) -> None:
        self.stop.set()
        self.thread.join(30)
        set_outage(self.control, "")


def settle(sampler: Sampler, fds: int) -> tuple[float, int, int, int]:
    """A sample once the agent holds at most `fds` descriptors, or the last one tried when
    SETTLE_TIMEOUT passes first (the descriptor check then reports it)."""
    deadline = time.monotonic() + SETTLE_TIMEOUT
    while True:
        sample = sampler.sample()
        if sample[2] <= fds or time.monotonic() >= deadline:
            return sample
        time.sleep(0.5)


def main() -> int:
    folder = Path(os.environ.get("VOREL_STACK") or tempfile.mkdtemp(prefix="vorel-soak-"))
    let_clients_use_ipv6()
    control = Control()
    # Each run its own new names, enough that none repeats within the run.
    shares = {"UDP 127.0.0.1": 6, "UDP [::1]": 2, "TCP 127.0.0.1": 2}
    names = {label: mixed_names(folder / f"names-{i}.txt", RATE * share // 10 * SECONDS + 1000, f"s{i}-")
             for i, (label, share) in enumerate(shares.items())}
    failures = []
    with paired_agent(control, folder, "soak", "soak-desktop", laptop=True) as agent:
        try:
            sampler = Sampler(agent.pid, SAMPLE_EVERY)
            idle_fds = sampler.samples[0][2] if sampler.samples else len(os.listdir(f"/proc/{agent.pid}/fd"))
            started = time.monotonic()
            # Niced: the load generator yields to the agent on two cores. The in-flight limits keep
            # a stalled minute bounded on the generator's side too.
            load = [Dnsperf(label, names[label], SECONDS, RATE * share // 10, timeout=25, nice=10,
                            server="::1" if "::1" in label else stack.AGENT_ADDRESS,
                            mode="tcp" if label.startswith("TCP") else "udp",
                            in_flight=300 if label.startswith("UDP") else 100)
                    for label, share in shares.items()]
            outages = Outages(control, started, SECONDS)
            results = [run.result() for run in load]
            outages.join()
            drops = udp_drops()
            alive = agent.process.alive()
            if alive:
                settled = settle(sampler, idle_fds + FD_SLACK)
            sampler.stop()
        finally:
            status = agent.process.stop()

    print(f"\nsoak: voreld ({stack.voreld_binary()}) for {SECONDS}s at {RATE} queries/s, a DoH outage each minute")
    for r in results:
        print(f"  {r.line()}")
    sent = sum(r.sent for r in results)
    lost = sum(r.lost for r in results)
    print(f"  all: sent {sent}, lost {lost}, {sum(r.qps for r in results):.0f} queries/s")
    print(f"  UDP datagrams dropped for a full receive buffer: {drops['agent']} at the agent's listeners, "
          f"{drops['all']} in all")
    print("  outages (s from the start of the load): " +
          ", ".join(f"{a:.0f}-{b:.0f} {kind}" for a, b, kind in outages.log))
    print("\n  time(s)  VmRSS(MB)  VmHWM(MB)  fds")
    offset = sampler.samples[0][0] if sampler.samples else 0
    for t, rss, fds, hwm in sampler.samples:
        print(f"  {t - offset:7.0f}  {rss / 1024:9.1f}  {hwm / 1024:9.1f}  {fds:3d}")
    samples = [(t - offset, rss, fds) for t, rss, fds, _ in sampler.samples]

    if lost:
        failures.append(f"dnsperf lost {lost} queries")
    if not alive:
        failures.append("voreld died during the soak")
    if status != 0:
        failures.append(f"voreld exited with status {status}")
    first_minute = [s for s in samples if s[0] < WARM_UP]
    after_warm_up = [s for s in samples if s[0] >= WARM_UP]
    if first_minute and after_warm_up and alive:
        base_t, base_rss, _ = max(first_minute, key=lambda s: s[1])
        limit = base_rss + max(RSS_MARGIN * base_rss, RSS_MARGIN_MIN_KB)
        peak_t, peak_rss, _ = max(after_warm_up, key=lambda s: s[1])
        print(f"\n  VmRSS peak in the first minute {base_rss / 1024:.1f} MB at {base_t:.0f}s, highest after it "
              f"{peak_rss / 1024:.1f} MB at {peak_t:.0f}s (limit {limit / 1024:.1f} MB)")
        if peak_rss > limit:
            failures.append(f"memory grew after the first minute: {base_rss / 1024:.1f} MB at {base_t:.0f}s, "
                            f"{peak_rss / 1024:.1f} MB at {peak_t:.0f}s")
        # Medians: a sample can fall on the moment an outage's connections are being replaced.
        under_load = [s for s in samples if s[0] <= SECONDS]
        first_minutes = statistics.median_low(s[2] for s in under_load if s[0] < 2 * WARM_UP)
        last_minute = statistics.median_low(s[2] for s in under_load if s[0] >= SECONDS - WARM_UP)
        print(f"  descriptors: {idle_fds} idle before the load; under load {first_minutes} (median, first two "
              f"minutes), {last_minute} (median, last minute); {settled[2]} once the load ended")
        if last_minute > first_minutes + FD_SLACK or settled[2] > idle_fds + FD_SLACK:
            failures.append(f"descriptors grew: {idle_fds} idle before, {first_minutes} early under load, "
                            f"{last_minute} late under load, {settled[2]} after")
    print("\n" + ("\n".join(f"FAIL: {f}" for f in failures) if failures else "soak passed"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
