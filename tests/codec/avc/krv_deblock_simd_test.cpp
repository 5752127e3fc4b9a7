// The loop filter's SSE2 kernels against the portable ones through the kernel-parity
// harness: edges of random and near-flat samples with thresholds at their extremes and at
// equality, wide strides, and strengths of random coefficients, motion and references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/avc/krv_deblock.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"

namespace ns_avc {
namespace krv_deblock_simd_test {

using krv_parity::pixel_area;

// One pointer per loop filter kernel, so that the parity harness can pick a kernel by member
// pointer. It must hold function pointers and nothing else, because the slot test at the end walks
// the struct as a plain array of pointers.
struct deblock_slots {
    krv_bs_inner16_fn BsInner16x16;
    krv_bs_inner_fn BsInner;
    krv_luma_bs4_fn LumaVBs4, LumaHBs4;
    krv_luma_bs_fn LumaV, LumaH;
    krv_chroma_bs4_fn ChromaVBs4, ChromaHBs4;
    krv_chroma_bs_fn ChromaV, ChromaH;
    krv_bs_edge_fn BsLeft, BsTop;
};

// Builds a filter for the given CPU word and copies its kernel pointers out, so they stay usable
// after the local object is gone. The list is positional and has to follow the member order of
// deblock_slots.
deblock_slots slots(uint32_t word) {
    const krvCDeblock d(0, nullptr, word);
    return {d.BsInner16x16, d.BsInner,  d.LumaVBs4,   d.LumaHBs4, d.LumaV, d.LumaH,
            d.ChromaVBs4,   d.ChromaHBs4, d.ChromaV, d.ChromaH,  d.BsLeft, d.BsTop};
}

int uniform(std::mt19937& rng, int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// Samples around an edge: near-flat areas with a step, so that every branch of the filters
// is taken, or plain noise; some steps are as high as a sample goes, where the byte-lane
// filters' sums saturate.
void paint(pixel_area& a, std::mt19937& rng) {
    // Mode 0 is plain noise, 1 adds a moderate step, 2 and 3 stay near-flat without a step, and 4
    // allows a step of up to 255 either way.
    const int mode = uniform(rng, 0, 4);
    const int base = uniform(rng, 0, 255), noise = uniform(rng, 0, 6);
    const int step = mode == 4 ? uniform(rng, -255, 255) : uniform(rng, -40, 40);
    int i = 0;
    a.fill([&] {
        ++i;
        if (mode == 0) return static_cast<int>(rng() & 255);
        // 7919 is odd, so the product has the parity of i and the step lands on every second
        // sample in fill order. The clamp keeps the sum a valid sample: base 250 with step 40
        // becomes 255.
        return std::clamp(base + ((i * 7919) % 2 ? step : 0) * (mode != 2 && mode != 3) + uniform(rng, -noise, noise),
                          0, 255);
    });
}

struct thresholds {
    int alpha, beta;
    int8_t tc0[4];
};

// Draws alpha and beta from the tables at one common index, then replaces them for some kinds.
// With a strict comparison a threshold of 0 can never be met, so kinds 0 and 2 exercise the
// unfiltered path, while kind 6 puts both at 255.
thresholds draw_thresholds(std::mt19937& rng) {
    thresholds t{};
    const int index = uniform(rng, 0, 51);
    const int kind = uniform(rng, 0, 6);
    t.alpha = kind == 0 ? 0 : kind == 1 || kind == 6 ? 255 : kDeblockAlpha[index];
    t.beta = kind == 2 ? 0 : kind == 1 ? 18 : kind == 6 ? 255 : kDeblockBeta[index];
    // Each of the four entries is drawn on its own, so one edge can mix -1 with table values for
    // strengths 1 to 3.
    for (int8_t& c : t.tc0)
        c = static_cast<int8_t>(uniform(rng, 0, 4) == 0 ? -1 : kDeblockTc0[index][uniform(rng, 1, 3)]);
    if (kind == 3) std::fill(std::begin(t.tc0), std::end(t.tc0), int8_t{25});
    return t;
}

// An edge of `lines` lines, `span` samples on each side; q0 at the area's middle.
template <class Call>
void compare_edge(bool vertical, int lines, int span, std::mt19937& rng, Call call) {
    // A vertical edge has its samples side by side, a horizontal one has them stacked. For luma
    // with 16 lines and a span of 4 that gives 8 x 16 or 16 x 8.
    const int across = 2 * span, w = vertical ? across : lines, h = vertical ? lines : across;
    const int stride = w + uniform(rng, 0, 1) * 16 + uniform(rng, 0, 7);
    pixel_area a(w, h, stride), b(w, h, stride);
    paint(a, rng);
    paint(b, rng);
    const thresholds t = draw_thresholds(rng);
    // The kernels take a pointer to q0, the first sample past the edge: 4 columns in for vertical
    // luma, 4 whole strides down for horizontal luma.
    const int offset = vertical ? span : span * stride;
    // Both kernels start from copies of the same samples, and the originals stay untouched as the
    // reference for the check outside the block.
    pixel_area pa(a), pb(b), ma(a), mb(b);
    call(false, pa.origin() + offset, pb.origin() + offset, stride, t);
    call(true, ma.origin() + offset, mb.origin() + offset, stride, t);
    EXPECT_TRUE(pa == ma) << "alpha " << t.alpha << " beta " << t.beta << " stride " << stride;
    EXPECT_TRUE(pb == mb);
    EXPECT_TRUE(ma.only_block_changed(a));
}

// The luma kernels work on one plane, so the adapter drops the second pointer and the second area
// just stays equal to its copy.
auto luma_strong_checker(bool vertical) {
    return [vertical](krv_luma_bs4_fn plain, krv_luma_bs4_fn member, std::mt19937& rng) {
        compare_edge(vertical, 16, 4, rng, [&](bool m, uint8_t* q0, uint8_t*, int32_t s, const thresholds& t) {
            (m ? member : plain)(q0, s, t.alpha, t.beta);
        });
    };
}

auto luma_checker(bool vertical) {
    return [vertical](krv_luma_bs_fn plain, krv_luma_bs_fn member, std::mt19937& rng) {
        compare_edge(vertical, 16, 4, rng, [&](bool m, uint8_t* q0, uint8_t*, int32_t s, const thresholds& t) {
            (m ? member : plain)(q0, s, t.alpha, t.beta, t.tc0);
        });
    };
}

// Chroma kernels filter both planes in one call, with 8 lines and 2 samples on each side of the
// edge.
auto chroma_strong_checker(bool vertical) {
    return [vertical](krv_chroma_bs4_fn plain, krv_chroma_bs4_fn member, std::mt19937& rng) {
        compare_edge(vertical, 8, 2, rng, [&](bool m, uint8_t* u, uint8_t* v, int32_t s, const thresholds& t) {
            (m ? member : plain)(u, v, s, t.alpha, t.beta);
        });
    };
}

auto chroma_checker(bool vertical) {
    return [vertical](krv_chroma_bs_fn plain, krv_chroma_bs_fn member, std::mt19937& rng) {
        compare_edge(vertical, 8, 2, rng, [&](bool m, uint8_t* u, uint8_t* v, int32_t s, const thresholds& t) {
            (m ? member : plain)(u, v, s, t.alpha, t.beta, t.tc0);
        });
    };
}

// A 3 x 3 block of macroblocks' records; the middle one is current.
struct mb_records {
    static constexpr int kWidth = 3;
    std::vector<uint8_t> tc = std::vector<uint8_t>(24 * 9);
    std::vector<uint32_t> mv = std::vector<uint32_t>(16 * 9);
    std::vector<int8_t> refs = std::vector<int8_t>(4 * 9);
    explicit mb_records(std::mt19937& rng) {
        const int coded = uniform(rng, 0, 3);  // how often a block has coefficients
        // With coded at 0 the draw is always 0 and every block has coefficients; with 3 about one
        // block in four has them, which leaves room for motion and references to decide.
        for (uint8_t& c : tc)
            c = static_cast<uint8_t>(uniform(rng, 0, coded) == 0 ? uniform(rng, 1, 16) : 0);
        const int spread = uniform(rng, 0, 1) ? 5 : 600;  // around the 4 quarter-sample limit, or wide
        const int base_x = uniform(rng, -2000, 2000), base_y = uniform(rng, -500, 500);
        for (uint32_t& m : mv) {
            const int x = base_x + uniform(rng, -spread, spread), y = base_y + uniform(rng, -spread, spread);
            // x goes in the low half and y in the high half. The cast to uint16_t comes first so
            // that a negative x does not spread its sign bits into y: x = -1, y = 0 packs to
            // 0x0000ffff.
            m = static_cast<uint16_t>(x) | static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16;
        }
        // With a single picture all references agree, so a difference in strength can come from
        // coefficients or vectors alone.
        const int pictures = uniform(rng, 1, 3);
        for (int8_t& r : refs)
            r = static_cast<int8_t>(uniform(rng, 0, pictures - 1));
    }
    // Record 4 is the centre of the 3 x 3 block, so the records one back (left) and three back
    // (above) both lie inside the vectors.
    const uint8_t* tc_at() const { return tc.data() + 24 * 4; }
    const uint32_t* mv_at() const { return mv.data() + 16 * 4; }
    const int8_t* refs_at() const { return refs.data() + 4 * 4; }
};

void bs_inner16_checker(krv_bs_inner16_fn plain, krv_bs_inner16_fn member, std::mt19937& rng) {
    const mb_records r(rng);
    uint8_t a[32], b[32];
    // The outputs start at bytes 4 and 20, past the places of the two macroblock edges. The 0xee
    // fill makes a write to those bytes by just one of the kernels show up in the full comparison.
    std::fill(std::begin(a), std::end(a), uint8_t{0xee});
    std::copy(std::begin(a), std::end(a), b);
    plain(r.tc_at(), a + 4, a + 20);
    member(r.tc_at(), b + 4, b + 20);
    EXPECT_TRUE(std::equal(std::begin(a), std::end(a), b));
}

void bs_inner_checker(krv_bs_inner_fn plain, krv_bs_inner_fn member, std::mt19937& rng) {
    const mb_records r(rng);
    uint8_t a[32], b[32];
    std::fill(std::begin(a), std::end(a), uint8_t{0xee});
    std::copy(std::begin(a), std::end(a), b);
    plain(r.tc_at(), r.mv_at(), r.refs_at(), a + 4, a + 20);
    member(r.tc_at(), r.mv_at(), r.refs_at(), b + 4, b + 20);
    EXPECT_TRUE(std::equal(std::begin(a), std::end(a), b));
}

// The distance is how many records back the neighbour lies: 1 for the left macroblock, the row
// width for the one above. The packed results are compared whole.
auto bs_edge_checker(int distance) {
    return [distance](krv_bs_edge_fn plain, krv_bs_edge_fn member, std::mt19937& rng) {
        const mb_records r(rng);
        EXPECT_EQ(member(r.tc_at(), r.mv_at(), r.refs_at(), distance),
                  plain(r.tc_at(), r.mv_at(), r.refs_at(), distance));
    };
}

std::vector<krv_parity::parity_case> deblock_cases() {
    std::vector<krv_parity::parity_case> cases;
    using krv_parity::add_entry;
    using S = deblock_slots;
    const char* t = "deblock";
    add_entry(cases, t, "BsInner16x16", &S::BsInner16x16, slots, bs_inner16_checker);
    add_entry(cases, t, "BsInner", &S::BsInner, slots, bs_inner_checker);
    add_entry(cases, t, "LumaVBs4", &S::LumaVBs4, slots, luma_strong_checker(true));
    add_entry(cases, t, "LumaHBs4", &S::LumaHBs4, slots, luma_strong_checker(false));
    add_entry(cases, t, "LumaV", &S::LumaV, slots, luma_checker(true));
    add_entry(cases, t, "LumaH", &S::LumaH, slots, luma_checker(false));
    add_entry(cases, t, "ChromaVBs4", &S::ChromaVBs4, slots, chroma_strong_checker(true));
    add_entry(cases, t, "ChromaHBs4", &S::ChromaHBs4, slots, chroma_strong_checker(false));
    add_entry(cases, t, "ChromaV", &S::ChromaV, slots, chroma_checker(true));
    add_entry(cases, t, "ChromaH", &S::ChromaH, slots, chroma_checker(false));
    add_entry(cases, t, "BsLeft", &S::BsLeft, slots, bs_edge_checker(1));
    add_entry(cases, t, "BsTop", &S::BsTop, slots, bs_edge_checker(mb_records::kWidth));
    return cases;
}


TEST(deblock_kernels, sse2_fills_all_twelve_slots) {
    const deblock_slots plain = slots(0), sse2 = slots(ns_util::krv_cpu::sse2);
    EXPECT_EQ(sse2.LumaH, &krv_deblock_luma_hedge_sse2);
    EXPECT_EQ(sse2.BsTop, &krv_deblock_bs_top_sse2);
    // Comparing slot by slot catches a kernel left at its portable version. It could not notice
    // two SSE2 kernels swapped, which is what the two named checks above help with.
    const auto* p = reinterpret_cast<const void* const*>(&plain);
    const auto* s = reinterpret_cast<const void* const*>(&sse2);
    for (size_t i = 0; i < sizeof(deblock_slots) / sizeof(void*); ++i)
        EXPECT_NE(p[i], s[i]) << "slot " << i;
}

}  // namespace
}  // namespace ns_avc

// Defined outside the namespaces above, as the entry point that hands this table's cases to the
// harness.
std::vector<krv_parity::parity_case> krv_kernel_tables::deblock() { return ns_avc::krv_deblock_simd_test::deblock_cases(); }
