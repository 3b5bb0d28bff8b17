"""
Camera firmware classes: capture modes, camera controls, specs and the family registry.
"""
from __future__ import annotations
import collections.abc
import dataclasses
import typing
import zavo_camera_sdk._controls
__all__: list[str] = ['CameraControl', 'CameraSpec', 'CaptureMode', 'REGISTRY', 'ZAVO_HALDEN', 'ZAVO_KESTRIN', 'ZAVO_ORLIN', 'ZAVO_PELLAN', 'ZAVO_TIRSO', 'spec_by_sku']
@dataclasses.dataclass(init=False, frozen=True)
class CaptureMode:
    """
    One capture configuration: the raw frame the driver delivers (both eyes side by side for a stereo mode), its rate and pixel format.
    """
    width: int
    height: int
    fps: float
    fourcc: str
    stereo: bool
    is_default: bool
    is_supported: bool
    __match_args__: typing.ClassVar[tuple[str, ...]]
    __slots__: typing.ClassVar[tuple[str, ...]]
    def __init__(self, width: typing.SupportsIndex, height: typing.SupportsIndex, fps: float, fourcc: str, stereo: bool, is_default: bool = False, is_supported: bool = True) -> None:
        ...
    @property
    def eye_h(self) -> int:
        """
        Per-eye height: always height.
        """
    @property
    def eye_w(self) -> int:
        """
        Per-eye width: width // 2 for a stereo mode, else width.
        """
    @property
    def mono(self) -> bool:
        """
        True when the mode is not stereo.
        """
    @property
    def slug(self) -> str:
        """
        The capture-mode slug, such as '1280x720@30/MJPG/stereo'.
        """
@dataclasses.dataclass(init=False, frozen=True)
class CameraControl(zavo_camera_sdk._controls.Control):
    """
    A camera control: range and presentation from the family table; current_value is set only in runtime snapshots.
    """
    current_value: typing.Optional[float]
    auto_companion: typing.Optional[str]
    updatable_by_auto: bool
    writable: bool
    __match_args__: typing.ClassVar[tuple[str, ...]]
    __slots__: typing.ClassVar[tuple[str, ...]]
    def __init__(self, name: str, label: str, kind: str, value_type: str, min: typing.Any, max: typing.Any, step: typing.Any, default: typing.Any, unit: str = '', enum_values: tuple[typing.Any, ...] = tuple(), current_value: float | None = None, auto_companion: str | None = None, updatable_by_auto: bool = True, writable: bool = True) -> None:
        ...
@dataclasses.dataclass(init=False, frozen=True)
class CameraSpec:
    """
    One camera firmware class: its capture modes, camera controls (V4L2 and Windows forms) and SKUs.
    """
    modes: tuple[CaptureMode, ...]
    controls: tuple[CameraControl, ...]
    windows_controls: tuple[CameraControl, ...]
    skus: tuple[str, ...]
    __match_args__: typing.ClassVar[tuple[str, ...]]
    __slots__: typing.ClassVar[tuple[str, ...]]
    def __init__(self, modes: tuple[CaptureMode, ...], controls: tuple[CameraControl, ...], windows_controls: tuple[CameraControl, ...] = tuple(), skus: tuple[str, ...] = tuple()) -> None:
        ...
    def get_mode(self, slug: str) -> CaptureMode:
        """
        The first mode whose slug equals `slug`; KeyError listing every slug otherwise.
        """
    @property
    def default_mode(self) -> CaptureMode:
        """
        The one mode whose is_default is true; RuntimeError otherwise.
        """
    @property
    def platform_controls(self) -> tuple[CameraControl, ...]:
        """
        The control table for the running platform: windows_controls on win32 when there are any, else controls.
        """
def spec_by_sku(sku: str | None, registry: collections.abc.Iterable[CameraSpec] = ...) -> CameraSpec | None:
    """
    The first spec of `registry` whose skus contain `sku`; None for an empty SKU or one no spec claims.
    """
REGISTRY: tuple[typing.Any, ...]
ZAVO_HALDEN: CameraSpec
ZAVO_KESTRIN: CameraSpec
ZAVO_ORLIN: CameraSpec
ZAVO_PELLAN: CameraSpec
ZAVO_TIRSO: CameraSpec
