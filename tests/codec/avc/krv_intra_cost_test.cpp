// The fused intra-cost kernels of the encoder distortion table. There are no portable forms:
// each member is compared with a test-only reference that predicts every candidate through
// the intra table's portable kernels, measures it with the codec utilities' portable
// distortion kernels and applies the documented choice, return form and limits. So the
// chosen mode's prediction is also the portable prediction of that mode, and its distortion
// the per-size measure of it. The members are the conformance run's intra_cost table; worked
// cases pin the tie rules and limits, and the slot table is checked by flag word.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/krv_enc_distortion.h"
#include "codec/avc/krv_intra_pred.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_distortion.h"
#include "support/sanitizers.h"

namespace krv_intra_cost_test {

using namespace ns_avc;
using krv_parity::guarded;
using krv_parity::missing_level;
namespace cpu = ns_util::krv_cpu;

// Seeded rounds per member: 20,000 in the plain build (about a second each unoptimised),
// fewer under the sanitizers and the emulator (KRV_INTRA_COST_ROUNDS), where each costs
// ten to a hundred times as much.
constexpr bool kSanitized = miravon::test::kAddressSanitizer;
int rounds() {
    if (const char* env = std::getenv("KRV_INTRA_COST_ROUNDS")) return std::atoi(env);
    return kSanitized ? 2000 : 20000;
}

constexpr int kCandidateMode[9] = {2, 1, 0, 8, 3, 7, 4, 5, 6};

const krvCIntraPred& portable_pred() {
    static const std::unique_ptr<krvCIntraPred> p(krvCIntraPred::Create(0, 0));
    return *p;
}
const ns_util::krvCDistortion& portable_measure() {
    static const std::unique_ptr<ns_util::krvCDistortion> d(ns_util::krvCDistortion::Create(0));
    return *d;
}

// ---- inputs

// Random bytes, four from each draw.
struct byte_source {
    std::mt19937& rng;
    uint32_t word = 0;
    int left = 0;
    int next() {
        if (left == 0) word = rng(), left = 4;
        --left;
        const int b = static_cast<int>(word & 0xff);
        word >>= 8;
        return b;
    }
};

// Samples of one kind: 0 random, 1 all `near`, 2 within 4 of `near`, 3 only 0 and 255, 4 a
// ramp through `near`.
int sample(byte_source& bytes, int kind, int near, int i) {
    int v = bytes.next();
    if (kind == 1) v = near;
    if (kind == 2) v = near + v % 9 - 4;
    if (kind == 3) v = v & 1 ? 255 : 0;
    if (kind == 4) v = near + (i % 23) * 3 - 33 + v % 3;
    return std::clamp(v, 0, 255);
}

// A neighbour buffer of stride 32 whose allocation starts exactly at p[-8, -1] (S - 40), so
// an address checker sees any read before what the kernels may touch. Only the samples a
// kernel may read are drawn: the row above (from p[-8, -1]) and the four bytes left of each
// row; the block's own positions stay as they are, which no kernel may use.
struct neighbours {
    guarded<uint8_t> bytes{40 + 32 * 16, 32, 0};
    const uint8_t* s() { return bytes.data() + 40; }
    void fill(byte_source& b, int kind, int near) {
        for (int i = 0; i < 40; ++i)
            bytes[i] = static_cast<uint8_t>(sample(b, kind, near, i));
        for (int y = 0; y < 16; ++y)
            for (int x = -4; x < 0; ++x)
                bytes[40 + 32 * y + x] = static_cast<uint8_t>(sample(b, kind, near, 40 + y));
    }
};

void fill_block(byte_source& b, uint8_t* dst, int count, int kind, int near) {
    for (int i = 0; i < count; ++i)
        dst[i] = static_cast<uint8_t>(sample(b, kind, near, i));
}

// ---- references

struct outcome {
    uint32_t returned = 0;
    std::vector<int32_t> costs;        // whole blocks: the cost array after the call
    std::vector<uint8_t> out;          // the written prediction
    std::vector<int32_t> distortions;  // nine-candidate 8x8: the scratch's record
    bool operator==(const outcome&) const = default;
};

void PrintTo(const outcome& o, std::ostream* os) {
    *os << "returned 0x" << std::hex << o.returned << std::dec << ", costs {";
    for (const int32_t c : o.costs)
        *os << c << " ";
    *os << "}";
}

// Vertical when at most both others, then Horizontal when at most DC.
int choose_vhd(int32_t v, int32_t h, int32_t dc) {
    if (v <= h && v <= dc) return 0;
    return h <= dc ? 1 : 2;
}

outcome ref_16x16(bool satd, const uint8_t* s, const uint8_t* src, const int32_t* penalties) {
    const auto& m = portable_measure();
    alignas(16) uint8_t pred[3][256];
    outcome o;
    for (int mode = 0; mode < 3; ++mode) {
        portable_pred().Pred16x16Buf[mode](pred[mode], s);
        o.costs.push_back(penalties[mode] + (satd ? m.satd2[6] : m.sad2[6])(src, 16, pred[mode], 16));
    }
    o.returned = static_cast<uint32_t>(choose_vhd(o.costs[0], o.costs[1], o.costs[2]));
    o.out.assign(pred[o.returned], pred[o.returned] + 256);
    return o;
}

outcome ref_chroma(bool satd, bool fourth, const uint8_t* s_cb, const uint8_t* s_cr, const uint8_t* src_cb,
                   const uint8_t* src_cr, const int32_t* penalties) {
    const auto measure = satd ? portable_measure().satd2[3] : portable_measure().sad2[3];
    alignas(32) uint8_t pred[3][2][64];
    outcome o;
    for (int mode = 0; mode < 3; ++mode) {
        portable_pred().PredChromaBuf[mode](pred[mode][0], s_cb);
        portable_pred().PredChromaBuf[mode](pred[mode][1], s_cr);
        o.costs.push_back(penalties[mode] + measure(src_cb, 8, pred[mode][0], 8) +
                          measure(src_cr, 8, pred[mode][1], 8));
    }
    o.costs.push_back(penalties[3] + (fourth ? o.costs[2] - penalties[2] : 0));
    const int choice = choose_vhd(o.costs[2], o.costs[1], o.costs[0]);
    o.returned = static_cast<uint32_t>(2 - choice);
    o.out.assign(pred[o.returned][0], pred[o.returned][0] + 64);
    o.out.insert(o.out.end(), pred[o.returned][1], pred[o.returned][1] + 64);
    return o;
}

int32_t measure4x4(bool satd, const uint8_t* src, const uint8_t* pred) {
    return (satd ? portable_measure().satd2[0] : portable_measure().sad2[0])(src, 16, pred, 4);
}

outcome ref_4x4_four(bool satd, const uint8_t* s, const uint8_t* src, const int32_t* penalties) {
    uint8_t pred[4][16];
    uint32_t best_total = 0;
    int best = 0;
    for (int k = 0; k < 4; ++k) {
        portable_pred().Pred4x4[kCandidateMode[k]](pred[k], s);
        const uint32_t total =
            static_cast<uint32_t>(measure4x4(satd, src, pred[k]) + (penalties[k] & 0xffff)) & 0xffff;
        if (k == 0 || total < best_total) best_total = total, best = k;
    }
    outcome o;
    o.returned = best_total << 16 | static_cast<uint32_t>(kCandidateMode[best]);
    o.out.assign(pred[best], pred[best] + 16);
    return o;
}

outcome ref_4x4_nine(bool satd, const uint8_t* s, const uint8_t* src, const int32_t* penalties) {
    uint8_t pred[9][16];
    uint32_t totals[9];
    for (int k = 0; k < 9; ++k) {
        portable_pred().Pred4x4[kCandidateMode[k]](pred[k], s);
        const int32_t d = measure4x4(satd, src, pred[k]);
        totals[k] = static_cast<uint32_t>(k == 0 ? penalties[0] + d
                                                 : std::min(std::min(penalties[k], 32767) + d, 8191));
    }
    int best = 1;
    for (int k = 2; k < 9; ++k)
        if (totals[k] < totals[best]) best = k;
    if ((totals[0] & 0xffff) <= totals[best]) best = 0;
    outcome o;
    o.returned = static_cast<uint32_t>(best) << 16 | (totals[best] & 0xffff);
    o.out.assign(pred[best], pred[best] + 16);
    return o;
}

int32_t measure8x8(bool sa8d, const uint8_t* src, const uint8_t* pred) {
    return (sa8d ? portable_measure().sa8d2[3] : portable_measure().sad2[3])(src, 16, pred, 8);
}

outcome ref_8x8_three(bool sa8d, const uint8_t* f, const uint8_t* src, const int32_t* penalties) {
    alignas(16) uint8_t pred[3][64];
    int32_t totals[3];
    for (int k = 0; k < 3; ++k) {
        portable_pred().Pred8x8Ref[kCandidateMode[k]](pred[k], f);
        totals[k] = penalties[k] + measure8x8(sa8d, src, pred[k]);
    }
    int best = 0;
    if (totals[1] < totals[0])
        best = totals[2] < totals[1] ? 2 : 1;
    else if (totals[2] < totals[0])
        best = 2;
    outcome o;
    o.returned = static_cast<uint32_t>(kCandidateMode[best]) * 65536u + static_cast<uint32_t>(totals[best]);
    o.out.assign(pred[best], pred[best] + 64);
    return o;
}

outcome ref_8x8_nine(bool sa8d, int32_t cap, const uint8_t* f, const uint8_t* src, const int32_t* penalties) {
    alignas(16) uint8_t pred[9][64];
    int32_t totals[9];
    outcome o;
    for (int k = 0; k < 9; ++k) {
        portable_pred().Pred8x8Ref[kCandidateMode[k]](pred[k], f);
        const int32_t d = measure8x8(sa8d, src, pred[k]);
        o.distortions.push_back(d);
        totals[k] = std::min(penalties[k] + d, cap);
    }
    int best = 0;
    for (int k = 1; k < 8; ++k)
        if (totals[k] < totals[best]) best = k;
    if (totals[8] < totals[best]) best = 8;
    o.returned = static_cast<uint32_t>(best) << 16 | static_cast<uint32_t>(totals[best]);
    o.out.assign(pred[best], pred[best] + 64);
    return o;
}

// ---- calling the members, with their buffers at the documented sizes and alignments

outcome run_16x16(krv_intra_cost16_fn k, const uint8_t* s, const uint8_t* src, const int32_t* penalties) {
    guarded<uint8_t> out(257, 16, 16);  // written at an odd address: any alignment
    outcome o;
    o.costs.assign(penalties, penalties + 3);
    o.returned = k(out.data() + 1, s, src, o.costs.data());
    o.out.assign(out.data() + 1, out.data() + 257);
    EXPECT_TRUE(out.guards_intact());
    return o;
}

outcome run_chroma(krv_intra_cost_chroma_fn k, const uint8_t* s_cb, const uint8_t* s_cr,
                   const uint8_t* src_cb, const uint8_t* src_cr, const int32_t* penalties) {
    guarded<uint8_t> out(128, 16, 16);
    outcome o;
    o.costs.assign(penalties, penalties + 4);
    o.returned = k(out.data(), s_cb, s_cr, src_cb, src_cr, o.costs.data());
    o.out.assign(out.data(), out.data() + 128);
    EXPECT_TRUE(out.guards_intact());
    return o;
}

outcome run_4x4_four(krv_intra_cost4x4_4_fn k, const uint8_t* s, const uint8_t* src,
                     const int32_t* penalties) {
    guarded<uint8_t> out(17, 16, 16);
    outcome o;
    o.returned = k(out.data() + 1, s, src, penalties);
    o.out.assign(out.data() + 1, out.data() + 17);
    EXPECT_TRUE(out.guards_intact());
    return o;
}

outcome run_4x4_nine(krv_intra_cost4x4_9_fn k, const uint8_t* s, const uint8_t* src,
                     const int32_t* penalties) {
    guarded<uint8_t> out(17, 16, 16), scratch(160, 16, 16);
    outcome o;
    o.returned = k(s, src, penalties, scratch.data(), out.data() + 1);
    o.out.assign(out.data() + 1, out.data() + 17);
    EXPECT_TRUE(out.guards_intact());
    EXPECT_TRUE(scratch.guards_intact());
    return o;
}

outcome run_8x8_three(krv_intra_cost8x8_3_fn k, const uint8_t* f, const uint8_t* src,
                      const int32_t* penalties) {
    guarded<uint8_t> out(64, 16, 16);
    outcome o;
    o.returned = k(out.data(), f, src, penalties);
    o.out.assign(out.data(), out.data() + 64);
    EXPECT_TRUE(out.guards_intact());
    return o;
}

outcome run_8x8_nine(krv_intra_cost8x8_9_fn k, const uint8_t* f, const uint8_t* src,
                     const int32_t* penalties) {
    guarded<uint8_t> out(65, 16, 16), scratch(612, 16, 16);
    outcome o;
    o.returned = k(out.data() + 1, src, f, scratch.data(), penalties);
    o.out.assign(out.data() + 1, out.data() + 65);
    for (int i = 0; i < 9; ++i) {
        int32_t d;
        std::memcpy(&d, scratch.data() + 576 + 4 * i, 4);
        o.distortions.push_back(d);
    }
    EXPECT_TRUE(out.guards_intact());
    EXPECT_TRUE(scratch.guards_intact());
    return o;
}

// ---- every member against its reference

// The inputs of one round: neighbours of luma and both chroma planes, sources, a filtered
// array (index 6 copies index 7) and penalties, drawn to produce ties and to reach each
// limit. A flat neighbourhood with a flat source gives every mode distortion 0.
struct round_inputs {
    neighbours luma, cb, cr;
    alignas(16) uint8_t src[256], src_cb[64], src_cr[64], filtered[32];
    int32_t penalties[9];

    enum parts { luma_parts = 1, chroma_parts = 2, filtered_parts = 4 };
    void draw(std::mt19937& rng, int parts) {
        byte_source b{rng};
        const int kind = b.next() % 5, near = b.next();
        if (parts & luma_parts) luma.fill(b, kind, near);
        if (parts & chroma_parts) {
            cb.fill(b, kind, near);
            cr.fill(b, kind, near);
            fill_block(b, src_cb, 64, kind, near);
            fill_block(b, src_cr, 64, kind, near);
        } else {
            fill_block(b, src, 256, kind, near);
        }
        if (parts & filtered_parts) {
            fill_block(b, filtered, 32, kind, near);
            filtered[6] = filtered[7];
        }
        const int same = b.next() * 8;
        for (int32_t& p : penalties)
            p = b.next() % 4 == 0 ? same : b.next() * 8;
    }
    // Penalties in [0, limit], some equal.
    void limit_penalties(int32_t limit) {
        for (int32_t& p : penalties)
            p = std::min(p * (limit / 2040 + 1), limit);
    }
};

struct member {
    const char* name;
    uint32_t level;
    int parts;  // which inputs the member reads
    std::function<void(round_inputs&)> check;
};

std::vector<member> members() {
    std::vector<member> m;
    const auto whole16 = [&m](const char* name, uint32_t level, krv_intra_cost16_fn k, bool satd) {
        m.push_back({name, level, round_inputs::luma_parts, [=](round_inputs& in) {
                         in.limit_penalties(1 << 20);
                         ASSERT_EQ(run_16x16(k, in.luma.s(), in.src, in.penalties),
                                   ref_16x16(satd, in.luma.s(), in.src, in.penalties));
                     }});
    };
    whole16("16x16_sad_sse2", cpu::sse2, krv_intra_cost_16x16_sad_sse2, false);
    whole16("16x16_sad_ssse3", cpu::ssse3, krv_intra_cost_16x16_sad_ssse3, false);
    whole16("16x16_sad_avx2", cpu::avx2, krv_intra_cost_16x16_sad_avx2, false);
    whole16("16x16_satd_sse2", cpu::sse2, krv_intra_cost_16x16_satd_sse2, true);
    whole16("16x16_satd_ssse3", cpu::ssse3, krv_intra_cost_16x16_satd_ssse3, true);
    whole16("16x16_satd_avx2", cpu::avx2, krv_intra_cost_16x16_satd_avx2, true);
    const auto chroma = [&m](const char* name, uint32_t level, krv_intra_cost_chroma_fn k, bool satd) {
        m.push_back({name, level, round_inputs::chroma_parts, [=](round_inputs& in) {
                         in.limit_penalties(1 << 20);
                         ASSERT_EQ(run_chroma(k, in.cb.s(), in.cr.s(), in.src_cb, in.src_cr, in.penalties),
                                   ref_chroma(satd, level != cpu::avx2, in.cb.s(), in.cr.s(), in.src_cb,
                                              in.src_cr, in.penalties));
                     }});
    };
    chroma("chroma_sad_sse2", cpu::sse2, krv_intra_cost_chroma_sad_sse2, false);
    chroma("chroma_satd_sse2", cpu::sse2, krv_intra_cost_chroma_satd_sse2, true);
    chroma("chroma_satd_ssse3", cpu::ssse3, krv_intra_cost_chroma_satd_ssse3, true);
    chroma("chroma_satd_avx2", cpu::avx2, krv_intra_cost_chroma_satd_avx2, true);
    const auto four = [&m](const char* name, krv_intra_cost4x4_4_fn k, bool satd) {
        m.push_back({name, cpu::sse2, round_inputs::luma_parts, [=](round_inputs& in) {
                         in.limit_penalties(60000);
                         ASSERT_EQ(run_4x4_four(k, in.luma.s(), in.src, in.penalties),
                                   ref_4x4_four(satd, in.luma.s(), in.src, in.penalties));
                     }});
    };
    four("4x4_sad4_sse2", krv_intra_cost_4x4_sad4_sse2, false);
    four("4x4_satd4_sse2", krv_intra_cost_4x4_satd4_sse2, true);
    const auto nine4 = [&m](const char* name, uint32_t level, krv_intra_cost4x4_9_fn k, bool satd) {
        m.push_back({name, level, round_inputs::luma_parts, [=](round_inputs& in) {
                         // The SAD forms rely on penalties below 4112; the SATD forms clamp.
                         in.limit_penalties(satd ? 40000 : 4111);
                         ASSERT_EQ(run_4x4_nine(k, in.luma.s(), in.src, in.penalties),
                                   ref_4x4_nine(satd, in.luma.s(), in.src, in.penalties));
                     }});
    };
    nine4("4x4_sad9_ssse3", cpu::ssse3, krv_intra_cost_4x4_sad9_ssse3, false);
    nine4("4x4_sad9_sse4", cpu::sse41, krv_intra_cost_4x4_sad9_sse4, false);
    nine4("4x4_satd9_ssse3", cpu::ssse3, krv_intra_cost_4x4_satd9_ssse3, true);
    nine4("4x4_satd9_sse4", cpu::sse41, krv_intra_cost_4x4_satd9_sse4, true);
    const auto three8 = [&m](const char* name, uint32_t level, krv_intra_cost8x8_3_fn k, bool sa8d) {
        m.push_back({name, level, round_inputs::filtered_parts, [=](round_inputs& in) {
                         in.limit_penalties(1 << 20);
                         ASSERT_EQ(run_8x8_three(k, in.filtered, in.src, in.penalties),
                                   ref_8x8_three(sa8d, in.filtered, in.src, in.penalties));
                     }});
    };
    three8("8x8_sad3_sse2", cpu::sse2, krv_intra_cost_8x8_sad3_sse2, false);
    three8("8x8_sa8d3_ssse3", cpu::ssse3, krv_intra_cost_8x8_sa8d3_ssse3, true);
    const auto nine8 = [&m](const char* name, uint32_t level, krv_intra_cost8x8_9_fn k, bool sa8d,
                            int32_t cap) {
        m.push_back({name, level, round_inputs::filtered_parts, [=](round_inputs& in) {
                         in.limit_penalties(40000);
                         ASSERT_EQ(run_8x8_nine(k, in.filtered, in.src, in.penalties),
                                   ref_8x8_nine(sa8d, cap, in.filtered, in.src, in.penalties));
                     }});
    };
    nine8("8x8_sad9_ssse3", cpu::ssse3, krv_intra_cost_8x8_sad9_ssse3, false, 16383);
    nine8("8x8_sad9_sse4", cpu::sse41, krv_intra_cost_8x8_sad9_sse4, false, 32767);
    nine8("8x8_sa8d9_ssse3", cpu::ssse3, krv_intra_cost_8x8_sa8d9_ssse3, true, 32767);
    nine8("8x8_sa8d9_sse4", cpu::sse41, krv_intra_cost_8x8_sa8d9_sse4, true, 32767);
    return m;
}

// One case per member, named without its level, whose one round runs all the seeded rounds.
std::vector<krv_parity::parity_case> intra_cost_cases() {
    std::vector<krv_parity::parity_case> cases;
    for (const member& m : members()) {
        std::string name = m.name;
        name.erase(name.rfind('_'));
        cases.push_back({"intra_cost", name, m.level, [m](std::mt19937& rng) {
                             const auto in = std::make_unique<round_inputs>();
                             for (int round = 0, n = rounds(); round < n && !testing::Test::HasFailure();
                                  ++round) {
                                 in->draw(rng, m.parts);
                                 SCOPED_TRACE(testing::Message() << "round " << round);
                                 m.check(*in);
                             }
                         }});
    }
    return cases;
}

// ---- worked cases

using fn = void (*)();
template <class F>
fn as_fn(F f) {
    return reinterpret_cast<fn>(f);
}

std::array<fn, 16> slots(const krvCEncDistortion& d) {
    return {as_fn(d.IntraCost4x4Satd4), as_fn(d.IntraCost4x4Sad4),   as_fn(d.ReservedSatd1),
            as_fn(d.ReservedSad1),      as_fn(d.ReservedSatd2),      as_fn(d.ReservedSad2),
            as_fn(d.IntraCost16x16Sad), as_fn(d.IntraCost16x16Satd), as_fn(d.IntraCost4x4Satd9),
            as_fn(d.IntraCost4x4Sad9),  as_fn(d.IntraCost8x8Sa8d3),  as_fn(d.IntraCost8x8Sad3),
            as_fn(d.IntraCost8x8Sa8d9), as_fn(d.IntraCost8x8Sad9),   as_fn(d.IntraCostChromaSatd),
            as_fn(d.IntraCostChromaSad)};
}

TEST(intra_cost, slots_by_flag_word) {
    const fn none = nullptr;
    const std::array<fn, 16> sse2 = {as_fn(krv_intra_cost_4x4_satd4_sse2),
                                     as_fn(krv_intra_cost_4x4_sad4_sse2),
                                     none,
                                     none,
                                     none,
                                     none,
                                     as_fn(krv_intra_cost_16x16_sad_sse2),
                                     as_fn(krv_intra_cost_16x16_satd_sse2),
                                     none,
                                     none,
                                     none,
                                     as_fn(krv_intra_cost_8x8_sad3_sse2),
                                     none,
                                     none,
                                     as_fn(krv_intra_cost_chroma_satd_sse2),
                                     as_fn(krv_intra_cost_chroma_sad_sse2)};
    std::array<fn, 16> ssse3 = sse2;
    ssse3[6] = as_fn(krv_intra_cost_16x16_sad_ssse3);
    ssse3[7] = as_fn(krv_intra_cost_16x16_satd_ssse3);
    ssse3[8] = as_fn(krv_intra_cost_4x4_satd9_ssse3);
    ssse3[9] = as_fn(krv_intra_cost_4x4_sad9_ssse3);
    ssse3[10] = as_fn(krv_intra_cost_8x8_sa8d3_ssse3);
    ssse3[12] = as_fn(krv_intra_cost_8x8_sa8d9_ssse3);
    ssse3[13] = as_fn(krv_intra_cost_8x8_sad9_ssse3);
    ssse3[14] = as_fn(krv_intra_cost_chroma_satd_ssse3);
    std::array<fn, 16> sse41 = ssse3;
    sse41[8] = as_fn(krv_intra_cost_4x4_satd9_sse4);
    sse41[9] = as_fn(krv_intra_cost_4x4_sad9_sse4);
    sse41[12] = as_fn(krv_intra_cost_8x8_sa8d9_sse4);
    sse41[13] = as_fn(krv_intra_cost_8x8_sad9_sse4);
    std::array<fn, 16> avx2 = sse41;
    avx2[6] = as_fn(krv_intra_cost_16x16_sad_avx2);
    avx2[7] = as_fn(krv_intra_cost_16x16_satd_avx2);
    avx2[14] = as_fn(krv_intra_cost_chroma_satd_avx2);
    const uint32_t s2 = cpu::sse2, s3 = s2 | cpu::ssse3, s41 = s3 | cpu::sse41,
                   a2 = s41 | cpu::sse42 | cpu::avx | cpu::avx2;
    const struct {
        uint32_t word;
        std::array<fn, 16> want;
    } cases[] = {{0, {}}, {s2, sse2}, {s3, ssse3}, {s41, sse41}, {a2, avx2}, {~0u, avx2}};
    for (const auto& c : cases) {
        const std::unique_ptr<krvCEncDistortion> d(krvCEncDistortion::Create(c.word));
        ASSERT_TRUE(d);
        EXPECT_EQ(slots(*d), c.want) << "word 0x" << std::hex << c.word;
    }
}

// The whole-block members with the entries their choice reads: 16x16 [0] V, [1] H, [2] DC;
// chroma [0] DC, [1] H, [2] V.
struct whole_member {
    const char* name;
    uint32_t level;
    krv_intra_cost16_fn luma;
    krv_intra_cost_chroma_fn chroma;
    bool satd;
};
const whole_member kWhole[] = {
    {"16x16_sad_sse2", cpu::sse2, krv_intra_cost_16x16_sad_sse2, nullptr, false},
    {"16x16_sad_ssse3", cpu::ssse3, krv_intra_cost_16x16_sad_ssse3, nullptr, false},
    {"16x16_sad_avx2", cpu::avx2, krv_intra_cost_16x16_sad_avx2, nullptr, false},
    {"16x16_satd_sse2", cpu::sse2, krv_intra_cost_16x16_satd_sse2, nullptr, true},
    {"16x16_satd_ssse3", cpu::ssse3, krv_intra_cost_16x16_satd_ssse3, nullptr, true},
    {"16x16_satd_avx2", cpu::avx2, krv_intra_cost_16x16_satd_avx2, nullptr, true},
    {"chroma_sad_sse2", cpu::sse2, nullptr, krv_intra_cost_chroma_sad_sse2, false},
    {"chroma_satd_sse2", cpu::sse2, nullptr, krv_intra_cost_chroma_satd_sse2, true},
    {"chroma_satd_ssse3", cpu::ssse3, nullptr, krv_intra_cost_chroma_satd_ssse3, true},
    {"chroma_satd_avx2", cpu::avx2, nullptr, krv_intra_cost_chroma_satd_avx2, true},
};

// Calls a whole-block member on one neighbourhood and source (chroma: both planes alike).
outcome call_whole(const whole_member& m, neighbours& nb, const uint8_t* src, std::vector<int32_t> costs) {
    alignas(16) uint8_t out[256];
    outcome o;
    o.returned = m.luma ? m.luma(out, nb.s(), src, costs.data())
                        : m.chroma(out, nb.s(), nb.s(), src, src, costs.data());
    o.costs = costs;
    o.out.assign(out, out + (m.luma ? 256 : 128));
    return o;
}

TEST(intra_cost, whole_block_choices_and_costs) {
    std::mt19937 rng(230);
    for (const whole_member& m : kWhole) {
        if (!missing_level(m.level).empty()) continue;
        SCOPED_TRACE(m.name);
        const bool luma = m.luma != nullptr;
        const int n = luma ? 16 : 8, vertical = luma ? 0 : 2, dc = luma ? 2 : 0;
        byte_source b{rng};
        auto nb = std::make_unique<neighbours>();
        nb->fill(b, 0, 0);
        alignas(16) uint8_t src[256];
        // A source equal to the Vertical prediction: chosen, its entry unchanged.
        for (int i = 0; i < n * n; ++i)
            src[i] = nb->s()[i % n - 32];
        outcome o = call_whole(m, *nb, src, {0, 0, 0, 0});
        EXPECT_EQ(o.returned, static_cast<uint32_t>(vertical));
        EXPECT_EQ(o.costs[vertical], 0);
        // The fourth chroma entry takes the Vertical distortion except in the AVX2 form.
        if (!luma) {
            EXPECT_EQ(o.costs[3], 0);
        }

        // Penalties that outweigh any distortion decide alone; a second call adds again.
        fill_block(b, src, 256, 0, 0);
        const std::vector<int32_t> big = {1000000, 0, 1000000, 7};
        o = call_whole(m, *nb, src, big);
        EXPECT_EQ(o.returned, 1u);
        std::vector<int32_t> twice = o.costs;
        const uint32_t again = luma ? m.luma(o.out.data(), nb->s(), src, twice.data())
                                    : m.chroma(o.out.data(), nb->s(), nb->s(), src, src, twice.data());
        EXPECT_EQ(again, 1u);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(twice[i] - o.costs[i], o.costs[i] - big[i]) << "entry " << i;
        EXPECT_EQ(o.costs[3] - 7, luma || m.level == cpu::avx2 ? 0 : o.costs[vertical] - big[vertical]);

        // A flat neighbourhood: every mode predicts v, so equal totals go to Vertical.
        for (size_t i = 0; i < nb->bytes.size(); ++i)
            nb->bytes[i] = 77;
        std::fill(src, src + 256, 77);
        o = call_whole(m, *nb, src, {3, 3, 3, 0});
        EXPECT_EQ(o.returned, static_cast<uint32_t>(vertical));
        EXPECT_EQ(o.out, std::vector<uint8_t>(luma ? 256 : 128, 77));
        EXPECT_EQ(o.costs, (std::vector<int32_t>{3, 3, 3, 0}));

        // The largest differences: 255 against 0 and the reverse, without wrap (one DC
        // coefficient of 16 × 255 per 4x4 block, halved; or 255 per sample).
        for (const int level : {0, 255}) {
            for (size_t i = 0; i < nb->bytes.size(); ++i)
                nb->bytes[i] = static_cast<uint8_t>(level);
            std::fill(src, src + 256, static_cast<uint8_t>(255 - level));
            o = call_whole(m, *nb, src, {0, 0, 0, 0});
            const int32_t planes = luma ? 1 : 2, blocks = n * n / 16 * planes;
            EXPECT_EQ(o.costs[dc], m.satd ? blocks * 16 * 255 / 2 : blocks * 16 * 255);
            EXPECT_LT(o.costs[dc], 1 << 17);
        }
    }
}

// Sub-block tie rules and limits on a flat block, where every candidate's distortion is 0
// and the penalties decide.
TEST(intra_cost, sub_block_ties_and_limits) {
    auto nb = std::make_unique<neighbours>();
    for (size_t i = 0; i < nb->bytes.size(); ++i)
        nb->bytes[i] = 90;
    alignas(16) uint8_t src[256], filtered[32];
    std::fill(src, src + 256, 90);
    std::fill(filtered, filtered + 32, 90);
    const auto pens = [](int32_t all, std::initializer_list<std::pair<int, int32_t>> some) {
        std::array<int32_t, 9> p;
        p.fill(all);
        for (const auto& [i, v] : some)
            p[i] = v;
        return p;
    };
    if (missing_level(cpu::sse2).empty()) {
        for (const auto k : {krv_intra_cost_4x4_sad4_sse2, krv_intra_cost_4x4_satd4_sse2}) {
            const outcome o = run_4x4_four(k, nb->s(), src, pens(40, {}).data());
            EXPECT_EQ(o.returned, 40u << 16 | 2) << "equal totals keep DC";
            EXPECT_EQ(o.out, std::vector<uint8_t>(16, 90));
            EXPECT_EQ(run_4x4_four(k, nb->s(), src, pens(40, {{3, 39}}).data()).returned, 39u << 16 | 8);
            // Only the low 16 bits of a penalty count.
            EXPECT_EQ(run_4x4_four(k, nb->s(), src, pens(40, {{1, 0x10000 + 5}}).data()).returned,
                      5u << 16 | 1);
        }
        for (const auto k : {krv_intra_cost_8x8_sad3_sse2, krv_intra_cost_8x8_sa8d3_ssse3}) {
            if (k == krv_intra_cost_8x8_sa8d3_ssse3 && !missing_level(cpu::ssse3).empty()) continue;
            EXPECT_EQ(run_8x8_three(k, filtered, src, pens(6, {}).data()).returned, 2u * 65536 + 6);
            EXPECT_EQ(run_8x8_three(k, filtered, src, pens(10, {{1, 5}, {2, 5}}).data()).returned,
                      1u * 65536 + 5);
            EXPECT_EQ(run_8x8_three(k, filtered, src, pens(10, {{1, 6}, {2, 5}}).data()).returned,
                      0u * 65536 + 5);
        }
    }
    const struct {
        uint32_t level;
        krv_intra_cost4x4_9_fn k;
        bool satd;
    } nine4[] = {{cpu::ssse3, krv_intra_cost_4x4_sad9_ssse3, false},
                 {cpu::sse41, krv_intra_cost_4x4_sad9_sse4, false},
                 {cpu::ssse3, krv_intra_cost_4x4_satd9_ssse3, true},
                 {cpu::sse41, krv_intra_cost_4x4_satd9_sse4, true}};
    for (const auto& c : nine4) {
        if (!missing_level(c.level).empty()) continue;
        EXPECT_EQ(run_4x4_nine(c.k, nb->s(), src, pens(100, {}).data()).returned, 100u) << "DC wins ties";
        EXPECT_EQ(run_4x4_nine(c.k, nb->s(), src, pens(100, {{0, 101}}).data()).returned, 1u << 16 | 100);
        EXPECT_EQ(run_4x4_nine(c.k, nb->s(), src, pens(100, {{0, 101}, {6, 99}, {7, 99}}).data()).returned,
                  6u << 16 | 99);
        if (c.satd) {  // totals past 8191 compare as 8191: the lowest index among them wins
            EXPECT_EQ(run_4x4_nine(c.k, nb->s(), src, pens(9000, {{0, 30000}, {5, 20000}}).data()).returned,
                      1u << 16 | 8191);
        }
    }
    const struct {
        uint32_t level;
        krv_intra_cost8x8_9_fn k;
        int32_t cap;
    } nine8[] = {{cpu::ssse3, krv_intra_cost_8x8_sad9_ssse3, 16383},
                 {cpu::sse41, krv_intra_cost_8x8_sad9_sse4, 32767},
                 {cpu::ssse3, krv_intra_cost_8x8_sa8d9_ssse3, 32767},
                 {cpu::sse41, krv_intra_cost_8x8_sa8d9_sse4, 32767}};
    for (const auto& c : nine8) {
        if (!missing_level(c.level).empty()) continue;
        EXPECT_EQ(run_8x8_nine(c.k, filtered, src, pens(50, {}).data()).returned, 50u);
        EXPECT_EQ(run_8x8_nine(c.k, filtered, src, pens(50, {{8, 49}}).data()).returned, 8u << 16 | 49);
        EXPECT_EQ(run_8x8_nine(c.k, filtered, src, pens(50, {{8, 49}, {4, 49}}).data()).returned,
                  4u << 16 | 49)
            << "Horizontal_Down only when strictly lower";
        EXPECT_EQ(run_8x8_nine(c.k, filtered, src, pens(20000, {}).data()).returned,
                  static_cast<uint32_t>(std::min(20000, c.cap)));
        EXPECT_EQ(run_8x8_nine(c.k, filtered, src, pens(50, {}).data()).distortions,
                  std::vector<int32_t>(9, 0));
    }
}

}  // namespace

std::vector<krv_parity::parity_case> krv_kernel_tables::intra_cost() {
    return krv_intra_cost_test::intra_cost_cases();
}
