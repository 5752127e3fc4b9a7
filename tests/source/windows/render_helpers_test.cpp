// Rectangle conversions, alignment of subsampled pictures, the pixel kernels, the FourCC
// lists and the shader monitor.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "source/windows/render_helpers.h"
#include "source/windows/shader_monitor.h"

namespace Corvane {
namespace render_helpers_test {

TEST(render_rects, mirrored_rectangles_convert_both_ways) {
    struct Case {
        CorvaneRect xywh;
        CorvaneEdges edges;
    };
    // A negative extent runs back from the origin pixel and includes it, so the first edge lies
    // one past the origin. x 10 with width -5 covers pixels 10 down to 6 and gives edges 11 and 6,
    // while y 20 with height 7 gives 20 and 27.
    const Case cases[] = {
        {{10, 20, -5, 7}, {11, 20, 6, 27}},
        {{10, 20, 5, -7}, {10, 21, 15, 14}},
        {{0, 0, 3, 4}, {0, 0, 3, 4}},
        {{-4, -4, -1, -1}, {-3, -3, -4, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.xywh.x << "," << c.xywh.y << "," << c.xywh.width << "," << c.xywh.height);
        EXPECT_EQ(XywhToRect(c.xywh), c.edges);
        CorvaneRect back;
        // The sign must survive the way back: 6 - 11 gives width -5, and that in turn moves x from
        // 11 back to 10.
        RectToXywh(c.edges, &back.x, &back.y, &back.width, &back.height);
        EXPECT_EQ(back, c.xywh);
    }
    CorvaneRect r{2, 3, 4, 5};
    MirrorRect(&r, true, true);
    // The rectangle covers columns 2 to 5 and rows 3 to 7. Mirrored, it starts at the far pixel, 2
    // + 4 - 1 = 5 and 3 + 5 - 1 = 7, and runs back with negated extents.
    EXPECT_EQ(r, (CorvaneRect{5, 7, -4, -5}));
}

// Runs through all 16 combinations of four rotations and two mirrors. The entries are only 0, 1 or
// -1, so the product can be compared exactly with the identity.
TEST(render_rects, inverse_transform_undoes_every_rotation_and_mirror) {
    for (uint32_t rotation = 0; rotation < 4; ++rotation) {
        for (int h = 0; h < 2; ++h) {
            for (int v = 0; v < 2; ++v) {
                SCOPED_TRACE(testing::Message() << "rotation " << rotation << " h " << h << " v " << v);
                os::gdi::xform forward, inverse;
                MakeRotateMirrorXform(rotation, h, v, &forward);
                MakeRotateMirrorXformInverse(rotation, h, v, &inverse);
                const os::gdi::xform product = CombineTransform(forward, inverse);
                EXPECT_EQ(product.m11, 1);
                EXPECT_EQ(product.m12, 0);
                EXPECT_EQ(product.m21, 0);
                EXPECT_EQ(product.m22, 1);
            }
        }
    }
    // A quarter turn clockwise takes the x axis down the screen.
    os::gdi::xform t;
    MakeRotateMirrorXform(1, false, false, &t);
    // The offset of 1 keeps the unit square in place: (0, 0) goes to (1, 0) and (0, 1) goes to (0,
    // 0), so the top left corner lands at the top right.
    EXPECT_EQ(t, (os::gdi::xform{0, 1, -1, 0, 1, 0}));
    MakeRotateMirrorXform(0, true, true, &t);
    // Mirroring both ways is a half turn: (0, 0) goes to (1, 1) and back, which needs an offset of
    // 1 on each axis.
    EXPECT_EQ(t, (os::gdi::xform{-1, 0, 0, -1, 1, 1}));
}

TEST(render_alignment, odd_origins_and_sizes_grow_to_even) {
    CorvaneRect texture;
    CorvaneSize size;
    // The odd origin leaves one extra column and row in front, so the picture sits at (1, 1). 1 +
    // 101 = 102 is already even, and 1 + 50 = 51 grows to 52. RGB32 shares no chroma between
    // pixels and keeps its exact size.
    CalcTextureRect(RenderPixelFormat_I420, {3, 5, 101, 50}, &texture, &size);
    EXPECT_EQ(texture, (CorvaneRect{1, 1, 101, 50}));
    EXPECT_EQ(size, (CorvaneSize{102, 52}));
    CalcTextureRect(RenderPixelFormat_RGB32, {3, 5, 101, 50}, &texture, &size);
    EXPECT_EQ(texture, (CorvaneRect{0, 0, 101, 50}));
    EXPECT_EQ(size, (CorvaneSize{101, 50}));

    CorvaneRect source{3, 5, 101, 50};
    // Must run again first: AlignOddOrigin changes the rectangle and size in place, and the RGB32
    // call above has overwritten the I420 values.
    CalcTextureRect(RenderPixelFormat_I420, source, &texture, &size);
    // The source steps back from (3, 5) to (2, 4), the place in the texture moves from (1, 1) to
    // (0, 0), and the size grows by two each way, from 102 × 52 to 104 × 54.
    AlignOddOrigin(RenderPixelFormat_I420, RenderPixelFormat_RGB32, &source, &texture, &size);
    EXPECT_EQ(source, (CorvaneRect{2, 4, 101, 50}));
    EXPECT_EQ(texture, (CorvaneRect{0, 0, 101, 50}));
    EXPECT_EQ(size, (CorvaneSize{104, 54}));

    struct Case {
        uint32_t format;
        CorvaneRect source;
        CorvanePoint origin;
        CorvaneSize size;
        CorvanePoint shifts;
    };
    // The shifts say how far the wanted origin lies inside the aligned one. I420 from 3 with
    // length 5 ends at 8, so it becomes 2 with length 6 and shift 1. NV12 aligns both axes as
    // well, YUY2 only the horizontal one, and I444 and BGRX32 neither.
    const Case cases[] = {
        {DrawPixelFormat_I420, {3, 3, 5, 5}, {2, 2}, {6, 6}, {1, 1}},
        {DrawPixelFormat_NV12, {2, 1, 4, 4}, {2, 0}, {4, 6}, {0, 1}},
        {DrawPixelFormat_YUY2, {3, 3, 5, 5}, {2, 3}, {6, 5}, {1, 0}},
        {DrawPixelFormat_I444, {3, 3, 5, 5}, {3, 3}, {5, 5}, {0, 0}},
        {DrawPixelFormat_BGRX32, {3, 3, 5, 5}, {3, 3}, {5, 5}, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        CorvanePoint origin, shifts;
        CorvaneSize aligned;
        AlignPictureRect(c.format, c.source, &origin, &aligned, &shifts);
        EXPECT_EQ(origin, c.origin);
        EXPECT_EQ(aligned, c.size);
        EXPECT_EQ(shifts, c.shifts);
    }
}

TEST(render_kernels, pack_and_expand_pixels) {
    const uint8_t bgr[3] = {0xFF, 0x00, 0x80};
    const uint8_t bgrx[4] = {0xFF, 0x00, 0x80, 0x12};
    struct Case {
        const char* name;
        void (*kernel)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, bool*);
        const uint8_t* src;
        uint16_t expect;
    };
    // Blue 0xFF becomes 31, green 0 and red 0x80 becomes 16. In 555 that is 16 << 10 plus 31 with
    // the top bit set, 0xC01F; in 565 it is 16 << 11 plus 31, 0x801F. The fourth byte of the
    // 32-bit source must not matter.
    const Case cases[] = {
        {"24 to 555", ConvertRgb24ToRgb555, bgr, 0xC01F},
        {"32 to 555", ConvertRgb32ToRgb555, bgrx, 0xC01F},
        {"24 to 565", ConvertRgb24ToRgb565, bgr, 0x801F},
        {"32 to 565", ConvertRgb32ToRgb565, bgrx, 0x801F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[2] = {};
        // Starts as true, so the check below also shows that the kernel clears the flag on
        // success.
        bool fault = true;
        c.kernel(c.src, 4, out, 2, 1, 1, &fault);
        EXPECT_FALSE(fault);
        EXPECT_EQ(uint16_t(out[0] | out[1] << 8), c.expect);
    }

    // 0xA0 is 1010 0000 and bits are read from the top, so the three pixels are set, clear, set.
    // The words start at 7 to show that clear pixels are written as 0 and not skipped.
    const uint8_t mask = 0xA0;
    uint32_t words[3] = {7, 7, 7};
    bool fault = true;
    ExpandMonoMask32(&mask, 1, reinterpret_cast<uint8_t*>(words), 12, 3, 1, &fault);
    EXPECT_FALSE(fault);
    EXPECT_EQ(words[0], 0xFFFFFFFFu);
    EXPECT_EQ(words[1], 0u);
    EXPECT_EQ(words[2], 0xFFFFFFFFu);

    // Two rows of BGR read bottom-up through a negative stride.
    const uint8_t rows[2][6] = {{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}};
    uint8_t out[2][8] = {};
    // Starts at the last row and steps back six bytes, so the row beginning with 7 comes out
    // first. The added fourth byte is 255.
    ConvertRgb24ToRgb32(rows[1], -6, out[0], 8, 2, 2, &fault);
    EXPECT_FALSE(fault);
    const uint8_t expect[2][8] = {{7, 8, 9, 255, 10, 11, 12, 255}, {1, 2, 3, 255, 4, 5, 6, 255}};
    EXPECT_EQ(std::memcmp(out, expect, sizeof out), 0);

    const uint8_t yuy2[8] = {'Y', 'U', 'y', 'V', 'a', 'b', 'c', 'd'};
    uint8_t uyvy[8] = {};
    // Each pair of bytes changes places, which turns the order Y U Y V into U Y V Y.
    SwapPacked422(yuy2, 8, uyvy, 8, 4, 1, &fault);
    EXPECT_EQ(std::memcmp(uyvy, "UYVybadc", 8), 0);
}

TEST(render_kernels, refuse_work_they_cannot_do_without_writing) {
    uint8_t dst[16];
    // The source is all zeros, so a stray write would replace this pattern and show up in the loop
    // below.
    std::memset(dst, 0x5A, sizeof dst);
    const uint8_t src[16] = {};
    bool fault = false;
    CopyPixelRows32(nullptr, 8, dst, 8, 2, 2, &fault);
    EXPECT_TRUE(fault);
    CopyPixelRows32(src, 4, dst, 8, 2, 2, &fault);  // a source row shorter than two pixels
    EXPECT_TRUE(fault);
    CopyPixelRows32(src, 8, dst, 8, -1, 2, &fault);
    EXPECT_TRUE(fault);
    for (uint8_t b : dst) EXPECT_EQ(b, 0x5A);
    // The flag is still true from the refused calls, so this also shows that an empty copy clears
    // it.
    CopyPixelRows32(src, 8, dst, 8, 0, 2, &fault);  // nothing to do is no fault
    EXPECT_FALSE(fault);
}

TEST(render_kernels, planar_copies_follow_their_plane_shapes) {
    // 4 × 2 planes: Y 0..7, U 100.., V 200..; I444 chroma full size.
    uint8_t y[8], u[8], v[8];
    for (int i = 0; i < 8; ++i) y[i] = uint8_t(i), u[i] = uint8_t(100 + i), v[i] = uint8_t(200 + i);
    const PlanarPicture i420{{y, u, v}, {4, 2, 2}};
    uint8_t oy[8] = {}, ou[8] = {}, ov[8] = {};
    const PlanarTarget target{{oy, ou, ov}, {4, 2, 2}};
    bool fault = true;

    // One row of luma has 1 / 2 = 0 chroma rows, so both chroma targets must stay zero.
    CopyI420Planes(i420, target, 4, 1, &fault);  // one row: luma only
    EXPECT_FALSE(fault);
    EXPECT_EQ(std::memcmp(oy, y, 4), 0);
    EXPECT_EQ(ou[0] | ov[0], 0);

    // Two luma rows bring one chroma row of 4 / 2 = 2 samples for each plane.
    CopyI420Planes(i420, target, 4, 2, &fault);
    EXPECT_EQ(std::memcmp(ou, u, 2), 0);
    EXPECT_EQ(std::memcmp(ov, v, 2), 0);

    uint8_t uv[4] = {};
    // The chroma row is four bytes wide, as each of its two positions holds a U and a V. The third
    // plane is unused and stays null.
    InterleaveI420ToNv12(i420, PlanarTarget{{oy, uv, nullptr}, {4, 4, 0}}, 4, 2, &fault);
    EXPECT_FALSE(fault);
    const uint8_t pairs[4] = {100, 200, 101, 201};
    EXPECT_EQ(std::memcmp(uv, pairs, 4), 0);

    const PlanarPicture i444{{y, u, v}, {4, 4, 4}};
    // Cleared because the I420 copy above left 100 and 101 here.
    std::memset(ou, 0, sizeof ou);
    SubsampleI444ToI420(i444, target, 4, 2, &fault);
    EXPECT_FALSE(fault);
    EXPECT_EQ(ou[0], 100);
    // The kernel takes every second sample and does not average: 102 is u[2], while the mean of
    // the first 2 × 2 block would be 102.5 for the sample before it.
    EXPECT_EQ(ou[1], 102);

    CopyI444Planes(i444, PlanarTarget{{oy, ou, ov}, {4, 4, 4}}, 4, 2, &fault);
    // All eight bytes count here, since I444 chroma has the full size of the luma.
    EXPECT_EQ(std::memcmp(ov, v, 8), 0);

    // Eight luma bytes and then one row of four interleaved chroma bytes, 58 to 61, which is why
    // the second plane starts at nv + 8.
    uint8_t nv[12];
    for (int i = 0; i < 12; ++i) nv[i] = uint8_t(50 + i);
    uint8_t ny[8] = {}, nuv[4] = {};
    CopyNv12Planes(PlanarPicture{{nv, nv + 8, nullptr}, {4, 4, 0}}, PlanarTarget{{ny, nuv, nullptr}, {4, 4, 0}}, 4, 2,
                   &fault);
    EXPECT_FALSE(fault);
    EXPECT_EQ(std::memcmp(nuv, nv + 8, 4), 0);
}

// The first character goes into the lowest byte, so "I420" gives 0x30323449. The step through
// uint8_t keeps a character above 0x7F from spreading its sign into the higher bytes. The text
// must have at least four characters.
FourCC fourcc(const char* s) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

TEST(render_fourcc, candidate_lists_by_source) {
    struct Case {
        const char* source;
        uint32_t count;
        const char* first;
        const char* last;
    };
    // YV12 shares the list ends and count of I420, I444 has one candidate fewer between the same
    // ends, and NV12 offers only itself.
    const Case cases[] = {
        {"I420", 8, "I420", "IMC4"}, {"YV12", 8, "I420", "IMC4"}, {"NV12", 1, "NV12", "NV12"},
        {"YUY2", 8, "YUY2", "HDYC"}, {"UYVY", 8, "UYVY", "YUYV"}, {"I444", 7, "I420", "IMC4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        FourCC out[kMaxFourccCandidates] = {};
        // An assertion that stops the test, because the count is used as an index below and a 0
        // would wrap around.
        ASSERT_EQ(GetFourccCandidates(fourcc(c.source), out), c.count);
        EXPECT_EQ(out[0], fourcc(c.first));
        EXPECT_EQ(out[c.count - 1], fourcc(c.last));
    }
    FourCC untouched[kMaxFourccCandidates] = {42};
    // A format with no candidates returns 0 and leaves the array alone, which the 42 in the first
    // slot shows. A null array also gives 0.
    EXPECT_EQ(GetFourccCandidates(MakeFourCC("RGB4"), untouched), 0u);
    EXPECT_EQ(untouched[0], 42u);
    EXPECT_EQ(GetFourccCandidates(MakeFourCC("I420"), nullptr), 0u);
    FourCC all[kMaxFourccCandidates] = {};
    EXPECT_EQ(GetAllFourccCandidates(all), 9u);
    EXPECT_EQ(all[4], MakeFourCC("NV12"));
}

// ---- shader monitor ------------------------------------------------------------------------

struct FakeCounter {
    int64_t ticks = 0;  // milliseconds at a frequency of 1000
    // The tick lambda points at this object, so it must outlive the monitor; the tests declare the
    // clock first. The frequency is captured by value.
    CShaderMonitor::Counter counter(int64_t frequency = 1000) {
        return {[this] { return ticks; }, [frequency] { return frequency; }};
    }
};

// One frame that ran the costly shader for `ms`.
int32_t monitored_draw(CShaderMonitor& m, FakeCounter& c, int64_t ms, int usedIndex = 1) {
    // The clock moves between BeginDraw and EndDraw, so the monitor measures exactly ms. The
    // result is the monitor's current count of slow draws.
    m.BeginDraw();
    m.SetUsedIndex(usedIndex);
    c.ticks += ms;
    return m.EndDraw();
}

TEST(shader_monitor, trips_at_the_thirtieth_slow_draw_for_good) {
    FakeCounter clock;
    CShaderMonitor m(clock.counter());
    // Each 40 ms draw adds one, so 29 draws return 1 to 29 without tripping.
    for (int i = 1; i < 30; ++i) ASSERT_EQ(monitored_draw(m, clock, 40), i);
    EXPECT_FALSE(m.Tripped());
    EXPECT_TRUE(m.ShaderAllowed());
    EXPECT_EQ(monitored_draw(m, clock, 40), 30);
    EXPECT_TRUE(m.Tripped());
    EXPECT_FALSE(m.ShaderAllowed());
    // Fast frames after that change nothing.
    for (int i = 0; i < 500; ++i) monitored_draw(m, clock, 1);
    EXPECT_TRUE(m.Tripped());
    // Draws after the trip are not counted. The 500 fast ones are more than the 400 that would
    // reset the count before a trip, so the trip is final.
    EXPECT_EQ(m.TotalDraws(), 30);
}

TEST(shader_monitor, four_hundred_fast_draws_reset_the_slow_count) {
    FakeCounter clock;
    CShaderMonitor m(clock.counter());
    // One short of the 30 that trip the monitor.
    for (int i = 0; i < 29; ++i) monitored_draw(m, clock, 40);
    // The count holds at 29 through 399 fast draws and drops to 0 at the next one.
    for (int i = 1; i < 400; ++i) ASSERT_EQ(monitored_draw(m, clock, 1), 29) << i;
    EXPECT_EQ(monitored_draw(m, clock, 1), 0);
    // The smoothed duration climbs back above 25 ms after a few slow frames; 30 of those
    // are needed again.
    int draws = 0;
    while (!m.Tripped() && draws < 100) monitored_draw(m, clock, 40), ++draws;
    // The loop above stops at 100 draws, so a monitor that never trips fails here instead of
    // hanging the test.
    EXPECT_TRUE(m.Tripped());
    // More than 30, because the first slow draws after the fast run still have a smoothed duration
    // under the limit and add nothing.
    EXPECT_GT(draws, 30);
}

TEST(shader_monitor, frames_without_the_costly_shader_count_nothing) {
    FakeCounter clock;
    CShaderMonitor m(clock.counter());
    // Only the addresses matter: they serve as two distinct shader identities.
    const int shaders[2] = {};
    m.SetShader(&shaders[0], 0);
    m.SetShader(&shaders[1], 1);
    // 0 is a registered shader that is not the costly one and -1 means none. At 100 ms both would
    // be slow, yet neither the counts nor the smoothed time may move.
    for (int used : {0, -1}) {
        SCOPED_TRACE(used);
        EXPECT_EQ(monitored_draw(m, clock, 100, used), 0);
        EXPECT_EQ(m.TotalDraws(), 0);
        EXPECT_EQ(m.Smoothed(), 0);
    }
    m.BeginDraw();
    // Selecting by address finds index 1, so this slow draw is counted just as with
    // SetUsedIndex(1).
    m.SelectShader(&shaders[1]);
    clock.ticks += 100;
    EXPECT_EQ(m.EndDraw(), 1);
    m.BeginDraw();
    m.SelectShader(&clock);  // not registered: −1
    clock.ticks += 100;
    // The count stays at 1: a draw with an unknown shader neither adds to it nor resets it.
    EXPECT_EQ(m.EndDraw(), 1);
    EXPECT_EQ(m.TotalDraws(), 1);
}

TEST(shader_monitor, a_zero_frequency_counts_as_one) {
    FakeCounter clock;
    clock.ticks = 5;
    CShaderMonitor m(clock.counter(0));
    // With the frequency taken as one tick a second, 5 ticks are 5 seconds or 5000 ms, and there
    // is no division by zero.
    EXPECT_EQ(m.NowMs(), 5000.0);
}

}  // namespace
}  // namespace Corvane
