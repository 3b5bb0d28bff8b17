"""Construction, pre-load, open and close of MkvSource, and the recording reader, on bad input too."""
import json
import logging
import os
import pathlib
import shutil
import threading
import time

import pytest

from replay_support import (SKU, FRAME_US, camera_info, calibration, ffmpeg_recording, jpeg_frames, record,
                            yuyv_frame)
from zavo_camera_sdk.sources import MkvSource
from zavo_camera_sdk.sources import mkv_source as mod

LOGGER = "zavo_camera_sdk.mkv_source"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def test_bad_replay_mode_names_the_choices(tmp_path):
    for bad, shown in (("live", "'live'"), ("Realtime", "'Realtime'"), (3, "3")):
        with pytest.raises(ValueError) as err:
            MkvSource(tmp_path / "never-opened.mkv", bad)
        assert str(err.value) == f"replay_mode must be one of ('realtime', 'every_frame'); got {shown}"


def test_recorder_recording_opens_with_identity_tags_and_index(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    path = record(tmp_path / "rig.mkv", jpeg_frames(6), camera_controls={"exposure": 5.0})
    src = MkvSource(path, "every_frame")
    assert src.base_calibration is not None and src.active_calibration is src.base_calibration
    duration = src.duration_us  # read with the calibration, before open()
    assert duration > 0
    assert (src.t0_monotonic_ns, src.fourcc, src.mode_slug) == (0, "MJPG", "128x32@30/MJPG/stereo")
    info = src.open()
    assert src.duration_us == duration
    assert (info.os_id, info.camera_name, info.camera_serial, info.sku) == (str(path), "Zavo Tirso", "SN-7", SKU)
    assert (info.width, info.height, info.fps, info.is_live, info.clock_domain) == (128, 32, 30.0, False,
                                                                                    "linux_monotonic")
    assert src._info == info
    assert src.t0_monotonic_ns == 40 + 1000 * 5_000  # provider + 1000 x first pts_us
    assert src.t0_utc_ns > 1_600_000_000 * 10**9
    assert src.pts_to_monotonic_ns(10) == src.t0_monotonic_ns + 10_000
    assert src.mode_slug == "128x32@30/MJPG/stereo"
    assert src._frame_pts == [round(i * FRAME_US / 1000) * 1000 for i in range(6)]
    assert src.camera_controls_snapshot == {"exposure": 5.0} == src._current_camera_state
    assert threading.active_count() >= 1 and not src._pump_alive  # every-frame mode: no pump
    assert f"indexed 6 frames in {path}" in messages(caplog)
    step = [m for m in messages(caplog) if m.startswith("step=replay-open")]
    assert step == [f"step=replay-open file={path} duration_s=0.2 frames=6 mode=every_frame size=128x32 sku={SKU}"]
    src.close()
    src.close()
    assert src._info == info and src.t0_monotonic_ns == 40 + 5_000_000  # kept after close
    with pytest.raises(RuntimeError, match="MkvSource not open"):
        src.grab()


@pytest.mark.parametrize("info_text, level, message, embedded, cause", [
    (None, None, None, None, 'it has no "camera_info.json" attachment'),           # no attachment: silent
    ('{"serial_number": "S", "sku": "K"}', logging.ERROR, "embedded camera_info has no base_calibration block",
     {"serial_number": "S", "sku": "K"}, 'its "camera_info.json" attachment has no "base_calibration" dict'),
    ('{"base_calibration": {"polymorphic_name": "NO_SUCH_MODEL"}}', logging.ERROR,
     "base calibration failed to deserialize", {"base_calibration": {"polymorphic_name": "NO_SUCH_MODEL"}},
     'its "base_calibration" was rejected ('),
    ("{not json", logging.WARNING, "attachment camera_info.json parse failed (non-fatal): ", None,
     'its "camera_info.json" attachment is not UTF-8 JSON'),
    (b"\xff\xfe", logging.WARNING, "attachment camera_info.json parse failed (non-fatal): ", None,
     'its "camera_info.json" attachment is not UTF-8 JSON'),
    ("[1, 2]", logging.WARNING, "embedded camera_info.json is not a JSON object; ignored", None,
     'its "camera_info.json" attachment is not a JSON object'),
])
def test_preload_of_a_camera_info_without_a_usable_calibration(tmp_path, caplog, info_text, level, message, embedded,
                                                               cause):
    from zavo_camera_sdk.pipeline import DepthPipeline
    from zavo_camera_sdk.inference import RectifyOnlyInference

    path = ffmpeg_recording(tmp_path / "plain.mkv", frames=3, info_text=info_text)
    caplog.set_level(logging.INFO, logger=LOGGER)
    src = MkvSource(path)
    assert src.base_calibration is None and src.active_calibration is None
    assert src._embedded_camera_info == embedded
    # A pipeline on it names the file, the cause and what it needs.
    expected = f"MkvSource({str(path)!r}) has no calibration: {cause}"
    assert isinstance(src._preload_error, ValueError) and str(src._preload_error).startswith(expected)
    with pytest.raises(ValueError) as err:
        DepthPipeline(src, inference=RectifyOnlyInference(canvas_size=(32, 64)))
    assert str(err.value).startswith(expected)
    assert str(err.value).endswith('a pipeline needs a recording whose "camera_info.json" attachment holds a '
                                   '"base_calibration" dict (as Calibration.to_dict() gives it), such as the '
                                   "kit's recorder writes")
    found = [m for m in messages(caplog, level) if message and m.startswith(message)] if level else []
    assert len(found) == (1 if level else 0), messages(caplog)
    if level is None:
        assert not messages(caplog, logging.WARNING) and not messages(caplog, logging.ERROR)
    caplog.clear()
    info = src.open()
    src.close()
    assert not messages(caplog, logging.ERROR)  # open() does not repeat the pre-load's complaint
    assert info.sku == (embedded or {}).get("sku")
    assert info.camera_name == "plain.mkv"
    step = [m for m in messages(caplog) if m.startswith("step=replay-open")][0]
    assert step.endswith(f"sku={info.sku or '-'}")


def test_identity_prefers_the_camera_info_over_the_tags(tmp_path):
    payload = {"model_name": "M", "serial_number": "S", "serial": "A", "sku": ""}
    path = ffmpeg_recording(tmp_path / "named.mkv", frames=2, info_text=json.dumps(payload),
                            tags=[("CAMERA_NAME", "N"), ("CAMERA_SERIAL", "T")])
    info = MkvSource(path).open()
    assert (info.camera_name, info.camera_serial, info.sku) == ("M", "A", None)
    path = ffmpeg_recording(tmp_path / "tagged.mkv", frames=2, tags=[("CAMERA_NAME", "N"), ("CAMERA_SERIAL", "T")])
    info = MkvSource(path, "every_frame").open()
    assert (info.camera_name, info.camera_serial) == ("N", "T")


@pytest.mark.parametrize("tags, expected", [
    ((), dict(t0_monotonic_ns=0, t0_utc_ns=0, clock_domain="linux_monotonic", fps=30.0, mode_slug=None)),
    ((("RECORD_T0_HOST_MONOTONIC_NS", "1.5e9"), ("RECORD_T0_UNIX_EPOCH_NS", "12abc"), ("FPS_TARGET", "abc")),
     dict(t0_monotonic_ns=0, t0_utc_ns=0, clock_domain="linux_monotonic", fps=30.0, mode_slug=None)),
    ((("RECORD_T0_HOST_MONOTONIC_NS", "5040"), ("RECORD_T0_UNIX_EPOCH_NS", "-7"), ("FPS_TARGET", "7.5"),
      ("CAPTURE_MODE", "1280x480@15/YUYV/stereo"), ("CAPTURE_CLOCK_DOMAIN", "windows_qpc")),
     dict(t0_monotonic_ns=5040, t0_utc_ns=-7, clock_domain="windows_qpc", fps=7.5,
          mode_slug="1280x480@15/YUYV/stereo")),
])
def test_tags_parse_with_defaults_for_garbage(tmp_path, tags, expected):
    src = MkvSource(ffmpeg_recording(tmp_path / "t.mkv", frames=2, tags=tags), "every_frame")
    info = src.open()
    got = dict(t0_monotonic_ns=src.t0_monotonic_ns, t0_utc_ns=src.t0_utc_ns, clock_domain=src.clock_domain,
               fps=info.fps, mode_slug=src.mode_slug)
    assert got == expected


def test_tag_text_that_is_not_utf8_is_read_with_replacement_characters(tmp_path):
    import subprocess
    path = tmp_path / "badtag.mkv"
    subprocess.run([b"ffmpeg", b"-v", b"error", b"-y", b"-f", b"lavfi", b"-i", b"testsrc=size=64x32:rate=30",
                    b"-frames:v", b"2", b"-c:v", b"mjpeg", b"-metadata", b"CAMERA_NAME=bad\xff\xfename",
                    b"-metadata", b"CAPTURE_MODE=\xc3", bytes(path)], check=True)
    src = MkvSource(path, "every_frame")
    info = src.open()
    assert info.camera_name == "bad\ufffd\ufffdname" and src.mode_slug == "\ufffd"
    assert src.grab() is not None


@pytest.mark.parametrize("codec, fourcc, codec_name", [
    (("-c:v", "rawvideo", "-pix_fmt", "yuyv422", "-tag:v", "YUY2"), "YUYV", None),
    (("-c:v", "rawvideo", "-pix_fmt", "gray"), "Y800", "rawvideo"),
    (("-c:v", "libx264", "-pix_fmt", "yuv420p"), "H264", "h264"),
    (("-c:v", "mpeg4"), "MPEG4", "mpeg4"),
])
def test_fourcc_from_the_codec_and_codecs_the_kit_cannot_decode(tmp_path, codec, fourcc, codec_name):
    path = ffmpeg_recording(tmp_path / "c.mkv", frames=2, codec=codec)
    src = MkvSource(path, "every_frame")
    if codec_name is None:
        src.open()
        assert src.fourcc == fourcc
        return
    with pytest.raises(ValueError) as err:
        src.open()
    assert str(err.value) == (f"cannot replay {path}: its video is {fourcc} (codec {codec_name!r}); MkvSource "
                              "replays MJPG and YUYV recordings, as the kit's recorder writes them; convert the "
                              "video to MJPEG first")
    assert src.fourcc == fourcc
    with pytest.raises(RuntimeError, match="MkvSource not open"):
        src.grab()


def test_bad_files_raise_clear_errors_and_never_hang(tmp_path, caplog):
    missing = tmp_path / "missing.mkv"
    src = MkvSource(missing)
    assert any(m == f"MkvSource: cannot open {missing} for metadata pre-load" for m in messages(caplog, logging.ERROR))
    with pytest.raises(FileNotFoundError):
        src.open()
    text = tmp_path / "notes.mkv"
    text.write_text("these are not the frames you are looking for\n" * 50)
    with pytest.raises(ValueError, match="cannot open .*notes.mkv as a recording"):
        MkvSource(text).open()
    subs_only = tmp_path / "subs_only.mkv"
    (tmp_path / "c.srt").write_text("1\n00:00:00,000 --> 00:00:00,001\n{}\n\n")
    import subprocess
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", str(tmp_path / "c.srt"), "-c:s", "copy", str(subs_only)],
                   check=True)
    with pytest.raises(ValueError, match="no video stream"):
        MkvSource(subs_only).open()


def test_any_path_the_os_can_open(tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), b"caf\xe9.mkv")  # not UTF-8, as os.listdir(bytes) gives it
    shutil.copyfile(record(tmp_path / "plain.mkv", jpeg_frames(2)), raw)
    name = os.fsdecode(raw)  # surrogate escapes, as os.listdir(str) gives it
    for path in (raw, name, pathlib.Path(name)):
        src = MkvSource(path, "every_frame")
        info = src.open()
        assert (src._path, info.os_id) == (name, name)
        assert src.base_calibration is not None and src.grab().sequence == 1
        src.close()
    missing = name.replace(".mkv", "-gone.mkv")
    with pytest.raises(FileNotFoundError) as err:
        MkvSource(missing).open()
    assert err.value.filename == missing


@pytest.mark.parametrize("path, error, text", [
    ("cut\0here.mkv", ValueError, "embedded null byte"),
    (b"cut\0here.mkv", ValueError, "embedded null byte"),
    (pathlib.Path("cut\0here.mkv"), ValueError, "embedded null byte"),
    (3, TypeError, "path must be str, bytes or os.PathLike, not 'int'"),
])
def test_paths_that_name_no_file_are_refused(tmp_path, path, error, text):
    (tmp_path / "cut").write_bytes(b"")  # what a path cut at the NUL would open
    with pytest.raises(error) as err:
        MkvSource(path)
    assert str(err.value) == text


def test_a_recording_cut_short_replays_its_complete_frames(tmp_path):
    path = record(tmp_path / "full.mkv", jpeg_frames(40))
    data = path.read_bytes()
    cut = tmp_path / "cut.mkv"
    cut.write_bytes(data[: int(len(data) * 0.6)])
    src = MkvSource(cut, "every_frame")
    src.open()
    frames = []
    while (raw := src.grab()) is not None:
        frames.append(raw)
    assert 10 <= len(frames) < 40
    assert all(src.decode_to_bgr(f) is not None for f in frames[:-1])
    src.close()
    realtime = MkvSource(cut, "realtime")
    seen = []
    realtime.add_fanout(seen.append)
    realtime.open()
    deadline = time.monotonic() + 10
    while not realtime.is_paused and time.monotonic() < deadline:  # auto-pause at the end of what is there
        time.sleep(0.02)
    assert realtime.is_paused
    assert [f.pts_us for f in seen] == [f.pts_us for f in frames]
    realtime.close()
    assert realtime._pump_exited


def test_reader_functions_on_a_file_written_by_ffmpeg(tmp_path, caplog):
    path = ffmpeg_recording(
        tmp_path / "r.mkv", frames=20, info_text="[1, 2]",
        calibration_cues=[(0, '{"k":1}'), (200, "oops"), (300, '{"k":3}')], state_cues=[(10, '{"exposure":2}')])
    with mod._Container(path) as container:
        tracks = mod._read_subtitle_tracks(container, ("calibration", "camera_state", "other"))
        blobs = mod._read_attachment_blobs(container)
    assert tracks == {"calibration": [(0, {"k": 1}), (300_000, {"k": 3})],
                      "camera_state": [(10_000, {"exposure": 2})], "other": []}
    assert [m for m in messages(caplog, logging.WARNING) if m.startswith("subtitle calibration: bad packet at pts=200 ")]
    assert mod._parse_attachment_json(blobs, "camera_info.json") == [1, 2]
    assert mod._parse_attachment_json({}, "camera_info.json") is None
    with mod._Container(ffmpeg_recording(tmp_path / "none.mkv", frames=2)) as container:
        assert mod._read_subtitle_tracks(container, ("calibration", "camera_state")) == {
            "calibration": [], "camera_state": []}
        assert mod._read_attachment_blobs(container) == {}


_LIBAV_SCRIPT = """
import logging, sys
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append((record.name, record.levelname, record.getMessage()))
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
from zavo_camera_sdk.sources import MkvSource
for path in sys.argv[1:]:
    try:
        src = MkvSource(path, "every_frame")
        src.open()
        while src.grab() is not None:
            pass
        src.close()
    except Exception:
        pass
print(repr([r for r in records if r[0] == "zavo_camera_sdk.mkv"]))
"""


def test_libav_messages_reach_logging_and_nothing_reaches_stderr(tmp_path):
    import ast
    import subprocess
    import sys

    text = tmp_path / "notes.mkv"
    text.write_text("not a recording\n" * 200)
    data = record(tmp_path / "whole.mkv", jpeg_frames(30)).read_bytes()
    cut = tmp_path / "cut.mkv"
    cut.write_bytes(data[:len(data) // 2])
    done = subprocess.run([sys.executable, "-c", _LIBAV_SCRIPT, str(text), str(cut)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    libav = ast.literal_eval(done.stdout)
    assert any(level == "WARNING" and "misdetection possible" in message for _, level, message in libav), libav
    assert any(level == "ERROR" and message.startswith("Truncating packet") for _, level, message in libav), libav
    assert all(not message.endswith("\n") and message for _, _, message in libav)


def not_a_file(tmp_path, kind):
    if kind == "a FIFO":
        os.mkfifo(tmp_path / "fifo.mkv")
        return tmp_path / "fifo.mkv"
    return {"a directory": tmp_path, "a character device": pathlib.Path("/dev/null")}[kind]


@pytest.mark.parametrize("kind", ["a FIFO", "a directory", "a character device"])
def test_a_path_that_is_no_file_is_refused_at_construction(tmp_path, kind):
    """Opening a FIFO would block for ever; nothing but a regular file can be a recording."""
    from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline

    path = not_a_file(tmp_path, kind)
    expected = f"MkvSource path must name a recording file; {str(path)!r} is {kind}; pass the path of a .mkv file"
    for build in (lambda: MkvSource(path), lambda: MkvSource(str(path), replay_mode="every_frame"),
                  lambda: DepthPipeline(str(path))):
        started = time.monotonic()
        with pytest.raises(ValueError) as info:
            build()
        assert str(info.value) == expected and time.monotonic() - started < 5


def test_a_file_replaced_by_a_fifo_is_refused_at_open(tmp_path):
    path = record(tmp_path / "r.mkv", jpeg_frames(2))
    src = MkvSource(path)
    path.unlink()
    os.mkfifo(path)
    with pytest.raises(ValueError, match="is a FIFO"):
        src.open()
