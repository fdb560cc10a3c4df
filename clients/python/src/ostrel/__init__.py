"""A client for `ostrel serve`: start the host, send calls, await replies, follow requests event
by event, stream bodies, download with progress, cancel. `Client` is the synchronous flavour,
`AsyncClient` the asyncio one; both use only the standard library."""

from .aio import AsyncClient, AsyncRequest, AsyncStreamingResponse
from .client import Client, Request, StreamingResponse
from .protocol import (CHANNEL, CallError, CallNotImplemented, Event, HostExited, OstrelError,
                       ProtocolError, RequestFailed, Response, Restored, request_arguments)

__all__ = [
    "AsyncClient", "AsyncRequest", "AsyncStreamingResponse", "CHANNEL", "CallError",
    "CallNotImplemented", "Client", "Event", "HostExited", "OstrelError", "ProtocolError",
    "Request", "RequestFailed", "Response", "Restored", "StreamingResponse", "request_arguments",
]
