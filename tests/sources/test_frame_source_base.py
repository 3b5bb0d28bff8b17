"""FrameSource defaults, Python subclasses seen from the core, and resolve_source_arg."""
import os
import pathlib

import numpy as np
import pytest

from replay_support import WIDTH, HEIGHT, jpeg_frames, yuyv_frame, ffmpeg_recording
from zavo_camera_sdk.sources import FrameSource, MkvSource, resolve_source_arg
from zavo_camera_sdk.sources.types import CameraInfo, RawFrame


class BareSource(FrameSource):
    """Defines only the members without a base default that the tests touch; never runs the base __init__."""

    def __init__(self, fourcc="MJPG", info=None, t0=None):
        self._fourcc = fourcc
        self._info = info
        self._t0 = t0

    @property
    def fourcc(self):
        return self._fourcc

    @property
    def t0_monotonic_ns(self):
        return self._t0


def info(width=WIDTH, height=HEIGHT):
    return CameraInfo(os_id="x", camera_name="x", camera_serial="", width=width, height=height, fps=30.0,
                      is_live=True, clock_domain="linux_monotonic", sku=None)


def test_base_defaults_work_without_the_base_constructor():
    src = BareSource(t0=1_000)
    assert src.get_pump_stats() == (1, 0)
    assert FrameSource.fourcc.__get__(src) == "MJPG"
    assert (src.is_pausable, src.is_paused, src.t0_utc_ns, src.camera_controls) == (False, False, None, None)
    assert src.list_camera_controls() == []
    assert src.pts_to_monotonic_ns(5) == 6_000
    assert src.pts_to_utc_ns(5) is None
    assert BareSource(t0=None).pts_to_monotonic_ns(5) is None
    for convert in (src.pts_to_monotonic_ns, BareSource(t0=None).pts_to_monotonic_ns, src.pts_to_utc_ns):
        with pytest.raises(TypeError, match="pts_us must be an integer, not str"):
            convert("5")
        with pytest.raises(TypeError, match="pts_us"):
            convert(None)
    src.add_fanout(print)
    src.remove_fanout(print)
    src.remove_fanout(len)  # never registered: nothing happens
    for call in (src.pause, src.resume):
        with pytest.raises(RuntimeError, match="BareSource is not pausable"):
            call()


@pytest.mark.parametrize("fourcc, payload, size, decodes", [
    ("MJPG", "jpeg", (WIDTH, HEIGHT), True),
    ("mjpg", "jpeg", None, True),
    ("YUYV", "yuyv", (WIDTH, HEIGHT), True),
    ("yuyv", "yuyv", (WIDTH, HEIGHT), True),
    ("YUYV", "yuyv", (WIDTH, HEIGHT + 2), False),   # payload of the wrong length
    ("YUYV", "yuyv", None, False),                  # no CameraInfo yet: size unknown
    ("MJPG", "garbage", None, False),
    ("MJPG", "empty", None, False),
])
def test_decode_to_bgr_by_fourcc(fourcc, payload, size, decodes):
    data = {"jpeg": jpeg_frames(1)[0], "yuyv": yuyv_frame(0), "garbage": b"\x00\x01not an image", "empty": b""}[payload]
    src = BareSource(fourcc=fourcc, info=info(*size) if size else None)
    out = src.decode_to_bgr(RawFrame(payload=data, pts_us=0, sequence=1))
    if not decodes:
        assert out is None
        return
    assert out.shape == (HEIGHT, WIDTH, 3) and out.dtype == np.uint8


def test_yuyv_decode_matches_a_gray_frame():
    gray = bytes([128, 128, 128, 128]) * (WIDTH * HEIGHT // 2)  # Y=128, U=V=128
    out = BareSource(fourcc="YUYV", info=info()).decode_to_bgr(RawFrame(payload=gray, pts_us=0, sequence=1))
    assert np.abs(out.astype(int) - 128).max() <= 2


def test_resolve_source_arg(tmp_path):
    rec = ffmpeg_recording(tmp_path / "r.mkv", frames=2)
    src = BareSource()
    assert resolve_source_arg(src) is src
    for arg in (str(rec), rec):
        resolved = resolve_source_arg(arg)
        assert isinstance(resolved, MkvSource)
        assert resolved._replay_mode == "realtime" and resolved._path == str(rec)
    with pytest.raises(TypeError, match="FrameSource, a recording path"):
        resolve_source_arg(42)
    assert isinstance(resolve_source_arg(os.fsencode(str(rec))), MkvSource)  # a path as the OS's bytes


def test_resolve_none_without_a_live_camera_source_says_so():
    import importlib.util
    if importlib.util.find_spec("zavo_camera_sdk.sources.camera_source") is not None:
        pytest.skip("the live camera source is built: None resolves through camera discovery")
    with pytest.raises(RuntimeError, match="first connected camera.*no live camera source"):
        resolve_source_arg(None)


class ScriptedSource(FrameSource):
    """A complete Python source; the core reaches it through the C++ interface on a native thread."""

    is_live = True  # a plain class attribute serves as well as a property

    def __init__(self, frames):
        self.frames = list(frames)
        self.calls = []
        self._info = None

    def open(self):
        self._info = info()
        return self._info

    def close(self):
        self.calls.append("close")

    def grab(self, timeout=1.0):
        return self.frames.pop(0) if self.frames else None

    @property
    def mode_slug(self):
        return "128x32@30/MJPG/stereo"

    @property
    def t0_monotonic_ns(self):
        return 7

    @property
    def fourcc(self):
        return "YUYV"


def test_the_core_sees_python_overrides_and_base_defaults():
    from zavo_camera_sdk._testing import core_call
    frame = RawFrame(payload=yuyv_frame(0), pts_us=33, sequence=1)
    src = ScriptedSource([frame])
    assert core_call(src, "open").width == WIDTH
    assert core_call(src, "grab", 0.1).pts_us == 33
    assert core_call(src, "grab", 0.1) is None
    assert core_call(src, "decode_to_bgr", frame).shape == (HEIGHT, WIDTH, 3)  # base decode, Python fourcc
    expected = {"fourcc": "YUYV", "is_live": True, "mode_slug": "128x32@30/MJPG/stereo", "is_pausable": False,
                "is_paused": False, "get_pump_stats": (1, 0), "t0_monotonic_ns": 7, "t0_utc_ns": None}
    assert {name: core_call(src, name) for name in expected} == expected
    assert core_call(src, "pts_to_monotonic_ns", 2) == 2_007
    with pytest.raises(RuntimeError, match="ScriptedSource is not pausable"):
        core_call(src, "pause")
    with pytest.raises(NotImplementedError, match="ScriptedSource does not implement is_seekable"):
        core_call(src, "is_seekable")
    core_call(src, "close")
    assert src.calls == ["close"]


def test_grab_returning_something_else_says_what_grab_must_return():
    from zavo_camera_sdk._testing import core_call
    src = ScriptedSource(["not a frame"])
    with pytest.raises(TypeError, match=r"^ScriptedSource\.grab\(\) result must be a RawFrame or None, not str$"):
        core_call(src, "grab", 0.1)


def test_the_core_reaches_mkv_source_directly(tmp_path):
    from zavo_camera_sdk._testing import core_call
    src = MkvSource(ffmpeg_recording(tmp_path / "c.mkv", frames=3), "every_frame")
    assert core_call(src, "open").width == WIDTH
    assert core_call(src, "grab", 0.0).sequence == 1
    assert (core_call(src, "is_seekable"), core_call(src, "is_live"), core_call(src, "duration_us")) == (True, False, 100_000)
    core_call(src, "close")
    with pytest.raises(RuntimeError, match="MkvSource not open"):
        core_call(src, "grab", 0.0)
