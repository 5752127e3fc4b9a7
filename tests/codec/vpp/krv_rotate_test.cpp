// Rotation and the nearest-neighbour quarter reduction: where samples land, the codes, the
// planes each format turns, libyuv's rotation as an independent reference, and every SIMD
// member against the plain one.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/vpp/krv_nearest.h"
#include "codec/vpp/krv_rotate.h"
#include "codec/vpp/krv_two_stage.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_rotate_test {

using ns_util::krv_result;
using ns_util::krvPicture;
using namespace ns_vpp;
using namespace ns_util;

// 16-byte aligned planes with guard bytes around: (rows × stride) in a larger block.
struct aligned_plane {
    aligned_plane(int32_t bytes, int32_t rows, int32_t stride) : stride(stride), bytes(bytes), rows(rows) {
        // One stride of guard bytes lies before the rows and at least one after them. The extra 64
        // bytes absorb the up to 15 that aligning p may skip.
        block.assign(size_t(stride) * (rows + 2) + 64, kGuard);
        uint8_t* raw = block.data() + stride;
        // Rounds up to the next multiple of 16. Tests that compare whole blocks rely on p having
        // the same offset in both.
        p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15));
    }
    // Unchecked, so that a test can read the guard bytes past a row's end on purpose. The 64-bit
    // product keeps the row offset from overflowing.
    uint8_t& at(int x, int y) { return p[int64_t(y) * stride + x]; }
    // Fills only the row's own bytes; the rest of the stride keeps kGuard.
    void Random(uint32_t seed) {
        std::mt19937 rng(seed);
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < bytes; ++x)
                at(x, y) = uint8_t(rng());
    }
    std::vector<uint8_t> block;
    // Points into block, so a copied aligned_plane would still refer to the original's bytes. Pass
    // it by reference.
    uint8_t* p;
    int32_t stride, bytes, rows;
};

// The region is the whole picture, at offset 0 through the value initialisation. Both chroma
// strides are taken from u, so v must be built with the same stride.
krvPicture Record(int32_t format, int32_t w, int32_t h, aligned_plane& y, aligned_plane& u,
                  aligned_plane& v) {
    krvPicture r{};
    r.format = format;
    r.width = r.region_width = w;
    r.height = r.region_height = h;
    r.plane[0] = y.p, r.plane[1] = u.p, r.plane[2] = v.p;
    r.stride[0] = y.stride, r.stride[1] = r.stride[2] = u.stride;
    return r;
}

// The mode goes in through SetParam, whose result is not looked at here. Unsupported modes
// therefore show up in Process.
std::unique_ptr<krvCRotate> Rotator(int32_t mode, uint32_t flags = g_krvCpuFlags) {
    std::unique_ptr<krvCRotate> r(krvCRotate::Create(flags));
    r->SetParam(0, &mode);
    return r;
}

TEST(rotate, samples_land_where_the_turn_puts_them) {
    // For the 32 × 16 input, mode 1 sends row r, column c to row c, column 15 − r; mode 3 to row
    // 31 − c, column r; mode 2 to row 15 − r, column 31 − c. So 3,5 lands at 12,26 in the half
    // turn.
    struct {
        int mode;
        int from_row, from_col, to_row, to_col;
    } const cases[] = {
        {1, 0, 0, 0, 15},   {1, 15, 31, 31, 0}, {3, 0, 0, 31, 0},
        {3, 15, 31, 0, 15}, {2, 0, 0, 15, 31},  {2, 3, 5, 12, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + ": " + std::to_string(c.from_row) + "," +
                     std::to_string(c.from_col));
        aligned_plane in(32, 16, 32), u(16, 8, 16), v(16, 8, 16);
        const bool quarter = c.mode != 2;
        aligned_plane out(quarter ? 16 : 32, quarter ? 32 : 16, 32), ou(16, 16, 16), ov(16, 16, 16);
        in.Random(1);
        // The output record says 0 × 0 and the turn must still succeed, so the size comes from the
        // input record and the caller provides the room.
        krvPicture a = Record(3328, 32, 16, in, u, v), b = Record(3328, 0, 0, out, ou, ov);
        ASSERT_EQ(Rotator(c.mode)->Process(&a, &b), 0u);
        EXPECT_EQ(out.at(c.to_col, c.to_row), in.at(c.from_col, c.from_row));
        // Every byte of the U output block still being kGuard shows that the plane was never
        // written.
        EXPECT_EQ(std::count(ou.block.begin(), ou.block.end(), kGuard), ptrdiff_t(ou.block.size()))
            << "format 3328 turns plane 0 only";
    }
}

TEST(rotate, formats_turn_their_planes_at_their_sizes) {
    // I420 640 × 368 half turn: chroma at 320 × 184 with stride 1; I444 and planar RGB all planes.
    for (const int32_t format : {VIDEOFMT_I420, VIDEOFMT_I444, VIDEOFMT_RGB_PLANAR}) {
        SCOPED_TRACE(format);
        const bool full = format != VIDEOFMT_I420;
        // The 184 chroma rows of I420 are a multiple of 8 but not of 16, so this format needs the
        // turn at the half-size granularity.
        const int32_t cw = full ? 640 : 320, ch = full ? 368 : 184;
        aligned_plane y(640, 368, 640), u(cw, ch, cw + 32), v(cw, ch, cw + 32);
        // The 32 spare bytes per chroma row hold kGuard, which the last check reads at column cw.
        aligned_plane oy(640, 368, 640), ou(cw, ch, cw + 32), ov(cw, ch, cw + 32);
        y.Random(2), u.Random(3), v.Random(4);
        krvPicture a = Record(format, 640, 368, y, u, v), b = Record(format, 640, 368, oy, ou, ov);
        ASSERT_EQ(Rotator(2)->Process(&a, &b), 0u);
        // A half turn swaps opposite corners, so one corner sample per plane shows that the plane
        // was turned at its own size.
        EXPECT_EQ(ou.at(cw - 1, ch - 1), u.at(0, 0));
        EXPECT_EQ(ov.at(0, 0), v.at(cw - 1, ch - 1));
        EXPECT_EQ(ov.at(cw, 0), kGuard) << "nothing past the chroma row";
    }
}

TEST(rotate, turns_equal_libyuv) {
    // Indexed by mode − 1: mode 1 is a quarter turn clockwise, 2 a half turn, 3 a quarter turn the
    // other way.
    const libyuv::RotationMode peer[] = {libyuv::kRotate90, libyuv::kRotate180, libyuv::kRotate270};
    for (int mode = 1; mode <= 3; ++mode) {
        SCOPED_TRACE(mode);
        const bool quarter = mode != 2;
        const int32_t w = 64, h = 48, ow = quarter ? h : w, oh = quarter ? w : h;
        // The source strides are wider than the rows, so a kernel that steps by the width instead
        // of the stride gives different samples.
        aligned_plane y(w, h, w + 16), u(w / 2, h / 2, w / 2 + 16), v(w / 2, h / 2, w / 2 + 16);
        y.Random(7), u.Random(8), v.Random(9);
        aligned_plane oy(ow, oh, ow), ou(ow / 2, oh / 2, ow / 2), ov(ow / 2, oh / 2, ow / 2);
        aligned_plane py(ow, oh, ow), pu(ow / 2, oh / 2, ow / 2), pv(ow / 2, oh / 2, ow / 2);
        krvPicture a = Record(VIDEOFMT_I420, w, h, y, u, v), b = Record(VIDEOFMT_I420, ow, oh, oy, ou, ov);
        ASSERT_EQ(Rotator(mode)->Process(&a, &b), 0u);
        ASSERT_EQ(libyuv::I420Rotate(y.p, y.stride, u.p, u.stride, v.p, v.stride, py.p, py.stride, pu.p, pu.stride,
                                     pv.p, pv.stride, w, h, peer[mode - 1]),
                  0);
        // Compares the whole blocks, guard bytes included, so a write outside the picture fails as
        // well as a wrong sample.
        EXPECT_EQ(oy.block, py.block);
        EXPECT_EQ(ou.block, pu.block);
        EXPECT_EQ(ov.block, pv.block);
        // One plane alone.
        aligned_plane o1(ow, oh, ow), p1(ow, oh, ow);
        krvPicture l = Record(3328, w, h, y, u, v), lo = Record(3328, ow, oh, o1, ou, ov);
        ASSERT_EQ(Rotator(mode)->Process(&l, &lo), 0u);
        libyuv::RotatePlane(y.p, y.stride, p1.p, p1.stride, w, h, peer[mode - 1]);
        EXPECT_EQ(o1.block, p1.block);
    }
}

TEST(rotate, codes) {
    // The planes have 1088 rows although the first record claims 1080, so the same memory serves
    // the call that is admitted once the height is raised.
    aligned_plane y(1920, 1088, 1920), u(960, 544, 960), v(960, 544, 960);
    aligned_plane oy(1088, 1920, 1088), ou(544, 960, 544), ov(544, 960, 544);
    krvPicture a = Record(VIDEOFMT_I420, 1920, 1080, y, u, v),
               b = Record(VIDEOFMT_I420, 1080, 1920, oy, ou, ov);
    EXPECT_EQ(Rotator(1)->Process(&a, &b), 0xff84ffbdu) << "1080 rows are no multiple of 16";
    // 1088 is 68 · 16. region_height stays at 1080, so the check goes by height.
    a.height = 1088, b.stride[0] = 1088, b.stride[1] = b.stride[2] = 544;
    EXPECT_EQ(Rotator(1)->Process(&a, &b), 0u);
    EXPECT_EQ(Rotator(0)->Process(&a, &b), 0xff7effbau);
    // A mode past the table is stored, and refused like mode 0.
    EXPECT_EQ(Rotator(4)->Process(&a, &b), 0xff7effbau);
    EXPECT_EQ(Rotator(-1)->Process(&a, &b), 0xff7effbau);
    EXPECT_EQ(Rotator(4)->Mode(), 4);
    krvPicture misaligned = a;
    // One byte off the 16-byte grid is refused with the same code as a bad row count. The change
    // is made in a copy, so a stays usable.
    misaligned.plane[0] += 1;
    EXPECT_EQ(Rotator(1)->Process(&misaligned, &b), 0xff84ffbdu);
    int32_t v0 = 0;
    auto r = Rotator(1);
    EXPECT_EQ(r->SetParam(0, nullptr), 0xffa2ffbfu);
    // The pointer is valid here, so it is the parameter id that gets refused, with a code
    // different from the one for a null value.
    EXPECT_EQ(r->SetParam(krv_vpp_param::thread_mgr, &v0), 0xff97ffbbu);
    // A picture of width 0 passes the checks and writes nothing.
    aligned_plane one(16, 16, 16), out(16, 16, 16);
    krvPicture z = Record(3328, 0, 16, one, one, one), zo = Record(3328, 0, 0, out, out, out);
    EXPECT_EQ(Rotator(1)->Process(&z, &zo), 0u);
    EXPECT_EQ(std::count(out.block.begin(), out.block.end(), kGuard), ptrdiff_t(out.block.size()));
}

// Every member at every admitted size, with the chroma planes of full-size formats one byte
// off the 16-byte grid (their alignment is not checked).
TEST(rotate, every_member_turns_like_the_plain_kernels) {
    const krvCRotate plain(0);
    std::vector<uint32_t> levels = {1};
    // The kernels are really executed, so this word is tried only where the processor has SSSE3.
    if (g_krvCpuFlags & krv_cpu::ssse3) levels.push_back(1 | 4);
    for (const uint32_t flags : levels) {
        const krvCRotate simd(flags);
        for (int mode = 1; mode <= 3; ++mode)
            for (const bool half : {false, true})
                for (const auto& [w, h] :
                     {std::pair{16, 16}, std::pair{48, 32}, std::pair{32, 80}, std::pair{8, 24}, std::pair{24, 16}}) {
                    // Full-size kernels are given multiples of 16 only; 8 × 24 and 24 × 16 are for
                    // the half-size ones.
                    if (!half && (w % 16 || h % 16)) continue;
                    SCOPED_TRACE(std::to_string(flags) + " mode " + std::to_string(mode) +
                                 (half ? " half " : " ") + std::to_string(w) + "x" + std::to_string(h));
                    // A square of the longer side holds the result of any of the three turns.
                    const int32_t side = std::max(w, h);
                    // One extra byte per row makes room for starting at p + 1. The stride is odd,
                    // so the alignment changes from row to row.
                    aligned_plane in(w + 1, h, w + 33);
                    in.Random(uint32_t(w * h + mode));
                    aligned_plane want(side + 1, side, side + 33), got(side + 1, side, side + 33);
                    plain.Kernel(mode, half)(in.p + 1, want.p + 1, w, h, in.stride, want.stride);
                    simd.Kernel(mode, half)(in.p + 1, got.p + 1, w, h, in.stride, got.stride);
                    // Also covers the guard bytes, so a member may not write anywhere the plain
                    // kernel does not.
                    EXPECT_EQ(got.block, want.block);
                }
    }
}

// ---- nearest

TEST(nearest, picks_every_fourth_sample_of_every_fourth_row) {
    picture in(VIDEOFMT_I420, 1920, 1080), out(VIDEOFMT_I420, 480, 270);
    in.Random(5);
    out.Fill([](int, int, int) { return uint8_t(0x33); });
    krvPicture a = in.record, b = out.record;
    a.region_x = a.region_y = 8;  // ignored: the plane's first sample counts
    krvCNearest n(g_krvCpuFlags);
    ASSERT_EQ(krvCNearest(g_krvCpuFlags).Process(&a, &b), 0u);
    EXPECT_EQ(out.at(0, 0, 0), in.at(0, 0, 0));
    EXPECT_EQ(out.at(0, 1, 1), in.at(0, 4, 4));
    // The last sample picked is 479 · 4 = 1916, 269 · 4 = 1076.
    EXPECT_EQ(out.at(0, 479, 269), in.at(0, 1916, 1076));
    EXPECT_EQ(out.at(1, 0, 0), 0x33) << "planes 1 and 2 untouched";
    EXPECT_TRUE(out.Guarded());

    // The output width must match a quarter of the input's: 1920 / 4 = 480, so both 478 and 482
    // are refused, and no column may be written then.
    struct {
        int32_t in_w, out_w;
        krv_result expect;
        int written;  // columns of the output written
    } const widths[] = {
        {1916, 480, 0, 479},  // q = 479: the output rounds up to even, one column stays
        {1922, 480, 0, 480},  // q = 480: ⌈1922 / 4⌉ = 481 columns, the writes stop at 480
        {1920, 478, 0xffb1ffbd, 0},
        {1920, 482, 0xffb1ffbd, 0},
    };
    for (const auto& c : widths) {
        SCOPED_TRACE(c.in_w);
        picture i(3328, c.in_w, 40), o(3328, c.out_w, 10);
        i.Fill([](int, int, int) { return uint8_t(7); });
        krvPicture x = i.record, y = o.record;
        EXPECT_EQ(n.Process(&x, &y), c.expect);
        int written = 0;
        // Looks at row 9, the last of the 10 output rows, so a reduction that stops early is
        // noticed too.
        for (int col = 0; col < c.out_w; ++col)
            written += o.at(0, col, 9) == 7;
        EXPECT_EQ(written, c.written);
        EXPECT_TRUE(o.Guarded());
    }
}

TEST(nearest, every_member_picks_like_the_plain_kernel) {
    std::vector<uint32_t> levels = {1};
    if (g_krvCpuFlags & krv_cpu::ssse3) levels.push_back(1 | 4);
    if (g_krvCpuFlags & krv_cpu::avx2) levels.push_back(0x100);
    for (const uint32_t flags : levels)
        for (const int32_t w : {1, 4, 15, 16, 17, 31, 32, 33, 63, 100, 1922})
            for (const int32_t h : {1, 3, 4, 9}) {
                SCOPED_TRACE(std::to_string(flags) + " " + std::to_string(w) + "x" + std::to_string(h));
                // Exactly w · h samples with no padding, so a member that reads past the last one
                // leaves the vector.
                std::vector<uint8_t> src(size_t(w) * h);
                std::mt19937 rng(uint32_t(w * 7 + h));
                for (auto& s : src)
                    s = uint8_t(rng());
                // Rounds up, as the first sample of an incomplete group of four is still picked:
                // 17 columns give 5 and 9 rows give 3.
                const int32_t cols = (w + 3) / 4, rows = (h + 3) / 4;
                // Three spare bytes per row stay kGuard in both buffers and are part of the
                // comparison.
                std::vector<uint8_t> want(size_t(cols + 3) * rows, kGuard), got(want);
                // The fifth argument is the distance between two picked rows, four source rows of
                // w bytes.
                krv_nearest_quarter(want.data(), w, h, cols + 3, 4 * w, src.data());
                krvCNearest(flags).Kernel()(got.data(), w, h, cols + 3, 4 * w, src.data());
                EXPECT_EQ(got, want);
            }
}

// ---- the two-stage down-scaler

// The expected bytes of scaling `in` to w × h through `stages` (bilinear first when there
// are two), run by hand.
std::vector<uint8_t> ByHand(const ns_vpp::picture& in, int32_t w, int32_t h, bool bilinear_first,
                            bool cubic) {
    // The intermediate is always 640 × 360, whatever the source and target sizes are.
    ns_vpp::picture mid(VIDEOFMT_I420, 640, 360), out(VIDEOFMT_I420, w, h);
    krvPicture a = in.record, m = mid.record, b = out.record;
    std::unique_ptr<krvCBilinear> bilinear(krvCBilinear::Create(g_krvCpuFlags));
    std::unique_ptr<krvCUpsample> resampler(krvCUpsample::Create(g_krvCpuFlags));
    if (bilinear_first && cubic) {
        EXPECT_EQ(bilinear->Process(&a, &m), 0u);
        // Starts the second stage from a fresh record, so nothing the first stage may have changed
        // in m carries over.
        m = mid.record;
        EXPECT_EQ(resampler->Process(&m, &b), 0u);
    } else if (cubic) {
        EXPECT_EQ(resampler->Process(&a, &b), 0u);
    } else {
        EXPECT_EQ(bilinear->Process(&a, &b), 0u);
    }
    return out.Bytes();
}

TEST(two_stage, picks_its_stages_by_aspect_and_width) {
    struct {
        int32_t w, h, ow, oh;
        // The aspect test is exact: 1920 · 9 equals 1080 · 16 = 17280, but 1088 · 16 = 17408, so
        // eight extra rows already rule out the cubic stage.
        bool bilinear_first, cubic;
    } const cases[] = {
        {1920, 1080, 480, 270, true, true},    // bilinear to 640 × 360, then cubic
        {640, 360, 320, 180, false, true},     // 16:9, not wider than 640: cubic alone
        {1280, 720, 1280, 720, true, true},    // reduced to 640 × 360 and enlarged back
        {1920, 1088, 480, 272, false, false},  // not exactly 16:9: bilinear alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ns_vpp::picture in(VIDEOFMT_I420, c.w, c.h), out(VIDEOFMT_I420, c.ow, c.oh);
        in.Random(uint32_t(c.w));
        std::unique_ptr<krvCTwoStageDownsample> two(krvCTwoStageDownsample::Create(g_krvCpuFlags));
        krvPicture a = in.record, b = out.record;
        ASSERT_EQ(two->Process(&a, &b), 0u);
        // Every output byte must match, so a different choice or order of stages shows even where
        // the pictures would look alike.
        EXPECT_EQ(out.Bytes(), ByHand(in, c.ow, c.oh, c.bilinear_first, c.cubic));
    }
}

TEST(two_stage, codes) {
    std::unique_ptr<krvCTwoStageDownsample> two(krvCTwoStageDownsample::Create(g_krvCpuFlags));
    ns_vpp::picture nv12(VIDEOFMT_NV12, 1920, 1080), small(VIDEOFMT_NV12, 480, 270),
        i420(VIDEOFMT_I420, 480, 270);
    krvPicture a = nv12.record, b = small.record, c = i420.record;
    // 1920 × 1080 is 16:9 and wider than 640, so the call takes the two-stage path, and the first
    // stage's code comes back unchanged.
    EXPECT_EQ(two->Process(&a, &b), 0xff37ffbdu)
        << "the bilinear member refuses NV12 into the I420 intermediate";
    EXPECT_EQ(two->Process(&a, &c), 0xffadffbbu);
    // The formats still agree, yet the code is no longer the bilinear member's: the empty output
    // region is refused before any stage runs.
    b.region_height = 0;
    EXPECT_EQ(two->Process(&a, &b), 0xffb0ffbdu);
}

}  // namespace
