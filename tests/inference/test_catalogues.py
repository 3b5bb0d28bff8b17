"""Variant catalogues, selector metadata and control tables of the classical and rectify-only backends."""
import pytest

from fixtures.backends import classical_matcher_classes, classical_matcher_slugs
from zavo_camera_sdk.inference import RectifyOnlyInference
from zavo_camera_sdk.inference.inferences.sgbm import _SGBM_MODES, SgbmInference
from zavo_camera_sdk.inference.inferences.stereo_bm import _BM_PRE_FILTER_TYPES, StereoBMInference

META_KEYS = [
    "task", "speed_tier", "accuracy_tier", "min_engine_class", "recommended_engine_class", "size_mb", "params_m",
    "published_fps", "accuracy_metric", "summary", "tags", "neural", "wizard_visible", "license", "license_url",
]
RUNGS = [("256x512", "256×512 (fast)", (256, 512)), ("360x640", "360×640 (balanced)", (360, 640)),
         ("480x720", "480×720 (detailed)", (480, 720))]

CATALOGUES = {
    RectifyOnlyInference: dict(
        speed=[5, 5, 5], accuracy=[0, 0, 0], wizard=[False, False, False],
        metric="n/a (no inference)", tags=["debug", "capture", "no-inference"], license_url="",
        summaries=["No depth — emit rectified frames only. For calibration sanity-checks and capture."] * 3),
    SgbmInference: dict(
        speed=[4, 3, 2], accuracy=[1, 2, 2], wizard=[True, False, False],
        metric="KITTI D1-all ~7-12 % (community estimate)", tags=["classical", "cpu", "no-download", "weight:light"],
        license_url="opencv",
        summaries=["Classical CPU stereo. Lower accuracy but no model download, runs anywhere.",
                   "Classical SGBM at higher resolution.", "Classical SGBM at the highest supported resolution."]),
    StereoBMInference: dict(
        speed=[5, 4, 3], accuracy=[1, 1, 1], wizard=[True, False, False],
        metric="Lowest in catalog (no smoothness term)",
        tags=["classical", "cpu", "no-download", "low-latency", "weight:light"], license_url="opencv",
        summaries=["Fastest classical stereo. CPU-only, lowest quality but no download.",
                   "Classical block matching at higher resolution.",
                   "Classical block matching at the highest supported resolution."]),
}


@pytest.mark.parametrize("cls", list(CATALOGUES), ids=lambda c: c.__name__)
def test_catalogue(cls):
    want = CATALOGUES[cls]
    variants = cls.variants()
    assert type(variants) is tuple and len(variants) == 3
    for i, (variant, (slug, label, size)) in enumerate(zip(variants, RUNGS)):
        assert (variant.slug, variant.label) == (slug, label)
        assert variant.inference_kwargs == {"canvas_size": size} and variant.files_to_download == ()
        assert list(variant.configurations) == ["input_size", "selector_meta"]
        assert variant.configurations["input_size"] == size and type(variant.configurations["input_size"]) is tuple
        meta = variant.configurations["selector_meta"]
        assert list(meta) == META_KEYS
        assert meta["speed_tier"] == want["speed"][i] and meta["accuracy_tier"] == want["accuracy"][i]
        assert meta["wizard_visible"] is want["wizard"][i] and meta["summary"] == want["summaries"][i]
        assert meta["accuracy_metric"] == want["metric"] and meta["tags"] == want["tags"]
        assert (meta["task"], meta["min_engine_class"], meta["recommended_engine_class"]) == ("stereo", "cpu", "cpu")
        assert (meta["size_mb"], meta["params_m"], meta["published_fps"], meta["neural"], meta["license"]) == (
            0.0, 0.0, {}, False, "Apache-2.0")
        assert want["license_url"] in meta["license_url"]
        assert cls(**variant.inference_kwargs).input_size == size


@pytest.mark.parametrize("cls", list(CATALOGUES), ids=lambda c: c.__name__)
def test_selector_metadata_is_fresh_per_variant_and_per_call(cls):
    first = cls.variants()
    metas = [v.configurations["selector_meta"] for v in first]
    metas[0]["tags"].append("changed")
    metas[0]["published_fps"]["cpu"] = 1.0
    metas[0]["summary"] = "changed"
    assert metas[1]["tags"] == CATALOGUES[cls]["tags"] and metas[1]["published_fps"] == {}
    again = cls.variants()[0].configurations["selector_meta"]
    assert again["tags"] == CATALOGUES[cls]["tags"] and again["published_fps"] == {} and again["summary"] != "changed"


SGBM_CONTROLS = [
    # name, default, min, max, step, unit, label
    ("min_disparity", 0, -128, 128, 1, "px", "Min disparity"),
    ("num_disparities", 128, 16, 512, 16, "px", "Num disparities"),
    ("block_size", 5, 3, 21, 2, "px", "Block size"),
    ("P1", 0, 0, 4096, 1, "", "P1 (smoothness, 0 = auto)"),
    ("P2", 0, 0, 16384, 1, "", "P2 (smoothness, 0 = auto)"),
    ("disp12_max_diff", 1, -1, 32, 1, "", "Disp12 max diff (-1 = off)"),
    ("uniqueness_ratio", 10, 0, 50, 1, "%", "Uniqueness ratio"),
    ("speckle_window_size", 100, 0, 400, 1, "", "Speckle window size"),
    ("speckle_range", 2, 0, 32, 1, "", "Speckle range"),
    ("pre_filter_cap", 63, 0, 63, 1, "", "Pre-filter cap"),
    ("mode", 2, None, None, None, "", "Algorithm mode"),
]
BM_CONTROLS = [
    ("min_disparity", 0, -128, 128, 1, "px", "Min disparity"),
    ("num_disparities", 96, 16, 512, 16, "px", "Num disparities"),
    ("block_size", 9, 5, 51, 2, "px", "Block size"),
    ("pre_filter_type", 1, None, None, None, "", "Pre-filter type"),
    ("pre_filter_size", 9, 5, 51, 2, "px", "Pre-filter size"),
    ("pre_filter_cap", 31, 1, 63, 1, "", "Pre-filter cap"),
    ("texture_threshold", 10, 0, 2000, 1, "", "Texture threshold"),
    ("uniqueness_ratio", 15, 0, 50, 1, "%", "Uniqueness ratio"),
    ("speckle_window_size", 100, 0, 400, 1, "", "Speckle window size"),
    ("speckle_range", 2, 0, 32, 1, "", "Speckle range"),
    ("disp12_max_diff", -1, -1, 32, 1, "", "Disp12 max diff (-1 = off)"),
]
ENUMS = {
    "mode": ((0.0, "SGBM"), (1.0, "HH"), (2.0, "SGBM_3WAY"), (3.0, "HH4")),
    "pre_filter_type": ((0.0, "NORMALIZED_RESPONSE"), (1.0, "XSOBEL")),
}


CONTROL_TABLES = {"sgbm": SGBM_CONTROLS, "stereo-bm": BM_CONTROLS}


def test_every_classical_matcher_has_a_control_table():
    assert sorted(CONTROL_TABLES) == sorted(classical_matcher_slugs())


@pytest.mark.parametrize("slug", classical_matcher_slugs())
def test_control_table(slug):
    table = CONTROL_TABLES[slug]
    backend = classical_matcher_classes()[slug]((256, 512))
    described = [c.to_dict() for c in backend.controls()]
    assert [d["name"] for d in described] == [row[0] for row in table]
    for d, (name, default, lo, hi, step, unit, label) in zip(described, table):
        assert (d["default"], d["min"], d["max"], d["step"], d["unit"], d["label"]) == (default, lo, hi, step, unit, label)
        assert d["value_type"] == "int"
        if name in ENUMS:
            assert d["kind"] == "enum"
            assert [tuple(pair) for pair in d["enum_values"]] == list(ENUMS[name])
            assert all(type(value) is float for value, _ in d["enum_values"])
        else:
            assert d["kind"] == "number"
        assert getattr(backend, name) == default
    assert backend.controls_to_dict() == {row[0]: row[1] for row in table}
    assert (backend._canvas_h, backend._canvas_w) == (256, 512)


def test_enum_tables():
    assert _SGBM_MODES == ENUMS["mode"]
    assert _BM_PRE_FILTER_TYPES == ENUMS["pre_filter_type"]
    assert (SgbmInference.LABEL, StereoBMInference.LABEL) == ("SGBM (classical, CPU)", "StereoBM (classical, CPU, fastest)")
    assert SgbmInference((360, 640)).label == "SGBM (360x640)"
    assert StereoBMInference(canvas_size=(360, 640)).label == "StereoBM (360x640)"
