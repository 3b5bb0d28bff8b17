import dataclasses
import sys

import pytest

from zavo_camera_sdk.cameras import camera_spec, zavo_orlin, zavo_pellan
from zavo_camera_sdk.cameras.camera_spec import REGISTRY, CameraControl, spec_by_sku
from zavo_camera_sdk.cameras.zavo_halden import ZAVO_HALDEN
from zavo_camera_sdk.cameras.zavo_kestrin import ZAVO_KESTRIN
from zavo_camera_sdk.cameras.zavo_orlin import ZAVO_ORLIN, _build_windows_controls
from zavo_camera_sdk.cameras.zavo_pellan import ZAVO_PELLAN
from zavo_camera_sdk.cameras.zavo_tirso import ZAVO_TIRSO


def _is_16_9(mode):
    return mode.eye_w * 9 == mode.eye_h * 16


def _rates_are_typed(spec):
    for mode in spec.modes:
        expected = float if mode.fps in (7.5, 2.5) else int
        assert type(mode.fps) is expected, mode


# -- orlin ------------------------------------------------------------------------------------------

def test_orlin_skus():
    skus = ZAVO_ORLIN.skus
    assert len(skus) == 56 and len(set(skus)) == 56
    assert skus[0] == "STEREO-CAMERA-ORLIN-ULTRA-SHORT-BASELINE-NARROW-LENSES-V21"
    assert skus[1] == "STEREO-CAMERA-ORLIN-ULTRA-SHORT-BASELINE-REGULAR-LENSES-V21"
    assert skus[7] == "STEREO-CAMERA-ORLIN-SHORT-BASELINE-NARROW-LENSES-V21"
    assert skus[15] == "STEREO-CAMERA-ORLIN-REGULAR-BASELINE-REGULAR-LENSES-V21"
    assert skus[27] == "STEREO-CAMERA-ORLIN-LONG-BASELINE-PANOPTIC-LENSES-V21"
    assert skus[28] == "STEREO-CAMERA-MODULE-ORLIN-ULTRA-SHORT-BASELINE-NARROW-LENSES-V21"
    assert skus[55] == "STEREO-CAMERA-MODULE-ORLIN-LONG-BASELINE-PANOPTIC-LENSES-V21"
    for sku in ("STEREO-CAMERA-PELLAN-WIDE-LENSES-V21", "STEREO-CAMERA-ORLIN-WIDE-LENSES-V21",
                "stereo-camera-orlin-long-baseline-panoptic-lenses-v21"):
        assert spec_by_sku(sku) is not ZAVO_ORLIN


@pytest.mark.parametrize("position, raw, fps, fourcc, stereo, supported, default, slug", [
    (0, (1280, 720), 30, "MJPG", False, True, False, "1280x720@30/MJPG"),
    (42, (2560, 720), 30, "MJPG", True, True, False, "1280x720@30/MJPG/stereo"),
    (56, (1280, 360), 30, "MJPG", True, True, True, "640x360@30/MJPG/stereo"),
    (62, (1280, 360), 5, "MJPG", True, True, False, "640x360@5/MJPG/stereo"),
    (63, (1280, 720), 10, "YUYV", False, True, False, "1280x720@10/YUYV"),
    (107, (1280, 360), 5, "YUYV", True, True, False, "640x360@5/YUYV/stereo"),
])
def test_orlin_mode_positions(position, raw, fps, fourcc, stereo, supported, default, slug):
    mode = ZAVO_ORLIN.modes[position]
    assert ((mode.width, mode.height), mode.fps, mode.fourcc, mode.stereo) == (raw, fps, fourcc, stereo)
    assert (mode.is_supported, mode.is_default, mode.slug) == (supported, default, slug)
    assert ZAVO_ORLIN.get_mode(slug) is mode


def test_orlin_mode_matrix():
    modes = ZAVO_ORLIN.modes
    assert len(modes) == 108
    assert [m.fourcc for m in modes] == ["MJPG"] * 63 + ["YUYV"] * 45
    assert ZAVO_ORLIN.default_mode is modes[56]
    assert len({m.slug for m in modes}) == 108
    assert sum(m.is_supported for m in modes) == 45
    assert all(m.is_supported == _is_16_9(m) for m in modes)
    _rates_are_typed(ZAVO_ORLIN)
    assert not ZAVO_ORLIN.get_mode("640x352@30/MJPG").is_supported
    with pytest.raises(KeyError, match="available slugs"):
        ZAVO_ORLIN.get_mode("1280x720@30/YUYV")


ORLIN_CONTROLS = [
    # name, label, kind, value_type, min, max, step, default, unit, enum_values, companion, updatable
    ("auto_exposure", "Auto exposure", "enum", "int", 0, 3, 1, 3, "", ((1, "Manual"), (3, "Aperture Priority")),
     None, True),
    ("exposure", "Exposure", "number", "int", 1, 80000, 1, 312, "100us", (), "auto_exposure", True),
    ("gain", "Gain", "number", "int", 0, 130, 1, 32, "", (), "auto_exposure", True),
    ("brightness", "Brightness", "number", "int", -64, 64, 1, 0, "", (), None, True),
    ("contrast", "Contrast", "number", "int", 0, 64, 1, 34, "", (), None, True),
    ("saturation", "Saturation", "number", "int", 0, 78, 1, 62, "", (), None, True),
    ("hue", "Hue", "number", "int", -2000, 2000, 1, 0, "", (), None, True),
    ("gamma", "Gamma", "number", "int", 100, 300, 1, 150, "", (), None, True),
    ("sharpness", "Sharpness", "number", "int", 1, 7, 1, 4, "", (), None, True),
    ("white_balance_auto", "Auto white balance", "boolean", "bool", 0, 1, 1, 1, "", (), None, True),
    ("white_balance", "White balance (K)", "number", "int", 2800, 6500, 1, 4600, "K", (), "white_balance_auto", False),
    ("power_line_frequency", "Power-line frequency", "enum", "int", 0, 2, 1, 1, "",
     ((0, "Disabled"), (1, "50 Hz"), (2, "60 Hz")), None, True),
    ("backlight_compensation", "Backlight compensation", "number", "int", 0, 1, 1, 0, "", (), None, True),
]


def test_orlin_control_table():
    rows = [(c.name, c.label, c.kind, c.value_type, c.min, c.max, c.step, c.default, c.unit, c.enum_values,
             c.auto_companion, c.updatable_by_auto) for c in ZAVO_ORLIN.controls]
    assert rows == ORLIN_CONTROLS
    for c in ZAVO_ORLIN.controls:
        assert type(c) is CameraControl and c.current_value is None and c.writable is True
        assert all(type(v) is int for v in (c.min, c.max, c.step, c.default))


def test_orlin_windows_table():
    windows = ZAVO_ORLIN.windows_controls
    assert [c.name for c in windows] == [
        "auto_exposure", "exposure", "gain", "brightness", "contrast", "saturation", "hue", "gamma", "sharpness",
        "white_balance_auto", "white_balance", "backlight_compensation"]
    v4l2 = {c.name: c for c in ZAVO_ORLIN.controls}
    assert sum(c is v4l2[c.name] for c in windows) == 11
    exposure = windows[1]
    assert (exposure.min, exposure.max, exposure.step, exposure.default, exposure.unit) == (-13, 3, 1, -5, "log2(s)")
    assert (exposure.label, exposure.auto_companion) == ("Exposure", "auto_exposure")
    assert exposure == dataclasses.replace(v4l2["exposure"], min=-13, max=3, default=-5, unit="log2(s)")
    assert (v4l2["exposure"].min, v4l2["exposure"].max, v4l2["exposure"].default) == (1, 80000, 312)
    assert windows[0].enum_values == ((1, "Manual"), (3, "Aperture Priority"))


def test_build_windows_controls_edge_cases(monkeypatch):
    gain, hue = ZAVO_ORLIN.controls[2], ZAVO_ORLIN.controls[6]
    assert _build_windows_controls(()) == ()
    result = _build_windows_controls([hue, gain])
    assert type(result) is tuple and result[0] is hue and result[1] is gain
    assert _build_windows_controls(controls=iter([ZAVO_ORLIN.controls[11]])) == ()
    for bad in ((), ((), ()), ):
        with pytest.raises(TypeError):
            _build_windows_controls(*bad)
    with pytest.raises(TypeError):
        _build_windows_controls(table=())
    # The module-level replace is looked up when an exposure entry is met; two are both converted.
    calls = []
    monkeypatch.setattr(zavo_orlin, "replace", lambda c, **kw: calls.append(kw) or c)
    exposure = ZAVO_ORLIN.controls[1]
    _build_windows_controls((exposure, gain, exposure))
    assert calls == [dict(min=-13, max=3, step=1, default=-5, unit="log2(s)")] * 2


@pytest.mark.parametrize("platform, count", [("linux", 13), ("win32", 12), ("darwin", 13)])
def test_stereo_families_share_platform_controls(monkeypatch, platform, count):
    monkeypatch.setattr(sys, "platform", platform)
    assert len(ZAVO_ORLIN.platform_controls) == count
    assert ZAVO_PELLAN.platform_controls is ZAVO_ORLIN.platform_controls


# -- pellan -----------------------------------------------------------------------------------------

def test_pellan_skus_and_shared_controls():
    lenses = ("REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE")
    assert zavo_pellan._PELLAN_LENSES == lenses
    assert ZAVO_PELLAN.skus == tuple(
        [f"STEREO-CAMERA-PELLAN-{lens}-LENSES-V21" for lens in lenses]
        + [f"STEREO-CAMERA-MODULE-PELLAN-{lens}-LENSES-V21" for lens in lenses])
    for sku in ("STEREO-CAMERA-MODULE-PELLAN-ULTRA-FISHEYE-LENSES-V21", "STEREO-CAMERA-PELLAN-REGULAR-LENSES-V21"):
        assert spec_by_sku(sku) is ZAVO_PELLAN
    for sku in ("STEREO-CAMERA-PELLAN-NARROW-LENSES-V21", "stereo-camera-pellan-regular-lenses-v21"):
        assert spec_by_sku(sku) is None
    assert ZAVO_PELLAN.controls is ZAVO_ORLIN.controls
    assert ZAVO_PELLAN.windows_controls is ZAVO_ORLIN.windows_controls
    assert zavo_pellan.ZAVO_ORLIN is ZAVO_ORLIN


def test_pellan_mode_matrix():
    modes = ZAVO_PELLAN.modes
    assert len(modes) == 123 and len({m.slug for m in modes}) == 123
    assert [m.fourcc for m in modes] == ["MJPG"] * 105 + ["YUYV"] * 18
    assert zavo_pellan._MJPG_FPS == (30, 25, 20, 15, 10, 7.5, 5)
    assert [m.fps for m in modes[:7]] == list(zavo_pellan._MJPG_FPS)
    assert ZAVO_PELLAN.default_mode is modes[0]
    assert modes[0].slug == "1280x720@30/MJPG/stereo"
    assert (modes[105].width, modes[105].height, modes[105].fps, modes[105].stereo) == (3840, 1080, 2.5, True)
    assert modes[105].slug == "1920x1080@2.5/YUYV/stereo"
    assert (modes[-1].width, modes[-1].height, modes[-1].fps, modes[-1].stereo, modes[-1].is_supported) == (
        320, 232, 30, False, False)
    assert sum(m.is_supported for m in modes) == 35
    assert all(m.is_supported == _is_16_9(m) for m in modes)
    _rates_are_typed(ZAVO_PELLAN)
    assert ZAVO_PELLAN.get_mode("800x600@10/YUYV/stereo").width == 1600
    assert ZAVO_PELLAN.get_mode("800x600@20/YUYV").width == 800
    with pytest.raises(KeyError):
        ZAVO_PELLAN.get_mode(ZAVO_ORLIN.default_mode.slug)


# -- every family -----------------------------------------------------------------------------------

def _constant_name(spec):
    return next(name for name in camera_spec.__all__ if name.startswith("ZAVO_") and getattr(camera_spec, name) is spec)


@pytest.mark.parametrize("spec", REGISTRY, ids=_constant_name)
def test_every_family_is_usable(spec):
    assert spec.skus and spec.modes and spec.controls
    assert spec.default_mode.is_default and spec.default_mode.is_supported
    assert len({m.slug for m in spec.modes}) == len(spec.modes)
    for mode in spec.modes:
        assert mode.fourcc in ("MJPG", "YUYV")
        assert spec.get_mode(mode.slug) is mode
        assert mode.is_supported == _is_16_9(mode)
    for sku in spec.skus:
        assert spec_by_sku(sku) is spec
    names = [c.name for c in spec.controls]
    assert len(set(names)) == len(names)
    for c in spec.controls:
        assert type(c) is CameraControl and c.current_value is None
        assert c.min <= c.default <= c.max
        assert c.auto_companion is None or c.auto_companion in names


def test_family_skus_are_disjoint():
    all_skus = [sku for spec in REGISTRY for sku in spec.skus]
    assert len(all_skus) == len(set(all_skus))
    for spec, name in ((ZAVO_TIRSO, "TIRSO"), (ZAVO_HALDEN, "HALDEN"), (ZAVO_KESTRIN, "KESTRIN")):
        assert all(f"-{name}-" in sku for sku in spec.skus)
        assert spec.windows_controls == ()
    assert camera_spec.REGISTRY[1] is ZAVO_TIRSO
