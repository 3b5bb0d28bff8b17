"""
Command records for the pipeline worker, and the in-flight inference record.
"""
from __future__ import annotations
import numpy
import typing
import zavo_camera_sdk.engines.base
__all__: list[str] = []
class _Command:
    """
    Base of every command record: the worker runs it between two frames, stores its error (None on success) and sets its event.
    """
    def wait(self, timeout: float | None) -> bool:
        """
        Waits up to `timeout` seconds (None or inf: without limit) for the worker to run the command; True once it has.
        """
    @property
    def done(self) -> bool:
        """
        True once the worker has run the command.
        """
    @property
    def error(self) -> typing.Any:
        ...
class _ValueCommand(_Command):
    @property
    def applied_value(self) -> bool | int | float | str | None:
        ...
class _SetFilterCommand(_ValueCommand):
    _SETTER: typing.ClassVar[str] = 'set_filter_control'
    def __init__(self, *, filter_slug: str, name: str, value: bool | typing.SupportsIndex | float | str | None) -> None:
        ...
    @property
    def filter_slug(self) -> str:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> bool | int | float | str | None:
        ...
class _SetInferenceControlCommand(_ValueCommand):
    _SETTER: typing.ClassVar[str] = 'set_inference_control'
    def __init__(self, *, name: str, value: bool | typing.SupportsIndex | float | str | None) -> None:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> bool | int | float | str | None:
        ...
class _SetStreamEnabledCommand(_Command):
    _SETTER: typing.ClassVar[str] = 'set_stream_enabled'
    def __init__(self, *, name: str, enabled: bool, cascade: bool = False) -> None:
        ...
    @property
    def applied(self) -> bool:
        ...
    @property
    def cascade(self) -> bool:
        ...
    @property
    def cascaded_names(self) -> tuple[typing.Any, ...]:
        ...
    @property
    def enabled(self) -> bool:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def reason(self) -> str:
        ...
class _SetCalibrationControlCommand(_ValueCommand):
    _SETTER: typing.ClassVar[str] = 'set_calibration_control'
    def __init__(self, *, name: str, value: bool | typing.SupportsIndex | float | str | None) -> None:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> bool | int | float | str | None:
        ...
class _UpdateCalibrationCommand(_Command):
    _SETTER: typing.ClassVar[str] = 'update_calibration'
    def __init__(self, *, patch: typing.Any) -> None:
        ...
    @property
    def patch(self) -> typing.Any:
        ...
class _StepReplayCommand(_Command):
    _SETTER: typing.ClassVar[str] = 'step_replay'
    def __init__(self, *, direction: typing.Literal['forward', 'backward']) -> None:
        ...
    @property
    def direction(self) -> str:
        ...
class _SetPipelineControlCommand(_ValueCommand):
    _SETTER: typing.ClassVar[str] = 'set_pipeline_control'
    def __init__(self, *, name: str, value: bool | typing.SupportsIndex | float | str | None) -> None:
        ...
    @property
    def name(self) -> str:
        ...
    @property
    def value(self) -> bool | int | float | str | None:
        ...
class _TriggerSnapshotCommand(_Command):
    _SETTER: typing.ClassVar[str] = 'trigger_snapshot'
    def __init__(self) -> None:
        ...
class _SeekCommand(_Command):
    _SETTER: typing.ClassVar[str] = 'seek'
    def __init__(self, *, target_us: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def target_us(self) -> int:
        ...
class _InflightSlot:
    """
    One submitted inference.
    """
    def __init__(self, *, future: typing.Any, frame_number: typing.SupportsInt | typing.SupportsIndex, left: numpy.ndarray | None, right: numpy.ndarray | None, rect_l: numpy.ndarray | None, rect_r: numpy.ndarray | None, capture_pts_us: typing.SupportsInt | typing.SupportsIndex, submit_ts_ns: typing.SupportsInt | typing.SupportsIndex, source_frame_idx: typing.SupportsInt | typing.SupportsIndex | None, is_snapshot: bool) -> None:
        ...
    @property
    def capture_pts_us(self) -> int:
        ...
    @property
    def frame_number(self) -> int:
        ...
    @property
    def future(self) -> zavo_camera_sdk.engines.base.EventFuture:
        ...
    @property
    def is_snapshot(self) -> bool:
        ...
    @property
    def left(self) -> numpy.ndarray | None:
        ...
    @property
    def rect_l(self) -> numpy.ndarray | None:
        ...
    @property
    def rect_r(self) -> numpy.ndarray | None:
        ...
    @property
    def right(self) -> numpy.ndarray | None:
        ...
    @property
    def source_frame_idx(self) -> int | None:
        ...
    @property
    def submit_ts_ns(self) -> int:
        ...
