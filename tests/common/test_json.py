import json
import math
import sys
import threading
import time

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


@pytest.mark.parametrize(
    "text",
    [
        '{"a":1,"b":2,"a":3}',
        '{"a":{"x":1},"a":[2],"b":null,"a":"last"}',
        "{" + ",".join(f'"k{i % 1000}":{i}' for i in range(5000)) + "}",
    ],
    ids=["one repeat", "three of one key", "every key five times"],
)
def test_repeated_keys_keep_first_place_and_last_value(text):
    got = _testing.json_loads(text)
    assert got == json.loads(text) and list(got) == list(json.loads(text))


def test_large_objects_read_in_linear_time():
    text = json.dumps({f"key-{i}": i for i in range(200_000)})
    start = time.monotonic()
    got = _testing.json_loads(text)
    assert time.monotonic() - start < 10  # generous: quadratic reading took minutes
    assert got == json.loads(text)


def test_reading_leaves_the_gil_to_other_threads():
    text = json.dumps([[i, float(i), str(i)] for i in range(400_000)])

    def phase_seen_by_another_thread():
        phase, seen, go = ["before"], [], threading.Event()

        def other():
            go.wait()
            seen.append(phase[0])

        thread = threading.Thread(target=other)
        thread.start()
        phase[0] = "reading"
        go.set()  # the other thread now waits for the GIL
        _testing.json_loads(text)
        phase[0] = "after"
        thread.join()
        return seen[0]

    # A long switch interval: the other thread runs only where the GIL is given up, not by time slicing.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(30)
    try:
        # a busy machine may not run the other thread in time; holding the GIL never lets it
        assert any(phase_seen_by_another_thread() == "reading" for _ in range(3))
    finally:
        sys.setswitchinterval(interval)


@pytest.mark.parametrize(
    "raw",
    [b'"\xff"', b'{"a\xfe":1}', b'"\xc0\xaf"', b'"\xed\xa0\x80"', b'"\xf4\x90\x80\x80"', b'"\xe2\x82"', b'"ok\xe2'],
    ids=["ff", "in a key", "overlong", "encoded surrogate", "beyond U+10FFFF", "cut short", "cut at the end"],
)
def test_text_that_is_not_utf8_is_malformed(raw):
    with pytest.raises(UnicodeDecodeError):
        raw.decode()
    with pytest.raises(ValueError, match="is not UTF-8") as info:
        _testing.json_loads(raw)
    assert not isinstance(info.value, UnicodeDecodeError)


@pytest.mark.parametrize("text", ['"\\ud800"', '"a\\udc00b"', '{"\\ud83d":"\\ud83d\\ude00"}'])
def test_lone_surrogate_escapes_read_as_python_reads_them(text):
    assert _testing.json_loads(text) == json.loads(text)


def test_calibration_where_its_dict_belongs_says_to_pass_the_dict():
    from fixtures.calibration_dicts import pinhole_calibration_dict
    from zavo_camera_sdk.calibration import Calibration

    cal = Calibration.from_dict(pinhole_calibration_dict())
    with pytest.raises(TypeError, match=r"OpenCVBasicCalibration is not JSON serializable: .*\.to_dict\(\)"):
        _testing.json_dumps({"calibration": cal})
