"""The depth demo, run as a user runs it: a synthetic recording through the pipeline, its pictures,
its figures and its error paths."""
import json
import os
import pathlib
import re
import struct
import subprocess
import sys
import zlib
from types import SimpleNamespace

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXAMPLE = ROOT / "examples" / "depth_from_recording.py"
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(EXAMPLE.parent))

import depth_from_recording as demo  # noqa: E402


def run_demo(*args, script=EXAMPLE, timeout=300):
    return subprocess.run([sys.executable, str(script), *map(str, args)], capture_output=True, text=True,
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


@pytest.fixture(scope="module")
def synthetic_run(tmp_path_factory):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    out = tmp_path_factory.mktemp("demo") / "out"
    proc = run_demo("--synthetic-frames", 4, "--save-every", 2, "--out", out)
    assert proc.returncode == 0, proc.stderr
    return out, proc


def test_synthetic_recording_gives_depth_images_cloud_metrics_and_true_depths(synthetic_run):
    out, proc = synthetic_run
    depth_pngs = sorted(out.glob("depth_*.png"))
    disparity_pngs = sorted(out.glob("disparity_*.png"))
    assert len(depth_pngs) == 2 and len(disparity_pngs) == 2
    for png in depth_pngs + disparity_pngs:
        width, height, pixels = read_png(png)
        # The 640 x 360 map with its colour bar beside it.
        assert height == 360 and width > 640 and pixels.any()
        bar = pixels[:, 640:]
        assert (bar == demo.INVALID_RGB).all(axis=-1).any()                        # the invalid swatch
        for end in (demo.RAMP[0], demo.RAMP[-1]):                                  # both ends of the scale
            assert (np.abs(bar.astype(int) - end).sum(axis=-1) <= 3).any(), png

    (ply,) = out.glob("cloud_*.ply")
    data = ply.read_bytes()
    header, body = data.split(b"end_header\n", 1)
    count = int(header.split(b"element vertex ")[1].split(b"\n")[0])
    assert count > 10_000 and len(body) == count * 15
    points = np.frombuffer(body, dtype=[("xyz", "<f4", 3), ("rgb", "u1", 3)])
    assert np.isfinite(points["xyz"]).all() and (points["xyz"][:, 2] > 0).all()

    check = json.loads((out / "depth_check.json").read_text())
    for name in ("box", "wall"):
        assert abs(check[name]["error_pct"]) < 3.0, check
    assert "box: measured" in proc.stdout and str(out.resolve()) in proc.stdout


def test_printed_figures_agree_with_each_other(synthetic_run):
    out, proc = synthetic_run
    # Each error is that of the two medians printed beside it.
    lines = re.findall(r"(box|wall): measured ([\d.]+) m, true ([\d.]+) m \(([-+][\d.]+) %\)", proc.stdout)
    assert {name for name, *_ in lines} == {"box", "wall"}, proc.stdout
    for _, measured, true, pct in lines:
        assert float(pct) == pytest.approx(100 * (float(measured) / float(true) - 1), abs=0.1)
    # No carriage returns when the output is not a terminal; the last progress line's rate is the
    # rate in metrics.json, and every figure there is explained.
    assert "\r" not in proc.stdout
    rates = re.findall(r"frames done (\d+) of (\d+),\s+([\d.]+) frames/s", proc.stdout)
    assert rates and rates[-1][:2] == ("4", "4")
    metrics = json.loads((out / "metrics.json").read_text())
    assert metrics["frames_processed"] == 4
    assert float(rates[-1][2]) == pytest.approx(metrics["frames_per_s"], abs=0.06)
    assert {"frames_per_s", "inference_fps", "camera_fps"} <= set(metrics["meanings"])


def packet(depth=None, disparity=None, left=None, right=None):
    return SimpleNamespace(depth=depth, disparity=disparity, rectified_left=left, rectified_right=right,
                           point_cloud=None, source_frame_idx=7, frame_number=7)


def test_invalid_pixels_have_their_own_colour_and_near_is_red_in_both_images(tmp_path):
    depth = np.tile(np.linspace(1.0, 3.0, 40, dtype=np.float32), (30, 1))    # near on the left
    depth[:5] = 0.0
    depth[5:8] = np.nan
    disparity = 60.0 / np.where(depth > 0, depth, 1.0)                        # the same scene
    disparity[:5] = -1.0
    disparity[5:8] = 0.0
    depth_png, disparity_png = demo.save_frame_images(tmp_path, packet(depth, disparity), 7, False)
    for png, invalid_rows in ((depth_png, slice(0, 8)), (disparity_png, slice(0, 8))):
        width, height, pixels = read_png(png)
        image = pixels[:, :40].astype(int)
        invalid = np.zeros((30, 40), bool)
        invalid[invalid_rows] = True
        is_grey = (image == demo.INVALID_RGB).all(axis=-1)
        assert (is_grey == invalid).all(), png                   # exactly the invalid pixels are grey
        near, far = image[20, 0], image[20, -1]
        assert near[0] > near[2] and far[2] > far[0], (png, near, far)   # red near, blue far
    # No value anywhere on the scale gets the invalid colour.
    scale = np.round(demo.ramp(np.linspace(0, 1, 10001)))
    assert not (scale == demo.INVALID_RGB).all(axis=-1).any()


def test_rectify_only_writes_the_pair_side_by_side_with_guide_lines(tmp_path):
    left = np.full((40, 30, 3), 10, np.uint8)
    right = np.full((40, 30, 3), 200, np.uint8)
    (png,) = demo.save_frame_images(tmp_path, packet(left=left, right=right), 3, True)
    width, height, pixels = read_png(png)
    assert (width, height) == (60, 40)
    guides = [(pixels[y] == demo.GUIDE_RGB).all() for y in range(height)]
    assert 3 <= sum(guides) < height // 2
    plain = [y for y in range(height) if not guides[y]]
    assert (pixels[plain, :30] == 10).all() and (pixels[plain, 30:] == 200).all()


def test_rectify_only_run_writes_rectified_pairs(tmp_path):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    proc = run_demo("--synthetic-frames", 2, "--backend", "rectify-only", "--out", tmp_path)
    assert proc.returncode == 0, proc.stderr
    (png,) = tmp_path.glob("rectified_*.png")
    width, height, _ = read_png(png)
    assert (width, height) == (1280, 360) and "wrote 1 rectified pairs" in proc.stdout


def test_a_backend_alone_picks_its_default_variant():
    pytest.importorskip("zavo_camera_sdk.inference")
    assert demo.choose_variant("sgbm", None) == "360x640"
    assert demo.choose_variant("lightstereo", None) == "s-sceneflow-opt-256x512"
    assert demo.choose_variant("lightstereo", "s-sceneflow-opt-576x960") == "s-sceneflow-opt-576x960"


def test_help_shows_the_command_and_every_default():
    proc = subprocess.run(["bash", str(ROOT / "scripts" / "demo"), "--help"], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0 and proc.stdout.startswith("usage: scripts/demo"), proc.stdout
    for action in demo.build_parser()._actions:
        if action.dest != "help":
            assert "(default: " in action.help, action.dest


def _recording_without_calibration(path):
    from zavo_camera_sdk.pipeline import MkvRecorder
    from zavo_camera_sdk.sources import RawFrame

    rec = MkvRecorder(path=str(path), width=64, height=16, clock_domain="linux_monotonic", camera_info_payload={},
                      t0_monotonic_ns_provider=lambda: 0, camera_controls_provider=lambda: {},
                      capture_mode_slug="32x16@30/YUYV/stereo", source_fourcc="YUYV")
    rec.start()
    rec.feed(RawFrame(payload=bytes(64 * 16 * 2), pts_us=0, sequence=1))
    assert rec.stop().error is None


@pytest.mark.parametrize("make,needle", [
    (lambda p: p.write_bytes(b"\x1a\x45\xdf\xa3 but nothing after the header id"), "not a readable recording"),
    (_recording_without_calibration, "holds no calibration"),
])
def test_bad_recording_ends_with_one_line_and_status_2(tmp_path, make, needle):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    path = tmp_path / "input.mkv"
    make(path)
    proc = run_demo(path, "--out", tmp_path / "out", timeout=60)
    assert proc.returncode == 2
    lines = proc.stderr.strip().splitlines()
    assert len(lines) == 1 and needle in lines[0] and "Traceback" not in proc.stderr, proc.stderr


def test_unknown_backend_is_one_line(tmp_path):
    pytest.importorskip("zavo_camera_sdk.inference")
    proc = run_demo("--synthetic-frames", 1, "--backend", "no-such-backend", "--out", tmp_path, timeout=60)
    assert proc.returncode == 2
    assert len(proc.stderr.strip().splitlines()) == 1 and "no-such-backend" in proc.stderr


def _arguments(tmp):
    (tmp / "text.mkv").write_text("not a matroska file\n")
    (tmp / "a-file").write_text("")
    os.mkfifo(tmp / "fifo.mkv")
    return [
        (["missing.mkv"], "no such file: missing.mkv"),
        (["/dev/null"], "/dev/null is not a recording"),
        ([tmp / "fifo.mkv"], "is not a recording: it is a FIFO"),
        ([tmp], "is not a recording: it is a folder"),
        ([tmp / "text.mkv"], "is not a recording: it is not an MKV file"),
        (["--out", tmp / "a-file"], "is not a folder"),
        (["--out", tmp / "a-file" / "sub"], "cannot write in"),
        (["--first", "-1"], "--first must be >= 0, got -1"),
        (["--count", "0"], "--count must be >= 1, got 0"),
        (["--save-every", "x"], "invalid int value: 'x'"),
        (["--no-such-option"], "unrecognized arguments: --no-such-option"),
    ]


def test_wrong_arguments_are_answered_before_setup_in_one_line(tmp_path):
    # The demo command in a copy of the tree whose setup only leaves a mark.
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    (tree / "scripts" / "demo").write_text((ROOT / "scripts" / "demo").read_text())
    (tree / "scripts" / "setup").write_text('touch "$(dirname "$0")/../setup-ran"\n')
    (tree / "examples").symlink_to(ROOT / "examples")
    for args, needle in _arguments(tmp_path):
        proc = subprocess.run(["bash", str(tree / "scripts" / "demo"), *map(str, args)], capture_output=True,
                              text=True, timeout=30, cwd=tmp_path)
        lines = proc.stderr.strip().splitlines()
        assert proc.returncode == 2 and len(lines) == 1 and needle in lines[0], (args, proc.stderr)
        assert not (tree / "setup-ran").exists(), args


def test_unwritable_output_folder_is_one_line(tmp_path):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    proc = run_demo("--synthetic-frames", 1, "--out", "/proc/zavo-demo-out", timeout=60)
    lines = proc.stderr.strip().splitlines()
    assert proc.returncode == 2 and len(lines) == 1 and "--out /proc/zavo-demo-out" in lines[0], proc.stderr


def test_worker_crash_ends_the_demo_with_one_line_and_status_1(tmp_path):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    proc = run_demo("--synthetic-frames", 6, "--backend", "flat-failing-at-3", "--out", tmp_path,
                    script=HERE / "demo_with_failing_backend.py", timeout=120)
    lines = proc.stderr.strip().splitlines()
    assert proc.returncode == 1 and len(lines) == 1, proc.stderr
    assert "stopped after 2 of 6 frames" in lines[0] and "ValueError: bad canvas" in lines[0]


def test_warmup_failure_ends_the_demo_with_one_line_and_status_1(tmp_path):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    proc = run_demo("--synthetic-frames", 2, "--backend", "flat-failing-warmup", "--out", tmp_path,
                    script=HERE / "demo_with_failing_backend.py", timeout=120)
    lines = proc.stderr.strip().splitlines()
    assert proc.returncode == 1 and len(lines) == 1, proc.stderr
    assert "could not start the pipeline" in lines[0] and "RuntimeError: no engine here" in lines[0]


def test_a_skipped_last_frame_ends_the_replay_without_waiting_for_it(tmp_path):
    pytest.importorskip("zavo_camera_sdk.pipeline.depth_pipeline")
    from sources.replay_support import jpeg_frames, record

    # Three stereo frames, then one of a single eye's width: the pipeline skips it for its size.
    path = record(tmp_path / "in.mkv", jpeg_frames(3) + jpeg_frames(1, width=64))
    proc = run_demo(path, "--out", tmp_path / "out", timeout=200)
    assert proc.returncode == 0, proc.stderr
    assert "frames 3 to 3 gave no packet: the pipeline skipped them" in proc.stdout
    assert json.loads((tmp_path / "out" / "metrics.json").read_text())["frames_processed"] == 3
