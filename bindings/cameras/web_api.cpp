// zavo_camera_sdk.cameras.web_api: the device-info lookup, fetch_camera_info_json(serial).
//
// The transfer runs in the core (libcurl); this module reads its settings at each call and waits
// for it in short slices with the GIL released, so other threads run and Ctrl-C interrupts it.
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <limits>

#include "common/args.hpp"
#include "common/gil.hpp"
#include "common/glue.hpp"
#include "common/json_convert.hpp"
#include "zavo/cameras/web_api.hpp"
#include "zavo/common/errors.hpp"

namespace py = pybind11;
using zavo::pyglue::module_attr;
using zavo::pyglue::type_name;
namespace cams = zavo::cameras;


namespace {

// Fetches a unit's camera-info JSON and hands it to Python as a dict. A lookup checks the serial,
// gathers time-out, CA file, base address and token into one request, steps the core's fetch until
// it ends, then converts the payload. The settings live outside the function, in module
// attributes, environment variables and a base URL kept by the core, so a change counts from the
// next lookup on.
constexpr const char* kModule = "zavo_camera_sdk.cameras.web_api";


// Read as every time-out of the kit: None, inf and values beyond the clock's range wait without limit.
double timeout_setting() {
    // Looked up by module name at each call, so assigning web_api.TIMEOUT_S from Python takes
    // effect without a setter.
    py::object value = module_attr(kModule, "TIMEOUT_S");
    // The request holds seconds as a double, so the kForever marker becomes infinity: None gives
    // kForever, then inf.
    if (zavo::pyglue::timeout_arg(value, "TIMEOUT_S") == zavo::kForever) return std::numeric_limits<double>::infinity();
    // Converts the original value, not the nanoseconds from timeout_arg, so that -2.0 reaches the
    // request as -2.0.
    return zavo::pyglue::parking([&] { return py::float_(value).cast<double>(); });  // a value at or below 0 is refused by the lookup
}

std::string ca_file_setting() {
    py::object value = module_attr(kModule, "CA_FILE");
    // Anything but None in CA_FILE wins over the environment variable. With neither set the
    // request gets an empty string, as it does for a variable set to nothing.
    if (!value.is_none()) return zavo::pyglue::path_arg(value, "CA_FILE");
    const char* env = std::getenv(cams::kDeviceInfoCaFileEnv);
    return env ? std::string(env) : std::string();
}

zavo::pyglue::JsonDict fetch_camera_info_json(const zavo::pyglue::StrArg& serial) {
    // StrArg only labels the signature and accepts any object, so the type has to be tested here.
    if (!py::isinstance<py::str>(serial)) throw py::type_error("serial must be a str, not " + type_name(serial));
    cams::DeviceInfoRequest request;
    request.serial = zavo::pyglue::str_arg(serial, "serial");
    request.timeout_s = timeout_setting();
    request.ca_file = ca_file_setting();
    // Settled before the fetch is built, so a missing address fails without starting a transfer.
    auto base = cams::device_info_base_url();
    if (!base) {
        PyErr_SetString(PyExc_RuntimeError,
                        "no device-info service address is set: set the environment variable ZAVO_DEVICE_INFO_URL "
                        "to the service's base URL (https://...), or call "
                        "zavo_camera_sdk.cameras.web_api.set_base_url(url)");
        // Picks up the error set just above and carries it through C++ to the caller as a
        // RuntimeError.
        throw py::error_already_set();
    }
    request.base_url = *base;
    if (const char* token = std::getenv(cams::kDeviceInfoTokenEnv)) request.token = token;

    // The request is moved away here; later error text has to come from the fetch.
    cams::DeviceInfoFetch fetch(std::move(request));
    // The wait itself has no bound: the time limit travels in request.timeout_s.
    zavo::pyglue::wait_sliced(zavo::kForever, [&](std::chrono::milliseconds slice) { return fetch.step(slice); });
    // The result is a plain C++ value, so it can be taken without the GIL; building Python objects
    // from it below needs the GIL back.
    const zavo::Json payload = zavo::pyglue::without_gil([&] { return fetch.result(); });
    try {
        return zavo::pyglue::JsonDict(zavo::pyglue::from_json(payload));
    } catch (const zavo::ValueError& error) {  // a value Python cannot hold (an integer beyond its digit limit)
        // Puts the fetch's description in front, so the message tells which lookup held the value.
        throw zavo::ValueError(fetch.description() + ": " + error.what());
    }
}

}  // namespace

ZAVO_MODULE(web_api, m) {
    m.doc() =
        "Device-info lookup: the camera-info payload of a unit, fetched by serial from the device-info service.\n\n"
        "One GET of <base>/<serial> per lookup, the serial percent-encoded as one path segment. The base address "
        "comes from set_base_url(), else the environment variable ZAVO_DEVICE_INFO_URL; it must be https:// "
        "(plain http:// only for a loopback host). Certificates are checked against CA_FILE, else the file named "
        "by ZAVO_DEVICE_INFO_CA_FILE, else the system's trust store. A token in ZAVO_DEVICE_INFO_TOKEN is sent as "
        "'Authorization: Bearer <token>' and appears nowhere else.";
    m.attr("__all__") = py::make_tuple("CA_FILE", "TIMEOUT_S", "fetch_camera_info_json", "set_base_url");

    m.attr("TIMEOUT_S") = 5.0;
    m.attr("CA_FILE") = py::none();

    m.def(
        "fetch_camera_info_json", &fetch_camera_info_json, py::arg("serial"),
        "The camera-info payload (a dict) of the unit with this serial. Raises RuntimeError when no service "
        "address is set or the lookup fails (transport, TLS, HTTP status), TimeoutError after TIMEOUT_S seconds, "
        "ValueError when the answer is not a JSON object.");

    m.def(
        "set_base_url",
        [](const zavo::pyglue::OptionalStr& url) {
            // None is handled before the str test, because it is a valid argument that clears the
            // override.
            if (url.is_none()) {
                cams::set_device_info_base_url(std::nullopt);
                return;
            }
            if (!py::isinstance<py::str>(url)) throw py::type_error("url must be a str or None, not " + type_name(url));
            cams::set_device_info_base_url(zavo::pyglue::str_arg(url, "url"));
        },
        py::arg("url"),
        "Sets the device-info service's base URL for this process, over ZAVO_DEVICE_INFO_URL; None goes back to "
        "the environment variable. ValueError for an address that is not https:// (or http:// to a loopback host).");
}
