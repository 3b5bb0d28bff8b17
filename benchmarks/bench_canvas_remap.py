"""canvas_remap of a 1280x360 side-by-side pair against a bare cv::remap of the same tables.

Run with the package importable (PYTHONPATH=build/<name>/stage). Builds a tiny baseline module
from canvas_remap_baseline.cpp into a temporary folder, then times both, interleaved, in one run.
"""
import os
import pathlib
import sys
import tempfile
import time

import numpy as np
from _bench import build_baseline, report

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from fixtures.calibration_dicts import fisheye_calibration_dict, pinhole_calibration_dict  # noqa: E402
from zavo_camera_sdk.calibration import Calibration  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
CALLS = int(os.environ.get("BENCH_CALLS", "300"))


def time_calls(fn):
    start = time.perf_counter()
    for _ in range(CALLS):
        fn()
    return (time.perf_counter() - start) / CALLS


def bench(baseline, name, calibration_dict, canvas):
    cal = Calibration.from_dict(calibration_dict)
    cal.compute_canvas_remap(*canvas)
    rng = np.random.default_rng(1)
    frame = rng.integers(0, 256, (360, 1280, 3), dtype=np.uint8)
    left, right = frame[:, :640], frame[:, 640:]
    m1l, m2l, m1r, m2r = cal._canvas_maps
    out_l = np.empty((canvas[1], canvas[0], 3), np.uint8)
    out_r = np.empty_like(out_l)
    baseline.remap_pair(left, right, m1l, m2l, m1r, m2r, out_l, out_r)
    ours_l, ours_r = cal.canvas_remap(left, right)
    assert np.array_equal(ours_l, out_l) and np.array_equal(ours_r, out_r), "outputs differ"
    sdk, bare = [], []
    for _ in range(ROUNDS):
        sdk.append(time_calls(lambda: cal.canvas_remap(left, right)))
        bare.append(time_calls(lambda: baseline.remap_pair(left, right, m1l, m2l, m1r, m2r, out_l, out_r)))
    s, b = float(np.median(sdk)), float(np.median(bare))
    print(f"{name:28s} canvas {canvas[0]}x{canvas[1]}: canvas_remap {s * 1e6:8.1f} us, "
          f"bare cv::remap {b * 1e6:8.1f} us, ratio {s / b:.3f}")
    report(f"canvas_remap {name}, {canvas[0]}x{canvas[1]} canvas (time per pair)", round(s * 1e6, 1),
           round(b * 1e6, 1), round(s / b, 3), "<= 1.1", "us")
    return s / b


def main():
    with tempfile.TemporaryDirectory() as folder:
        baseline = build_baseline(folder, "canvas_remap_baseline", ("opencv4",), python_module=True)
        ratios = [
            bench(baseline, "pinhole letterbox", pinhole_calibration_dict(), (512, 256)),
            bench(baseline, "pinhole letterbox", pinhole_calibration_dict(), (640, 360)),
            bench(baseline, "fisheye ERP", fisheye_calibration_dict(), (512, 256)),
        ]
    print(f"worst ratio {max(ratios):.3f} (target <= 1.1)")


if __name__ == "__main__":
    main()
