"""The agent's service client (C++) against the development service through nghttpx: pairing,
reports that land in the partner's outbox, a timed pause read back, the blocked count, and the
uninstall of an account's only device."""

import os
import re
import subprocess

import pytest

import clients
import stack
from clients import outbox_lines


def run_client_test(name: str, **env) -> str:
    binary = stack.BUILD / "src/service/service_e2e_test"
    env = dict(os.environ, VOREL_E2E_SERVER=stack.SERVICE_HOST, VOREL_E2E_RESOLVER=stack.RESOLVER_ADDRESS, **env)
    result = subprocess.run([str(binary), "--gtest_brief=1", f"--gtest_filter=ServiceClientEndToEnd.{name}"],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "SKIPPED" not in result.stdout, result.stdout
    return result.stdout


def test_service_client_end_to_end(control, devservice, front, account):
    out = run_client_test("PairReportPauseCountAndUninstall", VOREL_E2E_CODE=control.mint_code(account))
    device = next(line.split()[1] for line in out.splitlines() if line.startswith("device "))

    kinds = [line["kind"] for line in outbox_lines(devservice.outbox, device)]
    assert kinds == ["pause", "timed_pause", "uninstall"], kinds
    entry = next(d for d in control.counters()["devices"] if d["uuid"] == device)
    assert entry["account"] == account
    assert control.counters()["last_device_header"] == "linux"


def test_a_rate_limited_redeem_tells_how_many_minutes_to_wait(control, front, account):
    # One failed attempt allowed per address: the first wrong code spends it, the client's is refused.
    control.set_redeem_attempts(1)
    try:
        # (an earlier test's wrong code may have spent it already: then this one is refused too)
        wrong = clients.api("POST", "devices/redeem", clients.Device(account, "x").redeem_body("WRNG-CODE"))
        assert wrong.status in (404, 429)
        out = run_client_test("RefusedOrUnverifiable", VOREL_E2E_EXPECT="rate-limit")
    finally:
        control.set_redeem_attempts(100)
    # The wait is what is left of the ten minutes since the oldest failure, in whole minutes up.
    minutes = re.search(r"^error Too many attempts\. Try again in about (\d+) minutes?\.$", out, re.M)
    assert minutes and 1 <= int(minutes[1]) <= 10, out


@pytest.mark.parametrize("kind", ["wrong-name", "untrusted"])
def test_api_calls_refuse_a_wrong_certificate(control, front, pki, devservice, device, kind):
    front.stop()
    front.start(*pki.other_certificate(kind))

    out = run_client_test("RefusedOrUnverifiable", VOREL_E2E_EXPECT="tls-error",
                          VOREL_E2E_UUID=device.uuid, VOREL_E2E_KEY=device.api_key)

    error = next(line for line in out.splitlines() if line.startswith("error "))
    assert error.startswith(f'error Post "https://{stack.SERVICE_HOST}/v1/users/{device.uuid}/state": '), error
    assert "certificate" in error or "SSL" in error, error
    assert outbox_lines(devservice.outbox, device.uuid) == []
