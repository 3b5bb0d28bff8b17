"""Resident memory of four "sgbm" pipelines in one process over a long run, recording on and off.

Four DepthPipelines (sgbm --variant, 360x640 by default) over looping replays of one recording with
eyes of --eye (1280x720 by default), --replay every_frame (each as fast as it goes, the worker
feeding its recording) or realtime (at the recorded 30 fps, as four cameras would feed them), every stream on, each with a consumer thread taking every packet; every `--record-period`
seconds all four start recording to files of their own, and stop again after half the period (the
files are removed after each stop). Samples the process's resident set (VmRSS) every few seconds
and reports it after the first 2 minutes and at the end (medians over 30 s); target: less than 40 MB of growth after
the first 2 minutes (the baseline is the process's own RSS at 2 minutes). With --malloc-stats,
glibc's per-arena figures go to stderr at 2 minutes and at the end.

    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_memory_pipelines.py [--minutes M]
"""
import argparse
import ctypes
import os
import pathlib
import statistics
import tempfile
import threading
import time

from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import MkvSource

from _bench import recording, report
from bench_pipeline import calibration_dict

PIPELINES = 4
SETTLE_S = 120
SAMPLE_S = 5
WINDOW_S = 30
TARGET_MB = 40


def rss_mb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def window_median(samples, end_s):
    """The median RSS of the samples of the WINDOW_S seconds up to end_s: RSS swings by a few MB
    from sample to sample as buffers come and go."""
    return statistics.median(rss for t, rss in samples if end_s - WINDOW_S <= t <= end_s)


def malloc_stats(when):
    print(f"--- malloc_stats {when} ---", flush=True)
    ctypes.CDLL(None).malloc_stats()


def consume(pipeline, stop, counts, index):
    while not stop.is_set():
        if pipeline.get(timeout=0.1) is not None:
            counts[index] += 1


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the run (at least 2.5)")
    parser.add_argument("--record-period", type=float, default=30.0,
                        help="seconds from one recording start to the next; each recording lasts half of it")
    parser.add_argument("--eye", default="1280x720", help="width x height of each eye of the recording")
    parser.add_argument("--variant", default="360x640", help="the sgbm variant (canvas size)")
    parser.add_argument("--replay", choices=("every_frame", "realtime"), default="every_frame")
    parser.add_argument("--malloc-stats", action="store_true", help="glibc's arena figures at 2 minutes and at the end")
    args = parser.parse_args()
    duration = max(args.minutes * 60, SETTLE_S + 30)
    eye_w, eye_h = (int(v) for v in args.eye.split("x"))
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        path = tmp / "source.mkv"
        recording(path, 150, 2 * eye_w, eye_h, camera_info={"base_calibration": calibration_dict(eye_w, eye_h)})
        pipelines = [DepthPipeline(MkvSource(str(path), args.replay, loop=True), inference=("sgbm", args.variant),
                                   enable_raw=True, enable_rectified=True, enable_disparity=True, enable_depth=True,
                                   enable_cloud=True) for _ in range(PIPELINES)]
        stop = threading.Event()
        counts = [0] * PIPELINES
        for p in pipelines:
            p.start()
        consumers = [threading.Thread(target=consume, args=(p, stop, counts, i)) for i, p in enumerate(pipelines)]
        for t in consumers:
            t.start()

        started = time.monotonic()
        samples = []
        recorded = 0
        recording_on = False
        next_toggle = started + args.record_period / 2
        next_sample = started
        settled = None
        print(f"{PIPELINES} sgbm {args.variant} pipelines, {args.replay} looping replays of {2 * eye_w}x{eye_h} "
              f"(30 fps), every stream on; recording {args.record_period / 2:g} s of every {args.record_period:g} s; "
              f"{duration / 60:g} min; {os.cpu_count()} cores; MALLOC_ARENA_MAX="
              f"{os.environ.get('MALLOC_ARENA_MAX', 'unset')}", flush=True)
        while (now := time.monotonic()) < started + duration:
            if now >= next_toggle:
                for i, p in enumerate(pipelines):
                    if recording_on:
                        result = p.stop_recording()
                        assert result.error is None, result
                        pathlib.Path(result.path).unlink(missing_ok=True)
                    else:
                        p.start_recording(str(tmp / f"rec{i}_{recorded}.mkv"))
                recorded += not recording_on
                recording_on = not recording_on
                next_toggle += args.record_period / 2
            if now >= next_sample:
                samples.append((now - started, rss_mb()))
                if len(samples) % 6 == 1:
                    print(f"{now - started:7.0f} s  RSS {samples[-1][1]:7.1f} MB  packets {sum(counts)}", flush=True)
                if settled is None and now - started >= SETTLE_S:
                    settled = window_median(samples, samples[-1][0])
                    if args.malloc_stats:
                        malloc_stats("at 2 min")
                next_sample += SAMPLE_S
            time.sleep(0.2)
        final = window_median(samples, samples[-1][0])
        if args.malloc_stats:
            malloc_stats("at the end")
        stop.set()
        for t in consumers:
            t.join()
        for p in pipelines:
            if recording_on:
                p.stop_recording()
            p.stop()

    growth = final - settled
    hourly = growth / ((duration - SETTLE_S) / 3600)
    print(f"RSS after 2 min {settled:.1f} MB, at the end ({duration / 60:g} min) {final:.1f} MB: growth "
          f"{growth:+.1f} MB ({hourly:+.0f} MB/h); {sum(counts)} packets; {recorded} recordings per pipeline")
    report(f"{PIPELINES} sgbm {args.variant} pipelines ({args.replay}, {args.eye} eyes), recording on and off, "
           f"{duration / 60:g} min: RSS at the end vs after 2 min (ratio: growth in MB)", round(final, 1),
           round(settled, 1), round(growth, 1), f"< {TARGET_MB}", "MB")


if __name__ == "__main__":
    main()
