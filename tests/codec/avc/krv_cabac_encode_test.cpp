// The encoder's CABAC decision: worked transitions and word output of both kernels, and the
// branch-light kernel against the portable one over a million bins. (The bytes themselves
// are checked against an encoder written from the standard by the peer test
// codec.avc.cabac_model.)
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codec/avc/krv_cabac_encode.h"
#include "codec/kernel_parity.h"
#include "codec/util/krv_cpu.h"

namespace {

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

// A million bins on 64 contexts, 90 % of them the likely symbol: both kernels agree on every
// state, context and byte. The branch-light kernel's extra word stays inside the 2 bytes past
// the output, which the portable kernel never touches.
TEST(cabac_encode, branch_light_kernel_equals_the_portable_one) {
    constexpr int kBins = 1000000;
    std::mt19937 rng(99);
    std::vector<uint8_t> ctx_a(64), ctx_b;
    for (uint8_t& c : ctx_a)
        c = static_cast<uint8_t>(rng() % 126);
    ctx_b = ctx_a;
    krv_parity::guarded<uint8_t> out_a(kBins / 4, 16, 16), out_b(kBins / 4 + 2, 16, 16);
    uint8_t *pa = out_a.data(), *pb = out_b.data();
    krvCabacEncState a{510, 0, 9, 0, 0xabcd}, b = a;
    for (int i = 0; i < kBins; ++i) {
        const uint32_t ctx = rng() % 64;
        const uint32_t bin = (ctx_a[ctx] & 1) ^ (rng() % 10 == 0);
        EncodeDecision(bin, &a, &pa, &ctx_a[ctx]);
        krv_encode_decision_cmov(bin, &b, &pb, &ctx_b[ctx]);
        if (!same(a, b) || ctx_a[ctx] != ctx_b[ctx] || pa - out_a.data() != pb - out_b.data()) {
            ADD_FAILURE() << "bin " << i << " differs";
            break;
        }
    }
    const size_t written = static_cast<size_t>(pa - out_a.data());
    EXPECT_GT(written, 10000u);
    EXPECT_TRUE(std::equal(out_a.data(), pa, out_b.data()));
    EXPECT_EQ(ctx_a, ctx_b);
    EXPECT_TRUE(out_a.guards_intact());
    EXPECT_EQ(pa[0], out_a[out_a.size() - 1]) << "the portable kernel writes nothing past its output";
    EXPECT_EQ(pa[1], out_a[out_a.size() - 1]);
    EXPECT_TRUE(out_b.guards_intact());
}

}  // namespace
