"""A paired voreld's memory with a full cache and its wake-ups when idle, measured inside the private
namespace of `tests/e2e/run --stack` (see bench/run_idle_memory). Prints figures; asserts nothing.

Memory: VmHWM (peak resident) after filling the cache with CACHED names once, and where the
resident pages are (smaps, summed per mapping kind). Idle: every thread's context switches over
IDLE_SECONDS with nothing asked of the agent, and the system call each thread sleeps in.
"""

import os
import re
import subprocess
import sys
import tempfile
import time
from collections import defaultdict
from pathlib import Path

from agent import paired_agent

import stack
from clients import Control

# The cache holds 8,192 answers; at the limit a store evicts 1,024 of them, so stay just below.
CACHED = int(os.environ.get("BENCH_CACHED", "8000"))
IDLE_SECONDS = int(os.environ.get("BENCH_IDLE_SECONDS", "60"))
SYSCALLS = {"7": "poll", "232": "epoll_wait", "202": "futex", "271": "ppoll", "281": "epoll_pwait",
            "23": "select", "0": "read", "61": "wait4", "441": "epoll_pwait2"}


def status(pid: int) -> dict:
    out = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        out[key] = value.strip()
    return out


def kb(value: str) -> float:
    return int(value.split()[0]) / 1024


def where(pid: int) -> tuple[dict, list]:
    """Resident MB per file or kind of mapping, and the largest anonymous mappings as (MB mapped,
    MB resident): glibc's per-thread arenas live in 64 MiB reservations, thread stacks in 8 MiB ones."""
    rss = defaultdict(int)
    anon = []
    name, size = "", 0
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
            start, end = (int(x, 16) for x in fields[0].split("-"))
            path = fields[5] if len(fields) > 5 else ""
            name = os.path.basename(path) if path.startswith("/") else path or "anon"
            size = end - start
        elif fields and fields[0] == "Rss:":
            rss[name] += int(fields[1])
            if name == "anon" and int(fields[1]) >= 256:
                anon.append((size / 2**20, int(fields[1]) / 1024))
    return {k: v / 1024 for k, v in rss.items()}, sorted(anon, key=lambda a: -a[1])


def switches(pid: int) -> dict:
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        text = (task / "status").read_text()
        v = int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1))
        n = int(re.search(r"^nonvoluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1))
        try:
            call = (task / "syscall").read_text().split()[0]
        except OSError:
            call = "?"
        out[int(task.name)] = (v, n, SYSCALLS.get(call, call), (task / "comm").read_text().strip())
    return out


def main() -> int:
    folder = Path(os.environ.get("VOREL_STACK") or tempfile.mkdtemp(prefix="vorel-bench-"))
    # BENCH_AGENT_ENV="GLIBC_TUNABLES=glibc.malloc.trim_threshold=65536": variables for the agent
    # alone, to try a setting without a build (VOREL_VORELD=path measures another build of voreld).
    env = dict(kv.split("=", 1) for kv in os.environ.get("BENCH_AGENT_ENV", "").split() if "=" in kv)
    with paired_agent(Control(), folder, "bench-account", "bench-idle", env=env) as agent:
        pid = agent.pid
        s = status(pid)
        print(f"after start: VmRSS {kb(s['VmRSS']):.1f} MB  VmHWM {kb(s['VmHWM']):.1f} MB  threads {s['Threads']}")
        names = folder / "idle-cached.txt"
        names.write_text("".join(f"m{i}.{stack.BENCH_ZONE} A\n" for i in range(CACHED)))
        subprocess.run(["dnsperf", "-s", stack.AGENT_ADDRESS, "-d", str(names), "-n", "1", "-q", "50",
                        "-l", "60", "-t", "5"], capture_output=True, text=True, timeout=120, check=True)
        time.sleep(1)
        s = status(pid)
        print(f"{CACHED} names cached: VmRSS {kb(s['VmRSS']):.1f} MB  VmHWM {kb(s['VmHWM']):.1f} MB  "
              f"RssAnon {kb(s['RssAnon']):.1f} MB  RssFile {kb(s['RssFile']):.1f} MB")
        print("resident MB by mapping (largest first):")
        files, anon = where(pid)
        for name, mb in sorted(files.items(), key=lambda kv: -kv[1])[:14]:
            print(f"  {mb:7.2f}  {name}")
        print("largest anonymous mappings (MB mapped, MB resident): " +
              ", ".join(f"{m:.1f}/{r:.2f}" for m, r in anon[:8]))

        before = switches(pid)
        time.sleep(IDLE_SECONDS)
        after = switches(pid)
        total = 0
        print(f"\nidle {IDLE_SECONDS}s: wake-ups per thread, per minute (voluntary + involuntary context "
              f"switches from /proc/<pid>/task/*/status; tid, sleeping in)")
        for tid, (v, n, call, comm) in sorted(after.items()):
            v0, n0 = before.get(tid, (0, 0))[:2]
            woke = (v - v0) + (n - n0)
            total += woke
            print(f"  {tid:>8} {comm:<16} {call:<12} {woke * 60 / IDLE_SECONDS:6.1f}  "
                  f"({v - v0} voluntary, {n - n0} involuntary)")
        print(f"voreld idle: {total * 60 / IDLE_SECONDS:.0f} wake-ups per minute (all threads)")
        if os.environ.get("BENCH_STRACE"):
            # Why each thread woke (after the count: tracing adds switches of its own).
            trace = folder / "idle.strace"
            subprocess.run(["timeout", "-s", "INT", str(IDLE_SECONDS), "strace", "-f", "-tt", "-o", str(trace),
                            "-p", str(pid)], capture_output=True)
            print(f"\nsystem calls over {IDLE_SECONDS}s idle, traced ({trace}):")
            print(trace.read_text())
        if os.environ.get("BENCH_SMAPS"):
            print(Path(f"/proc/{pid}/smaps").read_text())
    return 0


if __name__ == "__main__":
    sys.exit(main())
