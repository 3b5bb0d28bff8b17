"""The optimised-model cache of OnnxEngine: miss, hit, rebuilt and off, under a temporary root."""
import logging
import os
import shutil

import numpy as np
import onnxruntime
import pytest

import tiny_models as tm
from zavo_camera_sdk.engines import onnx_engine as oe

LOGGER = "zavo_camera_sdk.engines.onnx"


def build(path, caplog):
    """Constructs an engine; returns (engine, cache state, cache file) from its two log steps."""
    caplog.clear()
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        engine = oe.OnnxEngine(path)
    steps = {r.args[0]: r for r in caplog.records if r.getMessage().startswith("step=")}
    load, cache = steps["model-load"], steps["engine-cache"]
    assert load.getMessage() == (f"step=model-load engine=onnx-cpu active=cpu ms={load.args[3]} "
                                 f"cache={cache.args[1]} model={path}")
    assert isinstance(load.args[3], int) and load.args[3] >= 0
    return engine, cache.args[1], cache.args[3]


def check_runs(engine):
    blobs = tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64))
    future = engine.submit(*blobs)
    assert future.wait(timeout=30)
    np.testing.assert_allclose(future.result(), tm.stereo_expected(*blobs), atol=1e-5)
    engine.shutdown()


@pytest.fixture
def model(tmp_path):
    folder = tmp_path / "models"
    folder.mkdir()
    return tm.stereo_model(folder / "net.onnx")


def test_miss_then_hit_refreshes_the_file(model, cache_root, caplog):
    engine, state, file = build(model, caplog)
    assert state == "miss"
    st = os.stat(model)
    prefix = f"net-cpu-ort{onnxruntime.__version__}-{st.st_size}-{int(st.st_mtime)}-"
    assert os.path.dirname(file) == str(cache_root / "onnx-opt")
    name = os.path.basename(file)
    assert name.startswith(prefix) and name.endswith(".onnx") and len(name) == len(prefix) + 12 + 5
    assert os.path.getsize(file) > 0
    check_runs(engine)

    os.utime(file, (1_000_000, 1_000_000))
    engine, state, again = build(model, caplog)
    assert (state, again) == ("hit", file)
    assert os.stat(file).st_mtime > 1_000_000
    check_runs(engine)


def test_cache_key_changes_give_new_files(tmp_path, model, cache_root, caplog):
    _, _, first = build(model, caplog)
    # Same stem, size and whole-second mtime at another place: a file of its own.
    twin = tmp_path / "elsewhere" / "net.onnx"
    twin.parent.mkdir()
    shutil.copyfile(model, twin)
    st = os.stat(model)
    os.utime(twin, ns=(st.st_atime_ns, st.st_mtime_ns))
    _, state, second = build(str(twin), caplog)
    assert state == "miss" and second != first
    # A new mtime for the first model: a new name and a miss; the old file stays.
    os.utime(model, (st.st_atime + 10, st.st_mtime + 10))
    _, state, third = build(model, caplog)
    assert state == "miss" and third not in (first, second)
    names = [os.path.basename(f) for f in (first, second, third)]
    # Each cached model has the digest of the model it was made from beside it.
    assert sorted(os.listdir(cache_root / "onnx-opt")) == sorted(names + [n + ".sha256" for n in names])


def test_empty_and_damaged_cache_files(model, cache_root, caplog):
    _, _, file = build(model, caplog)
    open(file, "wb").close()
    engine, state, _ = build(model, caplog)
    assert state == "miss" and os.path.getsize(file) > 0
    engine.shutdown()

    with open(file, "wb") as f:
        f.write(b"not a model" * 10)
    engine, state, _ = build(model, caplog)
    assert state == "rebuilt"
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == [f"onnx-opt cache load failed — rebuilding from source (cache={file})"]
    assert warnings[0].exc_info is not None
    check_runs(engine)
    _, state, _ = build(model, caplog)
    assert state == "hit"


@pytest.mark.parametrize("how", ["root raises", "root is a file"])
def test_unusable_cache_root_leaves_the_cache_off(model, tmp_path, monkeypatch, caplog, how):
    if how == "root raises":
        def broken():
            raise OSError("no cache root")
        monkeypatch.setattr(oe, "get_cache_dir", broken)
    else:
        blocker = tmp_path / "blocker"
        blocker.write_text("x")
        monkeypatch.setattr(oe, "get_cache_dir", lambda: blocker)
    engine, state, file = build(model, caplog)
    assert (state, file) == ("off", "")
    debug = [r for r in caplog.records if r.getMessage() == "onnx-opt cache unavailable (fail-open)"]
    assert len(debug) == 1 and debug[0].levelno == logging.DEBUG and debug[0].exc_info is not None
    check_runs(engine)


def test_missing_model_fails_with_the_runtime_error(tmp_path, cache_root, caplog):
    missing = str(tmp_path / "absent.onnx")
    with caplog.at_level(logging.DEBUG, logger=LOGGER), pytest.raises(Exception) as info:
        oe.OnnxEngine(missing)
    assert "absent.onnx" in str(info.value)
    messages = [(r.levelno, r.getMessage()) for r in caplog.records]
    assert (logging.DEBUG, "onnx-opt cache unavailable (fail-open)") in messages
    assert (logging.ERROR, f"InferenceSession failed (model={missing} ep=cpu)") in messages


def test_miss_whose_output_cannot_be_written_is_retried_without_it(model, cache_root, caplog):
    _, _, file = build(model, caplog)
    # A folder where the optimised model would be written: ONNX Runtime cannot save it.
    os.remove(file)
    os.mkdir(file)
    engine, state, reported = build(model, caplog)
    assert state == "off" and reported == file
    assert any(r.levelno == logging.WARNING and "retrying without it" in r.getMessage() for r in caplog.records)
    assert not any(r.levelno == logging.ERROR for r in caplog.records)
    check_runs(engine)
