"""DepthPipeline driven by a Python source and Python backends: construction, start and stop, the worker
loop and its harvest, packets and the output queue, commands, gates and introspection."""
import logging
import math
import threading
import time

import numpy as np
import pytest

from pipeline_support import CANVAS, FakeBackend, FakeSource, drain, wait_until, yuyv_of_gray
from zavo_camera_sdk import _log_util
from zavo_camera_sdk.inference import RectifyOnlyInference
from zavo_camera_sdk.pipeline import depth_pipeline as dp_module
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import FrameSource
from zavo_camera_sdk.sources.types import RawFrame

LOGGER = "zavo_camera_sdk.pipeline"


@pytest.fixture
def fast_commands(monkeypatch):
    monkeypatch.setattr(dp_module, "_CMD_TIMEOUT_FAST_S", 0.2)
    monkeypatch.setattr(dp_module, "_CMD_TIMEOUT_SLOW_S", 0.2)


@pytest.fixture
def running():
    """Builds pipelines and stops every one at the end of the test."""
    made = []

    def make(source=None, backend=None, start=True, **kwargs):
        p = DepthPipeline(source if source is not None else FakeSource(),
                          inference=backend if backend is not None else FakeBackend(), **kwargs)
        made.append(p)
        if start:
            p.start()
        return p

    yield make
    for p in made:
        p.stop()


def messages(caplog, prefix):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.getMessage().startswith(prefix)]


# ---------------------------------------------------------------------------------------------- construction

def test_construction_is_light_and_seeds_state():
    source, backend = FakeSource(), FakeBackend()
    p = DepthPipeline(source, inference=backend)
    assert (p.is_running, p.last_error, p.camera_info) == (False, None, None)
    assert source.opens == 0 and backend.calls == []
    assert p.streams_enabled == {"raw": False, "rectified": False, "disparity": False, "depth": True, "cloud": False}
    assert p.pipeline_info()["state"] == {"photo_mode": False, "output_drop_policy": "drop_oldest",
                                          "replay_calibration_mode": "all"}
    assert [f["slug"] for f in p.list_filters()] == ["speckle", "temporal"]
    info = p.inference_info()
    assert (info["input_size"], info["state"]) == ([32, 64], {"gain": 1.0, "speed": 2})
    assert p._inference is backend and p._source is source
    # The base calibration is a clone: the source's object is never changed by the pipeline.
    assert p.base_calibration is not source.calibration
    assert p.active_calibration is p.base_calibration
    p.base_calibration.control_set("rectify_alpha", 0.5)
    assert source.calibration.rectify_alpha == 0.0


def test_inference_argument_forms(monkeypatch):
    built = []

    def fake_build(slug, variant):
        built.append((slug, variant))
        return FakeBackend()

    monkeypatch.setattr("zavo_camera_sdk.inference.build_inference", fake_build)
    DepthPipeline(FakeSource())
    DepthPipeline(FakeSource(), inference=("sgbm", "x"))

    class Classic(DepthPipeline):
        DEFAULT_INFERENCE = ("stereo-bm", "y")  # read from the instance: the subclass's value wins

    Classic(FakeSource())
    assert built == [("lightstereo", "s-sceneflow-opt-256x512"), ("sgbm", "x"), ("stereo-bm", "y")]
    for pair in [("sgbm",), ("sgbm", "x", "y")]:
        with pytest.raises(ValueError, match=r"^inference takes a \(backend slug, variant slug\) pair .*got \('sgbm',"):
            DepthPipeline(FakeSource(), inference=pair)
    with pytest.raises(TypeError):
        DepthPipeline(FakeSource(), inference=["sgbm", "x"])  # a list is taken as the backend itself
    with pytest.raises(TypeError):
        DepthPipeline(FakeSource(), FakeBackend())  # only `source` goes by position


def test_real_backend_by_slug_and_rectify_only_flag():
    p = DepthPipeline(FakeSource(), inference=("sgbm", RectifyOnlyInference.variants()[0].slug.replace("rectify", "sgbm")))
    assert p.inference_info()["slug"] == "sgbm"
    assert not p._rectify_only
    assert DepthPipeline(FakeSource(), inference=RectifyOnlyInference(canvas_size=CANVAS))._rectify_only


@pytest.mark.parametrize("kwargs, error, text", [
    ({"pipeline_depth": 0}, ValueError, "pipeline_depth must be at least 1; got 0"),
    ({"pipeline_depth": "2"}, TypeError, "pipeline_depth must be an integer, not str (convert text with int() first)"),
    ({"max_output_queue": None}, TypeError, None),
    ({"max_output_queue": 2**70}, OverflowError, None),
    ({"pipeline_depth": 2**64}, OverflowError, None),
])
def test_bad_arguments_are_refused_at_construction(kwargs, error, text):
    with pytest.raises(error) as info:
        DepthPipeline(FakeSource(), inference=FakeBackend(), **kwargs)
    if text:
        assert str(info.value) == text
    if error is OverflowError:
        assert next(iter(kwargs)) in str(info.value)


def test_source_without_calibration_is_a_clear_error():
    source = FakeSource()
    source.calibration = None
    with pytest.raises(ValueError, match=r"FakeSource has no calibration in effect \(active_calibration is None\)"):
        DepthPipeline(source, inference=FakeBackend())


# ---------------------------------------------------------------------------------------------- lifecycle

def test_start_stop_threads_logs_and_release_order(running, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    source, backend = FakeSource(), FakeBackend()
    names = []
    backend.warmup = lambda: names.append(threading.current_thread().name)
    p = running(source, backend)
    assert p.is_running and names == ["zavo-pipeline-warmup"]
    assert "zavo-pipeline-worker" in [t.name for t in threading.enumerate() if t.daemon]
    with pytest.raises(RuntimeError, match="pipeline already running"):
        p.start()
    drain(p, 3)
    assert source.grab_thread_names == {"zavo-pipeline-worker"}
    assert p.camera_info.width == source.width
    assert backend.intrinsics is not None  # the geometry rebuild hands the canvas focal length on
    [start] = messages(caplog, "step=pipeline-start")
    assert "inference=FakeBackend" in start and "source=FakeSource" in start
    assert len(messages(caplog, "step=first-frame")) == 1
    p.stop()
    assert not p.is_running
    assert backend.calls == ["abort", "shutdown"] and source.closes == 1
    p.stop()
    assert backend.calls == ["abort", "shutdown"] and source.closes == 1


def test_stop_before_start_does_nothing():
    source, backend = FakeSource(), FakeBackend()
    p = DepthPipeline(source, inference=backend)
    p.stop()
    assert backend.calls == [] and source.closes == 0


def test_restart_after_stop_clears_stale_in_flight_work(running, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    backend = FakeBackend("never")
    p = running(FakeSource(), backend, pipeline_depth=2, max_output_queue=0)
    assert wait_until(lambda: p.metrics.inference_in_flight == 2)
    p.stop()
    backend.mode = "now"
    p.start()
    assert p.metrics.inference_in_flight == 0
    packets = drain(p, 2)
    assert [pk.frame_number for pk in packets] == [2, 3]  # the counter carries on; stale slots are gone
    assert len(messages(caplog, "step=first-frame")) == 1  # the first run never pushed a packet


@pytest.mark.parametrize("fail_open, warmup_error, raised, opens", [
    (1, None, None, 2),                                  # retried once after the warm-up
    (1, KeyError("model"), KeyError, 1),                 # the warm-up's error wins; no second open
    (2, None, OSError, 2),                               # the second open's error propagates
    (0, ValueError("no model"), ValueError, 1),          # warm-up failure after a good open
])
def test_start_failures(caplog, fail_open, warmup_error, raised, opens):
    source = FakeSource(fail_open=fail_open)
    p = DepthPipeline(source, inference=FakeBackend(warmup_error=warmup_error))
    try:
        if raised is None:
            p.start()
            assert p.is_running
        else:
            with pytest.raises(raised):
                p.start()
            assert not p.is_running and p.last_error is None
        assert source.opens == opens
        if fail_open:
            assert messages(caplog, "source open failed while engine warmup was running — waiting for warmup")
    finally:
        p.stop()


@pytest.mark.parametrize("returned, shown", [(None, "NoneType"), ({"width": 128}, "dict")])
def test_open_returning_something_else_says_what_it_returned(returned, shown):
    class OddOpen(FakeSource):
        def open(self):
            super().open()
            return returned

    p = DepthPipeline(OddOpen(), inference=FakeBackend())
    try:
        with pytest.raises(TypeError, match=rf"^OddOpen\.open\(\) result must be a CameraInfo, not {shown}$"):
            p.start()
        assert not p.is_running
    finally:
        p.stop()


def test_restart_closes_a_source_left_open_by_a_failed_start():
    source, backend = FakeSource(), FakeBackend(warmup_error=ValueError("no model"))
    p = DepthPipeline(source, inference=backend)
    with pytest.raises(ValueError):
        p.start()
    assert source.is_open and source.closes == 0
    backend.warmup_error = None
    p.start()
    try:
        assert (source.opens, source.closes) == (2, 1)
    finally:
        p.stop()


def test_worker_crash_is_recorded_and_stop_still_releases_everything(running):
    source, backend = FakeSource(), FakeBackend()

    def explode(canvas_l, canvas_r):
        raise ValueError("bad canvas")

    backend.submit = explode
    p = running(source, backend)
    assert wait_until(lambda: not p.is_running)
    err = p.last_error
    assert err["message"] == "ValueError: bad canvas" and "bad canvas" in err["traceback"]
    assert p.get(None) is None          # returns once the pipeline has crashed and the queue is empty
    p.stop()
    assert backend.calls == ["warmup", "abort", "shutdown"] and source.closes == 1
    assert p.last_error == err
    p.stop()
    assert source.closes == 1


def test_iteration_ends_after_a_crash_and_stops_what_it_started(running):
    source, backend = FakeSource(), FakeBackend()
    backend.submit = lambda l, r: 1 / 0
    p = running(source, backend, start=False)
    assert list(p) == []
    assert p.last_error["message"].startswith("ZeroDivisionError: ")
    assert backend.calls == ["warmup", "abort", "shutdown"] and source.closes == 1


def test_start_refuses_while_an_abandoned_worker_is_alive(monkeypatch, caplog):
    monkeypatch.setattr(dp_module, "_WORKER_STOP_GRACE_S", 0.1)
    release, stuck = threading.Event(), threading.Event()
    source = FakeSource()
    real_grab = source.grab

    def stuck_grab(timeout=1.0):
        if source.sent >= 1:
            stuck.set()
            release.wait(10)
        return real_grab(timeout)

    source.grab = stuck_grab
    p = DepthPipeline(source, inference=FakeBackend())
    p.start()
    assert stuck.wait(10)
    p.stop()
    assert messages(caplog, "worker did not exit in 0.1s — forcing")
    assert not p.is_running
    with pytest.raises(RuntimeError, match="previous worker is still stuck"):
        p.start()
    release.set()
    assert wait_until(lambda: threading.active_count() and "zavo-pipeline-worker" not in
                      [t.name for t in threading.enumerate()])


def test_context_manager_and_iteration(running):
    source = FakeSource()
    with pytest.raises(KeyError):
        with DepthPipeline(source, inference=FakeBackend()) as p:
            assert p.is_running
            raise KeyError("body")
    assert not p.is_running and source.closes == 1

    idle = running(start=False)
    for packet in idle:
        assert idle.is_running
        break
    assert not idle.is_running

    started = running()
    for packet in started:
        break
    assert started.is_running


def test_reset_camera_source():
    replay = FakeSource(live=False)
    p = DepthPipeline(replay, inference=FakeBackend())
    assert p.reset_camera_source() is False  # never started
    with p:
        assert p.reset_camera_source() is False
        assert (replay.opens, replay.closes) == (1, 0)
    live = FakeSource(live=True)
    with DepthPipeline(live, inference=FakeBackend()) as p:
        assert p.reset_camera_source() is True
        assert (live.opens, live.closes) == (2, 1)
        drain(p, 1)


# ---------------------------------------------------------------------------------------------- worker and packets

@pytest.mark.parametrize("depth", [1, 2])
def test_in_flight_limit_and_submit_order(running, depth):
    backend = FakeBackend("manual")
    p = running(FakeSource(), backend, pipeline_depth=depth, enable_disparity=True, max_output_queue=0)
    assert wait_until(lambda: backend.submits == depth)
    time.sleep(0.2)
    assert backend.submits == depth and p.metrics.inference_in_flight == depth
    if depth == 2:
        backend.finish(index=1)        # the younger one finishes first: nothing leaves before the oldest
        time.sleep(0.1)
        assert p.get(timeout=0.1) is None
    for _ in range(6):
        assert wait_until(lambda: any(not f.done() for f in backend.futures))
        backend.finish()
    packets = drain(p, 5)
    assert [pk.frame_number for pk in packets] == list(range(5))
    assert all(pk.disparity.dtype == np.float32 and pk.depth is not None and pk.point_cloud is None
               for pk in packets)


def test_stream_payloads_stereo_and_mono(running):
    p = running(FakeSource(), FakeBackend(), enable_raw=True, enable_rectified=True)
    packet = drain(p, 1)[0]
    assert packet.left.shape == (48, 64, 3) and packet.right.shape == (48, 64, 3)
    layout = p.active_calibration.canvas_layout
    assert packet.rectified_left.shape == (layout.valid_h, layout.valid_w, 3)
    assert packet.disparity is None and packet.depth.shape == (layout.valid_h, layout.valid_w)

    mono = running(FakeSource(mono=True), FakeBackend(), enable_raw=True, enable_rectified=True)
    packet = drain(mono, 1)[0]
    assert packet.left.shape == (48, 64, 3) and packet.right is None and packet.rectified_right is None
    assert mono._is_mono


@pytest.mark.parametrize("source_frame_idx", [7, None])
def test_postprocessor_called_from_python(source_frame_idx):
    from fixtures.calibration_dicts import pinhole_calibration_dict
    from zavo_camera_sdk.calibration import Calibration
    from zavo_camera_sdk.pipeline.postprocessor import Postprocessor

    calibration = Calibration.from_dict(pinhole_calibration_dict())
    calibration.compute_canvas_remap(CANVAS[1], CANVAS[0])
    post = Postprocessor(calibration_provider=lambda: calibration, inference=FakeBackend(), filters=[],
                         stream_enabled={"disparity": True, "depth": True})
    packet = post.process(raw_output=np.zeros(CANVAS, np.float32), left_raw=None, right_raw=None, rect_l=None,
                          rect_r=None, capture_pts_us=33, frame_number=2, source_frame_idx=source_frame_idx)
    assert (packet.frame_number, packet.pts_us, packet.source_frame_idx) == (2, 33, source_frame_idx)
    layout = calibration.canvas_layout
    assert packet.disparity.shape == packet.depth.shape == (layout.valid_h, layout.valid_w)


def test_postprocessor_refuses_a_missing_backend_or_filter():
    from fixtures.calibration_dicts import pinhole_calibration_dict
    from zavo_camera_sdk.calibration import Calibration
    from zavo_camera_sdk.pipeline.postprocessor import Postprocessor

    calibration = Calibration.from_dict(pinhole_calibration_dict())
    calibration.compute_canvas_remap(CANVAS[1], CANVAS[0])
    kwargs = dict(calibration_provider=lambda: calibration, stream_enabled={"disparity": True})
    with pytest.raises(TypeError, match="inference is None"):
        Postprocessor(inference=None, filters=[], **kwargs)
    post = Postprocessor(inference=FakeBackend(), filters=[None], **kwargs)
    with pytest.raises(TypeError, match="filters holds None"):
        post.process(raw_output=np.zeros(CANVAS, np.float32), left_raw=None, right_raw=None, rect_l=None,
                     rect_r=None, capture_pts_us=0, frame_number=0, source_frame_idx=None)


def test_decode_failure_skips_the_frame_without_a_number(running, caplog):
    _log_util.THROTTLE.reset()  # the warning is throttled process-wide
    p = running(FakeSource(frames=4, decode_fail={2}), FakeBackend())
    packets = drain(p, 3)
    assert [(pk.frame_number, pk.source_frame_idx) for pk in packets] == [(0, 0), (1, 2), (2, 3)]
    assert "decode failed (frame 2)" in messages(caplog, "decode failed")


class YuyvSource(FakeSource):
    """Delivers packed YUYV and leaves decoding to the base; its open() sets _info only when told to."""
    fourcc = "YUYV"

    def __init__(self, sets_info, **kwargs):
        super().__init__(**kwargs)
        self.sets_info = sets_info
        self.payload = yuyv_of_gray(self.image[:, :, 0])

    def open(self):
        info = super().open()
        if self.sets_info:
            self._info = info
        return info

    def grab(self, timeout=1.0):
        raw = super().grab(timeout)
        return raw and RawFrame(payload=self.payload, pts_us=raw.pts_us, sequence=raw.sequence,
                                source_frame_idx=raw.source_frame_idx)

    decode_to_bgr = FrameSource.decode_to_bgr


@pytest.mark.parametrize("sets_info", [True, False])
def test_a_yuyv_source_without_info_ends_the_run_with_an_error_naming_it(running, sets_info):
    p = running(YuyvSource(sets_info), FakeBackend())
    if sets_info:
        assert len(drain(p, 2)) == 2 and p.last_error is None
        return
    assert wait_until(lambda: p.last_error is not None, timeout=60)
    message = p.last_error["message"]
    assert message.startswith("RuntimeError: none of the first 30 frames of this run could be used (decode_to_bgr "
                              "returned None: the payload did not decode)")
    assert "fourcc 'YUYV'" in message and "self._info" in message
    assert not p.is_running and p.get(timeout=0) is None


def test_failed_inference_drops_only_that_frame(running, caplog):
    backend = FakeBackend("manual")
    p = running(FakeSource(frames=3), backend, pipeline_depth=3)
    assert wait_until(lambda: backend.submits == 3)
    backend.finish(index=0, error=RuntimeError("boom"))
    backend.finish(index=1)
    backend.finish(index=2)
    assert [pk.frame_number for pk in drain(p, 2)] == [1, 2]
    assert messages(caplog, "inference failed — frame dropped")
    assert p.metrics.output_drops == 0


def test_drop_oldest_counts_only_inference_packets(running):
    p = running(FakeSource(frames=6), FakeBackend(), max_output_queue=1)
    assert wait_until(lambda: p._frame_number == 6)
    assert wait_until(lambda: p.metrics.output_drops == 5)
    assert p.get(timeout=1).frame_number == 5

    bypass = running(FakeSource(frames=6), RectifyOnlyInference(canvas_size=CANVAS), max_output_queue=1)
    assert wait_until(lambda: bypass._frame_number == 6)
    assert bypass.metrics.output_drops == 0
    assert bypass.get(timeout=1).frame_number == 5


def test_block_policy_stalls_the_worker_until_stop(running):
    source = FakeSource()
    p = running(source, FakeBackend(), max_output_queue=1, output_drop_policy="block")
    assert wait_until(lambda: p._output_queue_size == 1)
    time.sleep(0.3)
    stalled_at = source.sent
    assert stalled_at <= 4  # one queued, one blocked in the push, the rest never grabbed
    assert p.get(timeout=1) is not None
    assert wait_until(lambda: source.sent > stalled_at)
    p.stop()
    assert not p.is_running


def test_drop_policy_changed_while_running_applies_to_the_next_push(running):
    source = FakeSource()
    p = running(source, FakeBackend(), max_output_queue=1)
    assert wait_until(lambda: p.metrics.output_drops >= 2)
    assert p.set_pipeline_control("output_drop_policy", "block") == "block"
    time.sleep(0.3)
    drops, sent = p.metrics.output_drops, source.sent
    time.sleep(0.3)
    assert (p.metrics.output_drops, source.sent) == (drops, sent)  # stalled on the full queue, nothing dropped
    assert p.get(timeout=1) is not None
    assert wait_until(lambda: source.sent > sent)


def test_unbounded_queue_never_drops(running):
    p = running(FakeSource(frames=10), FakeBackend(), max_output_queue=0)
    assert wait_until(lambda: p._output_queue_size == 10)
    assert p.metrics.output_drops == 0


def test_photo_mode_runs_one_inference_per_armed_snapshot(running):
    source, backend = FakeSource(), FakeBackend()
    p = running(source, backend, photo_mode=True, start=False, max_output_queue=0)
    assert p.photo_mode is True
    p.trigger_snapshot()               # armed before start: the first frame's inference
    p.start()
    snap = p.get_snapshot(timeout=5)
    assert snap.is_snapshot and backend.submits == 1
    source.hold.set()
    for _ in range(5):
        p.trigger_snapshot()           # a burst merges into one armed snapshot
    # Commands run in order: this waits until the worker has taken the whole burst, still without a frame.
    p.set_pipeline_control("photo_mode", True)
    assert p._snapshot_pending is True and backend.submits == 1
    source.hold.clear()
    snap = p.get_snapshot(timeout=5)
    assert snap.is_snapshot and backend.submits == 2
    source.hold.set()                  # no frame between arming and leaving photo mode
    p.trigger_snapshot()
    p.set_pipeline_control("photo_mode", False)  # leaving photo mode disarms it
    assert p._snapshot_pending is False
    source.hold.clear()
    assert wait_until(lambda: backend.submits > 5)
    assert p.get_snapshot(timeout=0) is None


def test_get_and_get_snapshot_time_outs(running):
    p = running(FakeSource(frames=0), FakeBackend())
    assert p.get(timeout=0.05) is None
    assert p.get_snapshot(timeout=-1) is None
    with pytest.raises(ValueError):
        p.get(timeout=-1)
    p.stop()
    assert p.get(None) is None  # stopped with an empty queue: no wait without end


@pytest.mark.parametrize("timeout", [None, math.inf, 1e10, 2**70])
def test_waits_without_limit_get_the_next_packet(running, timeout):
    source, snap_source = FakeSource(), FakeSource(frames=1)
    source.hold.set()
    snap_source.hold.set()
    p = running(source, FakeBackend())
    snap = running(snap_source, FakeBackend(), photo_mode=True)

    def deliver():
        source.hold.clear()
        snap.trigger_snapshot()
        wait_until(lambda: snap._snapshot_pending)  # armed before its one frame comes
        snap_source.hold.clear()

    timer = threading.Timer(0.3, deliver)
    timer.start()
    try:
        assert p.get(timeout) is not None
        assert snap.get_snapshot(timeout).is_snapshot
    finally:
        timer.join()


def test_nan_and_negative_time_outs(running):
    from zavo_camera_sdk.pipeline.commands import _TriggerSnapshotCommand

    p = running(FakeSource(frames=0), FakeBackend(), start=False)
    cmd = _TriggerSnapshotCommand()
    for call in (p.get, p.get_snapshot, cmd.wait):
        with pytest.raises(ValueError, match="timeout"):
            call(math.nan)
    assert cmd.wait(-1) is False  # no wait at all, as for 0


def test_packets_stay_readable_after_stop(running):
    p = running(FakeSource(frames=3), FakeBackend(), max_output_queue=0)
    assert wait_until(lambda: p._output_queue_size == 3)
    p.stop()
    assert [p.get(timeout=0.1).frame_number for _ in range(3)] == [0, 1, 2]
    assert p.get(timeout=0.1) is None


# ---------------------------------------------------------------------------------------------- commands and gates

GATE_CASES = [
    # (start gates, name, enabled, cascade, applied, reason, gates after)
    ("00010", "disparity", False, False, False, "depended on by: depth", "00010"),
    ("00010", "disparity", False, True, True, "", "00000"),
    ("00010", "cloud", True, False, True, "", "00111"),
    ("00111", "disparity", False, False, False, "depended on by: depth, cloud", "00111"),
    ("00111", "disparity", False, True, True, "", "00000"),
    ("00111", "depth", False, True, True, "", "00100"),
    ("00110", "depth", False, False, True, "", "00100"),
    ("00010", "raw", True, False, True, "", "10010"),
    ("10010", "rectified", False, False, True, "", "10010"),
]


def gates(bits):
    return dict(zip(("raw", "rectified", "disparity", "depth", "cloud"), (b == "1" for b in bits)))


@pytest.mark.parametrize("while_running", [False, True])
@pytest.mark.parametrize("start, name, enabled, cascade, applied, reason, after", GATE_CASES)
def test_stream_gates(running, while_running, start, name, enabled, cascade, applied, reason, after):
    flags = gates(start)
    p = running(start=while_running, **{f"enable_{k}": v for k, v in flags.items()})
    assert p.set_stream_enabled(name, enabled, cascade=cascade) == (applied, reason)
    assert p.streams_enabled == gates(after)


def test_gate_operation_reports_what_a_disable_cascaded():
    from zavo_camera_sdk.pipeline.commands import _SetStreamEnabledCommand

    p = DepthPipeline(FakeSource(), inference=FakeBackend(), enable_cloud=True, enable_disparity=True)
    cmd = _SetStreamEnabledCommand(name="depth", enabled=False, cascade=True)
    p._apply_stream_enabled(cmd)
    assert (cmd.applied, cmd.cascaded_names, cmd.reason) == (True, ("cloud",), "")
    plain = _SetStreamEnabledCommand(name="disparity", enabled=False)
    p._apply_stream_enabled(plain)
    assert (plain.applied, plain.cascaded_names) == (True, ())
    assert p.streams_enabled == gates("00000")


@pytest.mark.parametrize("while_running", [False, True])
def test_unknown_stream_is_refused(running, while_running):
    p = running(start=while_running)
    with pytest.raises(ValueError, match=r"^unknown stream: 'Depth' — the streams: \['raw', 'rectified', "
                                         r"'disparity', 'depth', 'cloud'\]$"):
        p.set_stream_enabled("Depth", True)
    with pytest.raises(ValueError, match="unknown stream: 3"):
        p.set_stream_enabled(3, 1)
    assert p.streams_enabled == gates("00010")
    with pytest.raises(TypeError, match="enabled must be True or False, not 'int'"):
        p.set_stream_enabled("raw", 1)
    assert p.set_stream_enabled("raw", True) == (True, "")


def test_gate_changes_reach_the_packets(running):
    p = running(FakeSource(), FakeBackend())
    assert p.set_stream_enabled("cloud", True) == (True, "")
    assert wait_until(lambda: (pk := p.get(timeout=1)) is not None and pk.point_cloud is not None)
    pk = p.get(timeout=2)
    assert pk.point_cloud.shape[2] == 3 and pk.disparity is not None


def test_controls_through_the_worker(running):
    backend = FakeBackend()
    p = running(FakeSource(), backend)
    assert p.set_inference_control("gain", 10) == 4.0         # clamped by the backend, applied on the worker
    assert backend.gain == 4.0
    assert p.set_filter_control("temporal", "alpha", 0.25) == 0.25
    assert p.set_filter_control("speckle", "enabled", True) is True
    assert p.list_filters()[0]["state"]["enabled"] is True
    with pytest.raises(KeyError, match=r"unknown filter 'median'; available: \['speckle', 'temporal'\]"):
        p.set_filter_control("median", "enabled", True)
    with pytest.raises(KeyError):
        p.set_inference_control("nope", 1)
    assert p.set_pipeline_control("output_drop_policy", "block") == "block"
    assert p.output_drop_policy == "block"
    with pytest.raises(KeyError):
        p.set_pipeline_control("nope", 1)


def test_dispatch_goes_through_the_class_table(running, monkeypatch):
    from zavo_camera_sdk.pipeline import commands

    assert list(DepthPipeline._COMMAND_HANDLERS) == [
        commands._SetFilterCommand, commands._SetInferenceControlCommand, commands._SetStreamEnabledCommand,
        commands._SetCalibrationControlCommand, commands._UpdateCalibrationCommand, commands._StepReplayCommand,
        commands._SetPipelineControlCommand, commands._TriggerSnapshotCommand, commands._SeekCommand]
    seen = []

    class Traced(DepthPipeline):
        def _handle_set_filter(self, cmd):  # a redefined handler is the one the worker calls
            seen.append((threading.current_thread().name, cmd.filter_slug, cmd.name))
            super()._handle_set_filter(cmd)

    p = Traced(FakeSource(), inference=FakeBackend())
    p.start()
    try:
        assert p.set_filter_control("temporal", "alpha", 0.25) == 0.25
        assert seen == [("zavo-pipeline-worker", "temporal", "alpha")]
        # A replaced entry of the table is called too, and its error reaches the caller.
        def refuse(pipeline, cmd):
            raise LookupError(f"refused {cmd.name}={cmd.value}")
        monkeypatch.setitem(DepthPipeline._COMMAND_HANDLERS, commands._SetInferenceControlCommand, refuse)
        with pytest.raises(LookupError, match="refused gain=2"):
            p.set_inference_control("gain", 2)
    finally:
        p.stop()

    class MyCmd(commands._SeekCommand):
        pass

    idle = running(start=False)
    with pytest.raises(ValueError, match="^unknown command type: MyCmd$"):
        idle._exec_command(MyCmd(target_us=5))
    with pytest.raises(TypeError, match="_handle_seek takes a _SeekCommand"):
        idle._handle_seek(commands._TriggerSnapshotCommand())


@pytest.mark.parametrize("start", [False, True], ids=["queued before start", "running"])
@pytest.mark.parametrize("call", [
    lambda p: p.set_inference_control("gain", "7"),
    lambda p: p.set_inference_control("speed", "3"),
    lambda p: p.set_filter_control("speckle", "enabled", 1),
    lambda p: p.set_filter_control("temporal", "alpha", "0.5"),
], ids=["text for a float", "text for an int", "int for a flag", "text for a filter float"])
def test_a_value_of_the_wrong_kind_is_refused_at_the_call(running, fast_commands, start, call):
    backend = FakeBackend()
    p = running(FakeSource(), backend, start=start)
    with pytest.raises((TypeError, ValueError), match="takes"):
        call(p)
    p.start() if not start else None
    assert p.set_inference_control("speed", 3) == 3  # nothing wrong was queued before it
    assert (backend.gain, p.list_filters()[0]["state"]["enabled"]) == (1.0, False)


def test_commands_wait_out_their_time_out_before_start(running, fast_commands):
    backend = FakeBackend()
    p = running(FakeSource(), backend, start=False)
    assert p.set_inference_control("speed", 5) is None   # queued; the time-out result
    assert backend.speed == 2
    assert p.set_pipeline_control("photo_mode", True) is True  # applied at once before start
    p.start()
    assert wait_until(lambda: backend.speed == 5)          # applied by the worker's first drain


def test_commands_keep_their_order_across_kinds(running):
    p = running()
    results = []
    threads = [threading.Thread(target=lambda: results.append(p.set_stream_enabled("cloud", True))),
               threading.Thread(target=lambda: results.append(p.set_filter_control("temporal", "alpha", 0.5)))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(map(str, results)) == sorted(["(True, '')", "0.5"])
    assert p.streams_enabled["cloud"]


# ---------------------------------------------------------------------------------------------- metrics

def test_metrics_follow_the_worker_and_freeze_while_paused(running):
    source = FakeSource(pause_after=5)
    p = running(source, FakeBackend())
    assert wait_until(lambda: source.paused)
    time.sleep(0.5)
    frozen = p.metrics
    assert p.metrics is frozen
    assert frozen.decode_p50_us > 0 and frozen.inference_p50_us > 0 and frozen.worker_loop_p50_us > 0


# ---------------------------------------------------------------------------------------------- interpreter exit

EXIT_SCRIPT = """
import sys, threading
sys.path[:0] = {paths!r}
from pipeline_support import FakeBackend, FakeSource, drain
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
p = DepthPipeline(FakeSource(), inference=FakeBackend("{mode}"), max_output_queue=1, output_drop_policy="block")
p.start()
{extra}
threading.Thread(target=lambda: p.get(None), daemon=True).start()
threading.Thread(target=lambda: p.set_filter_control("temporal", "alpha", 0.5), daemon=True).start()
print("ready", flush=True)
"""


@pytest.mark.parametrize("mode, extra", [("now", "drain(p, 1)"), ("never", "")])
def test_script_ending_while_threads_wait_on_the_pipeline_exits_cleanly(mode, extra):
    import os
    import pathlib
    import subprocess
    import sys

    here = pathlib.Path(__file__).resolve().parent
    paths = [str(here), str(here.parent)]
    script = EXIT_SCRIPT.format(paths=paths, mode=mode, extra=extra)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ))
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ready"


def test_stop_after_a_crash_finalizes_the_running_recording(running, tmp_path):
    source, backend = FakeSource(), FakeBackend()
    p = running(source, backend)
    path = tmp_path / "crash.mkv"
    p._recording.start(str(path), camera_info_payload={"serial_number": "F-1"})
    first = source.sent
    assert wait_until(lambda: p._recording.status().frames_written >= 3 and source.sent > first + 3)
    backend.submit = lambda l, r: 1 / 0
    assert wait_until(lambda: not p.is_running)
    assert p._recording.is_running      # a crash leaves the recording to stop()
    p.stop()
    assert not p._recording.is_running
    assert path.stat().st_size > 0
    p.stop()                            # once: a second stop has nothing left to release
