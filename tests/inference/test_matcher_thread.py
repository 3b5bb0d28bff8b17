"""Classical matching on the backend's own thread: order, abort, shutdown, control snapshots,
failing frames, the thread's life and the interpreter's exit."""
import collections
import gc
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from fixtures.backends import classical_matcher_slugs
from stereo_pairs import shifted_pair
from zavo_camera_sdk.calibration import DISPARITY_VALID_PX, CanvasLayout
from zavo_camera_sdk.engines.base import AbortedInference
from zavo_camera_sdk.inference import build_inference

H, W = 256, 512
WAIT_S = 60.0
BACKENDS = classical_matcher_slugs()
THREAD_NAMES = {slug: f"zavo-matcher-{slug}" for slug in BACKENDS}


def threads_named(name):
    return {t for t in threading.enumerate() if t.name == name}


def disparity(backend, future, h=H, w=W):
    assert future.wait(timeout=WAIT_S)
    layout = CanvasLayout(scale=1.0, valid_w=w, valid_h=h, pad_x=0, pad_y=0, eye_w=w, eye_h=h)
    return backend.postprocess(future.result(), layout)


def median_shift(backend, future):
    inner = disparity(backend, future)[8:-8, backend.num_disparities + 8:-8]
    valid = inner[inner > DISPARITY_VALID_PX]
    return float(np.median(valid)) if valid.size else None


def is_aborted(future):
    assert future.done()
    try:
        future.result()
    except AbortedInference:
        return True
    return False


def slow_sgbm():
    """An SGBM backend whose every match takes long enough that queued matches are still queued
    when the test acts on them."""
    backend = build_inference("sgbm", "480x720")
    backend.control_set("mode", 1)  # the full two-pass search
    backend.control_set("num_disparities", 256)
    left, right = shifted_pair(480, 720, 20)
    return backend, left, right


@pytest.mark.parametrize("slug", BACKENDS)
def test_matcher_thread_starts_lazily_is_named_and_stops_with_the_backend(slug):
    name = THREAD_NAMES[slug]
    left, right = shifted_pair(H, W, 10)
    before = threads_named(name)
    backend = build_inference(slug, "256x512")
    assert threads_named(name) == before  # construction starts nothing
    backend.warmup()
    (thread,) = threads_named(name) - before
    assert thread.daemon and thread.is_alive()

    backend.shutdown(abandon=True)
    thread.join(timeout=WAIT_S)
    assert not thread.is_alive()
    with pytest.raises(AbortedInference):
        backend.submit(left, right).result()  # shut down until warmed up again

    backend.warmup()  # a restart after shutdown works
    (again,) = threads_named(name) - before
    assert again is not thread
    assert median_shift(backend, backend.submit(left, right)) == pytest.approx(10, abs=0.5)
    del backend
    gc.collect()
    again.join(timeout=WAIT_S)
    assert not again.is_alive()

    lazy = build_inference(slug, "256x512")
    future = lazy.submit(left, right)  # the first submit starts the thread
    (started,) = threads_named(name) - before
    assert median_shift(lazy, future) == pytest.approx(10, abs=0.5)
    lazy.shutdown(abandon=False)
    started.join(timeout=WAIT_S)
    assert not started.is_alive()


@pytest.mark.parametrize("slug", BACKENDS)
@pytest.mark.parametrize("depth", [1, 2, 6])
def test_results_come_back_in_submission_order_from_private_copies(slug, depth):
    backend = build_inference(slug, "256x512")
    shifts = [4, 9, 14, 19, 24, 29]
    in_flight, results = collections.deque(), []

    def harvest():
        future = in_flight.popleft()
        results.append(median_shift(backend, future))

    for d in shifts:
        left, right = shifted_pair(H, W, d, seed=d)
        in_flight.append(backend.submit(left, right))
        left.fill(0)  # the caller may reuse its canvases as soon as submit returns
        right.fill(255)
        while len(in_flight) >= depth:
            harvest()
    last = in_flight[-1] if in_flight else None
    if last is not None:
        assert last.wait(timeout=WAIT_S)
        assert all(f.done() for f in in_flight)  # first in, first out
    while in_flight:
        harvest()
    assert results == pytest.approx(shifts, abs=0.5)
    backend.shutdown(abandon=True)


def test_abort_completes_every_pending_future_at_once_until_the_next_warmup():
    backend, left, right = slow_sgbm()
    futures = [backend.submit(left, right) for _ in range(4)]
    backend.abort()
    # Matches still queued or running are aborted; none is left pending.
    assert all(f.done() for f in futures)
    assert is_aborted(futures[-1])
    assert all(is_aborted(f) or f.result() is not None for f in futures)
    assert is_aborted(backend.submit(left, right))

    backend.warmup()
    backend.control_set("mode", 2)
    backend.control_set("num_disparities", 64)
    assert disparity(backend, backend.submit(left, right), 480, 720).shape == (480, 720)
    backend.shutdown(abandon=True)


def test_shutdown_with_a_match_running_drops_the_queue_and_stops_the_thread():
    before = threads_named("zavo-matcher-sgbm")
    backend, left, right = slow_sgbm()
    futures = [backend.submit(left, right) for _ in range(3)]
    (thread,) = threads_named("zavo-matcher-sgbm") - before
    backend.shutdown(abandon=True)
    assert all(f.done() for f in futures)
    assert is_aborted(futures[-1])  # a queued match is never waited for
    assert all(is_aborted(f) or f.result() is not None for f in futures)
    thread.join(timeout=WAIT_S)
    assert not thread.is_alive()


@pytest.mark.parametrize("slug", BACKENDS)
def test_a_control_write_is_seen_by_the_next_submit_and_not_by_queued_matches(slug):
    backend = build_inference(slug, "256x512")
    left, right = shifted_pair(H, W, 40)
    busy = backend.submit(left, right)  # keeps the thread busy while the writes happen
    backend.control_set("num_disparities", 16)  # too few to find a 40 px shift
    narrow = backend.submit(left, right)
    backend.control_set("num_disparities", 64)
    wide = backend.submit(left, right)
    assert busy.wait(timeout=WAIT_S)
    assert wide.wait(timeout=WAIT_S)
    inner = disparity(backend, narrow)[8:-8, 24:-8]
    assert (np.abs(inner - 40) < 0.5).mean() == 0.0
    assert median_shift(backend, wide) == pytest.approx(40, abs=0.5)
    backend.shutdown(abandon=True)


@pytest.mark.parametrize("slug, control, refused, good", [("stereo-bm", "block_size", 8, 9), ("sgbm", "num_disparities", 0, 64)])
def test_a_failing_frame_between_good_ones_fails_only_its_own_future(slug, control, refused, good):
    backend = build_inference(slug, "256x512")
    backend.control_set(control, good)
    left, right = shifted_pair(H, W, 10)
    first = backend.submit(left, right)
    backend._store_control_raw(control, refused)  # a value OpenCV refuses when matching
    backend._rebuild_matcher()
    failing = backend.submit(left, right)
    backend.control_set(control, good)
    no_right = backend.submit(left, None)
    last = backend.submit(left, right)
    assert median_shift(backend, first) == pytest.approx(10, abs=0.5)
    assert failing.wait(timeout=WAIT_S)
    with pytest.raises(RuntimeError, match="stereo matching failed"):
        failing.result()
    with pytest.raises(ValueError, match="right canvas"):
        no_right.result()
    assert median_shift(backend, last) == pytest.approx(10, abs=0.5)
    backend.shutdown(abandon=True)


@pytest.mark.parametrize("keep", ["global", "shutdown-skipped-in-thread"])
def test_interpreter_exits_cleanly_with_matches_queued(keep):
    script = textwrap.dedent(f"""
        import threading
        import numpy as np
        from zavo_camera_sdk.inference import build_inference

        backend = build_inference("sgbm", "480x720")
        backend.control_set("mode", 1)
        backend.control_set("num_disparities", 256)
        rng = np.random.default_rng(1)
        left = rng.integers(0, 256, (480, 720, 3), dtype=np.uint8)
        futures = [backend.submit(left, left) for _ in range(4)]
        if {keep!r} == "shutdown-skipped-in-thread":
            # A host thread still waiting on a match when the script ends.
            threading.Thread(target=lambda: futures[-1].wait(timeout=600), daemon=True).start()
        print("submitted", flush=True)
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert "submitted" in done.stdout
