// The chroma up-sampler's kernel table in the conformance run: the block test, the 3 × 3
// statistics (any block and blocks 8 columns wide) and the model fit of every level against the
// plain members, on random, correlated, flat, 0/255 and near-threshold neighbourhoods at
// every block size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/vpp/krv_chroma_upsample.h"

namespace ns_vpp {
namespace krv_chroma_upsample_kernels_test {

constexpr uint8_t kGuard = 0xa5;
// A one-sample ring around an 8 × 8 block and the 16 bytes of slack the members may read.
constexpr int32_t kStride = 8 + 2 + 16;

// Reduced luma and chroma planes (block at row 1, column 1) of one drawn kind.
struct planes {
    std::vector<uint8_t> y = std::vector<uint8_t>(kStride * 11), c = y;
    std::vector<uint8_t> luma = std::vector<uint8_t>(16 * 16);

    explicit planes(std::mt19937& rng) {
        const int kind = krv_parity::uniform(rng, 0, 5);
        // Kind 5: chroma about the block test's bounds (a range of 4 or 5, a sample at 95
        // or 96, 160 or 161).
        const int base = krv_parity::uniform(rng, 0, 1) ? krv_parity::uniform(rng, 91, 97)
                                                        : krv_parity::uniform(rng, 155, 157);
        const int spread = krv_parity::uniform(rng, 3, 6);
        for (size_t i = 0; i < y.size(); ++i) {
            const uint8_t l = kind == 3 ? uint8_t(rng() & 1 ? 255 : 0) : kind == 4 ? uint8_t(99 + rng() % 3)
                                                                                 : uint8_t(rng());
            y[i] = l;
            c[i] = kind == 1   ? uint8_t(l / 2 + rng() % 8)
                   : kind == 2 ? uint8_t(250 - l / 3)
                   : kind == 3 ? uint8_t(rng() & 1 ? 255 : 0)
                   : kind == 5 ? uint8_t(base + int(rng() % uint32_t(spread + 1)))
                               : uint8_t(rng());
        }
        for (auto& l : luma)
            l = kind == 3 ? uint8_t(rng() & 1 ? 255 : 0) : uint8_t(rng());
    }
    const uint8_t* Y() const { return y.data() + kStride + 1; }
    const uint8_t* C() const { return c.data() + kStride + 1; }
};

struct stats {
    uint16_t sy[64] = {}, sc[64] = {};
    int32_t vy[64] = {}, scc[64] = {}, syc[64] = {};
    bool operator==(const stats& o) const {
        return std::equal(sy, sy + 64, o.sy) && std::equal(sc, sc + 64, o.sc) && std::equal(vy, vy + 64, o.vy) &&
               std::equal(scc, scc + 64, o.scc) && std::equal(syc, syc + 64, o.syc);
    }
    void From(krv_cu_stats_fn f, const planes& p, int32_t w, int32_t h) {
        f(p.Y(), kStride, p.C(), kStride, sy, vy, sc, scc, syc, w, h);
    }
};

void test_checker(krv_cu_test_fn plain, krv_cu_test_fn member, std::mt19937& rng) {
    const planes p(rng);
    for (int32_t h = 1; h <= 8; ++h)
        for (int32_t w = 1; w <= 8; ++w)
            EXPECT_EQ(member(p.C(), kStride, w, h), plain(p.C(), kStride, w, h)) << w << "x" << h;
}

// `eight`: the slot of blocks 8 columns wide, which sees every height.
auto stats_checker(bool eight) {
    return [eight](krv_cu_stats_fn plain, krv_cu_stats_fn member, std::mt19937& rng) {
        const planes p(rng);
        for (int32_t h = 1; h <= 8; ++h)
            for (int32_t w = eight ? 8 : 1; w <= 8; ++w) {
                stats want, got;
                want.From(plain, p, w, h), got.From(member, p, w, h);
                EXPECT_TRUE(got == want) << w << "x" << h;
            }
    };
}

void model_checker(krv_cu_model_fn plain, krv_cu_model_fn member, std::mt19937& rng) {
    const planes p(rng);
    for (int32_t h = 1; h <= 8; ++h)
        for (int32_t w = 1; w <= 8; ++w) {
            stats s;
            s.From(&krv_cu_stats, p, w, h);
            std::vector<uint8_t> want(20 * 20, kGuard), got(want);
            uint8_t want_flags[72], got_flags[72];
            std::fill(std::begin(want_flags), std::end(want_flags), kGuard);
            std::fill(std::begin(got_flags), std::end(got_flags), kGuard);
            const int32_t a = plain(s.vy, s.scc, s.syc, s.sy, s.sc, 8, w, h, p.luma.data(), 16, &want[42], 20,
                                    want_flags);
            const int32_t b = member(s.vy, s.scc, s.syc, s.sy, s.sc, 8, w, h, p.luma.data(), 16, &got[42], 20,
                                     got_flags);
            EXPECT_EQ(b, a) << w << "x" << h;
            EXPECT_EQ(got, want) << w << "x" << h;
            EXPECT_TRUE(std::equal(want_flags, want_flags + 72, got_flags)) << w << "x" << h;
        }
}

std::vector<krv_parity::parity_case> chroma_up_cases() {
    std::vector<krv_parity::parity_case> cases;
    // The block members come under the SSE4.2 test, the AVX2 ones beside them: a level's
    // table is built with the levels below it.
    const auto table = [](uint32_t level) {
        uint32_t word = 0;
        for (const uint32_t l : ns_util::kKrvKernelLevels) {
            if (level == 0) break;
            word |= l;
            if (l == level) break;
        }
        return krv_cu_kernels_for(word);
    };
    auto add = [&](const std::string& entry, auto get, auto checker) {
        krv_parity::add_owner_entry(cases, "chroma_up", entry, table, get, checker);
    };
    add(
        "test", [](const krv_cu_kernels& k) { return k.test; }, test_checker);
    add(
        "stats", [](const krv_cu_kernels& k) { return k.stats; }, stats_checker(false));
    add(
        "stats8", [](const krv_cu_kernels& k) { return k.stats8; }, stats_checker(true));
    add(
        "model", [](const krv_cu_kernels& k) { return k.model; }, model_checker);
    return cases;
}

}  // namespace
}  // namespace ns_vpp

std::vector<krv_parity::parity_case> krv_kernel_tables::chroma_up() {
    return ns_vpp::krv_chroma_upsample_kernels_test::chroma_up_cases();
}
