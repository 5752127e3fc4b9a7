// The window render object on a Direct3D 9 device of its own: the picture is converted by
// pixel shaders (or, without them, by the driver from a plain surface, and only when neither
// can by the pixel converter), laid out by the base's rules, surrounded by the background
// colour and topped with the cursor and the overlays; one scene and one present a frame.
//
// Calls may come from any thread. Creating, resetting and re-creating the device happen only
// on the window's thread (the thread that initialises an object without a window); another
// thread gets "skip" and, where the rules say so, a repaint request so that the window's
// thread draws. The device is made multithreaded so that other threads may draw into it.
#pragma once

#include <memory>
#include <thread>

#include "os/gpu/d3d9.h"
#include "source/windows/draw_d3d9.h"
#include "source/windows/shader_monitor.h"
#include "source/windows/window_render_object.h"
#include "source/windows/window_render_object_d3d9_draw.h"
#include "source/windows/window_render_object_d3d9_textures.h"

namespace Corvane {

class CRenderObject_Direct3D9 : public CRenderObjectBaseImp {
public:
    // The options: a mipmapped intermediate target, the bicubic downscaling shader, luma
    // doubling of small planar pictures.
    CRenderObject_Direct3D9(os::ui::window_handle window, IPixelConverter* converter, uint32_t mipmap,
                            uint32_t customBlit, uint32_t dcc);
    ~CRenderObject_Direct3D9() override;

    int32_t Init();  // 1 with a Direct3D runtime, else 0

    int32_t DrawFrame(const RenderFrameDesc& frame, const CorvaneRect* dirty, uint32_t count,
                      const CorvaneSize* cursorSpace) override;
    int32_t Redraw() override;
    int32_t ReleaseResources() override;
    void SetScaleQuality(uint32_t mode) override;
    int32_t SetViewRect(const CorvaneRect& rect) override;  // 0 when the device check fails
    int32_t IsHardwareDraw() override { return 1; }
    void GetSurfaceSize(CorvaneSize* size) override;  // the largest texture; (−1, −1) before a device
    void ReleaseOverlayResources(RenderOverlayEntry* entry) override;
    void ReleaseCursorResources(RenderCursor* cursor) override;

    int32_t IsOwnerThread() const;
    int32_t HasShaders() const { return m_renderer.ShadersReady() ? 1 : 0; }

    // What a frame left behind, for tests.
    const std::shared_ptr<os::gpu::d3d9::device>& Device() const { return m_device; }
    const CD3d9PictureTextures& Textures() const { return m_textures; }
    bool DeviceLost() const { return m_deviceLost; }
    uint32_t MipmapOption() const { return m_mipmap; }
    uint32_t CustomBlitOption() const { return m_customBlit; }
    uint32_t DccOption() const { return m_dcc; }

    // 0 ready (the back buffer returned when asked for), 1 skip this frame, 2 failure.
    virtual int32_t CheckDevice(std::shared_ptr<os::gpu::d3d9::surface>* backBuffer);
    // 0 presented, 1 lost on the owner thread, 2 failure.
    virtual int32_t Present();

protected:
    using RowCopy = void (*)(const uint8_t*, int32_t, uint8_t*, int32_t, int32_t, int32_t, bool*);

    os::gpu::hresult CreateDevice(os::gpu::monitor_handle monitor, uint32_t width, uint32_t height);
    virtual void ReleaseDevice();
    virtual int32_t AcquireDirect3D();
    virtual void ReleaseDirect3D();
    virtual bool CreateImageTexture(int32_t width, int32_t height, RowCopy copy, const uint8_t* pixels,
                                    int32_t stride, bool alpha, std::shared_ptr<os::gpu::d3d9::texture>* out,
                                    os::gpu::d3d9::surface_desc* desc);
    os::gpu::hresult ResetDevice(uint32_t width, uint32_t height);
    // The calls in which the device kinds differ.
    virtual os::gpu::hresult GetDisplayMode(uint32_t adapter, os::gpu::d3d9::display_mode* mode);
    virtual os::gpu::hresult MakeDevice(uint32_t adapter, uint32_t behaviour);  // into m_device, with m_pp
    virtual os::gpu::hresult ResetBackBuffer();                                   // with m_pp
    // Asks the window's thread to paint again (when the window is shown).
    virtual void RequestRepaint();

    // The parts both device kinds share.
    uint32_t AdapterOfMonitor(os::gpu::monitor_handle monitor) const;
    bool IsUsableAdapter(uint32_t adapter) const;
    os::gpu::monitor_handle ViewMonitor() const;
    // The present parameters of a windowed back buffer of the display's format.
    os::gpu::d3d9::present_parameters MakePresentParameters(uint32_t width, uint32_t height,
                                                            os::gpu::d3d9::format display) const;
    uint32_t BehaviourFlags(const os::gpu::d3d9::caps* adapterCaps) const;
    // Steps after the device exists: caps, filtering, formats, shaders, fixed states.
    os::gpu::hresult FinishDevice(uint32_t adapter, os::gpu::d3d9::format display);
    os::gpu::hresult CheckTextureFormats(uint32_t adapter, os::gpu::d3d9::format display);
    void ReleaseAll();
    void Uninit();  // everything but the composition query; the destructors run it
    bool IsCompositionEnabled() const;
    // Checks the device, draws the back buffer with `draw` and presents; a loss that the
    // present finds on the owner thread gets one more check and draw.
    template <class Draw>
    int32_t CheckDrawPresent(bool monitored, Draw&& draw);

    bool UpdateOverlays();
    bool UpdateCursor();
    bool CreateBitmapTexture(os::gdi::bitmap* image, D3d9ImageRecord* record);
    bool CreateCursorTexture(const RenderCursorDesc& cursor, D3d9ImageRecord* record);

    uint32_t m_mipmap;
    uint32_t m_customBlit;
    uint32_t m_dcc;
    CD3d9Loader* m_loader = nullptr;
    std::shared_ptr<os::gpu::d3d9::direct3d> m_d3d;
    std::shared_ptr<os::gpu::d3d9::device> m_device;
    os::gpu::monitor_handle m_deviceMonitor = 0;
    os::gpu::d3d9::present_parameters m_pp;
    os::gpu::d3d9::caps m_caps;
    RenderFrameDesc m_savedFrame;
    std::thread::id m_ownerThread;
    bool m_deviceLost = false;
    bool m_hasCompositionQuery = false;
    CShaderMonitor m_monitor;
    CD3d9PictureTextures m_textures;
    CD3d9PictureRenderer m_renderer{*this, m_textures, m_monitor};
};

}  // namespace Corvane
