#!/usr/bin/python3
"""A stand-in for systemd-resolved's `resolvectl` (as systemd 252 prints it), and the tests' handle
on it.

Run as a program it is `resolvectl` for the agent: it lists and changes per-link DNS servers and
domains kept in a JSON state file, and appends every call's arguments to a calls log, one JSON
list per line. Imported, `FakeResolved` sets the state up and reads both back.

The state, at $VOREL_FAKE_RESOLVECTL_STATE:

    {"links": {"eth0": {"index": 2,
                        "network": {"dns": ["192.168.50.1"], "domain": ["home.arpa"]},
                        "current": {"dns": ["192.168.50.1"], "domain": ["home.arpa"]}}, ...},
     "unmanaged": ["wlan0"]}

`network` is what DHCP gave the link, `current` what resolved uses now; `revert` copies the one
over the other. An unmanaged link refuses every change with resolved's own words.
"""

from __future__ import annotations

import contextlib
import copy
import fcntl
import json
import os
import sys
from pathlib import Path

STATE_ENV = "VOREL_FAKE_RESOLVECTL_STATE"
CALLS_ENV = "VOREL_FAKE_RESOLVECTL_CALLS"

AGENT = {"dns": ["127.0.0.1", "::1"], "domain": ["~."]}

# resolved's name for each setting in its "Failed to set ..." errors.
_SETTING = {"dns": "DNS", "domain": "domain"}


def _fail(text: str) -> int:
    print(text, file=sys.stderr)
    return 1


def _line(index: int, name: str, entries: list[str]) -> str:
    return f"Link {index} ({name}): {' '.join(entries)}".rstrip()


def _save(path: Path, state: dict) -> None:
    # Whole or not at all: a reader never sees half a file.
    tmp = path.with_suffix(".tmp")
    tmp.write_text(json.dumps(state, indent=1))
    tmp.replace(path)


def main(args: list[str]) -> int:
    # resolved applies each call whole; two callers at once (the installer and the agent it just
    # started) must not lose one another's change, so each call holds the calls log locked from
    # reading the state to saving it.
    with open(os.environ[CALLS_ENV], "a") as calls:
        fcntl.flock(calls, fcntl.LOCK_EX)
        calls.write(json.dumps(args) + "\n")
        calls.flush()
        return _apply(args)


def _apply(args: list[str]) -> int:
    state_path = Path(os.environ[STATE_ENV])
    state = json.loads(state_path.read_text())
    links = state["links"]
    if not args or args[0] not in ("dns", "domain", "revert"):
        return _fail(f"Unknown command verb '{args[0] if args else ''}'.")
    verb, rest = args[0], args[1:]

    if not rest:
        if verb == "revert":
            return _fail("Too few arguments.")
        print("Global:")
        for name, link in sorted(links.items(), key=lambda item: item[1]["index"]):
            print(_line(link["index"], name, link["current"][verb]))
        return 0

    name, values = rest[0], rest[1:]
    link = links.get(name)
    if link is None:
        return _fail(f'Failed to resolve interface "{name}": No such device')
    if verb == "revert":
        if values:
            return _fail("Too many arguments.")
        if name in state["unmanaged"]:
            return _fail(f"Failed to revert interface configuration: Link {name} is not managed.")
        link["current"] = copy.deepcopy(link["network"])
    elif not values:
        print(_line(link["index"], name, link["current"][verb]))
        return 0
    elif name in state["unmanaged"]:
        return _fail(f"Failed to set {_SETTING[verb]} configuration: Link {name} is not managed.")
    else:
        link["current"][verb] = values
    _save(state_path, state)
    return 0


class FakeResolved:
    """The fake's state and calls log in `folder`, and a bin folder that holds it as `resolvectl`.

    `links` maps each link's name to its index, the network's DNS servers and its domains.
    """

    def __init__(self, folder: Path, links: dict[str, tuple[int, list[str], list[str]]]):
        folder.mkdir(parents=True, exist_ok=True)
        self.state_path = folder / "resolved.json"
        self.calls_path = folder / "resolvectl-calls.jsonl"
        self.bin = folder / "bin"
        self.bin.mkdir(exist_ok=True)
        program = self.bin / "resolvectl"
        program.write_text(f'#!/bin/sh\nexec /usr/bin/python3 {Path(__file__).resolve()} "$@"\n')
        program.chmod(0o755)
        self.calls_path.touch()
        _save(self.state_path, {
            "links": {name: {"index": index,
                             "network": {"dns": dns, "domain": domain},
                             "current": {"dns": list(dns), "domain": list(domain)}}
                      for name, (index, dns, domain) in links.items()},
            "unmanaged": [],
        })

    def env(self, **extra: str) -> dict[str, str]:
        """The environment of a program that should find this fake first on PATH."""
        path = f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"
        return dict(os.environ, PATH=path, **{STATE_ENV: str(self.state_path),
                                              CALLS_ENV: str(self.calls_path)}, **extra)

    def state(self) -> dict:
        return json.loads(self.state_path.read_text())

    @contextlib.contextmanager
    def _editing(self):
        """The state to change, saved at the end, under the lock a running agent's calls take."""
        with open(self.calls_path, "a") as calls:
            fcntl.flock(calls, fcntl.LOCK_EX)
            state = self.state()
            yield state
            _save(self.state_path, state)

    def point_at_agent(self, *names: str) -> None:
        """As if the agent had pointed these links."""
        with self._editing() as state:
            for name in names:
                state["links"][name]["current"] = copy.deepcopy(AGENT)

    def set_network(self, name: str, dns: list[str], domains: list[str]) -> None:
        """What the network gives `name` from now on, and what resolved uses for it."""
        with self._editing() as state:
            state["links"][name]["network"] = {"dns": list(dns), "domain": list(domains)}
            state["links"][name]["current"] = {"dns": list(dns), "domain": list(domains)}

    def set_unmanaged(self, *names: str) -> None:
        with self._editing() as state:
            state["unmanaged"] = list(names)

    def current(self) -> dict[str, dict]:
        return {name: link["current"] for name, link in self.state()["links"].items()}

    def network(self) -> dict[str, dict]:
        return {name: link["network"] for name, link in self.state()["links"].items()}

    def calls(self) -> list[list[str]]:
        return [json.loads(line) for line in self.calls_path.read_text().splitlines()]

    def changes(self) -> list[list[str]]:
        """The calls that set or revert a link, in order; listings left out."""
        return [c for c in self.calls() if len(c) > 2 or c[:1] == ["revert"]]


SYS_CLASS_NET = Path("/sys/class/net")
RESOLVED_SOCKET = Path("/run/systemd/resolve/io.systemd.Resolve")

# The links of a laptop with a container's veth and a port that is down: name, ARPHRD type,
# operstate, the sysfs folders it has ("device" for hardware, "wireless" for Wi-Fi), and what the
# network gave it: DNS servers and domains. Only eth0 and wlan0 are connected physical links.
FAKE_LINKS = [
    ("lo", 772, "unknown", [], [], []),
    ("eth0", 1, "up", ["device"], ["192.168.50.1", "fd00::1"], ["home.arpa"]),
    ("wlan0", 1, "up", ["device", "wireless"], ["10.20.0.1"], ["corp.example"]),
    ("veth-x", 1, "up", [], ["172.17.0.1"], ["containers.internal"]),
    ("eth9", 1, "down", ["device"], ["192.168.99.1"], []),
]


@contextlib.contextmanager
def fake_resolved_installed(folder: Path):
    """systemd-resolved as the agent finds it, inside the namespace only: FAKE_LINKS laid over
    /sys/class/net and resolved's socket path present, until the block ends."""
    import stack  # not needed when this file runs as resolvectl

    if not os.path.ismount(RESOLVED_SOCKET.parents[1]):
        # Without the namespace's own tmpfs there the socket file would land on the host.
        raise RuntimeError(f"{RESOLVED_SOCKET.parents[1]} is not covered inside the namespace")
    sysfs = folder / "sys-class-net"
    for name, kind, operstate, folders, _, _ in FAKE_LINKS:
        link = sysfs / name
        link.mkdir(parents=True)
        (link / "type").write_text(f"{kind}\n")
        (link / "operstate").write_text(f"{operstate}\n")
        for sub in folders:
            (link / sub).mkdir()
    fake = FakeResolved(folder / "resolved", {
        name: (index, dns, domains)
        for index, (name, _, _, _, dns, domains) in enumerate(FAKE_LINKS, start=1)})
    made_folder = not RESOLVED_SOCKET.parent.exists()
    stack.bind_over(sysfs, SYS_CLASS_NET)
    try:
        RESOLVED_SOCKET.parent.mkdir(exist_ok=True)
        RESOLVED_SOCKET.touch()  # the agent only checks that it is there
        yield fake
    finally:
        RESOLVED_SOCKET.unlink(missing_ok=True)
        if made_folder and RESOLVED_SOCKET.parent.exists():
            RESOLVED_SOCKET.parent.rmdir()
        stack.run(["umount", str(SYS_CLASS_NET)])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
