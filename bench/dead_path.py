"""Dead-path benchmark: a paired agent, a lookup of a new name every 100 ms, and the path to the
service dead for BENCH_FAULT_SECONDS in each of three ways: the front stopped (SIGSTOP: TCP still
accepted by the kernel, no TLS, no HTTP/2), the service stopped behind its live front, and the
front's address blackholed (nftables drops its packets both ways, inside the namespace). Prints, per
fault, the worst wait, the share of lookups answered within 2 s after the fault's first second, for
how long lookups were slow (over 2 s), and how soon filtering resumed once the path came back.
Runs inside the private namespace of `tests/e2e/run --stack` (see bench/run_dead_path); asserts
nothing.
"""

import contextlib
import os
import re
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from agent import paired_agent

import stack
from clients import Control
from test_dead_path import NO_ANSWER, RESUMED, blackholed, stopped, waits
from test_network_change import QueryStream

FAULT_SECONDS = float(os.environ.get("BENCH_FAULT_SECONDS", "20"))
WARM_SECONDS = 3.0
RESUME_LIMIT = 30.0


def listener_pid(address: str) -> int:
    """The process listening on address (a program the stack started), by its socket."""
    out = subprocess.run(["ss", "-Htlnp", "src", address], capture_output=True, text=True, timeout=10).stdout
    found = re.search(r"pid=(\d+),", out)
    if not found:
        raise RuntimeError(f"nothing listens on {address}: {out!r}")
    return int(found.group(1))


def fault(kind: str):
    if kind == "front-silent":
        return stopped(listener_pid(f"{stack.FRONT_ADDRESS}:443"))
    if kind == "backend-silent":
        return stopped(listener_pid(stack.DEVSERVICE_LISTEN))
    return blackholed(stack.FRONT_ADDRESS, 443)


def measure(agent, kind: str) -> str:
    with QueryStream() as stream:
        time.sleep(WARM_SECONDS)
        with fault(kind):
            cut = time.monotonic()
            time.sleep(FAULT_SECONDS)
            mark = agent.process.size()
        mended = time.monotonic()
        resumed = float("nan")
        with contextlib.suppress(TimeoutError, AssertionError, RuntimeError):
            stack.wait_until("resumed", lambda: RESUMED in agent.process.text(mark), RESUME_LIMIT, every=0.05)
            resumed = time.monotonic() - mended
        time.sleep(3)  # answers still on their way
        during = waits(stream, cut, cut + FAULT_SECONDS - 1)
        later = waits(stream, cut + 1, cut + FAULT_SECONDS - 1)
        slow_sent = [at for qid, at in stream.sent.items() if cut <= at < cut + FAULT_SECONDS - 1
                     and (stream.answers[qid][0] - at if qid in stream.answers else NO_ANSWER) > 2]
    within = sum(w <= 2 for w in later) / max(1, len(later))
    slow_for = (max(slow_sent) - min(slow_sent)) if slow_sent else 0.0
    unanswered = sum(w >= NO_ANSWER for w in during)
    return (f"{kind:15} worst wait {max(during):6.2f}s   within 2 s {within:6.1%}   slow lookups for {slow_for:5.1f}s"
            f"   unanswered {unanswered}   resumed {resumed:5.2f}s after the path came back")


def main() -> int:
    folder = Path(os.environ.get("VOREL_STACK") or tempfile.mkdtemp(prefix="vorel-bench-"))
    control = Control()
    print(f"dead path: a lookup every 100 ms, each fault {FAULT_SECONDS:g}s", flush=True)
    for kind in ("front-silent", "backend-silent", "blackholed"):
        # A fresh agent for each, so that one fault's outcome does not carry into the next.
        with paired_agent(control, folder / kind, "bench-account", f"bench-{kind}") as agent:
            print(measure(agent, kind), flush=True)
    return 0


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: os._exit(143))
    raise SystemExit(main())
