"""MkvRecorder's interface: construction checks, lifecycle, queue, pause, status, stop and crashes."""
import logging
import threading
import time

import numpy as np
import pytest

from pipeline.pipeline_support import wait_until
from pipeline.recorder_support import FRAME_US, cal, frame, jpeg, make_recorder, probe, packets
from zavo_camera_sdk.pipeline import recorder as recorder_mod
from zavo_camera_sdk.pipeline.recorder import MkvRecorder
from zavo_camera_sdk.pipeline.types import RecordingResult, RecordingStatus

LOGGER = "zavo_camera_sdk.recorder"


class GateProvider:
    """A camera-controls provider that holds the writer until released."""

    def __init__(self, result=None):
        self.entered = threading.Event()
        self.release = threading.Event()
        self.calls = 0
        self.result = result

    def __call__(self):
        self.calls += 1
        self.entered.set()
        self.release.wait(10)
        return self.result


def steps(caplog, step):
    return [r for r in caplog.records if r.name == LOGGER and r.getMessage().startswith(f"step={step}")]


@pytest.mark.parametrize("overrides, message", [
    ({"camera_info_payload": [1, 2]}, "MkvRecorder.camera_info_payload must be a dict; got list"),
    ({"camera_info_payload": [1], "t0_monotonic_ns_provider": 5},
     "MkvRecorder.camera_info_payload must be a dict; got list"),
    ({"t0_monotonic_ns_provider": None}, "MkvRecorder.t0_monotonic_ns_provider must be callable"),
    ({"camera_controls_provider": "x"}, "MkvRecorder.camera_controls_provider must be callable"),
    ({"t0_monotonic_ns_provider": 1, "camera_controls_provider": 2},
     "MkvRecorder.t0_monotonic_ns_provider must be callable"),
])
def test_constructor_type_errors_in_order(tmp_path, overrides, message):
    with pytest.raises(TypeError) as err:
        make_recorder(tmp_path / "x.mkv", **overrides)
    assert str(err.value) == message


def test_dict_subclass_payload_and_conversions(tmp_path):
    class Payload(dict):
        pass

    rec = make_recorder(tmp_path / "x.mkv", camera_info_payload=Payload(a=1), width=np.int64(64), height=48.0,
                        fps_target=15, source_fourcc="yuyv", jpeg_quality=np.int32(75), capture_mode_slug=None)
    assert (rec._width, rec._height, rec._fps_target, rec._jpeg_quality) == (64, 48, 15.0, 75)
    assert rec._source_fourcc == "YUYV"
    assert rec._capture_mode_slug == ""
    assert rec._transcode_yuyv_to_mjpeg is False
    assert not (tmp_path / "x.mkv").exists()  # the constructor opens nothing


def test_positional_arguments_match_keywords(tmp_path):
    t0, ctl = (lambda: 1), (lambda: {})
    values = [str(tmp_path / "p.mkv"), 64, 48, "linux_monotonic", {"a": 1}, t0, ctl, "32x48@30/MJPG/stereo",
              {"gain": 1.0}, "Cam", "SN", 12.5, 8, "mjpg", 80]
    names = ["path", "width", "height", "clock_domain", "camera_info_payload", "t0_monotonic_ns_provider",
             "camera_controls_provider", "capture_mode_slug", "camera_controls", "camera_name", "camera_serial",
             "fps_target", "max_queue", "source_fourcc", "jpeg_quality"]
    a = MkvRecorder(*values)
    b = MkvRecorder(**dict(zip(names, values)))
    for attr in ("_path", "_width", "_height", "_clock_domain", "_camera_info_payload", "_t0_provider",
                 "_camera_controls_provider", "_capture_mode_slug", "_camera_controls", "_camera_name",
                 "_camera_serial", "_fps_target", "_source_fourcc", "_jpeg_quality"):
        assert getattr(a, attr) == getattr(b, attr), attr


@pytest.mark.parametrize("fourcc, slug, transcode", [
    ("YUYV", "1280x720@30/MJPG/stereo", True),
    ("yuyv", "1280x720@30/mjpg", True),
    ("YUYV", "1280x720@30/YUYV/stereo", False),
    ("YUYV", "", False),
    ("YUYV", None, False),
    ("MJPG", "1280x720@30/MJPG/stereo", False),
])
def test_transcode_decision(tmp_path, fourcc, slug, transcode):
    rec = make_recorder(tmp_path / "x.mkv", source_fourcc=fourcc, capture_mode_slug=slug)
    assert rec._transcode_yuyv_to_mjpeg is transcode


def test_layout_constants_and_metadata_event_record():
    assert (recorder_mod._TIME_BASE, recorder_mod._RECORDING_SCHEMA_VERSION) == (1000000, 3)
    assert (recorder_mod._CAL_TRACK_TITLE, recorder_mod._STATE_TRACK_TITLE) == ("calibration", "camera_state")
    assert recorder_mod._LOGGER is logging.getLogger(LOGGER)
    import dataclasses

    event = recorder_mod._MetadataEvent(pts_us=5, payload=b"{}", track="calibration")
    assert [f.name for f in dataclasses.fields(event)] == ["pts_us", "payload", "track"]
    with pytest.raises(TypeError):
        recorder_mod._MetadataEvent(pts_us=5, payload=b"{}")


def test_never_started_recorder(tmp_path):
    path = tmp_path / "never.mkv"
    rec = make_recorder(path)
    assert rec.is_running is False
    with pytest.raises(RuntimeError, match=r"^recorder not started: the frame would be lost; call start\(\) first$"):
        rec.feed(frame(jpeg(), 0))
    rec.write_calibration_update(cal(), 0)
    status = rec.status()
    assert isinstance(status, RecordingStatus)
    assert (status.is_recording, status.path, status.frames_written, status.bytes_written, status.dropped,
            status.duration_s, status.is_paused, status.error) == (False, str(path), 0, 0, 0, 0.0, False, None)
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()
    rec.pause()  # works in every state
    assert rec.is_paused and rec.status().is_paused


def test_lifecycle_thread_logs_and_result(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    path = tmp_path / "deep" / "er" / "rec.mkv"
    rec = make_recorder(path)
    rec.start()
    writers = [t for t in threading.enumerate() if t.name == "zavo-mkv-writer"]
    assert len(writers) == 1 and writers[0].daemon and writers[0].is_alive()
    assert rec._thread is writers[0]
    assert path.parent.is_dir()
    with pytest.raises(RuntimeError, match="^recorder already running$"):
        rec.start()
    assert len([t for t in threading.enumerate() if t.name == "zavo-mkv-writer"]) == 1
    rec.feed(frame(jpeg(0), 5_000_000))
    result = rec.stop()
    assert isinstance(result, RecordingResult)
    assert (result.path, result.frames, result.dropped, result.error) == (str(path), 1, 0, None)
    assert result.bytes == len(jpeg(0)) and result.duration_s == 0.0
    assert not writers[0].is_alive() and rec._thread is None
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()
    rec.feed(frame(jpeg(1), 5_100_000))  # after stop: nothing
    assert rec.status().frames_written == 1
    with pytest.raises(RuntimeError, match="^recorder already used"):  # one recording per recorder
        rec.start()

    (start,) = steps(caplog, "recording-start")
    assert start.getMessage() == f"step=recording-start path={path} fourcc=MJPG size=320x90"
    (saved,) = steps(caplog, "recording-saved")
    assert saved.getMessage() == f"step=recording-saved path={path} frames=1 bytes={len(jpeg(0))} duration_s=0.0 dropped=0"
    assert saved.threadName != "zavo-mkv-writer"


def test_duration_unrounded_in_result_rounded_in_log(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    rec = make_recorder(tmp_path / "d.mkv")
    rec.start()
    for i in range(5):
        rec.feed(frame(jpeg(i), i * FRAME_US))
    result = rec.stop()
    assert result.duration_s == pytest.approx(4 * FRAME_US / 1e6)
    assert result.duration_s != round(result.duration_s, 1)
    assert "duration_s=0.1 " in steps(caplog, "recording-saved")[0].getMessage()


def test_full_queue_drops_frames_and_calibration_events(tmp_path):
    gate = GateProvider()
    path = tmp_path / "full.mkv"
    rec = make_recorder(path, max_queue=2, camera_controls_provider=gate)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    assert gate.entered.wait(5)  # the writer is held after its first frame
    for i in range(1, 6):
        rec.feed(frame(jpeg(i), i * FRAME_US))
    assert rec.status().dropped == 3
    rec.write_calibration_update(cal(), FRAME_US)  # lost to the full queue as well
    assert rec.status().dropped == 3 and rec._metadata_dropped == 1
    gate.release.set()
    result = rec.stop()
    assert (result.frames, result.dropped) == (3, 3)
    assert [int(p["pts"]) for p in packets(probe(path), 0)] == [0, 33, 67]


def test_unbounded_queue_never_drops(tmp_path):
    gate = GateProvider()
    rec = make_recorder(tmp_path / "unbounded.mkv", max_queue=0, camera_controls_provider=gate)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    assert gate.entered.wait(5)
    for i in range(1, 201):
        rec.feed(frame(jpeg(0), i * FRAME_US))
    gate.release.set()
    result = rec.stop()
    assert (result.frames, result.dropped) == (201, 0)


def test_pause_keeps_writing_what_is_fed(tmp_path):
    path = tmp_path / "paused.mkv"
    rec = make_recorder(path)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    rec.pause()
    assert rec.is_paused and rec.status().is_paused
    rec.feed(frame(jpeg(1), FRAME_US))
    rec.resume()
    assert not rec.is_paused
    rec.feed(frame(jpeg(2), 3_000_000))  # resumed frames keep their source time
    result = rec.stop()
    assert result.frames == 3
    assert [int(p["pts"]) for p in packets(probe(path), 0)] == [0, 33, 3000]


def test_status_while_running(tmp_path):
    rec = make_recorder(tmp_path / "s.mkv")
    rec.start()
    rec.feed(frame(jpeg(0), 100_000))
    rec.feed(frame(jpeg(1), 100_000 + 2 * FRAME_US))
    assert wait_until(lambda: rec.status().frames_written == 2)
    status = rec.status()
    assert status.is_recording and status.error is None
    assert status.bytes_written == len(jpeg(0)) + len(jpeg(1))
    assert status.duration_s == pytest.approx(2 * FRAME_US / 1e6)
    assert rec._first_pts_us == 100_000
    assert rec._t0_monotonic_ns == 1_000 + 1000 * 100_000
    rec.stop()


def test_calibration_update_that_json_cannot_encode_raises_and_queues_nothing(tmp_path):
    path = tmp_path / "cal.mkv"
    rec = make_recorder(path)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    with pytest.raises(TypeError):
        rec.write_calibration_update({"bad": object()}, 10)
    with pytest.raises(TypeError, match="pts_us must be an integer, not str"):
        rec.write_calibration_update(cal(), "10")  # text is no number
    rec.stop()
    assert packets(probe(path), 1) == []


@pytest.mark.parametrize("bad, name", [(None, "NoneType"), (42, "int"), ("frame", "str")])
def test_feed_rejects_objects_that_are_not_frames(tmp_path, bad, name):
    rec = make_recorder(tmp_path / "f.mkv")
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    with pytest.raises(TypeError, match=f"^MkvRecorder.feed expects a RawFrame; got {name}$"):
        rec.feed(bad)
    rec.feed(frame(jpeg(1), FRAME_US))  # the writer goes on: nothing bad reached its queue
    assert rec.is_running
    result = rec.stop()
    assert (result.frames, result.error) == (2, None)


@pytest.mark.parametrize("overrides, error", [
    ({"source_fourcc": "h264"},
     "ValueError: unsupported source_fourcc 'H264'; supported: 'MJPG', 'YUYV'"),
    ({"t0_monotonic_ns_provider": lambda: None},
     "RuntimeError: t0_monotonic_ns_provider returned None at first-frame time — source's monotonic anchor is "
     "not yet established"),
    ({"t0_monotonic_ns_provider": lambda: 1 / 0}, "ZeroDivisionError: division by zero"),
])
def test_writer_crash_is_reported_not_raised(tmp_path, caplog, overrides, error):
    path = tmp_path / "crash.mkv"
    path.write_bytes(b"an older recording")
    rec = make_recorder(path, **overrides)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    assert wait_until(lambda: not rec.is_running)
    # The writer ends once it has cleaned up after the crash.
    assert wait_until(lambda: not any(t.name == "zavo-mkv-writer" for t in threading.enumerate()))
    status = rec.status()
    assert (status.error, status.frames_written, status.is_recording) == (error, 0, False)
    assert rec._error == error
    # Nothing written: the file that was at the path stays, and no partial file is left beside it.
    assert path.read_bytes() == b"an older recording" and list(tmp_path.iterdir()) == [path]
    assert status.dropped == 1  # the frame fed, whether the writer took it or the crash came first
    for k in range(1, 6):
        rec.feed(frame(jpeg(k), k * FRAME_US))
    assert rec.status().dropped == 6  # every frame fed after the crash is counted
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()
    crashed = [r for r in caplog.records if r.getMessage() == "recorder writer crashed"]
    assert crashed and crashed[0].levelno == logging.ERROR and crashed[0].exc_text
    assert wait_until(lambda: not any(t.name == "zavo-mkv-writer" for t in threading.enumerate()))


def test_folder_that_cannot_be_created_raises_at_start(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    rec = make_recorder(blocker / "sub" / "rec.mkv")
    with pytest.raises(OSError):
        rec.start()
    assert rec.is_running is False and rec.status().error is None


def test_file_that_cannot_be_opened_is_a_writer_crash():
    rec = make_recorder("/proc/zavo-recording.mkv")
    rec.start()
    assert wait_until(lambda: not rec.is_running)
    assert rec.status().error.startswith("OSError: ")
    assert "/proc/zavo-recording.mkv" in rec.status().error
    rec.feed(frame(jpeg(0), 0))
    assert rec.status().dropped == 1
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()


def test_crash_during_stop_is_in_the_result(tmp_path, caplog, monkeypatch):
    monkeypatch.setattr(recorder_mod, "_CAMERA_STATE_PERIOD_S", 0.0)
    calls = []
    held = threading.Event()
    go = threading.Event()

    def provider():
        calls.append(1)
        if len(calls) == 1:
            held.set()
            go.wait(10)
            return {}
        raise SystemExit("bye")  # an interrupt-type exception ends the writer

    path = tmp_path / "stopcrash.mkv"
    rec = make_recorder(path, camera_controls_provider=provider)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    assert held.wait(5)
    rec.feed(frame(jpeg(1), FRAME_US))
    threading.Timer(0.2, go.set).start()
    result = rec.stop()
    assert result.error == "SystemExit: bye"
    assert result.frames == 2
    messages = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert f"recording stopped after writer crash (SystemExit: bye) — file at {path} may be incomplete" in messages
    assert not steps(caplog, "recording-saved")
    assert len(packets(probe(path), 0)) == 2  # finished as far as it got


def test_stop_that_times_out_reports_an_incomplete_file(tmp_path, caplog, monkeypatch):
    caplog.set_level(logging.INFO, logger=LOGGER)
    monkeypatch.setattr(recorder_mod, "_STOP_JOIN_S", 0.3)
    gate = GateProvider()
    path = tmp_path / "slow.mkv"
    rec = make_recorder(path, camera_controls_provider=gate)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    assert gate.entered.wait(5)
    started = time.monotonic()
    result = rec.stop()
    assert time.monotonic() - started < 3.0
    assert result.error is not None and "file may be incomplete" in result.error
    assert rec.status().error == result.error and rec.is_running is False
    assert not steps(caplog, "recording-saved")
    warnings = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert any("may be incomplete" in r.getMessage() for r in warnings)
    gate.release.set()
    assert wait_until(lambda: not rec._writer_alive)
    assert len(packets(probe(path), 0)) == 1  # the writer still finished the file by itself


@pytest.mark.parametrize("limit", [-1.0, 0.0])
def test_a_stop_time_out_of_zero_or_less_does_not_wait(tmp_path, monkeypatch, limit):
    monkeypatch.setattr(recorder_mod, "_STOP_JOIN_S", limit)
    gate = GateProvider()
    rec = make_recorder(tmp_path / "held.mkv", camera_controls_provider=gate)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    assert gate.entered.wait(5)
    results = []
    stopper = threading.Thread(target=lambda: results.append(rec.stop()), daemon=True)
    stopper.start()
    stopper.join(8)  # the gate holds the writer for 10 s
    gate.release.set()
    assert results, "stop() waited for the writer"
    assert results[0].error == "TimeoutError: recorder writer did not finish within 0.0 s; file may be incomplete"
    assert wait_until(lambda: not rec._writer_alive)


def test_a_stop_time_out_that_is_not_a_number_leaves_the_recording_running(tmp_path, monkeypatch):
    rec = make_recorder(tmp_path / "nan.mkv")
    rec.start()
    monkeypatch.setattr(recorder_mod, "_STOP_JOIN_S", float("nan"))
    with pytest.raises(ValueError, match="_STOP_JOIN_S"):
        rec.stop()
    assert rec.is_running
    monkeypatch.setattr(recorder_mod, "_STOP_JOIN_S", None)  # no limit
    assert rec.stop().error is None


def test_dropping_a_running_recorder_finishes_its_file(tmp_path):
    import gc

    path = tmp_path / "dropped.mkv"
    rec = make_recorder(path, camera_controls_provider=lambda: {"gain": 1.0})
    rec.start()
    for i in range(3):
        rec.feed(frame(jpeg(i), i * FRAME_US))
    del rec
    gc.collect()
    assert wait_until(lambda: not any(t.name == "zavo-mkv-writer" for t in threading.enumerate()))
    assert len(packets(probe(path), 0)) == 3
