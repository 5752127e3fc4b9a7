// The level-table builder over layouts given as words, and the bitrate for a quality, for
// the numpy peer.
//   layout_tool <variant> <fixed-step> <count>   then count lines of 41 hexadecimal words
// writes the setting count, one index per layout, then every setting as 33 hexadecimal words,
// one setting a line ("fail" when the builder refuses).
//   layout_tool bitrate <count>   then count lines of width, height and the bits of the
// frame rate and the quality as floats, all hexadecimal
// writes one bitrate a line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "source/layout_table.h"

using namespace Corvane;

namespace {

int PrintBitrates(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t width, height, rateBits, qualityBits;
        if (std::scanf("%x %x %x %x", &width, &height, &rateBits, &qualityBits) != 4) return 2;
        float rate, quality;
        std::memcpy(&rate, &rateBits, sizeof rate);
        std::memcpy(&quality, &qualityBits, sizeof quality);
        std::printf("%u\n", CalcBitrateForQuality(width, height, rate, quality));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "bitrate") == 0)
        return PrintBitrates(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: layout_tool <variant> <fixed-step> <count> < words\n"
                     "       layout_tool bitrate <count> < width height rate-bits quality-bits\n");
        return 2;
    }
    const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    std::vector<LayoutRecord> layouts(count);
    for (auto& layout : layouts) {
        uint32_t words[41];
        for (uint32_t& w : words)
            if (std::scanf("%x", &w) != 1) return 2;
        std::memcpy(&layout, words, sizeof words);
    }
    std::vector<EncodeLevelEntry> settings(kMaxLayoutSettings);
    std::vector<uint32_t> indices(count, 0xFFFFFFFFu);
    uint32_t written = 0;
    if (!ComputeLayout(layouts.data(), count, std::atoi(argv[1]) != 0, indices.data(), settings.data(), &written,
                       std::atoi(argv[2]) != 0)) {
        std::printf("fail\n");
        return 0;
    }
    std::printf("%u\n", written);
    for (const uint32_t i : indices) std::printf("%u ", i);
    std::printf("\n");
    for (uint32_t s = 0; s < written; ++s) {
        uint32_t words[33];
        std::memcpy(words, &settings[s], sizeof words);
        for (const uint32_t w : words) std::printf("%08x ", w);
        std::printf("\n");
    }
    return 0;
}
