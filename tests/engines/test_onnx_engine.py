"""OnnxEngine: construction, runs behind futures, abort and shutdown, on tiny models."""
import logging
import time

import numpy as np
import onnxruntime
import pytest

import tiny_models as tm
from exit_support import exit_with_runs_in_flight
from zavo_camera_sdk.engines import AbortedInference, EventFuture, InferenceEngine
from zavo_camera_sdk.engines import onnx_engine as oe

LOGGER = "zavo_camera_sdk.engines.onnx"


@pytest.fixture
def stereo(tmp_path):
    return tm.stereo_model(tmp_path / "stereo.onnx", 32, 64)


def direct_run(path, feed, output=None):
    session = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
    name = output or session.get_outputs()[0].name
    return session.run([name], feed)[0]


def test_module_globals_and_provider_slugs(monkeypatch):
    assert oe.ort is onnxruntime
    assert oe._LOGGER.name == LOGGER
    for full, short in [("CUDAExecutionProvider", "cuda"), ("DmlExecutionProvider", "dml"),
                        ("OpenVINOExecutionProvider", "openvino"), ("CPUExecutionProvider", "cpu"),
                        ("MyProvider", "myprovider")]:
        assert oe._short_ep(full) == short
    assert oe.list_available_eps() == [oe._short_ep(p) for p in onnxruntime.get_available_providers()]
    assert issubclass(oe.OnnxEngine, InferenceEngine)


def test_missing_runtime_is_reported_at_construction(monkeypatch, stereo, cache_root):
    monkeypatch.setattr(oe, "ort", None)
    assert oe.list_available_eps() == []
    with pytest.raises(RuntimeError, match=r"^onnxruntime package not installed$"):
        oe.OnnxEngine(stereo)
    assert not cache_root.exists()


def test_unknown_provider_lists_the_available_slugs(stereo, cache_root):
    slugs = oe.list_available_eps()
    with pytest.raises(RuntimeError) as info:
        oe.OnnxEngine(stereo, "CUDA")
    assert str(info.value) == f"EP 'CUDA' not available in this onnxruntime build. Got: {slugs!r}"


class _FakeCudaOrt:
    """The real runtime, claiming a CUDA provider that falls back to the CPU when used."""

    def __getattr__(self, name):
        return getattr(onnxruntime, name)

    @staticmethod
    def get_available_providers():
        return ["CUDAExecutionProvider", "CPUExecutionProvider"]

    @staticmethod
    def InferenceSession(path, options, providers):
        assert providers == ["CUDAExecutionProvider"]
        return onnxruntime.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def test_silent_fallback_to_cpu_is_refused(monkeypatch, stereo, cache_root, caplog):
    monkeypatch.setattr(oe, "ort", _FakeCudaOrt())
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(RuntimeError) as info:
        oe.OnnxEngine(stereo, "cuda")
    assert str(info.value).startswith(
        "engine 'cuda' (CUDAExecutionProvider) failed to initialize — ONNX Runtime silently fell back to "
        "['CPUExecutionProvider']. The provider is compiled in")
    assert str(info.value).endswith("Refusing to run inference on CPU under a GPU engine slug.")
    errors = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [
        f"EP CUDAExecutionProvider fell back to ['CPUExecutionProvider'] at session creation (model={stereo})"]
    assert errors[0].exc_info is None


@pytest.mark.parametrize("kind", ["stereo", "combined", "mono"])
def test_results_match_the_runtime_called_directly(tmp_path, cache_root, kind):
    if kind == "stereo":
        path = tm.stereo_model(tmp_path / "m.onnx", 32, 64, extra_outputs=("flow",))
        blobs = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
        names, output, expected = ["left", "right"], None, tm.stereo_expected(*blobs)
    elif kind == "combined":
        path = tm.combined_model(tmp_path / "m.onnx", 32, 64)
        blobs = tm.random_blobs((1, 3, 16, 32), (1, 3, 16, 32), (1, 3, 32, 64), (1, 3, 32, 64))
        names, output, expected = ["init_left", "init_right", "next_left", "next_right"], None, tm.combined_expected(*blobs)
    else:
        path = tm.mono_model(tmp_path / "m.onnx", 32, 32, extra_outputs=("confidence",))
        blobs = tm.random_blobs((1, 3, 32, 32))
        names, output, expected = ["image"], "predicted_depth", tm.mono_expected(*blobs)
    engine = oe.OnnxEngine(path, output_name=output)
    try:
        assert engine._in_names == names
        future = engine.submit(*blobs)
        assert isinstance(future, EventFuture)
        assert future.wait(timeout=30.0)
        result = future.result()
        assert isinstance(result, np.ndarray)
        np.testing.assert_array_equal(result, direct_run(path, dict(zip(names, blobs)), output))
        np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)
    finally:
        engine.shutdown()


def test_blobs_are_fed_by_position(stereo, cache_root):
    engine = oe.OnnxEngine(stereo)
    left, right = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
    swapped = engine.submit(right, left)
    assert swapped.wait(timeout=30)
    np.testing.assert_allclose(swapped.result(), tm.stereo_expected(right, left), atol=1e-5)
    engine.shutdown()


def test_static_shapes_and_output_selection(tmp_path, cache_root, caplog):
    dyn = tm.stereo_model(tmp_path / "dyn.onnx", dynamic=True)
    engine = oe.OnnxEngine(dyn, "cpu", 0)
    assert engine.input_shapes == ((1, 3, 518, 518), (1, 3, 518, 518))
    assert engine._in_names == ["left", "right"] and engine._out_name == "disparity"
    assert engine._pool._max_workers == 1
    engine.shutdown()

    mono = tm.mono_model(tmp_path / "mono.onnx", dynamic=True)
    engine = oe.OnnxEngine(mono, input_shape=(1, 3, 256, 512), num_threads=4)
    assert engine.input_shapes == ((1, 3, 256, 512),) and engine._pool._max_workers == 4
    engine.shutdown()

    static = tm.mono_model(tmp_path / "static.onnx", 480, 640)
    engine = oe.OnnxEngine(static, input_shape=(1, 3, 256, 512))
    assert engine.input_shapes == ((1, 3, 480, 640),)
    engine.shutdown()
    assert engine.input_shapes == ((1, 3, 480, 640),)

    with pytest.raises(RuntimeError) as info:
        oe.OnnxEngine(tm.rank3_model(tmp_path / "r3.onnx"))
    assert str(info.value) == ("model input 'left' has unresolved dynamic dim at position 0 of shape ['n', 8, 8]; "
                               "only 4-D NCHW blobs get a fallback (1, 3, 518, 518)")

    two = tm.stereo_model(tmp_path / "two.onnx", extra_outputs=("flow",))
    caplog.set_level(logging.INFO, logger=LOGGER)
    caplog.clear()
    with pytest.raises(RuntimeError) as info:
        oe.OnnxEngine(two, output_name="depth")
    assert str(info.value) == "requested output 'depth' not in model outputs ['disparity', 'flow']"
    assert [r.args[0] for r in caplog.records if r.getMessage().startswith("step=")] == ["model-load", "engine-cache"]


def test_wrong_blob_count_queues_nothing(stereo, cache_root):
    engine = oe.OnnxEngine(stereo)
    for blobs in [(np.zeros((1, 3, 32, 64), np.float32),), ()]:
        with pytest.raises(ValueError) as info:
            engine.submit(*blobs)
        assert str(info.value) == f"submit expected 2 blobs (model has inputs ['left', 'right']); got {len(blobs)}"
    engine.shutdown()


def test_failed_run_raises_the_runtime_error_object(tmp_path, cache_root):
    # Free dimensions: eyes of two widths pass the blob check and fail inside the runtime.
    engine = oe.OnnxEngine(tm.stereo_model(tmp_path / "dynamic.onnx", dynamic=True))
    future = engine.submit(np.zeros((1, 3, 32, 64), np.float32), np.zeros((1, 3, 32, 48), np.float32))
    assert future.wait(timeout=30)
    with pytest.raises(Exception) as first:
        future.result()
    with pytest.raises(Exception) as second:
        future.result()
    assert first.value is second.value
    assert not isinstance(first.value, AbortedInference)
    assert "Sub" in str(first.value)
    # The engine keeps working after a failed run.
    good = engine.submit(*tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64)))
    assert good.wait(timeout=30) and good.result().shape == (1, 1, 32, 64)
    engine.shutdown()


@pytest.fixture
def slow(tmp_path):
    return tm.slow_model(tmp_path / "slow.onnx", 384, 600)


def _slow_blob():
    return np.ones((1, 1, 384, 384), np.float32)


def _wait_until(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


def test_abort_ends_runs_in_flight_and_later_runs(slow, cache_root):
    engine = oe.OnnxEngine(slow, num_threads=2)
    running = [engine.submit(_slow_blob()) for _ in range(2)]
    _wait_until(lambda: engine._pool._busy == 2)
    engine.abort()
    assert engine._aborted and engine._run_options.terminate
    later = engine.submit(_slow_blob())
    for future in running + [later]:
        assert future.wait(timeout=60)
        with pytest.raises(AbortedInference, match="terminate"):
            future.result()
    engine.shutdown(abandon=True)
    engine.abort()  # after shutdown: only the flags


def test_abort_that_cannot_set_the_terminate_flag_warns_and_returns(stereo, cache_root, caplog):
    engine = oe.OnnxEngine(stereo)
    engine._run_options = None
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        engine.abort()
    assert engine._aborted
    [record] = [r for r in caplog.records if r.name == LOGGER]
    assert record.getMessage() == "onnx abort failed to set terminate flag"
    assert record.exc_info[0] is AttributeError
    engine.shutdown()


def test_shutdown_abandon_completes_every_future(slow, cache_root):
    engine = oe.OnnxEngine(slow, "cpu", 1)
    futures = [engine.submit(_slow_blob()) for _ in range(4)]
    _wait_until(lambda: engine._pool._busy == 1)
    engine.abort()
    engine.shutdown(True)
    assert engine._session is None
    # Queued runs were dropped and fail with AbortedInference; the running one ends on the flag.
    for future in futures:
        assert future.wait(timeout=60)
        with pytest.raises(AbortedInference):
            future.result()
    with pytest.raises(RuntimeError):
        engine.submit(_slow_blob())
    engine.shutdown()  # a second shutdown repeats both steps without error


def test_shutdown_without_abandon_waits_for_queued_runs(stereo, cache_root):
    engine = oe.OnnxEngine(stereo, num_threads=2)
    blobs = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
    futures = [engine.submit(*blobs) for _ in range(8)]
    engine.shutdown()
    assert all(f.done() for f in futures)
    assert all(np.allclose(f.result(), tm.stereo_expected(*blobs), atol=1e-5) for f in futures)
    assert engine._session is None


def test_run_after_session_dropped_fails_its_future(stereo, cache_root):
    engine = oe.OnnxEngine(stereo)
    engine._session = None
    future = EventFuture()
    engine._run_one(future, tuple(tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))))
    with pytest.raises(AttributeError):
        future.result()
    engine.abort()
    future = EventFuture()
    engine._run_one(future, ())
    with pytest.raises(AbortedInference, match="NoneType"):
        future.result()
    engine.shutdown()


def test_shutdown_from_a_run_does_not_wait_for_itself(stereo, cache_root, caplog):
    engine = oe.OnnxEngine(stereo)
    real = engine._session

    class ShuttingSession:
        def run(self, names, feed, options):
            engine.shutdown()
            return real.run(names, feed, options)

    engine._session = ShuttingSession()
    caplog.set_level(logging.WARNING, logger=LOGGER)
    future = engine.submit(*tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64)))
    assert future.wait(timeout=30) and future.result().shape == (1, 1, 32, 64)
    warnings = [r for r in caplog.records if r.getMessage() == "onnx engine pool shutdown raised"]
    assert len(warnings) == 1 and warnings[0].exc_info is not None
    assert engine._session is None


@pytest.mark.parametrize("submits, ending", [(6, "left running"), (3, "abandoned"), (3, "dropped")])
def test_host_exits_cleanly_with_runs_in_flight(slow, cache_root, submits, ending):
    exit_with_runs_in_flight(f"""
        from zavo_camera_sdk.engines import onnx_engine as oe
        oe.get_cache_dir = lambda: __import__("pathlib").Path({str(cache_root)!r})
        engine = oe.OnnxEngine({slow!r}, num_threads=2)
    """, submits, ending)


def test_a_failed_run_reaches_the_host_only_as_its_exception(tmp_path, cache_root, capfd):
    # The runtime's own stderr records bypass the host's logging.
    engine = oe.OnnxEngine(tm.stereo_model(tmp_path / "dynamic.onnx", dynamic=True))
    future = engine.submit(np.zeros((1, 3, 32, 64), np.float32), np.zeros((1, 3, 32, 48), np.float32))
    assert future.wait(timeout=30)
    with pytest.raises(Exception, match="Sub"):
        future.result()
    engine.shutdown()
    assert "onnxruntime" not in capfd.readouterr().err
