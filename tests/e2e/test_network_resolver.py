"""The network's resolver that the stack stands on: what later tests take for granted of it."""

import dns.reversename
import pytest

import stack
from clients import kdig

RECORDS = [pytest.param(name, rtype, values, id=f"{name}-{rtype}")
           for (name, rtype), values in stack.NETWORK_RECORDS.items()]
REVERSE = [pytest.param(address, name, id=f"ptr-{name}")
           for address, name in stack.NETWORK_PTRS.items()]


@pytest.mark.parametrize("name, rtype, values", RECORDS)
def test_local_data_answers(network_resolver, name, rtype, values):
    lookup = kdig(stack.RESOLVER_ADDRESS, name, rtype)
    assert lookup.status == "NOERROR", lookup.output
    assert sorted(lookup.values(rtype)) == sorted(values), lookup.output


@pytest.mark.parametrize("address, name", REVERSE)
def test_reverse_zones_answer(network_resolver, address, name):
    lookup = kdig(stack.RESOLVER_ADDRESS, dns.reversename.from_address(address).to_text(), "PTR")
    assert lookup.values("PTR") == [f"{name}."], lookup.output


def test_unknown_names_fail_at_once_without_leaving_the_network(network_resolver):
    lookup = kdig(stack.RESOLVER_ADDRESS, "www.example.net", "A")
    assert (lookup.status, lookup.answers) == ("NXDOMAIN", []), lookup.output


def test_big_answer_is_truncated_over_udp_and_whole_over_tcp(network_resolver):
    udp = kdig(stack.RESOLVER_ADDRESS, stack.BIG_NAME, "TXT", "+notcp", "+ignore")
    tcp = kdig(stack.RESOLVER_ADDRESS, stack.BIG_NAME, "TXT", "+tcp")
    assert "tc" in udp.flags, udp.output
    assert ("tc" in tcp.flags, len(tcp.values("TXT"))) == (False, len(stack.BIG_TXT)), tcp.output
