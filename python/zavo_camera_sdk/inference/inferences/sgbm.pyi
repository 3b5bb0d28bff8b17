"""
SgbmInference ("sgbm"): OpenCV's semi-global block matcher on the CPU.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.inference.base
__all__: list[str] = ['SgbmInference']
class SgbmInference(zavo_camera_sdk.inference.base.ClassicStereoInferenceBase):
    """
    Classical CPU stereo with OpenCV's semi-global block matcher. Every matcher parameter is a runtime control; P1 and P2 at 0 select 8·block_size² and 32·block_size², and P2 always exceeds P1.
    """
    LABEL: typing.ClassVar[str] = 'SGBM (classical, CPU)'
    NEURAL: typing.ClassVar[bool] = False
    SLUG: typing.ClassVar[str] = 'sgbm'
    @staticmethod
    def variants() -> tuple[zavo_camera_sdk.inference.base.InferenceVariant, ...]:
        """
        The three canvas sizes, smallest first.
        """
    def __init__(self, canvas_size: tuple[typing.SupportsIndex, typing.SupportsIndex]) -> None:
        """
        canvas_size: (H, W) of positive ints.
        """
_SGBM_MODES: tuple[tuple[float | str, ...], ...]
