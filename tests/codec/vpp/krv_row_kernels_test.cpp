// The row kernels of the pre-processing in the conformance run: the cubic resampler's filter
// passes, the de-interlacing row, the denoiser's luma and chroma rows, the light adaption's
// apply pass and the directional cubic scaler's gradient maps and luma. Each member against
// its plain kernel on random, bright, black and 0/255 samples at odd and even lengths, with
// sources that end where the kernel's reads must end and outputs inside guard bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_picture.h"
#include "codec/vpp/krv_dcc.h"
#include "codec/vpp/krv_deinterlace.h"
#include "codec/vpp/krv_denoise.h"
#include "codec/vpp/krv_light_adaption.h"
#include "codec/vpp/krv_upsample_kernels.h"
#include "codec/vpp/vpp_test_picture.h"

namespace ns_vpp {
namespace krv_row_kernels_test {

namespace cpu = ns_util::krv_cpu;
using krv_parity::parity_case;
using krv_parity::pixel_area;
using krv_parity::uniform;

// A sample: random, the brightest, black, or either extreme.
struct sample_draw {
    int kind;
    uint8_t operator()(std::mt19937& rng) const {
        switch (kind) {
            case 0:
                return uint8_t(rng());
            case 1:
                return 255;
            case 2:
                return 0;
            default:
                return rng() & 1 ? 255 : 0;
        }
    }
};

sample_draw any_draw(std::mt19937& rng) {
    return {uniform(rng, 0, 3)};
}

// ---- cubic resampler

constexpr int kBytesPerPixel[] = {1, 3, 4};

auto horizontal_checker(int taps, int bpp) {
    return [taps, bpp](krv_upsample_horizontal_fn plain, krv_upsample_horizontal_fn member,
                       std::mt19937& rng) {
        // Weights of a real filter (summing to 16384) or wide random ones, on samples that
        // saturate or not.
        std::vector<int16_t> w(12, 0);
        const bool real = rng() & 1;
        int sum = 0;
        for (int i = 0; i < taps; ++i)
            sum += w[i] = int16_t(real ? 16384 / taps : uniform(rng, -3000, 8999));
        if (real) w[0] = int16_t(w[0] + 16384 - sum);
        const sample_draw draw = any_draw(rng);
        for (const int rows : {1, 7, 16}) {
            // The source is exactly the taps of each row: a read past them leaves the vector.
            const int ss = taps * bpp, ds = 5;
            std::vector<uint8_t> src(size_t(ss) * rows);
            for (auto& v : src)
                v = draw(rng);
            krv_parity::guarded<int16_t> want(size_t(rows) * ds, 16, 32), got(size_t(rows) * ds, 16, 32);
            for (size_t i = 0; i < want.size(); ++i)
                want[i] = got[i] = 0x5a5a;
            plain(src.data(), w.data(), want.data(), rows, ss, ds, bpp, taps);
            member(src.data(), w.data(), got.data(), rows, ss, ds, bpp, taps);
            ASSERT_TRUE(std::equal(want.data(), want.data() + want.size(), got.data()))
                << "draw " << draw.kind << " rows " << rows << (real ? " real filter" : " random weights");
            ASSERT_TRUE(got.guards_intact()) << "rows " << rows;
        }
    };
}

auto vertical_checker(int taps) {
    return [taps](krv_upsample_vertical_fn plain, krv_upsample_vertical_fn member, std::mt19937& rng) {
        std::vector<int16_t> w(12, 0);
        for (int i = 0; i < taps; ++i)
            w[i] = int16_t(uniform(rng, -3000, 8999));
        // Intermediate samples in the horizontal pass's range, or at its ends (0, 255 · 64 and
        // below 0), so that the clamp is met on both sides.
        const bool extreme = rng() & 1;
        for (const int count : {1, 7, 8, 9, 15, 17, 33, 64}) {
            std::vector<int16_t> src(size_t(count) * taps);
            for (auto& v : src)
                v = int16_t(extreme ? (rng() % 3 == 0 ? -2000
                                       : rng() & 1    ? 16320
                                                      : 0)
                                    : uniform(rng, -2000, 17999));
            krv_parity::guarded<uint8_t> want(size_t(count), 16, 32), got(size_t(count), 16, 32);
            plain(src.data(), w.data(), want.data(), count, count, taps);
            member(src.data(), w.data(), got.data(), count, count, taps);
            ASSERT_TRUE(std::equal(want.data(), want.data() + count, got.data()))
                << "count " << count << (extreme ? " extreme" : " random");
            ASSERT_TRUE(got.guards_intact()) << "count " << count;
        }
    };
}

// The member that runs the horizontal pass along the rows, on columns whose starts and taps
// are drawn, with weights large enough that the sums leave 16 bits (both keep the low 16 bits),
// nothing written past them.
constexpr int16_t kRowGuard = 0x5a5a;

int16_t RowWeight(std::mt19937& rng, bool extreme) {
    return extreme ? int16_t(uniform(rng, -32768, 32767)) : int16_t(uniform(rng, -3000, 9000));
}

void rows_checker(krv_upsample_rows_fn, krv_upsample_rows_fn member, std::mt19937& rng) {
    for (const int taps : {4, 8, 12}) {
        const int table_taps = uniform(rng, taps - 3, taps);
        const int groups = uniform(rng, 1, 5), rows = 3;
        const bool extreme = rng() & 1;
        std::vector<int16_t> table(size_t(8 * groups) * table_taps);
        for (auto& v : table)
            v = RowWeight(rng, extreme);
        // Starts never fall, as the resampler's spans, by steps small enough for the 4-tap
        // groups to fit their 16-sample windows or not; the last one's reach ends the row.
        std::vector<int32_t> starts(8 * groups);
        const int step = uniform(rng, 1, 4);
        int32_t at = 0;
        for (auto& s : starts)
            s = at, at += uniform(rng, 0, step);
        const int32_t ss = starts.back() + krv_upsample_row_reach(taps);
        std::vector<uint8_t> src(size_t(ss) * rows);
        for (auto& v : src)
            v = rng() & 1 ? uint8_t(rng()) : uint8_t(255);
        std::vector<int16_t> arranged(krv_upsample_arranged_size(groups, taps));
        std::vector<uint8_t> picks(krv_upsample_picks_size(groups, taps)), windowed(groups);
        krv_upsample_arrange_rows(table.data(), table_taps, starts.data(), groups, taps, arranged.data(),
                                  picks.data(), windowed.data());
        const krv_upsample_row_plan plan{starts.data(),   table.data(), table_taps,
                                         arranged.data(), picks.data(), windowed.data(),
                                         groups,          taps,         ss};
        const int ds = 8 * groups + 3;
        std::vector<int16_t> want(size_t(ds) * rows, kRowGuard), got(want);
        krv_upsample_rows(src.data(), ss, want.data(), ds, rows, plan);
        member(src.data(), ss, got.data(), ds, rows, plan);
        EXPECT_EQ(got, want) << "taps " << taps << " of " << table_taps << " groups " << groups
                             << (extreme ? " extreme" : "");
    }
}

std::vector<parity_case> cubic_cases() {
    std::vector<parity_case> cases;
    const auto table = [](uint32_t word) { return krv_upsample_kernels_for(word); };
    for (int t = 0; t < 3; ++t) {
        const int taps = 4 * (t + 1);
        krv_parity::add_owner_entry(
            cases, "cubic", "vertical" + std::to_string(taps), table,
            [t](const krv_upsample_kernels& k) { return k.vertical[t]; }, vertical_checker(taps));
        for (int b = 0; b < 3; ++b)
            krv_parity::add_owner_entry(
                cases, "cubic", "horizontal" + std::to_string(taps) + "x" + std::to_string(kBytesPerPixel[b]),
                table, [t, b](const krv_upsample_kernels& k) { return k.horizontal[t][b]; },
                horizontal_checker(taps, kBytesPerPixel[b]));
    }
    // The plain form of the rows entry is krv_upsample_rows; no table holds it, as without a
    // wide member the column kernels do the pass.
    krv_parity::add_owner_entry(
        cases, "cubic", "rows", table, [](const krv_upsample_kernels& k) { return k.rows; }, rows_checker);
    return cases;
}

// ---- de-interlacing

void deinterlace_checker(krv_deint_row_fn plain, krv_deint_row_fn member, std::mt19937& rng) {
    const sample_draw draw = any_draw(rng);
    for (int32_t n = 1; n <= 70; ++n) {
        // Three rows of n samples; the buffer ends at the last row's stride.
        const int32_t stride = n + 5;
        pixel_area src(n, 3, stride, stride - n);
        src.fill([&] { return draw(rng); });
        krv_parity::guarded<uint8_t> want(size_t(n), 16, 32), got(size_t(n), 16, 32);
        plain(src.origin(), want.data(), stride, n);
        member(src.origin(), got.data(), stride, n);
        ASSERT_TRUE(std::equal(want.data(), want.data() + n, got.data()))
            << "draw " << draw.kind << " length " << n;
        ASSERT_TRUE(got.guards_intact()) << "length " << n;
    }
}

// ---- denoising

void denoise_checker(krv_dn_row_fn plain, krv_dn_row_fn member, std::mt19937& rng) {
    // Small differences around a base as well as large ones, so that every weight occurs; or
    // one of the flat and extreme draws.
    const sample_draw draw = any_draw(rng);
    const bool near = rng() & 1;
    const int base = uniform(rng, 0, 215);
    for (int32_t len = 2; len <= 66; ++len) {
        // Five rows with two samples of margin on either side of the row, as the filter reads.
        const int32_t ss = len + 8;
        pixel_area src(len + 4, 5, ss, ss - (len + 4));
        src.fill([&] { return near && rng() % 4 ? uint8_t(base + int(rng() % 40)) : draw(rng); });
        const uint8_t* centre = src.origin() + 2 * ss + 2;
        krv_parity::guarded<uint8_t> want(size_t(len), 16, 32), got(size_t(len), 16, 32);
        plain(centre, want.data(), ss, len);
        member(centre, got.data(), ss, len);
        ASSERT_TRUE(std::equal(want.data(), want.data() + len, got.data()))
            << (near ? "near " : "draw ") << draw.kind << " length " << len;
        ASSERT_TRUE(got.guards_intact()) << "length " << len;
    }
}

// ---- light adaption

void light_checker(krv_la_apply_fn plain, krv_la_apply_fn member, std::mt19937& rng) {
    // Gains a curve can give: y · gain[y] at most 255 · 256, none above 1792; or the largest
    // everywhere.
    const bool largest = rng() % 4 == 0;
    std::vector<uint32_t> pairs(65536);
    int32_t gain[256];
    for (int i = 0; i < 256; ++i)
        gain[i] = i == 0    ? 0
                  : largest ? std::min(65280 / i, 1792)
                            : std::min(int32_t(rng() % 256) * 256 / i, 1792);
    for (uint32_t k = 0; k < 65536; ++k)
        pairs[k] = uint32_t(gain[k >> 8]) << 16 | uint32_t(gain[k & 255]);
    const sample_draw draw = any_draw(rng);
    for (const int32_t w : {2, 14, 16, 18, 34, 66, 130, 1922}) {
        picture in(ns_util::VIDEOFMT_I420, w, 6), want(ns_util::VIDEOFMT_I420, w, 6),
            got(ns_util::VIDEOFMT_I420, w, 6);
        in.Fill([&](int, int, int) { return draw(rng); });
        const auto planes = [&](picture& out) {
            return krv_la_planes{out.record.plane[0],  out.record.plane[1],  out.record.plane[2],
                                 out.record.stride[0], out.record.stride[1], out.record.stride[2],
                                 in.record.plane[0],   in.record.plane[1],   in.record.plane[2],
                                 in.record.stride[0],  in.record.stride[1],  in.record.stride[2]};
        };
        plain(planes(want), pairs.data(), w, 6);
        member(planes(got), pairs.data(), w, 6);
        ASSERT_EQ(got.Bytes(), want.Bytes()) << "draw " << draw.kind << " width " << w;
        ASSERT_TRUE(got.Guarded()) << "width " << w;
    }
}

// ---- directional cubic scaler

constexpr uint8_t kMapFill = 0x3c;

struct dcc_maps {
    int32_t w, h, size;
    krv_parity::guarded<uint8_t> block;
    dcc_maps(int32_t w, int32_t h) : w(w), h(h), size(krv_dcc_map_size(w, h)), block(4 * size_t(size)) {
        std::fill(block.data(), block.data() + block.size(), kMapFill);
    }
    uint8_t* map(int k) { return block.data() + int64_t(k) * size; }
};

// Widths of whole 16-column groups and even heights, as the scaler gives its kernels.
constexpr std::pair<int32_t, int32_t> kDccSizes[] = {{16, 2}, {16, 6}, {32, 4}, {48, 2}, {80, 8}};

void fill_source(pixel_area& src, std::mt19937& rng) {
    const sample_draw draw = any_draw(rng);
    src.fill([&] { return draw(rng); });
}

void gradient_checker(krv_dcc_gradient_fn plain, krv_dcc_gradient_fn member, std::mt19937& rng) {
    for (const auto& [w, h] : kDccSizes) {
        pixel_area src(w, h, w + 16, 16);
        fill_source(src, rng);
        dcc_maps want(w, h), got(w, h);
        plain(src.origin(), w + 16, want.map(0), want.map(1), want.map(2), want.map(3), w, h);
        member(src.origin(), w + 16, got.map(0), got.map(1), got.map(2), got.map(3), w, h);
        // The entries the maps define: anti-diagonal from the second column, diagonal up to the
        // last but one, both and the vertical above the last row, horizontal up to the last
        // column but one.
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const int64_t at = int64_t(y) * w + x;
                const bool below = y + 1 < h;
                const bool defined[4] = {below && x > 0, below && x + 1 < w, below, x + 1 < w};
                for (int k = 0; k < 4; ++k) {
                    if (!defined[k]) continue;
                    ASSERT_EQ(got.map(k)[at], want.map(k)[at])
                        << "map " << k << " (anti, diag, vert, horiz) of " << w << "x" << h << " at " << x
                        << "," << y;
                }
            }
        ASSERT_TRUE(got.block.guards_intact()) << w << "x" << h;
    }
}

void dcc_luma_checker(krv_dcc_luma_fn plain, krv_dcc_luma_fn member, std::mt19937& rng) {
    for (const auto& [w, h] : kDccSizes) {
        pixel_area src(w, h, w + 16, 16);
        fill_source(src, rng);
        dcc_maps maps(w, h);
        krv_dcc_gradient(src.origin(), w + 16, maps.map(0), maps.map(1), maps.map(2), maps.map(3), w, h);
        // 2w × 2h samples at a stride with room on the right, which must stay as it was.
        const int32_t ds = 2 * w + 8;
        pixel_area want(2 * w, 2 * h, ds), got(want);
        const pixel_area before(want);
        plain(maps.block.data(), maps.size, src.origin(), w + 16, want.origin(), ds, w, h);
        member(maps.block.data(), maps.size, src.origin(), w + 16, got.origin(), ds, w, h);
        ASSERT_TRUE(got == want) << w << "x" << h;
        ASSERT_TRUE(got.only_block_changed(before)) << w << "x" << h;
    }
}

std::vector<parity_case> deinterlace_cases() {
    std::vector<parity_case> cases;
    krv_parity::add_members(cases, "deinterlace", "row", krv_deint_row_fn{&krv_deint_row},
                            {{cpu::sse2, &krv_deint_row_sse2}}, deinterlace_checker);
    return cases;
}

std::vector<parity_case> denoise_cases() {
    std::vector<parity_case> cases;
    krv_parity::add_members(cases, "denoise", "luma", krv_dn_row_fn{&krv_dn_luma_row},
                            {{cpu::sse2, &krv_dn_luma_row_sse2}, {cpu::avx2, &krv_dn_luma_row_avx2}},
                            denoise_checker);
    krv_parity::add_members(cases, "denoise", "chroma", krv_dn_row_fn{&krv_dn_chroma_row},
                            {{cpu::sse2, &krv_dn_chroma_row_sse2}, {cpu::avx2, &krv_dn_chroma_row_avx2}},
                            denoise_checker);
    return cases;
}

std::vector<parity_case> light_adaption_cases() {
    std::vector<parity_case> cases;
    krv_parity::add_members(cases, "light_adaption", "apply", krv_la_apply_fn{&krv_la_apply},
                            {{cpu::sse2, &krv_la_apply_sse2}, {cpu::avx2, &krv_la_apply_avx2}},
                            light_checker);
    return cases;
}

std::vector<parity_case> dcc_cases() {
    std::vector<parity_case> cases;
    krv_parity::add_members(cases, "dcc", "gradient", krv_dcc_gradient_fn{&krv_dcc_gradient},
                            {{cpu::sse2, &krv_dcc_gradient_sse2}, {cpu::avx2, &krv_dcc_gradient_avx2}},
                            gradient_checker);
    krv_parity::add_members(
        cases, "dcc", "luma", krv_dcc_luma_fn{&krv_dcc_luma},
        {{cpu::sse2, &krv_dcc_luma_sse2}, {cpu::sse41, &krv_dcc_luma_sse41}, {cpu::avx2, &krv_dcc_luma_avx2}},
        dcc_luma_checker);
    return cases;
}

// The owners pick the members the conformance run walks.
TEST(row_kernels, the_owners_pick_their_members_by_the_flag_word) {
    EXPECT_EQ(krvCDeinterlace(cpu::sse2).Row(), &krv_deint_row_sse2);
    EXPECT_EQ(krvCDeinterlace(0).Row(), &krv_deint_row);
    const krvCDCC plain(0), sse41(cpu::sse2 | cpu::sse41),
        avx2(cpu::sse2 | cpu::sse41 | cpu::avx | cpu::avx2);
    EXPECT_EQ(plain.GradientKernel(), &krv_dcc_gradient);
    EXPECT_EQ(plain.LumaKernel(), &krv_dcc_luma);
    EXPECT_EQ(sse41.GradientKernel(), &krv_dcc_gradient_sse2);
    EXPECT_EQ(sse41.LumaKernel(), &krv_dcc_luma_sse41);
    EXPECT_EQ(avx2.GradientKernel(), &krv_dcc_gradient_avx2);
    EXPECT_EQ(avx2.LumaKernel(), &krv_dcc_luma_avx2);
}

}  // namespace
}  // namespace ns_vpp

std::vector<krv_parity::parity_case> krv_kernel_tables::cubic() {
    return ns_vpp::krv_row_kernels_test::cubic_cases();
}
std::vector<krv_parity::parity_case> krv_kernel_tables::deinterlace() {
    return ns_vpp::krv_row_kernels_test::deinterlace_cases();
}
std::vector<krv_parity::parity_case> krv_kernel_tables::denoise() {
    return ns_vpp::krv_row_kernels_test::denoise_cases();
}
std::vector<krv_parity::parity_case> krv_kernel_tables::light_adaption() {
    return ns_vpp::krv_row_kernels_test::light_adaption_cases();
}
std::vector<krv_parity::parity_case> krv_kernel_tables::dcc() {
    return ns_vpp::krv_row_kernels_test::dcc_cases();
}
