"""An interrupt carried by a failed future stops the worker as one raised by submit() does."""
import logging

import pytest

from pipeline_support import FakeBackend, FakeSource, wait_until
from zavo_camera_sdk import _log_util
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline

LOGGER = "zavo_camera_sdk.pipeline"


def run_until_interrupted(backend, fail):
    p = DepthPipeline(FakeSource(frames=3), inference=backend, pipeline_depth=2)
    p.start()
    try:
        fail()
        assert wait_until(lambda: not p.is_running, timeout=30)
        return p.last_error
    finally:
        p.stop()


@pytest.mark.parametrize("make_error", [lambda: KeyboardInterrupt(), lambda: SystemExit(3)],
                         ids=["KeyboardInterrupt", "SystemExit"])
def test_interrupt_in_a_failed_future_stops_the_worker(caplog, make_error):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    _log_util.THROTTLE.reset()  # the failure log is throttled process-wide

    raising = FakeBackend()

    def submit(canvas_l, canvas_r):
        raise make_error()

    raising.submit = submit
    expected = run_until_interrupted(raising, lambda: None)

    carried = FakeBackend("manual")

    def fail_first():
        assert wait_until(lambda: carried.submits >= 1)
        carried.finish(index=0, error=make_error())

    error = run_until_interrupted(carried, fail_first)
    name = type(make_error()).__name__
    assert expected["message"].startswith(name)
    assert error is not None and error["message"] == expected["message"]
    assert not [r for r in caplog.records if r.getMessage() == "inference failed — frame dropped"]
