"""The agent's local status service on 127.0.0.1:8453 as a real agent serves it: the status record
in every state the agent can be put in, with exactly the keys it should carry; and what a web page
of another site, a confused client or a flood of connections can do to it, which is nothing. The
API key never shows in any answer or in the agent's log.

Every agent here has its DNS through the fake systemd-resolved, so a repair would show as a
resolvectl change, and (but for the fail-open case) a health turn two minutes apart: the first
turn arms the OS-resolver probe, which would add a key to the record part way through a test."""

import contextlib
import json
import os
import select
import socket
import time
from pathlib import Path
from dataclasses import dataclass, field

import pytest

import stack
from clients import kdig, local_api
from test_dns_guard import DRIFTED, POINTED, VpnClient
from test_resolver_probe import ARMED
from test_updates import a_newer_version, installer

API = f"{stack.AGENT_ADDRESS}:{stack.LOCAL_API_PORT}"
QUIET = "health-every=120s"

# The record's keys in the order the agent writes them.
KEYS = ["paired", "protected", "paused", "pause_unreported", "timed_pause", "pause_until", "fail_open",
        "dns_drifted", "resolver_bypassed", "resolver_probe_armed", "server", "uptime_seconds",
        "queries_since_start", "bypassed_since_start", "failed_open_since_start", "cache_hits_since_start",
        "blocked_7d", "blocked_7d_known", "disowned", "update_available", "update_url", "update_sha256"]
# Always there, and counting: not part of a state.
COUNTERS = ["uptime_seconds", "queries_since_start", "bypassed_since_start", "failed_open_since_start",
            "cache_hits_since_start"]
# Left out when false, 0 or empty.
OMITTED_WHEN_EMPTY = ["pause_unreported", "timed_pause", "pause_until", "resolver_bypassed",
                      "resolver_probe_armed", "blocked_7d", "blocked_7d_known", "disowned",
                      "update_available", "update_url", "update_sha256"]

# A paired agent at rest once it has heard from the service: timed pauses are offered (the
# devservice's default) and the 7-day count is known (nothing blocked yet, so the count is left out).
PAIRED = {"paired": True, "protected": True, "paused": False, "timed_pause": True, "fail_open": False,
          "dns_drifted": False, "server": stack.SERVICE_HOST, "blocked_7d_known": True}


def but(*present: str) -> list[str]:
    """Every key left out when empty, except those."""
    return [key for key in OMITTED_WHEN_EMPTY if key not in present]


def without(record: dict, *keys: str) -> dict:
    return {k: v for k, v in record.items() if k not in keys}


# --- what every test answer is checked for ---------------------------------------------------


@dataclass
class Seen:
    """The agents a test started and every answer it got, searched for the API key afterwards."""

    agents: list = field(default_factory=list)  # (process, program_data)
    answers: list = field(default_factory=list)  # bytes: raw answers, or bodies of local_api's

    def body(self, body) -> None:
        self.answers.append((body if isinstance(body, str) else json.dumps(body)).encode())


seen = Seen()


@pytest.fixture(autouse=True)
def the_api_key_stays_inside():
    seen.agents.clear()
    seen.answers.clear()
    yield
    for process, program_data in seen.agents:
        config = program_data / "Vorel" / "voreld.json"
        if not config.exists():
            continue
        key = json.loads(config.read_text())["api_key"]
        assert len(key) >= 16
        assert key not in process.text(), "the API key is in the agent's log"
        leaked = [answer for answer in seen.answers if key.encode() in answer]
        assert not leaked, f"the API key is in an answer: {leaked[0]!r}"
    assert seen.answers, "the test got no answer to check"


def api(method: str, path: str, body=None, **kwargs):
    code, answer = local_api(method, path, body, **kwargs)
    seen.body(answer)
    return code, answer


def status() -> dict:
    code, record = api("GET", "/status.json")
    assert code == 200, record
    return record


# --- raw HTTP, for what no well-behaved client sends ------------------------------------------


@dataclass
class Answer:
    status: int
    headers: list[tuple[str, str]]
    body: bytes

    def header(self, name: str) -> str | None:
        return next((v for k, v in self.headers if k.lower() == name.lower()), None)

    def json(self):
        return json.loads(self.body)


def request(method: str, target: str, headers: list[str], body: bytes = b"", length: int | None = None) -> bytes:
    """A request as bytes; `length` announces a body longer than the one that follows."""
    lines = [f"{method} {target} HTTP/1.1", *headers]
    if method == "POST" or body:
        lines.append(f"Content-Length: {len(body) if length is None else length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def exchange(raw: bytes, *, half_close: bool = False, timeout: float = 10.0) -> Answer:
    """Sends `raw` on a connection of its own (then, with `half_close`, says it sends no more) and
    reads one answer."""
    with socket.create_connection((stack.AGENT_ADDRESS, stack.LOCAL_API_PORT), timeout=timeout) as s:
        s.sendall(raw)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            assert chunk, f"closed without a whole answer; got {data!r}"
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        seen.answers.append(data)
        lines = head.decode("latin-1").split("\r\n")
        headers = [tuple(part.strip() for part in line.split(":", 1)) for line in lines[1:]]
        answer = Answer(int(lines[0].split()[1]), headers, body)
        length = int(answer.header("Content-Length") or 0)
        while len(answer.body) < length:
            chunk = s.recv(65536)
            assert chunk, f"closed part way through the answer: {answer}"
            answer.body += chunk
        seen.answers.append(answer.body)
        return answer


def no_sharing_headers(answer: Answer) -> bool:
    return not any(name.lower().startswith("access-control-") for name, _ in answer.headers)


# --- agents ---------------------------------------------------------------------------------


@pytest.fixture
def start(tmp_path, device, fake_resolved, front):
    """Starts voreld (paired as `device`, or not) with these test settings; stops it afterwards."""
    started = []

    def start(settings: str = QUIET, paired: bool = True) -> stack.Process:
        program_data = tmp_path / "ProgramData"
        if paired:
            stack.write_agent_config(program_data, device.uuid, device.api_key)
        process = stack.start_agent(tmp_path, program_data, paired=paired,
                                    env=fake_resolved.env(VOREL_TEST_SETTINGS=settings))
        started.append(process)
        seen.agents.append((process, program_data))
        return process

    yield start
    for process in started:
        process.stop()


def mismatch(record: dict, expected: dict) -> str:
    """How `record` differs from a state: its keys in order, the values of the state's keys (of
    the same JSON type), counters that are counts. Empty when it does not."""
    want = [key for key in KEYS if key in expected or key in COUNTERS]
    if list(record) != want:
        return f"keys {list(record)}, want {want}"
    wrong = {k: record[k] for k, v in expected.items() if type(record[k]) is not type(v) or record[k] != v}
    if wrong:
        return f"values {wrong}, want {({k: expected[k] for k in wrong})}"
    counts = {k: record[k] for k in COUNTERS if type(record[k]) is not int or record[k] < 0}
    return f"counters {counts}" if counts else ""


def settle(expected: dict, timeout: float = 20.0) -> dict:
    """Polls the record until it is in the state `expected`; fails with the last one read."""
    last = {}

    def there():
        nonlocal last
        last = status()
        return not mismatch(last, expected)

    try:
        stack.wait_until("the status record", there, timeout, every=0.2)
    except TimeoutError:
        pytest.fail(f"the record never reached the state: {mismatch(last, expected)}\nlast: {last}")
    return last


def state_reports(devservice, uuid: str) -> list[str]:
    """What reached the service of this device's pauses and resumes."""
    return [line for line in devservice.text().splitlines() if f"/v1/users/{uuid}/state " in line]


@dataclass
class AtRest:
    """A paired agent pointed at by the links, in the PAIRED state; `unchanged` checks that it
    still is, that nothing reached the service and that no link was touched again."""

    process: stack.Process
    uuid: str
    fake: object
    devservice: stack.Process
    changes: int

    def unchanged(self) -> None:
        record = status()
        assert not mismatch(record, PAIRED), f"{mismatch(record, PAIRED)}: {record}"
        assert state_reports(self.devservice, self.uuid) == []
        assert len(self.fake.changes()) == self.changes, self.fake.changes()[self.changes:]
        assert self.process.alive()


@pytest.fixture
def at_rest(start, device, fake_resolved, devservice) -> AtRest:
    process = start()
    stack.wait_until("the links pointed at the agent", lambda: fake_resolved.changes()[-4:] == POINTED, 10)
    settle(PAIRED)
    return AtRest(process, device.uuid, fake_resolved, devservice, len(fake_resolved.changes()))


# --- the status record in each state ---------------------------------------------------------


@dataclass
class Bench:
    """What a state's set-up works with."""

    start: object
    device: object
    control: object
    front: object
    fake: object
    devservice: stack.Process
    addfinalizer: object


def unpaired(bench):
    bench.start(paired=False)
    return {}


def protected(bench):
    bench.start()
    return {}


def paused_unreported(bench):
    # An untimed pause (the service offers no timed one to this device), asked for while the
    # service cannot be reached.
    bench.control.call("POST", f"/devices/{bench.device.uuid}/timed-pause", {"enabled": False})
    bench.start()
    settle(without(PAIRED, "timed_pause"))
    bench.front.stop()
    assert api("POST", "/pause") == (200, {"paused": True, "reported": False})
    return {}


def timed_pause(bench):
    bench.start()
    settle(PAIRED)
    code, answer = api("POST", "/pause", {"minutes": 15})
    assert code == 200 and answer["reported"] is True, answer
    assert answer["until"] > time.time() + 14 * 60, answer
    return {"pause_until": answer["until"]}


def fail_open(bench):
    process = bench.start("health-every=1s")
    # Armed before the service goes, so that the probe's key is there from the start; the 7-day
    # count is read while the service is still there.
    process.wait_for_log(ARMED, timeout=15)
    settle({**PAIRED, "resolver_probe_armed": True})
    bench.front.stop()
    return {}


def drifted(bench):
    process = bench.start(f"{QUIET} drift-every=1s")
    stack.wait_until("the links pointed at the agent", lambda: bench.fake.changes()[-4:] == POINTED, 10)
    settle(PAIRED)
    vpn = VpnClient(bench.fake).__enter__()
    bench.addfinalizer(vpn.__exit__)
    process.wait_for_log(DRIFTED, timeout=15)
    return {}


def disowned(bench):
    bench.start()
    # The service has said whether it offers timed pauses; the record is not read before the drop,
    # so the 7-day count's first refresh is the one that finds the device gone.
    bench.devservice.wait_for_log(f"GET /v1/users/{bench.device.uuid}/status → 200", timeout=15)
    bench.control.call("POST", f"/devices/{bench.device.uuid}/drop")
    return {}


def update_offered(bench):
    newer = a_newer_version()
    bench.control.set_update_manifest(manifest="newer", version=newer)
    bench.addfinalizer(bench.control.set_update_manifest)
    bench.start(f"{QUIET} update-first=1s")
    url, sha256 = installer(newer)
    return {"update_available": newer, "update_url": url, "update_sha256": sha256}


NOT_PAIRED = {"paired": False, "protected": False, "paused": False, "fail_open": False,
              "dns_drifted": False, "server": ""}


@pytest.mark.timeout(90)
@pytest.mark.parametrize("set_up, expected, absent", [
    pytest.param(unpaired, NOT_PAIRED, but(), id="unpaired"),
    pytest.param(protected, PAIRED, but("timed_pause", "blocked_7d_known"), id="protected"),
    pytest.param(paused_unreported,
                 {**without(PAIRED, "timed_pause"), "protected": False, "paused": True, "pause_unreported": True},
                 but("pause_unreported", "blocked_7d_known"), id="paused, unreported"),
    pytest.param(timed_pause, {**PAIRED, "protected": False, "paused": True},
                 but("timed_pause", "pause_until", "blocked_7d_known"), id="timed pause"),
    pytest.param(fail_open, {**PAIRED, "protected": False, "fail_open": True, "resolver_probe_armed": True},
                 but("timed_pause", "resolver_probe_armed", "blocked_7d_known"), id="fail open"),
    pytest.param(drifted, {**PAIRED, "protected": False, "dns_drifted": True},
                 but("timed_pause", "blocked_7d_known"), id="drifted"),
    pytest.param(disowned, {**without(PAIRED, "blocked_7d_known"), "protected": False, "disowned": True},
                 but("timed_pause", "disowned"), id="disowned"),
    pytest.param(update_offered, PAIRED,
                 but("timed_pause", "blocked_7d_known", "update_available", "update_url", "update_sha256"),
                 id="update offered"),
])
def test_the_status_record_in_each_state(request, start, device, control, front, fake_resolved, devservice,
                                         set_up, expected, absent):
    bench = Bench(start, device, control, front, fake_resolved, devservice, request.addfinalizer)
    expected = {**expected, **set_up(bench)}
    # The table covers every key: each is in the state, a counter, or left out.
    assert sorted([*expected, *COUNTERS, *absent]) == sorted(KEYS)

    record = settle(expected)
    assert not set(absent) & set(record), record


# --- requests from another site --------------------------------------------------------------

REBOUND_HOSTS = [
    pytest.param(["Host: evil.example"], id="another site"),
    pytest.param([f"Host: evil.example:{stack.LOCAL_API_PORT}"], id="another site rebound to this port"),
    pytest.param(["Host: 127.0.0.1.evil.example"], id="a name starting with the address"),
    pytest.param([f"Host: localhost:{stack.LOCAL_API_PORT}@evil"], id="the name, then @evil"),
    pytest.param([], id="no Host"),
    pytest.param([f"Host: {API}", "Host: evil.example"], id="two Hosts"),
]
GUARD = "X-Vorel-Local: 1"
JSON = "Content-Type: application/json"


@pytest.mark.parametrize("hosts", REBOUND_HOSTS)
def test_a_rebound_host_is_refused_and_changes_nothing(at_rest, hosts):
    for method, target, headers, body in [
        ("GET", "/status.json", [], b""),
        ("POST", "/pause", [GUARD, JSON], b'{"minutes": 15}'),
        ("POST", "/repair", [GUARD], b""),
    ]:
        answer = exchange(request(method, target, [*hosts, *headers], body))
        assert (answer.status, answer.body) == (403, b"forbidden\n"), (target, answer)
        assert answer.header("Content-Type") == "text/plain; charset=utf-8"
    at_rest.unchanged()


# What a page on http://evil.example makes a browser send to the agent's address: a form, or a
# fetch of a kind that needs no preflight (so it carries no header of the page's own).
CROSS_SITE = ["Origin: http://evil.example", "Referer: http://evil.example/", "Sec-Fetch-Site: cross-site"]


@pytest.mark.parametrize("target, kind, body", [
    pytest.param("/pause", "application/x-www-form-urlencoded", b"minutes=15", id="a form that pauses"),
    pytest.param("/repair", "application/x-www-form-urlencoded", b"", id="a form that repairs"),
    pytest.param("/pause", "text/plain;charset=UTF-8", b'{"minutes":15}', id="a fetch that pauses"),
    pytest.param("/pause", "application/json", b"{}", id="a fetch that claims JSON"),
])
def test_a_cross_site_post_is_refused_and_changes_nothing(at_rest, target, kind, body):
    answer = exchange(request("POST", target, [f"Host: {API}", *CROSS_SITE, f"Content-Type: {kind}"], body))
    assert answer.status == 403, answer
    assert answer.json() == {"error": "forbidden", "message": "missing X-Vorel-Local header"}
    assert no_sharing_headers(answer), answer.headers
    at_rest.unchanged()


def test_another_site_is_never_let_in_by_a_preflight_nor_shown_the_status(at_rest):
    # The only way a page could add the guard header: the browser asks first, and needs an
    # Access-Control-Allow-* answer before it sends the request.
    for target in ["/pause", "/repair", "/pair", "/status.json"]:
        answer = exchange(request("OPTIONS", target, [
            f"Host: {API}", *CROSS_SITE, "Access-Control-Request-Method: POST",
            "Access-Control-Request-Headers: content-type,x-vorel-local"]))
        assert answer.status >= 400 and no_sharing_headers(answer), (target, answer)
    # A page may send a GET, but without a header allowing it the browser keeps the answer from it.
    answer = exchange(request("GET", "/status.json", [f"Host: {API}", *CROSS_SITE]))
    assert answer.status == 200 and no_sharing_headers(answer), answer
    at_rest.unchanged()


@pytest.fixture
def unpaired_agent(start, tmp_path):
    """An agent without a configuration, and where pairing would write one."""
    return start(paired=False), tmp_path / "ProgramData" / "Vorel" / "voreld.json"


@pytest.mark.parametrize("headers, body", [
    pytest.param(["Host: evil.example", GUARD, JSON], '{{"code": "{code}"}}', id="a rebound host"),
    pytest.param([f"Host: {API}", *CROSS_SITE, "Content-Type: application/x-www-form-urlencoded"],
                 "code={code}", id="a form"),
    pytest.param([f"Host: {API}", *CROSS_SITE, "Content-Type: text/plain;charset=UTF-8"],
                 '{{"code": "{code}"}}', id="a fetch"),
])
def test_another_site_cannot_pair_the_agent(control, account, devservice, unpaired_agent, headers, body):
    process, config = unpaired_agent
    redeems = devservice.text().count("POST /v1/devices/redeem")
    code = control.mint_code(account)
    answer = exchange(request("POST", "/pair", headers, body.format(code=code).encode()))
    assert answer.status == 403, answer
    assert not config.exists()
    assert devservice.text().count("POST /v1/devices/redeem") == redeems
    assert not mismatch(status(), NOT_PAIRED)
    assert process.alive()


FOREIGN = "dns.elsewhere.example"
FOREIGN_REFUSAL = ("This computer pairs with Vorel's own service here. An administrator can pair it with another "
                   "service from the command line: voreld pair -code XXXX-XXXX -server <host>.")


def test_another_service_is_paired_only_at_an_administrators_request(control, account, devservice, unpaired_agent):
    """Whoever pairs with a service of their own choosing sees every lookup of every user here."""
    process, config = unpaired_agent
    redeems = devservice.text().count("POST /v1/devices/redeem")
    code = control.mint_code(account)
    answer = exchange(request("POST", "/pair", [f"Host: {API}", GUARD, JSON],
                              json.dumps({"code": code, "server": FOREIGN}).encode()))
    assert (answer.status, json.loads(answer.body)) == (403, {"error": "foreign_server", "message": FOREIGN_REFUSAL})
    env = dict(os.environ, ProgramData=str(config.parent.parent))
    # Another user's command line cannot read the agent's administrator token: refused alike.
    nobody = stack.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", str(stack.voreld_binary()),
                        "pair", "-code", code, "-server", FOREIGN], env=env, check=False)
    assert (nobody.returncode, nobody.stderr) == (1, f"voreld: {FOREIGN_REFUSAL}\n"), nobody.stderr
    assert not config.exists()
    assert devservice.text().count("POST /v1/devices/redeem") == redeems, "the code was spent"
    # An administrator's is let through: the agent goes on to that service (which this network does
    # not know, so it cannot be reached).
    root = stack.run([str(stack.voreld_binary()), "pair", "-code", code, "-server", FOREIGN], env=env, check=False)
    assert root.returncode == 1, root.stdout
    assert FOREIGN_REFUSAL not in root.stderr
    assert "Couldn't reach Vorel" in root.stderr, root.stderr
    assert not mismatch(status(), NOT_PAIRED)
    assert process.alive()


# --- malformed requests ------------------------------------------------------------------------

PAUSE_HEADERS = [f"Host: {API}", GUARD, JSON]


def pause_with(body: bytes) -> bytes:
    return request("POST", "/pause", PAUSE_HEADERS, body)


def cut_off(body: bytes) -> bytes:
    """A pause whose body stops short of its announced length (the test then half-closes)."""
    return request("POST", "/pause", PAUSE_HEADERS, body, length=40)


@pytest.mark.parametrize("raw, half_close", [
    pytest.param(pause_with(b'{"minutes": 15, "note": "' + b"a" * 300 + b'"}'), False, id="over the limit"),
    pytest.param(pause_with(b'{"minutes": 15}' + b" " * 65536), False, id="an object, then 64 KiB of white space"),
    pytest.param(cut_off(b'{"minutes": 1'), True, id="cut off"),
    pytest.param(cut_off(b'{"minutes": 15}'), True, id="cut off after a whole object"),
    pytest.param(pause_with(b"minutes=15"), False, id="not JSON"),
    pytest.param(pause_with(b'{"minutes": "15"}'), False, id="minutes as text"),
    pytest.param(pause_with(b'{"minutes": true}'), False, id="minutes as a boolean"),
    pytest.param(pause_with(b"15"), False, id="a number, not an object"),
    pytest.param(pause_with(b'{"minutes": 30, "minutes": 15}'), False, id="minutes twice"),
])
def test_a_bad_pause_body_is_refused_and_changes_nothing(at_rest, raw, half_close):
    answer = exchange(raw, half_close=half_close)
    assert answer.status == 400, answer
    assert answer.json()["error"] == "bad_json", answer
    at_rest.unchanged()


PAIR_HEADERS = [f"Host: {API}", GUARD, JSON]


@pytest.mark.parametrize("body, length", [
    pytest.param('{{"code": "{code}", "code": "AAAA-AAAA"}}', None, id="the code twice"),
    pytest.param('{{"code": "{code}"}}', 60, id="cut off after a whole object"),
    pytest.param('{{"code": "{code}", "pad": "' + "a" * 1100 + '"}}', None, id="an object past the limit"),
    pytest.param("code={code}", None, id="not JSON"),
    pytest.param('["{code}"]', None, id="not an object"),
])
def test_a_bad_pair_body_is_refused_and_changes_nothing(control, account, devservice, unpaired_agent, body, length):
    process, config = unpaired_agent
    redeems = devservice.text().count("POST /v1/devices/redeem")
    code = control.mint_code(account)
    raw = request("POST", "/pair", PAIR_HEADERS, body.format(code=code).encode(), length=length)
    answer = exchange(raw, half_close=length is not None)
    assert answer.status == 400, answer
    assert answer.json()["error"] == "bad_json", answer
    assert not config.exists()
    assert devservice.text().count("POST /v1/devices/redeem") == redeems
    assert not mismatch(status(), NOT_PAIRED)
    assert process.alive()


def serving(what: str) -> None:
    """The agent still answers lookups and its status on fresh connections."""
    lookup = kdig(stack.AGENT_ADDRESS, "www.example.com", "A")
    assert lookup.values("A") == ["203.0.113.10"], f"{what}: {lookup.output}"
    assert status()["paired"] is True


@pytest.mark.parametrize("method, headers, body", [
    pytest.param("GET", [f"Host: {API}"], b"", id="a read"),
    pytest.param("POST", [f"Host: {API}", GUARD, JSON], b'{"minutes": 15}', id="a pause"),
])
def test_a_64_kib_request_line_is_refused_and_serving_goes_on(at_rest, method, headers, body):
    target = "/status.json" if method == "GET" else "/pause"
    answer = exchange(request(method, f"{target}?{'a' * 65536}", headers, body))
    print(f"\na 64 KiB request line: {answer.status} {answer.body!r}")
    assert answer.status in (400, 414, 431), answer
    serving("after a 64 KiB request line")
    at_rest.unchanged()


def closed(sock: socket.socket) -> bool:
    """Whether the other end has closed (or reset) the connection; drops what it sent."""
    if not select.select([sock], [], [], 0)[0]:
        return False
    try:
        return sock.recv(4096) == b""
    except ConnectionResetError:
        return True


def test_a_header_dribbled_byte_by_byte_is_cut_off(at_rest):
    began = time.monotonic()
    with socket.create_connection((stack.AGENT_ADDRESS, stack.LOCAL_API_PORT), timeout=5) as s:
        sent = 0
        for byte in (f"GET /status.json HTTP/1.1\r\nHost: {API}\r\nX-Slow: ".encode() + b"a" * 150):
            if closed(s):
                break
            try:
                s.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                break
            sent += 1
            time.sleep(0.1)
        else:
            pytest.fail(f"still open after {time.monotonic() - began:.1f}s of dribbling")
    print(f"\nclosed by the agent {time.monotonic() - began:.1f}s after the connect, {sent} bytes in")
    assert sent > 0
    serving("after a dribbled header")
    at_rest.unchanged()


def resident_kib(pid: int) -> int:
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def open_sockets(pid: int) -> int:
    count = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):
            count += os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")
    return count


def accepted_local_api(pid: int) -> int:
    """The agent's established connections on the local API's port: the ones it has accepted.
    Counted by socket, so the agent's other sockets coming and going (a pooled connection to the
    service closing, say) do not blur the figure."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
            if link.startswith("socket:["):
                inodes.add(link[len("socket:["):-1])
    count = 0
    for line in Path(f"/proc/{pid}/net/tcp").read_text().splitlines()[1:]:
        fields = line.split()
        local_port, state, inode = int(fields[1].split(":")[1], 16), fields[3], fields[9]
        count += local_port == stack.LOCAL_API_PORT and state == "01" and inode in inodes
    return count


IDLE_CONNECTIONS = 1000
HOLD_SECONDS = 3.0
# The connections the status service keeps open at most, and one more it has accepted and holds
# while the one idle the longest is closed to make room for it.
HELD_AT_MOST = 64 + 1


def test_a_thousand_idle_connections_leave_lookups_and_the_status_answered(at_rest):
    pid = at_rest.process.pid
    rss_before, sockets_before, accepted = resident_kib(pid), open_sockets(pid), 0
    idle = []
    try:
        for _ in range(IDLE_CONNECTIONS):
            idle.append(socket.create_connection((stack.AGENT_ADDRESS, stack.LOCAL_API_PORT), timeout=5))
        # The agent takes every one and keeps the newest, closing the others, oldest first, to make
        # room: well before the first reaches the agent's 5 s wait for a request line, which would
        # close it anyway.
        def all_taken() -> int:
            shed = sum(closed(s) for s in idle)
            return shed if shed >= IDLE_CONNECTIONS - HELD_AT_MOST else 0
        shed = stack.wait_until("the agent taking every idle connection", all_taken, 4, every=0.2)
        held_until = time.monotonic() + HOLD_SECONDS
        peak_rss, peak_sockets, rounds = rss_before, sockets_before, 0
        while time.monotonic() < held_until:
            lookup = kdig(stack.AGENT_ADDRESS, "www.example.com", "A")
            assert lookup.values("A") == ["203.0.113.10"], lookup.output
            over_tcp = kdig(stack.AGENT_ADDRESS, "www.example.com", "A", "+tcp")
            assert over_tcp.values("A") == ["203.0.113.10"], over_tcp.output
            assert status()["paired"] is True
            peak_rss, peak_sockets = max(peak_rss, resident_kib(pid)), max(peak_sockets, open_sockets(pid))
            accepted = max(accepted, accepted_local_api(pid))
            rounds += 1
    finally:
        for s in idle:
            s.close()
    print(f"\n{IDLE_CONNECTIONS} idle connections: {shed} closed by the agent, at most {accepted} held, agent "
          f"sockets {sockets_before} -> {peak_sockets}, VmRSS {rss_before} -> {peak_rss} KiB "
          f"(+{(peak_rss - rss_before) / 1024:.1f} MiB), {rounds} rounds of lookups and status reads answered")
    # Every connection was taken by the agent, not left waiting in the listener's queue, and it
    # held no more than its limit of them at once.
    assert 0 < accepted <= HELD_AT_MOST, f"the agent held {accepted} connections at once"
    assert peak_rss - rss_before < 50 * 1024
    serving("after the idle connections closed")
    at_rest.unchanged()
