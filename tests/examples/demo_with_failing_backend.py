"""Runs the depth demo with two more backends: "flat-failing-at-3", a constant disparity whose third
submit raises, which ends the pipeline's worker; and "flat-failing-warmup", whose warm-up raises."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))

import depth_from_recording as demo  # noqa: E402
from zavo_camera_sdk.engines.base import EventFuture  # noqa: E402
from zavo_camera_sdk.inference import DepthInferenceBase, register_inference  # noqa: E402
from zavo_camera_sdk.inference.base import InferenceVariant  # noqa: E402


@register_inference("flat-failing-at-3")
class FailingAtThird(DepthInferenceBase):
    @classmethod
    def variants(cls):
        return [InferenceVariant(slug="360x640", label="360x640")]

    def __init__(self, variant=None):
        super().__init__()
        self.submits = 0

    @property
    def input_size(self):
        return (360, 640)

    def warmup(self):
        pass

    def set_intrinsics(self, *, fx, fy, cx, cy):
        pass

    def submit(self, canvas_l, canvas_r):
        self.submits += 1
        if self.submits == 3:
            raise ValueError("bad canvas")
        future = EventFuture()
        future.set_result(self.submits)
        return future

    def postprocess(self, raw_output, canvas_layout):
        return np.full((canvas_layout.valid_h, canvas_layout.valid_w), 20.0, np.float32)

    def abort(self):
        pass

    def shutdown(self, abandon=False):
        pass


@register_inference("flat-failing-warmup")
class FailingWarmup(FailingAtThird):
    def warmup(self):
        raise RuntimeError("no engine here")


if __name__ == "__main__":
    sys.exit(demo.main())
