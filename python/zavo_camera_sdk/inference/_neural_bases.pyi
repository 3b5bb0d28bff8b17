"""
The neural backend families NeuralStereoInferenceBase and NeuralMonoInferenceBase.
"""
from __future__ import annotations
import numpy
import typing
import zavo_camera_sdk.inference.base
__all__: list[str] = ['BlobParams', 'NeuralMonoInferenceBase', 'NeuralStereoInferenceBase']
class BlobParams:
    """
    Blob parameters of a neural backend: scalefactor and mean (4 components, in the blob's channel order), size (width, height; (0, 0) keeps the canvas size), swapRB and ddepth.
    """
    def __repr__(self) -> str:
        ...
    @property
    def ddepth(self) -> int:
        ...
    @property
    def mean(self) -> tuple[typing.Any, ...]:
        ...
    @property
    def scalefactor(self) -> tuple[typing.Any, ...]:
        ...
    @property
    def size(self) -> tuple[int, int]:
        ...
    @property
    def swapRB(self) -> bool:
        ...
class _NeuralInferenceBase(zavo_camera_sdk.inference.base.DepthInferenceBase):
    """
    What both neural families share: the variant, the model file, the engine (built in warmup(), rebuilt after abort() or shutdown()), submit = preprocess + engine, postprocess of the model output.
    """
    NEURAL: typing.ClassVar[bool] = True
    def _init_extra_state(self) -> None:
        """
        Creates the per-instance preprocessing state; called once by the constructor.
        """
    def postprocess(self, raw_output: typing.Any, canvas_layout: typing.Any) -> numpy.ndarray:
        """
        The model output checked, as float32 and cropped to the layout's valid region (C-contiguous).
        """
    def preprocess(self, canvas_l: typing.Any, canvas_r: typing.Any) -> tuple[typing.Any, ...]:
        """
        The model inputs of one canvas pair: a tuple of float32 NCHW arrays in the model's input order.
        """
    @property
    def _engine_device(self) -> str:
        ...
    @property
    def _engine_kind(self) -> str:
        ...
    @property
    def _has_engine(self) -> bool:
        """
        True while a usable (not aborted, not shut down) engine exists.
        """
    @property
    def _model_file_path(self) -> typing.Any:
        """
        Where the variant's model file is looked up under the current cache root.
        """
    @property
    def _model_path(self) -> typing.Any:
        """
        The local model file found by the last warm-up, or None before one.
        """
    @property
    def _variant_slug(self) -> str:
        ...
class NeuralStereoInferenceBase(_NeuralInferenceBase):
    """
    Family base of the neural stereo backends: preprocess(canvas_l, canvas_r) gives one blob per model input, postprocess(raw_output, canvas_layout) the cropped float32 disparity in canvas pixels.
    """
    NEURAL: typing.ClassVar[bool] = True
    def __init__(self, variant: typing.Any = None, *, engine: typing.Any = 'onnx', device: typing.Any = None) -> None:
        """
        variant: an InferenceVariant of the class's variants(), its slug, or None for the first. engine: "onnx" or "openvino"; device: the execution-provider slug (default "cpu") or OpenVINO device (default "CPU"). Calls _init_extra_state() once; loads nothing.
        """
class NeuralMonoInferenceBase(_NeuralInferenceBase):
    """
    Family base of the monocular depth backends: preprocess takes the left canvas (the right may be None); postprocess returns metric depth after _apply_depth_affine.
    """
    NEURAL: typing.ClassVar[bool] = True
    def __init__(self, variant: typing.Any = None, *, engine: typing.Any = 'onnx', device: typing.Any = None) -> None:
        """
        variant: an InferenceVariant of the class's variants(), its slug, or None for the first. engine: "onnx" or "openvino"; device: the execution-provider slug (default "cpu") or OpenVINO device (default "CPU"). Calls _init_extra_state() once; loads nothing.
        """
    def _apply_depth_affine(self, depth: numpy.ndarray) -> numpy.ndarray:
        """
        depth * _depth_scale + _depth_shift as float32 (the same array for the identity).
        """
    @property
    def _depth_scale(self) -> float:
        ...
    @_depth_scale.setter
    def _depth_scale(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def _depth_shift(self) -> float:
        ...
    @_depth_shift.setter
    def _depth_shift(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
_ENGINES: dict[str, str]
