"""A calibration read on one thread (canvas remap, depth, point cloud) while another thread writes
controls and applies updates through the Python API: no crash, and every result is one whole state's."""
import threading
import time

import numpy as np
import pytest

from fixtures.calibration_dicts import fisheye_calibration_dict, pinhole_calibration_dict
from zavo_camera_sdk.calibration import Calibration

CANVAS = (256, 144)  # width, height
RUN_S = 1.5


def with_changes(make, translation_x=None, **controls):
    d = make()
    if translation_x is not None:
        d["extrinsics"]["translation"][0] = translation_x
    d.update(controls)
    return d


# Each case: the states the writer cycles through (as dicts) and, per step, the writes that lead
# from one state to the next (each followed by a canvas rebuild).
CASES = {
    "pinhole": (
        [with_changes(pinhole_calibration_dict),
         with_changes(pinhole_calibration_dict, rectify_alpha=1.0),
         with_changes(pinhole_calibration_dict, translation_x=0.08)],
        [lambda cal: cal.control_set("rectify_alpha", 1.0),
         lambda cal: cal.apply_update({"rectify_alpha": 0.0, "extrinsics": {"translation": [0.08, 0.0003, -0.0004]}}),
         lambda cal: (cal.apply_update({"extrinsics": {"translation": [0.06, 0.0003, -0.0004]}}),
                      cal.adapt_to_resolution(640, 360))],
    ),
    "fisheye": (
        [with_changes(fisheye_calibration_dict),
         with_changes(fisheye_calibration_dict, horizontal_fov_rad=2.5),
         with_changes(fisheye_calibration_dict, translation_x=0.09, horizontal_fov_rad=2.5)],
        [lambda cal: setattr(cal, "horizontal_fov_rad", 2.5),
         lambda cal: cal.apply_update({"extrinsics": {"translation": [0.09, 0.0002, 0.0001]}}),
         lambda cal: cal.apply_update({"horizontal_fov_rad": 3.141592653589793,
                                       "extrinsics": {"translation": [0.06, 0.0002, 0.0001]}})],
    ),
}


def read_all(cal, inputs):
    """Each output of one read, or None where the canvas was being rebuilt."""
    left, right, disparity, range_m = inputs
    out = []
    try:
        out.extend(c.copy() for c in cal.canvas_remap(left, right))
    except RuntimeError:
        out.extend([None, None])
    for fn, arg in ((cal.disparity_to_depth, disparity), (cal.depth_to_point_cloud, range_m)):
        try:
            out.append(fn(arg))
        except RuntimeError:
            out.append(None)
    return out


@pytest.mark.parametrize("case", sorted(CASES))
def test_reads_see_whole_states_while_another_thread_writes(case):
    states, steps = CASES[case]
    rng = np.random.default_rng(5)
    inputs = (rng.integers(0, 256, (360, 640, 3), dtype=np.uint8), rng.integers(0, 256, (360, 640, 3), dtype=np.uint8),
              rng.uniform(0, 40, CANVAS[::-1]).astype(np.float32), rng.uniform(0.5, 10, CANVAS[::-1]).astype(np.float32))
    expected = []
    for d in states:
        fresh = Calibration.from_dict(d)
        fresh.compute_canvas_remap(*CANVAS)
        expected.append(read_all(fresh, inputs))

    cal = Calibration.from_dict(states[0])
    cal.compute_canvas_remap(*CANVAS)
    stop, errors, writes = threading.Event(), [], [0]

    def writer():
        try:
            while not stop.is_set():
                steps[writes[0] % len(steps)](cal)
                cal.compute_canvas_remap(*CANVAS)
                writes[0] += 1
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    seen, mismatches, reads = set(), [], 0
    deadline = time.monotonic() + RUN_S
    while time.monotonic() < deadline and not errors:
        for i, got in enumerate(read_all(cal, inputs)):
            if got is None:
                continue
            match = [k for k, e in enumerate(expected) if np.array_equal(got, e[i])]
            if match:
                seen.update(match)
            else:
                mismatches.append((reads, i))
        reads += 1
    stop.set()
    thread.join(timeout=60)
    assert not thread.is_alive() and not errors, errors
    assert not mismatches, f"{len(mismatches)} outputs of {reads} reads match no state"
    assert writes[0] > 3 and len(seen) >= 2, (writes[0], reads, seen)
