// The colour guided filter that sharpens the keyed alpha along the frame's own colour edges:
// in each window the alpha is fitted as a linear function of R, G and B (a ridge regression,
// 25 added to each colour variance) and the fit is evaluated at the window's own samples.
// Mixed blocks get the local filter on 5 × 5 quarter samples; a solid backdrop also gets a
// whole-frame filter at one sample per block (15 × 15 blocks), whose coefficients apply to
// each block's quarter samples as they are, and the spill samples that the composition takes
// the key colour's cast out with.
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp {

namespace {

constexpr float kFrameScale = 0.0044444446f;  // 1 / 225
constexpr float kLocalScale = 0.04f;          // 1 / 25
constexpr int32_t kFrameRadius = 7;

}  // namespace

// The block planes R, G, B and the keyed alpha's block means, padded to BC16 columns and
// extended into their borders, and the nine products over all of them.
void krvCBackgroundExtraction::PrepareGuidedFrame() {
    const int32_t bs = block_plane_stride_, columns = block_columns_, columns16 = block_columns16_;
    kernels_.downsample4(keyed_plane_, quarter_stride_, block_plane_[3], bs, columns, block_rows_);
    for (uint8_t* plane : block_plane_) {
        for (int32_t row = 0; row < block_rows_; ++row) {
            uint8_t* r = plane + int64_t(row) * bs;
            std::memset(r + columns, r[columns - 1], size_t(columns16 - columns));
        }
        ExtendBorders(plane, bs, columns16, block_rows_, kFrameRadius);
    }
    static constexpr int kFirst[9] = {0, 1, 2, 0, 0, 1, 0, 1, 2};
    static constexpr int kSecond[9] = {0, 1, 2, 1, 2, 2, 3, 3, 3};
    const int64_t origin = 8 * int64_t(bs) + 8;
    for (int k = 0; k < 9; ++k)
        kernels_.products(products_[k] - origin, block_plane_[kFirst[k]] - origin,
                          block_plane_[kSecond[k]] - origin, bs, block_plane_rows_, bs);
}

void krvCBackgroundExtraction::SolveGuidedFrame() {
    SolveGuidedSlice({0, 0, block_columns_ * 16, block_rows_ * 16}, 0);
}

void krvCBackgroundExtraction::SolveGuidedSlice(const krvBgRect& rect, int32_t slice) {
    const int32_t first = rect.y / 16, rows = rect.height / 16, columns16 = block_columns16_;
    const int32_t bs = block_plane_stride_;
    const int64_t plane = int64_t(columns16) * block_rows_, at = int64_t(first) * columns16;
    uint16_t* narrow = static_cast<uint16_t*>(buffers_[kRowWorkNarrow]) + slice * (columns16 + 16);
    int32_t* wide = static_cast<int32_t*>(buffers_[kRowWorkWide]) + slice * (columns16 + 16);
    for (int32_t k = 0; k < 4; ++k)
        kernels_.box_sums_u8(sums_ + k * plane + at, columns16, block_plane_[k] + int64_t(first) * bs, bs,
                             rows, columns16, kFrameRadius, narrow);
    for (int32_t k = 0; k < 9; ++k)
        kernels_.box_sums_u16(sums_ + (4 + k) * plane + at, columns16, products_[k] + int64_t(first) * bs, bs,
                              rows, columns16, kFrameRadius, wide);
    kernels_.solve_frame(coefficients_[0] + at, coefficients_[1] + at, coefficients_[2] + at,
                         coefficients_[3] + at, &kFrameScale, sums_ + at, int32_t(plane), columns16, rows,
                         columns16);
}

void krvCBackgroundExtraction::ApplyGuidedBlock(krvBgBlock* block) {
    const int64_t at = int64_t(block->row) * block_columns16_ + block->column;
    const float c[4] = {coefficients_[0][at], coefficients_[1][at], coefficients_[2][at],
                        coefficients_[3][at]};
    const int32_t q = block->quarterOffset, qs = quarter_stride_;
    kernels_.apply_block(block->guidedAlpha, block->guidedCodes, c, quarter_[0] + q, quarter_[1] + q,
                         quarter_[2] + q, qs);
    kernels_.spill_alpha(block->spillAlpha, qs, quarter_[0] + q, quarter_[1] + q, quarter_[2] + q, qs,
                         block->guidedAlpha, qs, key_offset_);
}

// The local filter on the block's 4 × 4 samples with the 8 × 8 neighbourhood around them
// (2 samples above and left, 2 below and right).
void krvCBackgroundExtraction::RefineBlockLocal(krvBgBlock* block, int32_t /*slice*/) {
    const int32_t qs = quarter_stride_, q = block->quarterOffset, corner = q - 2 * qs - 2;
    alignas(32) uint16_t tiles[9 * 64];
    alignas(32) int32_t sums[13 * 16];
    alignas(32) float coefficients[4 * 16];
    static constexpr float kScale[4] = {kLocalScale, kLocalScale, kLocalScale, kLocalScale};
    kernels_.block_products(tiles, quarter_[0] + corner, quarter_[1] + corner, quarter_[2] + corner,
                            keyed_plane_ + corner, qs);
    for (int32_t k = 0; k < 3; ++k)
        kernels_.box5_sums_u8(sums + 16 * k, 4, quarter_[k] + q, qs);
    kernels_.box5_sums_u8(sums + 48, 4, keyed_plane_ + q, qs);
    for (int32_t k = 0; k < 9; ++k)
        kernels_.box5_sums_u16(sums + 16 * (4 + k), 4, tiles + 64 * k + 2 * 8 + 2, 8);
    kernels_.solve_local(coefficients, sums, kScale);
    kernels_.apply_local(block->refinedAlpha, block->edgeCodes, coefficients, quarter_[0] + q,
                         quarter_[1] + q, quarter_[2] + q, qs);
}

}  // namespace ns_vpp
