"""What is at a recording's path while it is written, which paths a recording may take, and what
a failing disk or a replay recorded again leaves in the file."""
import json
import logging
import pathlib
import subprocess
import sys
import threading

import pytest

from pipeline.pipeline_support import wait_until
from pipeline.recorder_support import FRAME_US, frame, jpeg, make_recorder
from zavo_camera_sdk.sources.mkv_source import MkvSource

LOGGER = "zavo_camera_sdk.recorder"


def replayed(path):
    """(pts_us, payload) of every frame an every-frame replay of the file gives."""
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    try:
        out = []
        while (raw := src.grab(0.5)) is not None:
            out.append((raw.pts_us, raw.payload))
        return out
    finally:
        src.close()


def recorded(path, frames, **overrides):
    rec = make_recorder(path, **overrides)
    rec.start()
    for f in frames:
        rec.feed(f)
    return rec.stop()


def test_the_path_holds_a_readable_recording_while_the_writer_is_stuck_at_its_first_frame(tmp_path):
    path = tmp_path / "stuck.mkv"
    recorded(path, [frame(jpeg(7), 0), frame(jpeg(8), FRAME_US)])
    release = threading.Event()
    entered = threading.Event()

    def blocking_provider():
        entered.set()
        release.wait(30)
        return {}

    rec = make_recorder(path, camera_controls_provider=blocking_provider)
    rec.start()
    rec.feed(frame(jpeg(0), 5_000))
    try:
        assert entered.wait(10)
        # The new recording is in place only with its first frame on the disk: it replays that frame.
        assert replayed(path) == [(0, jpeg(0))]
    finally:
        release.set()
    assert rec.stop().frames == 1
    assert [p.name for p in tmp_path.iterdir()] == ["stuck.mkv"]


def test_a_recording_stopped_before_any_frame_leaves_the_old_file(tmp_path):
    path = tmp_path / "old.mkv"
    recorded(path, [frame(jpeg(3), 0)])
    before = path.read_bytes()
    rec = make_recorder(path)
    rec.start()
    assert rec.stop().frames == 0
    assert path.read_bytes() == before and [p.name for p in tmp_path.iterdir()] == ["old.mkv"]


@pytest.mark.parametrize("spelling", [
    lambda p: p,
    lambda p: p.parent / "." / p.name,
    lambda p: p.parent / "link" / p.name,  # the same folder through a symbolic link
])
def test_no_recording_onto_a_file_a_replay_reads(tmp_path, spelling):
    path = tmp_path / "replayed.mkv"
    recorded(path, [frame(jpeg(i), i * FRAME_US) for i in range(3)])
    (tmp_path / "link").symlink_to(tmp_path)
    src = MkvSource(str(path), replay_mode="every_frame")
    src.open()
    try:
        with pytest.raises(ValueError, match="is the file a replay of this process is reading"):
            make_recorder(spelling(path))
        late = make_recorder(tmp_path / "late.mkv")
        (tmp_path / "late.mkv").symlink_to(path)  # made to point at it after construction
        with pytest.raises(ValueError, match="is the file a replay of this process is reading"):
            late.start()
        assert late.is_running is False
    finally:
        src.close()
    assert len(replayed(path)) == 3
    recorded(path, [frame(jpeg(0), 0)])  # once the replay is closed, the file is free again


def test_one_recording_per_file(tmp_path):
    path = tmp_path / "one.mkv"
    first = make_recorder(path)
    first.start()
    with pytest.raises(ValueError, match="another recording of this process is writing"):
        make_recorder(tmp_path / "." / "one.mkv")
    second = make_recorder(tmp_path / "two.mkv")
    for i in range(3):
        first.feed(frame(jpeg(i), i * FRAME_US))
    assert first.stop().frames == 3
    assert [pts for pts, _ in replayed(path)] == [0, 33_000, 67_000]
    # Free again once the first recording has finished.
    assert recorded(path, [frame(jpeg(0), 0)]).frames == 1
    second.start()
    second.stop()


@pytest.mark.parametrize("path, text", [
    ("", "MkvRecorder.path is empty"),
    ("sub/x.mkv/", "names a folder, not a file"),
    (".", "names a folder, not a file"),
    ("sub/..", "names a folder, not a file"),
])
def test_paths_that_name_no_file_are_refused_leaving_nothing(tmp_path, monkeypatch, path, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=text):
        make_recorder(path)
    assert list(tmp_path.iterdir()) == []


def test_a_path_that_becomes_a_folder_is_refused_at_start(tmp_path):
    path = tmp_path / "x.mkv"
    rec = make_recorder(path)
    path.mkdir()
    with pytest.raises(ValueError, match="is a directory"):
        rec.start()
    assert [p.name for p in tmp_path.iterdir()] == ["x.mkv"] and list(path.iterdir()) == []


# A disk that fills up, made in a child: a file size limit with SIGXFSZ ignored makes the write
# that crosses it fail (EFBIG), as a full disk fails with ENOSPC.
FULL_DISK_CHILD = """
import json, logging, resource, signal, sys, time
sys.path[:0] = {paths!r}
from pipeline.recorder_support import FRAME_US, frame, jpeg, make_recorder
from pipeline.test_recorder_file_safety import replayed
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append([r.name, r.levelno, r.getMessage()])
logging.getLogger().addHandler(Keep())
logging.getLogger().setLevel(logging.DEBUG)
frames = [frame(jpeg(i % 5), i * FRAME_US) for i in range({count})]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limits = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, limits[1]))
rec = make_recorder({path!r})
rec.start()
status = None
for f in frames:
    rec.feed(f)
    time.sleep(0.002)
deadline = time.monotonic() + 10
while rec.status().error is None and time.monotonic() < deadline:
    time.sleep(0.01)
status = rec.status()
result = rec.stop()
resource.setrlimit(resource.RLIMIT_FSIZE, limits)
frames = len(replayed({path!r})) if result.frames else None
print(json.dumps(dict(running=status.is_recording, status_error=status.error, frames=result.frames,
                      dropped=result.dropped, error=result.error, replayed=frames, records=records)))
"""


@pytest.mark.parametrize("limit, count", [(0, 3), (9_000, 90)])
def test_a_full_disk_shows_in_the_status_at_once_and_the_result_counts_what_the_file_holds(tmp_path, limit, count):
    tests = pathlib.Path(__file__).resolve().parent.parent
    path = tmp_path / "full.mkv"
    script = FULL_DISK_CHILD.format(paths=[str(tests)], path=str(path), limit=limit, count=count)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # Reported while the recording still runs, and never as saved.
    assert out["running"] is True and out["status_error"].startswith("OSError")
    assert out["error"] == out["status_error"]
    assert out["frames"] + out["dropped"] == count
    assert out["replayed"] == (out["frames"] or None)
    if limit == 0:
        assert out["frames"] == 0 and not path.exists() and list(tmp_path.iterdir()) == []
    else:
        assert 1 <= out["frames"] < count and [p.name for p in tmp_path.iterdir()] == ["full.mkv"]
    errors = [m for name, level, m in out["records"] if name == LOGGER and level == logging.ERROR]
    assert errors.count("mux failed") == 1  # once, not once a frame
    assert not any(m.startswith("step=recording-saved") for _, _, m in out["records"])


def test_a_replay_recorded_again_keeps_no_repeated_frame_and_logs_each_cause_once(tmp_path, caplog):
    # A looping replay wraps to its start, and a step back resends the frame it showed last.
    pts = [0, FRAME_US, 2 * FRAME_US, 2 * FRAME_US, 3 * FRAME_US, 0, FRAME_US, 2 * FRAME_US, 4 * FRAME_US]
    payloads = [0, 1, 2, 2, 3, 0, 1, 2, 4]
    path = tmp_path / "again.mkv"
    caplog.set_level(logging.INFO, logger=LOGGER)
    result = recorded(path, [frame(jpeg(p), t) for p, t in zip(payloads, pts)])
    assert (result.frames, result.dropped) == (5, 3)  # the copy is neither written nor lost
    assert replayed(path) == [(t, jpeg(p)) for p, t in [(0, 0), (1, 33_000), (2, 67_000), (3, 100_000),
                                                         (4, 133_000)]]
    errors = [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]
    assert errors.count("mux failed") == 1
    assert "mux failed for 3 frames in all (timestamp before the previous frame's); they are not in " \
           f"{path}" in errors
