"""SDK for USB stereo depth cameras: capture, replay, recording, rectification and depth."""
import atexit as _atexit
import logging as _logging

from zavo_camera_sdk import _native
from zavo_camera_sdk.cache_dir import get_cache_dir, set_cache_dir

# A library's loggers stay silent until the host configures logging.
_logging.getLogger("zavo_camera_sdk").addHandler(_logging.NullHandler())

_atexit.register(_native._stop_all_for_exit)


def _read_version() -> str:
    import importlib.metadata

    try:
        return importlib.metadata.version("zavo_camera_sdk")
    except importlib.metadata.PackageNotFoundError:     # a development build: the source tree's own
        import pathlib

        pyproject = pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml"
        try:
            import tomllib

            return str(tomllib.loads(pyproject.read_text())["project"]["version"])
        except (ImportError, OSError, KeyError, ValueError):
            return "0+unknown"


__version__ = _read_version()

__all__ = ["__version__", "get_cache_dir", "set_cache_dir"]
