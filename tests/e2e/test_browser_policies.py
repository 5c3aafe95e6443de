"""Browsers' own DNS-over-HTTPS: Firefox's canary name answered by the agent itself, and the managed
policies that `voreld install` writes for every browser (read back by Debian's Chromium on
chrome://policy) and `voreld uninstall` takes out again, an administrator's own policies kept
byte for byte. /etc here is the session's private overlay (stack.private_etc)."""

from __future__ import annotations

import json
import os
from pathlib import Path

import pytest

import browser
import stack
from clients import kdig, local_api
from test_admin_commands import computer, voreld  # noqa: F401  (a fixture)

CANARY = "use-application-dns.net"
CHROMIUM_MANAGED = Path("/etc/chromium/policies/managed")
FIREFOX_POLICIES = Path("/etc/firefox/policies/policies.json")
OURS = {
    "Chromium": CHROMIUM_MANAGED / "vorel.json",
    "Google Chrome": Path("/etc/opt/chrome/policies/managed/vorel.json"),
    "Microsoft Edge": Path("/etc/opt/edge/policies/managed/vorel.json"),
    "Brave": Path("/etc/brave/policies/managed/vorel.json"),
}
# An administrator's policies, in their own formatting, which only an exact restore gives back.
ADMIN_CHROMIUM = '{"HomepageLocation": "https://intranet.example/"}\n'
ADMIN_FIREFOX = '{"policies": {"DisableTelemetry": true,\n\t"Homepage": {"URL": "https://intranet.example/"}}}\n'


def canary_is_answered_here(control, device) -> None:
    before = control.lookups_of(device.uuid)
    for name in (CANARY, f"x.{CANARY}"):
        for rtype in ("A", "AAAA"):
            lookup = kdig(stack.AGENT_ADDRESS, name, rtype)
            assert lookup.status == "NXDOMAIN", lookup.output
            assert "aa" in lookup.flags, lookup.output
    assert control.lookups_of(device.uuid) == before, "the service saw the canary"


@pytest.mark.timeout(90)
def test_firefoxs_canary_is_no_such_name_paired_paused_and_failed_open(tmp_path, control, device, fake_resolved):
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    agent = stack.start_agent(tmp_path, program_data,
                              env=fake_resolved.env(VOREL_TEST_SETTINGS="health-every=1s"))
    try:
        canary_is_answered_here(control, device)

        code, body = local_api("POST", "/pause", {"minutes": 15})
        assert code == 200 and body["paused"] is True, body
        canary_is_answered_here(control, device)
        assert local_api("POST", "/resume")[0] == 200

        control.set_faults(doh_status=503)
        agent.wait_for_log("[proxy] Vorel unreachable — FAIL OPEN", timeout=30)
        # Every other name now goes to the network's resolver unfiltered; the canary still not.
        assert kdig(stack.AGENT_ADDRESS, "www.example.com", "A").status == "NOERROR"
        canary_is_answered_here(control, device)
    finally:
        control.set_faults()
        agent.stop()


def chrome_policies(tmp_path: Path) -> dict[str, dict]:
    driver = browser.Driver(tmp_path / "driver.log")
    try:
        return {row["name"]: row for row in driver.policies()}
    finally:
        driver.close()


@pytest.mark.timeout(180)
def test_install_turns_every_browsers_own_dns_off_and_uninstall_puts_it_back(tmp_path, control, account,
                                                                           devservice, computer):  # noqa: F811
    if browser.missing_prerequisites():
        pytest.fail(f"missing: {browser.missing_prerequisites()}; run scripts/setup")
    env, data, systemd, _ = computer
    CHROMIUM_MANAGED.mkdir(parents=True, exist_ok=True)
    (CHROMIUM_MANAGED / "admin.json").write_text(ADMIN_CHROMIUM)
    FIREFOX_POLICIES.parent.mkdir(parents=True, exist_ok=True)
    FIREFOX_POLICIES.write_text(ADMIN_FIREFOX)
    try:
        assert not any(path.exists() for path in OURS.values())
        paired = voreld("pair", "-code", control.mint_code(account), env=env)
        assert paired.returncode == 0, paired.stderr
        installed = voreld("install", env=env)
        assert (installed.returncode, installed.stderr) == (0, ""), installed.stderr + systemd.agent_log()

        for name, path in OURS.items():
            assert json.loads(path.read_text()) == {"DnsOverHttpsMode": "off"}, name
            assert oct(path.stat().st_mode & 0o777) == "0o644", "browsers read it as their users"
        firefox = json.loads(FIREFOX_POLICIES.read_text())
        assert firefox == {"policies": {"DisableTelemetry": True, "Homepage": {"URL": "https://intranet.example/"},
                                        "DNSOverHTTPS": {"Enabled": False, "Locked": True}}}, firefox
        stack.wait_until("the agent's log line", lambda: "[agent] browsers' own DNS-over-HTTPS is off by policy: "
                         "Chromium, Google Chrome, Microsoft Edge, Brave, Firefox" in systemd.agent_log(), 20, 0.5)

        shown = chrome_policies(tmp_path)
        assert shown.get("DnsOverHttpsMode") == {"name": "DnsOverHttpsMode", "value": "off", "source": "Platform",
                                                 "scope": "Machine", "level": "Mandatory", "status": "OK"}, shown
        assert shown.get("HomepageLocation", {}).get("value") == "https://intranet.example/", shown

        gone = voreld("uninstall", env=env)
        assert (gone.returncode, gone.stderr) == (0, ""), gone.stderr
        assert not any(path.exists() for path in OURS.values())
        assert not Path("/etc/brave").exists(), "the folders install made go with it"
        assert (CHROMIUM_MANAGED / "admin.json").read_text() == ADMIN_CHROMIUM
        assert FIREFOX_POLICIES.read_text() == ADMIN_FIREFOX
        assert not (data / "browser-policies.json").exists()

        shown = chrome_policies(tmp_path)
        assert "DnsOverHttpsMode" not in shown, shown
        assert shown.get("HomepageLocation", {}).get("value") == "https://intranet.example/", shown
    finally:
        (CHROMIUM_MANAGED / "admin.json").unlink(missing_ok=True)
        FIREFOX_POLICIES.unlink(missing_ok=True)
        for path in OURS.values():
            path.unlink(missing_ok=True)


def test_policies_left_out_are_on_the_status_page(tmp_path, device, fake_resolved):
    """A policy file the agent could not merge into: its record says so, and the page tells the
    person that a browser may look up names around Vorel."""
    program_data = tmp_path / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    record = program_data / "Vorel" / "browser-policies.json"
    record.write_text(json.dumps({"entries": [], "set": ["Chromium"],
                                  "not_set": ["Firefox: /etc/firefox/policies/policies.json is not a JSON object"]}))
    os.chmod(record, 0o600)
    agent = stack.start_agent(tmp_path, program_data, env=fake_resolved.env())
    try:
        agent.wait_for_log("[agent] a browser's own DNS-over-HTTPS could not be turned off — Firefox: "
                           "/etc/firefox/policies/policies.json is not a JSON object")
        page = stack.wait_until("the page", lambda: (r := local_api("GET", "/", guard=False))[0] == 200 and r, 10)
        assert "so that browser may look up names around Vorel." in page[1], page[1]
        assert "browsers" not in json.dumps(local_api("GET", "/status.json")[1]).lower(), "no new key in the record"
    finally:
        agent.stop()
