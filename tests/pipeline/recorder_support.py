"""Helpers for the recorder tests: test frames made with the ffmpeg tool and files read back with ffprobe."""
import functools
import json
import pathlib
import subprocess
import tempfile

from zavo_camera_sdk.pipeline.recorder import MkvRecorder
from zavo_camera_sdk.sources.types import RawFrame

WIDTH, HEIGHT = 320, 90
FRAME_US = 33_333  # realistic spacing: Matroska keeps milliseconds

CAMERA_INFO = {
    "serial_number": "SN-0042",
    "sku": "ORL-1",
    "model_name": "Zavo Orlin",
    "base_calibration": {
        "polymorphic_name": "LENSMODEL_OPENCV8",
        "image_size": [160, 90],
        "cameras": [
            {"intrinsics": {"f": 120.0, "ar": 1.0, "cx": 80.0, "cy": 45.0},
             "model": {"ptr_wrapper": {"data": {"parameters": {"k1": {"val": -0.05, "state": 0}}}}}},
            {"intrinsics": {"f": 120.0, "ar": 1.0, "cx": 80.0, "cy": 45.0},
             "model": {"ptr_wrapper": {"data": {"parameters": {"k1": {"val": -0.04, "state": 0}}}}}},
        ],
        "extrinsics": {"rotation": [0, 0, 0], "translation": [-0.06, 0, 0]},
        "rectify_alpha": 0.0,
        "canvas_fit_mode": "letterbox",
    },
}


@functools.lru_cache(maxsize=None)
def jpeg(index=0, width=WIDTH, height=HEIGHT):
    """One JPEG frame of the test pattern (distinct per index)."""
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "f.jpg"
        subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
             f"testsrc=size={width}x{height}:rate=30", "-vf", f"select=eq(n\\,{index})",
             "-frames:v", "1", str(out)],
            check=True)
        return out.read_bytes()


def cal(rectify_alpha=0.0):
    """A whole calibration dict (the kind a replay loads back), told apart by its rectify_alpha."""
    from fixtures.calibration_dicts import pinhole_calibration_dict

    return dict(pinhole_calibration_dict(), rectify_alpha=rectify_alpha)


def cal_text(rectify_alpha):
    return json.dumps(cal(rectify_alpha), separators=(",", ":"))


def yuyv(size=WIDTH * HEIGHT * 2, value=128):
    return bytes([value]) * size


def frame(payload, pts_us, sequence=1):
    return RawFrame(payload=payload, pts_us=pts_us, sequence=sequence)


def make_recorder(path, /, **overrides):
    args = dict(
        path=str(path), width=WIDTH, height=HEIGHT, clock_domain="linux_monotonic",
        camera_info_payload=CAMERA_INFO, t0_monotonic_ns_provider=lambda: 1_000,
        camera_controls_provider=lambda: {}, capture_mode_slug="160x90@30/MJPG/stereo")
    args.update(overrides)
    return MkvRecorder(**args)


def probe(path):
    """ffprobe's JSON view of a file: streams, format (with tags) and packets (with MD5 of their data)."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-of", "json", "-show_streams", "-show_format", "-show_packets",
         "-show_data_hash", "MD5", str(path)],
        check=True, capture_output=True, text=True)
    return json.loads(out.stdout)


def packets(info, stream):
    return [p for p in info.get("packets", []) if p["stream_index"] == stream]


def subtitle_texts(path, stream):
    """The text of every packet of one subtitle stream, in file order."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-of", "json", "-select_streams", str(stream), "-show_packets", "-show_data",
         str(path)],
        check=True, capture_output=True, text=True)
    texts = []
    for p in json.loads(out.stdout).get("packets", []):
        raw = bytearray()
        for line in p["data"].splitlines():
            if ":" not in line:
                continue
            hex_part = line.split(":", 1)[1][:41]
            raw += bytes.fromhex(hex_part.replace(" ", ""))
        texts.append((int(p["pts"]), raw.decode("utf-8")))
    return texts


def attachment_bytes(path):
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "att.bin"
        subprocess.run(["ffmpeg", "-v", "error", "-y", f"-dump_attachment:t:0", str(out), "-i", str(path)],
                       capture_output=True)
        return out.read_bytes()
