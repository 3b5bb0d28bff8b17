"""
The kestrin camera family: fisheye stereo modules with a 16:9 cropped readout.
"""
from __future__ import annotations
import zavo_camera_sdk.cameras.camera_spec
__all__: list[str] = ['ZAVO_KESTRIN']
ZAVO_KESTRIN: zavo_camera_sdk.cameras.camera_spec.CameraSpec
