"""
RectifyOnlyInference ("rectify-only"): rectified frames only, no disparity or depth.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.calibration.base
import zavo_camera_sdk.inference.base
__all__: list[str] = ['RectifyOnlyInference']
class RectifyOnlyInference(zavo_camera_sdk.inference.base.DepthInferenceBase):
    """
    A depth backend that runs no inference: the pipeline rectifies both eyes onto canvases of its size and emits them without disparity. submit and postprocess always raise.
    """
    LABEL: typing.ClassVar[str] = 'Rectify only (no inference)'
    NEURAL: typing.ClassVar[bool] = False
    SLUG: typing.ClassVar[str] = 'rectify-only'
    @staticmethod
    def submit(*args: typing.Any, **kwargs: typing.Any) -> typing.NoReturn:
        """
        Always raises RuntimeError: the pipeline's bypass path never submits.
        """
    @staticmethod
    def variants() -> tuple[zavo_camera_sdk.inference.base.InferenceVariant, ...]:
        """
        The three canvas sizes, smallest first.
        """
    def __init__(self, canvas_size: tuple[typing.SupportsIndex, typing.SupportsIndex]) -> None:
        """
        canvas_size: (H, W) of positive ints.
        """
    def postprocess(self, raw_output: typing.Any, canvas_layout: zavo_camera_sdk.calibration.base.CanvasLayout) -> typing.NoReturn:
        """
        Always raises RuntimeError.
        """
    @property
    def _canvas_h(self) -> int:
        ...
    @property
    def _canvas_w(self) -> int:
        ...
