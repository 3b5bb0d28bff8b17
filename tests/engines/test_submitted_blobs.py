"""Blobs a model input cannot take fail their run with the kit's own words, before the runtime sees
them: the blob, the model input and what it takes."""
import numpy as np
import pytest

import tiny_models as tm

GOOD = np.zeros((1, 3, 32, 64), np.float32)
LEFT = "submit: blob 0 (for model input 'left') must be a numpy.ndarray of float32 with shape "

CASES = [
    ("none", (None, None), TypeError, LEFT + "(1, 3, 32, 64), got NoneType"),
    ("list", (GOOD, [[0.0]]), TypeError,
     "submit: blob 1 (for model input 'right') must be a numpy.ndarray of float32 with shape (1, 3, 32, 64), got list"),
    ("float64", (GOOD.astype(np.float64), GOOD), TypeError,
     LEFT + "(1, 3, 32, 64), got an array of float64; convert it with .astype(numpy.float32)"),
    ("shape", (np.zeros((1, 3, 8, 8), np.float32), GOOD), ValueError, LEFT + "(1, 3, 32, 64), got shape (1, 3, 8, 8)"),
    ("rank", (np.zeros((3, 32, 64), np.float32), GOOD), ValueError, LEFT + "(1, 3, 32, 64), got shape (3, 32, 64)"),
]


def engine_of(kind, path):
    if kind == "onnx":
        from zavo_camera_sdk.engines.onnx_engine import OnnxEngine
        return OnnxEngine(path)
    from zavo_camera_sdk.engines.openvino_engine import OpenVINOEngine
    return OpenVINOEngine(path, nireq=1, do_models_cache=False)


@pytest.mark.parametrize("kind", ["onnx", "openvino"])
@pytest.mark.parametrize("blobs, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_a_blob_the_model_cannot_take_fails_its_run_saying_why(tmp_path, cache_root, kind, blobs, error, message):
    engine = engine_of(kind, tm.stereo_model(tmp_path / "stereo.onnx", 32, 64))
    future = engine.submit(*blobs)
    assert future.wait(timeout=30)
    with pytest.raises(error) as raised:
        future.result()
    assert str(raised.value) == message
    good = engine.submit(GOOD, GOOD)  # the engine goes on
    assert good.wait(timeout=30) and good.result().shape == (1, 1, 32, 64)
    engine.shutdown()


def test_dimensions_the_model_leaves_free_take_any_size(tmp_path, cache_root):
    engine = engine_of("onnx", tm.stereo_model(tmp_path / "dynamic.onnx", dynamic=True))
    small = np.zeros((1, 3, 16, 24), np.float32)
    future = engine.submit(small, small)
    assert future.wait(timeout=30) and future.result().shape == (1, 1, 16, 24)
    gray = np.zeros((1, 1, 16, 24), np.float32)
    future = engine.submit(gray, gray)
    assert future.wait(timeout=30)
    with pytest.raises(ValueError, match=r"^submit: blob 0 \(for model input 'left'\) must be a numpy\.ndarray of "
                                         r"float32 with shape \(any, 3, any, any\), got shape \(1, 1, 16, 24\)$"):
        future.result()
    engine.shutdown()
