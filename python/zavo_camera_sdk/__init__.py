"""SDK for USB stereo depth cameras: capture, replay, recording, rectification and depth."""
import atexit as _atexit

from zavo_camera_sdk import _native
from zavo_camera_sdk.cache_dir import get_cache_dir, set_cache_dir

_atexit.register(_native._stop_all_for_exit)

__all__ = ["get_cache_dir", "set_cache_dir"]
