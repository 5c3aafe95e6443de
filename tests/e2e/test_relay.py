"""The relay that stands for a network path (relay.py): it carries the service's traffic, and a cut
leaves the connections it had open but silent, both ways, while new connections work."""

import contextlib
import socket
import socketserver
import threading

import pytest

import clients
from relay import RELAY_ADDRESS, Relay

ECHO_ADDRESS = ("127.0.0.7", 7007)
# How long a cut connection is watched for anything (data or a close) coming back through it.
SILENCE = 0.5


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        self.server.open.add(self.request)
        with contextlib.suppress(OSError):
            while data := self.request.recv(4096):
                self.request.sendall(data)
        self.server.open.discard(self.request)


@pytest.fixture
def echo():
    """A TCP echo server on the namespace's loopback; `.open` holds its connections."""
    server = socketserver.ThreadingTCPServer(ECHO_ADDRESS, _Echo, bind_and_activate=False)
    server.allow_reuse_address = True
    server.daemon_threads = True
    server.open = set()
    server.server_bind()
    server.server_activate()
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield server
    server.shutdown()
    server.server_close()
    for connection in list(server.open):
        with contextlib.suppress(OSError):
            connection.shutdown(socket.SHUT_RDWR)
    thread.join(5)


def echoed(connection: socket.socket, data: bytes) -> bytes:
    connection.settimeout(5)
    connection.sendall(data)
    got = b""
    while len(got) < len(data):
        chunk = connection.recv(len(data) - len(got))
        if not chunk:
            break
        got += chunk
    return got


def silent(connection: socket.socket) -> bool:
    """Nothing comes back, not even a close, for SILENCE seconds."""
    connection.settimeout(SILENCE)
    try:
        connection.recv(100)
    except socket.timeout:
        return True
    except OSError:
        return False
    return False


def ended(connection: socket.socket) -> bool:
    connection.settimeout(5)
    try:
        return connection.recv(100) == b""
    except ConnectionResetError:
        return True


def test_a_cut_connection_stays_open_and_silent_while_new_ones_work(echo):
    with Relay(listen=(RELAY_ADDRESS, ECHO_ADDRESS[1]), target=ECHO_ADDRESS).start() as relay:
        old = socket.create_connection((RELAY_ADDRESS, ECHO_ADDRESS[1]), timeout=5)
        assert echoed(old, b"before") == b"before"

        assert relay.blackhole() == 1
        old.sendall(b"after")
        assert silent(old), "what the client sends over a cut connection is dropped"
        # The far end gives up on the connection: that does not come through either.
        for connection in list(echo.open):
            connection.shutdown(socket.SHUT_RDWR)
        assert silent(old)

        new = socket.create_connection((RELAY_ADDRESS, ECHO_ADDRESS[1]), timeout=5)
        assert echoed(new, b"fresh") == b"fresh"
        assert relay.accepted == 2
    assert ended(old) and ended(new), "stopping the relay ends every connection"


def test_the_service_answers_through_the_relay(device):
    # TLS and HTTP/2 pass through untouched: the certificate is checked for the service's name.
    with Relay().start() as relay:
        reply, answer = clients.doh(device.uuid, "www.example.com", address=RELAY_ADDRESS)
        assert (reply.status, reply.http_version) == (200, "2")
        assert clients.answer_values(answer, "A") == ["203.0.113.10"]
        assert relay.accepted == 1
