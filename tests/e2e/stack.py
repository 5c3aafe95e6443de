"""The end-to-end stack: a private network and the programs on it. Clients are in clients.py.

Layout inside the namespace (every address is on `lo`):

    127.0.0.1:53     voreld (the agent under test)
    127.0.0.2:53     the network's resolver: unbound with local data only
    127.0.0.4:443    nghttpx: TLS and HTTP/2 front of the service and of the package host,
                     certificate from the test CA
    127.0.0.5:8080   devservice (DoH, JSON API and the package host's manifest, plain HTTP/1.1),
                     control on :8081

Every program is started through `Process`, which keeps its output in a log file, and stopped by
PID with SIGTERM, then SIGKILL after a bound. Every wait in here has a deadline.

Run as a program (`tests/e2e/run --stack`), this module brings the stack up by hand and opens a
shell in the namespace; see README.md.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

import dns.exception
import dns.message
import dns.query

REPO = Path(__file__).resolve().parents[2]
BUILD = REPO / os.environ.get("VOREL_BUILD_DIR", "build")
# The agent may come from another build folder than the rest: VOREL_AGENT_BUILD=build-asan runs
# the suite against the AddressSanitizer build of voreld, with the release devservice, test
# programs and tray (a sanitized devservice would only slow the service down).
AGENT_BUILD = REPO / os.environ.get("VOREL_AGENT_BUILD", str(BUILD))
DATA = Path(__file__).resolve().parent / "data"

SERVICE_HOST = "dns.vorel.example"
# Where the agent's update checks read /latest.json: the devservice, behind the same front.
PACKAGE_HOST = "downloads.vorel.example"
SENTINEL_NAME = f"is-vorel.{SERVICE_HOST}."
SENTINEL_ADDRESS = "192.0.2.42"

AGENT_ADDRESS = "127.0.0.1"
RESOLVER_ADDRESS = "127.0.0.2"
# The same resolver as a network would hand it out: an address that is not loopback (pairing
# captures only those), on lo inside the namespace, so it is reachable from nowhere else.
NETWORK_DNS_ADDRESS = "192.0.2.53"
LOCAL_API_PORT = 8453
FRONT_ADDRESS = "127.0.0.4"
DEVSERVICE_ADDRESS = "127.0.0.5"
DEVSERVICE_LISTEN = f"{DEVSERVICE_ADDRESS}:8080"
DEVSERVICE_CONTROL = f"{DEVSERVICE_ADDRESS}:8081"
EXTRA_LOOPBACK = [f"127.0.0.{n}" for n in range(2, 10)]

SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
RESOLV_CONF = Path("/etc/resolv.conf")
# The host's system bus and systemd sockets live here. Covered with empty folders inside the
# namespace, so that nothing started in it (resolvectl, systemctl) can change the host itself.
HOST_SERVICE_SOCKETS = [Path("/run/dbus"), Path("/run/systemd")]

# Set in the environment of the process that unshare starts, so that it knows it is inside: the
# network and mount namespaces of the process that started it, which its own must differ from.
NAMESPACE_ENV = "VOREL_E2E_OUTER_NAMESPACES"

# Bounds on waiting for a program to come up or go down. Generous for a loaded 2-core machine;
# a healthy start takes well under a second.
START_TIMEOUT = 15.0
STOP_TIMEOUT = 5.0
# The agent's own stop may take longer by design: it lets a DNS check already under way finish (5 s
# at most), then hands DNS back to the system (20 s at most). Killing it sooner turns a slow but
# correct stop on a loaded machine into a failed one.
AGENT_STOP_TIMEOUT = 30.0


def devservice_binary() -> Path:
    return Path(os.environ.get("VOREL_DEVSERVICE", BUILD / "tools/devservice/devservice"))


def voreld_binary() -> Path:
    return Path(os.environ.get("VOREL_VORELD", AGENT_BUILD / "apps/voreld/voreld"))


def _agent_sanitizer() -> str:
    """"address" or "thread" when the agent's build folder was configured with that sanitizer."""
    with contextlib.suppress(OSError):
        for line in (AGENT_BUILD / "CMakeCache.txt").read_text().splitlines():
            if line.startswith("VOREL_SANITIZER:"):
                return line.partition("=")[2]
    return ""


AGENT_SANITIZER = _agent_sanitizer()
SANITIZER_VARS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")
_sanitizer_logs: Path | None = None


def report_sanitizer_findings(folder: Path) -> None:
    """Makes every sanitized program started from here on write its reports into `folder` and
    stop at the first one; a leak found at exit is a report too. The tests fail on any file found
    there (`sanitizer_reports`), so a finding is never only a line in a log nobody reads."""
    global _sanitizer_logs
    folder.mkdir(parents=True, exist_ok=True)
    _sanitizer_logs = folder
    log = f"log_path={folder}/sanitizer"
    # verify_asan_link_order=0: the clock tests preload libfaketime into the agent, ahead of ASan's
    # runtime, which it would otherwise refuse to start with.
    os.environ["ASAN_OPTIONS"] = f"halt_on_error=1:abort_on_error=1:detect_leaks=1:verify_asan_link_order=0:{log}"
    os.environ["UBSAN_OPTIONS"] = f"print_stacktrace=1:halt_on_error=1:abort_on_error=1:{log}"
    # ThreadSanitizer goes on after a report, so that one run shows every race it meets.
    os.environ["TSAN_OPTIONS"] = (f"halt_on_error=0:second_deadlock_stack=1:"
                                  f"suppressions={REPO}/scripts/tsan.supp:{log}")


def sanitizer_env() -> dict[str, str]:
    """The sanitizer settings, for a program started with an environment of its own."""
    return {name: os.environ[name] for name in SANITIZER_VARS if name in os.environ}


def sanitizer_reports() -> list[Path]:
    """Report files written so far, one per process that found something (sanitizer.<pid>)."""
    if _sanitizer_logs is None:
        return []
    return sorted(_sanitizer_logs.glob("sanitizer.*"))


def run(argv: list[str], *, timeout: float = 30.0, check: bool = True,
        **kwargs) -> subprocess.CompletedProcess:
    """Runs a short-lived command with a bound, capturing its output as text."""
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    return subprocess.run(argv, timeout=timeout, check=check, stdin=subprocess.DEVNULL, **kwargs)


def wait_until(what: str, probe, timeout: float, every: float = 0.05):
    """Polls `probe` until it returns something truthy, or fails naming `what` after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise TimeoutError(f"gave up after {timeout:g}s waiting for {what}")
        time.sleep(every)


# --- the namespace ---------------------------------------------------------------------------


def _namespaces() -> str:
    return " ".join(os.readlink(f"/proc/self/ns/{kind}") for kind in ("net", "mnt"))


def in_namespace() -> bool:
    return NAMESPACE_ENV in os.environ


def exec_in_namespace(argv: list[str]) -> None:
    """Replaces this process with `argv` run in a new network and mount namespace."""
    env = dict(os.environ, **{NAMESPACE_ENV: _namespaces()})
    sys.stdout.flush()
    sys.stderr.flush()
    os.execvpe("unshare", ["unshare", "--net", "--mount", "--", *argv], env)


def prepare_namespace() -> None:
    """Checks that this process is isolated, hides the host's service sockets and brings up
    loopback with the extra addresses.

    The check guards the mounts: made outside a private mount namespace they would cover the
    host's own folders, CA bundle and resolv.conf.
    """
    outer, inner = os.environ[NAMESPACE_ENV].split(), _namespaces().split()
    if any(a == b for a, b in zip(outer, inner)) or len(inner) != 2:
        raise RuntimeError(f"not in private namespaces ({inner} inside, {outer} outside); "
                           "start through tests/e2e/run")
    run(["mount", "--make-rprivate", "/"])
    private_etc()
    resolv_target = RESOLV_CONF.resolve()  # before /run is covered: it may point into it
    for folder in HOST_SERVICE_SOCKETS:
        if folder.is_dir():
            run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tmpfs", str(folder)])
    # A resolv.conf that was a link into a covered folder gets a file to be bound over later.
    if not resolv_target.exists():
        resolv_target.parent.mkdir(parents=True, exist_ok=True)
        resolv_target.touch()
    run(["ip", "link", "set", "lo", "up"])
    present = run(["ip", "-o", "addr", "show", "dev", "lo"]).stdout
    for address in EXTRA_LOOPBACK:
        if f" {address}/" not in present:
            run(["ip", "addr", "add", f"{address}/8", "dev", "lo"])
    if f" {NETWORK_DNS_ADDRESS}/" not in present:
        run(["ip", "addr", "add", f"{NETWORK_DNS_ADDRESS}/32", "dev", "lo"])
    links = run(["ip", "-o", "link", "show"]).stdout.splitlines()
    if len(links) != 1 or ": lo:" not in links[0]:
        raise RuntimeError(f"expected a namespace with only lo, found: {links}")


def private_etc() -> None:
    """Lays a writable overlay over /etc: what the programs under test write there (browser
    policies, units) lands in a scratch folder that goes with the session, and the host's /etc is
    only ever read. Made before the files bound over parts of /etc, which it would hide."""
    scratch = Path(tempfile.mkdtemp(prefix="vorel-etc-"))
    atexit.register(shutil.rmtree, scratch, ignore_errors=True)
    (scratch / "upper").mkdir()
    (scratch / "work").mkdir()
    run(["mount", "-t", "overlay", "overlay", "-o",
         f"lowerdir=/etc,upperdir={scratch / 'upper'},workdir={scratch / 'work'}", "/etc"])


def bind_over(source: Path, target: Path) -> None:
    run(["mount", "--bind", str(source), str(target)])


# --- certificates ----------------------------------------------------------------------------


@dataclass
class Pki:
    """A throwaway CA and a certificate for the service host (and *.vorel.example) signed by it."""

    folder: Path
    ca_cert: Path = field(init=False)
    cert: Path = field(init=False)
    key: Path = field(init=False)
    bundle: Path = field(init=False)

    def __post_init__(self):
        self.ca_cert = self.folder / "ca.crt"
        self.cert = self.folder / "server.crt"
        self.key = self.folder / "server.key"
        self.bundle = self.folder / "ca-bundle.crt"

    def create(self) -> "Pki":
        self.folder.mkdir(parents=True, exist_ok=True)
        ca_key = self.folder / "ca.key"
        csr = self.folder / "server.csr"
        ext = self.folder / "server.ext"
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        run(["openssl", "req", "-x509", *ec, "-keyout", str(ca_key), "-out", str(self.ca_cert),
             "-days", "2", "-subj", "/CN=Vorel end-to-end test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
        run(["openssl", "req", *ec, "-keyout", str(self.key), "-out", str(csr),
             "-subj", f"/CN={SERVICE_HOST}"])
        ext.write_text("basicConstraints=critical,CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\n"
                       "extendedKeyUsage=serverAuth\n"
                       f"subjectAltName=DNS:{SERVICE_HOST},DNS:*.vorel.example\n")
        run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(self.ca_cert),
             "-CAkey", str(ca_key), "-CAcreateserial", "-days", "2", "-out", str(self.cert),
             "-extfile", str(ext)])
        self.bundle.write_bytes(SYSTEM_BUNDLE.read_bytes() + b"\n" + self.ca_cert.read_bytes())
        return self

    def other_certificate(self, kind: str) -> tuple[Path, Path]:
        """(key, certificate) a wrong service would present: "wrong-name", signed by the test CA
        for another host, "untrusted", for the service's host from a CA nobody trusts, or
        "expired", the service's own from the test CA that ended yesterday."""
        folder = self.folder / kind
        folder.mkdir(exist_ok=True)
        key, cert = folder / "server.key", folder / "server.crt"
        if cert.exists():
            return key, cert
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        if kind == "untrusted":
            run(["openssl", "req", "-x509", *ec, "-keyout", str(key), "-out", str(cert), "-days", "2",
                 "-subj", f"/CN={SERVICE_HOST}", "-addext", f"subjectAltName=DNS:{SERVICE_HOST}"])
            return key, cert
        csr, ext = folder / "server.csr", folder / "server.ext"
        host = "elsewhere.example" if kind == "wrong-name" else SERVICE_HOST
        run(["openssl", "req", *ec, "-keyout", str(key), "-out", str(csr), "-subj", f"/CN={host}"])
        ext.write_text("basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
                       f"subjectAltName=DNS:{host}\n")
        # OpenSSL 3.0's x509 takes no start date: an expired one is signed with the clock of two
        # days ago (libfaketime, for openssl alone), valid for one day.
        signed_then = ["faketime", "-f", "-2d"] if kind == "expired" else []
        run([*signed_then, "openssl", "x509", "-req", "-in", str(csr), "-CA", str(self.ca_cert),
             "-CAkey", str(self.folder / "ca.key"), "-CAcreateserial", "-days", "1" if signed_then else "2",
             "-out", str(cert), "-extfile", str(ext)])
        return key, cert


def trust_and_resolve_in_namespace(pki: Pki, folder: Path) -> None:
    """Makes every program in the namespace trust the test CA and ask the agent for DNS."""
    bind_over(pki.bundle, SYSTEM_BUNDLE)
    resolv = folder / "resolv.conf"
    resolv.write_text(f"nameserver {AGENT_ADDRESS}\noptions timeout:1 attempts:1\n")
    bind_over(resolv, RESOLV_CONF)


# --- processes -------------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # If the test runner is killed outright, its children get SIGTERM instead of lingering.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


class Process:
    """One long-running program of the stack, its output appended to `log`."""

    started: list["Process"] = []  # every process of this run, in start order, for log reports

    def __init__(self, name: str, argv: list[str], log: Path, env: dict | None = None,
                 stop_timeout: float = STOP_TIMEOUT):
        self.name = name
        self.argv = argv
        self.log = log
        log.parent.mkdir(parents=True, exist_ok=True)
        with open(log, "ab") as out:
            out.write(f"$ {' '.join(argv)}\n".encode())
            out.flush()
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.STDOUT, env=env,
                                          preexec_fn=_die_with_parent)
        self.pid = self.popen.pid
        self.stop_timeout = stop_timeout
        Process.started.append(self)

    def alive(self) -> bool:
        return self.popen.poll() is None

    def text(self, since: int = 0) -> str:
        with contextlib.suppress(FileNotFoundError):
            with open(self.log, "rb") as f:
                f.seek(since)
                return f.read().decode(errors="replace")
        return ""

    def size(self) -> int:
        with contextlib.suppress(FileNotFoundError):
            return self.log.stat().st_size
        return 0

    def wait_ready(self, what: str, probe, timeout: float = START_TIMEOUT):
        """Polls `probe` until it succeeds; fails early, with the log, if the program exits."""

        def ready():
            if not self.alive():
                raise RuntimeError(f"{self.name} exited with status {self.popen.returncode} "
                                   f"before {what}; its log:\n{self.text()}")
            return probe()

        try:
            return wait_until(f"{self.name}: {what}", ready, timeout)
        except TimeoutError as e:
            self.stop()
            raise TimeoutError(f"{e}; its log:\n{self.text()}") from None

    def wait_for_log(self, needle: str, timeout: float = START_TIMEOUT) -> None:
        self.wait_ready(f"{needle!r} in its log", lambda: needle in self.text(), timeout)

    def stop(self, timeout: float | None = None) -> int:
        """SIGTERM, then SIGKILL once `timeout` (the program's stop bound unless given) has passed;
        returns the exit status."""
        timeout = self.stop_timeout if timeout is None else timeout
        if self.alive():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.pid, signal.SIGTERM)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid, signal.SIGKILL)
                self.popen.wait(timeout)
        return self.popen.returncode


def stop_all() -> None:
    """Stops whatever is still running, newest first; the last line of defence on exit."""
    for process in reversed(Process.started):
        with contextlib.suppress(Exception):
            process.stop()


def port_open(address: str, port: int) -> bool:
    with contextlib.suppress(OSError), socket.create_connection((address, port), timeout=0.5):
        return True
    return False


# --- the network's resolver ------------------------------------------------------------------

# Local data of the network's resolver: what "the internet" and the LAN hold. Outside names use
# documentation addresses; LAN names use private ones, as a home network would.
NETWORK_RECORDS: dict[tuple[str, str], list[str]] = {
    (SERVICE_HOST, "A"): [FRONT_ADDRESS],
    (PACKAGE_HOST, "A"): [FRONT_ADDRESS],
    ("www.example.com", "A"): ["203.0.113.10"],
    ("www.example.com", "AAAA"): ["2001:db8::10"],
    ("blocked.example", "A"): ["203.0.113.66"],
    ("ads.blocked.example", "A"): ["203.0.113.67"],
    ("printer.lan", "A"): ["192.168.1.20"],
    ("nas.home.arpa", "A"): ["192.168.1.30"],
}
NETWORK_PTRS = {"192.168.1.20": "printer.lan", "192.168.1.30": "nas.home.arpa"}
# Names whose TXT answer exceeds any UDP size a client offers, so UDP answers come truncated: one
# out on "the internet" and one on the LAN (whose names the agent asks the network for directly).
BIG_NAME = "big.example.com"
BENCH_ZONE = "bench.test"
BENCH_ADDRESS = "198.51.100.1"
BIG_LAN_NAME = "big.lan"
BIG_TXT = [f"record {i:02d} " + "x" * 180 for i in range(24)]


def unbound_conf(folder: Path) -> str:
    zones = ["vorel.example", "example.com", "example", "lan", "home.arpa",
             "1.168.192.in-addr.arpa"]
    lines = [
        "server:",
        f"  interface: {RESOLVER_ADDRESS}",
        f"  interface: {NETWORK_DNS_ADDRESS}",
        "  port: 53",
        "  do-ip6: no",
        "  username: \"\"",
        "  chroot: \"\"",
        f"  directory: \"{folder}\"",
        f"  pidfile: \"{folder}/unbound.pid\"",
        "  use-syslog: no",
        "  logfile: \"\"",
        "  log-queries: yes",
        "  verbosity: 1",
        "  access-control: 127.0.0.0/8 allow",
        f"  access-control: {NETWORK_DNS_ADDRESS}/32 allow",
        "  do-not-query-localhost: yes",
        "  module-config: \"iterator\"",
        # Everything not listed below is unknown to this network: answered at once, never looked up.
        "  local-zone: \".\" static",
    ]
    lines += [f"  local-zone: \"{zone}.\" static" for zone in zones]
    for (name, rtype), values in NETWORK_RECORDS.items():
        lines += [f"  local-data: \"{name}. 300 IN {rtype} {value}\"" for value in values]
    # Every name under bench.test has one address: the benchmarks ask thousands of distinct names.
    lines += [f"  local-zone: \"{BENCH_ZONE}.\" redirect",
              f"  local-data: \"{BENCH_ZONE}. 300 IN A {BENCH_ADDRESS}\""]
    lines += [f"  local-data-ptr: \"{address} 300 {name}.\""
              for address, name in NETWORK_PTRS.items()]
    lines += [f"  local-data: '{name}. 300 IN TXT \"{text}\"'"
              for name in (BIG_NAME, BIG_LAN_NAME) for text in BIG_TXT]
    lines += ["remote-control:", "  control-enable: no", ""]
    return "\n".join(lines)


def start_resolver(folder: Path) -> Process:
    folder.mkdir(parents=True, exist_ok=True)
    conf = folder / "unbound.conf"
    conf.write_text(unbound_conf(folder))
    run(["unbound-checkconf", str(conf)])
    process = Process("unbound", ["unbound", "-d", "-c", str(conf)], folder / "unbound.log")
    process.wait_ready("an answer on port 53",
                       lambda: _answers(RESOLVER_ADDRESS, 53, SERVICE_HOST))
    return process


def _answers(address: str, port: int, name: str) -> bool:
    query = dns.message.make_query(name, "A")
    with contextlib.suppress(OSError, dns.exception.DNSException):
        dns.query.udp(query, address, port=port, timeout=0.3)
        return True
    return False


# --- the service: devservice behind nghttpx --------------------------------------------------

BLOCKLIST = DATA / "blocklist.txt"
ZONE = DATA / "zone.txt"


class Devservice(Process):
    """The devservice process and the outbox file it appends partner e-mails to."""

    def __init__(self, folder: Path, argv: list[str]):
        super().__init__("devservice", argv, folder / "devservice.log")
        self.outbox = folder / "outbox.jsonl"


def start_devservice(folder: Path, redeem_attempts: int = 100) -> Devservice:
    """The devservice with the stack's blocklist and zone, forwarding to the network's resolver.

    Failed redeems are limited per client address, and every client here has the same one; the
    limit is raised so that tests and demos that are not about it never meet it.
    """
    folder.mkdir(parents=True, exist_ok=True)
    binary = devservice_binary()
    if not binary.exists():
        raise FileNotFoundError(f"{binary} is missing; build it: scripts/build release devservice")
    argv = [str(binary), "-listen", DEVSERVICE_LISTEN, "-control", DEVSERVICE_CONTROL,
            "-host", SERVICE_HOST, "-package-host", PACKAGE_HOST,
            "-blocklist", str(BLOCKLIST), "-zone", str(ZONE),
            "-forward", f"{RESOLVER_ADDRESS}:53", "-outbox", str(folder / "outbox.jsonl"),
            "-redeem-attempts", str(redeem_attempts)]
    process = Devservice(folder, argv)
    process.wait_for_log(
        f"devservice: listening on {DEVSERVICE_LISTEN} (control {DEVSERVICE_CONTROL})")
    process.wait_ready("GET /control/health", _control_healthy)
    return process


def _control_healthy() -> bool:
    url = f"http://{DEVSERVICE_CONTROL}/control/health"
    with contextlib.suppress(OSError), urllib.request.urlopen(url, timeout=1) as response:
        return response.status == 200
    return False


def front_argv(key: Path, cert: Path, read_timeout: str | None = None, max_requests: int = 0) -> list[str]:
    backend_host, backend_port = DEVSERVICE_LISTEN.split(":")
    # --conf: not the packaged sample configuration, which adds a listener of its own.
    argv = ["nghttpx", "--conf=/dev/null", f"--frontend={FRONT_ADDRESS},443",
            f"--backend={backend_host},{backend_port};;proto=http/1.1",
            "--single-process", "--workers=1", "--no-ocsp",
            # nghttpx's own stream limit is kept (100 per connection, as most HTTP/2 servers): the
            # agent must not open a connection for each request above it.
            "--add-x-forwarded-for", "--strip-incoming-x-forwarded-for",
            "--errorlog-file=/dev/stderr", "--accesslog-file=/dev/stderr",
            # The combined format, then the client's port: which connection carried each request.
            '--accesslog-format=$remote_addr - - [$time_local] "$request" $status $body_bytes_sent '
            '"$http_referer" "$http_user_agent" port=$remote_port']
    if read_timeout:
        # An idle HTTP/2 connection is closed after this (3 minutes by default, which the agent's
        # sentinel never lets happen).
        argv.append(f"--frontend-http2-read-timeout={read_timeout}")
    if max_requests:
        # After this many streams a connection gets GOAWAY, as nginx's keepalive_requests does.
        argv.append(f"--frontend-max-requests={max_requests}")
    return argv + [str(key), str(cert)]


class Front:
    """nghttpx on 443: TLS with the test certificate, HTTP/2 offered by ALPN, devservice behind.
    Tests may stop, pause or restart it with other settings (another certificate, a short idle
    timeout, GOAWAY after a few requests); `normal()` puts it back as it was. The log file is kept across restarts, so offsets into it stay valid."""

    def __init__(self, folder: Path, pki: Pki):
        self.folder = folder
        self.pki = pki
        self.folder.mkdir(parents=True, exist_ok=True)
        self.process: Process | None = None
        self.paused = False
        self.started_with: tuple = ()
        self.start()

    def start(self, key: Path | None = None, cert: Path | None = None, read_timeout: str | None = None,
              max_requests: int = 0):
        key, cert = key or self.pki.key, cert or self.pki.cert
        argv = front_argv(key, cert, read_timeout, max_requests)
        self.process = Process("nghttpx", argv, self.folder / "nghttpx.log")
        self.process.wait_ready("accepting on 443", lambda: port_open(FRONT_ADDRESS, 443))
        self.started_with = (key, cert, read_timeout, max_requests)

    def stop(self) -> None:
        """Stops it: new connections are refused."""
        self.resume()
        if self.process:
            self.process.stop()
        wait_until("nghttpx: port 443 closed", lambda: not port_open(FRONT_ADDRESS, 443), STOP_TIMEOUT)

    def pause(self) -> None:
        """SIGSTOP: connections stay open (new ones complete in the kernel) but nothing answers."""
        os.kill(self.process.pid, signal.SIGSTOP)
        self.paused = True

    def resume(self) -> None:
        if self.paused:
            os.kill(self.process.pid, signal.SIGCONT)
            self.paused = False

    def normal(self) -> None:
        """Back to the standard front, whatever a test did to it."""
        self.resume()
        wanted = (self.pki.key, self.pki.cert, None, 0)
        if self.process and self.process.alive() and self.started_with == wanted:
            return
        if self.process and self.process.alive():
            self.stop()
        self.start()

    # The log of whichever nghttpx runs now.
    def size(self) -> int:
        return self.process.size()

    def text(self, since: int = 0) -> str:
        return self.process.text(since)


def start_front(folder: Path, pki: Pki) -> Front:
    return Front(folder, pki)


# --- the agent -------------------------------------------------------------------------------


def write_agent_config(program_data: Path, uuid: str, api_key: str) -> Path:
    """Writes voreld.json as pairing would leave it, with the network's resolver as bootstrap."""
    folder = program_data / "Vorel"
    folder.mkdir(parents=True, exist_ok=True)
    config = folder / "voreld.json"
    config.write_text(json.dumps({
        "server": SERVICE_HOST, "uuid": uuid, "api_key": api_key,
        "bootstrap_resolvers": [RESOLVER_ADDRESS], "search_domains": ["corp.example"],
        "original_dns": [RESOLVER_ADDRESS],
    }, indent=2))
    config.chmod(0o600)
    return config


def start_agent(folder: Path, program_data: Path, *extra: str, env: dict | None = None,
                paired: bool = True) -> Process:
    """`voreld run` with its data folder in `program_data`; ready once it answers DNS, or, when
    `paired` is false, once its local status service accepts connections."""
    binary = voreld_binary()
    if not binary.exists():
        raise FileNotFoundError(f"{binary} is missing; build it with scripts/build release")
    env = dict(env or os.environ, ProgramData=str(program_data))
    process = Process("voreld", [str(binary), "run", *extra], folder / "voreld.log", env=env,
                      stop_timeout=AGENT_STOP_TIMEOUT)
    if paired:
        process.wait_ready("an answer on 127.0.0.1:53",
                           lambda: _answers(AGENT_ADDRESS, 53, SENTINEL_NAME))
    else:
        process.wait_ready(f"the status service on {AGENT_ADDRESS}:{LOCAL_API_PORT}",
                           lambda: port_open(AGENT_ADDRESS, LOCAL_API_PORT))
    return process


# --- by hand -----------------------------------------------------------------------------------


def main(argv: list[str]) -> int:
    """Brings the service stack up in a namespace and runs a shell (or `argv`) beside it."""
    if os.geteuid() != 0:
        print("the stack needs root for network namespaces", file=sys.stderr)
        return 1
    if not in_namespace():
        exec_in_namespace([sys.executable, __file__, *argv])
    prepare_namespace()
    folder = Path(tempfile.mkdtemp(prefix="vorel-stack-"))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        pki = Pki(folder / "pki").create()
        trust_and_resolve_in_namespace(pki, folder)
        start_resolver(folder / "unbound")
        devservice = start_devservice(folder / "devservice")
        start_front(folder / "nghttpx", pki)
        print(f"stack up; logs and outbox in {folder}\n"
              f"  resolver    {RESOLVER_ADDRESS}:53   (kdig @{RESOLVER_ADDRESS} www.example.com)\n"
              f"  service     https://{SERVICE_HOST} -> {FRONT_ADDRESS}:443 -> "
              f"{DEVSERVICE_LISTEN}\n"
              f"  control     http://{DEVSERVICE_CONTROL}/control/...\n"
              f"  outbox      {devservice.outbox}\n"
              "  /etc/resolv.conf names 127.0.0.1 (start voreld there); exit the shell to stop.",
              flush=True)
        env = dict(os.environ, VOREL_STACK=str(folder), PS1="(vorel-e2e) \\w# ")
        command = argv or [os.environ.get("SHELL", "/bin/bash"), "--norc", "-i"]
        return subprocess.call(command, env=env)
    finally:
        stop_all()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
