"""The Debian package installed, upgraded, removed and purged for real: Debian's own dpkg in a
Debian 12 root (made once by `packaging/debian-root` with debootstrap, cached outside the clone, and
laid under an overlay for each test so the cache stays clean), entered with chroot inside the
suite's network and mount namespaces. No systemd runs there, so its systemctl is replaced by the
fake one, which starts `voreld run --service` as systemd would; deb-systemd-helper and
deb-systemd-invoke are Debian's own.

The package is built from build/ by `packaging/build-deb`, twice: the version of the program, and
a later one to upgrade to. A paired computer's agent talks to the suite's development service
through its front, trusting the suite's test CA, and points the root's /etc/resolv.conf at itself
(no systemd-resolved runs there)."""

import json
import os
import shutil
import subprocess
import urllib.request
from pathlib import Path

import pytest

import stack
from clients import outbox_lines

TOP = Path(__file__).resolve().parents[2]
ROOT_CACHE = Path(os.environ.get("VOREL_CACHE", Path.home() / ".cache" / "vorel")) / "debian12-root"
FAKE_DIR = "/run/fake-systemd"  # inside the root
NETWORK_RESOLV_CONF = "nameserver 192.0.2.53\n"
# What the agent leaves in /etc/resolv.conf once it has pointed it here (the network's copy kept
# beside it); without that copy the hand-back cannot work.
POINTED_RESOLV_CONF = ("# Written by voreld: the network's own file is /etc/resolv.conf.vorel-backup\n"
                       "nameserver 127.0.0.1\nnameserver ::1\n")
# Where the installed agent turns browsers' own DNS-over-HTTPS off (inside the root).
CHROMIUM_POLICY = "/etc/chromium/policies/managed/vorel.json"
FIREFOX_POLICY = "/etc/firefox/policies/policies.json"
# Paths whose changes are dpkg's own bookkeeping, not the package's.
BOOKKEEPING = ("var/lib/dpkg/", "var/log/", "var/cache/", "var/lib/systemd/deb-systemd-")
PACKAGE_FILES = [
    "/usr/sbin/voreld", "/usr/bin/vorel-tray", "/lib/systemd/system/voreld.service",
    "/etc/xdg/autostart/vorel-tray.desktop", "/usr/share/applications/vorel.desktop",
    "/usr/share/icons/hicolor/scalable/apps/vorel.svg", "/usr/share/icons/hicolor/48x48/apps/vorel.png",
    "/usr/share/man/man8/voreld.8.gz", "/usr/share/man/man1/vorel-tray.1.gz", "/usr/share/doc/vorel/copyright",
]
WANTS = "etc/systemd/system/multi-user.target.wants/voreld.service"


@pytest.fixture(scope="module")
def packages(tmp_path_factory) -> tuple[Path, Path]:
    out = tmp_path_factory.mktemp("debs")
    version = stack.run([str(stack.voreld_binary()), "--version"]).stdout.strip()
    build = stack.voreld_binary().parents[2]

    def build_deb(*extra: str) -> Path:
        done = stack.run([str(TOP / "packaging" / "build-deb"), "--build", str(build), "--out", str(out), *extra],
                         timeout=120)
        return Path(done.stdout.strip().splitlines()[-1])

    return build_deb(), build_deb("--version", version + "+1")


class Debian:
    """The root under its overlay, with /proc and /dev, the fake systemctl, and a /run saying that
    systemd runs (so the maintainer scripts ask it to start and stop the service)."""

    def __init__(self, folder: Path):
        self.top = folder / "merged"
        upper, work = folder / "upper", folder / "work"
        for d in (self.top, upper, work):
            d.mkdir(parents=True)
        stack.run(["mount", "-t", "overlay", "overlay", "-o",
                   f"lowerdir={ROOT_CACHE},upperdir={upper},workdir={work}", str(self.top)])
        self.mounts = [self.top]
        stack.run(["mount", "-t", "proc", "proc", str(self.top / "proc")])
        self.mounts.insert(0, self.top / "proc")
        stack.run(["mount", "--rbind", "/dev", str(self.top / "dev")])
        self.mounts.insert(0, self.top / "dev")
        (self.top / "run/systemd/system").mkdir(parents=True, exist_ok=True)
        (self.top / FAKE_DIR.lstrip("/")).mkdir(parents=True)
        (self.top / FAKE_DIR.lstrip("/") / "calls.jsonl").touch()
        fake = self.top / "usr/bin/systemctl"
        fake.unlink()
        shutil.copy(TOP / "tests/e2e/fake_systemctl.py", fake)
        fake.chmod(0o755)
        self.write("etc/resolv.conf", NETWORK_RESOLV_CONF)

    def path(self, inside: str) -> Path:
        return self.top / inside.lstrip("/")

    def write(self, inside: str, text: str) -> None:
        target = self.path(inside)
        if target.is_symlink():
            target.unlink()
        target.write_text(text)

    def run(self, *argv: str, check: bool = True, timeout: float = 120) -> subprocess.CompletedProcess:
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "VOREL_FAKE_SYSTEMCTL_DIR": FAKE_DIR, "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
        return stack.run(["chroot", str(self.top), *argv], env=env, check=check, timeout=timeout)

    def install(self, deb: Path) -> subprocess.CompletedProcess:
        shutil.copy(deb, self.path("/tmp") / deb.name)
        return self.run("dpkg", "-i", f"/tmp/{deb.name}")

    def files(self) -> set[str]:
        """Every path of the root but the kernel's, the volatile folders and dpkg's bookkeeping."""
        found = set()
        for dirpath, dirnames, filenames in os.walk(self.top):
            rel = os.path.relpath(dirpath, self.top)
            if rel.split("/")[0] in ("proc", "dev", "sys", "run", "tmp"):
                dirnames[:] = []
                continue
            for name in dirnames + filenames:
                path = os.path.normpath(os.path.join(rel, name))
                if not path.startswith(BOOKKEEPING):
                    found.add(path)
        return found

    def calls(self) -> list[list[str]]:
        text = self.path(FAKE_DIR + "/calls.jsonl").read_text()
        return [c for c in map(json.loads, text.splitlines()) if c != ["is-system-running"]]

    def agent_pid(self) -> int | None:
        pid_file = self.path(FAKE_DIR + "/agent.pid")
        return int(pid_file.read_text()) if pid_file.exists() else None

    def agent_log(self) -> str:
        log = self.path(FAKE_DIR + "/agent.log")
        return log.read_text(errors="replace") if log.exists() else ""

    def package_status(self) -> str:
        done = self.run("dpkg-query", "-W", "-f=${Status} ${Version}", "vorel", check=False)
        return done.stdout if done.returncode == 0 else "not known"

    def close(self) -> None:
        pid = self.agent_pid()
        if pid and alive(pid):
            os.kill(pid, 9)
        for mount in self.mounts:
            subprocess.run(["umount", "-l", str(mount)], check=False)


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.fixture
def debian(tmp_path):
    if not (ROOT_CACHE / ".vorel-root-complete").exists():
        pytest.skip(f"no Debian 12 root at {ROOT_CACHE}: run packaging/debian-root (as root) first")
    root = Debian(tmp_path / "root")
    yield root
    root.close()


def status_record() -> dict:
    with urllib.request.urlopen("http://127.0.0.1:8453/status.json", timeout=5) as answer:
        return json.load(answer)


def serving(root: Debian) -> int:
    """The running agent's PID, once it answers on the status port."""
    pid = root.agent_pid()
    assert pid and alive(pid), root.agent_log()
    record = stack.wait_until("the agent's status", lambda: _try(status_record), timeout=10)
    assert record["paired"] is False, record
    return pid


def _try(read):
    try:
        return read()
    except OSError:
        return None


@pytest.mark.timeout(300)
def test_install_upgrade_remove_purge(debian, packages):
    first, second = packages
    before = debian.files()

    installed = debian.install(first)
    # Installed: the files where a Debian desktop looks for them, the unit as systemd reads it.
    listed = debian.run("dpkg", "-L", "vorel").stdout.split()
    for path in PACKAGE_FILES:
        assert path in listed
        assert debian.path(path).exists(), path
    verify = debian.run("systemd-analyze", "verify", "--man=no", "/lib/systemd/system/voreld.service", check=False)
    assert verify.returncode == 0 and verify.stderr == "", verify.stderr
    security = debian.run("systemd-analyze", "security", "--offline=yes", "/lib/systemd/system/voreld.service")
    exposure = float(security.stdout.split("Overall exposure level for voreld.service:")[1].split()[0])
    assert exposure <= 2.0, security.stdout

    # Enabled and started, unpaired: the status page answers, system DNS is as it was.
    assert os.readlink(debian.path(WANTS)) == "/lib/systemd/system/voreld.service"
    old_pid = serving(debian)
    assert ["--system", "daemon-reload"] in debian.calls()
    assert debian.path("/etc/resolv.conf").read_text() == NETWORK_RESOLV_CONF
    assert debian.package_status().startswith("install ok installed"), installed.stdout
    # No `voreld install` ran, yet browsers' own DNS-over-HTTPS is off: the service saw to it.
    chromium = json.loads(debian.path(CHROMIUM_POLICY).read_text())
    assert chromium["DnsOverHttpsMode"] == "off", chromium
    assert "DNSOverHTTPS" in json.loads(debian.path(FIREFOX_POLICY).read_text())["policies"]

    # Upgrade: the service restarted on the new files, the state folder (the pairing) kept.
    debian.write("/var/lib/vorel/kept-across-upgrades", "yes\n")
    upgraded = debian.install(second)
    assert debian.package_status() == f"install ok installed {second.name.split('_')[1]}", upgraded.stdout
    new_pid = serving(debian)
    assert new_pid != old_pid and not alive(old_pid)
    assert ["--quiet", "--system", "restart", "voreld.service"] in debian.calls()
    assert debian.path("/var/lib/vorel/kept-across-upgrades").read_text() == "yes\n"
    assert os.path.islink(debian.path(WANTS))

    # Removal is `voreld uninstall`: the service stopped and left disabled, nobody to tell.
    removed = debian.run("dpkg", "-r", "vorel")
    assert "Uninstalled. This computer was never paired, so nobody is emailed." in removed.stdout
    assert not alive(new_pid)
    assert debian.package_status().startswith("deinstall ok config-files")
    for path in PACKAGE_FILES:
        if not path.startswith("/etc/"):  # the autostart entry is a conffile, kept until purge
            assert not debian.path(path).exists(), path
    assert not debian.path(WANTS).exists()
    assert debian.path("/var/lib/vorel").is_dir(), "a removal keeps the state folder"
    assert not debian.path(CHROMIUM_POLICY).exists() and not debian.path(FIREFOX_POLICY).exists()
    assert debian.path("/etc/resolv.conf").read_text() == NETWORK_RESOLV_CONF

    # Installed again after the removal: enabled and started as a new installation is (the removal
    # disabled it, which must not read as an administrator's choice), then removed again.
    debian.install(second)
    assert os.readlink(debian.path(WANTS)) == "/lib/systemd/system/voreld.service"
    again_pid = serving(debian)
    debian.run("dpkg", "-r", "vorel")
    assert not alive(again_pid) and not debian.path(WANTS).exists()

    # Purge: the state folder and the conffile go; the root is as it was before.
    debian.run("dpkg", "--purge", "vorel")
    assert debian.package_status() == "not known" or debian.package_status().startswith("unknown ok not-installed")
    after = debian.files()
    assert after - before == set()
    assert before - after == set()


@pytest.mark.timeout(300)
def test_a_failed_uninstall_stops_the_removal(debian, packages):
    first, _ = packages
    debian.install(first)
    serving(debian)

    # System DNS names the agent, and the network's copy of resolv.conf is gone: `voreld uninstall`
    # cannot hand DNS back, so the package must stay.
    debian.write("/etc/resolv.conf", POINTED_RESOLV_CONF)
    refused = debian.run("dpkg", "-r", "vorel", check=False)
    assert refused.returncode != 0
    assert "was written by the agent but the network's copy" in refused.stderr, refused.stderr
    assert "vorel: `voreld uninstall` failed (its reason is above), so Vorel stays installed." in refused.stderr
    # (dpkg keeps the wish to remove it, "deinstall", beside the state: still installed.)
    assert " ok installed " in debian.package_status(), refused.stdout + refused.stderr
    assert debian.path("/usr/sbin/voreld").exists()
    # Left as it was found: enabled and running again.
    assert os.path.islink(debian.path(WANTS))
    serving(debian)

    # Once DNS is repaired, the removal goes through.
    debian.write("/etc/resolv.conf", NETWORK_RESOLV_CONF)
    removed = debian.run("dpkg", "-r", "vorel")
    assert "Uninstalled." in removed.stdout
    assert debian.package_status().startswith("deinstall ok config-files")


def pair_root(root: Debian, device) -> None:
    """The root as `voreld pair` leaves it: the configuration in /var/lib/vorel, and the suite's
    test CA trusted (the namespace's bundle, which holds it)."""
    config = root.path("/var/lib/vorel/voreld.json")
    config.parent.mkdir(parents=True, exist_ok=True)
    config.write_text(json.dumps({
        "server": stack.SERVICE_HOST, "uuid": device.uuid, "api_key": device.api_key,
        "bootstrap_resolvers": [stack.RESOLVER_ADDRESS], "search_domains": [],
        "original_dns": [stack.RESOLVER_ADDRESS],
    }))
    config.chmod(0o600)
    bundle = root.path(str(stack.SYSTEM_BUNDLE))
    bundle.parent.mkdir(parents=True, exist_ok=True)
    bundle.write_bytes(stack.SYSTEM_BUNDLE.read_bytes())


def points_here(root: Debian) -> bool:
    return root.path("/etc/resolv.conf").read_text().startswith("# Written by voreld")


@pytest.mark.timeout(300)
def test_paired_upgrade_tells_nobody_removal_tells_the_partner(debian, packages, device, devservice):
    first, second = packages
    pair_root(debian, device)
    debian.install(first)
    # Paired from the start: serving DNS, and system DNS pointed here by the agent itself.
    stack.wait_until("system DNS pointed at the agent", lambda: points_here(debian), timeout=20)
    old_pid = debian.agent_pid()
    told_before = outbox_lines(devservice.outbox, device.uuid)

    upgraded = debian.install(second)
    assert " ok installed " in debian.package_status(), upgraded.stdout + upgraded.stderr
    new_pid = debian.agent_pid()
    assert new_pid != old_pid and alive(new_pid)
    stack.wait_until("system DNS pointed at the agent again", lambda: points_here(debian), timeout=20)
    assert json.loads(debian.path("/var/lib/vorel/voreld.json").read_text())["uuid"] == device.uuid
    assert outbox_lines(devservice.outbox, device.uuid) == told_before, "an upgrade e-mails nobody"

    removed = debian.run("dpkg", "-r", "vorel")
    assert ("Uninstalled. This computer's network settings are back the way they were. If you have an "
            "accountability partner, Vorel is emailing them.") in removed.stdout, removed.stdout + removed.stderr
    kinds = [e["kind"] for e in outbox_lines(devservice.outbox, device.uuid)]
    assert kinds == [e["kind"] for e in told_before] + ["uninstall"], kinds
    assert debian.path("/etc/resolv.conf").read_text() == NETWORK_RESOLV_CONF
    assert not alive(new_pid)
