"""
Metric3DV2VitSmallInference ("metric3d-v2-vit-small"): Metric3D V2 ViT-Small monocular metric depth, rescaled by the real focal length.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.inference._neural_bases
import zavo_camera_sdk.inference.base
__all__: list[str] = ['Metric3DV2VitSmallInference']
class Metric3DV2VitSmallInference(zavo_camera_sdk.inference._neural_bases.NeuralMonoInferenceBase):
    """
    Metric3D V2 (ViT-Small): metric depth from the left canvas (504x504, raw RGB 0-255), predicted for a 1000 px canonical focal length and rescaled by sqrt(fx * fy) / 1000 once set_intrinsics has run.
    """
    INPUT_SIZE: typing.ClassVar[tuple[str, ...]]
    LABEL: typing.ClassVar[str] = 'Metric3D V2 (ViT-Small)'
    OUTPUT_NAME: typing.ClassVar[str] = 'predicted_depth'
    SLUG: typing.ClassVar[str] = 'metric3d-v2-vit-small'
    @staticmethod
    def variants() -> tuple[zavo_camera_sdk.inference.base.InferenceVariant, ...]:
        """
        The variant catalogue, in catalogue order.
        """
    def __init__(self, variant: zavo_camera_sdk.inference.base.InferenceVariant | str | None = None, *, engine: str = 'onnx', device: str | None = None) -> None:
        """
        variant: an InferenceVariant of variants(), its slug, or None for the first. engine: "onnx" (ONNX Runtime; device an execution-provider slug, default "cpu") or "openvino" (device an OpenVINO device, default "CPU"). Loads nothing: warmup() builds the engine.
        """
    def set_intrinsics(self, fx: float, fy: float, cx: float, cy: float) -> None:
        """
        Keeps sqrt(fx * fy) as the focal length; cx and cy are not used.
        """
    @property
    def _actual_focal_px(self) -> float | None:
        """
        Focal length of the canvas camera in pixels, set by set_intrinsics (None until then).
        """
    @_actual_focal_px.setter
    def _actual_focal_px(self, arg1: typing.SupportsFloat | typing.SupportsIndex | None) -> None:
        ...
    @property
    def _blob_params(self) -> typing.Any:
        """
        The blob parameters of the left canvas.
        """
    @property
    def _canonical_focal_px(self) -> float:
        ...
_BLOB_MEAN: tuple[float, ...]
_BLOB_SCALE: tuple[float, ...]
