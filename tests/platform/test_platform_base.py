import dataclasses
import sys
import types

import pytest

import zavo_camera_sdk.platform as platform
from zavo_camera_sdk.platform import base


@pytest.mark.parametrize(
    "iproduct, expected",
    [
        ("ZAVO Orlin SN0042", ("ZAVO Orlin", "SN0042")),
        ("ZAVO Pellan  Stereo A-1_b", ("ZAVO Pellan Stereo", "A-1_b")),
        ("ZAVO SN0042", None),
        ("zavo Orlin SN0042", None),
        ("Integrated Webcam", None),
        ("", None),
    ],
)
def test_parse_zavo_iproduct(iproduct, expected):
    assert base.parse_zavo_iproduct(iproduct) == expected


def test_video_device_info_is_a_frozen_keyword_record():
    info = base.VideoDeviceInfo(os_id="/dev/video0", name="ZAVO Orlin", serial="S1")
    with pytest.raises(dataclasses.FrozenInstanceError):
        info.serial = "S2"
    assert dataclasses.replace(info, serial="S2") == base.VideoDeviceInfo(os_id="/dev/video0", name="ZAVO Orlin", serial="S2")
    with pytest.raises(TypeError):
        base.VideoDeviceInfo("/dev/video0", "ZAVO Orlin", "S1")


def test_fourcc_detection_and_payload_trim():
    backend = base.PlatformBackend()
    mjpeg = base.CodecContext(codec_name="mjpeg", pix_fmt="yuvj422p", width=4, height=2)
    raw = types.SimpleNamespace(codec_name="rawvideo", pix_fmt="yuyv422")
    assert backend.detect_fourcc("YUYV", mjpeg) == "MJPG"
    assert backend.detect_fourcc("MJPG", raw) == "YUYV"
    assert backend.detect_fourcc("YUYV", object()) == "YUYV"

    exact = bytes(range(16))
    assert backend.trim_payload(exact + b"tail", 4, 2) == exact
    assert backend.trim_payload(exact, 4, 2) is exact
    jpeg = b"\xff\xd8" + b"\x00" * 40
    assert backend.trim_payload(jpeg, 4, 2) is jpeg
    # sizes whose width x height x 2 passes 64 bits: the payload is shorter than that, so kept
    for width, height in [(2**40, 2**40), (2**62, 2), (3, 2**62)]:
        assert backend.trim_payload(exact, width, height) is exact


def test_current_backend_is_linux_here_and_clear_elsewhere(monkeypatch):
    from zavo_camera_sdk.platform.linux import LinuxBackend

    assert isinstance(platform.current_backend(), LinuxBackend)
    assert isinstance(platform.current_backend(), base.PlatformBackend)
    monkeypatch.setattr(sys, "platform", "win32")
    with pytest.raises(NotImplementedError, match="'win32'"):
        platform.current_backend()


def test_serial_mismatch_and_control_base():
    assert issubclass(base.CameraSerialMismatch, Exception)
    controls = platform.CameraControls()
    assert controls.get("gain") is None
    assert controls.set("gain", 1.0) is False
    controls.close()
    assert base._FOURCC_TO_FFMPEG == {"MJPG": "mjpeg", "YUYV": "yuyv422"}
