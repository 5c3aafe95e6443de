#!/usr/bin/python3
"""A stand-in for `systemctl` as `voreld install` and `uninstall` use it, and the tests' handle on
it.

Run as a program it records every call's arguments (one JSON list per line) and acts on the one
unit it knows, voreld.service, as systemd does for a Type=notify service: `enable --now` starts the
unit's ExecStart with NOTIFY_SOCKET set and returns once the program says READY=1 (or fails when
it exits first or stays silent for 15 s); `disable --now` stops it with SIGTERM and waits for it
to end. `is-system-running` says "running", so the agent takes a stop for a plain stop. The started
agent's PID is kept in a file, so that the tests can stop whatever is left by PID.

For the Debian package's maintainer scripts (through deb-systemd-helper and deb-systemd-invoke) it
also answers `preset` and `enable` (the wants link made, as Debian's preset does), `is-enabled` (by that link),
`is-active`, `start`, `stop` and `restart`,
with the options they pass (`--system`, `--quiet`, `--`) left out of the match; the unit is looked
for in /etc/systemd/system, then in /lib/systemd/system, where the package puts it.

Unlike systemd, the agent inherits this program's environment (ProgramData and the fakes' paths),
which the tests need; its output goes to a log file beside the calls.
"""

from __future__ import annotations

import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

CALLS_ENV = "VOREL_FAKE_SYSTEMCTL_DIR"
UNIT_FOLDER = Path("/etc/systemd/system")
PACKAGE_UNIT_FOLDER = Path("/lib/systemd/system")
WANTS = UNIT_FOLDER / "multi-user.target.wants"
UNIT = "voreld.service"
READY_LIMIT = 15.0
STOP_LIMIT = 20.0


def _exec_start(unit: Path) -> list[str]:
    for line in unit.read_text().splitlines():
        if line.startswith("ExecStart="):
            return shlex.split(line[len("ExecStart="):])
    raise ValueError(f"{unit} has no ExecStart")


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A child of ours that ended is a zombie until reaped; /proc tells.
    try:
        return Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def _unit_file() -> Path | None:
    for unit in (UNIT_FOLDER / UNIT, PACKAGE_UNIT_FOLDER / UNIT):
        if unit.exists():
            return unit
    return None


def _link(enabled: bool) -> int:
    """The wants link `enable` makes (Debian's preset enables every unit) and `disable` removes."""
    link = WANTS / UNIT
    if link.is_symlink():
        link.unlink()
    unit = _unit_file()
    if enabled and unit is not None:
        WANTS.mkdir(parents=True, exist_ok=True)
        link.symlink_to(unit)
    return 0


def _running(folder: Path) -> bool:
    pid_file = folder / "agent.pid"
    return pid_file.exists() and alive(int(pid_file.read_text()))


def _start(folder: Path) -> int:
    unit = _unit_file()
    if unit is None:
        print(f"Failed to start {UNIT}: Unit {UNIT} not found.", file=sys.stderr)
        return 5
    if _running(folder):
        return 0
    argv = _exec_start(unit)
    notify = folder / "notify.sock"
    notify.unlink(missing_ok=True)
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(str(notify))
        sock.settimeout(0.2)
        with open(folder / "agent.log", "ab") as log:
            agent = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     env=dict(os.environ, NOTIFY_SOCKET=str(notify)), start_new_session=True)
        (folder / "agent.pid").write_text(str(agent.pid))
        deadline = time.monotonic() + READY_LIMIT
        while time.monotonic() < deadline:
            if agent.poll() is not None:
                print(f"Job for {UNIT} failed because the control process exited with error code.",
                      file=sys.stderr)
                return 1
            try:
                if b"READY=1" in sock.recv(4096):
                    return 0
            except socket.timeout:
                pass
    print(f"Job for {UNIT} failed because a timeout was exceeded.", file=sys.stderr)
    return 1


def _stop(folder: Path) -> int:
    pid_file = folder / "agent.pid"
    if not pid_file.exists():
        return 0
    pid = int(pid_file.read_text())
    if alive(pid):
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + STOP_LIMIT
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)
    pid_file.unlink()
    return 0


def main(args: list[str]) -> int:
    folder = Path(os.environ[CALLS_ENV])
    with open(folder / "calls.jsonl", "a") as calls:
        calls.write(json.dumps(args) + "\n")
    if args == ["is-system-running"]:
        print("running")
        return 0
    if args == ["daemon-reload"]:
        return 0
    # The maintainer scripts' options say nothing the fake needs.
    words = [a for a in args if a not in ("--system", "--quiet", "--", "--root=/", "--preset-mode=enable-only")]
    if words in (["preset", UNIT], ["enable", UNIT]):  # preset: deb-systemd-helper's first enable
        return _link(True)
    if words == ["is-enabled", UNIT]:
        enabled = (WANTS / UNIT).is_symlink()
        print("enabled" if enabled else "disabled")
        return 0 if enabled else 1
    if words == ["is-active", UNIT]:
        return 0 if _running(folder) else 3
    if words == ["start", UNIT]:
        return _start(folder)
    if words == ["stop", UNIT]:
        return _stop(folder)
    if words == ["restart", UNIT]:
        _stop(folder)
        return _start(folder)
    if words == ["daemon-reload"]:
        return 0
    if args == ["enable", "--now", UNIT]:
        if _unit_file() is None:
            print(f"Failed to enable unit: Unit file {UNIT} does not exist.", file=sys.stderr)
            return 1
        return _start(folder)
    if args == ["disable", "--now", UNIT]:
        _link(False)
        return _stop(folder)
    print(f"fake systemctl: unexpected arguments {args}", file=sys.stderr)
    return 1


class FakeSystemd:
    """The calls log, the unit folder (laid over /etc/systemd/system by the caller) and a bin
    folder holding this fake as `systemctl`, all in `folder`."""

    def __init__(self, folder: Path):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.units = folder / "units"
        self.units.mkdir(exist_ok=True)
        self.bin = folder / "bin"
        self.bin.mkdir(exist_ok=True)
        program = self.bin / "systemctl"
        program.write_text(f'#!/bin/sh\nexec /usr/bin/python3 {Path(__file__).resolve()} "$@"\n')
        program.chmod(0o755)
        (folder / "calls.jsonl").touch()

    def env(self, base: dict) -> dict:
        return dict(base, PATH=f"{self.bin}:{base.get('PATH', '/usr/bin:/bin')}", **{CALLS_ENV: str(self.folder)})

    def calls(self) -> list[list[str]]:
        lines = (self.folder / "calls.jsonl").read_text().splitlines()
        return [c for c in map(json.loads, lines) if c != ["is-system-running"]]

    def agent_pid(self) -> int | None:
        pid_file = self.folder / "agent.pid"
        return int(pid_file.read_text()) if pid_file.exists() else None

    def agent_log(self) -> str:
        log = self.folder / "agent.log"
        return log.read_text(errors="replace") if log.exists() else ""

    def stop_agent(self) -> None:
        """Whatever the tests left running, stopped by its PID."""
        _stop(self.folder)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
