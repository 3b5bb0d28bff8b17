"""End to end: a recording written by MkvRecorder, replayed by MkvSource, matched by "sgbm"."""
import numpy as np
import pytest

from pipeline_support import drain, plane_recording
from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import MkvSource


@pytest.mark.parametrize("pipeline_depth", [1, 2])
def test_replayed_plane_has_its_true_depth(tmp_path, pipeline_depth):
    true_depth = plane_recording(tmp_path / "plane.mkv", frames=6, disparity=16)
    slug = SgbmInference.variants()[0].slug
    source = MkvSource(str(tmp_path / "plane.mkv"), replay_mode="every_frame")
    with DepthPipeline(source, inference=("sgbm", slug), enable_disparity=True, max_output_queue=0,
                      pipeline_depth=pipeline_depth) as p:
        packets = drain(p, 6, timeout=60)
    assert [pk.frame_number for pk in packets] == list(range(6))
    assert [pk.source_frame_idx for pk in packets] == list(range(6))
    for packet in packets:
        depth = packet.depth
        h, w = depth.shape
        # The middle of the canvas: away from the left band the matcher cannot see.
        centre = depth[h // 4:3 * h // 4, w // 3:2 * w // 3]
        valid = centre[centre > 0]
        assert valid.size > 0.8 * centre.size
        assert abs(float(np.median(valid)) - true_depth) <= 0.02 * true_depth
    assert p.last_error is None
