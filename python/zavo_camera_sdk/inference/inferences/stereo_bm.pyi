"""
StereoBMInference ("stereo-bm"): OpenCV's plain block matcher on the CPU, the fastest backend.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.inference.base
__all__: list[str] = ['StereoBMInference']
class StereoBMInference(zavo_camera_sdk.inference.base.ClassicStereoInferenceBase):
    """
    The fastest classical CPU stereo: OpenCV's block matcher, no smoothness term. Every matcher parameter is a runtime control.
    """
    LABEL: typing.ClassVar[str] = 'StereoBM (classical, CPU, fastest)'
    NEURAL: typing.ClassVar[bool] = False
    SLUG: typing.ClassVar[str] = 'stereo-bm'
    @staticmethod
    def variants() -> tuple[zavo_camera_sdk.inference.base.InferenceVariant, ...]:
        """
        The three canvas sizes, smallest first.
        """
    def __init__(self, canvas_size: tuple[typing.SupportsIndex, typing.SupportsIndex]) -> None:
        """
        canvas_size: (H, W) of positive ints.
        """
_BM_PRE_FILTER_TYPES: tuple[tuple[float | str, ...], ...]
