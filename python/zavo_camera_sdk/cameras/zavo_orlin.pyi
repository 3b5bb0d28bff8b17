"""
The orlin camera family: SKUs, capture-mode matrix, UVC control table and its Windows form.
"""
from __future__ import annotations
from dataclasses import replace
import typing
import zavo_camera_sdk.cameras.camera_spec
from zavo_camera_sdk.cameras.camera_spec import CameraControl
from zavo_camera_sdk.cameras.camera_spec import CameraSpec
from zavo_camera_sdk.cameras.camera_spec import CaptureMode
__all__: list[str] = ['ZAVO_ORLIN']
def _build_windows_controls(controls: typing.Any) -> tuple[typing.Any, ...]:
    """
    The control table as the Windows platform reports it: exposure in log2(s), no power-line frequency.
    """
ZAVO_ORLIN: zavo_camera_sdk.cameras.camera_spec.CameraSpec
