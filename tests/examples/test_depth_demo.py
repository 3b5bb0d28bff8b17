"""The depth demo, run as a user runs it: a synthetic recording through the pipeline, and its error paths."""
import json
import pathlib
import struct
import subprocess
import sys
import zlib

import numpy as np
import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "depth_from_recording.py"


def run_demo(*args, timeout=300):
    return subprocess.run([sys.executable, str(EXAMPLE), *map(str, args)], capture_output=True, text=True,
                          timeout=timeout)


def read_png(path):
    """(width, height, pixels) of an 8-bit RGB PNG written without filters."""
    data = pathlib.Path(path).read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", None
    while pos < len(data):
        length, tag = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        assert zlib.crc32(tag + body) & 0xFFFFFFFF == crc
        if tag == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert (depth, colour) == (8, 2)
        elif tag == b"IDAT":
            idat += body
        pos += 12 + length
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, 1 + 3 * width)
    assert (raw[:, 0] == 0).all()
    return width, height, raw[:, 1:].reshape(height, width, 3)


def test_synthetic_recording_gives_depth_images_cloud_metrics_and_true_depths(tmp_path):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    out = tmp_path / "out"
    proc = run_demo("--synthetic-frames", 4, "--save-every", 2, "--out", out)
    assert proc.returncode == 0, proc.stderr
    depth_pngs = sorted(out.glob("depth_*.png"))
    disparity_pngs = sorted(out.glob("disparity_*.png"))
    assert len(depth_pngs) == 2 and len(disparity_pngs) == 2
    for png in depth_pngs + disparity_pngs:
        width, height, pixels = read_png(png)
        assert (width, height) == (640, 360) and pixels.any()

    (ply,) = out.glob("cloud_*.ply")
    data = ply.read_bytes()
    header, body = data.split(b"end_header\n", 1)
    count = int(header.split(b"element vertex ")[1].split(b"\n")[0])
    assert count > 10_000 and len(body) == count * 15
    points = np.frombuffer(body, dtype=[("xyz", "<f4", 3), ("rgb", "u1", 3)])
    assert np.isfinite(points["xyz"]).all() and (points["xyz"][:, 2] > 0).all()

    metrics = json.loads((out / "metrics.json").read_text())
    assert metrics["frames_processed"] == 4 and metrics["inference_fps"] >= 0

    check = json.loads((out / "depth_check.json").read_text())
    for name in ("box", "wall"):
        assert abs(check[name]["error_pct"]) < 3.0, check
    assert "box: measured" in proc.stdout and str(out.resolve()) in proc.stdout


def _recording_without_calibration(path):
    from zavo_camera_sdk.pipeline.recorder import MkvRecorder
    from zavo_camera_sdk.sources.types import RawFrame

    rec = MkvRecorder(path=str(path), width=64, height=16, clock_domain="linux_monotonic", camera_info_payload={},
                      t0_monotonic_ns_provider=lambda: 0, camera_controls_provider=lambda: {},
                      capture_mode_slug="32x16@30/YUYV/stereo", source_fourcc="YUYV")
    rec.start()
    rec.feed(RawFrame(payload=bytes(64 * 16 * 2), pts_us=0, sequence=1))
    assert rec.stop().error is None


@pytest.mark.parametrize("make,needle", [
    (lambda p: None, "no such file"),
    (lambda p: p.write_text("not a matroska file\n"), "not a readable recording"),
    (_recording_without_calibration, "holds no calibration"),
])
def test_bad_input_ends_with_one_line_and_status_2(tmp_path, make, needle):
    path = tmp_path / "input.mkv"
    make(path)
    proc = run_demo(path, "--out", tmp_path / "out", timeout=60)
    assert proc.returncode == 2
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and needle in lines[0] and "Traceback" not in proc.stderr, proc.stderr


def test_unknown_backend_is_one_line(tmp_path):
    proc = run_demo("--synthetic-frames", 1, "--backend", "no-such-backend", "--out", tmp_path, timeout=60)
    assert proc.returncode == 2
    assert len(proc.stderr.strip().splitlines()) == 1 and "no-such-backend" in proc.stderr
