"""Frames a pipeline cannot use: whatever the cause, the frame is skipped, counted and named in the
metrics and in one throttled warning per cause, and the run goes on to deliver the good frames after
it. A Python source none of whose frames is ever usable ends its run with the reason; a damaged
recording never ends its run."""
import logging

import numpy as np
import pytest

from pipeline_support import FakeBackend, FakeSource, drain, jpeg_recording, wait_until
from zavo_camera_sdk import _log_util
from zavo_camera_sdk.inference import RectifyOnlyInference
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources.mkv_source import MkvSource

LOGGER = "zavo_camera_sdk.pipeline"
BAD_RUN = 35  # longer than the run a Python source may go without a usable frame


def torn(image):
    raise ValueError("payload is torn")


CAUSES = [
    pytest.param(lambda im: None, "decode_to_bgr returned None: the payload did not decode", id="none"),
    pytest.param(lambda im: im.astype(np.float32), "decode_to_bgr returned float32, the pipeline needs uint8 BGR",
                 id="float32"),
    pytest.param(lambda im: im.astype(np.uint16), "decode_to_bgr returned uint16, the pipeline needs uint8 BGR",
                 id="uint16"),
    pytest.param(lambda im: np.ascontiguousarray(im[:, :, 0]),
                 "decode_to_bgr returned a 1-channel image, the pipeline needs 3-channel BGR", id="gray"),
    pytest.param(lambda im: np.ascontiguousarray(np.dstack([im, im[:, :, :1]])),
                 "decode_to_bgr returned a 4-channel image, the pipeline needs 3-channel BGR", id="4-channel"),
    pytest.param(lambda im: np.ascontiguousarray(im[:, :-8]),
                 "decode_to_bgr returned 120x48 (60x48 per eye), the calibration in effect is at 64x48 per eye",
                 id="wrong-size"),
    pytest.param(torn, "decode_to_bgr failed: ValueError: payload is torn", id="raising"),
    pytest.param(lambda im: [[1, 2, 3]],
                 "decode_to_bgr failed: TypeError: BadFrames.decode_to_bgr() returned list, the pipeline needs a "
                 "uint8 BGR image (H x W x 3)", id="not-an-array"),
]


class BadFrames(FakeSource):
    """Frames whose sequence is in `bad` decode through `spoil`; the others decode whole."""

    def __init__(self, spoil, bad, **kwargs):
        super().__init__(**kwargs)
        self.spoil = spoil
        self.bad = set(bad)

    def decode_to_bgr(self, raw):
        return self.spoil(self.image) if raw.sequence in self.bad else self.image


@pytest.fixture(autouse=True)
def fresh_throttle():
    _log_util.THROTTLE.reset()  # the skip warnings are throttled process-wide
    yield


@pytest.fixture
def running():
    made = []

    def make(source, backend=None):
        p = DepthPipeline(source, inference=backend or FakeBackend(), output_drop_policy="block")
        made.append(p)
        p.start()
        return p

    yield make
    for p in made:
        p.stop()


def skip_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING
            and ("skipped" in r.getMessage() or "decode failed" in r.getMessage())]


@pytest.mark.parametrize("spoil, reason", CAUSES)
def test_an_unusable_frame_is_skipped_counted_and_named_and_the_run_goes_on(running, caplog, spoil, reason):
    # One good frame, then more bad ones than a run may start with, then good ones again.
    p = running(BadFrames(spoil, range(2, 2 + BAD_RUN), frames=BAD_RUN + 4))
    packets = drain(p, 4)
    assert [pk.source_frame_idx for pk in packets] == [0, BAD_RUN + 1, BAD_RUN + 2, BAD_RUN + 3]
    assert [pk.frame_number for pk in packets] == [0, 1, 2, 3]
    metrics = p.metrics
    assert (metrics.frames_skipped, metrics.last_skip_reason) == (BAD_RUN, reason)
    assert p.is_running and p.last_error is None
    [warning] = skip_warnings(caplog)  # one line per cause while the throttle holds
    assert warning == ("decode failed (frame 2)" if reason.endswith("did not decode") else
                       f"frame 2 skipped: {reason}")


@pytest.mark.parametrize("spoil, reason", CAUSES)
def test_a_python_source_never_usable_ends_its_run_with_the_reason(running, spoil, reason):
    p = running(BadFrames(spoil, range(1, 10_000)))
    assert wait_until(lambda: p.last_error is not None, timeout=60)
    assert p.last_error["message"].startswith(
        f"RuntimeError: none of the first 30 frames of this run could be used ({reason}), so the pipeline stopped")
    assert not p.is_running and p.metrics.frames_skipped == 30


def test_skips_are_readable_while_the_run_goes_on_and_a_new_run_counts_afresh(running):
    source = BadFrames(lambda im: im.astype(np.float32), range(2, 5), frames=6)
    p = running(source)
    assert len(drain(p, 3)) == 3
    assert p.is_running and p.metrics.frames_skipped == 3
    p.stop()
    assert p.metrics.frames_skipped == 3  # kept after the run
    source.sent = 0
    p.start()
    assert len(drain(p, 3)) == 3
    assert p.metrics.frames_skipped == 3  # not 6: each run counts its own


def test_a_recording_with_damaged_leading_frames_delivers_the_good_ones(tmp_path):
    path = jpeg_recording(tmp_path / "damaged.mkv", frames=BAD_RUN + 10, damaged=BAD_RUN)
    p = DepthPipeline(MkvSource(path, "every_frame"), inference=RectifyOnlyInference((32, 64)),
                      output_drop_policy="block")
    p.start()
    try:
        packets = drain(p, 10, timeout=30)
        assert [pk.source_frame_idx for pk in packets] == list(range(BAD_RUN, BAD_RUN + 10))
        assert p.is_running and p.last_error is None
        metrics = p.metrics
        assert metrics.frames_skipped == BAD_RUN
        assert metrics.last_skip_reason == "decode_to_bgr returned None: the payload did not decode"
    finally:
        p.stop()
