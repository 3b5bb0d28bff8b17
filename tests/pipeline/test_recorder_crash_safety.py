"""A recording process that dies leaves a readable file; one that exits finishes its file."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest

TESTS_DIR = str(pathlib.Path(__file__).resolve().parents[1])

CHILD = textwrap.dedent("""
    import sys, time
    sys.path.insert(0, {tests!r})
    from pipeline.recorder_support import frame, jpeg, make_recorder
    path, size, spacing_us, count, mode = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    payload = jpeg(0) if size == 0 else b"\\xff\\xd8" + bytes(range(256)) * (size // 256)
    rec = make_recorder(path, camera_controls={{"gain": 1.0}}, max_queue=0)
    rec.start()
    for i in range(count):
        rec.feed(frame(payload, i * spacing_us))
    while rec.status().frames_written < count:
        time.sleep(0.01)
    print("written", flush=True)
    if mode == "hang":
        time.sleep(60)
""")


def run_child(path, size, spacing_us, count, mode):
    code = CHILD.format(tests=TESTS_DIR)
    env = dict(os.environ)
    return subprocess.Popen([sys.executable, "-c", code, str(path), str(size), str(spacing_us), str(count), mode],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def video_packets_read(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-count_packets", "-select_streams", "v:0",
                          "-show_entries", "stream=nb_read_packets:format_tags", str(path)],
                         capture_output=True, text=True, timeout=60)
    info = json.loads(out.stdout)
    return int(info["streams"][0]["nb_read_packets"]), info["format"].get("tags", {})


# Clusters close every 1000 ms of media time or every 2 MiB, so a killed writer loses only the open one.
@pytest.mark.parametrize("size, spacing_us, count, at_least", [
    (0, 33_333, 90, 60),           # time limit: clusters [0, 1 s) and [1 s, 2 s) are complete
    (150_000, 1_000, 60, 42),      # size limit: about 14 frames of 150 kB per cluster
])
def test_killed_process_leaves_complete_clusters_readable(tmp_path, size, spacing_us, count, at_least):
    path = tmp_path / "killed.mkv"
    child = run_child(path, size, spacing_us, count, "hang")
    try:
        assert child.stdout.readline().strip() == "written", child.stderr.read()
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(30)
    read, tags = video_packets_read(path)
    assert at_least <= read <= count
    assert tags["RECORDING_SCHEMA_VERSION"] == "3"
    assert tags["RECORD_T0_HOST_MONOTONIC_NS"] == "1000"
    remuxed = subprocess.run(["ffmpeg", "-v", "quiet", "-i", str(path), "-map", "0:v", "-c", "copy", "-f", "null", "-"],
                             capture_output=True, timeout=60)
    assert remuxed.returncode == 0


def test_process_exit_without_stop_finishes_the_file(tmp_path):
    path = tmp_path / "exit.mkv"
    child = run_child(path, 0, 33_333, 40, "exit")
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert "terminate called" not in err
    read, tags = video_packets_read(path)
    assert read == 40
    assert tags["RECORDING_SCHEMA_VERSION"] == "3"
