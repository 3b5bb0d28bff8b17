/*
 * Checks the OpenCV stereo backends from three sides: which parameters reach the matcher, what
 * disparity comes out for synthetic pairs, and what is left after a refused write or a failed
 * match. A control write rebuilds the matcher, so tests fetch it again afterwards. Frames go
 * through submit(), whose future yields a raw fixed-point map, and postprocess() turns that into
 * float pixels cropped to a CanvasLayout. A rectify-only backend that refuses to run and a small
 * subclass with a failing rebuild cover the remaining paths.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <opencv2/calib3d.hpp>

#include "stereo_fixture.hpp"
#include "zavo/calibration/calibration.hpp"
#include "zavo/common/errors.hpp"
#include "zavo/inference/rectify_only.hpp"
#include "zavo/inference/sgbm.hpp"
#include "zavo/inference/stereo_bm.hpp"

using zavo::ControlValue;
using zavo::calibration::CanvasLayout;
using zavo::inference::CanvasSize;
using zavo::inference::SgbmInference;
using zavo::inference::StereoBMInference;

namespace {

// Gives an empty pointer if the backend holds another kind of matcher, which is why callers assert
// it first. The result is the matcher of this moment and is not the current one after a later
// control write.
cv::Ptr<cv::StereoSGBM> sgbm_of(const SgbmInference& backend) {
    return backend.matcher().dynamicCast<cv::StereoSGBM>();
}
cv::Ptr<cv::StereoBM> bm_of(const StereoBMInference& backend) { return backend.matcher().dynamicCast<cv::StereoBM>(); }

// A layout at scale 1 without offset, so postprocess() keeps the full map. Height comes first
// here, while CanvasLayout takes the width first.
CanvasLayout whole(int h, int w) { return CanvasLayout{1.0, w, h, 0, 0, w, h}; }

}  // namespace

// The SGBM factory takes a long row of integers, where two swapped arguments would still compile.
// Reading each one back through its getter shows such a swap.
TEST(Sgbm, NewMatcherGetsEveryDefaultInItsOwnSlot) {
    SgbmInference backend(CanvasSize{256, 512});
    auto m = sgbm_of(backend);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getMinDisparity(), 0);
    EXPECT_EQ(m->getNumDisparities(), 128);
    EXPECT_EQ(m->getBlockSize(), 5);
    // Not a stored default but derived from the block size: 8 * 5 * 5 = 200, and P2 below is 32 *
    // 5 * 5 = 800.
    EXPECT_EQ(m->getP1(), 200);
    EXPECT_EQ(m->getP2(), 800);
    EXPECT_EQ(m->getDisp12MaxDiff(), 1);
    EXPECT_EQ(m->getUniquenessRatio(), 10);
    EXPECT_EQ(m->getSpeckleWindowSize(), 100);
    EXPECT_EQ(m->getSpeckleRange(), 2);
    EXPECT_EQ(m->getPreFilterCap(), 63);
    EXPECT_EQ(m->getMode(), 2);
    EXPECT_EQ(backend.label(), "SGBM (256x512)");
}

TEST(Sgbm, SmoothnessRule) {
    // A zero asks for the derived value, 8 * bs * bs for P1 and 32 * bs * bs for P2. P2 must then
    // end up above P1 or it is raised to P1 + 1: P1 = 1000 beats the derived 800 and gives 1001,
    // and a P2 of 150 under the derived P1 of 200 gives 201.
    struct Case { int bs, p1, p2, want_p1, want_p2; };
    const Case cases[] = {{5, 0, 0, 200, 800},     {3, 0, 0, 72, 288},       {21, 0, 0, 3528, 14112},
                          {5, 1000, 0, 1000, 1001}, {5, 0, 150, 200, 201},    {5, 300, 300, 300, 301},
                          {7, 0, 0, 392, 1568}};
    for (const auto& c : cases) {
        auto [p1, p2] = zavo::inference::sgbm_smoothness(c.bs, c.p1, c.p2);
        EXPECT_EQ(p1, c.want_p1) << c.bs << " " << c.p1 << " " << c.p2;
        EXPECT_EQ(p2, c.want_p2) << c.bs << " " << c.p1 << " " << c.p2;
    }
}

TEST(Sgbm, ControlWriteRebuildsTheMatcher) {
    SgbmInference backend(CanvasSize{64, 128});
    // control_set() hands back the value that is now stored.
    EXPECT_EQ(backend.control_set("block_size", std::int64_t{7}), ControlValue{std::int64_t{7}});
    auto m = sgbm_of(backend);
    EXPECT_EQ(m->getBlockSize(), 7);
    // The penalties follow the new block size: 8 * 49 = 392 and 32 * 49 = 1568.
    EXPECT_EQ(m->getP1(), 392);
    EXPECT_EQ(m->getP2(), 1568);
    backend.control_set("uniqueness_ratio", std::int64_t{33});
    backend.control_set("pre_filter_cap", std::int64_t{17});
    // The earlier pointer still refers to the matcher from before these two writes.
    m = sgbm_of(backend);
    EXPECT_EQ(m->getUniquenessRatio(), 33);
    EXPECT_EQ(m->getPreFilterCap(), 17);
}

TEST(Sgbm, RefusedControlWriteLeavesValueAndMatcher) {
    SgbmInference backend(CanvasSize{64, 128});
    // The address serves as the matcher's identity: if it is unchanged, neither refused write led
    // to a rebuild.
    const auto before = backend.matcher().get();
    EXPECT_THROW(backend.control_set("no_such_control", std::int64_t{1}), zavo::KeyError);
    EXPECT_THROW(backend.control_set("block_size", std::string("seven")), zavo::ValueError);
    EXPECT_EQ(backend.matcher().get(), before);
    EXPECT_EQ(backend.control_int("block_size"), 5);
}

TEST(StereoBM, NewMatcherGetsEveryDefaultAndSetterValue) {
    StereoBMInference backend(CanvasSize{360, 640});
    auto m = bm_of(backend);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->getNumDisparities(), 96);
    EXPECT_EQ(m->getBlockSize(), 9);
    EXPECT_EQ(m->getMinDisparity(), 0);
    EXPECT_EQ(m->getPreFilterType(), 1);
    EXPECT_EQ(m->getPreFilterSize(), 9);
    EXPECT_EQ(m->getPreFilterCap(), 31);
    EXPECT_EQ(m->getTextureThreshold(), 10);
    EXPECT_EQ(m->getUniquenessRatio(), 15);
    EXPECT_EQ(m->getSpeckleWindowSize(), 100);
    EXPECT_EQ(m->getSpeckleRange(), 2);
    // A negative limit turns OpenCV's left-right consistency check off.
    EXPECT_EQ(m->getDisp12MaxDiff(), -1);
    EXPECT_EQ(backend.label(), "StereoBM (360x640)");

    // StereoBM::create() takes only the disparity count and the block size; the rest goes in
    // through setters. A rebuild has to apply those again, so the untouched values are checked
    // after this write too.
    backend.control_set("pre_filter_type", std::int64_t{0});
    m = bm_of(backend);
    EXPECT_EQ(m->getPreFilterType(), 0);
    EXPECT_EQ(m->getBlockSize(), 9);
    EXPECT_EQ(m->getPreFilterCap(), 31);
}

TEST(ClassicMatchers, RecoverAKnownShift) {
    const int d = 12;
    auto [left, right] = zavo_test::shifted_pair(120, 240, d);
    SgbmInference sgbm(CanvasSize{120, 240});
    StereoBMInference bm(CanvasSize{120, 240});
    // The range must be a multiple of 16 and must contain the shift of 12. Keeping it small leaves
    // more columns with a full search range.
    sgbm.control_set("num_disparities", std::int64_t{32});
    bm.control_set("num_disparities", std::int64_t{32});
    for (zavo::inference::ClassicStereoInferenceBase* backend :
         std::initializer_list<zavo::inference::ClassicStereoInferenceBase*>{&sgbm, &bm}) {
        auto future = backend->submit(left, right);
        ASSERT_TRUE(future->wait(std::chrono::seconds(30)));
        cv::Mat disparity = backend->postprocess(future->result(), whole(120, 240));
        ASSERT_EQ(disparity.type(), CV_32F);
        // Leaves out the borders: columns 48 to 217 lie beyond the first 32, where the search
        // would run off the right image, and the row margin keeps matching windows inside the
        // picture.
        cv::Mat inner = disparity(cv::Rect(48, 10, 170, 100));
        cv::Mat valid = inner > zavo::calibration::DISPARITY_VALID_PX;
        // At least nine tenths of the 17000 pixels must match, so a nearly empty map cannot pass
        // the error check below.
        ASSERT_GT(cv::countNonZero(valid), inner.total() * 9 / 10) << backend->label();
        cv::Mat error = cv::abs(inner - d);
        double worst = 0;
        // The mask limits the maximum to matched pixels; unmatched ones would otherwise dominate
        // the error.
        cv::minMaxLoc(error, nullptr, &worst, nullptr, nullptr, valid);
        EXPECT_LT(worst, 0.5) << backend->label();
    }
}

TEST(ClassicMatchers, UnmatchedPixelsStayAtOrBelowTheValidThresholdWithAPositiveMinDisparity) {
    auto [left, right] = zavo_test::shifted_pair(80, 160, 6);
    SgbmInference backend(CanvasSize{80, 160});
    // With 32 disparities the search covers 20 to 51 px, while the pair is shifted by 6.
    backend.control_set("min_disparity", std::int64_t{20});  // the true shift is out of range
    backend.control_set("num_disparities", std::int64_t{32});
    auto future = backend.submit(left, right);
    future->wait();
    cv::Mat raw = std::any_cast<cv::Mat>(future->result());
    // OpenCV's own marker would be 19 px: every unmatched pixel must read as no match.
    cv::Mat disparity = backend.postprocess(raw, whole(80, 160));
    // Real matches start at 20, so a value between the threshold and 20 can only be an unmatched
    // pixel passed off as a measurement.
    cv::Mat between = (disparity > zavo::calibration::DISPARITY_VALID_PX) & (disparity < 20.0f);
    EXPECT_EQ(cv::countNonZero(between), 0);
    // Without unmatched pixels the check above would prove nothing.
    EXPECT_GT(cv::countNonZero(disparity <= zavo::calibration::DISPARITY_VALID_PX), 0);
}

TEST(ClassicMatchers, FailuresTravelInTheFutureAndTheNextFrameMatches) {
    auto [left, right] = zavo_test::shifted_pair(64, 128, 4);
    StereoBMInference backend(CanvasSize{64, 128});
    backend.control_set("num_disparities", std::int64_t{16});
    // Unlike control_set(), this only stores the value, so the rebuild is called by hand.
    backend.store_control_raw("block_size", std::int64_t{8});  // even: OpenCV refuses it when matching
    backend.rebuild_matcher();
    auto failed = backend.submit(left, right);
    failed->wait();
    // submit() itself does not throw; OpenCV's error comes out of result() as a
    // zavo::RuntimeError.
    EXPECT_THROW(failed->result(), zavo::RuntimeError);
    auto again = backend.submit(left, right);
    again->wait();
    EXPECT_TRUE(again->error() != nullptr);  // same matcher, same failure

    // Pairs that cannot be matched fail at submit.
    auto no_right = backend.submit(left, cv::Mat());
    // Already done without a wait, because the check is made inside submit() and not on the
    // matcher's thread.
    ASSERT_TRUE(no_right->done());
    EXPECT_THROW(no_right->result(), zavo::ValueError);
    // The heights differ, 64 against 32 rows.
    auto grey_pair = backend.submit(cv::Mat(64, 128, CV_8UC1, cv::Scalar(1)), cv::Mat(32, 128, CV_8UC1));
    EXPECT_THROW(grey_pair->result(), zavo::ValueError);
    // The sizes agree here, so the float element type is the sole reason for refusal, reported as
    // a TypeError.
    auto float_pair = backend.submit(cv::Mat(64, 128, CV_32F), cv::Mat(64, 128, CV_32F));
    EXPECT_THROW(float_pair->result(), zavo::TypeError);

    // An odd size rebuilds the matcher, and the same backend works again after all the failures
    // above.
    backend.control_set("block_size", std::int64_t{9});
    auto good = backend.submit(left, right);
    good->wait();
    EXPECT_NO_THROW(good->result());
}

TEST(ClassicMatchers, PostprocessCropsToTheLayoutClippedToTheMap) {
    // Fixed point with 16 steps per pixel, filled so that each disparity names its own place: row
    // 2, column 4 reads 204. The largest entry, 16 * 919 = 14704, still fits a short.
    cv::Mat raw(10, 20, CV_16S);
    for (int y = 0; y < raw.rows; ++y)
        for (int x = 0; x < raw.cols; ++x) raw.at<short>(y, x) = static_cast<short>(16 * (y * 100 + x));
    // The second layout cuts 12 x 6 at column 4, row 2. The third asks for 30 x 30 at column 15,
    // row 5 of a 20 x 10 map, so only 5 x 5 remains.
    struct Case { CanvasLayout layout; cv::Rect want; };
    const Case cases[] = {
        {CanvasLayout{1.0, 20, 10, 0, 0, 20, 10}, cv::Rect(0, 0, 20, 10)},
        {CanvasLayout{0.5, 12, 6, 4, 2, 24, 12}, cv::Rect(4, 2, 12, 6)},
        {CanvasLayout{1.0, 30, 30, 15, 5, 30, 30}, cv::Rect(15, 5, 5, 5)},
    };
    for (const auto& c : cases) {
        cv::Mat out = zavo::inference::fixed_point_to_disparity(raw, c.layout);
        ASSERT_EQ(out.size(), c.want.size());
        // A mere view into the wider map would have gaps between its rows.
        EXPECT_TRUE(out.isContinuous());
        EXPECT_FLOAT_EQ(out.at<float>(0, 0), static_cast<float>(c.want.y * 100 + c.want.x));
        // The far corner catches a wrong size as the near one catches a wrong offset; for the
        // second case it is (2 + 6 - 1) * 100 + 4 + 12 - 1 = 715.
        EXPECT_FLOAT_EQ(out.at<float>(out.rows - 1, out.cols - 1),
                        static_cast<float>((c.want.y + c.want.height - 1) * 100 + c.want.x + c.want.width - 1));
    }
}

TEST(RectifyOnly, RefusesBadSizesAndEveryRun) {
    zavo::inference::RectifyOnlyInference backend(CanvasSize{360, 640});
    EXPECT_EQ(backend.label(), "rectify-only (360x640)");
    EXPECT_EQ(backend.input_size(), (CanvasSize{360, 640}));
    EXPECT_TRUE(backend.controls_to_dict().empty());
    EXPECT_THROW(backend.submit(cv::Mat(), cv::Mat()), zavo::RuntimeError);
    EXPECT_THROW(backend.postprocess({}, CanvasLayout{}), zavo::RuntimeError);
    // A zero side is refused at construction, before there is a backend to use.
    EXPECT_THROW(zavo::inference::RectifyOnlyInference(CanvasSize{360, 0}), zavo::ValueError);
}

namespace {

// A matcher whose rebuild fails for one value of its only control.
class RebuildFailsOnThree : public zavo::inference::ClassicStereoInferenceBase {
public:
    // The build is started here because virtual calls made in the base constructor would not reach
    // the overrides below.
    RebuildFailsOnThree() : ClassicStereoInferenceBase(CanvasSize{8, 8}, "zavo-matcher-test") { seed_controls_and_build_matcher(); }
    const std::vector<zavo::ControlSpec>& control_specs() const override {
        // Static because the caller receives a reference that has to outlive the call.
        static const std::vector<zavo::ControlSpec> specs = {zavo::int_control("x", 1, "X", 0, 10)};
        return specs;
    }
    std::string label() const override { return "test"; }
    void rebuild_matcher() override {
        // Throws before set_matcher(), so the previous matcher is still in place.
        if (control_int("x") == 3) throw zavo::RuntimeError("cannot build with x = 3");
        // The formula gives an odd block size for every x, as StereoBM requires: x = 2 gives 9.
        set_matcher(cv::StereoBM::create(16, 5 + 2 * static_cast<int>(control_int("x"))));
    }
};

}  // namespace

TEST(ClassicMatchers, ControlWriteWhoseRebuildFailsRestoresTheValue) {
    RebuildFailsOnThree backend;
    backend.control_set("x", std::int64_t{2});
    const auto matcher = backend.matcher().get();
    EXPECT_THROW(backend.control_set("x", std::int64_t{3}), zavo::RuntimeError);
    // Back to the last accepted value, 2, and not to the default of 1.
    EXPECT_EQ(backend.control_int("x"), 2);
    EXPECT_EQ(backend.matcher().get(), matcher);
}
