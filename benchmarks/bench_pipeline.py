"""DepthPipeline throughput over an every-frame replay.

1. The pipeline with "rectify-only" (rectified stream on) and with "sgbm" (depth stream on), against a bare
   C++ loop of the same library calls on one thread (libav demux, cv::imdecode, eye split, cv::remap with the
   kit's own canvas tables, then crop copies or grey conversion + StereoSGBM; built here with the system
   compiler). Targets: >= 0.9 ("rectify-only") and >= 0.95 ("sgbm") of the bare loop's frames/s.
2. The same "sgbm" pipeline while the consumer thread burns CPU in Python between get() calls: >= 0.9 of the
   idle-consumer rate (the worker never needs the GIL for a native source and backend).
3. 1, 2 and 4 "sgbm" pipelines in one process: aggregate frames/s and the scaling factor over one pipeline.
4. The "sgbm" pipeline (pipeline_depth 2: the worker decodes and rectifies the next frame while the backend's
   matcher thread matches) against StereoSGBM alone on pre-rectified grey canvases (target >= 0.95), and
   against the bare sequential loop of decode, remap and match (expected >= 1.2).

OpenCV runs one thread per call on both sides, so the figures compare the loops and not OpenCV's pool.
Run: PYTHONPATH=build/<name>/stage python3 benchmarks/bench_pipeline.py [--frames N]
"""
import argparse
import os
import pathlib
import subprocess
import tempfile
import threading
import time

from zavo_camera_sdk._testing import set_opencv_threads
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import MkvSource

from _bench import best, build_baseline, recording, report

EYE_W, EYE_H = 640, 360


def calibration_dict(eye_w=EYE_W, eye_h=EYE_H):
    zero = {k: {"val": 0.0, "state": 0} for k in ("k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2")}
    camera = {"intrinsics": {"f": 500.0, "ar": 1.0, "cx": eye_w / 2, "cy": eye_h / 2},
              "model": {"ptr_wrapper": {"data": {"parameters": zero}}}}
    return {"polymorphic_name": "LENSMODEL_OPENCV8", "image_size": [eye_w, eye_h], "cameras": [camera, camera],
            "extrinsics": {"rotation": [0.0, 0.0, 0.0], "translation": [0.06, 0.0, 0.0]},
            "rectify_alpha": 0.0, "canvas_fit_mode": "letterbox"}


def burn(seconds):
    end = time.perf_counter() + seconds
    x = 0
    while time.perf_counter() < end:
        x += 1
    return x


def run_pipelines(path, inference, frames, count=1, busy_s=0.0, **kwargs):
    """Runs `count` pipelines at once, each until its worker has processed `frames` frames; returns the
    aggregate frames/s and the last pipeline (stopped)."""
    pipelines = [DepthPipeline(MkvSource(str(path), "every_frame"), inference=inference, **kwargs)
                 for _ in range(count)]
    done = []

    def consume(p):
        while p._frame_number < frames:
            if p.get(timeout=0.05) is not None and busy_s:
                burn(busy_s)
        done.append(time.perf_counter())

    threads = [threading.Thread(target=consume, args=(p,)) for p in pipelines]
    start = time.perf_counter()
    for p in pipelines:
        p.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = max(done) - start
    for p in pipelines:
        p.stop()
    return count * frames / elapsed, pipelines[-1]


def baseline(exe, path, mode, pipeline, tables_dir):
    cal = pipeline.active_calibration
    names = ("m1l", "m2l", "m1r", "m2r")
    for name, table in zip(names, cal._canvas_maps):
        table.tofile(tables_dir / name)
    layout = cal.canvas_layout
    h, w = pipeline._inference.input_size
    args = [str(exe), str(path), mode, str(tables_dir), str(w), str(h), str(layout.pad_x), str(layout.pad_y),
            str(layout.valid_w), str(layout.valid_h)]
    if mode in ("sgbm", "matcher"):
        m = pipeline._inference._matcher
        args += [str(v) for v in (m.getMinDisparity(), m.getNumDisparities(), m.getBlockSize(), m.getP1(), m.getP2(),
                                  m.getDisp12MaxDiff(), m.getPreFilterCap(), m.getUniquenessRatio(),
                                  m.getSpeckleWindowSize(), m.getSpeckleRange(), m.getMode())]
    frames, seconds = subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()
    return int(frames) / float(seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=150)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    set_opencv_threads(1)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        path = tmp / "bench.mkv"
        recording(path, args.frames, 2 * EYE_W, EYE_H, camera_info={"base_calibration": calibration_dict()})
        exe = build_baseline(tmp, "bench_pipeline_baseline", ("libavformat", "libavcodec", "libavutil", "opencv4"))
        n = args.frames
        print(f"{n} MJPEG frames of {2 * EYE_W}x{EYE_H}; best of {args.rounds} rounds; OpenCV on one thread; "
              f"{os.cpu_count()} cores")

        for slug, variant, mode, target, kwargs in (
                ("rectify-only", "360x640", "rectify", 0.9, {"enable_rectified": True, "enable_depth": False}),
                ("sgbm", "256x512", "sgbm", 0.95, {})):
            last = {}

            def kit():
                fps, last["p"] = run_pipelines(path, (slug, variant), n, **kwargs)
                return fps

            kit_fps = best(kit, args.rounds)
            bare_fps = best(lambda: baseline(exe, path, mode, last["p"], tmp), args.rounds)
            ratio = kit_fps / bare_fps
            print(f"{slug:<13} pipeline {kit_fps:7.1f} fps   bare loop {bare_fps:7.1f} fps   ratio {ratio:.3f} "
                  f"(target >= {target})")
            report(f"pipeline {slug} vs bare loop", round(kit_fps, 1), round(bare_fps, 1), round(ratio, 3),
                   f">= {target}", "frames/s")

        last = {}

        def overlapped():
            fps, last["p"] = run_pipelines(path, ("sgbm", "256x512"), n, pipeline_depth=2)
            return fps

        kit_fps = best(overlapped, args.rounds)
        matcher_fps = best(lambda: baseline(exe, path, "matcher", last["p"], tmp), args.rounds)
        loop_fps = best(lambda: baseline(exe, path, "sgbm", last["p"], tmp), args.rounds)
        print(f"sgbm overlap   pipeline {kit_fps:7.1f} fps   matcher alone {matcher_fps:7.1f} fps   ratio "
              f"{kit_fps / matcher_fps:.3f} (target >= 0.95)   vs sequential loop {loop_fps:7.1f} fps   ratio "
              f"{kit_fps / loop_fps:.2f} (expected >= 1.2)")
        report(f"pipeline sgbm vs SGBM alone ({os.cpu_count()} cores)", round(kit_fps, 1), round(matcher_fps, 1),
               round(kit_fps / matcher_fps, 3), ">= 0.95", "frames/s")
        report(f"pipeline sgbm vs sequential loop ({os.cpu_count()} cores)", round(kit_fps, 1), round(loop_fps, 1),
               round(kit_fps / loop_fps, 2), ">= 1.2", "frames/s")

        idle = best(lambda: run_pipelines(path, ("sgbm", "256x512"), n)[0], args.rounds)
        busy = best(lambda: run_pipelines(path, ("sgbm", "256x512"), n, busy_s=0.005)[0], args.rounds)
        print(f"busy consumer  {busy:7.1f} fps   idle consumer {idle:7.1f} fps   ratio {busy / idle:.3f} "
              f"(target >= 0.9)")
        report("pipeline sgbm, consumer burning CPU vs idle", round(busy, 1), round(idle, 1), round(busy / idle, 3),
               ">= 0.9", "frames/s")

        rates = {k: best(lambda: run_pipelines(path, ("sgbm", "256x512"), n, count=k)[0], args.rounds)
                 for k in (1, 2, 4)}
        for k, fps in rates.items():
            print(f"{k} pipeline(s)  aggregate {fps:7.1f} fps   scaling {fps / rates[1]:.2f}x")
        report("4 sgbm pipelines vs 1 (aggregate)", round(rates[4], 1), round(rates[1], 1),
               round(rates[4] / rates[1], 2), "grows with cores", "frames/s")
        report("2 sgbm pipelines vs 1 (aggregate)", round(rates[2], 1), round(rates[1], 1),
               round(rates[2] / rates[1], 2), "grows with cores", "frames/s")


if __name__ == "__main__":
    main()
