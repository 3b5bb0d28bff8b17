"""Blob preparation: the one-pass conversion against a NumPy reference (the layouts the backends
use, both eyes, odd sizes and channel counts), and blob buffers handed out again only once nothing
holds them."""
import numpy as np
import pytest

from zavo_camera_sdk._testing import blob_from_image
from zavo_camera_sdk.inference.inferences import lightstereo
from zavo_camera_sdk.inference.inferences.crestereo_combined import CREStereoCombinedInference
from zavo_camera_sdk.inference.inferences.crestereo_initial import CREStereoInitialInference
from zavo_camera_sdk.inference.inferences.lightstereo import LightStereoInference
from zavo_camera_sdk.inference.inferences.metric3d_v2_vit_small import Metric3DV2VitSmallInference

RAW = ((1.0, 1.0, 1.0, 0.0), (0.0, 0.0, 0.0, 0.0))
IMAGENET = (lightstereo._BLOB_SCALE, lightstereo._BLOB_MEAN)


def reference(image, scale, mean, swap_rb):
    """(v - mean) * scale as the kit words it (v * a + b, a and b in float32), rounded once from
    float64; the channels in blob order, NCHW."""
    pixels = image.reshape(image.shape[0], image.shape[1], -1).astype(np.float64)
    channels = pixels.shape[2]
    if swap_rb and channels >= 3:
        pixels = pixels[..., [2, 1, 0, 3][:channels]]
    a = np.float32(scale[:channels]).astype(np.float64)
    b = (-np.float32(mean[:channels]).astype(np.float64) * a).astype(np.float32).astype(np.float64)
    return (pixels * a + b).astype(np.float32).transpose(2, 0, 1)[None]


def check(blob, image, scale, mean, swap_rb):
    want = reference(image, scale, mean, swap_rb)
    assert blob.dtype == np.float32 and blob.shape == want.shape
    if (scale, mean) == RAW:
        np.testing.assert_array_equal(blob, want)
    else:  # one rounding more than the reference at most
        np.testing.assert_allclose(blob, want, rtol=0, atol=1e-6)


def image(shape, seed=0, dtype=np.uint8):
    rng = np.random.default_rng(seed)
    if dtype == np.uint8:
        return rng.integers(0, 256, size=shape, dtype=np.uint8)
    return rng.uniform(-10, 300, size=shape).astype(dtype)


@pytest.mark.parametrize("shape,dtype,params,swap_rb", [
    ((256, 512, 3), np.uint8, IMAGENET, True),   # LightStereo
    ((160, 240, 3), np.uint8, RAW, True),        # CREStereo, Metric3D
    ((7, 37, 3), np.uint8, IMAGENET, False),     # a width that is no multiple of the vector step
    ((5, 19), np.uint8, IMAGENET, False),        # grey
    ((6, 21, 4), np.uint8, IMAGENET, True),      # BGRA: the fourth channel stays in place
    ((9, 33, 3), np.float32, IMAGENET, True),    # a float image
], ids=["lightstereo", "raw-rgb", "odd-width", "grey", "bgra", "float"])
def test_blob_matches_the_reference(shape, dtype, params, swap_rb):
    scale, mean = params
    picture = image(shape, dtype=dtype)
    check(blob_from_image(picture, scale, (0, 0), mean, swap_rb), picture, scale, mean, swap_rb)


@pytest.mark.parametrize("backend,size,params,blob_of_eye", [
    (LightStereoInference(), (256, 512), IMAGENET, {0: 0, 1: 1}),
    (CREStereoInitialInference("iter2-160x240"), (160, 240), RAW, {0: 0, 1: 1}),
    (CREStereoCombinedInference("iter2-240x320"), (240, 320), RAW, {0: 2, 1: 3}),  # the full-size blobs
    (Metric3DV2VitSmallInference(), (504, 504), RAW, {0: 0}),
], ids=lambda v: getattr(v, "SLUG", None))
def test_backend_blobs_match_the_reference(backend, size, params, blob_of_eye):
    eyes = [image((*size, 3), seed) for seed in (1, 2)]
    blobs = backend.preprocess(*eyes)
    for eye, index in blob_of_eye.items():
        check(blobs[index], eyes[eye], *params, swap_rb=True)


def test_a_held_blob_is_never_handed_out_again():
    backend = LightStereoInference()
    held = backend.preprocess(image((256, 512, 3), 1), image((256, 512, 3), 2))
    kept = [blob.copy() for blob in held]
    for seed in range(20):  # more buffers than a thread keeps
        fresh = backend.preprocess(image((256, 512, 3), seed), image((256, 512, 3), seed + 1))
        assert not any(np.shares_memory(new, old) for new in fresh for old in held)
    for blob, copy in zip(held, kept):
        np.testing.assert_array_equal(blob, copy)


def test_released_blobs_are_reused():
    backend = LightStereoInference()
    first = backend.preprocess(image((256, 512, 3), 1), image((256, 512, 3), 2))
    addresses = {blob.ctypes.data for blob in first}
    del first
    again = backend.preprocess(image((256, 512, 3), 3), image((256, 512, 3), 4))
    assert {blob.ctypes.data for blob in again} == addresses
