"""Inference engines: futures, the abort error, the engine interface and the two engines."""
import typing as _typing

from zavo_camera_sdk.engines.base import AbortedInference, EventFuture, InferenceEngine, InferenceFuture

if _typing.TYPE_CHECKING:
    from zavo_camera_sdk.engines.onnx_engine import OnnxEngine
    from zavo_camera_sdk.engines.openvino_engine import OpenVINOEngine

# The engines load their runtimes when imported, so they are imported when first named.
_LAZY = {"OnnxEngine": "zavo_camera_sdk.engines.onnx_engine",
         "OpenVINOEngine": "zavo_camera_sdk.engines.openvino_engine"}


def __getattr__(name: str) -> _typing.Any:
    if name in _LAZY:
        import importlib

        return getattr(importlib.import_module(_LAZY[name]), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


__all__ = ["AbortedInference", "EventFuture", "InferenceEngine", "InferenceFuture", "OnnxEngine",
           "OpenVINOEngine"]
