// Blending (method 7), the video framework's scale-and-blend: lays a cut-out foreground that
// carries its own alpha over an I420 picture at a rectangle, scaling it to the rectangle's
// size when the sizes differ, and blends in video range (luma about 16, chroma about 128)
// with division by 255 truncated toward zero: alpha 255 gives the foreground exactly, alpha
// 0 the background. The input is an xYUV picture (plane 0: `height` alpha rows, then
// `height` luma rows at the plane-0 stride; planes 1 and 2: U and V at the chroma stride)
// whose side data is a krvPlacement: the rectangle at (x, y) of the output's planes, width ×
// height, bounded by the output's region size. The cut-out is the input's region, read from
// the region's origin on both paths. Chroma takes the alpha of its block's top-left pixel.
//
// A cut-out of another size is scaled into a work buffer first: luma and chroma by the
// bilinear scaler when the cut-out is larger both ways, else by the cubic resampler; alpha
// by nearest neighbour. The buffer grows and never shrinks, so steady calls allocate
// nothing. Every check, the allocation and the scaling come before the output is written.
// Runs on the caller's thread.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/vpp/krv_bilinear.h"
#include "codec/vpp/krv_upsample.h"
#include "codec/vpp/krv_vpp_algo.h"

namespace ns_vpp {

class krvCBlending final : public krvIVppAlgoBase {
public:
    static constexpr int32_t kMethod = 7;

    // Null when memory runs out; the CPU-flag word goes to both scalers.
    static krvCBlending* Create(uint32_t cpu_flags);
    ~krvCBlending() override;

    // 0 without a placement record (output untouched); 0 after the blend; otherwise the code
    // of the first check that fails (krv_vpp_result.h), the work buffer's 0xff04ffef, or the
    // scaler's own failure code.
    krv_result Process(krvPicture* in, krvPicture* out) override;

    // The work buffer's luma size align16(width) × height (0 while there is none); the I420
    // picture of the last call's scaled foreground, and its alpha rows (at the luma stride).
    int64_t Capacity() const { return capacity_; }
    const krvPicture& WorkPicture() const { return work_; }
    const uint8_t* WorkAlpha() const { return buffer_; }

private:
    // A foreground's planes at its first pixel.
    struct planes {
        const uint8_t* alpha;
        const uint8_t* y;
        const uint8_t* u;
        const uint8_t* v;
        int32_t alpha_stride, luma_stride, chroma_stride;
    };

    krvCBlending(std::unique_ptr<krvCBilinear> bilinear, std::unique_ptr<krvCUpsample> upsample);
    krv_result PrepareWork(int32_t w, int32_t h);
    krv_result ScaleForeground(const krvPicture& in);
    void ScaleAlpha(const krvPicture& in);
    static planes Direct(const krvPicture& in);
    planes Work() const;
    static void Blend(const planes& fg, const krvPicture& out, int32_t x, int32_t y, int32_t w, int32_t h);

    std::unique_ptr<krvCBilinear> bilinear_;
    std::unique_ptr<krvCUpsample> upsample_;
    uint8_t* buffer_ = nullptr;  // 5 × capacity / 2 bytes
    int64_t capacity_ = 0;
    krvPicture work_{};
};

}  // namespace ns_vpp
