"""MKV recorder throughput against the ffmpeg tool remuxing the same JPEG frames, and a paced 60 fps run.

    PYTHONPATH=build/<name>/stage python3 benchmarks/bench_recorder.py [--frames 900] [--repeat 3]
"""
import argparse
import pathlib
import statistics
import subprocess
import tempfile
import time

from zavo_camera_sdk.sources.types import RawFrame
from _bench import new_recorder, report, testsrc_jpegs, write_recording

WIDTH, HEIGHT = 2560, 720


def recorder_fps(frames, path):
    """Feeds every frame as fast as feed() takes it (unbounded queue); frames/s until the file is closed."""
    return len(frames) / write_recording(path, frames, WIDTH, HEIGHT, fps=60)


def ffmpeg_fps(stream_path, count, out_path):
    started = time.perf_counter()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "mjpeg", "-framerate", "60", "-i", str(stream_path),
                    "-c", "copy", "-f", "matroska", str(out_path)], check=True)
    return count / (time.perf_counter() - started)


def paced_run(frames, path, fps, seconds):
    """Feeds at a steady rate with the default queue; returns the RecordingResult."""
    rec = new_recorder(path, WIDTH, HEIGHT, fps=fps)
    rec.start()
    period = 1.0 / fps
    total = int(fps * seconds)
    t0 = time.perf_counter()
    for i in range(total):
        target = t0 + i * period
        while (delay := target - time.perf_counter()) > 0:
            time.sleep(min(delay, 0.002))
        rec.feed(RawFrame(payload=frames[i % len(frames)], pts_us=int(i * period * 1e6), sequence=i + 1))
    return rec.stop(), total


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--frames", type=int, default=900)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--paced-seconds", type=float, default=5.0)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        frames = testsrc_jpegs(tmp, WIDTH, HEIGHT, args.frames, rate=60, quality=3)
        stream = tmp / "frames.mjpeg"
        stream.write_bytes(b"".join(frames))
        mean_kb = statistics.mean(len(f) for f in frames) / 1024
        print(f"{len(frames)} JPEG frames of {WIDTH}x{HEIGHT}, {mean_kb:.0f} kB on average")

        ours, theirs = [], []
        for i in range(args.repeat):  # interleaved, so both see the same machine state
            ours.append(recorder_fps(frames, tmp / f"rec{i}.mkv"))
            theirs.append(ffmpeg_fps(stream, len(frames), tmp / f"ff{i}.mkv"))
        rec_fps, ff_fps = statistics.median(ours), statistics.median(theirs)
        print(f"MkvRecorder       : {rec_fps:8.1f} frames/s  (runs: {', '.join(f'{v:.0f}' for v in ours)})")
        print(f"ffmpeg -c copy    : {ff_fps:8.1f} frames/s  (runs: {', '.join(f'{v:.0f}' for v in theirs)})")
        print(f"ratio             : {rec_fps / ff_fps:8.2f}  (target >= 0.80)")
        report(f"MkvRecorder vs ffmpeg -c copy, {WIDTH}x{HEIGHT} JPEG", round(rec_fps, 1), round(ff_fps, 1),
               round(rec_fps / ff_fps, 2), ">= 0.8", "frames/s")

        result, fed = paced_run(frames, tmp / "paced.mkv", 60.0, args.paced_seconds)
        print(f"paced 60 fps, default queue: fed {fed}, written {result.frames}, dropped {result.dropped}")


if __name__ == "__main__":
    main()
