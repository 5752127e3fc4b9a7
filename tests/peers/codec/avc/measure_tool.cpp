// Runs the encoder's content, background, evaluation and adaptive-quantisation measures on
// records from stdin through every form this processor has, for a script that computes the
// same measures with numpy.
//
// stdin, records of an op byte and its inputs:
//   0  content: a 16x16 block (256 bytes); the 8x8 forms take its quarter at row 4, column 4
//   1  value maps: four maps of 256 bytes (0 or 1)
//   2  background: 8x8 blocks a and b (64 bytes each), threshold (u8)
//   3  evaluation: W, H (u8 each), planes a and b of W*16 x H*16 bytes
//   4  adaptive quantisation: n (u8, even), sums u16[n], quarter sums u16[4n], squares
//      u32[n], first u16[n], second u16[n], thresholds u16[8] and u16[8]
//   5  block variance: a 16x16 block (256 bytes)
// stdout: u32 count of forms, then per form every record's results as int64 values:
//   0  grad16 h, v; grad16 (2 or more) h, v; grad8 h, v; grad8 (2 or more) h, v; smooth; flat
//   1  five counts
//   2  total, magnitude, largest, count, four quarters, returned
//   3  preserved, sse
//   4  spatial sum, n variances, temporal sum, n variances, one-measure sum, n offsets,
//      two-measure sum, n offsets
//   5  the variance of the block's sixteen 4x4 means
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/avc/krv_enc_measure_kernels.h"
#include "codec/util/krv_cpu.h"

namespace {

using namespace ns_avc;

struct reader {
    std::vector<uint8_t> data;
    size_t at = 0;
    template <class T>
    std::vector<T> take(size_t n) {
        std::vector<T> v(n);
        std::memcpy(v.data(), &data[at], n * sizeof(T));
        at += n * sizeof(T);
        return v;
    }
    uint8_t byte() { return data[at++]; }
};

void run(uint32_t word, const std::vector<uint8_t>& input, std::vector<int64_t>& out) {
    const krvContentKernels content = krvChooseContentKernels(word);
    const krv_bg_block_diff_fn bg = krvChooseBgDiffKernel(word);
    const krv_eval_quality_fn eval = krvChooseEvalKernel(word);
    const krvAqKernels aq = krvChooseAqKernels(word);
    const krv_block_variance_fn variance16 = krvChooseBlockVarianceKernel(word);
    reader in{input};
    while (in.at < in.data.size()) {
        switch (in.byte()) {
            case 0: {
                alignas(16) uint8_t block[256];
                const std::vector<uint8_t> b = in.take<uint8_t>(256);
                std::memcpy(block, b.data(), 256);
                uint32_t h, v;
                for (const auto f : {content.grad16, content.grad16_ge2}) {
                    f(&h, &v, block, 16, 16);
                    out.insert(out.end(), {h, v});
                }
                for (const auto f : {content.grad8, content.grad8_ge2}) {
                    f(&h, &v, block + 4 * 16 + 4, 16, 8);
                    out.insert(out.end(), {h, v});
                }
                out.push_back(content.smooth_line16(block, 16, 16));
                out.push_back(content.flat_line16(block, 16, 16));
                break;
            }
            case 1: {
                const std::vector<uint8_t> maps = in.take<uint8_t>(1024);
                int32_t counts[5] = {};
                content.count_values(counts, &maps[0], &maps[256], &maps[512], &maps[768]);
                out.insert(out.end(), counts, counts + 5);
                break;
            }
            case 2: {
                const std::vector<uint8_t> a = in.take<uint8_t>(64), b = in.take<uint8_t>(64);
                const uint32_t threshold = in.byte();
                uint32_t total, magnitude, largest = 0, count;
                int32_t quarters[4];
                const uint32_t r = bg(&total, &magnitude, &largest, &count, quarters, a.data(), b.data(), 8, threshold);
                out.insert(out.end(), {total, magnitude, largest, count});
                out.insert(out.end(), quarters, quarters + 4);
                out.push_back(r);
                break;
            }
            case 3: {
                const int w = in.byte(), h = in.byte();
                const size_t bytes = static_cast<size_t>(w) * 16 * h * 16;
                const std::vector<uint8_t> a = in.take<uint8_t>(bytes), b = in.take<uint8_t>(bytes);
                uint32_t sse = 0;
                const int32_t preserved = eval(a.data(), b.data(), w * 16, w, h, &sse);
                out.insert(out.end(), {preserved, sse});
                break;
            }
            case 4: {
                const int n = in.byte();
                const auto sums = in.take<uint16_t>(n), quarters = in.take<uint16_t>(4 * n);
                const auto squares = in.take<uint32_t>(n);
                const auto first = in.take<uint16_t>(n), second = in.take<uint16_t>(n);
                const auto t1 = in.take<uint16_t>(8), t2 = in.take<uint16_t>(8);
                std::vector<uint16_t> variance(n);
                std::vector<int8_t> offsets(n);
                out.push_back(aq.spatial_variance(sums.data(), squares.data(), variance.data(), n));
                out.insert(out.end(), variance.begin(), variance.end());
                out.push_back(aq.temporal_variance(quarters.data(), squares.data(), variance.data(), n));
                out.insert(out.end(), variance.begin(), variance.end());
                out.push_back(aq.classify1(first.data(), offsets.data(), t1.data(), n));
                out.insert(out.end(), offsets.begin(), offsets.end());
                out.push_back(aq.classify2(first.data(), second.data(), offsets.data(), t1.data(), t2.data(), n));
                out.insert(out.end(), offsets.begin(), offsets.end());
                break;
            }
            case 5: {
                alignas(16) uint8_t block[256];
                const std::vector<uint8_t> b = in.take<uint8_t>(256);
                std::memcpy(block, b.data(), 256);
                out.push_back(variance16(block, 16));
                break;
            }
            default:
                std::fprintf(stderr, "unknown op\n");
                std::exit(2);
        }
    }
}

}  // namespace

int main() {
    using namespace ns_util;
    std::vector<uint8_t> input;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.insert(input.end(), buf, buf + n);
    std::vector<uint32_t> words{0};
    if (g_krvCpuFlags & krv_cpu::sse2) words.push_back(krv_cpu::sse2);
    if ((g_krvCpuFlags & krv_cpu::sse2) && (g_krvCpuFlags & krv_cpu::sse41)) words.push_back(krv_cpu::sse2 | krv_cpu::sse41);
    if ((g_krvCpuFlags & krv_cpu::sse2) && (g_krvCpuFlags & krv_cpu::avx2)) words.push_back(krv_cpu::sse2 | krv_cpu::avx2);
    const uint32_t count = static_cast<uint32_t>(words.size());
    std::fwrite(&count, 4, 1, stdout);
    for (const uint32_t word : words) {
        std::vector<int64_t> out;
        run(word, input, out);
        std::fwrite(out.data(), sizeof(int64_t), out.size(), stdout);
    }
    return 0;
}
