"""Forward lens models in NumPy, written from the published formulas, to render synthetic eyes."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from synthetic_scene import rodrigues  # noqa: E402


def camera_matrix(intr):
    return intr["f"], intr["f"] * intr["ar"], intr["cx"], intr["cy"]


def coefficients(cam):
    params = cam["model"]["ptr_wrapper"]["data"]["parameters"]
    return {name: rec["val"] for name, rec in params.items()}


def project_pinhole(points, cam):
    """Rational radial-tangential projection of camera-frame points (N x 3) to pixels (N x 2)."""
    fx, fy, cx, cy = camera_matrix(cam["intrinsics"])
    k = coefficients(cam)
    x = points[:, 0] / points[:, 2]
    y = points[:, 1] / points[:, 2]
    r2 = x * x + y * y
    radial = (1 + k["k1"] * r2 + k["k2"] * r2**2 + k["k3"] * r2**3) / (
        1 + k["k4"] * r2 + k["k5"] * r2**2 + k["k6"] * r2**3)
    xd = x * radial + 2 * k["p1"] * x * y + k["p2"] * (r2 + 2 * x * x)
    yd = y * radial + k["p1"] * (r2 + 2 * y * y) + 2 * k["p2"] * x * y
    return np.stack([fx * xd + cx, fy * yd + cy], axis=1)


def project_fisheye(points, cam):
    """Equidistant Kannala-Brandt projection of camera-frame points (N x 3) to pixels (N x 2)."""
    fx, fy, cx, cy = camera_matrix(cam["intrinsics"])
    k = coefficients(cam)
    r = np.hypot(points[:, 0], points[:, 1])
    theta = np.arctan2(r, points[:, 2])
    t2 = theta * theta
    theta_d = theta * (1 + k["k1"] * t2 + k["k2"] * t2**2 + k["k3"] * t2**3 + k["k4"] * t2**4)
    scale = np.where(r > 0, theta_d / np.maximum(r, 1e-12), 1.0)
    return np.stack([fx * scale * points[:, 0] + cx, fy * scale * points[:, 1] + cy], axis=1)


def to_right_camera(points_left, calib_dict):
    """Left-camera points into the right camera's frame; the dict holds x_left = R x_right + T."""
    ext = calib_dict["extrinsics"]
    R = rodrigues(ext["rotation"])
    T = np.asarray(ext["translation"], dtype=np.float64)
    return (points_left - T) @ R  # R^T (x - T) for row vectors


def render_dot(size, uv, sigma=1.4):
    """An 8-bit BGR image (height x width x 3) with one Gaussian dot at pixel (u, v)."""
    w, h = size
    yy, xx = np.mgrid[0:h, 0:w]
    blob = np.exp(-((xx - uv[0]) ** 2 + (yy - uv[1]) ** 2) / (2 * sigma * sigma))
    img = np.clip(np.rint(255 * blob), 0, 255).astype(np.uint8)
    return np.repeat(img[:, :, None], 3, axis=2)


def dot_centre(image):
    """Intensity-weighted centre (u, v) of the one dot in an image."""
    g = image[:, :, 0].astype(np.float64)
    g = np.where(g > 0.1 * g.max(), g, 0.0)
    yy, xx = np.mgrid[0:g.shape[0], 0:g.shape[1]]
    total = g.sum()
    return float((xx * g).sum() / total), float((yy * g).sum() / total)
