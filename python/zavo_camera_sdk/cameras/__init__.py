"""Camera spec model (capture modes, controls, specs), camera family tables, camera identity and discovery."""
from zavo_camera_sdk.cameras.camera_spec import (
    REGISTRY,
    CameraControl,
    CameraSpec,
    CaptureMode,
    spec_by_sku,
)
from zavo_camera_sdk.cameras.camera_info import (
    ZavoCameraInfo,
    get_connected_zavo_camera_by_serial,
    get_first_connected_zavo_camera,
    list_connected_zavo_cameras,
    list_connected_zavo_cameras_detailed,
)

__all__ = [
    "REGISTRY",
    "CameraControl",
    "CameraSpec",
    "CaptureMode",
    "ZavoCameraInfo",
    "get_connected_zavo_camera_by_serial",
    "get_first_connected_zavo_camera",
    "list_connected_zavo_cameras",
    "list_connected_zavo_cameras_detailed",
    "spec_by_sku",
]
