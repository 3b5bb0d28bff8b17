"""
The halden camera family: wide-baseline outdoor stereo cameras, 1080p per eye.
"""
from __future__ import annotations
import zavo_camera_sdk.cameras.camera_spec
__all__: list[str] = ['ZAVO_HALDEN']
ZAVO_HALDEN: zavo_camera_sdk.cameras.camera_spec.CameraSpec
