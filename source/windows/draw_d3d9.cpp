/*
 * Draws into a window through Direct3D 9 or 9Ex and keeps the device usable as the window moves or
 * the device is lost. Init takes the shared loader, makes the Direct3D object, then a device on
 * the adapter that drives the view's monitor, with its shaders. A frame runs from BeginDraw to
 * EndDraw, whose result tells the caller when to ask for the device state and reset or recreate.
 * m_lost is recoverable; m_broken marks a hard failure, after which frame, reset and recreate
 * calls refuse. The Ex class has its own creating, resetting, presenting and state query, and
 * shares the rest.
 */
#include "source/windows/draw_d3d9.h"

#include <new>

#include "source/config.h"
#include "source/windows/draw_d3d9_picture.h"
#include "source/windows/draw_gdi.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

namespace d9 = os::gpu::d3d9;
using os::gpu::hresult;

namespace {

// The adapters whose automatic mip generation is known to draw wrongly.
struct AdapterRow {
    uint32_t vendor, device, subsys, revision;
};
constexpr AdapterRow kNoMipmapAdapters[] = {
    {0x1002, 0x6760, 0x161B103C, 0},
    {0x1002, 0x68A0, 0x043A1028, 0},
    {0x1002, 0x68D9, 0xE142174B, 0},
    {0x1002, 0x6898, 0x0B001002, 0},
};

constexpr uint32_t kPresentVideo = 0x10;
constexpr uint32_t kIntervalImmediate = 0x80000000;

// The order the shaders are made in: the ps_2_0 set, then the ps_3_0 set.
constexpr uint32_t kPs20Order[] = {10, 11, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
// Each number is both the shader id given to the device and the index into m_shaders, so every
// entry in these lists must stay below kD3d9ShaderSlots.
constexpr uint32_t kPs30Order[] = {12, 13, 14, 15};

}  // namespace

// ---- the loader ----

SharedObject<CD3d9Loader> CD3d9Loader::Make() {
    // Owned by `loader` and its copies; null without memory.
    SharedObject<CD3d9Loader> loader(new (std::nothrow) CD3d9Loader, [](CD3d9Loader* l) { delete l; });
    if (loader == nullptr) return loader;
    // An entry point the system lacks stays null, and Init tests the one it needs before calling
    // it.
    if (d9::has_direct3d_create9()) loader->Direct3DCreate9 = &d9::direct3d_create9;
    if (d9::has_direct3d_create9ex()) loader->Direct3DCreate9Ex = &d9::direct3d_create9ex;
    return loader;
}

bool GetD3d9AdapterInfo(d9::direct3d& d3d, uint32_t adapter, D3d9AdapterInfo* out) {
    d9::adapter_identifier id;
    if (out == nullptr || d9::hr::failed(d3d.get_adapter_identifier(adapter, 0, &id))) return false;
    out->description = id.description;
    out->vendorId = id.vendor_id;
    out->deviceId = id.device_id;
    out->subsysId = id.subsys_id;
    out->revision = id.revision;
    // The version is four 16-bit words packed with the highest first, and the cast drops the bits
    // above each word. For example 0x0009000800070006 is shifted by 48, 32, 16 and 0 and gives 9,
    // 8, 7, 6.
    for (int i = 0; i < 4; ++i)
        out->driverVersion[i] = static_cast<uint16_t>(id.driver_version >> (48 - 16 * i));
    return true;
}

// An adapter that cannot be identified counts as not allowed. A listed one is refused only when
// all four ids match, so the same card with another subsystem id or revision still passes.
bool IsMipmapAdapterAllowed(d9::direct3d& d3d, uint32_t adapter) {
    D3d9AdapterInfo info;
    if (!GetD3d9AdapterInfo(d3d, adapter, &info)) return false;
    for (const AdapterRow& r : kNoMipmapAdapters)
        if (info.vendorId == r.vendor && info.deviceId == r.device && info.subsysId == r.subsys &&
            info.revision == r.revision)
            return false;
    return true;
}

// ---- the context ----

CDrawCtx_D3d9::~CDrawCtx_D3d9() {
    ReleaseAll();
}

int32_t CDrawCtx_D3d9::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    // Each cast picks the base that belongs to the asked id. With several interface bases their
    // addresses can differ, so handing out a plain `this` could give the caller the wrong vtable.
    if (IsEqualTvnGuid(iid, IID_IDrawContext)) return CopyOut(static_cast<IDrawContext*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IDrawContextD3d9)) return CopyOut(static_cast<IDrawContextD3d9*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IDrawContext_AlphaMaskSupport))
        return CopyOut(static_cast<IDrawContext_AlphaMaskSupport*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

// A false return may leave the loader or the Direct3D object already held. Nothing is undone here,
// because ReleaseAll in the destructor gives back whatever was taken.
bool CDrawCtx_D3d9::Init(os::ui::window_handle window, const CorvaneRect& view, bool vsync) {
    m_loader = CGlobalContext::Instance().AcquireD3d9Loader();
    if (m_loader == nullptr) return false;
    if (m_ex) {
        if (m_loader->Direct3DCreate9Ex == nullptr) return false;
        std::shared_ptr<d9::direct3d> d3d;
        const hresult r = D3d9Guarded([&] { return m_loader->Direct3DCreate9Ex(d9::kSdkVersion, &d3d); });
        if (d9::hr::failed(r) || d3d == nullptr) return false;
        m_d3d = std::move(d3d);
    } else {
        if (m_loader->Direct3DCreate9 == nullptr) return false;
        try {
            m_d3d = m_loader->Direct3DCreate9(d9::kSdkVersion);
        } catch (const os::gpu::injected_fault&) {
            m_d3d = nullptr;
        }
        if (m_d3d == nullptr) return false;
    }
    // These must be stored before the device is made: ViewMonitor reads the window and view, and
    // ChooseAdapter copies the window and vsync choice into the present parameters.
    m_window = window;
    m_view = view;
    m_vsync = vsync;
    return CreateDeviceOnMonitor();
}

// The view is relative to the window, so it is mapped to screen coordinates before the monitor
// lookup. Making a device falls back to the primary monitor so that it works while the view is off
// screen; the state checks pass false, because there a result of 0 means that nothing is visible.
os::gpu::monitor_handle CDrawCtx_D3d9::ViewMonitor(bool defaultToPrimary) const {
    const CorvaneEdges e = XywhToRect(m_view);
    os::ui::rect r{e.left, e.top, e.right - e.left, e.bottom - e.top};
    os::gpu::map_window_points(m_window, &r);
    const os::gpu::monitor_handle m = os::gpu::monitor_from_rect(r);
    return m == 0 && defaultToPrimary ? os::gpu::primary_monitor() : m;
}

bool CDrawCtx_D3d9::CreateDeviceOnMonitor() {
    return CreateDevice(ViewMonitor(true), static_cast<uint32_t>(m_view.width), static_cast<uint32_t>(m_view.height));
}

bool CDrawCtx_D3d9::ChooseAdapter(os::gpu::monitor_handle monitor, uint32_t* adapter, uint32_t* behaviour) {
    *adapter = 0;
    for (uint32_t i = 0; i < m_d3d->get_adapter_count(); ++i)
        if (m_d3d->get_adapter_monitor(i) == monitor) {
            *adapter = i;
            break;
        }
    D3d9AdapterInfo info;
    if (!GetD3d9AdapterInfo(*m_d3d, *adapter, &info)) return false;
    // The software renderer only when Direct3D 9 was asked for by name.
    const CConfig* config = CGlobalContext::Instance().GetConfig();
    const bool forced9 = config != nullptr && config->d3dApi == 1;
    if (info.vendorId == os::gpu::kBasicRenderVendor && info.deviceId == os::gpu::kBasicRenderDevice && !forced9)
        return false;
    d9::caps caps;
    // Failing to read the caps is treated like missing hardware transform and lighting: the device
    // is still made, with vertices processed in software.
    const bool hardware = !d9::hr::failed(m_d3d->get_device_caps(*adapter, &caps)) &&
                          (caps.dev_caps & d9::dev_caps::hw_transform_and_light);
    *behaviour = (hardware ? d9::create::hardware_vertexprocessing : d9::create::software_vertexprocessing) |
                 d9::create::no_window_changes | d9::create::multithreaded | d9::create::fpu_preserve;
    m_pp = {};
    // For a windowed device, unknown means the current desktop format, so no format has to be
    // chosen here.
    m_pp.back_buffer_format = d9::format::unknown;
    m_pp.swap_effect = 1;
    m_pp.window = m_window;
    m_pp.windowed = true;
    m_pp.flags = kPresentVideo;
    m_pp.presentation_interval = m_vsync ? 0 : kIntervalImmediate;
    return true;
}

bool CDrawCtx_D3d9::CreateDevice(os::gpu::monitor_handle monitor, uint32_t width, uint32_t height) {
    uint32_t adapter = 0, behaviour = 0;
    if (!ChooseAdapter(monitor, &adapter, &behaviour)) return false;
    m_pp.back_buffer_width = width;
    m_pp.back_buffer_height = height;
    std::shared_ptr<d9::device> device;
    const hresult r = D3d9Guarded([&] { return m_d3d->create_device(adapter, behaviour, &m_pp, &device); });
    if (d9::hr::failed(r) || device == nullptr) return false;
    // The device is kept before FinishDevice runs, since that works on m_device. If it then fails,
    // the half-prepared device stays until release; Init reports failure and RecreateDevice sets
    // m_broken, so no frame is drawn with it.
    m_device = std::move(device);
    return FinishDevice(adapter);
}

bool CDrawCtx_D3d9::FinishDevice(uint32_t adapter) {
    m_caps = m_device->get_device_caps();
    // All four texture formats must be usable with the back buffer's format. One missing format
    // rejects the adapter for this context instead of failing later, when a picture is made.
    for (d9::format f : {d9::format::a8r8g8b8, d9::format::x8r8g8b8, d9::format::l8, d9::format::a8l8})
        if (d9::hr::failed(
                m_d3d->check_device_format(adapter, m_pp.back_buffer_format, 0, d9::resource_type::texture, f)))
            return false;
    // The ps_2_0 set must be whole; a ps_3_0 shader that cannot be made is only not offered.
    if (m_caps.pixel_shader_version < d9::kPs20) return false;
    // Shaders are gathered in a local array and moved to the member only at the end, so a failure
    // halfway never leaves m_shaders partly filled.
    std::array<std::shared_ptr<d9::pixel_shader>, kD3d9ShaderSlots> made;
    try {
        for (uint32_t slot : kPs20Order)
            if (d9::hr::failed(m_device->create_pixel_shader(slot, &made[slot]))) return false;
        // A failed result here only empties the slot, which PictureVariant later checks. A thrown
        // fault is different: it ends the whole device setup, even in this optional set.
        if (m_caps.pixel_shader_version >= d9::kPs30)
            for (uint32_t slot : kPs30Order)
                if (d9::hr::failed(m_device->create_pixel_shader(slot, &made[slot]))) made[slot] = nullptr;
    } catch (const os::gpu::injected_fault&) {
        return false;
    }
    m_shaders = std::move(made);
    m_device->set_render_state(d9::rs::cull_mode, 1);
    m_device->set_render_state(d9::rs::lighting, 0);
    m_device->set_render_state(d9::rs::z_enable, 0);
    // The render section's switches: 1 "enable", 2 "disable", else not set.
    const CConfig* config = CGlobalContext::Instance().GetConfig();
    const uint32_t dcc = config ? config->dccUpsample : 0, mipmap = config ? config->mipmap : 0,
                   cubic = config ? config->customBlt : 0;
    m_dccAllowed = dcc != 2;
    // An explicit setting wins over the adapter list: 1 allows mipmaps even on a listed card, and
    // 2 forbids them on every card. Other values, or no config, leave it to the list.
    m_mipmapAllowed = mipmap == 1 ? true : mipmap == 2 ? false : IsMipmapAdapterAllowed(*m_d3d, m_caps.adapter_ordinal);
    m_customScalerAllowed = cubic != 2;
    m_lost = false;
    return true;
}

// Keeps m_d3d, the loader, the window and the view, which are what RecreateDevice needs to build a
// new device.
void CDrawCtx_D3d9::ReleaseDevice() {
    m_shaders = {};
    m_device.reset();
    m_pp = {};
    m_caps = {};
}

// Goes from the dependent to what it depends on: shaders and device, then the Direct3D object,
// then the loader. Clearing m_loader makes a second call harmless, as the loader is given back
// only once.
void CDrawCtx_D3d9::ReleaseAll() {
    ReleaseDevice();
    m_view = {};
    m_d3d.reset();
    if (m_loader != nullptr) CGlobalContext::Instance().ReleaseD3d9Loader(m_loader);
    m_loader = nullptr;
}

// Turns the wanted kind into a variant the device can deliver. The first switch applies the
// settings, the second the shaders that were really made. For MipmapCubic with both allowed, v is
// 4 and drops to 2 if the cubic shader is missing; with mipmaps forbidden it is 3 and drops to 0.
uint32_t CDrawCtx_D3d9::PictureVariant(uint32_t kind) const {
    uint32_t v = 0;
    switch (kind) {
        case DrawPictureKind_Dcc: v = m_dccAllowed ? 1 : 0; break;
        case DrawPictureKind_Mipmap: v = m_mipmapAllowed ? 2 : 0; break;
        case DrawPictureKind_Cubic: v = m_customScalerAllowed ? 3 : 0; break;
        case DrawPictureKind_MipmapCubic:
            v = m_mipmapAllowed && m_customScalerAllowed ? 4 : m_mipmapAllowed ? 2 : m_customScalerAllowed ? 3 : 0;
            break;
        default: break;
    }
    switch (v) {
        case 1:
            // All three shaders are needed together, so a single empty slot turns this variant
            // off.
            return m_shaders[D3d9Shader_DccGradients] && m_shaders[D3d9Shader_DccDiagonal] &&
                           m_shaders[D3d9Shader_DccAssembly]
                       ? 1
                       : 0;
        case 3: return m_shaders[D3d9Shader_Cubic] ? 3 : 0;
        case 4: return m_shaders[D3d9Shader_Cubic] ? 4 : 2;
        default: return v;
    }
}

// Needs a live m_device, as it is not checked here. Render and sampler states stay set after the
// draw, so each call must list every state it depends on and not rely on defaults.
bool CDrawCtx_D3d9::DrawQuad(const D3d9DrawCall& call) {
    d9::device& d = *m_device;
    d.set_pixel_shader(call.shader);
    for (uint32_t i = 0; i < call.renderStateCount; ++i)
        d.set_render_state(call.renderStates[i].state, call.renderStates[i].value);
    for (uint32_t t = 0; t < call.textureCount; ++t) {
        const D3d9TextureBinding& b = call.textures[t];
        d.set_texture(b.stage, b.texture);
        for (uint32_t i = 0; i < b.samplerStateCount; ++i)
            d.set_sampler_state(b.stage, b.samplerStates[i].state, b.samplerStates[i].value);
    }
    d.set_stream_source(0, call.vertexBuffer, call.offset, call.stride);
    d.set_fvf(call.fvf);
    try {
        d.draw_primitive(call.type, call.startVertex, call.primitiveCount);  // its result is not examined
    } catch (const os::gpu::injected_fault&) {
        return false;  // textures and shader stay bound
    }
    // A bound texture is referenced by the device, so unbinding lets it be freed and later used as
    // a render target without still being a source.
    for (uint32_t t = 0; t < call.textureCount; ++t)
        d.set_texture(call.textures[t].stage, nullptr);
    d.set_pixel_shader(nullptr);
    return true;
}

// ---- IDrawContext ----

int32_t CDrawCtx_D3d9::SetViewRect(const CorvaneRect& rect) {
    // The rectangle is stored even when the context is broken or the reset fails. A device that is
    // merely lost still returns 1, and m_lost records that it needs attention.
    m_view = rect;
    if (m_broken) return 0;
    const bool reset = ResetBackBuffer(static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height));
    if (!reset) m_broken = true;
    return reset ? 1 : 0;
}

int32_t CDrawCtx_D3d9::CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                         const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                                         IDrawPicture** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    if (uploadMode > kDrawUploadModeLast || kind > kDrawPictureKindLast) return CORVANE_E_INVALIDARG;
    // The aligned source rectangle must lie inside a picture the format can lay out.
    if (!IsPictureRectInside(format, size, sourceRect)) return CORVANE_E_INVALIDARG;
    // The kind is a wish, not a demand: a variant that is not available is silently replaced by a
    // simpler one, and the picture is still made.
    return CreateD3d9DrawPicture(this, PictureVariant(kind), format, colorRange, size, sourceRect, uploadMode, out);
}

int32_t CDrawCtx_D3d9::CreateAlphaMaskDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                  const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                  IDrawPicture** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    if (format != DrawPixelFormat_I420 || uploadMode > kDrawUploadModeLast) return CORVANE_E_INVALIDARG;
    if (!IsPictureRectInside(format, size, sourceRect)) return CORVANE_E_INVALIDARG;
    return CreateD3d9AlphaMaskDrawPicture(this, colorRange, size, sourceRect, uploadMode, out);
}

// A null colour is refused without harm to the context, but a failure of the device marks it
// broken.
int32_t CDrawCtx_D3d9::FillRect(const CorvaneRect& rect, const uint8_t* rgb) {
    if (m_broken || rgb == nullptr) return 0;
    std::shared_ptr<d9::surface> target;
    bool ok = !d9::hr::failed(m_device->get_render_target(0, &target));
    if (ok) {
        const CorvaneEdges e = XywhToRect(rect);
        const d9::rect r{e.left, e.top, e.right, e.bottom};
        // Packs opaque alpha above red, green and blue, so the bytes 0x12, 0x34, 0x56 become
        // 0xFF123456.
        const uint32_t colour = 0xFF000000u | uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];
        ok = !d9::hr::failed(D3d9Guarded([&] { return m_device->color_fill(target, &r, colour); }));
    }
    if (!ok) m_broken = true;
    return ok ? 1 : 0;
}

int32_t CDrawCtx_D3d9::SetClipRect(const CorvaneRect& rect) {
    if (m_broken) return 0;
    const d9::viewport v{static_cast<uint32_t>(rect.x), static_cast<uint32_t>(rect.y),
                         static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height), 0.0f, 1.0f};
    // The signs are tested before set_viewport is reached, because the casts above would turn -1
    // into 4294967295. A negative value is treated like a device failure and breaks the context.
    if (rect.x < 0 || rect.y < 0 || rect.width < 0 || rect.height < 0 || d9::hr::failed(m_device->set_viewport(v))) {
        m_broken = true;
        return 0;
    }
    return 1;
}

int32_t CDrawCtx_D3d9::BeginDraw() {
    if (m_broken) return 0;
    bool ok = !d9::hr::failed(D3d9Guarded([&] { return m_device->clear(d9::clear_flags::target, 0xFF000000); }));
    m_monitor.BeginDraw();
    ok = ok && !d9::hr::failed(m_device->begin_scene());
    if (!ok) m_broken = true;
    return ok ? 1 : 0;
}

// Returns 0 when the next frame can follow at once, 1 when the caller should first ask for the
// device state, and CORVANE_E_FAIL when the context is broken.
int32_t CDrawCtx_D3d9::EndDraw() {
    if (m_broken) return CORVANE_E_FAIL;
    const bool ended = !d9::hr::failed(m_device->end_scene());
    const bool presented = ended && PresentBackBuffer();
    m_monitor.EndDraw();
    if (!presented) {
        m_broken = true;
        return CORVANE_E_FAIL;
    }
    if (m_lost) return 1;
    // The window may have been dragged to a monitor of another adapter, or off screen, during the
    // frame. Setting m_lost makes the next state query look closer even after the view has come
    // back.
    const os::gpu::monitor_handle m = ViewMonitor(false);
    if (m != 0 && m == m_d3d->get_adapter_monitor(m_caps.adapter_ordinal)) return 0;
    m_lost = true;
    return 1;
}

// ---- IDrawContextD3d9 ----

int32_t CDrawCtx_D3d9::GetDeviceKind(uint32_t* kind) {
    if (kind != nullptr) *kind = m_ex ? 1 : 0;
    return 0;
}

uint32_t CDrawCtx_D3d9::GetDeviceState(uint32_t* state) {
    const uint32_t s = QueryDeviceState();
    if (state != nullptr) *state = s;
    return s;
}

int32_t CDrawCtx_D3d9::RecreateDevice() {
    if (m_broken) return 0;
    // The old device goes first, so two devices never compete for the same window. Objects made on
    // the old device do not carry over to the new one.
    ReleaseDevice();
    if (!CreateDeviceOnMonitor()) {
        m_broken = true;
        return 0;
    }
    return 1;
}

int32_t CDrawCtx_D3d9::ResetDevice() {
    if (m_broken) return 0;
    if (!ResetBackBuffer(static_cast<uint32_t>(m_view.width), static_cast<uint32_t>(m_view.height))) {
        m_broken = true;
        return 0;
    }
    return 1;
}

// Direct3D 9 refuses a reset while default-pool resources are alive, and both callers turn false
// into m_broken, so such resources must be released beforehand. A lost device counts as success
// with m_lost set, since the reset can be tried again later.
bool CDrawCtx_D3d9::ResetBackBuffer(uint32_t width, uint32_t height) {
    if (m_device == nullptr) return false;
    m_pp.back_buffer_format = d9::format::unknown;
    m_pp.back_buffer_width = width;
    m_pp.back_buffer_height = height;
    bool faulted = false;
    hresult r = d9::hr::fail;
    try {
        r = m_device->reset(&m_pp);
    } catch (const os::gpu::injected_fault&) {
        faulted = true;
    }
    if (faulted) return false;
    if (r == d9::hr::device_lost) {
        m_lost = true;
        return true;
    }
    if (d9::hr::failed(r)) return false;
    m_lost = false;
    return true;
}

bool CDrawCtx_D3d9::PresentBackBuffer() {
    hresult r = d9::hr::fail;
    try {
        r = m_device->present(nullptr, nullptr);
    } catch (const os::gpu::injected_fault&) {
        return false;
    }
    // These two errors are tolerated as a dropped frame and do not break the context. A lost
    // device also counts as presented, but sets m_lost so that EndDraw returns 1.
    if (!d9::hr::failed(r) || r == d9::hr::fail || r == d9::hr::driver_invalid_call) return true;
    if (r == d9::hr::device_lost) {
        m_lost = true;
        return true;
    }
    return false;
}

// Settles what can be known without asking the device; -1 means that the caller must ask it. Both
// callers test for s >= 0, so the DrawDeviceState values must not be negative. The monitor is
// compared before m_lost, because a device on the wrong adapter needs recreating even if it is
// healthy.
int32_t CDrawCtx_D3d9::CommonDeviceState() const {
    if (m_broken) return DrawDeviceState_Lost;
    const os::gpu::monitor_handle m = ViewMonitor(false);
    if (m == 0) return DrawDeviceState_SkipFrame;
    if (m != m_d3d->get_adapter_monitor(m_caps.adapter_ordinal)) return DrawDeviceState_Recreate;
    if (!m_lost) return DrawDeviceState_Ready;
    return -1;
}

uint32_t CDrawCtx_D3d9::QueryDeviceState() {
    if (const int32_t s = CommonDeviceState(); s >= 0) return static_cast<uint32_t>(s);
    const hresult r = m_device->test_cooperative_level();
    if (r == d9::hr::ok) {
        m_lost = false;
        return DrawDeviceState_Ready;
    }
    // While the device is lost it cannot be reset yet, so frames are skipped until the answer
    // becomes device_not_reset.
    if (r == d9::hr::device_lost) return DrawDeviceState_SkipFrame;
    if (r == d9::hr::device_not_reset) return DrawDeviceState_LostOrReset;
    m_broken = true;
    return DrawDeviceState_Lost;
}

// ---- 9Ex ----

bool CDrawCtx_D3d9Ex::CreateDevice(os::gpu::monitor_handle monitor, uint32_t width, uint32_t height) {
    uint32_t adapter = 0, behaviour = 0;
    if (!ChooseAdapter(monitor, &adapter, &behaviour)) return false;
    m_pp.back_buffer_width = width;
    m_pp.back_buffer_height = height;
    std::shared_ptr<d9::device> device;
    const hresult r = D3d9Guarded([&] { return m_d3d->create_device_ex(adapter, behaviour, &m_pp, &device); });
    if (d9::hr::failed(r) || device == nullptr) return false;
    // Read before the device is stored, so a failure here leaves m_device as it was.
    if (d9::hr::failed(m_d3d->get_adapter_luid(adapter, &m_luid))) return false;
    m_device = std::move(device);
    return FinishDevice(adapter);
}

bool CDrawCtx_D3d9Ex::ResetBackBuffer(uint32_t width, uint32_t height) {
    if (m_device == nullptr) return false;
    m_pp.back_buffer_format = d9::format::unknown;
    m_pp.back_buffer_width = width;
    m_pp.back_buffer_height = height;
    const hresult r = D3d9Guarded([&] { return m_device->reset_ex(&m_pp); });
    // Unlike in the plain class, a lost device gets no exception here: any failed reset returns
    // false and the callers break the context.
    if (d9::hr::failed(r)) return false;
    m_lost = false;
    return true;
}

bool CDrawCtx_D3d9Ex::PresentBackBuffer() {
    hresult r = d9::hr::fail;
    try {
        r = m_device->present_ex(nullptr, nullptr, 0);
    } catch (const os::gpu::injected_fault&) {
        return false;
    }
    // Mode changed and occluded are success codes in 9Ex, so they must be tested before the
    // general check below, which would take them for an ordinary presented frame.
    if (r == d9::hr::present_mode_changed || r == d9::hr::present_occluded || r == d9::hr::device_lost ||
        r == d9::hr::device_hung) {
        m_lost = true;
        return true;
    }
    return !d9::hr::failed(r) || r == d9::hr::fail || r == d9::hr::driver_invalid_call;
}

uint32_t CDrawCtx_D3d9Ex::QueryDeviceState() {
    if (const int32_t s = CommonDeviceState(); s >= 0) return static_cast<uint32_t>(s);
    const hresult r = m_device->check_device_state(m_window);
    // Neither case is waited out as in the plain class; the caller is told to make a new device.
    if (r == d9::hr::device_lost || r == d9::hr::device_hung) return DrawDeviceState_Recreate;
    if (d9::hr::failed(r)) {
        m_broken = true;
        return DrawDeviceState_Lost;
    }
    if (r == d9::hr::present_occluded) return DrawDeviceState_SkipFrame;
    if (r == d9::hr::present_mode_changed) return DrawDeviceState_LostOrReset;
    // Any other success code still reports ready but leaves m_lost set, so the next query asks the
    // device again.
    if (r == d9::hr::ok) m_lost = false;
    return DrawDeviceState_Ready;
}

// ---- factories ----

namespace {

template <class Context>
int32_t MakeContext(os::ui::window_handle window, const CorvaneRect& view, bool vsync, IDrawContext** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    auto* context = new (std::nothrow) Context();  // owned by its count; the caller ends with it
    if (context == nullptr) return CORVANE_E_OUTOFMEMORY;
    // This reference keeps the context alive through Init and QueryInterface. After success the
    // caller's own reference remains; after a failure the Release below is the last one, and the
    // destructor frees what Init had taken.
    context->AddRef();
    int32_t result = CORVANE_E_FAIL;
    if (context->Init(window, view, vsync)) {
        void* made = nullptr;
        result = context->QueryInterface(IID_IDrawContext, &made);
        *out = static_cast<IDrawContext*>(made);
    }
    context->Release();
    return result;
}

}  // namespace

int32_t CreateDrawCtx_D3d9(os::ui::window_handle window, const CorvaneRect& view, bool vsync, IDrawContext** out) {
    return MakeContext<CDrawCtx_D3d9>(window, view, vsync, out);
}

int32_t CreateDrawCtx_D3d9Ex(os::ui::window_handle window, const CorvaneRect& view, bool vsync, IDrawContext** out) {
    return MakeContext<CDrawCtx_D3d9Ex>(window, view, vsync, out);
}

}  // namespace Corvane
