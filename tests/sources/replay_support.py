"""Recordings for the replay tests: written by the kit's MkvRecorder, or independently by the ffmpeg tool."""
import functools
import json
import pathlib
import subprocess
import tempfile
import time

from fixtures.calibration_dicts import pinhole_calibration_dict
from zavo_camera_sdk.sources.types import RawFrame

WIDTH, HEIGHT = 128, 32
FRAME_US = 33_333
SKU = "STEREO-CAMERA-TIRSO-REGULAR-LENSES-V12"


def camera_info(**overrides):
    info = {"serial_number": "SN-7", "sku": SKU, "model_name": "Zavo Tirso",
            "base_calibration": pinhole_calibration_dict()}
    info.update(overrides)
    return info


def calibration(rectify_alpha):
    """A pinhole calibration dict told apart by its rectify_alpha."""
    d = pinhole_calibration_dict()
    d["rectify_alpha"] = rectify_alpha
    return d


@functools.lru_cache(maxsize=None)
def jpeg_frames(count, width=WIDTH, height=HEIGHT):
    """`count` distinct JPEG frames of the ffmpeg test pattern (a tuple)."""
    with tempfile.TemporaryDirectory() as tmp:
        pattern = pathlib.Path(tmp) / "f%04d.jpg"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"testsrc=size={width}x{height}:rate=30", "-frames:v", str(count), str(pattern)],
                       check=True)
        return tuple(p.read_bytes() for p in sorted(pathlib.Path(tmp).glob("f*.jpg")))


def yuyv_frame(index, width=WIDTH, height=HEIGHT):
    return bytes([(16 + 8 * index + x) % 256 for x in range(4)]) * (width * height // 2)


def record(path, payloads, *, fourcc="MJPG", first_pts_us=5_000, calibration_updates=(), camera_controls=None,
           controls_provider=lambda: {}, width=WIDTH, height=HEIGHT, payload_info=None, fps_target=30.0,
           slug="128x32@30/MJPG/stereo"):
    """Writes one recording with MkvRecorder. `calibration_updates` holds (after_frame_index, pts_us, dict):
    each entry is fed right after that frame."""
    from zavo_camera_sdk.pipeline.recorder import MkvRecorder

    rec = MkvRecorder(path=str(path), width=width, height=height, clock_domain="linux_monotonic",
                      camera_info_payload=payload_info if payload_info is not None else camera_info(),
                      t0_monotonic_ns_provider=lambda: 40, camera_controls_provider=controls_provider,
                      capture_mode_slug=slug, camera_controls=camera_controls, camera_name="rig",
                      camera_serial="T-1", fps_target=fps_target, max_queue=4096, source_fourcc=fourcc)
    rec.start()
    for i, payload in enumerate(payloads):
        rec.feed(RawFrame(payload=payload, pts_us=first_pts_us + i * FRAME_US, sequence=i + 1))
        for after, pts_us, cal in calibration_updates:
            if after == i:
                rec.write_calibration_update(cal, pts_us)
        if i % 8 == 7:
            time.sleep(0.005)  # let the writer keep up with a small queue
    result = rec.stop()
    assert result.error is None, result.error
    return pathlib.Path(path)


def srt(cues):
    def stamp(ms):
        return f"{ms // 3600000:02d}:{ms // 60000 % 60:02d}:{ms // 1000 % 60:02d},{ms % 1000:03d}"
    return "".join(f"{n}\n{stamp(ms)} --> {stamp(ms + 1)}\n{text}\n\n" for n, (ms, text) in enumerate(cues, 1))


def ffmpeg_recording(path, *, frames=10, size=f"{WIDTH}x{HEIGHT}", calibration_cues=(), state_cues=(),
                     info_text=None, tags=(), codec=("-c:v", "mjpeg")):
    """A recording in the kit's layout written by the ffmpeg tool alone: MJPEG video, subrip tracks titled
    "calibration" and "camera_state" (cues of (ms, text)), the camera_info.json attachment and global tags."""
    path = pathlib.Path(path)
    work = path.parent / (path.stem + "_parts")
    work.mkdir(exist_ok=True)
    cmd = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", f"testsrc=size={size}:rate=30"]
    maps, meta = ["-map", "0:v"], []
    for title, cues in (("calibration", calibration_cues), ("camera_state", state_cues)):
        if cues:
            sub = work / f"{title}.srt"
            sub.write_text(srt(cues))
            cmd += ["-i", str(sub)]
            meta += [f"-metadata:s:s:{len(maps) // 2 - 1}", f"title={title}"]
            maps += ["-map", str(len(maps) // 2)]
    cmd += maps + ["-frames:v", str(frames), *codec, "-c:s", "copy"] + meta
    if info_text is not None:
        att = work / "camera_info.json"
        att.write_bytes(info_text if isinstance(info_text, bytes) else info_text.encode())
        cmd += ["-attach", str(att), "-metadata:s:t", "mimetype=application/json"]
    for key, value in tags:
        cmd += ["-metadata", f"{key}={value}"]
    subprocess.run(cmd + [str(path)], check=True)
    return path


def drain(source, limit=10_000):
    """Every frame an every-frame source gives until it gives None."""
    frames = []
    while len(frames) < limit:
        raw = source.grab()
        if raw is None:
            return frames
        frames.append(raw)
    raise AssertionError("source never ran out of frames")


def as_json(obj):
    return json.loads(json.dumps(obj))
