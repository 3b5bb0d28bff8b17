"""Replay under hostile arguments and damaged files: grab time-outs, seek targets beyond 64 bits, truncated files."""
import errno
import logging
import math
import threading
import time

import pytest

from replay_support import FRAME_US, calibration, camera_info, jpeg_frames, record
from zavo_camera_sdk.sources import MkvSource
from zavo_camera_sdk.sources import mkv_source as mod

LOGGER = "zavo_camera_sdk.mkv_source"


@pytest.fixture
def fast_polls(monkeypatch):
    monkeypatch.setattr(mod, "_PAUSE_POLL_S", 0.02)


@pytest.mark.parametrize("timeout", [math.inf, None])
def test_grab_without_limit_waits_for_the_next_frame(tmp_path, fast_polls, timeout):
    src = MkvSource(record(tmp_path / "inf.mkv", jpeg_frames(6)), "realtime")
    src.open()
    src.pause()
    while src.grab(timeout=0.3) is not None:  # a frame already past the pause gate when it closed
        pass
    result = []
    waiter = threading.Thread(target=lambda: result.append(src.grab(timeout=timeout)), daemon=True)
    waiter.start()
    time.sleep(0.3)
    assert waiter.is_alive() and not result  # still waiting on the paused replay
    src.seek_relative_us(2 * FRAME_US)  # lets exactly one frame through
    waiter.join(10.0)
    assert not waiter.is_alive() and result[0] is not None
    src.close()


@pytest.mark.parametrize("mode", ["realtime", "every_frame"])
@pytest.mark.parametrize("timeout, error", [(math.nan, ValueError), ("1", TypeError)])
def test_grab_timeout_that_is_not_a_number_of_seconds(tmp_path, mode, timeout, error):
    src = MkvSource(record(tmp_path / "nan.mkv", jpeg_frames(3)), mode)
    src.open()
    with pytest.raises(error, match="^timeout must be a number of seconds or None"):
        src.grab(timeout=timeout)
    assert src.grab(timeout=5.0) is not None  # the source is unharmed
    src.close()


def test_seek_targets_beyond_64_bits_go_to_an_end_and_nan_changes_nothing(tmp_path, caplog):
    updates = [(0, 5_000, calibration(0.25)), (3, 5_000 + 3 * FRAME_US, calibration(0.5))]
    path = record(tmp_path / "far.mkv", jpeg_frames(8), calibration_updates=updates,
                  controls_provider=lambda: {"gain": 3.0})
    src = MkvSource(path, "every_frame")
    src.open()
    frames = [src.grab() for _ in range(5)]
    state = lambda: (src._last_emitted_pts_us, src.active_calibration, src._current_camera_state, src._current_idx,
                     src._demux_generation)
    before = state()
    assert before[1] is not src.base_calibration and before[2] == {"gain": 3.0}
    caplog.set_level(logging.ERROR, logger=LOGGER)
    with pytest.raises(ValueError, match="^seek_relative_us: pts_us is NaN"):
        src.seek_relative_us(math.nan)
    after = state()
    assert after[0] == before[0] and after[1] is before[1] and after[2:] == before[2:]
    assert src.grab().source_frame_idx == 5  # the replay goes on where it was
    for target in [2**63, 2**63 + 1, 2**64, 10**30, 10**400, 9.3e18, math.inf]:
        src.seek_relative_us(target)
        assert src._last_emitted_pts_us == src.duration_us and src.active_calibration is before[1], target
        assert src.grab().source_frame_idx == 7, target
    for target in [-(10**30), -(10**400), -math.inf]:
        src.seek_relative_us(target)
        assert src._last_emitted_pts_us == 0 and src.active_calibration.to_dict()["rectify_alpha"] == 0.25, target
        assert src.grab().source_frame_idx == 0, target
    assert caplog.records == []
    src.close()


def test_truncated_recording_says_so_and_keeps_its_os_error(tmp_path, caplog):
    path = record(tmp_path / "whole.mkv", jpeg_frames(30))
    data = path.read_bytes()
    cut = tmp_path / "cut.mkv"
    for keep in (2000, 200, 64):  # cut inside the header
        cut.write_bytes(data[:keep])
        caplog.clear()
        src = MkvSource(cut, "every_frame")
        assert src.base_calibration is None
        assert "truncated or corrupt" in caplog.records[-1].exc_text
        with pytest.raises(OSError) as raised:
            src.open()
        assert raised.value.errno == errno.EIO and raised.value.filename == str(cut)
        assert "truncated or corrupt" in str(raised.value)
    # Cut inside the frames: what was written before the cut replays.
    cut.write_bytes(data[:len(data) // 2])
    src = MkvSource(cut, "every_frame")
    src.open()
    frames = []
    while (raw := src.grab()) is not None:
        frames.append(raw)
    assert 0 < len(frames) < 30 and [f.sequence for f in frames] == list(range(1, len(frames) + 1))
    src.close()


def test_a_step_over_a_recording_cut_inside_its_first_frame_says_so(tmp_path):
    data = record(tmp_path / "whole.mkv", jpeg_frames(3)).read_bytes()
    cut = tmp_path / "cut.mkv"
    cut.write_bytes(data[:data.index(b"\xff\xd8") + 200])  # inside the first frame's JPEG
    src = MkvSource(cut, "every_frame")
    src.open()
    for step in (src.step_one_forward, src.step_one_backward):
        with pytest.raises(RuntimeError, match=r"^step_one_\w+ requires build_frame_index=True at open\(\): it was "
                                               r"True, but '.*cut\.mkv' holds no complete video frame"):
            step()
    src.close()


def _vint(data, at):
    """(value, length) of the EBML variable-size integer at `at`."""
    length = 8 - data[at].bit_length() + 1
    value = data[at] & (0xFF >> length)
    for b in data[at + 1:at + length]:
        value = (value << 8) | b
    return value, length


def _set_cluster_time(data, cluster, ms):
    """Rewrites the Timestamp element of the cluster-th cluster (0-based) in place."""
    at = -1
    for _ in range(cluster + 1):
        at = data.index(b"\x1f\x43\xb6\x75", at + 1)
    _, size_len = _vint(data, at + 4)
    at += 4 + size_len
    while data[at] != 0xE7:  # skip the one-byte-ID elements (CRC-32) that may come first
        size, m = _vint(data, at + 1)
        at += 1 + m + size
    size, m = _vint(data, at + 1)
    data[at + 1 + m:at + 1 + m + size] = ms.to_bytes(size, "big")


@pytest.mark.parametrize("mode", ["every_frame", "realtime"])
def test_damaged_cluster_time_never_takes_a_replay_back(tmp_path, caplog, mode):
    # Frames 300 ms apart: the first frame has a cluster of its own (the recording is published
    # with it), the next cluster holds 300 to 900 ms, and the third (1200 ms on) is stamped 100 ms
    # by the damage, so its frames read 100 and 400 ms.
    from zavo_camera_sdk.pipeline.recorder import MkvRecorder
    from zavo_camera_sdk.sources.types import RawFrame

    path = tmp_path / "whole.mkv"
    frames = jpeg_frames(6)
    rec = MkvRecorder(path=str(path), width=128, height=32, clock_domain="linux_monotonic",
                      camera_info_payload=camera_info(), t0_monotonic_ns_provider=lambda: 0,
                      camera_controls_provider=lambda: {}, capture_mode_slug="128x32@30/MJPG/stereo")
    rec.start()
    for i, payload in enumerate(frames):
        rec.feed(RawFrame(payload=payload, pts_us=i * 300_000, sequence=i + 1))
    assert rec.stop().frames == 6
    data = bytearray(path.read_bytes())
    _set_cluster_time(data, 2, 100)
    damaged = tmp_path / "damaged.mkv"
    damaged.write_bytes(bytes(data))

    src = MkvSource(damaged, mode)
    seen = []
    src.add_fanout(lambda raw: seen.append(raw.pts_us))
    src.open()
    try:
        if mode == "every_frame":
            while (raw := src.grab()) is not None:
                seen.append(raw.pts_us)
        else:
            deadline = time.monotonic() + 30
            while not src.is_paused and time.monotonic() < deadline:  # it pauses itself at the end
                time.sleep(0.02)
        assert seen == [0, 300_000, 600_000, 900_000]  # 100 000 and 400 000 would go back: dropped
        warned = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]
        assert f"{damaged}: frame at pts_us 100000 comes after one at 900000 without a seek (damaged recording?); " \
               "frame dropped" in warned
        # A seek may go back.
        src.seek_relative_us(0)
        if mode == "every_frame":
            assert src.grab().pts_us == 0
        else:
            src.resume()
            deadline = time.monotonic() + 30
            while len(seen) < 5 and time.monotonic() < deadline:
                time.sleep(0.02)
            assert seen[4] == 0
    finally:
        src.close()
