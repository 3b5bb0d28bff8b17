"""Depth from a stereo recording, end to end, with the public API of zavo_camera_sdk.

    python3 examples/depth_from_recording.py                 # makes a synthetic recording first
    python3 examples/depth_from_recording.py RECORDING.mkv   # your own recording

Writes colour-mapped depth and disparity PNGs of chosen frames (each with a colour bar in metres or
pixels), a coloured point cloud (PLY) of one frame and the pipeline's metrics (JSON) to the output
folder; with the backend "rectify-only" it writes the rectified pairs side by side instead. The
kit's log lines go to demo.log there.
"""
import argparse
import contextlib
import json
import logging
import os
import pathlib
import stat
import struct
import sys
import time
import zlib

try:
    import numpy as np
except ImportError:     # the arguments are checked before setup has installed NumPy
    np = None  # type: ignore[assignment]

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

DEFAULT_VARIANT = "360x640"         # the synthetic scene's canvas; the classical backends have it
MKV_MAGIC = b"\x1a\x45\xdf\xa3"     # every MKV file starts with this header element
NO_PACKET_S = 60.0                  # longest wait for the next packet of a running pipeline
RANGE_READ_S = 2.0                  # quiet time after the range's last frame was read: no packet is coming
PROGRESS_EVERY_S = 2.0              # progress line period when the output is not a terminal


class DemoError(Exception):
    """An error that ends the program with one line and status 2."""


class PipelineFailed(Exception):
    """The pipeline did not deliver: one line and status 1."""


class PipelineCrashed(PipelineFailed):
    """The pipeline's worker ended with an error: one line and status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise DemoError(f"{message} (see {self.prog} --help)")


def build_parser(prog=None):
    p = _Parser(
        prog=prog,
        description="Replay a stereo recording through the depth pipeline and write depth images, "
                    "a point cloud and the pipeline's metrics.")
    p.add_argument("recording", nargs="?",
                   help="MKV recording made by the kit (default: make a synthetic one in the output folder)")
    p.add_argument("--out", default="demo-output", help="output folder (default: ./demo-output)")
    p.add_argument("--backend", default="sgbm",
                   help="depth backend slug: sgbm, stereo-bm, rectify-only or a neural one such as "
                        "lightstereo (default: sgbm)")
    p.add_argument("--variant", default=None,
                   help=f"backend variant (default: {DEFAULT_VARIANT}, the canvas height x width, for a "
                        "backend that has it, as sgbm, stereo-bm and rectify-only do; otherwise the "
                        "backend's first variant, e.g. s-sceneflow-opt-256x512 for lightstereo)")
    p.add_argument("--first", type=int, default=0, help="first frame of the recording to process (default: 0)")
    p.add_argument("--count", type=int, default=None,
                   help="number of frames to process (default: all from --first on)")
    p.add_argument("--save-every", type=int, default=10,
                   help="write the PNGs of every N-th processed frame (default: 10)")
    p.add_argument("--synthetic-frames", type=int, default=30,
                   help="length of the synthetic recording in frames (default: 30)")
    return p


def parse_args(argv, prog=None):
    """Parses and checks the command line; raises DemoError naming what is wrong. Needs no kit."""
    p = build_parser(prog)
    args = p.parse_args(argv)
    if args.first < 0:
        raise DemoError(f"--first must be >= 0, got {args.first}")
    for name in ("count", "save_every", "synthetic_frames"):
        value = getattr(args, name)
        if value is not None and value < 1:
            raise DemoError(f"--{name.replace('_', '-')} must be >= 1, got {value}")
    check_out(args.out)
    if args.recording is not None:
        check_recording(args.recording)
    return args


def check_out(out):
    path = pathlib.Path(out)
    if path.exists() and not path.is_dir():
        raise DemoError(f"--out {out} is not a folder")
    folder = path
    while not folder.exists():              # the nearest folder that exists must take the new one
        folder = folder.parent
    if not folder.is_dir() or not os.access(folder, os.W_OK | os.X_OK):
        raise DemoError(f"--out {out}: cannot write in {folder}")


def check_recording(recording):
    path = pathlib.Path(recording)
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        raise DemoError(f"no such file: {recording}") from None
    except OSError as exc:
        raise DemoError(f"cannot read {recording}: {exc.strerror}") from None
    if not stat.S_ISREG(mode):
        kind = ("a folder" if stat.S_ISDIR(mode) else "a FIFO" if stat.S_ISFIFO(mode)
                else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode) else "not a regular file")
        raise DemoError(f"{recording} is not a recording: it is {kind}")
    try:
        with open(path, "rb") as f:
            head = f.read(4)
    except OSError as exc:
        raise DemoError(f"cannot read {recording}: {exc.strerror}") from None
    if head != MKV_MAGIC:
        raise DemoError(f"{recording} is not a recording: it is not an MKV file")


# --- image and point-cloud writers (no dependency beyond NumPy) -------------------------------------

def write_png(path, rgb):
    """Writes an 8-bit RGB image (H x W x 3) as PNG."""
    h, w, _ = rgb.shape
    rgb = np.ascontiguousarray(rgb, dtype=np.uint8)
    raw = b"".join(b"\x00" + rgb[row].tobytes() for row in range(h))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    pathlib.Path(path).write_bytes(png)


# Far to near: blue, light blue, green, yellow, red. No stop is grey, so no value maps to INVALID.
RAMP = ((40, 40, 150), (40, 160, 240), (60, 230, 120), (250, 220, 40), (200, 30, 20))
INVALID_RGB = (128, 128, 128)
BACKGROUND_RGB = (255, 255, 255)
TEXT_RGB = (0, 0, 0)
GUIDE_RGB = (0, 255, 0)


def ramp(t):
    """RGB (float) of positions t in [0, 1] on the far-to-near ramp."""
    stops = np.array(RAMP, np.float32)
    pos = np.clip(t, 0.0, 1.0) * (len(stops) - 1)
    i = np.minimum(pos.astype(np.int32), len(stops) - 2)
    f = (pos - i)[..., None]
    return stops[i] * (1 - f) + stops[i + 1] * f


def colour_map(values, valid, far, near):
    """Colours values between `far` and `near` (either may be the larger) from blue (far) to red
    (near); invalid pixels are INVALID_RGB."""
    t = (values.astype(np.float32) - far) / (near - far if near != far else 1.0)
    rgb = np.round(ramp(np.nan_to_num(t)))
    rgb[~valid] = INVALID_RGB
    return rgb.astype(np.uint8)


# 5x7 glyphs for the colour-bar labels, row by row.
_GLYPHS = {
    "0": (".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."),
    "1": ("..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."),
    "2": (".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"),
    "3": ("####.", "....#", "....#", ".###.", "....#", "....#", "####."),
    "4": ("...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."),
    "5": ("#####", "#....", "####.", "....#", "....#", "#...#", ".###."),
    "6": ("..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."),
    "7": ("#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."),
    "8": (".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."),
    "9": (".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."),
    ".": (".....", ".....", ".....", ".....", ".....", ".##..", ".##.."),
    "-": (".....", ".....", ".....", ".###.", ".....", ".....", "....."),
    " ": (".....", ".....", ".....", ".....", ".....", ".....", "....."),
    "m": (".....", ".....", "##.#.", "#.#.#", "#.#.#", "#...#", "#...#"),
    "p": (".....", ".....", "####.", "#...#", "####.", "#....", "#...."),
    "x": (".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"),
    "i": ("..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."),
    "n": (".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"),
    "v": (".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."),
    "a": (".....", ".....", ".###.", "....#", ".####", "#...#", ".####"),
    "l": (".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."),
    "d": ("....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####"),
}
GLYPH_W, GLYPH_H, SCALE = 5, 7, 2


def draw_text(img, x, y, text, rgb=TEXT_RGB):
    """Draws `text` with its top-left corner at (x, y), each glyph pixel SCALE x SCALE."""
    for ch in text:
        glyph = np.array([[c == "#" for c in row] for row in _GLYPHS.get(ch, _GLYPHS[" "])])
        big = np.kron(glyph, np.ones((SCALE, SCALE), bool))
        region = img[y:y + big.shape[0], x:x + big.shape[1]]
        region[big[:region.shape[0], :region.shape[1]]] = rgb
        x += (GLYPH_W + 1) * SCALE


def text_width(text):
    return len(text) * (GLYPH_W + 1) * SCALE


def with_colour_bar(image, lo, hi, near_is_lo, unit, ticks=5):
    """The image with a panel on its right: a vertical bar from lo (bottom) to hi (top) in the
    image's colours, labelled in `unit`, and a swatch of the invalid colour labelled "invalid"."""
    h, w, _ = image.shape
    decimals = 2 if hi - lo < 10 else 1 if hi - lo < 100 else 0
    labels = [f"{lo + (hi - lo) * k / (ticks - 1):.{decimals}f} {unit}" for k in range(ticks)]
    bar_w, gap = 20, 8
    panel_w = gap + bar_w + gap + max(text_width(s) for s in labels + ["invalid"]) + gap
    out = np.empty((h, w + panel_w, 3), np.uint8)
    out[:, :w] = image
    out[:, w:] = BACKGROUND_RGB
    text_h = GLYPH_H * SCALE
    top, bottom = text_h, h - 3 * text_h - gap          # bar rows; the swatch goes below
    if bottom - top < 2 * ticks:                        # too small for a bar: the image alone
        return image
    x0 = w + gap
    t = np.linspace(1.0, 0.0, bottom - top)             # top row = hi
    values = lo + (hi - lo) * t
    tn = (values - lo) / max(hi - lo, 1e-12)
    out[top:bottom, x0:x0 + bar_w] = np.round(ramp(1.0 - tn if near_is_lo else tn))[:, None, :]
    for k, label in enumerate(labels):
        y = bottom - 1 - round((bottom - 1 - top) * k / (ticks - 1))
        out[y, x0 + bar_w:x0 + bar_w + 4] = TEXT_RGB
        draw_text(out, x0 + bar_w + gap, min(max(y - text_h // 2, 0), h - text_h), label)
    sy = bottom + text_h
    out[sy:sy + text_h, x0:x0 + bar_w] = INVALID_RGB
    draw_text(out, x0 + bar_w + gap, sy, "invalid")
    return out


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

class Progress:
    """One updating line on a terminal; separate lines, at most one per PROGRESS_EVERY_S, otherwise."""

    def __init__(self, stream=None):
        self.stream = stream or sys.stdout
        self.tty = self.stream.isatty()
        self.last = None
        self.open_line = False

    def show(self, text, final=False):
        now = time.monotonic()
        if self.tty:
            self.stream.write(f"\r{text}\x1b[K")
            self.open_line = True
        elif final or self.last is None or now - self.last >= PROGRESS_EVERY_S:
            self.stream.write(text + "\n")
            self.last = now
        self.stream.flush()

    def end(self):
        if self.open_line:
            self.stream.write("\n")
            self.stream.flush()
            self.open_line = False


def make_synthetic_recording(out_dir, frames):
    import synthetic_scene

    path = out_dir / "synthetic.mkv"
    print(f"making a synthetic recording: {path}")
    progress = Progress()
    synthetic_scene.write_recording(
        path, frames, progress=lambda i, n: progress.show(f"  rendered {i} of {n} frames", final=i == n))
    progress.end()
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


def backend_variants(slug):
    """Variant slugs of the registered backend `slug`, or None when there is no such backend."""
    from zavo_camera_sdk.inference import DepthInferenceBase

    pending = [DepthInferenceBase]
    while pending:
        cls = pending.pop()
        if getattr(cls, "SLUG", None) == slug:
            return [v.slug for v in cls.variants()]
        pending.extend(cls.__subclasses__())
    return None


def choose_variant(backend, variant):
    if variant is not None:
        return variant
    variants = backend_variants(backend) or []
    if DEFAULT_VARIANT in variants or not variants:
        return DEFAULT_VARIANT          # an unknown backend is reported by build_inference
    return variants[0]


def open_pipeline(path, backend, variant, log_path):
    from zavo_camera_sdk.inference import build_inference
    from zavo_camera_sdk.pipeline import DepthPipeline
    from zavo_camera_sdk.sources import MkvSource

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
    # "block": the worker waits for this program instead of dropping packets it has not taken yet.
    pipeline = DepthPipeline(source, inference=inference, enable_rectified=True, enable_disparity=True,
                             enable_depth=True, enable_cloud=True, output_drop_policy="block", max_output_queue=4)
    return pipeline, source


def measure_synthetic(packet):
    """Median measured depth of the box and the wall against the median of their true depths over
    the same pixels (synthetic scene only); the error is that of the two medians."""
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
        out[name] = {"measured_m": measured, "true_m": true, "error_pct": 100.0 * (measured / true - 1.0),
                     "pixels": int(mask.sum())}
    return out


METRIC_NAMES = ("camera_fps", "inference_fps", "camera_drops", "output_drops", "camera_drops_per_s",
                "output_drops_per_s", "decode_p50_us", "rectify_p50_us", "inference_p50_us", "inference_p95_us",
                "postprocess_p50_us", "worker_loop_p50_us", "worker_loop_p95_us", "inference_in_flight")
METRIC_MEANINGS = {
    "frames_processed": "frames of the chosen range this program received from the pipeline",
    "frames_per_s": "frames_processed over the time from the first to the last of them, as on the "
                    "progress line",
    "wall_seconds": "time from the pipeline's start to the last frame received",
    "camera_fps": "the pipeline's rate of frames read from the recording, smoothed over its last "
                  "third of a second when the metrics were taken",
    "inference_fps": "the pipeline's rate of finished depth computations, smoothed over its last "
                     "third of a second when the metrics were taken",
    "*_p50_us, *_p95_us": "median and 95th percentile of the pipeline's stage times, microseconds",
}


def metrics_dict(metrics):
    return {n: getattr(metrics, n) for n in METRIC_NAMES if hasattr(metrics, n)}


def describe_crash(pipeline):
    err = pipeline.last_error
    if isinstance(err, dict):
        err = err.get("message") or err
    return str(err).strip().splitlines()[-1] if err else "the pipeline stopped"


def next_packet(pipeline, deadline, range_read=lambda: False):
    """The next packet; None once `range_read()` has held for RANGE_READ_S (the pipeline read the
    range's last frame and holds nothing in flight, so the frames left gave no packet);
    PipelineCrashed once the worker ended with an error, PipelineFailed when none came before
    `deadline`."""
    quiet_since = None
    while True:
        packet = pipeline.get(timeout=0.5)
        if packet is not None:
            return packet
        if pipeline.last_error is not None or not pipeline.is_running:
            raise PipelineCrashed(describe_crash(pipeline))
        now = time.monotonic()
        if not range_read():
            quiet_since = None
        elif quiet_since is None:
            quiet_since = now
        elif now - quiet_since >= RANGE_READ_S:
            return None
        if now > deadline:
            raise PipelineFailed(f"no frame from the pipeline for {NO_PACKET_S:.0f} s")


def range_reader(pipeline, source, last_idx):
    """Whether the pipeline has read the frame at `last_idx` and has no inference in flight."""
    last_pts_us = source._frame_pts[last_idx]
    return lambda: pipeline._last_pts_us >= last_pts_us and pipeline.metrics.inference_in_flight == 0


def run(args):
    out_dir = pathlib.Path(args.out)
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
        log_path = out_dir / "demo.log"
        log_path.open("a").close()
    except OSError as exc:
        raise DemoError(f"--out {args.out}: cannot write the folder ({exc.strerror or exc})") from None
    # The kit logs through the standard logging module; keep its lines in the output folder.
    logging.basicConfig(filename=log_path, level=logging.INFO,
                        format="%(asctime)s %(levelname)s %(name)s [%(threadName)s] %(message)s")
    synthetic = args.recording is None
    path = make_synthetic_recording(out_dir, args.synthetic_frames) if synthetic else pathlib.Path(args.recording)
    variant = choose_variant(args.backend, args.variant)
    rectify_only = args.backend == "rectify-only"

    pipeline, source = open_pipeline(path, args.backend, variant, log_path)
    print(f"replaying {path} through {args.backend} {variant}")
    started = time.monotonic()
    try:
        pipeline.start()
    except Exception as exc:
        raise PipelineFailed(f"could not start the pipeline on {path} — {type(exc).__name__}: {exc} "
                             f"(see {log_path})") from None
    processed, saved, cloud_written, report = 0, [], None, None
    # The replay's frame index holds one entry per recorded frame; a replay never ends by itself,
    # so the loop stops at the last frame of the chosen range.
    in_file = len(source._frame_pts)
    last_idx = in_file - 1 if args.count is None else min(in_file - 1, args.first + args.count - 1)
    total = max(last_idx - args.first + 1, 0)
    first_at = last_at = started
    progress = Progress()
    range_read = range_reader(pipeline, source, last_idx) if total > 0 else None
    last_seen = None
    try:
        while total > 0:
            packet = next_packet(pipeline, time.monotonic() + NO_PACKET_S, range_read)
            if packet is None:
                # The pipeline skipped the range's last frames (see the log): the replay is over.
                progress.end()
                print(f"frames {args.first if last_seen is None else max(args.first, last_seen + 1)} to {last_idx} gave no "
                      f"packet: the pipeline skipped them (see {log_path})")
                break
            idx = packet.source_frame_idx if packet.source_frame_idx is not None else packet.frame_number
            last_seen = idx
            if idx < args.first:
                continue
            processed += 1
            last_at = time.monotonic()
            if processed == 1:
                first_at = last_at
            rate = (f", {(processed - 1) / (last_at - first_at):5.1f} frames/s"
                    if processed > 1 and last_at > first_at else "")
            progress.show(f"  frames done {processed} of {total}{rate}", final=idx >= last_idx)
            if (processed - 1) % args.save_every == 0:
                files = save_frame_images(out_dir, packet, idx, rectify_only)
                if files:
                    saved.append(files)
            if cloud_written is None and packet.point_cloud is not None and packet.depth is not None:
                cloud_written = save_cloud(out_dir, packet, idx)
                if synthetic:
                    report = measure_synthetic(packet)
            if idx >= last_idx:
                break
        progress.end()
        metrics = metrics_dict(pipeline.metrics)
    except PipelineCrashed as exc:
        progress.end()
        raise PipelineCrashed(f"the pipeline stopped after {processed} of {total} frames: {exc} "
                              f"(see {log_path})") from None
    except PipelineFailed as exc:
        progress.end()
        raise PipelineFailed(f"{exc} after {processed} of {total} frames (see {log_path})") from None
    finally:
        pipeline.stop()
    if processed == 0:
        raise DemoError(f"{path} gave no frame in the chosen range (it holds {in_file} frames)")
    metrics["frames_processed"] = processed
    metrics["frames_per_s"] = (round((processed - 1) / (last_at - first_at), 3)
                               if processed > 1 and last_at > first_at else None)
    metrics["wall_seconds"] = round(last_at - started, 3)
    metrics["meanings"] = METRIC_MEANINGS
    (out_dir / "metrics.json").write_text(json.dumps(metrics, indent=2) + "\n")

    kind = "rectified pairs" if rectify_only else "depth and disparity image pairs"
    print(f"wrote {len(saved)} {kind}, {'a point cloud' if cloud_written else 'no point cloud'} "
          f"and metrics.json to {out_dir.resolve()}")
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


def save_frame_images(out_dir, packet, n, rectify_only):
    if rectify_only:
        return save_rectified_pair(out_dir, packet, n)
    files = []
    depth = packet.depth
    if depth is not None:
        valid = np.isfinite(depth) & (depth > 0)
        lo, hi = (np.percentile(depth[valid], [2, 98]) if valid.any() else (0.0, 1.0))
        lo, hi = float(lo), float(max(hi, lo + 1e-3))
        image = colour_map(depth, valid, far=hi, near=lo)
        files.append(out_dir / f"depth_{n:05d}.png")
        write_png(files[-1], with_colour_bar(image, lo, hi, near_is_lo=True, unit="m"))
    if packet.disparity is not None:
        disp = packet.disparity.astype(np.float32)
        dvalid = np.isfinite(disp) & (disp > 0)
        dhi = float(np.percentile(disp[dvalid], 99)) if dvalid.any() else 1.0
        image = colour_map(disp, dvalid, far=0.0, near=dhi)
        files.append(out_dir / f"disparity_{n:05d}.png")
        write_png(files[-1], with_colour_bar(image, 0.0, dhi, near_is_lo=False, unit="px"))
    return files


def save_rectified_pair(out_dir, packet, n, guides=8):
    """The rectified left and right images side by side with horizontal guide lines: in a good
    calibration a scene point sits on the same row in both."""
    left, right = packet.rectified_left, packet.rectified_right
    if left is None or right is None:
        return []
    h = max(left.shape[0], right.shape[0])
    pair = np.zeros((h, left.shape[1] + right.shape[1], 3), np.uint8)
    pair[:left.shape[0], :left.shape[1]] = left[..., ::-1]         # BGR to RGB
    pair[:right.shape[0], left.shape[1]:] = right[..., ::-1]
    for k in range(1, guides):
        pair[k * h // guides] = GUIDE_RGB
    path = out_dir / f"rectified_{n:05d}.png"
    write_png(path, pair)
    return [path]


def save_cloud(out_dir, packet, n):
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


def check_command_line(argv, prog=None):
    """Status of checking the command line alone (0: fine), with the error's one line printed."""
    try:
        parse_args(argv, prog)
    except DemoError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    return 0


def main(argv=None, prog=None):
    try:
        args = parse_args(sys.argv[1:] if argv is None else argv, prog)
        return run(args)
    except DemoError as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 2
    except PipelineFailed as exc:
        print(f"error: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
