// The backdrop-learning helper on a recording library, which shows what reaches the
// library, and the image helper that fits a node's replacement picture.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "codec/vpp/krv_vpp.h"
#include "codec/vpp/krv_vpp_side.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"
#include "source/image_kernels.h"
#include "source/memory_buffer.h"
#include "source/video_background_helpers.h"
#include "tests/source/background_frames.h"
#include "tests/source/recording_vpp.h"
#include "tests/source/test_nodes.h"

namespace Corvane {
namespace video_background_helpers_test {

using miravon::test::frame_shape;
using miravon::test::make_object;
using miravon::test::make_picture;
using miravon::test::plain_allocator;
using miravon::test::recorded;
using miravon::test::test_node;
using miravon::test::vpp_log;

// These two ids pick out which library call a test listens for: the first is used with
// LearnBackdropAtPoint, the second with LearnBackdropEx.
constexpr uint32_t kLearnAtPoint = ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, 2);
constexpr uint32_t kLearn = ns_vpp::krv_vpp_packed_id(ns_vpp::krv_vpp_method::background_extract, 3);

// --- the backdrop-learning helper -----------------------------------------------------------

using recorded_helper = recorded<CVideoBackgroundExtractHelper>;

// The query record a learning step handed the library, read while the step runs.
struct seen_query {
    // Stays false until the watched step runs, so a test can tell a record full of zeros from a
    // call that never reached the library.
    bool seen = false;
    ns_vpp::krvVppBackgroundQuery query{};
    uint32_t width = 0, height = 0;
};
// Installs a hook that copies the query out of each set step with the given id. The lambda
// captures the seen pointer by value, so the record must outlive every call made while the hook is
// in place. If the step runs more than once, the last one wins.
void watch(vpp_log* log, uint32_t id, seen_query* seen) {
    log->hook = [=](const vpp_log::step& s) -> std::optional<ns_util::krv_result> {
        // An empty optional means the hook supplies no result of its own. It is returned for the
        // watched step too, so watching does not replace the outcome.
        if (s.kind != vpp_log::op::set || s.id != id) return std::nullopt;
        const auto* picture = static_cast<const ns_util::krvPicture*>(s.value);
        seen->seen = true;
        // Copying the bytes lets the test read the query after the helper has returned, without
        // depending on how long the picture or its side info lives.
        std::memcpy(&seen->query, picture->side_info, sizeof seen->query);
        seen->width = static_cast<uint32_t>(picture->width);
        seen->height = static_cast<uint32_t>(picture->height);
        return std::nullopt;
    };
}

TEST(backdrop_helper, learns_at_the_point_of_the_prepared_picture) {
    vpp_log log;
    const auto helper = make_object<recorded_helper>(&log);
    seen_query seen;
    watch(&log, kLearnAtPoint, &seen);
    const auto frame = make_picture({.width = 128, .height = 96, .rect = {10, 20, 100, 50}});
    BackdropColour colour;
    ASSERT_EQ(helper->LearnBackdropAtPoint(frame.get(), 1.0f, 0.0f, &colour), CORVANE_OK);
    ASSERT_TRUE(seen.seen);
    // The point is relative to the visible rectangle: 1.0 times its width of 100 gives 100, and
    // the rectangle's own offset of 10 is not added. It also shows that 1.0 itself is accepted as
    // the upper bound.
    EXPECT_EQ(seen.query.input[0], 100);
    EXPECT_EQ(seen.query.input[1], 0);
    EXPECT_EQ(seen.width, 112u) << "the rectangle's size rounded up to 16";
    EXPECT_EQ(seen.height, 64u);
    EXPECT_EQ(colour.alpha, 255);

    // One value below the range, one above it, and NAN, which needs its own case because every
    // ordered comparison with it is false: a test such as x < 0 || x > 1 would let it through.
    const struct {
        float x, y;
    } outside[] = {{-0.1f, 0.5f}, {0.5f, 1.01f}, {NAN, 0.0f}};
    for (const auto& p : outside) {
        BackdropColour untouched;
        // A recognisable pattern in every field, so that any write to the output on the refusal
        // path shows up.
        untouched = {0xABABABABu, 0xAB, 0xAB, 0xAB, 0xAB};
        const size_t steps = log.steps.size();
        EXPECT_EQ(helper->LearnBackdropAtPoint(frame.get(), p.x, p.y, &untouched), CORVANE_E_INVALIDARG);
        EXPECT_EQ(untouched.control, 0xABABABABu);
        EXPECT_EQ(untouched.alpha, 0xAB);
        EXPECT_EQ(log.steps.size(), steps) << "refused before anything reaches the library";
    }
}

TEST(backdrop_helper, prepares_turned_frames_and_refuses_unreadable_ones) {
    vpp_log log;
    const auto helper = make_object<recorded_helper>(&log);
    PlanarRgbPicture p;
    // The 100 x 50 rectangle becomes 50 x 100 after the quarter turn, and its sides round up to 64
    // and 112. The turn moves the padding as well: the 64 - 50 = 14 spare columns end up on the
    // left, hence x = 14, while the 112 - 100 = 12 spare rows stay below, hence y = 0.
    const auto turned = make_picture({.width = 128, .height = 96, .rect = {0, 0, 100, 50}, .rotation = 90});
    ASSERT_TRUE(helper->PreparePlanarRgb(turned.get(), &p));
    EXPECT_EQ(p.width, 64u);
    EXPECT_EQ(p.height, 112u);
    EXPECT_EQ(p.rect.x, 14);
    EXPECT_EQ(p.rect.y, 0);
    EXPECT_EQ(p.rect.width, 50);
    EXPECT_EQ(p.rect.height, 100);

    // Each entry breaks one thing: two pixel formats, a rotation that is no quarter turn, and a
    // buffer too short for its stated size. The last has 640 * 360 * 3 / 2 = 345,600 bytes, while
    // 1280 x 720 at the same rate needs 1,382,400.
    const frame_shape unreadable[] = {
        {.format = VideoPixelFormat_RGBA32},
        {.format = VideoPixelFormat_I420A, .bytes = 64 * 48 * 5 / 2},
        {.rotation = 45},
        {.width = 1280, .height = 720, .bytes = 640 * 360 * 3 / 2},
    };
    for (const auto& s : unreadable) {
        SCOPED_TRACE(testing::Message() << "format " << s.format << " rotation " << s.rotation);
        const auto frame = make_picture(s);
        BackdropColour colour;
        uint8_t flag = 0;
        EXPECT_EQ(helper->LearnBackdrop(frame.get(), &colour), CORVANE_E_FAIL);
        EXPECT_EQ(helper->LearnBackdropStrict(frame.get(), &colour), CORVANE_E_FAIL);
        EXPECT_EQ(helper->LearnBackdropAtPoint(frame.get(), 0.5f, 0.5f, &colour), CORVANE_E_FAIL);
        EXPECT_EQ(helper->LearnBackdropEx(frame.get(), &flag, &colour), CORVANE_E_FAIL);
    }
    BackdropColour colour;
    // A missing frame is reported as a bad argument, unlike a frame that exists but cannot be
    // read, which gives CORVANE_E_FAIL above.
    EXPECT_EQ(helper->LearnBackdrop(nullptr, &colour), CORVANE_E_INVALIDARG);
}

TEST(backdrop_helper, the_extended_learning_presets_bit_26_and_reports_bit_27) {
    vpp_log log;
    const auto helper = make_object<recorded_helper>(&log);
    seen_query seen;
    // The hook keeps the address of seen, so the record can be cleared in place further down and
    // the same watch goes on filling it.
    watch(&log, kLearn, &seen);
    const auto frame = make_picture({});
    BackdropColour colour;
    colour.alpha = 7;
    // A starting value that is neither 0 nor 1, so the 0 expected below proves the helper wrote
    // the flag.
    uint8_t flag = 9;
    ASSERT_EQ(helper->LearnBackdropEx(frame.get(), &flag, &colour), CORVANE_OK);
    ASSERT_TRUE(seen.seen);
    // 0x04000000 is 1 << 26, with bit 27 clear. Nothing here sets bit 27 in the record, so the
    // flag comes back as 0.
    EXPECT_EQ(static_cast<uint32_t>(seen.query.value), 0x04000000u);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(colour.alpha, 7) << "the alpha byte is left alone";

    // The plain learning starts from 0 and presets alpha.
    seen = {};
    ASSERT_EQ(helper->LearnBackdrop(frame.get(), &colour), CORVANE_OK);
    EXPECT_EQ(seen.query.value, 0);
    EXPECT_EQ(colour.alpha, 255);
}

// --- the image helper -----------------------------------------------------------------------

TEST(background_image_helper, scales_a_small_picture_once_a_target_size) {
    CVideoBackgroundImageHelper helper("test::m_biHelper");
    // A bogus non-null pointer, never dereferenced: it shows that FitImage clears the output
    // itself when it succeeds with nothing to deliver.
    IContainer* out = reinterpret_cast<IContainer*>(1);
    const auto target = make_picture({.width = 64, .height = 48});
    EXPECT_TRUE(helper.FitImage(target.get(), &out));
    EXPECT_EQ(out, nullptr) << "no picture yet";

    auto one = make_picture({.format = VideoPixelFormat_BGRA32, .width = 1, .height = 1, .fill = 0});
    uint8_t* px = GetVideoFrameData(one.get());
    // With a single source pixel, scaling has nothing to blend, so every output pixel must repeat
    // these four bytes exactly.
    px[0] = 10, px[1] = 20, px[2] = 30, px[3] = 40;
    helper.SetImageFrame(one.get());
    ASSERT_TRUE(helper.FitImage(target.get(), &out));
    ASSERT_NE(out, nullptr);
    // Holds the fitted picture, and with it the bytes behind data, while out is reused for the
    // later calls.
    const CTvnPtr<IContainer> fitted(out);
    EXPECT_EQ(GetVideoFrameFormat(out), static_cast<uint32_t>(VideoPixelFormat_BGRA32));
    EXPECT_EQ(GetVideoFrameSize(out).width, 64u);
    EXPECT_EQ(GetVideoFrameSize(out).height, 48u);
    const uint8_t* data = GetVideoFrameData(out);
    // Checked with a fatal assertion because the loop reads 64 * 48 * 4 = 12,288 bytes, four per
    // pixel with no gap between rows.
    ASSERT_GE(GetVideoFrameDataSize(out), 64u * 48 * 4);
    for (uint32_t i = 0; i < 64 * 48; ++i) {
        ASSERT_EQ(data[i * 4 + 0], 10) << i;
        ASSERT_EQ(data[i * 4 + 3], 40) << i;
    }
    EXPECT_TRUE(helper.FitImage(target.get(), &out));
    EXPECT_EQ(out, nullptr) << "the same target size yields nothing";
    const auto other = make_picture({.width = 32, .height = 32});
    ASSERT_TRUE(helper.FitImage(other.get(), &out));
    ASSERT_NE(out, nullptr) << "a new target size is fitted again";
    EXPECT_EQ(GetVideoFrameSize(out).width, 32u);
    out->Release();
}

TEST(background_image_helper, hands_a_large_picture_out_once) {
    CVideoBackgroundImageHelper helper("test::m_biHelper");
    const auto picture = make_picture({.width = 640, .height = 480});
    helper.SetImageFrame(picture.get());
    const auto target = make_picture({});
    IContainer* out = nullptr;
    ASSERT_TRUE(helper.FitImage(target.get(), &out));
    // The very same object comes back, not a scaled copy, even though the target has a different
    // shape.
    EXPECT_EQ(out, picture.get());
    // The caller owns a reference to what FitImage returns and must release it. The check is
    // needed because the expectation above does not stop the test on failure.
    if (out != nullptr) out->Release();
    ASSERT_TRUE(helper.FitImage(target.get(), &out));
    EXPECT_EQ(out, nullptr);
    // Unlike the small picture, which is kept and fitted again for a new target size, a large one
    // is gone from the helper once it has been handed out.
    EXPECT_FALSE(helper.HasPicture());
}

TEST(background_image_helper, a_24_bit_bitmap_becomes_opaque_bgra) {
    auto bitmap = os::gdi::bitmap::create_dib_section(5, 3, 24);
    ASSERT_NE(bitmap, nullptr);
    // Pixels are addressed through row(y) because 24-bit DIB rows are padded to four bytes: 5 * 3
    // = 15 bytes of pixels occupy 16. Each pixel gets its own middle byte, from 0 up to 10 * 2 + 4
    // = 24.
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 5; ++x) bitmap->row(y)[x * 3 + 1] = static_cast<uint8_t>(10 * y + x);
    CVideoBackgroundImageHelper helper("test::m_biHelper");
    ASSERT_TRUE(helper.SetImage(bitmap.get()));
    const auto target = make_picture({.width = 640, .height = 480});
    IContainer* out = nullptr;
    ASSERT_TRUE(helper.FitImage(target.get(), &out));
    ASSERT_NE(out, nullptr);
    const CTvnPtr<IContainer> fitted(out);
    // A 5 x 3 picture is small: it comes back scaled, still BGRA32 and opaque.
    EXPECT_EQ(GetVideoFrameFormat(out), static_cast<uint32_t>(VideoPixelFormat_BGRA32));
    // The loop bound comes from the returned picture, so the test checks opacity without fixing
    // the scaled size. The source has no alpha channel, so the 255 must be filled in during
    // conversion.
    const TvnSize size = GetVideoFrameSize(out);
    const uint8_t* data = GetVideoFrameData(out);
    for (uint32_t i = 0; i < size.width * size.height; ++i) ASSERT_EQ(data[i * 4 + 3], 255) << i;
    EXPECT_FALSE(helper.SetImage(nullptr));
}

}  // namespace
}  // namespace Corvane
