#pragma once
// Records that frame sources hand out.
#include <optional>
#include <string>

#include "zavo/common/frame.hpp"

namespace zavo::sources {

struct CameraInfo {
    std::string os_id;
    std::string camera_name;
    std::string camera_serial;
    int width = 0;    // delivered full frame (both eyes side by side for stereo)
    int height = 0;
    double fps = 0.0;
    bool is_live = false;
    std::string clock_domain;
    std::optional<std::string> sku;
};

}  // namespace zavo::sources
