"""Clients of the stack, as the tests use them: kdig for lookups, curl for HTTPS through the
service's front (HTTP/2 offered), and the devservice's control interface.
"""

from __future__ import annotations

import contextlib
import json
import secrets
import subprocess
import tempfile
import urllib.error
import urllib.request
import uuid as uuidlib
from dataclasses import dataclass, field
from pathlib import Path

import dns.message
import dns.rdatatype

from stack import DEVSERVICE_CONTROL, FRONT_ADDRESS, SERVICE_HOST, run


@dataclass
class Lookup:
    """What `kdig` printed, parsed: status, header flags and the answer's values per type."""

    status: str
    flags: list[str]
    answers: list[tuple[str, str]]  # (type, value)
    output: str

    def values(self, rtype: str) -> list[str]:
        return [value for t, value in self.answers if t == rtype]


def kdig(server: str, name: str, rtype: str = "A", *options: str, port: int = 53, wait: int = 5) -> Lookup:
    """Looks `name` up with kdig, as a person at a terminal would, waiting `wait` seconds for it (one
    try: about what kdig's own three tries of 2 s give a person). The first lookup after a pairing
    or a start pays for the agent's first connection, TLS handshake and CA store, which under ASan
    on a loaded machine can take a good part of 2 s."""
    out = run(["kdig", f"@{server}", "-p", str(port), name, rtype, f"+timeout={wait}", "+retry=0",
               "+noall", "+header", "+answer", *options], timeout=wait + 8).stdout
    status, flags, answers = "", [], []
    for line in out.splitlines():
        if line.startswith(";; ->>HEADER<<-"):
            status = line.split("status: ")[1].split(";")[0].strip()
        elif line.startswith(";; Flags:"):
            flags = line.split(":", 1)[1].split(";")[0].split()
        elif line and not line.startswith(";"):
            parts = line.split(None, 4)
            if len(parts) == 5:
                answers.append((parts[3], parts[4]))
    return Lookup(status, flags, answers, out)


class Control:
    """The devservice's control interface: plain HTTP/1.1, used only by tests and the demo."""

    base = f"http://{DEVSERVICE_CONTROL}/control"

    def call(self, method: str, path: str, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                raw = response.read()
                status = response.status
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} /control{path}: {e.code} {e.read()!r}") from None
        return status, (json.loads(raw) if raw else None)

    def mint_code(self, account: str, device_limit: int = 5) -> str:
        body = {"account": account, "device_limit": device_limit}
        return self.call("POST", "/codes", body)[1]["code"]

    def set_faults(self, **faults) -> None:
        self.call("POST", "/faults", faults)

    def breaches(self) -> list[str]:
        """Requests under /v1/ that broke the service's contract since the last clear."""
        return self.call("GET", "/breaches")[1]["breaches"]

    def clear_breaches(self) -> None:
        self.call("POST", "/breaches/clear")

    def set_redeem_attempts(self, attempts: int) -> None:
        self.call("POST", "/redeem-attempts", {"attempts": attempts})

    def counters(self) -> dict:
        return self.call("GET", "/counters")[1]

    def lookups_of(self, uuid: str) -> int:
        """The DoH queries a device has sent, less the health checks' sentinel lookups, which the
        agent sends on its own timer and may send at any moment of a test. The sentinel count is the
        service's over every device, so this is exact while only one agent asks."""
        c = self.counters()
        return c["doh_by_device"].get(uuid, 0) - c["sentinel_queries"]

    def set_update_manifest(self, **setting) -> None:
        """What the package host's /latest.json holds: manifest="none" (404, the default),
        "newer", "bad_hash", "foreign_host" or "garbage", of `version`, after `stall_seconds`."""
        self.call("POST", "/update-manifest", setting)


@dataclass
class Reply:
    """One HTTP exchange made with curl."""

    status: int
    http_version: str
    content_type: str
    body: bytes
    curl_exit: int
    seconds: float

    def json(self):
        return json.loads(self.body)


def curl(method: str, path: str, *, body: bytes | None = None, headers: dict | None = None,
         max_time: float = 10.0, address: str = FRONT_ADDRESS) -> Reply:
    """An HTTPS request to the service through nghttpx, offering HTTP/2 as the agent does.

    The service's name is pinned to the front's address (or to `address`, such as a relay's) with
    --resolve: inside the namespace the system resolver is the agent's address, which the
    service-only tests do not run.
    """
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "body"
        argv = ["curl", "--silent", "--show-error", "--http2", "--request", method,
                "--resolve", f"{SERVICE_HOST}:443:{address}", "--max-time", f"{max_time:g}",
                "--output", str(out),
                "--write-out", "%{http_code} %{http_version} %{time_total} %{content_type}"]
        for name, value in (headers or {}).items():
            argv += ["--header", f"{name}: {value}"]
        if body is not None:
            argv += ["--data-binary", "@-"]
        result = subprocess.run(argv + [f"https://{SERVICE_HOST}{path}"], input=body or b"",
                                capture_output=True, timeout=max_time + 5)
        assert result.stdout, f"curl wrote nothing: {result.stderr.decode()}"
        code, version, seconds, *content_type = result.stdout.decode().split(" ", 3)
        return Reply(int(code), version, "".join(content_type).strip(),
                     out.read_bytes() if out.exists() else b"", result.returncode, float(seconds))


def doh(device_uuid: str, name: str, rtype: str = "A",
        **kwargs) -> tuple[Reply, dns.message.Message | None]:
    """A DoH query (RFC 8484 POST) for `name`; the parsed answer when the service gave one."""
    query = dns.message.make_query(name, rtype)
    reply = curl("POST", f"/v1/{device_uuid}", body=query.to_wire(),
                 headers={"Content-Type": "application/dns-message",
                          "Accept": "application/dns-message"}, **kwargs)
    answer = None
    if reply.status == 200 and reply.body:
        answer = dns.message.from_wire(reply.body)
        assert answer.id == query.id, "the answer must carry the query's ID"
    return reply, answer


def answer_values(message: dns.message.Message, rtype: str) -> list[str]:
    wanted = dns.rdatatype.from_text(rtype)
    return sorted(rdata.to_text()
                  for rrset in message.answer if rrset.rdtype == wanted for rdata in rrset)


def api(method: str, path: str, payload=None, *, api_key: str | None = None,
        headers: dict | None = None, **kwargs) -> Reply:
    """A JSON API request under /v1/ as the agent makes it: the device header, the bearer key when
    one is given, and a body with its keys in sorted order."""
    all_headers = {"X-Vorel-Device": "linux", **(headers or {})}
    if api_key is not None:
        all_headers["Authorization"] = f"Bearer {api_key}"
    body = None
    if payload is not None:
        all_headers["Content-Type"] = "application/json"
        body = json.dumps(payload, sort_keys=True, separators=(",", ":")).encode()
    return curl(method, f"/v1/{path}", body=body, headers=all_headers, **kwargs)


@dataclass
class Device:
    """An identity registered at the service by a redeem, as pairing leaves it."""

    account: str
    name: str
    uuid: str = field(default_factory=lambda: str(uuidlib.uuid4()))
    api_key: str = field(default_factory=lambda: secrets.token_urlsafe(32))

    def redeem_body(self, code: str) -> dict:
        return {"api_key": self.api_key, "code": code, "device_name": self.name, "uuid": self.uuid}


def register_device(control: Control, account: str, name: str) -> Device:
    device = Device(account, name)
    reply = api("POST", "devices/redeem", device.redeem_body(control.mint_code(account)))
    assert reply.status == 201, f"redeem: {reply.status} {reply.body!r}"
    return device


def outbox_lines(path: Path, device_uuid: str) -> list[dict]:
    """The outbox's e-mails about one device, oldest first."""
    with contextlib.suppress(FileNotFoundError):
        lines = [json.loads(line) for line in path.read_text().splitlines() if line.strip()]
        return [line for line in lines if line["device"] == device_uuid]
    return []


def local_api(method: str, path: str, body=None, *, guard: bool = True,
              host: str = "127.0.0.1:8453") -> tuple[int, dict | str]:
    """One request to the agent's local status service, as the tray and the command line make
    them: the guard header on every POST, a JSON body when one is given."""
    headers = {"Host": host}
    if guard and method == "POST":
        headers["X-Vorel-Local"] = "1"
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    request = urllib.request.Request(f"http://127.0.0.1:8453{path}", data=data, method=method, headers=headers)
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            status, raw, kind = response.status, response.read(), response.headers.get("Content-Type", "")
    except urllib.error.HTTPError as e:
        status, raw, kind = e.code, e.read(), e.headers.get("Content-Type", "")
    return status, (json.loads(raw) if kind.startswith("application/json") else raw.decode())
