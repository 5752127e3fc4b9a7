/*
 * Draws video frames, overlays and a cursor through a Direct3D 9 device that is made, reset and
 * replaced on the window's thread alone. A frame runs through CheckDevice, the overlay and cursor
 * textures, the upload of the dirty rectangles, the renderer and Present; a redraw leaves out the
 * cursor and the picture. Between these steps the state codes are 0 for ready, 1 for skip and 2
 * for failure, which the public calls turn into 1 for drawn or skipped and 0 for failed. The
 * texture and renderer helpers share the device, so they are attached after it is made and
 * detached before it is dropped. Init has to succeed first: without the Direct3D object
 * CheckDevice skips.
 */
#include "source/windows/window_render_object_d3d9.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "os/ui/screen.h"
#include "os/ui/window.h"
#include "source/cursor_image.h"
#include "source/global_context.h"
#include "source/image_kernels.h"

namespace Corvane {

namespace d9 = os::gpu::d3d9;
using os::gpu::hresult;

namespace {

constexpr uint32_t kPresentFlagVideo = 0x10;
// Present returns without waiting for the display's vertical refresh.
constexpr uint32_t kIntervalImmediate = 0x80000000;
constexpr uint32_t kCullNone = 1;
// The software adapter is told apart by its description, compared without regard to case in
// IsUsableAdapter.
constexpr char kBasicRenderDriver[] = "Microsoft Basic Render Driver";

bool EqualsIgnoringCase(const std::string& a, const char* b) {
    const size_t n = std::char_traits<char>::length(b);
    if (a.size() != n) return false;
    // The lengths are equal here, so one index serves both. The casts matter because tolower is
    // undefined for negative char values.
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

CRenderObject_Direct3D9::CRenderObject_Direct3D9(os::ui::window_handle window, IPixelConverter* converter,
                                                 uint32_t mipmap, uint32_t customBlit, uint32_t dcc)
    : CRenderObjectBaseImp(window, converter),
      m_mipmap(mipmap),
      m_customBlit(customBlit),
      m_dcc(dcc),
      m_hasCompositionQuery(os::ui::has_composition_query()) {}

CRenderObject_Direct3D9::~CRenderObject_Direct3D9() {
    Uninit();
}

// Makes no device: that waits for the first CheckDevice on the owner thread with a view on a
// monitor.
int32_t CRenderObject_Direct3D9::Init() {
    if (AcquireDirect3D() == 0) return 0;
    // A view without a window of ours belongs to the thread that sets it up.
    m_ownerThread = os::ui::window_thread(m_window);
    if (m_ownerThread == std::thread::id()) m_ownerThread = std::this_thread::get_id();
    return 1;
}

// Releases from the top down: cached images, then the device, then the Direct3D object, and the
// loader last. This also gives back a loader that AcquireDirect3D kept although it failed.
void CRenderObject_Direct3D9::Uninit() {
    ClearCursor();
    ReleaseOverlays(true);
    ReleaseAll();
    ReleaseDirect3D();
    m_ownerThread = {};
}

int32_t CRenderObject_Direct3D9::IsOwnerThread() const {
    // An empty id never matches, so before Init and after Uninit no thread may make or reset the
    // device.
    return m_ownerThread != std::thread::id() && std::this_thread::get_id() == m_ownerThread ? 1 : 0;
}

bool CRenderObject_Direct3D9::IsCompositionEnabled() const {
    return m_hasCompositionQuery && os::ui::is_composition_enabled();
}

// ---- frames --------------------------------------------------------------------------------

template <class Draw>
int32_t CRenderObject_Direct3D9::CheckDrawPresent(bool monitored, Draw&& draw) {
    // Runs at most two rounds. When Present finds the device lost on the owner thread, the second
    // round enters CheckDevice with m_deviceLost set, which tests and resets the device, and
    // `draw` then runs again. A loss in the second round counts as a skipped frame. `draw` must
    // therefore be repeatable.
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<d9::surface> backBuffer;
        const int32_t state = CheckDevice(&backBuffer);
        if (state == 1) return 1;
        if (state != 0 || !draw(backBuffer)) return 0;
        const int32_t presented = Present();
        if (presented == 0) {
            // Skipped and failed frames return without EndDraw. A loss seen on another thread does
            // reach this line, as Present answers 0 for it.
            if (monitored) m_monitor.EndDraw();
            return 1;
        }
        if (presented != 1) return 0;
        if (attempt > 0) return 1;
        if (monitored) m_monitor.BeginDraw();
    }
}

int32_t CRenderObject_Direct3D9::DrawFrame(const RenderFrameDesc& frame, const CorvaneRect* dirty, uint32_t count,
                                           const CorvaneSize* cursorSpace) {
    // The frame and its dirty rectangles are recorded before any early return, so the changes of a
    // skipped frame are still uploaded with a later one.
    m_savedFrame = frame;
    m_dirty.SetBounds({0, 0, frame.valid.width, frame.valid.height});
    m_dirty.AddRects(dirty, count);
    if (m_view.width == 0 || m_view.height == 0) return 1;
    if (!IsRenderFrameReadable(frame)) return 0;
    m_monitor.BeginDraw();
    return CheckDrawPresent(true, [&](const std::shared_ptr<d9::surface>& backBuffer) {
        if (!UpdateOverlays() || !UpdateCursor()) return false;
        const bool shaders = m_renderer.ShadersReady();
        // A cursor or a bicubic shader needs the picture in an intermediate texture first; without
        // either it is not asked for.
        const bool wantIntermediate =
            m_cursor != nullptr || m_renderer.Shader(D3d9ObjectShader_Bicubic) != nullptr;
        bool recreated = false;
        if (!m_textures.EnsureTextures(frame, shaders, wantIntermediate, &recreated)) return false;
        const CorvaneRect whole{0, 0, frame.valid.width, frame.valid.height};
        CorvaneEdges bounding{0, 0, whole.width, whole.height};
        uint32_t n = 1;
        // New textures hold no picture, so the dirty list is overruled: a 1920x1080 frame is then
        // uploaded as the single rectangle {0, 0, 1920, 1080}. Otherwise an empty list skips the
        // upload and the textures' earlier content is drawn.
        const CorvaneRect* rects = recreated ? &whole : m_dirty.GetRects(&n, &bounding);
        if (rects != nullptr && n != 0 &&
            !m_textures.UploadPicture(*this, frame, rects, n, bounding, shaders))
            return false;
        // Cleared only after the upload worked; a failed one leaves the rectangles for the next
        // frame.
        m_dirty.Clear();
        m_renderer.SetPictureEnhanced(frame.dccAllowed != 0);
        return m_renderer.Render(backBuffer, CD3d9PictureRenderer::Mode_Frame, frame.rotation, cursorSpace);
    });
}

// Draws background and overlays without touching the picture textures or the monitor's timing.
// Overlay textures are still brought up to date, because CheckDevice may just have made a new
// device.
int32_t CRenderObject_Direct3D9::Redraw() {
    if (m_view.width == 0 || m_view.height == 0) return 1;
    return CheckDrawPresent(false, [&](const std::shared_ptr<d9::surface>& backBuffer) {
        return UpdateOverlays() &&
               m_renderer.Render(backBuffer, CD3d9PictureRenderer::Mode_Background, 0, nullptr);
    });
}

// Keeps the device. The dirty list can go too, since textures made anew get the whole picture.
int32_t CRenderObject_Direct3D9::ReleaseResources() {
    m_textures.ReleaseTextures();
    m_dirty.Clear();
    return 1;
}

void CRenderObject_Direct3D9::SetScaleQuality(uint32_t mode) {
    m_renderer.SetScaleQuality(mode);
}

int32_t CRenderObject_Direct3D9::SetViewRect(const CorvaneRect& rect) {
    CRenderObjectBaseImp::SetViewRect(rect);
    if (rect.width == 0 || rect.height == 0) return 1;
    // With no back buffer asked for, this only lets the owner thread make or resize the device at
    // once. A skip, as on another thread, is no error: the next frame checks again.
    return CheckDevice(nullptr) == 2 ? 0 : 1;
}

void CRenderObject_Direct3D9::GetSurfaceSize(CorvaneSize* size) {
    if (size == nullptr) return;
    *size = m_device != nullptr ? CorvaneSize{int32_t(m_caps.max_texture_width), int32_t(m_caps.max_texture_height)}
                                : CorvaneSize{-1, -1};
}

void CRenderObject_Direct3D9::ReleaseOverlayResources(RenderOverlayEntry* entry) {
    // An empty `cached` is what makes UpdateOverlays build the texture again.
    if (entry != nullptr) entry->cached.reset();
}

void CRenderObject_Direct3D9::ReleaseCursorResources(RenderCursor* cursor) {
    if (cursor != nullptr) cursor->cached.reset();
}

// ---- the device ----------------------------------------------------------------------------

os::gpu::monitor_handle CRenderObject_Direct3D9::ViewMonitor() const {
    // The view is given in window coordinates and is mapped first, so the monitor is that of the
    // view and not of the whole window.
    os::ui::rect r{m_view.x, m_view.y, m_view.width, m_view.height};
    os::gpu::map_window_points(m_window, &r);
    return os::gpu::monitor_from_rect(r);
}

uint32_t CRenderObject_Direct3D9::AdapterOfMonitor(os::gpu::monitor_handle monitor) const {
    for (uint32_t i = 0; i < m_d3d->get_adapter_count(); ++i)
        if (m_d3d->get_adapter_monitor(i) == monitor) return i;
    // A monitor that no adapter claims is served by the default adapter.
    return 0;
}

bool CRenderObject_Direct3D9::IsUsableAdapter(uint32_t adapter) const {
    d9::adapter_identifier id;
    // An adapter whose identifier can't be read counts as usable; only a positive match is
    // refused.
    if (d9::hr::failed(m_d3d->get_adapter_identifier(adapter, 0, &id))) return true;
    return !EqualsIgnoringCase(id.description, kBasicRenderDriver);
}

d9::present_parameters CRenderObject_Direct3D9::MakePresentParameters(uint32_t width, uint32_t height,
                                                                      d9::format display) const {
    d9::present_parameters pp;
    pp.back_buffer_width = width;
    pp.back_buffer_height = height;
    pp.back_buffer_format = display;
    // With discard the back buffer's content is undefined after a present, so each pass has to
    // draw it in full.
    pp.swap_effect = 1;  // discard
    pp.window = m_window;
    pp.windowed = true;
    pp.flags = kPresentFlagVideo;
    pp.presentation_interval = kIntervalImmediate;
    return pp;
}

// Vertex processing falls back to software when the caps are unknown or lack hardware transform.
// The multithreaded flag is needed because frames may be drawn on threads other than the owner,
// and fpu_preserve keeps Direct3D from lowering the caller's floating-point precision.
uint32_t CRenderObject_Direct3D9::BehaviourFlags(const d9::caps* adapterCaps) const {
    const bool hardware = adapterCaps != nullptr && (adapterCaps->dev_caps & d9::dev_caps::hw_transform_and_light);
    return (hardware ? d9::create::hardware_vertexprocessing : d9::create::software_vertexprocessing) |
           d9::create::fpu_preserve | d9::create::multithreaded | d9::create::no_window_changes;
}

hresult CRenderObject_Direct3D9::CreateDevice(os::gpu::monitor_handle monitor, uint32_t width, uint32_t height) {
    const uint32_t adapter = AdapterOfMonitor(monitor);
    if (!IsUsableAdapter(adapter)) return d9::hr::fail;
    d9::display_mode mode;
    if (const hresult r = GetDisplayMode(adapter, &mode); d9::hr::failed(r)) return r;
    d9::caps adapterCaps;
    const bool haveCaps = !d9::hr::failed(m_d3d->get_device_caps(adapter, &adapterCaps));
    // Kept in a member because ResetDevice edits and reuses it, and CheckDevice compares its size
    // with the view's.
    m_pp = MakePresentParameters(width, height, mode.fmt);
    const hresult r = D3d9Guarded([&] { return MakeDevice(adapter, BehaviourFlags(haveCaps ? &adapterCaps : nullptr)); });
    if (d9::hr::failed(r)) {
        m_device.reset();
        return r;
    }
    // Set before FinishDevice, which clears it again through ReleaseDevice if the device turns out
    // unfit.
    m_deviceMonitor = monitor;
    return FinishDevice(adapter, mode.fmt);
}

hresult CRenderObject_Direct3D9::GetDisplayMode(uint32_t adapter, d9::display_mode* mode) {
    return m_d3d->get_adapter_display_mode(adapter, mode);
}

hresult CRenderObject_Direct3D9::MakeDevice(uint32_t adapter, uint32_t behaviour) {
    return m_d3d->create_device(adapter, behaviour, &m_pp, &m_device);
}

hresult CRenderObject_Direct3D9::ResetBackBuffer() {
    return m_device->reset(&m_pp);
}

hresult CRenderObject_Direct3D9::FinishDevice(uint32_t adapter, d9::format display) {
    m_caps = m_device->get_device_caps();
    constexpr uint32_t kLinear = d9::filter_caps::min_linear | d9::filter_caps::mag_linear;
    // Both linear filters are required: a device with linear minification alone fails here, before
    // any format is checked.
    hresult r = (m_caps.texture_filter_caps & kLinear) == kLinear ? CheckTextureFormats(adapter, display) : d9::hr::fail;
    if (!d9::hr::failed(r)) {
        // The renderer needs the device and its options before it can make shaders.
        m_renderer.Attach(m_device);
        m_renderer.SetOptions(m_customBlit != 0, m_dcc != 0);
        m_renderer.CreateShaders(*m_d3d, adapter, display);
        m_textures.Attach(m_d3d, m_device, m_caps, m_pp.back_buffer_format, m_mipmap == 1, m_dcc != 0);
        m_device->set_render_state(d9::rs::cull_mode, kCullNone);
        m_device->set_render_state(d9::rs::lighting, 0);
        r = m_device->set_render_state(d9::rs::z_enable, 0);
    }
    // A device that cannot serve is not kept: the next frame tries anew.
    if (d9::hr::failed(r)) ReleaseDevice();
    return r;
}

hresult CRenderObject_Direct3D9::CheckTextureFormats(uint32_t adapter, d9::format display) {
    struct Check {
        uint32_t usage;
        d9::format format;
    };
    const Check checks[] = {{0, d9::format::a8r8g8b8},
                            {0, d9::format::x8r8g8b8},
                            {d9::usage::render_target, d9::format::x8r8g8b8},
                            {d9::usage::render_target | d9::usage::autogen_mipmap, d9::format::x8r8g8b8}};
    // The last row, a render target with generated mipmaps, matters only when m_mipmap is 1.
    const size_t count = m_mipmap == 1 ? 4 : 3;
    for (size_t i = 0; i < count; ++i) {
        const hresult r =
            m_d3d->check_device_format(adapter, display, checks[i].usage, d9::resource_type::texture, checks[i].format);
        // Any non-zero answer ends the loop and is passed on. The callers test it with failed(),
        // so a success code other than ok does not refuse the device.
        if (r != 0) return r;
    }
    return d9::hr::ok;
}

// CheckDevice releases the picture textures before calling this. The display format is read again
// because the desktop's mode may have changed since the device was made.
hresult CRenderObject_Direct3D9::ResetDevice(uint32_t width, uint32_t height) {
    d9::display_mode mode;
    const uint32_t adapter = AdapterOfMonitor(m_deviceMonitor);
    if (const hresult r = GetDisplayMode(adapter, &mode); d9::hr::failed(r)) return r;
    const d9::format before = m_pp.back_buffer_format;
    m_pp.back_buffer_format = mode.fmt;
    m_pp.back_buffer_width = width;
    m_pp.back_buffer_height = height;
    const hresult r = D3d9Guarded([&] { return ResetBackBuffer(); });
    // With the format unchanged the earlier checks still hold. A new format means attaching the
    // textures with it and checking support again.
    if (d9::hr::failed(r) || mode.fmt == before) return r;
    m_textures.Attach(m_d3d, m_device, m_caps, m_pp.back_buffer_format, m_mipmap == 1, m_dcc != 0);
    return CheckTextureFormats(adapter, mode.fmt);
}

// The zeroed fields matter: monitor 0 stands for no device.
void CRenderObject_Direct3D9::ReleaseDevice() {
    m_renderer.Detach();
    m_textures.Detach();
    m_deviceMonitor = 0;
    m_device.reset();
    m_pp = {};
    m_caps = {};
}

void CRenderObject_Direct3D9::ReleaseAll() {
    // Cached cursor and overlay textures belong to the device about to go and can't be used with
    // its successor.
    if (m_cursor != nullptr) ReleaseCursorResources(m_cursor.get());
    ReleaseOverlays(false);
    m_textures.ReleaseTextures();
    // A new device must not inherit the loss of the old one.
    m_deviceLost = false;
    ReleaseDevice();
}

int32_t CRenderObject_Direct3D9::AcquireDirect3D() {
    m_loader = CGlobalContext::Instance().AcquireD3d9Loader();
    if (m_loader == nullptr || m_loader->Direct3DCreate9 == nullptr) return 0;
    try {
        m_d3d = m_loader->Direct3DCreate9(d9::kSdkVersion);
    } catch (const os::gpu::injected_fault&) {
        // A fault thrown during creation becomes an ordinary failure of Init.
        return 0;
    }
    return m_d3d != nullptr ? 1 : 0;
}

void CRenderObject_Direct3D9::ReleaseDirect3D() {
    m_d3d.reset();
    if (m_loader != nullptr) CGlobalContext::Instance().ReleaseD3d9Loader(m_loader);
    m_loader = nullptr;
}

// Moves device work to the owner: the posted task invalidates a visible window, whose repaint can
// then make or reset the device on the right thread. A hidden window is left alone.
void CRenderObject_Direct3D9::RequestRepaint() {
    os::ui::post_window_task(m_window, [](os::ui::window& w) {
        if (w.is_visible()) w.invalidate();
    });
}

// Brings the device in line with the view in a fixed order: monitor, existence, loss, size, back
// buffer. Threads other than the owner never change the device; they skip wherever a change is
// needed. A null `backBuffer` means a check without drawing, for which no repaint is requested.
int32_t CRenderObject_Direct3D9::CheckDevice(std::shared_ptr<d9::surface>* backBuffer) {
    const os::gpu::monitor_handle monitor = ViewMonitor();
    if (monitor == 0 || m_d3d == nullptr) return 1;
    const bool owner = IsOwnerThread() != 0;
    if (m_device != nullptr && m_deviceMonitor != monitor) {
        if (!owner) {
            if (backBuffer != nullptr) RequestRepaint();
            return 1;
        }
        // A device is bound to its adapter, so a view moved to another monitor gets a new one
        // below.
        ReleaseAll();
    }
    if (m_device == nullptr) {
        if (!owner) return 1;
        const hresult r = CreateDevice(monitor, uint32_t(m_view.width), uint32_t(m_view.height));
        // A loss during creation is temporary and only skips the frame; other failures are
        // reported.
        if (r == d9::hr::device_lost) return 1;
        if (d9::hr::failed(r)) return 2;
        m_deviceLost = false;
    }
    // A back buffer of 1280x720 under a view of 1920x1080 asks for a reset. Just after creation
    // the sizes match and this is false.
    bool reset = m_pp.back_buffer_width != uint32_t(m_view.width) || m_pp.back_buffer_height != uint32_t(m_view.height);
    if (m_deviceLost) {
        if (!owner) {
            if (backBuffer != nullptr && IsCompositionEnabled()) RequestRepaint();
            return 1;
        }
        // A device still lost can't be reset yet, so the frame is skipped; device_not_reset means
        // it can be now. On ok drawing goes on, and without a reset m_deviceLost stays set until a
        // Present succeeds.
        const hresult r = m_device->test_cooperative_level();
        if (r == d9::hr::device_lost) return 1;
        if (r == d9::hr::device_not_reset)
            reset = true;
        else if (d9::hr::failed(r))
            return 2;
    }
    if (reset) {
        if (!owner) return 1;
        // Direct3D 9 refuses a reset while default-pool textures exist. Overlay and cursor
        // textures are in the managed pool and survive it.
        m_textures.ReleaseTextures();
        const hresult r = ResetDevice(uint32_t(m_view.width), uint32_t(m_view.height));
        if (r == d9::hr::device_lost) {
            m_deviceLost = true;
            return 1;
        }
        if (d9::hr::failed(r)) return 2;
        m_deviceLost = false;
    }
    if (backBuffer == nullptr) return 0;
    const hresult r = m_device->get_back_buffer(backBuffer);
    if (r == d9::hr::ok) return 0;
    if (r == d9::hr::device_lost) {
        m_deviceLost = true;
        return 1;
    }
    return 2;
}

int32_t CRenderObject_Direct3D9::Present() {
    const d9::rect source{m_view.x, m_view.y, m_view.x + m_view.width, m_view.y + m_view.height};
    const hresult r = D3d9Guarded([&] { return m_device->present(&source, nullptr); });
    if (r == d9::hr::ok) {
        m_deviceLost = false;
        return 0;
    }
    if (r == d9::hr::device_lost) {
        m_deviceLost = true;
        // Only the owner can reset, so only it is told to try again. Other threads get 0, and the
        // flag set above leaves the recovery to a later check.
        return IsOwnerThread() ? 1 : 0;
    }
    return 2;
}

// ---- overlay and cursor textures -----------------------------------------------------------

bool CRenderObject_Direct3D9::UpdateOverlays() {
    for (auto& [key, entry] : m_overlays) {
        // Only entries without a texture cost anything here, such as new ones or those emptied by
        // ReleaseAll.
        if (entry.cached != nullptr) continue;
        auto record = std::make_unique<D3d9ImageRecord>();
        if (entry.desc.image == nullptr || !CreateBitmapTexture(entry.desc.image, record.get())) return false;
        // Stored only when complete, so a failed image is tried again next time. One failure fails
        // the whole pass.
        entry.cached = std::move(record);
    }
    return true;
}

bool CRenderObject_Direct3D9::UpdateCursor() {
    // No cursor counts as success, as does one whose texture is already made.
    if (m_cursor == nullptr || m_cursor->cached != nullptr) return true;
    auto record = std::make_unique<D3d9ImageRecord>();
    if (!CreateCursorTexture(m_cursor->desc, record.get())) return false;
    m_cursor->cached = std::move(record);
    return true;
}

bool CRenderObject_Direct3D9::CreateBitmapTexture(os::gdi::bitmap* image, D3d9ImageRecord* record) {
    const int32_t w = image->width(), h = image->rows();
    if (w <= 0 || h <= 0) return false;
    // Only a 32-bit DIB section is taken to carry alpha. Other bitmaps get a format without it and
    // are drawn opaque.
    const bool alpha = image->type() == os::gdi::bitmap::kind::dib_section && image->bits_per_pixel() == 32;
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    image->read_top_down_32(pixels.data());
    if (!CreateImageTexture(w, h, CopyPixelRows32, pixels.data(), w * 4, alpha, &record->texture, &record->desc))
        return false;
    record->width = w;
    record->height = h;
    return true;
}

bool CRenderObject_Direct3D9::CreateCursorTexture(const RenderCursorDesc& cursor, D3d9ImageRecord* record) {
    const int32_t w = cursor.width, h = cursor.height;
    // The side limit is checked before the pixel buffer is sized from these values.
    if (w <= 0 || h <= 0 || w > os::gdi::bitmap::kMaxSide || h > os::gdi::bitmap::kMaxSide ||
        cursor.xorBits == nullptr)
        return false;
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    if (cursor.bitsPerPixel() == 32) {
        // A stride of 0 means packed rows: 128 bytes for a cursor 32 pixels wide.
        const int32_t stride = cursor.stride != 0 ? int32_t(cursor.stride) : w * 4;
        PremultiplyAlpha32(cursor.xorBits, stride, pixels.data(), w * 4, uint32_t(w), uint32_t(h));
    } else if (cursor.bitsPerPixel() == 1 && cursor.andBits != nullptr) {
        // Mask rows are padded to 16 bits: a width of 20 gives (20 + 15) / 16 = 2 words, so 4
        // bytes. A given stride applies to the XOR rows alone; the AND mask always uses the padded
        // one.
        const size_t maskStride = size_t((w + 15) / 16) * 2;
        const size_t colorStride = cursor.stride != 0 ? cursor.stride : maskStride;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const bool c = TestMaskBit(cursor.xorBits + y * colorStride, uint32_t(x));
                // Colour bit alone gives opaque white, mask bit alone gives fully transparent, and
                // neither gives opaque black.
                const bool m = TestMaskBit(cursor.andBits + y * maskStride, uint32_t(x));
                // Inverting pixels (both bits) cannot be drawn as such: opaque black.
                const uint32_t v = c && !m ? 0xFFFFFFFFu : !c && m ? 0u : 0xFF000000u;
                std::memcpy(&pixels[(size_t(y) * w + x) * 4], &v, 4);
            }
    } else {
        return false;
    }
    if (!CreateImageTexture(w, h, CopyPixelRows32, pixels.data(), w * 4, true, &record->texture, &record->desc))
        return false;
    record->width = w;
    record->height = h;
    return true;
}

bool CRenderObject_Direct3D9::CreateImageTexture(int32_t width, int32_t height, RowCopy copy, const uint8_t* pixels,
                                                 int32_t stride, bool alpha, std::shared_ptr<d9::texture>* out,
                                                 d9::surface_desc* desc) {
    if (m_device == nullptr) return false;
    // The texture's size is worked out from the device's caps and may differ from the image's,
    // which is why a record keeps the image's width and height beside the texture's description.
    const CorvaneSize t = D3d9RenderTextureSize(m_caps, uint32_t(width), uint32_t(height), false);
    std::shared_ptr<d9::texture> texture;
    if (D3d9Guarded([&] {
            // The managed pool keeps a system-memory copy, so these textures need no rebuilding
            // after a device reset.
            return m_device->create_texture(uint32_t(t.width), uint32_t(t.height), 1, 0,
                                            alpha ? d9::format::a8r8g8b8 : d9::format::x8r8g8b8, d9::pool::managed,
                                            &texture);
        }) != d9::hr::ok)
        return false;
    d9::locked_rect locked;
    if (D3d9Guarded([&] { return texture->lock_rect(0, &locked, nullptr, 0); }) != d9::hr::ok) return false;
    bool fault = false;
    copy(pixels, stride, locked.bits, locked.pitch, width, height, &fault);
    // The copy reports trouble through `fault`, which is looked at only after unlocking, so a
    // failed copy doesn't leave the texture locked. `out` is written only on success.
    if (D3d9Guarded([&] { return texture->unlock_rect(0); }) != d9::hr::ok || fault) return false;
    *desc = {};
    texture->get_level_desc(0, desc);
    *out = std::move(texture);
    return true;
}

}  // namespace Corvane
