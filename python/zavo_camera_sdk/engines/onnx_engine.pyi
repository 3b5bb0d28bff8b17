"""
OnnxEngine: ONNX Runtime inference behind futures, on an execution provider chosen by slug.
"""
from __future__ import annotations
import types
import collections.abc
from concurrent import futures as cf
import logging as logging
import numpy as np
ort: types.ModuleType
import os as os
from pathlib import Path
import time as time
import typing
from zavo_camera_sdk._log_util import log_step
from zavo_camera_sdk.cache_dir import get_cache_dir
import zavo_camera_sdk.engines.base
from zavo_camera_sdk.engines.base import AbortedInference
from zavo_camera_sdk.engines.base import EventFuture
from zavo_camera_sdk.engines.base import EventFuture as InferenceFuture
from zavo_camera_sdk.engines.base import InferenceEngine
__all__: list[str] = ['OnnxEngine', 'list_available_eps']
class _RunPool:
    """
    The engine's worker pool (kit threads "onnx-engine_<n>").
    """
    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        """
        Stops taking runs; cancel_futures drops the queued ones (their futures fail with AbortedInference); wait returns once every run has finished.
        """
    @property
    def _busy(self) -> int:
        """
        Runs executing now.
        """
    @property
    def _max_workers(self) -> int:
        ...
class OnnxEngine(zavo_camera_sdk.engines.base.InferenceEngine):
    """
    One ONNX model on one ONNX Runtime execution provider (chosen by short slug), run asynchronously on a pool of max(1, num_threads) threads; the optimised model is cached under <cache root>/onnx-opt.
    """
    _run_options: typing.Any
    _session: typing.Any
    def __init__(self, model_path: str | bytes | os.PathLike[str] | os.PathLike[bytes], ep: str = 'cpu', num_threads: typing.SupportsIndex = 1, input_shape: collections.abc.Sequence[typing.SupportsIndex] | None = None, output_name: str | None = None) -> None:
        ...
    def _run_one(self, future: zavo_camera_sdk.engines.base.EventFuture, blobs: tuple[typing.Any, ...]) -> None:
        ...
    def abort(self) -> None:
        """
        Terminal: ends in-flight runs; every later failed run gives AbortedInference.
        """
    def shutdown(self, abandon: bool = False) -> None:
        """
        Stops the pool (waiting for queued runs unless abandon; abandoned runs fail with AbortedInference) and drops the session.
        """
    def submit(self, *args: typing.Any) -> zavo_camera_sdk.engines.base.EventFuture:
        """
        Queues one run (one blob per model input, in input order) and returns its EventFuture at once.
        """
    @property
    def _aborted(self) -> bool:
        ...
    @property
    def _ep(self) -> str:
        ...
    @property
    def _in_names(self) -> list[typing.Any]:
        ...
    @property
    def _in_shapes(self) -> typing.Any:
        ...
    @property
    def _out_name(self) -> typing.Any:
        ...
    @property
    def _pool(self) -> _RunPool:
        ...
    @property
    def input_shapes(self) -> tuple[tuple[int, ...], ...]:
        """
        One static shape per model input, in input order.
        """
def _short_ep(provider_name: str) -> str:
    """
    The provider name without a trailing "ExecutionProvider", lower-cased: the engine's slug.
    """
def list_available_eps() -> list[typing.Any]:
    """
    Short slugs of every provider the installed ONNX Runtime offers, in its order; [] without it.
    """
_LOGGER: logging.Logger
