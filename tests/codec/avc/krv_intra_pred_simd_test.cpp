// The intra predictor's SIMD slots against its portable ones through the kernel-parity
// harness: random, extreme, constant and steeply ramped neighbours (the plane predictions
// must saturate where the portable kernel clips), buffer destinations at their alignment and
// in-place destinations at any stride with guards around the block.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "codec/avc/krv_intra_pred.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"

namespace ns_avc {
namespace krv_intra_pred_simd_test {

using krv_parity::guarded;
using krv_parity::pixel_area;
using krv_parity::uniform;

const krvCIntraPred& table(uint32_t word) {
    return krv_parity::owner_for<krvCIntraPred>(word, [](uint32_t w) { return krvCIntraPred::Create(0, w); });
}

// A neighbour buffer of stride 32 whose allocation starts exactly at S − 36 (so that an
// address checker sees any read before it): the top row at S − 32 on, the left column at
// S + 32y − 1.
struct neighbour_buffer {
    guarded<uint8_t> bytes{32 * 17, 32, 0};
    const uint8_t* s() { return bytes.data() + 36; }
    explicit neighbour_buffer(std::mt19937& rng) {
        const int mode = uniform(rng, 0, 4), base = uniform(rng, 0, 255), step = uniform(rng, 8, 40);
        for (int i = 0; i < 32 * 17; ++i) {
            const int y = i / 32 - 1, x = i % 32 - 4;  // p[x, y] where y or x is −1
            int v = uniform(rng, 0, 255);
            if (mode == 1) v = uniform(rng, 0, 1) * 255;
            if (mode == 2) v = base;
            // Opposite ramps: the plane's gradients reach both ends of the sample range.
            if (mode == 3) v = y < 0 ? base + step * x : base - step * y;
            if (mode == 4) v = y < 0 ? base - step * x : base + step * y;
            bytes[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
};

template <class Fn>
void buf_checker(int bytes, Fn plain, Fn member, std::mt19937& rng, size_t align = 16) {
    neighbour_buffer nb(rng);
    guarded<uint8_t> a(bytes, align), b(bytes, align);
    plain(a.data(), nb.s());
    member(b.data(), nb.s());
    EXPECT_TRUE(std::equal(a.data(), a.data() + bytes, b.data()));
    EXPECT_TRUE(b.guards_intact());
}

template <class Fn>
void in_place_checker(int n, Fn plain, Fn member, std::mt19937& rng) {
    neighbour_buffer nb(rng);
    const int stride = n + uniform(rng, 0, 40);
    const pixel_area dst(n, n, stride);
    pixel_area a(dst), b(dst);
    plain(a.origin(), stride, nb.s());
    member(b.origin(), stride, nb.s());
    EXPECT_TRUE(a == b) << "stride " << stride;
    EXPECT_TRUE(b.only_block_changed(dst));
}

std::vector<krv_parity::parity_case> intra_cases() {
    std::vector<krv_parity::parity_case> cases;
    auto add = [&cases](const std::string& entry, auto get, auto checker) {
        krv_parity::add_owner_entry(cases, "intra", entry, table, get, checker);
    };
    for (int m = 0; m < 7; ++m) {
        const std::string ms = std::to_string(m);
        add("Pred16x16Buf" + ms, [m](const krvCIntraPred& t) { return t.Pred16x16Buf[m]; },
            [](krv_intra_buf_fn p, krv_intra_buf_fn k, std::mt19937& rng) { buf_checker(256, p, k, rng); });
        add("PredChromaBuf" + ms, [m](const krvCIntraPred& t) { return t.PredChromaBuf[m]; },
            [](krv_intra_buf_fn p, krv_intra_buf_fn k, std::mt19937& rng) { buf_checker(64, p, k, rng, 32); });
        add("Pred16x16" + ms, [m](const krvCIntraPred& t) { return t.Pred16x16[m]; },
            [](krv_intra_stride_fn p, krv_intra_stride_fn k, std::mt19937& rng) { in_place_checker(16, p, k, rng); });
        add("PredChroma" + ms, [m](const krvCIntraPred& t) { return t.PredChroma[m]; },
            [](krv_intra_stride_fn p, krv_intra_stride_fn k, std::mt19937& rng) { in_place_checker(8, p, k, rng); });
    }
    for (int m = 0; m < 12; ++m) {
        const std::string ms = std::to_string(m);
        add("Pred4x4_" + ms, [m](const krvCIntraPred& t) { return t.Pred4x4[m]; },
            [](krv_intra4x4_fn p, krv_intra4x4_fn k, std::mt19937& rng) { buf_checker(16, p, k, rng, 1); });
        // The filtered array: 32 bytes, 16-byte aligned, of any values.
        add("Pred8x8Ref_" + ms, [m](const krvCIntraPred& t) { return t.Pred8x8Ref[m]; },
            [](krv_intra8x8ref_fn p, krv_intra8x8ref_fn k, std::mt19937& rng) {
                neighbour_buffer nb(rng);
                alignas(16) uint8_t f[32];
                std::copy(nb.s(), nb.s() + 32, f);
                guarded<uint8_t> a(64, 16), b(64, 16);
                p(a.data(), f);
                k(b.data(), f);
                EXPECT_TRUE(std::equal(a.data(), a.data() + 64, b.data()));
                EXPECT_TRUE(b.guards_intact());
            });
        // Filtering from the neighbours under every combination of the corner and
        // above-right bits: without above-right, p[8..15, -1] hold values the filter must
        // not use.
        add("Pred8x8_" + ms, [m](const krvCIntraPred& t) { return t.Pred8x8[m]; },
            [](krv_intra8x8_fn p, krv_intra8x8_fn k, std::mt19937& rng) {
                neighbour_buffer nb(rng);
                alignas(32) uint8_t scratch[32];
                guarded<uint8_t> a(64, 16), b(64, 16);
                for (const uint32_t avail : {0x03u, 0x13u, 0x23u, 0x33u}) {
                    p(a.data(), scratch, avail, nb.s());
                    k(b.data(), scratch, avail, nb.s());
                    EXPECT_TRUE(std::equal(a.data(), a.data() + 64, b.data())) << "availability " << avail;
                }
                EXPECT_TRUE(b.guards_intact());
            });
    }
    for (int c = 1; c < 5; ++c) {
        add("FilterRef8x8_" + std::to_string(c), [c](const krvCIntraPred& t) { return t.FilterRef8x8[c]; },
            [](krv_filter8x8_fn p, krv_filter8x8_fn k, std::mt19937& rng) {
                neighbour_buffer nb(rng);
                for (const uint32_t avail : {0x03u, 0x13u, 0x23u, 0x33u}) {
                    // Both arrays start alike, so a byte written outside the class's fields shows.
                    alignas(16) uint8_t a[32], b[32];
                    for (int i = 0; i < 32; ++i)
                        a[i] = b[i] = static_cast<uint8_t>(uniform(rng, 0, 255));
                    p(a, avail, nb.s());
                    k(b, avail, nb.s());
                    EXPECT_TRUE(std::equal(a, a + 32, b)) << "availability " << avail;
                }
            });
    }
    return cases;
}


// The ramps do reach both clips: a plane prediction over them holds 0 and 255.
TEST(intra_kernels, steep_plane_saturates_at_both_ends) {
    std::mt19937 rng(5);
    for (int tries = 0; tries < 200; ++tries) {
        neighbour_buffer nb(rng);
        alignas(16) uint8_t out[256];
        table(ns_util::g_krvCpuFlags).Pred16x16Buf[3](out, nb.s());
        if (std::count(out, out + 256, 0) && std::count(out, out + 256, 255)) return;
    }
    ADD_FAILURE() << "no neighbour buffer drove the plane to both clips";
}

// The chroma buffer needs 32-byte alignment only where AVX2 is chosen: the SSE2 and SSSE3
// tables predict into a buffer 16 bytes past a 32-byte boundary.
TEST(intra_kernels, chroma_buffer_below_avx2_takes_16_byte_alignment) {
    using namespace ns_util::krv_cpu;
    for (const uint32_t word : {sse2, sse2 | ssse3}) {
        if (!krv_parity::missing_level(word).empty()) GTEST_SKIP() << krv_parity::missing_level(word);
        std::mt19937 rng(word);
        for (int m = 0; m < 7; ++m) {
            neighbour_buffer nb(rng);
            alignas(32) uint8_t a[64 + 16], b[64 + 16];
            table(0).PredChromaBuf[m](a + 16, nb.s());
            table(word).PredChromaBuf[m](b + 16, nb.s());
            EXPECT_TRUE(std::equal(a + 16, a + 80, b + 16)) << "word " << word << " mode " << m;
        }
    }
}

}  // namespace
}  // namespace ns_avc

std::vector<krv_parity::parity_case> krv_kernel_tables::intra_prediction() { return ns_avc::krv_intra_pred_simd_test::intra_cases(); }
