// Chroma up-sampling (method 12): I420 in, I444 out. Where a block of chroma is strongly
// coloured, each chroma sample is predicted from the full-resolution luma with a linear
// model fitted over its 3 × 3 neighbourhood (luma reduced to chroma resolution), so that
// coloured edges stay as sharp as the luma's; where the model does not hold, the plain 2x
// bilinear doubling fills in; weak or flat chroma is simply repeated 2 × 2.
//
// The work goes block by block, 8 × 8 chroma samples (16 × 16 output pixels), through eight
// kernels chosen at construction; large pictures are cut into slices of whole block rows
// on the worker pool. It refuses to run on a processor it rates too slow (speed level 0).
#pragma once

#include <cstdint>

#include "codec/vpp/krv_bilinear_2x.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

// The kernels. Arrays of per-block statistics hold 8 × 8 entries in rows of `stride` (8)
// entries; the flag array one byte per block position in rows of the block width.
//
// (destination, stride, source luma, stride, width, height at chroma resolution): each
// destination sample the rounded mean of its 2 × 2 luma samples.
using krv_cu_reduce_fn = void (*)(uint8_t* dst, int32_t ds, const uint8_t* luma, int32_t ls, int32_t w,
                                  int32_t h);
// (chroma, stride, width, height): 1 when the block is strongly coloured (range above 4 and
// a sample outside 96..160).
using krv_cu_test_fn = int32_t (*)(const uint8_t* c, int32_t cs, int32_t w, int32_t h);
// (VY, SCC, SYC, SY, SC, stride, width, height, full-resolution luma, stride, destination
// chroma, stride, flags): writes the model's 2w × 2h predictions and a flag per position
// (1 keeps the prediction); returns 1 when a position was not accepted.
using krv_cu_model_fn = int32_t (*)(const int32_t* vy, const int32_t* scc, const int32_t* syc,
                                    const uint16_t* sy, const uint16_t* sc, int32_t stride, int32_t w,
                                    int32_t h, const uint8_t* luma, int32_t ls, uint8_t* dst, int32_t ds,
                                    uint8_t* flags);
// (destination, stride, scratch, stride, flags, flag stride, width, height): the 2 × 2
// destination samples of every position whose flag is 0 taken from the scratch.
using krv_cu_merge_fn = void (*)(uint8_t* dst, int32_t ds, const uint8_t* scratch, int32_t ss,
                                 const uint8_t* flags, int32_t fs, int32_t w, int32_t h);
// (destination, stride, chroma, stride, width, height): every sample repeated 2 × 2.
using krv_cu_replicate_fn = void (*)(uint8_t* dst, int32_t ds, const uint8_t* c, int32_t cs, int32_t w,
                                     int32_t h);
// (reduced luma, stride, chroma, stride, SY, VY, SC, SCC, SYC, width, height): the 3 × 3
// sums of every block position; reads one sample around the block.
using krv_cu_stats_fn = void (*)(const uint8_t* y, int32_t ys, const uint8_t* c, int32_t cs, uint16_t* sy,
                                 int32_t* vy, uint16_t* sc, int32_t* scc, int32_t* syc, int32_t w, int32_t h);

struct krv_cu_kernels {
    krv_cu_reduce_fn reduce;
    krv_upsample_2x_fn upsample;
    krv_cu_test_fn test;
    krv_cu_model_fn model;
    krv_cu_merge_fn merge;
    krv_cu_replicate_fn replicate;
    krv_cu_stats_fn stats;   // any block up to 8 × 8
    krv_cu_stats_fn stats8;  // a block of 8 columns, any height
};

void krv_cu_reduce(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_cu_reduce_sse2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_cu_reduce_avx2(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
int32_t krv_cu_test(const uint8_t*, int32_t, int32_t, int32_t);
int32_t krv_cu_test_sse41(const uint8_t*, int32_t, int32_t, int32_t);
int32_t krv_cu_test_avx2(const uint8_t*, int32_t, int32_t, int32_t);
int32_t krv_cu_model(const int32_t*, const int32_t*, const int32_t*, const uint16_t*, const uint16_t*,
                     int32_t, int32_t, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*);
int32_t krv_cu_model_sse41(const int32_t*, const int32_t*, const int32_t*, const uint16_t*, const uint16_t*,
                           int32_t, int32_t, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*);
int32_t krv_cu_model_avx2(const int32_t*, const int32_t*, const int32_t*, const uint16_t*, const uint16_t*,
                          int32_t, int32_t, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, uint8_t*);
void krv_cu_merge(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_cu_merge_sse41(uint8_t*, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t,
                        int32_t);
void krv_cu_replicate(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_cu_replicate_sse41(uint8_t*, int32_t, const uint8_t*, int32_t, int32_t, int32_t);
void krv_cu_stats(const uint8_t*, int32_t, const uint8_t*, int32_t, uint16_t*, int32_t*, uint16_t*, int32_t*,
                  int32_t*, int32_t, int32_t);
void krv_cu_stats_sse41(const uint8_t*, int32_t, const uint8_t*, int32_t, uint16_t*, int32_t*, uint16_t*,
                        int32_t*, int32_t*, int32_t, int32_t);
void krv_cu_stats8_sse41(const uint8_t*, int32_t, const uint8_t*, int32_t, uint16_t*, int32_t*, uint16_t*,
                         int32_t*, int32_t*, int32_t, int32_t);
void krv_cu_stats8_avx2(const uint8_t*, int32_t, const uint8_t*, int32_t, uint16_t*, int32_t*, uint16_t*,
                        int32_t*, int32_t*, int32_t, int32_t);

// The members for a CPU-flag word: SSE2 reduction and doubling with bit 0, the AVX2
// reduction with bit 8, the SSE4.1 block kernels with bit 4 (SSE4.2, which implies SSE4.1),
// the AVX2 block test, statistics of 8 columns and model fit with bit 8 beside them.
krv_cu_kernels krv_cu_kernels_for(uint32_t cpu_flags);

class krvCChromaUpsample final : public krvCVppBandedAlgo {
public:
    static constexpr int32_t kBlock = 8;

    static krvCChromaUpsample* Create(uint32_t cpu_flags);  // null when memory runs out
    // Kernels from `cpu_flags`; the speed level from the processor facts in force
    // (krv_vpp_current_cpu_facts) and the process's CPU-flag word.
    explicit krvCChromaUpsample(uint32_t cpu_flags);
    ~krvCChromaUpsample() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0x70001 borrows the instance's pool.
    krv_result SetParam(int32_t id, void* value) override;
    // 0: the speed level (int32_t), 0 when the algorithm refuses to run.
    krv_result GetParam(int32_t id, void* value) override;
    krv_result Run(void* job) override;

    // The level rule: processors, clock in GHz, CPU-flag word and the brand text's tests.
    static int32_t SpeedLevel(int32_t processors, double ghz, uint32_t cpu_flags, bool intel, bool i7,
                              bool i5);

    const krv_cu_kernels& Kernels() const { return k_; }
    int32_t Slices() const { return slices_; }

private:
    struct job {
        const uint8_t* luma;
        const uint8_t* u;  // padded planes at the slice's first row (sample (0, 0) of it)
        const uint8_t* v;
        const uint8_t* y;  // padded reduced luma
        int32_t luma_stride;
        uint8_t* out_u;
        uint8_t* out_v;
        int32_t out_stride;
        int32_t rows;  // chroma rows of the slice
    };

    void FreePlanes();
    // One chroma plane over a slice, block by block.
    void Plane(const job& j, const uint8_t* c, uint8_t* out) const;

    krv_cu_kernels k_;
    int32_t cw_ = 0, ch_ = 0;  // the chroma size the work planes were made for
    int32_t pad_stride_ = 0;
    uint8_t* planes_[3] = {};  // padded U, V and reduced luma
    int32_t level_ = 0;
    job jobs_[kMaxBands] = {};
    int32_t slices_ = 1;
};

}  // namespace ns_vpp
