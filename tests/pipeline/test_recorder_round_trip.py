"""What the recorder accepts, a replay reads back equal; what a replay could not read back, the
recorder refuses at the call, naming the argument."""
import math

import pytest

from pipeline.recorder_support import CAMERA_INFO, FRAME_US, cal, frame, jpeg, make_recorder
from zavo_camera_sdk.sources.mkv_source import MkvSource

MAX_OFFSET_US = (2**63 - 1) // 1000 // 1000 * 1000  # the farthest a frame may lie from the first one


def replay(path):
    """The replay source, opened for every frame, and the frames it gives."""
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    frames = []
    while (raw := src.grab(0.5)) is not None:
        frames.append((raw.pts_us, raw.payload))
    return src, frames


def record(path, frames=(frame(jpeg(0), 0),), calls=(), **overrides):
    rec = make_recorder(path, **overrides)
    rec.start()
    for f in frames:
        rec.feed(f)
    for call in calls:
        call(rec)
    result = rec.stop()
    assert result.error is None
    return result


HEADER_FIELDS = {
    "camera_name": ("Zavo Orlin", lambda s: s._camera_name),
    "camera_serial": ("SN-\u00e9-0042", lambda s: s._camera_serial),
    "clock_domain": ("replay_clock", lambda s: s.clock_domain),
    "capture_mode_slug": ("160x90@7.5/MJPG/stereo", lambda s: s.mode_slug),
    "fps_target": (29.97, lambda s: s._fps_target),
}


@pytest.mark.parametrize("field, value", [(f, v) for f, (v, _) in HEADER_FIELDS.items()] + [
    ("camera_name", ""), ("fps_target", 7.5), ("fps_target", 1e-3), ("capture_mode_slug", "160x90@30/YUYV"),
])
def test_accepted_header_fields_read_back_equal(tmp_path, field, value):
    path = tmp_path / "h.mkv"
    record(path, **{field: value})
    src, frames = replay(path)
    try:
        assert len(frames) == 1
        assert HEADER_FIELDS[field][1](src) == (value or None if field == "capture_mode_slug" else value)
    finally:
        src.close()


@pytest.mark.parametrize("field, value, error, text", [
    *[(f, bad, TypeError, f"MkvRecorder.{f} must be a str, not '{type(bad).__name__}'")
      for f in ("camera_name", "camera_serial", "clock_domain") for bad in (None, 5, {"a": 1})],
    ("capture_mode_slug", {"a": 1}, TypeError, "MkvRecorder.capture_mode_slug must be a str, not 'dict'"),
    *[(f, "a\0b", ValueError, f"MkvRecorder.{f} must not contain a NUL character")
      for f in ("camera_name", "camera_serial", "clock_domain")],
    *[("capture_mode_slug", bad, ValueError, "MkvRecorder.capture_mode_slug " + repr(bad) + " is not a capture-mode slug")
      for bad in ("stereo", "160x90@30/MJPG/Stereo/x", "160x90/MJPG", "160x90@fast/MJPG")],
    *[("fps_target", bad, ValueError, "MkvRecorder.fps_target must be a finite number above 0")
      for bad in (math.nan, -math.inf, math.inf, 0, -5.0)],
    ("fps_target", "30", TypeError, "MkvRecorder.fps_target must be a number, not 'str'"),
    *[("jpeg_quality", bad, ValueError, f"MkvRecorder.jpeg_quality must be from 1 to 100; got {bad}")
      for bad in (-5, 0, 101, 500)],
    ("camera_controls", {"exposure": "high"}, ValueError,
     "MkvRecorder.camera_controls cannot be recorded: control 'exposure' has a str value"),
    ("camera_controls", {"gain": None}, ValueError,
     "MkvRecorder.camera_controls cannot be recorded: control 'gain' has a None value"),
])
def test_refused_header_fields_are_refused_at_the_call(tmp_path, field, value, error, text):
    with pytest.raises(error) as err:
        make_recorder(tmp_path / "h.mkv", **{field: value})
    assert str(err.value).startswith(text)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("quality", [1, 100])
def test_jpeg_quality_at_its_limits_records(tmp_path, quality):
    path = tmp_path / "q.mkv"
    yuyv = bytes(range(256)) * (320 * 90 * 2 // 256)
    record(path, frames=[frame(yuyv, 0)], source_fourcc="YUYV", capture_mode_slug="160x90@30/MJPG/stereo",
           jpeg_quality=quality)
    src, frames = replay(path)
    src.close()
    assert len(frames) == 1 and frames[0][1][:2] == b"\xff\xd8"


def test_frames_read_back_equal_and_one_out_of_range_costs_only_itself(tmp_path):
    path = tmp_path / "f.mkv"
    stamps = [5_000, 5_000 + FRAME_US, 2**63 - 1, 5_000 + MAX_OFFSET_US + 1, 5_000 + 2 * FRAME_US,
              5_000 + MAX_OFFSET_US]
    feeds = [frame(jpeg(i), t) for i, t in enumerate(stamps)]
    rec = make_recorder(path)
    rec.start()
    for f in feeds:
        rec.feed(f)
    result = rec.stop()
    assert (result.frames, result.dropped, result.error) == (4, 2, None)
    src, frames = replay(path)
    src.close()
    # Offsets from the first frame, in whole milliseconds.
    assert frames == [(0, jpeg(0)), (33_000, jpeg(1)), (67_000, jpeg(4)), (MAX_OFFSET_US, jpeg(5))]


def test_tracks_read_back_equal(tmp_path):
    path = tmp_path / "t.mkv"
    seed = {"exposure": 100.0, "gain": 2, "auto_exposure": True}
    record(path, frames=[frame(jpeg(i), i * FRAME_US) for i in range(3)],
           calls=[lambda r: r.write_calibration_update(cal(0.25), FRAME_US)],
           camera_controls=seed, camera_controls_provider=lambda: {"exposure": 50.5})
    src, frames = replay(path)
    try:
        assert [payload for _, payload in frames] == [jpeg(i) for i in range(3)]
        assert [state for _, state in src._camera_state_history] == [seed, {"exposure": 50.5}]
        assert [entry for _, entry in src._cal_history] == [cal(0.25)]
        assert src._embedded_camera_info == CAMERA_INFO
    finally:
        src.close()


@pytest.mark.parametrize("value, error, text", [
    *[(bad, TypeError, f"MkvRecorder.write_calibration_update: calibration_dict must be a dict; got {name}")
      for bad, name in [(None, "NoneType"), (True, "bool"), ("cal", "str"), (3, "int"), (math.nan, "float"),
                        ([1], "list")]],
    *[(bad, ValueError, "MkvRecorder.write_calibration_update: calibration_dict is not a calibration a replay can "
                        "load")
      for bad in ({}, {"rectify_alpha": 0.5}, {"polymorphic_name": "LENSMODEL_OPENCV8"})],
])
def test_calibration_entries_a_replay_cannot_load_are_refused(tmp_path, value, error, text):
    path = tmp_path / "bad_cal.mkv"
    rec = make_recorder(path)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    with pytest.raises(error) as err:
        rec.write_calibration_update(value, FRAME_US)
    assert str(err.value).startswith(text)
    rec.feed(frame(jpeg(1), 2 * FRAME_US))
    rec.stop()
    src, frames = replay(path)
    try:
        assert len(frames) == 2 and src._cal_history == []
    finally:
        src.close()


def test_a_camera_state_the_replay_cannot_read_is_not_written(tmp_path, caplog):
    path = tmp_path / "state.mkv"
    record(path, camera_controls_provider=lambda: {"exposure": "high"})
    src, frames = replay(path)
    try:
        assert len(frames) == 1 and src._camera_state_history == []
    finally:
        src.close()
    assert any("camera_controls_provider returned a snapshot the recording cannot hold (control 'exposure' has a "
               "str value" in r.getMessage() for r in caplog.records)
