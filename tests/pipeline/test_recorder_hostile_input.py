"""MkvRecorder under input a careless or hostile caller gives it, and the recordings that come out."""
import json
import os
import pathlib
import threading
import time

import pytest

from pipeline.pipeline_support import wait_until
from pipeline.recorder_support import (CAMERA_INFO, FRAME_US, attachment_bytes, cal, frame, jpeg, make_recorder,
                                       packets, probe, subtitle_texts)
from zavo_camera_sdk.pipeline import recorder as recorder_mod
from zavo_camera_sdk.sources.mkv_source import MkvSource

LOGGER = "zavo_camera_sdk.recorder"


def replay_every_frame(path):
    """(pts_us, source_frame_idx, payload) of every frame of an every-frame replay, and its index."""
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    try:
        out = []
        while (raw := src.grab(0.5)) is not None:
            out.append((raw.pts_us, raw.source_frame_idx, raw.payload))
        return out, list(src._frame_pts)
    finally:
        src.close()


@pytest.mark.parametrize("overrides, error, text", [
    ({"width": 0}, ValueError, "MkvRecorder.width must be positive; got 0"),
    ({"height": -4}, ValueError, "MkvRecorder.height must be positive; got -4"),
    ({"width": 2**31}, OverflowError, "MkvRecorder.width out of range: 2147483648"),
    ({"height": -2**40}, OverflowError, "MkvRecorder.height out of range"),
    ({"max_queue": 2**70}, OverflowError, "MkvRecorder.max_queue out of range: 1180591620717411303424"),
    ({"jpeg_quality": 2**40}, OverflowError, "MkvRecorder.jpeg_quality out of range"),
    ({"path": "cut\0here.mkv"}, ValueError, "embedded null byte"),
    ({"width": None}, TypeError, "MkvRecorder.width must be an integer; got 'NoneType'"),
    ({"height": True}, TypeError, "MkvRecorder.height must be an integer, not bool"),
    ({"source_fourcc": None}, TypeError, "MkvRecorder.source_fourcc must be a str, not 'NoneType'"),
    *[({field: "a\ud800b"}, ValueError, f"MkvRecorder.{field} must be text that UTF-8 can encode")
      for field in ("source_fourcc", "capture_mode_slug", "clock_domain", "camera_name", "camera_serial")],
])
def test_constructor_refuses_what_it_cannot_record(tmp_path, overrides, error, text):
    with pytest.raises(error) as err:
        make_recorder(tmp_path / "x.mkv", **overrides)
    assert str(err.value).startswith(text)
    assert "Unable to cast" not in str(err.value)
    assert list(tmp_path.iterdir()) == []


def test_nul_in_a_path_object_is_refused_too(tmp_path):
    for path in (tmp_path / "b\0c.mkv", str(tmp_path / "a\0.mkv").encode()):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            make_recorder(None, path=path)
    assert list(tmp_path.iterdir()) == []


def test_a_path_that_is_not_utf8_records_under_that_name(tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), b"rec\xff.mkv")
    rec = make_recorder(None, path=raw)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    result = rec.stop()
    assert (result.frames, result.error, result.path) == (1, None, raw)
    assert os.listdir(os.fsencode(tmp_path)) == [b"rec\xff.mkv"]


def test_integers_beyond_64_bits(tmp_path):
    rec = make_recorder(tmp_path / "big.mkv", t0_monotonic_ns_provider=lambda: 2**70)
    rec.start()
    with pytest.raises(OverflowError, match="^pts_us out of range"):
        rec.write_calibration_update(cal(), 2**70)
    rec.feed(frame(jpeg(0), 0))
    assert wait_until(lambda: not rec.is_running)
    error = rec.status().error
    assert error.startswith("OverflowError: t0_monotonic_ns_provider() result out of range: 1180591620717411303424")

    # An anchor that fits but overflows once the first frame's offset is added.
    rec = make_recorder(tmp_path / "edge.mkv", t0_monotonic_ns_provider=lambda: 2**63 - 10)
    rec.start()
    rec.feed(frame(jpeg(0), 1))
    assert wait_until(lambda: not rec.is_running)
    assert rec.status().error.startswith("ValueError: t0_monotonic_ns_provider returned 9223372036854775798")


def test_json_integers_beyond_64_bits_stay_integers(tmp_path):
    path = tmp_path / "bigjson.mkv"
    payload = dict(CAMERA_INFO, serial_number=2**70, extra=[-2**64, 2**63 - 1])
    rec = make_recorder(path, camera_info_payload=payload, camera_controls={"gain": 2**65},
                        camera_controls_provider=lambda: {"exposure": 10**30})
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    result = rec.stop()
    assert result.error is None
    assert json.loads(attachment_bytes(path)) == payload
    assert attachment_bytes(path).decode() == json.dumps(payload, indent=2)
    assert [t for _, t in subtitle_texts(path, 2)] == ['{"gain":36893488147419103232}',
                                                       '{"exposure":1000000000000000000000000000000}']
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    try:
        assert src._embedded_camera_info["serial_number"] == 2**70
    finally:
        src.close()


def test_status_and_result_keep_the_path_object(tmp_path):
    path = tmp_path / "kept.mkv"
    rec = make_recorder(None, path=path)
    assert rec.status().path is path
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    assert rec.status().path is path
    result = rec.stop()
    assert result.path is path and rec._path is path
    assert result.frames == 1 and path.is_file()


@pytest.mark.parametrize("existing", [False, True])
def test_empty_recording_leaves_the_path_as_it_was(tmp_path, existing):
    path = tmp_path / "empty.mkv"
    if existing:
        path.write_bytes(b"an older recording")
    rec = make_recorder(path, camera_controls={"gain": 1.0})
    rec.start()
    rec.write_calibration_update(cal(), 0)  # no frame to anchor it: dropped
    assert wait_until(lambda: len(list(tmp_path.iterdir())) == 1 + existing)  # the writer has opened its file
    if existing:
        assert path.read_bytes() == b"an older recording"  # untouched while nothing is recorded
    result = rec.stop()
    assert (result.frames, result.bytes, result.duration_s, result.dropped, result.error) == (0, 0, 0.0, 0, None)
    assert [p.name for p in tmp_path.iterdir()] == (["empty.mkv"] if existing else [])
    if existing:
        assert path.read_bytes() == b"an older recording"


def test_a_recording_replaces_an_older_file_once_it_holds_a_frame(tmp_path):
    path = tmp_path / "again.mkv"
    path.write_bytes(b"an older recording")
    rec = make_recorder(path)
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    assert wait_until(lambda: path.read_bytes()[:4] == b"\x1a\x45\xdf\xa3")  # in place from the first frame on
    assert [pts for pts, _, _ in replay_every_frame(path)[0]] == [0]  # and it replays that frame already
    assert rec.stop().frames == 1
    assert [p.name for p in tmp_path.iterdir()] == ["again.mkv"]
    assert [pts for pts, _, _ in replay_every_frame(path)[0]] == [0]


def test_paths_that_are_not_regular_files_are_refused(tmp_path):
    fifo = tmp_path / "pipe.mkv"
    os.mkfifo(fifo)
    folder = tmp_path / "folder.mkv"
    folder.mkdir()
    for path, kind in [(fifo, "a FIFO"), ("/dev/null", "a character device"), (folder, "a directory")]:
        with pytest.raises(ValueError) as err:
            make_recorder(path)
        assert str(err.value) == (f"MkvRecorder.path must name a regular file or a new one; {str(path)!r} is {kind}; "
                                  "pass the path of a .mkv file")
    # Made after construction: start() refuses it too, and nothing runs.
    late = tmp_path / "late.mkv"
    rec = make_recorder(late)
    os.mkfifo(late)
    with pytest.raises(ValueError, match="is a FIFO"):
        rec.start()
    assert rec.is_running is False
    assert pathlib.Path("/dev/null").is_char_device() and fifo.is_fifo()


def test_frames_that_do_not_move_forward(tmp_path):
    path = tmp_path / "ties.mkv"
    t = 1_000_000
    feeds = [frame(jpeg(i), pts) for i, pts in enumerate([t, t, t, t - 1, t + FRAME_US, t + FRAME_US, t - 5_000])]
    rec = make_recorder(path)
    rec.start()
    for f in feeds:
        rec.feed(f)
    result = rec.stop()
    # The two frames that go back are refused: counted as dropped, never as written.
    assert (result.frames, result.dropped) == (5, 2)
    assert result.bytes == sum(len(jpeg(i)) for i in (0, 1, 2, 4, 5))
    assert [int(p["pts"]) for p in packets(probe(path), 0)] == [0, 0, 0, 33, 33]
    # Every packet replays once, in file order, with its own index entry.
    frames, index = replay_every_frame(path)
    assert [payload for _, _, payload in frames] == [jpeg(i) for i in (0, 1, 2, 4, 5)]
    assert [idx for _, idx, _ in frames] == [0, 1, 2, 3, 4]
    assert len(index) == 5 and index == sorted(index) and index[0] == index[2] and index[3] == index[4]


@pytest.mark.parametrize("stamps", [[0, 0, 0, FRAME_US], [0, FRAME_US, FRAME_US, FRAME_US, 2 * FRAME_US]])
def test_stepping_and_seeking_reach_frames_that_share_a_timestamp(tmp_path, stamps):
    path = tmp_path / "steps.mkv"
    rec = make_recorder(path)
    rec.start()
    for i, pts in enumerate(stamps):
        rec.feed(frame(jpeg(i), pts))
    assert rec.stop().frames == len(stamps)
    last = len(stamps) - 1
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    try:
        seen = [src.grab(1.0)]
        for _ in range(last):
            src.step_one_forward()
            seen.append(src.grab(1.0))
        assert [(r.source_frame_idx, r.payload) for r in seen] == [(i, jpeg(i)) for i in range(len(stamps))]
        for expected in range(last - 1, -1, -1):
            src.step_one_backward()
            raw = src.grab(1.0)
            assert (raw.source_frame_idx, raw.payload) == (expected, jpeg(expected))
        # A seek to a shared time lands on the first frame of that time.
        src.seek_relative_us(stamps[2])
        first = stamps.index(stamps[2])
        raw = src.grab(1.0)
        assert (raw.source_frame_idx, raw.payload) == (first, jpeg(first))
    finally:
        src.close()


class StopFromProvider:
    """A camera-controls provider that calls the recorder's stop() on the writer thread."""

    def __init__(self, before_stop=None, stop_at_call=1):
        self.rec = None
        self.calls = 0
        self.stop_at_call = stop_at_call
        self.result = None
        self.error = None
        self.took = None
        self.before_stop = before_stop

    def __call__(self):
        self.calls += 1
        if self.calls == self.stop_at_call:
            if self.before_stop:
                self.before_stop()
            started = time.monotonic()
            try:
                self.result = self.rec.stop()
            except BaseException as exc:  # kept for the test to look at
                self.error = exc
            self.took = time.monotonic() - started
        return {}


def test_stop_from_the_writer_thread_does_not_wait_for_itself(tmp_path, monkeypatch):
    monkeypatch.setattr(recorder_mod, "_CAMERA_STATE_PERIOD_S", 0.0)
    path = tmp_path / "self.mkv"
    provider = StopFromProvider(stop_at_call=3)
    rec = make_recorder(path, camera_controls_provider=provider)
    provider.rec = rec
    rec.start()
    for i in range(3):
        rec.feed(frame(jpeg(i), i * FRAME_US))
    assert wait_until(lambda: provider.result is not None or provider.error is not None)
    assert provider.error is None and provider.took < 5.0
    assert provider.result.error is None
    assert wait_until(lambda: not rec._writer_alive)
    assert rec.is_running is False and rec.status().error is None
    with pytest.raises(RuntimeError, match="^recorder not running$"):
        rec.stop()
    # Every frame queued before the stop went in, and the file was closed properly.
    assert [int(p["pts"]) for p in packets(probe(path), 0)] == [0, 33, 67]
    assert [pts for pts, _, _ in replay_every_frame(path)[0]] == [0, 33_000, 67_000]


def test_stop_from_the_writer_while_the_host_stops_too(tmp_path, monkeypatch):
    monkeypatch.setattr(recorder_mod, "_CAMERA_STATE_PERIOD_S", 0.0)
    path = tmp_path / "both.mkv"
    host_stopping = threading.Event()
    provider = StopFromProvider(before_stop=lambda: host_stopping.wait(10))
    rec = make_recorder(path, camera_controls_provider=provider)
    provider.rec = rec
    rec.start()
    rec.feed(frame(jpeg(0), 0))
    threading.Timer(0.2, host_stopping.set).start()
    started = time.monotonic()
    result = rec.stop()
    assert time.monotonic() - started < 8.0
    assert result.error is None and result.frames == 1
    assert provider.error is None and provider.result.error is None
    assert rec.status().error is None and not rec._writer_alive
    assert len(packets(probe(path), 0)) == 1
