"""The agent's wall clock jumping forward and back while it runs, as a computer's clock does when it
is set by hand, resumes from sleep or first reaches a time server. Only the agent's clock moves
(libfaketime, preloaded into it alone and read from a file on every call; its monotonic clock is
left alone): the host's clock is never touched. What the wall clock decides, the end of a timed
pause and when the probe-armed marker is rewritten, follows the jumps both ways, and nothing is
reported to the service or the partner because of one (a jump only makes the agent ask the service
for the pause again)."""

import time
from pathlib import Path

import pytest

import stack
from clients import kdig, local_api, outbox_lines
from test_resolver_probe import ARMED, BYPASSED

LIBFAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1")
SIX_HOURS = 6 * 3600


class AgentClock:
    """The offset of one agent's wall clock from the real one, changed while the agent runs."""

    def __init__(self, folder: Path):
        self.file = folder / "faketime"
        self.set(0)

    def set(self, seconds: int) -> None:
        # Written whole and renamed, so the agent never reads a half-written offset.
        part = self.file.with_suffix(".new")
        part.write_text(f"{seconds:+d}\n")
        part.replace(self.file)

    def env(self, base: dict) -> dict:
        # The monotonic clock stays real: the agent's timers, and its own test of a jump (the two
        # clocks parting), depend on it.
        env = dict(base, LD_PRELOAD=str(LIBFAKETIME), FAKETIME_TIMESTAMP_FILE=str(self.file),
                   FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
        if "ASAN_OPTIONS" in env:  # a sanitized agent: ASan would refuse a library preloaded before it
            env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        return env


@pytest.fixture
def clock(tmp_path) -> AgentClock:
    if not LIBFAKETIME.exists():
        pytest.fail(f"{LIBFAKETIME} is missing: scripts/setup installs Debian's faketime")
    return AgentClock(tmp_path)


def status() -> dict:
    code, record = local_api("GET", "/status.json")
    assert code == 200, record
    return record


def test_a_timed_pause_ends_and_returns_with_the_clock_and_nothing_is_reported(tmp_path, clock, control, device,
                                                                              devservice, front, fake_resolved):
    # Health turns every second: the agent notices a jump at its next turn, measured against the
    # clocks it read at the turn before, so no clock moves before its first turn (the probe armed).
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    env = clock.env(fake_resolved.env(VOREL_TEST_SETTINGS="health-every=1s"))
    agent = stack.start_agent(tmp_path, program_data, env=env)
    try:
        agent.wait_for_log(ARMED, timeout=20)
        before_pause = devservice.size()
        code, body = local_api("POST", "/pause", {"minutes": 15})
        assert code == 200 and body["paused"] and body["until"], body
        until, reports_since = body["until"], devservice.size()
        # A pause makes the agent ask the service for its pause status once more. Let that answer
        # land before the clock moves, so that the status question seen after the move is the one
        # the jump prompts, and the answer is not judged by a clock that moved under it.
        asked_again = lambda: "/status → 200" in devservice.text(before_pause).split(f"/{device.uuid}/state", 1)[-1]
        stack.wait_until("the agent's status question after the pause", asked_again, timeout=10)
        time.sleep(0.5)

        # Twenty minutes on: the pause is over by this clock, at once and without a word to anyone.
        moved = devservice.size()
        clock.set(20 * 60)
        record = status()
        assert (record["paused"], "pause_until" in record) == (False, False), record
        # The jump makes the agent ask the service for the pause status at once, and this clock finds
        # the pause in the answer over too.
        stack.wait_until("the agent's status question after the jump",
                         lambda: f"/{device.uuid}/status → 200" in devservice.text(moved), timeout=15)

        # Back again: the pause the service still runs is shown again within seconds (asked for
        # again after this jump, not at the next refresh minutes away), ending when it always did.
        clock.set(0)
        shown = lambda: (r := status())["paused"] and r.get("pause_until") == until
        stack.wait_until(f"the pause shown again, until {until}", shown, timeout=15)

        assert kdig(stack.AGENT_ADDRESS, "www.example.com", "A").values("A") == ["203.0.113.10"]
        assert [e["kind"] for e in outbox_lines(devservice.outbox, device.uuid)] == ["timed_pause"]
        assert f"/v1/users/{device.uuid}/state" not in devservice.text(reports_since), "no resume, no pause"
        assert agent.alive()
    finally:
        agent.stop()


def marker_time(folder: Path) -> int | None:
    try:
        fields = (folder / "probe-armed").read_text().split()
    except FileNotFoundError:
        return None
    return int(fields[2]) if len(fields) == 3 else None


@pytest.mark.timeout(120)
def test_the_probe_marker_follows_the_clock_forward_and_back(tmp_path, clock, device, front, fake_resolved):
    # The marker is rewritten on a hit six hours after the last one by the clock, or on the first
    # hit after the clock shows an earlier time than the marker's, which would otherwise stay in
    # the future and start every later run unarmed. Health turns come every second, and the agent
    # takes each jump for a wake from sleep or a network change and probes at once.
    program_data = tmp_path / "ProgramData"
    folder = program_data / "Vorel"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    env = clock.env(fake_resolved.env(VOREL_TEST_SETTINGS="health-every=1s"))
    agent = stack.start_agent(tmp_path, program_data, env=env)
    try:
        agent.wait_for_log(ARMED, timeout=20)
        first = stack.wait_until("the probe-armed marker", lambda: marker_time(folder), 10)

        clock.set(SIX_HOURS + 3600)
        later = stack.wait_until("the marker rewritten seven hours on",
                                 lambda: (t := marker_time(folder)) and t >= first + SIX_HOURS + 3600 and t, 30)

        # A restart with the clock put back: the marker is from the future, so the run starts
        # unarmed, and the first hit writes a marker of this clock's time.
        assert agent.stop() == 0
        clock.set(0)
        since = agent.size()
        agent = stack.start_agent(tmp_path, program_data, env=env)
        agent.wait_for_log("by the marker, not within the last 7 days of this clock — starting unarmed", timeout=5)
        agent.wait_for_log(ARMED, timeout=20)
        stack.wait_until("the marker rewritten at this clock's time",
                         lambda: (t := marker_time(folder)) and t < later - 3600, 20)

        # While running: seven hours on and back again, the marker follows each way.
        clock.set(SIX_HOURS + 3600)
        stack.wait_until("the marker rewritten seven hours on", lambda: marker_time(folder) >= later, 30)
        clock.set(0)
        stack.wait_until("the marker rewritten when the clock went back",
                         lambda: marker_time(folder) < later - 3600, 30)

        text = agent.text(since)
        assert "FAIL OPEN" not in text and BYPASSED not in text, text
        assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"
    finally:
        agent.stop()
