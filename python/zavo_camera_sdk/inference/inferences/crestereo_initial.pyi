"""
CREStereoInitialInference ("crestereo-initial"): single-pass CREStereo, fifteen rungs.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.inference._neural_bases
import zavo_camera_sdk.inference.base
__all__: list[str] = ['CREStereoInitialInference']
class CREStereoInitialInference(zavo_camera_sdk.inference._neural_bases.NeuralStereoInferenceBase):
    """
    High-accuracy stereo (CREStereo iter2 init export).
    """
    ARCHITECTURE_FAMILY: typing.ClassVar[str] = 'CREStereo'
    LABEL: typing.ClassVar[str] = 'CREStereo Initial'
    SLUG: typing.ClassVar[str] = 'crestereo-initial'
    @staticmethod
    def variants() -> tuple[zavo_camera_sdk.inference.base.InferenceVariant, ...]:
        """
        The variant catalogue, in catalogue order.
        """
    def __init__(self, variant: zavo_camera_sdk.inference.base.InferenceVariant | str | None = None, *, engine: str = 'onnx', device: str | None = None) -> None:
        """
        variant: an InferenceVariant of variants(), its slug, or None for the first. engine: "onnx" (ONNX Runtime; device an execution-provider slug, default "cpu") or "openvino" (device an OpenVINO device, default "CPU"). Loads nothing: warmup() builds the engine.
        """
    @property
    def _blob_params(self) -> typing.Any:
        """
        The blob parameters of both eyes: raw RGB 0-255, no resize.
        """
def _crestereo_initial_meta(n: typing.SupportsInt | typing.SupportsIndex, h: typing.SupportsInt | typing.SupportsIndex, w: typing.SupportsInt | typing.SupportsIndex) -> dict[typing.Any, typing.Any]:
    """
    The selector metadata of the rung (n, (h, w)).
    """
_VARIANTS: tuple[tuple[int | tuple[int, ...], ...], ...]
_WIZARD_KEY: tuple[int | tuple[int, ...], ...]
