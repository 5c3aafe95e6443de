#!/usr/bin/python3
"""A stand-in for systemd-resolved as the agent uses it (systemd 252), and the tests' handle on it.

Run as a program it is `resolvectl` and `busctl` for the agent: resolvectl changes per-link DNS
servers, domains and the default-route setting kept in a JSON state file (and flushes nothing);
busctl answers the D-Bus read the agent makes of each link (its DNSEx, Domains and DefaultRoute)
from the same state, in busctl's JSON. Every call's arguments are appended to a calls
log, one JSON list per line, busctl's with "busctl" first. Imported, `FakeResolved` sets the state
up and reads both back.

The state, at $VOREL_FAKE_RESOLVECTL_STATE:

    {"links": {"eth0": {"index": 2,
                        "network": {"dns": ["192.168.50.1"], "domain": ["home.arpa"], "default_route": true},
                        "current": {"dns": ["192.168.50.1"], "domain": ["home.arpa"], "default_route": true}},
               ...},
     "unmanaged": ["wlan0"]}

`network` is what DHCP gave the link, `current` what resolved uses now; `revert` copies the one
over the other. An unmanaged link refuses every change with resolved's own words.

What only this fake shows, and the real resolved (tests/e2e/test_real_resolved.py) does not:
links that refuse changes, another program rewriting a link's servers between two reads, and
exactly which calls each link got, from whom.
"""

from __future__ import annotations

import contextlib
import copy
import fcntl
import ipaddress
import json
import os
import sys
from pathlib import Path

STATE_ENV = "VOREL_FAKE_RESOLVECTL_STATE"
CALLS_ENV = "VOREL_FAKE_RESOLVECTL_CALLS"

AGENT_DNS = ["127.0.0.1", "::1"]

# The connected physical links of FAKE_LINKS in name order, with the domains the network gives
# them in every test, and the changes a pointing makes to them (the flush aside).
POINTED_LINKS = {"eth0": ["home.arpa"], "wlan0": ["corp.example"]}
POINT = [args for link, domains in POINTED_LINKS.items()
         for args in (["dns", link, *AGENT_DNS], ["domain", link, *domains, "~."])]

# The agent's read of one link's settings, the object path left out; the drift check reads each
# connected link once.
LINK_READ = ["busctl", "--json=short", "get-property", "org.freedesktop.resolve1"]
LINK_PROPERTIES = ["org.freedesktop.resolve1.Link", "DNSEx", "Domains", "DefaultRoute"]


def link_path(index: int) -> str:
    text = str(index)
    return f"/org/freedesktop/resolve1/link/_{ord(text[0]):02x}{text[1:]}"  # D-Bus escapes a leading digit

# resolved's name for each setting in its "Failed to set ..." errors.
_SETTING = {"dns": "DNS", "domain": "domain", "default-route": "default route"}


def pointed(domains: list[str]) -> dict:
    """A link as a pointing agent leaves it: its own domains and the catch-all."""
    return {"dns": list(AGENT_DNS), "domain": [*domains, "~."], "default_route": True}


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


def main(tool: str, args: list[str]) -> int:
    # resolved applies each call whole; two callers at once (the installer and the agent it just
    # started) must not lose one another's change, so each call holds the calls log locked from
    # reading the state to saving it.
    with open(os.environ[CALLS_ENV], "a") as calls:
        fcntl.flock(calls, fcntl.LOCK_EX)
        calls.write(json.dumps(args if tool == "resolvectl" else [tool, *args]) + "\n")
        calls.flush()
        return _apply(args) if tool == "resolvectl" else _busctl(args)


def _server(text: str) -> list:
    """A server in resolvectl's form as resolved's DNSEx holds it: family, bytes, port, name."""
    text, _, name = text.partition("#")
    port = 0
    if text.startswith("["):
        address, _, rest = text[1:].partition("]")
        port = int(rest[1:]) if rest.startswith(":") else 0
    elif text.count(":") == 1:
        address, _, port_text = text.partition(":")
        port = int(port_text)
    else:
        address = text
    ip = ipaddress.ip_address(address)
    return [2 if ip.version == 4 else 10, list(ip.packed), port, name]


def _busctl(args: list[str]) -> int:
    links = json.loads(Path(os.environ[STATE_ENV]).read_text())["links"]
    if args[:3] != LINK_READ[1:] or len(args) != 8 or args[4:] != LINK_PROPERTIES:
        return _fail(f"busctl {' '.join(args)}: not something the fake answers")
    for link in links.values():
        if args[3] == link_path(link["index"]):
            current = link["current"]
            for value in ({"type": "a(iayqs)", "data": [_server(s) for s in current["dns"]]},
                          {"type": "a(sb)", "data": [[d.removeprefix("~"), d.startswith("~")] for d in current["domain"]]},
                          {"type": "b", "data": current.get("default_route", True)}):
                print(json.dumps(value, separators=(",", ":")))
            return 0
    return _fail(f"Failed to get property DNSEx on interface org.freedesktop.resolve1.Link: Unknown object '{args[3]}'.")


def _apply(args: list[str]) -> int:
    state_path = Path(os.environ[STATE_ENV])
    state = json.loads(state_path.read_text())
    links = state["links"]
    if args == ["flush-caches"]:
        return 0
    if not args or args[0] not in ("dns", "domain", "revert", "default-route"):
        return _fail(f"Unknown command verb '{args[0] if args else ''}'.")
    verb, rest = args[0], args[1:]

    if not rest:
        if verb in ("revert", "default-route"):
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
        if verb == "default-route":
            return _fail("Too few arguments.")
        print(_line(link["index"], name, link["current"][verb]))
        return 0
    elif name in state["unmanaged"]:
        return _fail(f"Failed to set {_SETTING[verb]} configuration: Link {name} is not managed.")
    elif verb == "default-route":
        if values not in (["yes"], ["no"]):
            return _fail(f"Failed to parse boolean argument to default-route: {' '.join(values)}.")
        link["current"]["default_route"] = values == ["yes"]
    else:
        # A lone "" clears the list, as resolvectl does.
        link["current"][verb] = [] if values == [""] else values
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
        for tool in ("resolvectl", "busctl"):
            program = self.bin / tool
            program.write_text(f'#!/bin/sh\nexec /usr/bin/python3 {Path(__file__).resolve()} {tool} "$@"\n')
            program.chmod(0o755)
        self.calls_path.touch()
        _save(self.state_path, {
            "links": {name: {"index": index,
                             "network": {"dns": dns, "domain": domain, "default_route": True},
                             "current": {"dns": list(dns), "domain": list(domain), "default_route": True}}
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
        """As if an agent had pointed these links (one that kept no record of what they had)."""
        with self._editing() as state:
            for name in names:
                link = state["links"][name]
                link["current"] = pointed(link["network"]["domain"])

    def set_network(self, name: str, dns: list[str], domains: list[str]) -> None:
        """What the network gives `name` from now on, and what resolved uses for it."""
        with self._editing() as state:
            state["links"][name]["network"] = {"dns": list(dns), "domain": list(domains), "default_route": True}
            state["links"][name]["current"] = {"dns": list(dns), "domain": list(domains), "default_route": True}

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
        """The resolvectl calls that set or revert a link, in order; reads and flushes left out."""
        return [c for c in self.calls() if c[:1] != ["busctl"] and (len(c) > 2 or c[:1] == ["revert"])]

    def flushes(self) -> int:
        return self.calls().count(["flush-caches"])

    def reads_after(self, index: int) -> int:
        """How many times eth0 was read (once in each drift check) after call `index`."""
        eth0 = self.state()["links"]["eth0"]["index"]
        return sum(1 for c in self.calls()[index:] if c == [*LINK_READ, link_path(eth0), *LINK_PROPERTIES])

    def hand_back(self, *names: str) -> list[list[str]]:
        """The changes that give these links what the network gave them back, from the record."""
        network = self.network()
        return [args for name in names
                for args in (["dns", name, *(network[name]["dns"] or [""])],
                             ["domain", name, *(network[name]["domain"] or [""])])]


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
    for index, (name, kind, operstate, folders, _, _) in enumerate(FAKE_LINKS, start=1):
        link = sysfs / name
        link.mkdir(parents=True)
        (link / "type").write_text(f"{kind}\n")
        (link / "operstate").write_text(f"{operstate}\n")
        (link / "ifindex").write_text(f"{index}\n")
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
    sys.exit(main(sys.argv[1], sys.argv[2:]))
