"""The asyncio client: `ostrel serve` as an asyncio subprocess, its output read by a task of the
client's own. Everything runs on the event loop that started the client; timeouts are seconds,
None waits as long as it takes. Events are kept for a request until it reads them.

A request is cancelled in the host when the task waiting for its events is cancelled (also by
asyncio.wait_for's timeout), when the wait of `get` or `download` raises, and, for every running
request, when an exception leaves an `async with AsyncClient.start()` block.

The client's own waits use asyncio.timeout, not asyncio.wait_for: in Python 3.11, wait_for
returns the awaited result when a cancellation comes just as it completes, and a cancelled task
would then go on waiting for events."""

from __future__ import annotations

import asyncio
import contextlib
import os
from typing import Any, AsyncIterator

from ._routing import (HOST_ENDED, ProgressCallback, RequestState, Router, abandoned_on_failure,
                       answered_or_gone, host_command)
from .protocol import CHANNEL, Event, HostExited, Reply, Response, call_line, request_arguments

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
                async with asyncio.timeout(timeout):
                    item = await self._events.get()
            except TimeoutError:
                raise TimeoutError(f"no event of request {self.key!r} in {timeout} s") from None
            except asyncio.CancelledError:
                self.abandon()
                raise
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

    def send_cancel(self) -> None:
        self._client._send_cancel(self.key)


class AsyncStreamingResponse:
    """The asyncio StreamingResponse: `status` and `headers` once the head has come (see
    `AsyncClient.get`), the body through `stream()` or `read()`. Used as an async context
    manager, it cancels the request when the block is left before the body's end."""

    def __init__(self, request: AsyncRequest, early: list[bytes]):
        self._request, self._early = request, early
        head = request.response_with(b"")
        self.status, self.headers = head.status, head.headers

    @classmethod
    async def after_head(cls, request: AsyncRequest,
                         timeout: float | None) -> "AsyncStreamingResponse":
        """Follows `request` until its head has come (keeping any body bytes seen on the way)."""
        early: list[bytes] = []
        async for event in request.events(timeout):
            piece = request.body_piece(event)
            if piece:
                early.append(piece)
            if request.has_head():
                break
        return cls(request, early)

    @property
    def key(self) -> str:
        return self._request.key

    async def stream(self, timeout: float | None = None) -> AsyncIterator[bytes]:
        while self._early:
            yield self._early.pop(0)
        async for piece in self._request.stream(timeout):
            yield piece

    async def read(self, timeout: float | None = None) -> bytes:
        return b"".join([piece async for piece in self.stream(timeout)])

    def close(self) -> None:
        """Cancels the request in the host unless it has ended."""
        self._request.abandon()

    async def __aenter__(self) -> "AsyncStreamingResponse":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()


class AsyncClient:
    """Use `await AsyncClient.start(...)`, or `async with AsyncClient.start(...) as client`."""

    def __init__(self, process: asyncio.subprocess.Process):
        self._process = process
        self._router = Router(self._settle, self._deliver)
        self._reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    def start(cls, binary: str | os.PathLike = "ostrel", *, cacert: tuple = (),
              stderr: Any = None) -> "_Starting":
        """Starts `ostrel serve` (the binary at `binary`, trusting the extra CA files `cacert`).
        `stderr` is where the host's standard error goes, the plugin's diagnostic lines among
        them: anything asyncio.create_subprocess_exec takes (None, the default, is this
        process's own standard error; asyncio.subprocess.DEVNULL drops the lines)."""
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
            async with asyncio.timeout(timeout):
                reply = await waiter
        except TimeoutError:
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
        except BaseException as failure:
            if not answered_or_gone(failure):
                self._send_cancel(request.key)
            self._router.unfollow(request)
            raise
        return request

    async def get(self, url: str, *, timeout: float | None = None, stream: bool = False,
                  **options: Any) -> Response | AsyncStreamingResponse:
        """A data request's Response; with `stream`, an AsyncStreamingResponse as soon as the
        head has come."""
        request = await self.request(url, timeout=timeout, **options)
        with abandoned_on_failure(request):
            if stream:
                return await AsyncStreamingResponse.after_head(request, timeout)
            body = await request.body(timeout)
        return request.response_with(body)

    async def download(self, url: str, path: str | os.PathLike, *,
                       progress: ProgressCallback | None = None, timeout: float | None = None,
                       **options: Any) -> None:
        request = await self.request(url, save_path=path, timeout=timeout, **options)
        with abandoned_on_failure(request):
            await request.wait_download(progress, timeout)

    async def cancel(self, key: str, *, timeout: float | None = None) -> None:
        await self.call("cancel", {"key": key}, timeout=timeout)

    def cancel_running(self) -> None:
        """Asks the host to cancel every request that runs, without waiting for its replies."""
        for request in self._router.running():
            request.abandon()

    async def close(self, timeout: float | None = 30) -> int:
        """Ends the input, waits for the host to exit (killing it after `timeout`), returns its
        exit code."""
        self._process.stdin.close()
        try:
            async with asyncio.timeout(timeout):
                code = await self._process.wait()
        except TimeoutError:
            self._process.kill()
            code = await self._process.wait()
        await self._reader
        return code

    def _send_cancel(self, key: str) -> None:
        """Sends "cancel" for `key` asking for no reply, without awaiting anything, so a task
        being cancelled can send it (asyncio writes the line at once, or as soon as the pipe
        takes it)."""
        with contextlib.suppress(BrokenPipeError, ConnectionResetError, RuntimeError):
            self._process.stdin.write(call_line(None, "cancel", {"key": key}))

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

    async def __aexit__(self, kind: type | None, *exc: object) -> None:
        if kind is not None:
            self._client.cancel_running()
        await self._client.close()
