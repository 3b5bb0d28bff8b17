"""
OpenVINOEngine: OpenVINO inference behind futures, on a queue of infer requests.
"""
from __future__ import annotations
import types
import collections.abc
import logging as logging
import numpy as np
ov: types.ModuleType
import os
from pathlib import Path
import typing
from zavo_camera_sdk.cache_dir import get_cache_dir
import zavo_camera_sdk.engines.base
from zavo_camera_sdk.engines.base import AbortedInference
from zavo_camera_sdk.engines.base import EventFuture
from zavo_camera_sdk.engines.base import EventFuture as InferenceFuture
from zavo_camera_sdk.engines.base import InferenceEngine
__all__: list[str] = ['OpenVINOEngine']
class _InferQueue:
    """
    The engine's infer requests, each run by a kit thread of its own ("openvino-request_<n>"); every run completes its future, with the output copy or the run's error.
    """
    def __getitem__(self, index: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        ...
    def __len__(self) -> int:
        ...
    def start_async(self, inputs: dict[typing.Any, typing.Any], *, userdata: zavo_camera_sdk.engines.base.EventFuture) -> None:
        """
        Queues one run of the feed (input name -> array); `userdata` is the future it completes.
        """
    def wait_all(self) -> None:
        """
        Returns once no run is queued or running.
        """
    @property
    def _busy(self) -> int:
        """
        Runs executing now.
        """
class OpenVINOEngine(zavo_camera_sdk.engines.base.InferenceEngine):
    """
    One model compiled by OpenVINO for one device (compiled for latency), run through a queue of `nireq` infer requests; compiled models are cached under <cache root>/openvino.
    """
    def __init__(self, model_path: str | bytes | os.PathLike[str] | os.PathLike[bytes], device: str = 'CPU', nireq: typing.SupportsIndex = 2, do_models_cache: bool = True, input_shape: collections.abc.Sequence[typing.SupportsIndex] | None = None, output_name: str | None = None, cache_dir: str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None) -> None:
        ...
    def _on_done(self, request: typing.Any, userdata: zavo_camera_sdk.engines.base.EventFuture) -> None:
        ...
    def abort(self) -> None:
        """
        Terminal: cancels every request; a run that then fails gives AbortedInference.
        """
    def shutdown(self, abandon: bool = False) -> None:
        """
        Waits for the queue unless abandon (queued runs then fail with AbortedInference), then drops the queue and the compiled model.
        """
    def submit(self, *args: typing.Any) -> zavo_camera_sdk.engines.base.EventFuture:
        """
        Queues one run (one blob per model input, in input order) and returns its EventFuture at once.
        """
    @property
    def _aborted(self) -> bool:
        ...
    @property
    def _compiled(self) -> typing.Any:
        ...
    @property
    def _device(self) -> str:
        ...
    @property
    def _in_names(self) -> typing.Any:
        ...
    @property
    def _in_shapes(self) -> typing.Any:
        ...
    @property
    def _nireq(self) -> int:
        ...
    @property
    def _out(self) -> typing.Any:
        ...
    @property
    def _queue(self) -> _InferQueue:
        ...
    @property
    def input_shapes(self) -> tuple[tuple[int, ...], ...]:
        """
        One static (N, C, H, W) shape per model input, in input order.
        """
_LOGGER: logging.Logger
