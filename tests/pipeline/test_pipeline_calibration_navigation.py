"""DepthPipeline: calibration changes through the worker, replay navigation and pass-throughs."""
import math

import numpy as np
import pytest

from pipeline_support import FakeBackend, FakeSource, drain, wait_until
from zavo_camera_sdk.filters import Filter, default_filter_chain
from zavo_camera_sdk._controls import BoolControl
from zavo_camera_sdk.pipeline import depth_pipeline as dp
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline


class CountingFilter(Filter):
    SLUG = "counting"
    enabled = BoolControl(default=False, label="On")

    def __init__(self):
        super().__init__()
        self.resets = 0

    def apply(self, disparity):
        return disparity

    def reset(self):
        self.resets += 1


@pytest.fixture
def counting_filter(monkeypatch):
    f = CountingFilter()
    monkeypatch.setattr(dp, "default_filter_chain", lambda: default_filter_chain() + [f])
    return f


class SeekableSource(FakeSource):
    """A FakeSource that can seek and step: a seek moves the next frame's pts_us to the target."""

    is_seekable = True
    is_pausable = True

    def __init__(self, *args, t0_monotonic_ns=None, t0_utc_ns=None, duration_us=None, **kwargs):
        super().__init__(*args, **kwargs)
        self._t0_monotonic_ns = t0_monotonic_ns
        self._t0_utc_ns = t0_utc_ns
        self.duration_us = duration_us
        self.moves = []

    @property
    def t0_monotonic_ns(self):
        return self._t0_monotonic_ns

    @property
    def t0_utc_ns(self):
        return self._t0_utc_ns

    def seek_relative_us(self, pts_us):
        self.moves.append(("seek", pts_us))

    def step_one_forward(self):
        self.moves.append(("step", "forward"))

    def step_one_backward(self):
        self.moves.append(("step", "backward"))

    def pause(self):
        self.paused = True

    def resume(self):
        self.paused = False

    def pts_to_monotonic_ns(self, pts_us):
        return ("mono", pts_us)

    def pts_to_utc_ns(self, pts_us):
        return ("utc", pts_us)


@pytest.fixture
def running(request):
    """A started pipeline over a SeekableSource (kwargs by indirect parametrization or defaults)."""
    kwargs = getattr(request, "param", {})
    source = SeekableSource(**kwargs)
    backend = FakeBackend()
    p = DepthPipeline(source, inference=backend)
    p.start()
    yield p, source, backend
    p.stop()


# ---- calibration


def test_calibration_control_through_the_worker(running, counting_filter):
    p, source, backend = running
    assert p.active_calibration is not None
    p.stop()
    p = DepthPipeline(source, inference=backend)
    assert p.calibration_override is None and p.active_calibration is p.base_calibration
    p.start()
    try:
        assert wait_until(lambda: counting_filter.resets == 1)  # the first frame adopts the source's
        assert p.calibration_override is not None
        resets = counting_filter.resets
        backend.intrinsics = None
        assert p.set_calibration_control("rectify_alpha", 7) == 1.0  # clamped by the calibration
        assert p.active_calibration.rectify_alpha == 1.0
        assert backend.intrinsics is not None  # geometry rebuilt
        assert counting_filter.resets == resets + 1
        assert p.canvas_fit_mode == "letterbox"
        p.set_calibration_control("canvas_fit_mode", "crop")
        assert p.canvas_fit_mode == "crop"
        with pytest.raises(KeyError):
            p.set_calibration_control("no_such_control", 1)
        assert counting_filter.resets == resets + 2  # the failed write reset nothing
        assert p.update_calibration({"rectify_alpha": 0.25}) is None
        assert p.active_calibration.rectify_alpha == 0.25
        assert counting_filter.resets == resets + 3
        base_alpha = p.base_calibration.rectify_alpha
        p.set_calibration_control("rectify_alpha", 0.5)
        assert p.base_calibration.rectify_alpha == base_alpha  # the base never changes once overridden
    finally:
        p.stop()


def test_calibration_commands_wait_for_the_worker(monkeypatch):
    monkeypatch.setattr(dp, "_CMD_TIMEOUT_SLOW_S", 0.2)
    p = DepthPipeline(SeekableSource(), inference=FakeBackend())
    p.set_pipeline_control("replay_calibration_mode", "none")  # keep the source's calibration out
    assert p.set_calibration_control("rectify_alpha", 0.75) is None  # timed out: still queued
    assert p.update_calibration({"canvas_fit_mode": "crop"}) is None
    assert p.active_calibration.rectify_alpha != 0.75
    p.start()
    try:
        assert wait_until(lambda: p.calibration_override is not None and p.canvas_fit_mode == "crop")
        assert p.active_calibration.rectify_alpha == 0.75
    finally:
        p.stop()


@pytest.mark.parametrize("patch, says", [
    (42, "got int"),
    (None, "got NoneType"),
    ([("rectify_alpha", 0.5)], "got list"),
])
def test_patch_is_checked_on_the_callers_thread(patch, says):
    p = DepthPipeline(SeekableSource(), inference=FakeBackend())
    with pytest.raises(TypeError, match="patch must be a dict of calibration keys.*" + says):
        p.update_calibration(patch)


def test_a_calibration_object_as_patch_says_to_pass_its_dict():
    p = DepthPipeline(SeekableSource(), inference=FakeBackend())
    with pytest.raises(TypeError, match=r"to_dict\(\)"):
        p.update_calibration(p.active_calibration)


# ---- navigation


def _last_seek(source):
    assert wait_until(lambda: any(m[0] == "seek" for m in source.moves))
    return [m for m in source.moves if m[0] == "seek"][-1][1]


@pytest.mark.parametrize(
    "running, kwargs, target",
    [
        ({}, {"relative_us": 2.9}, 2),
        ({}, {"relative_us": -2.9}, -2),
        ({}, {"relative_us": 1500, "monotonic_ns": 5}, 1500),  # relative wins; the missing anchor is not read
        ({"t0_monotonic_ns": 1_000_000}, {"monotonic_ns": 1_001_999}, 1),
        ({"t0_monotonic_ns": 1_000_000}, {"monotonic_ns": 999_999}, -1),
        ({"t0_monotonic_ns": 1_000_000}, {"monotonic_ns": 1_000_000}, 0),
        ({"t0_utc_ns": 2_000_000}, {"utc_ns": 2_005_000}, 5),
        ({"duration_us": 1001}, {"fraction": 0.5}, 500),
        ({"duration_us": 1001}, {"fraction": 1.7}, 1001),
        ({"duration_us": 1001}, {"fraction": -0.2}, 0),
        ({"duration_us": 1001}, {"fraction": math.inf}, 1001),
        ({"duration_us": 1001}, {"fraction": -math.inf}, 0),
        ({}, {"relative_us": 2**70}, 2**63 - 1),  # saturated: the source takes it to its end
        ({}, {"relative_us": -math.inf}, -2**63),
        ({"duration_us": None}, {"fraction": 0.5}, 0),
        ({"duration_us": 0}, {"fraction": 0.5}, 0),
    ],
    indirect=["running"],
)
def test_seek_targets(running, kwargs, target):
    p, source, _ = running
    assert p.seek(**kwargs) is None
    seen = _last_seek(source)
    assert (seen, type(seen)) == (target, int)
    assert p._last_pts_us == target or source.sent > 0


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "^seek requires one of monotonic_ns/utc_ns/relative_us/fraction$"),
        ({"monotonic_ns": 5}, RuntimeError, "^source has no monotonic anchor$"),
        ({"utc_ns": 5}, RuntimeError, "^source has no UTC anchor$"),
        ({"relative_us": "x"}, ValueError, None),
        ({"fraction": "x"}, TypeError, None),
        ({"relative_us": math.nan}, ValueError, "^seek: relative_us is NaN; give "),
        ({"fraction": math.nan}, ValueError, "^seek: fraction is NaN; give "),
        ({"monotonic_ns": math.nan}, ValueError, "^seek: monotonic_ns is NaN; give "),
    ],
)
def test_seek_errors_queue_nothing(monkeypatch, kwargs, error, message):
    monkeypatch.setattr(dp, "_CMD_TIMEOUT_SLOW_S", 0.1)
    source = SeekableSource(duration_us=100)
    p = DepthPipeline(source, inference=FakeBackend())
    with pytest.raises(error, match=message):
        p.seek(**kwargs)
    p.start()
    try:
        p.trigger_snapshot()
        drain(p, 1)
        assert source.moves == []
    finally:
        p.stop()


def test_not_seekable_is_checked_first(monkeypatch):
    monkeypatch.setattr(dp, "_CMD_TIMEOUT_SLOW_S", 0.1)
    class Live(FakeSource):
        is_seekable = False

    # is_seekable False, or no is_seekable at all: the same refusal, saying what can seek.
    for source in (Live(live=True), FakeSource()):
        p = DepthPipeline(source, inference=FakeBackend())
        for call in (lambda: p.seek(), lambda: p.seek(relative_us=1), lambda: p.step_replay()):
            with pytest.raises(RuntimeError, match=rf"^source is not seekable: {type(source).__name__}\.is_seekable "
                                                   r"is False or missing; .* MkvSource\(path\)$"):
                call()
    with pytest.raises(ValueError, match=r"^direction must be 'forward' or 'backward', got 'up'$"):
        p.step_replay("up")


def test_seek_flushes_resets_and_renumbers_step_does_not(counting_filter):
    source = SeekableSource(frames=5)
    p = DepthPipeline(source, inference=FakeBackend(), max_output_queue=50)
    p.start()
    try:
        assert wait_until(lambda: p._output_queue_size == 5)
        before = p._frame_number
        resets = counting_filter.resets
        p.step_replay()
        p.step_replay(direction="backward")
        assert source.moves == [("step", "forward"), ("step", "backward")]
        assert p._output_queue_size > 0 and p._frame_number == before and counting_filter.resets == resets
        p.seek(relative_us=40_000)
        assert p._output_queue_size == 0 and p._frame_number == 0 and p._last_pts_us == 40_000
        assert counting_filter.resets == resets + 1
        source.frames = 6
        first = drain(p, 1)[0]
        assert first.frame_number == 0
    finally:
        p.stop()


def test_seek_before_start_is_applied_by_the_first_iteration(monkeypatch):
    monkeypatch.setattr(dp, "_CMD_TIMEOUT_SLOW_S", 0.2)
    source = SeekableSource()
    p = DepthPipeline(source, inference=FakeBackend())
    assert p.seek(relative_us=7) is None
    assert source.moves == []
    p.start()
    try:
        assert _last_seek(source) == 7
    finally:
        p.stop()


def test_pass_throughs():
    source = SeekableSource(t0_monotonic_ns=11, t0_utc_ns=22)
    p = DepthPipeline(source, inference=FakeBackend())
    assert (p.is_pausable, p.is_paused, p.t0_monotonic_ns, p.t0_utc_ns) == (True, False, 11, 22)
    p.pause()
    assert p.is_paused and source.paused
    p.resume()
    assert not source.paused
    assert p.pts_to_monotonic_ns(5) == ("mono", 5) and p.pts_to_utc_ns(6) == ("utc", 6)

    live = DepthPipeline(FakeSource(live=True), inference=FakeBackend())
    assert (live.is_pausable, live.is_paused) == (False, False)
    with pytest.raises(RuntimeError, match="is not pausable"):
        live.pause()


# ---- adoption of a replay's recorded calibration


@pytest.mark.parametrize(
    "mode, alpha, baseline",
    [("all", 0.5, -0.08), ("exclude_controls", 0.9, -0.08), ("none", 0.9, None)],
)
def test_replay_calibration_modes(tmp_path, monkeypatch, mode, alpha, baseline):
    from sources.replay_support import calibration, jpeg_frames, record
    from zavo_camera_sdk.sources import MkvSource

    update = calibration(0.5)
    update["extrinsics"]["translation"] = [-0.08, 0.0, 0.0]
    path = record(tmp_path / "cal.mkv", jpeg_frames(8), first_pts_us=0, calibration_updates=[(4, 4 * 33_333, update)])
    p = DepthPipeline(MkvSource(str(path), replay_mode="every_frame"), inference=FakeBackend())
    p.set_pipeline_control("replay_calibration_mode", mode)
    monkeypatch.setattr(dp, "_CMD_TIMEOUT_SLOW_S", 0.05)
    p.set_calibration_control("rectify_alpha", 0.9)  # the user's value: queued, applied before the first frame
    p.start()
    try:
        assert wait_until(lambda: p._last_pts_us >= 7 * 33_000)
        p.step_replay("backward")  # the worker has handled the last frame once this returns
        d = p.active_calibration.to_dict()
    finally:
        p.stop()
    assert d["rectify_alpha"] == alpha
    if baseline is None:
        assert d["extrinsics"] == p.base_calibration.to_dict()["extrinsics"]
    else:
        assert d["extrinsics"]["translation"][0] == pytest.approx(baseline)
