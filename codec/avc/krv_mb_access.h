// Neighbour access for one macroblock coder (a slice worker's decoder, the encoder's
// macroblock coder, the transcoder): derives which of the four neighbours exist, loads
// their types, vectors, references and intra modes into the neighbour cache, and makes the
// standard's motion-vector and intra-mode predictions from that cache, so that every
// prediction reads one small block at fixed offsets.
//
// Per macroblock the caller positions its cursor and context, then calls
// UpdateNeighbourAvailability, LoadNeighbourMbTypes (intra) or LoadNeighbourMotion
// (inter, also before skips), UpdateIntraNeighbourFlags (intra) and the block availability
// set-up of its intra type, then predicts as it reads the syntax. It keeps the current
// macroblock's cells of the cache up to date as partitions are decoded; the cells right of
// the macroblock stay −2.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/avc/krv_mb_info.h"

namespace ns_avc {

class krvCMbAccess {
public:
    // Partition predictor: (partition index, x, y, width in samples, out vector).
    using PredictFn = int (krvCMbAccess::*)(int part, int x, int y, int width, uint32_t* out);
    // Copies the first 4x4 block's value of a sub-partition at 4x4 block (bx, by).
    using FillFn = void (krvCMbAccess::*)(int bx, int by);

    // The accessor reads `*cursor` at every call, so the owner may move its cursor freely.
    static std::unique_ptr<krvCMbAccess> Create(krvMbContext* context, krvMbNeighbourCache* cache,
                                                krvMbInfoCursor** cursor, uint32_t* result);
    virtual ~krvCMbAccess() = default;

    int UpdateNeighbourAvailability();
    int UpdateIntraNeighbourFlags(int force);
    int SetupIntraAvailability();
    int SetupBlockAvailability();
    int SetupNeighbourTypeFlags();
    int SetupIntraNeighbourPixels();
    int LoadNeighbourMbTypes();
    int LoadNeighbourMotion();

    int PredictMotionVector(int x, int y, int width, int reference, uint32_t* out);
    int PredictSubMv(int x, int y, int width, int reference, uint32_t* out);

    // 0 16x16, 1 16x8, 2 8x16, 5 P_Skip; any other kind leaves the choice as it was.
    int SelectPredictor(int kind);
    int PredictPartition(int part, int x, int y, int width, uint32_t* out) {
        return (this->*predict_)(part, x, y, width, out);
    }
    // 0 8x8, 1 8x4, 2 4x8, 3 4x4; any other value clears both fills.
    int SelectSubPartitionFill(int sub_type);
    void FillMv(int bx, int by) {
        if (fill_mv_) (this->*fill_mv_)(bx, by);
    }
    void FillMvd(int bx, int by) {
        if (fill_mvd_) (this->*fill_mvd_)(bx, by);
    }

    int PredictMv16x16(int part, int x, int y, int width, uint32_t* out);
    int PredictMv16x8(int part, int x, int y, int width, uint32_t* out);
    int PredictMv8x16(int part, int x, int y, int width, uint32_t* out);
    int GetCachedMvPredictor16x16(int part, int x, int y, int width, uint32_t* out);
    int GetNeighbourMvCandidate(uint32_t* out);
    int PredictIntraMode(int block8x8);

    // Encoder-side predictors.
    uint32_t SelectMvPredictorNeighbour(int reference);
    uint32_t GetNeighbourCodedFlags(int reference);
    int PredictPSkipMv(int reference, uint32_t* out);

    static int16_t Median(int16_t a, int16_t b, int16_t c);
    static uint32_t Median(uint32_t a, uint32_t b, uint32_t c);
    static uint32_t MedianMv(uint32_t a, uint32_t b, uint32_t c);

    // What the last prediction chose (for tests and the encoder's statistics).
    uint32_t mv_a() const { return mv_a_; }
    uint32_t mv_b() const { return mv_b_; }
    uint32_t mv_c() const { return mv_c_; }
    uint8_t examined_mask() const { return examined_mask_; }

private:
    krvCMbAccess(krvMbContext* context, krvMbNeighbourCache* cache, krvMbInfoCursor** cursor);

    int PredictFromCells(int a_ref_row, int a_ref_col, int b_ref_row, int b_ref_col, int c_ref_row,
                         int c_ref_col, int d_ref_row, int d_ref_col, int x, int y, int width, int reference,
                         uint32_t* out);
    int PredictMedianCached(int reference, uint32_t* out);
    int8_t CurrentReference(int x, int y) const { return cache_->ref[y / 8 + 1][x / 8 + 1]; }

    void FillMv8x8(int bx, int by);
    void FillMv8x4(int bx, int by);
    void FillMv4x8(int bx, int by);
    void FillMvd8x8(int bx, int by);
    void FillMvd8x4(int bx, int by);
    void FillMvd4x8(int bx, int by);

    FillFn fill_mv_ = nullptr;
    FillFn fill_mvd_ = nullptr;
    PredictFn predict_ = &krvCMbAccess::PredictMv16x16;
    krvMbContext* context_;
    krvMbNeighbourCache* cache_;
    krvMbInfoCursor** cursor_;
    uint32_t skip_l_ = 0;  // PredictPSkipMv's L, T and C
    uint32_t skip_t_ = 0;
    uint32_t skip_c_ = 0;
    uint32_t mv_a_ = 0;
    uint32_t mv_b_ = 0;
    uint32_t mv_c_ = 0;
    int8_t ref_a_ = 0;
    int8_t ref_b_ = 0;
    int8_t ref_c_ = 0;
    uint8_t avail_mask_ = 0;     // bit 1 A, bit 0 B, bit 5 C (D in its place when C is missing)
    uint8_t examined_mask_ = 0;  // the neighbours GetNeighbourMvCandidate looked at
    int32_t cached_valid_ = 0;
    uint32_t cached_mv_ = 0;
};

}  // namespace ns_avc
