"""A client for `ostrel serve`: start the host, send calls, await replies, follow requests event
by event, stream bodies, download with progress, cancel. `Client` is the synchronous flavour,
`AsyncClient` the asyncio one; both use only the standard library."""

from .aio import AsyncClient, AsyncRequest
from .client import Client, Request
from .protocol import (CHANNEL, CallError, CallNotImplemented, Event, HostExited, OstrelError,
                       ProtocolError, RequestFailed, request_arguments)

__all__ = [
    "AsyncClient", "AsyncRequest", "CHANNEL", "CallError", "CallNotImplemented", "Client", "Event",
    "HostExited", "OstrelError", "ProtocolError", "Request", "RequestFailed", "request_arguments",
]
