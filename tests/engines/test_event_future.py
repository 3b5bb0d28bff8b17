"""EventFuture across threads: completion, waiting without the GIL, errors raised as stored."""
import math
import threading
import time

import pytest

from zavo_camera_sdk.engines import AbortedInference, EventFuture, InferenceEngine, InferenceFuture


def complete_later(future, delay_s, *, value=None, error=None):
    def body():
        time.sleep(delay_s)
        if error is not None:
            future.set_error(error)
        else:
            future.set_result(value)

    thread = threading.Thread(target=body)
    thread.start()
    return thread


def test_result_set_on_another_thread_reaches_the_waiter():
    future = EventFuture()
    assert not future.done()
    payload = object()
    thread = complete_later(future, 0.05, value=payload)
    assert future.wait(timeout=5.0) is True
    thread.join()
    assert future.done()
    assert future.result() is payload
    assert future.result() is payload


def test_wait_releases_the_gil_and_times_out():
    future = EventFuture()
    started = time.monotonic()
    assert future.wait(timeout=0.05) is False
    assert future.wait(timeout=0.0) is False
    assert time.monotonic() - started < 1.0

    # The completing thread needs the GIL while the main thread is inside wait().
    thread = complete_later(future, 0.05, value=1)
    started = time.monotonic()
    assert future.wait(timeout=5.0)
    assert time.monotonic() - started < 2.0
    thread.join()
    assert future.wait(timeout=0.0) is True


@pytest.mark.parametrize("timeout", [None, math.inf, 1e300, 2**80])
def test_time_outs_beyond_the_clock_wait_without_limit(timeout):
    future = EventFuture()
    thread = complete_later(future, 0.3, value=1)
    assert future.wait(timeout=timeout) is True
    thread.join()


@pytest.mark.parametrize("timeout, error", [(math.nan, ValueError), ("1", TypeError)])
def test_time_outs_that_are_not_numbers_are_refused(timeout, error):
    future = EventFuture()
    with pytest.raises(error, match="timeout"):
        future.wait(timeout=timeout)
    assert future.wait(timeout=-1) is False  # a negative time-out does not wait


@pytest.mark.parametrize("error", [ValueError("bad blob"), AbortedInference("terminated"), KeyboardInterrupt()])
def test_result_raises_the_stored_exception_object_every_time(error):
    future = EventFuture()
    complete_later(future, 0.0, error=error).join()
    for _ in range(2):
        with pytest.raises(type(error)) as info:
            future.result()
        assert info.value is error


def test_first_completion_wins():
    future = EventFuture()
    assert future.set_result(1) is True
    assert future.set_result(2) is False
    assert future.set_error(RuntimeError("late")) is False
    assert future.result() == 1


def test_result_waits_for_completion_without_the_gil():
    # The completing thread needs the GIL while the main thread is inside result().
    future = EventFuture()
    payload = object()
    thread = complete_later(future, 0.2, value=payload)
    assert future.result() is payload
    thread.join()
    failing = EventFuture()
    error = ValueError("late failure")
    thread = complete_later(failing, 0.2, error=error)
    with pytest.raises(ValueError) as info:
        failing.result()
    assert info.value is error
    thread.join()


def test_result_of_a_matcher_run_waits_for_the_matcher_thread():
    import numpy as np
    from zavo_camera_sdk.inference import build_inference

    backend = build_inference("sgbm", "256x512")
    h, w = backend.input_size
    try:
        out = backend.submit(np.zeros((h, w, 3), np.uint8), np.zeros((h, w, 3), np.uint8)).result()
        assert out is not None
    finally:
        backend.shutdown()


def test_misuse_is_refused():
    future = EventFuture()
    with pytest.raises(TypeError, match="exception object"):
        future.set_error("not an exception")
    assert not future.done()


def test_abort_error_is_an_ordinary_exception():
    assert issubclass(AbortedInference, Exception)
    assert not issubclass(AbortedInference, RuntimeError)
    assert str(AbortedInference("run ended")) == "run ended"
    assert InferenceFuture is EventFuture


def test_python_engine_subclass():
    class EchoEngine(InferenceEngine):
        @property
        def input_shapes(self):
            return ((1, 3, 4, 4),)

        def submit(self, *blobs):
            future = EventFuture()
            future.set_result(len(blobs))
            return future

    engine = EchoEngine()
    assert engine.submit(1, 2).result() == 2
    assert engine.input_shapes == ((1, 3, 4, 4),)
    assert engine.abort() is None
    assert engine.shutdown(abandon=True) is None
    with pytest.raises(NotImplementedError):
        InferenceEngine().submit(1)


@pytest.mark.parametrize("call", ["wait", "result"])
def test_an_endless_wait_gives_way_to_ctrl_c(call):
    import _thread

    future = EventFuture()
    interrupt = threading.Timer(0.2, _thread.interrupt_main)
    rescue = threading.Timer(5.0, lambda: future.set_result(None))  # never hang the suite
    interrupt.start()
    rescue.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            getattr(future, call)()
    finally:
        interrupt.cancel()
        rescue.cancel()
    assert not future.done()
