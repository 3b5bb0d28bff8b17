"""
Camera identity (ZavoCameraInfo and its camera-info payload) and discovery of the attached cameras through the platform backend and the device-info lookup.
"""
from __future__ import annotations
import zavo_camera_sdk.cameras.camera_info
import collections.abc
import dataclasses
import logging
import typing
from zavo_camera_sdk._log_util import log_step
import zavo_camera_sdk.calibration.base
from zavo_camera_sdk.calibration.base import Calibration
import zavo_camera_sdk.cameras.camera_spec
from zavo_camera_sdk.cameras.camera_spec import CameraSpec
from zavo_camera_sdk.cameras.camera_spec import spec_by_sku
from zavo_camera_sdk.cameras.web_api import fetch_camera_info_json
from zavo_camera_sdk.platform._select import current_backend
__all__: list[str] = ['ZavoCameraInfo', 'get_connected_zavo_camera_by_serial', 'get_first_connected_zavo_camera', 'list_connected_zavo_cameras', 'list_connected_zavo_cameras_detailed']
@dataclasses.dataclass(init=False, frozen=True)
class ZavoCameraInfo:
    """
    The resolved identity of one attached camera unit: its device identifier on this machine (os_id), serial, SKU, model name, family spec and factory calibration. Built once and never changed; spec and base_calibration are shared, not copied.
    """
    os_id: str
    serial: str
    sku: str
    model_name: str
    spec: zavo_camera_sdk.cameras.camera_spec.CameraSpec
    base_calibration: zavo_camera_sdk.calibration.base.Calibration
    __match_args__: typing.ClassVar[tuple[str, ...]]
    __slots__: typing.ClassVar[tuple[str, ...]]
    @classmethod
    def from_dict(cls: type[zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo], payload: collections.abc.Mapping[str, typing.Any], *, os_id: str | None) -> zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo:
        """
        A record from a camera-info payload, or None when the payload cannot be used (no serial or SKU, an SKU no family spec claims, a missing or unreadable calibration block; the log says why).
        """
    def __init__(self, os_id: str, serial: str, sku: str, model_name: str, spec: zavo_camera_sdk.cameras.camera_spec.CameraSpec, base_calibration: zavo_camera_sdk.calibration.base.Calibration) -> None:
        ...
    def to_dict(self) -> dict[str, typing.Any]:
        """
        The record's camera-info payload: serial_number, sku, model_name and base_calibration (its calibration dict), a new dict on every call.
        """
def get_connected_zavo_camera_by_serial(serial: str) -> zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo | None:
    """
    The ZavoCameraInfo of the attached camera with this serial (one device-info lookup), or None.
    """
def get_first_connected_zavo_camera() -> zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo | None:
    """
    The first resolved attached camera; RuntimeError when there is none.
    """
def list_connected_zavo_cameras() -> list[zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo]:
    """
    The attached cameras resolved to ZavoCameraInfo records; failures are only logged.
    """
def list_connected_zavo_cameras_detailed() -> tuple[list[zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo], list[typing.Any]]:
    """
    (resolved, failed): the attached cameras resolved to ZavoCameraInfo records, in enumeration order, and a dict (serial, os_id, error) for each one that could not be resolved. Devices without a serial are skipped.
    """
_LOGGER: logging.Logger
