"""
Process-wide glue of the kit's extension modules.
"""
from __future__ import annotations
__all__: list[str] = []
def _stop_all_for_exit() -> None:
    """
    Stops every live pipeline, recorder and source (run by the package at exit).
    """
