"""The development service as the agent meets it: HTTPS through nghttpx, over HTTP/2."""

import time
import uuid as uuidlib

import dns.message
import dns.rcode
import pytest

import clients
import stack
from clients import answer_values, api, doh, kdig

QUERY = dns.message.make_query("www.example.com", "A").to_wire()
DNS_MESSAGE = "application/dns-message"


# Names the service answers itself (sentinel, zone data), blocks, or forwards to the network's
# resolver; None asks unbound for the expected values at test time.
ANSWER_CASES = [
    pytest.param(stack.SENTINEL_NAME, "A", "NOERROR", [stack.SENTINEL_ADDRESS], id="sentinel"),
    pytest.param("intranet.example.org", "A", "NOERROR", ["198.51.100.7"], id="zone-a"),
    pytest.param("intranet.example.org", "AAAA", "NOERROR", ["2001:db8::7"], id="zone-aaaa"),
    pytest.param("www.example.com", "A", "NOERROR", None, id="forwarded-a"),
    pytest.param("www.example.com", "AAAA", "NOERROR", None, id="forwarded-aaaa"),
    pytest.param("blocked.example", "A", "NXDOMAIN", [], id="blocked"),
    pytest.param("ads.blocked.example", "A", "NXDOMAIN", [], id="blocked-subdomain"),
]


@pytest.mark.parametrize("name, rtype, rcode, expected", ANSWER_CASES)
def test_doh_answers_over_http2(control, device, name, rtype, rcode, expected):
    if expected is None:
        upstream = kdig(stack.RESOLVER_ADDRESS, name, rtype)
        assert upstream.status == "NOERROR" and upstream.values(rtype), upstream.output
        expected = sorted(upstream.values(rtype))
    before = control.counters()

    reply, answer = doh(device.uuid, name, rtype)

    assert (reply.status, reply.http_version, reply.content_type) == (200, "2", DNS_MESSAGE)
    assert dns.rcode.to_text(answer.rcode()) == rcode
    assert answer_values(answer, rtype) == expected
    after = control.counters()
    assert after["doh_by_device"].get(device.uuid) == 1
    is_sentinel = name == stack.SENTINEL_NAME
    assert after["sentinel_queries"] - before["sentinel_queries"] == int(is_sentinel)
    assert after["blocked_by_account"].get(device.account, 0) == int(rcode == "NXDOMAIN")


@pytest.mark.breaks_contract
@pytest.mark.parametrize("method, known_uuid, content_type, body, status", [
    pytest.param("POST", False, DNS_MESSAGE, QUERY, 401, id="unknown-uuid"),
    pytest.param("GET", True, None, None, 405, id="wrong-method"),
    pytest.param("POST", True, "application/json", QUERY, 415, id="wrong-content-type"),
    pytest.param("POST", True, DNS_MESSAGE, b"\x01\x02\x03", 400, id="unparsable-body"),
])
def test_doh_refusals_carry_no_dns_answer(device, method, known_uuid, content_type, body, status):
    target = device.uuid if known_uuid else str(uuidlib.uuid4())
    headers = {"Content-Type": content_type} if content_type else {}

    reply = clients.curl(method, f"/v1/{target}", body=body, headers=headers)

    assert (reply.status, reply.http_version) == (status, "2")
    assert reply.content_type != DNS_MESSAGE


def test_redeem_accepts_a_code_once(control, account):
    code = control.mint_code(account)
    first, second = clients.Device(account, "first"), clients.Device(account, "second")

    accepted = api("POST", "devices/redeem", first.redeem_body(code))
    reused = api("POST", "devices/redeem", second.redeem_body(code))

    assert (accepted.status, accepted.http_version) == (201, "2")
    assert accepted.json()["uuid"] == first.uuid
    assert isinstance(accepted.json()["categories"], int)
    assert (reused.status, reused.json()) == (404, {"reason": "link_code_invalid"})
    assert doh(first.uuid, "www.example.com")[0].status == 200
    assert doh(second.uuid, "www.example.com")[0].status == 401


@pytest.mark.parametrize("state, emails", [
    pytest.param({"on": False}, [("pause", None)], id="pause"),
    pytest.param({"on": False, "reason": "stop"}, [("stop", "stop")], id="stop"),
    pytest.param({"on": True}, [], id="resume"),
])
def test_state_reports_reach_the_outbox(control, devservice, device, state, emails):
    reply = api("POST", f"users/{device.uuid}/state", state, api_key=device.api_key,
                headers={"X-Vorel-Device": "windows"})

    assert (reply.status, reply.http_version) == (204, "2")
    # The service appends the e-mail before it answers, so it is there already.
    lines = clients.outbox_lines(devservice.outbox, device.uuid)
    assert [(line["kind"], line.get("reason")) for line in lines] == emails
    for line in lines:
        assert (line["account"], line["device_name"]) == (device.account, device.name)
        assert abs(line["at"] - time.time()) < 60
    assert control.counters()["last_device_header"] == "windows"


@pytest.mark.breaks_contract
def test_state_report_without_the_device_key_is_refused(control, devservice, device):
    reply = api("POST", f"users/{device.uuid}/state", {"on": False}, api_key="not-the-key")

    assert reply.status == 401
    assert clients.outbox_lines(devservice.outbox, device.uuid) == []


# --- faults: each switch of POST /control/faults, used once ------------------------------------


@pytest.mark.parametrize("faults, doh_status, api_status", [
    pytest.param({"doh_status": 503}, 503, 200, id="doh_status"),
    pytest.param({"api_status": 500}, 200, 500, id="api_status"),
])
def test_status_faults_hit_only_their_side(control, device, faults, doh_status, api_status):
    def statuses():
        return (doh(device.uuid, "www.example.com")[0].status,
                api("GET", f"users/{device.uuid}/status", api_key=device.api_key).status)

    control.set_faults(**faults)
    assert statuses() == (doh_status, api_status)
    control.set_faults()
    assert statuses() == (200, 200)


def test_stall_delays_answers_past_a_client_deadline(control, device):
    control.set_faults(stall_seconds=1)

    impatient, _ = doh(device.uuid, "www.example.com", max_time=0.5)
    patient, answer = doh(device.uuid, "www.example.com", max_time=5)

    assert impatient.curl_exit == 28, "curl should give up at --max-time (exit 28)"
    assert patient.status == 200 and answer_values(answer, "A") == ["203.0.113.10"]
    assert patient.seconds >= 0.9, "the answer should come only after the stall"


def test_closed_connections_give_no_answer(control, device):
    control.set_faults(close_connections=True)

    reply, answer = doh(device.uuid, "www.example.com")

    # nghttpx turns the backend hanging up into a gateway error.
    assert (reply.status, reply.http_version) == (502, "2")
    assert answer is None


def test_sentinel_address_fault_changes_only_the_sentinel(control, device):
    control.set_faults(sentinel_address="198.51.100.9")

    sentinel = doh(device.uuid, stack.SENTINEL_NAME)[1]
    other = doh(device.uuid, "intranet.example.org")[1]

    assert answer_values(sentinel, "A") == ["198.51.100.9"]
    assert answer_values(other, "A") == ["198.51.100.7"]
