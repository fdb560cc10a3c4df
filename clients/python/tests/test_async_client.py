"""The asyncio client against a loopback server."""

import asyncio

import pytest

from conftest import DEADLINE, pattern
from ostrel import AsyncClient, CallNotImplemented, RequestFailed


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
        bodies = await asyncio.gather(
            *[client.get(server.url(f"/bytes/{size}"), timeout=DEADLINE) for size in (10, 70000)])
        assert bodies == [pattern(10), pattern(70000)]
        await stalled.cancel(timeout=DEADLINE)
        with pytest.raises(RequestFailed) as failed:
            async for event in events:
                stalled.body_piece(event)
        assert failed.value.cancelled
        return await client.close(DEADLINE)

    assert run(scenario()) == 0
