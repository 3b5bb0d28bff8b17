"""SGBM and block matching on synthetic pairs: accuracy, unmatched pixels, failures, controls."""
import re
import threading
import time

import numpy as np
import pytest

from stereo_pairs import shifted_pair, slanted_pair
from zavo_camera_sdk.calibration import DISPARITY_VALID_PX, CanvasLayout
from fixtures.backends import classical_matcher_slugs
from zavo_camera_sdk.inference import build_inference

H, W = 256, 512
MARGIN = 8
BACKENDS = classical_matcher_slugs()


def whole_canvas(h=H, w=W):
    return CanvasLayout(scale=1.0, valid_w=w, valid_h=h, pad_x=0, pad_y=0, eye_w=w, eye_h=h)


def disparity_of(backend, left, right, layout=None):
    future = backend.submit(left, right)
    assert future.wait(timeout=60)  # matched on the backend's own thread
    return backend.postprocess(future.result(), layout or whole_canvas(*left.shape[:2]))


def interior(disparity, num_disparities):
    # Columns left of num_disparities have no partner in the right canvas.
    return disparity[MARGIN:-MARGIN, num_disparities + MARGIN:-MARGIN]


@pytest.mark.parametrize("slug", BACKENDS)
@pytest.mark.parametrize("d", [5, 17, 40])
def test_fronto_parallel_plane_is_recovered_within_half_a_pixel(slug, d):
    backend = build_inference(slug, "256x512")
    disparity = disparity_of(backend, *shifted_pair(H, W, d))
    assert disparity.dtype == np.float32 and disparity.flags.c_contiguous and disparity.shape == (H, W)
    inner = interior(disparity, backend.num_disparities)
    valid = inner > DISPARITY_VALID_PX
    assert valid.mean() > 0.95
    assert np.abs(inner[valid] - d).max() < 0.5


@pytest.mark.parametrize("slug", BACKENDS)
def test_slanted_plane_is_recovered_within_half_a_pixel(slug):
    backend = build_inference(slug, "256x512")
    left, right, truth = slanted_pair(H, W, 8.0, 30.0)
    inner = interior(disparity_of(backend, left, right), backend.num_disparities)
    expected = np.broadcast_to(truth[MARGIN:-MARGIN, None], inner.shape)
    valid = inner > DISPARITY_VALID_PX
    assert valid.mean() > 0.95
    assert np.abs(inner - expected)[valid].max() < 0.5


@pytest.mark.parametrize("slug", BACKENDS)
def test_too_few_disparities_cannot_recover_the_shift(slug):
    backend = build_inference(slug, "256x512")
    assert backend.control_set("num_disparities", 16) == 16  # the next submit uses the new matcher
    inner = interior(disparity_of(backend, *shifted_pair(H, W, 40)), 16)
    assert (np.abs(inner - 40) < 0.5).mean() == 0.0


@pytest.mark.parametrize("slug", BACKENDS)
def test_unmatched_pixels_never_exceed_the_valid_threshold(slug):
    # With min_disparity 24, OpenCV's own no-match marker is 23 px, which would get a depth.
    backend = build_inference(slug, "256x512")
    backend.control_set("min_disparity", 24)
    backend.control_set("num_disparities", 32)
    disparity = disparity_of(backend, *shifted_pair(H, W, 6))
    unmatched = disparity <= DISPARITY_VALID_PX
    assert unmatched.mean() > 0.5
    assert not ((disparity > DISPARITY_VALID_PX) & (disparity < 24)).any()


def test_postprocess_converts_fixed_point_and_crops_to_the_layout():
    backend = build_inference("stereo-bm", "256x512")
    raw = (np.arange(10 * 20, dtype=np.int16).reshape(10, 20) * 16 - 32)
    cases = [
        (CanvasLayout(scale=1.0, valid_w=20, valid_h=10, pad_x=0, pad_y=0, eye_w=20, eye_h=10), (slice(0, 10), slice(0, 20))),
        (CanvasLayout(scale=0.5, valid_w=12, valid_h=6, pad_x=4, pad_y=2, eye_w=24, eye_h=12), (slice(2, 8), slice(4, 16))),
        # A region reaching past the map is clipped to it.
        (CanvasLayout(scale=1.0, valid_w=30, valid_h=30, pad_x=15, pad_y=5, eye_w=30, eye_h=30), (slice(5, 10), slice(15, 20))),
    ]
    for layout, crop in cases:
        out = backend.postprocess(raw, layout)
        assert out.dtype == np.float32 and out.flags.c_contiguous
        np.testing.assert_array_equal(out, raw[crop].astype(np.float32) / 16)


@pytest.mark.parametrize("slug", BACKENDS)
def test_a_stereo_submit_without_a_right_canvas_fails_its_future(slug):
    backend = build_inference(slug, "256x512")
    left, right = shifted_pair(H, W, 5)
    future = backend.submit(left, None)
    assert future.done()
    with pytest.raises(ValueError, match="right canvas") as first:
        future.result()
    with pytest.raises(ValueError) as second:
        future.result()
    assert second.value is first.value
    assert disparity_of(backend, left, right).shape == (H, W)  # the backend goes on


def test_canvases_of_the_wrong_kind_fail_the_future():
    backend = build_inference("sgbm", "256x512")
    left, right = shifted_pair(H, W, 5)
    with pytest.raises(ValueError, match="differ in size"):
        backend.submit(left, right[:100]).result()
    with pytest.raises(TypeError, match="8-bit"):
        backend.submit(left.astype(np.float32), right.astype(np.float32)).result()
    with pytest.raises(TypeError, match="NumPy"):
        backend.submit("left", right)
    with pytest.raises(ValueError, match=r"empty; got shape \(0, 0, 3\)"):
        backend.submit(np.zeros((0, 0, 3), np.uint8), right)
    # Gray canvases are matched as they are.
    assert disparity_of(backend, np.ascontiguousarray(left[:, :, 0]), np.ascontiguousarray(right[:, :, 0])).shape == (H, W)


@pytest.mark.parametrize(
    "slug, control, refused",
    [("stereo-bm", "block_size", 8), ("sgbm", "num_disparities", 0)],  # values OpenCV refuses when matching
)
def test_matcher_failure_drops_the_frame_only(slug, control, refused):
    backend = build_inference(slug, "256x512")
    left, right = shifted_pair(H, W, 5)
    backend._store_control_raw(control, refused)
    backend._rebuild_matcher()
    for _ in range(2):  # every frame fails the same way; nothing else breaks
        future = backend.submit(left, right)
        assert future.wait(timeout=60)
        with pytest.raises(RuntimeError, match="stereo matching failed"):
            future.result()
    backend.control_set(control, 9 if control == "block_size" else 64)
    assert disparity_of(backend, left, right).shape == (H, W)


@pytest.mark.parametrize("min_disparity, num_disparities", [(128, 512), (0, 512), (-128, 512)])
def test_sgbm_search_range_wider_than_the_canvas_fails_the_frame_instead_of_the_process(min_disparity, num_disparities):
    # Values inside the descriptors' ranges (stored past the control check, which refuses them);
    # OpenCV's three-way pass would abort the process.
    backend = build_inference("sgbm", "256x512")
    backend._store_control_raw("min_disparity", min_disparity)
    backend._store_control_raw("num_disparities", num_disparities)
    backend._rebuild_matcher()
    left, right = shifted_pair(H, W, 5)
    with pytest.raises(ValueError, match="no column to match"):
        backend.submit(left, right).result()
    backend.control_set("num_disparities", 64)
    backend.control_set("min_disparity", 0)
    assert disparity_of(backend, left, right).shape == (H, W)


# Values that OpenCV would refuse when matching: every frame would fail after a false success.
REFUSED_WRITES = [
    ("stereo-bm", "block_size", 8, ["steps of 2", "got 8", "nearest accepted: 7 or 9"]),
    ("stereo-bm", "pre_filter_size", 10, ["steps of 2", "got 10", "9 or 11"]),
    ("stereo-bm", "num_disparities", 100, ["steps of 16", "got 100", "96 or 112"]),
    ("sgbm", "block_size", 4, ["3 to 21 in steps of 2", "got 4"]),
    ("sgbm", "num_disparities", 17.0, ["16 to 512 in steps of 16", "got 17"]),
    ("sgbm", "num_disparities", 512, ["no column to match on a canvas 512 px wide; it takes at most 496 here"]),
    ("sgbm", "min_disparity", 128, ["'min_disparity' = 128 with num_disparities 384 leaves no column to match on "
                                    "a canvas 512 px wide; it takes at most 127 here"]),
    # The block matcher takes the same search ranges: a range with no column left marks every pixel unmatched.
    ("stereo-bm", "num_disparities", 512, ["no column to match on a canvas 512 px wide; it takes at most 496 here"]),
    ("stereo-bm", "min_disparity", 128, ["'min_disparity' = 128 with num_disparities 384 leaves no column to "
                                         "match on a canvas 512 px wide; it takes at most 127 here"]),
    ("sgbm", "mode", "HH", ["one of 0 = SGBM, 1 = HH, 2 = SGBM_3WAY, 3 = HH4; got 'HH'"]),
    ("sgbm", "mode", 7, ["one of 0 = SGBM, 1 = HH, 2 = SGBM_3WAY, 3 = HH4; got 7"]),
    ("stereo-bm", "pre_filter_type", "sobel", ["one of 0 = NORMALIZED_RESPONSE, 1 = XSOBEL"]),
]


def matcher_params(backend):
    m = backend._matcher
    return m.getMinDisparity(), m.getNumDisparities(), m.getBlockSize()


@pytest.mark.parametrize("slug, name, value, phrases", REFUSED_WRITES)
def test_control_values_the_matcher_cannot_take_are_refused(slug, name, value, phrases):
    backend = build_inference(slug, "256x512")
    if name == "min_disparity":
        backend.control_set("num_disparities", 384)
    left, right = shifted_pair(H, W, 20)
    before, matcher = backend.controls_to_dict(), matcher_params(backend)
    with pytest.raises(ValueError) as info:
        backend.control_set(name, value)
    message = str(info.value)
    assert message.startswith(f"control '{name}'") and "previous value" in message
    for phrase in phrases:
        assert phrase in message
    assert backend.controls_to_dict() == before and matcher_params(backend) == matcher
    assert (disparity_of(backend, left, right) > DISPARITY_VALID_PX).any()  # frames still match


@pytest.mark.parametrize("slug, name, value, applied", [
    ("stereo-bm", "block_size", 4, 5),  # clamped to the range first, which lands on a step
    ("stereo-bm", "block_size", 1000, 51),
    ("sgbm", "num_disparities", 496, 496),
    ("sgbm", "mode", 1.0, 1),
])
def test_control_values_on_the_steps_are_taken(slug, name, value, applied):
    backend = build_inference(slug, "256x512")
    assert backend.control_set(name, value) == applied
    assert backend.controls_to_dict()[name] == applied


def test_block_size_beyond_a_small_canvas_is_refused():
    from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference

    backend = StereoBMInference((24, 40))
    with pytest.raises(ValueError, match=r"must be smaller than the canvas's shorter side \(24 px on a 24x40 canvas\); got 25"):
        backend.control_set("block_size", 25)
    assert backend.control_set("block_size", 23) == 23
    assert backend.control_set("num_disparities", 16) == 16  # the default 96 leaves no column of 40
    assert disparity_of(backend, *shifted_pair(24, 40, 3)).shape == (24, 40)


@pytest.mark.parametrize("slug", BACKENDS)
@pytest.mark.parametrize("shape, error, needle", [
    ((W, H, 3), ValueError, "takes canvases of its input_size, 256x512 (height x width); the left canvas is uint8 array of shape (512, 256, 3)"),
    ((2 * H, 2 * W, 3), ValueError, "takes canvases of its input_size, 256x512"),
    ((H, W, 4), TypeError, "must have 3 channels (BGR) or 1 (gray); got uint8 array of shape (256, 512, 4)"),
])
def test_canvases_off_the_input_size_or_with_four_channels_are_refused(slug, shape, error, needle):
    backend = build_inference(slug, "256x512")
    canvas = np.zeros(shape, np.uint8)
    with pytest.raises(error, match=re.escape(needle)):
        backend.submit(canvas, canvas).result()
    assert disparity_of(backend, *shifted_pair(H, W, 5)).shape == (H, W)


@pytest.mark.parametrize("slug, size, needle", [
    # The defaults: min_disparity 0 and num_disparities 128 (sgbm), 96 with block_size 9 (stereo-bm).
    ("sgbm", (64, 128), "leave no column to match on a canvas 128 px wide; they take a canvas at least 129 px wide"),
    ("stereo-bm", (8, 16), "block_size 9 does not fit a canvas 8x16 (height x width); with min_disparity 0 and "
                           "num_disparities 96 the matcher takes a canvas at least 10x97"),
])
def test_a_canvas_too_small_for_the_matcher_is_refused_at_warmup_and_submit(slug, size, needle):
    from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
    from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference

    backend = {"sgbm": SgbmInference, "stereo-bm": StereoBMInference}[slug](size)
    with pytest.raises(ValueError, match=re.escape(needle)):
        backend.warmup()
    canvas = np.zeros(size + (3,), np.uint8)
    with pytest.raises(ValueError, match=re.escape(needle)):
        backend.submit(canvas, canvas).result()


def test_refused_control_write_leaves_value_and_matcher():
    backend = build_inference("sgbm", "256x512")
    left, right = shifted_pair(H, W, 40)
    before = disparity_of(backend, left, right)
    with pytest.raises(KeyError):
        backend.control_set("no_such_control", 1)
    with pytest.raises(ValueError):
        backend.control_set("num_disparities", "many")
    assert backend.num_disparities == 128
    np.testing.assert_array_equal(disparity_of(backend, left, right), before)


def test_matching_runs_without_the_gil():
    backend = build_inference("sgbm", "480x720")
    left, right = shifted_pair(480, 720, 20)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    time.sleep(0.01)
    started = time.monotonic()
    futures = [backend.submit(left, right) for _ in range(3)]
    assert futures[-1].wait(timeout=60)
    finished = time.monotonic()
    stop.set()
    thread.join()
    during = [t for t in ticks if started < t < finished]
    assert finished - started > 0.02
    assert len(during) >= 3
    backend.shutdown(abandon=True)


@pytest.mark.parametrize("slug", BACKENDS)
def test_control_writes_while_other_threads_submit(slug):
    # Outside a pipeline nothing serializes a caller's threads: matching keeps the matcher it
    # started with while control writes replace it.
    backend = build_inference(slug, "256x512")
    left, right = shifted_pair(256, 512, 6)
    errors, stop = [], threading.Event()

    def submitter():
        while not stop.is_set():
            try:
                disparity = disparity_of(backend, left, right)
                assert disparity.shape == (256, 512)
            except Exception as exc:  # noqa: BLE001 - reported below
                errors.append(exc)
                return

    threads = [threading.Thread(target=submitter) for _ in range(4)]
    for thread in threads:
        thread.start()
    try:
        for i in range(300):
            backend.control_set("num_disparities", 16 * (1 + i % 4))
            backend.control_set("block_size", 9 if i % 2 else 5 if slug == "stereo-bm" else 7)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert errors == []
