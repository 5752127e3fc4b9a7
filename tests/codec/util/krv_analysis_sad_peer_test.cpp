// The encoder's analysis SADs beside libavutil's pixelutils 8x8 SAD: the picture statistics'
// block SADs and the scene-change count, at every level this processor has.
#include <gtest/gtest.h>

#include <random>
#include <vector>

extern "C" {
#include <libavutil/pixelutils.h>
}

#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/avc/krv_pic_stats_kernels.h"
#include "codec/util/krv_cpu.h"

namespace ns_avc {
namespace krv_analysis_sad_peer_test {

using namespace ns_util;

// Runs the analysis SAD kernels and libavutil's 8x8 SAD over the same two random pictures and
// requires equal results. The fixture fills the pictures and fetches the library's function, and
// both tests then loop over the CPU words this processor can run. Expected values come from single
// 8x8 blocks, while the kernels work on the whole area in one call. The 16 spare bytes in each row
// (stride 96, macroblocks 80 wide) leave room for the extra block column of the scene count.
constexpr int kMbWidth = 5, kMbRows = 3, kStride = kMbWidth * 16 + 16;

struct analysis_peer : testing::Test {
    void SetUp() override {
        // Both sizes are given as log2, so 3 and 3 mean 8x8, and the 0 asks for a function that
        // needs no alignment, since blocks start at odd multiples of 8.
        sad8 = av_pixelutils_get_sad_fn(3, 3, 0, nullptr);
        if (sad8 == nullptr) GTEST_SKIP() << "this libavutil was built without pixelutils";
        std::mt19937 rng(8);
        for (size_t i = 0; i < cur.size(); ++i) {
            ref[i] = static_cast<uint8_t>(rng());
            // Six pixels in seven differ from the reference only in their low three bits, by 7 at
            // most; the seventh is unrelated, so block sums mix small and large differences.
            cur[i] = i % 7 == 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(ref[i] ^ (rng() & 7));
        }
    }
    // The words whose kernels this processor runs: portable, SSE2, and SSE2 with AVX2.
    static std::vector<uint32_t> words() {
        std::vector<uint32_t> w{0};
        if (g_krvCpuFlags & krv_cpu::sse2) w.push_back(krv_cpu::sse2);
        if ((g_krvCpuFlags & krv_cpu::avx2) && (g_krvCpuFlags & krv_cpu::sse2)) w.push_back(krv_cpu::sse2 | krv_cpu::avx2);
        return w;
    }
    int peer_sad(int x, int y) {
        return sad8(cur.data() + y * kStride + x, kStride, ref.data() + y * kStride + x, kStride);
    }
    av_pixelutils_sad_fn sad8 = nullptr;
    std::vector<uint8_t> cur = std::vector<uint8_t>(kStride * kMbRows * 16);
    std::vector<uint8_t> ref = std::vector<uint8_t>(kStride * kMbRows * 16);
};

TEST_F(analysis_peer, block_sads_and_the_band_total_equal_pixelutils) {
    for (const uint32_t word : words()) {
        std::vector<uint16_t> sad(4 * kMbWidth * kMbRows);
        int32_t total = 0;
        krvFillPicStatsKernels(word).sad(cur.data(), kStride, ref.data(), kStride, kMbWidth, kMbRows, &total, sad.data());
        int32_t want_total = 0;
        for (int mb = 0; mb < kMbWidth * kMbRows; ++mb) {
            for (int b = 0; b < 4; ++b) {
                // Blocks are numbered left to right, then down: macroblock 7, block 3 starts at x
                // = 2 * 16 + 8 = 40, y = 1 * 16 + 8 = 24.
                const int want = peer_sad((mb % kMbWidth) * 16 + (b & 1) * 8, (mb / kMbWidth) * 16 + (b >> 1) * 8);
                EXPECT_EQ(sad[4 * mb + b], want) << "word " << word << ", macroblock " << mb << ", block " << b;
                want_total += want;
            }
        }
        EXPECT_EQ(total, want_total) << "word " << word;
    }
}

// The count is strict: a block whose SAD equals the threshold is left out. With 11 blocks to a
// row, a kernel that takes blocks in pairs has one left over, and that block ends at byte 87 of
// the 96-byte row.
TEST_F(analysis_peer, scene_count_equals_a_count_of_pixelutils_sads) {
    for (const uint32_t threshold : {0u, 100u, 320u, 2000u}) {
        int want = 0;
        for (int y = 0; y < kMbRows * 2; ++y)
            for (int x = 0; x < kMbWidth * 2 + 1; ++x) want += peer_sad(8 * x, 8 * y) > static_cast<int>(threshold);
        for (const uint32_t word : words()) {
            const krv_scene_count_fn count = krvChooseSceneCountKernel(word);
            EXPECT_EQ(count(kMbWidth * 2 + 1, kMbRows * 2, cur.data(), kStride, ref.data(), kStride, threshold), want)
                << "word " << word << ", threshold " << threshold;
        }
    }
}

}  // namespace
}  // namespace ns_avc
