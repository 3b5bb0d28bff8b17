"""Depth from a stereo recording, end to end, with the public API of zavo_camera_sdk.

    python3 examples/depth_from_recording.py                 # makes a synthetic recording first
    python3 examples/depth_from_recording.py RECORDING.mkv   # your own recording

Writes colour-mapped depth and disparity PNGs of chosen frames, a coloured point cloud (PLY) of one
frame and the pipeline's metrics (JSON) to the output folder; the kit's log lines go to demo.log there.
"""
import argparse
import contextlib
import json
import logging
import os
import pathlib
import struct
import sys
import time
import zlib

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))


class DemoError(Exception):
    """An error that ends the program with one line and status 2."""


def parse_args(argv):
    p = argparse.ArgumentParser(
        description="Replay a stereo recording through the depth pipeline and write depth images, "
                    "a point cloud and the pipeline's metrics.")
    p.add_argument("recording", nargs="?", help="MKV recording made by the kit (default: make a synthetic one)")
    p.add_argument("--out", default="demo-output", help="output folder (default: ./demo-output)")
    p.add_argument("--backend", default="sgbm", help="depth backend slug (default: sgbm)")
    p.add_argument("--variant", default="360x640",
                   help="backend variant (default: 360x640, the canvas height x width)")
    p.add_argument("--first", type=int, default=0, help="first frame to process (default: 0)")
    p.add_argument("--count", type=int, default=None, help="number of frames to process (default: all)")
    p.add_argument("--save-every", type=int, default=10, help="write PNGs of every N-th processed frame")
    p.add_argument("--synthetic-frames", type=int, default=30, help="length of the synthetic recording")
    args = p.parse_args(argv)
    if args.first < 0 or (args.count is not None and args.count < 1) or args.save_every < 1:
        p.error("--first must be >= 0, --count and --save-every >= 1")
    if args.synthetic_frames < 1:
        p.error("--synthetic-frames must be >= 1")
    return args


# --- image and point-cloud writers (no dependency beyond NumPy) -------------------------------------

def write_png(path, rgb):
    """Writes an 8-bit RGB image (H x W x 3) as PNG."""
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[row].tobytes() for row in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    pathlib.Path(path).write_bytes(png)


def colour_map(values, valid, lo, hi):
    """Maps values in [lo, hi] to a blue-cyan-yellow-red ramp (RGB uint8); invalid pixels are black."""
    t = np.clip((values - lo) / max(hi - lo, 1e-9), 0.0, 1.0)
    stops = np.array([[48, 18, 59], [40, 160, 240], [60, 230, 120], [250, 220, 40], [200, 30, 20]], np.float32)
    pos = t * (len(stops) - 1)
    i = np.minimum(pos.astype(np.int32), len(stops) - 2)
    f = (pos - i)[..., None]
    rgb = stops[i] * (1 - f) + stops[i + 1] * f
    rgb[~valid] = 0
    return rgb.astype(np.uint8)


def write_ply(path, points, colours):
    """Binary little-endian PLY of N points (float32 x, y, z) with RGB colours."""
    n = len(points)
    header = ("ply\nformat binary_little_endian 1.0\n"
              f"element vertex {n}\n"
              "property float x\nproperty float y\nproperty float z\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n").encode()
    rec = np.empty(n, dtype=[("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("r", "u1"), ("g", "u1"), ("b", "u1")])
    rec["x"], rec["y"], rec["z"] = points[:, 0], points[:, 1], points[:, 2]
    rec["r"], rec["g"], rec["b"] = colours[:, 0], colours[:, 1], colours[:, 2]
    with open(path, "wb") as f:
        f.write(header)
        f.write(rec.tobytes())


# --- the job -------------------------------------------------------------------------------------

def make_synthetic_recording(out_dir, frames):
    import synthetic_scene

    path = out_dir / "synthetic.mkv"
    print(f"making a synthetic recording: {path}")
    synthetic_scene.write_recording(
        path, frames, progress=lambda i, n: print(f"\r  rendered {i} of {n} frames", end="", flush=True))
    print()
    return path


@contextlib.contextmanager
def native_stderr_to(path):
    """Sends what native libraries print on the process's standard error to `path` meanwhile."""
    sys.stderr.flush()
    saved = os.dup(2)
    try:
        with open(path, "ab") as log:
            os.dup2(log.fileno(), 2)
            yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def open_pipeline(path, backend, variant, log_path):
    from zavo_camera_sdk.inference import build_inference
    from zavo_camera_sdk.sources import MkvSource

    if not path.is_file():
        raise DemoError(f"no such file: {path}")
    try:
        with native_stderr_to(log_path):
            source = MkvSource(str(path), replay_mode="every_frame")
            source.open()
            source.close()
    except Exception as exc:
        raise DemoError(f"{path} is not a readable recording — {type(exc).__name__}: {exc}") from None
    if source.active_calibration is None:
        raise DemoError(f"{path} holds no calibration — record it with the kit, which embeds one")
    try:
        inference = build_inference(backend, variant)
    except KeyError as exc:
        raise DemoError(str(exc.args[0]) if exc.args else f"unknown backend {backend!r}") from None
    from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
    pipeline = DepthPipeline(source, inference=inference, enable_rectified=True, enable_disparity=True,
                             enable_depth=True, enable_cloud=True, output_drop_policy="block", max_output_queue=4)
    return pipeline, source


def measure_synthetic(packet, calibration):
    """Median measured depth of the box and the wall against their true depths (synthetic scene only)."""
    import synthetic_scene

    cloud = packet.point_cloud
    depth = packet.depth
    valid = np.isfinite(depth) & (depth > 0)
    z = np.where(valid, cloud[..., 2], 1.0)
    rx, ry = cloud[..., 0] / z, cloud[..., 1] / z
    truth, on_box = synthetic_scene.true_depth(rx, ry, packet.source_frame_idx or 0)
    out = {}
    # Keep away from the box edges, where the matcher's window straddles two depths.
    box_core = on_box.copy()
    for shift in (8, -8):
        box_core &= np.roll(on_box, shift, axis=0) & np.roll(on_box, shift, axis=1)
    wall = ~on_box
    for shift in (12, -12):
        wall &= ~np.roll(on_box, shift, axis=1) & ~np.roll(on_box, shift, axis=0)
    for name, mask in (("box", box_core & valid), ("wall", wall & valid)):
        if mask.sum() < 50:
            continue
        measured = float(np.median(depth[mask]))
        true = float(np.median(truth[mask]))
        ratio = float(np.median(depth[mask] / truth[mask]))
        out[name] = {"measured_m": measured, "true_m": true, "error_pct": 100.0 * (ratio - 1.0),
                     "pixels": int(mask.sum())}
    return out


def metrics_dict(metrics):
    names = ("camera_fps", "inference_fps", "camera_drops", "output_drops", "camera_drops_per_s",
             "output_drops_per_s", "decode_p50_us", "rectify_p50_us", "inference_p50_us", "inference_p95_us",
             "postprocess_p50_us", "worker_loop_p50_us", "worker_loop_p95_us", "inference_in_flight")
    return {n: getattr(metrics, n) for n in names if hasattr(metrics, n)}


def run(args):
    out_dir = pathlib.Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    # The kit logs through the standard logging module; keep its lines in the output folder.
    logging.basicConfig(filename=out_dir / "demo.log", level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(name)s [%(threadName)s] %(message)s")
    synthetic = args.recording is None
    path = make_synthetic_recording(out_dir, args.synthetic_frames) if synthetic else pathlib.Path(args.recording)

    pipeline, source = open_pipeline(path, args.backend, args.variant, out_dir / "demo.log")
    try:
        pipeline.start()
    except Exception as exc:
        raise DemoError(f"could not start the pipeline on {path} — {type(exc).__name__}: {exc}") from None
    processed, saved, cloud_written, report = 0, [], None, None
    # A recording made at a steady rate holds duration x fps + 1 frames.
    fps = pipeline.camera_info.fps or 0.0
    in_file = round(source.duration_us * fps / 1e6) + 1 if fps > 0 else None
    total = max(in_file - args.first, 0) if in_file is not None else None
    if args.count is not None:
        total = args.count if total is None else min(total, args.count)
    started = time.monotonic()
    try:
        while total is None or processed < total:
            packet = pipeline.get(timeout=5.0)
            if packet is None:      # end of the recording: the worker has nothing more to give
                break
            if (packet.source_frame_idx or 0) < args.first:
                continue
            processed += 1
            elapsed = time.monotonic() - started
            print(f"\r  frames done {processed}{'' if total is None else f' of {total}'}, "
                  f"{processed / max(elapsed, 1e-9):5.1f} fps", end="", flush=True)
            if packet.depth is None:
                continue
            if (processed - 1) % args.save_every == 0:
                saved.append(save_frame_images(out_dir, packet))
            if cloud_written is None and packet.point_cloud is not None:
                cloud_written = save_cloud(out_dir, packet)
                if synthetic:
                    report = measure_synthetic(packet, pipeline.active_calibration)
        print()
        metrics = metrics_dict(pipeline.metrics)
    finally:
        pipeline.stop()
    if processed == 0:
        raise DemoError(f"{path} gave no frame in the chosen range")
    metrics["frames_processed"] = processed
    metrics["wall_seconds"] = round(time.monotonic() - started, 3)
    (out_dir / "metrics.json").write_text(json.dumps(metrics, indent=2) + "\n")

    print(f"wrote {len(saved)} depth and disparity image pairs, "
          f"{'a point cloud' if cloud_written else 'no point cloud'} and metrics.json to {out_dir.resolve()}")
    for files in saved[:3]:
        print("  " + "  ".join(str(f) for f in files))
    if cloud_written:
        print(f"  {cloud_written}")
    if report:
        for name, r in report.items():
            print(f"  {name}: measured {r['measured_m']:.3f} m, true {r['true_m']:.3f} m "
                  f"({r['error_pct']:+.2f} %)")
        (out_dir / "depth_check.json").write_text(json.dumps(report, indent=2) + "\n")
    return 0


def save_frame_images(out_dir, packet):
    n = packet.source_frame_idx if packet.source_frame_idx is not None else packet.frame_number
    depth = packet.depth
    valid = np.isfinite(depth) & (depth > 0)
    lo, hi = (np.percentile(depth[valid], [2, 98]) if valid.any() else (0.0, 1.0))
    depth_png = out_dir / f"depth_{n:05d}.png"
    write_png(depth_png, colour_map(depth, valid, lo, hi))
    files = [depth_png]
    if packet.disparity is not None:
        disp = packet.disparity.astype(np.float32)
        dvalid = np.isfinite(disp) & (disp > 0.5)
        dhi = float(np.percentile(disp[dvalid], 99)) if dvalid.any() else 1.0
        disp_png = out_dir / f"disparity_{n:05d}.png"
        write_png(disp_png, colour_map(disp, dvalid, 0.0, dhi))
        files.append(disp_png)
    return files


def save_cloud(out_dir, packet):
    n = packet.source_frame_idx if packet.source_frame_idx is not None else packet.frame_number
    cloud = packet.point_cloud.reshape(-1, 3)
    depth = packet.depth.reshape(-1)
    keep = np.isfinite(depth) & (depth > 0) & np.isfinite(cloud).all(axis=1)
    if packet.rectified_left is not None and packet.rectified_left.shape[:2] == packet.depth.shape:
        bgr = packet.rectified_left.reshape(-1, 3)
        colours = bgr[:, ::-1]
    else:
        colours = np.full((len(depth), 3), 200, np.uint8)
    path = out_dir / f"cloud_{n:05d}.ply"
    write_ply(path, cloud[keep], colours[keep])
    return path


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return run(args)
    except DemoError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
