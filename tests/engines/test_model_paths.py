"""Model paths of both engines: any path the OS can open, NUL refused, files that never deliver
refused, and the ONNX optimised-model cache never running a model that was replaced."""
import os
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import tiny_models as tm
from zavo_camera_sdk.engines import onnx_engine as oe
from zavo_camera_sdk.engines import openvino_engine as ove

ENGINES = {
    "onnx": lambda path: oe.OnnxEngine(path),
    "openvino": lambda path: ove.OpenVINOEngine(path, do_models_cache=False),
}


def output_of(engine):
    x = np.arange(16, dtype=np.float32).reshape(1, 1, 4, 4)
    future = engine.submit(x)
    assert future.wait(timeout=30)
    return future.result() / x.clip(1)


@pytest.mark.parametrize("kind", ENGINES)
@pytest.mark.parametrize("form", ["str", "bytes", "path"])
def test_paths_that_are_not_utf8_are_opened(tmp_path, cache_root, monkeypatch, kind, form):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    monkeypatch.setenv("TMPDIR", str(scratch))
    folder = os.fsencode(tmp_path) + b"/m\xff\xfe"
    os.mkdir(folder)
    target = folder + b"/net\xe9.onnx"
    os.rename(tm.scale_model(tmp_path / "plain.onnx", 3.0), target)
    given = {"str": os.fsdecode(target), "bytes": target, "path": pathlib.Path(os.fsdecode(target))}[form]
    for _ in range(2):  # the ONNX cache: a miss, then a hit
        engine = ENGINES[kind](given)
        try:
            np.testing.assert_allclose(output_of(engine).ravel()[1:], 3.0)
        finally:
            engine.shutdown()
    assert os.listdir(folder) == [os.path.basename(target)]
    assert os.listdir(scratch) == []  # nothing left behind


@pytest.mark.parametrize("kind", ENGINES)
@pytest.mark.parametrize("given", ["m\0.onnx", b"m\0.onnx"])
def test_a_nul_in_the_path_is_refused(tmp_path, cache_root, monkeypatch, kind, given):
    (tmp_path / "m").write_bytes(b"")  # what a cut path would name
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^embedded null byte$"):
        ENGINES[kind](given)


@pytest.mark.parametrize("kind", ENGINES)
def test_a_fifo_that_never_delivers_is_refused(tmp_path, cache_root, kind):
    fifo = tmp_path / "model.onnx"
    os.mkfifo(fifo)

    # Never hang the suite: a writer in another process (a blocked open may hold the GIL) that
    # ends at once unblocks a reader.
    rescue = subprocess.Popen(["sh", "-c", 'sleep 10; : > "$0"', str(fifo)])
    try:
        with pytest.raises(ValueError, match=r"^model_path must name a file; '.*model\.onnx' is a FIFO, which may never deliver$"):
            ENGINES[kind](str(fifo))
    finally:
        rescue.kill()
        rescue.wait()


@pytest.mark.parametrize("keep_times", [True, False], ids=["times preserved", "same second"])
def test_a_replaced_onnx_model_never_runs_from_the_cache(tmp_path, cache_root, keep_times):
    model = tm.scale_model(tmp_path / "net.onnx", 2.0)
    replacement = tm.scale_model(tmp_path / "other.onnx", 5.0)
    assert os.path.getsize(model) == os.path.getsize(replacement)
    st = os.stat(model)
    engine = oe.OnnxEngine(model)
    np.testing.assert_allclose(output_of(engine).ravel()[1:], 2.0)
    engine.shutdown()
    shutil.copyfile(replacement, model)
    # Both keys of the cache name unchanged: size and the whole second of the modification time.
    os.utime(model, ns=(st.st_atime_ns, st.st_mtime_ns if keep_times else st.st_mtime_ns // 10**9 * 10**9 + 1))
    for _ in range(2):
        engine = oe.OnnxEngine(model)
        np.testing.assert_allclose(output_of(engine).ravel()[1:], 5.0)
        engine.shutdown()
