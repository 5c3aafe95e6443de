"""The administrator's command line, as an administrator runs it: pairing with no agent running,
installing the service (a fake systemctl that starts `voreld run --service` as systemd would, and
the fake resolvectl), the status, pairing again through the agent, pausing and resuming, then
uninstalling (the partner's e-mail in the service's outbox, the files gone, DNS handed back) and
a repair by a user without root. Then the command line's refusals of bad input."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

import stack
from clients import kdig, local_api, outbox_lines, register_device
from fake_resolvectl import POINT, fake_resolved_installed, pointed
from fake_systemctl import UNIT, UNIT_FOLDER, FakeSystemd, alive

USAGE = """voreld — Vorel desktop agent

  voreld pair -code XXXX-XXXX   pair with your phone or tablet (get the code in the app)
  sudo voreld install           point system DNS here + install the service
  voreld status                 show protection state (--json for the full state)
  voreld pause [15|60]          pause filtering (15 or 60 minutes where offered); if you have an accountability partner, they are told
  voreld resume                 resume filtering
  sudo voreld uninstall         restore DNS + remove — if you have an accountability partner, emails them
  sudo voreld restore-dns       repair: put system DNS back, leave Vorel installed
  voreld run                    run the agent in the foreground (used by the service)

  install/uninstall need administrator rights: run it as root (for example with sudo)
"""
PAIRED = "Paired. This computer now shares your Vorel account.\n"
CHECK_PAGE = "Check http://127.0.0.1:8453 — it should say Protected.\n"
RESTORED = ("Done. If Vorel's service is still installed it will point DNS back here when it next starts;\n"
            "`voreld uninstall` removes it for good and tells your partner.\n")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


class Prefix(str):
    """An expected text that the output only begins with (a flag listing follows)."""


def voreld(*args: str | bytes, env: dict | None = None, user: list[str] | None = None,
           timeout: float = 45) -> subprocess.CompletedProcess:
    return stack.run([*(user or []), str(stack.voreld_binary()), *args], env=env, check=False,
                     timeout=timeout)


@pytest.fixture
def computer(front, devservice):
    """A computer as the administrator finds it: systemd-resolved (faked) with the network's
    resolver on eth0 and wlan0, a fake systemctl, and the unit folder laid over
    /etc/systemd/system inside the namespace. Everything lies in a folder any user may read, so
    that a user without root can run the repair against the same fakes."""
    if not UNIT_FOLDER.is_dir():
        pytest.fail(f"{UNIT_FOLDER} is missing: the test lays its own unit folder over it")
    folder = Path(tempfile.mkdtemp(prefix="vorel-admin-"))
    folder.chmod(0o755)
    systemd = FakeSystemd(folder / "systemd")
    stack.bind_over(systemd.units, UNIT_FOLDER)
    try:
        with fake_resolved_installed(folder / "resolved") as resolved:
            resolved.calls_path.chmod(0o666)  # the unprivileged repair records its calls too
            for link, domain in (("eth0", "home.arpa"), ("wlan0", "corp.example")):
                resolved.set_network(link, [stack.NETWORK_DNS_ADDRESS], [domain])
            program_data = folder / "ProgramData"
            env = systemd.env(resolved.env(ProgramData=str(program_data)))
            yield env, program_data / "Vorel", systemd, resolved
    finally:
        systemd.stop_agent()
        stack.run(["umount", str(UNIT_FOLDER)])
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.timeout(120)
def test_the_whole_life_cycle(control, account, devservice, computer):
    env, data, systemd, resolved = computer
    register_device(control, account, "the-other-laptop")  # so the service lets this one go

    # Pairing with no agent running: this program redeems the code and writes the configuration.
    assert not stack.port_open(stack.AGENT_ADDRESS, stack.LOCAL_API_PORT)
    paired = voreld("pair", "-code", control.mint_code(account), env=env)
    assert (paired.returncode, paired.stderr) == (0, ""), paired.stderr
    assert paired.stdout == (PAIRED + f"Config: {data / 'voreld.json'}\nNext:  sudo voreld install\n"
                             "       (run it as root (for example with sudo))\n")
    config = json.loads((data / "voreld.json").read_text())
    assert config["bootstrap_resolvers"] == config["original_dns"] == [stack.NETWORK_DNS_ADDRESS]
    assert oct((data / "voreld.json").stat().st_mode & 0o777) == "0o600"
    assert resolved.changes() == []

    # Installing registers the unit, starts it (the fake systemctl waits for READY=1 as systemd
    # does) and points system DNS once the agent answers.
    installed = voreld("install", env=env)
    assert (installed.returncode, installed.stderr) == (0, ""), installed.stderr + systemd.agent_log()
    assert installed.stdout == "Installed. System DNS now routes through Vorel.\n" + CHECK_PAGE
    assert systemd.calls() == [["daemon-reload"], ["enable", "--now", UNIT]]
    unit = (UNIT_FOLDER / UNIT).read_text()
    assert f'ExecStart={stack.voreld_binary().resolve()} run --service\n' in unit, unit
    # The agent's own first check points them too, at the same time: the calls may interleave.
    assert all(change in resolved.changes() for change in POINT), resolved.changes()
    assert {link: resolved.current()[link] for link in ("eth0", "wlan0")} == {
        "eth0": pointed(["home.arpa"]), "wlan0": pointed(["corp.example"])}
    assert (data / "resolved-links.json").exists(), "what the links had is recorded"
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").status == "NXDOMAIN"

    status = stack.wait_until("voreld status says Protected",
                              lambda: (s := voreld("status", env=env)).stdout == "Protected\n" and s, 20, 0.5)
    assert (status.returncode, status.stderr) == (0, "")
    as_json = voreld("status", "-json", env=env)
    assert as_json.returncode == 0, as_json.stderr
    record = json.loads(as_json.stdout)
    assert as_json.stdout == json.dumps(record, indent=2, ensure_ascii=False) + "\n"
    assert list(record)[:3] == ["paired", "protected", "paused"] and record["paired"] is True
    assert "pause_until" not in record and "disowned" not in record  # left out while empty
    assert record["server"] == stack.SERVICE_HOST

    # The computer is paired and the service knows it: the agent refuses.
    again = voreld("pair", "-code", control.mint_code(account), env=env)
    assert (again.returncode, again.stdout, again.stderr) == (1, "", "voreld: This computer is already paired.\n")

    paused = voreld("pause", "015", env=env)
    assert paused.returncode == 0, paused.stderr
    assert paused.stdout.startswith("Paused until "), paused.stdout
    assert paused.stdout.endswith(" `voreld resume` turns it back on now.\n")
    assert kdig(stack.AGENT_ADDRESS, "blocked.example", "A").values("A") == ["203.0.113.66"]
    assert voreld("status", env=env).stdout.startswith("Paused until ")
    resumed = voreld("resume", env=env)
    assert (resumed.returncode, resumed.stdout) == (0, "Resumed. Filtering is back on.\n")
    assert local_api("GET", "/status.json")[1]["paused"] is False

    # Uninstalling tells the partner, stops and removes the service, and hands DNS back.
    agent_pid = systemd.agent_pid()
    gone = voreld("uninstall", env=env)
    assert (gone.returncode, gone.stderr) == (0, ""), gone.stderr
    assert gone.stdout == ("Uninstalled. This computer's network settings are back the way they were. If you "
                           "have an accountability partner, Vorel is emailing them.\n")
    kinds = [e["kind"] for e in outbox_lines(devservice.outbox, config["uuid"])]
    assert kinds == ["timed_pause", "uninstall"], kinds
    assert systemd.calls()[2:] == [["disable", "--now", UNIT], ["daemon-reload"]]
    assert not (UNIT_FOLDER / UNIT).exists()
    assert agent_pid and not alive(agent_pid)
    for name in ("voreld.json", ".uninstalling", "paused", "probe-armed"):
        assert not (data / name).exists(), name
    assert resolved.changes()[-4:] == resolved.hand_back("eth0", "wlan0")
    assert resolved.current() == resolved.network()
    assert not (data / "resolved-links.json").exists()
    log = systemd.agent_log()
    assert "[agent] uninstall in progress — the uninstall command owns the partner signal" in log, log
    assert config["api_key"] not in log + paired.stdout + as_json.stdout + gone.stdout

    # A user without root asks for the repair: told in the log, nothing changed, status 0.
    resolved.point_at_agent("eth0", "wlan0")
    before = resolved.changes()
    repair = voreld("restore-dns", env=env, user=NOBODY)
    assert (repair.returncode, repair.stdout) == (0, RESTORED), repair.stderr
    assert repair.stderr.endswith(" [agent] not elevated — leaving system DNS alone\n"), repair.stderr
    assert resolved.changes() == before


def silent_port(answer: bytes | None):
    """Something on 127.0.0.1:8453 that is not the agent: it answers `answer` to every request,
    or, given None, reads and never answers."""
    listener = socket.create_server((stack.AGENT_ADDRESS, stack.LOCAL_API_PORT))
    held = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.recv(4096)
            if answer is None:
                held.append(conn)
            else:
                conn.sendall(answer)
                conn.close()

    threading.Thread(target=serve, daemon=True).start()
    return listener, held


@pytest.mark.parametrize("args, status, stderr", [
    pytest.param([], 2, USAGE, id="no arguments"),
    pytest.param(["help"], 0, USAGE, id="help"),
    pytest.param(["Status"], 2, 'unknown command "Status"\n\n' + USAGE, id="capitalised verb"),
    pytest.param([b"\xff"], 2, 'unknown command "\\xff"\n\n' + USAGE, id="non-UTF-8 verb"),
    pytest.param(["run", "-bogus"], 2,
                 "flag provided but not defined: -bogus\nusage: voreld run [-service]\n\n"
                 "Runs the agent in the foreground until interrupted (the service starts it with -service).\n\n"
                 "Flags:\n  -service\n    \trun under systemd (as the voreld service starts it)\n",
                 id="run's unknown flag"),
    pytest.param(["pair", "-code", "AB", "-code", "CD"], 2, Prefix("flag given twice: -code\nusage: voreld pair -code XXXX-XXXX"),
                 id="code twice"),
    pytest.param(["pair", "ABCD-2345", "-code", "AB"], 2, Prefix('unexpected argument "ABCD-2345"'),
                 id="flag after an argument"),
    pytest.param(["pair", "-code="], 1, "voreld: -code is required. Open Vorel on your phone or tablet and "
                 "get one: Settings → Add a computer\n", id="empty code"),
    pytest.param(["pair", "-code", "A" * 100_000], 1, "voreld: that is not a pairing code: it is 100000 "
                 "characters long, and the app shows one like XXXX-XXXX\n", id="very long code"),
    pytest.param(["pause", "30"], 1, "voreld: a pause is 15 or 60 minutes: voreld pause 15, or voreld pause 60\n",
                 id="pause 30"),
    pytest.param(["status"], 1, "voreld: the Vorel agent isn't running\n", id="no agent"),
    pytest.param(["resume", "-now"], 2, Prefix("flag provided but not defined: -now\nusage: voreld resume\n"),
                 id="resume with a flag"),
])
def test_bad_input_is_refused_plainly(args, status, stderr):
    result = voreld(*args)
    assert result.returncode == status, result.stderr
    assert result.stdout == ""
    if isinstance(stderr, Prefix):
        assert result.stderr.startswith(stderr), result.stderr
    else:
        assert result.stderr == stderr


@pytest.mark.timeout(90)
@pytest.mark.parametrize("answer, stderr", [
    pytest.param(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot json!", "voreld: the answer on "
                 "127.0.0.1:8453 is not Vorel's status (decode status: not JSON)\n", id="garbage"),
    # Held past the local client's 30 s limit: taken and unanswered, which is not "not running" (a
    # pairing may be under way).
    pytest.param(None, "voreld: The Vorel agent is busy and didn't answer in time — try again in a minute.\n",
                 id="hangs"),
])
def test_status_from_something_that_is_not_the_agent(answer, stderr):
    listener, held = silent_port(answer)
    try:
        result = voreld("status", timeout=60)
    finally:
        listener.shutdown(socket.SHUT_RDWR)  # wakes the accept, which a close alone would not
        listener.close()
        for conn in held:
            conn.close()
    assert (result.returncode, result.stdout, result.stderr) == (1, "", stderr)


# A program of another user on 127.0.0.1:8453 (bound while the agent was away): it reports every
# connection and how many bytes came on it.
IMPOSTOR = r"""
import socket
listener = socket.create_server(("127.0.0.1", 8453))
print("ready", flush=True)
listener.settimeout(30)
while True:
    try:
        conn, _ = listener.accept()
    except OSError:
        break
    conn.settimeout(5)
    try:
        data = conn.recv(65536)
    except OSError:
        data = b""
    print(f"received {len(data)}", flush=True)
    conn.close()
"""


@pytest.mark.parametrize("user", [pytest.param(None, id="as root"), pytest.param(NOBODY, id="as that same user")])
def test_a_listener_of_another_user_is_never_told_anything(user):
    impostor = subprocess.Popen([*NOBODY, "/usr/bin/python3", "-c", IMPOSTOR], stdout=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL)
    try:
        assert impostor.stdout.readline() == "ready\n"
        refusal = ("voreld: Something other than the Vorel agent is listening on 127.0.0.1:8453 (a program of user "
                   "nobody, id 65534), so nothing was sent to it. Restart the computer; if this comes back, contact "
                   "support.\n")
        status = voreld("status", user=user)
        assert (status.returncode, status.stdout, status.stderr) == (1, "", refusal)
        # Nor is a code handed over, or spent by pairing without the agent.
        paired = voreld("pair", "-code", "ABCD-2345", user=user)
        assert (paired.returncode, paired.stdout, paired.stderr) == (1, "", refusal)
    finally:
        impostor.kill()  # the process this test started, by its handle
        seen, _ = impostor.communicate(timeout=10)
    received = [line for line in seen.splitlines() if line.startswith("received ")]
    assert received and all(line == "received 0" for line in received), seen
