// How the Direct3D 9 window render object draws a frame into its back buffer: fourteen
// pixel shaders (YUV to RGB of four layouts in two colour ranges, copy, modulate, bicubic
// downscaling and the three passes of directional cubic luma doubling), pre-transformed
// quads passed from memory, a fixed-function path for devices without usable pixel
// shaders, and the cursor and overlays composed over the picture.
//
// Drawing happens in back-buffer coordinates: the back buffer is the view's size and its
// (0, 0) is the view's origin.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "os/gpu/d3d9.h"
#include "source/windows/shader_monitor.h"
#include "source/windows/window_render_object.h"
#include "source/windows/window_render_object_d3d9_textures.h"

namespace Corvane {

// What the object keeps for an overlay image or the cursor: a texture of the image.
struct D3d9ImageRecord final : RenderDeviceObjects {
    int32_t width = 0, height = 0;
    os::gpu::d3d9::surface_desc desc;
    std::shared_ptr<os::gpu::d3d9::texture> texture;
};

// The object's shaders, in the order of its table.
enum D3d9ObjectShader : uint32_t {
    D3d9ObjectShader_PlanarFull = 0,
    D3d9ObjectShader_Yuy2Full = 1,
    D3d9ObjectShader_UyvyFull = 2,
    D3d9ObjectShader_Nv12Full = 3,
    D3d9ObjectShader_VideoRangeOffset = 4,  // + the full-range one
    D3d9ObjectShader_Copy = 8,
    D3d9ObjectShader_Modulate = 9,
    D3d9ObjectShader_Bicubic = 10,
    D3d9ObjectShader_DccDifference = 11,
    D3d9ObjectShader_DccDiagonal = 12,
    D3d9ObjectShader_DccDoubled = 13,
};
inline constexpr uint32_t kD3d9ObjectShaders = 14;

// The largest source (in pixels) whose luma is doubled.
inline constexpr int64_t kD3d9DccMaxSourcePixels = 518400;

class CD3d9PictureRenderer {
public:
    enum Mode : uint32_t { Mode_Frame = 0, Mode_Background = 1 };

    CD3d9PictureRenderer(CRenderObjectBaseImp& object, CD3d9PictureTextures& textures, CShaderMonitor& monitor)
        : m_object(object), m_textures(textures), m_monitor(monitor) {}

    void Attach(std::shared_ptr<os::gpu::d3d9::device> device) { m_device = std::move(device); }
    void Detach() {
        ReleaseShaders();
        m_device.reset();
    }
    void SetOptions(bool customBlit, bool dcc) { m_customBlit = customBlit, m_dcc = dcc; }
    void SetScaleQuality(uint32_t quality) { m_scaleQuality = quality; }
    // The last picture's enhancement flag: luma doubling is wanted for it.
    void SetPictureEnhanced(bool enhanced) { m_enhanced = enhanced; }

    // Needs ps_2_0 and L8 textures; the optional shaders need ps_3_0. The first failure
    // leaves none, and the fixed-function path draws from then on.
    bool CreateShaders(os::gpu::d3d9::direct3d& d3d, uint32_t adapter, os::gpu::d3d9::format display);
    void ReleaseShaders();
    bool ShadersReady() const { return m_ready; }
    const std::shared_ptr<os::gpu::d3d9::pixel_shader>& Shader(uint32_t i) const { return m_shaders[i]; }

    // The frame (mode 0: picture, cursor, overlays) or only the background and overlays
    // (mode 1), in one scene. Mode 1 without overlays only fills the background.
    bool Render(const std::shared_ptr<os::gpu::d3d9::surface>& backBuffer, uint32_t mode, uint32_t rotation,
                const CorvaneSize* cursorSpace);
    bool ClearBackground(const std::shared_ptr<os::gpu::d3d9::surface>& surface, const CorvaneRect& rect);

private:
    struct Quad;
    bool RenderShaders(const std::shared_ptr<os::gpu::d3d9::surface>& backBuffer, uint32_t mode, uint32_t rotation,
                       const CorvaneSize* cursorSpace);
    bool RenderFixed(const std::shared_ptr<os::gpu::d3d9::surface>& backBuffer, uint32_t mode, uint32_t rotation,
                     const CorvaneSize* cursorSpace);
    struct Layout {
        CorvaneRect source, dest;
        os::gdi::xform turn;
        bool turned = false;
        const os::gdi::xform* Turn() const { return turned ? &turn : nullptr; }
    };
    // Layout of the picture in the view, the background where it does not cover the view,
    // and the turn (a transform) or the mirrors (on the source). 1 draw, 0 nothing to
    // draw, −1 failed.
    int32_t Place(const std::shared_ptr<os::gpu::d3d9::surface>& backBuffer, uint32_t rotation, Layout* layout);
    bool DrawCursor(const CorvaneSize* cursorSpace, bool fixed);
    bool DrawOverlays(bool fixed);

    bool DrawPicture(const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source);
    bool DrawCopy(const std::shared_ptr<os::gpu::d3d9::texture>& t, const os::gpu::d3d9::surface_desc& d,
                  const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source);
    bool DrawBicubic(const std::shared_ptr<os::gpu::d3d9::texture>& t, const os::gpu::d3d9::surface_desc& d,
                     const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source);
    bool DrawPacked(uint32_t shader, const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source);
    bool DrawPlanar(uint32_t shader, const std::shared_ptr<os::gpu::d3d9::texture>& luma,
                    const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source);
    bool DrawPlanarDcc(uint32_t shader, const os::gdi::xform* turn, const CorvaneRect& dest,
                       const CorvaneRect& source);
    bool DrawNv12(uint32_t shader, const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source);
    bool DrawBlendedQuad(const D3d9ImageRecord& image, const CorvaneRect& dest, uint32_t alpha);
    bool DrawBlendedQuadFixed(const D3d9ImageRecord& image, const CorvaneRect& dest, uint32_t alpha);
    bool DrawQuadFixed(const std::shared_ptr<os::gpu::d3d9::texture>& t, const os::gpu::d3d9::surface_desc& d,
                       const os::gdi::xform* turn, const CorvaneRect& dest, const CorvaneRect& source, uint32_t alpha);
    bool DccPass(uint32_t shader, uint32_t target, const std::shared_ptr<os::gpu::d3d9::texture>* inputs,
                 uint32_t inputCount, float width, float height, const float* constants, uint32_t registers);
    // One quad: textures bound with their filters, the shader (or none), the blend, the
    // vertices; every stage used is unbound and the shader cleared afterwards.
    bool Draw(const std::shared_ptr<os::gpu::d3d9::pixel_shader>& shader, bool blend,
              const std::shared_ptr<os::gpu::d3d9::texture>* textures, uint32_t textureCount, uint32_t filter,
              const Quad& quad);

    CRenderObjectBaseImp& m_object;
    CD3d9PictureTextures& m_textures;
    CShaderMonitor& m_monitor;
    std::shared_ptr<os::gpu::d3d9::device> m_device;
    std::array<std::shared_ptr<os::gpu::d3d9::pixel_shader>, kD3d9ObjectShaders> m_shaders;
    bool m_ready = false;
    bool m_customBlit = false;
    bool m_dcc = false;
    uint32_t m_scaleQuality = 0;
    bool m_enhanced = false;
};

}  // namespace Corvane
