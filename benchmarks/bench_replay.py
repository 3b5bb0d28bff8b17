"""Replay throughput and pacing.

1. Every-frame `grab` + `decode_to_bgr` of MkvSource over a 2560x720 MJPEG recording, against a bare C++ loop
   that demuxes the same file with libav and decodes each packet with cv::imdecode (built here with the system
   compiler). Prints frames per second of both and their ratio (target >= 0.9).
2. Realtime replay of a 30 fps recording: p95 deviation of fan-out delivery from the recorded schedule
   (target <= 5 ms).

Run: PYTHONPATH=build/<name>/stage python3 benchmarks/bench_replay.py [--frames N] [--rounds R]
"""
import argparse
import pathlib
import subprocess
import tempfile
import time

from zavo_camera_sdk.sources import MkvSource
from _bench import build_baseline, recording, report


def run_baseline(exe, path):
    frames, seconds = subprocess.run([str(exe), str(path)], check=True, capture_output=True,
                                     text=True).stdout.split()
    return int(frames), float(seconds)


def run_source(path):
    start = time.perf_counter()
    src = MkvSource(path, "every_frame", build_frame_index=False)
    src.open()
    frames = 0
    while (raw := src.grab()) is not None:
        if src.decode_to_bgr(raw) is not None:
            frames += 1
    src.close()
    return frames, time.perf_counter() - start


def realtime_deviation(path, seconds):
    src = MkvSource(path, "realtime")
    arrivals = []
    src.add_fanout(lambda raw: arrivals.append((raw.pts_us, time.monotonic())))
    src.open()
    deadline = time.monotonic() + seconds + 5
    while not src.is_paused and time.monotonic() < deadline:
        time.sleep(0.05)
    src.close()
    t0, p0 = arrivals[0][1], arrivals[0][0]
    deviations = sorted(abs((t - t0) - (p - p0) / 1e6) * 1000 for p, t in arrivals)
    p95 = deviations[int(0.95 * (len(deviations) - 1))]
    return len(arrivals), p95, deviations[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--realtime-seconds", type=float, default=5.0)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        rec = work / "bench_2560x720.mkv"
        recording(rec, args.frames, 2560, 720, pix_fmt="yuvj422p")
        exe = build_baseline(work, "bench_replay_baseline", ("libavformat", "libavcodec", "libavutil", "opencv4"))
        base_best = src_best = None
        for _ in range(args.rounds):  # interleaved, best of each
            frames_b, secs_b = run_baseline(exe, rec)
            frames_s, secs_s = run_source(rec)
            assert frames_b == frames_s == args.frames, (frames_b, frames_s)
            base_best = min(base_best or secs_b, secs_b)
            src_best = min(src_best or secs_s, secs_s)
        fps_b, fps_s = args.frames / base_best, args.frames / src_best
        print(f"every-frame 2560x720 MJPEG, {args.frames} frames, best of {args.rounds}:")
        print(f"  bare libav + cv::imdecode : {fps_b:8.1f} fps")
        print(f"  MkvSource grab + decode   : {fps_s:8.1f} fps")
        print(f"  ratio                     : {fps_s / fps_b:8.3f}  (target >= 0.9)")
        report("every-frame replay grab+decode, 2560x720 MJPEG", round(fps_s, 1), round(fps_b, 1),
               round(fps_s / fps_b, 3), ">= 0.9", "fps")

        rt = work / "bench_realtime.mkv"
        recording(rt, int(args.realtime_seconds * 30), 1280, 360, pix_fmt="yuvj422p")
        count, p95, worst = realtime_deviation(rt, args.realtime_seconds)
        print(f"realtime replay at 30 fps, {count} frames:")
        print(f"  delivery vs recorded schedule: p95 {p95:.2f} ms, max {worst:.2f} ms  (target p95 <= 5 ms)")
        report("realtime replay at 30 fps: p95 lateness vs schedule", round(p95, 2), None, None, "<= 5 ms", "ms")


if __name__ == "__main__":
    main()
