import dataclasses
import importlib
import sys

import pytest

from zavo_camera_sdk._controls import Control
from zavo_camera_sdk.cameras import camera_spec
from zavo_camera_sdk.cameras.camera_spec import REGISTRY, CameraControl, CameraSpec, CaptureMode, spec_by_sku


def _control(name="gain", **changes):
    fields = dict(name=name, label=name.title(), kind="number", value_type="int", min=0, max=10, step=1, default=5)
    fields.update(changes)
    return CameraControl(**fields)


@pytest.mark.parametrize(
    "width, height, fps, fourcc, stereo, slug, eye_w",
    [
        (2560, 720, 30, "MJPG", True, "1280x720@30/MJPG/stereo", 1280),
        (2560, 720, 30.0, "MJPG", True, "1280x720@30/MJPG/stereo", 1280),
        (1280, 360, 7.5, "YUYV", True, "640x360@7.5/YUYV/stereo", 640),
        (3840, 1080, 2.5, "YUYV", True, "1920x1080@2.5/YUYV/stereo", 1920),
        (1281, 360, 12.5, "MJPG", True, "640x360@12.5/MJPG/stereo", 640),
        (1281, 720, 10, "MJPG", False, "1281x720@10/MJPG", 1281),
        (1280, 720, 10, "MJPG", False, "1280x720@10/MJPG", 1280),
        (640, 480, 29.97, "mjpg", False, "640x480@29.97/mjpg", 640),
        (640, 480, 1 / 3, "YUYV", False, "640x480@0.333333/YUYV", 640),
        (640, 480, 1234567, "YUYV", True, "320x480@1.23457e+06/YUYV/stereo", 320),
    ],
)
def test_slug_and_eye_size(width, height, fps, fourcc, stereo, slug, eye_w):
    mode = CaptureMode(width, height, fps, fourcc, stereo)
    assert mode.slug == slug
    assert (mode.eye_w, mode.eye_h) == (eye_w, height)
    assert mode.mono is (not stereo)
    assert mode.fps is fps  # stored as given: an int rate stays an int


def test_records_are_frozen_slotted_dataclasses():
    mode = CaptureMode(2560, 720, 30, "MJPG", stereo=True)
    literal = _control(auto_companion="auto_exposure")
    spec = CameraSpec(modes=(mode,), controls=(literal,), skus=("A",))
    for record, field in ((mode, "fps"), (literal, "current_value"), (spec, "skus")):
        assert dataclasses.is_dataclass(record)
        assert not hasattr(record, "__dict__")
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(record, field, None)
    assert (mode.is_default, mode.is_supported) == (False, True)
    assert (spec.windows_controls, spec.skus) == ((), ("A",))
    assert (literal.current_value, literal.updatable_by_auto, literal.writable) == (None, True, True)
    assert literal.unit == "" and literal.enum_values == ()

    snapshot = dataclasses.replace(literal, current_value=7.0)
    assert snapshot.current_value == 7.0 and literal.current_value is None
    assert snapshot.auto_companion is literal.auto_companion and snapshot != literal
    assert dataclasses.replace(literal, current_value=None) == literal
    assert hash(dataclasses.replace(mode)) == hash(mode) and dataclasses.replace(mode) is not mode


def test_field_order_allows_positional_construction():
    assert [f.name for f in dataclasses.fields(CaptureMode)] == [
        "width", "height", "fps", "fourcc", "stereo", "is_default", "is_supported"]
    assert [f.name for f in dataclasses.fields(CameraSpec)] == ["modes", "controls", "windows_controls", "skus"]
    control_fields = [f.name for f in dataclasses.fields(Control)]
    assert [f.name for f in dataclasses.fields(CameraControl)] == control_fields + [
        "current_value", "auto_companion", "updatable_by_auto", "writable"]
    assert issubclass(CameraControl, Control)
    positional = CameraControl("gain", "Gain", "number", "int", 0, 10, 1, 5, "", (), 2.0, "auto_exposure", False)
    assert positional == _control(label="Gain", current_value=2.0, auto_companion="auto_exposure",
                                  updatable_by_auto=False)
    assert CaptureMode(1280, 720, 30, "MJPG", False, True, False).is_supported is False
    assert repr(CaptureMode(1280, 720, 7.5, "MJPG", False)) == (
        "CaptureMode(width=1280, height=720, fps=7.5, fourcc='MJPG', stereo=False, is_default=False, "
        "is_supported=True)")


@pytest.mark.parametrize(
    "defaults, skus, message",
    [
        (0, ("SKU-A", "SKU-B"), "CameraSpec must have exactly one default mode; found 0 (skus=('SKU-A',)\u2026)"),
        (2, ("SKU-A",), "CameraSpec must have exactly one default mode; found 2 (skus=('SKU-A',)\u2026)"),
        (3, (), "CameraSpec must have exactly one default mode; found 3 (skus=()\u2026)"),
    ],
)
def test_default_mode_needs_exactly_one(defaults, skus, message):
    modes = tuple(CaptureMode(1280, 720, fps, "MJPG", False, is_default=i < defaults) for i, fps in
                  enumerate((30, 15, 10, 5)))
    spec = CameraSpec(modes=modes, controls=(), skus=skus)
    with pytest.raises(RuntimeError) as info:
        spec.default_mode
    assert info.value.args == (message,)


def test_default_mode_returns_the_flagged_mode():
    flagged = CaptureMode(2560, 720, 30, "MJPG", True, is_default=True)
    spec = CameraSpec(modes=(CaptureMode(1280, 720, 30, "MJPG", False), flagged), controls=())
    assert spec.default_mode is flagged


def test_get_mode_finds_the_first_match_and_lists_slugs_on_failure():
    first = CaptureMode(2560, 720, 30, "MJPG", True)
    twin = CaptureMode(2561, 720, 30.0, "MJPG", True)  # same slug, later in the table
    mono = CaptureMode(1280, 720, 7.5, "YUYV", False)
    spec = CameraSpec(modes=(first, twin, mono), controls=(), skus=("SKU-A", "SKU-B"))
    assert spec.get_mode("1280x720@30/MJPG/stereo") is first
    assert spec.get_mode(slug="1280x720@7.5/YUYV") is mono
    with pytest.raises(KeyError) as info:
        spec.get_mode("1280x720@30/MJPG")
    assert info.value.args == (
        "no mode '1280x720@30/MJPG' in spec ('SKU-A',); available slugs: "
        "['1280x720@30/MJPG/stereo', '1280x720@30/MJPG/stereo', '1280x720@7.5/YUYV']",)
    with pytest.raises(KeyError) as info:
        CameraSpec(modes=(), controls=()).get_mode("x")
    assert info.value.args == ("no mode 'x' in spec (); available slugs: []",)


@pytest.mark.parametrize("platform, windows, expected", [
    ("linux", True, "controls"),
    ("darwin", True, "controls"),
    ("win32", True, "windows_controls"),
    ("win32", False, "controls"),
])
def test_platform_controls_follow_the_host_platform(monkeypatch, platform, windows, expected):
    spec = CameraSpec(modes=(), controls=(_control("gain"),),
                      windows_controls=(_control("gain", max=3),) if windows else ())
    monkeypatch.setattr(sys, "platform", platform)
    assert spec.platform_controls is getattr(spec, expected)


def test_spec_by_sku():
    a = CameraSpec(modes=(), controls=(), skus=("SKU-1", "SKU-2"))
    b = CameraSpec(modes=(), controls=(), skus=("SKU-2", "SKU-3"))
    assert spec_by_sku("SKU-2", (a, b)) is a
    assert spec_by_sku("SKU-3", registry=(a, b)) is b
    for sku in (None, "", "SKU-4", "sku-1"):
        assert spec_by_sku(sku, (a, b)) is None
    assert spec_by_sku("SKU-1", ()) is None


def test_registry_order_and_module_names():
    from zavo_camera_sdk.cameras import (zavo_halden, zavo_kestrin, zavo_orlin, zavo_pellan,  # noqa: I001
                                         zavo_tirso)

    documented = (zavo_orlin.ZAVO_ORLIN, zavo_tirso.ZAVO_TIRSO, zavo_pellan.ZAVO_PELLAN,
                  zavo_halden.ZAVO_HALDEN, zavo_kestrin.ZAVO_KESTRIN)
    # The documented families keep their lookup order; a family added later may sit anywhere among them.
    assert tuple(s for s in REGISTRY if any(s is d for d in documented)) == documented
    # Every entry is its family module's constant, which camera_spec re-exports under the same name.
    constants = [name for name in camera_spec.__all__ if name.startswith("ZAVO_")]
    assert len(constants) == len(REGISTRY)
    for spec in REGISTRY:
        name = next(n for n in constants if getattr(camera_spec, n) is spec)
        assert getattr(importlib.import_module(f"zavo_camera_sdk.cameras.{name.lower()}"), name) is spec
    assert spec_by_sku("STEREO-CAMERA-MODULE-ORLIN-LONG-BASELINE-PANOPTIC-LENSES-V21") is zavo_orlin.ZAVO_ORLIN
    # The family modules take their types from camera_spec.
    assert zavo_orlin.CaptureMode is CaptureMode and zavo_pellan.CameraSpec is CameraSpec
    assert zavo_orlin.replace is dataclasses.replace
