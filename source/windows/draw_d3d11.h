// The draw contract on a Direct3D 11 device: a swap chain on the window (classic or flip
// model), fifteen pixel shaders, a compute shader and the fixed states every picture binds,
// and the device-state logic (occlusion, the window moving to another adapter's monitor,
// device loss) that the render context queries through IDrawContextD3d11.
//
// Device calls that a faulting driver can raise in go through guarded wrappers (Safe*):
// a raise is traced with the wrapper's name and line, sets the context's exception flag and
// counts as a failure. The device-lost flag is sticky: after a failed present, resize,
// recreation or picture resource operation every operation returns at once, EndDraw
// answers CORVANE_E_FAIL and the state is 3, so that the render context replaces the whole
// draw context. A context and its pictures are used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "os/gpu/d3d11.h"
#include "os/ui/message_loop.h"
#include "source/d3d11_shared_handle_helper.h"
#include "source/gpu_loaders.h"
#include "source/windows/draw_d3d11_features.h"
#include "source/windows/draw_interfaces.h"
#include "source/windows/shader_monitor.h"

namespace Corvane {

// ---- guarded calls (SafeCall, gpu_loaders.h) -------------------------------------------------

os::gpu::hresult SafeCreateShaderResourceView(os::gpu::device* device, const std::shared_ptr<os::gpu::texture2d>& t,
                                              os::gpu::format viewFormat,
                                              std::shared_ptr<os::gpu::shader_resource_view>* out, int32_t* flag);
void SafeUpdateSubresource(os::gpu::device_context* context, const std::shared_ptr<os::gpu::buffer>& b,
                           const void* data, int32_t* flag);
void SafePSSetShaderResources(os::gpu::device_context* context, uint32_t slot, uint32_t count,
                              const std::shared_ptr<os::gpu::shader_resource_view>* views, int32_t* flag);

// ---- the context ---------------------------------------------------------------------------

// The pixel shaders by index.
enum D3d11PixelShader : uint32_t {
    D3d11Shader_YuvFull = 0,
    D3d11Shader_YuvaFull = 1,
    D3d11Shader_Yuy2Full = 2,
    D3d11Shader_UyvyFull = 3,
    D3d11Shader_Nv12Full = 4,
    D3d11Shader_YuvLimited = 5,
    D3d11Shader_YuvaLimited = 6,
    D3d11Shader_Yuy2Limited = 7,
    D3d11Shader_UyvyLimited = 8,
    D3d11Shader_Nv12Limited = 9,
    D3d11Shader_Bgra = 10,
    D3d11Shader_DccStep1 = 11,
    D3d11Shader_DccStep2 = 12,
    D3d11Shader_DccStep3 = 13,
    D3d11Shader_Cubic = 14,
};
inline constexpr uint32_t kD3d11PixelShaders = 15;

// Four vertices: position, colour, texture coordinate.
struct D3d11Vertex {
    float x, y, z, w;
    float r, g, b, a;
    float u, v;
};
static_assert(sizeof(D3d11Vertex) == 40);

// What a picture hands to DrawQuad.
struct D3d11DrawQuadDesc {
    std::shared_ptr<os::gpu::buffer> vertexBuffer;
    std::shared_ptr<os::gpu::buffer> picture;  // "cbPicInfo"
    std::shared_ptr<os::gpu::buffer> canvas;   // "cbCanvasInfo"
    uint32_t samplerSlot = 0;
    std::shared_ptr<os::gpu::sampler_state> sampler;
    std::shared_ptr<os::gpu::blend_state> blend;  // null: opaque
    std::shared_ptr<os::gpu::shader> pixelShader;
    uint32_t resourceCount = 0;
    std::array<std::shared_ptr<os::gpu::shader_resource_view>, 4> resources;
    std::shared_ptr<os::gpu::render_target_view> target;
};

class CDrawCtx_D3d11 : public CTvnUnknown,
                       public IDrawContext,
                       public IDrawContextD3d11,
                       public IDrawContextAccel,
                       public IDrawContext_AlphaMaskSupport {
public:
    CDrawCtx_D3d11() = default;
    // Takes the DXGI and Direct3D 11 loaders and creates the device objects on the adapter
    // of the view's monitor (the primary monitor when the view is on none).
    bool Init(os::ui::window_handle window, const CorvaneRect& view, bool vsync, bool flipModel);

    TVN_DECLARE_UNKNOWN

    // IDrawContext
    int32_t SetViewRect(const CorvaneRect& rect) override;
    int32_t CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                              IDrawPicture** out) override;
    int32_t FillRect(const CorvaneRect& rect, const uint8_t* rgb) override;  // nothing
    int32_t SetClipRect(const CorvaneRect& rect) override;
    int32_t BeginDraw() override;
    int32_t EndDraw() override;
    // IDrawContextD3d11
    uint32_t GetDeviceState(uint32_t* state) override;
    int32_t RecreateDevice() override;
    // IDrawContextAccel
    int32_t GetAdapterLuid(int32_t* highPart, uint32_t* lowPart) override;
    int32_t CreateAccelDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                   const CorvaneRect& sourceRect, uint32_t kind, IDrawPicture** out) override;
    // IDrawContext_AlphaMaskSupport
    int32_t CreateAlphaMaskDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode,
                                       IDrawPicture** out) override;

    // For the pictures.
    os::gpu::device* Device() const { return m_device.get(); }
    os::gpu::device_context* Immediate() const { return m_immediate; }
    bool Lost() const { return m_deviceLost != 0; }
    void SetLost() { m_deviceLost = 1; }
    int32_t* ExceptionFlag() { return &m_exception; }
    bool Raised() const { return m_exception != 0; }
    const std::shared_ptr<os::gpu::shader>& PixelShader(uint32_t index) const { return m_pixelShaders[index]; }
    const std::shared_ptr<os::gpu::shader>& ComputeShader() const { return m_computeShader; }
    const std::shared_ptr<os::gpu::shader>& PlacementShader() const { return m_vsPlacement; }
    const std::shared_ptr<os::gpu::shader>& PassThroughShader() const { return m_vsPassThrough; }
    const std::shared_ptr<os::gpu::sampler_state>& LinearSampler() const { return m_samplerLinear; }
    const std::shared_ptr<os::gpu::sampler_state>& PointSampler() const { return m_samplerPoint; }
    const std::shared_ptr<os::gpu::blend_state>& BlendStraight() const { return m_blendStraight; }
    const std::shared_ptr<os::gpu::blend_state>& BlendPremultiplied() const { return m_blendPremultiplied; }
    const std::shared_ptr<os::gpu::buffer>& Canvas() const { return m_canvas; }
    const std::shared_ptr<os::gpu::render_target_view>& Target() const { return m_target; }
    const D3d11FeaturePermissions& Permissions() const { return m_permissions; }
    CShaderMonitor& ShaderMonitor() { return m_monitor; }
    os::gpu::swap_chain* SwapChain() const { return m_swapChain.get(); }
    bool DrawQuad(const D3d11DrawQuadDesc& desc);
    // Drops a device object, unless the latest guarded call raised: the objects of a
    // faulting driver are abandoned, not released.
    template <class T>
    void SafeReleaseObject(std::shared_ptr<T>* object) {
        if (*object == nullptr) return;
        if (m_exception == 0)
            object->reset();
        else
            Abandon(std::static_pointer_cast<void>(std::move(*object)));
    }
    // The mode a DrawPictureKind gives on this device: the permissions, then the shaders.
    uint32_t PictureMode(uint32_t kind) const;
    // Replaces the shader monitor's counter (tests).
    void SetShaderMonitorCounter(const CShaderMonitor::Counter& counter) { m_monitor = CShaderMonitor(counter); }

protected:
    ~CDrawCtx_D3d11() override;

private:
    bool CreateDeviceObjects();
    bool CreateDevice(os::gpu::monitor_handle monitor, uint32_t width, uint32_t height);
    bool CreateShaders();
    void ReleaseDeviceObjects();
    bool ResizeBuffers(uint32_t width, uint32_t height);
    bool PresentFrame();
    bool Present(uint32_t flags, os::gpu::hresult* result);
    uint32_t QueryDeviceState();
    void LoadFeatureSettings();
    os::gpu::monitor_handle ViewMonitor() const;
    bool AdapterShowsMonitor(os::gpu::monitor_handle monitor) const;
    static void Abandon(std::shared_ptr<void> object);

    D3d11FeaturePermissions m_permissions;
    CDxgiLoader* m_dxgiLoader = nullptr;
    CD3d11Loader* m_d3d11Loader = nullptr;
    std::shared_ptr<os::gpu::swap_chain> m_swapChain;
    std::shared_ptr<os::gpu::device> m_device;
    os::gpu::device_context* m_immediate = nullptr;
    std::shared_ptr<os::gpu::render_target_view> m_target;
    std::shared_ptr<os::gpu::rasterizer_state> m_rasterizer;
    std::shared_ptr<os::gpu::blend_state> m_blendPremultiplied;
    std::shared_ptr<os::gpu::blend_state> m_blendStraight;
    os::gpu::luid m_luid;
    std::shared_ptr<os::gpu::adapter> m_adapter;
    bool m_adapterByDefault = false;
    os::ui::window_handle m_window = 0;
    CorvaneRect m_view;
    bool m_vsync = false;
    bool m_flipModel = false;
    std::array<std::shared_ptr<os::gpu::shader>, kD3d11PixelShaders> m_pixelShaders;
    std::shared_ptr<os::gpu::shader> m_computeShader;
    std::shared_ptr<os::gpu::sampler_state> m_samplerLinear;
    std::shared_ptr<os::gpu::sampler_state> m_samplerPoint;
    std::shared_ptr<os::gpu::shader> m_vsPlacement;
    std::shared_ptr<os::gpu::shader> m_vsPassThrough;
    std::shared_ptr<os::gpu::buffer> m_canvas;
    int32_t m_exception = 0;
    int32_t m_occluded = 0;
    int32_t m_deviceLost = 0;
    CShaderMonitor m_monitor;
};

// Makes, initialises and hands out the context as IDrawContext.
int32_t CreateDrawCtxD3d11(os::ui::window_handle window, const CorvaneRect& view, bool vsync, bool flipModel,
                           IDrawContext** out);

// ---- pictures (draw_d3d11_pictures.cpp) ----------------------------------------------------

// Per picture class: the steps of one row of the context's factories with the class's
// arguments. Processing factories also take the mipmap and custom-scaler flags.
int32_t CreateDrawPicD3d11Rgb(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                              IDrawPicture** out);
int32_t CreateDrawPicD3d11RgbProcessing(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                        const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                        bool mipmap, bool customScaler, IDrawPicture** out);
int32_t CreateDrawPicD3d11RgbAccel(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                   const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                   IDrawPicture** out);
int32_t CreateDrawPicD3d11Nv12(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                               const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                               IDrawPicture** out);
int32_t CreateDrawPicD3d11Nv12Accel(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                    const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                    IDrawPicture** out);
int32_t CreateDrawPicD3d11Yuv422Packed(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                       IDrawPicture** out);
int32_t CreateDrawPicD3d11Yuv420Planar(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                       IDrawPicture** out);
int32_t CreateDrawPicD3d11Yuv420PlanarWithAlphaMask(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                    const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                    CDrawCtx_D3d11* context, IDrawPicture** out);
int32_t CreateDrawPicD3d11Yuv420PlanarProcessing(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                 const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                 CDrawCtx_D3d11* context, bool mipmap, bool customScaler,
                                                 IDrawPicture** out);
int32_t CreateDrawPicD3d11Yuv420PlanarWithDcc(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                              const CorvaneRect& sourceRect, uint32_t uploadMode,
                                              CDrawCtx_D3d11* context, IDrawPicture** out);
int32_t CreateDrawPicD3d11Ayuv420Planar(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                        const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                        IDrawPicture** out);
int32_t CreateDrawPicD3d11Yuv444Planar(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode, CDrawCtx_D3d11* context,
                                       IDrawPicture** out);
int32_t CreateDrawPicD3d11Yuv444PlanarProcessing(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                 const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                 CDrawCtx_D3d11* context, bool mipmap, bool customScaler,
                                                 IDrawPicture** out);

// Whether a DCC picture upscales its luma for a draw of `source` into `dest`: enhanced
// shaders on, a real upscale, a source of at most 960 × 540 pixels and DCC allowed.
bool UsesDccPath(bool shadersAllowed, const CorvaneRect& source, const CorvaneRect& dest, bool dccAllowed);
// The two-pass scaler's choice: active for downscale ratios strictly between 1 and 4.
bool CubicScalerActive(uint32_t rotation, int32_t textureWidth, int32_t textureHeight, const CorvaneRect& dest);

}  // namespace Corvane
