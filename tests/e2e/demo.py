"""The demo: the real agent in front of the development service, inside the private namespace
that `tests/e2e/run --stack` sets up (resolver, nghttpx, devservice already running).

It starts `voreld run` unpaired, as a fresh install is, with systemd-resolved (faked) giving the
computer the network's resolver; mints a code at the service as the phone app would and pairs the
agent with `voreld pair -code …`, the command an administrator types (it goes through the agent's
local status service), then shows `voreld status`; shows lookups with kdig: one answered over DoH, one
blocked by the service, one local name answered by the network's resolver; pauses for 15 minutes
(the partner's e-mail lands in the service's outbox) and resumes; then the service starts refusing
DoH and each lookup falls over to the network.
"""

import json
import os
import sys
import tempfile
from pathlib import Path

import stack
from clients import Control, kdig, local_api, outbox_lines
from fake_resolvectl import fake_resolved_installed


def show(title: str, name: str, rtype: str = "A") -> None:
    lookup = kdig(stack.AGENT_ADDRESS, name, rtype)
    values = " ".join(lookup.values(rtype)) or "(no records)"
    print(f"  {title:<44} {name:<28} {lookup.status:<9} {values}", flush=True)


def main() -> int:
    folder = Path(os.environ.get("VOREL_STACK") or tempfile.mkdtemp(prefix="vorel-demo-"))
    with fake_resolved_installed(folder / "resolved") as resolved:
        for link, domain in (("eth0", "home.arpa"), ("wlan0", "corp.example")):
            resolved.set_network(link, [stack.NETWORK_DNS_ADDRESS], [domain])
        return demo(folder, resolved)


def command(env: dict | None, *args: str) -> None:
    """Runs `voreld ARGS…` as an administrator would and shows what it printed."""
    result = stack.run([str(stack.voreld_binary()), *args], env=env, check=False)
    print(f"  $ voreld {' '.join(args)}")
    for line in (result.stdout + result.stderr).splitlines():
        print(f"  {line}")


def demo(folder: Path, resolved) -> int:
    control = Control()
    program_data = folder / "ProgramData"
    agent = stack.start_agent(folder / "voreld", program_data, env=resolved.env(), paired=False)
    try:
        print("voreld runs unpaired; its status service answers on http://127.0.0.1:8453")
        code = control.mint_code("demo-account")
        print(f"the phone app shows the code {code}; the administrator types:")
        command(resolved.env(ProgramData=str(program_data)), "pair", "-code", code)
        config = json.loads((program_data / "Vorel" / "voreld.json").read_text())
        device = config["uuid"]
        print(f"paired as device {device}; configuration in {program_data / 'Vorel' / 'voreld.json'}")
        print("system DNS pointed at the agent through resolvectl:")
        for change in resolved.changes():
            print(f"  resolvectl {' '.join(change)}")
        command(None, "status")

        print("\nvoreld answers on 127.0.0.1:53 and [::1]:53:")
        show("over DoH, through nghttpx (HTTP/2)", "www.example.com")
        show("blocked by the service", "blocked.example")
        show("answered by the service's own zone", "intranet.example.org")
        show("local name: straight to the network", "printer.lan")
        show("reverse name: straight to the network", "20.1.168.192.in-addr.arpa", "PTR")
        show("asked again: from voreld's cache", "www.example.com")
        counters = control.counters()
        print(f"\nthe service saw {counters['doh_by_device'].get(device, 0)} DoH queries from this "
              f"device and blocked {counters['blocked_by_account'].get('demo-account', 0)} for its account")

        print("\n\"Pause for 15 minutes\" from the tray posts {\"minutes\": 15} to /pause:")
        status, body = local_api("POST", "/pause", {"minutes": 15})
        print(f"  HTTP {status} {json.dumps(body)}")
        show("the service answers unfiltered", "blocked.example")
        for email in outbox_lines(folder / "devservice" / "outbox.jsonl", device):
            print(f"  the partner's e-mail in the outbox: {json.dumps(email)}")
        status, body = local_api("POST", "/resume")
        print(f"\"Resume protection\" posts /resume:\n  HTTP {status} {json.dumps(body)}")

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
