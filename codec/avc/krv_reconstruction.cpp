#include "codec/avc/krv_reconstruction.h"

#include <cstring>
#include <new>

namespace ns_avc {

namespace {

// normAdjust4x4 by QP % 6: positions with both frequencies even, both odd, the others.
constexpr int32_t kNorm4[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16}, {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
// normAdjust8x8 by QP % 6, classes 0..5 of the standard.
constexpr int32_t kNorm8[6][6] = {{20, 18, 32, 19, 25, 24}, {22, 19, 35, 21, 28, 26}, {26, 23, 42, 24, 33, 31},
                                  {28, 25, 45, 26, 35, 33}, {32, 28, 51, 30, 40, 38}, {36, 32, 58, 34, 46, 43}};

constexpr int class4(int s) {
    const int u = s >> 2, v = s & 3;
    if ((u & 1) == 0 && (v & 1) == 0) return 0;
    if ((u & 1) && (v & 1)) return 1;
    return 2;
}

constexpr int class8(int s) {
    const int u = s >> 3, v = s & 7;
    if (u % 4 == 0 && v % 4 == 0) return 0;
    if (u % 2 == 1 && v % 2 == 1) return 1;
    if (u % 4 == 2 && v % 4 == 2) return 2;
    if ((u % 4 == 0 && v % 2 == 1) || (u % 2 == 1 && v % 4 == 0)) return 3;
    if ((u % 4 == 0 && v % 4 == 2) || (u % 4 == 2 && v % 4 == 0)) return 4;
    return 5;
}

// Scaled values of a conforming stream fit 16 bits; values from corrupt data are held to
// 21 bits so that the transforms' sums cannot overflow.
inline int32_t hold(int64_t v) {
    constexpr int64_t kLimit = 1 << 20;
    return static_cast<int32_t>(v < -kLimit ? -kLimit : v > kLimit ? kLimit : v);
}

// The standard's scaling: (level · scale) << (shift − base) from shift ≥ base on, else
// rounded and shifted right by base − shift.
inline int32_t scaled(int64_t level_times_scale, int shift, int base) {
    if (shift >= base) return hold(level_times_scale * (int64_t{1} << (shift - base)));
    return hold((level_times_scale + (int64_t{1} << (base - shift - 1))) >> (base - shift));
}

inline uint8_t clip255(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Position of luma 4x4 block k (block order) in samples.
constexpr int block_x(int k) {
    return ((k & 1) + ((k >> 2) & 1) * 2) * 4;
}
constexpr int block_y(int k) {
    return (((k >> 1) & 1) + ((k >> 3) & 1) * 2) * 4;
}
// Block order index of the 4x4 block in block row r, column c.
constexpr int block_at(int r, int c) {
    return (r >> 1) * 8 + (c >> 1) * 4 + (r & 1) * 2 + (c & 1);
}

constexpr int16_t kZeroLevels[64] = {};

// The 4x4 inverse transform of d (stored order, 4u + v), rounded and added.
void idct4x4_add(const int32_t* d, uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride) {
    int32_t t[4][4];  // [row][column] after the horizontal pass
    for (int v = 0; v < 4; ++v) {
        const int32_t d0 = d[v], d1 = d[4 + v], d2 = d[8 + v], d3 = d[12 + v];
        const int32_t e0 = d0 + d2, e1 = d0 - d2, e2 = (d1 >> 1) - d3, e3 = d1 + (d3 >> 1);
        t[v][0] = e0 + e3;
        t[v][1] = e1 + e2;
        t[v][2] = e1 - e2;
        t[v][3] = e0 - e3;
    }
    for (int x = 0; x < 4; ++x) {
        const int32_t g0 = t[0][x], g1 = t[1][x], g2 = t[2][x], g3 = t[3][x];
        const int32_t e0 = g0 + g2, e1 = g0 - g2, e2 = (g1 >> 1) - g3, e3 = g1 + (g3 >> 1);
        const int32_t h[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
        for (int y = 0; y < 4; ++y)
            dst[y * dst_stride + x] = clip255(pred[y * pred_stride + x] + ((h[y] + 32) >> 6));
    }
}

// The 8-point inverse transform of the standard, in place on s[0..7] (step `step`).
void idct8(int32_t* s, int step) {
    const int32_t d0 = s[0], d1 = s[step], d2 = s[2 * step], d3 = s[3 * step], d4 = s[4 * step],
                  d5 = s[5 * step], d6 = s[6 * step], d7 = s[7 * step];
    const int32_t e0 = d0 + d4;
    const int32_t e1 = -d3 + d5 - d7 - (d7 >> 1);
    const int32_t e2 = d0 - d4;
    const int32_t e3 = d1 + d7 - d3 - (d3 >> 1);
    const int32_t e4 = (d2 >> 1) - d6;
    const int32_t e5 = -d1 + d7 + d5 + (d5 >> 1);
    const int32_t e6 = d2 + (d6 >> 1);
    const int32_t e7 = d3 + d5 + d1 + (d1 >> 1);
    const int32_t f0 = e0 + e6;
    const int32_t f1 = e1 + (e7 >> 2);
    const int32_t f2 = e2 + e4;
    const int32_t f3 = e3 + (e5 >> 2);
    const int32_t f4 = e2 - e4;
    const int32_t f5 = (e3 >> 2) - e5;
    const int32_t f6 = e0 - e6;
    const int32_t f7 = e7 - (e1 >> 2);
    s[0] = f0 + f7;
    s[step] = f2 + f5;
    s[2 * step] = f4 + f3;
    s[3 * step] = f6 + f1;
    s[4 * step] = f6 - f1;
    s[5 * step] = f4 - f3;
    s[6 * step] = f2 - f5;
    s[7 * step] = f0 - f7;
}

void idct8x8_add(const int32_t* d, uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride) {
    int32_t t[64];  // [row · 8 + column]
    for (int v = 0; v < 8; ++v) {
        int32_t row[8];
        for (int u = 0; u < 8; ++u)
            row[u] = d[8 * u + v];
        idct8(row, 1);
        for (int x = 0; x < 8; ++x)
            t[8 * v + x] = row[x];
    }
    for (int x = 0; x < 8; ++x) {
        idct8(t + x, 8);
        for (int y = 0; y < 8; ++y)
            dst[y * dst_stride + x] = clip255(pred[y * pred_stride + x] + ((t[8 * y + x] + 32) >> 6));
    }
}

void copy_block(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride, int size) {
    if (dst == src) return;
    for (int y = 0; y < size; ++y)
        std::memcpy(dst + y * dst_stride, src + y * src_stride, static_cast<size_t>(size));
}

}  // namespace

krvCReconstruction::krvCReconstruction(uintptr_t, uint32_t* error, uint32_t, const krvCoeffBlock* luma,
                                       const krvCoeffBlock* chroma)
    : scale4_(flat4_), scale8_(flat8_), luma_(luma), chroma_(chroma) {
    BuildScales4(flat4_, nullptr, 6);
    BuildScales8(flat8_, nullptr, 2);
    scratch_dc_ = static_cast<int16_t*>(ns_util::krv_aligned_malloc(32, 0, 0));
    scratch_ = static_cast<int16_t*>(ns_util::krv_aligned_malloc(64, 0, 0));
    if (error) *error = scratch_dc_ && scratch_ ? 0 : kReconstructionNoMemory;
}

krvCReconstruction::~krvCReconstruction() {
    ns_util::krv_aligned_free(scratch_dc_);
    ns_util::krv_aligned_free(scratch_);
}

void krvCReconstruction::SetScalingMatrices(uint32_t* error, const uint8_t* const*, const uint8_t* const*) {
    if (error) *error = 0;
}

krvCReconstructionQm::krvCReconstructionQm(uintptr_t context, uint32_t* error, uint32_t cpu_flags,
                                           const krvCoeffBlock* luma, const krvCoeffBlock* chroma)
    : krvCReconstruction(context, error, cpu_flags, luma, chroma) {
    ready_ = false;
}

krvCReconstructionQm::~krvCReconstructionQm() {
    ns_util::krv_aligned_free(tables4_);
    ns_util::krv_aligned_free(tables8_);
}

void krvCReconstructionQm::SetScalingMatrices(uint32_t* error, const uint8_t* const* lists4x4,
                                              const uint8_t* const* lists8x8) {
    uint32_t rc = 0;
    if (!tables4_) {
        tables4_ = static_cast<Scale4*>(ns_util::krv_aligned_malloc(sizeof flat4_, 0, 0));
        if (!tables4_) rc = kScalingNoMemory4x4;
        if (tables4_) tables8_ = static_cast<Scale8*>(ns_util::krv_aligned_malloc(sizeof flat8_, 0, 0));
        if (tables4_ && !tables8_) {
            ns_util::krv_aligned_free(tables4_);
            tables4_ = nullptr;
            rc = kScalingNoMemory8x8;
        }
        if (!rc) {
            std::memcpy(tables4_, flat4_, sizeof flat4_);
            std::memcpy(tables8_, flat8_, sizeof flat8_);
        }
    }
    if (!rc && lists4x4)
        for (int i = 0; i < 6; ++i)
            if (!lists4x4[i]) rc = kScalingMissingList;
    if (error) *error = rc;
    if (rc) return;
    if (lists4x4) BuildScales4(tables4_, lists4x4, 6);
    for (int i = 0; lists8x8 && i < 2; ++i)
        if (lists8x8[i]) BuildScales8(tables8_ + i, lists8x8 + i, 1);
    scale4_ = tables4_;
    scale8_ = tables8_;
    ready_ = true;
}

void krvCReconstruction::BuildScales4(Scale4* out, const uint8_t* const* lists, int count) {
    for (int list = 0; list < count; ++list)
        for (int m = 0; m < 6; ++m)
            for (int s = 0; s < 16; ++s) {
                const int32_t weight = lists && lists[list] ? lists[list][s] : 16;
                out[list][m][s] = weight * kNorm4[m][class4(s)];
            }
}

void krvCReconstruction::BuildScales8(Scale8* out, const uint8_t* const* lists, int count) {
    for (int list = 0; list < count; ++list)
        for (int m = 0; m < 6; ++m)
            for (int s = 0; s < 64; ++s) {
                const int32_t weight = lists && lists[list] ? lists[list][s] : 16;
                out[list][m][s] = weight * kNorm8[m][class8(s)];
            }
}

// ---- blocks

void krvCReconstruction::Block4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                  const int16_t* levels, const int32_t* scale, int qp, const int32_t* dc) {
    int32_t d[16];
    for (int s = 0; s < 16; ++s)
        d[s] = scaled(int64_t{levels[s]} * scale[s], qp / 6, 4);
    if (dc) d[0] = *dc;
    idct4x4_add(d, dst, dst_stride, pred, pred_stride);
}

void krvCReconstruction::Block8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred, int32_t pred_stride,
                                  const int16_t* levels, const int32_t* scale, int qp) {
    int32_t d[64];
    for (int s = 0; s < 64; ++s)
        d[s] = scaled(int64_t{levels[s]} * scale[s], qp / 6, 6);
    idct8x8_add(d, dst, dst_stride, pred, pred_stride);
}

void krvCReconstruction::AddResidual4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int block, int qp) {
    if (!ready_) return;
    Block4x4(dst, dst_stride, pred, pred_stride, luma_[block].coefficients, scale4_[0][qp % 6], qp, nullptr);
}

void krvCReconstruction::AddResidual8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                             int32_t pred_stride, int quadrant, int qp) {
    if (!ready_) return;
    Block8x8(dst, dst_stride, pred, pred_stride, luma_[4 * quadrant].coefficients, scale8_[0][qp % 6], qp);
}

void krvCReconstruction::AddResidualIntra16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                               int32_t pred_stride, int qp, int has_ac) {
    if (!ready_) return;
    // The DC levels are a 4x4 block of their own: c[row][column] at 4 · column + row.
    const int16_t* c = luma_[16].coefficients;
    int32_t f[4][4];
    for (int i = 0; i < 4; ++i) {
        const int32_t a = c[i], b = c[4 + i], g = c[8 + i], h = c[12 + i];  // columns 0..3 of row i
        f[i][0] = a + b + g + h;
        f[i][1] = a + b - g - h;
        f[i][2] = a - b - g + h;
        f[i][3] = a - b + g - h;
    }
    const int32_t ls = scale4_[0][qp % 6][0];
    for (int j = 0; j < 4; ++j) {
        const int32_t a = f[0][j], b = f[1][j], g = f[2][j], h = f[3][j];
        const int32_t col[4] = {a + b + g + h, a + b - g - h, a - b - g + h, a - b + g - h};
        for (int i = 0; i < 4; ++i) {
            const int32_t dc = scaled(int64_t{col[i]} * ls, qp / 6, 6);
            const int k = block_at(i, j);
            const int16_t* levels = has_ac ? luma_[k].coefficients : kZeroLevels;
            const int x = block_x(k), y = block_y(k);
            Block4x4(dst + y * dst_stride + x, dst_stride, pred + y * pred_stride + x, pred_stride, levels,
                     scale4_[0][qp % 6], qp, &dc);
        }
    }
}

void krvCReconstruction::AddResidualInter(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                              int32_t pred_stride, int qp, int cbp_luma, int transform8x8) {
    if (!ready_) return;
    for (int q = 0; q < 4; ++q) {
        const int x = (q & 1) * 8, y = (q >> 1) * 8;
        uint8_t* d = dst + y * dst_stride + x;
        const uint8_t* p = pred + y * pred_stride + x;
        if (!(cbp_luma & (1 << q))) {
            copy_block(d, dst_stride, p, pred_stride, 8);
            continue;
        }
        if (transform8x8) {
            Block8x8(d, dst_stride, p, pred_stride, luma_[4 * q].coefficients, scale8_[1][qp % 6], qp);
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            const int k = 4 * q + i;
            const int bx = block_x(k), by = block_y(k);
            uint8_t* db = dst + by * dst_stride + bx;
            const uint8_t* pb = pred + by * pred_stride + bx;
            if (luma_[k].count)
                Block4x4(db, dst_stride, pb, pred_stride, luma_[k].coefficients, scale4_[3][qp % 6], qp, nullptr);
            else
                copy_block(db, dst_stride, pb, pred_stride, 4);
        }
    }
}

void krvCReconstruction::AddResidualChroma(uint8_t* dst, int32_t dst_stride, const uint8_t* pred,
                                           int32_t pred_stride, int first, int qp, int pattern, int inter) {
    if (!ready_) return;
    if (pattern == 0) {
        copy_block(dst, dst_stride, pred, pred_stride, 8);
        return;
    }
    const int list = (inter ? 3 : 0) + (first == 0 ? 1 : 2);
    const int16_t* c = chroma_[first + 4].coefficients;
    const int32_t f[4] = {c[0] + c[1] + c[2] + c[3], c[0] - c[1] + c[2] - c[3], c[0] + c[1] - c[2] - c[3],
                          c[0] - c[1] - c[2] + c[3]};
    const int32_t ls = scale4_[list][qp % 6][0];
    for (int k = 0; k < 4; ++k) {
        const int32_t dc = hold((int64_t{f[k]} * ls * (int64_t{1} << (qp / 6))) >> 5);
        const int x = (k & 1) * 4, y = (k >> 1) * 4;
        const int16_t* levels = pattern == 2 ? chroma_[first + k].coefficients : kZeroLevels;
        Block4x4(dst + y * dst_stride + x, dst_stride, pred + y * pred_stride + x, pred_stride, levels,
                 scale4_[list][qp % 6], qp, &dc);
    }
}

// ---- copies

void krvCReconstruction::CopyPred4x4(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    copy_block(dst, dst_stride, src, src_stride, 4);
}

void krvCReconstruction::CopyPred8x8(uint8_t* dst, int32_t dst_stride, const uint8_t* src, int32_t src_stride) {
    copy_block(dst, dst_stride, src, src_stride, 8);
}

void krvCReconstruction::CopyBlock16x16(uint8_t* dst, int32_t dst_stride, const uint8_t* src) {
    copy_block(dst, dst_stride, src, 32, 16);
}

krvCReconstruction* krvCreateReconstruction(uintptr_t context, int, uint32_t cpu_flags, int use_matrices,
                                            const krvCoeffBlock* luma, const krvCoeffBlock* chroma) {
    uint32_t error = 0;
    krvCReconstruction* r = use_matrices
                                ? new (std::nothrow) krvCReconstructionQm(context, &error, cpu_flags, luma, chroma)
                                : new (std::nothrow) krvCReconstruction(context, &error, cpu_flags, luma, chroma);
    if (r && error) {
        delete r;
        return nullptr;
    }
    return r;
}

}  // namespace ns_avc
