// The bilinear scaler's kernel table in the conformance run: the general members of each
// plane class with wide bounds and bounds that clamp the last columns and rows, the packing
// member and the fixed-ratio members over sources that end at their last block, on random,
// bright and 0/255 planes at odd and even widths, nothing written past the outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/vpp/krv_bilinear_kernels.h"

namespace ns_vpp {
namespace krv_bilinear_kernels_test {

constexpr uint8_t kGuard = 0xa5;
constexpr int kWidths[] = {1, 7, 8, 15, 17, 33, 63, 1100};

// A source sample: random, the brightest, or either extreme.
struct sample_draw {
    int fill;
    uint8_t operator()(std::mt19937& rng) const {
        return fill == 0 ? uint8_t(rng()) : fill == 1 ? uint8_t(255) : uint8_t(rng() & 1 ? 255 : 0);
    }
};

std::vector<uint8_t> source(std::mt19937& rng, sample_draw draw) {
    std::vector<uint8_t> src(200 * 200);
    for (auto& v : src)
        v = draw(rng);
    return src;
}

auto general_checker(int c) {
    return [c](krv_bilinear_general_fn plain, krv_bilinear_general_fn member, std::mt19937& rng) {
        const sample_draw draw{krv_parity::uniform(rng, 0, 2)};
        const std::vector<uint8_t> src = source(rng, draw);
        // Steps across of about 1.26, 1.92 (the widest that 16 source bytes hold for 8 samples),
        // 3.06 and 0.04 source samples, in the class's units.
        const int32_t steps[] = {c == 0 ? 0x14321 : 0xa123, c == 0 ? 0x1eb85 : 0xf5c2,
                                 c == 0 ? 0x31000 : 0x18800, c == 0 ? 0x999 : 0x4cc};
        for (const int width : kWidths) {
            const int rows = 5, ds = 4 * width + 9;
            for (const int32_t step_x : steps)
                for (const krv_bilinear_bounds b :
                     {krv_bilinear_bounds{-2, 40, -1, 150}, krv_bilinear_bounds{-1, width / 2 + 2, -1, 3},
                      krv_bilinear_bounds{0, 199, -2, 150}}) {
                    const int32_t step_y = 0x9876;
                    std::vector<uint8_t> want(ds * rows, kGuard), got(ds * rows, kGuard);
                    plain(src.data() + 400, 200, want.data(), ds, width, rows, 0x1234 + c, 0x4321, step_x,
                          step_y, b);
                    member(src.data() + 400, 200, got.data(), ds, width, rows, 0x1234 + c, 0x4321, step_x,
                           step_y, b);
                    EXPECT_EQ(got, want) << "fill " << draw.fill << " width " << width << " step " << step_x
                                         << " bound " << b.x_max;
                }
        }
    };
}

void pack_checker(krv_bilinear_pack_fn plain, krv_bilinear_pack_fn member, std::mt19937& rng) {
    const sample_draw draw{krv_parity::uniform(rng, 0, 2)};
    const std::vector<uint8_t> src = source(rng, draw);
    for (const int width : kWidths) {
        const int ds = 4 * width + 9;
        std::vector<uint8_t> luma(width * 5, 9), want(ds * 5, kGuard), got(ds * 5, kGuard);
        plain(src.data() + 400, 200, want.data(), ds, width, 5, 0x100, 0x200, 0x5000, 0x7000,
              {-1, 60, -2, 150}, luma.data());
        member(src.data() + 400, 200, got.data(), ds, width, 5, 0x100, 0x200, 0x5000, 0x7000,
               {-1, 60, -2, 150}, luma.data());
        EXPECT_EQ(got, want) << "fill " << draw.fill << " width " << width;
    }
}

auto fixed_checker(int f) {
    return [f](krv_bilinear_fixed_fn plain, krv_bilinear_fixed_fn member, std::mt19937& rng) {
        static constexpr int kN[] = {3, 4, 2, 4, 3, 8, 5}, kM[] = {1, 1, 1, 3, 2, 1, 1};
        const sample_draw draw{krv_parity::uniform(rng, 0, 2)};
        for (const int width : kWidths) {
            const int blocks_x = std::max(1, width / kN[f] + 1), blocks_y = 3;
            const int dstride = blocks_x * kM[f] + 5;
            std::vector<uint8_t> want(dstride * blocks_y * kM[f], kGuard), got(want);
            // The source is exactly the blocks: a read past them leaves the vector.
            std::vector<uint8_t> exact(size_t(blocks_x) * kN[f] * blocks_y * kN[f]);
            for (auto& v : exact)
                v = draw(rng);
            plain(exact.data(), blocks_x * kN[f], want.data(), dstride, blocks_x, blocks_y);
            member(exact.data(), blocks_x * kN[f], got.data(), dstride, blocks_x, blocks_y);
            EXPECT_EQ(got, want) << "fill " << draw.fill << " width " << width;
        }
    };
}

std::vector<krv_parity::parity_case> bilinear_cases() {
    std::vector<krv_parity::parity_case> cases;
    const auto table = [](uint32_t word) { return krv_bilinear_kernels_for(word); };
    auto add = [&](const std::string& entry, auto get, auto checker) {
        krv_parity::add_owner_entry(cases, "bilinear", entry, table, get, checker);
    };
    for (int c = 0; c < 3; ++c)
        add(
            "general" + std::to_string(c), [c](const krv_bilinear_kernels& k) { return k.general[c]; },
            general_checker(c));
    add(
        "pack", [](const krv_bilinear_kernels& k) { return k.pack; }, pack_checker);
    for (int f = 0; f < kKrvFixedRatios; ++f)
        add(
            "fixed" + std::to_string(f), [f](const krv_bilinear_kernels& k) { return k.fixed[f]; },
            fixed_checker(f));
    return cases;
}

}  // namespace
}  // namespace ns_vpp

std::vector<krv_parity::parity_case> krv_kernel_tables::bilinear() {
    return ns_vpp::krv_bilinear_kernels_test::bilinear_cases();
}
