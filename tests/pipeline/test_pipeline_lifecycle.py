"""DepthPipeline start and stop under careless hosts: concurrent starts, a worker given up on, Ctrl-C
inside the waits of start() and stop(), stop() from the worker's own callbacks, failed starts and
the warm-up thread."""
import signal
import threading
import time

import pytest

from pipeline_support import FakeBackend, FakeSource, drain, wait_until
from zavo_camera_sdk._controls import BoolControl
from zavo_camera_sdk.filters import Filter
from zavo_camera_sdk.pipeline import depth_pipeline as dp_module
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline

LOGGER = "zavo_camera_sdk.pipeline"


def messages(caplog, prefix):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.getMessage().startswith(prefix)]


class CountingWarmup(FakeBackend):
    """A backend whose warm-up waits on `gate` and counts how many warm-ups ever ran at once."""

    def __init__(self, gate=None, **kwargs):
        super().__init__(**kwargs)
        self.gate = gate
        self.active = 0
        self.most_at_once = 0
        self.warmups_done = 0
        self._lock = threading.Lock()

    def warmup(self):
        with self._lock:
            self.active += 1
            self.most_at_once = max(self.most_at_once, self.active)
        try:
            if self.gate is not None:
                self.gate.wait(30)
            else:
                time.sleep(0.3)
        finally:
            with self._lock:
                self.active -= 1
                self.warmups_done += 1


class StuckSource(FakeSource):
    """Grabs hang in `grab()` from the second frame on until `release` is set."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.release = threading.Event()
        self.stuck = threading.Event()

    def grab(self, timeout=1.0):
        if self.sent >= 1 and not self.release.is_set():
            self.stuck.set()
            self.release.wait(30)
        return super().grab(timeout)


def interrupt_main_after(delay):
    """Sends SIGINT to this process's main thread (the test's) after `delay` seconds."""
    target = threading.main_thread().ident
    timer = threading.Timer(delay, signal.pthread_kill, (target, signal.SIGINT))
    timer.start()
    return timer


@pytest.fixture
def worker_gone():
    """Waits at the end of the test until no pipeline worker is left."""
    yield
    assert wait_until(lambda: "zavo-pipeline-worker" not in [t.name for t in threading.enumerate()], timeout=30)


# ---------------------------------------------------------------------------------------------- start races

def test_only_one_of_concurrent_starts_wins():
    source, backend = FakeSource(), CountingWarmup()
    p = DepthPipeline(source, inference=backend)
    barrier = threading.Barrier(4)
    outcomes = []

    def start():
        barrier.wait()
        try:
            p.start()
            outcomes.append("started")
        except RuntimeError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=start) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    try:
        assert sorted(outcomes) == ["pipeline already running"] * 3 + ["started"]
        assert (source.opens, backend.warmups_done, backend.most_at_once) == (1, 1, 1)
        drain(p, 2)
    finally:
        p.stop()
    assert source.closes == 1


class GatedWarmup(FakeBackend):
    """A warm-up that blocks until `gate` is set; `entered` is set once it runs."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.gate = threading.Event()
        self.entered = threading.Event()
        self.on_warmup = None

    def warmup(self):
        self.entered.set()
        if self.on_warmup is not None:
            self.on_warmup()
        self.gate.wait(30)


def assert_stopped_for_good(p, source, backend):
    assert not p.is_running
    assert not source.is_open and source.closes >= 1
    assert "shutdown" in backend.calls
    assert p.get(timeout=0.3) is None and source.sent == 0   # no frame was ever grabbed


def start_in_thread(p):
    outcome = {}

    def run():
        try:
            p.start()
            outcome["start"] = "returned"
        except Exception as e:  # noqa: BLE001 - the outcome is the test's subject
            outcome["start"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


@pytest.mark.parametrize("grace", [30.0, 0.2], ids=["warm-up-ends-within-the-stop", "stop-limit-runs-out"])
def test_a_stop_from_another_thread_during_start_wins(monkeypatch, worker_gone, grace):
    monkeypatch.setattr(dp_module, "_WORKER_STOP_GRACE_S", grace)
    source, backend = FakeSource(), GatedWarmup()
    p = DepthPipeline(source, inference=backend)
    starter, outcome = start_in_thread(p)
    assert backend.entered.wait(10)
    stop_returned = threading.Event()
    stopper = threading.Thread(target=lambda: (p.stop(), stop_returned.set()), daemon=True)
    stopper.start()
    assert wait_until(lambda: "abort" in backend.calls)      # the stop has reached the start
    if grace < 1:
        assert stop_returned.wait(10)                          # its own limit ran out first
        assert "start" not in outcome
    else:
        assert not stop_returned.wait(0.2)                     # waits for the start to end
    backend.gate.set()
    starter.join(10)
    stopper.join(10)
    assert stop_returned.is_set()
    assert isinstance(outcome["start"], RuntimeError) and "cancelled by a stop()" in str(outcome["start"])
    assert_stopped_for_good(p, source, backend)
    p.start()                                                  # a later start runs as usual
    try:
        assert p.is_running and drain(p, 1)
    finally:
        p.stop()


@pytest.mark.parametrize("where", ["open", "warmup"])
def test_a_stop_from_a_thread_the_start_waits_on_cancels_it_at_once(monkeypatch, where):
    monkeypatch.setattr(dp_module, "_WORKER_STOP_GRACE_S", 30.0)
    source, backend = FakeSource(), GatedWarmup()
    p = DepthPipeline(source, inference=backend)
    stop_took = []

    def stop_inside():
        begun = time.monotonic()
        p.stop()
        stop_took.append(time.monotonic() - begun)
        backend.gate.set()

    if where == "warmup":
        backend.on_warmup = stop_inside
    else:
        real_open = source.open

        def open_then_stop():
            info = real_open()
            stop_inside()
            return info

        source.open = open_then_stop
    with pytest.raises(RuntimeError, match="cancelled by a stop()"):
        p.start()
    assert stop_took and stop_took[0] < 1.0
    assert_stopped_for_good(p, source, backend)


def test_concurrent_stops_all_return_once_the_pipeline_has_stopped(monkeypatch, worker_gone):
    monkeypatch.setattr(dp_module, "_WORKER_STOP_GRACE_S", 30.0)
    source, backend = StuckSource(), FakeBackend()
    p = DepthPipeline(source, inference=backend)
    p.start()
    assert source.stuck.wait(10)
    seen = []

    def stop():
        p.stop()
        seen.append((p.is_running, source.is_open, "shutdown" in backend.calls))

    stoppers = [threading.Thread(target=stop, daemon=True) for _ in range(3)]
    for t in stoppers:
        t.start()
    assert wait_until(lambda: "abort" in backend.calls)
    time.sleep(0.2)                         # every stopper is inside stop(); none may return yet
    assert seen == []
    source.release.set()
    for t in stoppers:
        t.join(20)
    assert seen == [(False, False, True)] * 3
    assert source.closes == 1 and backend.calls.count("shutdown") == 1
    p.start()                               # right after: nothing is left running
    try:
        assert drain(p, 1)
    finally:
        p.stop()


# ---------------------------------------------------------------------------------------------- failed starts

def test_failed_geometry_rebuild_joins_the_warm_up():
    class BadSize(CountingWarmup):
        @property
        def input_size(self):
            raise ValueError("no canvas size")

    backend = BadSize()
    p = DepthPipeline(FakeSource(), inference=backend)
    with pytest.raises(ValueError, match="no canvas size"):
        p.start()
    assert backend.warmups_done == 1 and backend.active == 0
    assert not p.is_running


def test_interrupted_open_then_retry_never_runs_two_warm_ups():
    gate = threading.Event()
    backend = CountingWarmup(gate)
    source = FakeSource()
    real_open = source.open

    def interrupted_open():
        source.open = real_open
        raise KeyboardInterrupt

    source.open = interrupted_open
    p = DepthPipeline(source, inference=backend)
    with pytest.raises(KeyboardInterrupt):
        p.start()                           # leaves at once; the warm-up goes on in the background
    assert wait_until(lambda: backend.active == 1)
    threading.Timer(0.3, gate.set).start()
    p.start()                               # waits for the first warm-up before its own
    try:
        assert backend.most_at_once == 1 and backend.warmups_done == 2
        assert p.is_running
    finally:
        p.stop()


# ---------------------------------------------------------------------------------------------- Ctrl-C

def test_ctrl_c_during_the_stop_grace_wait_raises_and_a_later_stop_finishes(monkeypatch, worker_gone):
    monkeypatch.setattr(dp_module, "_WORKER_STOP_GRACE_S", 30.0)
    source = StuckSource()
    p = DepthPipeline(source, inference=FakeBackend())
    p.start()
    assert source.stuck.wait(10)
    interrupt_main_after(0.3)
    begun = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        p.stop()
    assert time.monotonic() - begun < 10.0
    assert source.closes == 0               # the release steps did not run
    source.release.set()
    p.stop()                                # finishes what the interrupted stop() left
    assert not p.is_running and source.closes == 1


def test_ctrl_c_during_a_slow_warm_up_raises_from_start():
    gate = threading.Event()
    backend = CountingWarmup(gate)
    p = DepthPipeline(FakeSource(), inference=backend)
    interrupt_main_after(0.3)
    begun = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            p.start()
        assert time.monotonic() - begun < 10.0
        assert not p.is_running
    finally:
        gate.set()
    p.start()
    try:
        assert backend.most_at_once == 1 and p.is_running
    finally:
        p.stop()


# ---------------------------------------------------------------------------------------------- stop() on the worker

class StoppingFilter(Filter):
    SLUG = "stopping"
    enabled = BoolControl(default=True, label="On")

    def __init__(self):
        super().__init__()
        self.pipeline = None
        self.returned_after = None

    def apply(self, disparity):
        if self.pipeline is not None and self.returned_after is None:
            begun = time.monotonic()
            self.pipeline.stop()
            self.returned_after = time.monotonic() - begun
        return disparity


@pytest.mark.parametrize("where", ["filter", "decode"])
def test_stop_on_the_worker_returns_at_once_and_the_worker_releases(monkeypatch, caplog, where):
    monkeypatch.setattr(dp_module, "_WORKER_STOP_GRACE_S", 30.0)
    source, backend = FakeSource(), FakeBackend()
    stopper = StoppingFilter()
    monkeypatch.setattr(dp_module, "default_filter_chain", lambda: [stopper])
    p = DepthPipeline(source, inference=backend)
    if where == "decode":
        real_decode = source.decode_to_bgr

        def decode(raw):
            if stopper.returned_after is None and raw.sequence == 2:
                begun = time.monotonic()
                p.stop()
                stopper.returned_after = time.monotonic() - begun
            return real_decode(raw)

        source.decode_to_bgr = decode
    else:
        stopper.pipeline = p
    p.start()
    assert wait_until(lambda: stopper.returned_after is not None, timeout=20)
    assert stopper.returned_after < 10.0
    assert wait_until(lambda: source.closes == 1 and "shutdown" in backend.calls)
    assert not p.is_running and p.last_error is None
    assert not messages(caplog, "worker did not exit")
    p.stop()                                # nothing left to release
    assert source.closes == 1


class SettingFilter(Filter):
    """Runs `call(pipeline)` once from its apply (on the worker) and keeps what it raised or returned."""
    SLUG = "setting"
    enabled = BoolControl(default=True, label="On")

    def __init__(self, call):
        super().__init__()
        self.call = call
        self.pipeline = None
        self.outcome = None

    def apply(self, disparity):
        if self.pipeline is not None and self.outcome is None:
            try:
                self.outcome = ("returned", self.call(self.pipeline))
            except Exception as exc:  # noqa: BLE001 - the outcome is the test's subject
                self.outcome = ("raised", exc)
        return disparity


@pytest.mark.parametrize("setter, call", [
    ("set_filter_control", lambda p: p.set_filter_control("setting", "enabled", True)),
    ("set_inference_control", lambda p: p.set_inference_control("gain", 2.0)),
    ("set_stream_enabled", lambda p: p.set_stream_enabled("raw", True)),
    ("set_pipeline_control", lambda p: p.set_pipeline_control("photo_mode", False)),
    ("set_calibration_control", lambda p: p.set_calibration_control("rectify_alpha", 0.5)),
    ("update_calibration", lambda p: p.update_calibration({"rectify_alpha": 0.5})),
])
def test_a_setter_on_the_worker_is_refused_at_once(monkeypatch, setter, call):
    # Waits long enough that a setter waiting for its own worker would outlast the test's wait.
    monkeypatch.setattr(dp_module, "_CMD_TIMEOUT_FAST_S", 120.0)
    monkeypatch.setattr(dp_module, "_CMD_TIMEOUT_SLOW_S", 120.0)
    setting = SettingFilter(call)
    monkeypatch.setattr(dp_module, "default_filter_chain", lambda: [setting])
    p = DepthPipeline(FakeSource(), inference=FakeBackend())
    setting.pipeline = p
    p.start()
    try:
        assert wait_until(lambda: setting.outcome is not None, timeout=30)
        kind, value = setting.outcome
        assert kind == "raised" and isinstance(value, RuntimeError), setting.outcome
        assert f"{setter}() was called on the pipeline's worker thread" in str(value)
        assert len(drain(p, 3)) == 3 and p.is_running and p.last_error is None   # the worker goes on
        assert p.set_inference_control("gain", 3.0) == 3.0                      # from a host thread as before
    finally:
        p.stop()


# ---------------------------------------------------------------------------------------------- recording races

@pytest.fixture
def replaying_pipeline(tmp_path):
    from pipeline_support import plane_recording
    from zavo_camera_sdk.sources import MkvSource

    recording = tmp_path / "plane.mkv"
    plane_recording(recording, frames=30)
    p = DepthPipeline(MkvSource(str(recording), "realtime", loop=True), inference=FakeBackend())
    p.start()
    yield p
    p.stop()


def race(calls):
    """Runs the calls on threads released together; returns each one's result or error."""
    barrier = threading.Barrier(len(calls))
    out = [None] * len(calls)

    def run(i):
        barrier.wait()
        try:
            out[i] = calls[i]()
        except Exception as e:  # noqa: BLE001 - the race's loser reports its error
            out[i] = e

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not any(t.is_alive() for t in threads), "a racing call never returned"
    return out


def test_hosts_racing_recording_starts_and_stops_get_one_winner(replaying_pipeline, tmp_path):
    p = replaying_pipeline
    for round in range(5):
        started = race([lambda i=i: p.start_recording(str(tmp_path / f"r{round}-{i}.mkv")) for i in range(2)])
        assert sorted(type(o).__name__ for o in started) == ["NoneType", "RuntimeError"]
        assert p.recording_status is not None and p.recording_status.frames_written >= 0
        time.sleep(0.1)
        stopped = race([p.stop_recording, p.stop_recording])
        assert sorted(type(o).__name__ for o in stopped) == ["RecordingResult", "RuntimeError"]
        assert not p._recording.is_running
    # stop_recording returns once the writer's work is done; its thread leaves Python's list a moment later.
    assert wait_until(lambda: "zavo-mkv-writer" not in [t.name for t in threading.enumerate()], timeout=30)


def test_start_right_after_a_stop_from_the_worker_waits_for_it_to_finish(monkeypatch):
    stopped_inside = threading.Event()

    class StopThenLinger(Filter):
        SLUG = "linger"
        enabled = BoolControl(default=True, label="On")

        def apply(self, disparity):
            if not stopped_inside.is_set():
                p.stop()
                stopped_inside.set()
                time.sleep(0.3)             # the worker is still busy when the host restarts
            return disparity

    monkeypatch.setattr(dp_module, "default_filter_chain", lambda: [StopThenLinger()])
    source = FakeSource()
    p = DepthPipeline(source, inference=FakeBackend())
    p.start()
    assert stopped_inside.wait(10)
    p.start()
    try:
        assert p.is_running
        drain(p, 1)
    finally:
        p.stop()
    assert source.closes == 2


# ---------------------------------------------------------------------------------------------- end of a source

def test_stop_at_the_end_of_a_source_ends_the_worker_inside_its_idle_wait(monkeypatch, caplog, worker_gone):
    # The idle wait after an empty grab is far longer than stop()'s grace: only a wait that a stop
    # cuts short lets the worker end within it.
    monkeypatch.setattr(dp_module, "_EOF_POLL_INTERVAL_S", 120.0)
    source = FakeSource(frames=0)
    p = DepthPipeline(source, inference=FakeBackend())
    p.start()
    assert wait_until(lambda: "zavo-pipeline-worker" in source.grab_thread_names)
    time.sleep(0.2)  # the worker is inside its idle wait
    p.stop()
    assert not messages(caplog, "worker did not exit")
    assert not p.is_running and source.closes == 1
