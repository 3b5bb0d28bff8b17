"""Replay navigation: where a seek lands, for any target, and where a step after it goes."""
import math
import threading
import time

import pytest

from replay_support import FRAME_US, jpeg_frames, record
from zavo_camera_sdk.sources import MkvSource
from zavo_camera_sdk.sources import mkv_source as mod

FRAMES = 10
LAST = FRAMES - 1


def ms_pts(i):
    """pts_us of frame i as replayed: the container keeps milliseconds."""
    return round(i * FRAME_US / 1000) * 1000


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.01)


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return record(tmp_path_factory.mktemp("nav") / "nav.mkv", jpeg_frames(FRAMES))


@pytest.fixture
def fast_polls(monkeypatch):
    monkeypatch.setattr(mod, "_PAUSE_POLL_S", 0.02)


# Targets outside the recording, of every kind, and where they land (an exception: refused, nothing moves).
OUT_OF_RANGE = [
    (math.nan, ValueError),
    (math.inf, LAST), (-math.inf, 0),
    (2**63 - 1, LAST), (2**63, LAST), (2**64, LAST), (2**200, LAST), (1e300, LAST),
    (-2**63, 0), (-2**63 - 1, 0), (-2**200, 0), (-5000, 0),
]


@pytest.mark.parametrize("target, landing", OUT_OF_RANGE + [
    (0, 0), (2.9, 0), (ms_pts(3), 3), (ms_pts(3) + 1, 3), (ms_pts(4) - 600, 3), (ms_pts(4) - 400, 4), (float(ms_pts(LAST)), LAST),
])
def test_seek_lands_where_the_next_frame_comes_from(recording, target, landing):
    src = MkvSource(recording, "every_frame")
    src.open()
    for _ in range(6):
        src.grab()
    if isinstance(landing, type):
        with pytest.raises(landing, match=r"^seek_relative_us: pts_us is NaN; give a position"):
            src.seek_relative_us(target)
        landing = 6  # unmoved
    else:
        assert src.seek_relative_us(target) is None
    frame = src.grab()
    assert (frame.source_frame_idx, frame.pts_us) == (landing, ms_pts(landing))
    src.close()


# (seek target, step, frame shown after the step): steps go on from where the seek landed, whatever
# frame was shown before it.
SEEK_THEN_STEP = [
    (ms_pts(4), "forward", 5), (ms_pts(4), "backward", 3),
    (ms_pts(4) + 1, "backward", 3),
    (0, "forward", 1), (0, "backward", 0),
    (-2**70, "backward", 0), (-math.inf, "forward", 1),
    (2**70, "forward", LAST), (math.inf, "backward", LAST - 1),
]


@pytest.mark.parametrize("target, step, shown", SEEK_THEN_STEP)
def test_every_frame_step_after_a_seek_moves_from_the_target(recording, target, step, shown):
    src = MkvSource(recording, "every_frame")
    src.open()
    for _ in range(8):
        src.grab()
    src.seek_relative_us(target)
    getattr(src, f"step_one_{step}")()
    assert src.grab().source_frame_idx == shown
    src.close()


@pytest.mark.parametrize("target, step, shown", SEEK_THEN_STEP)
def test_paused_realtime_step_after_a_seek_moves_from_the_target(recording, fast_polls, target, step, shown):
    src = MkvSource(recording, "realtime")
    seen = []
    lock = threading.Lock()

    def keep(raw):
        with lock:
            seen.append(raw.source_frame_idx)

    src.add_fanout(keep)
    src.open()
    wait_for(lambda: src.is_paused)  # paused itself at the end
    src.pause()
    with lock:
        mark = len(seen)
    src.seek_relative_us(target)
    getattr(src, f"step_one_{step}")()
    wait_for(lambda: seen[-1] == shown and len(seen) > mark)
    time.sleep(0.2)
    with lock:
        after = seen[mark:]
    landing = 0 if target < 0 else LAST if target > ms_pts(LAST) else 4
    assert after[-1] == shown and set(after) <= {landing, shown}, after
    assert src.is_paused
    src.close()


def test_reopen_starts_the_steps_from_the_first_frame(recording):
    src = MkvSource(recording, "every_frame")
    src.open()
    for _ in range(5):
        src.grab()
    src.open()
    src.step_one_forward()
    assert src.grab().source_frame_idx == 0
    src.close()


def test_duration_is_known_from_construction(recording):
    src = MkvSource(recording, "every_frame")
    before = src.duration_us
    assert before >= ms_pts(LAST)
    src.open()
    assert src.duration_us == before
    src.close()
    assert src.duration_us == before
