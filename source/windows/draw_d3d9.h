// The draw contract on Direct3D 9 and 9Ex devices: a windowed device whose back buffer is
// exactly the view and presents 1:1 into it, sixteen pixel shaders for the pictures, and the
// bookkeeping of lost, moved and broken devices that the render context queries through
// IDrawContextD3d9. The 9Ex context replaces device creation, reset, present and the state
// query; its device survives mode changes and keeps DEFAULT-pool resources over a reset.
//
// `broken` is sticky: after any failed device operation every drawing operation does
// nothing, EndDraw answers CORVANE_E_FAIL and the state is 4, so that the render context
// moves to GDI. A context is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "os/gpu/d3d9.h"
#include "os/ui/message_loop.h"
#include "source/global_context.h"
#include "source/windows/draw_interfaces.h"
#include "source/windows/shader_monitor.h"

namespace Corvane {

// The Direct3D 9 runtime's two creation entries as the global context hands them out;
// either is null when the runtime lacks it (tests remove them).
class CD3d9Loader {
public:
    using Create9Fn = std::shared_ptr<os::gpu::d3d9::direct3d> (*)(uint32_t sdkVersion);
    using Create9ExFn = os::gpu::hresult (*)(uint32_t sdkVersion, std::shared_ptr<os::gpu::d3d9::direct3d>* out);

    Create9Fn Direct3DCreate9 = nullptr;
    Create9ExFn Direct3DCreate9Ex = nullptr;

    // The machine's runtime, with the entries it exports; the slot maker of the global context.
    static SharedObject<CD3d9Loader> Make();
};

// A device call that faults counts as a failure of that call (E_FAIL), as the structured
// exception guard around a driver call makes it.
template <class Call>
os::gpu::hresult D3d9Guarded(Call&& call) {
    try {
        return call();
    } catch (const os::gpu::injected_fault&) {
        return os::gpu::d3d9::hr::fail;
    }
}

// The slots of the pixel shaders (what each computes: os/gpu/d3d9.h).
enum D3d9PixelShaderSlot : uint32_t {
    D3d9Shader_Yuv420 = 0,
    D3d9Shader_Yuv420Alpha = 1,
    D3d9Shader_Yuy2 = 2,
    D3d9Shader_Uyvy = 3,
    D3d9Shader_Nv12 = 4,
    D3d9Shader_LimitedOffset = 5,  // + the full-range slot
    D3d9Shader_Texel = 10,
    D3d9Shader_Modulated = 11,
    D3d9Shader_DccGradients = 12,
    D3d9Shader_DccDiagonal = 13,
    D3d9Shader_DccAssembly = 14,
    D3d9Shader_Cubic = 15,
};
inline constexpr uint32_t kD3d9ShaderSlots = 16;

struct D3d9StatePair {
    uint32_t state;
    uint32_t value;
};
struct D3d9TextureBinding {
    uint32_t stage = 0;
    std::shared_ptr<os::gpu::d3d9::texture> texture;
    uint32_t samplerStateCount = 0;
    const D3d9StatePair* samplerStates = nullptr;
};
// What a picture hands to DrawQuad.
struct D3d9DrawCall {
    std::shared_ptr<os::gpu::d3d9::vertex_buffer> vertexBuffer;
    uint32_t offset = 0;
    uint32_t stride = 0;
    uint32_t fvf = 0;
    std::shared_ptr<os::gpu::d3d9::pixel_shader> shader;
    uint32_t textureCount = 0;
    const D3d9TextureBinding* textures = nullptr;
    uint32_t renderStateCount = 0;
    const D3d9StatePair* renderStates = nullptr;
    os::gpu::d3d9::primitive type = os::gpu::d3d9::primitive::triangle_strip;
    uint32_t startVertex = 0;
    uint32_t primitiveCount = 0;
};

struct D3d9AdapterInfo {
    std::string description;
    uint32_t vendorId = 0, deviceId = 0, subsysId = 0, revision = 0;
    uint16_t driverVersion[4] = {};
};
bool GetD3d9AdapterInfo(os::gpu::d3d9::direct3d& d3d, uint32_t adapter, D3d9AdapterInfo* out);
// False on the four adapters whose automatic mip generation draws wrongly.
bool IsMipmapAdapterAllowed(os::gpu::d3d9::direct3d& d3d, uint32_t adapter);

class CDrawCtx_D3d9 : public CTvnUnknown,
                      public IDrawContext,
                      public IDrawContextD3d9,
                      public IDrawContext_AlphaMaskSupport {
public:
    CDrawCtx_D3d9() = default;
    bool Init(os::ui::window_handle window, const CorvaneRect& view, bool vsync);

    TVN_DECLARE_UNKNOWN

    // IDrawContext
    int32_t SetViewRect(const CorvaneRect& rect) override;
    int32_t CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                              IDrawPicture** out) override;
    int32_t FillRect(const CorvaneRect& rect, const uint8_t* rgb) override;
    int32_t SetClipRect(const CorvaneRect& rect) override;
    int32_t BeginDraw() override;
    int32_t EndDraw() override;
    // IDrawContextD3d9
    int32_t GetDeviceKind(uint32_t* kind) override;
    uint32_t GetDeviceState(uint32_t* state) override;
    int32_t RecreateDevice() override;
    int32_t ResetDevice() override;
    // IDrawContext_AlphaMaskSupport
    int32_t CreateAlphaMaskDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                       const CorvaneRect& sourceRect, uint32_t uploadMode,
                                       IDrawPicture** out) override;

    // For the pictures.
    os::gpu::d3d9::device* Device() const { return m_device.get(); }
    const os::gpu::d3d9::caps& Caps() const { return m_caps; }
    const std::shared_ptr<os::gpu::d3d9::pixel_shader>& Shader(uint32_t slot) const { return m_shaders[slot]; }
    bool Broken() const { return m_broken; }
    void SetBroken() { m_broken = true; }
    bool Lost() const { return m_lost; }
    bool IsEx() const { return m_ex; }
    bool DccAllowed() const { return m_dccAllowed; }
    bool MipmapAllowed() const { return m_mipmapAllowed; }
    bool CustomScalerAllowed() const { return m_customScalerAllowed; }
    CShaderMonitor& ShaderMonitor() { return m_monitor; }
    const CorvaneRect& ViewRect() const { return m_view; }
    bool DrawQuad(const D3d9DrawCall& call);

    // The picture variant a DrawPictureKind gives on this device (settings, then shaders).
    uint32_t PictureVariant(uint32_t kind) const;

protected:
    explicit CDrawCtx_D3d9(bool ex) : m_ex(ex) {}
    ~CDrawCtx_D3d9() override;

    virtual bool CreateDevice(os::gpu::monitor_handle monitor, uint32_t width, uint32_t height);
    virtual bool ResetBackBuffer(uint32_t width, uint32_t height);
    virtual bool PresentBackBuffer();
    virtual uint32_t QueryDeviceState();

    // The device-independent part of creation: adapter, usable test, parameters.
    bool ChooseAdapter(os::gpu::monitor_handle monitor, uint32_t* adapter, uint32_t* behaviour);
    // Caps, texture formats, shaders, fixed states, settings.
    bool FinishDevice(uint32_t adapter);
    os::gpu::monitor_handle ViewMonitor(bool defaultToPrimary) const;
    // Steps 1 to 4 of both state queries; -1 when the device must be asked.
    int32_t CommonDeviceState() const;
    bool CreateDeviceOnMonitor();
    virtual void ReleaseDevice();
    void ReleaseAll();

    bool m_ex = false;
    bool m_dccAllowed = false, m_mipmapAllowed = false, m_customScalerAllowed = false;
    CD3d9Loader* m_loader = nullptr;
    std::shared_ptr<os::gpu::d3d9::direct3d> m_d3d;
    os::ui::window_handle m_window = 0;
    CorvaneRect m_view;
    bool m_vsync = false;
    std::shared_ptr<os::gpu::d3d9::device> m_device;
    os::gpu::d3d9::present_parameters m_pp;
    os::gpu::d3d9::caps m_caps;
    std::array<std::shared_ptr<os::gpu::d3d9::pixel_shader>, kD3d9ShaderSlots> m_shaders;
    bool m_lost = false;
    bool m_broken = false;
    CShaderMonitor m_monitor;
};

class CDrawCtx_D3d9Ex final : public CDrawCtx_D3d9 {
public:
    CDrawCtx_D3d9Ex() : CDrawCtx_D3d9(true) {}
    const os::gpu::luid& AdapterLuid() const { return m_luid; }

private:
    bool CreateDevice(os::gpu::monitor_handle monitor, uint32_t width, uint32_t height) override;
    bool ResetBackBuffer(uint32_t width, uint32_t height) override;
    bool PresentBackBuffer() override;
    uint32_t QueryDeviceState() override;

    os::gpu::luid m_luid;
};

// Factories: the context made, initialised and handed out as IDrawContext.
int32_t CreateDrawCtx_D3d9(os::ui::window_handle window, const CorvaneRect& view, bool vsync, IDrawContext** out);
int32_t CreateDrawCtx_D3d9Ex(os::ui::window_handle window, const CorvaneRect& view, bool vsync, IDrawContext** out);

}  // namespace Corvane
