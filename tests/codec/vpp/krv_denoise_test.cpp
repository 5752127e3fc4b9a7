// The spatial denoiser: pictures against a model written from the filter rules (which rows
// and columns each filter covers, which are copied), the weights at their edges, bands
// against one pass, the area checks and codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_denoise.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/vpp_test_picture.h"

namespace krv_denoise_test {

using ns_util::krv_result;
using ns_util::krvPicture;
using namespace ns_vpp;
using namespace ns_util;

// Checks the spatial denoiser against a second, plain implementation of its rules. Model runs
// ModelPlane over the three planes to build the expected picture, while Apply passes the area to
// the filter through the output record's side information; whole buffers are then compared, so
// samples outside the area count as well. Further tests compare one band with eight, work out
// single weights by hand, provoke the error codes and look at which row functions the CPU flags
// select. The processor count override is shared state: it is set before a denoiser is created and
// put back to 0 afterwards.
std::unique_ptr<krvCDenoise> Denoiser() {
    return std::unique_ptr<krvCDenoise>(krvCDenoise::Create(g_krvCpuFlags));
}

// The area is taken by value, so the pointer in the output record refers to this function's own
// copy, which lives until Process has returned.
krv_result Apply(krvCDenoise& dn, const picture& in, picture& out, krvDenoiseArea area, int32_t side_size = 16) {
    krvPicture a = in.record, b = out.record;
    b.side_info = &area;
    b.side_info_size = side_size;
    return dn.Process(&a, &b);
}

// The model of one plane: rows [y0, y0 + h) below `limit`, columns [x0, x0 + w); border b
// (1 luma, 2 chroma).
void ModelPlane(picture& in, picture& want, int p, int x0, int y0, int w, int h, int b, int limit) {
    const auto s = [&](int y, int x) { return int(in.at(p, x, y)); };
    // The nine weights add up to 16, so the shift by 4 keeps a flat picture flat; it drops the
    // fraction without rounding.
    const auto binomial = [&](int y, int x) {
        return (s(y - 1, x - 1) + 2 * s(y - 1, x) + s(y - 1, x + 1) + 2 * s(y, x - 1) + 4 * s(y, x) +
                2 * s(y, x + 1) + s(y + 1, x - 1) + 2 * s(y + 1, x) + s(y + 1, x + 1)) >>
               4;
    };
    const auto similar = [&](int y, int x) {
        int wsum = 0, sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                if (dy == 0 && dx == 0) continue;
                const int d = std::abs(s(y + dy, x + dx) - s(y, x));
                // A neighbour that differs by d weighs (32 - d)² / 32, rounded down: 32 at d = 0,
                // 15 at 10, 1 at 26 and 0 from 27 on. Eight neighbours reach at most 8 · 32 = 256,
                // so the centre's share of 256 - wsum cannot go negative.
                const int wt = d < 32 ? ((32 - d) * (32 - d)) >> 5 : 0;
                wsum += wt, sum += wt * s(y + dy, x + dx);
            }
        return (sum + (256 - wsum) * s(y, x)) >> 8;
    };
    const auto low_pass = [&](int y, int x) {
        // The kernel's rows add up to 6, 10, 32, 10 and 6, together 64, which the shift by 6
        // divides out again.
        const int k[5][5] = {{1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1}};
        int sum = 0;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) sum += k[dy + 2][dx + 2] * s(y + dy, x + dx);
        return sum >> 6;
    };
    for (int y = y0; y < y0 + h && y < limit; ++y)
        for (int c = 0; c < w; ++c) {
            const int x = x0 + c;
            int v;
            // Rows are judged by their position in the picture, columns by their position in the
            // area: an area that starts at row 6 is filtered from its first row, but its end
            // columns are copied. For 61 luma columns 8 · (59 / 8) = 56, so 1 to 56 take the
            // similarity filter, 57 to 59 the binomial one, and 0 and 60 are copied. For 30 chroma
            // columns the 5 × 5 filter covers 2 to 25 and the binomial one 26 and 27.
            if (y < b || y >= limit - b)
                v = s(y, x);
            else if (b == 1)  // luma: copied ends, 8 (w - 2) / 8 filtered, binomial tail
                v = c == 0 || c == w - 1 ? s(y, x) : c <= 8 * ((w - 2) / 8) ? similar(y, x) : binomial(y, x);
            else
                v = c < 2 || c >= w - 2 ? s(y, x) : c <= 8 * ((w - 4) / 8) + 1 ? low_pass(y, x) : binomial(y, x);
            want.at(p, x, y) = uint8_t(v);
        }
}

// Chroma sizes are halved with integer division, so an area of 61 × 29 covers 30 × 14 chroma
// samples.
void Model(picture& in, picture& want, krvDenoiseArea a, int limit) {
    ModelPlane(in, want, 0, a.x, a.y, a.width, a.height, 1, limit);
    for (int p = 1; p < 3; ++p) ModelPlane(in, want, p, a.x / 2, a.y / 2, a.width / 2, a.height / 2, 2, limit / 2);
}

TEST(denoise, areas_follow_the_model) {
    struct area_case {
        const char* what;
        int32_t w, h;  // pictures
        krvDenoiseArea area;
        int32_t region_y, region_h;
    };
    // The narrow areas leave no full block of eight. At 9 luma columns 7 / 8 = 0, so 1 to 7 are
    // binomial; 22 luma columns give 11 in chroma, where 7 / 8 = 0 again leaves 2 to 8 to the
    // binomial filter.
    const area_case cases[] = {
        {"whole picture", 96, 48, {0, 0, 96, 48}, 0, 48},
        {"inner area, odd sizes", 96, 48, {10, 6, 61, 29}, 0, 48},
        {"9 wide: binomial only", 64, 32, {20, 4, 9, 20}, 0, 32},
        {"11 and 12 chroma columns", 64, 32, {0, 0, 22, 24}, 0, 32},
        // Rows from the region's end row on are left alone and the two above it copied.
        {"region at y 8", 64, 64, {4, 8, 50, 40}, 8, 40},
    };
    for (const area_case& c : cases) {
        SCOPED_TRACE(c.what);
        picture in(VIDEOFMT_I420, c.w, c.h), out(VIDEOFMT_I420, c.w, c.h), want(VIDEOFMT_I420, c.w, c.h);
        std::mt19937 rng(uint32_t(c.area.width));
        // Texture with small steps, so that every weight occurs.
        in.Fill([&](int, int x, int y) { return uint8_t(100 + (x * 7 + y * 3) % 40 + rng() % 24); });
        // Both pictures start from the same value, so samples the filter must leave alone compare
        // equal and a stray write shows up.
        out.Fill([](int, int, int) { return uint8_t(0x33); });
        want.Fill([](int, int, int) { return uint8_t(0x33); });
        out.record.region_y = c.region_y, out.record.region_height = c.region_h;
        Model(in, want, c.area, c.region_y + c.region_h);
        ASSERT_EQ(Apply(*Denoiser(), in, out, c.area), 0u);
        EXPECT_EQ(out.Bytes(), want.Bytes());
        EXPECT_TRUE(out.Guarded());
    }
}

TEST(denoise, bands_equal_one_pass) {
    picture in(VIDEOFMT_I420, 1920, 1080), one(VIDEOFMT_I420, 1920, 1080), eight(VIDEOFMT_I420, 1920, 1080);
    in.Random(4);
    const krvDenoiseArea area{0, 0, 1920, 1080};
    krvCThreadMgrWrapper::SetTestProcessorCount(1);
    auto single = Denoiser();
    ASSERT_EQ(Apply(*single, in, one, area), 0u);
    EXPECT_EQ(single->Bands(), 1);
    krvCThreadMgrWrapper::SetTestProcessorCount(8);
    auto banded = Denoiser();
    ASSERT_EQ(Apply(*banded, in, eight, area), 0u);
    krvCThreadMgrWrapper::SetTestProcessorCount(0);
    EXPECT_EQ(banded->Bands(), 8);
    EXPECT_EQ(eight.Bytes(), one.Bytes());
}

TEST(denoise, weights_at_their_edges) {
    // One sample (10, 10) of the luma or (5, 5) of a chroma plane, inside the wide filters.
    struct weight_case {
        const char* what;
        int plane;
        uint8_t centre, around;
        int expect;
    };
    // At 10 below the centre each neighbour weighs 22² >> 5 = 15 and the centre 256 - 120 = 136,
    // giving (10800 + 13600) >> 8 = 95. At 26 away the neighbours add so little that 25808 >> 8 is
    // still 100. The lone chroma sample keeps 20 of 64 parts: 5100 >> 6 = 79.
    const weight_case cases[] = {
        {"flat luma", 0, 90, 90, 90},
        {"27 away weigh nothing", 0, 100, 127, 100},
        {"26 away weigh 1", 0, 100, 126, (8 * 126 + 248 * 100) >> 8},
        {"eight at p - 10", 0, 100, 90, (8 * 15 * 90 + 136 * 100) >> 8},
        {"flat chroma", 1, 70, 70, 70},
        {"lone chroma 255", 1, 255, 0, 79},
    };
    for (const weight_case& c : cases) {
        SCOPED_TRACE(c.what);
        picture in(VIDEOFMT_I420, 40, 40), out(VIDEOFMT_I420, 40, 40);
        const int cx = c.plane ? 5 : 10, cy = cx;
        in.Fill([&](int p, int x, int y) { return p == c.plane && x == cx && y == cy ? c.centre : c.around; });
        ASSERT_EQ(Apply(*Denoiser(), in, out, {0, 0, 40, 40}), 0u);
        EXPECT_EQ(out.at(c.plane, cx, cy), c.expect);
    }
}

TEST(denoise, bad_areas_and_codes_write_nothing) {
    struct code_case {
        const char* what;
        krvDenoiseArea area;
        int32_t side_size;
        bool no_side;
        krv_result code;
    };
    const code_case cases[] = {
        {"no side information", {0, 0, 32, 16}, 16, true, krv_vpp_rc::denoise_no_area},
        {"side information of 12 bytes", {0, 0, 32, 16}, 12, false, krv_vpp_rc::denoise_no_area},
        {"odd x", {1, 0, 16, 16}, 16, false, krv_vpp_rc::denoise_bad_area},
        {"odd y", {0, 3, 16, 8}, 16, false, krv_vpp_rc::denoise_bad_area},
        {"past the output region", {0, 0, 34, 16}, 16, false, krv_vpp_rc::denoise_bad_area},
        {"negative x", {-2, 0, 16, 16}, 16, false, krv_vpp_rc::denoise_bad_area},
        {"negative height", {0, 0, 16, -2}, 16, false, krv_vpp_rc::denoise_bad_area},
        // The output region reaches further than the input picture.
        {"past the input", {0, 16, 32, 16}, 16, false, krv_vpp_rc::denoise_bad_area},
    };
    for (const code_case& c : cases) {
        SCOPED_TRACE(c.what);
        picture in(VIDEOFMT_I420, 32, 16), out(VIDEOFMT_I420, 32, 32);
        in.Random(2);
        const std::vector<uint8_t> before = out.Bytes();
        krvPicture a = in.record, b = out.record;
        krvDenoiseArea area = c.area;
        b.side_info = c.no_side ? nullptr : &area;
        b.side_info_size = c.side_size;
        EXPECT_EQ(Denoiser()->Process(&a, &b), c.code);
        EXPECT_EQ(out.Bytes(), before);
    }
    auto dn = Denoiser();
    int32_t value = 0;
    EXPECT_EQ(dn->SetParam(0x70003, &value), 0u);
    EXPECT_EQ(dn->SetParam(0x70002, &value), krv_vpp_rc::denoise_unknown_param);
    EXPECT_EQ(dn->SetParam(0x70003, nullptr), krv_vpp_rc::denoise_null_value);
}

TEST(denoise_kernels, simd_filters_only_on_an_examined_processor) {
    // The AVX2 set also carries the SSE2 and AVX bits, so when the field in bits 24-27 is 3 the
    // plain rows are not chosen for want of an instruction set. The last case is the reverse: the
    // field is 1, but the SSE2 bit is absent.
    const uint32_t sse2 = krv_cpu::sse2, avx2 = krv_cpu::sse2 | krv_cpu::avx | krv_cpu::avx2;
    const struct {
        uint32_t flags;
        krv_dn_row_fn luma, chroma;
    } cases[] = {
        {sse2, &krv_dn_luma_row, &krv_dn_chroma_row},  // bits 24-27 are 0
        {sse2 | 0x1000000, &krv_dn_luma_row_sse2, &krv_dn_chroma_row_sse2},
        {avx2 | 0x2000000, &krv_dn_luma_row_avx2, &krv_dn_chroma_row_avx2},
        {avx2 | 0x3000000, &krv_dn_luma_row, &krv_dn_chroma_row},
        {0x1000000, &krv_dn_luma_row, &krv_dn_chroma_row},
    };
    for (const auto& c : cases) {
        krvCDenoise dn(c.flags);
        EXPECT_EQ(dn.LumaRow(), c.luma) << std::hex << c.flags;
        EXPECT_EQ(dn.ChromaRow(), c.chroma) << std::hex << c.flags;
    }
}

}  // namespace
