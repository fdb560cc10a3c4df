"""What travels over `ostrel serve`'s JSON lines, without any I/O: call lines out, replies and
events in, the arguments of a "request" call, and the errors a client raises."""

from __future__ import annotations

import json
import os
from dataclasses import dataclass, field
from typing import Any, Mapping

from .values import from_json, to_json

CHANNEL = "ostrel_plugin"
FINAL_EVENTS = frozenset({"onComplete", "onError"})


class OstrelError(Exception):
    """Anything this client raises about the host or the plugin."""


class CallError(OstrelError):
    """A call answered with an error reply."""

    def __init__(self, code: str, message: str | None, details: Any):
        super().__init__(f"{code}: {message}" if message else code)
        self.code, self.message, self.details = code, message, details


class CallNotImplemented(OstrelError):
    """A call that nothing on its channel handles."""


class ProtocolError(OstrelError):
    """The host could not read a line the client sent."""


class HostExited(OstrelError):
    """The host ended while a call or a request still waited for it."""


class RequestFailed(OstrelError):
    """A request ended with "onError"; `error` is the plugin's text, unchanged."""

    def __init__(self, key: str, error: str):
        super().__init__(error)
        self.key, self.error = key, error

    @property
    def cancelled(self) -> bool:
        return "Code=-999 " in self.error


@dataclass(frozen=True)
class Event:
    """One event of the plugin: its method ("onResponse", "onData", "onDownload", "onComplete",
    "onError") and its arguments, decoded ("data" is bytes)."""

    method: str
    arguments: dict = field(default_factory=dict)

    @property
    def key(self) -> str:
        return self.arguments.get("key", "")

    @property
    def final(self) -> bool:
        return self.method in FINAL_EVENTS


@dataclass(frozen=True)
class Reply:
    """The host's answer to the call with `id`."""

    id: Any
    line: dict

    def value(self) -> Any:
        """The call's result; raises the error the reply carries instead."""
        if "result" in self.line:
            return from_json(self.line["result"])
        if "error" in self.line:
            error = self.line["error"]
            raise CallError(error.get("code", ""), error.get("message"),
                            from_json(error.get("details")))
        if "protocolError" in self.line:
            raise ProtocolError(self.line["protocolError"])
        raise CallNotImplemented("not implemented")


def call_line(call_id: Any, method: str, arguments: Any, channel: str = CHANNEL) -> bytes:
    """The line that sends `method` with `arguments` on `channel`, asking for a reply to `call_id`."""
    call: dict = {"id": call_id, "method": method, "arguments": to_json(arguments)}
    if channel != CHANNEL:
        call["channel"] = channel
    return (json.dumps(call, ensure_ascii=False, allow_nan=False) + "\n").encode("utf-8")


def parse_line(line: bytes) -> Reply | Event:
    """A line of the host's output; raises ValueError for one that is neither a reply nor an
    event."""
    message = json.loads(line)
    if not isinstance(message, dict):
        raise ValueError(f"not a JSON object: {line[:80]!r}")
    if "id" in message:
        return Reply(message["id"], message)
    if isinstance(message.get("method"), str):
        return Event(message["method"], from_json(message.get("arguments") or {}))
    raise ValueError(f"neither a reply nor an event: {line[:80]!r}")


def request_arguments(key: str, url: str, *, method: str = "GET",
                      headers: Mapping[str, str] | None = None, body: bytes | None = None,
                      proxy: tuple[str, int] | None = None, connect_timeout: float | None = None,
                      receive_timeout: float | None = None,
                      save_path: str | os.PathLike | None = None) -> dict:
    """The arguments of a "request" call. `connect_timeout` is the longest wait for further data
    and `receive_timeout` the longest time for the whole transfer, in seconds; `save_path` makes
    it a download."""
    arguments: dict = {"key": key, "url": url, "method": method}
    if headers:
        arguments["headers"] = dict(headers)
    if body is not None:
        arguments["body"] = bytes(body)
    if proxy is not None:
        arguments["proxyHost"], arguments["proxyPort"] = proxy[0], int(proxy[1])
    if connect_timeout is not None:
        arguments["connectTimeout"] = float(connect_timeout)
    if receive_timeout is not None:
        arguments["receiveTimeout"] = float(receive_timeout)
    if save_path is not None:
        arguments["savePath"] = os.fspath(save_path)
    return arguments
