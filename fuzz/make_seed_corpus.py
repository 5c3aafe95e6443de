#!/usr/bin/python3
"""Writes the hand-made seeds of the parser fuzz targets into fuzz/corpus/<target>/seed-<name>.

    /usr/bin/python3 fuzz/make_seed_corpus.py [--out fuzz/corpus]

The seeds are the valid forms the agent reads (its own files as it writes them, the service's and
the package host's answers as the contract gives them, requests as LocalClient and a browser send
them) and the edge cases the unit tests name. Files the campaigns added (named by their SHA-1)
are left alone; seeds are rewritten in place.
"""

import argparse
import hashlib
import json
import os

IDENTITY = "3f0c1a52-8d3e-4b7a-9c61-2e5d7f8a9b10"  # the identity config_fuzz.cc checks markers against
PROBE_PREFIX = b"vorel-probe-armed-v2:"
PACKAGE_HOST = "downloads.vorel.example"
SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"


def digest(identity):
    return hashlib.sha256(PROBE_PREFIX + identity.encode()).hexdigest()


def config_seeds():
    full = {
        "server": "dns.vorel.example",
        "uuid": IDENTITY,
        "api_key": "q3Xy0mJ4b7T1sV8wZ2cK5nR9pL6dF0hG3aE7uI1oW4Y",
        "bootstrap_resolvers": ["192.0.2.53", "198.51.100.53"],
        "search_domains": None,
        "original_dns": ["192.0.2.53", "198.51.100.53"],
    }
    return {
        "config-written": json.dumps(full, indent=2),
        "config-empty-lists": '{"server":"s","uuid":"u","api_key":"k","search_domains":[],"original_dns":["a",null]}',
        "config-capitals": '{"SERVER":"s","Uuid":"u","API_KEY":"k","Bootstrap_Resolvers":["10.0.0.1"]}',
        "config-exact-and-folded": '{"SERVER":"folded","server":"exact","uuid":"u","api_key":"k"}',
        "config-unknown-keys": '{"version":3,"server":"s","extra":{"server":5},"uuid":"u","servers":[1],"api_key":"k"}',
        "config-escapes": '{"server":"a\\"b\\\\c\\u003c\\u2028\\ud83d\\ude00","uuid":"\\u0000","api_key":"k"}',
        "config-wrong-type": '{"server":"s","uuid":"u","api_key":"k","bootstrap_resolvers":["1.1.1.1",53]}',
        "config-truncated": '{"server":"s","uuid":',
        "config-deep": "[" * 64 + "]" * 64,
        "prefs-fifteen": '{"minutes":15,"offered":true}',
        "prefs-other-minutes": '{"minutes":30,"offered":true}',
        "prefs-fraction": '{"minutes":15.5,"offered":true}',
        "prefs-big": '{"minutes":18446744073709551615,"offered":false}',
        "marker-probe-armed": f"v2 {digest(IDENTITY)} 1700000000\n",
        "marker-probe-armed-blank-lines": f"v2 {digest(IDENTITY)} 1700000000\n\n\n",
        "marker-probe-armed-far": f"v2 {digest(IDENTITY)} 9223372036854775807\n",
        "marker-probe-armed-v1": f"v1 {digest(IDENTITY)} 1700000000\n",
        "marker-probe-armed-negative": f"v2 {digest(IDENTITY)} -5\n",
        "marker-paused-unreported": "unreported",
        "marker-paused-reported": "reported",
    }


def service_seeds():
    return {
        "redeem-accepted": '{"uuid": "3f0c1a52-8d3e-4b7a-9c61-2e5d7f8a9b10", "categories": 4093}',
        "redeem-categories-too-big": '{"categories": 65536}',
        "redeem-categories-negative": '{"categories": -1}',
        "redeem-refused-rate": '{"reason": "ip_rate_limit", "retry_after_seconds": 90}',
        "redeem-refused-long-wait": '{"reason": "ip_rate_limit", "retry_after_seconds": 7200}',
        "redeem-refused-code": '{"reason": "link_code_invalid"}',
        "retry-after-header": " 3600 ",
        "retry-after-date": "Wed, 21 Oct 2026 07:28:00 GMT",
        "timed-pause-started": '{"pause_until": 1765760400, "reason": ""}',
        "timed-pause-refused": '{"reason": "timed_pause_disabled"}',
        "timed-pause-wrong-type": '{"pause_until": "soon", "reason": "x"}',
        "pause-status": '{"timed_pause": true, "pause_until": 1765760400}',
        "pause-status-none": '{"timed_pause": false, "pause_until": 0}',
        "pause-status-wrong-type": '{"timed_pause": 1, "pause_until": 1.5}',
        "blocked-volume": '{"buckets": [{"count": 3}, {"count": 4}]}',
        "blocked-volume-empty": '{"buckets": []}',
        "blocked-volume-overflow": '{"buckets": [{"count": 9223372036854775807}, {"count": 1}]}',
        "blocked-volume-bad-bucket": '{"buckets": [{"count": 3}, 4]}',
        "not-json": "<html>502 Bad Gateway</html>",
    }


def update_seeds():
    def manifest(entry, extra=None):
        doc = {"windows": entry}
        doc.update(extra or {})
        return json.dumps(doc)

    good = {"version": "0.2.18", "url": f"https://{PACKAGE_HOST}/vorel-0.2.18-x64.msi", "sha256": SHA}
    return {
        "manifest-offer": manifest(good, {"linux": {"version": "0.2.18", "url": "https://x/y.deb", "sha256": SHA}}),
        "manifest-upper-hash": manifest(dict(good, sha256=SHA.upper())),
        "manifest-port": manifest(dict(good, url=f"https://{PACKAGE_HOST}:443/vorel.msi")),
        "manifest-query": manifest(dict(good, url=f"https://{PACKAGE_HOST}/vorel.msi?x=1")),
        "manifest-http": manifest(dict(good, url=f"http://{PACKAGE_HOST}/vorel.msi")),
        "manifest-other-host": manifest(dict(good, url="https://evil.example/vorel.msi")),
        "manifest-exe": manifest(dict(good, url=f"https://{PACKAGE_HOST}/vorel.exe")),
        "manifest-dotdot": manifest(dict(good, url=f"HTTPS://{PACKAGE_HOST}/a/../vorel.msi")),
        "manifest-same-version": manifest(dict(good, version="0.2.17")),
        "manifest-newer-minor": manifest(dict(good, version="0.10")),
        "manifest-bad-version": manifest(dict(good, version="v0.3.0-rc1")),
        "manifest-long-component": manifest(dict(good, version="1234567890.1")),
        "manifest-odd-shapes": '{"windows": "0.3", "mac": [1], "linux": {"version": 3}}',
        "version": "0.2.18",
        "url": f"https://{PACKAGE_HOST}/releases/vorel-0.2.18-x64.msi",
    }


def request(method, target, headers=(), body=b"", host="127.0.0.1:8453", length=True):
    lines = [f"{method} {target} HTTP/1.1".encode()]
    if host is not None:
        lines.append(b"Host: " + host.encode())
    for name, value in headers:
        lines.append(f"{name}: {value}".encode())
    if length and body:
        lines.append(f"Content-Length: {len(body)}".encode())
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def local_request_seeds():
    guard = [("X-Vorel-Local", "1"), ("Content-Type", "application/json")]
    chunked = b'{"minutes": 15}'
    return {
        "get-status": request("GET", "/status.json", [("Accept", "*/*"), ("Connection", "close")]),
        "get-page-localhost": request("GET", "/?x=1", host="localhost:8453"),
        "head-asset": request("HEAD", "/assets/inter.woff2"),
        "get-no-host": request("GET", "/", host=None),
        "get-other-host": request("GET", "/", host="rebind.example:8453"),
        "get-two-hosts": request("GET", "/", [("Host", "localhost:8453")]),
        "post-pair": request("POST", "/pair", guard, b'{"code": " ABCD-1234 ", "server": ""}'),
        "post-pair-trailing": request("POST", "/pair", guard, b'{"code": "ABCD-1234"} and more'),
        "post-pair-repeated-key": request("POST", "/pair", guard, b'{"code": "A", "code": "B"}'),
        "post-pair-cut-off": request("POST", "/pair", guard, b'{"code": "AB', length=False)
        .replace(b"\r\n\r\n", b"\r\nContent-Length: 40\r\n\r\n"),
        "post-pause-empty": request("POST", "/pause", [("X-Vorel-Local", "1")]),
        "post-pause-15": request("POST", "/pause", guard, b'{"minutes": 15}'),
        "post-pause-30": request("POST", "/pause", guard, b'{"minutes": 30}'),
        "post-pause-string": request("POST", "/pause", guard, b'{"minutes": "15"}'),
        "post-pause-chunked": request("POST", "/pause", guard + [("Transfer-Encoding", "chunked")],
                                      b"%x\r\n%s\r\n0\r\n\r\n" % (len(chunked), chunked), length=False),
        "post-pause-expect": request("POST", "/pause", guard + [("Expect", "100-continue")], b'{"minutes": 60}'),
        "post-pause-no-guard": request("POST", "/pause", [], b'{"minutes": 15}'),
        "post-resume": request("POST", "/resume", [("X-Vorel-Local", "1")]),
        "post-repair": request("POST", "/repair", [("X-Vorel-Local", "yes")]),
        "post-other-path": request("POST", "/status.json", guard),
        "put-pause": request("PUT", "/pause", guard),
        "options-star": request("OPTIONS", "*"),
    }


def local_answer_seeds():
    status = {
        "paired": True, "protected": False, "paused": True, "pause_unreported": True, "timed_pause": True,
        "pause_until": 1765760400, "fail_open": False, "dns_drifted": True, "resolver_bypassed": True,
        "resolver_probe_armed": True, "server": "dns.vorel.example", "uptime_seconds": 3600,
        "queries_since_start": 12345, "bypassed_since_start": 12, "failed_open_since_start": 3,
        "cache_hits_since_start": 4000, "blocked_7d": 42, "blocked_7d_known": True, "disowned": False,
        "update_available": "0.2.18", "update_url": f"https://{PACKAGE_HOST}/vorel-0.2.18-x64.msi",
        "update_sha256": SHA,
    }
    unpaired = {"paired": False, "protected": False, "paused": False, "fail_open": False, "dns_drifted": False,
                "server": "", "uptime_seconds": 5, "queries_since_start": 0, "bypassed_since_start": 0,
                "failed_open_since_start": 0, "cache_hits_since_start": 0}
    return {
        "status-full": json.dumps(status, separators=(",", ":")) + "\n",
        "status-unpaired": json.dumps(unpaired, separators=(",", ":")) + "\n",
        "status-wrong-type": '{"paired": "yes"}',
        "status-deep": '{"paired":true,"from_a_later_version":' + "[" * 33 + "]" * 33 + "}",
        "pair-answer": '{"categories":4093,"warning":"Vorel couldn\'t point this computer\'s DNS."}\n',
        "pair-answer-too-big": '{"categories":70000}',
        "pause-answer": '{"paused":true,"reported":true,"until":1765760400}\n',
        "refusal": '{"error":"bad_json","message":"body must be {\\"minutes\\": 15} or {\\"minutes\\": 60}"}\n',
        "forbidden": "forbidden\n",
    }


TARGETS = {
    "config": config_seeds,
    "service_answer": service_seeds,
    "update_manifest": update_seeds,
    "local_request": local_request_seeds,
    "local_answer": local_answer_seeds,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus"))
    args = parser.parse_args()
    for target, seeds in TARGETS.items():
        folder = os.path.join(args.out, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds().items():
            if isinstance(data, str):
                data = data.encode()
            with open(os.path.join(folder, "seed-" + name), "wb") as f:
                f.write(data)
        print(f"{target}: {len(seeds())} seeds")


if __name__ == "__main__":
    main()
