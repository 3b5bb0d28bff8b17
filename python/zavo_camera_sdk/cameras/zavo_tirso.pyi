"""
The tirso camera family: compact short-baseline stereo modules.
"""
from __future__ import annotations
import zavo_camera_sdk.cameras.camera_spec
__all__: list[str] = ['ZAVO_TIRSO']
ZAVO_TIRSO: zavo_camera_sdk.cameras.camera_spec.CameraSpec
