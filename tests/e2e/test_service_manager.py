"""`voreld run --service` as systemd runs it: the test holds the notify socket systemd would hold
($NOTIFY_SOCKET, WATCHDOG_USEC) and the journal's stream (JOURNAL_STREAM naming the agent's
standard error). READY=1 must come only once the agent serves: the status port answering, and
when paired the DNS listeners too; the watchdog is pinged from the agent's loop at half the
interval; the status line is the headline; lines reach the journal with their priority."""

import os
import socket
import time
from pathlib import Path

import pytest

import stack


class Manager:
    """The notify socket, read from the test's thread. Each message is kept with the state of
    the agent's ports at the moment it was read."""

    def __init__(self, folder: Path):
        folder.mkdir(parents=True, exist_ok=True)
        self.path = folder / "notify.sock"
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(str(self.path))
        self.sock.settimeout(0.05)
        self.messages: list[tuple[float, str, bool, bool]] = []

    def read_for(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                message = self.sock.recv(4096).decode()
            except socket.timeout:
                continue
            status_up = stack.port_open(stack.AGENT_ADDRESS, stack.LOCAL_API_PORT)
            dns_up = stack._answers(stack.AGENT_ADDRESS, 53, stack.SENTINEL_NAME)
            self.messages.append((time.monotonic(), message, status_up, dns_up))

    def read_until(self, needle: str, timeout: float = 20) -> None:
        deadline = time.monotonic() + timeout
        while not any(needle in m for _, m, _, _ in self.messages) and time.monotonic() < deadline:
            self.read_for(0.1)
        assert any(needle in m for _, m, _, _ in self.messages), self.messages

    def close(self) -> None:
        self.sock.close()


def start(tmp_path: Path, program_data: Path, manager: Manager) -> stack.Process:
    log = tmp_path / "voreld.log"
    log.touch()
    st = log.stat()
    env = dict(os.environ, ProgramData=str(program_data), NOTIFY_SOCKET=str(manager.path),
               WATCHDOG_USEC="1000000", JOURNAL_STREAM=f"{st.st_dev}:{st.st_ino}")
    return stack.Process("voreld", [str(stack.voreld_binary()), "run", "--service"], log, env=env,
                         stop_timeout=stack.AGENT_STOP_TIMEOUT)


@pytest.mark.parametrize("paired", [False, True], ids=["unpaired", "paired"])
def test_ready_once_serving_then_watchdog_and_status(tmp_path, device, paired):
    program_data = tmp_path / "ProgramData"
    if paired:
        stack.write_agent_config(program_data, device.uuid, device.api_key)
    manager = Manager(tmp_path)
    agent = start(tmp_path, program_data, manager)
    try:
        manager.read_until("READY=1")
        manager.read_for(2.2)
        ready = [m for m in manager.messages if "READY=1" in m[1]]
        assert len(ready) == 1
        _, message, status_up, dns_up = ready[0]
        assert status_up, "READY=1 before the status port answered"
        if paired:
            assert dns_up, "READY=1 before the DNS listeners answered"
        headline = message.split("STATUS=", 1)[1]
        if not paired:
            assert headline == "Not paired", message
        assert headline and "\n" not in headline, message
        # Pinged every half second (WATCHDOG_USEC=1 s), from the first turn on.
        pings = [at for at, m, _, _ in manager.messages if m == "WATCHDOG=1"]
        assert len(pings) >= 4, manager.messages
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        assert max(gaps) < 1.0, gaps
        assert not any(m.startswith("STOPPING=1") for _, m, _, _ in manager.messages)
    finally:
        agent.stop()
        manager.read_for(0.5)
        manager.close()
    assert any(m.startswith("STOPPING=1") for _, m, _, _ in manager.messages)
    # The journal's lines: a priority, then the message without the time (the journal keeps its own).
    lines = [line for line in agent.text().splitlines() if not line.startswith("$ ")]
    assert lines and all(line[:3] in ("<6>", "<4>", "<3>") for line in lines), lines
    assert "<6>[agent] " in agent.text()
    # The file log keeps its own form.
    file_log = (program_data / "Vorel" / "voreld.log").read_text()
    assert file_log and not file_log.startswith("<"), file_log



def test_no_ready_while_the_ports_it_serves_on_are_held(tmp_path, device):
    # Unpaired, the status port is all it serves: held by another program, no READY=1 (the
    # watchdog is pinged all the same); once free, the agent binds it and is ready.
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # (An earlier test's connections to the port may linger in TIME_WAIT.)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind((stack.AGENT_ADDRESS, stack.LOCAL_API_PORT))
    holder.listen(1)
    manager = Manager(tmp_path / "unpaired")
    agent = start(tmp_path / "unpaired", tmp_path / "unpaired" / "ProgramData", manager)
    try:
        manager.read_for(2.0)
        assert not any("READY=1" in m for _, m, _, _ in manager.messages), manager.messages
        assert any(m == "WATCHDOG=1" for _, m, _, _ in manager.messages)
        holder.close()
        manager.read_until("READY=1", timeout=10)
    finally:
        holder.close()
        agent.stop()
        manager.close()

    # Paired, with 127.0.0.1:53 held: the DNS listeners never bind, the agent ends failed, and
    # it never said it was ready.
    dns_holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    dns_holder.bind((stack.AGENT_ADDRESS, 53))
    program_data = tmp_path / "paired" / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    manager = Manager(tmp_path / "paired")
    agent = start(tmp_path / "paired", program_data, manager)
    try:
        stack.wait_until("the agent to end", lambda: not agent.alive(), timeout=20)
        manager.read_for(0.3)
        assert agent.popen.returncode == 1
        assert not any("READY=1" in m for _, m, _, _ in manager.messages), manager.messages
        assert "<3>voreld: dns listener: listen udp 127.0.0.1:53" in agent.text(), agent.text()
    finally:
        dns_holder.close()
        agent.stop()
        manager.close()
