// The directional cubic 2x scaler (method 16): doubles an I420 region. The luma goes
// through directional cubic convolution steered by four maps of absolute differences
// between neighbouring source samples (anti-diagonal, diagonal, vertical, horizontal); the
// chroma through the fixed 2x bilinear kernel. It also watches its own run time and answers
// parameter 0 with 1 while it is worth using on this machine: a capable processor (facts
// read at construction) and no more than a tenth of the frames after the hundredth over
// 3 ms. Runs on the caller's thread.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_bilinear_2x.h"
#include "codec/vpp/krv_vpp_algo.h"
#include "codec/vpp/krv_vpp_cpu_facts.h"

namespace ns_vpp {

// (source luma, source stride, the anti-diagonal, diagonal, vertical and horizontal maps,
// width, height); each map holds `width` bytes per row.
using krv_dcc_gradient_fn = void (*)(const uint8_t* src, int32_t src_stride, uint8_t* anti, uint8_t* diag,
                                     uint8_t* vert, uint8_t* horiz, int32_t w, int32_t h);
// (map block, bytes per map, source luma, source stride, destination, destination stride,
// source width, source height): writes 2w × 2h samples.
using krv_dcc_luma_fn = void (*)(const uint8_t* maps, int32_t map_size, const uint8_t* src, int32_t src_stride,
                                 uint8_t* dst, int32_t dst_stride, int32_t w, int32_t h);

void krv_dcc_gradient(const uint8_t*, int32_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dcc_gradient_sse2(const uint8_t*, int32_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dcc_gradient_avx2(const uint8_t*, int32_t, uint8_t*, uint8_t*, uint8_t*, uint8_t*, int32_t, int32_t);
void krv_dcc_luma(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_dcc_luma_sse2(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_dcc_luma_sse41(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);
void krv_dcc_luma_avx2(const uint8_t*, int32_t, const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t);

// Bytes per map for a region: the width rounded up to 16, times the height, and 32 spare.
int32_t krv_dcc_map_size(int32_t w, int32_t h);

class krvCDCC final : public krvIVppAlgoBase {
public:
    static constexpr double kSlowFrameMs = 3.0;
    static constexpr double kSlowShare = 0.1;

    static krvCDCC* Create(uint32_t cpu_flags);  // null when memory runs out
    // Reads the facts in force (krv_vpp_current_cpu_facts) for its processor test and clock.
    explicit krvCDCC(uint32_t cpu_flags);
    ~krvCDCC() override;

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0: 1 when the processor passed its test and the run time stayed within budget, else 0.
    krv_result GetParam(int32_t id, void* value) override;

    krv_dcc_gradient_fn GradientKernel() const { return gradient_; }
    krv_dcc_luma_fn LumaKernel() const { return luma_; }
    krv_upsample_2x_fn ChromaKernel() const { return chroma_; }
    const uint8_t* MapBlock() const { return block_; }
    int32_t MapSize() const { return map_size_; }
    int32_t Frames() const { return frames_; }
    int32_t SlowFrames() const { return slow_frames_; }

private:
    void Watch(double elapsed_ms);

    krv_dcc_gradient_fn gradient_;
    krv_dcc_luma_fn luma_;
    krv_upsample_2x_fn chroma_;
    uint8_t* maps_[4] = {};
    uint8_t* block_ = nullptr;
    int32_t map_size_ = 0;
    int32_t frames_ = 0;
    int32_t slow_frames_ = 0;
    bool enabled_ = true;
    bool capable_ = false;
    uint64_t (*clock_us_)();
};

}  // namespace ns_vpp
