/*
 * Describes camera capture modes and controls and finds them by name. A mode is named by a slug of
 * eye size, rate, fourcc and an optional stereo mark; capture_mode_slug writes it,
 * parse_capture_mode_slug reads it, and get_mode compares the written form. The lookups return
 * references or pointers into the records they search, so those records must outlive the result.
 */
#include "zavo/cameras/camera_spec.hpp"

#include <charconv>

#include "zavo/common/errors.hpp"
#include "zavo/common/repr.hpp"

namespace zavo::cameras {

std::string capture_mode_slug(std::int64_t eye_w, std::int64_t eye_h, double fps, const std::string& fourcc,
                              bool stereo) {
    std::string slug = std::to_string(eye_w) + "x" + std::to_string(eye_h) + "@" + py_format_g(fps) + "/" + fourcc;
    if (stereo) slug += "/stereo";
    return slug;
}

namespace {

std::optional<std::int64_t> parse_size(std::string_view text) {
    std::int64_t out = 0;
    // A leading zero is refused: 0640 fails, while 0 alone passes.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops at the first character it cannot use, so the end pointer shows whether the
    // whole text was a number.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<CaptureModeSlug> parse_capture_mode_slug(std::string_view slug) {
    CaptureModeSlug out;
    const auto x = slug.find('x');
    const auto at = slug.find('@');
    const auto slash = slug.find('/');
    if (x == std::string_view::npos || at == std::string_view::npos || slash == std::string_view::npos ||
        !(x < at && at < slash))
        return std::nullopt;
    auto w = parse_size(slug.substr(0, x));
    auto h = parse_size(slug.substr(x + 1, at - x - 1));
    if (!w || !h) return std::nullopt;
    out.eye_w = *w;
    out.eye_h = *h;
    out.fps_text = std::string(slug.substr(at + 1, slash - at - 1));
    auto [ptr, ec] = std::from_chars(out.fps_text.data(), out.fps_text.data() + out.fps_text.size(), out.fps);
    if (out.fps_text.empty() || ec != std::errc() || ptr != out.fps_text.data() + out.fps_text.size())
        return std::nullopt;
    auto rest = slug.substr(slash + 1);
    constexpr std::string_view suffix = "/stereo";
    // The strict > leaves a bare /stereo unstripped, and the slash check below then refuses it, so
    // a slug with no fourcc is not accepted. 1600x1200@30/MJPG/stereo yields fourcc MJPG with
    // stereo set.
    if (rest.size() > suffix.size() && rest.substr(rest.size() - suffix.size()) == suffix) {
        out.stereo = true;
        rest.remove_suffix(suffix.size());
    }
    if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
    out.fourcc = std::string(rest);
    return out;
}

// Stereo frames hold both eyes side by side, so 3200 gives 1600. A width of -3 gives -((3 + 1) /
// 2) = -2, where plain division would give -1.
std::int64_t CaptureModeSpec::eye_w() const {
    if (!stereo) return width;
    // Floor division, as Python's // does for negative widths too.
    return width >= 0 ? width / 2 : -((-width + 1) / 2);
}

std::string CaptureModeSpec::slug() const { return capture_mode_slug(eye_w(), eye_h(), fps, fourcc, stereo); }

// An empty windows_controls falls back to the common list.
const std::vector<CameraControlSpec>& CameraSpecRecord::platform_controls(const std::string& platform) const {
    return platform == "win32" && !windows_controls.empty() ? windows_controls : controls;
}

namespace {

std::string first_sku_repr(const std::vector<std::string>& skus) {
    return skus.empty() ? py_repr_str_tuple({}) : py_repr_str_tuple({skus.front()});
}

}  // namespace

std::string default_mode_error_text(std::size_t found, const std::string& skus_repr) {
    return "CameraSpec must have exactly one default mode; found " + std::to_string(found) + " (skus=" + skus_repr +
           "\u2026)";
}

std::string get_mode_error_text(const std::string& slug_repr, const std::string& skus_repr,
                                const std::string& slugs_repr) {
    return "no mode " + slug_repr + " in spec " + skus_repr + "; available slugs: " + slugs_repr;
}

const CaptureModeSpec& CameraSpecRecord::default_mode() const {
    const CaptureModeSpec* found = nullptr;
    std::size_t count = 0;
    // The loop runs to the end even after a match, because zero and several defaults are both
    // errors and the message reports the count.
    for (const auto& mode : modes) {
        if (!mode.is_default) continue;
        if (!found) found = &mode;
        ++count;
    }
    if (count != 1) throw RuntimeError(default_mode_error_text(count, first_sku_repr(skus)));
    return *found;
}

const CaptureModeSpec& CameraSpecRecord::get_mode(const std::string& slug) const {
    std::vector<std::string> slugs;
    for (const auto& mode : modes) {
        // Slugs are gathered as the search goes, for the error text; the first match wins.
        auto s = mode.slug();
        if (s == slug) return mode;
        slugs.push_back(std::move(s));
    }
    throw KeyError(get_mode_error_text(py_repr(std::string_view(slug)), first_sku_repr(skus), py_repr_str_list(slugs)));
}

std::vector<CameraControlSpec> build_windows_controls(const std::vector<CameraControlSpec>& controls) {
    std::vector<CameraControlSpec> out;
    for (const auto& c : controls) {
        if (c.control.name == "power_line_frequency") continue;
        // Exposure keeps its other fields, such as auto_companion, and takes its range, default
        // and unit from WindowsExposure. The input list is copied, not changed.
        if (c.control.name == "exposure") {
            auto copy = c;
            copy.control.min = static_cast<double>(WindowsExposure::min);
            copy.control.max = static_cast<double>(WindowsExposure::max);
            copy.control.step = static_cast<double>(WindowsExposure::step);
            copy.control.default_value = WindowsExposure::default_value;
            copy.control.unit = WindowsExposure::unit;
            out.push_back(std::move(copy));
            continue;
        }
        out.push_back(c);
    }
    return out;
}

const CameraSpecRecord* spec_by_sku(const std::string& sku, const std::vector<const CameraSpecRecord*>& registry) {
    // Null for an empty or unknown SKU; if two records list the same SKU, the earlier one is
    // returned.
    if (sku.empty()) return nullptr;
    for (const auto* spec : registry) {
        for (const auto& s : spec->skus) {
            if (s == sku) return spec;
        }
    }
    return nullptr;
}

}  // namespace zavo::cameras
