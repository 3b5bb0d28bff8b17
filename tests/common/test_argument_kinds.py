"""One rule per kind of argument, the same everywhere: NumPy integers are integers, text is no number,
only True and False are flags, an empty path is no directory."""
import math
import pathlib
import sys

import numpy as np
import pytest

from zavo_camera_sdk import set_cache_dir
from zavo_camera_sdk.calibration.base import CanvasLayout
from zavo_camera_sdk.cameras.camera_spec import CaptureMode
from zavo_camera_sdk.filters import default_filter_chain
from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference
from zavo_camera_sdk.sources.types import CameraInfo

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "pipeline"))

INFO = dict(os_id="fake", camera_name="n", camera_serial="s", width=64, height=32, fps=30.0, is_live=False,
            clock_domain="linux_monotonic")


@pytest.mark.parametrize("cls", [SgbmInference, StereoBMInference])
def test_numpy_integers_are_integers(cls):
    assert cls((np.int64(360), np.int32(640))).input_size == (360, 640)
    layout = CanvasLayout(scale=np.float32(1.0), valid_w=np.int64(64), valid_h=np.uint16(32), pad_x=0, pad_y=0,
                          eye_w=64, eye_h=32)
    assert (layout.valid_w, layout.valid_h) == (64, 32)


# (call, error type, words the message holds)
REFUSED = {
    "text for an int control": (lambda: SgbmInference((32, 64)).control_set("block_size", "7"), ValueError,
                                "not a str"),
    "a number for a flag control": (lambda: default_filter_chain()[0].control_set("enabled", 1), ValueError,
                                    "True or False"),
    "NaN for a flag control": (lambda: default_filter_chain()[0].control_set("enabled", math.nan), ValueError,
                               "True or False"),
    "text for an int argument": (lambda: CanvasLayout(scale=1.0, valid_w="64", valid_h=32, pad_x=0, pad_y=0,
                                                      eye_w=64, eye_h=32), TypeError, "valid_w must be an integer"),
    "a bool for a float argument": (lambda: CameraInfo(**{**INFO, "fps": True}), TypeError, "CameraInfo.fps"),
    "a number for a flag argument": (lambda: CameraInfo(**{**INFO, "is_live": 0}), TypeError, "CameraInfo.is_live"),
    "None for a str field": (lambda: CameraInfo(**{**INFO, "camera_serial": None}), TypeError,
                             "CameraInfo.camera_serial"),
    "None for a capture mode's width": (lambda: CaptureMode(None, 720, 30, "MJPG", True), TypeError,
                                        "CaptureMode.width"),
    "a number for a capture mode's flag": (lambda: CaptureMode(1280, 720, 30, "MJPG", 1), TypeError,
                                           "CaptureMode.stereo"),
    "text for a capture mode's rate": (lambda: CaptureMode(1280, 720, "30", "MJPG", True), TypeError,
                                       "CaptureMode.fps"),
    "an empty cache directory": (lambda: set_cache_dir(""), ValueError, "path is empty"),
}


@pytest.mark.parametrize("call, error, words", REFUSED.values(), ids=REFUSED.keys())
def test_values_of_the_wrong_kind_are_refused_naming_the_argument(call, error, words):
    with pytest.raises(error, match=words):
        call()


def test_a_replay_takes_only_flags_for_its_switches(tmp_path):
    from zavo_camera_sdk.sources import MkvSource

    for keyword in ("loop", "build_frame_index"):
        with pytest.raises(TypeError, match=f"{keyword} must be True or False, not 'int'"):
            MkvSource(str(tmp_path / "missing.mkv"), **{keyword: 1})


def test_a_pipeline_takes_only_flags_for_its_stream_gates():
    from pipeline_support import FakeBackend, FakeSource
    from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline

    with pytest.raises(TypeError, match="enable_raw must be True or False, not 'float'"):
        DepthPipeline(FakeSource(), inference=FakeBackend(), enable_raw=math.nan)
    p = DepthPipeline(FakeSource(), inference=FakeBackend())
    with pytest.raises(TypeError, match="enabled must be True or False, not 'int'"):
        p.set_stream_enabled("raw", 1)
    assert p.set_stream_enabled("raw", np.bool_(True))[0] is True
    with pytest.raises(TypeError, match="camera_controls must be a dict of control name to value, or None"):
        p.start_recording("x.mkv", camera_controls=object())
