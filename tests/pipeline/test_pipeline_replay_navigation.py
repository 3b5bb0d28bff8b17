"""DepthPipeline on a replay: every form of seek lands where the source puts it, and steps go on from there."""
import math
import time

import pytest

from pipeline_support import FakeBackend, drain
from sources.replay_support import FRAME_US, jpeg_frames, record
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import MkvSource
from zavo_camera_sdk.sources import mkv_source as mod

FRAMES = 10
LAST = FRAMES - 1
FORMS = ["relative_us", "monotonic_ns", "utc_ns", "fraction"]


def ms_pts(i):
    return round(i * FRAME_US / 1000) * 1000


def argument(form, source, pts_us):
    """The argument of `form` that names pts_us on the source's timeline."""
    if form == "relative_us":
        return pts_us
    if form == "monotonic_ns":
        return source.t0_monotonic_ns + pts_us * 1000
    if form == "utc_ns":
        return source.t0_utc_ns + pts_us * 1000
    return pts_us / source.duration_us


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return record(tmp_path_factory.mktemp("nav") / "nav.mkv", jpeg_frames(FRAMES))


@pytest.fixture
def replay(recording, monkeypatch):
    monkeypatch.setattr(mod, "_PAUSE_POLL_S", 0.02)
    pipelines = []

    def make(mode):
        source = MkvSource(recording, mode)
        p = DepthPipeline(source, inference=FakeBackend(), max_output_queue=64)
        pipelines.append(p)
        return p, source

    yield make
    for p in pipelines:
        p.stop()


def packets_until(p, idx, timeout=10.0):
    """Packets taken until one of frame `idx` (fails the test when it does not come)."""
    taken = []
    deadline = time.monotonic() + timeout
    while not taken or taken[-1] != idx:
        assert time.monotonic() < deadline, f"frame {idx} never came; got {taken}"
        packet = p.get(timeout=0.2)
        if packet is not None:
            taken.append(packet.source_frame_idx)
    return taken


# Raw arguments outside the recording for every form, and where they land (ValueError: refused).
OUT_OF_RANGE = [
    (math.nan, ValueError),
    (math.inf, LAST), (-math.inf, 0),
    (2**63, LAST), (2**200, LAST), (10**400, LAST),
    (-2**63 - 1, 0), (-2**200, 0), (-10**400, 0),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("value, landing", OUT_OF_RANGE + [("start", 0), ("frame 3", 3)])
def test_seek_forms_land_alike(replay, form, value, landing):
    p, source = replay("every_frame")
    p.pause()
    p.start()
    if value == "start":
        value = argument(form, source, 0)
    elif value == "frame 3":
        value = argument(form, source, ms_pts(3))
    if landing is ValueError:
        with pytest.raises(ValueError, match=rf"^seek: {form} is NaN; give "):
            p.seek(**{form: value})
        assert p.get(timeout=0.3) is None  # nothing moved: the paused replay shows nothing
        return
    assert p.seek(**{form: value}) is None
    packet = drain(p, 1)[0]
    assert (packet.source_frame_idx, packet.pts_us, packet.frame_number) == (landing, ms_pts(landing), 0)


@pytest.mark.parametrize("mode", ["every_frame", "realtime"])
@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target, step, shown", [(4, "backward", 3), (4, "forward", 5), (0, "backward", 0)])
def test_paused_step_after_a_seek_moves_from_the_target(replay, mode, form, target, step, shown):
    p, source = replay(mode)
    p.start()
    packets_until(p, LAST)  # the replay has shown frames past the target
    p.pause()
    p.seek(**{form: argument(form, source, ms_pts(target))})
    p.step_replay(step)
    taken = packets_until(p, shown)
    assert set(taken) <= {target, shown}, taken
    assert p.get(timeout=0.3) is None and p.is_paused
