"""
LightStereoInference ("lightstereo"): the LightStereo stereo network, ImageNet-normalised RGB inputs.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.inference._neural_bases
import zavo_camera_sdk.inference.base
__all__: list[str] = ['LightStereoInference']
class LightStereoInference(zavo_camera_sdk.inference._neural_bases.NeuralStereoInferenceBase):
    """
    LightStereo stereo network: two inputs (left, right) normalised with the ImageNet mean and standard deviation, one (1, 1, H, W) disparity output in canvas pixels.
    """
    LABEL: typing.ClassVar[str] = 'LightStereo'
    SLUG: typing.ClassVar[str] = 'lightstereo'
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
        The blob parameters of both eyes.
        """
_BLOB_MEAN: tuple[float, ...]
_BLOB_SCALE: tuple[float, ...]
