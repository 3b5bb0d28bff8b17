"""Python subclasses of the kit's own sources and backends: every member the pipeline calls on them
reaches the subclass's override (which here records the call and hands on to the kit's own code
through super())."""
import pytest

from pipeline_support import drain, jpeg_recording
from zavo_camera_sdk.inference import RectifyOnlyInference
from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources.mkv_source import MkvSource

CANVAS = (32, 64)


def recording_calls(base, names):
    """A subclass of `base` whose overrides of `names` record their calls and call the base's member."""
    def override(name):
        def member(self, *args, **kwargs):
            self.calls.append(name)
            return getattr(super(cls, self), name)(*args, **kwargs)
        # Named as a method written out in the class is, which is how super() calls are told apart.
        member.__code__ = member.__code__.replace(co_name=name)
        member.__name__ = name
        return member

    cls = type("Recording" + base.__name__, (base,), {name: override(name) for name in names})
    return cls


SOURCE_MEMBERS = ["open", "grab", "get_pump_stats", "decode_to_bgr", "seek_relative_us", "step_one_forward", "close"]


@pytest.mark.parametrize("name", SOURCE_MEMBERS)
def test_the_pipeline_calls_the_override_of_a_replay_subclass(tmp_path, name):
    cls = recording_calls(MkvSource, [name])
    source = cls(jpeg_recording(tmp_path / "r.mkv", frames=8), "every_frame")
    source.calls = []
    p = DepthPipeline(source, inference=RectifyOnlyInference(CANVAS), output_drop_policy="block")
    p.start()
    try:
        assert len(drain(p, 2)) == 2  # the override hands on to the replay's own code
        p.seek(relative_us=0)
        p.step_replay("forward")
    finally:
        p.stop()
    assert name in source.calls
    assert p.last_error is None


BACKENDS = [
    (RectifyOnlyInference, ["warmup", "set_intrinsics", "abort", "shutdown"]),
    (StereoBMInference, ["warmup", "set_intrinsics", "submit", "postprocess", "abort", "shutdown"]),
    (SgbmInference, ["warmup", "set_intrinsics", "submit", "postprocess", "abort", "shutdown"]),
]


@pytest.mark.parametrize("base, name", [(base, name) for base, names in BACKENDS for name in names],
                         ids=lambda v: v if isinstance(v, str) else v.__name__)
def test_the_pipeline_calls_the_override_of_a_backend_subclass(tmp_path, base, name):
    backend = recording_calls(base, [name])(base.variants()[0].inference_kwargs["canvas_size"])
    backend.calls = []
    p = DepthPipeline(MkvSource(jpeg_recording(tmp_path / "r.mkv", frames=8), "every_frame"), inference=backend,
                      output_drop_policy="block")
    p.start()
    try:
        assert len(drain(p, 2)) == 2  # the override hands on to the backend's own code
    finally:
        p.stop()
    assert name in backend.calls
    assert p.last_error is None
