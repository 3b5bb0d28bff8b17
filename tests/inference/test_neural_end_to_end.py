"""Neural backends end to end on tiny ONNX models with the real models' signatures: the model file in
the cache root, warm-up, submit, the engine's run and postprocess, checked against known outputs."""
import numpy as np
import pytest

import zavo_camera_sdk
from engines.tiny_models import combined_expected, combined_model, stereo_expected, stereo_model
from zavo_camera_sdk.calibration.base import CanvasLayout
from zavo_camera_sdk.inference import build_inference

from neural_support import constant_stereo_model, model_path, mono_depth_model


@pytest.fixture(params=["onnx", "openvino"], ids=["OnnxEngine", "OpenVINOEngine"])
def engine(request, tmp_path):
    zavo_camera_sdk.set_cache_dir(tmp_path / "cache")
    yield request.param, tmp_path / "cache"
    zavo_camera_sdk.set_cache_dir(None)


def build(engine, slug, variant):
    kind, _ = engine
    backend = build_inference(slug, variant)
    return type(backend)(variant, engine=kind)


def run(backend, left, right, layout):
    future = backend.submit(left, right)
    assert future.wait(timeout=60)
    return backend.postprocess(future.result(), layout)


def test_lightstereo_constant_disparity(engine):
    backend = build(engine, "lightstereo", "s-sceneflow-opt-256x512")
    constant_stereo_model(model_path(engine[1], backend), ["left", "right"], (1, 3, 256, 512), (1, 1, 256, 512), 24.0)
    backend.warmup()
    pair = np.random.default_rng(0).integers(0, 256, (2, 256, 512, 3), dtype=np.uint8)
    box = CanvasLayout(scale=1.0, valid_w=512, valid_h=192, pad_x=0, pad_y=32, eye_w=512, eye_h=192)
    for _ in range(3):
        disparity = run(backend, pair[0], pair[1], box)
        assert disparity.shape == (192, 512) and disparity.dtype == np.float32 and np.all(disparity == 24.0)
    backend.abort()
    backend.shutdown(abandon=True)
    backend.warmup()  # a fresh engine runs again
    assert np.all(run(backend, pair[0], pair[1], box) == 24.0)
    backend.shutdown(abandon=True)


def test_stereo_inputs_reach_the_model_in_order(engine):
    backend = build(engine, "lightstereo", "s-sceneflow-opt-256x512")
    path = model_path(engine[1], backend)
    path.parent.mkdir(parents=True)
    stereo_model(path, 256, 512)  # channel mean of (left - right)
    backend.warmup()
    left, right = np.random.default_rng(1).integers(0, 256, (2, 256, 512, 3), dtype=np.uint8)
    full = CanvasLayout(scale=1.0, valid_w=512, valid_h=256, pad_x=0, pad_y=0, eye_w=512, eye_h=256)
    want = stereo_expected(*backend.preprocess(left, right))[0, 0]
    np.testing.assert_allclose(run(backend, left, right, full), want, rtol=1e-5, atol=1e-4)
    backend.shutdown(abandon=True)


def test_crestereo_combined_four_inputs(engine):
    backend = build(engine, "crestereo-combined", "iter2-240x320")
    path = model_path(engine[1], backend)
    path.parent.mkdir(parents=True)
    combined_model(path, 240, 320)
    backend.warmup()
    left, right = np.random.default_rng(2).integers(0, 256, (2, 240, 320, 3), dtype=np.uint8)
    box = CanvasLayout(scale=1.0, valid_w=300, valid_h=200, pad_x=10, pad_y=20, eye_w=300, eye_h=200)
    want = combined_expected(*backend.preprocess(left, right))[0, 0, 20:220, 10:310]
    np.testing.assert_allclose(run(backend, left, right, box), want, rtol=1e-5, atol=1e-3)
    backend.shutdown(abandon=True)


def test_metric3d_pinned_input_named_output_and_focal_rescale(engine):
    backend = build(engine, "metric3d-v2-vit-small", "vit-small-504x504")
    mono_depth_model(model_path(engine[1], backend), 4.0)
    backend.set_intrinsics(fx=500.0, fy=500.0, cx=252.0, cy=252.0)  # before the warm-up, as the pipeline may
    backend.warmup()
    box = CanvasLayout(scale=1.0, valid_w=504, valid_h=378, pad_x=0, pad_y=63, eye_w=504, eye_h=378)
    depth = run(backend, np.full((504, 504, 3), 128, np.uint8), None, box)
    assert depth.shape == (378, 504) and np.all(depth == 2.0)  # "predicted_depth", not the first output
    backend.shutdown(abandon=True)
