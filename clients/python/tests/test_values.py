"""The JSON forms of serve's values, both ways, what each kind of reply means, and what a
failure's text says."""

import array
import json
import math

import pytest

from ostrel import CallError, CallNotImplemented, ProtocolError, RequestFailed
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


CANCELLED = ('Optional(Error Domain=NSURLErrorDomain Code=-999 "cancelled" UserInfo={'
             'NSErrorFailingURLStringKey=http://127.0.0.1:1/a, NSErrorFailingURLKey=http://127.0.0.1:1/a, '
             'NSLocalizedDescription=cancelled})')
ERROR_TEXTS = [
    (CANCELLED, ("NSURLErrorDomain", -999, "cancelled")),
    ('Optional(Error Domain=NSURLErrorDomain Code=-1202 "The certificate for this server is invalid." '
     'UserInfo={NSUnderlyingError={Error Domain=OpenSSLErrorDomain Code=20 "unable to get local issuer '
     'certificate"}, NSErrorFailingURLStringKey=https://127.0.0.1:1/, NSErrorFailingURLKey=https://127.0.0.1:1/, '
     'NSLocalizedDescription=The certificate for this server is invalid.})',
     ("NSURLErrorDomain", -1202, "The certificate for this server is invalid.")),
    ('Error Domain=NSPOSIXErrorDomain Code=2 "No such file or directory"',
     ("NSPOSIXErrorDomain", 2, "No such file or directory")),
    ('Error Domain=NSCocoaErrorDomain Code=516 "“a" UserInfo={b}” exists" UserInfo={NSFilePath=/tmp/a, '
     'NSLocalizedDescription=“a" UserInfo={b}” exists}',
     ("NSCocoaErrorDomain", 516, '“a" UserInfo={b}” exists')),
    ('Error Domain=NSCocoaErrorDomain Code=4 "say "hi"" UserInfo={NSLocalizedDescription=say "hi"}',
     ("NSCocoaErrorDomain", 4, 'say "hi"')),
    ("Url Error http://bad host/%zz", (None, None, "Url Error http://bad host/%zz")),
    ('Optional(Error Domain=NSURLErrorDomain Code=x "y")',
     (None, None, 'Optional(Error Domain=NSURLErrorDomain Code=x "y")')),
    ('Error Domain=D Code=1 "cut short', (None, None, 'Error Domain=D Code=1 "cut short')),
]


@pytest.mark.parametrize("text, fields", ERROR_TEXTS)
def test_a_failure_reads_domain_code_and_description_from_the_plugins_text(text, fields):
    failed = RequestFailed("k", text)
    assert (failed.domain, failed.code, failed.description) == fields
    assert failed.error == str(failed) == text
    assert failed.cancelled == (text == CANCELLED)
