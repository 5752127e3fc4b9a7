// The device resources that hold the current picture of a Direct3D 9 window render object,
// and the copying of a picture's changed rectangles into them.
//
// With pixel shaders the picture lives in one texture per plane (converted while drawing);
// without them in one offscreen plain surface in a YUV or RGB format the driver accepts,
// which StretchRect converts. Either may add an intermediate render target into which the
// picture (and the cursor) is drawn 1:1 before the scaled draw; directional cubic doubling
// of 4:2:0 luma adds three more targets.
//
// Textures live on: a picture of the same format and size reuses them, and only dirty
// rectangles are copied. Dynamic textures are written in place; without them every device
// texture has a SYSTEMMEM twin whose dirty rectangles limit UpdateTexture to what changed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "os/gpu/d3d9.h"
#include "source/windows/draw_d3d9.h"
#include "source/windows/window_render_object.h"

namespace Corvane {

// The sides a texture of `width` × `height` gets on a device: powers of two where the caps
// demand them (always with mipmaps), then square where they demand that.
CorvaneSize D3d9RenderTextureSize(const os::gpu::d3d9::caps& caps, uint32_t width, uint32_t height, bool mipmap);

// The plain-surface formats tried for a render-object picture format, best first; the
// back-buffer format is the last resort. 0 for a format without candidates.
uint32_t D3d9PlainSurfaceCandidates(uint32_t renderFormat, FourCC* out);

class CD3d9PictureTextures {
public:
    // Plane textures: 0-2 device textures (Y or the packed plane, then U / UV, then V),
    // 3-5 their SYSTEMMEM twins when the device has no dynamic textures.
    static constexpr uint32_t kPlanes = 3;
    // Doubling targets: gradients, diagonal centres, doubled luma.
    enum DccTarget : uint32_t { Dcc_Difference = 0, Dcc_Diagonal = 1, Dcc_Doubled = 2 };

    // What the textures are made on; the options are the object's (mipmapped intermediate
    // target, luma doubling of planar 4:2:0 pictures).
    void Attach(std::shared_ptr<os::gpu::d3d9::direct3d> d3d, std::shared_ptr<os::gpu::d3d9::device> device,
                const os::gpu::d3d9::caps& caps, os::gpu::d3d9::format backBuffer, bool mipmap, bool dcc);
    void Detach();  // releases everything and forgets the device

    // Makes the resources fit the picture. `recreated` set: the whole picture must be
    // uploaded. `wantIntermediate`: a cursor is set or the bicubic shader exists.
    bool EnsureTextures(const RenderFrameDesc& frame, bool shaders, bool wantIntermediate, bool* recreated);
    bool EnsureIntermediate(uint32_t width, uint32_t height, bool mipmap);
    // Plain surface, plane textures, doubling targets, placement, intermediate target. The
    // picture format and the doubling-pending flag stay.
    void ReleaseTextures();
    // `rects` are relative to the picture's valid rectangle; `bounding` encloses them.
    bool UploadPicture(CRenderObjectBaseImp& converter, const RenderFrameDesc& frame, const CorvaneRect* rects,
                       uint32_t count, const CorvaneEdges& bounding, bool shaders);

    uint32_t PictureFormat() const { return m_pictureFormat; }
    uint32_t ColorRange() const { return m_colorRange; }
    const CorvaneRect& Placement() const { return m_placement; }
    const CorvaneSize& TextureSize() const { return m_textureSize; }
    const std::shared_ptr<os::gpu::d3d9::texture>& Plane(uint32_t i) const { return m_planes[i]; }
    const os::gpu::d3d9::surface_desc& PlaneDesc(uint32_t i) const { return m_planeDescs[i]; }
    const std::shared_ptr<os::gpu::d3d9::surface>& PlainSurface() const { return m_plain; }
    const os::gpu::d3d9::surface_desc& PlainDesc() const { return m_plainDesc; }
    const std::shared_ptr<os::gpu::d3d9::texture>& Intermediate() const { return m_intermediate; }
    const std::shared_ptr<os::gpu::d3d9::surface>& IntermediateSurface() const { return m_intermediateSurface; }
    const os::gpu::d3d9::surface_desc& IntermediateDesc() const { return m_intermediateDesc; }
    const std::shared_ptr<os::gpu::d3d9::texture>& Dcc(uint32_t i) const { return m_dcc[i]; }
    const os::gpu::d3d9::surface_desc& DccDesc() const { return m_dccDesc; }
    bool DccPending() const { return m_dccPending; }
    void SetDccPending(bool pending) { m_dccPending = pending; }

private:
    struct CopyJob;
    CorvaneSize T(int32_t width, int32_t height) const;
    bool EnsurePlaneSet(uint32_t format, bool wantIntermediate, bool* recreated);
    bool CreatePlaneSet(uint32_t format);
    bool CreatePlanes(const CorvaneSize* sizes, const os::gpu::d3d9::format* formats, uint32_t count, bool dynamic);
    bool EnsureDccTargets(const CorvaneSize& luma, bool* recreated);
    bool EnsurePlainSurface(const RenderFrameDesc& frame, bool* recreated);
    void ReleasePlanes();
    void ReleaseDcc();
    void ReleaseIntermediate();
    bool UploadToTextures(CRenderObjectBaseImp& converter, const RenderFrameDesc& frame, const CorvaneRect* rects,
                          uint32_t count);
    bool UploadToSurface(CRenderObjectBaseImp& converter, const RenderFrameDesc& frame, const CorvaneRect* rects,
                         uint32_t count);
    CopyJob MakeJob(const RenderFrameDesc& frame, const CorvaneRect& rect, bool padded) const;

    std::shared_ptr<os::gpu::d3d9::direct3d> m_d3d;
    std::shared_ptr<os::gpu::d3d9::device> m_device;
    os::gpu::d3d9::caps m_caps;
    os::gpu::d3d9::format m_backBuffer = os::gpu::d3d9::format::x8r8g8b8;
    bool m_mipmap = false;
    bool m_dccOption = false;

    uint32_t m_pictureFormat = 0;
    uint32_t m_colorRange = 0;
    CorvaneRect m_placement;
    CorvaneSize m_textureSize;
    std::shared_ptr<os::gpu::d3d9::surface> m_plain;
    os::gpu::d3d9::surface_desc m_plainDesc;
    std::array<std::shared_ptr<os::gpu::d3d9::texture>, 2 * kPlanes> m_planes;
    std::array<os::gpu::d3d9::surface_desc, 2 * kPlanes> m_planeDescs;
    bool m_dccPending = true;
    std::array<std::shared_ptr<os::gpu::d3d9::texture>, 3> m_dcc;
    os::gpu::d3d9::surface_desc m_dccDesc;
    std::shared_ptr<os::gpu::d3d9::texture> m_intermediate;
    std::shared_ptr<os::gpu::d3d9::surface> m_intermediateSurface;
    os::gpu::d3d9::surface_desc m_intermediateDesc;
};

}  // namespace Corvane
