"""Python subclasses of the kit's own sources and backends: every member the pipeline calls or reads on
them reaches the subclass's override (which here records the call and hands on to the kit's own code
through super())."""
import pytest

from fixtures.fake_camera import FakeBackend, identity, lavfi_yuyv, use_backend, yuyv_mode  # noqa: F401
from pipeline_support import drain, jpeg_recording
from zavo_camera_sdk.inference import RectifyOnlyInference
from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources.camera_source import CameraSource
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

    def read(name):
        def getter(self):
            self.calls.append(name)
            return getattr(super(cls, self), name)
        return property(getter)

    members = {name: read(name) if isinstance(getattr(base, name), property) else override(name) for name in names}
    cls = type("Recording" + base.__name__, (base,), members)
    return cls


@pytest.fixture
def replay(tmp_path):
    """A subclass of MkvSource overriding `names`, over a short every-frame recording, and what the
    pipeline does with it."""
    def make(names):
        source = recording_calls(MkvSource, names)(jpeg_recording(tmp_path / "r.mkv", frames=8), "every_frame")

        def run(p):
            assert len(drain(p, 2)) == 2  # the overrides hand on to the replay's own code
            p.seek(relative_us=0)
            p.step_replay("forward")
            p.seek(fraction=0.5)
        return source, run
    return make


@pytest.fixture
def camera(use_backend):  # noqa: F811
    """A subclass of CameraSource overriding `names`, over a fake platform backend, and what the pipeline
    does with it."""
    def make(names, stereo=True):
        use_backend(FakeBackend(lavfi_yuyv()))
        source = recording_calls(CameraSource, names)(identity(), yuyv_mode(stereo=stereo))
        return source, lambda p: drain(p, 2)
    return make


SOURCE_MEMBERS = [
    ("replay", ["open", "grab", "get_pump_stats", "decode_to_bgr", "seek_relative_us", "step_one_forward", "close",
                "is_paused", "active_calibration", "is_seekable", "duration_us"]),
    ("camera", ["open", "grab", "get_pump_stats", "decode_to_bgr", "close", "is_paused", "active_calibration",
                "fourcc"]),
]


@pytest.mark.parametrize("kind, name", [(kind, name) for kind, names in SOURCE_MEMBERS for name in names])
def test_the_pipeline_reaches_the_override_of_a_source_subclass(request, kind, name):
    source, run = request.getfixturevalue(kind)([name])
    source.calls = []
    # Packets are dropped rather than waited for, so the worker is never blocked on a full queue and
    # takes the seek and the step at once.
    p = DepthPipeline(source, inference=RectifyOnlyInference(CANVAS))
    p.start()
    try:
        run(p)
    finally:
        p.stop()
    assert name in source.calls
    assert p.last_error is None


def test_a_mono_camera_subclass_names_its_own_mode_to_a_stereo_backend(camera):
    source, _ = camera(["mode_slug"], stereo=False)
    source.calls = []
    p = DepthPipeline(source, inference=StereoBMInference(StereoBMInference.variants()[0].inference_kwargs["canvas_size"]))
    with pytest.raises(ValueError, match="needs two eyes"):
        p.start()
    assert "mode_slug" in source.calls


def test_an_override_replaces_the_value_the_pipeline_reads(tmp_path):
    class Fixed(MkvSource):
        @property
        def is_paused(self):
            return True  # the worker treats the replay as paused and freezes its metrics

    p = DepthPipeline(Fixed(jpeg_recording(tmp_path / "r.mkv", frames=8), "every_frame"),
                      inference=RectifyOnlyInference(CANVAS), output_drop_policy="block")
    p.start()
    try:
        drain(p, 2)
        assert p.metrics is p.metrics  # one frozen snapshot
    finally:
        p.stop()


BACKENDS = [
    (RectifyOnlyInference, ["warmup", "set_intrinsics", "abort", "shutdown", "input_size", "label"]),
    (StereoBMInference, ["warmup", "set_intrinsics", "submit", "postprocess", "abort", "shutdown", "input_size"]),
    (SgbmInference, ["warmup", "set_intrinsics", "submit", "postprocess", "abort", "shutdown", "input_size"]),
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
