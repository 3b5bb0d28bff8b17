"""OpenVINOEngine: construction, the compiled-model cache, runs behind futures, abort, shutdown."""
import logging
import os
import time

import numpy as np
import openvino
import pytest

import tiny_models as tm
from exit_support import exit_with_runs_in_flight
from zavo_camera_sdk.engines import AbortedInference, EventFuture, InferenceEngine
from zavo_camera_sdk.engines import openvino_engine as ove

LOGGER = "zavo_camera_sdk.openvino_engine"


def direct_infer(path, feed, output=None, input_shape=None):
    core = openvino.Core()
    model = core.read_model(path)
    if input_shape is not None:
        model.reshape({model.inputs[0].get_any_name(): list(input_shape)})
    compiled = core.compile_model(model, "CPU")
    name = output or compiled.outputs[0].get_any_name()
    return compiled.create_infer_request().infer(feed)[compiled.output(name)]


def finished(future, timeout=60.0):
    assert future.wait(timeout=timeout)
    return future


def test_module_globals_and_missing_runtime(monkeypatch, tmp_path, cache_root):
    assert ove.ov is openvino and ove._LOGGER.name == LOGGER
    assert issubclass(ove.OpenVINOEngine, InferenceEngine)
    monkeypatch.setattr(ove, "ov", None)
    with pytest.raises(RuntimeError, match=r"^openvino package not installed$"):
        ove.OpenVINOEngine(str(tmp_path / "absent.onnx"))
    assert not cache_root.exists()


@pytest.mark.parametrize("kind", ["stereo", "combined", "mono"])
def test_results_match_the_runtime_called_directly(tmp_path, cache_root, kind):
    if kind == "stereo":
        path = tm.stereo_model(tmp_path / "m.onnx", 32, 64, extra_outputs=("flow",))
        blobs = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
        names, output, expected = ("left", "right"), None, tm.stereo_expected(*blobs)
    elif kind == "combined":
        path = tm.combined_model(tmp_path / "m.onnx", 32, 64)
        blobs = tm.random_blobs((1, 3, 16, 32), (1, 3, 16, 32), (1, 3, 32, 64), (1, 3, 32, 64))
        names, output, expected = ("init_left", "init_right", "next_left", "next_right"), None, tm.combined_expected(*blobs)
    else:
        path = tm.mono_model(tmp_path / "m.onnx", 32, 32, extra_outputs=("confidence",))
        blobs = tm.random_blobs((1, 3, 32, 32))
        names, output, expected = ("image",), "predicted_depth", tm.mono_expected(*blobs)
    engine = ove.OpenVINOEngine(path, output_name=output)
    try:
        assert engine._in_names == names
        futures = [engine.submit(*blobs) for _ in range(3)]
        assert all(isinstance(f, EventFuture) for f in futures)
        direct = direct_infer(path, dict(zip(names, blobs)), output)
        for future in futures:
            result = finished(future).result()
            assert isinstance(result, np.ndarray) and result.flags.owndata
            np.testing.assert_allclose(result, direct, rtol=1e-6, atol=1e-6)
            np.testing.assert_allclose(result, expected, rtol=1e-4, atol=1e-4)
    finally:
        engine.shutdown()


def test_construction_arguments_and_shapes(tmp_path, cache_root):
    stereo = tm.stereo_model(tmp_path / "s.onnx", 32, 64)
    for nireq, size in [(0, 1), (-3, 1), (3.7, 3)]:
        engine = ove.OpenVINOEngine(stereo, "cpu", nireq, False)
        assert (engine._device, engine._nireq, len(engine._queue)) == ("CPU", size, size)
        assert engine.input_shapes == engine._in_shapes == ((1, 3, 32, 64), (1, 3, 32, 64))
        assert engine._out == "disparity"
        engine.shutdown()

    dyn = tm.mono_model(tmp_path / "dyn.onnx", dynamic=True)
    with pytest.raises(Exception):
        ove.OpenVINOEngine(dyn, do_models_cache=False)
    engine = ove.OpenVINOEngine(dyn, do_models_cache=False, input_shape=(1, 3, 256, 512))
    assert engine._in_shapes == ((1, 3, 256, 512),)
    image = tm.random_blobs((1, 3, 256, 512))[0]
    np.testing.assert_allclose(finished(engine.submit(image)).result(), tm.mono_expected(image), atol=1e-4)
    engine.shutdown()


@pytest.mark.parametrize("builder, kwargs, message", [
    (lambda p: tm.stereo_model(p), {"input_shape": (1, 3, 32, 64)},
     "input_shape= override only supported for single-input models; got 2 inputs"),
    (lambda p: tm.rank3_model(p, "left"), {}, "model input 'left' must be 4D NCHW"),
    (lambda p: tm.stereo_model(p, extra_outputs=("flow",)), {"output_name": "depth"},
     "requested output 'depth' not in model outputs ['disparity', 'flow']"),
])
def test_construction_errors(tmp_path, cache_root, builder, kwargs, message):
    path = builder(tmp_path / "m.onnx")
    with pytest.raises(RuntimeError) as info:
        ove.OpenVINOEngine(path, do_models_cache=False, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("nireq", [2**64, -2**64, 2**31])
def test_nireq_out_of_range_is_an_overflow_error_naming_it(tmp_path, cache_root, nireq):
    with pytest.raises(OverflowError, match=r"^nireq out of range"):
        ove.OpenVINOEngine(tm.stereo_model(tmp_path / "m.onnx"), nireq=nireq, do_models_cache=False)


def test_compiled_model_cache(tmp_path, cache_root, caplog, monkeypatch):
    stereo = tm.stereo_model(tmp_path / "s.onnx")
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    # Off: nothing created, nothing logged, even with a cache_dir.
    ove.OpenVINOEngine(stereo, do_models_cache=False, cache_dir=str(tmp_path / "explicit")).shutdown()
    assert not (tmp_path / "explicit").exists() and not cache_root.exists()
    # Default root: <root>/openvino, filled by the runtime; regular files refreshed, subfolders not entered.
    ove.OpenVINOEngine(stereo).shutdown()
    folder = cache_root / "openvino"
    assert any(folder.iterdir())
    (folder / "sub").mkdir()
    (folder / "sub" / "inner.bin").write_bytes(b"x")
    for entry in folder.rglob("*"):
        os.utime(entry, (1_000_000, 1_000_000))
    engine = ove.OpenVINOEngine(stereo)
    for entry in folder.iterdir():
        assert (entry.stat().st_mtime > 1_000_000) == entry.is_file(), entry
    assert (folder / "sub" / "inner.bin").stat().st_mtime == 1_000_000
    blobs = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
    np.testing.assert_allclose(finished(engine.submit(*blobs)).result(), tm.stereo_expected(*blobs), atol=1e-4)
    engine.shutdown()
    # An explicit root, with ~ expanded; an empty one counts as not given.
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    ove.OpenVINOEngine(stereo, cache_dir="~/models").shutdown()
    assert (tmp_path / "home" / "models" / "openvino").is_dir()
    ove.OpenVINOEngine(stereo, cache_dir="").shutdown()
    assert not caplog.records


def test_unwritable_cache_root_warns_once_and_still_runs(tmp_path, caplog):
    stereo = tm.stereo_model(tmp_path / "s.onnx")
    blocker = tmp_path / "blocker"
    blocker.write_text("not a folder")
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    engine = ove.OpenVINOEngine(stereo, cache_dir=str(blocker))
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, f"OpenVINO cache dir {blocker / 'openvino'} is not writable; expect long warmup on every "
                          "start (call zavo_camera_sdk.set_cache_dir() or pass cache_dir=... / do_models_cache=False "
                          "to redirect)")]
    blobs = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
    assert finished(engine.submit(*blobs)).result().shape == (1, 1, 32, 64)
    engine.shutdown()


def test_wrong_blob_count(tmp_path, cache_root):
    engine = ove.OpenVINOEngine(tm.mono_model(tmp_path / "m.onnx", input_name="image"), do_models_cache=False)
    blob = np.zeros((1, 3, 32, 32), np.float32)
    for blobs in [(blob, blob), ()]:
        with pytest.raises(ValueError) as info:
            engine.submit(*blobs)
        assert str(info.value) == f"submit expected 1 blobs (model inputs ('image',)); got {len(blobs)}"
    engine.shutdown()


def test_failed_run_completes_its_future_and_frees_its_request(tmp_path, cache_root):
    stereo = tm.stereo_model(tmp_path / "s.onnx", 32, 64)
    engine = ove.OpenVINOEngine(stereo, nireq=1, do_models_cache=False)
    good = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
    first = finished(engine.submit(*good)).result()
    bad = np.zeros((1, 3, 8, 8), np.float32)
    failed = finished(engine.submit(bad, bad))
    with pytest.raises(Exception) as info:
        failed.result()
    assert not isinstance(info.value, AbortedInference)
    # The one request is idle again and the next run gives its own output, not a stale one.
    other = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64), seed=1)
    second = finished(engine.submit(*other)).result()
    np.testing.assert_allclose(second, tm.stereo_expected(*other), atol=1e-4)
    assert not np.allclose(first, second)
    engine.shutdown()


@pytest.fixture
def slow(tmp_path):
    return tm.slow_model(tmp_path / "slow.onnx", 384, 600)


def _wait_until(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.01)


def test_abort_cancels_running_requests(slow, cache_root, caplog):
    engine = ove.OpenVINOEngine(slow, nireq=2, do_models_cache=False)
    blob = np.ones((1, 1, 384, 384), np.float32)
    futures = [engine.submit(blob) for _ in range(4)]
    _wait_until(lambda: engine._queue._busy == 2)
    time.sleep(0.1)  # both inside the runtime by now
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    engine.abort()
    assert engine._aborted
    outcomes = []
    for future in futures:
        try:
            outcomes.append(type(finished(future).result()).__name__)
        except AbortedInference as error:
            outcomes.append("aborted")
            assert "cancel" in str(error).lower()
    # A run caught before it reached the runtime is not cancelled; the ones inside it are.
    assert "aborted" in outcomes[:2]
    assert not caplog.records
    # Later runs still start; an output that can be read is returned as usual.
    assert finished(engine.submit(blob)).result().shape == (1, 1, 384, 384)
    engine.shutdown(abandon=True)
    engine.abort()  # after shutdown: only the flag


def test_shutdown_abandon_and_twice_and_submit_after(slow, cache_root):
    engine = ove.OpenVINOEngine(slow, nireq=1, do_models_cache=False)
    blob = np.ones((1, 1, 384, 384), np.float32)
    futures = [engine.submit(blob) for _ in range(3)]
    _wait_until(lambda: engine._queue._busy == 1)
    engine.shutdown(abandon=True)
    assert engine._queue is None and engine._compiled is None
    # The dropped runs fail with AbortedInference; the running one ends with its output.
    for future in futures[1:]:
        with pytest.raises(AbortedInference):
            finished(future).result()
    assert finished(futures[0]).result().shape == (1, 1, 384, 384)
    engine.shutdown()
    with pytest.raises(RuntimeError):
        engine.submit(blob)


def test_shutdown_waits_for_queued_runs(tmp_path, cache_root):
    engine = ove.OpenVINOEngine(tm.stereo_model(tmp_path / "s.onnx"), do_models_cache=False)
    blobs = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
    futures = [engine.submit(*blobs) for _ in range(8)]
    engine.shutdown()
    assert all(f.done() for f in futures)


def test_output_read_failure_after_abort_is_aborted_inference(tmp_path, cache_root):
    engine = ove.OpenVINOEngine(tm.stereo_model(tmp_path / "s.onnx"), do_models_cache=False)

    class BrokenRequest:
        def get_tensor(self, name):
            raise RuntimeError(f"no tensor {name}")

    future = EventFuture()
    engine._on_done(BrokenRequest(), future)
    with pytest.raises(RuntimeError, match="no tensor disparity") as plain:
        future.result()
    assert not isinstance(plain.value, AbortedInference)
    engine.abort()
    future = EventFuture()
    engine._on_done(BrokenRequest(), future)
    with pytest.raises(AbortedInference, match="^no tensor disparity$"):
        future.result()
    engine.shutdown()


@pytest.mark.parametrize("submits, ending", [(5, "left running"), (3, "abandoned"), (3, "dropped")])
def test_host_exits_cleanly_with_runs_in_flight(slow, submits, ending):
    exit_with_runs_in_flight(f"""
        from zavo_camera_sdk.engines import openvino_engine as ove
        engine = ove.OpenVINOEngine({slow!r}, nireq=2, do_models_cache=False)
    """, submits, ending)
