"""The asyncio client against a loopback server."""

import asyncio
import time

import pytest

from conftest import DEADLINE, GIVE_UP, PROMPT, pattern
from ostrel import AsyncClient, CallNotImplemented, RequestFailed
from ostrel.aio import AsyncRequest
from ostrel.protocol import Event


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, DEADLINE * 2))


def test_streams_downloads_and_answers_calls(ostrel_binary, server, tmp_path):
    async def scenario():
        async with AsyncClient.start(ostrel_binary) as client:
            assert await client.call("cancel", {"key": "x"}, timeout=DEADLINE) == {"error": "cancelled"}
            with pytest.raises(CallNotImplemented):
                await client.call("request", {"key": "x"}, channel="another", timeout=DEADLINE)

            request = await client.request(server.url("/bytes/500000"), timeout=DEADLINE)
            pieces = [piece async for piece in request.stream(DEADLINE)]
            assert b"".join(pieces) == pattern(500000)
            assert request.response["total"] == 500000

            reports = []
            path = tmp_path / "file.bin"
            await client.download(server.url("/bytes/1000000"), path,
                                  progress=lambda loaded, total: reports.append((loaded, total)),
                                  timeout=DEADLINE)
            assert path.read_bytes() == pattern(1000000)
            assert reports[-1] == (1000000.0, 1000000.0)
            return await client.close(DEADLINE)

    assert run(scenario()) == 0


def test_requests_run_side_by_side_and_cancel(ostrel_binary, server):
    async def scenario():
        client = await AsyncClient.start(ostrel_binary)
        stalled = await client.request(server.url("/stall"), timeout=DEADLINE)
        events = stalled.events(DEADLINE)
        assert (await anext(events)).method == "onResponse"
        responses = await asyncio.gather(
            *[client.get(server.url(f"/bytes/{size}"), timeout=DEADLINE) for size in (10, 70000)])
        assert [(response.status, response.body) for response in responses] == [
            (200, pattern(10)), (200, pattern(70000))]
        await stalled.cancel(timeout=DEADLINE)
        with pytest.raises(RequestFailed) as failed:
            async for event in events:
                stalled.body_piece(event)
        assert failed.value.cancelled
        return await client.close(DEADLINE)

    assert run(scenario()) == 0


def test_get_answers_with_a_response_whole_or_streamed(ostrel_binary, server):
    async def scenario():
        async with AsyncClient.start(ostrel_binary) as client:
            response = await client.get(server.url("/status/404"), timeout=DEADLINE)
            assert (response.status, response.headers["Content-Length"], response.body) == (
                404, "10", b"status 404")
            async with await client.get(server.url("/bytes/300000"), stream=True,
                                        timeout=DEADLINE) as streamed:
                assert (streamed.status, streamed.headers["Content-Length"]) == (200, "300000")
                assert await streamed.read(DEADLINE) == pattern(300000)
            async with await client.get(server.url("/stall"), stream=True,
                                        timeout=DEADLINE) as streamed:
                assert await anext(streamed.stream(DEADLINE))
            assert await asyncio.to_thread(server.wait_hung_up)

    run(scenario())


async def _cancel_the_task_of_a_get(client, server):
    task = asyncio.create_task(client.get(server.url("/stall"), timeout=DEADLINE))
    assert await asyncio.to_thread(server.wait_stalled)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def _time_a_get_out(client, server):
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(client.get(server.url("/stall"), timeout=DEADLINE), GIVE_UP)
    assert await asyncio.to_thread(server.wait_stalled)


async def _cancel_the_task_of_a_stream(client, server):
    async def read(request):
        async for _ in request.stream(DEADLINE):
            pass

    task = asyncio.create_task(read(await client.request(server.url("/stall"), timeout=DEADLINE)))
    assert await asyncio.to_thread(server.wait_stalled)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


class _CancelsRecorded:
    def __init__(self):
        self.cancelled = []

    def _send_cancel(self, key):
        self.cancelled.append(key)


def test_a_cancel_that_comes_with_an_event_is_not_lost():
    """The task is cancelled in the same turn of the loop as an event arrives for it: the task
    still ends cancelled, and the host is asked to cancel the request."""
    async def scenario():
        client = _CancelsRecorded()
        request = AsyncRequest(client, "k")

        async def follow():
            async for _ in request.events(DEADLINE):
                pass

        task = asyncio.create_task(follow())
        await asyncio.sleep(0)  # the task now waits for the request's first event
        request._events.put_nowait(Event("onData", {"key": "k", "data": b"x"}))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, DEADLINE)
        return client.cancelled

    assert run(scenario()) == ["k"]


@pytest.mark.parametrize("give_up", [_cancel_the_task_of_a_get, _time_a_get_out,
                                     _cancel_the_task_of_a_stream])
def test_a_request_given_up_is_cancelled_in_the_host(ostrel_binary, server, give_up):
    async def scenario():
        async with AsyncClient.start(ostrel_binary) as client:
            await give_up(client, server)
            assert await asyncio.to_thread(server.wait_hung_up)
            assert (await client.get(server.url("/bytes/10"), timeout=DEADLINE)).body == pattern(10)
            return await client.close(DEADLINE)

    assert run(scenario()) == 0


def test_an_exception_in_the_block_cancels_what_runs_and_leaves_at_once(ostrel_binary, server):
    async def scenario():
        with pytest.raises(KeyError):
            async with AsyncClient.start(ostrel_binary) as client:
                request = await client.request(server.url("/stall"), timeout=DEADLINE)
                assert await asyncio.to_thread(server.wait_stalled)
                raised = time.monotonic()
                raise KeyError("the caller's own failure")
        left_after = time.monotonic() - raised
        assert await asyncio.to_thread(server.wait_hung_up)
        with pytest.raises(RequestFailed) as failed:
            await request.body(DEADLINE)
        assert failed.value.cancelled
        return left_after

    # Held open, the stalled request would keep the host, and so the block, for DEADLINE.
    assert run(scenario()) < PROMPT
