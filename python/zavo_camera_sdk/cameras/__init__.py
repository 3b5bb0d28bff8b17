"""Camera spec model (capture modes, controls, specs) and camera family tables."""
from zavo_camera_sdk.cameras.camera_spec import (
    REGISTRY,
    CameraControl,
    CameraSpec,
    CaptureMode,
    spec_by_sku,
)

__all__ = ["REGISTRY", "CameraControl", "CameraSpec", "CaptureMode", "spec_by_sku"]
