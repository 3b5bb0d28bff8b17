import errno
import logging
import os
import pathlib
import struct
import sys
import types

import pytest

from zavo_camera_sdk.cameras import CaptureMode
from zavo_camera_sdk import _testing
from zavo_camera_sdk.platform import linux

LOGGER = "zavo_camera_sdk.platform.linux"


@pytest.fixture(autouse=True)
def _fresh_throttle():
    interval = linux.THROTTLE.interval_s
    linux.THROTTLE.interval_s = 60.0
    linux.THROTTLE.reset()
    yield
    linux.THROTTLE.interval_s = interval
    _testing.use_system_paths()


@pytest.mark.parametrize(
    "args, value",
    [
        ((2, "V", 0, 104), 0x80685600),
        ((3, "V", 27, 8), 0xC008561B),
        ((3, "V", 28, 8), 0xC008561C),
        ((0, "V", 0, 0), 0x5600),
        ((1, "V", 256, 0), 0x40005700),  # nr spills into the type field
        ((2, b"V", 0, 104), 0x80685600),
        ((2, bytearray(b"V"), 0, 104), 0x80685600),
        ((4, "V", 0, 0), (1 << 32) | 0x5600),
    ],
)
def test_ioc(args, value):
    assert linux._IOC(*args) == value
    direction, type_, nr, size = args
    assert linux._IOC(direction=direction, type_=type_, nr=nr, size=size) == value


@pytest.mark.parametrize("type_, error", [("VV", ValueError), ("", ValueError), (b"VV", TypeError), (86, TypeError)])
def test_ioc_rejects_bad_type(type_, error):
    with pytest.raises(error):
        linux._IOC(2, type_, 0, 104)


def test_docstrings():
    assert linux._querycap.__doc__ == "Return (driver, card, capabilities)."
    assert linux._read_usb_iproduct.__doc__.startswith("Read the USB iProduct descriptor for a /dev/videoN device.")
    assert linux._LinuxCameraControls.__doc__ == "V4L2 ioctl-based control handle on a parallel fd."


def test_request_constants():
    assert (linux.VIDIOC_QUERYCAP, linux.VIDIOC_G_CTRL, linux.VIDIOC_S_CTRL) == (0x80685600, 0xC008561B, 0xC008561C)
    assert (linux._IOC_NONE, linux._IOC_WRITE, linux._IOC_READ) == (0, 1, 2)
    assert (linux._SIZE_QUERYCAP, linux._SIZE_CONTROL, linux.V4L2_CAP_VIDEO_CAPTURE) == (104, 8, 1)
    assert list(linux._CANONICAL_TO_V4L2_ID)[:2] == ["brightness", "contrast"]
    assert linux._CANONICAL_TO_V4L2_ID["exposure"] == 0x009A0902
    assert len(linux._CANONICAL_TO_V4L2_ID) == 13


@pytest.mark.parametrize("path", ["/dev/null", "regular"])
def test_querycap_on_a_non_v4l2_node_gives_enotty(path, tmp_path):
    if path == "regular":
        path = tmp_path / "file"
        path.write_bytes(b"")
    fd = os.open(path, os.O_RDWR)
    try:
        with pytest.raises(OSError) as info:
            linux._querycap(fd)
        assert info.value.errno == errno.ENOTTY
        os.fstat(fd)  # still open
    finally:
        os.close(fd)


def _mode(fourcc, width=2560, height=720, fps=30):
    return CaptureMode(width, height, fps, fourcc, stereo=True)


@pytest.mark.parametrize(
    "mode, options",
    [
        (_mode("mjpg"), {"input_format": "mjpeg", "video_size": "2560x720", "framerate": "30"}),
        (_mode("YUYV", 1280, 720, 7.5), {"input_format": "yuyv422", "video_size": "1280x720", "framerate": "7.5"}),
        (_mode("MJPG", 640, 480, 2.5), {"input_format": "mjpeg", "video_size": "640x480", "framerate": "2.5"}),
    ],
)
def test_av_open_args(mode, options):
    url, fmt, opts = linux.LinuxBackend().av_open_args("/dev/does-not-exist", mode)
    assert (url, fmt) == ("/dev/does-not-exist", "v4l2")
    assert opts == options
    assert list(opts) == ["input_format", "video_size", "framerate"]


def test_av_open_args_rejects_unknown_fourcc():
    with pytest.raises(ValueError) as info:
        linux.LinuxBackend().av_open_args("/dev/video0", _mode("h264"))
    assert str(info.value) == "unsupported fourcc 'h264'; supported: ['MJPG', 'YUYV']"


def test_backend_class_attributes():
    assert linux.LinuxBackend.av_input_format == "v4l2"
    assert linux.LinuxBackend.clock_domain == "linux_monotonic"
    assert issubclass(linux.LinuxBackend, linux.PlatformBackend)


def test_control_handle_on_missing_and_non_v4l2_nodes(tmp_path, caplog):
    with pytest.raises(FileNotFoundError):
        linux.LinuxBackend().open_controls(str(tmp_path / "missing"), "S1")
    node = tmp_path / "video0"
    node.write_bytes(b"")
    handle = linux.LinuxBackend().open_controls(str(node))
    assert isinstance(handle, linux.CameraControls)
    assert handle._os_id == str(node) and handle._fd >= 0
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    assert handle.get("focus") is None and handle.set("Brightness", 1) is False
    assert caplog.records == []

    assert handle.get("gain") is None
    assert handle.get("gain") is None  # throttled
    assert handle.set("exposure", 12.7) is False
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == [
        f"VIDIOC_G_CTRL(gain) failed on {node} — control reads as unavailable",
        f"VIDIOC_S_CTRL(exposure=12.7) failed on {node} — control write dropped",
    ]
    assert [r.exc_info[1].errno for r in warnings] == [errno.ENOTTY, errno.ENOTTY]  # the OSError itself

    handle.close()
    assert handle._fd == -1
    handle.close()


@pytest.mark.parametrize("os_id", ["/dev/video\0", b"/dev/video\0", pathlib.Path("/dev/video\0")])
def test_control_handle_refuses_a_device_path_with_a_nul(tmp_path, os_id):
    for make in (linux._LinuxCameraControls, linux.LinuxBackend().open_controls):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            make(os_id)


def test_control_handle_on_a_device_path_that_is_not_utf8(tmp_path):
    raw = os.path.join(os.fsencode(tmp_path), b"video\xff")
    with pytest.raises(FileNotFoundError) as err:
        linux.LinuxBackend().open_controls(raw)
    assert err.value.filename == os.fsdecode(raw)
    with open(raw, "wb"):
        pass
    handle = linux.LinuxBackend().open_controls(os.fsdecode(raw))
    assert handle._os_id == os.fsdecode(raw) and handle._fd >= 0
    handle.close()


@pytest.mark.parametrize(
    "value, error",
    [("12", TypeError), (None, TypeError), (float("nan"), ValueError), (float("inf"), OverflowError),
     (2**31, struct.error), (-(2**31) - 1, struct.error)],
)
def test_control_write_rejects_bad_values_before_any_ioctl(value, error, tmp_path, caplog):
    node = tmp_path / "video0"
    node.write_bytes(b"")
    handle = linux._LinuxCameraControls(str(node))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with pytest.raises(error):
        handle.set("gain", value)
    assert caplog.records == []
    assert handle.set("gain", 1) is False  # still usable: the ioctl itself fails on a regular file
    handle.close()


def test_scan_skips_nodes_that_are_not_v4l2(tmp_path, caplog):
    (tmp_path / "dev").mkdir()
    (tmp_path / "dev" / "video0").write_bytes(b"")
    (tmp_path / "dev" / "video1").mkdir()  # cannot be opened read-write
    _testing.use_device_paths(str(tmp_path / "dev" / "video*"), str(tmp_path / "sys"))
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert linux.LinuxBackend().list_cameras() == []
    skipped = [r for r in caplog.records if r.msg == "VIDIOC_QUERYCAP failed for %s — skipped"]
    assert len(skipped) == 1 and skipped[0].args == (str(tmp_path / "dev" / "video0"),)
    assert (type(skipped[0].exc_info[1]), skipped[0].exc_info[1].errno) == (OSError, errno.ENOTTY)
    unopened = [r for r in caplog.records if r.msg == "cannot open %s during enumeration"]
    assert len(unopened) == 1 and unopened[0].levelno == logging.DEBUG
    error = unopened[0].exc_info[1]
    assert (type(error), error.errno, error.filename) == (IsADirectoryError, errno.EISDIR, str(tmp_path / "dev" / "video1"))
    assert linux._LAST_SCAN_SERIALS == []


def test_read_usb_iproduct_through_a_sysfs_tree(tmp_path):
    usb = tmp_path / "sys" / "devices" / "usb1" / "1-1"
    iface = usb / "1-1:1.0" / "video4linux" / "video0"
    iface.mkdir(parents=True)
    (usb / "idVendor").write_text("1d6b\n")
    (usb / "product").write_bytes(b"  ZAVO Orlin \xff SN1\n")
    link = tmp_path / "sys" / "class" / "video4linux" / "video0"
    link.mkdir(parents=True)
    (link / "device").symlink_to(os.path.relpath(iface, link))
    _testing.use_device_paths("/nonexistent/video*", str(tmp_path / "sys"))
    assert linux._read_usb_iproduct("/dev/video0") == "ZAVO Orlin \ufffd SN1"
    assert linux._read_usb_iproduct("/dev/video1") is None


class _FakeOrt(types.ModuleType):
    def __init__(self, with_preload=True):
        super().__init__("onnxruntime")
        self.calls = []
        if with_preload:
            self.preload_dlls = lambda **kw: self.calls.append(kw)


@pytest.fixture
def site_dirs(tmp_path, monkeypatch):
    system, user = tmp_path / "site", tmp_path / "user"
    system.mkdir()
    user.mkdir()
    monkeypatch.setattr("site.getsitepackages", lambda: [str(system)])
    monkeypatch.setattr("site.getusersitepackages", lambda: str(user))
    monkeypatch.chdir(tmp_path)
    return system, user


@pytest.mark.parametrize("layout", ["none", "nvidia-only", "file-not-dir", "empty-user-site"])
def test_cuda_preload_skips_without_cudnn_lib(layout, site_dirs, monkeypatch, caplog, tmp_path):
    system, user = site_dirs
    if layout == "nvidia-only":
        (system / "nvidia").mkdir()
    elif layout == "file-not-dir":
        (system / "nvidia" / "cudnn").mkdir(parents=True)
        (system / "nvidia" / "cudnn" / "lib").write_bytes(b"")
    elif layout == "empty-user-site":
        monkeypatch.setattr("site.getusersitepackages", lambda: "")
        (tmp_path / "nvidia" / "cudnn" / "lib").mkdir(parents=True)  # would match a root of ""
    fake = _FakeOrt()
    monkeypatch.setitem(sys.modules, "onnxruntime", fake)
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert linux._setup_cuda_linux_preload() is None
    assert fake.calls == [] and caplog.records == []


def test_cuda_preload_under_user_site(site_dirs, monkeypatch, caplog):
    _, user = site_dirs
    (user / "nvidia" / "cudnn" / "lib").mkdir(parents=True)
    fake = _FakeOrt()
    monkeypatch.setitem(sys.modules, "onnxruntime", fake)
    caplog.set_level(logging.INFO, logger=LOGGER)
    linux._setup_cuda_linux_preload()
    linux._setup_cuda_linux_preload()
    assert fake.calls == [{"cuda": True, "cudnn": True}] * 2
    steps = [r.getMessage() for r in caplog.records]
    assert steps == ["step=cuda-preload onnxruntime preload_dlls ok"] * 2


@pytest.mark.parametrize("ort, error", [(None, ImportError), (_FakeOrt(with_preload=False), AttributeError)])
def test_cuda_preload_failure_is_a_warning(ort, error, site_dirs, monkeypatch, caplog):
    system, _ = site_dirs
    (system / "nvidia" / "cudnn" / "lib").mkdir(parents=True)
    monkeypatch.setitem(sys.modules, "onnxruntime", ort)
    caplog.set_level(logging.INFO, logger=LOGGER)
    assert linux._setup_cuda_linux_preload() is None
    [record] = caplog.records
    assert record.levelno == logging.WARNING
    assert record.getMessage() == "CUDA preload failed — onnx-cuda may fall back to CPU"
    assert isinstance(record.exc_info[1], error)
