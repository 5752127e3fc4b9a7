// Reads two 64x64 pixel blocks and two 64x64 blocks of 16-bit samples (row-major, stride
// 64, little-endian) from stdin and prints every plain measure of the distortion table:
// "name index value" per line, then the equality and halves tests.
#include <cstdio>
#include <cstdint>

#include "codec/util/krv_distortion.h"

int main() {
    static uint8_t a[64 * 64], b[64 * 64];
    static int16_t s[64 * 64], t[64 * 64];
    if (std::fread(a, 1, sizeof a, stdin) != sizeof a || std::fread(b, 1, sizeof b, stdin) != sizeof b ||
        std::fread(s, 1, sizeof s, stdin) != sizeof s || std::fread(t, 1, sizeof t, stdin) != sizeof t) {
        std::fprintf(stderr, "short input\n");
        return 2;
    }
    const ns_util::krvCDistortion d(0);
    for (int i = 0; i < ns_util::krv_distortion_sizes; ++i) {
        std::printf("sad %d %d\n", i, d.sad[i](a, 64, b, 64));
        std::printf("satd %d %d\n", i, d.satd[i](a, 64, b, 64));
        std::printf("sa8d %d %d\n", i, d.sa8d[i](a, 64, b, 64));
        std::printf("ssd %d %d\n", i, d.ssd[i](a, 64, b, 64));
        std::printf("ssd16 %d %d\n", i, d.ssd16[i](s, 64, t, 64));
        std::printf("sqsum16 %d %d\n", i, d.sqsum16[i](s, 64));
    }
    std::printf("same_8x8 0 %d\n", d.same_8x8(a, 64, b, 64));
    std::printf("same_16x16 0 %d\n", d.same_16x16(a, 64, b, 64));
    std::printf("diff_halves_32x16 0 %d\n", d.diff_halves_32x16(a, 64, b, 64));
    std::printf("diff_halves_16x8 0 %d\n", d.diff_halves_16x8(a, 64, b, 64));
    return 0;
}
