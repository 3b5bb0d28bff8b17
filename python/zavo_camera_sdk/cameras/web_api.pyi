"""
Device-info lookup: the camera-info payload of a unit, fetched by serial from the device-info service.

One GET of <base>/<serial> per lookup, the serial percent-encoded as one path segment. The base address comes from set_base_url(), else the environment variable ZAVO_DEVICE_INFO_URL; it must be https:// (plain http:// only for a loopback host). Certificates are checked against CA_FILE, else the file named by ZAVO_DEVICE_INFO_CA_FILE, else the system's trust store. A token in ZAVO_DEVICE_INFO_TOKEN is sent as 'Authorization: Bearer <token>' and appears nowhere else.
"""
from __future__ import annotations
import typing
__all__: list[str] = ['CA_FILE', 'TIMEOUT_S', 'fetch_camera_info_json', 'set_base_url']
def fetch_camera_info_json(serial: str) -> dict[str, typing.Any]:
    """
    The camera-info payload (a dict) of the unit with this serial. Raises RuntimeError when no service address is set or the lookup fails (transport, TLS, HTTP status), TimeoutError after TIMEOUT_S seconds, ValueError when the answer is not a JSON object.
    """
def set_base_url(url: str | None) -> None:
    """
    Sets the device-info service's base URL for this process, over ZAVO_DEVICE_INFO_URL; None goes back to the environment variable. ValueError for an address that is not https:// (or http:// to a loopback host).
    """
CA_FILE = None
TIMEOUT_S: float = 5.0
