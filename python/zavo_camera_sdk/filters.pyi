"""
Filters applied to the disparity before depth, and the default chain.
"""
from __future__ import annotations
import numpy
import collections.abc
import typing
import zavo_camera_sdk._controls
__all__: list[str] = ['Filter', 'SpeckleFilter', 'TemporalFilter', 'default_filter_chain']
class Filter(zavo_camera_sdk._controls.ControlOwner):
    """
    Base of the disparity filters: a ControlOwner with SLUG, LABEL and OPERATES_ON class attributes, an `enabled` control (off by default), apply(disparity) returning the filtered 2-D float32 map, and reset() clearing what it carries from frame to frame. Pixels at or below DISPARITY_VALID_PX have no match.
    """
    LABEL: typing.ClassVar[str] = ''
    OPERATES_ON: typing.ClassVar[str] = 'disparity'
    SLUG: typing.ClassVar[str] = ''
    def __init__(self) -> None:
        ...
    def apply(self, disparity: numpy.ndarray) -> numpy.ndarray:
        """
        The filtered map; the input is left as it is.
        """
    def reset(self) -> None:
        """
        Forgets everything carried from frame to frame.
        """
class SpeckleFilter(Filter):
    """
    Speckle removal ("speckle"): connected blobs of at most max_speckle_size pixels whose neighbouring disparities differ by at most max_diff pixels, set apart from their surroundings, become 0.0 (no match).
    """
    LABEL: typing.ClassVar[str] = 'Speckle removal'
    OPERATES_ON: typing.ClassVar[str] = 'disparity'
    SLUG: typing.ClassVar[str] = 'speckle'
    def __init__(self) -> None:
        ...
class TemporalFilter(Filter):
    """
    Temporal smoothing ("temporal"): each pixel becomes alpha * new + (1 - alpha) * previous; a pixel whose change exceeds delta, or that had no match in the previous frame, restarts from the new value; pixels without a match pass through. reset() forgets the history.
    """
    LABEL: typing.ClassVar[str] = 'Temporal smoothing'
    OPERATES_ON: typing.ClassVar[str] = 'disparity'
    SLUG: typing.ClassVar[str] = 'temporal'
    def __init__(self) -> None:
        ...
def _apply_chain(filters: collections.abc.Sequence[Filter], disparity: typing.Any) -> typing.Any:
    """
    Runs the enabled filters of a chain in order, through the core, as the pipeline does.
    """
def default_filter_chain() -> list[typing.Any]:
    """
    A new list of the default filters in the order they apply: "speckle", then "temporal"; both off.
    """
