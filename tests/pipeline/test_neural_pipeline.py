"""The default depth backend (LightStereo) inside a depth pipeline: depth from a model with a known
disparity on a replayed plane, a restart after stop, and a missing model at start."""
import numpy as np
import pytest

import zavo_camera_sdk
from inference.neural_support import constant_stereo_model, model_path
from pipeline_support import PLANE_BASELINE_M, drain, plane_recording
from zavo_camera_sdk.engines.onnx_engine import OnnxEngine
from zavo_camera_sdk.inference import _neural_bases
from zavo_camera_sdk.inference.inferences.lightstereo import LightStereoInference
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import MkvSource

DISPARITY = 20.0


@pytest.fixture
def engines(monkeypatch):
    """The package's OnnxEngine, counted."""
    made = []

    def make(*args, **kwargs):
        made.append(OnnxEngine(*args, **kwargs))
        return made[-1]

    monkeypatch.setitem(_neural_bases._ENGINES, "onnx", make)
    return made


@pytest.fixture
def cache(tmp_path):
    zavo_camera_sdk.set_cache_dir(tmp_path / "cache")
    yield tmp_path / "cache"
    zavo_camera_sdk.set_cache_dir(None)


def test_default_backend_gives_depth_of_the_known_disparity_and_restarts(tmp_path, cache, engines):
    plane_recording(tmp_path / "plane.mkv", frames=4, disparity=16)
    constant_stereo_model(model_path(cache, LightStereoInference()), ["left", "right"], (1, 3, 256, 512),
                          (1, 1, 256, 512), DISPARITY)
    source = MkvSource(str(tmp_path / "plane.mkv"), replay_mode="every_frame")
    pipeline = DepthPipeline(source, enable_disparity=True, max_output_queue=0)
    assert type(pipeline._inference) is LightStereoInference
    for _ in range(2):  # the second start runs on a fresh engine
        pipeline.start()
        try:
            packets = drain(pipeline, 3, timeout=60)
        finally:
            pipeline.stop()
        assert pipeline.last_error is None
        fx = float(pipeline.active_calibration.P_left_canvas[0, 0])
        layout = pipeline.active_calibration.canvas_layout
        for packet in packets:
            assert packet.disparity.shape == (layout.valid_h, layout.valid_w)
            assert np.all(packet.disparity == DISPARITY)
            np.testing.assert_allclose(packet.depth[packet.depth > 0], fx * PLANE_BASELINE_M / DISPARITY, rtol=1e-4)
            assert (packet.depth > 0).mean() > 0.9
    assert len(engines) == 2


def test_default_backend_without_its_model_fails_start_with_the_path(tmp_path, cache):
    plane_recording(tmp_path / "plane.mkv", frames=2, disparity=16)
    source = MkvSource(str(tmp_path / "plane.mkv"), replay_mode="every_frame")
    pipeline = DepthPipeline(source)
    with pytest.raises(FileNotFoundError) as info:
        pipeline.start()
    assert str(model_path(cache, LightStereoInference()).absolute()) in str(info.value)
    assert not pipeline.is_running
    source.close()
