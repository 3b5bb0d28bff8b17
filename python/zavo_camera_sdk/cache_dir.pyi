"""
Cache root of the kit (model caches live below it).
"""
from __future__ import annotations
import os
import pathlib
import typing
__all__: list[str] = ['get_cache_dir', 'set_cache_dir']
def get_cache_dir() -> pathlib.Path:
    """
    The cache root as a pathlib.Path; it need not exist yet.
    """
def set_cache_dir(path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None) -> None:
    """
    Sets the cache root (str, bytes or os.PathLike); None restores the default ./zavo_sdk_cache/.
    """
