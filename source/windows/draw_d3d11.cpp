#include "source/windows/draw_d3d11.h"

#include <mutex>
#include <new>
#include <vector>

#include "source/bitmap_helpers.h"
#include "source/config.h"
#include "source/corvane_trace.h"
#include "source/global_context.h"
#include "source/systeminfo.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

namespace g = os::gpu;
using g::hresult;

namespace {

// The wrappers' lines, as the trace names them.
constexpr int kLinePresent = 88;
constexpr int kLineUpdateSubresource = 99;
constexpr int kLineCreateSwapChain = 104;
constexpr int kLinePSSetShaderResources = 109;
constexpr int kLineCreateShaderResourceView = 114;
constexpr int kLineResizeBuffers = 120;
constexpr int kLineCreateVertexShader = 126;
constexpr int kLineCreatePixelShader = 132;
constexpr int kLineCreateComputeShader = 138;

// The order the pixel shaders are made in: the ones every picture needs, then the optional ones.
constexpr uint32_t kRequiredShaders[] = {10, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
constexpr uint32_t kOptionalShaders[] = {11, 12, 13, 14};

g::program ProgramOf(uint32_t index) {
    static constexpr g::program kPrograms[kD3d11PixelShaders] = {
        g::program::ps_yuv_full,       g::program::ps_yuva_full,      g::program::ps_packed_full,
        g::program::ps_packed_full,    g::program::ps_nv12_full,      g::program::ps_yuv_limited,
        g::program::ps_yuva_limited,   g::program::ps_packed_limited, g::program::ps_packed_limited,
        g::program::ps_nv12_limited,   g::program::ps_bgra_tinted,    g::program::ps_dcc_gradients,
        g::program::ps_dcc_centres,    g::program::ps_dcc_doubled,    g::program::ps_cubic,
    };
    return kPrograms[index];
}

hresult SafePresent(g::swap_chain* chain, uint32_t sync, uint32_t flags, int32_t* flag) {
    return SafeCall("SafePresent", kLinePresent, flag, [&] { return chain->present(sync, flags); });
}

hresult SafeCreateSwapChain(g::factory* factory, const std::shared_ptr<g::device>& device,
                            const g::swap_chain_desc& desc, std::shared_ptr<g::swap_chain>* out, int32_t* flag) {
    return SafeCall("SafeCreateSwapChain", kLineCreateSwapChain, flag,
                    [&] { return factory->create_swap_chain(device, desc, out); });
}

hresult SafeResizeBuffers(g::swap_chain* chain, uint32_t width, uint32_t height, int32_t* flag) {
    return SafeCall("SafeResizeBuffers", kLineResizeBuffers, flag,
                    [&] { return chain->resize_buffers(0, width, height, g::format::unknown, 0); });
}

hresult SafeCreateVertexShader(g::device* device, g::program p, std::shared_ptr<g::shader>* out, int32_t* flag) {
    return SafeCall("SafeCreateVertexShader", kLineCreateVertexShader, flag,
                    [&] { return device->create_vertex_shader(p, out); });
}

hresult SafeCreatePixelShader(g::device* device, g::program p, std::shared_ptr<g::shader>* out, int32_t* flag) {
    return SafeCall("SafeCreatePixelShader", kLineCreatePixelShader, flag,
                    [&] { return device->create_pixel_shader(p, out); });
}

hresult SafeCreateComputeShader(g::device* device, std::shared_ptr<g::shader>* out, int32_t* flag) {
    return SafeCall("SafeCreateComputeShader", kLineCreateComputeShader, flag,
                    [&] { return device->create_compute_shader(g::program::cs_dcc, out); });
}

bool AdapterInfoOf(const g::adapter& adapter, D3d11AdapterInfo* out) {
    const g::adapter_info& d = adapter.desc();
    out->name = d.description;
    out->vendorId = d.vendor_id;
    out->deviceId = d.device_id;
    out->subSysId = d.subsys_id;
    out->revisionId = d.revision;
    CSystemInfo* info = CGlobalContext::Instance().GetSystemInfo();
    return info != nullptr &&
           info->GetGpuInfo(out->name, out->vendorId, out->deviceId, out->subSysId, out->revisionId, &out->driver);
}

std::shared_ptr<g::adapter> FindAdapterForMonitor(g::factory& factory, g::monitor_handle monitor) {
    std::shared_ptr<g::adapter> adapter;
    for (uint32_t i = 0; !g::hr::failed(factory.enum_adapters(i, &adapter)); ++i) {
        std::shared_ptr<g::output> output;
        for (uint32_t o = 0; !g::hr::failed(adapter->enum_outputs(o, &output)); ++o)
            if (output->desc().monitor == monitor) return adapter;
    }
    return nullptr;
}

std::shared_ptr<g::buffer> MakeCanvas(g::device& device, uint32_t width, uint32_t height) {
    const float canvas[4] = {float(width), float(height), 0, 0};
    g::buffer_desc desc;
    desc.byte_width = sizeof canvas;
    desc.bind_flags = g::bind::constant_buffer;
    std::shared_ptr<g::buffer> b;
    return g::hr::failed(device.create_buffer(desc, canvas, &b)) ? nullptr : b;
}

}  // namespace

// ---- guarded calls -------------------------------------------------------------------------

hresult SafeCreateShaderResourceView(g::device* device, const std::shared_ptr<g::texture2d>& t, g::format viewFormat,
                                     std::shared_ptr<g::shader_resource_view>* out, int32_t* flag) {
    return SafeCall("SafeCreateShaderResourceView", kLineCreateShaderResourceView, flag,
                    [&] { return device->create_shader_resource_view(t, viewFormat, out); });
}

void SafeUpdateSubresource(g::device_context* context, const std::shared_ptr<g::buffer>& b, const void* data,
                           int32_t* flag) {
    SafeCall("SafeUpdateSubresource", kLineUpdateSubresource, flag, [&] { context->update_subresource(b, data); });
}

void SafePSSetShaderResources(g::device_context* context, uint32_t slot, uint32_t count,
                              const std::shared_ptr<g::shader_resource_view>* views, int32_t* flag) {
    SafeCall("SafePSSetShaderResources", kLinePSSetShaderResources, flag,
             [&] { context->ps_set_shader_resources(slot, count, views); });
}

// ---- the context ---------------------------------------------------------------------------

CDrawCtx_D3d11::~CDrawCtx_D3d11() {
    ReleaseDeviceObjects();
    m_view = {};
    CGlobalContext& global = CGlobalContext::Instance();
    if (m_d3d11Loader != nullptr) global.ReleaseD3d11Loader(m_d3d11Loader);
    if (m_dxgiLoader != nullptr) global.ReleaseDxgiLoader(m_dxgiLoader);
}

int32_t CDrawCtx_D3d11::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IDrawContext)) return CopyOut(static_cast<IDrawContext*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IDrawContextD3d11)) return CopyOut(static_cast<IDrawContextD3d11*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IDrawContextAccel)) return CopyOut(static_cast<IDrawContextAccel*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IDrawContext_AlphaMaskSupport))
        return CopyOut(static_cast<IDrawContext_AlphaMaskSupport*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CDrawCtx_D3d11::Init(os::ui::window_handle window, const CorvaneRect& view, bool vsync, bool flipModel) {
    CGlobalContext& global = CGlobalContext::Instance();
    m_dxgiLoader = global.AcquireDxgiLoader();
    if (m_dxgiLoader == nullptr) return false;
    m_d3d11Loader = global.AcquireD3d11Loader();
    if (m_d3d11Loader == nullptr) return false;
    m_window = window;
    m_view = view;
    m_vsync = vsync;
    m_flipModel = flipModel;
    return CreateDeviceObjects();
}

os::gpu::monitor_handle CDrawCtx_D3d11::ViewMonitor() const {
    const CorvaneEdges e = XywhToRect(m_view);
    os::ui::rect r{e.left, e.top, e.right - e.left, e.bottom - e.top};
    g::map_window_points(m_window, &r);
    return g::monitor_from_rect(r);
}

bool CDrawCtx_D3d11::AdapterShowsMonitor(g::monitor_handle monitor) const {
    if (m_adapter == nullptr) return true;  // the check cannot be made
    for (const g::output_info& o : m_adapter->desc().outputs)
        if (o.monitor == monitor) return true;
    return false;
}

bool CDrawCtx_D3d11::CreateDeviceObjects() {
    g::monitor_handle monitor = ViewMonitor();
    if (monitor == 0) monitor = g::primary_monitor();
    return CreateDevice(monitor, static_cast<uint32_t>(m_view.width), static_cast<uint32_t>(m_view.height));
}

bool CDrawCtx_D3d11::CreateDevice(g::monitor_handle monitor, uint32_t width, uint32_t height) {
    std::shared_ptr<g::factory> factory;
    if (m_dxgiLoader->CreateDXGIFactory == nullptr || g::hr::failed(m_dxgiLoader->CreateDXGIFactory(&factory)))
        return false;
    std::shared_ptr<g::adapter> adapter = FindAdapterForMonitor(*factory, monitor);
    if (adapter && !IsUsableAdapter(adapter->desc().vendor_id, adapter->desc().device_id)) return false;
    std::shared_ptr<g::device> device;
    if (!CreateD3d11Device(m_d3d11Loader, adapter, &device, &m_exception)) return false;
    if (adapter) {
        m_adapterByDefault = false;
    } else {
        adapter = device->get_adapter();
        if (adapter == nullptr || !IsUsableAdapter(adapter->desc().vendor_id, adapter->desc().device_id))
            return false;
        m_adapterByDefault = true;
    }
    m_luid = adapter->desc().id;
    m_adapter = adapter;

    g::swap_chain_desc sd;
    sd.width = width;
    sd.height = height;
    sd.fmt = g::format::b8g8r8a8;
    sd.window = m_window;
    sd.windowed = true;
    sd.buffer_count = m_flipModel ? 2 : 1;
    sd.effect = m_flipModel ? g::swap_effect::flip_discard : g::swap_effect::discard;
    std::shared_ptr<g::swap_chain> chain;
    hresult r = SafeCreateSwapChain(factory.get(), device, sd, &chain, &m_exception);
    if (m_flipModel && m_exception == 0 && g::hr::failed(r)) {
        sd.effect = g::swap_effect::flip_sequential;
        r = SafeCreateSwapChain(factory.get(), device, sd, &chain, &m_exception);
    }
    if (m_exception != 0 || g::hr::failed(r)) return false;
    factory->make_window_association(m_window, 1);
    std::shared_ptr<g::texture2d> back;
    std::shared_ptr<g::render_target_view> target;
    if (g::hr::failed(chain->get_buffer(0, &back)) || g::hr::failed(device->create_render_target_view(back, &target)))
        return false;
    back.reset();
    m_device = device;
    m_immediate = device->immediate_context();
    m_swapChain = chain;
    m_target = target;
    if (!CreateShaders()) return false;
    m_immediate->vs_set_shader(m_vsPlacement);
    m_canvas = MakeCanvas(*device, width, height);
    if (m_canvas == nullptr) return false;
    if (g::hr::failed(device->create_rasterizer_state({true}, &m_rasterizer))) return false;
    m_immediate->rs_set_state(m_rasterizer);
    const g::blend_desc premultiplied{true, g::blend_factor::one, g::blend_factor::inv_src_alpha, g::blend_factor::one,
                                      g::blend_factor::zero};
    const g::blend_desc straight{true, g::blend_factor::src_alpha, g::blend_factor::inv_src_alpha,
                                 g::blend_factor::one, g::blend_factor::zero};
    if (g::hr::failed(device->create_blend_state(premultiplied, &m_blendPremultiplied)) ||
        g::hr::failed(device->create_blend_state(straight, &m_blendStraight)))
        return false;
    LoadFeatureSettings();
    m_occluded = 0;
    return true;
}

bool CDrawCtx_D3d11::CreateShaders() {
    g::device* d = m_device.get();
    std::shared_ptr<g::sampler_state> linear, point;
    std::shared_ptr<g::shader> placement, passThrough, compute;
    std::array<std::shared_ptr<g::shader>, kD3d11PixelShaders> pixel;
    if (g::hr::failed(d->create_sampler_state({g::filter::min_mag_mip_linear}, &linear)) ||
        g::hr::failed(d->create_sampler_state({g::filter::min_mag_mip_point}, &point)))
        return false;
    if (g::hr::failed(SafeCreateVertexShader(d, g::program::vs_placement, &placement, &m_exception)) ||
        m_exception != 0 ||
        g::hr::failed(SafeCreateVertexShader(d, g::program::vs_pass_through, &passThrough, &m_exception)) ||
        m_exception != 0)
        return false;
    for (uint32_t i : kRequiredShaders)
        if (g::hr::failed(SafeCreatePixelShader(d, ProgramOf(i), &pixel[i], &m_exception)) || m_exception != 0)
            return false;
    // The enhanced shaders are offered when they can be made; only a raise fails the device.
    for (uint32_t i : kOptionalShaders) {
        if (g::hr::failed(SafeCreatePixelShader(d, ProgramOf(i), &pixel[i], &m_exception))) pixel[i] = nullptr;
        if (m_exception != 0) return false;
    }
    if (g::hr::failed(SafeCreateComputeShader(d, &compute, &m_exception))) compute = nullptr;
    if (m_exception != 0) return false;
    m_samplerLinear = std::move(linear);
    m_samplerPoint = std::move(point);
    m_vsPlacement = std::move(placement);
    m_vsPassThrough = std::move(passThrough);
    m_pixelShaders = std::move(pixel);
    m_computeShader = std::move(compute);
    return true;
}

void CDrawCtx_D3d11::LoadFeatureSettings() {
    D3d11FeatureInputs inputs;
    inputs.windows8OrLater = IsWindows8OrGreater();
    const CGlobalContext& global = CGlobalContext::Instance();
    if (const CSystemInfo* info = global.GetSystemInfo()) inputs.cpuName = info->GetCpuName();
    if (const CConfig* config = global.GetConfig()) {
        inputs.dccUpsample = config->dccUpsample;
        inputs.mipmap = config->mipmap;
        inputs.customBlt = config->customBlt;
    }
    const std::shared_ptr<g::adapter> adapter = m_adapter;
    inputs.readAdapter = [adapter](D3d11AdapterInfo* out) { return adapter != nullptr && AdapterInfoOf(*adapter, out); };
    m_permissions = LoadD3d11FeatureSettings(inputs);
}

void CDrawCtx_D3d11::ReleaseDeviceObjects() {
    SafeReleaseObject(&m_canvas);
    SafeReleaseObject(&m_vsPlacement);
    SafeReleaseObject(&m_vsPassThrough);
    SafeReleaseObject(&m_samplerLinear);
    SafeReleaseObject(&m_samplerPoint);
    for (auto& s : m_pixelShaders)
        SafeReleaseObject(&s);
    SafeReleaseObject(&m_computeShader);
    SafeReleaseObject(&m_blendStraight);
    SafeReleaseObject(&m_blendPremultiplied);
    SafeReleaseObject(&m_rasterizer);
    SafeReleaseObject(&m_target);
    m_immediate = nullptr;
    SafeReleaseObject(&m_swapChain);
    SafeReleaseObject(&m_device);
    m_adapter.reset();
}

void CDrawCtx_D3d11::Abandon(std::shared_ptr<void> object) {
    // Kept reachable for the rest of the process: releasing it would call into the driver
    // that just faulted.
    static std::mutex lock;
    static auto* abandoned = new std::vector<std::shared_ptr<void>>();  // never deleted
    std::lock_guard hold(lock);
    abandoned->push_back(std::move(object));
}

uint32_t CDrawCtx_D3d11::PictureMode(uint32_t kind) const {
    const bool dccShaders = m_pixelShaders[D3d11Shader_DccStep1] && m_pixelShaders[D3d11Shader_DccStep2] &&
                            m_pixelShaders[D3d11Shader_DccStep3];
    return ResolvePictureMode(MapKindToMode(kind, m_permissions), m_computeShader != nullptr, dccShaders,
                              m_pixelShaders[D3d11Shader_Cubic] != nullptr);
}

bool CDrawCtx_D3d11::DrawQuad(const D3d11DrawQuadDesc& desc) {
    g::device_context* c = m_immediate;
    c->om_set_render_target(desc.target);
    c->ia_set_vertex_buffer(desc.vertexBuffer, sizeof(D3d11Vertex), 0);
    c->vs_set_constant_buffer(0, desc.canvas);
    c->vs_set_constant_buffer(1, desc.picture);
    SafePSSetShaderResources(c, 0, desc.resourceCount, desc.resources.data(), &m_exception);
    if (m_exception != 0) return false;
    c->ps_set_sampler(desc.samplerSlot, desc.sampler);
    c->ps_set_shader(desc.pixelShader);
    c->om_set_blend_state(desc.blend);
    c->draw(4, 0);
    const std::array<std::shared_ptr<g::shader_resource_view>, 4> none;
    SafePSSetShaderResources(c, 0, desc.resourceCount, none.data(), &m_exception);
    return m_exception == 0;
}

// ---- IDrawContext ----

int32_t CDrawCtx_D3d11::SetViewRect(const CorvaneRect& rect) {
    m_view = rect;
    if (Lost()) return 0;
    // Resized whatever the old size: a same-size call still renews the back buffer.
    if (!ResizeBuffers(static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height))) {
        SetLost();
        return 0;
    }
    return 1;
}

bool CDrawCtx_D3d11::ResizeBuffers(uint32_t width, uint32_t height) {
    if (m_swapChain == nullptr) return false;
    m_immediate->om_set_render_target(nullptr);
    m_target.reset();
    const hresult r = SafeResizeBuffers(m_swapChain.get(), width, height, &m_exception);
    if (m_exception != 0 || g::hr::failed(r)) return false;
    std::shared_ptr<g::texture2d> back;
    if (g::hr::failed(m_swapChain->get_buffer(0, &back)) ||
        g::hr::failed(m_device->create_render_target_view(back, &m_target)))
        return false;
    m_immediate->om_set_render_target(m_target);
    const float canvas[4] = {float(width), float(height), 0, 0};
    SafeUpdateSubresource(m_immediate, m_canvas, canvas, &m_exception);
    if (m_exception != 0) return false;
    m_occluded = 0;
    return true;
}

int32_t CDrawCtx_D3d11::CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                          const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                                          IDrawPicture** out) {
    if (uploadMode > kDrawUploadModeLast || kind > kDrawPictureKindLast) return CORVANE_E_INVALIDARG;
    const uint32_t mode = PictureMode(kind);
    const bool mipmap = mode == 2 || mode == 4, cubic = mode == 3 || mode == 4;
    switch (format) {
        case DrawPixelFormat_BGRX32:
        case DrawPixelFormat_BGR24:
        case DrawPixelFormat_BGR24VFlip:
        case DrawPixelFormat_BGRA32:
        case DrawPixelFormat_BGRA32Premul:
            if (mode >= 2)
                return CreateDrawPicD3d11RgbProcessing(format, 0, size, sourceRect, uploadMode, this, mipmap, cubic,
                                                       out);
            return CreateDrawPicD3d11Rgb(format, 0, size, sourceRect, uploadMode, this, out);
        case DrawPixelFormat_I420:
        case DrawPixelFormat_YV12:
            if (mode >= 2)
                return CreateDrawPicD3d11Yuv420PlanarProcessing(format, colorRange, size, sourceRect, uploadMode,
                                                                this, mipmap, cubic, out);
            if (mode == 1)
                return CreateDrawPicD3d11Yuv420PlanarWithDcc(format, colorRange, size, sourceRect, uploadMode, this,
                                                             out);
            return CreateDrawPicD3d11Yuv420Planar(format, colorRange, size, sourceRect, uploadMode, this, out);
        case DrawPixelFormat_YUY2:
        case DrawPixelFormat_UYVY:
            return CreateDrawPicD3d11Yuv422Packed(format, colorRange, size, sourceRect, uploadMode, this, out);
        case DrawPixelFormat_NV12:
            return CreateDrawPicD3d11Nv12(format, colorRange, size, sourceRect, uploadMode, this, out);
        case DrawPixelFormat_I444:
            if (mode >= 2)
                return CreateDrawPicD3d11Yuv444PlanarProcessing(format, colorRange, size, sourceRect, uploadMode,
                                                                this, mipmap, cubic, out);
            return CreateDrawPicD3d11Yuv444Planar(format, colorRange, size, sourceRect, uploadMode, this, out);
        case DrawPixelFormat_I420A:
            return CreateDrawPicD3d11Ayuv420Planar(format, colorRange, size, sourceRect, uploadMode, this, out);
        default: return CORVANE_E_INVALIDARG;
    }
}

int32_t CDrawCtx_D3d11::CreateAccelDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                               const CorvaneRect& sourceRect, uint32_t, IDrawPicture** out) {
    if (format == DrawPixelFormat_BGRX32) return CreateDrawPicD3d11RgbAccel(format, 0, size, sourceRect, 0, this, out);
    if (format == DrawPixelFormat_NV12)
        return CreateDrawPicD3d11Nv12Accel(format, colorRange, size, sourceRect, 0, this, out);
    return CORVANE_E_INVALIDARG;
}

int32_t CDrawCtx_D3d11::CreateAlphaMaskDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                   const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                   IDrawPicture** out) {
    if (format != DrawPixelFormat_I420 || uploadMode > kDrawUploadModeLast) return CORVANE_E_INVALIDARG;
    return CreateDrawPicD3d11Yuv420PlanarWithAlphaMask(format, colorRange, size, sourceRect, uploadMode, this, out);
}

int32_t CDrawCtx_D3d11::FillRect(const CorvaneRect&, const uint8_t*) {
    return 0;
}

int32_t CDrawCtx_D3d11::SetClipRect(const CorvaneRect& rect) {
    if (Lost()) return 0;
    m_immediate->rs_set_scissor_rect({rect.x, rect.y, rect.x + rect.width, rect.y + rect.height});
    return 1;
}

int32_t CDrawCtx_D3d11::BeginDraw() {
    if (Lost()) return 0;
    m_immediate->clear_render_target_view(m_target, {0, 0, 0, 1});
    m_immediate->om_set_render_target(m_target);
    m_immediate->rs_set_viewport(
        {float(m_view.x), float(m_view.y), float(m_view.width), float(m_view.height), 0.0f, 1.0f});
    m_monitor.BeginDraw();
    return 1;
}

int32_t CDrawCtx_D3d11::EndDraw() {
    if (Lost()) return CORVANE_E_FAIL;
    if (!PresentFrame()) {
        SetLost();
        return CORVANE_E_FAIL;
    }
    if (m_occluded != 0) return 1;
    const g::monitor_handle monitor = ViewMonitor();
    if (monitor != 0 && (m_adapterByDefault || AdapterShowsMonitor(monitor))) return 0;
    // On no monitor, or on a monitor another adapter shows.
    m_occluded = 1;
    return 1;
}

bool CDrawCtx_D3d11::PresentFrame() {
    m_immediate->om_set_render_target(nullptr);
    hresult r = g::hr::ok;
    if (!Present(0, &r)) return false;
    m_monitor.EndDraw();
    return true;
}

bool CDrawCtx_D3d11::Present(uint32_t flags, hresult* result) {
    *result = SafePresent(m_swapChain.get(), m_vsync ? 1 : 0, flags, &m_exception);
    if (m_exception != 0) return false;
    if (*result == g::hr::dxgi_status_occluded) {
        m_occluded = 1;
        return true;
    }
    if (!g::hr::failed(*result)) return true;
    if (*result == g::hr::dxgi_device_removed || *result == g::hr::d3d_device_removed)
        m_device->get_device_removed_reason();
    return false;
}

// ---- IDrawContextD3d11 ----

uint32_t CDrawCtx_D3d11::GetDeviceState(uint32_t* state) {
    const uint32_t s = QueryDeviceState();
    if (state != nullptr) *state = s;
    return s;
}

uint32_t CDrawCtx_D3d11::QueryDeviceState() {
    if (Lost()) return DrawDeviceState_LostOrReset;
    const g::monitor_handle monitor = ViewMonitor();
    if (monitor == 0) return DrawDeviceState_SkipFrame;
    if (m_occluded == 0) return DrawDeviceState_Ready;
    if (!m_adapterByDefault && !AdapterShowsMonitor(monitor)) return DrawDeviceState_Recreate;
    const hresult r = SafePresent(m_swapChain.get(), 1, g::kPresentTest, &m_exception);
    if (m_exception != 0) {
        SetLost();
        return DrawDeviceState_LostOrReset;
    }
    if (r == g::hr::dxgi_status_occluded) return DrawDeviceState_SkipFrame;
    if (!g::hr::failed(r)) {
        m_occluded = 0;
        return DrawDeviceState_Ready;
    }
    if (r == g::hr::dxgi_device_removed || r == g::hr::d3d_device_removed) m_device->get_device_removed_reason();
    SetLost();
    return DrawDeviceState_LostOrReset;
}

int32_t CDrawCtx_D3d11::RecreateDevice() {
    if (Lost()) return 0;
    ReleaseDeviceObjects();
    if (!CreateDeviceObjects()) {
        SetLost();
        return 0;
    }
    return 1;
}

// ---- IDrawContextAccel ----

int32_t CDrawCtx_D3d11::GetAdapterLuid(int32_t* highPart, uint32_t* lowPart) {
    if (Lost()) return CORVANE_E_FAIL;
    if (highPart != nullptr) *highPart = m_luid.high;
    if (lowPart != nullptr) *lowPart = m_luid.low;
    return CORVANE_OK;
}

// ---- factory ----

int32_t CreateDrawCtxD3d11(os::ui::window_handle window, const CorvaneRect& view, bool vsync, bool flipModel,
                           IDrawContext** out) {
    return CreateTvnInterface<CDrawCtx_D3d11>(
        IID_IDrawContext, out, [&](CDrawCtx_D3d11& c) { return c.Init(window, view, vsync, flipModel); });
}

}  // namespace Corvane
