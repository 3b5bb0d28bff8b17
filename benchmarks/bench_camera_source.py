"""Live camera source throughput and grab latency, over lavfi inputs standing in for a camera.

1. CameraSource over `testsrc2` 2560x720 yuyv422 at an unpaced rate: frames per second and CPU seconds per
   frame, against a bare C++ libav read loop of the same input (built here with the system compiler), in
   alternating rounds (best of each side). Prints both and the fps ratio (target >= 0.95).
2. grab latency over a paced 30 fps input: time from the pump's hand-over of a packet (its fan-out call, right
   after the read) to grab's return, p50 and p95.

Run: PYTHONPATH=build/<name>/stage python3 benchmarks/bench_camera_source.py [--frames N]
"""
import argparse
import logging
import statistics
import subprocess
import tempfile
import time
from unittest import mock

from zavo_camera_sdk.cameras import CaptureMode, ZavoCameraInfo, spec_by_sku
from zavo_camera_sdk.platform.base import PlatformBackend

from _bench import build_baseline, report
SKU = "STEREO-CAMERA-TIRSO-REGULAR-LENSES-V12"
SIZE = "2560x720"
UNPACED = f"testsrc2=size={SIZE}:rate=1000,format=yuyv422"
PACED = f"testsrc2=size={SIZE}:rate=30,format=yuyv422,realtime"


class LavfiBackend(PlatformBackend):
    clock_domain = "linux_monotonic"

    def __init__(self, url):
        super().__init__()
        self.url = url

    def av_open_args(self, os_id, mode):
        return self.url, "lavfi", {}

    def open_controls(self, os_id, serial=None):
        raise OSError(19, "No such device")


def make_source(url):
    from zavo_camera_sdk.sources.camera_source import CameraSource

    info = ZavoCameraInfo(os_id="lavfi", serial="BENCH", sku=SKU, model_name="bench", spec=spec_by_sku(SKU),
                          base_calibration=None)
    with mock.patch("zavo_camera_sdk.platform.current_backend", lambda: LavfiBackend(url)):
        return CameraSource(info, CaptureMode(2560, 720, 30, "YUYV", stereo=True))


def run_source(frames):
    source = make_source(UNPACED)
    start, cpu_start = time.perf_counter(), time.process_time()
    source.open()
    pumped = 0
    while pumped < frames:
        time.sleep(0.005)
        pumped += source.get_pump_stats()[0]
    wall, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    source.close()
    return pumped, wall, cpu


def grab_latency(samples):
    source = make_source(PACED)
    handed = {}
    source.add_fanout(lambda raw: handed.__setitem__(raw.sequence, time.perf_counter_ns()))
    source.open()
    latencies = []
    while len(latencies) < samples:
        raw = source.grab(timeout=2.0)
        now = time.perf_counter_ns()
        if raw is not None and raw.sequence in handed:
            latencies.append((now - handed[raw.sequence]) / 1e6)
    source.close()
    latencies.sort()
    return statistics.median(latencies), latencies[int(0.95 * (len(latencies) - 1))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=600)
    parser.add_argument("--latency-samples", type=int, default=150)
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds; the best of each side counts")
    args = parser.parse_args()
    logging.getLogger("zavo_camera_sdk").setLevel(logging.ERROR)
    best_base, best_kit = None, None
    with tempfile.TemporaryDirectory() as tmp:
        exe = build_baseline(tmp, "bench_camera_source_baseline",
                             ("libavdevice", "libavformat", "libavcodec", "libavutil"))
        for _ in range(args.rounds):  # alternate, so load from other processes hits both sides alike
            out = subprocess.run([str(exe), "lavfi", UNPACED, str(args.frames)], check=True, capture_output=True,
                                 text=True).stdout.split()
            base = int(out[0]), float(out[1]), float(out[2])
            kit = run_source(args.frames)
            if best_base is None or base[0] / base[1] > best_base[0] / best_base[1]:
                best_base = base
            if best_kit is None or kit[0] / kit[1] > best_kit[0] / best_kit[1]:
                best_kit = kit
    (base_frames, base_wall, base_cpu), (frames, wall, cpu) = best_base, best_kit
    base_fps, fps = base_frames / base_wall, frames / wall
    print(f"bare libav read loop: {base_fps:8.1f} fps, {1000 * base_cpu / base_frames:6.2f} ms CPU/frame")
    print(f"CameraSource pump:    {fps:8.1f} fps, {1000 * cpu / frames:6.2f} ms CPU/frame")
    print(f"fps ratio: {fps / base_fps:.3f} (target >= 0.95)")
    report("live camera pump, lavfi 2560x720 YUYV unpaced", round(fps, 1), round(base_fps, 1),
           round(fps / base_fps, 3), ">= 0.95", "fps")
    report("live camera pump CPU per frame", round(1000 * cpu / frames, 3), round(1000 * base_cpu / base_frames, 3),
           round((cpu / frames) / (base_cpu / base_frames), 3), "report", "ms")
    p50, p95 = grab_latency(args.latency_samples)
    print(f"grab latency (hand-over to return, 30 fps paced input): p50 {p50:.3f} ms, p95 {p95:.3f} ms")
    report("live camera grab latency p50", round(p50, 3), None, None, "report", "ms")
    report("live camera grab latency p95", round(p95, 3), None, None, "report", "ms")


if __name__ == "__main__":
    main()
