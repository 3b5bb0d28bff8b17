import json
import math

import pytest

from zavo_camera_sdk import _testing

VALUES = [
    None, True, False, 0, -7, 2**53, 1.0, 0.25, 1e-05, 1e16, 123456789.125, -0.0, 5e-324, 1.7976931348623157e308,
    0.1 + 0.2, "", "plain", 'quote " and \\ backslash', "tab\tnew\nline\r\x01\x1f\x7f", "é ü 漢字", "emoji 😀",
    [], {}, [1, [2, [3, {}]]], {"b": 1, "a": [1.5, None], "nested": {"z": {}, "y": []}},
]


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_both_forms_match_python_json(value):
    assert _testing.json_dumps(value) == json.dumps(value, separators=(",", ":"))
    assert _testing.json_dumps(value, indented=True) == json.dumps(value, indent=2)


@pytest.mark.parametrize("value", VALUES, ids=repr)
def test_reader_round_trips(value):
    text = json.dumps(value)
    assert _testing.json_loads(text) == value
    assert _testing.json_dumps(_testing.json_loads(_testing.json_dumps(value))) == _testing.json_dumps(value)


def test_non_finite_floats_use_python_tokens():
    value = {"nan": math.nan, "inf": math.inf, "ninf": -math.inf}
    text = _testing.json_dumps(value)
    assert text == json.dumps(value, separators=(",", ":"))
    back = _testing.json_loads(text)
    assert math.isnan(back["nan"]) and back["inf"] == math.inf and back["ninf"] == -math.inf


def test_tuples_and_key_order():
    value = {"z": (1, 2), "a": 1, 3: "int key"}
    assert _testing.json_dumps(value) == json.dumps(value, separators=(",", ":"))


@pytest.mark.parametrize("text", ["", "{", '{"a" 1}', "[1,]", "tru", '"unterminated', "1 2", "[" * 2000])
def test_malformed_text_raises_value_error(text):
    with pytest.raises(ValueError):
        _testing.json_loads(text)


def test_unserializable_object_raises_type_error():
    with pytest.raises(TypeError, match="not JSON serializable"):
        _testing.json_dumps({"x": object()})
