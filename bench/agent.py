"""The paired agent every bench script measures, started the one way: a device redeemed at the
service through the real route, voreld.json as pairing leaves it, `voreld run` inside the private
namespace of `tests/e2e/run --stack`, and a bounded wait until it filters through the service.

Importing this module puts tests/e2e (stack, clients, the fakes) on the import path.
"""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))

import stack  # noqa: E402
from clients import Control, Device, kdig, register_device  # noqa: E402
from fake_resolvectl import fake_resolved_installed  # noqa: E402

# A healthy start is ready well under a second; the ThreadSanitizer build on a machine others
# are building on takes several.
READY_TIMEOUT = 60.0


@dataclass
class PairedAgent:
    process: stack.Process
    device: Device  # the identity it started with (a re-pairing gives it another)
    program_data: Path

    @property
    def pid(self) -> int:
        return self.process.pid


def _filtering() -> bool:
    """A name the service blocks answered NXDOMAIN: the network's resolver has an address for it,
    so only a DoH answer from the service gives that (an unpaired or failed-open agent returns the
    address, and it caches only the service's answers).

    The agent's status is not read here: a read asks the service for the blocked count, at most
    once a minute, and that is how the agent learns that its device was dropped. A read at the
    start would hold back the first drop a script makes by a minute."""
    with contextlib.suppress(OSError, subprocess.SubprocessError):
        return kdig(stack.AGENT_ADDRESS, "blocked.example", "A", wait=1).status == "NXDOMAIN"
    return False


def wait_until_filtering(process: stack.Process, timeout: float = READY_TIMEOUT) -> None:
    """Waits, bounded, for the agent to be paired and filtering through the service; fails with
    its log when it exits first or when `timeout` passes (and stops it)."""
    process.wait_ready("paired and filtering through the service (blocked.example NXDOMAIN)", _filtering, timeout)


@contextlib.contextmanager
def paired_agent(control: Control, folder: Path, account: str, name: str, *, laptop: bool = False,
                 env: dict[str, str] | None = None):
    """A voreld paired with a new device of `account`, its files and log under `folder`, ready
    to filter; stopped by PID when the block ends (a caller that wants the exit status stops it
    itself first).

    laptop: the agent finds systemd-resolved (faked, in the namespace only) with two links whose
    network resolver is the stack's, as on a laptop with Ethernet and Wi-Fi; its drift checks and
    pointing then run against them. env: more variables for the agent."""
    device = register_device(control, account, name)
    program_data = folder / "ProgramData"
    stack.write_agent_config(program_data, device.uuid, device.api_key)
    with contextlib.ExitStack() as scope:
        if laptop:
            resolved = scope.enter_context(fake_resolved_installed(folder / "resolved"))
            # Pointed at the agent when the agent starts; the network's resolver, as pairing found it.
            resolved.set_network("eth0", [stack.NETWORK_DNS_ADDRESS], ["home.arpa"])
            resolved.set_network("wlan0", [stack.NETWORK_DNS_ADDRESS], ["corp.example"])
            agent_env = resolved.env(**(env or {}))
        else:
            agent_env = {**os.environ, **(env or {})}
        process = stack.start_agent(folder / "voreld", program_data, env=agent_env)
        scope.callback(process.stop)
        wait_until_filtering(process)
        yield PairedAgent(process, device, program_data)
