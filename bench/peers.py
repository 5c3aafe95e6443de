"""voreld beside dnsdist, unbound and dnsmasq, measured in one run inside the private namespace of
`tests/e2e/run --stack` (see bench/run_peers). Prints figures and ratios; asserts nothing.

Every server under test is pinned to CPU 0 and dnsperf to CPU 1 (BENCH_CPUS="0,1" chooses
others). On two cores dnsperf saturates first, so the figure that separates the servers is the
CPU time the server spends per answered query: its CPU time over the load window divided by the
queries it answered.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from agent import paired_agent

import stack
from clients import Control, register_device

# The CPU the server under test runs on and the one the load generator runs on; others may be
# needed when another run holds CPUs 0 and 1 (a cpuset of its own): BENCH_CPUS=12,13.
SERVER_CPU, LOAD_CPU = os.environ.get("BENCH_CPUS", "0,1").split(",")
SECONDS = int(os.environ.get("BENCH_SECONDS", "5"))
RATE = int(os.environ.get("BENCH_RATE", "5000"))
# Close to the agent's cache capacity (8,192) without reaching it: at the limit each store evicts
# 1,024 entries, and the run would measure DoH misses instead of hits.
CACHED = 8000
HOST = "127.0.0.6"  # the peers, one port each


def proc_status(pid: int, field: str) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wakeups(pid: int) -> int:
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        for line in (task / "status").read_text().splitlines():
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def dnsperf(address, port, data, *extra, seconds=SECONDS, verbose=False):
    argv = ["taskset", "-c", LOAD_CPU, "dnsperf", "-s", address, "-p", str(port), "-d", str(data),
            "-l", str(seconds), "-t", "5", *extra] + (["-v"] if verbose else [])
    run = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    out = run.stdout
    found = re.search(r"Queries completed:\s+(\d+)", out)
    if not found:
        raise RuntimeError(f"dnsperf {' '.join(argv)} failed ({run.returncode}):\n{out}\n{run.stderr}")
    completed = int(found.group(1))
    qps = float(re.search(r"Queries per second:\s+([\d.]+)", out).group(1))
    latencies = sorted(float(line.split()[-1]) for line in out.splitlines() if line.startswith("> "))
    return completed, qps, latencies


def pct(values, p):
    return values[min(len(values) - 1, int(len(values) * p))] * 1e3 if values else float("nan")


class Server:
    def __init__(self, name, address, port, process):
        self.name, self.address, self.port, self.process = name, address, port, process
        subprocess.run(["taskset", "-a", "-cp", SERVER_CPU, str(process.pid)], check=True, capture_output=True)

    def load(self, data, *extra):
        before = cpu_seconds(self.process.pid)
        completed, qps, _ = dnsperf(self.address, self.port, data, *extra)
        used = cpu_seconds(self.process.pid) - before
        return qps, used / max(completed, 1) * 1e6

    def latency(self, data):
        _, _, lat = dnsperf(self.address, self.port, data, "-Q", str(RATE), "-q", "100",
                            seconds=3, verbose=True)
        return pct(lat, 0.5), pct(lat, 0.99)


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return path


def start_peers(folder: Path, doh_uuid: str):
    peers = {}
    quiet = 'setSecurityPollSuffix("")\n'
    conf = write(folder / "dnsdist-cache.conf", quiet +
                 f'setLocal("{HOST}:53", {{maxInFlight=1000}})\n'
                 f'newServer({{address="{stack.RESOLVER_ADDRESS}:53"}})\n'
                 'getPool(""):setCache(newPacketCache(20000, {maxTTL=86400}))\n')
    peers["dnsdist packet cache"] = (53, stack.Process(
        "dnsdist-cache", ["dnsdist", "--supervised", "--disable-syslog", "-C", str(conf)], folder / "dnsdist-cache.log"))
    conf = write(folder / "dnsdist-self.conf", quiet +
                 f'setLocal("{HOST}:5353", {{maxInFlight=1000}})\n'
                 f'addAction(AllRule(), SpoofAction("{stack.BENCH_ADDRESS}"))\n')
    peers["dnsdist answering itself"] = (5353, stack.Process(
        "dnsdist-self", ["dnsdist", "--supervised", "--disable-syslog", "-C", str(conf)], folder / "dnsdist-self.log"))
    conf = write(folder / "dnsdist-doh.conf", quiet +
                 f'setLocal("{HOST}:5354", {{maxInFlight=1000}})\n'
                 f'newServer({{address="{stack.FRONT_ADDRESS}:443", tls="openssl", subjectName="{stack.SERVICE_HOST}", '
                 f'dohPath="/v1/{doh_uuid}", validateCertificates=true, '
                 f'caStore="/etc/ssl/certs/ca-certificates.crt", healthCheckMode="lazy"}})\n'
                 'setTCPRecvTimeout(5)\n')
    peers["dnsdist to the DoH server"] = (5354, stack.Process(
        "dnsdist-doh", ["dnsdist", "--supervised", "--disable-syslog", "-C", str(conf)], folder / "dnsdist-doh.log"))
    conf = write(folder / "unbound.conf", "\n".join([
        "server:", f"  interface: {HOST}", "  port: 5355", "  do-ip6: no", '  username: ""', '  chroot: ""',
        f'  directory: "{folder}"', '  pidfile: ""', "  use-syslog: no", "  num-threads: 1",
        "  access-control: 127.0.0.0/8 allow", "  do-not-query-localhost: no", '  local-zone: "test." nodefault',
        "  msg-cache-size: 32m", "  rrset-cache-size: 64m",
        "forward-zone:", '  name: "."', f"  forward-addr: {stack.RESOLVER_ADDRESS}", ""]))
    peers["unbound"] = (5355, stack.Process("unbound-peer", ["unbound", "-d", "-c", str(conf)], folder / "unbound.log"))
    peers["dnsmasq"] = (5356, stack.Process("dnsmasq", [
        "dnsmasq", "-k", "-u", "root", f"--listen-address={HOST}", "--bind-interfaces", "--port=5356", "--no-resolv",
        "--no-hosts", f"--server={stack.RESOLVER_ADDRESS}", "--cache-size=10000", "--pid-file=", "--log-facility=-"],
        folder / "dnsmasq.log"))
    for name, (port, process) in peers.items():
        process.wait_ready(f"an answer on {port}", lambda p=port: probe(HOST, p))
    return {name: Server(name, HOST, port, process) for name, (port, process) in peers.items()}


def probe(address, port):
    out = subprocess.run(["kdig", f"@{address}", "-p", str(port), f"probe.{stack.BENCH_ZONE}", "+timeout=1",
                          "+retry=0", "+short"], capture_output=True, text=True).stdout
    return stack.BENCH_ADDRESS in out


def main() -> int:
    folder = Path(os.environ.get("VOREL_STACK") or tempfile.mkdtemp(prefix="vorel-bench-"))
    control = Control()
    peer_device = register_device(control, "bench-account", "bench-dnsdist")
    with paired_agent(control, folder, "bench-account", "bench-voreld") as agent:
        measure(folder, agent.process, peer_device.uuid)
    return 0


def measure(folder: Path, agent: stack.Process, peer_uuid: str) -> None:
    peers = start_peers(folder, peer_uuid)
    voreld = Server("voreld", stack.AGENT_ADDRESS, 53, agent)
    names = write(folder / "cached.txt", "".join(f"n{i}.{stack.BENCH_ZONE} A\n" for i in range(CACHED)))
    cached = [voreld] + [peers[n] for n in ("dnsdist packet cache", "unbound", "dnsmasq")]
    try:
        for server in cached:  # fill every cache with the same names
            dnsperf(server.address, server.port, names, "-n", "1", "-q", "50", seconds=60)
        rows = {}
        for server in cached + [peers["dnsdist answering itself"]]:
            udp = [server.load(names, "-q", "200", "-c", "4") for _ in range(2)]
            tcp = [server.load(names, "-m", "tcp", "-q", "200", "-c", "4") for _ in range(2)]
            p50, p99 = server.latency(names)
            rows[server.name] = (udp, tcp, p50, p99, proc_status(server.process.pid, "VmHWM") / 1024)
        print(f"\ncache hits: {CACHED} names, {SECONDS}s per run, each run twice; "
              f"latency at a fixed {RATE} queries/s")
        print(f"{'server':<26}{'UDP q/s':>18}{'UDP µs/q':>16}{'TCP q/s':>18}{'TCP µs/q':>16}"
              f"{'p50 ms':>9}{'p99 ms':>9}{'VmHWM MB':>10}")
        for name, (udp, tcp, p50, p99, hwm) in rows.items():
            print(f"{name:<26}{' / '.join(f'{q:.0f}' for q, _ in udp):>18}{' / '.join(f'{c:.1f}' for _, c in udp):>16}"
                  f"{' / '.join(f'{q:.0f}' for q, _ in tcp):>18}{' / '.join(f'{c:.1f}' for _, c in tcp):>16}"
                  f"{p50:>9.3f}{p99:>9.3f}{hwm:>10.1f}")
        mine = statistics.mean(c for _, c in rows["voreld"][0])
        print("\nvoreld's CPU per UDP cache hit as a ratio to each peer's (below 1: voreld spends less):")
        for name, (udp, *_rest) in rows.items():
            if name != "voreld":
                print(f"  {name:<26} {mine / statistics.mean(c for _, c in udp):.2f}")

        print(f"\ncache misses over DoH (distinct names, 200 in flight, {SECONDS}s):")
        for server, prefix in ((voreld, "v"), (peers["dnsdist to the DoH server"], "d")):
            data = write(folder / f"misses-{prefix}.txt",
                         "".join(f"{prefix}{i}.{stack.BENCH_ZONE} A\n" for i in range(200000)))
            qps, cpu = server.load(data, "-q", "200")
            print(f"  {server.name:<26} {qps:>8.0f} q/s  {cpu:>6.1f} µs/q")

        before = wakeups(agent.pid)
        time.sleep(30)
        print(f"\nvoreld idle: {(wakeups(agent.pid) - before) * 2} wake-ups per minute "
              f"(all threads, context switches over 30 s)")
    finally:
        for server in peers.values():
            server.process.stop()


if __name__ == "__main__":
    sys.exit(main())
