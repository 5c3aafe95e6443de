"""Debian's own systemd-resolved in the test namespace, on a private system bus, with two links a
laptop would have: `eth0` (Ethernet) and `wlan0` (Wi-Fi), each a veth whose peer is left alone.

The package is fetched with `apt-get download` outside the namespace, before the session enters
it (`fetch`, cached in ${VOREL_CACHE:-~/.cache/vorel}/systemd-resolved), and unpacked with
`dpkg-deb -x`; nothing is installed on the host. Inside, `RealResolved.start()`:

- covers /run/dbus and /run/systemd with fresh tmpfs folders (resolved makes /run/systemd/resolve
  itself, and refuses one it does not own);
- binds copies of /etc/passwd and /etc/group that know the `systemd-resolve` user it drops to, and
  a resolv.conf naming resolved's stub (127.0.0.53), as on a desktop;
- starts `dbus-daemon` with the system bus's own configuration plus resolved's bus policy from the
  package, then `systemd-resolved` itself;
- makes the two links, gives each an address (resolved uses only links with one), and lays a small
  tree over /sys/class/net in which they look like hardware (`device`; `wireless` for wlan0): the
  agent counts only those, and the host's sysfs shows the host's links anyway;
- pushes each link's DNS settings as NetworkManager would (`resolvectl dns/domain/default-route`).

`stop()` undoes all of it in reverse order. Every program goes through `stack.Process`.
"""

from __future__ import annotations

import fcntl
import json
import os
import shutil
import subprocess
from pathlib import Path

import stack

CACHE = Path(os.environ.get("VOREL_CACHE", Path.home() / ".cache" / "vorel")) / "systemd-resolved"
PACKAGE = "systemd-resolved"
STUB = "127.0.0.53"
SYS_CLASS_NET = Path("/sys/class/net")
RUN_DBUS = Path("/run/dbus")
RUN_SYSTEMD = Path("/run/systemd")
RESOLVED_SOCKET = RUN_SYSTEMD / "resolve" / "io.systemd.Resolve"

# What the network (NetworkManager, in a desktop's terms) gives each link: servers, domains ("~"
# before a routing-only one) and the default-route setting, plus the link's own address. wlan0
# has a routing-only domain and is not a default route, so the hand-back has all three to keep.
NETWORK = {
    "eth0": {"address": "198.51.100.10/24", "dns": [stack.NETWORK_DNS_ADDRESS], "domains": ["home.arpa"],
             "default_route": None},
    "wlan0": {"address": "10.77.0.10/24", "dns": [stack.NETWORK_DNS_ADDRESS, "192.0.2.54:5353#resolver.lan"],
              "domains": ["corp.example", "~lab.example"], "default_route": False},
}


def unpacked() -> Path:
    return CACHE / "root"


def fetch() -> str | None:
    """The package unpacked under CACHE, fetched first when missing. Run outside the namespace (it
    needs the package registry); returns why it could not, or None."""
    root = unpacked()
    if (root / "lib/systemd/systemd-resolved").exists():
        return None
    CACHE.mkdir(parents=True, exist_ok=True)
    # scripts/test starts its end-to-end sessions side by side: on a new machine each would fetch and
    # unpack at once, into one another's folders. One at a time; the later ones find it done.
    with open(CACHE / ".fetch.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (root / "lib/systemd/systemd-resolved").exists():
            return None
        debs = sorted(CACHE.glob(f"{PACKAGE}_*.deb"))
        if not debs:
            got = subprocess.run(["apt-get", "download", PACKAGE], cwd=CACHE, capture_output=True, text=True,
                                 timeout=120)
            debs = sorted(CACHE.glob(f"{PACKAGE}_*.deb"))
            if got.returncode != 0 or not debs:
                return f"apt-get download {PACKAGE} failed: {got.stderr.strip()}"
        partial = CACHE / "root.partial"
        shutil.rmtree(partial, ignore_errors=True)
        subprocess.run(["dpkg-deb", "-x", str(debs[-1]), str(partial)], check=True, timeout=60)
        shutil.rmtree(root, ignore_errors=True)  # one left without its daemon by a run cut short
        partial.rename(root)
    return None


def resolvectl() -> str:
    return str(unpacked() / "usr/bin/resolvectl")


class RealResolved:
    def __init__(self, folder: Path):
        self.folder = folder
        self.root = unpacked()
        self._undo: list = []
        self.dbus: stack.Process | None = None
        self.daemon: stack.Process | None = None

    # --- life cycle ----------------------------------------------------------------------------

    def start(self) -> "RealResolved":
        if not (self.root / "lib/systemd/systemd-resolved").exists():
            raise RuntimeError(f"{self.root} holds no systemd-resolved: the session fetches it before it enters the "
                               "namespace (apt-get download systemd-resolved); see real_resolved.fetch")
        if shutil.which("dbus-daemon") is None:
            raise RuntimeError("dbus-daemon is missing: run scripts/setup (package dbus)")
        self.folder.mkdir(parents=True, exist_ok=True)
        try:
            for folder in (RUN_DBUS, RUN_SYSTEMD):
                self._mount(["mount", "-t", "tmpfs", "-o", "mode=0755,size=4m", "tmpfs", str(folder)], folder)
            self._bind_users()
            resolv = self.folder / "resolv.conf"
            resolv.write_text(f"nameserver {STUB}\noptions edns0 trust-ad\n")
            self._bind(resolv, stack.RESOLV_CONF)
            self._start_bus()
            self._make_links()
            self.start_daemon()
            for name in NETWORK:
                self.push_network(name)
            stack.wait_until("resolved using eth0 and wlan0 for DNS", lambda: self.status().count(
                "Current Scopes: DNS LLMNR/IPv4\n") == len(NETWORK), 10)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self) -> None:
        if self.daemon:
            self.daemon.stop()
        while self._undo:
            step = self._undo.pop()
            step()

    def start_daemon(self) -> None:
        self.daemon = stack.Process("systemd-resolved", [str(self.root / "lib/systemd/systemd-resolved")],
                                    self.folder / "systemd-resolved.log",
                                    env=dict(os.environ, SYSTEMD_LOG_LEVEL="debug"))
        self.daemon.wait_ready("its varlink socket", RESOLVED_SOCKET.exists)
        self.daemon.wait_ready("its name on the bus", lambda: self.busctl_ok())

    def restart(self) -> None:
        """As `systemctl restart systemd-resolved` does: the daemon goes and a new one starts."""
        self.daemon.stop()
        self.start_daemon()

    # --- what a test does ----------------------------------------------------------------------

    def run(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        return stack.run([resolvectl(), *args], check=check, timeout=20)

    def status(self) -> str:
        """`resolvectl status` as a person reads it, lines of links other than ours left out."""
        return self.run("status").stdout

    def query(self, name: str) -> subprocess.CompletedProcess:
        """A lookup through resolved's D-Bus API, which qualifies single-label names with the
        search domains (the stub does not: the client does that from resolv.conf)."""
        return self.run("query", "--legend=no", "--cache=yes", name, check=False)

    def push_network(self, name: str) -> None:
        """What NetworkManager does when the link connects: its servers, domains and default route."""
        net = NETWORK[name]
        self.run("dns", name, *net["dns"])
        self.run("domain", name, *net["domains"])
        if net["default_route"] is not None:
            self.run("default-route", name, "yes" if net["default_route"] else "no")

    def link(self, name: str) -> dict:
        """One link's servers, domains and default route as resolved's D-Bus API gives them."""
        index = self.ifindex(name)
        path = f"/org/freedesktop/resolve1/link/_{ord(index[0]):02x}{index[1:]}"  # D-Bus escapes a leading digit
        out = stack.run(["busctl", "--json=short", "get-property", "org.freedesktop.resolve1", path,
                         "org.freedesktop.resolve1.Link", "DNSEx", "Domains", "DefaultRoute"]).stdout
        dns, domains, route = (json.loads(line)["data"] for line in out.splitlines())
        return {"dns": dns, "domains": domains, "default_route": route}

    def reads_of(self, name: str) -> int:
        """How many times a link's properties were read over the bus so far (resolved logs every
        call at debug level): the agent reads each link once in every drift check."""
        index = self.ifindex(name)
        # busctl asks for each of the three properties with a Get of its own.
        needle = (f"path=/org/freedesktop/resolve1/link/_{ord(index[0]):02x}{index[1:]} "
                  "interface=org.freedesktop.DBus.Properties member=Get ")
        return self.daemon.text().count(needle) // 3 if self.daemon else 0

    def wait_for_checks(self, count: int = 2) -> None:
        """Until the agent has read eth0 `count` more times (a whole drift check after now)."""
        seen = self.reads_of("eth0")
        stack.wait_until(f"{count} reads of eth0", lambda: self.reads_of("eth0") >= seen + count, 10)

    def ifindex(self, name: str) -> str:
        return Path(self.folder / "sys-class-net" / name / "ifindex").read_text().strip()

    def busctl_ok(self) -> bool:
        return stack.run(["busctl", "status", "org.freedesktop.resolve1"], check=False, timeout=5).returncode == 0

    # --- set-up steps --------------------------------------------------------------------------

    def _mount(self, argv: list[str], target: Path) -> None:
        stack.run(argv)
        self._undo.append(lambda: stack.run(["umount", "-l", str(target)], check=False))

    def _bind(self, source: Path, target: Path) -> None:
        self._mount(["mount", "--bind", str(source), str(target)], target)

    def _bind_users(self) -> None:
        for file, line in (("passwd", "systemd-resolve:x:990:990:systemd Resolver:/:/usr/sbin/nologin\n"),
                           ("group", "systemd-resolve:x:990:\n")):
            text = Path("/etc", file).read_text()
            copy = self.folder / file
            copy.write_text(text if "\nsystemd-resolve:" in "\n" + text else text + line)
            self._bind(copy, Path("/etc", file))

    def _start_bus(self) -> None:
        config = self.folder / "system-bus.conf"
        policy = self.root / "usr/share/dbus-1/system.d"
        config.write_text('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"\n'
                          ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                          f"<busconfig>\n  <include>/usr/share/dbus-1/system.conf</include>\n"
                          f"  <includedir>{policy}</includedir>\n</busconfig>\n")
        self.dbus = stack.Process("dbus-daemon", ["dbus-daemon", f"--config-file={config}", "--nofork", "--nopidfile"],
                                  self.folder / "dbus-daemon.log")
        self.dbus.wait_ready("the system bus socket", (RUN_DBUS / "system_bus_socket").exists)
        self._undo.append(self.dbus.stop)

    def _make_links(self) -> None:
        sysfs = self.folder / "sys-class-net"
        shutil.rmtree(sysfs, ignore_errors=True)
        for name, net in NETWORK.items():
            peer = f"{name}p"
            stack.run(["ip", "link", "add", name, "type", "veth", "peer", "name", peer])
            self._undo.append(lambda name=name: stack.run(["ip", "link", "del", name], check=False))
            stack.run(["ip", "addr", "add", net["address"], "dev", name])
            for link in (name, peer):
                # No IPv6 link-local address: its arrival a moment after the link comes up would
                # add an LLMNR scope to `resolvectl status` between two readings of a test.
                stack.run(["ip", "link", "set", link, "addrgenmode", "none"])
                stack.run(["ip", "link", "set", link, "up"])
        # The namespace's own links as the agent would find hardware in sysfs.
        for entry in json.loads(stack.run(["ip", "-j", "link", "show"]).stdout):
            link = sysfs / entry["ifname"]
            link.mkdir(parents=True)
            (link / "ifindex").write_text(f"{entry['ifindex']}\n")
            (link / "type").write_text("772\n" if entry["ifname"] == "lo" else "1\n")
            (link / "operstate").write_text(f"{entry['operstate'].lower()}\n")
            if entry["ifname"] in NETWORK:
                (link / "device").mkdir()
            if entry["ifname"] == "wlan0":
                (link / "wireless").mkdir()
        stack.wait_until("eth0 and wlan0 up", lambda: all(
            (sysfs / n / "operstate").read_text().strip() == "up" or self._refresh_operstate(sysfs, n)
            for n in NETWORK), 10)
        self._bind(sysfs, SYS_CLASS_NET)

    @staticmethod
    def _refresh_operstate(sysfs: Path, name: str) -> bool:
        state = json.loads(stack.run(["ip", "-j", "link", "show", name]).stdout)[0]["operstate"].lower()
        (sysfs / name / "operstate").write_text(f"{state}\n")
        return state == "up"
