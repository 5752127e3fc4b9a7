// Plain members of the temporal denoiser's kernels (krv_tdn_kernels_simd.cpp holds the SIMD
// ones).
#include "codec/vpp/krv_tdn_kernels.h"

#include <cstdlib>

#include "codec/util/krv_cpu.h"

namespace ns_vpp {

// Indexed by the weight sum of a blend: 4 with the current picture alone, 14 (4 + 4 + 3 + 2 + 1)
// when all four earlier pictures pass.
const int32_t kKrvTdnReciprocals[15] = {0,    0,    0,    0,    16384, 13107, 10922, 9362,
                                        8192, 7281, 6553, 5957, 5461,  5041,  4681};

namespace {

// The callers shift the sum to one scale: with every sample off by 3, 16 × 16 gives 768 >> 4 = 48
// and 8 × 8 gives 192 >> 2 = 48, so luma and chroma differences compare directly.
int32_t Sad(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs, int n) {
    int32_t sum = 0;
    for (int y = 0; y < n; ++y, a += as, b += bs)
        for (int x = 0; x < n; ++x) sum += std::abs(a[x] - b[x]);
    return sum;
}

// 2621 / 65536 is just below 1/25: a flat 255 reads 254.
inline uint8_t BoxMean(int32_t sum) { return uint8_t((sum * 2621) >> 16); }

inline bool Near(const uint8_t* a, const uint8_t* b, int32_t i, int32_t t) { return std::abs(a[i] - b[i]) <= t; }

}  // namespace

int32_t krv_tdn_sad16x16(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) { return Sad(a, as, b, bs, 16) >> 4; }

int32_t krv_tdn_sad8x8(const uint8_t* a, int32_t as, const uint8_t* b, int32_t bs) { return Sad(a, as, b, bs, 8) >> 2; }

// The rows subtracted later must still be unfiltered source, so src and dst must not overlap. A
// column sum is at most 5 · 255 = 1275 and fits 16 bits.
void krv_tdn_box5x5(const uint8_t* src, uint8_t* dst, int16_t* c, int32_t width, int32_t rows, int32_t stride) {
    // Running column sums of five rows, c[k] for column k − 2, and a running row sum of five
    // of them: the cost per sample does not grow with the window.
    for (int32_t k = 0; k < width + 4; ++k) {
        int32_t sum = 0;
        for (int r = -2; r <= 2; ++r) sum += src[r * stride + k - 2];
        c[k] = int16_t(sum);
    }
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* s = src + y * stride;
        uint8_t* d = dst + y * stride;
        int32_t e = c[0] + c[1] + c[2] + c[3] + c[4];
        d[0] = BoxMean(e);
        for (int32_t x = 1; x < width; ++x) {
            // The window of column x is c[x]..c[x + 4]: one sum enters on the right and c[x − 1]
            // leaves.
            e += c[x + 4] - c[x - 1];
            d[x] = BoxMean(e);
        }
        if (y + 1 == rows) break;  // the next row's sums are not needed
        // Row y + 3 enters and row y − 2 leaves. After the last row this would read a third row
        // below the area, beyond the two that must be readable, hence the break above.
        const uint8_t* enter = s + 3 * stride - 2;
        const uint8_t* leave = s - 2 * stride - 2;
        for (int32_t k = 0; k < width + 4; ++k) c[k] = int16_t(c[k] + enter[k] - leave[k]);
    }
}

// The smoothed planes only decide which pictures count; the sums take the unsmoothed samples. With
// current 100 and pictures 1 and 3 passing with 104 and 98, a sum is 400 + 416 + 196 = 1012 at
// weight 10, and (1012 + 5) · 6553 >> 16 gives 101.
void krv_tdn_blend_columns(const krv_tdn_blend_planes& p, int32_t pair, int32_t first, int32_t end,
                           const int32_t* reciprocals) {
    const int32_t ly = 2 * pair * p.luma_stride, cy = pair * p.chroma_stride;
    const int32_t map = (pair >> 3) * p.map_stride;
    for (int32_t j = first; j < end; ++j) {
        const int32_t block = map + (j >> 3);
        const int32_t ty = p.map_y[block], tu = p.map_u[block], tv = p.map_v[block];
        const int32_t luma[4] = {ly + 2 * j, ly + 2 * j + 1, ly + p.luma_stride + 2 * j, ly + p.luma_stride + 2 * j + 1};
        const int32_t chroma = cy + j;
        int32_t acc[6], weights = 4;
        for (int i = 0; i < 4; ++i) acc[i] = 4 * p.cur_y[0][luma[i]];
        acc[4] = 4 * p.cur_u[0][chroma];
        acc[5] = 4 * p.cur_v[0][chroma];
        for (int k = 1; k <= 4; ++k) {
            // One sample of the six beyond its threshold rejects the picture for the whole group,
            // but older pictures are still tried.
            bool pass = Near(p.smooth_u[k], p.smooth_u[0], chroma, tu) && Near(p.smooth_v[k], p.smooth_v[0], chroma, tv);
            for (int i = 0; i < 4 && pass; ++i) pass = Near(p.smooth_y[k], p.smooth_y[0], luma[i], ty);
            if (!pass) continue;
            const int32_t w = 5 - k;
            for (int i = 0; i < 4; ++i) acc[i] += w * p.cur_y[k][luma[i]];
            acc[4] += w * p.cur_u[k][chroma];
            acc[5] += w * p.cur_v[k][chroma];
            weights += w;
        }
        const int32_t r = reciprocals[weights], half = weights >> 1;
        const auto mean = [&](int32_t a) { return uint8_t(((a + half) * r) >> 16); };
        const int32_t oy = 2 * pair * p.out_y_stride + 2 * j;
        p.out_y[oy] = mean(acc[0]);
        p.out_y[oy + 1] = mean(acc[1]);
        p.out_y[oy + p.out_y_stride] = mean(acc[2]);
        p.out_y[oy + p.out_y_stride + 1] = mean(acc[3]);
        p.out_u[pair * p.out_u_stride + j] = mean(acc[4]);
        p.out_v[pair * p.out_v_stride + j] = mean(acc[5]);
    }
}

void krv_tdn_blend(const krv_tdn_blend_planes& p, int32_t width, int32_t rows, const int32_t* reciprocals) {
    for (int32_t pair = 0; pair < rows / 2; ++pair) krv_tdn_blend_columns(p, pair, 0, width / 2, reciprocals);
}

krv_tdn_kernels krv_tdn_select_kernels(uint32_t cpu_flags) {
    namespace cpu = ns_util::krv_cpu;
    krv_tdn_kernels k{&krv_tdn_sad16x16, &krv_tdn_sad8x8, &krv_tdn_box5x5, &krv_tdn_blend};
    // Order matters: the SSE2 line sets all four slots, so the AVX2 line must follow it; that one
    // replaces two slots and leaves the block differences as they were.
    if (cpu_flags & cpu::sse2) k = {&krv_tdn_sad16x16_sse2, &krv_tdn_sad8x8_sse2, &krv_tdn_box5x5_sse2, &krv_tdn_blend_sse2};
    if (cpu_flags & cpu::avx2) k.box5x5 = &krv_tdn_box5x5_avx2, k.blend = &krv_tdn_blend_avx2;
    return k;
}

}  // namespace ns_vpp
