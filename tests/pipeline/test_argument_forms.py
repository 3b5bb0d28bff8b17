"""Paths and texts handed to the API: every path argument takes str, bytes and os.PathLike and
refuses a NUL; text that UTF-8 cannot hold is refused naming the argument."""
import os
import pathlib

import pytest

from pipeline_support import FakeBackend, FakeSource, wait_until
from sources.replay_support import jpeg_frames, record
from zavo_camera_sdk import get_cache_dir, set_cache_dir
from zavo_camera_sdk.cameras import web_api
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.sources import MkvSource, resolve_source_arg

FORMS = [str, os.fsencode, pathlib.Path]


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    """A working directory of its own, so that a file written under a mangled name shows up."""
    here = tmp_path / "cwd"
    here.mkdir()
    monkeypatch.chdir(here)
    return here


@pytest.mark.parametrize("form", FORMS, ids=["str", "bytes", "PathLike"])
def test_start_recording_writes_where_asked(tmp_path, cwd, form):
    source = record(tmp_path / "in.mkv", jpeg_frames(8), first_pts_us=0)
    target = tmp_path / "out" / "clip.mkv"
    # "block" holds the worker at a full queue, so frames are still to come once the recording starts.
    p = DepthPipeline(MkvSource(str(source), replay_mode="every_frame"), inference=FakeBackend(),
                      max_output_queue=1, output_drop_policy="block")
    p.start()
    try:
        p.start_recording(form(target))
        assert wait_until(lambda: p.get(0.1) is None and p.recording_status.frames_written > 0, timeout=30)
        result = p.stop_recording()
    finally:
        p.stop()
    assert result.error is None and result.path == form(target)
    assert target.is_file() and list(cwd.iterdir()) == []


@pytest.mark.parametrize("form", FORMS, ids=["str", "bytes", "PathLike"])
def test_a_recording_path_is_a_source_in_every_form(tmp_path, form):
    path = form(record(tmp_path / "in.mkv", jpeg_frames(2), first_pts_us=0))
    assert isinstance(resolve_source_arg(path), MkvSource)
    p = DepthPipeline(path, inference=FakeBackend())
    assert isinstance(p._source, MkvSource)


@pytest.fixture
def restored_cache_dir():
    yield
    set_cache_dir(None)


def test_cache_dir_keeps_bytes_that_are_not_utf8(tmp_path, restored_cache_dir):
    raw = os.path.join(os.fsencode(tmp_path), b"cache\xff")
    set_cache_dir(raw)
    assert get_cache_dir() == pathlib.Path(os.fsdecode(raw))
    set_cache_dir(pathlib.Path(os.fsdecode(raw)))
    assert os.fsencode(get_cache_dir()) == raw


def idle_pipeline():
    return DepthPipeline(FakeSource(), inference=FakeBackend())


# Each takes one path; none may write or open anything under a name cut at the NUL.
PATH_TAKERS = {
    "set_cache_dir": set_cache_dir,
    "MkvSource": MkvSource,
    "DepthPipeline": lambda path: DepthPipeline(path, inference=FakeBackend()),
    "start_recording": lambda path: idle_pipeline().start_recording(path),
}


@pytest.mark.parametrize("take", PATH_TAKERS.values(), ids=PATH_TAKERS.keys())
@pytest.mark.parametrize("path", ["cut\0here.mkv", b"cut\0here.mkv", pathlib.Path("cut\0here.mkv")],
                         ids=["str", "bytes", "PathLike"])
def test_nul_in_a_path_is_refused(cwd, restored_cache_dir, take, path):
    (cwd / "cut").write_bytes(b"")  # what a path cut at the NUL would name
    with pytest.raises(ValueError, match="embedded null byte"):
        take(path)
    assert sorted(p.name for p in cwd.iterdir()) == ["cut"]


def test_start_recording_refuses_a_path_of_another_type():
    with pytest.raises(TypeError, match="path must be str, bytes or os.PathLike, not 'int'"):
        idle_pipeline().start_recording(3)


LONE = "a\ud800b"
TEXT_TAKERS = [
    ("set_cache_dir", lambda: set_cache_dir(LONE), "path"),
    ("replay_mode", lambda: MkvSource("x.mkv", replay_mode=LONE), "replay_mode"),
    ("output_drop_policy", lambda: DepthPipeline(FakeSource(), inference=FakeBackend(), output_drop_policy=LONE),
     "output_drop_policy"),
    ("set_pipeline_control name", lambda: idle_pipeline().set_pipeline_control(LONE, 1), "name"),
    ("set_pipeline_control value", lambda: idle_pipeline().set_pipeline_control("output_drop_policy", LONE),
     "control value"),
    ("set_stream_enabled", lambda: idle_pipeline().set_stream_enabled(LONE, True), "name"),
    ("device-info serial", lambda: web_api.fetch_camera_info_json(LONE), "serial"),
    ("device-info address", lambda: web_api.set_base_url("https://devices.example.com/" + LONE), "url"),
]


@pytest.mark.parametrize("call,name", [t[1:] for t in TEXT_TAKERS], ids=[t[0] for t in TEXT_TAKERS])
def test_lone_surrogate_is_refused_naming_the_argument(restored_cache_dir, call, name):
    with pytest.raises(ValueError) as info:
        call()
    message = str(info.value)
    assert name in message and "surrogate" in message and "Unable to cast" not in message
