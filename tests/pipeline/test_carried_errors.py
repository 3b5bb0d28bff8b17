"""Python exceptions carried through the kit: a failed future and a host recorder keep their own
exception object and type name, and a Python AbortedInference counts as an abort."""
import logging

import pytest

from pipeline_support import FakeBackend, FakeSource, drain, wait_until
from zavo_camera_sdk import _log_util
from zavo_camera_sdk.engines.base import AbortedInference
from zavo_camera_sdk.pipeline import recording_controller as rc
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.pipeline.recording_controller import RecordingController
from zavo_camera_sdk.sources.base import FrameSource
from zavo_camera_sdk.sources.types import CameraInfo

LOGGER = "zavo_camera_sdk.pipeline"


class BlobError(LookupError):
    pass


@pytest.mark.parametrize("error, logged", [
    (BlobError("bad blob"), "BlobError: bad blob"),
    (ZeroDivisionError("division by zero"), "ZeroDivisionError: division by zero"),
    (AbortedInference("aborted"), None),
])
def test_failed_future_is_described_by_its_own_type(caplog, error, logged):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    _log_util.THROTTLE.reset()  # the failure log is throttled process-wide
    backend = FakeBackend("manual")
    p = DepthPipeline(FakeSource(frames=2), inference=backend, pipeline_depth=2)
    p.start()
    try:
        assert wait_until(lambda: backend.submits == 2)
        backend.finish(index=0, error=error)
        backend.finish(index=1)
        assert [pk.frame_number for pk in drain(p, 1)] == [1]
        failed = [r for r in caplog.records
                  if r.name == LOGGER and r.getMessage() == "inference failed — frame dropped"]
        aborted = [r for r in caplog.records
                   if r.name == LOGGER and r.getMessage() == "in-flight inference aborted by stop()"]
        if logged is None:
            assert not failed and aborted
        else:
            assert [r.exc_info[1] for r in failed] == [error] and not aborted  # the very exception
            assert failed[0].exc_text.endswith(logged)
        assert p.last_error is None
    finally:
        p.stop()


class PlainSource(FrameSource):
    is_live = False
    mode_slug = None
    fourcc = "mjpg"
    t0_monotonic_ns = 123


class BrokenRecorder:
    error = BlobError("state unknown")

    def __init__(self, **kwargs):
        pass

    def start(self):
        pass

    @property
    def is_running(self):
        raise BrokenRecorder.error


def test_host_recorder_error_reaches_the_caller_as_the_same_object(monkeypatch):
    monkeypatch.setattr(rc, "MkvRecorder", BrokenRecorder)
    info = CameraInfo(os_id="x", camera_name="cam", camera_serial="SER", width=64, height=16, fps=15.0,
                      is_live=False, clock_domain="linux_monotonic")
    ctl = RecordingController(source=PlainSource(), info_provider=lambda: info, camera_controls_provider=dict)
    ctl.start("x.mkv", camera_info_payload={})
    with pytest.raises(BlobError) as raised:
        ctl.is_running
    assert raised.value is BrokenRecorder.error
