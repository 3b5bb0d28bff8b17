// zavo_camera_sdk.cameras.camera_info: ZavoCameraInfo (a frozen, slotted dataclass made at import)
// with its camera-info payload conversions, and camera discovery over the platform backend and the
// device-info lookup.
//
// The collaborators (current_backend, fetch_camera_info_json, log_step, Calibration, spec_by_sku)
// are bound as module attributes at import and looked up again at each call, as are the discovery
// functions themselves, so a host or a test may replace any of them.
#include <pybind11/pybind11.h>

#include <string>

#include "cameras/_glue/camera_records.hpp"
#include "common/error_glue.hpp"
#include "common/glue.hpp"

namespace py = pybind11;
using zavo::pyglue::attr_of;
using zavo::pyglue::call_method;
using zavo::pyglue::call_python;
using zavo::pyglue::call_python_with;
using zavo::pyglue::has_attr;
using zavo::pyglue::is_ordinary_exception;
using zavo::pyglue::item_of;
using zavo::pyglue::logging_exc_info;
using zavo::pyglue::module_attr;
using zavo::pyglue::parking;
using zavo::pyglue::str_of;
using zavo::pyglue::truth_of;
using zavo::pyglue::type_name;
using zavo::pyglue::cameras::kCameraSpecModule;

namespace {

// Makes the camera record class at import and resolves attached devices into instances of it.
// Discovery asks the backend for devices, fetches a payload for a device's serial and passes it to
// the record's from_dict, which finds the family spec, parses the calibration and returns None for
// a payload it cannot use. The detailed listing feeds the plain listing, which feeds the
// first-camera call; the search by serial enumerates the devices itself. Calls between these steps
// go through module attributes, so the module body has to bind those names before anything is
// called.
constexpr const char* kModule = "zavo_camera_sdk.cameras.camera_info";
constexpr const char* kUnknownSku =
    "camera serial=%s reports SKU %r which is not in the SDK device registry — ignoring this camera. Add the SKU "
    "to the matching CameraSpec.skus in cameras/zavo_*.";
constexpr const char* kNotUsable = "device-info payload not usable (unknown SKU or bad calibration block — see log)";
constexpr const char* kNoCamera =
    "no ZAVO camera connected (or no connected device's serial is registered in the device-info catalog). Plug one "
    "in, or use list_connected_zavo_cameras() to inspect what's seen.";

const char* const kFields[] = {"os_id", "serial", "sku", "model_name", "spec", "base_calibration"};

// The exception was caught in C++, so it is no longer the one Python is handling and logging could
// not find it by itself. Its details are passed explicitly as exc_info to get the traceback into
// the log.
void log_with_traceback(py::handle logger, const char* message, py::handle arg, const py::error_already_set& error) {
    py::dict kwargs;
    kwargs["exc_info"] = logging_exc_info(error);
    call_python_with(attr_of(logger, "error"), py::make_tuple(message, arg), kwargs);
}

// ZavoCameraInfo.from_dict(payload, *, os_id)
py::object from_dict(py::handle cls, py::handle payload, py::handle os_id) {
    py::object logger = module_attr(kModule, "_LOGGER");
    if (!has_attr(payload, "get")) {
        // AttributeError, as a payload without get() has always raised, saying what is read
        const std::string got = type_name(payload);
        const std::string message =
            "ZavoCameraInfo.from_dict: payload must be a camera-info payload, a dict (or any mapping with a get "
            "method) with the keys serial_number, sku, model_name and base_calibration; got " + got;
        // Setting the Python error and then throwing error_already_set carries that exact
        // exception through the C++ frames back to the caller. The same pair is used below
        // wherever an error is raised by hand.
        PyErr_SetString(PyExc_AttributeError, message.c_str());
        throw py::error_already_set();
    }
    // Only get is needed from the payload, and a key it lacks comes back as None from a dict, so
    // the tests below cover both missing and empty values.
    py::object get = attr_of(payload, "get");

    py::object serial = call_python(get, "serial_number");
    py::object sku = call_python(get, "sku");
    if (!truth_of(serial) || !truth_of(sku)) return py::none();

    // The SKU is made text once, and that same text serves the registry lookup and the finished
    // record. The warning below logs the original value, so its %r still shows whether the payload
    // held a number or a string.
    py::str sku_text = parking([&] { return py::str(sku); });
    py::object spec = call_python(module_attr(kModule, "spec_by_sku"), sku_text);
    if (spec.is_none()) {
        call_method(logger, "warning", kUnknownSku, serial, sku);
        return py::none();
    }

    py::object block = call_python(get, "base_calibration");
    // This check is stricter than the one on the payload: the calibration block must be a real
    // dict or a subclass, and a missing block (None) ends here too.
    if (!py::isinstance<py::dict>(block)) {
        call_method(logger, "error", "no base_calibration block for serial=%s", serial);
        return py::none();
    }
    py::object calibration;
    try {
        calibration = call_method(module_attr(kModule, "Calibration"), "from_dict", block);
    } catch (py::error_already_set& error) {
        // These three types are taken to mean bad calibration data and lead to None with a logged
        // traceback. Any other exception is rethrown unchanged.
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_KeyError) && !error.matches(PyExc_TypeError))
            throw;
        log_with_traceback(logger, "calibration deserialize failed for serial=%s", serial, error);
        return py::none();
    }

    py::object model = call_python(get, "model_name");
    py::dict fields;
    fields["os_id"] = os_id;
    fields["serial"] = parking([&] { return py::str(serial); });
    fields["sku"] = sku_text;
    // A missing or empty model name is stored as an empty string; str() on None would have put the
    // text "None" in the record.
    fields["model_name"] = truth_of(model) ? parking([&] { return py::str(model); }) : py::str("");
    fields["spec"] = spec;
    fields["base_calibration"] = calibration;
    // The record is made through cls, so calling from_dict on a subclass yields an instance of
    // that subclass.
    return call_python_with(cls, py::tuple(), fields);
}

// Writes the four keys that from_dict reads, so the result can be fed back to it together with an
// os_id. os_id and spec are left out: the first belongs to this machine, and the second is found
// again from the SKU.
py::dict to_dict(py::handle self) {
    py::dict out;
    out["serial_number"] = attr_of(self, "serial");
    out["sku"] = attr_of(self, "sku");
    out["model_name"] = attr_of(self, "model_name");
    out["base_calibration"] = call_method(attr_of(self, "base_calibration"), "to_dict");
    return out;
}

// Builds the class with dataclasses.make_dataclass. None of the six fields has a default, so a
// record cannot be created with one missing. from_dict goes in through the namespace, while
// to_dict is attached once the class exists.
py::object make_camera_info(py::handle camera_spec, py::handle calibration) {
    py::object str = module_attr("builtins", "str");
    py::list fields;
    fields.append(py::make_tuple("os_id", str));
    fields.append(py::make_tuple("serial", str));
    fields.append(py::make_tuple("sku", str));
    fields.append(py::make_tuple("model_name", str));
    fields.append(py::make_tuple("spec", camera_spec));
    fields.append(py::make_tuple("base_calibration", calibration));

    py::dict ns;
    // make_dataclass cannot know where the class will live, so the module is named here; the
    // class's repr and pickling both rely on it.
    ns["__module__"] = kModule;
    ns["__doc__"] =
        "The resolved identity of one attached camera unit: its device identifier on this machine (os_id), serial, "
        "SKU, model name, family spec and factory calibration. Built once and never changed; spec and "
        "base_calibration are shared, not copied.";
    // classmethod makes Python pass the class as the first argument, which from_dict receives as
    // cls.
    ns["from_dict"] = call_python(module_attr("builtins", "classmethod"), py::cpp_function(
        &from_dict, py::name("from_dict"), py::arg("cls"), py::arg("payload"), py::kw_only(), py::arg("os_id"),
        "A record from a camera-info payload, or None when the payload cannot be used (no serial or SKU, an "
        "SKU no family spec claims, a missing or unreadable calibration block; the log says why)."));
    py::object cls = call_python_with(module_attr("dataclasses", "make_dataclass"), py::make_tuple("ZavoCameraInfo", fields),
                                      py::dict(py::arg("namespace") = ns, py::arg("frozen") = true, py::arg("slots") = true));
    // is_method needs the finished class, hence the separate step. Frozen applies to instances
    // only, so setting an attribute on the class is still allowed.
    py::setattr(cls, "to_dict",
                py::cpp_function(&to_dict, py::name("to_dict"), py::is_method(cls),
                                 "The record's camera-info payload: serial_number, sku, model_name and "
                                 "base_calibration (its calibration dict), a new dict on every call."));
    return cls;
}

// ZavoCameraInfo.from_dict(payload, os_id=os_id), read from the module now.
py::object from_dict_of(py::handle payload, py::handle os_id) {
    return call_python_with(attr_of(module_attr(kModule, "ZavoCameraInfo"), "from_dict"), py::make_tuple(payload),
                            py::dict(py::arg("os_id") = os_id));
}

py::object failed_entry(py::handle serial, py::handle os_id, py::object error) {
    py::dict entry;
    entry["serial"] = serial;
    entry["os_id"] = os_id;
    entry["error"] = std::move(error);
    return entry;
}

// Resolves the attached devices one by one, so that a device that cannot be resolved becomes a
// failed entry and the rest still go through. With three devices, one lacking a serial and one
// whose lookup fails, the result is one resolved record and one failed entry.
py::tuple list_detailed() {
    py::object logger = module_attr(kModule, "_LOGGER");
    py::object backend = call_python(module_attr(kModule, "current_backend"));
    const py::object found = call_method(backend, "list_cameras");
    // Copying into a list first lets the backend return any iterable, and a later change to its
    // own container does not disturb the loop.
    py::list devices = parking([&] { return py::list(found); });
    py::list resolved, failed, resolved_serials, failed_serials;

    for (py::handle device : devices) {
        py::object serial = attr_of(device, "serial");
        // A device with no serial cannot be looked up; it is left out of both lists and of the log
        // counts.
        if (!truth_of(serial)) continue;
        py::object payload;
        try {
            payload = call_python(module_attr(kModule, "fetch_camera_info_json"), serial);
        } catch (py::error_already_set& error) {
            // Exceptions that is_ordinary_exception rejects are rethrown and end the whole listing
            // instead of being filed under one device.
            if (!is_ordinary_exception(error)) throw;
            log_with_traceback(logger, "device-info lookup failed for serial=%s", serial, error);
            // A TimeoutError with the message "slow" gives "device-info fetch failed:
            // TimeoutError: slow".
            py::object text = call_method(py::str("device-info fetch failed: {}: {}"), "format",
                                          attr_of(error.type(), "__name__"), py::str(str_of(error.value())));
            failed.append(failed_entry(serial, attr_of(device, "os_id"), text));
            failed_serials.append(serial);
            continue;
        }
        // This call is outside the try block: None becomes a failed entry, but an exception from
        // from_dict leaves the function.
        py::object info = from_dict_of(payload, attr_of(device, "os_id"));
        if (info.is_none()) {
            failed.append(failed_entry(serial, attr_of(device, "os_id"), py::str(kNotUsable)));
            failed_serials.append(serial);
            continue;
        }
        resolved.append(info);
        // The serial is read from the record, where it is already text; failed entries keep the
        // device's own value.
        resolved_serials.append(attr_of(info, "serial"));
    }

    py::dict step_fields;
    step_fields["n"] = py::len(resolved);
    step_fields["serials"] = resolved_serials;
    // A dash stands in for an empty list in the log line.
    step_fields["failed"] = py::len(failed_serials) ? py::object(failed_serials) : py::object(py::str("-"));
    call_python_with(module_attr(kModule, "log_step"), py::make_tuple(logger, "cameras-resolved"), step_fields);
    return py::make_tuple(resolved, failed);
}

// Item 0 of the detailed result is the resolved list; item 1, the failures, is dropped here.
py::object list_resolved() { return item_of(call_python(module_attr(kModule, "list_connected_zavo_cameras_detailed")), 0); }

// Resolves every attached device that has a serial, with a lookup for each, and then takes the
// first record. When the serial is known, camera_by_serial costs a single lookup.
py::object first_camera() {
    py::object cameras = call_python(module_attr(kModule, "list_connected_zavo_cameras"));
    if (parking([&] { return py::len(cameras); }) == 0) {
        PyErr_SetString(PyExc_RuntimeError, kNoCamera);
        throw py::error_already_set();
    }
    return item_of(cameras, 0);
}

// Matches serials against the enumerated devices before fetching anything, so an unattached serial
// costs no lookup. If two devices report the same serial, the first one wins.
py::object camera_by_serial(py::handle serial) {
    py::object backend = call_python(module_attr(kModule, "current_backend"));
    const py::object found = call_method(backend, "list_cameras");
    py::object match;
    for (py::handle device : parking([&] { return py::list(found); })) {
        py::object device_serial = attr_of(device, "serial");
        // The comparison returns 1, 0 or -1, the last meaning that it raised, so -1 has to be
        // tested before the value is used as a yes or no. Identical objects count as equal without
        // a call to __eq__.
        const int same = parking([&] { return PyObject_RichCompareBool(device_serial.ptr(), serial.ptr(), Py_EQ); });
        if (same < 0) throw py::error_already_set();
        if (same) {
            // The list being walked is a temporary that dies with the loop, so match takes its own
            // reference to keep the device alive for the os_id read at the end.
            match = py::reinterpret_borrow<py::object>(device);
            break;
        }
    }
    // A py::object that was never assigned is null, which here means that no device matched; this
    // differs from holding None.
    if (!match) return py::none();
    py::object payload;
    try {
        payload = call_python(module_attr(kModule, "fetch_camera_info_json"), serial);
    } catch (py::error_already_set& error) {
        // A failed lookup is logged and gives None, so the caller cannot tell it from an absent
        // camera except through the log.
        if (!is_ordinary_exception(error)) throw;
        log_with_traceback(module_attr(kModule, "_LOGGER"), "device-info lookup failed for serial=%s", serial, error);
        return py::none();
    }
    return from_dict_of(payload, attr_of(match, "os_id"));
}

}  // namespace

ZAVO_MODULE(camera_info, m) {
    m.doc() =
        "Camera identity (ZavoCameraInfo and its camera-info payload) and discovery of the attached cameras "
        "through the platform backend and the device-info lookup.";
    // The collaborators bound below are module attributes too, but they are not listed here, so a
    // star import does not bring them along.
    m.attr("__all__") = py::make_tuple("ZavoCameraInfo", "get_connected_zavo_camera_by_serial", "get_first_connected_zavo_camera",
                                       "list_connected_zavo_cameras", "list_connected_zavo_cameras_detailed");

    py::object camera_spec = module_attr(kCameraSpecModule, "CameraSpec");
    py::object calibration = module_attr("zavo_camera_sdk.calibration", "Calibration");
    m.attr("fetch_camera_info_json") = module_attr("zavo_camera_sdk.cameras.web_api", "fetch_camera_info_json");
    // The third argument is the value returned when the platform module has no such attribute, so
    // a build without a backend still imports.
    py::object current_backend = module_attr("zavo_camera_sdk.platform", "current_backend", py::none());
    if (!current_backend.is_none()) {
        m.attr("current_backend") = current_backend;
    } else {
        // A build without the platform backend: discovery says so when it is called.
        m.def("current_backend", []() -> py::object {
            PyErr_SetString(PyExc_RuntimeError,
                            "no platform backend: zavo_camera_sdk.platform offers no current_backend() in this build");
            throw py::error_already_set();
        });
    }
    m.attr("log_step") = module_attr("zavo_camera_sdk._log_util", "log_step");
    m.attr("Calibration") = calibration;
    m.attr("spec_by_sku") = module_attr(kCameraSpecModule, "spec_by_sku");
    m.attr("CameraSpec") = camera_spec;
    m.attr("_LOGGER") = call_python(module_attr("logging", "getLogger"), kModule);


    // The two types are passed in as field annotations. They are the objects bound above, so
    // replacing the module attributes later does not change the annotations.
    m.attr("ZavoCameraInfo") = make_camera_info(camera_spec, calibration);

    m.def("list_connected_zavo_cameras_detailed", &list_detailed,
          "(resolved, failed): the attached cameras resolved to ZavoCameraInfo records, in enumeration order, and a "
          "dict (serial, os_id, error) for each one that could not be resolved. Devices without a serial are "
          "skipped.");
    m.def("list_connected_zavo_cameras", &list_resolved,
          "The attached cameras resolved to ZavoCameraInfo records; failures are only logged.");
    m.def("get_first_connected_zavo_camera", &first_camera,
          "The first resolved attached camera; RuntimeError when there is none.");
    m.def("get_connected_zavo_camera_by_serial", &camera_by_serial, py::arg("serial"),
          "The ZavoCameraInfo of the attached camera with this serial (one device-info lookup), or None.");
}
