"""The demo: the real agent in front of the development service, inside the private namespace
that `tests/e2e/run --stack` sets up (resolver, nghttpx, devservice already running).

It pairs a device the way the service sees pairing (a code redeemed for a fresh identity), writes
the agent's configuration as pairing leaves it, starts `voreld run`, and shows lookups with kdig:
one answered over DoH, one blocked by the service, one local name answered by the network's
resolver; then the service starts refusing DoH and each lookup falls over to the network.
"""

import os
import sys
import tempfile
from pathlib import Path

import stack
from clients import Control, kdig, register_device


def show(title: str, name: str, rtype: str = "A") -> None:
    lookup = kdig(stack.AGENT_ADDRESS, name, rtype)
    values = " ".join(lookup.values(rtype)) or "(no records)"
    print(f"  {title:<44} {name:<28} {lookup.status:<9} {values}", flush=True)


def main() -> int:
    folder = Path(os.environ.get("VOREL_STACK") or tempfile.mkdtemp(prefix="vorel-demo-"))
    control = Control()
    device = register_device(control, "demo-account", "demo-desktop")
    program_data = folder / "ProgramData"
    config = stack.write_agent_config(program_data, device.uuid, device.api_key)
    print(f"paired device {device.uuid} with account demo-account; configuration in {config}")

    agent = stack.start_agent(folder / "voreld", program_data)
    try:
        print("\nvoreld answers on 127.0.0.1:53 and [::1]:53:")
        show("over DoH, through nghttpx (HTTP/2)", "www.example.com")
        show("blocked by the service", "blocked.example")
        show("answered by the service's own zone", "intranet.example.org")
        show("local name: straight to the network", "printer.lan")
        show("reverse name: straight to the network", "20.1.168.192.in-addr.arpa", "PTR")
        show("asked again: from voreld's cache", "www.example.com")
        counters = control.counters()
        print(f"\nthe service saw {counters['doh_by_device'].get(device.uuid, 0)} DoH queries from this "
              f"device and blocked {counters['blocked_by_account'].get('demo-account', 0)} for its account")


        # Names not asked before: answers already cached would not need the service at all.
        print("\nthe service now answers every DoH request with HTTP 503:")
        control.set_faults(doh_status=503)
        show("falls over to the network, unfiltered", "ads.blocked.example")
        show("falls over to the network", "www.example.com", "AAAA")
        control.set_faults()
        show("service back: filtered again", "ads.blocked.example")
    finally:
        agent.stop()

    print("\nvoreld's log:")
    for line in agent.text().splitlines()[1:]:
        print(f"  {line}")
    print(f"\nlogs of every program are in {folder}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
