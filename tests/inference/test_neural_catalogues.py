"""Variant catalogues and selector metadata of the neural backends."""
import pytest

from zavo_camera_sdk.inference import build_inference
from zavo_camera_sdk.inference.base import InferenceVariant, ModelFile
from zavo_camera_sdk.inference.inferences import crestereo_combined as cc
from zavo_camera_sdk.inference.inferences import crestereo_initial as ci
from zavo_camera_sdk.inference.inferences.lightstereo import LightStereoInference
from zavo_camera_sdk.inference.inferences.metric3d_v2_vit_small import Metric3DV2VitSmallInference

META_KEYS = [
    "task", "speed_tier", "accuracy_tier", "min_engine_class", "recommended_engine_class", "size_mb", "params_m",
    "published_fps", "accuracy_metric", "summary", "tags", "neural", "wizard_visible", "license", "license_url",
]
META_TYPES = {
    "task": str, "speed_tier": int, "accuracy_tier": int, "min_engine_class": str, "recommended_engine_class": str,
    "size_mb": float, "params_m": float, "published_fps": dict, "accuracy_metric": str, "summary": str, "tags": list,
    "neural": bool, "wizard_visible": bool, "license": str, "license_url": str, "min_ram_mb": int,
}


def check_common(variant, config_keys, model_slug, member):
    assert isinstance(variant, InferenceVariant)
    assert variant.inference_kwargs == {}
    assert variant.files_to_download == (ModelFile(slug=model_slug, filename="model.onnx", archive_member=member),)
    assert list(variant.configurations) == config_keys
    size = variant.configurations["input_size"]
    assert type(size) is tuple and all(type(v) is int for v in size)
    meta = variant.configurations["selector_meta"]
    assert list(meta)[:15] == META_KEYS
    for key, value in meta.items():
        assert type(value) is META_TYPES[key], key
    assert all(type(v) is int for v in meta["published_fps"].values())
    assert meta["neural"] is True and meta["license_url"].startswith("https://")
    return meta


LIGHTSTEREO = [
    # slug, label, model slug, build, size, speed, accuracy, min, rec, fps, tags, wizard, min_ram
    ("s-sceneflow-opt-256x512", "S / SceneFlow / 256×512 (opt)", "lightstereo_s_sceneflow_general_opt_256_512", "opt",
     (256, 512), 5, 3, "cpu", "igpu", {"nvidia": 58}, ["live", "low-latency", "default", "weight:light", "year:2024"],
     True, 50),
    ("s-sceneflow-opt-576x960", "S / SceneFlow / 576×960 (opt)", "lightstereo_s_sceneflow_opt_576x960", "opt",
     (576, 960), 3, 4, "igpu", "nvidia", {}, ["high-res", "weight:light", "year:2024"], True, None),
    ("s-sceneflow-origin-256x512", "S / SceneFlow / 256×512 (origin)", "lightstereo_s_sceneflow_origin_256x512",
     "origin", (256, 512), 5, 3, "cpu", "igpu", {"nvidia": 58}, ["compat", "weight:light", "year:2024"], False, None),
]
LIGHTSTEREO_SUMMARIES = [
    "Fast neural stereo, runs even on your CPU.",
    "Same fast model at higher resolution — sharper depth, needs a GPU.",
    "Same weights as the optimized export — kept for compatibility.",
]


def test_lightstereo_catalogue():
    variants = LightStereoInference.variants()
    assert type(variants) is tuple and len(variants) == 3
    for variant, row, summary in zip(variants, LIGHTSTEREO, LIGHTSTEREO_SUMMARIES):
        slug, label, model, build, size, speed, acc, lo, rec, fps, tags, wizard, min_ram = row
        assert (variant.slug, variant.label) == (slug, label)
        meta = check_common(variant, ["size", "dataset", "build", "input_size", "selector_meta"], model, None)
        cfg = variant.configurations
        assert (cfg["size"], cfg["dataset"], cfg["build"], cfg["input_size"]) == ("s", "sceneflow", build, size)
        assert (meta["task"], meta["speed_tier"], meta["accuracy_tier"]) == ("stereo", speed, acc)
        assert (meta["min_engine_class"], meta["recommended_engine_class"]) == (lo, rec)
        assert (meta["size_mb"], meta["params_m"], meta["published_fps"]) == (14.0, 3.44, fps)
        assert meta["tags"] == tags and meta["wizard_visible"] is wizard and meta["summary"] == summary
        assert meta["license"] == "non-commercial"
        assert meta.get("min_ram_mb") == min_ram and (min_ram is None) == ("min_ram_mb" not in meta)
        if min_ram is not None:
            assert list(meta)[-1] == "min_ram_mb"
    assert [v["selector_meta"]["accuracy_metric"] for v in (v.configurations for v in variants)] == [
        "SceneFlow EPE 0.73 px", "SceneFlow EPE 0.73 px (same weights, higher input)", "SceneFlow EPE 0.73 px"]


S = {
    1: "Smallest CREStereo rung — runs on plain CPU. Lower latency, less detail.",
    2: "Balanced speed and accuracy.",
    3: "Strong accuracy at usable speed — good real-time middle ground.",
    4: "Near-best CREStereo accuracy. For careful capture, not live preview.",
    5: "Highest CREStereo accuracy. Slow even on a high-end GPU.",
    0: "CREStereo combined rung for fine-grained control.",
}
A, B, BH, H = "weight:light", "weight:balanced", ["weight:balanced", "weight:heavy"], "weight:heavy"
COMBINED = [
    # n, (h, w), speed, accuracy, tags without year, summary, fps, wizard
    (2, (240, 320), 4, 4, ["live", "low-latency", A], 1, {}, True),
    (2, (320, 480), 4, 4, ["advanced", A], 0, {}, False),
    (2, (360, 640), 3, 4, ["advanced", B], 0, {}, False),
    (2, (480, 640), 3, 4, ["advanced", B], 0, {}, False),
    (2, (720, 1280), 3, 4, ["advanced", H], 0, {}, False),
    (5, (240, 320), 3, 4, ["advanced", B], 2, {"cpu": 8}, True),
    (5, (320, 480), 3, 4, ["advanced", B], 0, {}, False),
    (5, (360, 640), 3, 4, ["balanced", "default-family", B], 3, {}, True),
    (5, (480, 640), 2, 4, ["advanced", B], 0, {"nvidia": 11}, False),
    (5, (720, 1280), 2, 4, ["advanced", H], 0, {}, False),
    (10, (240, 320), 2, 5, ["advanced", *BH], 0, {}, False),
    (10, (320, 480), 2, 5, ["advanced", *BH], 0, {}, False),
    (10, (360, 640), 2, 5, ["advanced", *BH], 0, {}, False),
    (10, (480, 640), 2, 5, ["high-accuracy", "capture", *BH], 4, {}, True),
    (10, (720, 1280), 1, 5, ["advanced", H], 0, {}, False),
    (20, (240, 320), 1, 5, ["advanced", H], 0, {}, False),
    (20, (320, 480), 1, 5, ["advanced", H], 0, {}, False),
    (20, (360, 640), 1, 5, ["advanced", H], 0, {}, False),
    (20, (480, 640), 1, 5, ["advanced", H], 0, {}, False),
    (20, (720, 1280), 1, 5, ["high-accuracy", "capture", "max", H], 5, {}, True),
]


def test_crestereo_combined_catalogue():
    variants = cc.CREStereoCombinedInference.variants()
    assert len(variants) == 20
    assert cc._VARIANTS == tuple((n, size) for n, size, *_ in COMBINED)
    assert cc._WIZARD_KEYS == frozenset((n, size) for n, size, *rest in COMBINED if rest[-1])
    for variant, (n, (h, w), speed, acc, tags, summary, fps, wizard) in zip(variants, COMBINED):
        model = f"crestereo_combined_iter{n}_{h}x{w}"
        assert (variant.slug, variant.label) == (f"iter{n}-{h}x{w}", f"iter {n} / {h}×{w}")
        meta = check_common(variant, ["iter", "input_size", "selector_meta"], model, model + ".onnx")
        assert (variant.configurations["iter"], variant.configurations["input_size"]) == (n, (h, w))
        assert list(meta) == META_KEYS
        assert (meta["speed_tier"], meta["accuracy_tier"], meta["published_fps"]) == (speed, acc, fps)
        assert meta["tags"] == tags + ["year:2022"] and meta["summary"] == S[summary]
        assert meta["wizard_visible"] is wizard
        assert (meta["task"], meta["min_engine_class"], meta["recommended_engine_class"]) == ("stereo", "cpu", "nvidia")
        assert (meta["size_mb"], meta["params_m"], meta["license"]) == (28.0, 7.0, "Apache-2.0")
        assert meta["accuracy_metric"] == "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper)"
        assert cc._crestereo_combined_meta(n=n, h=h, w=w) == meta
    assert variants[0].label == "iter 2 / 240×320"


INITIAL = [
    # n, h, w, speed, accuracy, min, rec, weight
    (2, 160, 240, 4, 3, "cpu", "igpu", A), (2, 180, 320, 3, 3, "igpu", "igpu", A),
    (2, 360, 640, 3, 3, "igpu", "igpu", B), (2, 480, 640, 3, 3, "nvidia", "nvidia", B),
    (2, 720, 1280, 3, 3, "nvidia", "nvidia", B), (5, 160, 240, 3, 4, "igpu", "igpu", B),
    (5, 180, 320, 3, 4, "igpu", "igpu", B), (5, 360, 640, 2, 4, "igpu", "igpu", B),
    (5, 480, 640, 2, 4, "nvidia", "nvidia", B), (5, 720, 1280, 2, 4, "nvidia", "nvidia", B),
    (10, 180, 320, 1, 4, "igpu", "igpu", B), (10, 240, 320, 1, 4, "igpu", "igpu", B),
    (10, 360, 640, 1, 4, "igpu", "igpu", B), (10, 480, 640, 1, 4, "nvidia", "nvidia", H),
    (10, 720, 1280, 1, 4, "nvidia", "nvidia", H),
]


def test_crestereo_initial_catalogue():
    variants = ci.CREStereoInitialInference.variants()
    assert len(variants) == 15 and ci._WIZARD_KEY == (2, (160, 240))
    assert ci._VARIANTS == tuple((n, (h, w)) for n, h, w, *_ in INITIAL)
    for i, (variant, (n, h, w, speed, acc, lo, rec, weight)) in enumerate(zip(variants, INITIAL)):
        model = f"crestereo_init_iter{n}_{h}x{w}"
        assert (variant.slug, variant.label) == (f"iter{n}-{h}x{w}", f"iter {n} / {h}×{w}")
        meta = check_common(variant, ["iter", "input_size", "selector_meta"], model, model + ".onnx")
        assert list(meta) == META_KEYS
        assert (meta["speed_tier"], meta["accuracy_tier"]) == (speed, acc)
        assert (meta["min_engine_class"], meta["recommended_engine_class"]) == (lo, rec)
        assert meta["tags"] == ["live" if i == 0 else "advanced", weight, "year:2022"]
        assert meta["wizard_visible"] is (i == 0)
        assert meta["summary"] == ("Neural stereo with sharper edges than LightStereo." if i == 0 else
                                   "CREStereo single-pass variant — finer control over the speed/accuracy curve.")
        assert (meta["size_mb"], meta["params_m"], meta["published_fps"]) == (26.0, 7.0, {})
        assert meta["accuracy_metric"] == "Middlebury Bad-2.0 3.71 % / KITTI 2015 D1 ~1.7 % (paper, combined)"
        assert ci._crestereo_initial_meta(n, h, w) == meta
    cfg = {v.slug: v for v in variants}["iter10-240x320"].configurations
    assert list(cfg.items())[:2] == [("iter", 10), ("input_size", (240, 320))]


def test_metric3d_catalogue():
    (variant,) = Metric3DV2VitSmallInference.variants()
    assert (variant.slug, variant.label) == ("vit-small-504x504", "ViT-Small / 504×504")
    meta = check_common(variant, ["backbone", "input_size", "selector_meta"], "metric3d_v2_vit_small_504x504", None)
    assert variant.configurations["backbone"] == "vit-small" and variant.configurations["input_size"] == (504, 504)
    assert list(meta) == META_KEYS
    assert meta == {
        "task": "mono", "speed_tier": 2, "accuracy_tier": 5, "min_engine_class": "igpu",
        "recommended_engine_class": "nvidia", "size_mb": 165.0, "params_m": 40.0, "published_fps": {},
        "accuracy_metric": "NYUv2 AbsRel ≈ 0.042 / δ1 ≈ 0.980",
        "summary": "Mono depth from a single eye. Best mono choice for measurement, AR, robotics "
                   "(uses real camera focal length).",
        "tags": ["mono", "metric", "single-eye", "ar", "robotics", "weight:balanced", "year:2024"],
        "neural": True, "wizard_visible": True, "license": "CC0", "license_url": meta["license_url"],
    }


BACKENDS = [
    ("lightstereo", LightStereoInference, "LightStereo", "", "s-sceneflow-opt-576x960", (576, 960)),
    ("crestereo-combined", cc.CREStereoCombinedInference, "CREStereo Combined", "CREStereo", "iter5-360x640",
     (360, 640)),
    ("crestereo-initial", ci.CREStereoInitialInference, "CREStereo Initial", "CREStereo", "iter2-160x240",
     (160, 240)),
    ("metric3d-v2-vit-small", Metric3DV2VitSmallInference, "Metric3D V2 (ViT-Small)", "", "vit-small-504x504",
     (504, 504)),
]


@pytest.mark.parametrize("slug,cls,label,family,variant,size", BACKENDS, ids=[b[0] for b in BACKENDS])
def test_registered_and_built_light(slug, cls, label, family, variant, size, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    backend = build_inference(slug, variant)
    assert type(backend) is cls and cls.SLUG == slug and cls.LABEL == label and cls.NEURAL is True
    assert cls.ARCHITECTURE_FAMILY == family
    assert backend.input_size == size and backend.label == f"{label} ({variant})"
    assert backend.controls() == [] and backend.controls_to_dict() == {}
    assert list(tmp_path.iterdir()) == []  # construction touches no file
    # By slug or by record, and the first variant by default.
    assert cls(variant).input_size == cls(cls.variants()[[v.slug for v in cls.variants()].index(variant)]).input_size
    assert cls()._variant_slug == cls.variants()[0].slug


def test_metric3d_pins_its_input():
    assert Metric3DV2VitSmallInference.INPUT_SIZE == (504, 504)
    assert Metric3DV2VitSmallInference.OUTPUT_NAME == "predicted_depth"
    assert not hasattr(LightStereoInference, "INPUT_SIZE") and not hasattr(LightStereoInference, "OUTPUT_NAME")


@pytest.mark.parametrize("kwargs,error,text", [
    (dict(variant="nope"), KeyError, "unknown variant 'nope' of LightStereoInference — available: "),
    (dict(variant=42), TypeError, "variant must be an InferenceVariant"),
    (dict(engine="tensorrt"), ValueError, "engine must be 'onnx' or 'openvino'; got 'tensorrt'"),
    (dict(device=3), TypeError, "device must be a str or None"),
])
def test_constructor_refusals(kwargs, error, text):
    with pytest.raises(error, match=None) as info:
        LightStereoInference(**kwargs)
    assert text in str(info.value)
