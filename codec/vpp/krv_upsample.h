// The cubic resampler (method 5): scales the region of a picture to the output region's size
// with the Catmull-Rom cubic (Keys, a = −0.5), widened in proportion when it reduces. Planar
// 8-bit pictures (I420, I444, planar RGB, format 3328) and packed 24- and 32-bit RGB, one
// channel at a time, alpha included. Weights are built once per pair of sizes in 14-bit
// fixed point and kept; a horizontal pass fills a 16-bit intermediate, a vertical pass the
// output. Any region sizes and origins are taken, odd ones included.
//
// It runs on the caller's thread (its threaded variant has no switch that anything turns
// on). Several algorithms make their own with Create.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_upsample_kernels.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

class krvCUpsample final : public krvIVppAlgoBase {
public:
    // One direction's filter: output sample i is centred at (i + offset) / scale and reaches
    // half-width source samples to either side.
    struct filter {
        double offset = 0.5;
        double radius = 2.0;
        double strength = 1.0;
        double stretch = 0.0;     // max(1, source / output) × strength
        double half_width = 0.0;  // max(0.5, radius × stretch)
        int32_t taps = 0;         // ceil(2 × half-width)
    };
    // The weights of one direction: `taps` per output sample, with its source span.
    struct axis_table {
        int16_t* weights;
        int16_t (*spans)[2];  // first and end (exclusive) source sample
    };

    static krvCUpsample* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCUpsample(uint32_t cpu_flags);
    ~krvCUpsample() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0: the strength in percent (an int32_t); 0x70001: borrow the instance's pool.
    krv_result SetParam(int32_t id, void* value) override;

    // The tables of the last Process, for tests.
    const filter& Horizontal() const { return horizontal_; }
    const filter& Vertical() const { return vertical_; }
    const int16_t* HorizontalWeights() const { return h_weights_; }
    const int16_t* HorizontalSpan(int32_t i) const { return h_spans_[i]; }
    const int16_t* VerticalWeights() const { return v_weights_; }
    const int16_t* VerticalSpan(int32_t i) const { return v_spans_[i]; }
    const krv_upsample_kernels& Kernels() const { return kernels_; }

    // The Catmull-Rom cubic.
    static double Cubic(double x);
    // One direction's table for n source and m output samples (scale m / n) into weights and
    // spans, with `scratch` of filter.taps doubles. Every row sums to 16384.
    static void BuildAxis(int32_t n, int32_t m, const filter& f, double* scratch, int16_t* weights,
                          int16_t (*spans)[2]);
    // Spreads the weights past `kept` over the kept ones in proportion, the last kept one
    // taking what rounding leaves: the row still sums to 16384.
    static void Renormalise(int16_t* weights, int32_t count, int32_t kept);

private:
    // One plane of one call.
    struct plane {
        const uint8_t* src;
        uint8_t* dst;
        int32_t src_stride;
        int32_t dst_stride;
        int32_t src_width;
        int32_t src_height;
        int32_t dst_width;
        int32_t dst_height;
        int32_t bpp;
    };

    krv_result PrepareTables(int32_t sw, int32_t sh, int32_t dw, int32_t dh);
    void FreeTables();
    void HorizontalPass(const plane& p, int16_t* line);
    void VerticalPass(const plane& p, int16_t* line);

    ns_util::krvCThreadMgrWrapper thread_mgr_;  // lent a pool, never splits a picture
    filter horizontal_;
    filter vertical_;
    int16_t* intermediate_ = nullptr;
    int64_t intermediate_capacity_ = 0;  // 16-bit samples
    int16_t* h_weights_ = nullptr;
    int16_t* v_weights_ = nullptr;
    int16_t (*h_spans_)[2] = nullptr;
    int16_t (*v_spans_)[2] = nullptr;
    int16_t* line_ = nullptr;  // a coefficient row of `line_length_` entries
    // With a rows kernel: each output column's first source sample and the horizontal
    // weights laid out for the kernel (groups of 8 columns, taps rounded up to 4).
    int32_t* row_starts_ = nullptr;
    int16_t* row_weights_ = nullptr;
    uint8_t* row_picks_ = nullptr;     // 4 taps: the shuffles of each group's window, then
    uint8_t* row_windowed_ = nullptr;  // the groups' flags, in the same block
    int32_t row_taps_ = 0;
    int32_t cached_[4] = {};  // source width and height, output width and height
    int32_t line_length_ = 0;
    int32_t strength_percent_ = 100;
    bool tables_current_ = false;
    int32_t rows_per_chunk_ = 1;
    krv_upsample_kernels kernels_;
};

}  // namespace ns_vpp
