"""Fixtures: the built `ostrel` binary (OSTREL_BINARY, set by the build's test entry) and a
loopback HTTP server on 127.0.0.1, on a port the system picks."""

import os
import queue
import select
import shutil
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from ostrel import Client

DEADLINE = 20.0  # seconds; every wait in the tests has one
# Seconds in which leaving a client's block after a failure must be over. A sanitizer build's
# host is several times slower to start and to exit, so it gets more room (OSTREL_SANITIZED).
PROMPT = 4.0 if os.environ.get("OSTREL_SANITIZED") else 1.0
GIVE_UP = 1.0  # seconds after which a test's timeout gives up on a stalled request


def pattern(size: int) -> bytes:
    """The body of /bytes/SIZE: a byte pattern that shows a lost or repeated piece."""
    period = bytes(i % 251 for i in range(251))
    return (period * (size // 251 + 1))[:size]


class _Handler(BaseHTTPRequestHandler):
    """/bytes/N: N bytes of pattern(N) with a Content-Length. /stall: a Content-Length of 100000,
    1000 bytes, then nothing until the client hangs up or the test ends. /status/C: status C,
    body "status C"."""

    protocol_version = "HTTP/1.1"

    def do_GET(self):
        kind, _, number = self.path.strip("/").partition("/")
        if kind == "bytes":
            self._answer(200, pattern(int(number)), length=int(number))
        elif kind == "stall":
            self._answer(200, pattern(1000), length=100000)
            self.server.stalled.put(self.path)
            self._hold()
            self.close_connection = True
        elif kind == "status":
            self._answer(int(number), f"status {number}".encode())
        else:
            self._answer(404, b"no such route")

    def _hold(self):
        """Waits until the client closes the connection (it becomes readable with nothing to
        read: the client sends nothing more on it) or the server stops."""
        readable, _, _ = select.select([self.connection, self.server.release], [], [], DEADLINE)
        if self.connection in readable and not self.connection.recv(1):
            self.server.hung_up.put(self.path)

    def _answer(self, status, body, length=None):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        for start in range(0, len(body), 65536):
            self.wfile.write(body[start:start + 65536])
        self.wfile.flush()

    def log_message(self, *args):
        pass


class LoopbackServer:
    def __init__(self):
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        self._server.stalled, self._server.hung_up = queue.Queue(), queue.Queue()
        self._server.release, self._release = socket.socketpair()
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,),
                                        daemon=True)
        self._thread.start()

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self._server.server_port}{path}"

    def wait_stalled(self) -> bool:
        """Whether a request reached /stall (one more than this method has seen) in time."""
        return self._take(self._server.stalled)

    def wait_hung_up(self) -> bool:
        """Whether a client hung up on a /stall it was held in (one more than seen) in time."""
        return self._take(self._server.hung_up)

    @staticmethod
    def _take(events: queue.Queue) -> bool:
        try:
            events.get(timeout=DEADLINE)
            return True
        except queue.Empty:
            return False

    def stop(self):
        self._release.close()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(DEADLINE)


@pytest.fixture
def server():
    loopback = LoopbackServer()
    yield loopback
    loopback.stop()


@pytest.fixture
def closed_url():
    """A URL on 127.0.0.1 at a port that was free a moment ago: nothing listens there."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    return f"http://127.0.0.1:{port}/"


@pytest.fixture
def ostrel_binary():
    binary = os.environ.get("OSTREL_BINARY") or shutil.which("ostrel")
    if not binary:
        pytest.fail("set OSTREL_BINARY to the built ostrel (the build's test entry does)")
    return binary


@pytest.fixture
def client(ostrel_binary):
    with Client(ostrel_binary) as started:
        yield started
