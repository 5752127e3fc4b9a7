// The bilinear up-sampler (method 25): enlarges the region of a planar 8-bit picture (I420,
// I444, planar RGB, format 3328) into the region of another of the same format, with weights
// in sixteenths and truncation. Ratios of exactly 1, 2, 3 or 4 both ways take one pass;
// other whole-number ratios and ratios in halves two passes over a 16-bit intermediate; every
// other pair of sizes and every reduction goes to a cubic resampler the object owns. Output
// sample 0 lies on source sample 0; the last column and row of the source repeat.
//
// Runs on the caller's thread (its threaded variant has no switch that anything turns on).
#pragma once

#include <cstdint>
#include <memory>

#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// Fixed ratio r (1: a row copy): (dst, dst stride, src, src stride, source width, source rows, r).
using krv_upsample_fixed_fn = void (*)(uint8_t* dst, int32_t ds, const uint8_t* src, int32_t ss, int32_t w,
                                       int32_t h, int32_t r);
// Across into the 16-bit intermediate: (dst, dst row length, src, src stride, source width,
// source rows, c, x fractions, k); k = 1 for ratios in halves (c is then the doubled ratio).
using krv_upsample_across_fn = void (*)(int16_t* dst, int32_t dst_row, const uint8_t* src, int32_t ss, int32_t w,
                                        int32_t h, int32_t c, const int16_t* fractions, int32_t k);
// Down from the intermediate: (dst, dst stride, src, src row length, width, source rows, c,
// y fractions, k).
using krv_upsample_down_fn = void (*)(uint8_t* dst, int32_t ds, const int16_t* src, int32_t src_row, int32_t w,
                                      int32_t h, int32_t c, const int16_t* fractions, int32_t k);

void krv_upsample_fixed(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_upsample_copy(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t);
void krv_upsample_across(int16_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t, int32_t, const int16_t*,
                         int32_t);
void krv_upsample_down(uint8_t*, int32_t, const int16_t*, int32_t, int32_t, int32_t, int32_t, const int16_t*,
                       int32_t);

// The kernels for a CPU-flag word: plain, then SSE2, then AVX2 where the flags allow.
void krv_upsample_bilinear_kernels(uint32_t cpu_flags, krv_upsample_fixed_fn (&fixed)[4],
                                   krv_upsample_across_fn (&across)[2], krv_upsample_down_fn (&down)[2]);

class krvCUpSampleBilinear final : public krvIVppAlgoBase {
public:
    // Paths chosen by Process, by the region sizes.
    static constexpr uint32_t kModeFallback = 0x20000000;
    static constexpr uint32_t kModeFixed = 0x80000000;    // | ratio - 1 (0: a copy)
    static constexpr uint32_t kModeTwoPass = 0x40000000;  // | 1 for ratios in halves

    static krvCUpSampleBilinear* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCUpSampleBilinear(uint32_t cpu_flags);
    ~krvCUpSampleBilinear() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;

    uint32_t Mode() const { return mode_; }
    int32_t TableWidth() const { return table_w_; }
    int32_t TableHeight() const { return table_h_; }
    const int16_t* XFractions() const { return x_fraction_; }

private:
    krv_result AllocateTables(int32_t w, int32_t h);
    krv_result FillTables(int32_t luma_stride, int32_t chroma_stride, double rx, double ry);
    void FreeTables();
    krv_result PadSource(const krvPicture& in, int layout);
    krv_result Band(const krvPicture& s, const krvPicture& d, int layout);

    std::unique_ptr<krvCUpsample> fallback_;
    krv_upsample_fixed_fn fixed_[4];
    krv_upsample_across_fn across_[2];
    krv_upsample_down_fn down_[2];
    int32_t table_w_ = 0, table_h_ = 0;
    double table_rx_ = 1.0, table_ry_ = 1.0;
    int32_t* x_position_ = nullptr;
    int32_t* luma_row_ = nullptr;
    int32_t* chroma_row_ = nullptr;
    int16_t* x_fraction_ = nullptr;
    int16_t* y_fraction_ = nullptr;
    int16_t* intermediate_ = nullptr;
    krvPicture padded_{};  // plane 0 owns the block; plane_size[0] is the capacity per plane
    uint32_t mode_ = kModeFallback;
};

}  // namespace ns_vpp
