"""
CREStereoCombinedInference ("crestereo-combined"): CREStereo with a half-size initial pass and a full-size refinement, twenty rungs.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.inference._neural_bases
import zavo_camera_sdk.inference.base
__all__: list[str] = ['CREStereoCombinedInference']
class CREStereoCombinedInference(zavo_camera_sdk.inference._neural_bases.NeuralStereoInferenceBase):
    """
    CREStereo combined export: inputs init_left, init_right (half size), next_left, next_right (full size), raw RGB 0-255; output (1, 2, H, W), channel 0 the disparity.
    """
    ARCHITECTURE_FAMILY: typing.ClassVar[str] = 'CREStereo'
    LABEL: typing.ClassVar[str] = 'CREStereo Combined'
    SLUG: typing.ClassVar[str] = 'crestereo-combined'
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
    def _half_canvas(self) -> typing.Any:
        ...
    @property
    def _params_full(self) -> typing.Any:
        """
        Blob parameters of the full-size pair.
        """
    @property
    def _params_half(self) -> typing.Any:
        """
        Blob parameters of the half-size pair, for the canvas size in _half_canvas (None before the first preprocess).
        """
def _crestereo_combined_meta(n: typing.SupportsInt | typing.SupportsIndex, h: typing.SupportsInt | typing.SupportsIndex, w: typing.SupportsInt | typing.SupportsIndex) -> dict[typing.Any, typing.Any]:
    """
    The selector metadata of the rung (n, (h, w)).
    """
_VARIANTS: tuple[tuple[int | tuple[int, ...], ...], ...]
_WIZARD_KEYS: frozenset[typing.Any]
