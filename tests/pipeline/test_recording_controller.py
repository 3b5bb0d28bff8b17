"""RecordingController: its states, the two feeding roads, and real recordings from replays."""
import logging
import pathlib
import time

import pytest

from sources.replay_support import FRAME_US, camera_info, drain, jpeg_frames, record
from zavo_camera_sdk.pipeline import recording_controller as rc
from zavo_camera_sdk.pipeline.recording_controller import RecordingController
from zavo_camera_sdk.sources import MkvSource
from zavo_camera_sdk.sources.base import FrameSource
from zavo_camera_sdk.sources.types import CameraInfo, RawFrame

LOGGER = "zavo_camera_sdk.recording_controller"
PAYLOAD = {"serial_number": "S", "sku": "K", "model_name": "M", "base_calibration": {}}


def info(fps=15.0):
    return CameraInfo(os_id="x", camera_name="cam", camera_serial="SER", width=64, height=16, fps=fps,
                      is_live=False, clock_domain="linux_monotonic")


class PlainSource(FrameSource):
    """A source whose add_fanout is the base's no-op: the worker feeds its recordings."""
    is_live = False
    mode_slug = None
    fourcc = "mjpg"
    t0_monotonic_ns = 123


class FanoutSource(PlainSource):
    """A live source with a fan-out of its own."""
    is_live = True
    mode_slug = "64x16@15/MJPG/stereo"

    def __init__(self):
        super().__init__()
        self.callbacks = []

    def add_fanout(self, cb):
        self.callbacks.append(cb)

    def remove_fanout(self, cb):
        if cb in self.callbacks:
            self.callbacks.remove(cb)

    def push(self, raw):
        for cb in list(self.callbacks):
            cb(raw)


class FakeRecorder:
    instances = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.is_running = False
        self.is_paused = False
        self.fed = []
        self.calibrations = []
        self.fail_feed = False
        FakeRecorder.instances.append(self)

    def start(self):
        self.is_running = True

    def feed(self, raw):
        if self.fail_feed:
            raise ValueError("feed broke")
        self.fed.append(raw.pts_us)

    def write_calibration_update(self, calibration_dict, pts_us):
        self.calibrations.append((calibration_dict, pts_us))

    def pause(self):
        self.is_paused = True

    def resume(self):
        self.is_paused = False

    def status(self):
        return ("status", self.is_running, self.is_paused)

    def stop(self):
        if not self.is_running:
            raise RuntimeError("recorder not running")
        self.is_running = False
        return ("result", len(self.fed))


@pytest.fixture
def fake_recorder(monkeypatch):
    FakeRecorder.instances = []
    monkeypatch.setattr(rc, "MkvRecorder", FakeRecorder)
    return FakeRecorder


def controller(source, *, info_value=None, provider=None):
    calls = []

    def controls():
        calls.append(1)
        return {"exposure": 10.0}

    ctl = RecordingController(source=source, info_provider=lambda: info_value if info_value is not None else info(),
                              camera_controls_provider=provider or controls)
    return ctl, calls


def frame(i):
    return RawFrame(payload=b"x", pts_us=i * 1000, sequence=i + 1)


def test_constructor_takes_keywords_only():
    with pytest.raises(TypeError):
        RecordingController(PlainSource(), lambda: None, dict)
    with pytest.raises(TypeError):
        RecordingController(source=PlainSource(), info_provider=lambda: None)


def test_start_before_pipeline_start_builds_nothing(fake_recorder):
    src = FanoutSource()
    ctl = RecordingController(source=src, info_provider=lambda: None, camera_controls_provider=dict)
    with pytest.raises(RuntimeError, match=r"^pipeline.start\(\) must be called first$"):
        ctl.start("x.mkv", camera_info_payload=PAYLOAD)
    assert fake_recorder.instances == [] and src.callbacks == [] and not ctl.is_running


def test_recorder_keywords(fake_recorder, tmp_path):
    src = FanoutSource()
    ctl, calls = controller(src)
    ctl.start(tmp_path / "a.mkv", camera_info_payload=PAYLOAD)
    kw = fake_recorder.instances[0].kwargs
    assert kw["path"] == tmp_path / "a.mkv"  # the object as passed: the recorder reports it back
    assert (kw["width"], kw["height"], kw["clock_domain"], kw["camera_name"], kw["camera_serial"]) == (
        64, 16, "linux_monotonic", "cam", "SER")
    assert kw["camera_info_payload"] is PAYLOAD
    assert kw["camera_controls"] == {"exposure": 10.0} and calls == [1]
    assert kw["camera_controls_provider"] is ctl._camera_controls_provider
    assert (kw["capture_mode_slug"], kw["source_fourcc"], kw["fps_target"]) == ("64x16@15/MJPG/stereo", "MJPG", 15.0)
    src.t0_monotonic_ns = 777  # read when the writer asks, not at start
    assert kw["t0_monotonic_ns_provider"]() == 777
    ctl.stop()


@pytest.mark.parametrize("controls, provider_calls", [(None, 1), ({}, 1), ({"gain": 2.0}, 0)])
def test_camera_controls_argument(fake_recorder, controls, provider_calls):
    ctl, calls = controller(PlainSource())
    ctl.start("a.mkv", camera_controls=controls, camera_info_payload=PAYLOAD)
    assert len(calls) == provider_calls
    assert fake_recorder.instances[0].kwargs["camera_controls"] == (controls or {"exposure": 10.0})
    assert fake_recorder.instances[0].kwargs["capture_mode_slug"] == ""


@pytest.mark.parametrize("fps", [0.0, -1.0])
def test_no_positive_fps_keeps_the_recorder_default(fake_recorder, fps):
    ctl, _ = controller(PlainSource(), info_value=info(fps=fps))
    ctl.start("a.mkv", camera_info_payload=PAYLOAD)
    assert "fps_target" not in fake_recorder.instances[0].kwargs


def _enter(ctl, state):
    if state == "idle":
        return
    ctl.start("a.mkv", camera_info_payload=PAYLOAD)
    if state == "paused":
        ctl.pause()
    if state == "crashed":
        FakeRecorder.instances[-1].is_running = False  # the writer died


@pytest.mark.parametrize(
    "state, running, paused, status",
    [
        ("idle", False, False, None),
        ("recording", True, False, ("status", True, False)),
        ("paused", True, True, ("status", True, True)),
        ("crashed", False, False, ("status", False, False)),
    ],
)
def test_state_table(fake_recorder, state, running, paused, status):
    src = FanoutSource()
    ctl, _ = controller(src)
    _enter(ctl, state)
    assert (ctl.is_running, ctl.is_paused, ctl.status()) == (running, paused, status)
    if running:
        with pytest.raises(RuntimeError, match="^recording already in progress$"):
            ctl.start("b.mkv", camera_info_payload=PAYLOAD)
        assert len(fake_recorder.instances) == 1
        assert ctl.stop() == ("result", 0)
        assert (ctl.is_running, ctl.is_paused, ctl.status(), ctl._recorder) == (False, False, None, None)
        assert src.callbacks == []
    else:
        ctl.pause()
        ctl.resume()  # no effect, no error
        with pytest.raises(RuntimeError, match="^not recording$"):
            ctl.stop()


def test_writer_crash_then_new_start_registers_once(fake_recorder):
    src = FanoutSource()
    ctl, _ = controller(src)
    _enter(ctl, "crashed")
    assert len(src.callbacks) == 1  # left behind, ignores frames
    src.push(frame(0))
    ctl.start("b.mkv", camera_info_payload=PAYLOAD)
    assert len(src.callbacks) == 1
    src.push(frame(1))
    assert [r.fed for r in fake_recorder.instances] == [[], [1000]]


def test_fanout_source_is_fed_by_the_pump_only(fake_recorder):
    src = FanoutSource()
    ctl, _ = controller(src)
    ctl.start("a.mkv", camera_info_payload=PAYLOAD)
    for i in range(3):
        src.push(frame(i))
        ctl.feed_worker_rate(frame(i))
    ctl.pause()
    src.push(frame(3))
    ctl.write_calibration_update({"k": 1}, 2500)  # written while paused
    ctl.resume()
    src.push(frame(4))
    rec = fake_recorder.instances[0]
    assert rec.fed == [0, 1000, 2000, 4000]
    assert rec.calibrations == [({"k": 1}, 2500)]


def test_plain_source_is_fed_by_the_worker(fake_recorder):
    src = PlainSource()
    ctl, _ = controller(src)
    assert not ctl._source_fans_out
    ctl.start("a.mkv", camera_info_payload=PAYLOAD)
    ctl.feed_worker_rate(frame(0))
    ctl._on_pump_frame(frame(1))  # a fan-out call would feed too; this source never makes one
    ctl.pause()
    ctl.feed_worker_rate(frame(2))
    assert fake_recorder.instances[0].fed == [0, 1000]
    ctl.stop()
    ctl.feed_worker_rate(frame(3))
    ctl.write_calibration_update({"k": 1}, 1)
    assert fake_recorder.instances[0].fed == [0, 1000] and fake_recorder.instances[0].calibrations == []


def test_feed_errors_are_logged_and_swallowed(fake_recorder, caplog):
    src = FanoutSource()
    ctl, _ = controller(src)
    ctl.start("a.mkv", camera_info_payload=PAYLOAD)
    fake_recorder.instances[0].fail_feed = True
    caplog.set_level(logging.ERROR, logger=LOGGER)
    src.push(frame(0))
    src.push(frame(1))
    ctl.write_calibration_update({"bad": object()}, 5)
    msgs = [(r.name, r.getMessage()) for r in caplog.records]
    assert msgs == [(LOGGER, "recorder feed raised (non-fatal)")] * 2 + [
        (LOGGER, "calibration history write failed (non-fatal)")]
    assert "feed broke" in caplog.records[0].exc_text or "feed broke" in caplog.text

    plain_ctl, _ = controller(PlainSource())
    plain_ctl.start("b.mkv", camera_info_payload=PAYLOAD)
    fake_recorder.instances[-1].fail_feed = True
    caplog.clear()
    plain_ctl.feed_worker_rate(frame(0))
    assert [r.getMessage() for r in caplog.records] == ["recorder feed failed (non-fatal)"]


# ---- real recordings, replayed and recorded again


def _read_back(path):
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    try:
        return drain(src)
    finally:
        src.close()


def test_every_frame_replay_recorded_by_the_worker(tmp_path):
    payloads = jpeg_frames(12)
    original = record(tmp_path / "in.mkv", payloads, fps_target=15.0)
    src = MkvSource(str(original), replay_mode="every_frame")
    opened = src.open()
    ctl = RecordingController(source=src, info_provider=lambda: opened, camera_controls_provider=dict)
    assert not ctl._source_fans_out
    ctl.start(tmp_path / "out.mkv", camera_info_payload=camera_info())
    for raw in drain(src):
        ctl.feed_worker_rate(raw)
    result = ctl.stop()
    src.close()
    assert result.error is None and result.frames == 12
    frames = _read_back(tmp_path / "out.mkv")
    assert [f.payload for f in frames] == list(payloads)
    again = MkvSource(str(tmp_path / "out.mkv"), replay_mode="every_frame")
    assert again.open().fps == 15.0
    again.close()


def test_realtime_replay_recorded_from_the_fanout(tmp_path):
    payloads = jpeg_frames(15)
    original = record(tmp_path / "in.mkv", payloads)
    probe = MkvSource(str(original), replay_mode="every_frame")
    opened = probe.open()
    probe.close()
    src = MkvSource(str(original), replay_mode="realtime")
    ctl = RecordingController(source=src, info_provider=lambda: opened, camera_controls_provider=dict)
    assert ctl._source_fans_out
    ctl.start(tmp_path / "out.mkv", camera_info_payload=camera_info())  # registered before the pump runs
    src.open()
    deadline = time.monotonic() + 30
    while ctl.status().frames_written < len(payloads) and time.monotonic() < deadline:
        raw = src.grab(timeout=0.05)
        if raw is not None:
            ctl.feed_worker_rate(raw)  # the worker's road stays shut for a realtime replay
    result = ctl.stop()
    src.close()
    assert result.error is None and result.frames == len(payloads)
    assert [f.payload for f in _read_back(tmp_path / "out.mkv")] == list(payloads)
    assert pathlib.Path(result.path) == tmp_path / "out.mkv"


def test_source_without_is_live_or_mode_slug(fake_recorder):
    class Bare(FrameSource):
        t0_monotonic_ns = 1

    ctl, _ = controller(Bare())
    assert not ctl._source_fans_out
    ctl.start("a.mkv", camera_info_payload=PAYLOAD)
    assert fake_recorder.instances[0].kwargs["capture_mode_slug"] == ""
    ctl.feed_worker_rate(frame(0))
    assert fake_recorder.instances[0].fed == [0]
