"""Is-mono answers of both sources."""
import pytest

from replay_support import jpeg_frames, record
from zavo_camera_sdk.sources.mkv_source import MkvSource


@pytest.mark.parametrize("slug, mono", [("128x32@30/MJPG/stereo", False), ("128x32@30/MJPG", True)])
def test_replay_source_is_mono_follows_the_recorded_mode(tmp_path, slug, mono):
    from zavo_camera_sdk.inference import RectifyOnlyInference
    from zavo_camera_sdk.pipeline import DepthPipeline

    path = record(tmp_path / "clip.mkv", jpeg_frames(2), slug=slug)
    source = MkvSource(str(path), replay_mode="every_frame")
    # Known from construction, where a pipeline reads it.
    assert source.is_mono is mono
    assert DepthPipeline(source, inference=RectifyOnlyInference(canvas_size=(32, 64)))._is_mono is mono
    source.open()
    try:
        assert source.is_mono is mono
    finally:
        source.close()
