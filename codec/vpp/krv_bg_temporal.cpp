// Camera noise makes the alpha of mixed blocks flicker from frame to frame. The noise of the
// backdrop is measured once a frame (sampled backdrop blocks against the previous frame) and
// kept as a running mean of 32 frames; once 32 frames have been seen, every listed block's
// quarter alpha is blended with its alphas of the four frames before, at the samples whose
// colour did not change there beyond the noise.
#include <algorithm>

#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp {

namespace {

constexpr int32_t kAgreeBelow = 21;  // of 25 window samples moving one way
constexpr int32_t kCurrentWeight = 4;

}  // namespace

void krvCBackgroundExtraction::EstimateNoise() {
    const int32_t step = block_columns_ <= 80 ? 2 : 4;
    int64_t total = 0;
    int32_t count = 0;
    const int32_t current = double_buffer_, previous = 1 - double_buffer_;
    for (int32_t row = 0; row < block_rows_; row += step)
        for (int32_t column = 0; column < block_columns_; column += step) {
            const krvBgBlock* b = Block(column, row);
            if (b->blockClass != kBgClassBackdrop || b->previousClass != kBgClassBackdrop) continue;
            const uint8_t* const* now = b->frameInput[current];
            const uint8_t* const* before = b->frameInput[previous];
            total +=
                kernels_.block_sad3(now[0], now[1], now[2], before[0], before[1], before[2], aligned_width_);
            ++count;
        }
    const int32_t m = int32_t(((total + 1) / 3 + count / 2) / std::max(count, 1));
    // A jump far above the running mean is a change of the scene, not noise.
    const int32_t entry = m < (noise_sum_ >> 5) + 128 ? m : 0;
    noise_sum_ += entry - noise_history_[noise_index_];
    noise_history_[noise_index_] = entry;
    noise_index_ = (noise_index_ + 1) % kNoiseEntries;

    const int32_t mean = noise_sum_ >> 5;
    const uint8_t* c = BackdropColourForMask();
    const int32_t level = krv_bg_block_luma(c[0], c[1], c[2]);
    if (mean / (level + 1.0) > 0.15)
        noise_level_ = std::min(int32_t(0.15 * level), 3);  // a dark backdrop: its noise says little
    else
        noise_level_ = mean < 5 ? 10 : mean < 16 ? 16 : mean < 24 ? mean : 24;
}

void krvCBackgroundExtraction::SmoothBlockTemporal(krvBgBlock* block) {
    block->temporalDone = 1;
    alignas(32) int16_t weights[16] = {}, values[16] = {};
    alignas(32) uint8_t magnitude[64], negative[64], positive[64], flat[16];
    alignas(32) int16_t costs[48], flags[48], below[16], above[16];
    const int32_t qs = quarter_stride_, q = block->quarterOffset, corner = q - 2 * qs - 2;
    const int32_t spread = std::max(8, 2 * noise_level_);
    for (int32_t f = 1; f <= 4; ++f) {
        const int32_t slot = (ring_index_ + kRingSlots - f) % kRingSlots;
        for (int32_t k = 0; k < 3; ++k) {
            kernels_.temporal_gradients(magnitude, negative, positive, flat, ring_[slot][k] + corner,
                                        ring_[ring_index_][k] + corner, qs, spread);
            kernels_.temporal_spread(costs + 16 * k, 4, magnitude + 2 * 8 + 2, 8);
            kernels_.temporal_spread(below, 4, negative + 2 * 8 + 2, 8);
            kernels_.temporal_spread(above, 4, positive + 2 * 8 + 2, 8);
            kernels_.temporal_agree(flags + 16 * k, below, above, flat, kAgreeBelow);
        }
        kernels_.temporal_accumulate(weights, values, ring_[slot][3] + q, qs, flags,
                                     reinterpret_cast<const uint16_t*>(costs), 5 - f, 75 * noise_level_);
    }
    StoreResult(block, kernels_.temporal_blend(values, weights, block->refinedAlpha, qs, kCurrentWeight));
}

// Blocks already smoothed (a sliced run the pool refused part of) are not smoothed twice.
void krvCBackgroundExtraction::SmoothListRange(int32_t start, int32_t end) {
    for (int32_t i = start; i < end; ++i)
        if (!keyed_list_[size_t(i)]->temporalDone) SmoothBlockTemporal(keyed_list_[size_t(i)]);
}

void krvCBackgroundExtraction::PropagateTemporal() {
    static constexpr krv_bg_link kSides[4] = {kBgLeft, kBgRight, kBgUp, kBgDown};
    for (size_t i = 0; i < keyed_list_.size(); ++i) {
        krvBgBlock* b = keyed_list_[i];
        for (const krv_bg_link side : kSides) {
            krvBgBlock* n = b->neighbours[side];
            if (n == b || n->temporalDone || n->blockClass == b->edgeCodes[side]) continue;
            SmoothBlockTemporal(n);
            if (Guided()) ApplyGuidedAndSpill(n);
            keyed_list_.push_back(n);
        }
    }
}

}  // namespace ns_vpp
