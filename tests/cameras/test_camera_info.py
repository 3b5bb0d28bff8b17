"""ZavoCameraInfo and its camera-info payload; discovery over a fake backend and lookup, and once
end to end against a loopback HTTPS device-info service."""
import copy
import dataclasses
import logging
import types

import pytest

from fixtures.calibration_dicts import fisheye_calibration_dict, pinhole_calibration_dict
from fixtures.device_info_server import DeviceInfoServer, make_certificate
from zavo_camera_sdk import cameras
from zavo_camera_sdk.calibration import OpenCVBasicCalibration, OpenCVFisheyeCalibration
from zavo_camera_sdk.cameras import REGISTRY, ZavoCameraInfo, camera_info, web_api

LOGGER = "zavo_camera_sdk.cameras.camera_info"
SPEC = REGISTRY[0]
SKU = SPEC.skus[0]
UNKNOWN = "camera serial=%s reports SKU %r which is not in the SDK device registry — ignoring this camera. " \
          "Add the SKU to the matching CameraSpec.skus in cameras/zavo_*."
NOT_USABLE = "device-info payload not usable (unknown SKU or bad calibration block — see log)"


def payload(**changes):
    out = {"serial_number": "SN1", "sku": SKU, "model_name": "Orlin 60", "base_calibration": pinhole_calibration_dict()}
    for key, value in changes.items():
        if value is _DROP:
            del out[key]
        else:
            out[key] = value
    return out


_DROP = object()


def records(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == LOGGER]


@pytest.mark.parametrize(
    "changes, log",
    [
        ({"serial_number": ""}, None),
        ({"serial_number": None}, None),
        ({"sku": _DROP}, None),
        ({"sku": 0}, None),
        ({"sku": "NO-SUCH-SKU"}, ("WARNING", UNKNOWN, ("SN1", "NO-SUCH-SKU"))),
        ({"sku": 12345}, ("WARNING", UNKNOWN, ("SN1", 12345))),
        ({"base_calibration": _DROP}, ("ERROR", "no base_calibration block for serial=%s", ("SN1",))),
        ({"base_calibration": None}, ("ERROR", "no base_calibration block for serial=%s", ("SN1",))),
        ({"base_calibration": [pinhole_calibration_dict()]}, ("ERROR", "no base_calibration block for serial=%s", ("SN1",))),
        ({"base_calibration": '{"polymorphic_name": "LENSMODEL_OPENCV8"}'},
         ("ERROR", "no base_calibration block for serial=%s", ("SN1",))),
        ({"base_calibration": {"polymorphic_name": "LENSMODEL_NONE"}},
         ("ERROR", "calibration deserialize failed for serial=%s", ("SN1",))),
        ({"base_calibration": {"image_size": [640, 360]}},
         ("ERROR", "calibration deserialize failed for serial=%s", ("SN1",))),
        ({"base_calibration": {**pinhole_calibration_dict(), "image_size": [100000, 100000]}},
         ("ERROR", "calibration deserialize failed for serial=%s", ("SN1",))),
        ({"base_calibration": {**fisheye_calibration_dict(), "horizontal_fov_rad": 0}},
         ("ERROR", "calibration deserialize failed for serial=%s", ("SN1",))),
        ({"base_calibration": {**pinhole_calibration_dict(), "extrinsics": {"rotation": [0, 0, 0],
                                                                          "translation": [0, 0, 0]}}},
         ("ERROR", "calibration deserialize failed for serial=%s", ("SN1",))),
        ({"base_calibration": {**fisheye_calibration_dict(), "image_size": [1, 1]}},
         ("ERROR", "calibration deserialize failed for serial=%s", ("SN1",))),
    ],
)
def test_unusable_payload_gives_none_and_says_why(caplog, changes, log):
    caplog.set_level(logging.DEBUG, LOGGER)
    given = payload(**changes)
    before = copy.deepcopy(given)
    assert ZavoCameraInfo.from_dict(given, os_id="/dev/video0") is None
    assert given == before
    got = records(caplog)
    assert [g[:3] for g in got] == ([] if log is None else [log])
    if log and "deserialize" in log[1]:
        assert caplog.records[-1].exc_info is not None  # the traceback goes with it


def test_calibration_entries_at_top_level_are_not_read(caplog):
    flat = {"serial_number": "SN1", "sku": SKU, **pinhole_calibration_dict()}
    assert ZavoCameraInfo.from_dict(flat, os_id="/dev/video0") is None
    assert records(caplog) == [("ERROR", "no base_calibration block for serial=%s", ("SN1",))]


@pytest.mark.parametrize(
    "changes, model_name, calibration_type",
    [
        ({}, "Orlin 60", OpenCVBasicCalibration),
        ({"model_name": _DROP}, "", OpenCVBasicCalibration),
        ({"model_name": None}, "", OpenCVBasicCalibration),
        ({"model_name": 7, "base_calibration": fisheye_calibration_dict()}, "7", OpenCVFisheyeCalibration),
    ],
)
def test_from_dict_builds_the_record(changes, model_name, calibration_type):
    info = ZavoCameraInfo.from_dict(payload(**changes), os_id="/dev/video3")
    assert (info.os_id, info.serial, info.sku, info.model_name) == ("/dev/video3", "SN1", SKU, model_name)
    assert info.spec is SPEC
    assert type(info.base_calibration) is calibration_type


def test_numeric_sku_is_looked_up_by_its_text(monkeypatch):
    asked = []
    monkeypatch.setattr(camera_info, "spec_by_sku", lambda sku: asked.append(sku) or SPEC)
    info = ZavoCameraInfo.from_dict(payload(sku=12345, serial_number=42), os_id="x")
    assert asked == ["12345"] and info.sku == "12345" and info.serial == "42"


def test_other_calibration_errors_propagate(monkeypatch):
    class Broken:
        @classmethod
        def from_dict(cls, d):
            raise RuntimeError("lens model exploded")

    monkeypatch.setattr(camera_info, "Calibration", Broken)
    with pytest.raises(RuntimeError, match="exploded"):
        ZavoCameraInfo.from_dict(payload(), os_id="x")


def test_payload_is_read_through_get_only():
    info = ZavoCameraInfo.from_dict(types.MappingProxyType(payload()), os_id="x")
    assert info.serial == "SN1"
    for wrong, name in [([("serial_number", "SN1")], "list"), ('{"serial_number": "SN1"}', "str")]:
        with pytest.raises(AttributeError, match=f"payload must be a camera-info payload, a dict .* got {name}$"):
            ZavoCameraInfo.from_dict(wrong, os_id="x")


def test_os_id_is_keyword_only_and_required():
    with pytest.raises(TypeError):
        ZavoCameraInfo.from_dict(payload(), "/dev/video0")
    with pytest.raises(TypeError):
        ZavoCameraInfo.from_dict(payload())
    assert ZavoCameraInfo.from_dict(payload=payload(), os_id="x").os_id == "x"


def test_to_dict_writes_the_four_keys_and_round_trips():
    info = ZavoCameraInfo.from_dict(payload(extra={"a": 1}, os_id="ignored"), os_id="/dev/video1")
    out = info.to_dict()
    assert list(out) == ["serial_number", "sku", "model_name", "base_calibration"]
    assert out["base_calibration"] == info.base_calibration.to_dict()
    assert out is not info.to_dict()

    again = ZavoCameraInfo.from_dict(out, os_id="/dev/video1")
    assert (again.os_id, again.serial, again.sku, again.model_name) == (info.os_id, info.serial, info.sku, info.model_name)
    assert again.spec is info.spec
    assert again.base_calibration is not info.base_calibration
    assert again.base_calibration.to_dict() == out["base_calibration"]


def test_record_is_a_frozen_slotted_dataclass():
    calibration = OpenCVBasicCalibration.from_dict(pinhole_calibration_dict())
    info = ZavoCameraInfo("/dev/video0", "SN1", SKU, "", SPEC, calibration)
    assert [f.name for f in dataclasses.fields(info)] == \
        ["os_id", "serial", "sku", "model_name", "spec", "base_calibration"]
    with pytest.raises(dataclasses.FrozenInstanceError):
        info.serial = "other"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del info.sku
    assert info.serial == "SN1" and not hasattr(info, "__dict__")
    assert info.base_calibration is calibration  # held, not copied
    assert repr(info).startswith("ZavoCameraInfo(os_id='/dev/video0', serial='SN1', sku=")

    moved = dataclasses.replace(info, os_id="/dev/video4")
    assert moved.os_id == "/dev/video4" and moved.base_calibration is calibration
    assert moved != info and dataclasses.replace(moved, os_id="/dev/video0") == info
    assert cameras.ZavoCameraInfo is ZavoCameraInfo


# ---- discovery -------------------------------------------------------------------------------


class FakeBackend:
    def __init__(self, *devices):
        self.devices = [types.SimpleNamespace(os_id=os_id, name="Zavo", serial=serial) for os_id, serial in devices]

    def list_cameras(self):
        return list(self.devices)


@pytest.fixture
def discovery(monkeypatch, caplog):
    """Installs a fake backend and a fake lookup; returns (install_backend, answers, asked)."""
    caplog.set_level(logging.DEBUG, LOGGER)
    answers, asked = {}, []

    def lookup(serial):
        asked.append(serial)
        answer = answers[serial]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def install(*devices):
        backend = FakeBackend(*devices)
        monkeypatch.setattr(camera_info, "current_backend", lambda: backend)
        return backend

    monkeypatch.setattr(camera_info, "fetch_camera_info_json", lookup)
    return install, answers, asked


def step_lines(caplog):
    return [r.args for r in caplog.records if r.name == LOGGER and r.args and r.args[0] == "cameras-resolved"]


def test_no_camera(discovery, caplog):
    install, _, asked = discovery
    install()
    assert camera_info.list_connected_zavo_cameras_detailed() == ([], [])
    assert step_lines(caplog) == [("cameras-resolved", 0, [], "-")]
    with pytest.raises(RuntimeError) as info:
        camera_info.get_first_connected_zavo_camera()
    assert str(info.value) == (
        "no ZAVO camera connected (or no connected device's serial is registered in the device-info catalog). "
        "Plug one in, or use list_connected_zavo_cameras() to inspect what's seen.")
    assert asked == []


def test_full_listing_keeps_order_and_reports_failures(discovery, caplog):
    install, answers, asked = discovery
    install(("/dev/video0", ""), ("/dev/video1", None), ("/dev/video2", "A"), ("/dev/video3", "B"),
            ("/dev/video4", "C"), ("/dev/video5", "B"))
    answers["A"] = ConnectionError("service unreachable")
    answers["B"] = payload(serial_number="B")
    answers["C"] = payload(serial_number="C", sku="NO-SUCH-SKU")

    resolved, failed = camera_info.list_connected_zavo_cameras_detailed()
    assert asked == ["A", "B", "C", "B"]
    assert [(r.os_id, r.serial) for r in resolved] == [("/dev/video3", "B"), ("/dev/video5", "B")]
    assert failed == [
        {"serial": "A", "os_id": "/dev/video2", "error": "device-info fetch failed: ConnectionError: service unreachable"},
        {"serial": "C", "os_id": "/dev/video4", "error": NOT_USABLE},
    ]
    lookup_errors = [r for r in caplog.records if r.msg == "device-info lookup failed for serial=%s"]
    assert [(r.levelname, r.args) for r in lookup_errors] == [("ERROR", ("A",))]
    assert lookup_errors[0].exc_info[0] is ConnectionError
    assert any(r.msg == UNKNOWN for r in caplog.records)
    assert step_lines(caplog) == [("cameras-resolved", 2, ["B", "B"], ["A", "C"])]
    assert caplog.records[-1].getMessage() == "step=cameras-resolved n=2 serials=['B', 'B'] failed=['A', 'C']"

    asked.clear()
    ids = [(r.os_id, r.serial) for r in resolved]
    assert [(r.os_id, r.serial) for r in camera_info.list_connected_zavo_cameras()] == ids
    assert camera_info.get_first_connected_zavo_camera().os_id == "/dev/video3"
    assert asked == ["A", "B", "C", "B"] * 2  # every camera is looked up each time


def test_bad_calibration_blocks_do_not_hide_the_good_cameras(discovery, caplog):
    install, answers, _ = discovery
    install(("/dev/video0", "HUGE"), ("/dev/video1", "GOOD"), ("/dev/video2", "FOV0"))
    answers["HUGE"] = payload(serial_number="HUGE", base_calibration={**pinhole_calibration_dict(),
                                                                     "image_size": [100000, 100000]})
    answers["GOOD"] = payload(serial_number="GOOD")
    answers["FOV0"] = payload(serial_number="FOV0", base_calibration={**fisheye_calibration_dict(),
                                                                     "horizontal_fov_rad": 0.0})
    resolved, failed = camera_info.list_connected_zavo_cameras_detailed()
    assert [r.serial for r in resolved] == ["GOOD"]
    assert [(f["serial"], f["error"]) for f in failed] == [("HUGE", NOT_USABLE), ("FOV0", NOT_USABLE)]
    assert [r.serial for r in camera_info.list_connected_zavo_cameras()] == ["GOOD"]
    logged = [r.args for r in caplog.records if r.msg == "calibration deserialize failed for serial=%s"]
    assert logged == [("HUGE",), ("FOV0",)] * 2


def test_discovery_functions_are_looked_up_at_call_time(discovery, monkeypatch):
    install, answers, _ = discovery
    install()
    sentinel = object()
    monkeypatch.setattr(camera_info, "list_connected_zavo_cameras_detailed", lambda: ([sentinel], []))
    assert camera_info.get_first_connected_zavo_camera() is sentinel


def test_lookup_by_serial(discovery, caplog):
    install, answers, asked = discovery
    install(("/dev/video0", ""), ("/dev/video1", "A"), ("/dev/video2", "B"), ("/dev/video3", "B"))
    answers["B"] = payload(serial_number="B")
    answers["A"] = ValueError("bad answer")

    found = camera_info.get_connected_zavo_camera_by_serial("B")
    assert (found.os_id, found.serial) == ("/dev/video2", "B") and asked == ["B"]

    assert camera_info.get_connected_zavo_camera_by_serial("Z") is None
    assert asked == ["B"]  # no device, no lookup

    assert camera_info.get_connected_zavo_camera_by_serial("A") is None
    [error] = [r for r in caplog.records if r.levelname == "ERROR"]
    assert error.msg == "device-info lookup failed for serial=%s" and error.args == ("A",) and error.exc_info

    answers["B"] = payload(serial_number="B", sku="")
    assert camera_info.get_connected_zavo_camera_by_serial("B") is None
    assert step_lines(caplog) == []


def test_errors_outside_single_cameras_propagate(discovery, monkeypatch, caplog):
    install, answers, _ = discovery
    install(("/dev/video0", "A"))
    answers["A"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        camera_info.list_connected_zavo_cameras_detailed()
    with pytest.raises(KeyboardInterrupt):
        camera_info.get_connected_zavo_camera_by_serial("A")

    answers["A"] = ["not", "a", "dict"]
    with pytest.raises(AttributeError):
        camera_info.list_connected_zavo_cameras_detailed()

    def no_backend():
        raise OSError("no video subsystem")

    monkeypatch.setattr(camera_info, "current_backend", no_backend)
    with pytest.raises(OSError):
        camera_info.list_connected_zavo_cameras()
    assert step_lines(caplog) == []


def test_discovery_against_an_https_service(discovery, monkeypatch, tmp_path):
    install, _, _ = discovery
    monkeypatch.setattr(camera_info, "fetch_camera_info_json", web_api.fetch_camera_info_json)
    cert, key = make_certificate(tmp_path)
    server = DeviceInfoServer(cert, key)
    try:
        monkeypatch.setattr(web_api, "CA_FILE", str(cert))
        monkeypatch.setenv("ZAVO_DEVICE_INFO_URL", server.origin + "/v1/units")
        monkeypatch.setenv("ZAVO_DEVICE_INFO_TOKEN", "t0ken")
        web_api.set_base_url(None)
        server.routes["/v1/units/ZV%2F0001"] = (200, payload(serial_number="ZV/0001", unit_notes="factory"))
        install(("/dev/video0", "ZV/0001"), ("/dev/video2", "ZV-GONE"))

        resolved, failed = camera_info.list_connected_zavo_cameras_detailed()
        [info] = resolved
        assert (info.os_id, info.serial, info.sku, info.spec) == ("/dev/video0", "ZV/0001", SKU, SPEC)
        assert isinstance(info.base_calibration, OpenCVBasicCalibration)
        assert [f["serial"] for f in failed] == ["ZV-GONE"]
        assert failed[0]["error"].startswith("device-info fetch failed: RuntimeError: ")
        assert "HTTP 404" in failed[0]["error"] and "t0ken" not in failed[0]["error"]
        assert [path for path, _ in server.requests] == ["/v1/units/ZV%2F0001", "/v1/units/ZV-GONE"]
        assert all(headers["Authorization"] == "Bearer t0ken" for _, headers in server.requests)
    finally:
        server.close()
