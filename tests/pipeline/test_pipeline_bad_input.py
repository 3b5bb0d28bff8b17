"""DepthPipeline and what its source, backend and filters hand it: odd frame widths, frames of the
wrong size, outputs of the wrong shape or type, errors that must reach the host as they
are, and an abort raised by Python code."""
import logging

import numpy as np
import pytest

from pipeline_support import EYE_H, EYE_W, FakeBackend, FakeSource, drain, textured_eyes, wait_until
from zavo_camera_sdk import _log_util
from zavo_camera_sdk._controls import BoolControl
from zavo_camera_sdk.engines.base import AbortedInference
from zavo_camera_sdk.filters import Filter
from zavo_camera_sdk.pipeline import depth_pipeline as dp_module
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline

LOGGER = "zavo_camera_sdk.pipeline"


def messages(caplog, prefix, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == LOGGER and r.getMessage().startswith(prefix) and (level is None or r.levelno == level)]


@pytest.fixture(autouse=True)
def fresh_throttle():
    _log_util.THROTTLE.reset()  # the skip warnings are throttled process-wide
    yield


@pytest.fixture
def running():
    made = []

    def make(source=None, backend=None, **kwargs):
        p = DepthPipeline(source if source is not None else FakeSource(),
                          inference=backend if backend is not None else FakeBackend(), **kwargs)
        made.append(p)
        p.start()
        return p

    yield make
    for p in made:
        p.stop()


# ---------------------------------------------------------------------------------------------- frame sizes

def test_odd_stereo_width_rectifies_both_eyes(running):
    source = FakeSource()
    left, right = textured_eyes(EYE_W + 1, EYE_H)
    source.image = np.ascontiguousarray(np.hstack([left[:, :EYE_W], right]))  # 64 + 65 columns
    source.width = source.image.shape[1]
    p = running(source, enable_raw=True, enable_rectified=True)
    packets = drain(p, 3)
    assert p.is_running and p.last_error is None
    first = packets[0]
    assert (first.left.shape[1], first.right.shape[1]) == (EYE_W, EYE_W + 1)
    assert first.rectified_right is not None and first.depth is not None


def test_a_frame_of_another_size_is_skipped_and_the_worker_goes_on(running, caplog):
    source = FakeSource(frames=5)
    real_decode = source.decode_to_bgr
    source.decode_to_bgr = lambda raw: source.image[:, :-8] if raw.sequence == 3 else real_decode(raw)
    p = running(source)
    packets = drain(p, 4)
    assert [pk.source_frame_idx for pk in packets] == [0, 1, 3, 4]
    assert [pk.frame_number for pk in packets] == [0, 1, 2, 3]
    assert p.is_running and p.last_error is None
    [warning] = messages(caplog, "frame 3 skipped:", logging.WARNING)
    assert "returned 120x48 (60x48 per eye)" in warning and "at 64x48 per eye" in warning
    assert p.metrics.frames_skipped == 1


def test_repeated_decode_failures_are_throttled(running, caplog):
    p = running(FakeSource(frames=30, decode_fail=set(range(1, 30))))
    assert [pk.source_frame_idx for pk in drain(p, 1)] == [29]
    assert len(messages(caplog, "decode failed")) == 1


def test_mono_source_with_a_stereo_backend_is_refused_at_start():
    class MonoCamera(FakeSource):
        mode_slug = "64x48@30/MJPG"

    source = MonoCamera(mono=True, live=True)
    p = DepthPipeline(source, inference=("sgbm", "256x512"))
    with pytest.raises(ValueError) as info:
        p.start()
    text = str(info.value)
    assert p._inference.label in text and "mono mode 64x48@30/MJPG" in text
    assert source.opens == 0 and not p.is_running


# ---------------------------------------------------------------------------------------------- outputs

H, W = 32, 64  # the valid region of the canvas of FakeBackend's default size (letterbox layout aside)


@pytest.mark.parametrize("make, shown", [
    (lambda h, w: np.zeros((1, 1), np.float32), "(1, 1)"),
    (lambda h, w: np.zeros((w, h), np.float32), None),
    (lambda h, w: np.zeros((h, w, 1), np.float32), "(%d, %d, 1)"),
    (lambda h, w: np.zeros((2 * h, 2 * w), np.float32), None),
    (lambda h, w: np.zeros((h, w), np.float64), "float64"),
    (lambda h, w: np.zeros((h, w), np.uint16), "uint16"),
    (lambda h, w: np.zeros((h, w), bool), "bool"),
])
def test_backend_output_of_the_wrong_shape_or_type_is_refused(running, make, shown):
    backend = FakeBackend()
    seen = {}

    def postprocess(raw_output, canvas_layout):
        seen["shape"] = (canvas_layout.valid_h, canvas_layout.valid_w)
        return make(*seen["shape"])

    backend.postprocess = postprocess
    p = running(backend=backend)
    assert wait_until(lambda: not p.is_running)
    message = p.last_error["message"]
    assert "2-D float32" in message and "%d, %d" % seen["shape"] in message
    if shown is not None:
        assert (shown % seen["shape"] if "%" in shown else shown) in message


class ShapeBreakingFilter(Filter):
    SLUG = "breaking"
    enabled = BoolControl(default=True, label="On")

    def apply(self, disparity):
        return disparity.T.copy()


def test_filter_output_of_the_wrong_shape_is_refused(running, monkeypatch):
    monkeypatch.setattr(dp_module, "default_filter_chain", lambda: [ShapeBreakingFilter()])
    backend = FakeBackend()
    backend.postprocess = lambda raw, layout: np.zeros((layout.valid_h, layout.valid_w), np.float32)
    p = running(backend=backend)
    assert wait_until(lambda: not p.is_running)
    message = p.last_error["message"]
    assert "breaking" in message and "2-D float32" in message


# ---------------------------------------------------------------------------------------------- errors as they are

class BrokenCalibrationSource(FakeSource):
    error = RuntimeError("calibration store unreadable")

    @property
    def active_calibration(self):
        raise self.error


def test_a_failing_active_calibration_propagates_unchanged():
    with pytest.raises(RuntimeError) as info:
        DepthPipeline(BrokenCalibrationSource(), inference=FakeBackend())
    assert info.value is BrokenCalibrationSource.error


def test_an_active_calibration_that_is_no_calibration_says_what_builds_one():
    from zavo_camera_sdk._testing import core_call

    class DictCalibrationSource(FakeSource):
        @property
        def active_calibration(self):
            return self.calibration.to_dict()

    expected = (r"^DictCalibrationSource\.active_calibration must be a Calibration or None, got dict; build one from "
                r"a calibration dict with Calibration\.from_dict\(d\)$")
    with pytest.raises(TypeError, match=expected):
        DepthPipeline(DictCalibrationSource(), inference=FakeBackend())
    with pytest.raises(TypeError, match=expected):  # read by the kit's own threads alike
        core_call(DictCalibrationSource(), "active_calibration")


def test_a_failing_camera_info_propagates(running):
    class BrokenInfoSource(FakeSource):
        @property
        def camera_info(self):
            raise OSError(5, "identity read failed")

    p = running(BrokenInfoSource())
    with pytest.raises(OSError, match="identity read failed"):
        p._derive_camera_info_payload()


@pytest.mark.parametrize("content, cause", [(None, "No such file"), (b"not a recording at all" * 100, "")],
                         ids=["missing", "not-a-recording"])
def test_a_replay_that_cannot_open_names_the_file_and_the_cause(tmp_path, content, cause):
    path = tmp_path / "clip.mkv"
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(Exception) as info:
        DepthPipeline(str(path), inference=FakeBackend()).start()
    text = str(info.value)
    assert str(path) in text and cause in text
    assert "no calibration in effect" not in text


def test_a_recording_whose_header_lost_its_frame_width_names_the_file(tmp_path):
    from pipeline_support import PLANE_EYE, plane_recording
    from zavo_camera_sdk.sources import MkvSource

    path = tmp_path / "plane.mkv"
    plane_recording(path, frames=2)
    data = path.read_bytes()
    at = data.index(b"\xb0\x82" + (2 * PLANE_EYE[0]).to_bytes(2, "big"))  # the video track's PixelWidth
    path.write_bytes(data[:at + 2] + b"\x00\x00" + data[at + 4:])
    p = DepthPipeline(MkvSource(path, "every_frame"), inference=FakeBackend())
    with pytest.raises(ValueError, match=rf"^MkvSource '{tmp_path}/plane\.mkv' reports frames of 0x{PLANE_EYE[1]} "
                                         r"pixels \(its CameraInfo width and height, which a recording takes from its "
                                         r"video header\).*the file's header is damaged or incomplete"):
        p.start()
    p.stop()


# ---------------------------------------------------------------------------------------------- aborts

class RefusingBackend(FakeBackend):
    """submit() raises AbortedInference once abort() was called, as a Python backend may."""

    def __init__(self):
        super().__init__("manual")
        self.aborted = False

    def abort(self):
        self.aborted = True
        super().abort()

    def submit(self, canvas_l, canvas_r):
        if self.aborted:
            raise AbortedInference("backend aborted")
        return super().submit(canvas_l, canvas_r)


class AbortingSource(FakeSource):
    def grab(self, timeout=1.0):
        if self.sent >= 2:
            raise AbortedInference("source gave up")
        return super().grab(timeout)


@pytest.mark.parametrize("where", ["submit", "grab"])
def test_an_abort_raised_by_python_code_is_an_orderly_stop(caplog, where):
    caplog.set_level(logging.INFO, logger=LOGGER)
    if where == "submit":
        source, backend = FakeSource(), RefusingBackend()
        p = DepthPipeline(source, inference=backend, pipeline_depth=1)
        p.start()
        assert wait_until(lambda: backend.submits >= 1)
        backend.abort()                       # fails the submitted future; the next submit raises
    else:
        p = DepthPipeline(AbortingSource(), inference=FakeBackend())
        p.start()
    assert wait_until(lambda: not p.is_running)
    p.stop()
    assert p.last_error is None
    assert not messages(caplog, "pipeline worker crashed")
    assert messages(caplog, "worker exiting: in-flight inference aborted by stop()", logging.INFO)


def test_a_worker_crash_keeps_the_whole_traceback(caplog):
    backend = FakeBackend()

    def exploding_submit(canvas_l, canvas_r):
        raise ValueError("submit exploded")

    backend.submit = exploding_submit
    p = DepthPipeline(FakeSource(), inference=backend)
    p.start()
    try:
        assert wait_until(lambda: not p.is_running)
    finally:
        p.stop()
    error = p.last_error
    assert error["message"] == "ValueError: submit exploded"
    assert error["traceback"].startswith("Traceback (most recent call last):")
    assert "exploding_submit" in error["traceback"] and error["traceback"].endswith("ValueError: submit exploded")
    [record] = [r for r in caplog.records if r.name == LOGGER and r.getMessage() == "pipeline worker crashed"]
    assert record.exc_info is not None and isinstance(record.exc_info[1], ValueError)
    assert "exploding_submit" in logging.Formatter().formatException(record.exc_info)
