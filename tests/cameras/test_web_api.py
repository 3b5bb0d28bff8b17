"""The device-info lookup against a real HTTPS server on 127.0.0.1 with a certificate made here."""
import _thread
import threading

import pytest

from fixtures.device_info_server import DeviceInfoServer, make_certificate
from zavo_camera_sdk.cameras import web_api

TOKEN = "tok-3f9a-very-secret"
PAYLOAD = {"serial_number": "ZV-1", "sku": "SKU-X", "model_name": "Model", "base_calibration": {"k": [1.5, None]}}


@pytest.fixture(scope="module")
def certificate(tmp_path_factory):
    return make_certificate(tmp_path_factory.mktemp("tls"))


@pytest.fixture
def settings(monkeypatch):
    """A clean environment: no address, no token, no CA file; the process-wide address reset after."""
    for name in ("ZAVO_DEVICE_INFO_URL", "ZAVO_DEVICE_INFO_TOKEN", "ZAVO_DEVICE_INFO_CA_FILE"):
        monkeypatch.delenv(name, raising=False)
    web_api.set_base_url(None)
    yield monkeypatch
    web_api.set_base_url(None)


@pytest.fixture
def server(certificate, settings):
    """An HTTPS service at <origin>/devices, trusted through CA_FILE."""
    srv = DeviceInfoServer(*certificate)
    settings.setattr(web_api, "CA_FILE", str(certificate[0]))
    settings.setenv("ZAVO_DEVICE_INFO_URL", srv.origin + "/devices/")
    yield srv
    srv.close()


@pytest.mark.parametrize(
    "serial, path",
    [
        ("ZV-1", "/devices/ZV-1"),
        ("a/b?c=1#d", "/devices/a%2Fb%3Fc%3D1%23d"),
        ("..", "/devices/%2E%2E"),
        ("../../admin", "/devices/..%2F..%2Fadmin"),
        (" x\r\nHost: evil\x00", "/devices/%20x%0D%0AHost%3A%20evil%00"),
        ("ÄB.c_~", "/devices/%C3%84B.c_~"),
    ],
)
def test_serial_is_one_encoded_path_segment(server, settings, serial, path):
    settings.setenv("ZAVO_DEVICE_INFO_TOKEN", TOKEN)
    server.routes[path] = (200, PAYLOAD)
    assert web_api.fetch_camera_info_json(serial) == PAYLOAD
    [(seen_path, headers)] = server.requests
    assert seen_path == path
    assert headers["Authorization"] == f"Bearer {TOKEN}"


def test_no_token_no_authorization_header(server):
    server.routes["/devices/ZV-1"] = (200, PAYLOAD)
    web_api.fetch_camera_info_json("ZV-1")
    assert "Authorization" not in server.requests[0][1]


@pytest.mark.parametrize(
    "route, error, text",
    [
        (None, RuntimeError, "HTTP 404"),
        ((500, {"error": "down"}), RuntimeError, "HTTP 500"),
        ((302, b"", {"Location": "http://127.0.0.1:9/elsewhere"}), RuntimeError, "HTTP 302"),
        ((200, b"<html>not json</html>"), ValueError, "not JSON"),
        ((200, b""), ValueError, "not JSON"),
        ((200, [PAYLOAD]), ValueError, "an array, not a JSON object"),
        ((200, "text"), ValueError, "a string, not a JSON object"),
        ((200, b" " * (17 << 20)), RuntimeError, "larger than 16 MiB"),
        ((200, b'{"serial_number": "ZV-1\xff"}'), ValueError, "byte 0xff is not UTF-8"),
        ((200, b'{"n": ' + b"7" * 5000 + b"}"), ValueError, "integer of 5000 digits"),
        ((200, PAYLOAD, {"X-Big": "a" * (1 << 20)}), RuntimeError, "headers are larger than"),
        ((200, PAYLOAD, {f"X-H{i}": "a" * 1000 for i in range(1000)}), RuntimeError, "headers are larger than"),
    ],
)
def test_failures_say_what_failed_without_the_token(server, settings, route, error, text):
    settings.setenv("ZAVO_DEVICE_INFO_TOKEN", TOKEN)
    if route is not None:
        server.routes["/devices/ZV-1"] = route
    with pytest.raises(error) as info:
        web_api.fetch_camera_info_json("ZV-1")
    message = str(info.value)
    assert text in message and "'ZV-1'" in message
    assert TOKEN not in message
    assert len(server.requests) == 1  # a redirect is not followed


def test_time_out(server, settings):
    settings.setattr(web_api, "TIMEOUT_S", 0.5)
    server.routes["/devices/slow"] = DeviceInfoServer.HANG
    with pytest.raises(TimeoutError, match=r"timed out after 0\.5 s"):
        web_api.fetch_camera_info_json("slow")


def test_time_out_beyond_a_millisecond_count_still_waits(server, settings):
    settings.setattr(web_api, "TIMEOUT_S", 1e20)
    server.routes["/devices/ZV-1"] = (200, PAYLOAD)
    assert web_api.fetch_camera_info_json("ZV-1") == PAYLOAD


@pytest.mark.parametrize("timeout", [None, float("inf"), 1e20, 5])
def test_time_outs_without_limit_read_as_everywhere_else(server, settings, timeout):
    settings.setattr(web_api, "TIMEOUT_S", timeout)
    server.routes["/devices/ZV-1"] = (200, PAYLOAD)
    assert web_api.fetch_camera_info_json("ZV-1") == PAYLOAD


@pytest.mark.parametrize("timeout, error, text", [
    ("5", TypeError, "TIMEOUT_S must be a number of seconds or None, not 'str'"),
    (float("nan"), ValueError, "TIMEOUT_S must be a number of seconds or None, not nan"),
    (0, ValueError, "positive number of seconds"),
])
def test_time_outs_refused_by_name(server, settings, timeout, error, text):
    settings.setattr(web_api, "TIMEOUT_S", timeout)
    with pytest.raises(error, match=text):
        web_api.fetch_camera_info_json("ZV-1")
    assert server.requests == []


@pytest.mark.parametrize("ca_file", ["cert\0.pem", b"cert\0.pem", 7])
def test_ca_file_goes_through_the_path_rules(server, settings, ca_file):
    settings.setattr(web_api, "CA_FILE", ca_file)
    with pytest.raises((ValueError, TypeError), match="embedded null byte|CA_FILE must be str, bytes or os.PathLike"):
        web_api.fetch_camera_info_json("ZV-1")
    assert server.requests == []


def test_waiting_lookup_can_be_interrupted(server):
    # The service runs in this process, so it answering at all shows the GIL is free meanwhile.
    server.routes["/devices/slow"] = DeviceInfoServer.HANG
    timer = threading.Timer(0.3, _thread.interrupt_main)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            web_api.fetch_camera_info_json("slow")
    finally:
        timer.cancel()
    assert [path for path, _ in server.requests] == ["/devices/slow"]


def test_certificate_is_checked(server, settings, certificate):
    server.routes["/devices/ZV-1"] = (200, PAYLOAD)
    settings.setattr(web_api, "CA_FILE", None)  # the system store does not trust the test's certificate
    with pytest.raises(RuntimeError, match="TLS error"):
        web_api.fetch_camera_info_json("ZV-1")
    settings.setenv("ZAVO_DEVICE_INFO_CA_FILE", str(certificate[0]))
    assert web_api.fetch_camera_info_json("ZV-1") == PAYLOAD


def test_certificate_must_name_the_host(settings, tmp_path):
    cert, key = make_certificate(tmp_path, names=("devices.example.com",))
    srv = DeviceInfoServer(cert, key)
    try:
        srv.routes["/ZV-1"] = (200, PAYLOAD)
        settings.setattr(web_api, "CA_FILE", str(cert))
        web_api.set_base_url(srv.origin)
        with pytest.raises(RuntimeError, match="TLS error"):
            web_api.fetch_camera_info_json("ZV-1")
        assert srv.requests == []
    finally:
        srv.close()


def test_plain_http_to_loopback(settings):
    srv = DeviceInfoServer()
    try:
        srv.routes["/ZV-1"] = (200, PAYLOAD)
        web_api.set_base_url(srv.origin)
        assert web_api.fetch_camera_info_json("ZV-1") == PAYLOAD
    finally:
        srv.close()


def test_base_address_settings(settings):
    with pytest.raises(RuntimeError, match="ZAVO_DEVICE_INFO_URL.*set_base_url"):
        web_api.fetch_camera_info_json("ZV-1")

    for url in ["http://localhost:8080/x", "http://127.0.0.1", "http://[::1]:9/", "https://devices.example.com/v1/"]:
        web_api.set_base_url(url)
    for url, text in [
        ("http://devices.example.com/", "https://"),
        ("http://10.0.0.1/", "https://"),
        ("ftp://127.0.0.1/", "https://"),
        ("devices.example.com/v1", "absolute"),
        ("https://user:hunter2@devices.example.com/", "credentials"),
        ("https://devices.example.com/?key=hunter2", "query"),
        ("https://devices.example.com/#frag", "query or fragment"),
        ("https://devices.example.com/good\0/evil", "NUL"),
    ]:
        with pytest.raises(ValueError, match=text) as info:
            web_api.set_base_url(url)
        assert "hunter2" not in str(info.value)

    # An address from the environment is checked at the lookup; the process-wide one wins over it.
    settings.setenv("ZAVO_DEVICE_INFO_URL", "http://devices.example.com/")
    web_api.set_base_url(None)
    with pytest.raises(ValueError, match="https://"):
        web_api.fetch_camera_info_json("ZV-1")
    web_api.set_base_url("http://127.0.0.1:9")
    with pytest.raises(RuntimeError, match="failed"):  # nothing listens on the discard port
        web_api.fetch_camera_info_json("ZV-1")


@pytest.mark.parametrize(
    "serial, error",
    [(123, TypeError), (b"ZV-1", TypeError), (None, TypeError), ("", ValueError)],
)
def test_bad_serial(server, serial, error):
    with pytest.raises(error):
        web_api.fetch_camera_info_json(serial)
    assert server.requests == []


def test_token_with_line_break_is_refused(server, settings):
    settings.setenv("ZAVO_DEVICE_INFO_TOKEN", "abc\r\nX-Evil: 1")
    with pytest.raises(ValueError, match="ZAVO_DEVICE_INFO_TOKEN") as info:
        web_api.fetch_camera_info_json("ZV-1")
    assert "abc" not in str(info.value) and server.requests == []
