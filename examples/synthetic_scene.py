"""A synthetic stereo scene with known depths, rendered through a calibrated pinhole rig with lens
distortion and written as a kit recording (MJPG side by side, calibration in the file).

The scene, in the left camera's frame (X right, Y down, Z forward, metres):
- a textured wall, slanted about the vertical axis: Z = WALL_Z + WALL_SLOPE * X;
- a textured box whose front face stands fronto-parallel at Z = BOX_Z, sliding slowly sideways.
"""
import numpy as np

EYE_W, EYE_H = 640, 360
FPS = 15
FRAME_US = 1_000_000 // FPS
WALL_Z, WALL_SLOPE = 2.6, 0.25
BOX_Z = 1.3
BOX_X, BOX_Y = (-0.30, 0.10), (-0.22, 0.18)   # face extent at frame 0 (left-camera metres)
BOX_DRIFT_M = 0.004                            # sideways move per frame


def _camera(f, cx, cy, k):
    return {"intrinsics": {"f": f, "ar": 1.0, "cx": cx, "cy": cy},
            "model": {"ptr_wrapper": {"data": {"parameters": {n: {"val": v, "state": 0} for n, v in k.items()}}}}}


def rig_calibration():
    """Calibration dict of the rig: 10 cm baseline, mild barrel distortion, a slightly turned right eye."""
    left = {"k1": -0.06, "k2": 0.012, "k3": 0.0, "k4": 0.0, "k5": 0.0, "k6": 0.0, "p1": 0.0003, "p2": -0.0002}
    right = {"k1": -0.055, "k2": 0.010, "k3": 0.0, "k4": 0.0, "k5": 0.0, "k6": 0.0, "p1": -0.0002, "p2": 0.0004}
    return {
        "polymorphic_name": "LENSMODEL_OPENCV8",
        "image_size": [EYE_W, EYE_H],
        "cameras": [_camera(430.0, 321.0, 179.0, left), _camera(428.5, 318.5, 181.5, right)],
        "extrinsics": {"rotation": [0.0015, -0.002, 0.001], "translation": [0.10, 0.0005, -0.0005]},
        "rectify_alpha": 0.0,
        "canvas_fit_mode": "letterbox",
    }


def rodrigues(rvec):
    """The rotation matrix of a rotation vector (axis times angle in radians)."""
    rvec = np.asarray(rvec, dtype=np.float64)
    angle = np.linalg.norm(rvec)
    if angle == 0:
        return np.eye(3)
    k = rvec / angle
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(angle) * kx + (1 - np.cos(angle)) * kx @ kx


def _pixel_rays(cam):
    """Unit-free rays (x, y, 1) of every pixel of one eye: the distortion inverted by fixed-point iteration."""
    intr = cam["intrinsics"]
    k = {n: p["val"] for n, p in cam["model"]["ptr_wrapper"]["data"]["parameters"].items()}
    v, u = np.mgrid[0:EYE_H, 0:EYE_W].astype(np.float64)
    xd = (u - intr["cx"]) / intr["f"]
    yd = (v - intr["cy"]) / (intr["f"] * intr["ar"])
    x, y = xd.copy(), yd.copy()
    for _ in range(20):
        r2 = x * x + y * y
        radial = 1 + k["k1"] * r2 + k["k2"] * r2 ** 2 + k["k3"] * r2 ** 3
        dx = 2 * k["p1"] * x * y + k["p2"] * (r2 + 2 * x * x)
        dy = k["p1"] * (r2 + 2 * y * y) + 2 * k["p2"] * x * y
        x = (xd - dx) / radial
        y = (yd - dy) / radial
    return np.stack([x, y, np.ones_like(x)], axis=-1)


def _texture(px, py, seed):
    """Value noise over the surface coordinates (metres) at three scales: strong, unambiguous texture."""
    out = np.zeros_like(px)
    for scale, weight in ((0.025, 0.5), (0.07, 0.3), (0.2, 0.2)):
        gx, gy = px / scale, py / scale
        ix, iy = np.floor(gx).astype(np.int64), np.floor(gy).astype(np.int64)
        fx, fy = gx - ix, gy - iy

        def h(a, b):
            n = (a * 374761393 + b * 668265263 + seed * 2147483647) & 0xFFFFFFFF
            n = ((n ^ (n >> 13)) * 1274126177) & 0xFFFFFFFF
            return (n & 0xFFFF) / 65535.0

        top = h(ix, iy) * (1 - fx) + h(ix + 1, iy) * fx
        bottom = h(ix, iy + 1) * (1 - fx) + h(ix + 1, iy + 1) * fx
        out += weight * (top * (1 - fy) + bottom * fy)
    return out


def box_extent(frame_index):
    drift = BOX_DRIFT_M * frame_index
    return (BOX_X[0] + drift, BOX_X[1] + drift), BOX_Y


def render_eye(origin, rays, frame_index):
    """BGR image (uint8) of the scene seen along `rays` (in the left frame) from `origin`."""
    ox, oy, oz = origin
    dx, dy, dz = rays[..., 0], rays[..., 1], rays[..., 2]
    t_wall = (WALL_Z + WALL_SLOPE * ox - oz) / (dz - WALL_SLOPE * dx)
    wx, wy = ox + t_wall * dx, oy + t_wall * dy
    wall = _texture(wx, wy, 11)
    t_box = (BOX_Z - oz) / dz
    bx, by = ox + t_box * dx, oy + t_box * dy
    (x0, x1), (y0, y1) = box_extent(frame_index)
    on_box = (bx >= x0) & (bx <= x1) & (by >= y0) & (by <= y1)
    box = _texture(bx - x0, by, 29)
    gray = np.where(on_box, box, wall)
    tint = np.where(on_box[..., None], np.array([0.55, 0.8, 1.0]), np.array([1.0, 0.85, 0.7]))
    bgr = 30 + 210 * gray[..., None] * tint
    return np.clip(bgr, 0, 255).astype(np.uint8)


def bgr_to_yuyv(bgr):
    """Packed YUYV 4:2:2 bytes of a BGR image (BT.601, full range)."""
    b, g, r = (bgr[..., i].astype(np.float32) for i in range(3))
    y = 0.299 * r + 0.587 * g + 0.114 * b
    u = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b
    v = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b
    u2 = (u[:, 0::2] + u[:, 1::2]) / 2
    v2 = (v[:, 0::2] + v[:, 1::2]) / 2
    out = np.empty((bgr.shape[0], bgr.shape[1] * 2), np.uint8)
    out[:, 0::4] = np.clip(y[:, 0::2] + 0.5, 0, 255)
    out[:, 1::4] = np.clip(u2 + 0.5, 0, 255)
    out[:, 2::4] = np.clip(y[:, 1::2] + 0.5, 0, 255)
    out[:, 3::4] = np.clip(v2 + 0.5, 0, 255)
    return out.tobytes()


def true_depth(ray_x, ray_y, frame_index):
    """Forward depth (metres) of the scene along left-frame ray directions (x/z, y/z)."""
    (x0, x1), (y0, y1) = box_extent(frame_index)
    bx, by = BOX_Z * ray_x, BOX_Z * ray_y
    on_box = (bx >= x0) & (bx <= x1) & (by >= y0) & (by <= y1)
    wall = WALL_Z / (1 - WALL_SLOPE * ray_x)
    return np.where(on_box, BOX_Z, wall), on_box


def write_recording(path, frames=30, progress=None):
    """Renders `frames` side-by-side stereo frames and records them with the kit's MkvRecorder as MJPG."""
    from zavo_camera_sdk.pipeline import MkvRecorder
    from zavo_camera_sdk.sources import RawFrame

    cal = rig_calibration()
    left_rays = _pixel_rays(cal["cameras"][0])
    rot = rodrigues(cal["extrinsics"]["rotation"])
    right_rays = _pixel_rays(cal["cameras"][1]) @ rot.T      # right-frame rays into the left frame
    right_origin = np.asarray(cal["extrinsics"]["translation"], dtype=np.float64)
    info = {"serial_number": "DEMO-0001", "sku": "SYNTHETIC-RIG", "model_name": "Synthetic stereo rig",
            "base_calibration": cal}
    rec = MkvRecorder(path=str(path), width=2 * EYE_W, height=EYE_H, clock_domain="linux_monotonic",
                      camera_info_payload=info, t0_monotonic_ns_provider=lambda: 0,
                      camera_controls_provider=lambda: {}, capture_mode_slug=f"{EYE_W}x{EYE_H}@{FPS}/MJPG/stereo",
                      camera_name="synthetic-rig", camera_serial="DEMO-0001", fps_target=float(FPS),
                      max_queue=max(frames, 8), source_fourcc="YUYV", jpeg_quality=95)
    rec.start()
    for i in range(frames):
        frame = np.concatenate([render_eye((0.0, 0.0, 0.0), left_rays, i),
                                render_eye(right_origin, right_rays, i)], axis=1)
        rec.feed(RawFrame(payload=bgr_to_yuyv(frame), pts_us=i * FRAME_US, sequence=i + 1))
        if progress:
            progress(i + 1, frames)
    result = rec.stop()
    if result.error is not None:
        raise RuntimeError(f"recording failed: {result.error}")
    return result
