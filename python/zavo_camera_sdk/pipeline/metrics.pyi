"""
Pipeline rates, drops and stage latencies, delivered as PipelineMetrics records.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.pipeline.types
__all__: list[str] = ['MetricsCollector']
class _RollingCounter:
    """
    A cumulative counter with a smoothed rate; reads roll the window once it has lasted _WINDOW_S.
    """
    def __init__(self, alpha: typing.SupportsFloat | typing.SupportsIndex = 0.85) -> None:
        ...
    def rate(self) -> float:
        """
        The smoothed rate in events per second, rolling the window first.
        """
    def reset(self) -> None:
        ...
    def tick(self, n: typing.SupportsInt | typing.SupportsIndex = 1) -> None:
        """
        Adds n to the count.
        """
    @property
    def _alpha(self) -> float:
        ...
    @property
    def _count(self) -> int:
        ...
    @property
    def _last_window_count(self) -> int:
        ...
    @property
    def _last_window_t(self) -> float:
        ...
    @_last_window_t.setter
    def _last_window_t(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def _smoothed_rate(self) -> float:
        ...
    @_smoothed_rate.setter
    def _smoothed_rate(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def count(self) -> int:
        ...
class _LatencyRing:
    """
    The newest n latency samples in microseconds.
    """
    def __init__(self, n: typing.SupportsInt | typing.SupportsIndex = 256) -> None:
        ...
    def add(self, us: typing.SupportsFloat | typing.SupportsIndex) -> None:
        """
        Appends a sample; 0 or below is stored as 1, above 2**62 as 2**62; NaN and infinities are a ValueError.
        """
    def percentile(self, p: typing.SupportsFloat | typing.SupportsIndex) -> int:
        """
        The sample at index round(p * (m - 1)) of the sorted ring (ties to even); 0 when empty.
        """
    def reset(self) -> None:
        ...
    @property
    def _buf(self) -> list[float]:
        """
        The samples, oldest first (a copy).
        """
    @property
    def _dirty(self) -> bool:
        ...
class MetricsCollector:
    """
    Rates, drops and latency percentiles of a pipeline: written by its worker, read from any thread. Frozen while the source is paused: updates are ignored and metrics() returns the snapshot taken at freezing.
    """
    def __init__(self) -> None:
        ...
    def _live_metrics(self) -> zavo_camera_sdk.pipeline.types.PipelineMetrics:
        ...
    def add_latency(self, stage: str, us: float) -> None:
        """
        Adds a sample in microseconds to the ring of "decode", "rectify", "inference", "postprocess" or "worker_loop"; any other stage is ignored.
        """
    def metrics(self) -> zavo_camera_sdk.pipeline.types.PipelineMetrics:
        """
        A PipelineMetrics record: the frozen snapshot while frozen, else computed now.
        """
    def on_camera_drop(self, n: typing.SupportsIndex = 1) -> None:
        ...
    def on_camera_frame(self) -> None:
        ...
    def on_inference_done(self) -> None:
        ...
    def on_output_drop(self, n: typing.SupportsIndex = 1) -> None:
        ...
    def reset(self) -> None:
        """
        Drop totals, rates and rings back to zero; the in-flight gauge and the frozen state stay.
        """
    def set_frozen(self, frozen: bool) -> None:
        ...
    def set_inflight(self, n: typing.SupportsIndex) -> None:
        ...
    @property
    def _frozen(self) -> bool:
        ...
_WINDOW_S: float = 0.3333333333333333
