import numpy as np
import pytest

from zavo_camera_sdk._controls import BoolControl, FloatControl
from zavo_camera_sdk.filters import Filter, SpeckleFilter, TemporalFilter, _apply_chain, default_filter_chain


def test_default_chain_order_and_defaults():
    chain = default_filter_chain()
    assert [(type(f), f.SLUG, f.OPERATES_ON) for f in chain] == [
        (SpeckleFilter, "speckle", "disparity"),
        (TemporalFilter, "temporal", "disparity"),
    ]
    assert [f.controls_to_dict() for f in chain] == [
        {"enabled": False, "max_speckle_size": 200, "max_diff": 1.0},
        {"enabled": False, "alpha": 0.4, "delta": 2.0},
    ]
    assert all(f.LABEL for f in chain)
    assert default_filter_chain()[0] is not chain[0]  # a fresh chain per call


def test_disabled_chain_leaves_the_map_alone():
    disp = np.full((4, 5), 7.0, np.float32)
    out = _apply_chain(default_filter_chain(), disp)
    np.testing.assert_array_equal(out, disp)


def _speckle_scene():
    disp = np.full((60, 80), 20.0, np.float32)
    disp[10:13, 10:13] = 45.0  # 9-pixel speckle
    disp[30:50, 40:70] = 45.0  # 600-pixel surface
    disp[0:2, :] = -1.0  # no match
    disp[5, 5] = np.nan
    return disp


@pytest.mark.parametrize(
    "max_size, small_removed, large_removed",
    [(200, True, False), (1000, True, True), (0, False, False), (5, False, False)],
)
def test_speckle_removes_blobs_up_to_max_size(max_size, small_removed, large_removed):
    f = SpeckleFilter()
    f.control_set("max_speckle_size", max_size)
    disp = _speckle_scene()
    before = disp.copy()
    out = f.apply(disp)
    np.testing.assert_array_equal(disp, before)  # input untouched
    assert (out[10:13, 10:13] == 0.0).all() == small_removed
    assert (out[30:50, 40:70] == 0.0).all() == large_removed
    assert (out[20, :] == 20.0).all() and (out[0:2, :] == -1.0).all() and np.isnan(out[5, 5])


def test_speckle_max_diff_joins_close_disparities():
    disp = np.full((40, 40), 20.0, np.float32)
    disp[10:13, 10:13] = 20.8  # within max_diff of its surroundings: part of the big blob
    f = SpeckleFilter()
    out = f.apply(disp)
    np.testing.assert_array_equal(out, disp)
    f.control_set("max_diff", 0.5)
    assert (f.apply(disp)[10:13, 10:13] == 0.0).all()


def test_temporal_smoothing_restarts_and_passes_invalid_pixels():
    f = TemporalFilter()
    f.control_set("alpha", 0.5)
    f.control_set("delta", 3.0)
    frame = lambda *vals: np.array([vals], np.float32)
    np.testing.assert_allclose(f.apply(frame(10, 10, 10, 10)), frame(10, 10, 10, 10))
    # within delta: blended; beyond delta: restarts; invalid: passes through
    np.testing.assert_allclose(f.apply(frame(12, 20, -1, 0.5)), frame(11, 20, -1, 0.5))
    # a pixel that had no match restarts from its new value
    np.testing.assert_allclose(f.apply(frame(13, 21, 14, 14)), frame(12, 20.5, 14, 14))
    f.reset()
    np.testing.assert_allclose(f.apply(frame(5, 5, 5, 5)), frame(5, 5, 5, 5))
    # a new map size starts a new history
    np.testing.assert_allclose(f.apply(np.full((2, 2), 6.0, np.float32)), np.full((2, 2), 6.0))


def test_chain_runs_enabled_filters_in_order():
    speckle, temporal = default_filter_chain()
    temporal.control_set("enabled", True)
    temporal.control_set("alpha", 0.5)
    temporal.control_set("delta", 50.0)
    scene = _speckle_scene()
    _apply_chain([speckle, temporal], np.full_like(scene, 20.0))
    out = _apply_chain([speckle, temporal], scene)
    assert out[10, 10] == pytest.approx(32.5)  # speckle off: smoothed, not removed
    speckle.control_set("enabled", True)
    temporal.reset()
    _apply_chain([speckle, temporal], np.full_like(scene, 20.0))
    out = _apply_chain([speckle, temporal], scene)
    assert out[10, 10] == 0.0 and out[40, 50] == pytest.approx(32.5)


@pytest.mark.parametrize("bad", [np.zeros((3, 3), np.float64), np.zeros((3, 3, 2), np.float32), np.zeros((3, 3), np.uint8)])
def test_apply_refuses_non_disparity_maps(bad):
    for f in default_filter_chain():
        with pytest.raises(TypeError, match="2-D float32"):
            f.apply(bad)


def test_controls_clamp():
    f = TemporalFilter()
    assert f.control_set("alpha", 5) == 1.0
    assert f.control_set("delta", -1) == 0.0
    with pytest.raises(KeyError):
        f.control_set("nope", 1)


class Offset(Filter):
    SLUG = "offset"
    LABEL = ""
    OPERATES_ON = "depth"
    enabled = BoolControl(default=True, label="On")
    amount = FloatControl(default=1.5, label="Amount", min=0.0, max=10.0, step=0.5)

    def __init__(self):
        super().__init__()
        self._seed_control_defaults()
        self.resets = 0

    def apply(self, disparity):
        return disparity + np.float32(self.amount)

    def reset(self):
        self.resets += 1


def test_python_subclass_runs_through_the_core():
    f = Offset()
    assert [c.name for c in f.controls()] == ["enabled", "amount"]
    assert (f.SLUG, f.LABEL, f.OPERATES_ON, f.enabled) == ("offset", "", "depth", True)
    out = _apply_chain([f, TemporalFilter()], np.zeros((2, 3), np.float32))
    np.testing.assert_allclose(out, 1.5)
    f.control_set("enabled", False)
    np.testing.assert_allclose(_apply_chain([f], np.zeros((2, 3), np.float32)), 0.0)
    f.reset()
    assert f.resets == 1


def test_python_subclass_errors_reach_the_caller():
    class Broken(Filter):
        SLUG = "broken"
        enabled = BoolControl(default=True, label="On")

        def apply(self, disparity):
            return "not an array"

    class Silent(Filter):
        enabled = BoolControl(default=True, label="On")

    z = np.zeros((2, 2), np.float32)
    with pytest.raises(TypeError, match="must return a 2-D float32 array"):
        _apply_chain([Broken()], z)
    with pytest.raises(NotImplementedError):
        _apply_chain([Silent()], z)
