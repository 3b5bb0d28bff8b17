"""CameraSource.open() on a device that never delivers: Ctrl-C and close() end it."""
import logging
import os
import signal
import threading
import time

import pytest

from test_camera_source import LOGGER, FakeBackend, identity, lavfi_yuyv, use_backend, yuyv_mode  # noqa: F401
from zavo_camera_sdk.sources.camera_source import CameraSource

BOUND_S = 5.0  # generous: the kit answers within a wait slice


def open_threads():
    return [t for t in threading.enumerate() if t.name == "zavo-camera-open" and t.is_alive()]


@pytest.fixture(params=["silent writer", "no writer"])
def stuck_device(request, tmp_path):
    """A FIFO that a capture open blocks on: held open by a writer that never writes (the open blocks
    reading), or with no writer at all (the open blocks opening it)."""
    fifo = tmp_path / "camera.mjpeg"
    os.mkfifo(fifo)
    held = os.open(fifo, os.O_RDWR) if request.param == "silent writer" else None

    def release():
        # End whatever still blocks on the FIFO: end of file for a reader, or a writer for an open.
        nonlocal held
        if held is not None:
            os.close(held)
            held = None
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    # Safety net, so that a kit that never gives up fails the test instead of hanging it.
    net = threading.Timer(15.0, release)
    net.start()
    yield str(fifo)
    net.cancel()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        release()
        if not open_threads():
            break
        time.sleep(0.05)
    assert not open_threads()


def test_ctrl_c_ends_a_blocked_open_without_counting_attempts(use_backend, stuck_device, caplog):
    use_backend(FakeBackend(stuck_device, "mjpeg"))
    source = CameraSource(identity(), yuyv_mode(fourcc="MJPG"))
    caplog.set_level(logging.WARNING, logger=LOGGER)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            source.open()
        took = time.monotonic() - sent[0]
    finally:
        timer.cancel()
    assert took < BOUND_S
    assert not [r for r in caplog.records if "open attempt" in r.getMessage()]
    assert not source._is_open


def test_close_from_another_thread_ends_a_blocked_open(use_backend, stuck_device):
    backend = use_backend(FakeBackend(stuck_device, "mjpeg"))
    source = CameraSource(identity(), yuyv_mode(fourcc="MJPG"))
    closed = []

    def close():
        closed.append(time.monotonic())
        source.close()

    timer = threading.Timer(0.3, close)
    timer.start()
    with pytest.raises(RuntimeError, match="closed while opening"):
        source.open()
    assert time.monotonic() - closed[0] < BOUND_S
    timer.join()
    assert not source._is_open
    # The source stays usable.
    backend.url, backend.fmt = lavfi_yuyv(), "lavfi"
    source.open()
    assert source.grab(timeout=10.0) is not None
    source.close()
