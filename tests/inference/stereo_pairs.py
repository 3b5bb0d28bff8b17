"""Synthetic stereo canvases with a known disparity."""
import numpy as np


def _texture(height, width, seed):
    rng = np.random.default_rng(seed)
    noise = rng.integers(0, 256, size=(height, width)).astype(np.float32)
    # A light 3x3 blur keeps the texture matchable at block sizes from 3 to 9.
    padded = np.pad(noise, 1, mode="edge")
    blurred = sum(padded[dy:dy + height, dx:dx + width] for dy in range(3) for dx in range(3)) / 9.0
    return blurred


def _bgr(gray):
    return np.ascontiguousarray(np.repeat(np.clip(gray, 0, 255).astype(np.uint8)[:, :, None], 3, axis=2))


def shifted_pair(height, width, disparity, seed=3):
    """Left and right BGR canvases of a fronto-parallel plane at `disparity` pixels: a point at
    column x of the left canvas sits at column x - disparity of the right one."""
    texture = _texture(height, width + disparity, seed)
    return _bgr(texture[:, :width]), _bgr(texture[:, disparity:disparity + width])


def slanted_pair(height, width, d_top, d_bottom, seed=5):
    """A plane whose disparity runs linearly from `d_top` (first row) to `d_bottom` (last row),
    with sub-pixel values; returns the canvases and the true disparity per row."""
    margin = int(np.ceil(max(d_top, d_bottom))) + 2
    texture = _texture(height, width + margin, seed)
    rows = d_top + (d_bottom - d_top) * np.arange(height) / (height - 1)
    columns = np.arange(width, dtype=np.float64)
    right = np.empty((height, width), np.float32)
    for y in range(height):
        right[y] = np.interp(columns + rows[y], np.arange(width + margin), texture[y])
    return _bgr(texture[:, :width]), _bgr(right), rows.astype(np.float32)
