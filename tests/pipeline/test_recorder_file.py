"""Recordings read back with ffprobe: streams, tags, attachment, tracks and packet timestamps."""
import json
import logging
import re
import time

import pytest

from pipeline.recorder_support import (CAMERA_INFO, FRAME_US, HEIGHT, WIDTH, attachment_bytes, cal, cal_text, frame,
                                       jpeg, make_recorder, packets, probe, subtitle_texts, yuyv)
from zavo_camera_sdk.pipeline import recorder as recorder_mod

LOGGER = "zavo_camera_sdk.recorder"


def record(path, frames, **overrides):
    rec = make_recorder(path, **overrides)
    rec.start()
    for item in frames:
        if callable(item):
            item(rec)
        else:
            rec.feed(item)
    return rec, rec.stop()


def test_mjpeg_packets_are_the_fed_payloads_at_their_offsets(tmp_path):
    import hashlib

    path = tmp_path / "mjpg.mkv"
    pts = [900_000, 933_000, 967_000]
    _, result = record(path, [frame(jpeg(i), p) for i, p in enumerate(pts)])
    assert result.frames == 3 and result.error is None
    info = probe(path)
    video = info["streams"][0]
    assert (video["codec_name"], video["codec_type"], video["width"], video["height"]) == ("mjpeg", "video", WIDTH, HEIGHT)
    assert [s.get("tags", {}).get("title") for s in info["streams"][1:3]] == ["calibration", "camera_state"]
    assert [s["codec_name"] for s in info["streams"][1:3]] == ["subrip", "subrip"]
    vpk = packets(info, 0)
    assert [int(p["pts"]) for p in vpk] == [0, 33, 67]
    assert [int(p["dts"]) for p in vpk] == [0, 33, 67]
    assert all(p["flags"].startswith("K") for p in vpk)
    assert [p["data_hash"] for p in vpk] == ["MD5:" + hashlib.md5(jpeg(i)).hexdigest() for i in range(3)]


def test_global_tags_and_anchor_arithmetic(tmp_path):
    path = tmp_path / "tags.mkv"
    before = time.time_ns()
    rec, _ = record(path, [frame(jpeg(0), 5), frame(jpeg(1), 5 + FRAME_US)],
                    t0_monotonic_ns_provider=lambda: 40, camera_name="Zavo Orlin", camera_serial="SN-0042",
                    fps_target=7.5, capture_mode_slug="160x90@7.5/MJPG/stereo")
    after = time.time_ns()
    tags = probe(path)["format"]["tags"]
    assert tags["RECORDING_SCHEMA_VERSION"] == "3"
    assert tags["CAMERA_NAME"] == "Zavo Orlin" and tags["CAMERA_SERIAL"] == "SN-0042"
    assert tags["FPS_TARGET"] == "7.5"
    assert tags["CAPTURE_CLOCK_DOMAIN"] == "linux_monotonic"
    assert tags["CAPTURE_MODE"] == "160x90@7.5/MJPG/stereo"
    assert tags["RECORD_T0_HOST_MONOTONIC_NS"] == "5040"
    assert before <= int(tags["RECORD_T0_UNIX_EPOCH_NS"]) <= after
    assert int(tags["RECORD_T0_UNIX_EPOCH_NS"]) == rec._t0_utc_ns
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00", tags["RECORD_STARTED_AT_ISO"])
    assert tags["RECORD_STARTED_AT_ISO"] == rec._record_started_iso


@pytest.mark.parametrize("overrides, fps_text", [({"capture_mode_slug": ""}, "30.0"),
                                                 ({"capture_mode_slug": None, "fps_target": 15}, "15.0")])
def test_no_capture_mode_tag_without_a_slug(tmp_path, overrides, fps_text):
    path = tmp_path / "noslug.mkv"
    record(path, [frame(jpeg(0), 0)], **overrides)
    tags = probe(path)["format"]["tags"]
    assert "CAPTURE_MODE" not in tags
    assert tags["FPS_TARGET"] == fps_text


def test_attachment_is_the_payload_indented_by_two(tmp_path):
    path = tmp_path / "att.mkv"
    record(path, [frame(jpeg(0), 0)])
    att = [s for s in probe(path)["streams"] if s["codec_type"] == "attachment"]
    assert len(att) == 1
    assert att[0]["tags"]["filename"] == "camera_info.json"
    assert att[0]["tags"]["mimetype"] == "application/json"
    data = attachment_bytes(path)
    assert data == json.dumps(CAMERA_INFO, indent=2).encode()
    assert json.loads(data) == CAMERA_INFO

    small = tmp_path / "small.mkv"
    record(small, [frame(jpeg(0), 0)], camera_info_payload={"serial_number": "S", "sku": "K"})
    assert attachment_bytes(small).decode().split("\n") == ['{', '  "serial_number": "S",', '  "sku": "K"', '}']


def test_seed_and_snapshots_on_the_camera_state_track(tmp_path, monkeypatch):
    monkeypatch.setattr(recorder_mod, "_CAMERA_STATE_PERIOD_S", 0.5)
    calls = []

    def provider():
        calls.append(time.monotonic())
        return {"exposure": 100.0 + len(calls), "name\u00e9": float("nan")}

    def pause(seconds):
        def wait(rec):
            deadline = time.monotonic() + 5
            while rec.status().frames_written < expected[0] and time.monotonic() < deadline:
                time.sleep(0.005)
            time.sleep(seconds)
        return wait

    expected = [1]
    path = tmp_path / "state.mkv"
    feeds = [frame(jpeg(0), 0), pause(0.1), frame(jpeg(1), 100_000), pause(0.6), frame(jpeg(2), 700_000)]
    _, result = record(path, feeds, camera_controls_provider=provider, camera_controls={"gain": 2.0})
    assert result.frames == 3
    assert len(calls) == 2  # after the first frame and after the third only
    texts = subtitle_texts(path, 2)
    assert texts == [(0, '{"gain":2.0}'), (0, '{"exposure":101.0,"name\\u00e9":NaN}'),
                     (700, '{"exposure":102.0,"name\\u00e9":NaN}')]


@pytest.mark.parametrize("seed, provided", [(None, None), ({}, {}), ({}, 0)])
def test_empty_seed_and_empty_snapshots_write_nothing(tmp_path, seed, provided):
    path = tmp_path / "empty.mkv"
    record(path, [frame(jpeg(0), 0), frame(jpeg(1), FRAME_US)], camera_controls=seed,
           camera_controls_provider=lambda: provided)
    assert packets(probe(path), 2) == []


def test_provider_that_raises_is_logged_and_recording_goes_on(tmp_path, caplog, monkeypatch):
    monkeypatch.setattr(recorder_mod, "_CAMERA_STATE_PERIOD_S", 0.0)
    calls = []

    def provider():
        calls.append(1)
        if len(calls) == 1:
            raise KeyError("exposure")
        return {"exposure": 1.0}

    path = tmp_path / "raises.mkv"
    _, result = record(path, [frame(jpeg(0), 0), frame(jpeg(1), FRAME_US)], camera_controls_provider=provider)
    assert result.frames == 2 and result.error is None
    (rec,) = [r for r in caplog.records if r.getMessage() == "camera_controls_provider raised"]
    assert rec.levelno == logging.ERROR and "KeyError" in rec.exc_text
    assert subtitle_texts(path, 2) == [(33, '{"exposure":1.0}')]


def test_calibration_entries(tmp_path, caplog):
    path = tmp_path / "cal.mkv"
    feeds = [
        lambda r: r.write_calibration_update(cal(0.5), 0),  # before the first frame: dropped
        frame(jpeg(0), 1_000_000),
        frame(jpeg(1), 1_000_000 + FRAME_US),
        lambda r: r.write_calibration_update(cal(0.25), 1_000_000 + FRAME_US),
        frame(jpeg(2), 1_000_000 + 2 * FRAME_US),
        lambda r: r.write_calibration_update(cal(1.0), 1_000_000 + 2 * FRAME_US + 100_000),
    ]
    rec, result = record(path, feeds)
    assert result.frames == 3
    assert rec._metadata_dropped == 1
    assert any(r.getMessage() == "metadata event before first frame; dropped (no PTS anchor)"
               and r.levelno == logging.WARNING for r in caplog.records)
    assert subtitle_texts(path, 1) == [(33, cal_text(0.25)), (167, cal_text(1.0))]


def test_calibration_stamped_before_what_is_written_goes_in_at_the_track_s_latest_offset(tmp_path, caplog):
    path = tmp_path / "neg.mkv"
    feeds = [frame(jpeg(0), 1_000_000), frame(jpeg(1), 1_000_000 + FRAME_US),
             lambda r: r.write_calibration_update(cal(0.1), 1_000_000 - 50_000),
             lambda r: r.write_calibration_update(cal(0.2), 1_000_000 + 2 * FRAME_US),
             lambda r: r.write_calibration_update(cal(0.3), 1_000_000 + FRAME_US)]
    _, result = record(path, feeds)
    assert result.frames == 2
    # No time before the first frame and no step back: written order kept, each at the latest offset so far.
    assert subtitle_texts(path, 1) == [(0, cal_text(0.1)), (67, cal_text(0.2)), (67, cal_text(0.3))]
    warned = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
    assert "calibration entry stamped -50000 us from the first frame is written at offset 0 us (a track keeps its " \
           "written order and no time before the first frame)" in warned


def test_no_frames_means_no_packets(tmp_path, caplog):
    path = tmp_path / "none.mkv"
    _, result = record(path, [lambda r: r.write_calibration_update(cal(), 0)],
                       camera_controls={"gain": 1.0}, camera_controls_provider=lambda: {"gain": 1.0})
    assert (result.frames, result.bytes, result.duration_s, result.error) == (0, 0, 0.0, None)
    if path.exists() and path.stat().st_size:
        assert probe(path).get("packets", []) == []


@pytest.mark.parametrize("fourcc", ["YUYV", "yuyv"])
def test_raw_yuyv_stream(tmp_path, fourcc, caplog):
    path = tmp_path / "raw.mkv"
    full = WIDTH * HEIGHT * 2
    feeds = [frame(yuyv(), 0), frame(yuyv(full - 2), FRAME_US), frame(yuyv(full + 2), 2 * FRAME_US),
             frame(yuyv(value=30), 3 * FRAME_US)]
    _, result = record(path, feeds, source_fourcc=fourcc, capture_mode_slug="160x90@30/YUYV/stereo")
    assert (result.frames, result.bytes, result.dropped) == (2, 2 * full, 2)  # fed and not written: dropped
    info = probe(path)
    video = info["streams"][0]
    assert (video["codec_name"], video["codec_tag_string"], video["pix_fmt"]) == ("rawvideo", "YUY2", "yuyv422")
    assert (video["width"], video["height"]) == (WIDTH, HEIGHT)
    assert [(int(p["pts"]), int(p["size"])) for p in packets(info, 0)] == [(0, full), (100, full)]
    dropped = [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING and "dropping frame" in r.getMessage()]
    assert len(dropped) == 2


def test_yuyv_for_an_mjpg_mode_is_encoded_to_jpeg(tmp_path, caplog):
    path = tmp_path / "trans.mkv"
    full = WIDTH * HEIGHT * 2
    feeds = [frame(yuyv(full - 1), 0), frame(yuyv(), FRAME_US), frame(yuyv(full + 9), 2 * FRAME_US)]
    rec, result = record(path, feeds, source_fourcc="YUYV", capture_mode_slug="160x90@30/MJPG/stereo",
                         camera_controls={"gain": 2.0}, camera_controls_provider=lambda: {"gain": 3.0},
                         jpeg_quality=50)
    assert rec._transcode_yuyv_to_mjpeg
    assert (result.frames, result.dropped) == (2, 1)
    info = probe(path)
    assert info["streams"][0]["codec_name"] == "mjpeg"
    vpk = packets(info, 0)
    assert [int(p["pts"]) for p in vpk] == [33, 67]
    assert result.bytes == sum(int(p["size"]) for p in vpk) and result.bytes < full
    # The dropped first frame still anchors the file and carries the seed and the first snapshot.
    assert subtitle_texts(path, 2) == [(0, '{"gain":2.0}'), (0, '{"gain":3.0}')]
    assert any(r.getMessage() == "YUYV→JPEG encode failed; dropping frame" for r in caplog.records)


def test_frames_going_back_in_time_are_dropped_as_mux_failures(tmp_path, caplog):
    path = tmp_path / "back.mkv"
    feeds = [frame(jpeg(0), 1_000_000), frame(jpeg(1), 1_100_000), frame(jpeg(2), 1_050_000),
             frame(jpeg(3), 1_200_000)]
    _, result = record(path, feeds)
    assert (result.frames, result.dropped) == (3, 1)
    assert result.bytes == len(jpeg(0)) + len(jpeg(1)) + len(jpeg(3))
    assert [int(p["pts"]) for p in packets(probe(path), 0)] == [0, 100, 200]
    failed = [r for r in caplog.records if r.getMessage() == "mux failed"]
    assert len(failed) == 1 and failed[0].levelno == logging.ERROR and failed[0].exc_text


# A disk that refuses every write, made in a child: a file size limit of 0 with SIGXFSZ ignored
# makes each write fail with EFBIG, as a full disk fails with ENOSPC.
FULL_DISK_CHILD = """
import json, logging, resource, signal, sys
sys.path[:0] = {paths!r}
from pipeline.recorder_support import FRAME_US, frame, jpeg
from pipeline.test_recorder_file import record
frames = [frame(jpeg(i), i * FRAME_US) for i in range(3)]
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append([r.name, r.levelno, r.getMessage()])
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limits = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (0, limits[1]))
rec, result = record({path!r}, frames)
resource.setrlimit(resource.RLIMIT_FSIZE, limits)
print(json.dumps(dict(frames=result.frames, bytes=result.bytes, error=result.error, records=records)))
"""


def test_full_disk_is_logged_once_and_reported(tmp_path):
    import pathlib
    import subprocess
    import sys

    tests = pathlib.Path(__file__).resolve().parent.parent
    path = tmp_path / "full.mkv"
    script = FULL_DISK_CHILD.format(paths=[str(tests)], path=str(path))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert (out["frames"], out["bytes"]) == (0, 0)
    assert out["error"] and out["error"].startswith("OSError")  # never reported as saved
    messages = [m for name, level, m in out["records"] if name == LOGGER and level == logging.ERROR]
    assert messages.count("mux failed") == 1  # the file takes nothing more: the later frames are only counted
    assert "recorder writer crashed" not in messages
    assert not any(m.startswith("step=recording-saved") for _, _, m in out["records"])
    assert not path.exists() and list(tmp_path.iterdir()) == []
