"""The asyncio client: `ostrel serve` as an asyncio subprocess, its output read by a task of the
client's own. Everything runs on the event loop that started the client; timeouts are seconds,
None waits as long as it takes. Events are kept for a request until it reads them."""

from __future__ import annotations

import asyncio
import os
from typing import Any, AsyncIterator

from ._routing import HOST_ENDED, ProgressCallback, RequestState, Router, host_command
from .protocol import CHANNEL, Event, HostExited, Reply, call_line, request_arguments

# The longest line the client reads: a body chunk of 256 KiB is about 350 KB of base64.
_LINE_LIMIT = 64 * 1024 * 1024


class AsyncRequest(RequestState):
    """One running request: its events in order, or its body as it streams."""

    def __init__(self, client: "AsyncClient", key: str):
        super().__init__(key)
        self._client = client
        self._events: asyncio.Queue = asyncio.Queue()

    async def events(self, timeout: float | None = None) -> AsyncIterator[Event]:
        """Every event, up to and including the final one; TimeoutError when no event comes
        within `timeout`. Nothing once the final event has been taken."""
        while not self.ended:
            try:
                item = await asyncio.wait_for(self._events.get(), timeout)
            except asyncio.TimeoutError:
                raise TimeoutError(f"no event of request {self.key!r} in {timeout} s") from None
            event = self.check(item)
            yield event

    async def stream(self, timeout: float | None = None) -> AsyncIterator[bytes]:
        """The body, chunk by chunk as it arrives; RequestFailed when the request fails."""
        async for event in self.events(timeout):
            piece = self.body_piece(event)
            if piece:
                yield piece

    async def body(self, timeout: float | None = None) -> bytes:
        return b"".join([piece async for piece in self.stream(timeout)])

    async def wait_download(self, progress: ProgressCallback | None = None,
                            timeout: float | None = None) -> None:
        async for event in self.events(timeout):
            if self.progress(event, progress):
                return

    async def cancel(self, timeout: float | None = None) -> None:
        await self._client.cancel(self.key, timeout=timeout)


class AsyncClient:
    """Use `await AsyncClient.start(...)`, or `async with AsyncClient.start(...) as client`."""

    def __init__(self, process: asyncio.subprocess.Process):
        self._process = process
        self._router = Router(self._settle, self._deliver)
        self._reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    def start(cls, binary: str | os.PathLike = "ostrel", *, cacert: tuple = (),
              stderr: Any = None) -> "_Starting":
        return _Starting(cls._spawn(binary, tuple(cacert), stderr))

    @classmethod
    async def _spawn(cls, binary, cacert: tuple, stderr: Any) -> "AsyncClient":
        process = await asyncio.create_subprocess_exec(
            *host_command(binary, cacert), stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, stderr=stderr, limit=_LINE_LIMIT)
        return cls(process)

    @property
    def pid(self) -> int:
        """The host's process id."""
        return self._process.pid

    async def call(self, method: str, arguments: Any = None, *, channel: str = CHANNEL,
                   timeout: float | None = None) -> Any:
        waiter = asyncio.get_running_loop().create_future()
        call_id = self._router.expect_reply(waiter)
        try:
            await self._send(call_line(call_id, method, arguments, channel))
            reply = await asyncio.wait_for(waiter, timeout)
        except asyncio.TimeoutError:
            raise TimeoutError(f"no reply to {method!r} in {timeout} s") from None
        finally:
            self._router.forget_call(call_id)
        return reply.value()

    async def request(self, url: str, *, key: str | None = None, timeout: float | None = None,
                      **options: Any) -> AsyncRequest:
        request = AsyncRequest(self, key if key is not None else self._router.fresh_key())
        self._router.follow(request)
        try:
            await self.call("request", request_arguments(request.key, url, **options),
                            timeout=timeout)
        except BaseException:
            self._router.unfollow(request)
            raise
        return request

    async def get(self, url: str, *, timeout: float | None = None, **options: Any) -> bytes:
        request = await self.request(url, timeout=timeout, **options)
        return await request.body(timeout)

    async def download(self, url: str, path: str | os.PathLike, *,
                       progress: ProgressCallback | None = None, timeout: float | None = None,
                       **options: Any) -> None:
        request = await self.request(url, save_path=path, timeout=timeout, **options)
        await request.wait_download(progress, timeout)

    async def cancel(self, key: str, *, timeout: float | None = None) -> None:
        await self.call("cancel", {"key": key}, timeout=timeout)

    async def close(self, timeout: float | None = 30) -> int:
        """Ends the input, waits for the host to exit (killing it after `timeout`), returns its
        exit code."""
        self._process.stdin.close()
        try:
            code = await asyncio.wait_for(self._process.wait(), timeout)
        except asyncio.TimeoutError:
            self._process.kill()
            code = await self._process.wait()
        await self._reader
        return code

    async def _send(self, line: bytes) -> None:
        try:
            self._process.stdin.write(line)
            await self._process.stdin.drain()
        except (BrokenPipeError, ConnectionResetError, RuntimeError):
            raise HostExited("the host does not take calls any more") from None

    @staticmethod
    def _settle(waiter: asyncio.Future, reply: Reply) -> None:
        if not waiter.done():
            waiter.set_result(reply)

    @staticmethod
    def _deliver(request: AsyncRequest, event: Event) -> None:
        request._events.put_nowait(event)

    async def _read(self) -> None:
        while line := await self._process.stdout.readline():
            self._router.route(line)
        calls, requests = self._router.host_ended()
        for waiter in calls:
            if not waiter.done():
                waiter.set_exception(HostExited("the host ended before it replied"))
        for request in requests:
            request._events.put_nowait(HOST_ENDED)


class _Starting:
    """What AsyncClient.start returns: awaitable for the client, or an async context manager
    that closes it at the end."""

    def __init__(self, spawning):
        self._spawning = spawning
        self._client: AsyncClient | None = None

    def __await__(self):
        return self._spawning.__await__()

    async def __aenter__(self) -> AsyncClient:
        self._client = await self._spawning
        return self._client

    async def __aexit__(self, *exc: object) -> None:
        await self._client.close()
