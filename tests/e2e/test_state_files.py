"""The agent's data folder under the faults a computer meets: a disk that fills up while the agent
saves its configuration or writes a marker, and the modes of what the real agent leaves there.
A full disk is a small tmpfs laid over the data folder inside the test's mount namespace."""

import contextlib
import os
import stat
from pathlib import Path

import pytest

import stack
from clients import kdig, local_api
from test_resolver_probe import ARMED


@contextlib.contextmanager
def small_disk(folder: Path, size: str = "256k"):
    """A tmpfs of `size` over `folder` (made first, so the agent finds its data folder there)."""
    folder.mkdir(parents=True, exist_ok=True)
    stack.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", str(folder)])
    try:
        yield folder
    finally:
        stack.run(["umount", "-l", str(folder)], check=False)


def fill(folder: Path) -> Path:
    """Fills the disk under `folder` to the last byte; returns the filler file."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as f, contextlib.suppress(OSError):
        while True:
            f.write(b"\0" * 4096)
    with open(filler, "ab", buffering=0) as f, pytest.raises(OSError):
        f.write(b"\0")
    return filler


def names(folder: Path) -> set[str]:
    return {p.name for p in folder.iterdir()}


@pytest.mark.timeout(60)
def test_a_full_disk_leaves_no_pause_marker_that_a_restart_would_misread(tmp_path, control, device, front):
    # An untimed pause (the service offers no timed one to this device) while the service cannot
    # be reached, so its report is owed, on a disk with no room left for the marker. A marker cut
    # short would be an empty file: a restart would start paused and take the pause as reported,
    # so the partner would never hear of it. The log promises that a restart resumes filtering.
    control.call("POST", f"/devices/{device.uuid}/timed-pause", {"enabled": False})
    program_data = tmp_path / "ProgramData"
    with small_disk(program_data / "Vorel") as folder:
        config = stack.write_agent_config(program_data, device.uuid, device.api_key).read_bytes()
        agent = stack.start_agent(tmp_path, program_data)
        try:
            front.stop()
            fill(folder)
            before, since = names(folder), agent.size()

            assert local_api("POST", "/pause") == (200, {"paused": True, "reported": False})

            agent.wait_for_log(f"[agent] paused; marker not written (write {folder}/paused.tmp: No space left "
                               "on device) — a restart would resume", timeout=5)
            assert names(folder) == before, "no marker, whole or cut, and no temporary file"
            assert "paused" not in before
            assert (folder / "voreld.json").read_bytes() == config
            assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").values("A") == ["203.0.113.66"], \
                "paused, and answering"
            assert local_api("GET", "/status.json")[1]["pause_unreported"] is True
            assert agent.alive()

            # As the log said: a restart filters again.
            assert agent.stop() == 0
            front.start()
            agent = stack.start_agent(tmp_path, program_data)
            assert "starting PAUSED" not in agent.text(since)
            assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"
        finally:
            agent.stop()
            front.normal()


@pytest.mark.timeout(60)
def test_a_full_disk_while_pairing_again_keeps_the_old_configuration_and_dns(control, account, agent):
    # The service dropped this computer; pairing again has used up the new code at the service
    # when the save finds no room. The old configuration stays whole, nothing half-written is left,
    # the user is told to pair again, and lookups go on being answered.
    folder = agent.program_data / "Vorel"
    config = (folder / "voreld.json").read_bytes()
    control.call("POST", f"/devices/{agent.device.uuid}/drop")
    stack.wait_until("the status shows the device as dropped",
                     lambda: local_api("GET", "/status.json")[1].get("disowned"), timeout=20, every=0.5)
    # The disk fills up under the running agent: its folder becomes a full one holding the same file.
    with small_disk(folder):
        (folder / "voreld.json").write_bytes(config)
        (folder / "voreld.json").chmod(0o600)
        fill(folder)
        before = names(folder)

        status, body = local_api("POST", "/pair", {"code": control.mint_code(account), "server": ""})

        assert (status, body["error"]) == (500, "save_failed"), body
        agent.process.wait_for_log(f"[agent] PAIRED BUT COULD NOT SAVE {folder}/voreld.json: write "
                                   f"{folder}/voreld.json.tmp: No space left on device", timeout=5)
        assert (folder / "voreld.json").read_bytes() == config
        assert names(folder) == before, "no temporary file left behind"
        assert kdig(stack.AGENT_ADDRESS, "www.example.com", "A").values("A") == ["203.0.113.10"]
        assert agent.process.alive()


@pytest.mark.timeout(60)
def test_the_files_the_agent_writes_are_its_own_whatever_the_umask(tmp_path, control, account, fake_resolved):
    # Paired through its status service, paused for 15 minutes, and armed by its OS-resolver
    # probe: every file the agent wrote is owner-only and so is its data folder, although it was
    # started with a umask that would let anyone write.
    from test_pairing_and_pause import network_for_pairing

    network_for_pairing(fake_resolved)
    program_data = tmp_path / "ProgramData"
    program_data.mkdir()
    env = fake_resolved.env(VOREL_TEST_SETTINGS="health-every=1s")
    previous = os.umask(0)
    try:
        process = stack.start_agent(tmp_path, program_data, env=env, paired=False)
    finally:
        os.umask(previous)
    try:
        status, body = local_api("POST", "/pair", {"code": control.mint_code(account), "server": ""})
        assert status == 200, body
        process.wait_for_log(ARMED, timeout=20)
        status, body = local_api("POST", "/pause", {"minutes": 15})
        assert status == 200 and body["until"], body
        folder = program_data / "Vorel"
        stack.wait_until("the probe-armed marker", lambda: (folder / "probe-armed").exists(), timeout=10)
    finally:
        process.stop()

    modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in folder.iterdir()}
    assert set(modes) == {"voreld.json", "pause-prefs", "probe-armed", "admin-token"}, modes
    assert all(mode == 0o600 for mode in modes.values()), {k: oct(v) for k, v in modes.items()}
    # The folder is restricted to the administrators on every save: on Linux, root's alone.
    assert stat.S_IMODE(folder.stat().st_mode) == 0o700
    assert (folder.stat().st_uid, folder.stat().st_gid) == (0, 0)


def test_a_save_cut_off_by_a_kill_is_cleared_at_the_next_start(tmp_path, device, devservice, front):
    # A kill (or a power cut) part way through a save leaves the old configuration whole and the
    # temporary file beside it (AtomicWriteDeathTest shows both, killing a saver at random): here
    # that file, half-written, holding a new identity's key. The next start removes it, says so,
    # and runs as the configuration on disk says.
    program_data = tmp_path / "ProgramData"
    config = stack.write_agent_config(program_data, device.uuid, device.api_key)
    before = config.read_bytes()
    unfinished = config.with_name("voreld.json.tmp")
    unfinished.write_text('{\n  "server": "dns.vorel.example",\n  "uuid": "0f0e", "api_key": "a-new-key-cut-sh')
    unfinished.chmod(0o600)

    agent = stack.start_agent(tmp_path, program_data)
    try:
        assert f"[agent] removed {unfinished}, left by a save that never finished" in agent.text()
        assert not [name for name in names(config.parent) if name.endswith(".tmp")]
        assert config.read_bytes() == before
        assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN", "filtering as paired"
    finally:
        agent.stop()
