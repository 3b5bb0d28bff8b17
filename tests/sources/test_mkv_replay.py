"""Replay of recordings: every-frame and realtime modes, histories, camera controls, pause, seeks and steps."""
import logging
import statistics
import threading
import time

import pytest

from replay_support import (FRAME_US, HEIGHT, SKU, WIDTH, calibration, drain, ffmpeg_recording, jpeg_frames,
                            record, yuyv_frame)
from zavo_camera_sdk.sources import MkvSource
from zavo_camera_sdk.sources import mkv_source as mod

LOGGER = "zavo_camera_sdk.mkv_source"


def ms_pts(i):
    """pts_us of frame i as replayed: the container keeps milliseconds."""
    return round(i * FRAME_US / 1000) * 1000


def pump_threads():
    return [t for t in threading.enumerate() if t.name == "zavo-mkv-pump"]


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.01)


@pytest.fixture
def fast_polls(monkeypatch):
    monkeypatch.setattr(mod, "_PAUSE_POLL_S", 0.02)


@pytest.mark.parametrize("fourcc", ["MJPG", "YUYV"])
def test_every_frame_replays_what_the_recorder_wrote(tmp_path, fourcc):
    payloads = list(jpeg_frames(8)) if fourcc == "MJPG" else [yuyv_frame(i) for i in range(8)]
    src = MkvSource(record(tmp_path / "r.mkv", payloads, fourcc=fourcc, slug=""), "every_frame")
    calls = []
    src.add_fanout(calls.append)
    src.open()
    assert src.fourcc == fourcc
    frames = drain(src)
    assert [f.payload for f in frames] == payloads
    assert [f.pts_us for f in frames] == [ms_pts(i) for i in range(8)]
    assert [f.sequence for f in frames] == list(range(1, 9))
    assert [f.source_frame_idx for f in frames] == list(range(8))
    assert all(src.decode_to_bgr(f).shape == (HEIGHT, WIDTH, 3) for f in frames)
    assert src.grab() is None and src.get_pump_stats() == (1, 0) and calls == []
    src.close()


def test_calibration_history_follows_the_replay_position(tmp_path):
    early, middle, late = calibration(0.25), calibration(0.5), calibration(0.75)
    updates = [(0, 5_000 - 200, early),                    # stamped before the first frame, fed after it
               (5, 5_000 + 5 * FRAME_US, middle), (9, 5_000 + 9 * FRAME_US, late)]
    path = record(tmp_path / "cal.mkv", jpeg_frames(12), calibration_updates=updates, camera_controls={"gain": 1.0},
                  controls_provider=lambda: {"gain": 2.0})
    src = MkvSource(path, "every_frame")
    base = src.base_calibration
    src.open()
    assert src.active_calibration is base
    # The seed and the provider's first snapshot share time 0; the later one in the file wins at frame 0.
    assert src._camera_state_history[:2] == [(0, {"gain": 1.0}), (0, {"gain": 2.0})]
    assert src.camera_controls_snapshot == {"gain": 1.0} == src._current_camera_state
    seen = []
    for _ in range(12):
        src.grab()
        seen.append(src.active_calibration)
    assert src._current_camera_state == {"gain": 2.0}
    alphas = [c.to_dict()["rectify_alpha"] for c in seen]
    assert alphas == [0.25] * 5 + [0.5] * 4 + [0.75] * 3
    assert all(c is seen[0] for c in seen[:5]) and all(c is seen[5] for c in seen[5:9])
    assert all(c is not base for c in seen)
    src.seek_relative_us(-5000)  # before the start: position 0, where the early entry applies
    assert src._last_emitted_pts_us == 0 and src.active_calibration is seen[0]
    src.seek_relative_us(10**9)
    assert src.active_calibration is seen[-1]
    src.seek_relative_us(2.9)  # the container gets 2.9 us; the histories the truncated 2
    assert src._last_emitted_pts_us == 2


@pytest.mark.parametrize("early, in_effect", [
    ([-2000], -2000),
    ([-200, -2000], -2000),   # the last one written before the first frame is in effect there
    ([-2000, -200], -200),
])
def test_calibration_stamped_before_the_first_frame_is_in_effect_from_frame_0(tmp_path, early, in_effect):
    alpha = {offset: 0.1 + i / 10 for i, offset in enumerate(early)}
    updates = [(0, 5_000 + offset, calibration(alpha[offset])) for offset in early]
    updates.append((3, 5_000 + 3 * FRAME_US, calibration(0.9)))
    src = MkvSource(record(tmp_path / "early.mkv", jpeg_frames(6), calibration_updates=updates), "every_frame")
    src.open()
    assert [t for t, _ in src._cal_history] == [0] * len(early) + [ms_pts(3)]
    alphas = []
    for _ in range(6):
        src.grab()
        alphas.append(src.active_calibration.to_dict()["rectify_alpha"])
    assert alphas == [alpha[in_effect]] * 3 + [0.9] * 3
    src.close()


def test_replayed_camera_controls(tmp_path):
    from zavo_camera_sdk.cameras.camera_spec import spec_by_sku
    controls = spec_by_sku(SKU).platform_controls
    first, second = controls[0].name, controls[1].name
    path = ffmpeg_recording(tmp_path / "state.mkv", frames=12, info_text=f'{{"sku": "{SKU}"}}',
                            state_cues=[(0, f'{{"{first}": 5}}'), (200, f'{{"{first}": "7.5", "{second}": 2}}')])
    src = MkvSource(path, "every_frame")
    assert src.list_camera_controls() == []  # never opened
    src.open()
    assert src.camera_controls_snapshot == {first: 5}

    def values():
        listed = src.list_camera_controls()
        assert [c.name for c in listed] == [c.name for c in controls]
        return {c.name: c.current_value for c in listed if c.current_value is not None}

    assert values() == {first: 5.0}  # before the first frame: the first snapshot
    for _ in range(8):
        src.grab()
    assert values() == {first: 7.5, second: 2.0}
    assert all(c.current_value is None for c in spec_by_sku(SKU).platform_controls)  # the CameraSpec records stay as they were
    src.seek_relative_us(100_000)
    assert values() == {first: 5.0}
    unknown = MkvSource(ffmpeg_recording(tmp_path / "unknown.mkv", frames=2, info_text='{"sku": "NOPE"}'))
    assert unknown._info is None
    unknown.open()
    assert unknown.list_camera_controls() == []
    unknown.close()


def test_every_frame_pause_seek_and_steps(tmp_path, fast_polls):
    src = MkvSource(record(tmp_path / "steps.mkv", jpeg_frames(6)), "every_frame")
    src.open()
    src.pause()
    start = time.monotonic()
    assert src.grab(timeout=5.0) is None
    assert time.monotonic() - start < 1.0
    src.step_one_forward()  # nothing emitted yet: frame 0
    assert src.grab().source_frame_idx == 0 and src.grab() is None
    src.step_one_forward()
    src.step_one_forward()  # back to back: two frames
    assert src.grab().pts_us == ms_pts(2)
    src.step_one_backward()
    assert src.grab().pts_us == ms_pts(1)
    src.seek_relative_us(ms_pts(5))
    assert src.grab().source_frame_idx == 5
    src.step_one_forward()  # at the last frame: nothing happens
    assert src.grab() is None and src.is_paused
    src.resume()
    assert src.grab() is None  # end of file, loop off
    looping = MkvSource(tmp_path / "steps.mkv", "every_frame", loop=True)
    looping.open()
    frames = [looping.grab() for _ in range(8)]
    assert [f.source_frame_idx for f in frames] == [0, 1, 2, 3, 4, 5, 0, 1]
    assert [f.sequence for f in frames] == list(range(1, 9))
    no_index = MkvSource(tmp_path / "steps.mkv", "every_frame", build_frame_index=False)
    no_index.open()
    for step in (no_index.step_one_forward, no_index.step_one_backward):
        with pytest.raises(RuntimeError, match=r"^step_one_\w+ requires build_frame_index=True at open\(\); to step "
                                               r"through frames, replay with MkvSource\(path, build_frame_index=True\)$"):
            step()
    assert no_index.grab().source_frame_idx is None


@pytest.mark.parametrize("timeout", [0, 0.05])
def test_paused_every_frame_grab_keeps_its_timeout(tmp_path, monkeypatch, timeout):
    # A pause poll far longer than the time-out: the grab still returns None once its time-out has run out.
    monkeypatch.setattr(mod, "_PAUSE_POLL_S", 5.0)
    src = MkvSource(record(tmp_path / "paused.mkv", jpeg_frames(3)), "every_frame")
    src.open()
    src.pause()
    start = time.monotonic()
    assert src.grab(timeout=timeout) is None
    assert time.monotonic() - start < 2.5
    src.step_one_forward()
    assert src.grab(timeout=timeout).source_frame_idx == 0
    src.close()


def test_not_open_errors(tmp_path):
    src = MkvSource(record(tmp_path / "n.mkv", jpeg_frames(2)))
    for call in (src.grab, lambda: src.seek_relative_us(0), src.step_one_forward, src.step_one_backward):
        with pytest.raises(RuntimeError, match="MkvSource not open"):
            call()


def test_realtime_replay_is_paced_and_pauses_at_the_end(tmp_path, fast_polls):
    src = MkvSource(record(tmp_path / "rt.mkv", jpeg_frames(15)), "realtime")
    arrivals = []
    src.add_fanout(lambda raw: arrivals.append((raw.pts_us, time.monotonic())))
    assert src._pump_thread is None
    src.open()
    assert pump_threads() == [src._pump_thread] and src._pump_thread.daemon
    wait_for(lambda: src.is_paused)
    assert [p for p, _ in arrivals] == [ms_pts(i) for i in range(15)]
    # Paced, not a burst or a crawl: most frames keep their place on the schedule (a busy machine
    # delays a few); the benchmark measures the real figure.
    lateness = [t - p / 1e6 for p, t in arrivals]
    typical = statistics.median(lateness)
    assert sum(abs(late - typical) <= 0.04 for late in lateness) >= 0.8 * len(lateness)
    assert src.get_pump_stats() == (15, 14)
    assert src.grab(timeout=0.0).pts_us == ms_pts(14)  # the newest frame; the others were dropped
    assert src.grab(timeout=0.1) is None
    src.resume()
    assert src.grab(timeout=0.2) is None  # parked: resume alone plays nothing
    src.seek_relative_us(ms_pts(10))  # playing on from the new position
    assert src.grab(timeout=1.0).pts_us == ms_pts(10)
    wait_for(lambda: src.is_paused)
    start = time.monotonic()
    src.close()
    assert time.monotonic() - start < 1.5  # joined, well before _PUMP_JOIN_S (2 s) would abandon it
    assert src._pump_exited and src._pump_thread is None
    wait_for(lambda: not pump_threads())  # the thread object goes once its last Python bookkeeping ran


def test_realtime_pause_seek_step_and_loop(tmp_path, fast_polls):
    src = MkvSource(record(tmp_path / "loop.mkv", jpeg_frames(10)), "realtime", loop=True)
    seen = []
    src.add_fanout(seen.append)
    src.open()
    wait_for(lambda: len(seen) >= 3)
    at_pause = len(seen)
    src.pause()
    time.sleep(0.3)
    assert len(seen) <= at_pause + 1  # at most the one frame already past the hold
    src.seek_relative_us(ms_pts(7))
    shown = src.grab(timeout=2.0)
    assert shown.pts_us == ms_pts(7) and seen[-1] is not None and seen[-1].pts_us == ms_pts(7)
    assert src.grab(timeout=0.15) is None and src.is_paused
    src.step_one_backward()
    assert src.grab(timeout=2.0).pts_us == ms_pts(6)
    src.resume()
    wait_for(lambda: any(f.pts_us == 0 and f.sequence > 10 for f in seen))  # looped back to the first frame
    after_wrap = [f.sequence for f in seen]
    assert after_wrap == sorted(after_wrap) and len(set(after_wrap)) == len(after_wrap)
    src.close()


def test_fanout_callbacks(tmp_path, caplog):
    class Sink:
        def __init__(self):
            self.frames = []

        def take(self, raw):
            self.frames.append(raw)

    def broken(raw):
        raise ValueError("callback failure")

    a, b = Sink(), Sink()
    src = MkvSource(record(tmp_path / "fan.mkv", jpeg_frames(4)), "realtime")
    src.add_fanout(broken)
    src.add_fanout(a.take)
    src.add_fanout(b.take)
    src.add_fanout(b.take)
    src.remove_fanout(b.take)  # a freshly bound method removes one registration
    src.remove_fanout(print)   # never registered
    src.open()
    wait_for(lambda: src.is_paused)
    src.close()
    assert len(a.frames) == 4 and len(b.frames) == 4
    assert all(x is y for x, y in zip(a.frames, b.frames))  # one RawFrame per frame for every callback
    failures = [r for r in caplog.records if r.name == LOGGER and r.getMessage() == "fanout callback raised (non-fatal)"]
    assert len(failures) == 4 and failures[0].levelno == logging.ERROR


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_in_a_fanout_callback_ends_the_pump_uncaught(tmp_path, caplog, monkeypatch, interrupt):
    uncaught = []
    monkeypatch.setattr(threading, "excepthook", lambda args: uncaught.append((args.exc_type, args.thread.name)))
    seen, after = [], []

    def stop_here(raw):
        seen.append(raw.sequence)
        if raw.sequence == 2:
            raise interrupt

    src = MkvSource(record(tmp_path / "int.mkv", jpeg_frames(6)), "realtime")
    src.add_fanout(stop_here)
    src.add_fanout(lambda raw: after.append(raw.sequence))
    src.open()
    try:
        wait_for(lambda: uncaught)
        assert uncaught == [(interrupt, "zavo-mkv-pump")]
        wait_for(lambda: not pump_threads())
        assert (seen, after) == ([1, 2], [1])  # frame 2 went no further
        assert src.grab(timeout=0.1).sequence == 1 and src.grab(timeout=5.0) is None  # the pump is gone: no wait
    finally:
        src.close()
    assert not [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.ERROR]


def test_second_open_starts_clean(tmp_path):
    src = MkvSource(record(tmp_path / "twice.mkv", jpeg_frames(30)), "realtime")
    seen = []
    src.add_fanout(seen.append)
    src.open()
    src.open()  # as after a failed first attempt: one pump, one index
    # a joined pump leaves threading's bookkeeping a moment after its C++ body has ended
    wait_for(lambda: len(pump_threads()) == 1, timeout=20.0)
    assert len(src._frame_pts) == 30
    wait_for(lambda: len(seen) >= 12)
    pts = [f.pts_us for f in seen]
    pts = pts[len(pts) - 1 - pts[::-1].index(0):]  # the run the second open started
    assert pts == sorted(pts) and len(set(pts)) == len(pts)
    src.close()
    wait_for(lambda: not pump_threads(), timeout=20.0)


def test_close_wakes_a_waiting_grab(tmp_path):
    src = MkvSource(record(tmp_path / "wake.mkv", jpeg_frames(3)), "realtime")
    src.open()
    src.pause()
    while src.grab(timeout=0.3) is not None:  # a frame published before the pause took hold
        pass
    result = {}

    def waiter():
        start = time.monotonic()
        result["frame"] = src.grab(timeout=5.0)
        result["took"] = time.monotonic() - start

    t = threading.Thread(target=waiter)
    t.start()
    time.sleep(0.2)
    src.close()
    t.join(2.0)
    assert not t.is_alive() and result["frame"] is None and result["took"] < 1.0


@pytest.mark.parametrize("dropped_on", ["host", "pump"])
def test_dropping_a_running_source_joins_its_pump(tmp_path, monkeypatch, dropped_on):
    """Dropped on a host thread, the source waits until its pump has ended (no callback still running);
    dropped by its own fan-out callback, it does not wait for itself."""
    import gc
    monkeypatch.setattr(mod, "_PUMP_JOIN_S", 30.0)
    in_callback = threading.Event()
    seen = []
    holder = []

    def slow(raw):
        in_callback.set()
        time.sleep(0.05)
        seen.append(raw)
        if dropped_on == "pump" and len(seen) == 3:
            holder.clear()  # the last reference goes on the pump thread
        in_callback.clear()

    src = MkvSource(record(tmp_path / "drop.mkv", jpeg_frames(60)), "realtime", loop=True)
    src.add_fanout(slow)  # the pump calls into Python while the source is dropped
    src.open()
    if dropped_on == "pump":
        holder.append(src)
        del src
        wait_for(lambda: not pump_threads(), timeout=5.0)
        assert not holder
        return
    wait_for(lambda: in_callback.is_set())
    del src
    gc.collect()
    assert not in_callback.is_set()
    count = len(seen)
    wait_for(lambda: not pump_threads(), timeout=3.0)
    assert len(seen) == count


def test_a_fanout_callback_may_close_its_source(tmp_path):
    src = MkvSource(record(tmp_path / "selfclose.mkv", jpeg_frames(30)), "realtime")
    seen = []

    def close_on_third(raw):
        seen.append(raw)
        if len(seen) == 3:
            start = time.monotonic()
            src.close()  # on the pump thread: must not wait for itself
            seen.append(time.monotonic() - start)

    src.add_fanout(close_on_third)
    src.open()
    wait_for(lambda: len(seen) >= 4)
    assert seen[3] < 0.5
    wait_for(lambda: not pump_threads())
    assert len(seen) == 4


def test_interpreter_exits_cleanly_with_a_replay_still_running(tmp_path):
    import subprocess
    import sys
    path = record(tmp_path / "atexit.mkv", jpeg_frames(30))
    script = (
        "import sys, time\n"
        "from zavo_camera_sdk.sources import MkvSource\n"
        f"src = MkvSource({str(path)!r}, 'realtime', loop=True)\n"
        "seen = []\n"
        "src.add_fanout(lambda raw: seen.append(raw.sequence))\n"
        "src.open()\n"
        "while len(seen) < 5: time.sleep(0.01)\n"
        "print('running', flush=True)\n"
    )
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert "running" in done.stdout and time.monotonic() - start < 10


def test_interpreter_exits_cleanly_while_host_threads_build_replays(tmp_path):
    """Host daemon threads constructing replays when the script ends: each construction builds the
    recording's base calibration in Python, where the ending interpreter may stop the thread."""
    import subprocess
    import sys
    path = record(tmp_path / "build_at_exit.mkv", jpeg_frames(3))
    script = (
        "import threading\n"
        "from zavo_camera_sdk.sources import MkvSource\n"
        "built = threading.Event()\n"
        "def loop():\n"
        "    while True:\n"
        f"        MkvSource({str(path)!r}, 'every_frame')\n"
        "        built.set()\n"
        "for _ in range(3):\n"
        "    threading.Thread(target=loop, daemon=True).start()\n"
        "assert built.wait(30)\n"
    )
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr[-2000:]


def test_full_layout_written_by_ffmpeg_replays_like_a_kit_recording(tmp_path):
    import json
    from replay_support import camera_info
    path = ffmpeg_recording(
        tmp_path / "independent.mkv", frames=9, info_text=json.dumps(camera_info(), indent=2),
        calibration_cues=[(100, json.dumps(calibration(0.5), separators=(",", ":")))],
        state_cues=[(0, '{"exposure":5.0}'), (200, '{"exposure":6.0}')],
        tags=[("RECORDING_SCHEMA_VERSION", "3"), ("CAMERA_NAME", "rig"), ("CAMERA_SERIAL", "T-1"),
              ("FPS_TARGET", "30.0"), ("CAPTURE_CLOCK_DOMAIN", "linux_monotonic"),
              ("CAPTURE_MODE", "128x32@30/MJPG/stereo"), ("RECORD_T0_HOST_MONOTONIC_NS", "5040"),
              ("RECORD_T0_UNIX_EPOCH_NS", "1765000000000000000")])
    src = MkvSource(path, "every_frame")
    base = src.base_calibration
    assert base.to_dict()["rectify_alpha"] == 0.0
    info = src.open()
    assert (info.camera_name, info.camera_serial, info.sku) == ("Zavo Tirso", "SN-7", SKU)
    assert (src.t0_monotonic_ns, src.t0_utc_ns, src.mode_slug) == (5040, 1765000000000000000, "128x32@30/MJPG/stereo")
    states, alphas = [], []
    while (raw := src.grab()) is not None:  # one frame at a time: the histories follow each frame
        assert src.decode_to_bgr(raw).shape == (HEIGHT, WIDTH, 3)
        alphas.append(src.active_calibration.to_dict()["rectify_alpha"])
        states.append(src._current_camera_state["exposure"])
    assert alphas == [0.0] * 3 + [0.5] * 6
    assert states == [5.0] * 6 + [6.0] * 3


def test_yuyv_recorded_for_an_mjpg_mode_replays_as_jpeg(tmp_path):
    path = record(tmp_path / "transcoded.mkv", [yuyv_frame(i) for i in range(4)], fourcc="YUYV",
                  slug="128x32@30/MJPG/stereo")
    src = MkvSource(path, "every_frame")
    src.open()
    assert src.fourcc == "MJPG"
    frames = drain(src)
    assert len(frames) == 4 and all(f.payload[:2] == b"\xff\xd8" for f in frames)
    assert all(src.decode_to_bgr(f).shape == (HEIGHT, WIDTH, 3) for f in frames)
