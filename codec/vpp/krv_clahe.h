// Contrast-limited equalisation (method 9): a global, contrast-limited histogram
// equalisation of luma into the video range 16..235. A sampled histogram is cut at its
// extreme 1/1024 tails and clipped at a limit with the excess spread evenly; its running sum
// is the mapping. Around the median the slope is held to one step per level between grey
// levels that form smooth gradients in the picture (against banding), and the applied
// mapping moves from picture to picture only when the new one differs enough, then by a
// blend that grows with the difference. Chroma is not changed. The histogram and apply
// passes run in up to two bands on the worker pool.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

class krvCCLAHE final : public krvCVppBandedAlgo {
public:
    static krvCCLAHE* Create(uint32_t cpu_flags);  // null when memory runs out
    explicit krvCCLAHE(uint32_t cpu_flags);

    krv_result Process(krvPicture* in, krvPicture* out) override;
    // 0x70001 shares the instance's pool.
    krv_result SetParam(int32_t id, void* value) override;
    // 0x80001: 1, only luma is changed.
    krv_result GetParam(int32_t id, void* value) override;
    krv_result Run(void* job) override;

    // The mapping the last picture was drawn with.
    const int32_t* Applied() const { return applied_; }
    int32_t Jobs() const { return jobs_count_; }

private:
    struct job {
        const uint8_t* src;
        int32_t src_stride, width, height;
        int32_t first, end;  // rows
        bool histogram;
        int32_t* luma;  // histogram jobs: 256 counts each
        int32_t* pairs;
        uint8_t* dst;  // apply jobs
        int32_t dst_stride;
    };

    krv_result Equalise(const uint8_t* src, int32_t ss, uint8_t* dst, int32_t ds, int32_t w, int32_t h);
    void Mapping(const int32_t* luma, const int32_t* pairs, int32_t n, int32_t* map) const;
    static void Histogram(const job& j);
    void Apply(const job& j) const;

    job jobs_[2] = {};
    int32_t jobs_count_ = 1;
    int32_t applied_[256] = {};
};

}  // namespace ns_vpp
