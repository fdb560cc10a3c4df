"""What travels over `ostrel serve`'s JSON lines, without any I/O: call lines out, replies and
events in, the arguments of a "request" call, and the errors a client raises."""

from __future__ import annotations

import json
import os
import re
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
    """A request ended with "onError". `error` is the plugin's text, unchanged; `domain`, `code`
    and `description` are read from it when it is an error object's rendering
    (`Optional(Error Domain=NSURLErrorDomain Code=-1004 "Could not connect to the server." …)`),
    and are None, None and the whole text when it is not (such as "Url Error <url>", for a URL
    the plugin refuses)."""

    def __init__(self, key: str, error: str):
        super().__init__(error)
        self.key, self.error = key, error
        self.domain, self.code, self.description = parse_error_text(error)

    @property
    def cancelled(self) -> bool:
        return self.domain == URL_ERROR_DOMAIN and self.code == CANCELLED


URL_ERROR_DOMAIN = "NSURLErrorDomain"
CANCELLED = -999  # the URL loading system's code for a cancelled request

_ERROR_START = re.compile(r'Error Domain=(\S+) Code=(-?\d+) "')
_USER_INFO = '" UserInfo={'
_DESCRIPTION_KEY = "NSLocalizedDescription="


def parse_error_text(text: str) -> tuple[str | None, int | None, str]:
    """(domain, code, description) of an error object's rendering, `Error Domain=D Code=C "T"`,
    optionally followed by ` UserInfo={…, NSLocalizedDescription=T}` and optionally wrapped in
    `Optional(…)`; (None, None, text) for any other text. T is not escaped, so it may hold quotes
    or even `" UserInfo={`: where the user info starts is the place after which the text ends in
    the same T again."""
    inner = text
    if inner.startswith("Optional(") and inner.endswith(")"):
        inner = inner[len("Optional("):-1]
    start = _ERROR_START.match(inner)
    if start is None:
        return None, None, text
    domain, code, rest = start.group(1), int(start.group(2)), inner[start.end():]
    at = rest.find(_USER_INFO)
    while at != -1:
        description = rest[:at]
        if rest.endswith(_DESCRIPTION_KEY + description + "}"):
            return domain, code, description
        at = rest.find(_USER_INFO, at + 1)
    if rest.endswith('"'):
        return domain, code, rest[:-1]
    return None, None, text


@dataclass(frozen=True)
class Response:
    """A data request's answer: the HTTP status and header fields of its "onResponse" (None and
    {} for a response that is not HTTP's) and the whole body. A status other than 2xx is a
    response like any other, not an error. `bytes(response)` is the body."""

    status: int | None
    headers: dict[str, str]
    body: bytes

    def __bytes__(self) -> bytes:
        return self.body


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


# The line `ostrel serve --state-dir` writes first for each download it goes on with.
RESTORED_EVENT = "onRestored"


@dataclass(frozen=True)
class Restored:
    """A download a host restored from its state directory: it runs under `key` again."""

    key: str
    url: str
    save_path: str

    @classmethod
    def of(cls, event: Event) -> "Restored":
        return cls(event.key, event.arguments.get("url", ""), event.arguments.get("savePath", ""))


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
    """The line that sends `method` with `arguments` on `channel`, asking for a reply to `call_id`;
    with `call_id` None, the line asks for no reply."""
    call: dict = {} if call_id is None else {"id": call_id}
    call.update(method=method, arguments=to_json(arguments))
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
