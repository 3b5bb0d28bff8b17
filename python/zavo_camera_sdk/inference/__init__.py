"""Depth backends: the backend bases, the registry and factory, and every backend module."""
from zavo_camera_sdk.inference.base import DepthInferenceBase
from zavo_camera_sdk.inference.registry import _load_backend_modules, build_inference, register_inference
from zavo_camera_sdk.inference.inferences.rectify_only import RectifyOnlyInference

_load_backend_modules()

__all__ = ["DepthInferenceBase", "RectifyOnlyInference", "build_inference", "register_inference"]
