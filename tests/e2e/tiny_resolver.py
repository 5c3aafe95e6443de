"""A resolver of a few lines for tests that need a network whose DNS says something unbound's data
does not: a VPN that answers every name, or a network whose bootstrap resolver sends the agent to
the relay instead of the front.

It answers UDP queries on one address of the namespace's loopback from a function given the
question's name (lower case, with the final dot) and type, and counts what it was asked:

    with TinyResolver("127.0.0.9", lambda name, rtype: (dns.rcode.NOERROR, ["198.51.100.7"])):
        ...

The function returns an rcode and the addresses of the asked type (A or AAAA); other types get
the rcode alone. It runs on a thread of its own; every wait has a bound.
"""

from __future__ import annotations

import socket
import threading
from typing import Callable

import dns.exception
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset

Answer = Callable[[str, str], tuple[int, list[str]]]
STOP_TIMEOUT = 5.0
TTL = 30


class TinyResolver:
    def __init__(self, address: str, answer: Answer, port: int = 53):
        self.address = (address, port)
        self.answer = answer
        self.asked: list[tuple[str, str]] = []  # (name, type), appended on the resolver's thread
        self._sock: socket.socket | None = None
        self._thread: threading.Thread | None = None
        self._stopping = threading.Event()

    def start(self) -> "TinyResolver":
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(self.address)
        # Short, so that stop() is noticed soon without a second socket to wake the thread.
        self._sock.settimeout(0.1)
        self._thread = threading.Thread(target=self._serve, name=f"resolver {self.address}", daemon=True)
        self._thread.start()
        return self

    def stop(self) -> None:
        if self._thread is None:
            return
        self._stopping.set()
        self._thread.join(STOP_TIMEOUT)
        self._sock.close()
        self._thread = None

    def __enter__(self) -> "TinyResolver":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def names_asked(self, rtype: str = "A") -> list[str]:
        return [name for name, t in list(self.asked) if t == rtype]

    def _serve(self) -> None:
        while not self._stopping.is_set():
            try:
                wire, peer = self._sock.recvfrom(65535)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                query = dns.message.from_wire(wire)
            except dns.exception.DNSException:
                continue  # not a query: nothing a resolver would answer either
            if len(query.question) != 1:
                continue
            question = query.question[0]
            name = question.name.to_text().lower()
            rtype = dns.rdatatype.to_text(question.rdtype)
            self.asked.append((name, rtype))
            rcode, addresses = self.answer(name, rtype)
            reply = dns.message.make_response(query)
            reply.set_rcode(rcode)
            if rtype in ("A", "AAAA") and addresses:
                reply.answer.append(dns.rrset.from_text_list(question.name, TTL, "IN", rtype, addresses))
            try:
                self._sock.sendto(reply.to_wire(), peer)
            except OSError:
                pass
