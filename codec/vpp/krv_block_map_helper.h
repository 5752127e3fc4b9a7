// The block-map colour-key helper: an alpha matte (0 key colour / background, 255
// foreground) of a picture filmed in front of a uniformly coloured backdrop, guided by a
// block map (0 background, 1 boundary, 2 foreground). Only boundary blocks get a per-pixel
// matte: thresholds on each sample's distance from the key colour, and where foreground
// blocks are near, a local linear model of alpha in Y, U and V (regularised least squares in
// closed form), spread from block to block in breadth-first order. The matte is eroded,
// smoothed and written to the output's luma plane; the input's luma highlights are boosted.
//
// The special method makes it, sets the block map, the input and the key colour, and calls
// Run; no method id makes it. Single-threaded on the caller's thread.
#pragma once

#include <cstdint>
#include <vector>

#include "codec/vpp/krv_sm_kernels.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

class krvCBlockMapHelper final : public krvIVppAlgoBase {
public:
    explicit krvCBlockMapHelper(uint32_t cpu_flags);
    ~krvCBlockMapHelper() override;

    krv_result Process(krvPicture*, krvPicture*) override { return 0; }
    // 0 when both objects are given, else 0xed01ffbf; does nothing else.
    krv_result ProcessEx(int32_t type, void* a, void* b) override;

    // Borrowed until the next call; the map is read row by row.
    void SetBlockMap(const krvBlockMapDesc* map) { map_ = map; }
    void SetInput(krvPicture* input) { input_ = input; }  // I420
    void SetKeyColour(uint8_t y, uint8_t u, uint8_t v) { key_[0] = y, key_[1] = u, key_[2] = v; }

    // Writes the matte into the output's luma plane (the input's size) and boosts the
    // input's luma highlights. The grid must cover the working picture with its last block
    // column and row inside it.
    krv_result Run(krvPicture* output);

    // The last Run's working size, block side, and counts (for tests and tools).
    bool HalfSize() const { return half_size_; }
    int32_t WorkWidth() const { return w_; }
    int32_t WorkHeight() const { return h_; }
    int32_t BoundaryCount() const { return boundary_count_; }
    int32_t ProcessedCount() const { return processed_count_; }
    const krv_bm_kernels& Kernels() const { return k_; }

    // The linear model of a block, fitted from its statistics: sums in the order ΣY, ΣU,
    // ΣV, Σa, ΣY², ΣU², ΣV², ΣYU, ΣYV, ΣUV, ΣaY, ΣaU, ΣaV over n samples, in single
    // precision. Gives cY, cU, cV, c0 (exposed for the model's peer check).
    static void Solve(const int64_t sums[13], int64_t n, float model[4]);

private:
    struct block;

    krv_result Setup();
    void MakeBlocks();
    void Deviations();
    void Seed();
    void Propagate();
    void Finish(krvPicture* output);

    void Donate(block& b);
    void Fit(block& b);
    void FitModel(block& b);
    void ThresholdMatte(block& b, int32_t x, int32_t y, int32_t z);
    void NeighbourThresholds(block& b);
    void ComputeSums(block& b);
    void FillMask(block& b);
    int32_t MeanModelValue(const block& b, const float model[4]) const;

    krv_bm_kernels k_;
    const krvBlockMapDesc* map_ = nullptr;
    krvPicture* input_ = nullptr;
    uint8_t key_[3] = {255, 128, 128};

    block* blocks_ = nullptr;
    int64_t block_capacity_ = 0;
    int32_t columns_ = 0, rows_ = 0;
    std::vector<block*> queue_;

    uint8_t* work1_ = nullptr;
    int16_t* work2_ = nullptr;
    int64_t work_capacity_ = 0;  // samples (W × H) the buffers were made for

    const uint8_t* y_ = nullptr;
    const uint8_t* u_ = nullptr;
    const uint8_t* v_ = nullptr;
    int32_t ys_ = 0, us_ = 0, vs_ = 0;
    uint8_t* m1_ = nullptr;  // at sample (0, 0) inside a one-sample border, stride w_ + 2
    uint8_t* m2_ = nullptr;
    uint8_t* m3_ = nullptr;
    int32_t m3s_ = 0;
    int16_t* dev_[3] = {};  // stride w_

    bool half_size_ = false;
    int32_t w_ = 0, h_ = 0, s_ = 0;
    int32_t processed_count_ = 0, boundary_count_ = 0;
    int64_t key_stats_[13] = {};
    int64_t key_count_ = 0;
};

}  // namespace ns_vpp
