import logging
import subprocess
import sys
import textwrap
import threading

import pytest

import zavo_camera_sdk
from zavo_camera_sdk import _log_util, _testing


@pytest.fixture(autouse=True)
def fresh_log_state():
    _testing.reset_log_once()
    _log_util.THROTTLE.reset()
    yield


def test_records_from_a_kit_thread_reach_python_logging(caplog):
    caplog.set_level(logging.DEBUG, logger="zavo_camera_sdk.test")
    _testing.log_from_kit_thread("zavo_camera_sdk.test", "zavo-test-logger")
    records = [r for r in caplog.records if r.name == "zavo_camera_sdk.test"]
    assert [r.getMessage() for r in records] == [
        "kit thread says hello and 42",
        "step=test-step detail n=3",
        "failed — recovered",
    ]
    first = records[0]
    assert first.msg == "kit thread says %s and %d" and first.args == ("hello", 42)
    assert first.levelno == logging.WARNING
    assert {r.threadName for r in records} == {"zavo-test-logger"}
    assert records[2].levelno == logging.ERROR
    assert records[2].exc_text == "ValueError: bad value"
    assert "ValueError: bad value" in caplog.text


def test_log_step_line_format(caplog):
    caplog.set_level(logging.INFO)
    log = logging.getLogger("zavo_camera_sdk.steps")
    _log_util.log_step(log, "engine-cache", "hit", engine="onnx-cpu", file="/tmp/x 100%")
    (record,) = caplog.records
    assert record.getMessage() == "step=engine-cache hit engine=onnx-cpu file=/tmp/x 100%"
    assert record.args == ("engine-cache", "hit", "onnx-cpu", "/tmp/x 100%")


def test_log_once_logs_a_key_only_once(caplog):
    log = logging.getLogger("zavo_camera_sdk.once")
    assert _log_util.log_once(log, "k1", "first %s", "time") is True
    assert _log_util.log_once(log, "k1", "first %s", "again") is False
    assert _log_util.log_once(log, "k2", "other") is True
    assert [r.getMessage() for r in caplog.records] == ["first time", "other"]
    assert all(r.levelno == logging.WARNING for r in caplog.records)


def test_throttle_limits_per_key_and_counts_suppressed(caplog, monkeypatch):
    caplog.set_level(logging.DEBUG)
    log = logging.getLogger("zavo_camera_sdk.throttle")
    # the process-wide throttle: its interval is restored for the tests that follow
    monkeypatch.setattr(_log_util.THROTTLE, "interval_s", 3600.0)

    def fail(key, *args, **kwargs):
        try:
            raise OSError(5, "io")
        except OSError:
            _log_util.THROTTLE.log_exception(log, key, *args, **kwargs)

    for _ in range(3):
        fail("a", "read %s failed", "x", level=logging.DEBUG)
        fail("b", "other failed")
    monkeypatch.setattr(_log_util.THROTTLE, "interval_s", 0.0)
    fail("a", "read %s failed", "x", level=logging.DEBUG)

    got = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert got == [
        (logging.DEBUG, "read x failed"),
        (logging.WARNING, "other failed"),
        (logging.DEBUG, "read x failed (2 similar suppressed)"),
    ]
    assert all(r.exc_info and r.exc_info[0] is OSError for r in caplog.records)


@pytest.mark.parametrize("seconds, low, high", [(-1.0, 0.0, 0.0), (float("inf"), 1e9, float("inf")),
                                               (1e300, 1e9, float("inf"))])
def test_throttle_interval_out_of_the_clocks_range_is_clamped(monkeypatch, seconds, low, high):
    monkeypatch.setattr(_log_util.THROTTLE, "interval_s", 1.0)
    _log_util.THROTTLE.interval_s = seconds
    assert low <= _log_util.THROTTLE.interval_s <= high


def test_throttle_interval_refuses_nan(monkeypatch):
    monkeypatch.setattr(_log_util.THROTTLE, "interval_s", 1.0)
    with pytest.raises(ValueError, match="interval_s must be a number of seconds, not nan"):
        _log_util.THROTTLE.interval_s = float("nan")


def test_python_callable_runs_on_a_named_kit_thread():
    seen = {}

    def body():
        seen["thread"] = threading.current_thread().name
        return 7

    assert _testing.call_from_kit_thread(body, "zavo-test-caller") == 7
    assert seen["thread"] == "zavo-test-caller"


def test_python_exception_from_a_kit_thread_is_the_same_object():
    boom = KeyError("boom")

    def body():
        raise boom

    with pytest.raises(KeyError) as info:
        _testing.call_from_kit_thread(body, "zavo-test-caller")
    assert info.value is boom


def test_an_error_that_ends_a_kit_thread_is_logged_with_the_thread_name(caplog):
    boom = ValueError("boom")

    def body():
        raise boom

    with caplog.at_level(logging.ERROR, logger="zavo_camera_sdk"):
        _testing.run_body_on_kit_thread(body, "zavo-test-failing")
    [record] = [r for r in caplog.records if r.name == "zavo_camera_sdk.threads"]
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "thread zavo-test-failing ended by an uncaught error"
    assert record.threadName == "zavo-test-failing"
    assert record.exc_info[1] is boom


def test_an_interrupt_that_ends_a_kit_thread_goes_to_the_thread_excepthook(caplog, monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append((args.exc_type, args.thread.name)))

    def body():
        raise KeyboardInterrupt

    with caplog.at_level(logging.ERROR, logger="zavo_camera_sdk"):
        _testing.run_body_on_kit_thread(body, "zavo-test-interrupted")
        for thread in threading.enumerate():
            if thread.name == "zavo-test-interrupted":
                thread.join(30)
    assert seen == [(KeyboardInterrupt, "zavo-test-interrupted")]
    assert [r for r in caplog.records if r.name == "zavo_camera_sdk"] == []


def test_interpreter_exits_cleanly_while_a_kit_thread_runs():
    script = textwrap.dedent(
        """
        import threading
        from zavo_camera_sdk import _testing
        _testing.start_idle_kit_thread("zavo-test-idle")
        assert "zavo-test-idle" in [t.name for t in threading.enumerate()]
        print("started")
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "started"
    assert done.stderr == ""


def test_cache_dir_default_and_override(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    zavo_camera_sdk.set_cache_dir(None)
    assert zavo_camera_sdk.get_cache_dir() == tmp_path / "zavo_sdk_cache"
    zavo_camera_sdk.set_cache_dir(tmp_path / "elsewhere")
    try:
        from zavo_camera_sdk.cache_dir import get_cache_dir

        assert get_cache_dir() == tmp_path / "elsewhere"
    finally:
        zavo_camera_sdk.set_cache_dir(None)
