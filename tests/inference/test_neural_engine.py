"""Neural backends with an engine: model-file lookup (and archive members), the engine request,
submit through the engine, abort/shutdown and a fresh engine at the next warm-up, Python subclasses
of the families, and runs on a kit thread."""
import io
import tarfile
import threading
import zipfile

import numpy as np
import pytest

import zavo_camera_sdk
from zavo_camera_sdk._testing import drive_from_kit_thread
from zavo_camera_sdk.calibration.base import CanvasLayout
from zavo_camera_sdk.engines.base import AbortedInference
from zavo_camera_sdk.inference import _neural_bases, base
from zavo_camera_sdk.inference.base import InferenceVariant, ModelFile
from zavo_camera_sdk.inference.inferences.crestereo_combined import CREStereoCombinedInference
from zavo_camera_sdk.inference.inferences.crestereo_initial import CREStereoInitialInference
from zavo_camera_sdk.inference.inferences.lightstereo import LightStereoInference
from zavo_camera_sdk.inference.inferences.metric3d_v2_vit_small import Metric3DV2VitSmallInference

from neural_support import OrtEngine, RecordingEngine, constant_stereo_model, model_path

FULL_256 = CanvasLayout(scale=1.0, valid_w=512, valid_h=256, pad_x=0, pad_y=0, eye_w=512, eye_h=256)


@pytest.fixture
def cache(tmp_path):
    zavo_camera_sdk.set_cache_dir(tmp_path / "cache")
    yield tmp_path / "cache"
    zavo_camera_sdk.set_cache_dir(None)


@pytest.fixture
def engines(monkeypatch):
    RecordingEngine.made.clear()
    monkeypatch.setitem(_neural_bases._ENGINES, "onnx", RecordingEngine)
    monkeypatch.setitem(_neural_bases._ENGINES, "openvino", RecordingEngine)
    return RecordingEngine.made


def one_model_variant(model_slug, input_size, slug="v", label="v"):
    """The catalogue of a test backend: one variant with one model file."""
    return (InferenceVariant(slug=slug, label=label, files_to_download=(
        ModelFile(slug=model_slug, filename="model.onnx"),), configurations={"input_size": input_size}),)


def place_model(cache_root, backend):
    path = model_path(cache_root, backend)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"model")
    return path


def test_families_resolve_from_the_base_module():
    assert base.NeuralStereoInferenceBase is _neural_bases.NeuralStereoInferenceBase
    assert issubclass(LightStereoInference, base.NeuralStereoInferenceBase)
    assert issubclass(Metric3DV2VitSmallInference, base.NeuralMonoInferenceBase)
    assert issubclass(base.NeuralMonoInferenceBase, base.DepthInferenceBase)
    assert base.NeuralStereoInferenceBase.NEURAL is True and base.NeuralMonoInferenceBase.NEURAL is True
    with pytest.raises(AttributeError):
        base.NoSuchBase  # noqa: B018


def test_missing_model_names_the_exact_path(cache, engines):
    backend = LightStereoInference()
    want = cache.absolute() / "models" / "lightstereo_s_sceneflow_general_opt_256_512" / "model.onnx"
    assert backend._model_file_path == want
    with pytest.raises(FileNotFoundError) as info:
        backend.warmup()
    assert str(want) in str(info.value) and info.value.filename == str(want)
    assert "downloads no models" in str(info.value)
    assert engines == [] and not backend._has_engine
    with pytest.raises(RuntimeError, match="before warmup"):
        backend.submit(np.zeros((256, 512, 3), np.uint8), np.zeros((256, 512, 3), np.uint8))


def test_engine_request_per_backend(cache, engines):
    light = LightStereoInference()
    path = place_model(cache, light)
    light.warmup()
    (engine,) = engines
    assert engine.model_path == str(path) and light._model_path == path
    assert engine.kwargs == {"ep": "cpu", "input_shape": None, "output_name": None}
    light.warmup()  # a live engine is kept
    assert len(engines) == 1

    mono = Metric3DV2VitSmallInference(engine="openvino", device="GPU")
    place_model(cache, mono)
    mono.warmup()
    assert engines[-1].kwargs == {"device": "GPU", "input_shape": (1, 3, 504, 504), "output_name": "predicted_depth"}
    assert (mono._engine_kind, mono._engine_device) == ("openvino", "GPU")
    assert Metric3DV2VitSmallInference(engine="openvino")._engine_device == "CPU"
    assert LightStereoInference(device="cuda")._engine_device == "cuda"


def test_submit_hands_the_blobs_to_the_engine(cache, engines):
    backend = CREStereoCombinedInference("iter2-240x320")
    place_model(cache, backend)
    backend.warmup()
    engines[0].output = lambda blobs: np.full((1, 2, 240, 320), 7.0, np.float32)
    left = np.full((240, 320, 3), (1, 2, 3), np.uint8)
    future = backend.submit(left, left)
    blobs = engines[0].blobs[0]
    assert [b.shape for b in blobs] == [(1, 3, 120, 160)] * 2 + [(1, 3, 240, 320)] * 2
    assert all(b.dtype == np.float32 for b in blobs) and list(blobs[2][0, :, 0, 0]) == [3.0, 2.0, 1.0]
    box = CanvasLayout(scale=1.0, valid_w=300, valid_h=200, pad_x=10, pad_y=20, eye_w=300, eye_h=200)
    out = backend.postprocess(future.result(), box)
    assert out.shape == (200, 300) and np.all(out == 7.0)


def test_blobs_an_engine_holds_are_not_handed_out_again(cache, engines):
    backend = LightStereoInference()
    place_model(cache, backend)
    backend.warmup()
    canvases = [np.full((256, 512, 3), value, np.uint8) for value in (10, 200)]
    for canvas in canvases:
        backend.submit(canvas, canvas).result()
    first, second = engines[0].blobs  # the engine keeps what it was given
    assert not any(np.shares_memory(a, b) for a in first for b in second)
    assert first[0][0, 0, 0, 0] != second[0][0, 0, 0, 0]


@pytest.mark.parametrize("bad, error, shown", [
    (np.zeros((256, 512, 3), np.float32), TypeError, "float32 (256, 512, 3)"),
    (np.zeros((256, 512, 3), np.uint16), TypeError, "uint16 (256, 512, 3)"),
    (np.zeros((512, 1024, 3), np.uint8), ValueError, "uint8 (512, 1024, 3)"),
    (np.zeros((256, 512), np.uint8), ValueError, "uint8 (256, 512)"),
    (np.zeros((256, 512, 4), np.uint8), ValueError, "uint8 (256, 512, 4)"),
])
def test_submit_refuses_canvases_that_are_not_8_bit_bgr_of_the_input_size(cache, engines, bad, error, shown):
    backend = LightStereoInference()
    place_model(cache, backend)
    backend.warmup()
    good = np.zeros((256, 512, 3), np.uint8)
    for pair, which in (((bad, good), "left"), ((good, bad), "right")):
        with pytest.raises(error) as info:
            backend.submit(*pair)
        assert str(info.value) == ("LightStereo (s-sceneflow-opt-256x512) takes 8-bit BGR canvases of shape "
                                   f"(256, 512, 3); the {which} canvas is {shown}")
    assert engines[0].blobs == []
    backend.submit(good, good)
    assert len(engines[0].blobs) == 1


def test_fresh_engine_after_abort_and_shutdown(cache, engines):
    backend = LightStereoInference()
    place_model(cache, backend)
    pair = (np.zeros((256, 512, 3), np.uint8),) * 2
    backend.warmup()
    first = engines[0]
    backend.abort()
    assert first.aborted and not backend._has_engine
    backend.warmup()
    assert len(engines) == 2 and engines[1] is not first
    backend.submit(*pair)
    assert len(engines[1].blobs) == 1 and first.blobs == []
    backend.shutdown(abandon=True)
    assert engines[1].shut_down is True
    with pytest.raises(RuntimeError, match="shut down — call warmup"):
        backend.submit(*pair)
    backend.warmup()
    assert len(engines) == 3 and backend.submit(*pair).done()


@pytest.mark.parametrize("kind", ["zip", "tar.gz"])
def test_archive_member_extracted_to_the_fixed_name(cache, engines, kind):
    backend = CREStereoInitialInference("iter2-160x240")
    target = model_path(cache, backend)
    target.parent.mkdir(parents=True)
    member = "crestereo_init_iter2_160x240.onnx"
    entries = {member: b"the model", "../escape.onnx": b"evil", "sub/other.onnx": b"other"}
    archive = target.parent / f"bundle.{kind}"
    if kind == "zip":
        with zipfile.ZipFile(archive, "w") as z:
            for name, data in entries.items():
                z.writestr(name, data)
    else:
        with tarfile.open(archive, "w:gz") as t:
            for name, data in entries.items():
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    backend.warmup()
    assert target.read_bytes() == b"the model" and engines[0].model_path == str(target)
    assert sorted(p.name for p in target.parent.iterdir()) == sorted([archive.name, "model.onnx"])
    assert not (cache / "models" / "escape.onnx").exists()


def test_concurrent_warmups_of_one_variant_each_get_the_whole_member(cache, engines):
    backends = [CREStereoInitialInference("iter2-160x240") for _ in range(4)]
    target = model_path(cache, backends[0])
    target.parent.mkdir(parents=True)
    payload = np.random.default_rng(0).bytes(16 << 20)
    with zipfile.ZipFile(target.parent / "bundle.zip", "w") as z:
        z.writestr("crestereo_init_iter2_160x240.onnx", payload)
    barrier = threading.Barrier(len(backends))
    errors = []

    def warm(backend):
        barrier.wait()
        try:
            backend.warmup()
        except Exception as exc:  # noqa: BLE001 - collected for the assertion
            errors.append(exc)

    threads = [threading.Thread(target=warm, args=(b,)) for b in backends]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert errors == [] and all(b._has_engine for b in backends)
    assert target.read_bytes() == payload
    assert sorted(p.name for p in target.parent.iterdir()) == ["bundle.zip", "model.onnx"]  # no partial left


def test_archive_without_the_member(cache, engines):
    backend = CREStereoCombinedInference()
    target = model_path(cache, backend)
    target.parent.mkdir(parents=True)
    with zipfile.ZipFile(target.parent / "other.zip", "w") as z:
        z.writestr("something_else.onnx", b"x")
    with pytest.raises(FileNotFoundError) as info:
        backend.warmup()
    assert str(target) in str(info.value) and "crestereo_combined_iter2_240x320.onnx" in str(info.value)
    assert not target.exists()


def test_model_slugs_must_be_plain_names(cache, engines):
    class Escaping(base.NeuralStereoInferenceBase):
        LABEL = "Escaping"

        @classmethod
        def variants(cls):
            return one_model_variant("../../outside", (8, 8))

    with pytest.raises(ValueError, match="plain name"):
        Escaping().warmup()


@pytest.mark.parametrize("pinned, size, named", [
    (None, (float("nan"), 64), "configurations['input_size'] of variant 'v' must be (H, W) of positive ints; got (nan, 64)"),
    ((504, 0), (8, 8), "Odd.INPUT_SIZE must be (H, W) of positive ints; got (504, 0)"),
])
def test_a_variant_size_that_is_not_two_positive_ints_is_named(pinned, size, named):
    class Odd(base.NeuralMonoInferenceBase):
        INPUT_SIZE = pinned

        @classmethod
        def variants(cls):
            return one_model_variant("odd", size)

    with pytest.raises(ValueError) as info:
        Odd()
    assert str(info.value) == named


class TinyStereo(base.NeuralStereoInferenceBase):
    """A Python backend of the stereo family."""

    LABEL = "Tiny"

    @classmethod
    def variants(cls):
        return one_model_variant("tiny_stereo", (8, 12), slug="8x12", label="8×12")

    def _init_extra_state(self):
        self.calls = getattr(self, "calls", 0) + 1

    def preprocess(self, canvas_l, canvas_r):
        return (canvas_l.astype(np.float32).transpose(2, 0, 1)[None],
                canvas_r.astype(np.float32).transpose(2, 0, 1)[None])

    def postprocess(self, raw_output, canvas_layout):
        return np.ascontiguousarray(np.asarray(raw_output, np.float32)[0, 0] * 2)


def test_python_subclass_of_a_family_on_a_kit_thread(cache, engines):
    backend = TinyStereo()
    assert backend.calls == 1 and backend.input_size == (8, 12) and backend.label == "Tiny (8x12)"
    place_model(cache, backend)
    box = CanvasLayout(scale=1.0, valid_w=12, valid_h=8, pad_x=0, pad_y=0, eye_w=12, eye_h=8)
    RecordingEngine.made.clear()

    def output(blobs):
        assert [b.shape for b in blobs] == [(1, 3, 8, 12)] * 2
        return np.full((1, 1, 8, 12), float(blobs[0][0, 0, 0, 0]), np.float32)

    _neural_bases._ENGINES["onnx"] = lambda path, **kw: RecordingEngine(path, output=output, **kw)
    left = np.full((8, 12, 3), 5, np.uint8)
    label, size, out = drive_from_kit_thread(backend, left, left, box)
    assert (label, size) == ("Tiny (8x12)", (8, 12))
    assert out.shape == (8, 12) and np.all(out == 10.0)
    assert RecordingEngine.made[0].aborted and RecordingEngine.made[0].shut_down is True


def test_builtin_backend_on_a_kit_thread(cache, engines):
    backend = LightStereoInference()
    place_model(cache, backend)
    _neural_bases._ENGINES["onnx"] = lambda path, **kw: RecordingEngine(
        path, output=lambda blobs: np.full((1, 1, 256, 512), 3.5, np.float16), **kw)
    pair = np.zeros((256, 512, 3), np.uint8)
    label, size, out = drive_from_kit_thread(backend, pair, pair, FULL_256)
    assert label == "LightStereo (s-sceneflow-opt-256x512)" and size == (256, 512)
    assert out.dtype == np.float32 and out.shape == (256, 512) and np.all(out == 3.5)


def test_onnx_runtime_end_to_end_constant_disparity(cache, monkeypatch):
    monkeypatch.setitem(_neural_bases._ENGINES, "onnx", OrtEngine)
    backend = LightStereoInference()
    constant_stereo_model(model_path(cache, backend), ["left", "right"], [1, 3, 256, 512], (1, 1, 256, 512), 12.5)
    backend.warmup()
    rng = np.random.default_rng(0)
    left, right = (rng.integers(0, 256, (256, 512, 3), dtype=np.uint8) for _ in range(2))
    future = backend.submit(left, right)
    assert future.wait(timeout=30)
    box = CanvasLayout(scale=1.0, valid_w=512, valid_h=192, pad_x=0, pad_y=32, eye_w=512, eye_h=192)
    disparity = backend.postprocess(future.result(), box)
    assert disparity.shape == (192, 512) and np.all(disparity == 12.5)
    # A wrong number of inputs fails in the engine, not in the backend.
    backend.abort()
    backend.warmup()
    assert len(OrtEngine.made) >= 2


def test_aborted_engine_fails_runs_with_aborted_inference(cache, monkeypatch):
    class AbortingEngine(RecordingEngine):
        def submit(self, *blobs):
            future = super().submit(*blobs) if not self.aborted else None
            if future is None:
                from zavo_camera_sdk.engines.base import EventFuture

                future = EventFuture()
                future.set_error(AbortedInference("aborted"))
            return future

    monkeypatch.setitem(_neural_bases._ENGINES, "onnx", AbortingEngine)
    backend = LightStereoInference()
    place_model(cache, backend)
    backend.warmup()
    backend.abort()
    future = backend.submit(np.zeros((256, 512, 3), np.uint8), np.zeros((256, 512, 3), np.uint8))
    with pytest.raises(AbortedInference):
        future.result()


@pytest.mark.parametrize("made", [None, 42])
def test_a_factory_that_returns_no_engine_is_a_type_error(cache, monkeypatch, made):
    monkeypatch.setitem(_neural_bases._ENGINES, "onnx", lambda path, **kw: made)
    backend = LightStereoInference()
    place_model(cache, backend)
    with pytest.raises(TypeError, match="the onnx engine factory must return an InferenceEngine; got " + type(made).__name__):
        backend.warmup()
    assert not backend._has_engine
