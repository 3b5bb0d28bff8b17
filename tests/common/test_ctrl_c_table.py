"""Ctrl-C in every public call that can block.

Each row runs in a child interpreter: it puts the kit in a state where the call blocks, enters the
call (with no limit, and with a long limit where the call has one), and a timer sends SIGINT. The
call must raise KeyboardInterrupt soon after the signal (not after its time-out); the cleanup that
follows (release what was stuck, then stop() or close()) must finish, and the child exits with 0."""
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from fixtures.exit_scenarios import write_recording

TESTS = pathlib.Path(__file__).resolve().parent.parent
BOUND_S = 1.5     # the kit answers within a wait slice; generous for loaded machines
CHILD_TIMEOUT_S = 120

NO_LIMIT, LONG_LIMIT = "math.inf", "3600.0"

CHILD = """
import math, os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)  # also when the parent ignores SIGINT
sys.path[:0] = {paths!r}
WORKDIR, RECORDING = {workdir!r}, {recording!r}

def wait_gone(name, timeout=30):
    deadline = time.monotonic() + timeout
    while any(t.name == name for t in threading.enumerate()):
        assert time.monotonic() < deadline, name + " still running"
        time.sleep(0.02)

{setup}
sent = []

def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)

print("ready", flush=True)
threading.Timer(0.3, interrupt).start()
try:
{call}
except KeyboardInterrupt:
    print("interrupted after %.3f s" % (time.monotonic() - sent[0]), flush=True)
else:
    print("returned without KeyboardInterrupt", flush=True)
    sys.exit(3)
{cleanup}
print("cleaned up", flush=True)
"""

# ---------------------------------------------------------------------------------------------- states

# A running pipeline whose source delivers nothing.
IDLE_PIPELINE = """
    from pipeline_support import FakeBackend, FakeSource
    from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
    source = FakeSource()
    source.hold.set()
    p = DepthPipeline(source, inference=FakeBackend())
    p.start()
"""

# A running pipeline in photo mode: packets flow, none of them a snapshot.
PHOTO_PIPELINE = """
    from pipeline_support import FakeBackend, FakeSource
    from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
    p = DepthPipeline(FakeSource(), inference=FakeBackend(), photo_mode=True)
    p.start()
    assert p.get(30) is not None
"""

# A running pipeline whose worker is stuck in the source's grab(): commands stay unanswered and the
# worker does not end. Waits of the pipeline module are LIMIT.
STUCK_WORKER = """
    from pipeline_support import FakeBackend, FakeSource
    from zavo_camera_sdk.pipeline import depth_pipeline
    for name in ("_WORKER_STOP_GRACE_S", "_CMD_TIMEOUT_FAST_S", "_CMD_TIMEOUT_SLOW_S"):
        setattr(depth_pipeline, name, LIMIT)
    gate, inside = threading.Event(), threading.Event()
    class StuckSource(FakeSource):
        def grab(self, timeout=1.0):
            if self.sent >= 1 and not gate.is_set():
                inside.set()
                gate.wait()
            return super().grab(timeout)
    p = depth_pipeline.DepthPipeline(StuckSource(), inference=FakeBackend())
    p.start()
    assert inside.wait(30)
"""

# A pipeline whose backend's warm-up waits for the gate.
SLOW_WARMUP = """
    from pipeline_support import FakeBackend, FakeSource
    from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
    gate = threading.Event()
    class SlowWarmup(FakeBackend):
        def warmup(self):
            gate.wait()
    p = DepthPipeline(FakeSource(), inference=SlowWarmup())
"""

# A camera-state provider that holds a recorder's writer until `gate` is set.
STUCK_PROVIDER = """
    from zavo_camera_sdk.pipeline import recorder
    recorder._STOP_JOIN_S = LIMIT
    gate, inside = threading.Event(), threading.Event()
    def provider():
        inside.set()
        gate.wait()
        return {}
"""

# A pipeline recording, its recorder's writer stuck in the camera-state provider.
STUCK_RECORDING = STUCK_PROVIDER + """
    from pipeline_support import FakeBackend, FakeSource
    from zavo_camera_sdk.pipeline import recording_controller
    from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
    def stuck_recorder(**kw):
        kw["camera_controls_provider"] = provider
        return recorder.MkvRecorder(**kw)
    recording_controller.MkvRecorder = stuck_recorder
    p = DepthPipeline(FakeSource(), inference=FakeBackend())
    p.start()
    p.start_recording(os.path.join(WORKDIR, "stuck.mkv"))
    assert inside.wait(30)
"""

# A recorder whose writer is stuck in the camera-state provider.
STUCK_RECORDER = STUCK_PROVIDER + """
    from zavo_camera_sdk.sources.types import RawFrame
    rec = recorder.MkvRecorder(path=os.path.join(WORKDIR, "stuck.mkv"), width=64, height=32,
                               clock_domain="linux_monotonic", camera_info_payload={},
                               t0_monotonic_ns_provider=lambda: 0, camera_controls_provider=provider,
                               capture_mode_slug="64x32@30/YUYV/stereo", camera_controls=None, camera_name="rig",
                               camera_serial="S", fps_target=30.0, max_queue=16, source_fourcc="YUYV")
    rec.start()
    for i in range(3):
        rec.feed(RawFrame(payload=bytes(64 * 32 * 2), pts_us=i * 33_333, sequence=i + 1))
    assert inside.wait(30)
"""

# A realtime replay, paused, with the frame published before the pause taken.
PAUSED_REPLAY = """
    from zavo_camera_sdk.sources import MkvSource
    src = MkvSource(RECORDING, "realtime")
    src.open()
    src.pause()
    while src.grab(0.5) is not None:
        pass
"""

# A realtime replay whose pump is stuck in a fan-out callback; the pump join is LIMIT.
STUCK_REPLAY_PUMP = """
    from zavo_camera_sdk.sources import MkvSource, mkv_source
    mkv_source._PUMP_JOIN_S = math.inf if LIMIT is None else LIMIT
    gate, inside = threading.Event(), threading.Event()
    def stuck(frame):
        inside.set()
        gate.wait()
    src = MkvSource(RECORDING, "realtime", loop=True)
    src.add_fanout(stuck)
    src.open()
    assert inside.wait(30)
"""

CAMERA = """
    import zavo_camera_sdk.platform
    from test_camera_source import FakeBackend, identity, lavfi_yuyv, yuyv_mode
    from zavo_camera_sdk.sources import camera_source
    def use_backend(backend):
        zavo_camera_sdk.platform.current_backend = lambda: backend
"""

# A live camera whose pump is stuck in a fan-out callback (before its first frame reaches the
# latest-frame slot); the pump join is LIMIT.
STUCK_CAMERA_PUMP = CAMERA + """
    use_backend(FakeBackend(lavfi_yuyv()))
    camera_source._PUMP_JOIN_S = math.inf if LIMIT is None else LIMIT
    gate, inside = threading.Event(), threading.Event()
    def stuck(frame):
        inside.set()
        gate.wait()
    src = camera_source.CameraSource(identity(), yuyv_mode())
    src.add_fanout(stuck)
    src.open()
    assert inside.wait(30)
"""

# A live camera on a FIFO that nobody writes: its open blocks.
BLOCKED_CAMERA_OPEN = CAMERA + """
    fifo = os.path.join(WORKDIR, "camera.mjpeg")
    os.mkfifo(fifo)
    use_backend(FakeBackend(fifo, "mjpeg"))
    src = camera_source.CameraSource(identity(), yuyv_mode(fourcc="MJPG"))
    def release():  # a writer that comes and goes ends a blocked open and then the read after it
        deadline = time.monotonic() + 30
        while any(t.name == "zavo-camera-open" for t in threading.enumerate()):
            assert time.monotonic() < deadline, "zavo-camera-open still running"
            os.close(os.open(fifo, os.O_RDWR))
            time.sleep(0.05)
"""

# A device-info service that never answers; the lookup's time-out is LIMIT.
HANGING_DEVICE_INFO = """
    from fixtures.device_info_server import DeviceInfoServer
    from zavo_camera_sdk.cameras import web_api
    server = DeviceInfoServer()
    server.routes["/SN-1"] = DeviceInfoServer.HANG
    web_api.set_base_url(server.origin)
    web_api.TIMEOUT_S = LIMIT
"""

# An ONNX engine whose run is stuck in its session.
STUCK_ENGINE_RUN = """
    import pathlib
    import tiny_models as tm
    from zavo_camera_sdk.engines import onnx_engine
    onnx_engine.get_cache_dir = lambda: pathlib.Path(WORKDIR) / "cache"
    engine = onnx_engine.OnnxEngine(tm.stereo_model(pathlib.Path(WORKDIR) / "stereo.onnx", 32, 64))
    gate, inside = threading.Event(), threading.Event()
    class StuckSession:
        def __init__(self, real):
            self.real = real
        def run(self, names, feed, options):
            inside.set()
            gate.wait()
            return self.real.run(names, feed, options)
    engine._session = StuckSession(engine._session)
    future = engine.submit(*tm.random_blobs((1, 3, 32, 64), (1, 3, 32, 64)))
    assert inside.wait(30)
"""

# ---------------------------------------------------------------------------------------------- the table

# (name, state, call, cleanup, limits): the call and the state may name LIMIT, replaced by each of
# `limits` in turn; a call without a limit of its own is run once.
CALLS = [
    ("get()", IDLE_PIPELINE, "p.get()", "p.stop()", None),
    ("get(timeout)", IDLE_PIPELINE, "p.get(LIMIT)", "p.stop()", ("None", NO_LIMIT, LONG_LIMIT)),
    ("iteration", IDLE_PIPELINE, "for packet in p: pass", "p.stop()", None),
    # Outside photo mode a get_snapshot() without a limit is refused at once: nothing to interrupt.
    ("get_snapshot(timeout) idle", IDLE_PIPELINE, "p.get_snapshot(LIMIT)", "p.stop()", (LONG_LIMIT,)),
    ("get_snapshot(timeout) other packets", PHOTO_PIPELINE, "p.get_snapshot(LIMIT)", "p.stop()",
     ("None", LONG_LIMIT)),
    ("start()", SLOW_WARMUP, "p.start()", "gate.set(); p.start(); p.stop()", None),
    ("stop()", STUCK_WORKER, "p.stop()", "gate.set(); p.stop(); wait_gone('zavo-pipeline-worker')", "module"),
    ("set_filter_control()", STUCK_WORKER, "p.set_filter_control('temporal', 'alpha', 0.5)", "gate.set(); p.stop()",
     "module"),
    ("set_inference_control()", STUCK_WORKER, "p.set_inference_control('gain', 2.0)", "gate.set(); p.stop()",
     "module"),
    ("set_calibration_control()", STUCK_WORKER, "p.set_calibration_control('rectify_alpha', 0.5)",
     "gate.set(); p.stop()", "module"),
    ("stop_recording()", STUCK_RECORDING, "p.stop_recording()", "gate.set(); p.stop(); wait_gone('zavo-mkv-writer')",
     "module"),
    ("MkvRecorder.stop()", STUCK_RECORDER, "rec.stop()", "gate.set(); rec.stop(); wait_gone('zavo-mkv-writer')",
     "module"),
    ("EventFuture.result()", "from zavo_camera_sdk.engines import EventFuture\nfuture = EventFuture()",
     "future.result()", "future.set_result(1); assert future.result() == 1", None),
    ("EventFuture.wait(timeout)", "from zavo_camera_sdk.engines import EventFuture\nfuture = EventFuture()",
     "future.wait(LIMIT)", "future.set_result(1); assert future.wait(LIMIT)", ("None", NO_LIMIT, LONG_LIMIT)),
    ("engine run result()", STUCK_ENGINE_RUN, "future.result()", "gate.set(); future.result(); engine.shutdown()",
     None),
    ("engine shutdown()", STUCK_ENGINE_RUN, "engine.shutdown()", "gate.set(); engine.shutdown(); future.result()",
     None),
    ("MkvSource.grab(timeout)", PAUSED_REPLAY, "src.grab(LIMIT)", "src.close()", ("None", NO_LIMIT, LONG_LIMIT)),
    ("MkvSource.open() again", STUCK_REPLAY_PUMP, "src.open()",
     "gate.set(); src.open(); src.close(); wait_gone('zavo-mkv-pump')", "module"),
    ("MkvSource.close()", STUCK_REPLAY_PUMP, "src.close()", "gate.set(); src.close(); wait_gone('zavo-mkv-pump')",
     "module"),
    ("CameraSource.grab(timeout)", STUCK_CAMERA_PUMP, "src.grab(LIMIT)", "gate.set(); src.close()",
     ("None", NO_LIMIT, LONG_LIMIT)),
    ("CameraSource.close()", STUCK_CAMERA_PUMP, "src.close()",
     "gate.set(); src.close(); wait_gone('zavo-camera-pump')", "module"),
    ("CameraSource.open()", BLOCKED_CAMERA_OPEN, "src.open()", "src.close(); release()", None),
    ("fetch_camera_info_json()", HANGING_DEVICE_INFO, "web_api.fetch_camera_info_json('SN-1')", "server.close()",
     "module"),
]


def table():
    rows = []
    for name, state, call, cleanup, limits in CALLS:
        if limits == "module":  # a module constant sets the call's limit
            limits = (NO_LIMIT, LONG_LIMIT)
        for limit in limits or (None,):
            label = name if limit is None else f"{name} {limit}"
            parts = [part if limit is None else part.replace("LIMIT", limit) for part in (state, call, cleanup)]
            rows.append(pytest.param(*parts, id=label))
    return rows


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("ctrl_c") / "replay.mkv", frames=10)


@pytest.mark.parametrize("state, call, cleanup", table())
def test_ctrl_c_ends_the_call_and_a_later_stop_finishes(state, call, cleanup, recording, tmp_path):
    script = CHILD.format(paths=[str(TESTS), str(TESTS / "pipeline"), str(TESTS / "sources"), str(TESTS / "engines"),
                                 str(TESTS / "fixtures")],
                          workdir=str(tmp_path), recording=str(recording),
                          setup=textwrap.dedent(state).strip("\n"),
                          call=textwrap.indent(call.replace("; ", "\n"), "    "),
                          cleanup=cleanup.replace("; ", "\n"))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=CHILD_TIMEOUT_S)
    report = f"stdout:\n{done.stdout}\nstderr:\n{done.stderr[-3000:]}"
    took = re.search(r"interrupted after ([0-9.]+) s", done.stdout)
    assert took, report
    assert float(took.group(1)) < BOUND_S, report
    assert done.returncode == 0 and "cleaned up" in done.stdout, report
