"""Platform backends: how the kit reaches the cameras of the running system."""
from zavo_camera_sdk.platform._select import current_backend
from zavo_camera_sdk.platform.base import CameraControls

__all__ = ["CameraControls", "current_backend"]
