"""Statistics over encrypted data, encrypted tables and the loaders of saved outputs, models and encoders, from
Python; the JSON conversion that the statistics use."""

import json
import math

import pytest

import _pykestrova_cppwrappers as k

try:  # built with the tests only
    import _pykestrova_testhooks as hooks
except ImportError:
    hooks = None


class _Opaque:
    pass


class _Float(float):
    pass


_self_holding = []
_self_holding.append(_self_holding)

# (Python value, the JSON text it converts to, or TypeError when it does not convert)
TO_JSON = [
    (None, "null"),
    (True, "true"),
    (False, "false"),
    (0, "0"),
    (-(2**63), "-9223372036854775808"),
    (2**63 - 1, "9223372036854775807"),
    (2**63, "9223372036854775808"),
    (2**64 - 1, "18446744073709551615"),
    (2**64, TypeError),
    (-(2**63) - 1, TypeError),
    (1.5, "1.5"),
    (_Float(2.5), "2.5"),
    (b"", '""'),
    (b"a", '"YQ=="'),
    (b"ab", '"YWI="'),
    (b"abc", '"YWJj"'),
    (b"\xff\x00\xfe\x01", '"/wD+AQ=="'),
    ("h\u00e9", '"h\u00e9"'),
    ("\ud800", TypeError),
    ([1, "x", None], '[1,"x",null]'),
    ((1, (2.0,)), "[1,[2.0]]"),
    ({"b": 1, "a": [True]}, '{"a":[true],"b":1}'),
    ({1: "one", None: 0, (1, 2): 3}, '{"(1, 2)":3,"1":"one","None":0}'),
    ({"bins": b"\x01"}, '{"bins":"AQ=="}'),
    ({1, 2}, TypeError),
    ({"a": {1, 2}}, TypeError),
    ([1, 2**64], TypeError),
    (_Opaque(), TypeError),
    (bytearray(b"a"), TypeError),
    (_self_holding, TypeError),
]


@pytest.mark.skipif(hooks is None, reason="_pykestrova_testhooks not built")
@pytest.mark.parametrize("value,expected", TO_JSON)
def test_python_values_convert_to_json_by_the_table(value, expected):
    if expected is TypeError:
        with pytest.raises(TypeError):
            hooks.json_dumps(value)
    else:
        assert hooks.json_dumps(value) == expected


# (JSON text, the Python value it converts to)
FROM_JSON = [
    ("null", None),
    ("true", True),
    ("-5", -5),
    ("18446744073709551615", 2**64 - 1),
    ("0.25", 0.25),
    ('"h\u00e9"', "h\u00e9"),
    ("[1,[2,{}]]", [1, [2, {}]]),
    ('{"zeta":1,"alpha":{"m":null,"b":[]}}', {"alpha": {"b": [], "m": None}, "zeta": 1}),
]


@pytest.mark.skipif(hooks is None, reason="_pykestrova_testhooks not built")
@pytest.mark.parametrize("text,expected", FROM_JSON)
def test_json_values_convert_to_python_by_the_table(text, expected):
    value = hooks.json_loads(text)
    assert value == expected
    assert type(value) is type(expected)
    if isinstance(value, dict):
        # Objects come out in sorted key order, nested ones too.
        assert list(value) == sorted(value)
        assert json.dumps(value, sort_keys=True) == json.dumps(value)
    if isinstance(value, float):
        assert math.isclose(value, expected)
