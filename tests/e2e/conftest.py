"""Isolation and fixtures of the end-to-end suite.

The session re-executes itself under `unshare --net --mount`: every program then runs on a private
loopback with no route out, and the CA bundle and resolv.conf seen inside are ours. The service
stack is started once per session and the agent once per test; faults are cleared after each
test. When a test fails, every program's log since the test began is attached to its report.
"""

import os
import signal
import sys
import uuid as uuidlib
from dataclasses import dataclass
from pathlib import Path

import pytest

import clients
import real_resolved
import secrets_scan
import stack
from fake_resolvectl import FakeResolved, fake_resolved_installed


def pytest_configure(config):
    if not stack.in_namespace():
        if os.geteuid() != 0:
            raise pytest.UsageError("the end-to-end tests need root for network namespaces "
                                    "(unshare --net --mount); run tests/e2e/run as root")
        # pytest already points fds 1 and 2 at its capture files; give the originals back to the
        # process that replaces this one.
        capture = config.pluginmanager.getplugin("capturemanager")
        if capture is not None:
            capture.suspend_global_capture(in_=True)
        # Debian's systemd-resolved for test_real_resolved.py: fetched here, where the package
        # registry is reachable; inside, a test that needs it fails with the reason.
        if (why := real_resolved.fetch()) is not None:
            print(f"note: {why}", file=sys.stderr)
        stack.exec_in_namespace([sys.executable, "-m", "pytest", *config.invocation_params.args])
    stack.prepare_namespace()
    # A polite kill (CI's time limit, `kill PID`) unwinds like Ctrl-C, so the fixtures' finalizers
    # stop every program by PID. A hard kill is covered by each child's parent-death signal.
    signal.signal(signal.SIGTERM, _raise_interrupt)


def _raise_interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


# Every API key the session's devices were given, and where any of them was found after the run.
_issued_keys: set[str] = set()
_leaks: list[str] = []


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    # After the fixtures' own finalizers (they run in the runner's sessionfinish): only a program
    # whose fixture never got to tear down is still running here.
    stack.stop_all()
    # Every program has stopped: what they wrote is complete.
    factory = getattr(session.config, "_tmp_path_factory", None)
    if factory is not None:
        base = factory.getbasetemp()
        keys = _issued_keys | secrets_scan.keys_in_configs(base)
        _leaks[:] = secrets_scan.leaks([base, stack.REPO / "tests/browser/artifacts"], keys)
        if _leaks:
            session.exitstatus = 1
    # A report from a program stopped only now (or one no test claimed) still fails the run.
    if stack.sanitizer_reports() and session.exitstatus == 0:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    for leak in _leaks:
        terminalreporter.write_line(f"secret left outside its place: {leak}", red=True)
    for path in stack.sanitizer_reports():
        terminalreporter.write_line(f"sanitizer report: {path}", red=True)
    if stack.Process.started:
        folder = stack.Process.started[0].log.parent.parent
        terminalreporter.write_line(f"end-to-end logs: {folder}")


# --- logs on failure --------------------------------------------------------------------------

_log_marks = pytest.StashKey[dict]()
_LOG_TAIL_LINES = 150


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item):
    item.stash[_log_marks] = {process: process.size() for process in stack.Process.started}


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    marks = item.stash.get(_log_marks, {})
    for process in stack.Process.started:
        text = process.text(marks.get(process, 0))
        if text:
            lines = text.splitlines()[-_LOG_TAIL_LINES:]
            report.sections.append((f"{process.name} log since the test began ({process.log})",
                                    "\n".join(lines)))


# --- the stack --------------------------------------------------------------------------------


@pytest.fixture(scope="session")
def stack_dir(tmp_path_factory) -> Path:
    return tmp_path_factory.mktemp("stack")


@pytest.fixture(scope="session", autouse=True)
def sanitizer_logs(stack_dir) -> Path:
    """Where a sanitized agent (VOREL_AGENT_BUILD=build-asan) writes its reports."""
    folder = stack_dir / "sanitizer"
    stack.report_sanitizer_findings(folder)
    return folder


@pytest.fixture(autouse=True)
def no_sanitizer_report(sanitizer_logs):
    """Fails a test during which a sanitized program wrote a report: at a fault, or at its exit
    when it leaked. Torn down after the test's own fixtures, so after the agent has stopped."""
    before = set(stack.sanitizer_reports())
    yield
    found = [path for path in stack.sanitizer_reports() if path not in before]
    if found:
        pytest.fail("sanitizer reports:\n" + "\n".join(f"--- {path}\n{path.read_text(errors='replace')}"
                                                       for path in found), pytrace=False)


# Where an installed agent (`voreld run --service`) turns browsers' own DNS-over-HTTPS off, in the
# session's private /etc. A test whose service agent is never uninstalled would leave its policies
# to the tests after it; what a test added there goes when it ends.
BROWSER_POLICY_FOLDERS = [Path(p) for p in ("/etc/chromium", "/etc/opt/chrome", "/etc/opt/edge", "/etc/brave",
                                            "/etc/firefox")]


def _policy_tree() -> set[Path]:
    return {p for folder in BROWSER_POLICY_FOLDERS if folder.exists() for p in [folder, *folder.rglob("*")]}


@pytest.fixture(autouse=True)
def browser_policies_left_alone():
    before = _policy_tree()
    yield
    for path in sorted(_policy_tree() - before, key=lambda p: len(p.parts), reverse=True):
        if not path.is_dir() or path.is_symlink():
            path.unlink(missing_ok=True)
        elif not any(path.iterdir()):
            path.rmdir()


@pytest.fixture(scope="session", autouse=True)
def pki(stack_dir) -> stack.Pki:
    """The test CA, trusted by every program in the namespace; resolv.conf names the agent."""
    pki = stack.Pki(stack_dir / "pki").create()
    stack.trust_and_resolve_in_namespace(pki, stack_dir)
    return pki


@pytest.fixture(scope="session")
def network_resolver(stack_dir):
    process = stack.start_resolver(stack_dir / "unbound")
    yield process
    process.stop()


@pytest.fixture(scope="session")
def devservice(stack_dir, network_resolver):
    process = stack.start_devservice(stack_dir / "devservice")
    yield process
    process.stop()


@pytest.fixture(scope="session")
def session_front(stack_dir, pki, devservice) -> stack.Front:
    front = stack.start_front(stack_dir / "nghttpx", pki)
    yield front
    front.stop()


@pytest.fixture
def front(session_front) -> stack.Front:
    """The TLS front; whatever a test did to it is undone after the test."""
    yield session_front
    session_front.normal()


@pytest.fixture(autouse=True)
def contract_kept(request):
    """Fails any test after which the service saw a request off its contract. Tests that send
    such requests on purpose (the service's own refusals) are marked `breaks_contract`."""
    yield
    if "devservice" not in request.fixturenames:
        return
    control = clients.Control()
    breaches = control.breaches()
    control.clear_breaches()
    if breaches and not request.node.get_closest_marker("breaks_contract"):
        pytest.fail("requests broke the service's contract:\n" + "\n".join(breaches), pytrace=False)


@pytest.fixture
def control(devservice, front) -> clients.Control:
    """The devservice's control interface; whatever faults a test sets are cleared after it."""
    control = clients.Control()
    yield control
    control.set_faults()


@pytest.fixture
def account() -> str:
    """An account of its own for each test, so counts per account start at zero."""
    return f"acct-{uuidlib.uuid4().hex[:12]}"


@pytest.fixture
def device(control, account) -> clients.Device:
    """A device paired with `account` through the real redeem route."""
    device = clients.register_device(control, account, "e2e-desktop")
    _issued_keys.add(device.api_key)
    return device


# --- the agent --------------------------------------------------------------------------------


@dataclass
class Agent:
    process: stack.Process
    device: clients.Device
    program_data: Path


@pytest.fixture
def agent(tmp_path, device) -> Agent:
    """voreld running in the foreground, paired with `device`, its data folder under tmp_path."""
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    process = stack.start_agent(tmp_path, program_data)
    yield Agent(process, device, program_data)
    process.stop()


# --- systemd-resolved, faked ------------------------------------------------------------------


@pytest.fixture
def fake_resolved(tmp_path) -> FakeResolved:
    """systemd-resolved as the agent finds it, for one test: the links of a laptop laid over
    /sys/class/net, resolved's socket path present, and the fake resolvectl first on PATH of
    `.env()`."""
    with fake_resolved_installed(tmp_path) as fake:
        yield fake


# --- systemd-resolved, Debian's own -----------------------------------------------------------


@pytest.fixture
def resolved(tmp_path, network_resolver) -> real_resolved.RealResolved:
    """Debian's systemd-resolved on a private system bus, with eth0 and wlan0 set as the network
    sets them (real_resolved.py); everything is undone after the test."""
    daemon = real_resolved.RealResolved(tmp_path / "resolved").start()
    yield daemon
    daemon.stop()
