"""The part of a client that the synchronous and the asyncio flavours share: which reply belongs
to which call, which event to which request, and what a request's events mean for a body or a
download. The flavours bring the waiting (futures, queues) and the I/O."""

from __future__ import annotations

import contextlib
import itertools
import os
from typing import Any, Callable

from .protocol import (RESTORED_EVENT, Event, HostExited, OstrelError, Reply, RequestFailed,
                       Response, Restored, parse_line)

# Called with ("loaded", "total") of each "onDownload"; total is -1.0 while the size is unknown.
ProgressCallback = Callable[[float, float], None]

# Put in a request's queue when the host ends before the request's final event.
HOST_ENDED = object()


def host_command(binary: str | os.PathLike, cacert: tuple,
                 state_dir: str | os.PathLike | None = None) -> list[str]:
    command = [os.fspath(binary)]
    for path in cacert:
        command += ["--cacert", os.fspath(path)]
    command.append("serve")
    if state_dir is not None:
        command += ["--state-dir", os.fspath(state_dir)]
    return command


class RequestState:
    """What a request's events have said so far. `response` is the arguments of its
    "onResponse" ("statusCode", "header", "total"), once that came."""

    def __init__(self, key: str):
        self.key = key
        self.response: dict | None = None
        self.ended = False  # its final event has been taken
        self._abandoned = False  # "cancel" has been sent for it by abandon()

    def body_piece(self, event: Event) -> bytes | None:
        """The bytes an event adds to the body (b"" for one that adds none), None once the
        request has completed; raises RequestFailed for "onError"."""
        if event.method == "onResponse":
            self.response = event.arguments
        elif event.method == "onData":
            return event.arguments.get("data", b"")
        elif event.method == "onError":
            raise RequestFailed(self.key, event.arguments.get("error", ""))
        elif event.method == "onComplete":
            return None
        return b""

    def progress(self, event: Event, callback: ProgressCallback | None) -> bool:
        """Feeds a download's event to `callback`; True once the download has been placed,
        RequestFailed for "onError"."""
        if event.method == "onDownload" and callback is not None:
            callback(float(event.arguments.get("loaded", 0.0)),
                     float(event.arguments.get("total", -1.0)))
        return self.body_piece(event) is None

    def response_with(self, body: bytes) -> Response:
        """The Response of this request's head and `body`."""
        head = self.response or {}
        return Response(head.get("statusCode"), dict(head.get("header") or {}), body)

    def has_head(self) -> bool:
        """Whether waiting for the head is over: it came, or the request ended without one."""
        return self.response is not None or self.ended

    def abandon(self) -> None:
        """Asks the host to cancel the request, without waiting, unless it has ended; for a
        request whose follower has stopped following it (an exception, a cancelled task, a
        timeout), so the host does not run it on."""
        if not self.ended and not self._abandoned:
            self._abandoned = True
            self.send_cancel()

    def send_cancel(self) -> None:
        """Sends "cancel" for the key, asking for no reply; each flavour sends it its own way."""
        raise NotImplementedError

    def check(self, item: Any) -> Event:
        """An item taken from the request's queue, as the event it is."""
        if item is HOST_ENDED:
            raise HostExited(f"the host ended before request {self.key!r} did")
        self.ended = item.final
        return item


@contextlib.contextmanager
def abandoned_on_failure(request: RequestState):
    """Cancels `request` in the host when the block it is followed in raises (anything,
    asyncio.CancelledError and KeyboardInterrupt too)."""
    try:
        yield
    except BaseException:
        request.abandon()
        raise


def answered_or_gone(failure: BaseException) -> bool:
    """Whether a "request" call failed with the host's own answer (so nothing started) or with
    the host gone (so nothing runs), rather than with a wait given up."""
    return isinstance(failure, OstrelError)


class Router:
    """Routes the host's lines to the waiting calls and requests.

    `lock` guards the two tables: a threading.Lock when the lines are read on a thread of their
    own, nothing when one event loop does everything. `settle(waiter, reply)` hands a reply to
    the waiter of its call; `deliver(state, event)` queues an event for its request."""

    def __init__(self, settle: Callable[[Any, Reply], None],
                 deliver: Callable[[RequestState, Any], None], lock=None):
        self._settle, self._deliver = settle, deliver
        self._lock = lock if lock is not None else contextlib.nullcontext()
        self._ids = itertools.count(1)
        self._calls: dict[int, Any] = {}
        self._requests: dict[str, RequestState] = {}
        self._keys = itertools.count(1)
        self._ended = False
        # Downloads the host restored (it names them before anything else), and the events of
        # each that came before anyone followed it.
        self._restored: dict[str, Restored] = {}
        self._held: dict[str, list[Event]] = {}

    def expect_reply(self, waiter: Any) -> int:
        """A fresh call id whose reply goes to `waiter`; HostExited once the host has ended."""
        with self._lock:
            self._refuse_after_end()
            call_id = next(self._ids)
            self._calls[call_id] = waiter
            return call_id

    def forget_call(self, call_id: int) -> None:
        with self._lock:
            self._calls.pop(call_id, None)

    def follow(self, state: RequestState) -> None:
        """Routes the events under `state.key` to it until its final event; ValueError when a
        request under that key still runs (its events could not be told apart). A restored
        download's events that came before are handed over first."""
        with self._lock:
            self._refuse_after_end()
            if state.key in self._requests:
                raise ValueError(f"a request under key {state.key!r} is still running")
            held = self._held.pop(state.key, [])
            if not any(event.final for event in held):
                self._requests[state.key] = state
            for event in held:
                self._deliver(state, event)

    def restored(self) -> list[Restored]:
        """The downloads the host restored from its state directory, in the order it named
        them; complete once any reply has come (the host names them before its first reply)."""
        with self._lock:
            return list(self._restored.values())

    def _refuse_after_end(self) -> None:
        if self._ended:
            raise HostExited("the host has ended")

    def unfollow(self, state: RequestState) -> None:
        with self._lock:
            if self._requests.get(state.key) is state:
                del self._requests[state.key]

    def running(self) -> list[RequestState]:
        """The requests followed now, none of them ended."""
        with self._lock:
            return list(self._requests.values())

    def fresh_key(self) -> str:
        return f"py-{os.getpid()}-{next(self._keys)}"

    def route(self, line: bytes) -> None:
        """Hands a line of the host's output to its call or request. A line that is neither a
        reply nor an event (the host writes none) is skipped."""
        try:
            message = parse_line(line)
        except ValueError:
            return
        with self._lock:
            if isinstance(message, Reply):
                target = self._calls.pop(message.id, None)
            elif message.method == RESTORED_EVENT:
                self._restored[message.key] = Restored.of(message)
                self._held[message.key] = []
                return
            else:
                target = self._requests.get(message.key)
                if target is None and message.key in self._held:
                    self._held[message.key].append(message)
                if target is not None and message.final:
                    del self._requests[message.key]
        if target is None:
            return
        if isinstance(message, Reply):
            self._settle(target, message)
        else:
            self._deliver(target, message)

    def host_ended(self) -> tuple[list, list[RequestState]]:
        """Takes every waiting call and running request, for the flavour to fail them."""
        with self._lock:
            self._ended = True
            calls, requests = list(self._calls.values()), list(self._requests.values())
            self._calls.clear()
            self._requests.clear()
        return calls, requests
