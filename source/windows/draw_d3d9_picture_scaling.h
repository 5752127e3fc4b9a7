// Direct3D 9 pictures that scale better than one bilinear draw.
//
// The Processing pictures first draw themselves 1:1 into an intermediate render target and
// then draw that target into the view: through its automatically generated mip chain
// (trilinear minification) and/or, for shrinking by a ratio between 1 and 4, through the
// Catmull-Rom scaler shader. The DCC picture doubles the luma of a small I420/YV12 picture
// by directional cubic convolution (three shader passes, rerun only for new content)
// before converting it into a larger destination.
//
// Both change render targets inside a frame; both give the frame's render target and
// viewport (the context's clip rectangle) back as they found them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "source/windows/draw_d3d9_picture.h"

namespace Corvane {

// The intermediate target and its quad, beside a picture.
class CDrawPic_D3d9_Processing {
public:
    bool MipmapEnabled() const { return m_mipmap; }
    bool CustomScalerEnabled() const { return m_customScaler; }
    // Whether the last Draw chose the cubic scaler (tests).
    bool CustomScalerActive() const { return m_customScalerActive; }
    const std::shared_ptr<os::gpu::d3d9::texture>& Target() const { return m_target; }

protected:
    CDrawPic_D3d9_Processing(bool mipmap, bool customScaler)
        : m_mipmap(mipmap), m_customScaler(customScaler) {}

    // The target of the first texture's size (a full mip chain when mipmapping) in the
    // back buffer's format, its level 0 and a quad for it.
    bool CreateTarget(CDrawCtx_D3d9& context, const os::gpu::d3d9::surface_desc& first);
    // The scale ratio of a draw and the constants the cubic scaler then takes.
    void ChooseScaler(const CorvaneRect& sourceRect, uint32_t rotation, const CorvaneRect& destRect);
    // Draws `call` into the target, then the target into the frame's render target.
    bool DrawThroughTarget(CDrawCtx_D3d9& context, const D3d9DrawCall& call);
    void ReleaseTarget();

    std::shared_ptr<os::gpu::d3d9::texture> m_target;
    os::gpu::d3d9::surface_desc m_targetDesc;
    std::shared_ptr<os::gpu::d3d9::surface> m_targetSurface;
    std::shared_ptr<os::gpu::d3d9::vertex_buffer> m_targetVertices;
    std::array<float, 4> m_scale{};  // source width, height, destination width, height
    bool m_customScalerActive = false;
    bool m_mipmap;
    bool m_customScaler;
};

// A picture of the Picture class drawn through the intermediate target.
template <class Picture>
class CDrawPic_D3d9_ProcessingOf : public Picture, public CDrawPic_D3d9_Processing {
public:
    CDrawPic_D3d9_ProcessingOf(uint32_t uploadMode, CDrawCtx_D3d9* context, bool mipmap, bool customScaler)
        : Picture(uploadMode, context), CDrawPic_D3d9_Processing(mipmap, customScaler) {
        this->m_forcePow2 = mipmap;  // mip chains need powers of two
    }
    bool Init(uint32_t format, uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& sourceRect) {
        Picture::Init(format, colorRange, size, sourceRect);
        if (!this->m_context->Broken() && !CreateTarget(*this->m_context, this->m_planes[0].desc))
            this->m_context->SetBroken();
        return true;
    }

protected:
    ~CDrawPic_D3d9_ProcessingOf() override { ReleaseTarget(); }

    bool UpdateVertices(const CorvanePoint& offset, const CorvaneRect& sourceRect, uint32_t rotation,
                        bool verticalFlip, bool horizontalFlip, uint8_t,
                        const CorvaneRect& destRect) override {
        // The picture lands 1:1 on the whole target, opaque; the target's quad is placed,
        // turned and mirrored as the picture would have been.
        const os::gpu::d3d9::surface_desc& first = this->m_planes[0].desc;
        const CorvaneRect whole{0, 0, int32_t(first.width), int32_t(first.height)};
        if (!Picture::UpdateVertices({0, 0}, whole, 0, false, false, 255, whole)) return false;
        const CDrawPic_D3d9_Base::CoordScale scale{float(m_targetDesc.width), float(m_targetDesc.height)};
        if (!this->WriteVertices(m_targetVertices, &scale, 1, offset, sourceRect, rotation, verticalFlip,
                                 horizontalFlip, nullptr, destRect))
            return false;
        ChooseScaler(sourceRect, rotation, destRect);
        return true;
    }
    bool SubmitDrawCall(const D3d9DrawCall& call) override {
        return DrawThroughTarget(*this->m_context, call);
    }
};

class CDrawPic_D3d9_RGB_Processing final : public CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_RGB> {
public:
    using CDrawPic_D3d9_ProcessingOf::CDrawPic_D3d9_ProcessingOf;
};
class CDrawPic_D3d9_YUV420Planar_Processing final
    : public CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_YUV420Planar> {
public:
    using CDrawPic_D3d9_ProcessingOf::CDrawPic_D3d9_ProcessingOf;
};
class CDrawPic_D3d9_YUV444Planar_Processing final
    : public CDrawPic_D3d9_ProcessingOf<CDrawPic_D3d9_YUV444Planar> {
public:
    using CDrawPic_D3d9_ProcessingOf::CDrawPic_D3d9_ProcessingOf;
};

// I420/YV12 whose luma is doubled by directional cubic convolution when the frame asks for
// it (draw flag 8), the source is at most 960 × 540 and shown enlarged, and the context's
// shader monitor has not found the passes too slow; otherwise a plain planar picture.
class CDrawPic_D3d9_YUV420Planar_WithDcc final : public CDrawPic_D3d9_YUV420Planar {
public:
    CDrawPic_D3d9_YUV420Planar_WithDcc(uint32_t uploadMode, CDrawCtx_D3d9* context)
        : CDrawPic_D3d9_YUV420Planar(uploadMode, context) {}
    bool Init(uint32_t format, uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& sourceRect);

    // How many times the three passes ran (tests).
    uint32_t PassRuns() const { return m_passRuns; }

    static constexpr int64_t kMaxSourceArea = 960 * 540;

private:
    ~CDrawPic_D3d9_YUV420Planar_WithDcc() override;
    bool ApplyDrawFlags(uint32_t flags) override;
    bool UploadContent(const uint8_t* pixels) override;
    bool UpdateVertices(const CorvanePoint& offset, const CorvaneRect& sourceRect, uint32_t rotation,
                        bool verticalFlip, bool horizontalFlip, uint8_t alpha,
                        const CorvaneRect& destRect) override;
    bool RenderPicture() override;
    bool RenderDcc();
    bool RunPasses();

    struct RenderTexture {
        std::shared_ptr<os::gpu::d3d9::texture> texture;
        std::shared_ptr<os::gpu::d3d9::surface> level;
    };
    bool MakeTarget(uint32_t width, uint32_t height, RenderTexture* out);

    RenderTexture m_diff, m_dst, m_up;
    std::shared_ptr<os::gpu::d3d9::vertex_buffer> m_quad, m_quadDoubled;
    uint32_t m_dccWidth = 0, m_dccHeight = 0;
    CorvaneRect m_lastSource, m_lastDest;
    bool m_contentChanged = true;
    bool m_dccRequested = false;
    uint32_t m_passRuns = 0;
};

}  // namespace Corvane
