"""The platform layer on this system, for real: the DNS control through (fake) systemd-resolved
and the C library's resolver, then voreld handing DNS back to the network when it stops, and when
it cannot take port 53 at start."""

import socket
import subprocess

import pytest

import stack
from fake_resolvectl import POINT

# The connected physical links of the `fake_resolved` fixture are eth0 and wlan0, in name order;
# veth-x (no device), eth9 (down) and lo must never be touched. Links pointed by an agent that
# kept no record of them can only be reverted.
REVERT = [["revert", "eth0"], ["revert", "wlan0"]]
# What the fixture's network gave eth0 and wlan0, set back from the record.
HAND_BACK = [["dns", "eth0", "192.168.50.1", "fd00::1"], ["domain", "eth0", "home.arpa"],
             ["dns", "wlan0", "10.20.0.1"], ["domain", "wlan0", "corp.example"]]


@pytest.fixture
def resolv_conf_names_the_network(tmp_path, network_resolver):
    """/etc/resolv.conf names the network's resolver for one test, instead of the agent."""
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {stack.RESOLVER_ADDRESS}\noptions timeout:1 attempts:1\n")
    stack.bind_over(resolv, stack.RESOLV_CONF)
    yield
    stack.run(["umount", str(stack.RESOLV_CONF)])


@pytest.mark.parametrize("test, env, unmanaged, changes", [
    pytest.param("DnsControlEndToEnd.PointCheckAndHandBackThroughResolvectl", {}, [],
                 POINT + HAND_BACK, id="point-and-hand-back"),
    pytest.param("DnsControlEndToEnd.AFailingLinkIsNamedAndTheOthersAreStillPointed",
                 {"VOREL_E2E_FAILING_LINK": "wlan0"}, ["wlan0"], POINT + HAND_BACK[:2],
                 id="unmanaged-link"),
    pytest.param("OsLookupEndToEnd.TheSystemsResolverAndItsNoSuchNameAnswer",
                 {"VOREL_E2E_KNOWN_NAME": "printer.lan"}, [], [], id="os-lookup"),
])
@pytest.mark.usefixtures("resolv_conf_names_the_network")
def test_platform_on_this_system(tmp_path, fake_resolved, test, env, unmanaged, changes):
    fake_resolved.set_unmanaged(*unmanaged)
    (tmp_path / "ProgramData" / "Vorel").mkdir(parents=True)  # the record of the links lies there
    binary = stack.BUILD / "src/platform/platform_e2e_test"
    result = subprocess.run(
        [str(binary), "--gtest_brief=1", f"--gtest_filter={test}"],
        env=fake_resolved.env(VOREL_E2E_PLATFORM="1", ProgramData=str(tmp_path / "ProgramData"), **env),
        capture_output=True, text=True, timeout=50)

    assert result.returncode == 0, result.stdout + result.stderr
    assert "SKIPPED" not in result.stdout, result.stdout
    assert "[  PASSED  ] 1 test." in result.stdout, result.stdout
    assert fake_resolved.changes() == changes
    # Pointed links got what they had back, the unmanaged one never changed, and the record is
    # gone with the last pointed link.
    assert fake_resolved.current() == fake_resolved.network()
    assert not (tmp_path / "ProgramData" / "Vorel" / "resolved-links.json").exists()


@pytest.mark.parametrize("pointed, outcome, changes", [
    pytest.param(["eth0", "wlan0"],
                 "[agent] system DNS handed back to the network — this computer is no longer filtered",
                 REVERT, id="pointed"),
    pytest.param([], "[agent] system DNS does not list the agent — nothing to hand back", [],
                 id="not-pointed"),
])
def test_voreld_hands_dns_back_when_it_stops(tmp_path, fake_resolved, pointed, outcome, changes):
    fake_resolved.point_at_agent(*pointed)
    env = fake_resolved.env(ProgramData=str(tmp_path / "ProgramData"))
    process = stack.Process("voreld", [str(stack.voreld_binary()), "run"], tmp_path / "voreld.log",
                            env=env, stop_timeout=stack.AGENT_STOP_TIMEOUT)
    process.wait_for_log("[agent] not paired — waiting for a code from the phone")

    assert process.stop() == 0
    assert outcome in process.text(), process.text()
    assert fake_resolved.changes() == changes
    assert fake_resolved.current() == fake_resolved.network()


def test_voreld_that_cannot_take_port_53_hands_dns_back_and_fails(tmp_path, fake_resolved, device, devservice):
    # After a restart, the links still point at the agent (a shutdown leaves them so), but another
    # program holds port 53: nothing would answer the computer's lookups, so the agent hands DNS
    # back to the network before it exits with status 1 (the service manager's failure).
    fake_resolved.point_at_agent("eth0", "wlan0")
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    env = fake_resolved.env(ProgramData=str(program_data))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as holder:
        holder.bind((stack.AGENT_ADDRESS, 53))
        result = subprocess.run([str(stack.voreld_binary()), "run"], env=env, capture_output=True, text=True,
                                timeout=30)

    assert result.returncode == 1, result.stderr
    assert "dns listener: listen udp 127.0.0.1:53: Address already in use" in result.stderr, result.stderr
    assert "[agent] system DNS handed back to the network" in result.stderr, result.stderr
    assert fake_resolved.changes() == REVERT
    assert fake_resolved.current() == fake_resolved.network()
