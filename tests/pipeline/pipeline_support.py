"""Drivers for pipeline tests: a Python frame source, Python depth backends whose futures complete now,
later, never or with an error, and a recording of a textured fronto-parallel plane."""
import threading
import time

import numpy as np

from fixtures.calibration_dicts import pinhole_calibration_dict
from zavo_camera_sdk._controls import FloatControl, IntControl
from zavo_camera_sdk.calibration import Calibration
from zavo_camera_sdk.engines.base import AbortedInference, EventFuture
from zavo_camera_sdk.inference import DepthInferenceBase
from zavo_camera_sdk.sources import FrameSource
from zavo_camera_sdk.sources.types import CameraInfo, RawFrame

EYE_W, EYE_H = 64, 48
CANVAS = (32, 64)  # (H, W)


def wait_until(predicate, timeout=10.0, step=0.01):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def textured_eyes(width=EYE_W, height=EYE_H, disparity=4, seed=1):
    """Left and right BGR eyes of a textured plane shifted by `disparity` pixels."""
    rng = np.random.default_rng(seed)
    texture = rng.integers(0, 256, size=(height, width + disparity), dtype=np.uint8)
    left = texture[:, :width]                       # column x of the left eye is column x - d of the right
    right = texture[:, disparity:disparity + width]
    return (np.ascontiguousarray(np.repeat(left[:, :, None], 3, axis=2)),
            np.ascontiguousarray(np.repeat(right[:, :, None], 3, axis=2)))


class FakeSource(FrameSource):
    """A frame source in Python. `frames` frames (None: endless), each decoded to the same side-by-side
    image; a frame whose sequence is in `decode_fail` decodes to None. `hold` (an Event) stops delivery
    while set. `fail_open` makes that many first open() calls raise OSError."""

    def __init__(self, frames=None, *, mono=False, live=False, fail_open=0, decode_fail=(), calibration=None,
                 width=EYE_W, height=EYE_H, pause_after=None):
        self.frames = frames
        self.live = live
        self.fail_open = fail_open
        self.decode_fail = set(decode_fail)
        self.calibration = calibration if calibration is not None else Calibration.from_dict(pinhole_calibration_dict())
        self.hold = threading.Event()
        self.paused = False
        self.pause_after = pause_after
        self.sent = 0
        self.opens = 0
        self.closes = 0
        self.is_open = False
        self.grab_thread_names = set()
        left, right = textured_eyes(width, height)
        self.image = left if mono else np.ascontiguousarray(np.hstack([left, right]))
        self.width = self.image.shape[1]
        self.height = height
        if mono:
            self.is_mono = True

    def open(self):
        self.opens += 1
        if self.fail_open > 0:
            self.fail_open -= 1
            raise OSError(16, "device busy")
        self.is_open = True
        return CameraInfo(os_id="fake", camera_name="fake", camera_serial="F-1", width=self.width,
                          height=self.height, fps=30.0, is_live=self.live, clock_domain="linux_monotonic", sku=None)

    def close(self):
        self.closes += 1
        self.is_open = False

    def grab(self, timeout=1.0):
        self.grab_thread_names.add(threading.current_thread().name)
        exhausted = self.frames is not None and self.sent >= self.frames
        if not self.is_open or self.hold.is_set() or self.paused or exhausted:
            time.sleep(min(timeout, 0.01))
            return None
        self.sent += 1
        if self.pause_after is not None and self.sent >= self.pause_after:
            self.paused = True
        return RawFrame(payload=b"%d" % self.sent, pts_us=1000 * self.sent, sequence=self.sent,
                        source_frame_idx=self.sent - 1)

    def decode_to_bgr(self, raw):
        if raw.sequence in self.decode_fail:
            return None
        return self.image

    @property
    def is_paused(self):
        return self.paused

    @property
    def is_live(self):
        return self.live

    @property
    def mode_slug(self):
        return None

    @property
    def t0_monotonic_ns(self):
        return 1_000_000

    @property
    def active_calibration(self):
        return self.calibration


class FakeBackend(DepthInferenceBase):
    """A depth backend in Python. mode: "now" (futures complete inside submit), "manual" (the test
    completes them with finish()), "never", or "error" (every future fails with RuntimeError("boom")).
    The raw output of the n-th submit is n; postprocess turns it into a constant disparity map."""

    gain = FloatControl(default=1.0, label="Gain", min=0.0, max=4.0, step=0.5)
    speed = IntControl(default=2, label="Speed", min=1, max=8)

    def __init__(self, mode="now", *, size=CANVAS, disparity=8.0, warmup_error=None, warmup_gate=None):
        super().__init__()
        self.mode = mode
        self.size = size
        self.disparity = disparity
        self.warmup_error = warmup_error
        self.warmup_gate = warmup_gate
        self.futures = []
        self.submits = 0
        self.calls = []
        self.intrinsics = None

    @property
    def input_size(self):
        return self.size

    def warmup(self):
        self.calls.append("warmup")
        if self.warmup_gate is not None:
            self.warmup_gate.wait(10)
        if self.warmup_error is not None:
            raise self.warmup_error

    def set_intrinsics(self, *, fx, fy, cx, cy):
        self.intrinsics = (fx, fy, cx, cy)

    def submit(self, canvas_l, canvas_r):
        self.submits += 1
        future = EventFuture()
        if self.mode == "now":
            future.set_result(self.submits)
        elif self.mode == "error":
            future.set_error(RuntimeError("boom"))
        self.futures.append(future)
        return future

    def finish(self, index=None, error=None):
        """Completes the oldest pending future (or the one at `index`)."""
        pending = [f for f in self.futures if not f.done()]
        future = pending[0] if index is None else self.futures[index]
        n = self.futures.index(future) + 1
        if error is not None:
            future.set_error(error)
        else:
            future.set_result(n)

    def postprocess(self, raw_output, canvas_layout):
        return np.full((canvas_layout.valid_h, canvas_layout.valid_w), self.disparity, np.float32)

    def abort(self):
        self.calls.append("abort")
        for future in self.futures:
            if not future.done():
                future.set_error(AbortedInference("aborted"))

    def shutdown(self, abandon=False):
        self.calls.append("shutdown")


def drain(pipeline, count, timeout=10.0):
    """Takes `count` packets (fails the test when they do not come)."""
    packets = []
    deadline = time.monotonic() + timeout
    while len(packets) < count:
        left = deadline - time.monotonic()
        assert left > 0, f"only {len(packets)} of {count} packets arrived"
        packet = pipeline.get(timeout=min(left, 0.5))
        if packet is not None:
            packets.append(packet)
    return packets


# A rig without distortion or rotation: a fronto-parallel plane at depth F * B / d.
PLANE_EYE = (320, 240)
PLANE_F = 300.0
PLANE_BASELINE_M = 0.06


def ideal_calibration_dict(eye=PLANE_EYE, f=PLANE_F, baseline=PLANE_BASELINE_M):
    zero = {"k1": 0.0, "k2": 0.0, "k3": 0.0, "k4": 0.0, "k5": 0.0, "k6": 0.0, "p1": 0.0, "p2": 0.0}

    def camera():
        return {"intrinsics": {"f": f, "ar": 1.0, "cx": eye[0] / 2, "cy": eye[1] / 2},
                "model": {"ptr_wrapper": {"data": {"parameters": {k: {"val": v, "state": 0} for k, v in zero.items()}}}}}

    return {"polymorphic_name": "LENSMODEL_OPENCV8", "image_size": list(eye), "cameras": [camera(), camera()],
            "extrinsics": {"rotation": [0.0, 0.0, 0.0], "translation": [baseline, 0.0, 0.0]},
            "rectify_alpha": 0.0, "canvas_fit_mode": "letterbox"}


def _smooth_texture(height, width, seed):
    rng = np.random.default_rng(seed)
    noise = rng.integers(0, 256, size=(height, width)).astype(np.float32)
    padded = np.pad(noise, 1, mode="edge")
    return sum(padded[dy:dy + height, dx:dx + width] for dy in range(3) for dx in range(3)) / 9.0


def yuyv_of_gray(gray):
    """Packed YUYV of a grey image (neutral chroma)."""
    h, w = gray.shape
    out = np.empty((h, w * 2), np.uint8)
    out[:, 0::2] = np.clip(gray, 0, 255).astype(np.uint8)
    out[:, 1::2] = 128
    return out.tobytes()


def plane_recording(path, *, frames=6, disparity=16, seed=7):
    """Writes, with MkvRecorder, a YUYV side-by-side recording of a textured fronto-parallel plane seen by
    the ideal rig at `disparity` pixels; returns its true depth in metres."""
    from zavo_camera_sdk.pipeline.recorder import MkvRecorder

    eye_w, eye_h = PLANE_EYE
    texture = _smooth_texture(eye_h, eye_w + disparity, seed)
    left = texture[:, :eye_w]
    right = texture[:, disparity:disparity + eye_w]
    payload = yuyv_of_gray(np.hstack([left, right]))
    info = {"serial_number": "P-1", "sku": "", "model_name": "plane rig",
            "base_calibration": ideal_calibration_dict()}
    rec = MkvRecorder(path=str(path), width=2 * eye_w, height=eye_h, clock_domain="linux_monotonic",
                      camera_info_payload=info, t0_monotonic_ns_provider=lambda: 1,
                      camera_controls_provider=lambda: {}, capture_mode_slug=f"{eye_w}x{eye_h}@30/YUYV/stereo",
                      max_queue=1024, source_fourcc="YUYV")
    rec.start()
    for i in range(frames):
        rec.feed(RawFrame(payload=payload, pts_us=i * 33_333, sequence=i + 1))
    result = rec.stop()
    assert result.error is None, result.error
    return PLANE_F * PLANE_BASELINE_M / disparity


def jpeg_recording(path, *, frames, damaged=0):
    """Writes, with MkvRecorder, an MJPG side-by-side recording at the calibration size of FakeSource whose
    first `damaged` payloads are no JPEG; returns the path."""
    from recorder_support import jpeg, make_recorder

    info = {"serial_number": "J-1", "sku": "", "model_name": "jpeg rig", "base_calibration": pinhole_calibration_dict()}
    rec = make_recorder(path, width=2 * EYE_W, height=EYE_H, camera_info_payload=info,
                        capture_mode_slug=f"{EYE_W}x{EYE_H}@30/MJPG/stereo")
    rec.start()
    for i in range(frames):
        payload = b"\xff\xd8 not a jpeg" if i < damaged else jpeg(i, 2 * EYE_W, EYE_H)
        rec.feed(RawFrame(payload=payload, pts_us=i * 33_333, sequence=i + 1))
    result = rec.stop()
    assert result.error is None, result.error
    return path
