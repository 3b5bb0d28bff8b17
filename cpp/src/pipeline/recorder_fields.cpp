/*
 * Checks a recorder's configuration up front and words the refusals. require_recorder_fields goes
 * through the fields in a fixed order and throws ValueError at the first bad one. The camera-state
 * check returns its complaint as text instead, since the writer thread also runs it on live
 * snapshots, where a bad one is logged and skipped rather than fatal.
 */
#include "zavo/pipeline/recorder_fields.hpp"

#include <cmath>
#include <cstdlib>

#include "zavo/cameras/camera_spec.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"
#include "zavo/pipeline/recorder.hpp"

namespace zavo::pipeline {

namespace {

void require_tag_text(const std::string& value, const char* what) {
    if (value.find('\0') != std::string::npos)
        throw ValueError(std::string(what) + " must not contain a NUL character; got " + py_repr(value));
}

std::string json_type_name(const Json& value) {
    if (value.is_null()) return "None";
    if (value.is_string()) return "str";
    if (value.is_array()) return "list";
    if (value.is_object()) return "dict";
    return "number";
}

}  // namespace

// Empty text means the state can be recorded. Booleans pass along with numbers, an empty dict
// passes, and null is refused as "None". Only the first offending control is named.
std::string camera_state_problem(const Json& state) {
    if (!state.is_object()) return "it is a " + json_type_name(state) + ", not a dict from control name to number";
    for (const auto& [name, value] : state.as_object()) {
        if (!value.is_number() && !value.is_bool()) {
            return "control " + py_repr(name) + " has a " + json_type_name(value) + " value (" +
                   value.dump_compact() + "); camera-control values are numbers";
        }
    }
    return {};
}

std::string fps_tag_text(double fps) {
    const std::string one = one_decimal_text(fps);
    // One decimal is used only if it parses back to the same double: 30.0 does, while 29.97 would
    // come back changed and so takes py_repr.
    return std::strtod(one.c_str(), nullptr) == fps ? one : py_repr(fps);
}

void require_recorder_fields(const MkvRecorderConfig& config) {
    require_tag_text(config.clock_domain, "MkvRecorder.clock_domain");
    require_tag_text(config.camera_name, "MkvRecorder.camera_name");
    require_tag_text(config.camera_serial, "MkvRecorder.camera_serial");
    // An empty slug is valid; the writer then leaves the capture-mode tag out.
    if (!config.capture_mode_slug.empty() && !cameras::parse_capture_mode_slug(config.capture_mode_slug)) {
        throw ValueError("MkvRecorder.capture_mode_slug " + py_repr(config.capture_mode_slug) +
                         " is not a capture-mode slug such as '1280x720@30/MJPG/stereo'; pass the source's "
                         "mode_slug, or '' or None when it names none");
    }
    // NaN compares false with everything, so `<= 0` alone would let it through.
    if (!std::isfinite(config.fps_target) || config.fps_target <= 0) {
        throw ValueError("MkvRecorder.fps_target must be a finite number above 0; got " +
                         py_repr(config.fps_target));
    }
    if (config.jpeg_quality < kMinJpegQuality || config.jpeg_quality > kMaxJpegQuality) {
        throw ValueError("MkvRecorder.jpeg_quality must be from " + std::to_string(kMinJpegQuality) + " to " +
                         std::to_string(kMaxJpegQuality) + "; got " + std::to_string(config.jpeg_quality));
    }
    if (const std::string problem = camera_state_problem(config.camera_controls); !problem.empty())
        throw ValueError("MkvRecorder.camera_controls cannot be recorded: " + problem);
}

}  // namespace zavo::pipeline
