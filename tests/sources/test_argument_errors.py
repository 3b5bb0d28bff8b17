"""Arguments of another type reach the binding's own check: its error names the argument and what it takes."""
import pytest

from zavo_camera_sdk import cache_dir
from zavo_camera_sdk.cameras import web_api
from zavo_camera_sdk.sources import MkvSource
from zavo_camera_sdk.sources._resolve import resolve_source_arg
from zavo_camera_sdk.sources.types import CameraInfo, RawFrame

INFO = dict(camera_name="cam", camera_serial="S1", width=2, height=2, fps=30.0, is_live=False, clock_domain="x")


@pytest.mark.parametrize("call, error, text", [
    (lambda: RawFrame(payload="x", pts_us=1, sequence=1), TypeError, "RawFrame.payload must be bytes, not str"),
    (lambda: RawFrame(payload=b"x", pts_us=1, sequence=1, source_frame_idx="3"), TypeError,
     "RawFrame.source_frame_idx must be an int, not str '3'"),
    (lambda: CameraInfo(os_id=1, **INFO), TypeError, "CameraInfo.os_id must be str, bytes or os.PathLike, not 'int'"),
    (lambda: MkvSource(1), TypeError, "path must be str, bytes or os.PathLike, not 'int'"),
    (lambda: resolve_source_arg(1), TypeError,
     "source must be a FrameSource, a recording path (str, bytes or os.PathLike) or None; got int"),
    (lambda: cache_dir.set_cache_dir(1), TypeError, "path must be str, bytes or os.PathLike, not 'int'"),
    (lambda: web_api.set_base_url(1), TypeError, "url must be a str or None, not int"),
])
def test_wrong_type_gets_the_bindings_own_error(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text
