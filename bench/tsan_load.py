"""The ThreadSanitizer build of voreld under load while everything that changes its state happens
at once: dnsperf over UDP (127.0.0.1 and [::1]) and TCP with cached, new, bypassed and blocked
names, while other threads pause and resume (timed and untimed) and reconnect through the local
API, drop the device and pair the agent again with a fresh code, and cut DoH at the service every
few seconds. Runs inside the private namespace of `tests/e2e/run --stack` (see bench/run_tsan_load);
fails when ThreadSanitizer wrote any report, the agent died or did not stop cleanly, or a pairing
failed while the service was up (one that an outage of the script's own cut short is tried again).

  TSAN_LOAD_SECONDS (60), TSAN_LOAD_RATE (1500 queries/s over the three dnsperf runs)
"""

from __future__ import annotations

import collections
import itertools
import json
import os
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

from agent import paired_agent
from load import Dnsperf, let_clients_use_ipv6, mixed_names, set_outage

import stack
from clients import Control, local_api

SECONDS = int(os.environ.get("TSAN_LOAD_SECONDS", "60"))
RATE = int(os.environ.get("TSAN_LOAD_RATE", "1500"))
OUTAGE_EVERY = 6.0
OUTAGE_LENGTH = 3.0
# Every health check and drift check a second or two apart instead of 15 and 60: many more
# turns of the loops that race the queries and the local API.
TEST_SETTINGS = "health-every=1s drift-every=2s"
# A request that met an outage this script set may still fail this long after the outage ended:
# a stalled exchange is answered late, a closed connection is noticed on the next request.
CUT_TAIL = 3.0
# Pairing again is tried this many times in all when outages of our own cut it short.
PAIR_ATTEMPTS = 6


class Chaos:
    """Threads that change the agent's state until `stop`, counting what each action got back.

    The script keeps its own record of the device the agent is paired with (`paired_uuid`) and of
    the outages it set (`cuts`), so that a pairing the script itself cut short is tried again once
    the service is back, and every later round drops and changes the device that is really paired.
    A pairing that fails with no outage of ours anywhere near it is the agent's failure: an error."""

    def __init__(self, control: Control, program_data: Path, paired_uuid: str):
        self.control = control
        self.config = program_data / "Vorel" / "voreld.json"
        self.paired_uuid = paired_uuid
        self.stop = threading.Event()
        self.counts: collections.Counter[str] = collections.Counter()
        self.errors: list[str] = []
        self._lock = threading.Lock()
        self.cuts: list[list[float]] = []  # [start, end]; end is infinite while the outage lasts
        self._service_up = threading.Event()
        self._service_up.set()
        self._threads = [threading.Thread(target=self._guard(f), name=f.__name__, daemon=True)
                         for f in (self.pauses, self.pairings, self.outages)]

    def start(self) -> "Chaos":
        for t in self._threads:
            t.start()
        return self

    def join(self) -> None:
        self.stop.set()
        for t in self._threads:
            t.join(90)

    def note(self, what: str) -> None:
        with self._lock:
            self.counts[what] += 1

    def error(self, what: str) -> None:
        with self._lock:
            self.errors.append(what)

    def _guard(self, body):
        def run():
            try:
                body()
            except Exception as e:  # a broken thread is reported, the run goes on
                self.error(f"{body.__name__}: {e!r}")
        return run

    def _cut_during(self, start: float, end: float) -> bool:
        """Whether an outage this script set overlapped [start, end], its tail included."""
        with self._lock:
            return any(a <= end and start <= b + CUT_TAIL for a, b in self.cuts)

    def pauses(self) -> None:
        """Pause (untimed or 15 minutes), resume, and now and then repair (the Reconnect button), a second apart."""
        for n in itertools.count():
            if self.stop.wait(random.uniform(0.3, 1.2)):
                return
            body = {} if n % 2 else {"minutes": 15}
            status, _ = local_api("POST", "/pause", body)
            self.note(f"pause {'untimed or last length' if not body else '15 min'}: HTTP {status}")
            if self.stop.wait(random.uniform(0.3, 1.2)):
                return
            status, _ = local_api("POST", "/resume")
            self.note(f"resume: HTTP {status}")
            if n % 5 == 4:
                status, _ = local_api("POST", "/repair")
                self.note(f"repair (Reconnect): HTTP {status}")

    def pairings(self) -> None:
        """Drop the device at the service, wait for the agent to see it, pair again with a new code.

        Nothing else reads the status record: its blocked count, which is how the agent learns of
        the drop, is asked at most once a minute, and the first read after a pairing asks at once.
        """
        for n in itertools.count(1):
            if self.stop.wait(2):
                return
            uuid = self.paired_uuid
            if n % 2 == 0:
                # Timed pauses refused from here on: the next timed pause gets 403, later ones are untimed.
                self.control.call("POST", f"/devices/{uuid}/timed-pause", {"enabled": False})
            self.control.call("POST", f"/devices/{uuid}/drop")
            deadline = time.monotonic() + 75
            while not local_api("GET", "/status.json")[1].get("disowned"):
                if self.stop.wait(0.5):
                    return
                if time.monotonic() > deadline:
                    self.note("pair: the drop not seen in 75 s")
                    break
            if not self._pair_again(n, uuid):
                return

    def _pair_again(self, n: int, dropped: str) -> bool:
        """Pairs the agent again after `dropped` was dropped, trying again after an outage of our
        own; false when the run is stopping or the pairing failed for good (an error)."""
        for attempt in range(1, PAIR_ATTEMPTS + 1):
            if not self._service_up.wait(OUTAGE_LENGTH + 30):
                self.error(f"pair again {n}: the service not back {OUTAGE_LENGTH + 30:g}s into an outage")
                return False
            if self.stop.is_set():
                return False
            began = time.monotonic()
            # A redeem whose answer an outage cut may have used its code and added a device: each
            # attempt a new code, from an account that has room for all of them.
            code = self.control.mint_code(f"tsan-{n}", device_limit=PAIR_ATTEMPTS)
            status, body = local_api("POST", "/pair", {"code": code, "server": ""})
            reason = "" if status == 200 else " " + (body.get("error") if isinstance(body, dict) else repr(body))
            if status == 200:
                self.note("pair again: HTTP 200")
                now = json.loads(self.config.read_text())["uuid"]
                if now == dropped:
                    self.error(f"pair again {n}: HTTP 200, but voreld.json still holds the dropped {dropped}")
                    return False
                self.paired_uuid = now
                return True
            if not self._cut_during(began, time.monotonic()):
                self.note(f"pair again: HTTP {status}{reason}")
                self.error(f"pair again {n}: HTTP {status}{reason} with the service up (attempt {attempt})")
                return False
            self.note(f"pair again: HTTP {status}{reason} in an outage of ours, tried again")
        self.error(f"pair again {n}: cut short by our outages {PAIR_ATTEMPTS} times")
        return False

    def outages(self) -> None:
        """A DoH outage of another kind every few seconds, a few seconds long."""
        for kind in itertools.cycle(["503", "closed", "reset", "stall"]):
            if self.stop.wait(OUTAGE_EVERY - OUTAGE_LENGTH):
                return
            # Recorded before the service is cut and closed after it is back: the record covers
            # the whole outage.
            with self._lock:
                self.cuts.append([time.monotonic(), float("inf")])
                self._service_up.clear()
            try:
                set_outage(self.control, kind, stall=2)
                self.note(f"outage {kind}")
                self.stop.wait(OUTAGE_LENGTH)
            finally:
                set_outage(self.control, "")
                with self._lock:
                    self.cuts[-1][1] = time.monotonic()
                    self._service_up.set()


def main() -> int:
    folder = Path(os.environ.get("VOREL_STACK") or tempfile.mkdtemp(prefix="vorel-tsan-"))
    reports = folder / "sanitizer"
    stack.report_sanitizer_findings(reports)
    print(f"voreld: {stack.voreld_binary()} (sanitizer: {stack.AGENT_SANITIZER or 'none'}); "
          f"reports go to {reports}", flush=True)
    let_clients_use_ipv6()
    control = Control()
    names = mixed_names(folder / "names.txt", 60000, "u")
    failures = []
    started = time.monotonic()
    with paired_agent(control, folder, "tsan-0", "tsan-load", laptop=True,
                      env={"VOREL_TEST_SETTINGS": TEST_SETTINGS}) as agent:
        try:
            # The timeout covers a stalled DoH exchange (15 s) and the bootstrap answer after it.
            load = [Dnsperf("UDP 127.0.0.1", names, SECONDS, RATE * 6 // 10, timeout=20),
                    Dnsperf("UDP [::1]", names, SECONDS, RATE * 2 // 10, server="::1", timeout=20),
                    Dnsperf("TCP 127.0.0.1", names, SECONDS, RATE * 2 // 10, mode="tcp", timeout=20)]
            chaos = Chaos(control, agent.program_data, agent.device.uuid).start()
            results, notes = [], []
            for run in load:
                try:
                    results.append(run.result())
                except RuntimeError as e:
                    # dnsperf's TCP mode gives up on a connection the agent closed (as a proxy
                    # replaced by a pairing closes them all) instead of opening another.
                    notes.append(str(e).splitlines()[0] + " (dnsperf ended early)")
            chaos.join()
            set_outage(control, "")
            alive = agent.process.alive()
        finally:
            status = agent.process.stop(timeout=60)
    elapsed = time.monotonic() - started

    print(f"\nvoreld under ThreadSanitizer, {SECONDS}s of load at {RATE} queries/s with pauses, "
          f"pairings and DoH outages ({elapsed:.0f}s with start and stop):")
    for r in results:
        print(f"  {r.line()}")
    for note in notes:
        print(f"  {note}")
    print("  what the other threads did:")
    for what, count in sorted(chaos.counts.items()):
        print(f"    {count:5d}  {what}")
    if chaos.errors:
        failures += [f"a load thread failed: {e}" for e in chaos.errors]
    if not alive:
        failures.append("voreld died under load")
    if status != 0:
        failures.append(f"voreld exited with status {status} (ThreadSanitizer exits with 66 after a report)")
    found = stack.sanitizer_reports()
    for path in found:
        print(f"\n--- {path}\n{path.read_text(errors='replace')}")
    if found:
        failures.append(f"{len(found)} ThreadSanitizer report file(s) in {reports}")
    if not chaos.counts.get("pair again: HTTP 200"):
        failures.append("no pairing went through: the run did not test what it is for")
    print("\n" + ("\n".join(f"FAIL: {f}" for f in failures) if failures else "no ThreadSanitizer report"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
