"""Classical matchers through the SDK against the same OpenCV calls made directly in C++.

For every registered classical matcher at each variant's canvas, times `submit` + `postprocess` from Python
and the bare OpenCV calls (gray conversion, the backend's own matcher, fixed-point conversion and
crop) in C++, alternating frame by frame within one run so that both see the same machine load,
and prints frames per second (from the median frame time) and the ratio of the SDK's median time
per frame to the direct one. Run it on an otherwise idle machine.

    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_matchers.py [--frames N] [--opencv-threads T]
"""
import argparse
import statistics
import time

import numpy as np

from zavo_camera_sdk.calibration import CanvasLayout
from zavo_camera_sdk.inference import build_inference
from zavo_camera_sdk.inference.base import ClassicStereoInferenceBase
from zavo_camera_sdk.inference.registry import _REGISTRY
from zavo_camera_sdk._testing import bench_direct_opencv, set_opencv_threads
from _bench import report  # noqa: E402


def textured_pair(height, width, disparity, seed=11):
    rng = np.random.default_rng(seed)
    texture = rng.integers(0, 256, size=(height, width + disparity), dtype=np.uint8)
    left = np.ascontiguousarray(np.repeat(texture[:, :width, None], 3, axis=2))
    right = np.ascontiguousarray(np.repeat(texture[:, disparity:disparity + width, None], 3, axis=2))
    return left, right


def sdk_seconds_per_frame(backend, left, right, layout, frames):
    started = time.perf_counter()
    for _ in range(frames):
        future = backend.submit(left, right)
        future.wait()
        backend.postprocess(future.result(), layout)
    return (time.perf_counter() - started) / frames


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=40, help="timed frames per path and canvas")
    parser.add_argument("--opencv-threads", type=int, default=None,
                        help="OpenCV worker threads for both paths (default: OpenCV's own choice)")
    args = parser.parse_args()
    if args.opencv_threads is not None:
        set_opencv_threads(args.opencv_threads)

    print(f"{'backend':<10} {'canvas':<8} {'sdk fps':>9} {'direct fps':>11} {'ratio':>7}")
    for slug in [s for s, cls in _REGISTRY.items() if issubclass(cls, ClassicStereoInferenceBase)]:
        for variant in build_inference(slug, "256x512").variants():
            h, w = variant.configurations["input_size"]
            backend = build_inference(slug, variant.slug)
            left, right = textured_pair(h, w, 24)
            # A letterboxed layout, as a wide eye on a taller canvas would give.
            layout = CanvasLayout(scale=1.0, valid_w=w, valid_h=h - 32, pad_x=0, pad_y=16, eye_w=w, eye_h=h - 32)
            sdk_seconds_per_frame(backend, left, right, layout, 2)  # warm caches and OpenCV's buffers
            bench_direct_opencv(backend, left, right, layout, 2)
            sdk, direct = [], []
            for i in range(args.frames):
                # Alternate which path goes first, so neither always follows the other.
                if i % 2:
                    direct.append(bench_direct_opencv(backend, left, right, layout, 1))
                sdk.append(sdk_seconds_per_frame(backend, left, right, layout, 1))
                if not i % 2:
                    direct.append(bench_direct_opencv(backend, left, right, layout, 1))
            sdk_s, direct_s = statistics.median(sdk), statistics.median(direct)
            print(f"{slug:<10} {variant.slug:<8} {1 / sdk_s:9.1f} {1 / direct_s:11.1f} {sdk_s / direct_s:7.3f}")
            report(f"{slug} submit+postprocess, {variant.slug} canvas (time ratio)", round(1 / sdk_s, 1),
                   round(1 / direct_s, 1), round(sdk_s / direct_s, 3), "<= 1.05", "fps")


if __name__ == "__main__":
    main()
