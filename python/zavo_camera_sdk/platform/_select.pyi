"""
Selection of the platform backend.
"""
from __future__ import annotations
import typing
__all__: list[str] = ['current_backend']
def current_backend() -> typing.Any:
    """
    The platform backend of the running system (a new LinuxBackend on Linux).
    """
