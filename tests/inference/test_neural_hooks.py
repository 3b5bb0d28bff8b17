"""Preprocessing and output checks of the neural backends: blob values against NumPy, output shapes,
dtypes, crops and messages, the Metric3D focal rescale."""
import numpy as np
import pytest

from zavo_camera_sdk.calibration.base import CanvasLayout
from zavo_camera_sdk.inference.inferences import lightstereo
from zavo_camera_sdk.inference.inferences import metric3d_v2_vit_small as m3d
from zavo_camera_sdk.inference.inferences.crestereo_combined import CREStereoCombinedInference
from zavo_camera_sdk.inference.inferences.crestereo_initial import CREStereoInitialInference
from zavo_camera_sdk.inference.inferences.lightstereo import LightStereoInference
from zavo_camera_sdk.inference.inferences.metric3d_v2_vit_small import Metric3DV2VitSmallInference


def layout(pad_x, pad_y, valid_w, valid_h):
    return CanvasLayout(scale=1.0, valid_w=valid_w, valid_h=valid_h, pad_x=pad_x, pad_y=pad_y, eye_w=valid_w,
                        eye_h=valid_h)


def numpy_blob(canvas, mean, scale):
    rgb = canvas[..., ::-1].astype(np.float32)
    out = (rgb - np.float32(mean[:3])) * np.float32(scale[:3])
    return out.transpose(2, 0, 1)[None].astype(np.float32)


def canvas(h, w, seed=0):
    return np.random.default_rng(seed).integers(0, 256, size=(h, w, 3), dtype=np.uint8)


def test_lightstereo_blob_constants_and_values():
    assert lightstereo._BLOB_MEAN == (123.675, 116.28, 103.53, 0.0)
    assert lightstereo._BLOB_SCALE == (0.017124753831663668, 0.01750700280112045, 0.017429193899782137, 0.0)
    assert lightstereo._BLOB_SCALE[:3] == tuple(1 / (255 * s) for s in (0.229, 0.224, 0.225))
    backend = LightStereoInference()
    params = backend._blob_params
    assert (params.size, params.swapRB, params.mean, params.scalefactor) == (
        (0, 0), True, lightstereo._BLOB_MEAN, lightstereo._BLOB_SCALE)
    left, right = canvas(256, 512, 1), canvas(256, 512, 2)
    blobs = backend.preprocess(left, right)
    assert type(blobs) is tuple and len(blobs) == 2
    for blob, image in zip(blobs, (left, right)):
        assert blob.dtype == np.float32 and blob.shape == (1, 3, 256, 512) and blob.flags.c_contiguous
        np.testing.assert_allclose(blob, numpy_blob(image, lightstereo._BLOB_MEAN, lightstereo._BLOB_SCALE),
                                   rtol=1e-6, atol=1e-5)
    # The ImageNet normalisation, white and black pixels.
    white_black = np.zeros((2, 4, 3), np.uint8)
    white_black[0] = 255
    blob = backend.preprocess(white_black, white_black)[0]
    np.testing.assert_allclose(blob[0, :, 0, 0], [2.2489, 2.4286, 2.64], atol=1e-4)
    np.testing.assert_allclose(blob[0, :, 1, 0], [-2.1179, -2.0357, -1.8044], atol=1e-4)


def test_blobs_do_not_alias_the_canvas():
    left, right = canvas(8, 12), canvas(8, 12, 3)
    blob = CREStereoInitialInference("iter2-160x240").preprocess(left, right)[0]
    before = blob.copy()
    left[:] = 0
    np.testing.assert_array_equal(blob, before)


def test_crestereo_initial_blobs_are_raw_rgb():
    backend = CREStereoInitialInference("iter2-160x240")
    params = backend._blob_params
    assert (params.scalefactor, params.size, params.mean, params.swapRB) == (
        (1.0, 1.0, 1.0, 0.0), (0, 0), (0.0, 0.0, 0.0, 0.0), True)
    left, right = canvas(160, 240, 4), canvas(160, 240, 5)
    L, R = backend.preprocess(left, right)
    np.testing.assert_array_equal(L, left[..., ::-1].transpose(2, 0, 1)[None].astype(np.float32))
    np.testing.assert_array_equal(R, right[..., ::-1].transpose(2, 0, 1)[None].astype(np.float32))


def test_crestereo_combined_blobs_half_and_full():
    backend = CREStereoCombinedInference("iter5-360x640")
    assert backend._params_half is None and backend._half_canvas is None
    assert backend._params_full.size == (0, 0)
    left, right = canvas(360, 640, 6), canvas(360, 640, 7)
    blobs = backend.preprocess(left, right)
    assert [b.shape for b in blobs] == [(1, 3, 180, 320), (1, 3, 180, 320), (1, 3, 360, 640), (1, 3, 360, 640)]
    assert backend._half_canvas == (360, 640) and backend._params_half.size == (320, 180)
    np.testing.assert_array_equal(blobs[2], left[..., ::-1].transpose(2, 0, 1)[None].astype(np.float32))
    # An exact 2:1 bilinear reduction averages each 2x2 block (8-bit, rounded).
    quads = left.astype(np.int32).reshape(180, 2, 320, 2, 3).sum(axis=(1, 3))
    want = ((quads + 2) // 4)[..., ::-1].transpose(2, 0, 1)[None].astype(np.float32)
    np.testing.assert_allclose(blobs[0], want, atol=1.0)
    # Another canvas size rebuilds the half-size parameters; odd sizes floor.
    assert [b.shape for b in backend.preprocess(canvas(240, 320), canvas(240, 320))][:2] == [(1, 3, 120, 160)] * 2
    assert backend._half_canvas == (240, 320)
    assert [b.shape for b in backend.preprocess(canvas(361, 641), canvas(361, 641))][:2] == [(1, 3, 180, 320)] * 2


def test_metric3d_blob_is_left_only_raw_rgb():
    assert m3d._BLOB_MEAN == (0.0, 0.0, 0.0, 0.0) and m3d._BLOB_SCALE == (1.0, 1.0, 1.0, 0.0)
    backend = Metric3DV2VitSmallInference()
    image = np.zeros((504, 504, 3), np.uint8)
    image[0, 0] = 255
    image[0, 1] = (10, 20, 30)
    blobs = backend.preprocess(image, None)
    assert len(blobs) == 1 and blobs[0].shape == (1, 3, 504, 504) and blobs[0].dtype == np.float32
    assert list(blobs[0][0, :, 0, 0]) == [255.0] * 3 and list(blobs[0][0, :, 0, 1]) == [30.0, 20.0, 10.0]


@pytest.mark.parametrize("backend", [LightStereoInference(), CREStereoInitialInference(),
                                     CREStereoCombinedInference()], ids=lambda b: b.SLUG)
def test_stereo_backends_need_a_right_canvas(backend):
    with pytest.raises(RuntimeError, match="needs a right canvas"):
        backend.preprocess(canvas(16, 16), None)


FULL = layout(0, 0, 512, 256)
LIGHTSTEREO_ERRORS = [
    ((1, 2, 256, 512), "model output shape (1, 2, 256, 512) does not yield a 2D map after squeeze (got (2, 256, 512))"),
    ((1, 1, 1, 512), "model output shape (1, 1, 1, 512) does not yield a 2D map after squeeze (got (512,))"),
    ((1, 1, 1, 1), "model output shape (1, 1, 1, 1) does not yield a 2D map after squeeze (got ())"),
]


@pytest.mark.parametrize("shape,message", LIGHTSTEREO_ERRORS)
def test_lightstereo_output_shape_errors(shape, message):
    with pytest.raises(RuntimeError) as info:
        LightStereoInference().postprocess(np.zeros(shape, np.float32), FULL)
    assert str(info.value) == message


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, ">f4"])  # ">f4": not in native byte order
def test_lightstereo_crop_and_dtype(dtype):
    raw = (np.arange(256 * 512, dtype=np.float64).reshape(1, 1, 256, 512) % 1000 - 500).astype(dtype)
    out = LightStereoInference().postprocess(raw, layout(0, 32, 512, 192))
    assert out.shape == (192, 512) and out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, raw[0, 0, 32:224].astype(np.float32))
    # A region past the map's edge is clipped; columns make a strided crop that is copied.
    out = LightStereoInference().postprocess(raw, layout(500, 250, 100, 100))
    assert out.shape == (6, 12) and out.flags.c_contiguous
    np.testing.assert_array_equal(out, raw[0, 0, 250:, 500:].astype(np.float32))


@pytest.mark.parametrize("cls", [CREStereoInitialInference, CREStereoCombinedInference], ids=lambda c: c.SLUG)
@pytest.mark.parametrize("shape", [(1, 1, 240, 320), (2, 240, 320), (2, 2, 240, 320)])
def test_crestereo_output_shape_errors(cls, shape):
    with pytest.raises(RuntimeError) as info:
        cls().postprocess(np.zeros(shape, np.float32), layout(0, 0, 320, 240))
    assert str(info.value) == f"{cls.SLUG} expects raw output shape (1, 2, H, W); got {shape}"


@pytest.mark.parametrize("cls, variant", [(CREStereoInitialInference, "iter10-240x320"),
                                          (CREStereoCombinedInference, "iter2-240x320")])
def test_crestereo_channel_zero(cls, variant):
    backend = cls(variant)
    raw = np.random.default_rng(1).normal(0, 20, size=(1, 2, 240, 320)).astype(np.float16)
    out = backend.postprocess(raw, layout(0, 0, 320, 240))
    assert out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_array_equal(out, raw[0, 0].astype(np.float32))
    assert (out < 0).any()  # negative disparities pass unchanged
    out = backend.postprocess(raw.astype(np.float32), layout(3, 200, 330, 60))
    np.testing.assert_array_equal(out, raw[0, 0, 200:, 3:].astype(np.float32))


@pytest.mark.parametrize("backend, shape, got", [
    (LightStereoInference(), (1, 1, 512, 1024), "512x1024"),  # twice the size: no silent top-left crop
    (LightStereoInference(), (256, 511), "256x511"),
    (CREStereoInitialInference("iter10-240x320"), (1, 2, 120, 160), "120x160"),
    (CREStereoCombinedInference("iter2-240x320"), (1, 2, 320, 240), "320x240"),
    (Metric3DV2VitSmallInference(), (1, 252, 252), "252x252"),
], ids=lambda v: getattr(v, "SLUG", None))
def test_outputs_not_of_the_canvas_size_are_refused(backend, shape, got):
    h, w = backend.input_size
    with pytest.raises(RuntimeError) as info:
        backend.postprocess(np.zeros(shape, np.float32), layout(0, 0, w, h))
    message = str(info.value)
    assert str(shape) in message and f"gives a {got} map; expected {h}x{w}" in message
    assert backend._variant_slug in message


def test_metric3d_focal_rescale_and_crop():
    raw = np.random.default_rng(2).uniform(0.5, 10, size=(1, 504, 504)).astype(np.float32)
    box = layout(0, 63, 504, 378)
    backend = Metric3DV2VitSmallInference()
    assert backend._actual_focal_px is None and backend._canonical_focal_px == 1000.0
    out = backend.postprocess(raw, box)
    assert out.shape == (378, 504) and out.dtype == np.float32
    np.testing.assert_array_equal(out, raw[0, 63:441])
    for (fx, fy), factor in [((500.0, 500.0), 0.5), ((400.0, 900.0), 0.6), ((1000.0, 1000.0), 1.0)]:
        backend.set_intrinsics(fx=fx, fy=fy, cx=252.0, cy=252.0)
        np.testing.assert_array_equal(backend.postprocess(raw, box), raw[0, 63:441] * np.float32(factor))
    backend.set_intrinsics(500.0, 500.0, 0.0, 999.0)  # cx, cy play no part
    np.testing.assert_array_equal(backend.postprocess(raw, box), raw[0, 63:441] * np.float32(0.5))
    backend.set_intrinsics(fx=1e200, fy=1e200, cx=0.0, cy=0.0)  # fx * fy leaves the range of a float
    assert backend._actual_focal_px == 1e200
    backend.set_intrinsics(fx=500.0, fy=500.0, cx=0.0, cy=0.0)
    assert np.array_equal(raw, raw)  # the model output itself is never scaled in place


@pytest.mark.parametrize("fx, fy, name, shown", [
    (0.0, 500.0, "fx", "0.0"), (-500.0, 500.0, "fx", "-500.0"), (-500.0, -500.0, "fx", "-500.0"),
    (500.0, float("nan"), "fy", "nan"), (float("inf"), 500.0, "fx", "inf"), (500.0, -0.0, "fy", "-0.0"),
])
def test_metric3d_refuses_focal_lengths_that_are_not_positive_and_finite(fx, fy, name, shown):
    backend = Metric3DV2VitSmallInference()
    backend.set_intrinsics(fx=400.0, fy=900.0, cx=0.0, cy=0.0)
    with pytest.raises(ValueError) as info:
        backend.set_intrinsics(fx=fx, fy=fy, cx=252.0, cy=252.0)
    assert f"{name} takes a focal length in pixels, a finite number above 0; got {shown}" in str(info.value)
    assert backend._actual_focal_px == 600.0  # unchanged by the refused call


def test_metric3d_output_shape_error_and_affine():
    with pytest.raises(RuntimeError) as info:
        Metric3DV2VitSmallInference().postprocess(np.zeros((1, 3, 504, 504), np.float32), layout(0, 0, 504, 504))
    assert str(info.value) == ("metric3d-v2-vit-small expects a 2D depth map after squeeze; got shape "
                               "(1, 3, 504, 504) → (3, 504, 504)")
    backend = Metric3DV2VitSmallInference()
    depth = np.full((4, 5), 2.0, np.float32)
    assert backend._apply_depth_affine(depth) is depth
    backend._depth_scale, backend._depth_shift = 2.0, 0.5
    np.testing.assert_array_equal(backend._apply_depth_affine(depth), np.full((4, 5), 4.5, np.float32))
    out = backend.postprocess(np.ones((1, 504, 504), np.float16), layout(0, 0, 504, 504))
    assert out.dtype == np.float32 and np.all(out == 2.5)
