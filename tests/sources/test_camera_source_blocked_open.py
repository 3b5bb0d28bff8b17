"""CameraSource on a device that stops delivering: Ctrl-C and close() end a blocked open, and close()
ends a blocked read."""
import logging
import os
import signal
import socket
import threading
import time

import pytest

from replay_support import jpeg_frames
from test_camera_source import (  # noqa: F401
    LOGGER, FakeBackend, identity, lavfi_yuyv, pump_threads, use_backend, wait_for, yuyv_mode)
from zavo_camera_sdk.sources import camera_source as cs_module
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


@pytest.fixture
def silent_server():
    """A local TCP server that accepts, sends the frames it is given and then stays silent, holding the
    connection open until the test ends. Unlike a FIFO, libav waits on a socket in slices and asks its
    interrupt callback between them."""
    server = socket.create_server(("127.0.0.1", 0))
    held = []

    def serve(frames):
        conn, _ = server.accept()
        held.append(conn)
        for frame in frames:
            conn.sendall(frame)

    def start(frames=()):
        threading.Thread(target=serve, args=(frames,), daemon=True).start()
        return f"tcp://127.0.0.1:{server.getsockname()[1]}"

    def hang_up():
        for conn in held:
            conn.close()

    net = threading.Timer(15.0, hang_up)  # a kit that never gives up fails instead of hanging
    net.start()
    yield start
    net.cancel()
    hang_up()
    server.close()


def test_close_interrupts_libav_in_an_open_on_a_silent_socket(use_backend, silent_server):
    use_backend(FakeBackend(silent_server(), "mjpeg"))
    source = CameraSource(identity(), yuyv_mode(fourcc="MJPG"))
    timer = threading.Timer(0.3, source.close)
    timer.start()
    with pytest.raises(RuntimeError, match="closed while opening"):
        source.open()
    timer.join()
    # The server still holds the connection: only the interrupt ends the attempt's thread.
    assert wait_for(lambda: not open_threads(), timeout=BOUND_S)


def test_close_interrupts_a_pump_read_on_a_silent_socket(use_backend, silent_server, monkeypatch, caplog):
    use_backend(FakeBackend(silent_server(jpeg_frames(3)), "mjpeg"))
    monkeypatch.setattr(cs_module, "_PUMP_JOIN_S", 30.0)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    source = CameraSource(identity(), yuyv_mode(fourcc="MJPG"))
    source.open()
    assert source.grab(timeout=10.0) is not None
    started = time.monotonic()
    source.close()
    assert time.monotonic() - started < BOUND_S
    assert wait_for(lambda: not pump_threads())
    assert not [r for r in caplog.records if "stuck" in r.getMessage()]
