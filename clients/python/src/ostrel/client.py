"""The synchronous client: `ostrel serve` in a child process, its output read on a thread of the
client's own, and every wait with an optional timeout (seconds; None waits as long as it takes).

Threads: a Client may be used from several threads at once; a Request from one at a time.
Events are kept for a request until it reads them, so a request that is never read keeps its
whole body in memory. A request that `get` or `download` follows is cancelled in the host when the
wait for it raises (a timeout, an exception, KeyboardInterrupt), and so is every running request
when an exception leaves a `with Client()` block."""

from __future__ import annotations

import contextlib
import os
import queue
import subprocess
import threading
from concurrent.futures import Future
from concurrent.futures import TimeoutError as FutureTimeout
from typing import Any, Iterator

from ._routing import (HOST_ENDED, ProgressCallback, RequestState, Router, abandoned_on_failure,
                       answered_or_gone, host_command)
from .protocol import (CHANNEL, CallNotImplemented, Event, HostExited, Reply, Response, Restored,
                       call_line, request_arguments)

# A channel nothing answers: a call on it only waits for the host to have written what comes
# before its first reply.
ORDERING_CHANNEL = "ostrel.ordering"


class Request(RequestState):
    """One running request: its events in order, or its body as it streams."""

    def __init__(self, client: "Client", key: str):
        super().__init__(key)
        self._client = client
        self._events: queue.SimpleQueue = queue.SimpleQueue()

    def events(self, timeout: float | None = None) -> Iterator[Event]:
        """Every event of the request, up to and including its final one ("onComplete" or
        "onError"). TimeoutError when no event comes within `timeout`; nothing once the final
        event has been taken."""
        while not self.ended:
            try:
                event = self.check(self._events.get(timeout=timeout))
            except queue.Empty:
                raise TimeoutError(f"no event of request {self.key!r} in {timeout} s") from None
            yield event

    def stream(self, timeout: float | None = None) -> Iterator[bytes]:
        """The body, chunk by chunk as it arrives; RequestFailed when the request fails."""
        for event in self.events(timeout):
            piece = self.body_piece(event)
            if piece:
                yield piece

    def body(self, timeout: float | None = None) -> bytes:
        return b"".join(self.stream(timeout))

    def wait_download(self, progress: ProgressCallback | None = None,
                      timeout: float | None = None) -> None:
        """Follows a download until its file is in place, calling `progress(loaded, total)` for
        each progress report; RequestFailed when it fails."""
        for event in self.events(timeout):
            if self.progress(event, progress):
                return

    def cancel(self, timeout: float | None = None) -> None:
        """Asks the plugin to cancel the request; its events then end with "onError"
        (RequestFailed.cancelled)."""
        self._client.cancel(self.key, timeout=timeout)

    def send_cancel(self) -> None:
        self._client._send_cancel(self.key)


class StreamingResponse:
    """A data request's response whose head has come and whose body is read as it arrives:
    `status` and `headers` as in Response, `stream()` the body chunk by chunk, `read()` all of
    it. Used as a context manager, it cancels the request when the block is left before the body
    has been read to its end."""

    def __init__(self, request: Request, early: list[bytes]):
        self._request, self._early = request, early
        head = request.response_with(b"")
        self.status, self.headers = head.status, head.headers

    @classmethod
    def after_head(cls, request: Request, timeout: float | None) -> "StreamingResponse":
        """Follows `request` until its head has come (keeping any body bytes seen on the way)."""
        early: list[bytes] = []
        for event in request.events(timeout):
            piece = request.body_piece(event)
            if piece:
                early.append(piece)
            if request.has_head():
                break
        return cls(request, early)

    @property
    def key(self) -> str:
        return self._request.key

    def stream(self, timeout: float | None = None) -> Iterator[bytes]:
        """The body's chunks not read yet; RequestFailed when the request fails."""
        while self._early:
            yield self._early.pop(0)
        yield from self._request.stream(timeout)

    def read(self, timeout: float | None = None) -> bytes:
        return b"".join(self.stream(timeout))

    def close(self) -> None:
        """Cancels the request in the host unless it has ended."""
        self._request.abandon()

    def __enter__(self) -> "StreamingResponse":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class Client:
    """Starts `ostrel serve` (the binary at `binary`, trusting the extra CA files `cacert`) and
    talks to it. `stderr` is where the host's standard error goes, the plugin's diagnostic lines
    among them: anything subprocess.Popen takes (None, the default, is this process's own
    standard error; subprocess.DEVNULL drops the lines; a file keeps them)."""

    def __init__(self, binary: str | os.PathLike = "ostrel", *, cacert: tuple = (),
                 stderr: Any = None, state_dir: str | os.PathLike | None = None):
        self._process = subprocess.Popen(host_command(binary, tuple(cacert), state_dir),
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=stderr)
        self._write_lock = threading.Lock()
        self._router = Router(self._settle, self._deliver, threading.Lock())
        self._reader = threading.Thread(target=self._read, name="ostrel-serve-reader", daemon=True)
        self._reader.start()

    @property
    def pid(self) -> int:
        """The host's process id."""
        return self._process.pid

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, kind: type | None, *exc: object) -> None:
        if kind is not None:
            self.cancel_running()
        self.close()

    def call(self, method: str, arguments: Any = None, *, channel: str = CHANNEL,
             timeout: float | None = None) -> Any:
        """Sends a method call and returns its result; CallError, CallNotImplemented or
        ProtocolError for the other replies, TimeoutError when none comes in time."""
        waiter: Future = Future()
        call_id = self._router.expect_reply(waiter)
        try:
            self._send(call_line(call_id, method, arguments, channel))
            return waiter.result(timeout).value()
        except FutureTimeout:
            raise TimeoutError(f"no reply to {method!r} in {timeout} s") from None
        finally:
            self._router.forget_call(call_id)

    def request(self, url: str, *, key: str | None = None, timeout: float | None = None,
                **options: Any) -> Request:
        """Starts a request (see protocol.request_arguments for `options`; `save_path` makes it a
        download) under `key`, or under a fresh one."""
        request = Request(self, key if key is not None else self._router.fresh_key())
        self._router.follow(request)
        try:
            self.call("request", request_arguments(request.key, url, **options), timeout=timeout)
        except BaseException as failure:
            if not answered_or_gone(failure):
                self._send_cancel(request.key)
            self._router.unfollow(request)
            raise
        return request

    def get(self, url: str, *, timeout: float | None = None, stream: bool = False,
            **options: Any) -> Response | StreamingResponse:
        """A data request's Response (status, header fields, body); with `stream`, a
        StreamingResponse as soon as the head has come. `timeout` bounds each wait (the reply,
        each event)."""
        request = self.request(url, timeout=timeout, **options)
        with abandoned_on_failure(request):
            if stream:
                return StreamingResponse.after_head(request, timeout)
            body = request.body(timeout)
        return request.response_with(body)

    def download(self, url: str, path: str | os.PathLike, *,
                 progress: ProgressCallback | None = None, timeout: float | None = None,
                 **options: Any) -> None:
        """Downloads `url` to `path`, reporting progress to `progress(loaded, total)`."""
        request = self.request(url, save_path=path, timeout=timeout, **options)
        with abandoned_on_failure(request):
            request.wait_download(progress, timeout)

    def restored(self, timeout: float | None = None) -> list[Restored]:
        """The downloads the host (started with `state_dir`) restored from an earlier host that
        was killed. The host names them before its first reply, so this waits for one: a call on
        a channel no one answers."""
        try:
            self.call("restored", channel=ORDERING_CHANNEL, timeout=timeout)
        except CallNotImplemented:
            pass
        return self._router.restored()

    def follow(self, key: str) -> Request:
        """Follows the restored download under `key`: its events from the start of this host,
        then as they come (wait_download, events, cancel)."""
        request = Request(self, key)
        self._router.follow(request)
        return request

    def cancel(self, key: str, *, timeout: float | None = None) -> None:
        self.call("cancel", {"key": key}, timeout=timeout)

    def cancel_running(self) -> None:
        """Asks the host to cancel every request that runs, without waiting for its replies."""
        for request in self._router.running():
            request.abandon()

    def close(self, timeout: float | None = 30) -> int:
        """Ends the input; the host finishes what runs and exits. Returns its exit code (it is
        killed when it has not exited within `timeout`)."""
        with self._write_lock, contextlib.suppress(BrokenPipeError):
            self._process.stdin.close()
        try:
            code = self._process.wait(timeout)
        except subprocess.TimeoutExpired:
            self._process.kill()
            code = self._process.wait()
        self._reader.join()
        self._process.stdout.close()
        return code

    def _send(self, line: bytes) -> None:
        with self._write_lock:
            try:
                self._process.stdin.write(line)
                self._process.stdin.flush()
            except (BrokenPipeError, ValueError):
                raise HostExited("the host does not take calls any more") from None

    def _send_cancel(self, key: str) -> None:
        """Sends "cancel" for `key` asking for no reply; nothing when the host is gone."""
        with contextlib.suppress(HostExited):
            self._send(call_line(None, "cancel", {"key": key}))

    @staticmethod
    def _settle(waiter: Future, reply: Reply) -> None:
        waiter.set_result(reply)

    @staticmethod
    def _deliver(request: Request, event: Event) -> None:
        request._events.put(event)

    def _read(self) -> None:
        for line in self._process.stdout:
            self._router.route(line)
        calls, requests = self._router.host_ended()
        for waiter in calls:
            waiter.set_exception(HostExited("the host ended before it replied"))
        for request in requests:
            request._events.put(HOST_ENDED)
