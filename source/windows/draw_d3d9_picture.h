// Draw pictures of the Direct3D 9 and 9Ex contexts: one picture in textures of the
// context's device, converted to RGB by one of the context's pixel shaders as it is drawn
// into the back buffer. One class per pixel-format group; all of them share the texture
// storage, the upload paths, the quad geometry and the guards on IDrawPicture.
//
// Storage is chosen once per picture: video frames (upload mode 1) go into dynamic
// textures locked with DISCARD where the device has them, else through system-memory twins
// and UpdateTexture; static pictures go through the twins on a 9Ex device and into managed
// textures on a plain one, which the runtime restores over a reset by itself.
//
// Only the aligned source rectangle is uploaded (subsampled chroma needs even origins and
// sizes); up to two columns and rows past it repeat its edge, so that bilinear filtering at
// the picture's border reads no stale texels. Every device call that fails or faults inside
// a picture operation breaks the context: from then on every operation of every picture
// does nothing, and the render context replaces the context with GDI.
//
// Pictures hold a plain pointer to their context, which outlives them, and are used on the
// thread that drives it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "source/windows/draw_d3d9.h"

namespace Corvane {

// The states every picture draws with: planes sampled linearly and clamped at the edges,
// blending off.
inline constexpr D3d9StatePair kD3d9LinearClamp[] = {
    {os::gpu::d3d9::ss::mag_filter, os::gpu::d3d9::texf::linear},
    {os::gpu::d3d9::ss::min_filter, os::gpu::d3d9::texf::linear},
    {os::gpu::d3d9::ss::mip_filter, os::gpu::d3d9::texf::linear},
    {os::gpu::d3d9::ss::address_u, os::gpu::d3d9::address::clamp},
    {os::gpu::d3d9::ss::address_v, os::gpu::d3d9::address::clamp},
    {os::gpu::d3d9::ss::address_w, os::gpu::d3d9::address::clamp},
};
inline constexpr D3d9StatePair kD3d9Opaque[] = {{os::gpu::d3d9::rs::alpha_blend_enable, 0}};
template <size_t N>
constexpr uint32_t D3d9StateCount(const D3d9StatePair (&)[N]) {
    return static_cast<uint32_t>(N);
}

// The texture size a plane of w × h gets on a device with these caps: powers of two where
// the device needs them (or `forcePow2`, for mip chains), squares where it needs those.
void GetD3d9TextureSize(const os::gpu::d3d9::caps& caps, uint32_t width, uint32_t height, bool forcePow2,
                        uint32_t* textureWidth, uint32_t* textureHeight);

// One plane: its texture, the system-memory twin on the twin path, the texture's level-0
// description (whose size normalises texture coordinates) and how the picture's source
// rectangle shrinks for it (2 for subsampled chroma).
struct D3d9Plane {
    std::shared_ptr<os::gpu::d3d9::texture> texture;
    std::shared_ptr<os::gpu::d3d9::texture> twin;
    os::gpu::d3d9::surface_desc desc;
    uint32_t coordDivX = 1, coordDivY = 1;
};

enum class D3d9Storage { Dynamic, Twin, Managed };

class CDrawPic_D3d9_Common {
public:
    virtual ~CDrawPic_D3d9_Common() = default;

protected:
    CDrawPic_D3d9_Common(uint32_t uploadMode, CDrawCtx_D3d9* context)
        : m_uploadMode(uploadMode), m_context(context) {}
    // Stores the picture and aligns its source rectangle for the format's subsampling.
    void InitCommon(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                    const CorvaneRect& sourceRect);

    uint32_t m_uploadMode;
    CDrawCtx_D3d9* m_context;
    uint32_t m_format = 0;
    uint32_t m_colorRange = 0;
    CorvaneSize m_size;
    CorvaneRect m_source;
    CorvanePoint m_aligned;  // x', y'
    CorvanePoint m_odd;      // 1 where the origin moved back to an even one
    CorvaneSize m_alignedSize;
};

class CDrawPic_D3d9_Base : public CTvnUnknown, public CDrawPic_D3d9_Common, public IDrawPicture {
public:
    // Unless the context is broken: the picture, its textures and its vertex buffer. A
    // failure breaks the context instead of failing here.
    bool Init(uint32_t format, uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& sourceRect);

    TVN_DECLARE_UNKNOWN

    int32_t UpdateContent(const void* content) override;
    int32_t SetDrawFlags(uint32_t flags) override;
    int32_t Draw(const CorvaneRect& sourceRect, uint32_t rotation, uint8_t verticalFlip,
                 uint8_t horizontalFlip, uint8_t alpha, const CorvaneRect& destRect) override;
    int32_t SetAlphaBlend(uint8_t blend) override;
    int32_t Render() override;

    // What the picture holds (tests).
    D3d9Storage Storage() const { return m_storage; }
    const std::vector<D3d9Plane>& Planes() const { return m_planes; }
    const std::shared_ptr<os::gpu::d3d9::vertex_buffer>& Vertices() const { return m_vertices; }

protected:
    CDrawPic_D3d9_Base(uint32_t uploadMode, CDrawCtx_D3d9* context, uint32_t fvf, uint32_t stride)
        : CDrawPic_D3d9_Common(uploadMode, context), m_fvf(fvf), m_stride(stride) {}
    ~CDrawPic_D3d9_Base() override;

    virtual bool CreateVertexBuffer();
    virtual bool UpdateVertices(const CorvanePoint& offset, const CorvaneRect& sourceRect, uint32_t rotation,
                                bool verticalFlip, bool horizontalFlip, uint8_t alpha,
                                const CorvaneRect& destRect);
    virtual bool CreateTextures(uint32_t width, uint32_t height) = 0;
    virtual bool UploadContent(const uint8_t* pixels) = 0;
    virtual bool ApplyDrawFlags(uint32_t) { return true; }
    virtual bool ApplyAlphaBlend(uint8_t) { return true; }
    virtual bool RenderPicture() = 0;
    virtual bool SubmitDrawCall(const D3d9DrawCall& call) { return m_context->DrawQuad(call); }

    void GetTextureSize(uint32_t width, uint32_t height, uint32_t* textureWidth,
                        uint32_t* textureHeight) const {
        GetD3d9TextureSize(m_context->Caps(), width, height, m_forcePow2, textureWidth, textureHeight);
    }
    os::gpu::d3d9::device& Device() const { return *m_context->Device(); }
    bool Limited() const { return m_colorRange == DrawColorRange_Limited; }

    // Makes one plane for each description {format, width, height, coordinate divisors}, all
    // in the storage the upload mode and the device allow.
    struct PlaneDesc {
        os::gpu::d3d9::format format;
        uint32_t width, height;
        uint32_t coordDivX, coordDivY;
    };
    bool CreatePlanes(std::initializer_list<PlaneDesc> planes);
    // Writes planes [first, first + count) through their storage's path: `copy` fills one
    // plane's level 0 (rows `pitch` bytes apart). Stops at the first failure.
    template <class Copy>
    bool UploadPlanes(size_t first, size_t count, Copy&& copy);
    // The padded copies of the 4:2:0 layouts, plane i of the picture from plane i of its
    // buffer: luma-sized planes, chroma planes, or NV12's U, V pairs.
    enum class PlaneCopy { Luma, Chroma420, InterleavedChroma };
    bool UploadPaddedPlanes(const uint8_t* pixels, std::initializer_list<PlaneCopy> copies);
    // The padding a plane of `used` texels inside `available` gets: up to two.
    static uint32_t Padding(uint32_t available, uint32_t used) {
        return available > used ? std::min<uint32_t>(available - used, 2) : 0;
    }
    // The quad placed and turned; coordinate set i is the source rectangle divided by
    // scales[i] (a plane's texture size times its coordinate divisor).
    struct CoordScale {
        float width, height;
    };
    bool WriteVertices(const std::shared_ptr<os::gpu::d3d9::vertex_buffer>& buffer, const CoordScale* scales,
                       size_t sets, const CorvanePoint& offset, const CorvaneRect& sourceRect,
                       uint32_t rotation, bool verticalFlip, bool horizontalFlip, const uint32_t* diffuse,
                       const CorvaneRect& destRect);
    // The quad with a coordinate set per plane.
    bool WritePlaneVertices(const CorvanePoint& offset, const CorvaneRect& sourceRect, uint32_t rotation,
                            bool verticalFlip, bool horizontalFlip, const uint32_t* diffuse,
                            const CorvaneRect& destRect);
    // A draw of this picture's quad with `shader`, one stage per plane (linear, clamped),
    // and `states`.
    bool DrawPlanes(uint32_t shaderSlot, const D3d9StatePair* states, uint32_t stateCount, bool submit);

    uint32_t m_fvf;
    uint32_t m_stride;
    bool m_forcePow2 = false;
    bool m_hasDiffuse = false;
    D3d9Storage m_storage = D3d9Storage::Managed;
    std::vector<D3d9Plane> m_planes;
    std::shared_ptr<os::gpu::d3d9::vertex_buffer> m_vertices;

private:
    bool LockPlane(D3d9Plane& plane, os::gpu::d3d9::locked_rect* locked);
    bool UnlockPlane(D3d9Plane& plane);
};

// Adds the alpha-blend switch.
class CDrawPic_D3d9_Base_A : public CDrawPic_D3d9_Base {
protected:
    using CDrawPic_D3d9_Base::CDrawPic_D3d9_Base;
    bool ApplyAlphaBlend(uint8_t blend) override {
        m_alphaBlend = blend != 0;
        return true;
    }
    bool m_alphaBlend = false;
};

// Formats 1 to 5: one A8R8G8B8 texture, colour × the vertex colour (Draw's alpha).
class CDrawPic_D3d9_RGB : public CDrawPic_D3d9_Base_A {
public:
    CDrawPic_D3d9_RGB(uint32_t uploadMode, CDrawCtx_D3d9* context);

protected:
    bool UpdateVertices(const CorvanePoint& offset, const CorvaneRect& sourceRect, uint32_t rotation,
                        bool verticalFlip, bool horizontalFlip, uint8_t alpha,
                        const CorvaneRect& destRect) override;
    bool CreateTextures(uint32_t width, uint32_t height) override;
    bool UploadContent(const uint8_t* pixels) override;
    bool RenderPicture() override;
};

// Formats 6 and 7: Y, U, V in three L8 textures.
class CDrawPic_D3d9_YUV420Planar : public CDrawPic_D3d9_Base {
public:
    CDrawPic_D3d9_YUV420Planar(uint32_t uploadMode, CDrawCtx_D3d9* context);

protected:
    CDrawPic_D3d9_YUV420Planar(uint32_t uploadMode, CDrawCtx_D3d9* context, uint32_t fvf, uint32_t stride)
        : CDrawPic_D3d9_Base(uploadMode, context, fvf, stride) {}
    bool CreateTextures(uint32_t width, uint32_t height) override;
    bool UploadContent(const uint8_t* pixels) override;
    bool RenderPicture() override;
    // The three planes' padded copies (U before V whatever their order in memory).
    bool UploadYuv420(const uint8_t* pixels);
};

// Format 12: I420 and an alpha plane, blended when the switch is on.
class CDrawPic_D3d9_AYUV420Planar : public CDrawPic_D3d9_Base_A {
public:
    CDrawPic_D3d9_AYUV420Planar(uint32_t uploadMode, CDrawCtx_D3d9* context);

protected:
    bool CreateTextures(uint32_t width, uint32_t height) override;
    bool UploadContent(const uint8_t* pixels) override;
    bool RenderPicture() override;
};

// Format 6 with a separately updated alpha mask, always blended.
class CDrawPic_D3d9_YUV420Planar_WithAlphaMask final : public CDrawPic_D3d9_YUV420Planar,
                                                       public IDrawPicture_AlphaMask {
public:
    CDrawPic_D3d9_YUV420Planar_WithAlphaMask(uint32_t uploadMode, CDrawCtx_D3d9* context);

    int32_t QueryInterface(const TVNGUID& iid, void** out) override;
    uint32_t AddRef() override { return CTvnUnknown::AddRef(); }
    uint32_t Release() override { return CTvnUnknown::Release(); }
    // h' rows of w' bytes, packed. Nonzero on success (and when the context is broken).
    int32_t UpdateAlphaMask(const uint8_t* plane) override;

private:
    bool CreateTextures(uint32_t width, uint32_t height) override;
    bool RenderPicture() override;
};

// Format 10: Y in L8, the U, V pairs in A8L8; drawn straight through the context.
class CDrawPic_D3d9_NV12 final : public CDrawPic_D3d9_Base {
public:
    CDrawPic_D3d9_NV12(uint32_t uploadMode, CDrawCtx_D3d9* context);

private:
    bool CreateTextures(uint32_t width, uint32_t height) override;
    bool UploadContent(const uint8_t* pixels) override;
    bool RenderPicture() override;
};

// Formats 8 and 9: the same rows seen as A8L8 (a texel a pixel: luma) and as A8R8G8B8 (a
// texel a pair: chroma); drawn straight through the context.
class CDrawPic_D3d9_YUV422Packed final : public CDrawPic_D3d9_Base {
public:
    CDrawPic_D3d9_YUV422Packed(uint32_t uploadMode, CDrawCtx_D3d9* context);

private:
    bool CreateTextures(uint32_t width, uint32_t height) override;
    bool UploadContent(const uint8_t* pixels) override;
    bool RenderPicture() override;
};

// Format 11: three full-size L8 planes, no padding.
class CDrawPic_D3d9_YUV444Planar : public CDrawPic_D3d9_YUV420Planar {
public:
    CDrawPic_D3d9_YUV444Planar(uint32_t uploadMode, CDrawCtx_D3d9* context)
        : CDrawPic_D3d9_YUV420Planar(uploadMode, context) {}

protected:
    bool CreateTextures(uint32_t width, uint32_t height) override;
    bool UploadContent(const uint8_t* pixels) override;
};

// The picture CreateDrawPicture makes for a format and a picture variant (0 plain, 1 DCC,
// 2 mipmapped, 3 cubic, 4 both), initialised and handed out as IDrawPicture. The caller has
// checked the arguments.
int32_t CreateD3d9DrawPicture(CDrawCtx_D3d9* context, uint32_t variant, uint32_t format, uint32_t colorRange,
                              const CorvaneSize& size, const CorvaneRect& sourceRect, uint32_t uploadMode,
                              IDrawPicture** out);
int32_t CreateD3d9AlphaMaskDrawPicture(CDrawCtx_D3d9* context, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode,
                                       IDrawPicture** out);

}  // namespace Corvane
