"""Reattaching to downloads that `ostrel serve --state-dir` restored after its host was killed."""

import os
import re
import signal
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from conftest import DEADLINE, pattern
from ostrel import Client, Restored

SIZE = 8 << 20
PIECE = 64 << 10


class _Resumable(BaseHTTPRequestHandler):
    """/file: SIZE bytes of pattern(SIZE) with a strong ETag, taking "bytes=S-" ranges, sent in
    pieces of PIECE bytes 20 ms apart, so that a download is still running when the host dies."""

    protocol_version = "HTTP/1.1"
    body = pattern(SIZE)

    def do_GET(self):
        start = 0
        asked = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if asked and self.headers.get("If-Range", '"v1"') == '"v1"':
            start = int(asked.group(1))
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{SIZE - 1}/{SIZE}")
        else:
            self.send_response(200)
        self.send_header("ETag", '"v1"')
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(SIZE - start))
        self.end_headers()
        try:
            for offset in range(start, SIZE, PIECE):
                self.wfile.write(self.body[offset:offset + PIECE])
                time.sleep(0.02)  # the pace of a slow link, not a wait for anything
        except OSError:
            self.close_connection = True

    def log_message(self, *args):
        pass


@pytest.fixture
def resumable_url():
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Resumable)
    server.daemon_threads = True
    thread = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_port}/file"
    server.shutdown()
    server.server_close()
    thread.join(DEADLINE)


def test_a_killed_hosts_download_is_restored_and_followed(ostrel_binary, resumable_url, tmp_path):
    state, path = tmp_path / "state", tmp_path / "file.bin"
    first = Client(ostrel_binary, state_dir=state)
    request = first.request(resumable_url, key="dl", save_path=path, timeout=DEADLINE)
    progress = 0
    for event in request.events(DEADLINE):
        progress += event.method == "onDownload"
        if progress == 80:  # past the first second, when the record first names bytes
            break
    os.kill(first.pid, signal.SIGKILL)
    first.close(DEADLINE)

    with Client(ostrel_binary, state_dir=state) as second:
        assert second.restored(DEADLINE) == [Restored("dl", resumable_url, str(path))]
        reports = []
        second.follow("dl").wait_download(lambda loaded, total: reports.append(loaded), DEADLINE)
    assert path.read_bytes() == pattern(SIZE)
    # The restored download went on from what the first host had on disk, not from byte 0.
    assert reports and reports[0] > 1 << 20

    with Client(ostrel_binary, state_dir=state) as third:
        assert third.restored(DEADLINE) == []
