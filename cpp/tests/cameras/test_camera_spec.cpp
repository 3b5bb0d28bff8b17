/*
 * Checks the text slugs that identify capture modes and the lookups built on them. A mode is
 * rendered to a slug, the slug is parsed back, and a spec finds its modes by the same text, so the
 * formatter, the parser and the lookup must agree on the spelling. The later tests use the
 * built-in registry and compare addresses rather than contents, which pins that lookups hand out
 * the shared spec objects and not copies.
 */
#include <gtest/gtest.h>

#include <set>

#include "zavo/cameras/camera_spec.hpp"
#include "zavo/cameras/families.hpp"
#include "zavo/common/errors.hpp"

namespace {

using zavo::cameras::CameraSpecRecord;
using zavo::cameras::CaptureModeSpec;

// Leaves is_default false unless asked, so a record built from these modes has no default mode
// until a test sets the flag.
CaptureModeSpec mode(std::int64_t w, std::int64_t h, double fps, const char* fourcc, bool stereo, bool def = false) {
    return {.width = w, .height = h, .fps = fps, .fourcc = fourcc, .stereo = stereo, .is_default = def};
}

// A stereo frame holds both eyes side by side, so the slug shows half the frame width: 2560 gives
// 1280, and the odd 1281 rounds down to 640. For -3 the floor is -2, where plain C++ division
// would give -1. The rate is written with six significant digits, which turns 1234567 into
// 1.23457e+06.
TEST(CameraSpec, SlugTable) {
    const struct {
        CaptureModeSpec mode;
        const char* slug;
        std::int64_t eye_w;
    } cases[] = {
        {mode(2560, 720, 30, "MJPG", true), "1280x720@30/MJPG/stereo", 1280},
        {mode(1280, 360, 7.5, "YUYV", true), "640x360@7.5/YUYV/stereo", 640},
        {mode(3840, 1080, 2.5, "YUYV", true), "1920x1080@2.5/YUYV/stereo", 1920},
        {mode(1281, 360, 12.5, "MJPG", true), "640x360@12.5/MJPG/stereo", 640},
        {mode(1280, 720, 10, "MJPG", false), "1280x720@10/MJPG", 1280},
        {mode(-3, 10, 30, "MJPG", true), "-2x10@30/MJPG/stereo", -2},  // floor division, as Python's //
        {mode(640, 480, 1234567, "YUYV", false), "640x480@1.23457e+06/YUYV", 640},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode.slug(), c.slug);
        EXPECT_EQ(c.mode.eye_w(), c.eye_w);
        // The eyes share the frame's rows, so the height is not halved even in stereo.
        EXPECT_EQ(c.mode.eye_h(), c.mode.height);
        EXPECT_EQ(c.mode.mono(), !c.mode.stereo);
    }
}

// Runs over the registry's own modes, so a new mode whose slug does not survive the round trip
// fails here.
TEST(CameraSpec, SlugsParseBack) {
    for (const auto* spec : zavo::cameras::camera_registry()) {
        for (const auto& m : spec->modes) {
            const auto parsed = zavo::cameras::parse_capture_mode_slug(m.slug());
            // Must be an ASSERT: the lines below dereference the optional, which is undefined when
            // it is empty.
            ASSERT_TRUE(parsed) << m.slug();
            EXPECT_EQ(parsed->eye_w, m.eye_w());
            EXPECT_EQ(parsed->eye_h, m.eye_h());
            // Exact equality holds just for rates that fit in six significant digits. A registry
            // rate of 1234567 would come back as 1234570 and fail.
            EXPECT_EQ(parsed->fps, m.fps);
            EXPECT_EQ(parsed->fourcc, m.fourcc);
            EXPECT_EQ(parsed->stereo, m.stereo);
            EXPECT_EQ(zavo::cameras::capture_mode_slug(parsed->eye_w, parsed->eye_h, parsed->fps, parsed->fourcc, parsed->stereo),
                      m.slug());
        }
    }
    // The parser also keeps the rate as it was spelt, next to the number.
    EXPECT_EQ(zavo::cameras::parse_capture_mode_slug("640x360@7.5/YUYV/stereo")->fps_text, "7.5");
    // Covers a missing rate or fourcc, an empty field, a suffix other than stereo, a wrong
    // separator and a letter inside a number. A refusal is an empty optional, not an exception.
    for (const char* bad : {"", "640x360", "640x360@30", "640x360@/MJPG", "x360@30/MJPG", "640x360@30/",
                            "640x360@30/MJPG/mono", "640y360@30/MJPG", "640x36a@30/MJPG"}) {
        EXPECT_FALSE(zavo::cameras::parse_capture_mode_slug(bad)) << bad;
    }
}

TEST(CameraSpec, LookupErrorsCarryTheExactTexts) {
    CameraSpecRecord spec;
    spec.skus = {"SKU-A", "SKU-B"};
    spec.modes = {mode(2560, 720, 30, "MJPG", true), mode(1280, 720, 7.5, "YUYV", false)};
    try {
        // Neither mode is marked, so the count in the message is 0. Of the two SKUs just the first
        // is printed, as a one-element Python tuple followed by an ellipsis.
        spec.default_mode();
        FAIL() << "no error";
    } catch (const zavo::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "CameraSpec must have exactly one default mode; found 0 (skus=('SKU-A',)\u2026)");
    }
    // Two marked modes are as wrong as none, and a spec without SKUs must still produce a message,
    // with () in place of the tuple.
    spec.modes[0].is_default = spec.modes[1].is_default = true;
    spec.skus.clear();
    try {
        spec.default_mode();
        FAIL() << "no error";
    } catch (const zavo::RuntimeError& e) {
        EXPECT_STREQ(e.what(), "CameraSpec must have exactly one default mode; found 2 (skus=()\u2026)");
    }
    spec.modes[1].is_default = false;
    // The address check shows that the lookups return references into spec.modes, so a result is
    // valid only as long as that vector keeps its elements in place.
    EXPECT_EQ(&spec.default_mode(), &spec.modes[0]);
    EXPECT_EQ(&spec.get_mode("1280x720@7.5/YUYV"), &spec.modes[1]);
    try {
        // The suffix is part of the key: the 2560x720 mode is listed as 1280x720@30/MJPG/stereo,
        // so the same text without /stereo finds nothing.
        spec.get_mode("1280x720@30/MJPG");
        FAIL() << "no error";
    } catch (const zavo::KeyError& e) {
        EXPECT_STREQ(e.what(),
                     "no mode '1280x720@30/MJPG' in spec (); available slugs: "
                     "['1280x720@30/MJPG/stereo', '1280x720@7.5/YUYV']");
    }
}

TEST(CameraSpec, WindowsControlsAndPlatformChoice) {
    const auto& orlin = zavo::cameras::zavo_orlin_spec();
    const auto windows = zavo::cameras::build_windows_controls(orlin.controls);
    // Asserted first because the checks below index as far as 11.
    ASSERT_EQ(windows.size(), 12u);
    EXPECT_EQ(windows[1].control.name, "exposure");
    // The range is in powers of two of a second: -13 is about 0.12 ms, 3 is 8 s, and the default
    // -5 is 1/32 s, or 31.25 ms.
    EXPECT_EQ(windows[1].control.min, -13);
    EXPECT_EQ(windows[1].control.max, 3);
    EXPECT_EQ(windows[1].control.default_value, zavo::ControlValue{std::int64_t{-5}});
    EXPECT_EQ(windows[1].control.unit, "log2(s)");
    EXPECT_EQ(windows[10].control.name, "white_balance");
    EXPECT_EQ(windows[11].control.name, "backlight_compensation");
    // The list given to the conversion keeps its own limits, here a maximum of 80000.
    EXPECT_EQ(orlin.controls[1].control.max, 80000);
    EXPECT_EQ(&orlin.platform_controls("win32"), &orlin.windows_controls);
    EXPECT_EQ(&orlin.platform_controls("linux"), &orlin.controls);
    // A spec may answer win32 with its general controls, as this one does; callers need not test
    // for that case.
    EXPECT_EQ(&zavo::cameras::zavo_tirso_spec().platform_controls("win32"), &zavo::cameras::zavo_tirso_spec().controls);
    EXPECT_TRUE(zavo::cameras::build_windows_controls({}).empty());
}

TEST(CameraSpec, RegistryLookups) {
    const auto& registry = zavo::cameras::camera_registry();
    const auto& families = zavo::cameras::camera_families();
    ASSERT_EQ(registry.size(), families.size());
    // The registry must follow the order of the families and point at the very objects their
    // spec() returns. The sizes were asserted equal above, so the index stays in range.
    for (std::size_t i = 0; i < families.size(); ++i) EXPECT_EQ(registry[i], &families[i].spec()) << families[i].name;
    EXPECT_EQ(families[0].name, "orlin");
    EXPECT_EQ(registry[0], &zavo::cameras::zavo_orlin_spec());
    EXPECT_EQ(registry[2], &zavo::cameras::zavo_pellan_spec());
    EXPECT_EQ(zavo::cameras::spec_by_sku("STEREO-CAMERA-PELLAN-WIDE-LENSES-V21", registry), &zavo::cameras::zavo_pellan_spec());
    EXPECT_EQ(zavo::cameras::spec_by_sku("STEREO-CAMERA-ORLIN-LONG-BASELINE-PANOPTIC-LENSES-V21", registry),
              &zavo::cameras::zavo_orlin_spec());
    // An empty SKU matches nothing, and the match is case-sensitive; both misses return a null
    // pointer that callers have to check.
    EXPECT_EQ(zavo::cameras::spec_by_sku("", registry), nullptr);
    EXPECT_EQ(zavo::cameras::spec_by_sku("stereo-camera-pellan-wide-lenses-v21", registry), nullptr);

    std::set<std::string> skus;
    std::size_t total = 0;
    for (const auto* spec : registry) {
        EXPECT_NO_THROW(spec->default_mode());
        std::set<std::string> slugs;
        for (const auto& m : spec->modes) slugs.insert(m.slug());
        // The set drops repeats, so it is smaller than the list if two modes of a spec share a
        // slug, and get_mode could not tell those two apart.
        EXPECT_EQ(slugs.size(), spec->modes.size());
        skus.insert(spec->skus.begin(), spec->skus.end());
        total += spec->skus.size();
    }
    // The sum counts repeats and the set does not, so equal sizes mean that no SKU occurs twice,
    // within a spec or across specs.
    EXPECT_EQ(skus.size(), total);
    EXPECT_EQ(zavo::cameras::zavo_orlin_spec().default_mode().slug(), "640x360@30/MJPG/stereo");
    EXPECT_EQ(zavo::cameras::zavo_pellan_spec().default_mode().slug(), "1280x720@30/MJPG/stereo");
}

}  // namespace
