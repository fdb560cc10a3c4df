"""The values of `ostrel serve`'s JSON lines, as Python values and back.

JSON null, booleans, strings, lists and string-keyed objects are themselves. An int is an
integer and a float a float64 (written with a fraction, so the host never reads it as an
integer). What JSON cannot say travels as a one-key object:

    bytes / bytearray / memoryview   {"$uint8": "<base64>"}
    array.array of 'i', 'q', 'f', 'd' {"$int32": [...]}, {"$int64": [...]}, {"$float32": [...]},
                                      {"$float64": [...]}
    a dict with a key that is not a str, or whose only key starts with "$"
                                      {"$map": [[key, value], ...]}
    nan, inf, -inf                    {"$float": "nan"}, {"$float": "inf"}, {"$float": "-inf"}

Inbound, "$uint8" becomes bytes, the typed lists become array.array, "$map" a dict (keys that a
dict cannot hold, such as lists, become tuples).
"""

from __future__ import annotations

import array
import base64
import math
from typing import Any

_TYPED = {"$int32": "i", "$int64": "q", "$float32": "f", "$float64": "d"}
_TYPECODE_FORM = {"i": "$int32", "l": "$int64", "q": "$int64", "f": "$float32", "d": "$float64"}
_NON_FINITE = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf}


def _float_form(number: float) -> Any:
    if math.isnan(number):
        return {"$float": "nan"}
    if math.isinf(number):
        return {"$float": "inf" if number > 0 else "-inf"}
    return number


def to_json(value: Any) -> Any:
    """The JSON form of `value`; raises TypeError for a value serve cannot carry."""
    if value is None or isinstance(value, (bool, str, int)):
        return value
    if isinstance(value, float):
        return _float_form(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"$uint8": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, array.array):
        form = _TYPECODE_FORM.get(value.typecode)
        if form is None or (value.typecode == "l" and value.itemsize != 8):
            raise TypeError(f"an array of typecode {value.typecode!r} has no serve form")
        return {form: [_float_form(x) if isinstance(x, float) else x for x in value]}
    if isinstance(value, (list, tuple)):
        return [to_json(item) for item in value]
    if isinstance(value, dict):
        plain = all(isinstance(key, str) for key in value)
        if plain and not (len(value) == 1 and next(iter(value)).startswith("$")):
            return {key: to_json(item) for key, item in value.items()}
        return {"$map": [[to_json(key), to_json(item)] for key, item in value.items()]}
    raise TypeError(f"serve cannot carry a {type(value).__name__}")


def _hashable(value: Any) -> Any:
    if isinstance(value, list):
        return tuple(_hashable(item) for item in value)
    if isinstance(value, dict):
        return tuple((key, _hashable(item)) for key, item in value.items())
    if isinstance(value, array.array):
        return tuple(value)
    return value


def _one_key_form(name: str, body: Any) -> Any:
    if name == "$uint8":
        return base64.b64decode(body, validate=True)
    if name in _TYPED:
        return array.array(_TYPED[name], [from_json(x) for x in body])
    if name == "$map":
        return {_hashable(from_json(key)): from_json(item) for key, item in body}
    if name == "$float" and body in _NON_FINITE:
        return _NON_FINITE[body]
    raise ValueError(f"unknown form {name!r}")


def from_json(value: Any) -> Any:
    """The Python value of a JSON value the host wrote."""
    if isinstance(value, list):
        return [from_json(item) for item in value]
    if isinstance(value, dict):
        if len(value) == 1:
            name = next(iter(value))
            if name.startswith("$"):
                return _one_key_form(name, value[name])
        return {key: from_json(item) for key, item in value.items()}
    return value
