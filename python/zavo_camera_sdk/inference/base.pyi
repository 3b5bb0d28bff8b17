"""
Depth-backend bases, InferenceVariant and ModelFile.
"""
from __future__ import annotations
import zavo_camera_sdk.inference.base
import dataclasses
import numpy
import typing
import zavo_camera_sdk._controls
import zavo_camera_sdk.calibration.base
import zavo_camera_sdk.engines.base
__all__: list[str] = ['ClassicStereoInferenceBase', 'DepthInferenceBase', 'InferenceVariant', 'ModelFile']
@dataclasses.dataclass(init=False, frozen=True)
class InferenceVariant:
    """
    One rung of a backend's catalogue, built by keyword: slug, label, inference_kwargs (constructor keywords), files_to_download (ModelFile records) and configurations ("input_size", "selector_meta", ...).
    """
    slug: str
    label: str
    inference_kwargs: dict[typing.Any, typing.Any]
    files_to_download: tuple[typing.Any, ...]
    configurations: dict[typing.Any, typing.Any]
    __match_args__: typing.ClassVar[tuple[str, ...]]
    __slots__: typing.ClassVar[tuple[str, ...]]
    def __init__(self, *, slug: str, label: str, inference_kwargs: dict[typing.Any, typing.Any] = ..., files_to_download: tuple[typing.Any, ...] = tuple(), configurations: dict[typing.Any, typing.Any] = ...) -> None:
        ...
@dataclasses.dataclass(init=False, frozen=True)
class ModelFile:
    """
    One downloadable model file of a variant: slug, filename and, for a file inside an archive, archive_member.
    """
    slug: str
    filename: str
    archive_member: typing.Optional[str]
    __match_args__: typing.ClassVar[tuple[str, ...]]
    __slots__: typing.ClassVar[tuple[str, ...]]
    def __init__(self, *, slug: str, filename: str, archive_member: str | None = None) -> None:
        ...
class DepthInferenceBase(zavo_camera_sdk._controls.ControlOwner):
    """
    Root of every depth backend: a ControlOwner with a slug, a label, an input size, a variant catalogue, warmup(), submit(canvas_l, canvas_r) returning an EventFuture, postprocess(raw_output, canvas_layout), set_intrinsics(fx=, fy=, cx=, cy=), abort() and shutdown(abandon=).
    """
    ARCHITECTURE_FAMILY: typing.ClassVar[str] = ''
    LABEL: typing.ClassVar[str] = ''
    NEURAL: typing.ClassVar[bool] = False
    SLUG: typing.ClassVar[str] = ''
    @staticmethod
    def variants() -> tuple[zavo_camera_sdk.inference.base.InferenceVariant, ...]:
        """
        The backend's catalogue of InferenceVariant records.
        """
    def __init__(self) -> None:
        ...
    def abort(self) -> None:
        """
        Makes submitted work complete promptly.
        """
    def postprocess(self, raw_output: typing.Any, canvas_layout: zavo_camera_sdk.calibration.base.CanvasLayout) -> numpy.ndarray:
        """
        The float32 map of the layout's valid region (disparity in canvas pixels, or depth in metres).
        """
    def set_intrinsics(self, fx: float, fy: float, cx: float, cy: float) -> None:
        """
        Focal lengths and principal point of the left canvas in pixels.
        """
    def shutdown(self, abandon: bool = False) -> None:
        """
        Releases the backend without waiting for queued work when abandon is true.
        """
    def submit(self, canvas_l: numpy.ndarray, canvas_r: numpy.ndarray | None) -> zavo_camera_sdk.engines.base.EventFuture:
        """
        Hands one canvas pair (8-bit BGR, canvas_r None for a mono source) to the backend; returns an EventFuture.
        """
    def warmup(self) -> None:
        """
        Heavy loading (model files, engine); nothing for backends that need none.
        """
    @property
    def input_size(self) -> tuple[int, int]:
        """
        The (H, W) canvas size the backend consumes: height first, while Calibration.compute_canvas_remap takes (canvas_w, canvas_h), width first.
        """
    @property
    def label(self) -> str:
        """
        The instance's display name.
        """
class _StereoSGBMView:
    """
    The parameters of a backend's current SGBM matcher.
    """
    def getBlockSize(self) -> int:
        ...
    def getDisp12MaxDiff(self) -> int:
        ...
    def getMinDisparity(self) -> int:
        ...
    def getMode(self) -> int:
        ...
    def getNumDisparities(self) -> int:
        ...
    def getP1(self) -> int:
        ...
    def getP2(self) -> int:
        ...
    def getPreFilterCap(self) -> int:
        ...
    def getSpeckleRange(self) -> int:
        ...
    def getSpeckleWindowSize(self) -> int:
        ...
    def getUniquenessRatio(self) -> int:
        ...
class _StereoBMView:
    """
    The parameters of a backend's current block matcher.
    """
    def getBlockSize(self) -> int:
        ...
    def getDisp12MaxDiff(self) -> int:
        ...
    def getMinDisparity(self) -> int:
        ...
    def getNumDisparities(self) -> int:
        ...
    def getPreFilterCap(self) -> int:
        ...
    def getPreFilterSize(self) -> int:
        ...
    def getPreFilterType(self) -> int:
        ...
    def getSpeckleRange(self) -> int:
        ...
    def getSpeckleWindowSize(self) -> int:
        ...
    def getTextureThreshold(self) -> int:
        ...
    def getUniquenessRatio(self) -> int:
        ...
class ClassicStereoInferenceBase(DepthInferenceBase):
    """
    Family base of the OpenCV block matchers: submit copies the pair and returns a future that the backend's own matcher thread completes, matching with the controls in effect at submit; abort() and shutdown() complete pending futures with AbortedInference until the next warmup(); postprocess turns the 16-bit fixed-point output into float32 disparity in canvas pixels cropped to the layout, with unmatched pixels at -1.0; a control write rebuilds the matcher.
    """
    def _rebuild_matcher(self) -> None:
        """
        Builds a new matcher from the live control values.
        """
    @property
    def _canvas_h(self) -> int:
        ...
    @property
    def _canvas_w(self) -> int:
        ...
    @property
    def _matcher(self) -> typing.Any:
        """
        A read-only view of the current OpenCV matcher (its get... methods); a control write replaces the matcher, so read it again after one.
        """
def __getattr__(name: str) -> type[DepthInferenceBase]:
    ...
