// Kit threads that run without the GIL may still read the kit's tables while exit() runs the
// destructors of statics: the tables still hold their values after those destructors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "zavo/calibration/canvas_layout.hpp"
#include "zavo/platform/backend.hpp"
#include "zavo/platform/v4l2.hpp"
#include "zavo/sources/mkv_source.hpp"

namespace {

// The tables read as a replay source, a canvas fit and a camera source read them.
std::string tables() {
    std::string out;
    for (const auto& mode : zavo::sources::valid_replay_modes()) out += mode + ",";
    for (const auto& mode : zavo::calibration::canvas_fit_modes()) out += mode + ",";
    for (const auto& [fourcc, format] : zavo::platform::fourcc_to_ffmpeg()) out += fourcc + "=" + format + ",";
    for (const auto& [name, id] : zavo::platform::canonical_to_v4l2_id()) out += name + "=" + std::to_string(id) + ",";
    return out;
}

const std::string* g_expected = nullptr;

// Registered before the tables are first built, so it runs after anything they registered.
void read_tables_after_static_destructors() {
    if (tables() != *g_expected) _exit(3);
}

TEST(TablesAtExit, OutliveTheDestructorsOfStatics) {
    // A fresh process, in which the tables have not been built yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit(read_tables_after_static_destructors);
            g_expected = new std::string(tables());
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
