#!/usr/bin/python3
"""Makes the corpus of real DNS messages for the message fuzzer and the ldns cross-check.

    /usr/bin/python3 fuzz/make_dns_corpus.py [--out fuzz/corpus/dns]

Needs unbound (the server), knot-dnsutils (kdig) and dnsutils (dig); Python's standard library
only. Nothing leaves the machine: unbound listens on a spare loopback port and answers from its
own data alone (local-data, plus a small authoritative zone for the CNAME chain, DNAME, wildcard
and delegation answers that local-data cannot give), and any name outside that data is refused.
A relay in front of it, on another spare port, writes every query and every answer that passes,
over UDP and TCP, to a file named by the SHA-1 of its bytes. kdig and dig then ask a spread of
questions with a spread of options. Both servers are stopped by process ID however the run ends.

Clients pick random message IDs, so each run adds new files beside the old ones; empty the folder
first for a fresh set (keep any crash reproducers that were added by hand).
"""

import argparse
import hashlib
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ZONE_TTL = 3600
TSIG_SECRET = "dm9yZWwtY29ycHVzLXRzaWctc2VjcmV0LTMyYnl0ZSE="  # a made-up key for signed queries
LONG_NAME = ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 45]) + ".corp.test."  # 253 octets


def local_data():
    """local-zone data: the plain record types, NXDOMAIN/NODATA and the reverse zones."""
    spf = "v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 -all"
    rows = [
        "corp.test. 3600 IN SOA ns1.corp.test. hostmaster.corp.test. 2024010101 7200 3600 1209600 300",
        "corp.test. 3600 IN NS ns1.corp.test.",
        "corp.test. 3600 IN NS ns2.corp.test.",
        "ns1.corp.test. 3600 IN A 192.0.2.1",
        "ns2.corp.test. 3600 IN AAAA 2001:db8::2",
        "www.corp.test. 300 IN A 192.0.2.10",
        "www.corp.test. 300 IN A 192.0.2.11",
        "www.corp.test. 300 IN AAAA 2001:db8::10",
        "alias.corp.test. 300 IN CNAME www.corp.test.",
        "corp.test. 3600 IN MX 10 mail.corp.test.",
        "corp.test. 3600 IN MX 20 mail2.corp.test.",
        "mail.corp.test. 3600 IN A 192.0.2.25",
        f'corp.test. 3600 IN TXT "{spf}" "second string"',
        '_sip._udp.corp.test. 3600 IN SRV 10 60 5060 sip.corp.test.',
        '_sip._udp.corp.test. 3600 IN SRV 20 0 5060 sip2.corp.test.',
        'corp.test. 3600 IN CAA 0 issue "ca.example"',
        'corp.test. 3600 IN CAA 128 iodef "mailto:security@corp.test"',
        'corp.test. 3600 IN HTTPS 1 . alpn="h2,h3" ipv4hint=192.0.2.10 ipv6hint=2001:db8::10',
        'svc.corp.test. 3600 IN HTTPS 0 www.corp.test.',
        'corp.test. 3600 IN NAPTR 100 10 "S" "SIP+D2U" "" _sip._udp.corp.test.',
        'corp.test. 300 IN SSHFP 4 2 123456789abcdef67890123456789abcdef67890123456789abcdef123456789',
        'corp.test. 300 IN HINFO "PC" "Linux"',
        'corp.test. 300 IN RP hostmaster.corp.test. info.corp.test.',
        'corp.test. 300 IN AFSDB 1 afs.corp.test.',
        'corp.test. 300 IN LOC 52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m',
        '_443._tcp.www.corp.test. 300 IN TLSA 3 1 1 '
        '0C72AC70B745AC19998811B131D662C9AC69DBDBE7CB23E5B514B56664C5D3D6',
        'child.corp.test. 300 IN DS 12345 13 2 '
        '3490A6806D47F17A34C29E2CE80E8A999FFBE4BE6B1B6DA8D1C1FCF8F8FB9E71',
        f"{LONG_NAME} 300 IN A 192.0.2.200",
        r"sp\032ace.corp.test. 300 IN A 192.0.2.32",
        "xn--bcher-kva.corp.test. 300 IN A 192.0.2.33",
    ]
    # One string at the 255-octet limit and several more: about 900 bytes of TXT, which fits
    # unbound's 1232-byte UDP answers but not a 512-byte one.
    strings = ['"' + "L" * 255 + '"'] + ['"' + chr(ord("m") + i) * 200 + '"' for i in range(3)]
    rows.append("long.corp.test. 300 IN TXT " + " ".join(strings))
    return rows


def auth_zone():
    """Zone file of auth.test.: answers that follow CNAME chains and DNAMEs, wildcards, a
    referral with glue, signatures added for DO queries, and a large RRset."""
    sig = ("oJB1W6WNGv+ldvQ3WDG0MQkg5IEhjRip8WTrPYGv07h108dUKGMe"
           "DPKijVCHX3DDKdfb+v6oB9wfuh3DTJXUAg==")
    key = ("mdsswUyr3DPW132mOi8V9xESWE8jTo0dxCjjnopKl+GqJxpVXckHAeF+"
           "KkxLbxILfDLUT0rAK9iUzy1L53eKGQ==")
    lines = [
        "$ORIGIN auth.test.",
        "$TTL 600",
        "@ IN SOA ns1 hostmaster 2024010101 7200 3600 1209600 300",
        "@ IN NS ns1",
        f"@ IN DNSKEY 257 3 13 {key}",
        f"@ IN RRSIG SOA 13 2 600 20300101000000 20240101000000 12345 auth.test. {sig}",
        "@ IN NSEC alias.auth.test. SOA NS RRSIG NSEC DNSKEY",
        f"@ IN RRSIG NSEC 13 2 300 20300101000000 20240101000000 12345 auth.test. {sig}",
        "ns1 IN A 192.0.2.1",
        "www IN A 192.0.2.80",
        "www IN AAAA 2001:db8::80",
        "www IN MX 10 mail",
        "mail IN A 192.0.2.81",
        "alias IN CNAME www",
        "chain IN CNAME alias",
        "loop1 IN CNAME loop2",
        "loop2 IN CNAME loop1",
        "*.wild IN A 192.0.2.99",
        "sub IN NS ns.sub",
        "sub IN NS ns.corp.test.",
        "ns.sub IN A 192.0.2.53",
        "ns.sub IN AAAA 2001:db8::53",
        "old IN DNAME new.auth.test.",
        "x.new IN A 192.0.2.7",
        "secure IN A 192.0.2.54",
        f"secure IN RRSIG A 13 3 600 20300101000000 20240101000000 12345 auth.test. {sig}",
        "secure IN NSEC zz.auth.test. A RRSIG NSEC",
        f"secure IN RRSIG NSEC 13 3 300 20300101000000 20240101000000 12345 auth.test. {sig}",
    ]
    # 100 addresses: 1.6 KB of answer, over any UDP size unbound sends, so it sets TC.
    lines += [f"big IN A 198.51.100.{i}" for i in range(1, 101)]
    lines += [f"many IN AAAA 2001:db8:100::{i:x}" for i in range(1, 41)]
    return "\n".join(lines) + "\n"


def unbound_config(workdir, port, zonefile):
    out = [
        "server:",
        "  interface: 127.0.0.1",
        f"  port: {port}",
        "  do-ip6: no",
        "  do-daemonize: no",
        '  username: ""',
        '  chroot: ""',
        f'  directory: "{workdir}"',
        '  pidfile: ""',
        "  use-syslog: no",
        "  verbosity: 1",
        '  module-config: "iterator"',
        "  do-not-query-localhost: no",
        "  access-control: 127.0.0.0/8 allow",
        '  nsid: "ascii_corpus-resolver"',
        '  identity: "corpus-resolver"',
        '  version: "corpus"',
        "  ede: yes",
        # Anything outside our data is refused rather than looked up.
        '  local-zone: "." refuse',
        '  local-zone: "test." nodefault',
        '  local-zone: "auth.test." transparent',
        '  local-zone: "corp.test." static',
        '  local-zone: "2.0.192.in-addr.arpa." static',
        '  local-zone: "8.b.d.0.1.0.0.2.ip6.arpa." static',
        '  local-data-ptr: "192.0.2.10 www.corp.test."',
        '  local-data-ptr: "2001:db8::10 www.corp.test."',
    ]
    out += [f"  local-data: '{row}'" for row in local_data()]
    out += [
        "auth-zone:",
        '  name: "auth.test."',
        f'  zonefile: "{zonefile}"',
        "  for-downstream: yes",
        "  for-upstream: no",
        "  fallback-enabled: no",
        # A backstop: should anything still need a lookup it goes to a closed loopback port.
        "forward-zone:",
        '  name: "."',
        "  forward-addr: 127.0.0.1@9",
    ]
    return "\n".join(out) + "\n"


def client_runs(port):
    """The client invocations, each a list of arguments."""
    dig = ["dig", "-r", "@127.0.0.1", "-p", str(port), "+time=2", "+tries=1"]
    kdig = ["kdig", "@127.0.0.1", "-p", str(port), "+timeout=2", "+retry=0"]
    runs = [
        # dig: its defaults send EDNS with a cookie and AD set.
        dig + ["www.corp.test", "A"],
        dig + ["corp.test", "MX", "+nsid"],
        dig + ["long.corp.test", "TXT", "+bufsize=4096"],
        dig + ["long.corp.test", "TXT", "+bufsize=512"],
        dig + ["_sip._udp.corp.test", "SRV", "+norec"],
        dig + ["-x", "192.0.2.10"],
        dig + ["-x", "2001:db8::10"],
        dig + ["corp.test", "SOA", "+cd"],
        dig + ["corp.test", "NS", "+noadflag"],
        dig + ["corp.test", "ANY"],
        dig + ["corp.test", "CAA"],
        dig + ["corp.test", "HTTPS"],
        dig + ["svc.corp.test", "HTTPS"],
        dig + ["corp.test", "NAPTR"],
        dig + ["corp.test", "LOC"],
        dig + ["corp.test", "TYPE65534"],
        dig + ["version.bind", "TXT", "CH"],
        dig + ["nx.corp.test", "A"],
        dig + ["www.corp.test", "MX"],
        dig + ["alias.corp.test", "A"],
        dig + ["big.auth.test", "A", "+bufsize=512"],  # TC, then the same over TCP
        dig + ["many.auth.test", "AAAA", "+noedns"],  # TC at 512 without EDNS, then TCP
        dig + ["chain.auth.test", "A", "+tcp"],
        dig + ["x.old.auth.test", "A"],
        dig + ["x.sub.auth.test", "A", "+norec"],
        dig + ["a.wild.auth.test", "A"],
        dig + ["loop1.auth.test", "A"],
        dig + ["secure.auth.test", "A", "+dnssec"],
        dig + ["nothere.auth.test", "A", "+dnssec"],
        dig + ["nope.example", "A"],
        dig + ["www.corp.test", "A", "+subnet=192.0.2.0/24"],
        dig + ["www.corp.test", "A", "+edns=1"],  # BADVERS in the extended rcode
        dig + ["www.corp.test", "A", "+noedns", "+nocookie"],
        dig + ["+header-only", "corp.test"],  # no question at all
        dig + ["+opcode=2", "corp.test"],
        dig + ["+ednsopt=65001:c0ffee", "corp.test", "SOA"],
        dig + ["+expire", "auth.test", "SOA"],
        dig + ["+zflag", "WwW.CoRp.TeSt", "A"],
        dig + [r"sp\032ace.corp.test", "A"],
        dig + [LONG_NAME, "A"],
        # kdig
        kdig + ["www.corp.test", "A", "+nsid", "+cookie", "+bufsize=1232"],
        kdig + ["corp.test", "TXT", "+dnssec", "+padding=128"],
        kdig + ["corp.test", "MX", "+subnet=2001:db8::/56"],
        kdig + ["www.corp.test", "AAAA", "+alignment=64"],
        kdig + ["big.auth.test", "A", "+bufsize=1232"],  # TC, then TCP
        kdig + ["chain.auth.test", "AAAA", "+tcp"],
        kdig + ["www.auth.test", "MX"],
        kdig + ["auth.test", "DNSKEY", "+dnssec", "+cdflag"],
        kdig + ["secure.auth.test", "ANY", "+dnssec"],
        kdig + ["secure.auth.test", "NSEC", "+dnssec", "+adflag"],
        kdig + ["corp.test", "SSHFP", "+norec"],
        kdig + ["_443._tcp.www.corp.test", "TLSA"],
        kdig + ["corp.test", "HINFO"],
        kdig + ["corp.test", "RP"],
        kdig + ["corp.test", "AFSDB"],
        kdig + ["child.corp.test", "DS"],
        kdig + ["corp.test", "CAA", "+edns=1"],
        kdig + ["id.server", "CH", "TXT"],
        kdig + ["+expire", "+cookie=0102030405060708", "corp.test", "SOA"],
        kdig + ["+ednsopt=65002:0102", "+ednsopt=65003", "www.corp.test", "A"],
        kdig + ["+aaflag", "+raflag", "+zflag", "+tcflag", "www.corp.test", "A"],
        kdig + ["auth.test", "AXFR"],
        kdig + ["auth.test", "IXFR=2024010100"],  # a query with an SOA in its authority section
        kdig + ["bücher.corp.test", "A"],
        kdig + ["+tcp", "+keepopen", "www.auth.test", "A", "x.sub.auth.test", "NS", "nx.corp.test", "AAAA"],
        kdig + ["a.wild.auth.test", "TXT", "+dnssec"],
        kdig + ["-q", LONG_NAME, "-t", "AAAA"],
        # Signed queries: a TSIG record ends the additional section.
        kdig + ["-y", f"hmac-sha256:vorel-test-key.:{TSIG_SECRET}", "www.corp.test", "A"],
        dig + ["-y", f"hmac-sha256:vorel-test-key.:{TSIG_SECRET}", "corp.test", "SOA"],
    ]
    return runs


# --- the relay, run as a child process: python3 make_dns_corpus.py --relay ... ---------------


def save(outdir, data):
    name = hashlib.sha1(data).hexdigest()
    path = os.path.join(outdir, name)
    if not os.path.exists(path):
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)


def recv_exact(sock, n):
    buf = b""
    while len(buf) < n:
        chunk = sock.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf


def relay_udp(listener, upstream, outdir):
    while True:
        query, client = listener.recvfrom(65535)
        save(outdir, query)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as up:
            up.settimeout(3)
            up.sendto(query, upstream)
            try:
                answer = up.recv(65535)
            except OSError:
                continue
        save(outdir, answer)
        listener.sendto(answer, client)


def relay_tcp_connection(conn, upstream, outdir):
    try:
        relay_tcp_exchanges(conn, upstream, outdir)
    except OSError:
        pass  # a client that went away, or a server that did not answer in time
    finally:
        conn.close()


def relay_tcp_exchanges(conn, upstream, outdir):
    with socket.create_connection(upstream, timeout=5) as up:
        conn.settimeout(10)
        while True:
            head = recv_exact(conn, 2)
            query = head and recv_exact(conn, struct.unpack("!H", head)[0])
            if not query:
                return
            save(outdir, query)
            up.sendall(head + query)
            head = recv_exact(up, 2)
            answer = head and recv_exact(up, struct.unpack("!H", head)[0])
            if not answer:
                return
            save(outdir, answer)
            conn.sendall(head + answer)


def relay_tcp(listener, upstream, outdir):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=relay_tcp_connection, args=(conn, upstream, outdir), daemon=True).start()


def run_relay(args):
    upstream = ("127.0.0.1", args.upstream_port)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", args.port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", args.port))
    tcp.listen(16)
    for target, sock in ((relay_udp, udp), (relay_tcp, tcp)):
        threading.Thread(target=target, args=(sock, upstream, args.out), daemon=True).start()
    print("ready", flush=True)
    # The parent ends us with SIGTERM; a lost parent closes our stdin.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdin.read()
    return 0


# --- the driver ---------------------------------------------------------------------------


def spare_port():
    """A port free on 127.0.0.1 for both UDP and TCP at the time of asking."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", 0))
            port = t.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                    u.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no spare loopback port")


def probe_query():
    # ID 1, RD, one question: corp.test. SOA IN.
    name = b"".join(bytes([len(l)]) + l.encode() for l in ["corp", "test"]) + b"\0"
    return struct.pack("!6H", 1, 0x0100, 1, 0, 0, 0) + name + struct.pack("!2H", 6, 1)


def wait_for_unbound(proc, port, deadline):
    query = probe_query()
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"unbound exited with status {proc.returncode}")
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(query, ("127.0.0.1", port))
                if s.recv(65535)[:2] == query[:2]:
                    return
            except OSError:
                pass
    raise RuntimeError("unbound did not answer within its start-up time")


def stop(proc, name):
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=5)
    print(f"stopped {name} (pid {proc.pid})", file=sys.stderr)


def drive(args):
    for tool in ("unbound", "kdig", "dig"):
        if not shutil.which(tool):
            print(f"make_dns_corpus: {tool} is not installed", file=sys.stderr)
            return 2
    os.makedirs(args.out, exist_ok=True)
    before = set(os.listdir(args.out))
    unbound = relay = None
    workdir = tempfile.mkdtemp(prefix="vorel-corpus-")
    # SIGTERM takes the same way out as an error, so the finally below stops both servers.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        zonefile = os.path.join(workdir, "auth.test.zone")
        with open(zonefile, "w") as f:
            f.write(auth_zone())
        server_port = spare_port()
        conf = os.path.join(workdir, "unbound.conf")
        with open(conf, "w") as f:
            f.write(unbound_config(workdir, server_port, zonefile))
        subprocess.run(["unbound-checkconf", conf], check=True, stdout=subprocess.DEVNULL, timeout=30)
        log = open(os.path.join(workdir, "unbound.log"), "w")
        unbound = subprocess.Popen(["unbound", "-d", "-c", conf], stdout=log, stderr=log)
        wait_for_unbound(unbound, server_port, time.monotonic() + 10)

        relay_port = args.port or spare_port()
        relay = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--relay", "--port", str(relay_port),
             "--upstream-port", str(server_port), "--out", args.out],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if relay.stdout.readline().strip() != "ready":
            raise RuntimeError("the relay did not start")
        print(f"unbound pid {unbound.pid} on 127.0.0.1:{server_port}, relay pid {relay.pid} "
              f"on 127.0.0.1:{relay_port}", file=sys.stderr)

        env = dict(os.environ, LC_ALL="C.UTF-8")  # kdig turns the UTF-8 name into its A-label
        failed = 0
        for run in client_runs(relay_port):
            r = subprocess.run(run, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                               timeout=20, env=env)
            if r.returncode != 0:
                failed += 1
                print(f"note: {' '.join(run)} exited {r.returncode}: {r.stderr.strip()[:200]}",
                      file=sys.stderr)
    finally:
        stop(relay, "relay")
        stop(unbound, "unbound")
        shutil.rmtree(workdir, ignore_errors=True)
    added = sorted(set(os.listdir(args.out)) - before)
    print(f"{len(added)} new messages in {args.out} ({len(before) + len(added)} in all); "
          f"{failed} client runs exited non-zero", file=sys.stderr)
    return 0 if added else 1


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--out", default=os.path.join(here, "corpus", "dns"), help="corpus folder")
    p.add_argument("--port", type=int, default=0, help="relay port on 127.0.0.1 (default: a spare one)")
    p.add_argument("--relay", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--upstream-port", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    return run_relay(args) if args.relay else drive(args)


if __name__ == "__main__":
    sys.exit(main())
