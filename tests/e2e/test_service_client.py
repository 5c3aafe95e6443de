"""The agent's service client (C++) against the development service through nghttpx: pairing,
reports that land in the partner's outbox, a timed pause read back, the blocked count, and the
uninstall of an account's only device."""

import os
import subprocess

import stack
from clients import outbox_lines


def test_service_client_end_to_end(control, devservice, front, account):
    binary = stack.BUILD / "src/service/service_e2e_test"
    env = dict(os.environ, VOREL_E2E_CODE=control.mint_code(account),
               VOREL_E2E_SERVER=stack.SERVICE_HOST, VOREL_E2E_RESOLVER=stack.RESOLVER_ADDRESS)
    result = subprocess.run([str(binary), "--gtest_brief=1"], env=env, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "SKIPPED" not in result.stdout, result.stdout
    device = next(line.split()[1] for line in result.stdout.splitlines()
                  if line.startswith("device "))

    kinds = [line["kind"] for line in outbox_lines(devservice.outbox, device)]
    assert kinds == ["pause", "timed_pause", "uninstall"], kinds
    entry = next(d for d in control.counters()["devices"] if d["uuid"] == device)
    assert entry["account"] == account
    assert control.counters()["last_device_header"] == "linux"
