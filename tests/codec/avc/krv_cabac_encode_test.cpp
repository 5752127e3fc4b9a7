// The CABAC decisions: worked transitions and word output of both encoder kernels, and the
// decisions' table of the conformance run (each branch-light kernel of the encoder and the
// decoder against its portable one, a million bins each). (The bytes themselves
// are checked against an encoder written from the standard by the peer test
// codec.avc.cabac_model.)
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/avc/krv_cabac_encode.h"
#include "codec/avc/krv_cabac_engine.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"

namespace krv_cabac_encode_test {

using namespace ns_avc;

const krv_encode_decision_fn kKernels[] = {EncodeDecision, krv_encode_decision_cmov};

bool same(const krvCabacEncState& a, const krvCabacEncState& b) {
    return a.range == b.range && a.low == b.low && a.bits == b.bits && a.outstanding == b.outstanding &&
           a.pending == b.pending;
}

TEST(cabac_encode, table_choice) {
    EXPECT_EQ(krvChooseEncodeDecision(0), EncodeDecision);
    EXPECT_EQ(krvChooseEncodeDecision(ns_util::krv_cpu::sse2), krv_encode_decision_cmov);
}

TEST(cabac_encode, context_transitions_and_renormalisation) {
    for (const krv_encode_decision_fn kernel : kKernels) {
        uint8_t buffer[8] = {};
        uint8_t* out = buffer;
        for (const auto& [bin, next] : {std::pair{1u, 1}, std::pair{0u, 2}}) {
            uint8_t ctx = 0;  // pStateIdx 0, valMPS 0
            krvCabacEncState st{510, 0, 9, 0, 0};
            kernel(bin, &st, &out, &ctx);
            EXPECT_EQ(ctx, next) << "bin " << bin;
            if (bin == 1) {
                // rangeTabLPS[0][3] = 240, one shift up to 480; low took the MPS part, 270.
                EXPECT_TRUE(same(st, {480, 540, 10, 0, 0}));
            } else {
                EXPECT_TRUE(same(st, {270, 0, 9, 0, 0}));  // 270 needs no shift
            }
        }
        EXPECT_EQ(out, buffer);
    }
}

// A state one shift short of a word, whose next word is low's top bits: an MPS decision at
// pStateIdx 0 and range 256 leaves 128, one shift.
krvCabacEncState before_word(uint32_t word, int32_t outstanding) {
    return {256, (word << 9) | 5, 25, outstanding, 0x1234};
}

TEST(cabac_encode, held_words_wait_for_their_carry) {
    struct expect {
        const char* name;
        uint32_t word;
        int32_t outstanding;
        std::vector<uint8_t> written;
        int32_t outstanding_after;
        uint16_t pending_after;
    };
    const expect cases[] = {
        {"0xffff is held", 0xffff, 2, {}, 3, 0x1234},
        {"no carry: held words are 0xffff", 0x0042, 2, {0x12, 0x34, 0xff, 0xff, 0xff, 0xff}, 0, 0x0042},
        {"carry: held words become zeros", 0x10042, 2, {0x12, 0x35, 0, 0, 0, 0}, 0, 0x0042},
        {"carry with nothing held", 0x1ff00, 0, {0x12, 0x35}, 0, 0xff00},
    };
    for (const expect& c : cases) {
        for (const krv_encode_decision_fn kernel : kKernels) {
            SCOPED_TRACE(testing::Message()
                         << c.name << (kernel == EncodeDecision ? ", portable" : ", branch-light"));
            // Exactly the words written, and the branch-light kernel's 2 bytes of room.
            krv_parity::guarded<uint8_t> buffer(c.written.size() + (kernel == EncodeDecision ? 0 : 2), 16,
                                                16);
            uint8_t* out = buffer.data();
            uint8_t ctx = 0;
            krvCabacEncState st = before_word(c.word, c.outstanding);
            kernel(0, &st, &out, &ctx);
            EXPECT_EQ(std::vector<uint8_t>(buffer.data(), out), c.written);
            EXPECT_EQ(st.outstanding, c.outstanding_after);
            EXPECT_EQ(st.pending, c.pending_after);
            EXPECT_EQ(st.bits, 10);
            EXPECT_EQ(st.low, 10u);
            EXPECT_TRUE(buffer.guards_intact());
        }
    }
}

}  // namespace

// ---- the CABAC decisions' table in the conformance run

namespace krv_cabac_encode_test {

using krv_parity::uniform;

// Context states drawn over the whole range, or all at its ends (the most and the least
// likely states of either symbol).
std::vector<uint8_t> drawn_states(std::mt19937& rng) {
    std::vector<uint8_t> states(64);
    const bool ends = rng() % 4 == 0;
    for (uint8_t& c : states)
        c = static_cast<uint8_t>(ends ? std::array{0, 1, 124, 125}[rng() % 4] : rng() % 126);
    return states;
}

// 20,000 bins on 64 contexts, the likely symbol 90 % of the time, always or never: both
// kernels agree on every state, context and byte. The branch-light kernel's extra word stays
// inside the 2 bytes past the output, which the portable kernel never touches.
void encode_checker(krv_encode_decision_fn plain, krv_encode_decision_fn member, std::mt19937& rng) {
    constexpr int kBins = 20000;
    const int unlikely = std::array{10, 1000000, 1}[uniform(rng, 0, 2)];
    std::vector<uint8_t> ctx_a = drawn_states(rng), ctx_b = ctx_a;
    krv_parity::guarded<uint8_t> out_a(kBins / 4, 16, 16), out_b(kBins / 4 + 2, 16, 16);
    uint8_t *pa = out_a.data(), *pb = out_b.data();
    krvCabacEncState a{510, 0, 9, 0, 0xabcd}, b = a;
    for (int i = 0; i < kBins; ++i) {
        const uint32_t ctx = rng() % 64;
        const uint32_t bin = (ctx_a[ctx] & 1) ^ (rng() % unlikely == 0);
        plain(bin, &a, &pa, &ctx_a[ctx]);
        member(bin, &b, &pb, &ctx_b[ctx]);
        ASSERT_TRUE(same(a, b) && ctx_a[ctx] == ctx_b[ctx] && pa - out_a.data() == pb - out_b.data())
            << "bin " << i << " differs, 1 in " << unlikely << " unlikely";
    }
    ASSERT_TRUE(std::equal(out_a.data(), pa, out_b.data()));
    ASSERT_EQ(ctx_a, ctx_b);
    ASSERT_TRUE(out_a.guards_intact());
    ASSERT_EQ(pa[0], out_a[out_a.size() - 1]) << "the portable kernel writes nothing past its output";
    ASSERT_EQ(pa[1], out_a[out_a.size() - 1]);
    ASSERT_TRUE(out_b.guards_intact());
}

// 20,000 decisions on random, all-zero or all-one data, with a bypass bin now and then: the
// engines agree state by state, past the data's end too.
void decode_checker(krvCabacDecisionFn plain, krvCabacDecisionFn member, std::mt19937& rng) {
    const int kind = uniform(rng, 0, 2);
    std::vector<uint8_t> data(size_t(uniform(rng, 1, 4096)));
    for (auto& v : data)
        v = kind == 0 ? static_cast<uint8_t>(rng()) : kind == 1 ? 0 : 0xff;
    std::vector<uint8_t> contexts_c = drawn_states(rng), contexts_m = contexts_c;
    krvCabacEngine a{}, b{};
    a.Start(data.data(), static_cast<int32_t>(data.size()), 0);
    b.Start(data.data(), static_cast<int32_t>(data.size()), 0);
    for (int i = 0; i < 20000; ++i) {
        const int ctx = static_cast<int>(rng() % 64);
        const uint32_t bin_c = plain(&a, &contexts_c[ctx]);
        const uint32_t bin_m = member(&b, &contexts_m[ctx]);
        ASSERT_TRUE(bin_c == bin_m && contexts_c[ctx] == contexts_m[ctx] && a.range == b.range &&
                    a.offset == b.offset && a.count == b.count && a.next == b.next)
            << "decision " << i << " differs, data kind " << kind << ", " << data.size() << " bytes";
        if (i % 50 == 0) {
            ASSERT_EQ(a.Bypass(), b.Bypass()) << "bypass after decision " << i;
        }
    }
}

std::vector<krv_parity::parity_case> cabac_cases() {
    std::vector<krv_parity::parity_case> cases;
    const auto same_fn = [](auto f) { return f; };
    krv_parity::add_owner_entry(
        cases, "cabac", "encode_decision", [](uint32_t word) { return krvChooseEncodeDecision(word); },
        same_fn, encode_checker);
    krv_parity::add_owner_entry(
        cases, "cabac", "decode_decision", [](uint32_t word) { return krv_cabac_decision_for(word); },
        same_fn, decode_checker);
    return cases;
}

}  // namespace

std::vector<krv_parity::parity_case> krv_kernel_tables::cabac() {
    return krv_cabac_encode_test::cabac_cases();
}
