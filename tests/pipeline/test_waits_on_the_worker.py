"""Calls that wait for what the pipeline's worker produces: refused at once on the worker thread
itself, get_snapshot() without a time-out refused where no snapshot can come, and no wait on a
pipeline that is not running."""
import threading
import time

import pytest

from pipeline_support import FakeBackend, FakeSource, drain, wait_until
from zavo_camera_sdk._controls import BoolControl
from zavo_camera_sdk.filters import Filter
from zavo_camera_sdk.pipeline import depth_pipeline as dp_module
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline

WORKER = "zavo-pipeline-worker"

# The blocking calls, each with the name its refusal gives.
CALLS = {
    "get": ("get()", lambda p: p.get()),
    "get_timeout": ("get()", lambda p: p.get(timeout=60.0)),
    "get_snapshot": ("get_snapshot()", lambda p: p.get_snapshot()),
    "get_snapshot_timeout": ("get_snapshot()", lambda p: p.get_snapshot(timeout=60.0)),
    "next_iter": ("next() on the pipeline's iterator", lambda p: next(iter(p))),
    "setter": ("set_inference_control()", lambda p: p.set_inference_control("gain", 2.0)),
}


class Probe:
    """Runs one blocking call once, from the first hook call on the worker, keeps how it ended and
    lets its error go on (as a careless host's hook would)."""

    def __init__(self, call):
        self.call = call
        self.pipeline = None
        self.outcome = None
        self.seconds = None

    def __call__(self):
        if self.pipeline is None or self.outcome is not None:
            return
        begun = time.monotonic()
        try:
            self.outcome = ("returned", self.call(self.pipeline))
        except BaseException as exc:
            self.outcome = ("raised", exc)
            raise
        finally:
            self.seconds = time.monotonic() - begun


class ProbingSource(FakeSource):
    def __init__(self, probe, hook):
        super().__init__()
        self.probe, self.hook = probe, hook

    def grab(self, timeout=1.0):
        if self.hook == "grab" and self.is_open:
            self.probe()
        return super().grab(timeout)

    def decode_to_bgr(self, raw):
        if self.hook == "decode_to_bgr":
            self.probe()
        return super().decode_to_bgr(raw)


class ProbingBackend(FakeBackend):
    def __init__(self, probe, hook):
        super().__init__()
        self.probe, self.hook = probe, hook

    def submit(self, canvas_l, canvas_r):
        if self.hook == "submit":
            self.probe()
        return super().submit(canvas_l, canvas_r)

    def postprocess(self, raw_output, canvas_layout):
        if self.hook == "postprocess":
            self.probe()
        return super().postprocess(raw_output, canvas_layout)


class ProbingFilter(Filter):
    SLUG = "probing"
    enabled = BoolControl(default=True, label="On")

    def __init__(self, probe, hook):
        super().__init__()
        self.probe, self.hook = probe, hook

    def apply(self, disparity):
        if self.hook == "filter":
            self.probe()
        return disparity


@pytest.mark.parametrize("hook, call", [
    ("grab", "get"),
    ("decode_to_bgr", "get_timeout"),
    ("filter", "get_snapshot"),
    ("submit", "get_snapshot_timeout"),
    ("postprocess", "next_iter"),
    ("filter", "get_timeout"),
    ("grab", "next_iter"),
    ("postprocess", "get_snapshot"),
    ("submit", "setter"),
])
def test_a_wait_for_the_worker_on_the_worker_is_refused_at_once(monkeypatch, hook, call):
    # Limits far beyond the test's waits: a call that waited for its own worker would outlast them.
    monkeypatch.setattr(dp_module, "_CMD_TIMEOUT_FAST_S", 120.0)
    monkeypatch.setattr(dp_module, "_WORKER_STOP_GRACE_S", 120.0)
    name, run = CALLS[call]
    probe = Probe(run)
    monkeypatch.setattr(dp_module, "default_filter_chain", lambda: [ProbingFilter(probe, hook)])
    source = ProbingSource(probe, hook)
    p = DepthPipeline(source, inference=ProbingBackend(probe, hook))
    probe.pipeline = p
    p.start()
    try:
        assert wait_until(lambda: probe.outcome is not None, timeout=30)
        kind, error = probe.outcome
        assert kind == "raised" and isinstance(error, RuntimeError), probe.outcome
        assert str(error).startswith(f"{name} was called on the pipeline's worker thread"), str(error)
        assert "call it from another thread" in str(error)
        assert probe.seconds < 1.0
        # The error ends the run the way any error of that hook does; a decode error may only skip its frame.
        if hook != "decode_to_bgr":
            assert wait_until(lambda: p.last_error is not None, timeout=10)
        if p.last_error is not None:
            assert name in p.last_error["message"]
            assert not p.is_running
    finally:
        begun = time.monotonic()
        p.stop()
    assert time.monotonic() - begun < 5.0
    assert not p.is_running and not source.is_open
    assert wait_until(lambda: WORKER not in [t.name for t in threading.enumerate()], timeout=10)


def test_the_same_calls_from_a_host_thread_still_wait():
    p = DepthPipeline(FakeSource(), inference=FakeBackend(), photo_mode=True)
    p.start()
    try:
        assert p.get() is not None
        assert next(iter(p)) is not None
        p.trigger_snapshot()
        assert p.get_snapshot().is_snapshot
    finally:
        p.stop()


# ---------------------------------------------------------------------------------------------- get_snapshot()

def photo_mode_off_at_construction(p):
    pass


def trigger_outside_photo_mode(p):
    p.trigger_snapshot()


def photo_mode_turned_off(p):
    p.set_pipeline_control("photo_mode", True)
    p.set_pipeline_control("photo_mode", False)


@pytest.mark.parametrize("before", [photo_mode_off_at_construction, trigger_outside_photo_mode,
                                    photo_mode_turned_off])
@pytest.mark.parametrize("started", [True, False])
def test_get_snapshot_without_a_limit_outside_photo_mode_is_refused(before, started):
    p = DepthPipeline(FakeSource(), inference=FakeBackend())
    if started:
        p.start()
    try:
        before(p)
        begun = time.monotonic()
        with pytest.raises(RuntimeError, match="photo mode is off") as raised:
            p.get_snapshot()
        assert time.monotonic() - begun < 1.0
        assert 'set_pipeline_control("photo_mode", True)' in str(raised.value)
        if started:
            assert len(drain(p, 2)) == 2            # the run goes on
    finally:
        p.stop()


def test_get_snapshot_ends_when_photo_mode_is_turned_off_during_its_wait():
    source = FakeSource()
    p = DepthPipeline(source, inference=FakeBackend(), photo_mode=True)
    p.start()
    try:
        assert drain(p, 1)                          # the worker runs; no snapshot is armed
        timer = threading.Timer(0.3, p.set_pipeline_control, ("photo_mode", False))
        timer.start()
        begun = time.monotonic()
        with pytest.raises(RuntimeError, match="photo mode is off"):
            p.get_snapshot()
        assert time.monotonic() - begun < 5.0
        timer.join()
    finally:
        p.stop()


def test_get_snapshot_with_a_limit_outside_photo_mode_still_waits_it_out():
    p = DepthPipeline(FakeSource(), inference=FakeBackend())
    p.start()
    try:
        begun = time.monotonic()
        assert p.get_snapshot(timeout=0.3) is None
        assert time.monotonic() - begun >= 0.25
    finally:
        p.stop()


# ---------------------------------------------------------------------------------------------- not running

WAITS = {
    "get_timeout": lambda p: p.get(timeout=30.0),
    "get": lambda p: p.get(),
    "get_snapshot_timeout": lambda p: p.get_snapshot(timeout=30.0),
}


@pytest.mark.parametrize("call", WAITS.values(), ids=WAITS.keys())
def test_waits_for_packets_end_at_once_on_a_pipeline_that_is_not_running(call):
    p = DepthPipeline(FakeSource(), inference=FakeBackend(), photo_mode=True)
    begun = time.monotonic()
    assert call(p) is None                           # before start()
    assert time.monotonic() - begun < 5.0
    p.start()
    drain(p, 1)
    p.stop()
    while p.get(timeout=30.0) is not None:           # what was queued at the stop still comes out
        pass
    begun = time.monotonic()
    assert call(p) is None                           # after stop()
    assert time.monotonic() - begun < 5.0


def test_a_wait_that_begins_during_start_gets_the_first_packet():
    gate = threading.Event()
    p = DepthPipeline(FakeSource(), inference=FakeBackend(warmup_gate=gate))
    starter = threading.Thread(target=p.start, daemon=True)
    starter.start()
    assert wait_until(lambda: p._inference.calls == ["warmup"])  # start() is under way
    got = []
    consumer = threading.Thread(target=lambda: got.append(p.get(timeout=30.0)), daemon=True)
    consumer.start()
    time.sleep(0.3)
    assert consumer.is_alive()                       # waiting: packets may still come
    gate.set()
    consumer.join(30.0)
    starter.join(30.0)
    try:
        assert got and got[0] is not None
    finally:
        p.stop()
