"""Calibration changes through the pipeline: what a setter accepts is in force live and reads back equal
from the recording's calibration track; what it refuses is refused at the call and changes nothing,
live or on the track."""
import math
import pathlib

import pytest

from pipeline_support import FakeBackend, FakeSource, wait_until
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import MkvSource

ACCEPTED = [
    ("set_calibration_control", ("rectify_alpha", 0.25)),
    ("set_calibration_control", ("rectify_alpha", -1)),          # the rectifier's own scaling
    ("set_calibration_control", ("rectify_alpha", 7)),           # clamped to 1.0
    ("update_calibration", ({"rectify_alpha": 1.5},)),           # stored as given, like the constructor
    ("update_calibration", ({"canvas_fit_mode": "crop"},)),
    ("update_calibration", ({"cameras": [{"intrinsics": {"f": 900.0}}]},)),
    ("update_calibration", ({"extrinsics": {"translation": [0.08, 0.0, 0.0]}},)),
]

REFUSED = [
    ("update_calibration", ({"rectify_alfa": 0.5},), KeyError, "known keys: ['polymorphic_name'"),
    ("update_calibration", ({"cameras": [{"intrinsics": {"fx": 1.0}}]},), KeyError, "known keys: ['f', 'ar', 'cx'"),
    ("update_calibration", ({"rectify_alpha": math.nan},), ValueError, "finite"),
    ("update_calibration", ({"image_size": [1, 1]},), ValueError, "at least 8 pixels"),
    ("update_calibration", ({"extrinsics": {"translation": [0.0, 0.0, 0.0]}},), ValueError, "zero baseline"),
    ("update_calibration", ({"cameras": [{"intrinsics": {"f": -3.0}}]},), ValueError, "must be positive"),
    ("set_calibration_control", ("rectify_alpha", math.inf), ValueError, "finite"),
    ("set_calibration_control", ("rectify_alfa", 0.5), KeyError, "known controls"),
]


class AnchoredSource(FakeSource):
    t0_monotonic_ns = 1


def replayed_calibrations(path):
    """Each calibration the replay puts in force, in order (the base first)."""
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    seen = [src.base_calibration.to_dict()]
    try:
        while src.grab() is not None:
            d = src.active_calibration.to_dict()
            if d != seen[-1]:
                seen.append(d)
    finally:
        src.close()
    return seen


def refuse_each(p):
    before = p.active_calibration.to_dict()
    for setter, args, error, text in REFUSED:
        with pytest.raises(error) as info:
            getattr(p, setter)(*args)
        assert text in str(info.value), (setter, args)
        assert p.active_calibration.to_dict() == before


def test_every_accepted_change_replays_and_every_refused_one_leaves_no_trace(tmp_path):
    p = DepthPipeline(AnchoredSource(), inference=FakeBackend())
    p.start()
    live = []
    try:
        p.start_recording(tmp_path / "rec.mkv")
        assert wait_until(lambda: p.recording_status.frames_written >= 2)
        refuse_each(p)  # before the pipeline holds a calibration of its own
        for setter, args in ACCEPTED:
            getattr(p, setter)(*args)
            live.append(p.active_calibration.to_dict())
            written = p.recording_status.frames_written
            assert wait_until(lambda: p.recording_status.frames_written > written + 1)  # a frame of its own
        refuse_each(p)
        written = p.recording_status.frames_written
        assert wait_until(lambda: p.recording_status.frames_written > written + 1)
        assert p.stop_recording().error is None
    finally:
        p.stop()
    assert live[2]["rectify_alpha"] == 1.0 and live[3]["rectify_alpha"] == 1.5
    assert replayed_calibrations(tmp_path / "rec.mkv")[1:] == live


def test_a_refused_first_change_keeps_the_base_in_force():
    source = AnchoredSource(frames=3)
    p = DepthPipeline(source, inference=FakeBackend())
    p.start()
    try:
        assert wait_until(lambda: p._frame_number >= 3)
        base = p.active_calibration
        with pytest.raises(ValueError, match="zero baseline"):
            p.update_calibration({"extrinsics": {"translation": [0.0, 0.0, 0.0]}})
        assert p.active_calibration is base and base.canvas_layout is not None
    finally:
        p.stop()


def test_a_recording_of_an_out_of_range_control_keeps_its_base_calibration(tmp_path):
    p = DepthPipeline(AnchoredSource(), inference=FakeBackend())
    p.update_calibration({"rectify_alpha": 9.0})
    p.start()
    try:
        p.start_recording(tmp_path / "rec.mkv")
        assert wait_until(lambda: p.recording_status.frames_written >= 3)
        assert p.stop_recording().error is None
    finally:
        p.stop()
    replay = DepthPipeline(MkvSource(str(tmp_path / "rec.mkv"), replay_mode="every_frame"), inference=FakeBackend())
    assert replay.base_calibration.to_dict()["rectify_alpha"] == p.active_calibration.rectify_alpha


# Written by the kit before from_dict took control values past their range: the base calibration holds
# rectify_alpha 1.5 and the track, after the second frame, an entry with 9.0.
EARLIER_RECORDING = pathlib.Path(__file__).parent.parent / "fixtures" / "recordings" / "alpha_past_range.mkv"


def test_a_recording_made_before_replays_with_its_base_calibration():
    src = MkvSource(str(EARLIER_RECORDING), replay_mode="every_frame")
    assert src.base_calibration.rectify_alpha == 1.5
    src.open()
    try:
        alphas = []
        while src.grab() is not None:
            alphas.append(src.active_calibration.rectify_alpha)
    finally:
        src.close()
    assert alphas == [1.5, 9.0, 9.0, 9.0]
    p = DepthPipeline(MkvSource(str(EARLIER_RECORDING), replay_mode="every_frame"), inference=FakeBackend())
    assert p.base_calibration.to_dict() == src.base_calibration.to_dict()
