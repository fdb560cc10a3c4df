"""The synchronous client against a loopback server."""

import os
import signal
import time

import pytest

from conftest import DEADLINE, GIVE_UP, PROMPT, pattern
from ostrel import CallNotImplemented, Client, HostExited, RequestFailed


def test_calls_get_their_replies(client):
    assert client.call("cancel", {"key": "nothing runs"}, timeout=DEADLINE) == {"error": "cancelled"}
    assert client.call("Request", {"key": "k"}, timeout=DEADLINE) == {}
    with pytest.raises(CallNotImplemented):
        client.call("request", {"key": "k"}, channel="another", timeout=DEADLINE)


def test_a_request_is_its_events_in_order(client, server):
    request = client.request(server.url("/bytes/1000"), timeout=DEADLINE)
    events = list(request.events(DEADLINE))
    assert events[0].method == "onResponse"
    assert events[0].arguments["statusCode"] == 200
    assert events[0].arguments["total"] == 1000
    assert [event.method for event in events[1:-1]] == ["onData"] * (len(events) - 2)
    assert b"".join(event.arguments["data"] for event in events[1:-1]) == pattern(1000)
    assert events[-1].method == "onComplete" and events[-1].key == request.key
    assert list(request.events(DEADLINE)) == []


def test_a_body_streams_and_a_failure_raises(client, server, closed_url):
    request = client.request(server.url("/bytes/300000"), timeout=DEADLINE)
    assert b"".join(request.stream(DEADLINE)) == pattern(300000)
    assert request.response["statusCode"] == 200

    with pytest.raises(RequestFailed) as failed:
        client.get(closed_url, timeout=DEADLINE)
    assert failed.value.error.startswith("Optional(Error Domain=NSURLErrorDomain Code=-1004 ")
    assert (failed.value.domain, failed.value.code, failed.value.description) == (
        "NSURLErrorDomain", -1004, "Could not connect to the server.")
    assert not failed.value.cancelled


def test_get_answers_with_status_header_fields_and_body(client, server):
    response = client.get(server.url("/status/404"), timeout=DEADLINE)
    assert response.status == 404
    assert response.headers["Content-Type"] == "application/octet-stream"
    assert response.headers["Content-Length"] == "10"
    assert response.body == bytes(response) == b"status 404"

    with client.get(server.url("/bytes/300000"), stream=True, timeout=DEADLINE) as streamed:
        assert (streamed.status, streamed.headers["Content-Length"]) == (200, "300000")
        assert streamed.read(DEADLINE) == pattern(300000)


def test_leaving_a_streamed_response_early_cancels_it(client, server):
    with client.get(server.url("/stall"), stream=True, timeout=DEADLINE) as streamed:
        assert streamed.status == 200
        first = next(streamed.stream(DEADLINE))
        assert first == pattern(1000)[:len(first)]
    assert server.wait_hung_up()


def test_a_get_whose_wait_times_out_cancels_its_request(client, server):
    with pytest.raises(TimeoutError):
        client.get(server.url("/stall"), timeout=GIVE_UP)
    assert server.wait_stalled()
    assert server.wait_hung_up()
    assert client.get(server.url("/bytes/10"), timeout=DEADLINE).body == pattern(10)


def test_an_exception_in_the_block_cancels_what_runs_and_leaves_at_once(ostrel_binary, server):
    with pytest.raises(KeyError):
        with Client(ostrel_binary) as client:
            request = client.request(server.url("/stall"), timeout=DEADLINE)
            assert server.wait_stalled()
            raised = time.monotonic()
            raise KeyError("the caller's own failure")
    left_after = time.monotonic() - raised
    assert server.wait_hung_up()
    with pytest.raises(RequestFailed) as failed:
        request.body(DEADLINE)
    assert failed.value.cancelled
    # Held open, the stalled request would keep the host, and so the block, for DEADLINE.
    assert left_after < PROMPT


def test_a_download_reports_progress_and_places_the_file(client, server, tmp_path):
    size, path, reports = 2_000_000, tmp_path / "file.bin", []
    client.download(server.url(f"/bytes/{size}"), path,
                    progress=lambda loaded, total: reports.append((loaded, total)),
                    timeout=DEADLINE)
    assert path.read_bytes() == pattern(size)
    assert reports and reports[-1] == (float(size), float(size))
    assert all(a[0] <= b[0] for a, b in zip(reports, reports[1:]))


def test_cancel_ends_a_request_midway(client, server):
    request = client.request(server.url("/stall"), timeout=DEADLINE)
    chunks = request.stream(DEADLINE)
    received = next(chunks)
    assert received == pattern(1000)[:len(received)]
    request.cancel(timeout=DEADLINE)
    with pytest.raises(RequestFailed) as failed:
        for chunk in chunks:
            received += chunk
    assert failed.value.cancelled
    assert received == pattern(1000)[:len(received)]


def test_keys_tell_requests_apart_and_close_waits_for_them(ostrel_binary, server):
    client = Client(ostrel_binary)
    first = client.request(server.url("/bytes/100"), key="same", timeout=DEADLINE)
    with pytest.raises(ValueError):
        client.request(server.url("/bytes/100"), key="same", timeout=DEADLINE)
    other = client.request(server.url("/bytes/200"), timeout=DEADLINE)
    assert other.body(DEADLINE) == pattern(200)
    assert first.body(DEADLINE) == pattern(100)
    again = client.request(server.url("/bytes/300"), key="same", timeout=DEADLINE)
    assert client.close(DEADLINE) == 0
    assert again.body(DEADLINE) == pattern(300)


def test_a_host_that_ends_fails_what_waits_for_it(ostrel_binary, server):
    client = Client(ostrel_binary)
    request = client.request(server.url("/stall"), timeout=DEADLINE)
    chunks = request.stream(DEADLINE)
    assert next(chunks)
    os.kill(client.pid, signal.SIGKILL)
    with pytest.raises(HostExited):
        for _ in chunks:
            pass
    with pytest.raises(HostExited):
        client.call("cancel", {"key": request.key}, timeout=DEADLINE)
    assert client.close(DEADLINE) == -signal.SIGKILL
