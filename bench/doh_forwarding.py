"""Forwarding benchmark: distinct names through voreld over DoH, with the DoH server asked
directly as the reference. Runs inside the private namespace of `tests/e2e/run --stack`
(see bench/run_doh_forwarding); prints figures, asserts nothing.

voreld is pinned to CPU 0 and the load generator to CPU 1 (BENCH_CPUS): on two cores the generator saturates
first, so the figure that tells servers apart is voreld's CPU time per answered query. dnsdist
forwarding the same kind of names to the same DoH server, pinned the same way, is measured in the
same run for a ratio. BENCH_PERF=<file> records a call-graph profile of voreld during its first
load, and <file>-fixed during the fixed-rate one.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import dns.message
from agent import paired_agent

import stack
from clients import Control, register_device

# The CPU the server under test runs on and the one the load generator runs on; others may be
# needed when another run holds CPUs 0 and 1 (a cpuset of its own): BENCH_CPUS=12,13.
SERVER_CPU, LOAD_CPU = os.environ.get("BENCH_CPUS", "0,1").split(",")
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
IN_FLIGHT = int(os.environ.get("BENCH_IN_FLIGHT", "200"))
RATE = int(os.environ.get("BENCH_RATE", "2000"))
NAMES = 200000
DNSDIST_ADDRESS = "127.0.0.6"


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connections_to_front() -> int:
    out = subprocess.run(["ss", "-Htn", "state", "established", "dst", f"{stack.FRONT_ADDRESS}:443"],
                         capture_output=True, text=True).stdout
    return len([line for line in out.splitlines() if line.strip()])


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def run_dnsperf(folder: Path, agent_pid: int, prefix: str, rate: int = 0, address: str = stack.AGENT_ADDRESS,
                port: int = 53, name: str = "voreld", profile: str = "") -> tuple[float, float]:
    data = folder / f"names-{prefix}.txt"
    # Distinct names under a zone the network's resolver answers at once (NXDOMAIN): every query
    # is a real DoH exchange, and the service's forward to the resolver costs little.
    data.write_text("".join(f"{prefix}{i}.example.com A\n" for i in range(NAMES)))
    before = cpu_seconds(agent_pid)
    sampled = []
    limit = ["-Q", str(rate)] if rate else []
    perf = None
    if profile:
        perf = subprocess.Popen(["perf", "record", "-F", "999", "-g", "-o", profile, "-p", str(agent_pid), "--",
                                 "sleep", str(SECONDS)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    proc = subprocess.Popen(["taskset", "-c", LOAD_CPU, "dnsperf", "-s", address, "-p", str(port), "-d", str(data),
                             "-q", str(IN_FLIGHT), "-l", str(SECONDS), "-t", "5", "-v", *limit],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    latencies, summary = [], []
    deadline = time.monotonic() + SECONDS / 2
    for line in proc.stdout:
        if line.startswith("> "):
            latencies.append(float(line.split()[-1]))
        elif not line.startswith("[Timeout]"):
            summary.append(line.rstrip())
        if deadline and time.monotonic() > deadline:
            sampled.append(connections_to_front())
            deadline = 0
    proc.wait()
    used = cpu_seconds(agent_pid) - before
    if perf:
        perf.wait(timeout=60)
    text = "\n".join(summary)
    completed = int(re.search(r"Queries completed:\s+(\d+)", text).group(1))
    lost = int(re.search(r"Queries lost:\s+(\d+)", text).group(1))
    qps = float(re.search(r"Queries per second:\s+([\d.]+)", text).group(1))
    load = f"at a fixed {rate} queries/s" if rate else f"{IN_FLIGHT} in flight"
    print(f"{name} over DoH (dnsperf, UDP, {load}, {SECONDS}s, distinct names):")
    print(f"  completed {completed}, lost {lost}, {qps:.0f} queries/s")
    print(f"  latency p50 {percentile(latencies, 0.5) * 1e3:.3f} ms, p90 {percentile(latencies, 0.9) * 1e3:.3f} ms, "
          f"p99 {percentile(latencies, 0.99) * 1e3:.3f} ms, mean {statistics.mean(latencies) * 1e3:.3f} ms")
    print(f"  {name} CPU {used:.2f}s: {used / max(completed, 1) * 1e6:.1f} µs per answered query")
    print(f"  connections from {name} to the DoH front mid-run: {sampled[0] if sampled else 'not sampled'}")
    return qps, used / max(completed, 1) * 1e6


def start_dnsdist(folder: Path, uuid: str) -> stack.Process:
    """dnsdist forwarding everything to the DoH front, as a reference for voreld's misses."""
    conf = folder / "dnsdist-doh.conf"
    conf.write_text('setSecurityPollSuffix("")\n'
                    f'setLocal("{DNSDIST_ADDRESS}:53", {{maxInFlight=1000}})\n'
                    f'newServer({{address="{stack.FRONT_ADDRESS}:443", tls="openssl", subjectName="{stack.SERVICE_HOST}", '
                    f'dohPath="/v1/{uuid}", validateCertificates=true, '
                    f'caStore="/etc/ssl/certs/ca-certificates.crt", healthCheckMode="lazy"}})\n'
                    'setTCPRecvTimeout(5)\n')
    process = stack.Process("dnsdist-doh", ["dnsdist", "--supervised", "--disable-syslog", "-C", str(conf)],
                            folder / "dnsdist-doh.log")

    def answers():
        out = subprocess.run(["kdig", f"@{DNSDIST_ADDRESS}", f"probe.{stack.BENCH_ZONE}", "+timeout=1", "+retry=0",
                              "+short"], capture_output=True, text=True).stdout
        return stack.BENCH_ADDRESS in out

    process.wait_ready("an answer on port 53", answers)
    subprocess.run(["taskset", "-a", "-cp", SERVER_CPU, str(process.pid)], check=True, capture_output=True)
    return process


def run_h2load(folder: Path, uuid: str) -> None:
    if not shutil.which("h2load"):
        print("h2load is not installed (Debian's nghttp2-client): no reference figure")
        return
    body = folder / "query.bin"
    body.write_bytes(dns.message.make_query("ref.example.com", "A").to_wire())
    # -B: connect to the front's address; the name stays in the URL for SNI and Host.
    out = subprocess.run(["taskset", "-c", LOAD_CPU, "h2load", "-D", str(SECONDS), "-c", "1", "-m", str(IN_FLIGHT),
                          "-B", f"https://{stack.FRONT_ADDRESS}:443",
                          "-d", str(body), "-H", "content-type: application/dns-message",
                          f"https://{stack.SERVICE_HOST}/v1/{uuid}"],
                         capture_output=True, text=True, timeout=SECONDS + 60).stdout
    print(f"reference: the DoH server asked directly (h2load, 1 connection, {IN_FLIGHT} streams, {SECONDS}s):")
    for line in out.splitlines():
        if line.startswith(("finished in", "requests:", "time for request:")):
            print(f"  {line.strip()}")


def main() -> int:
    folder = Path(os.environ.get("VOREL_STACK") or tempfile.mkdtemp(prefix="vorel-bench-"))
    control = Control()
    with paired_agent(control, folder, "bench-account", "bench-desktop") as agent:
        device = agent.device
        subprocess.run(["taskset", "-a", "-cp", SERVER_CPU, str(agent.pid)], check=True, capture_output=True)
        profile = os.environ.get("BENCH_PERF", "")
        mine = run_dnsperf(folder, agent.pid, "q", profile=profile)
        run_dnsperf(folder, agent.pid, "r", rate=RATE, profile=profile and f"{profile}-fixed")
    peer_device = register_device(control, "bench-account", "bench-dnsdist")
    dnsdist = start_dnsdist(folder, peer_device.uuid)
    try:
        theirs = run_dnsperf(folder, dnsdist.pid, "d", address=DNSDIST_ADDRESS, name="dnsdist")
    finally:
        dnsdist.stop()
    print(f"voreld / dnsdist, {IN_FLIGHT} in flight: queries/s {mine[0] / theirs[0]:.2f}, "
          f"CPU per query {mine[1] / theirs[1]:.2f}")
    run_h2load(folder, device.uuid)
    return 0


if __name__ == "__main__":
    sys.exit(main())
