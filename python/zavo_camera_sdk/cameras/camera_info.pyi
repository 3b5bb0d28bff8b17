"""
Camera identity (ZavoCameraInfo and its camera-info payload) and discovery of the attached cameras through the platform backend and the device-info lookup.
"""
from __future__ import annotations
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
__all__: tuple = ('ZavoCameraInfo', 'get_connected_zavo_camera_by_serial', 'get_first_connected_zavo_camera', 'list_connected_zavo_cameras', 'list_connected_zavo_cameras_detailed')
class ZavoCameraInfo:
    """
    The resolved identity of one attached camera unit: its device identifier on this machine (os_id), serial, SKU, model name, family spec and factory calibration. Built once and never changed; spec and base_calibration are shared, not copied.
    """
    __dataclass_fields__: typing.ClassVar[dict]
    __dataclass_params__: typing.ClassVar[dataclasses._DataclassParams]
    __match_args__: typing.ClassVar[tuple] = ('os_id', 'serial', 'sku', 'model_name', 'spec', 'base_calibration')
    __slots__: typing.ClassVar[tuple] = ('os_id', 'serial', 'sku', 'model_name', 'spec', 'base_calibration')
    @classmethod
    def from_dict(cls: typing.Any, payload: typing.Any, *, os_id: typing.Any) -> typing.Any:
        """
        A record from a camera-info payload, or None when the payload cannot be used (no serial or SKU, an SKU no family spec claims, a missing or unreadable calibration block; the log says why).
        """
    def __delattr__(self, name):
        ...
    def __eq__(self, other):
        ...
    def __getstate__(self):
        ...
    def __hash__(self):
        ...
    def __init__(self, os_id: str, serial: str, sku: str, model_name: str, spec: zavo_camera_sdk.cameras.camera_spec.CameraSpec, base_calibration: zavo_camera_sdk.calibration.base.Calibration) -> None:
        ...
    def __repr__(self):
        ...
    def __setattr__(self, name, value):
        ...
    def __setstate__(self, state):
        ...
    def to_dict(self) -> dict:
        """
        The record's camera-info payload: serial_number, sku, model_name and base_calibration (its calibration dict), a new dict on every call.
        """
def get_connected_zavo_camera_by_serial(serial: typing.Any) -> typing.Any:
    """
    The ZavoCameraInfo of the attached camera with this serial (one device-info lookup), or None.
    """
def get_first_connected_zavo_camera() -> typing.Any:
    """
    The first resolved attached camera; RuntimeError when there is none.
    """
def list_connected_zavo_cameras() -> typing.Any:
    """
    The attached cameras resolved to ZavoCameraInfo records; failures are only logged.
    """
def list_connected_zavo_cameras_detailed() -> tuple:
    """
    (resolved, failed): the attached cameras resolved to ZavoCameraInfo records, in enumeration order, and a dict (serial, os_id, error) for each one that could not be resolved. Devices without a serial are skipped.
    """
_LOGGER: logging.Logger
