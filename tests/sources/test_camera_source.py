"""CameraSource over real libav inputs (lavfi, files, FIFOs) behind a fake platform backend."""
import dataclasses
import errno
import logging
import os
import subprocess
import threading
import time

import numpy as np
import pytest

from fixtures.fake_camera import (  # noqa: F401
    SKU, H, W, FakeBackend, FakeControls, identity, lavfi_yuyv, use_backend, yuyv_mode)
from replay_support import jpeg_frames
from zavo_camera_sdk.cameras import ZavoCameraInfo, spec_by_sku
from zavo_camera_sdk.platform.base import CameraSerialMismatch
from zavo_camera_sdk.sources import camera_source as cs_module
from zavo_camera_sdk.sources.camera_source import CameraSource
from zavo_camera_sdk.sources.types import RawFrame

LOGGER = "zavo_camera_sdk.camera_source"


def yuyv_to_bgr(payload, width, height):
    """BT.601 limited-range YUYV to BGR, the conversion OpenCV's COLOR_YUV2BGR_YUYV makes."""
    packed = np.frombuffer(payload, np.uint8).reshape(height, width // 2, 4).astype(np.float64)
    y = np.empty((height, width))
    y[:, 0::2], y[:, 1::2] = packed[..., 0], packed[..., 2]
    u = np.repeat(packed[..., 1], 2, axis=1) - 128
    v = np.repeat(packed[..., 3], 2, axis=1) - 128
    c = 1.164 * (y - 16)
    bgr = np.stack([c + 2.018 * u, c - 0.813 * v - 0.391 * u, c + 1.596 * v], axis=-1)
    return np.clip(np.rint(bgr), 0, 255).astype(np.uint8)


def block_mean(image, fx, fy):
    h, w, ch = image.shape
    return np.rint(image.reshape(h // fy, fy, w // fx, fx, ch).mean(axis=(1, 3))).astype(np.uint8)


def ffmpeg_decode_jpeg(payload, width, height):
    out = subprocess.run(["ffmpeg", "-v", "error", "-f", "mjpeg", "-i", "pipe:", "-f", "rawvideo", "-pix_fmt", "bgr24",
                          "pipe:"], input=payload, capture_output=True, check=True).stdout
    return np.frombuffer(out, np.uint8).reshape(height, width, 3)


def close_to(actual, expected, atol):
    assert actual.shape == expected.shape and actual.dtype == np.uint8
    assert np.abs(actual.astype(int) - expected.astype(int)).max() <= atol


def pump_threads():
    return [t for t in threading.enumerate() if t.name == "zavo-camera-pump" and t.is_alive()]


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


@pytest.fixture
def sources():
    made = []
    yield made
    for s in made:
        s.close()


def opened(sources, source):
    sources.append(source)
    source.open()
    return source


# --- construction -----------------------------------------------------------------------------


def test_constructor_refuses_anything_but_an_identity(use_backend):
    use_backend(FakeBackend(lavfi_yuyv()))
    with pytest.raises(TypeError) as info:
        CameraSource("/dev/video0")
    assert str(info.value) == (
        "CameraSource expects a ZavoCameraInfo, got str. Resolve the camera via list_connected_zavo_cameras() / "
        "get_connected_zavo_camera_by_serial(serial) first.")
    assert info.value.__cause__ is None


def test_construction_binds_without_touching_the_device(use_backend):
    backend = use_backend(FakeBackend(lavfi_yuyv()))
    ident = identity()
    initial = {"gain": 3}
    before = len(pump_threads())
    source = CameraSource(ident, initial_controls=initial)
    initial["gain"] = 9
    assert len(pump_threads()) == before and backend.opened_controls == []
    assert source.mode == ident.spec.default_mode and source.mode_slug == ident.spec.default_mode.slug
    assert source._initial_controls == {"gain": 3}
    assert source._backend is backend
    assert source.base_calibration is ident.base_calibration and source.active_calibration is ident.base_calibration
    assert source.camera_info is ident and source.os_id == "/dev/video7"
    assert (source.is_live, source.is_seekable, source.is_mono) == (True, False, False)
    assert (source.camera_controls, source.t0_monotonic_ns) == (None, None)
    assert CameraSource(ident, yuyv_mode(fourcc="yuyv", stereo=False)).fourcc == "YUYV"
    assert CameraSource(ident, yuyv_mode(stereo=False)).is_mono is True
    assert CameraSource(ident, initial_controls=None)._initial_controls == {}
    assert CameraSource(ident, initial_controls=[("gain", 1)])._initial_controls == {"gain": 1}
    with pytest.raises(RuntimeError, match="CameraSource not open"):
        source.grab(timeout=0)
    source.close()  # nothing to release
    with pytest.raises(RuntimeError, match="CameraSource not open"):
        source.grab(timeout=0)


@pytest.mark.parametrize("eye, error", [
    ("left", TypeError), (640, TypeError), ((640,), TypeError), ((640, 360, 1), TypeError), ((None, 360), TypeError),
    (("wide", 360), ValueError), ((640, 0), ValueError), ((-640, 360), ValueError),
])
def test_bad_output_eye_says_what_is_accepted(use_backend, eye, error):
    use_backend(FakeBackend(lavfi_yuyv()))
    with pytest.raises(error) as info:
        CameraSource(identity(), yuyv_mode(), output_eye=eye)
    assert str(info.value) == ("output_eye must be None or a (width, height) pair of positive integers per eye, "
                               f"such as (640, 360); got {eye!r}")


def test_output_eye_takes_what_int_takes(use_backend, sources):
    use_backend(FakeBackend(lavfi_yuyv()))
    source = opened(sources, CameraSource(identity(), yuyv_mode(), output_eye=["16", 8.0]))
    assert source._output_eye == ["16", 8.0] and source._output_size == (32, 8)


def test_backend_is_looked_up_at_construction(monkeypatch):
    mine = FakeBackend(lavfi_yuyv())
    monkeypatch.setattr(cs_module, "current_backend", lambda: mine)
    assert CameraSource(identity(), yuyv_mode())._backend is mine


def test_spec_without_one_default_mode_fails_construction(use_backend):
    use_backend(FakeBackend(lavfi_yuyv()))
    spec = spec_by_sku(SKU)
    doubled = dataclasses.replace(spec, modes=tuple(dataclasses.replace(m, is_default=True) for m in spec.modes[:2]))
    with pytest.raises(RuntimeError, match="exactly one default mode"):
        CameraSource(identity(spec=doubled))


# --- live capture -----------------------------------------------------------------------------


def test_lavfi_yuyv_capture_end_to_end(use_backend, sources, caplog):
    controls = FakeControls({"gain": 2, "exposure": 0, "sharpness": 3}, failing={"contrast"})
    backend = use_backend(FakeBackend(lavfi_yuyv(), controls=controls))
    caplog.set_level(logging.INFO, logger=LOGGER)
    source = CameraSource(identity(), yuyv_mode(), initial_controls={"gain": 5, "exposure": "fast", "hue": "7"})
    sources.append(source)
    info = source.open()
    assert (info.width, info.height, info.fps, info.is_live, info.clock_domain, info.sku) == (
        W, H, 30.0, True, "linux_monotonic", SKU)
    assert (info.camera_name, info.camera_serial, info.os_id) == ("Zavo Tirso", "SN-1", "/dev/video7")
    assert backend.opened_controls == [("/dev/video7", "SN-1")]
    assert controls.writes == [("gain", 5.0), ("hue", 7.0)]
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "initial control 'exposure'='fast' failed (non-fatal)"]
    step = [r.getMessage() for r in caplog.records if "camera-open" in r.getMessage()]
    assert step == [f"step=camera-open os_id=/dev/video7 serial=SN-1 mode={source.mode_slug} actual={W}x{H} "
                    "delivered=capture controls=ok"]
    [pump] = pump_threads()
    assert pump.daemon
    with pytest.raises(RuntimeError, match="CameraSource already open"):
        source.open()

    frames = [source.grab(timeout=10.0) for _ in range(3)]
    assert all(f is not None for f in frames)
    assert frames[0].sequence >= 1 and [f.sequence for f in frames] == sorted({f.sequence for f in frames})
    assert all(len(f.payload) == W * H * 2 and f.source_frame_idx is None for f in frames)
    assert source.t0_monotonic_ns is not None
    close_to(source.decode_to_bgr(frames[0]), yuyv_to_bgr(frames[0].payload, W, H), atol=2)
    held = bytes(frames[0].payload)
    later = [source.grab(timeout=10.0) for _ in range(6)]  # payload storage is recycled only once let go
    assert bytes(frames[0].payload) == held and any(bytes(f.payload) != held for f in later)
    grabbed, dropped = source.get_pump_stats()
    assert grabbed >= 3 and 0 <= dropped < grabbed

    listed = source.list_camera_controls()
    spec_controls = spec_by_sku(SKU).platform_controls
    assert [c.name for c in listed] == [c.name for c in spec_controls]
    values = {c.name: c.current_value for c in listed}
    assert values["gain"] == 5.0 and values["exposure"] == 0.0 and values["brightness"] is None
    assert values["contrast"] is None and values["sharpness"] == 3.0 and type(values["sharpness"]) is float
    assert all(c.current_value is None for c in spec_controls)
    assert dataclasses.replace(listed[0], current_value=None) == spec_controls[0]

    source.close()
    assert controls.closed == 1 and source.camera_controls is None and source.list_camera_controls() == []
    assert wait_for(lambda: not pump_threads())
    assert source.grab(timeout=0.05) is None
    last_sequence = source._sequence
    t0 = source.t0_monotonic_ns

    info2 = source.open()
    assert info2 is not info and controls.writes[-2:] == [("gain", 5.0), ("hue", 7.0)]
    frame = source.grab(timeout=10.0)
    while frame is not None and frame.sequence <= last_sequence:
        frame = source.grab(timeout=10.0)  # a frame left in the slot before the close
    assert frame.sequence > last_sequence and source.t0_monotonic_ns == t0


def test_output_eye_resizes_with_area_interpolation(use_backend, sources, caplog):
    use_backend(FakeBackend(lavfi_yuyv(W, H)))
    caplog.set_level(logging.INFO, logger=LOGGER)
    source = opened(sources, CameraSource(identity(), yuyv_mode(), output_eye=(16, 8)))
    assert (source._info.width, source._info.height, source._output_size) == (32, 8, (32, 8))
    assert "delivered=32x8" in [r.getMessage() for r in caplog.records if "camera-open" in r.getMessage()][0]
    frame = source.grab(timeout=10.0)
    close_to(source.decode_to_bgr(frame), block_mean(yuyv_to_bgr(frame.payload, W, H), 2, 3), atol=3)
    for bad in (frame.payload + b"\0", frame.payload[:-1]):
        with pytest.raises(ValueError):
            source.decode_to_bgr(RawFrame(payload=bad, pts_us=0, sequence=1))
    source.close()

    same = opened(sources, CameraSource(identity(), yuyv_mode(), output_eye=(W // 2, H)))
    assert same._output_size is None and same._info.width == W
    mono = opened(sources, CameraSource(identity(), yuyv_mode(stereo=False), output_eye=(16, 8)))
    assert (mono._info.width, mono._info.height, mono.is_mono) == (16, 8, True)


def test_python_trim_override_runs_per_frame(use_backend, sources, caplog):
    class Trimming(FakeBackend):
        calls = 0

        def trim_payload(self, payload, width, height):
            Trimming.calls += 1
            if Trimming.calls == 3:
                raise OSError(errno.EIO, "trim failed", "/dev/video7")
            return payload[:10]

    use_backend(Trimming(lavfi_yuyv()))
    source = opened(sources, CameraSource(identity(), yuyv_mode()))
    assert len(source.grab(timeout=10.0).payload) == 10
    # An error of the override ends the pump, logged with that error and its traceback.
    assert wait_for(lambda: not source._pump_alive)
    crashed = [r for r in caplog.records if r.getMessage() == "camera pump thread crashed"]
    error = crashed[0].exc_info[1]
    assert (type(error), error.errno, error.filename) == (OSError, errno.EIO, "/dev/video7")
    assert "in trim_payload" in logging.Formatter().formatException(crashed[0].exc_info)


@pytest.fixture(scope="module")
def mjpeg_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("mjpeg") / "clip.avi"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"gradients=size={W}x{H}:rate=10",
                    "-frames:v", "4", "-c:v", "mjpeg", str(path)], check=True)
    return path


def test_mjpeg_file_takes_the_jpeg_path_and_ends_at_eof(use_backend, sources, mjpeg_file, caplog):
    use_backend(FakeBackend(str(mjpeg_file), "avi"))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    seen = []
    source = CameraSource(identity(serial=""), yuyv_mode(W * 2, H))
    source.add_fanout(seen.append)
    opened(sources, source)
    assert source.fourcc == "MJPG"
    assert wait_for(lambda: not pump_threads())
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [
        "requested fourcc YUYV but capturing as MJPG (e.g. macOS AVFoundation exposes no MJPEG path → raw YUYV)",
        f"requested {W * 2}x{H} but stream opened at {W}x{H} — the requested size+fps+fourcc combo isn't natively "
        "supported",
        "camera pump: demux ended (EOF)",
    ]
    assert [f.sequence for f in seen] == [1, 2, 3, 4]
    assert [f.pts_us for f in seen] == [0, 100_000, 200_000, 300_000]
    assert source.get_pump_stats() == (4, 3)
    last = source.grab(timeout=0)
    assert last is seen[-1] or last.sequence == 4
    decoded = source.decode_to_bgr(last)
    reference = ffmpeg_decode_jpeg(last.payload, W, H)
    # decoders differ in chroma upsampling at sharp colour edges only
    assert decoded.shape == (H, W, 3) and np.median(np.abs(decoded.astype(int) - reference)) <= 1
    assert source.decode_to_bgr(RawFrame(payload=b"\xff\xd8garbage", pts_us=0, sequence=9)) is None
    assert source.grab(timeout=0.05) is None
    with pytest.raises(RuntimeError, match="already open"):
        source.open()  # the pump ended by itself: still open until close()


def test_missing_device_retries_three_times(use_backend, caplog):
    use_backend(FakeBackend("/nonexistent/video9", "v4l2", {"input_format": "mjpeg"}))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    source = CameraSource(identity(serial="SN-42"), yuyv_mode())
    with pytest.raises(RuntimeError) as info:
        source.open()
    text = str(info.value)
    assert text.startswith("camera 'SN-42' refused to open after 3 attempts ([Errno 2] No such file or directory: "
                           "'/nonexistent/video9'). Usual causes: the camera was unplugged, or came back under "
                           "another device path")
    assert "in use by another app" not in text
    assert isinstance(info.value.__cause__, FileNotFoundError)
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        f"camera open attempt {i}/3 failed for '/nonexistent/video9': [Errno 2] No such file or directory: "
        "'/nonexistent/video9'" for i in (1, 2, 3)]
    assert source.camera_controls is None and not source._is_open
    with pytest.raises(RuntimeError, match="CameraSource not open"):
        source.grab(timeout=0)


@pytest.mark.parametrize("url", ["/dev/video\0", b"/dev/video\0"])
def test_capture_url_with_a_nul_is_refused(use_backend, url):
    use_backend(FakeBackend(url, fmt="v4l2"))
    source = CameraSource(identity(), yuyv_mode())
    with pytest.raises(ValueError, match="^embedded null byte$"):
        source.open()
    assert not source._is_open


def test_unknown_input_format_fails_at_once(use_backend, caplog):
    use_backend(FakeBackend("whatever", "no-such-format"))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    with pytest.raises(ValueError, match="no-such-format"):
        CameraSource(identity(), yuyv_mode()).open()
    assert caplog.records == []


def test_serial_mismatch_leaves_the_source_half_open(use_backend):
    use_backend(FakeBackend(lavfi_yuyv(), controls=CameraSerialMismatch("other unit")))
    source = CameraSource(identity(), yuyv_mode())
    with pytest.raises(CameraSerialMismatch):
        source.open()
    assert source._is_open and not source._pump_alive
    with pytest.raises(RuntimeError, match="CameraSource already open"):
        source.open()
    source.close()
    assert not source._is_open


def test_control_handle_failure_streams_without_controls(use_backend, sources, caplog):
    use_backend(FakeBackend(lavfi_yuyv(), controls=PermissionError(13, "Permission denied")))
    caplog.set_level(logging.INFO, logger=LOGGER)
    source = opened(sources, CameraSource(identity(), yuyv_mode(), initial_controls={"gain": 1}))
    [warning] = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert warning.getMessage() == ("camera-controls open failed for /dev/video7 — exposure/gain/etc. sliders will be "
                                    "unavailable")
    assert warning.exc_info and isinstance(warning.exc_info[1], PermissionError)
    assert any("controls=MISSING" in r.getMessage() for r in caplog.records)
    assert source.camera_controls is None and source.list_camera_controls() == []
    assert source.grab(timeout=10.0) is not None


# --- hand-over --------------------------------------------------------------------------------


def test_fanout_order_removal_and_raising_callbacks(use_backend, sources, caplog):
    use_backend(FakeBackend(lavfi_yuyv()))
    caplog.set_level(logging.ERROR, logger=LOGGER)
    calls = []

    class Sink:
        def __init__(self, tag):
            self.tag = tag

        def on_frame(self, frame):
            calls.append((self.tag, frame.sequence))

    def boom(frame):
        raise ValueError("callback failure")

    a, b = Sink("a"), Sink("b")
    source = CameraSource(identity(), yuyv_mode())
    source.add_fanout(a.on_frame)
    source.add_fanout(boom)
    source.add_fanout(b.on_frame)
    source.add_fanout(b.on_frame)
    source.remove_fanout(b.on_frame)  # a freshly bound method removes the first registration
    source.remove_fanout(print)  # never registered: nothing happens
    opened(sources, source)
    frame = source.grab(timeout=10.0)
    assert frame is not None
    source.close()
    per_frame = {}
    for tag, seq in calls:
        per_frame.setdefault(seq, []).append(tag)
    assert per_frame[frame.sequence] == ["a", "b"]
    errors = [r for r in caplog.records if r.getMessage() == "fanout callback raised (non-fatal)"]
    assert errors and errors[0].levelno == logging.ERROR
    # The callback's own exception, with the traceback down to the callback.
    assert isinstance(errors[0].exc_info[1], ValueError) and str(errors[0].exc_info[1]) == "callback failure"
    assert 'in boom\n    raise ValueError("callback failure")' in logging.Formatter().formatException(errors[0].exc_info)


def test_an_interrupt_in_a_fanout_callback_ends_the_pump_uncaught(use_backend, sources, caplog, monkeypatch):
    use_backend(FakeBackend(lavfi_yuyv()))
    uncaught = []
    monkeypatch.setattr(threading, "excepthook", lambda args: uncaught.append((args.exc_type, args.thread.name)))

    def stop_here(frame):
        raise SystemExit(3)

    source = CameraSource(identity(), yuyv_mode())
    source.add_fanout(stop_here)
    opened(sources, source)
    assert wait_for(lambda: uncaught) and uncaught == [(SystemExit, "zavo-camera-pump")]
    assert wait_for(lambda: not source._pump_alive)
    assert not [r for r in caplog.records if r.name == LOGGER and r.levelno >= logging.ERROR]


def test_grab_timeouts_and_close_wakes_waiters(use_backend, sources):
    from zavo_camera_sdk._testing import core_call
    use_backend(FakeBackend(lavfi_yuyv(rate=2)))
    source = opened(sources, CameraSource(identity(), yuyv_mode()))
    assert source.grab(timeout=None) is not None  # waits for the next paced frame
    assert source.grab(timeout=0) is None and source.grab(timeout=-1) is None
    for bad, error in [(float("nan"), ValueError), ("1", TypeError)]:
        with pytest.raises(error, match="^timeout must be a number of seconds or None"):
            source.grab(timeout=bad)
    assert source.grab(timeout=1e12) is not None  # beyond the clock's range: no limit
    # A negative time-out does not wait through the core either (the pipeline's road): waiting, each
    # call would return the next paced frame.
    through_core = []
    caller = threading.Thread(target=lambda: through_core.extend(core_call(source, "grab", -1.0) for _ in range(3)),
                              daemon=True)
    caller.start()
    caller.join(20)
    assert len(through_core) == 3 and None in through_core
    results = []
    waiter = threading.Thread(target=lambda: results.append(source.grab(timeout=None)))
    waiter.start()
    time.sleep(0.05)
    source.close()
    waiter.join(20)
    assert not waiter.is_alive() and len(results) == 1


def test_close_from_a_fanout_callback_on_the_pump_thread(use_backend):
    use_backend(FakeBackend(lavfi_yuyv()))
    source = CameraSource(identity(), yuyv_mode())
    closed = threading.Event()

    def close_now(frame):
        source.close()
        closed.set()

    source.add_fanout(close_now)
    source.open()
    assert closed.wait(20)
    assert wait_for(lambda: not pump_threads())
    assert not source._is_open
    source.remove_fanout(close_now)
    source.open()
    assert source.grab(timeout=10.0) is not None
    source.close()


def test_dropping_a_streaming_source_joins_its_pump(use_backend):
    """Dropped while its pump is inside a fan-out callback, the source waits until the pump has ended."""
    import gc
    use_backend(FakeBackend(lavfi_yuyv()))
    source = CameraSource(identity(), yuyv_mode())
    in_callback = threading.Event()

    def slow(frame):
        in_callback.set()
        time.sleep(0.05)
        in_callback.clear()

    source.add_fanout(slow)
    source.open()
    assert wait_for(in_callback.is_set)
    del source
    gc.collect()
    assert not in_callback.is_set()
    assert wait_for(lambda: not pump_threads())


def test_stuck_read_is_abandoned_and_freed_when_the_writer_closes(use_backend, tmp_path, monkeypatch, caplog):
    fifo = tmp_path / "camera.mjpeg"
    os.mkfifo(fifo)
    frames = jpeg_frames(2)
    writer = {}

    def write():
        writer["fd"] = os.open(fifo, os.O_WRONLY)
        for jpeg in frames:
            os.write(writer["fd"], jpeg)

    thread = threading.Thread(target=write)
    thread.start()
    backend = use_backend(FakeBackend(str(fifo), "mjpeg"))
    source = CameraSource(identity(), yuyv_mode(fourcc="MJPG"))
    delivered = []
    source.add_fanout(delivered.append)
    source.open()
    thread.join(20)
    got = source.grab(timeout=10.0)
    assert got is not None and got.payload[:2] == b"\xff\xd8"

    def reads_the_fifo(thread):  # blocked in a system call whose first argument is the FIFO's descriptor
        try:
            call = open(f"/proc/self/task/{thread.native_id}/syscall").read().split()
        except OSError:
            return False
        return len(call) > 1 and call[0].isdigit() and os.path.realpath(f"/proc/self/fd/{int(call[1], 16)}") == str(fifo)

    assert wait_for(lambda: any(reads_the_fifo(t) for t in pump_threads()))
    monkeypatch.setattr(cs_module, "_PUMP_JOIN_S", 0.3)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    source.close()
    stuck = [r for r in caplog.records if r.getMessage().startswith("camera pump stuck in av_read_frame after 0.3s")]
    assert len(stuck) == 1
    assert not source._is_open and source.camera_controls is None and source.grab(timeout=0) is None
    assert pump_threads()

    def fifo_open():
        return any(os.path.realpath(f"/proc/self/fd/{fd}") == str(fifo) for fd in os.listdir("/proc/self/fd")
                   if os.path.exists(f"/proc/self/fd/{fd}") and int(fd) != writer["fd"])

    assert fifo_open()
    # Reopen on another input while the abandoned run is still blocked, then let its read return:
    # its frame must never reach the reopened source.
    backend.url, backend.fmt = lavfi_yuyv(), "lavfi"
    before = len(delivered)
    source.open()
    assert wait_for(lambda: len(pump_threads()) == 2)
    os.close(writer["fd"])
    assert wait_for(lambda: len(pump_threads()) == 1)
    assert wait_for(lambda: not fifo_open())
    assert wait_for(lambda: len(delivered) >= before + 3)
    source.close()
    after = delivered[before:]
    assert all(len(f.payload) == W * H * 2 for f in after)
    assert [f.sequence for f in after] == list(range(delivered[before - 1].sequence + 1, after[-1].sequence + 1))
    assert not [r for r in caplog.records if "EOF" in r.getMessage()]


def test_resolve_source_none_builds_a_camera_source_over_the_first_camera(use_backend, monkeypatch):
    from zavo_camera_sdk.sources import resolve_source_arg

    use_backend(FakeBackend(lavfi_yuyv()))
    ident = identity()
    monkeypatch.setattr("zavo_camera_sdk.cameras.get_first_connected_zavo_camera", lambda: ident)
    source = resolve_source_arg(None)
    assert isinstance(source, CameraSource) and source.camera_info is ident


EXIT_SCRIPT = r'''
import sys, threading
from unittest import mock
sys.path.insert(0, {tests!r})
from test_camera_source import FakeBackend, identity, lavfi_yuyv, yuyv_mode
from zavo_camera_sdk.sources.camera_source import CameraSource

with mock.patch("zavo_camera_sdk.platform.current_backend", lambda: FakeBackend(lavfi_yuyv())):
    source = CameraSource(identity(), yuyv_mode())
seen = []
source.add_fanout(lambda frame: seen.append(frame.sequence))
source.open()
source.grab(timeout=10.0)
threading.Thread(target=lambda: source.grab(timeout=None), daemon=True).start()
print("streaming", flush=True)
'''


def test_host_exit_while_streaming_is_clean(tmp_path):
    import pathlib
    import sys

    tests = pathlib.Path(__file__).resolve().parent
    script = tmp_path / "exit_while_streaming.py"
    script.write_text(EXIT_SCRIPT.format(tests=str(tests)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tests.parent), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert "streaming" in done.stdout


@pytest.mark.parametrize("stereo", [True, False])
def test_pipeline_over_a_live_source_splits_only_stereo_frames(use_backend, stereo):
    depth_pipeline = pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    from zavo_camera_sdk.inference import build_inference

    controls = FakeControls({"gain": 3})
    use_backend(FakeBackend(lavfi_yuyv(128 if stereo else 64, 36), controls=controls))
    source = CameraSource(identity(), yuyv_mode(128 if stereo else 64, 36, stereo=stereo))
    pipeline = depth_pipeline.DepthPipeline(source, inference=build_inference("rectify-only", "256x512"),
                                            enable_rectified=True)
    pipeline.start()
    try:
        packet = pipeline.get(timeout=20)
        assert packet is not None and packet.rectified_left is not None
        assert (packet.rectified_right is not None) is stereo
        assert pipeline.set_camera_control("gain", 7) is True and controls.values["gain"] == 7.0
    finally:
        pipeline.stop()
