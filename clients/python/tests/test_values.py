"""The JSON forms of serve's values, both ways, and what each kind of reply means."""

import array
import json
import math

import pytest

from ostrel import CallError, CallNotImplemented, ProtocolError
from ostrel.protocol import Event, Reply, call_line, parse_line
from ostrel.values import from_json, to_json

ROUND_TRIPS = [
    (b"\x00\xff\x10", {"$uint8": "AP8Q"}),
    (array.array("i", [-1, 2147483647]), {"$int32": [-1, 2147483647]}),
    (array.array("q", [1, -2**63]), {"$int64": [1, -2**63]}),
    (array.array("d", [1.0, 2.5]), {"$float64": [1.0, 2.5]}),
    ({1: "one", "two": 2}, {"$map": [[1, "one"], ["two", 2]]}),
    ({"$uint8": "x"}, {"$map": [["$uint8", "x"]]}),
    (math.inf, {"$float": "inf"}),
    ([1, "a", None, True, {"k": 1.0}], [1, "a", None, True, {"k": 1.0}]),
]


@pytest.mark.parametrize("value, form", ROUND_TRIPS)
def test_values_have_one_form_and_read_back(value, form):
    assert to_json(value) == form
    assert from_json(json.loads(json.dumps(form))) == value


def test_a_float_stays_a_float_on_the_line():
    line = call_line(1, "request", {"connectTimeout": 30.0, "n": math.nan})
    assert b'"connectTimeout": 30.0' in line
    assert b'"n": {"$float": "nan"}' in line


def test_replies_and_events_are_told_apart():
    assert parse_line(b'{"id": 3, "result": {"a": {"$uint8": "AQ=="}}}').value() == {"a": b"\x01"}
    event = parse_line(b'{"method": "onData", "arguments": {"key": "k", "data": {"$uint8": "AQ=="}}}')
    assert event == Event("onData", {"key": "k", "data": b"\x01"})
    failures = [
        (b'{"id": 1, "error": {"code": "bad", "message": "m", "details": null}}', CallError),
        (b'{"id": 1, "notImplemented": true}', CallNotImplemented),
        (b'{"id": 1, "protocolError": "not JSON"}', ProtocolError),
    ]
    for line, error in failures:
        reply = parse_line(line)
        assert isinstance(reply, Reply)
        with pytest.raises(error):
            reply.value()
