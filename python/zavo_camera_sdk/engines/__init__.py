"""Inference engines: futures, the abort error and the engine interface."""
from zavo_camera_sdk.engines.base import AbortedInference, EventFuture, InferenceEngine, InferenceFuture

__all__ = ["AbortedInference", "EventFuture", "InferenceEngine", "InferenceFuture"]
