// Spatial denoise (method 4): smooths one rectangle of an I420 picture from the input into
// the output in a single pass. Luma goes through an edge-preserving 3 × 3 filter in which
// a neighbour weighs (32 − d)² >> 5 by its difference d to the centre (nothing from 27 on),
// chroma through a fixed 5 × 5 low-pass kernel; the ends of each row take the 3 × 3
// binomial filter or are copied. The rectangle travels with the output picture as its
// side record (krvDenoiseArea); large ones are cut into bands of rows on the
// worker pool.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

// The output picture's side record (tag 16): the rectangle to filter, in luma coordinates
// of both pictures (chroma takes the halves). The processing object hands every algorithm
// its output region this way.
using krvDenoiseArea = krvVppSideRegion;

// (input row, output row, input stride, length): one row of `length` samples; the filter
// reads the input rows one (luma) or two (chroma) strides above and below.
using krv_dn_row_fn = void (*)(const uint8_t* in, uint8_t* out, int32_t in_stride, int32_t length);

void krv_dn_luma_row(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_luma_row_sse2(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_luma_row_avx2(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_chroma_row(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_chroma_row_sse2(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_chroma_row_avx2(const uint8_t*, uint8_t*, int32_t, int32_t);

// The filters over runs of whole groups (source, destination, source stride, groups): 8
// samples a group for SSE2, 16 for AVX2; the 8-sample AVX2 members take one group. They
// read one (luma) or two (chroma) rows and columns around the samples.
void krv_dn_luma_run_sse2(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_luma_run_avx2(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_luma8_avx2(const uint8_t*, uint8_t*, int32_t);
void krv_dn_chroma_run_sse2(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_chroma_run_avx2(const uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dn_chroma8_avx2(const uint8_t*, uint8_t*, int32_t);

class krvCDenoise final : public krvCVppBandedAlgo {
public:
    static krvCDenoise* Create(uint32_t cpu_flags);  // null when memory runs out
    // The SIMD row filters only when the flag word says the processor was examined (bits
    // 24-27 hold 1 or 2); then SSE2, then AVX2, as the word has them.
    explicit krvCDenoise(uint32_t cpu_flags);

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0x70001 borrows the instance's pool; 0x70003 is accepted and has no effect.
    krv_result SetParam(int32_t id, void* value) override;
    krv_result Run(void* job) override;

    int32_t Bands() const { return bands_; }
    krv_dn_row_fn LumaRow() const { return luma_; }
    krv_dn_row_fn ChromaRow() const { return chroma_; }

private:
    struct job {
        const krvPicture* in;
        const krvPicture* out;
        int32_t y, rows;         // luma rows of the band
        int32_t x, width;        // luma columns of the area
        int32_t limit;           // luma rows from here on are not written
    };

    krv_dn_row_fn luma_;
    krv_dn_row_fn chroma_;
    job jobs_[kMaxBands] = {};
    int32_t bands_ = 1;
};

}  // namespace ns_vpp
