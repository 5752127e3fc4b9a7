// SAD beside libavutil's pixelutils and SSD beside libyuv, at every level this processor
// has, on seeded random blocks.
#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixelutils.h>
}
#include <libyuv/compare.h>

#include "codec/util/krv_cpu.h"
#include "codec/util/krv_distortion.h"

namespace ns_util {
namespace krv_distortion_peer_test {

// Leaves 8 spare bytes beside a 64-wide block, enough for the start offsets of 1 and 3 used for
// SAD.
constexpr int kStride = 72;

// Gives the plain word 0 and, if the processor has any of the four listed features, one word with
// all of those present. The bits are not tried one at a time.
std::vector<uint32_t> words() {
    std::vector<uint32_t> w = {0};
    const uint32_t all = g_krvCpuFlags & (krv_cpu::sse2 | krv_cpu::ssse3 | krv_cpu::sse41 | krv_cpu::avx2);
    if (all != 0) w.push_back(all);
    return w;
}

TEST(distortion_peer, sad_equals_pixelutils_at_square_sizes) {
    std::mt19937 rng(4);
    std::vector<uint8_t> a(kStride * 64), b(kStride * 64);
    for (uint32_t word : words()) {
        const krvCDistortion d(word);
        // Pairs the base-2 logarithm of the side, which pixelutils takes, with the table index of
        // the same square: 4 bits means 16x16, at index 6.
        const struct {
            int bits, index;
        } squares[] = {{2, 0}, {3, 3}, {4, 6}, {5, 9}};
        for (int round = 0; round < 8; ++round) {
            for (auto& x : a) x = static_cast<uint8_t>(rng());
            // For the first word b still holds zeros in round 0, so the complement makes it 255
            // throughout. For a second word it flips the bytes left by the last round.
            for (auto& x : b) x = round == 0 ? static_cast<uint8_t>(~x) : static_cast<uint8_t>(rng());
            for (const auto& sq : squares) {
                const av_pixelutils_sad_fn peer = av_pixelutils_get_sad_fn(sq.bits, sq.bits, 0, nullptr);
                if (peer == nullptr) GTEST_SKIP() << "this libavutil was built without pixelutils";
                // The odd offsets keep both blocks off 16-byte alignment, which the sad entries
                // have to accept.
                EXPECT_EQ(d.sad[sq.index](a.data() + 1, kStride, b.data() + 3, kStride),
                          peer(a.data() + 1, kStride, b.data() + 3, kStride))
                    << "word " << word << " size " << (1 << sq.bits);
            }
        }
    }
}

TEST(distortion_peer, ssd_equals_libyuv_at_every_size) {
    std::mt19937 rng(8);
    std::vector<uint8_t> a(kStride * 64), b(kStride * 64);
    for (int round = 0; round < 4; ++round) {
        for (auto& x : a) x = static_cast<uint8_t>(rng());
        // In round 0 b is still zero-filled, so it becomes 255 everywhere and is compared with
        // random bytes.
        for (auto& x : b) x = round == 0 ? static_cast<uint8_t>(x ? 0 : 255) : static_cast<uint8_t>(rng());
        const krvCDistortion d(g_krvCpuFlags);
        for (int i = 0; i < krv_distortion_sizes; ++i)
            EXPECT_EQ(static_cast<uint64_t>(d.ssd[i](a.data(), kStride, b.data(), kStride)),
                      libyuv::ComputeSumSquareErrorPlane(a.data(), kStride, b.data(), kStride,
                                                         krv_distortion_width[i], krv_distortion_height[i]))
                << krv_distortion_width[i] << "x" << krv_distortion_height[i];
    }
}

}  // namespace
}  // namespace ns_util
