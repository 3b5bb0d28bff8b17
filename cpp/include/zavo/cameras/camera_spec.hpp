#pragma once
// Camera firmware classes in platform-neutral terms: capture modes, camera controls, specs and
// the capture-mode slug that names a mode on every wire ("1280x720@30/MJPG/stereo").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/common/controls.hpp"

namespace zavo::cameras {

// "{eye_w}x{eye_h}@{fps:g}/{fourcc}", with "/stereo" appended for a stereo mode.
std::string capture_mode_slug(std::int64_t eye_w, std::int64_t eye_h, double fps, const std::string& fourcc,
                              bool stereo);

// The parts of a slug; nullopt for text that is not one ("1280x720@30/MJPG/stereo" gives
// 1280, 720, 30, "MJPG", stereo). The rate keeps its text as written ("7.5").
struct CaptureModeSlug {
    std::int64_t eye_w = 0;
    std::int64_t eye_h = 0;
    double fps = 0;
    std::string fps_text;
    std::string fourcc;
    bool stereo = false;
};
std::optional<CaptureModeSlug> parse_capture_mode_slug(std::string_view slug);

struct CaptureModeSpec {
    std::int64_t width = 0;   // raw frame; both eyes side by side for a stereo mode
    std::int64_t height = 0;
    double fps = 0;
    std::string fourcc;       // "MJPG" or "YUYV"
    bool stereo = false;
    bool is_default = false;
    bool is_supported = true;

    bool mono() const { return !stereo; }
    std::int64_t eye_w() const;   // width floor-divided by 2 for a stereo mode
    std::int64_t eye_h() const { return height; }
    std::string slug() const;
};

struct CameraControlSpec {
    ControlSpec control;                       // range and presentation
    std::optional<double> current_value;       // set only in runtime snapshots
    std::optional<std::string> auto_companion; // automatic control that governs this one
    bool updatable_by_auto = true;
    bool writable = true;
};

struct CameraSpecRecord {
    std::vector<CaptureModeSpec> modes;
    std::vector<CameraControlSpec> controls;          // V4L2 units and ranges
    std::vector<CameraControlSpec> windows_controls;  // empty when the family has none
    std::vector<std::string> skus;

    // windows_controls on "win32" when there are any, controls everywhere else.
    const std::vector<CameraControlSpec>& platform_controls(const std::string& platform) const;
    const CaptureModeSpec& default_mode() const;                  // RuntimeError unless exactly one
    const CaptureModeSpec& get_mode(const std::string& slug) const;  // KeyError listing every slug
};

// Texts of the two lookup failures; `skus_repr` is the repr of the one-element tuple of the
// first SKU ("()" without SKUs), the other arguments reprs as Python writes them.
std::string default_mode_error_text(std::size_t found, const std::string& skus_repr);
std::string get_mode_error_text(const std::string& slug_repr, const std::string& skus_repr,
                                const std::string& slugs_repr);

// The Windows form of the exposure control: log2 of seconds (2^-5 s = 31.25 ms, the V4L2 default).
struct WindowsExposure {
    static constexpr std::int64_t min = -13;
    static constexpr std::int64_t max = 3;
    static constexpr std::int64_t step = 1;
    static constexpr std::int64_t default_value = -5;
    static constexpr const char* unit = "log2(s)";
};

// The table as the Windows platform reports it: exposure in log2 seconds, no power-line frequency.
std::vector<CameraControlSpec> build_windows_controls(const std::vector<CameraControlSpec>& controls);

// First spec of `registry` whose skus hold `sku`; nullptr for an empty or unclaimed SKU.
const CameraSpecRecord* spec_by_sku(const std::string& sku, const std::vector<const CameraSpecRecord*>& registry);

}  // namespace zavo::cameras
