// The window render object on a Direct3D 11 device and swap chain of its own: each frame is
// uploaded into plane textures and converted to RGB by pixel shaders, drawn (through an
// intermediate RGB picture when a cursor, mipmapped minification or the bicubic downscale
// needs one) into a back buffer of the view's size with the background colour around it,
// small 4:2:0 pictures have their luma doubled by directional cubic convolution (DCC),
// overlay bitmaps are blended on top, and the back buffer is presented to the window.
//
// Device checks answer 0 (ready), 1 (skip this frame, no error) or 2 (failure). The device
// is made and resized only on the window's thread: a call from another thread asks a
// visible window to repaint and skips. A removed device is not made again; its frames fail
// until the owner replaces the object.
//
// Layout, background and overlays are placed in back-buffer coordinates, (0, 0) to the
// view's size, as the GDI object places them; the swap chain shows the back buffer at the
// window's origin.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <thread>

#include "os/gpu/d3d11.h"
#include "source/global_context.h"
#include "source/windows/shader_monitor.h"
#include "source/windows/window_render_object.h"

namespace Corvane {

class CRenderObject_Direct3D11 final : public CRenderObjectBaseImp {
public:
    // `mip`: the intermediate picture carries a full mip chain; `bicubic`: make the bicubic
    // downscale shader; `dcc`: make the DCC shaders and resources.
    CRenderObject_Direct3D11(os::ui::window_handle window, IPixelConverter* converter, uint32_t mip,
                             uint32_t bicubic, uint32_t dcc);
    ~CRenderObject_Direct3D11() override;

    // Takes the DXGI and Direct3D 11 loaders from the global context (false without either)
    // and records the window's thread.
    bool Init();

    // 1 when drawn or skipped, 0 on failure.
    int32_t DrawFrame(const RenderFrameDesc& frame, const CorvaneRect* dirty, uint32_t count,
                      const CorvaneSize* cursorSpace) override;
    int32_t Redraw() override;
    int32_t ReleaseResources() override;
    void SetScaleQuality(uint32_t mode) override { m_scaleQuality = mode; }
    int32_t SetViewRect(const CorvaneRect& rect) override;
    int32_t IsHardwareDraw() override { return 1; }
    void ReleaseOverlayResources(RenderOverlayEntry* entry) override;
    void ReleaseCursorResources(RenderCursor* cursor) override;

    // What the last frame left, for tests and diagnostics.
    struct FrameReport {
        bool uploaded = false;      // the picture went to the textures
        bool intermediate = false;  // drawn through the intermediate picture
        bool dcc = false;           // the luma was doubled (or its doubled copy reused)
        bool bicubic = false;       // the bicubic downscale drew the picture
        uint32_t overlaysDrawn = 0;
        bool presented = false;
    };
    const FrameReport& LastFrame() const { return m_report; }
    os::gpu::device* Device() const { return m_device.get(); }
    std::shared_ptr<os::gpu::texture2d> BackBuffer() const;
    const std::shared_ptr<os::gpu::texture2d>& PlaneTexture(int i) const { return m_planeTex[size_t(i)]; }
    bool HasIntermediate() const { return m_interTex != nullptr; }
    bool HasOverlayRecord(int32_t key) const;
    CShaderMonitor& ShaderMonitor() { return m_shaderMonitor; }

private:
    int32_t CheckDevice();
    bool CreateDevice(os::gpu::monitor_handle monitor, int32_t width, int32_t height);
    bool ResizeSwapChain(int32_t width, int32_t height);
    bool CreateShaders();
    void ReleaseAll();
    void ReleaseTextures();
    void ReleaseDccResources();
    void ReleaseIntermediate();

    bool EnsureTextures(const RenderFrameDesc& frame, bool* recreated);
    bool CreateTextureSet(uint32_t format, uint32_t width, uint32_t height);
    bool EnsureIntermediate(uint32_t width, uint32_t height, uint32_t mip);
    bool EnsureDccResources(uint32_t width, uint32_t height, bool* recreated);
    bool UpdatePlacement(const CorvaneRect& view, uint32_t rotation);
    bool UploadPicture(const RenderFrameDesc& frame);
    bool UpdateOverlays(const CorvaneRect& view);
    bool UpdateCursor(const CorvaneSize* space);

    void ClearBackground();
    void Render(int mode);
    // The picture with the shader of its format and range; `dest` is the size it is drawn at.
    void DrawPicture(const std::shared_ptr<os::gpu::buffer>& vertices,
                     const std::shared_ptr<os::gpu::buffer>& rect,
                     const std::shared_ptr<os::gpu::buffer>& size, const CorvaneSize& dest);
    bool DccApplies(const CorvaneSize& dest) const;
    void EnlargeLuma();
    // One quad: `views` from t0, the sampler in `samplerSlot`, size and rectangle buffers in
    // the vertex stage's b0 and b1.
    void DrawQuad(const std::shared_ptr<os::gpu::shader>& ps,
                  std::initializer_list<std::shared_ptr<os::gpu::shader_resource_view>> views,
                  const std::shared_ptr<os::gpu::buffer>& vertices,
                  const std::shared_ptr<os::gpu::buffer>& size, const std::shared_ptr<os::gpu::buffer>& rect,
                  const std::shared_ptr<os::gpu::sampler_state>& sampler, uint32_t samplerSlot, bool blend);
    bool Present();

    bool MakeQuad(const CorvaneRect& rect, uint8_t alpha, const std::array<float, 8>& texcoords,
                  std::shared_ptr<os::gpu::buffer>* vertices, std::shared_ptr<os::gpu::buffer>* rectBuffer);
    bool MakeConstants(const void* data, uint32_t bytes, std::shared_ptr<os::gpu::buffer>* out);
    void WriteQuadVertices(const std::shared_ptr<os::gpu::buffer>& vertices, uint8_t alpha,
                           const std::array<float, 8>& texcoords);
    bool WriteConstants(const std::shared_ptr<os::gpu::buffer>& b, const void* data);

    CDxgiLoader* m_dxgiLoader = nullptr;
    CD3d11Loader* m_d3d11Loader = nullptr;

    std::shared_ptr<os::gpu::factory> m_factory;
    std::shared_ptr<os::gpu::swap_chain> m_swapChain;
    std::shared_ptr<os::gpu::device> m_device;
    os::gpu::monitor_handle m_deviceMonitor = 0;
    int32_t m_backWidth = 0;
    int32_t m_backHeight = 0;
    os::gpu::device_context* m_context = nullptr;
    std::shared_ptr<os::gpu::render_target_view> m_backView;

    std::shared_ptr<os::gpu::rasterizer_state> m_rasterizer;
    std::shared_ptr<os::gpu::blend_state> m_blend;

    // The pixel shaders in the order of ShaderSlot, then the compute shader.
    std::array<std::shared_ptr<os::gpu::shader>, 13> m_ps;
    std::shared_ptr<os::gpu::shader> m_cs;
    std::shared_ptr<os::gpu::sampler_state> m_linear;
    std::shared_ptr<os::gpu::sampler_state> m_point;
    std::shared_ptr<os::gpu::shader> m_vsPlacement;
    std::shared_ptr<os::gpu::shader> m_vsPassThrough;
    std::shared_ptr<os::gpu::buffer> m_canvas;

    // The texture set of the current format.
    uint32_t m_format = UINT32_MAX;
    uint32_t m_colorRange = 0;
    CorvaneRect m_pictureRect;
    uint32_t m_texWidth = 0;
    uint32_t m_texHeight = 0;
    std::array<std::shared_ptr<os::gpu::texture2d>, 3> m_planeTex;
    std::array<std::shared_ptr<os::gpu::shader_resource_view>, 3> m_planeView;

    std::shared_ptr<os::gpu::texture2d> m_interTex;
    std::shared_ptr<os::gpu::shader_resource_view> m_interView;
    std::shared_ptr<os::gpu::render_target_view> m_interTarget;

    bool m_lumaRefreshed = false;
    std::shared_ptr<os::gpu::buffer> m_dccVertices;
    std::array<std::shared_ptr<os::gpu::buffer>, 3> m_dccParams;
    std::array<std::shared_ptr<os::gpu::texture2d>, 3> m_dccTex;
    std::array<std::shared_ptr<os::gpu::shader_resource_view>, 3> m_dccView;
    std::array<std::shared_ptr<os::gpu::render_target_view>, 3> m_dccTarget;
    std::shared_ptr<os::gpu::unordered_access_view> m_dccUav;
    uint32_t m_dccWidth = 0;
    uint32_t m_dccHeight = 0;

    RenderFrameDesc m_frame;
    std::shared_ptr<os::gpu::buffer> m_bicubicParams;

    std::shared_ptr<os::gpu::buffer> m_interVertices;
    std::shared_ptr<os::gpu::buffer> m_interRect;
    std::shared_ptr<os::gpu::buffer> m_interSize;

    std::thread::id m_windowThread;
    bool m_occluded = false;

    uint32_t m_mip;
    uint32_t m_bicubic;
    uint32_t m_dcc;
    uint32_t m_scaleQuality = 0;
    CShaderMonitor m_shaderMonitor;

    CorvaneRect m_lastDest;
    std::array<float, 8> m_lastTexcoords{};

    std::shared_ptr<os::gpu::buffer> m_picVertices;
    std::shared_ptr<os::gpu::buffer> m_picRect;

    FrameReport m_report;
};

}  // namespace Corvane
