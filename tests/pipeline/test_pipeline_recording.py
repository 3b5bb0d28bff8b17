"""DepthPipeline: recordings of replays (every frame exactly once, calibration patches on the track),
the camera-info payload, and camera-control calls."""
import json
import types

import numpy as np
import pytest

from pipeline_support import FakeBackend, FakeSource, drain, plane_recording, wait_until
from recorder_support import probe, subtitle_texts
from sources.replay_support import SKU, camera_info, jpeg_frames, record
from zavo_camera_sdk.cameras.camera_spec import spec_by_sku
from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import MkvSource


def read_back(path):
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    frames = []
    try:
        while (raw := src.grab()) is not None:
            frames.append(raw)
    finally:
        src.close()
    return frames


def calibration_track(path):
    streams = probe(path)["streams"]
    index = next(s["index"] for s in streams if s.get("tags", {}).get("title") == "calibration")
    return [(pts, json.loads(text)) for pts, text in subtitle_texts(path, index)]


def park(p):
    """Pauses the replay and waits until the worker has handled everything it grabbed before: a seek on a
    paused replay lets exactly one frame through, and the worker takes it only after the command."""
    p.pause()
    p.seek(relative_us=0)
    assert wait_until(lambda: p._frame_number == 1)


@pytest.mark.parametrize("mode", ["every_frame", "realtime"])
def test_replay_recorded_once_per_frame_with_calibration_patch(tmp_path, mode):
    payloads = jpeg_frames(10)
    original = record(tmp_path / "in.mkv", payloads, first_pts_us=0, fps_target=15.0,
                      camera_controls={"gain": 1.0})
    p = DepthPipeline(MkvSource(str(original), replay_mode=mode), inference=FakeBackend())
    p.start()
    try:
        park(p)
        p.start_recording(tmp_path / "out.mkv")
        assert p.recording_status.is_recording
        p.seek(relative_us=0)  # frame 0 again, now recorded
        assert wait_until(lambda: p._frame_number == 1)  # taken before the step moves the replay on
        p.step_replay()        # frame 1
        assert wait_until(lambda: p._last_pts_us > 0)
        step_pts = p._last_pts_us
        p.update_calibration({"rectify_alpha": 0.3})
        p.resume()
        assert wait_until(lambda: p.recording_status.frames_written == len(payloads), timeout=30)
        result = p.stop_recording()
    finally:
        p.stop()
    assert result.error is None and result.frames == len(payloads)
    assert p.recording_status is None
    frames = read_back(tmp_path / "out.mkv")
    assert [f.payload for f in frames] == list(payloads)
    assert MkvSource(str(tmp_path / "out.mkv"), replay_mode="every_frame").open().fps == 15.0
    entries = calibration_track(tmp_path / "out.mkv")
    assert [(pts, cal["rectify_alpha"]) for pts, cal in entries] == [(step_pts // 1000, 0.3)]  # ms on the track
    assert entries[0][1]["polymorphic_name"] == "LENSMODEL_OPENCV8"  # the full dict, not the patch
    # The replay's embedded camera info is copied unchanged, whatever the pipeline did to its calibration.
    assert json.loads(json.dumps(camera_info())) == MkvSource(str(tmp_path / "out.mkv"))._embedded_camera_info


def test_recording_calls_before_start_and_when_idle():
    p = DepthPipeline(FakeSource(), inference=FakeBackend())
    assert p.recording_status is None
    assert p.pause_recording() is None and p.resume_recording() is None
    with pytest.raises(RuntimeError, match=r"^pipeline.start\(\) must be called first$"):
        p.start_recording("never.mkv")
    with pytest.raises(RuntimeError, match="^not recording$"):
        p.stop_recording()


class AnchoredSource(FakeSource):
    t0_monotonic_ns = 1


def test_a_recording_is_refused_once_the_pipeline_stopped(tmp_path):
    p = DepthPipeline(AnchoredSource(), inference=FakeBackend())
    p.start()
    p.stop()
    with pytest.raises(RuntimeError, match=r"not running .* call start\(\) first"):
        p.start_recording(tmp_path / "late.mkv")
    assert p.recording_status is None and not (tmp_path / "late.mkv").exists()
    p.start()                                   # running again: recordings are taken as before
    try:
        p.start_recording(tmp_path / "again.mkv")
        assert wait_until(lambda: p.recording_status.frames_written >= 1)
        assert p.stop_recording().error is None
    finally:
        p.stop()


def test_pipeline_stop_finalizes_a_running_recording(tmp_path):
    p = DepthPipeline(AnchoredSource(), inference=FakeBackend())
    p.start()
    p.start_recording(tmp_path / "fake.mkv")
    assert wait_until(lambda: p.recording_status.frames_written >= 3)
    p.stop()
    assert not p._recording.is_running and p.recording_status is None
    written = read_back(tmp_path / "fake.mkv")
    assert len(written) >= 3 and written[0].payload.isdigit()  # the worker fed the source's own payloads


def test_stop_recording_after_a_writer_crash_returns_its_error(tmp_path):
    p = DepthPipeline(AnchoredSource(), inference=FakeBackend())
    p.start()
    try:
        assert p.start_recording("/proc/x.mkv") is None
        assert wait_until(lambda: not p._recording.is_running)
        crash = p.recording_status.error
        assert crash.startswith("OSError: ")
        # Frames the pipeline takes after the crash are still fed, and counted as dropped.
        assert wait_until(lambda: p.recording_status.dropped >= 3)
        result = p.stop_recording()
        assert (str(result.path), result.frames, result.error) == ("/proc/x.mkv", 0, crash)
        assert result.dropped >= 3
        assert p.recording_status is None
        with pytest.raises(RuntimeError, match="^not recording$"):
            p.stop_recording()
        p.start_recording(tmp_path / "next.mkv")  # the next recording starts cleanly
        assert wait_until(lambda: p.recording_status.frames_written >= 1)
        assert p.stop_recording().error is None
    finally:
        p.stop()


def test_synthesized_payload_for_a_plain_source():
    source = FakeSource()
    p = DepthPipeline(source, inference=FakeBackend())
    before = p._derive_camera_info_payload()
    assert list(before) == ["serial_number", "sku", "model_name", "base_calibration"]
    assert (before["serial_number"], before["sku"], before["model_name"]) == ("", "", "")
    p.set_pipeline_control("replay_calibration_mode", "none")  # no adoption racing the change below
    p.start()
    try:
        p.set_calibration_control("rectify_alpha", 0.4)
        after = p._derive_camera_info_payload()
        active = p.active_calibration.to_dict()
    finally:
        p.stop()
    assert (after["serial_number"], after["sku"], after["model_name"]) == ("F-1", None, "fake")
    assert after["base_calibration"] == active
    assert after["base_calibration"]["rectify_alpha"] == 0.4


def test_bound_identity_wins():
    source = FakeSource()
    source.camera_info = types.SimpleNamespace(to_dict=lambda: {"serial_number": "U-9"})
    source._embedded_camera_info = {"serial_number": "other"}
    assert DepthPipeline(source, inference=FakeBackend())._derive_camera_info_payload() == {"serial_number": "U-9"}


class Handle:
    """A camera-control handle: reads of `broken` raise, `absent` reads None."""

    def __init__(self):
        self.values = {"gain": 2, "exposure": 100.0}
        self.writes = []

    def get(self, name):
        if name == "broken":
            raise OSError(5, "I/O error")
        return self.values.get(name)

    def set(self, name, value):
        self.writes.append((name, value))
        return name in self.values


class ControlledSource(FakeSource):
    def __init__(self):
        super().__init__(live=True)
        self.handle = Handle()

    @property
    def camera_controls(self):
        return self.handle

    def list_camera_controls(self):
        return [types.SimpleNamespace(name=n, current_value=99.0) for n in ("gain", "broken", "absent", "exposure")]


def test_camera_controls_on_a_source_with_a_handle(caplog):
    source = ControlledSource()
    p = DepthPipeline(source, inference=FakeBackend())
    caplog.set_level("DEBUG", logger="zavo_camera_sdk.pipeline")
    snapshot = p._snapshot_camera_controls()
    assert snapshot == {"gain": 2.0, "exposure": 100.0} and list(snapshot) == ["gain", "exposure"]
    assert "camera-control read 'broken' raised during snapshot" in caplog.text
    with pytest.raises(OSError):
        p.get_camera_control("broken")  # the handle's own error
    assert p.get_camera_control("absent") is None  # the handle's None, not the listed value
    assert p.set_camera_control("gain", "12.5") is True and source.handle.writes == [("gain", 12.5)]
    assert p.set_camera_control("zoom", 1) is False
    with pytest.raises(ValueError):
        p.set_camera_control("gain", "loud")


def test_camera_controls_on_a_replay(tmp_path):
    first = spec_by_sku(SKU).platform_controls[0].name
    path = record(tmp_path / "r.mkv", jpeg_frames(3), camera_controls={first: 5})
    p = DepthPipeline(MkvSource(str(path), replay_mode="every_frame"), inference=FakeBackend())
    p.start()
    try:
        assert p._snapshot_camera_controls() == {}
        assert p.set_camera_control(first, "not a number") is False
        assert p.get_camera_control(first) == 5.0
        assert p.get_camera_control("no-such-control") is None
        assert [c.name for c in p.list_camera_controls()][0] == first
    finally:
        p.stop()


def test_replayed_plane_recorded_again_replays_identically(tmp_path):
    true_depth = plane_recording(tmp_path / "plane.mkv", frames=6, disparity=16)
    slug = SgbmInference.variants()[0].slug
    p = DepthPipeline(MkvSource(str(tmp_path / "plane.mkv"), replay_mode="every_frame"), inference=("sgbm", slug),
                      max_output_queue=0)
    p.start()
    try:
        park(p)
        p.start_recording(tmp_path / "again.mkv")
        p.seek(relative_us=0)
        p.resume()
        packets = drain(p, 6, timeout=60)  # the parked frame's packet went with the second seek
        assert wait_until(lambda: p.recording_status.frames_written == 6, timeout=30)
        result = p.stop_recording()
    finally:
        p.stop()
    assert result.error is None and result.frames == 6
    assert [pk.frame_number for pk in packets] == list(range(6))
    for packet in packets:
        h, w = packet.depth.shape
        centre = packet.depth[h // 4:3 * h // 4, w // 3:2 * w // 3]
        valid = centre[centre > 0]
        assert valid.size > 0.8 * centre.size
        assert abs(float(np.median(valid)) - true_depth) <= 0.02 * true_depth
    original, again = read_back(tmp_path / "plane.mkv"), read_back(tmp_path / "again.mkv")
    assert len(again) == len(original) == 6
    assert [f.payload for f in again] == [f.payload for f in original]
    assert [f.pts_us for f in again] == [f.pts_us for f in original]
