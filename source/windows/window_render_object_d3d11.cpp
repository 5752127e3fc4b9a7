/*
 * Draws pictures into a window through Direct3D 11: a frame's planes go into textures, a pixel
 * shader turns them into colour on a placed quad, and overlays are blended on top before the swap
 * chain presents. Init comes first, because device creation uses the loaders it acquires. After
 * that CheckDevice creates, resizes or probes the device before a draw, and DrawFrame refreshes
 * the cached overlay and cursor objects, textures and placement, uploads if something changed,
 * then renders and presents. Redraw repeats the background and overlays alone. The texture size,
 * format, colour range and last placement are kept between calls, so an unchanged picture costs no
 * new upload.
 */
#include "source/windows/window_render_object_d3d11.h"

#include <strings.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "os/gpu/topology.h"
#include "os/ui/window.h"
#include "source/corvane_trace.h"
#include "source/gpu_loaders.h"
#include "source/image_kernels.h"
#include "source/windows/render_helpers.h"

namespace Corvane {

namespace g = os::gpu;
using g::hresult;
namespace hr = os::gpu::hr;

namespace {

constexpr const char* kSourcePath = "source/windows/rodirect3d11";

// The pixel shaders, in this order.
enum ShaderSlot : uint32_t {
    // The four limited-range slots repeat the order of the four full-range ones, because
    // DrawPicture reaches them by adding kLimitedOffset. A new format has to be added at the same
    // position in both groups, and in kPrograms.
    Ps_PlanarFull,
    Ps_Yuy2Full,
    Ps_UyvyFull,
    Ps_Nv12Full,
    Ps_PlanarLimited,
    Ps_Yuy2Limited,
    Ps_UyvyLimited,
    Ps_Nv12Limited,
    // CreateShaders makes the slots up to this one for each device. The ones after it are made
    // only when doubling or bicubic scaling was asked for, so their entries in m_ps can be null.
    Ps_Texture,
    Ps_DccGradients,
    Ps_DccCentres,
    Ps_DccDoubled,
    Ps_Bicubic,
};
// Indexed by ShaderSlot, so the order here has to match the enum exactly; a swapped pair would
// compile and draw wrong colours.
constexpr g::program kPrograms[] = {
    g::program::ps_yuv_full,
    g::program::ps_pairs_yuy2_full,
    g::program::ps_pairs_uyvy_full,
    g::program::ps_nv12_full,
    g::program::ps_yuv_limited,
    g::program::ps_pairs_yuy2_limited,
    g::program::ps_pairs_uyvy_limited,
    g::program::ps_nv12_limited,
    g::program::ps_bgra_tinted,
    g::program::ps_dcc_gradients,
    g::program::ps_dcc_centres,
    g::program::ps_dcc_doubled,
    g::program::ps_cubic,
};
// Works out as 4: Ps_UyvyFull is 2 and 2 + 4 = 6 is Ps_UyvyLimited.
constexpr uint32_t kLimitedOffset = Ps_PlanarLimited - Ps_PlanarFull;

// The largest texture area the luma is doubled for (720 × 720).
constexpr uint64_t kDccMaxArea = 518400;

// Pairs of u and v for top-left, top-right, bottom-left and bottom-right, the same corner order as
// kCorners in QuadVertices.
constexpr std::array<float, 8> kUnitTexcoords = {0, 0, 1, 0, 0, 1, 1, 1};

// Position, colour and texture coordinates, ten floats in all. The size is also the stride
// DrawQuad passes for the vertex buffer.
struct Vertex {
    float x, y, z, w;
    float r, g, b, a;
    float u, v;
};
static_assert(sizeof(Vertex) == 40);

// A device call that raises counts as failed: `raised` is set and the call traced with the
// wrapper's name and line.
template <class Call>
hresult Guarded(const char* name, int line, bool* raised, Call&& call) {
    *raised = false;
    // Starts as a failure, so a call that raises also returns a failed result to callers that test
    // the result alone.
    hresult result = hr::fail;
    try {
        result = call();
    } catch (const g::injected_fault&) {
        *raised = true;
    }
    if (*raised) TraceLog(1, 4, "%s() occur an exception! f[%s] l[%d]", name, kSourcePath, line);
    return result;
}

// A removed device is reported through either the Direct3D or the DXGI code, so both are compared.
bool IsRemoval(hresult r) {
    return r == hr::d3d_device_removed || r == hr::dxgi_device_removed;
}

// The software rasteriser is refused: its frames would be slower than the GDI object's.
bool IsUsableAdapter(const g::adapter& a) {
    // The name is compared without regard to case; strcasecmp gives 0 for a match, which makes the
    // adapter unusable.
    return strcasecmp(a.desc().description.c_str(), "Microsoft Basic Render Driver") != 0;
}

// The adapter with an output on `monitor`, or null.
std::shared_ptr<g::adapter> FindAdapterForMonitor(const g::factory& f, g::monitor_handle monitor) {
    // The first adapter that matches wins. With null CreateDevice falls back to the default
    // hardware device and checks its adapter afterwards.
    std::shared_ptr<g::adapter> a;
    for (uint32_t i = 0; f.enum_adapters(i, &a) != hr::dxgi_not_found; ++i) {
        if (a == nullptr) continue;
        std::shared_ptr<g::output> o;
        for (uint32_t k = 0; a->enum_outputs(k, &o) != hr::dxgi_not_found; ++k)
            if (o != nullptr && o->desc().monitor == monitor) return a;
    }
    return nullptr;
}

// Fills a quad covering the whole clip space; the rectangle constants given to the vertex shader
// carry the placement. The alpha goes into all four colour channels, 128 giving about 0.502,
// because premultiplied colour has to fade together with its alpha.
void QuadVertices(uint8_t alpha, const std::array<float, 8>& tc, Vertex out[4]) {
    static constexpr float kCorners[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
    const float a = float(alpha) / 255.0f;
    for (int i = 0; i < 4; ++i)
        out[i] = {kCorners[i][0],    kCorners[i][1],       0.5f, 1.0f, a, a, a, a,
                  tc[size_t(i) * 2], tc[size_t(i) * 2 + 1]};
}

// Four floats make 16 bytes, the unit Direct3D 11 constant buffers are sized in. Negative extents
// keep their sign, so a mirrored rectangle reaches the shader as such.
std::array<float, 4> RectConstants(const CorvaneRect& r) {
    return {float(r.x), float(r.y), float(r.width), float(r.height)};
}

// The source rectangle's corners as the destination's top-left, top-right, bottom-left and
// bottom-right see them: the unit square turned back by the inverse of the picture's
// rotation and mirrors, then scaled onto the rectangle inside the texture.
std::array<float, 8> PictureTexcoords(const CorvaneRect& s, uint32_t width, uint32_t height,
                                      uint32_t rotation, bool horizontal, bool vertical) {
    // Points are row vectors as in GDI: x' = x·m11 + y·m21 + dx. For example, with an identity
    // transform, a source of 640 × 360 at the origin and a texture of 640 × 368, the corner (1, 1)
    // becomes (1, 360 / 368), about (1, 0.978), which keeps the unused rows below the picture out
    // of sight.
    os::gdi::xform m;
    MakeRotateMirrorXformInverse(rotation, horizontal, vertical, &m);
    std::array<float, 8> out{};
    for (size_t i = 0; i < 4; ++i) {
        const float x = kUnitTexcoords[i * 2], y = kUnitTexcoords[i * 2 + 1];
        const float u = x * m.m11 + y * m.m21 + m.dx, v = x * m.m12 + y * m.m22 + m.dy;
        out[i * 2] = (float(s.x) + u * float(s.width)) / float(width);
        out[i * 2 + 1] = (float(s.y) + v * float(s.height)) / float(height);
    }
    return out;
}

// An aligned size may reach one pixel past the frame's last column or row.
void ClipToFrame(const RenderFrameDesc& frame, const CorvaneRect& source, CorvaneSize* size) {
    // With a frame 101 pixels wide and a source starting at x = 2, a width of 100 is cut to 99, so
    // the row copy stays inside the frame's row.
    size->width = std::min(size->width, frame.width - source.x);
    size->height = std::min(size->height, frame.height - source.y);
}

// What an overlay or the cursor keeps on the device.
struct D3d11QuadObjects : RenderDeviceObjects {
    // Size of the texture in pixels, which is the image's own size and not the size it is drawn
    // at.
    int32_t width = 0;
    int32_t height = 0;
    std::shared_ptr<g::texture2d> texture;
    std::shared_ptr<g::shader_resource_view> view;
    std::shared_ptr<g::buffer> vertices;
    std::shared_ptr<g::buffer> rect;
    // The rectangle the constant buffer holds now. Comparing against it saves a buffer write when
    // nothing moved.
    CorvaneRect lastRect;
    // The alpha stored in the vertices now. The cursor is built with 255 and keeps it.
    uint8_t lastAlpha = 255;
};

// The cursor as premultiplied BGRA: 32-bit colour scaled by its alpha; 1-bit AND and XOR
// masks as black, white or transparent (an inverting pixel is drawn black). Empty for
// other depths or bits that do not cover the rows their stride says.
std::vector<uint8_t> CursorPixels(const RenderCursorDesc& d) {
    const int32_t w = d.width, h = d.height;
    const uint32_t bpp = d.bitsPerPixel();
    // The size test comes before the buffer is sized, since a negative side would turn into a huge
    // size_t.
    if (w <= 0 || h <= 0 || d.xorBits == nullptr) return {};
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    if (bpp == 32) {
        // A stride longer than the row is fine, as rows are stepped by stride; a shorter one would
        // make rows overlap and read past the bits.
        if (d.stride < uint32_t(w) * 4) return {};
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* row = d.xorBits + size_t(y) * d.stride;
            uint8_t* o = &out[size_t(y) * size_t(w) * 4];
            for (int32_t x = 0; x < w; ++x, row += 4, o += 4) {
                const uint32_t a = row[3];
                // Dividing by 256 instead of 255 keeps this a shift and loses at most a little
                // brightness: 200 at alpha 128 gives 100, and 255 at alpha 255 gives 254. The
                // results never exceed the alpha, as premultiplied blending expects.
                o[0] = uint8_t(row[0] * a >> 8), o[1] = uint8_t(row[1] * a >> 8),
                o[2] = uint8_t(row[2] * a >> 8);
                o[3] = uint8_t(a);
            }
        }
        return out;
    }
    // One bit a pixel rounded up to whole bytes: a width of 33 needs a stride of at least 5.
    if (bpp != 1 || d.andBits == nullptr || d.stride < (uint32_t(w) + 7) / 8) return {};
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // Both masks are read with the same stride, the leftmost pixel in the highest bit.
            // Pixel 10 lies in byte 1 of its row under the bit 0x80 >> 2 = 0x20.
            const size_t at = size_t(y) * d.stride + size_t(x) / 8;
            const uint8_t bit = uint8_t(0x80 >> (x % 8));
            const bool andSet = (d.andBits[at] & bit) != 0, xorSet = (d.xorBits[at] & bit) != 0;
            uint8_t* o = &out[(size_t(y) * size_t(w) + size_t(x)) * 4];
            // White needs a clear AND bit with a set XOR bit; the remaining combinations keep
            // black as colour and differ only in the alpha set below.
            const uint8_t c = !andSet && xorSet ? 255 : 0;
            o[0] = o[1] = o[2] = c;
            o[3] = andSet && !xorSet ? 0 : 255;
        }
    return out;
}

}  // namespace

// Stores the settings and touches no device. The device is made later by CheckDevice, on the
// window's thread and for the monitor the view is on.
CRenderObject_Direct3D11::CRenderObject_Direct3D11(os::ui::window_handle window, IPixelConverter* converter,
                                                   uint32_t mip, uint32_t bicubic, uint32_t dcc)
    : CRenderObjectBaseImp(window, converter), m_mip(mip), m_bicubic(bicubic), m_dcc(dcc) {}

// The release hooks are pure virtual in the base class, so overlay and cursor records are dropped
// here, while this class's overrides can still be reached. The loaders go last because the device
// objects come from the libraries they hold.
CRenderObject_Direct3D11::~CRenderObject_Direct3D11() {
    ClearCursor();
    ReleaseOverlays(true);
    ReleaseAll();
    CGlobalContext& global = CGlobalContext::Instance();
    if (m_dxgiLoader != nullptr) global.ReleaseDxgiLoader(m_dxgiLoader);
    if (m_d3d11Loader != nullptr) global.ReleaseD3d11Loader(m_d3d11Loader);
    m_windowThread = {};
}

// Can be called again after a failure: a loader already acquired is kept and only the missing one
// is asked for. The destructor gives back whichever was acquired.
bool CRenderObject_Direct3D11::Init() {
    CGlobalContext& global = CGlobalContext::Instance();
    if (m_dxgiLoader == nullptr) m_dxgiLoader = global.AcquireDxgiLoader();
    if (m_dxgiLoader == nullptr) return false;
    if (m_d3d11Loader == nullptr) m_d3d11Loader = global.AcquireD3d11Loader();
    if (m_d3d11Loader == nullptr) return false;
    // A view without a window belongs to the thread that made the object.
    m_windowThread = m_window != 0 ? os::ui::window_thread(m_window) : std::this_thread::get_id();
    return true;
}

// ---- frames --------------------------------------------------------------------------------

int32_t CRenderObject_Direct3D11::DrawFrame(const RenderFrameDesc& frame, const CorvaneRect* dirty,
                                            uint32_t count, const CorvaneSize* cursorSpace) {
    m_report = {};
    // Kept because Render and DccApplies read the rotation and the doubling flag later. The copied
    // data pointer is valid only for this call.
    m_frame = frame;
    // The bounds start at 0, 0 and have the valid rectangle's size, so dirty rectangles count from
    // its corner and not from the picture's. They are set before the rectangles are added, which
    // are clipped against them.
    m_dirty.SetBounds({0, 0, frame.valid.width, frame.valid.height});
    m_dirty.AddRects(dirty, count);
    // An empty view counts as drawn. The changes were already added above, so they wait in the
    // dirty region until a view has an area.
    if (m_view.width == 0 || m_view.height == 0) return 1;
    try {
        m_shaderMonitor.BeginDraw();
        const int32_t state = CheckDevice();
        // State 1 means nothing can be shown at present and counts as success; state 2 is a
        // failure. Both return before the dirty region is cleared, so the changed area is not
        // lost.
        if (state != 0) return state == 1 ? 1 : 0;
        if (!UpdateOverlays(m_view) || !UpdateCursor(cursorSpace)) return 0;
        bool recreated = false;
        if (!EnsureTextures(frame, &recreated) || !UpdatePlacement(m_view, frame.rotation)) return 0;
        uint32_t rects = 0;
        // New textures hold nothing yet, so the picture is uploaded whatever the dirty region
        // says, and the region need not be asked.
        if (!recreated) m_dirty.GetRects(&rects, nullptr);
        if (recreated || rects > 0) {
            if (!UploadPicture(frame)) return 0;
            m_report.uploaded = true;
        }
        // Reached only after a needed upload succeeded. The returns above leave the area pending,
        // and the next frame adds to it.
        m_dirty.Clear();
        // The swap chain uses the discard effect, which leaves the back buffer's content undefined
        // after a present, so background, picture and overlays are all drawn again for each frame.
        ClearBackground();
        Render(0);
        if (!Present()) return 0;
        m_shaderMonitor.EndDraw();
        return 1;
    } catch (const g::injected_fault&) {
        return 0;  // a device call outside the guarded ones raised
    }
}

// Leaves the dirty region and the picture textures alone, so a later DrawFrame still uploads what
// was pending. Mode 1 makes Render skip the picture.
int32_t CRenderObject_Direct3D11::Redraw() {
    m_report = {};
    if (m_view.width == 0 || m_view.height == 0) return 1;
    try {
        const int32_t state = CheckDevice();
        if (state != 0) return state == 1 ? 1 : 0;
        if (!UpdateOverlays(m_view)) return 0;
        ClearBackground();
        Render(1);
        return Present() ? 1 : 0;
    } catch (const g::injected_fault&) {
        return 0;
    }
}

// The device and swap chain stay. Dropping the dirty area loses nothing, because the next
// DrawFrame finds no textures, makes new ones and uploads the whole picture.
int32_t CRenderObject_Direct3D11::ReleaseResources() {
    ReleaseTextures();
    return m_dirty.Clear() ? 1 : 0;
}

// The view is stored before the check because CheckDevice reads the monitor and the back buffer
// size from it. The device is thus created or resized here already; a view that cannot be shown
// now (state 1) is a success.
int32_t CRenderObject_Direct3D11::SetViewRect(const CorvaneRect& rect) {
    m_view = rect;
    if (rect.width == 0 || rect.height == 0) return 1;
    try {
        return CheckDevice() == 2 ? 0 : 1;
    } catch (const g::injected_fault&) {
        return 0;
    }
}

void CRenderObject_Direct3D11::ReleaseOverlayResources(RenderOverlayEntry* entry) {
    entry->cached.reset();
}

void CRenderObject_Direct3D11::ReleaseCursorResources(RenderCursor* cursor) {
    cursor->cached.reset();
}

// Null while there is no device, since the view on the back buffer goes with it.
std::shared_ptr<g::texture2d> CRenderObject_Direct3D11::BackBuffer() const {
    return m_backView ? m_backView->texture() : nullptr;
}

// True only once device objects exist for the overlay; a record that was set but not yet drawn
// gives false.
bool CRenderObject_Direct3D11::HasOverlayRecord(int32_t key) const {
    const auto found = m_overlays.find(key);
    return found != m_overlays.end() && found->second.cached != nullptr;
}

// ---- the device ----------------------------------------------------------------------------

int32_t CRenderObject_Direct3D11::CheckDevice() {
    // Returns 0 when the device is ready at the view's size, 1 when there is nothing to draw on
    // now, and 2 on failure. The view is in window coordinates and is mapped to the screen first,
    // because the monitor is looked up there.
    os::ui::rect screen{m_view.x, m_view.y, m_view.width, m_view.height};
    g::map_window_points(m_window, &screen);
    const g::monitor_handle monitor = g::monitor_from_rect(screen);
    if (monitor == 0) return 1;
    if (m_device) {
        // After a present reported the window as covered, a test present, which shows nothing,
        // asks whether that still holds. Drawing is skipped until it does not.
        if (m_occluded) {
            bool raised = false;
            const hresult r =
                Guarded("SafePresent", 84, &raised, [&] { return m_swapChain->present(0, g::kPresentTest); });
            if (raised) return 2;
            if (hr::failed(r)) {
                if (IsRemoval(r)) m_device->get_device_removed_reason();
                return 2;
            }
            if (r == hr::dxgi_status_occluded) return 1;
            m_occluded = false;
        }
        // With a matching size no device object has to be made or resized, so the thread test
        // below is not reached.
        if (m_backWidth == m_view.width && m_backHeight == m_view.height) return 0;
    }
    // The device belongs to the window's thread; another thread asks the window to paint.
    if (std::this_thread::get_id() != m_windowThread) {
        // The paint request is posted, not sent, so this thread does not wait. The frame is
        // reported as success, and its changes stay in the dirty region.
        if (m_window != 0 && os::ui::is_window_visible(m_window))
            os::ui::post_window_task(m_window, [](os::ui::window& w) { w.invalidate(); });
        return 1;
    }
    if (!m_device) {
        // Clears anything left over, including device objects cached for overlays and the cursor,
        // so that nothing made on an earlier device meets the new one.
        ReleaseAll();
        if (!CreateDevice(monitor, m_view.width, m_view.height)) {
            // CreateDevice can stop half way with m_device already set. Without this the next call
            // would take the partial device for a finished one.
            ReleaseAll();
            return 2;
        }
        return 0;
    }
    return ResizeSwapChain(m_view.width, m_view.height) ? 0 : 2;
}

// Builds everything that lasts as long as the device: factory, device, swap chain, back buffer
// view, shaders, canvas constants and states. On false the members made so far stay set, and
// CheckDevice releases them.
bool CRenderObject_Direct3D11::CreateDevice(g::monitor_handle monitor, int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return false;
    if (m_dxgiLoader->CreateDXGIFactory == nullptr || m_d3d11Loader->D3D11CreateDevice == nullptr ||
        hr::failed(m_dxgiLoader->CreateDXGIFactory(&m_factory)) || m_factory == nullptr)
        return false;
    const std::shared_ptr<g::adapter> adapter = FindAdapterForMonitor(*m_factory, monitor);
    if (adapter != nullptr && !IsUsableAdapter(*adapter)) return false;

    static constexpr g::feature_level kLevels[] = {g::feature_level::level_11_1, g::feature_level::level_11_0,
                                                   g::feature_level::level_10_1,
                                                   g::feature_level::level_10_0};
    // Direct3D 11 accepts an explicit adapter only together with the unknown driver type; a null
    // adapter needs a real type.
    const g::driver_type type = adapter != nullptr ? g::driver_type::unknown : g::driver_type::hardware;
    bool raised = false;
    hresult r = Guarded("SafeD3D11CreateDevice", 78, &raised, [&] {
        return m_d3d11Loader->D3D11CreateDevice(adapter, type, kLevels, 4, &m_device, nullptr);
    });
    if (!raised && r == hr::invalid_arg)  // a runtime that does not know 11_1
        r = Guarded("SafeD3D11CreateDevice", 78, &raised, [&] {
            return m_d3d11Loader->D3D11CreateDevice(adapter, type, kLevels + 1, 3, &m_device, nullptr);
        });
    if (raised || hr::failed(r) || m_device == nullptr) return false;
    // Without an adapter for the monitor the runtime chose one itself, so the software rasteriser
    // can only be ruled out now.
    if (adapter == nullptr) {
        const std::shared_ptr<g::adapter> used = m_device->get_adapter();
        if (used == nullptr || !IsUsableAdapter(*used)) return false;
    }
    m_context = m_device->immediate_context();

    // The layer's back buffers are BGRA; the shaders write colour the same either way.
    g::swap_chain_desc sd;
    sd.width = uint32_t(width);
    sd.height = uint32_t(height);
    sd.fmt = g::format::b8g8r8a8;
    sd.buffer_count = 1;
    sd.effect = g::swap_effect::discard;
    sd.window = m_window;
    sd.windowed = true;
    if (hr::failed(m_factory->create_swap_chain(m_device, sd, &m_swapChain))) return false;
    m_factory->make_window_association(m_window, 0);

    std::shared_ptr<g::texture2d> back;
    if (hr::failed(m_swapChain->get_buffer(0, &back)) ||
        hr::failed(m_device->create_render_target_view(back, &m_backView)))
        return false;
    back.reset();
    m_context->rs_set_viewport({0, 0, float(width), float(height), 0, 1});

    if (!CreateShaders()) return false;
    // Stays bound for all later quads, as DrawQuad does not set a vertex shader. EnlargeLuma
    // exchanges it for its passes and puts it back.
    m_context->vs_set_shader(m_vsPlacement);

    // The size that quads drawn into the back buffer are placed against; the two zeros fill the
    // constants up to 16 bytes.
    const float canvas[4] = {float(width), float(height), 0, 0};
    if (!MakeConstants(canvas, sizeof canvas, &m_canvas)) return false;
    if (hr::failed(m_device->create_rasterizer_state({}, &m_rasterizer))) return false;
    m_context->rs_set_state(m_rasterizer);
    g::blend_desc blend;
    // Premultiplied blending: result = source + target × (1 - source alpha). A half transparent
    // white pixel, stored as 0.5, over a background of 0.2 gives 0.5 + 0.2 × 0.5 = 0.6.
    blend.enable = true;
    blend.src = g::blend_factor::one;
    blend.dest = g::blend_factor::inv_src_alpha;
    if (hr::failed(m_device->create_blend_state(blend, &m_blend))) return false;

    m_deviceMonitor = monitor;
    // The size is recorded at the end, once the back buffer and the canvas constants really have
    // it, because CheckDevice compares it with the view.
    m_backWidth = width;
    m_backHeight = height;
    m_occluded = false;
    return true;
}

bool CRenderObject_Direct3D11::ResizeSwapChain(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) return false;
    // DXGI refuses to resize while anything still refers to a back buffer, so the target is
    // unbound and the view dropped first.
    m_context->om_set_render_target(nullptr);
    m_backView.reset();
    // A count of 0 and the unknown format keep the buffer count and format the swap chain was
    // created with.
    if (hr::failed(m_swapChain->resize_buffers(0, uint32_t(width), uint32_t(height), g::format::unknown, 0)))
        return false;
    std::shared_ptr<g::texture2d> back;
    if (hr::failed(m_swapChain->get_buffer(0, &back)) ||
        hr::failed(m_device->create_render_target_view(back, &m_backView)))
        return false;
    const float canvas[4] = {float(width), float(height), 0, 0};
    // The canvas constants have to follow the new size, or quads would still be placed for the old
    // one. The viewport needs no update here, as Render sets it for each draw.
    if (!WriteConstants(m_canvas, canvas)) return false;
    m_backWidth = width;
    m_backHeight = height;
    m_occluded = false;
    return true;
}

// Makes the samplers and shaders the settings ask for. `made` turns false at the first failure,
// which stops the loops and skips the remaining calls.
bool CRenderObject_Direct3D11::CreateShaders() {
    g::sampler_desc linear, point;
    linear.f = g::filter::min_mag_mip_linear;
    point.f = g::filter::min_mag_mip_point;
    bool made = !hr::failed(m_device->create_sampler_state(linear, &m_linear)) &&
                !hr::failed(m_device->create_sampler_state(point, &m_point)) &&
                !hr::failed(m_device->create_vertex_shader(g::program::vs_placement, &m_vsPlacement));
    for (uint32_t i = Ps_PlanarFull; made && i <= Ps_Texture; ++i)
        made = !hr::failed(m_device->create_pixel_shader(kPrograms[i], &m_ps[i]));
    if (made && m_dcc) {
        for (uint32_t i = Ps_DccGradients; made && i <= Ps_DccDoubled; ++i)
            made = !hr::failed(m_device->create_pixel_shader(kPrograms[i], &m_ps[i]));
        made = made &&
               !hr::failed(m_device->create_vertex_shader(g::program::vs_pass_through, &m_vsPassThrough));
    }
    if (made && m_bicubic)
        made = !hr::failed(m_device->create_pixel_shader(kPrograms[Ps_Bicubic], &m_ps[Ps_Bicubic]));
    if (!made) {
        // All or nothing: a partial set is dropped, so that no later test of a slot finds a shader
        // from a failed attempt.
        m_ps = {};
        m_linear.reset(), m_point.reset(), m_vsPlacement.reset(), m_vsPassThrough.reset();
        return false;
    }
    // Devices below 11_0 have no compute shaders; the luma is then doubled in three passes.
    if (m_dcc && hr::failed(m_device->create_compute_shader(g::program::cs_dcc, &m_cs))) m_cs.reset();
    return true;
}

// Drops what depends on the device but keeps the overlay and cursor records themselves, so their
// images are uploaded again on the next device. The loaders and the window's thread stay as well.
void CRenderObject_Direct3D11::ReleaseAll() {
    if (m_cursor) ReleaseCursorResources(m_cursor.get());
    ReleaseOverlays(false);
    ReleaseTextures();
    m_ps = {};
    m_cs.reset();
    m_linear.reset(), m_point.reset();
    m_vsPlacement.reset(), m_vsPassThrough.reset();
    m_canvas.reset();
    m_rasterizer.reset();
    m_blend.reset();
    m_backView.reset();
    m_context = nullptr;
    m_swapChain.reset();
    m_device.reset();
    m_factory.reset();
    m_deviceMonitor = 0;
    m_backWidth = m_backHeight = 0;
}

// Drops everything that depends on the picture. Vertex and constant buffers go together, because
// UpdatePlacement and EnsureDccResources test the vertices alone to decide whether the constants
// have to be made too.
void CRenderObject_Direct3D11::ReleaseTextures() {
    m_planeTex = {};
    m_planeView = {};
    ReleaseDccResources();
    m_dccVertices.reset();
    m_dccParams = {};
    m_dccWidth = m_dccHeight = 0;
    m_bicubicParams.reset();
    m_picVertices.reset();
    m_picRect.reset();
    ReleaseIntermediate();
    m_pictureRect = {};
    // Stands for no picture, so DrawPicture has nothing to draw until EnsureTextures has set a
    // format.
    m_format = UINT32_MAX;
    m_texWidth = m_texHeight = 0;
}

// Keeps the quad and its constants, which do not hold the size in their layout; EnsureDccResources
// rewrites the values for another size.
void CRenderObject_Direct3D11::ReleaseDccResources() {
    m_dccTex = {};
    m_dccView = {};
    m_dccTarget = {};
    m_dccUav.reset();
}

void CRenderObject_Direct3D11::ReleaseIntermediate() {
    m_interTex.reset();
    m_interView.reset();
    m_interTarget.reset();
    m_interVertices.reset();
    m_interRect.reset();
    m_interSize.reset();
}

// ---- textures and placement ----------------------------------------------------------------

bool CRenderObject_Direct3D11::EnsureTextures(const RenderFrameDesc& frame, bool* recreated) {
    if (!IsRenderPictureFormat(frame.format) || !IsRenderFrameReadable(frame)) return false;
    CorvaneRect inside;
    CorvaneSize size;
    CalcTextureRect(frame.format, frame.valid, &inside, &size);
    const uint32_t w = uint32_t(size.width), h = uint32_t(size.height);
    // Another format drops the planes, as their number and formats differ. The same format with
    // another crop size can keep textures of an unchanged size, but their content no longer fits,
    // so a full upload is asked for.
    if (m_planeTex[0]) {
        if (frame.format != m_format) {
            m_planeTex = {};
            m_planeView = {};
            ReleaseDccResources();
        } else if (inside.width != m_pictureRect.width || inside.height != m_pictureRect.height) {
            *recreated = true;
        }
    }
    // The size compared is the aligned one from CalcTextureRect, so small crop changes that end in
    // the same texture size cause no new textures.
    if (!m_planeTex[0] || w != m_texWidth || h != m_texHeight) {
        m_planeTex = {};
        m_planeView = {};
        *recreated = true;
        if (!CreateTextureSet(frame.format, w, h)) return false;
    }
    if (m_dcc && IsPlanar420(frame.format) && !EnsureDccResources(w, h, recreated)) return false;
    // Mip levels, the cursor and bicubic scaling all need the picture as finished colour in a
    // texture first. Without any of them it is drawn straight into the back buffer and the extra
    // texture is released.
    if (m_mip == 1 || m_cursor || m_ps[Ps_Bicubic]) {
        if (!EnsureIntermediate(w, h, m_mip)) return false;
    } else {
        ReleaseIntermediate();
    }
    // Recorded only after every texture exists. After a failure the old values stay, and the next
    // frame compares against them again.
    m_pictureRect = inside;
    m_format = frame.format;
    m_texWidth = w;
    m_texHeight = h;
    return true;
}

// Makes one dynamic texture and view for each plane. The caller empties the arrays first, because
// UploadPicture counts the planes by which entries are set.
bool CRenderObject_Direct3D11::CreateTextureSet(uint32_t format, uint32_t w, uint32_t h) {
    struct Plane {
        g::format fmt;
        uint32_t width, height;
    };
    std::vector<Plane> planes;
    switch (format) {
        case RenderPixelFormat_RGB32:
        case RenderPixelFormat_RGB24:
            planes = {{g::format::b8g8r8a8, w, h}};
            break;
        case RenderPixelFormat_I420:
        case RenderPixelFormat_YV12:
            // The chroma planes have half the size on both axes, so w and h need to be even for
            // them to cover the whole luma.
            planes = {{g::format::r8, w, h}, {g::format::r8, w / 2, h / 2}, {g::format::r8, w / 2, h / 2}};
            break;
        case RenderPixelFormat_YUY2:
        case RenderPixelFormat_UYVY:
            // The same row bytes seen in two ways: 640 pixels are 640 texels of two bytes or 320
            // texels of four, 1280 bytes both times. The first gives each pixel its own luma, the
            // second the chroma its pair shares.
            planes = {{g::format::r8g8, w, h}, {g::format::b8g8r8a8, w / 2, h}};
            break;
        case RenderPixelFormat_NV12:
            planes = {{g::format::r8, w, h}, {g::format::r8g8, w / 2, h / 2}};
            break;
        case RenderPixelFormat_I444:
            planes = {{g::format::r8, w, h}, {g::format::r8, w, h}, {g::format::r8, w, h}};
            break;
        default:
            return false;
    }
    for (size_t i = 0; i < planes.size(); ++i) {
        g::texture2d_desc d;
        d.width = planes[i].width;
        d.height = planes[i].height;
        d.fmt = planes[i].fmt;
        // Dynamic with write access, because UploadPicture maps these textures with write_discard.
        d.use = g::usage::dynamic;
        d.bind_flags = g::bind::shader_resource;
        d.cpu_access_flags = g::cpu_access::write;
        if (hr::failed(m_device->create_texture2d(d, nullptr, 0, &m_planeTex[i])) ||
            hr::failed(
                m_device->create_shader_resource_view(m_planeTex[i], g::format::unknown, &m_planeView[i])))
            return false;
    }
    return true;
}

bool CRenderObject_Direct3D11::EnsureIntermediate(uint32_t w, uint32_t h, uint32_t mip) {
    // The texture's own size is compared, so no separate record is needed. The mip setting does
    // not matter here, as it comes from the constructor's argument.
    if (m_interTex && m_interTex->desc().width == w && m_interTex->desc().height == h) return true;
    ReleaseIntermediate();
    g::texture2d_desc d;
    d.width = w;
    d.height = h;
    // A format without alpha: it reads back as opaque, whatever alpha was written by the picture
    // or the cursor.
    d.fmt = g::format::b8g8r8x8;
    d.bind_flags = g::bind::render_target | g::bind::shader_resource;
    // A level count of 0 asks for the whole chain down to 1 × 1, which generate_mips then fills; 1
    // means the full-size level alone.
    d.mip_levels = mip == 1 ? 0 : 1;
    d.misc_flags = mip == 1 ? g::misc::generate_mips : 0;
    const float size[4] = {float(w), float(h), 0, 0};
    return !hr::failed(m_device->create_texture2d(d, nullptr, 0, &m_interTex)) &&
           !hr::failed(m_device->create_shader_resource_view(m_interTex, g::format::unknown, &m_interView)) &&
           !hr::failed(m_device->create_render_target_view(m_interTex, &m_interTarget)) &&
           MakeQuad({0, 0, int32_t(w), int32_t(h)}, 255, kUnitTexcoords, &m_interVertices, &m_interRect) &&
           MakeConstants(size, sizeof size, &m_interSize);
}

bool CRenderObject_Direct3D11::EnsureDccResources(uint32_t w, uint32_t h, bool* recreated) {
    // Entry 2 is the doubled luma in both the compute and the three-pass way, so it alone shows
    // whether the set exists.
    if (m_dccTex[2] && m_dccWidth == w && m_dccHeight == h) return true;
    ReleaseDccResources();
    *recreated = true;
    // The new texture is empty, so the luma has to be doubled again before DrawPicture may sample
    // it.
    m_lumaRefreshed = true;
    auto make = [&](size_t i, g::format f, uint32_t tw, uint32_t th, uint32_t binds) {
        g::texture2d_desc d;
        d.width = tw;
        d.height = th;
        d.fmt = f;
        d.bind_flags = binds;
        if (hr::failed(m_device->create_texture2d(d, nullptr, 0, &m_dccTex[i])) ||
            hr::failed(m_device->create_shader_resource_view(m_dccTex[i], g::format::unknown, &m_dccView[i])))
            return false;
        if (binds & g::bind::render_target)
            return !hr::failed(m_device->create_render_target_view(m_dccTex[i], &m_dccTarget[i]));
        return !hr::failed(m_device->create_unordered_access_view(m_dccTex[i], &m_dccUav));
    };
    constexpr uint32_t kTarget = g::bind::render_target | g::bind::shader_resource;
    // The compute shader writes the doubled luma in one step and needs a single texture. The
    // passes need two pictures of the original size in between, and render targets throughout.
    const bool made =
        m_cs ? make(2, g::format::r8, w * 2, h * 2, g::bind::unordered_access | g::bind::shader_resource)
             : make(0, g::format::b8g8r8a8, w, h, kTarget) && make(1, g::format::b8g8r8a8, w, h, kTarget) &&
                   make(2, g::format::b8g8r8a8, w * 2, h * 2, kTarget);
    if (!made) return false;

    const float fw = float(w), fh = float(h);
    const float pass1[4] = {fw, fh, 1 / fw, 1 / fh};
    const float pass2[4] = {1 / fw, 1 / fh, 2 / fw, 2 / fh};
    // Centres of the first four texels of the doubled picture, in texture coordinates. For w = 100
    // the first is 0.5 / 200 = 0.0025 and the second 1.5 / 200 = 0.0075.
    const float pass3[8] = {0.5f / (2 * fw), 0.5f / (2 * fh), 1.5f / (2 * fw), 1.5f / (2 * fh),
                            2.5f / (2 * fw), 2.5f / (2 * fh), 3.5f / (2 * fw), 3.5f / (2 * fh)};
    // The quad never changes, so buffers are created once and later sizes only rewrite the
    // constants.
    if (!m_dccVertices) {
        Vertex quad[4];
        QuadVertices(255, kUnitTexcoords, quad);
        g::buffer_desc d;
        d.byte_width = sizeof quad;
        d.bind_flags = g::bind::vertex_buffer;
        if (hr::failed(m_device->create_buffer(d, quad, &m_dccVertices)) ||
            !MakeConstants(pass1, sizeof pass1, &m_dccParams[0]) ||
            !MakeConstants(pass2, sizeof pass2, &m_dccParams[1]) ||
            !MakeConstants(pass3, sizeof pass3, &m_dccParams[2]))
            return false;
    } else if (!WriteConstants(m_dccParams[0], pass1) || !WriteConstants(m_dccParams[1], pass2) ||
               !WriteConstants(m_dccParams[2], pass3)) {
        return false;
    }
    m_dccWidth = w;
    m_dccHeight = h;
    return true;
}

bool CRenderObject_Direct3D11::UpdatePlacement(const CorvaneRect& view, uint32_t rotation) {
    CorvaneRect source, dest;
    // Placed in the back buffer, which is the view's size.
    CalcRotatedLayout(rotation, m_pictureRect, {0, 0, view.width, view.height}, &source, &dest);
    // The texture coordinates carry the crop, rotation and mirrors, while the rectangle constants
    // carry the place in the view. The two are therefore compared and written separately below.
    const std::array<float, 8> tc = PictureTexcoords(source, m_texWidth, m_texHeight, rotation,
                                                     m_horizontalFlip != 0, m_verticalFlip != 0);
    const std::array<float, 4> rect = RectConstants(dest);
    // Sizes without sign, because a mirrored destination has negative extents.
    const float bicubic[4] = {float(m_texWidth), float(m_texHeight), float(std::abs(dest.width)),
                              float(std::abs(dest.height))};
    if (!m_picVertices) {
        if (!MakeQuad(dest, 255, tc, &m_picVertices, &m_picRect)) return false;
        if (m_ps[Ps_Bicubic] && !MakeConstants(bicubic, sizeof bicubic, &m_bicubicParams)) return false;
    } else {
        bool moved = false;
        // The comparison is with the coordinates last written, not last computed, so steps too
        // small to be written one by one add up until one is.
        for (size_t i = 0; i < tc.size(); ++i)
            moved = moved || std::fabs(tc[i] - m_lastTexcoords[i]) >= 0.01f;
        if (moved) {
            WriteQuadVertices(m_picVertices, 255, tc);
            m_lastTexcoords = tc;
        }
        if (!(dest == m_lastDest)) {
            if (!WriteConstants(m_picRect, rect.data())) return false;
            if (m_bicubicParams && !WriteConstants(m_bicubicParams, bicubic)) return false;
            m_lastDest = dest;
        }
        return true;
    }
    m_lastTexcoords = tc;
    m_lastDest = dest;
    return true;
}

bool CRenderObject_Direct3D11::UploadPicture(const RenderFrameDesc& frame) {
    // Follows from the textures CreateTextureSet made: three for the planar formats, two for NV12
    // and the packed ones, one for RGB.
    const size_t count = m_planeTex[2] ? 3 : m_planeTex[1] ? 2 : 1;
    std::array<g::mapped_subresource, 3> mapped{};
    size_t opened = 0;
    bool ok = true;
    // `opened` counts the planes mapped so far, so after a failure exactly those are unmapped
    // below.
    for (; opened < count; ++opened)
        if (hr::failed(m_context->map(m_planeTex[opened], 0, g::map_type::write_discard, &mapped[opened]))) {
            ok = false;
            break;
        }
    if (ok) {
        // The picture is always written whole, not just its dirty rectangles, because
        // write_discard throws away what the textures held before.
        CorvaneRect source = frame.valid, dest = m_pictureRect;
        CorvaneSize size{frame.valid.width, frame.valid.height};
        AlignOddOrigin(frame.format, frame.format, &source, &dest, &size);
        PlanarTarget target;
        for (size_t i = 0; i < count; ++i) {
            target.plane[i] = mapped[i].data;
            target.stride[i] = int32_t(mapped[i].row_pitch);
        }
        bool fault = false;
        PlanarPicture planes;
        switch (frame.format) {
            case RenderPixelFormat_RGB32:
            case RenderPixelFormat_RGB24:
                // Both RGB formats arrive here as 32-bit pixels, since the texture has no 24-bit
                // layout.
                ConvertToRgb32(frame, frame.valid, frame.valid.width, frame.valid.height, target.plane[0],
                               target.stride[0], &fault);
                break;
            case RenderPixelFormat_I420:
            case RenderPixelFormat_YV12:
                // The copy puts U into plane 1 and V into plane 2 for both formats, which lets
                // DrawPicture use one shader for I420 and YV12.
                CopyFrameToI420Planes(frame, source, size, target, &fault);
                break;
            case RenderPixelFormat_NV12:
                CopyFrameToNv12(frame, source, size, target, &fault);
                break;
            case RenderPixelFormat_YUY2:
            case RenderPixelFormat_UYVY:
                fault = !GetRenderFramePlanes(frame, source, &planes);
                if (!fault) {
                    ClipToFrame(frame, source, &size);
                    // Every pixel's two bytes, and every pair's four: the same rows twice.
                    CopyPackedRows16(planes.plane[0], planes.stride[0], target.plane[0], target.stride[0],
                                     uint32_t(size.width), uint32_t(size.height));
                    CopyPackedRows16(planes.plane[0], planes.stride[0], target.plane[1], target.stride[1],
                                     uint32_t(size.width), uint32_t(size.height));
                }
                break;
            case RenderPixelFormat_I444:
                fault = !GetRenderFramePlanes(frame, source, &planes);
                if (!fault) {
                    ClipToFrame(frame, source, &size);
                    CopyI444Planes(planes, target, size.width, size.height, &fault);
                }
                break;
            default:
                fault = true;
        }
        ok = !fault;
    }
    // Runs after a fault too: a texture that stays mapped cannot be drawn from or mapped again.
    for (size_t i = 0; i < opened; ++i)
        m_context->unmap(m_planeTex[i], 0);
    if (!ok) return false;
    // Taken over with the pixels, so the shader range belongs to the picture in the textures even
    // when later frames upload nothing.
    m_colorRange = frame.colorRange;
    // New luma makes the doubled copy stale; DrawPicture renews it the next time it needs it.
    if (IsPlanar420(frame.format)) m_lumaRefreshed = true;
    return true;
}

bool CRenderObject_Direct3D11::UpdateOverlays(const CorvaneRect& view) {
    // Measured from 0, 0 because the back buffer covers just the view, wherever that lies in the
    // window.
    const CorvaneRect local{0, 0, view.width, view.height};
    for (auto& [key, entry] : m_overlays) {
        CorvaneRect r;
        CalcOverlayRect(local, entry.desc, &r);
        const uint8_t alpha = uint8_t(entry.desc.alpha);
        // The cast holds because this class alone fills `cached` and uses this type for it.
        if (auto* objects = static_cast<D3d11QuadObjects*>(entry.cached.get())) {
            if (!(r == objects->lastRect)) {
                if (!WriteConstants(objects->rect, RectConstants(r).data())) return false;
                objects->lastRect = r;
            }
            if (alpha != objects->lastAlpha) {
                WriteQuadVertices(objects->vertices, alpha, kUnitTexcoords);
                objects->lastAlpha = alpha;
            }
            continue;
        }
        const os::gdi::bitmap* image = entry.desc.image;
        // An overlay without a usable image fails the whole draw. The hidden flag does not matter
        // here; Render looks at it later.
        if (image == nullptr || image->width() <= 0 || image->rows() <= 0) return false;
        // Alpha counts only in 32-bit DIB sections. Other images get a format without alpha and
        // are drawn opaque, apart from the overlay's own alpha.
        const bool hasAlpha =
            image->type() == os::gdi::bitmap::kind::dib_section && image->bits_per_pixel() == 32;
        std::vector<uint8_t> pixels(size_t(image->width()) * size_t(image->rows()) * 4);
        image->read_top_down_32(pixels.data());
        auto objects = std::make_unique<D3d11QuadObjects>();
        objects->width = image->width();
        objects->height = image->rows();
        g::texture2d_desc d;
        d.width = uint32_t(objects->width);
        d.height = uint32_t(objects->height);
        d.fmt = hasAlpha ? g::format::b8g8r8a8 : g::format::b8g8r8x8;
        d.bind_flags = g::bind::shader_resource;
        if (hr::failed(m_device->create_texture2d(d, pixels.data(), d.width * 4, &objects->texture)) ||
            hr::failed(m_device->create_shader_resource_view(objects->texture, g::format::unknown,
                                                             &objects->view)) ||
            !MakeQuad(r, alpha, kUnitTexcoords, &objects->vertices, &objects->rect))
            return false;
        objects->lastRect = r;
        objects->lastAlpha = alpha;
        // Stored once everything succeeded, so after a failure the next draw builds the objects
        // from the start.
        entry.cached = std::move(objects);
    }
    return true;
}

bool CRenderObject_Direct3D11::UpdateCursor(const CorvaneSize* space) {
    if (!m_cursor || space == nullptr) return true;
    CorvaneRect r;
    MapCursorRect(*space, m_cursor->rect, {m_pictureRect.width, m_pictureRect.height}, &r);
    if (auto* objects = static_cast<D3d11QuadObjects*>(m_cursor->cached.get())) {
        // The cursor moves often while its picture stays, so a move costs one small buffer write
        // and no texture.
        if (!(r == objects->lastRect)) {
            if (!WriteConstants(objects->rect, RectConstants(r).data())) return false;
            objects->lastRect = r;
        }
        return true;
    }
    const RenderCursorDesc& c = m_cursor->desc;
    const std::vector<uint8_t> pixels = CursorPixels(c);
    // Bits that CursorPixels cannot read make the whole DrawFrame fail, not just the cursor.
    if (pixels.empty()) return false;
    auto objects = std::make_unique<D3d11QuadObjects>();
    objects->width = c.width;
    objects->height = c.height;
    g::texture2d_desc d;
    d.width = uint32_t(c.width);
    d.height = uint32_t(c.height);
    d.fmt = g::format::b8g8r8a8;
    d.bind_flags = g::bind::shader_resource;
    if (hr::failed(m_device->create_texture2d(d, pixels.data(), d.width * 4, &objects->texture)) ||
        hr::failed(
            m_device->create_shader_resource_view(objects->texture, g::format::unknown, &objects->view)) ||
        !MakeQuad(r, 255, kUnitTexcoords, &objects->vertices, &objects->rect))
        return false;
    objects->lastRect = r;
    m_cursor->cached = std::move(objects);
    return true;
}

// ---- drawing -------------------------------------------------------------------------------

void CRenderObject_Direct3D11::ClearBackground() {
    // Red lies in the low byte: 0x00FF8000 gives red 0, green 128 / 255, about 0.502, and blue 1.
    const uint32_t c = m_bkColor;
    m_context->clear_render_target_view(m_backView, {float(c & 0xFF) / 255.0f, float(c >> 8 & 0xFF) / 255.0f,
                                                     float(c >> 16 & 0xFF) / 255.0f, 1.0f});
}

// Mode 0 draws the picture, the cursor and the overlays; any other mode leaves out the first two.
// With an intermediate texture the picture is first drawn there unscaled and then placed in the
// back buffer as one finished image.
void CRenderObject_Direct3D11::Render(int mode) {
    const g::viewport back{0, 0, float(m_backWidth), float(m_backHeight), 0, 1};
    if (mode == 0 && m_interTex) {
        m_report.intermediate = true;
        m_context->om_set_render_target(m_interTarget);
        m_context->rs_set_viewport({0, 0, float(m_texWidth), float(m_texHeight), 0, 1});
        DrawPicture(m_interVertices, m_interRect, m_interSize, {int32_t(m_texWidth), int32_t(m_texHeight)});
        if (m_cursor && m_cursor->cached) {
            auto* cursor = static_cast<D3d11QuadObjects*>(m_cursor->cached.get());
            // Drawn into the intermediate in picture pixels, against m_interSize, so the cursor is
            // scaled, turned and mirrored together with the picture afterwards.
            DrawQuad(m_ps[Ps_Texture], {cursor->view}, cursor->vertices, m_interSize, cursor->rect, m_linear,
                     0, true);
        }
        // Has to come after the last draw into the full-size level, or the smaller levels would
        // lack the cursor.
        m_context->generate_mips(m_interView);
        m_context->om_set_render_target(m_backView);
        m_context->rs_set_viewport(back);
        float dw = float(std::abs(m_lastDest.width)), dh = float(std::abs(m_lastDest.height));
        // A quarter turn exchanges the sides on screen. A 1920 × 1080 picture turned into 540 ×
        // 960 is compared as 960 × 540, which gives a ratio of 2 on both axes and so allows
        // bicubic scaling.
        if (m_frame.rotation == 1 || m_frame.rotation == 3) std::swap(dw, dh);
        const float ratio = std::min(float(m_texWidth) / dw, float(m_texHeight) / dh);
        // Bicubic is for moderate shrinking only. At a ratio of 1 or below, or of 4 and above, and
        // when the shader monitor objects, the linear sampler is used.
        if (m_ps[Ps_Bicubic] && m_scaleQuality == 1 && m_shaderMonitor.ShaderAllowed() && ratio > 1 &&
            ratio < 4) {
            m_shaderMonitor.SetUsedIndex(1);
            m_report.bicubic = true;
            m_context->ps_set_constant_buffer(0, m_bicubicParams);
            DrawQuad(m_ps[Ps_Bicubic], {m_interView}, m_picVertices, m_canvas, m_picRect, m_point, 8, false);
            m_context->ps_set_constant_buffer(0, nullptr);
        } else {
            DrawQuad(m_ps[Ps_Texture], {m_interView}, m_picVertices, m_canvas, m_picRect, m_linear, 0, false);
        }
    } else {
        m_context->om_set_render_target(m_backView);
        m_context->rs_set_viewport(back);
        if (mode == 0) DrawPicture(m_picVertices, m_picRect, m_canvas, {m_lastDest.width, m_lastDest.height});
    }
    // The map runs by ascending key, so an overlay with a higher key covers one with a lower key.
    // Overlays go straight into the back buffer and are not turned or mirrored with the picture.
    for (auto& [key, entry] : m_overlays) {
        auto* objects = static_cast<D3d11QuadObjects*>(entry.cached.get());
        if ((entry.desc.flags & RenderOverlayFlag_Hidden) != 0 || objects == nullptr) continue;
        DrawQuad(m_ps[Ps_Texture], {objects->view}, objects->vertices, m_canvas, objects->rect, m_linear, 0,
                 true);
        ++m_report.overlaysDrawn;
    }
    m_context->om_set_render_target(nullptr);
}

void CRenderObject_Direct3D11::DrawPicture(const std::shared_ptr<g::buffer>& vertices,
                                           const std::shared_ptr<g::buffer>& rect,
                                           const std::shared_ptr<g::buffer>& size, const CorvaneSize& dest) {
    // Any range value other than 1 is treated as full range.
    const uint32_t limited = m_colorRange == 1 ? kLimitedOffset : 0;
    switch (m_format) {
        case RenderPixelFormat_RGB32:
        case RenderPixelFormat_RGB24:
            DrawQuad(m_ps[Ps_Texture], {m_planeView[0]}, vertices, size, rect, m_linear, 0, false);
            break;
        case RenderPixelFormat_I420:
        case RenderPixelFormat_YV12:
            if (DccApplies(dest)) {
                m_shaderMonitor.SetUsedIndex(1);
                m_report.dcc = true;
                // Doubling is costly, so it is done once for each upload and the result is used
                // again while the picture stays the same.
                if (m_lumaRefreshed) {
                    EnlargeLuma();
                    m_lumaRefreshed = false;
                }
                // Only the luma view is exchanged. Texture coordinates run from 0 to 1, so they
                // fit the doubled texture without change.
                DrawQuad(m_ps[Ps_PlanarFull + limited], {m_dccView[2], m_planeView[1], m_planeView[2]},
                         vertices, size, rect, m_linear, 0, false);
                break;
            }
            [[fallthrough]];
        case RenderPixelFormat_I444:
            DrawQuad(m_ps[Ps_PlanarFull + limited], {m_planeView[0], m_planeView[1], m_planeView[2]},
                     vertices, size, rect, m_linear, 0, false);
            break;
        case RenderPixelFormat_YUY2:
        case RenderPixelFormat_UYVY:
        case RenderPixelFormat_NV12: {
            const uint32_t slot = m_format == RenderPixelFormat_YUY2   ? Ps_Yuy2Full
                                  : m_format == RenderPixelFormat_UYVY ? Ps_UyvyFull
                                                                       : Ps_Nv12Full;
            DrawQuad(m_ps[slot + limited], {m_planeView[0], m_planeView[1]}, vertices, size, rect, m_linear,
                     0, false);
            break;
        }
        default:
            break;
    }
}

// The luma is doubled only for pictures smaller than where they are drawn and no larger
// than 720 × 720, while the shader monitor lets costly shaders run and the frame allows it.
// Drawn through the intermediate picture (as large as the texture), it never is.
bool CRenderObject_Direct3D11::DccApplies(const CorvaneSize& dest) const {
    if (!m_dcc || !m_dccTex[2] || !m_shaderMonitor.ShaderAllowed() || m_frame.dccAllowed == 0) return false;
    // Widened before multiplying, so large sides cannot overflow 32 bits.
    const uint64_t area = uint64_t(m_texWidth) * m_texHeight;
    const uint64_t destArea =
        uint64_t(std::abs(int64_t(dest.width))) * uint64_t(std::abs(int64_t(dest.height)));
    // A 640 × 360 picture (230400) drawn at 1280 × 720 (921600) is doubled; a 1280 × 720 picture
    // is over the limit and is not, however large it is drawn.
    return area < destArea && area <= kDccMaxArea;
}

// Fills m_dccView[2] from the luma plane, by the compute shader where there is one and by three
// drawing passes otherwise. It is called in the middle of DrawPicture, so it has to leave the
// target, viewport and vertex shader as it found them.
void CRenderObject_Direct3D11::EnlargeLuma() {
    const uint32_t w = m_texWidth, h = m_texHeight;
    if (m_cs) {
        // The last valid column and row, 639 and 359 for 640 × 360. They are integers and replace
        // the floats of the first pass, which the compute way does not use.
        const int32_t limits[4] = {int32_t(w) - 1, int32_t(h) - 1, 0, 0};
        WriteConstants(m_dccParams[0], limits);
        m_context->cs_set_shader(m_cs);
        m_context->cs_set_shader_resources(0, 1, &m_planeView[0]);
        m_context->cs_set_unordered_access_view(0, m_dccUav);
        m_context->cs_set_constant_buffer(0, m_dccParams[0]);
        // Rounded up, so a partly filled tile at the right or bottom edge still gets its own
        // group.
        m_context->dispatch((w + g::kDccTile - 1) / g::kDccTile, (h + g::kDccTile - 1) / g::kDccTile, 1);
        // Direct3D 11 does not let a texture be an output and a shader input at once, so the
        // doubled luma is unbound here before the pixel shader samples it.
        m_context->cs_set_shader_resources(0, 1, nullptr);
        m_context->cs_set_unordered_access_view(0, nullptr);
        m_context->cs_set_constant_buffer(0, nullptr);
        return;
    }
    const std::shared_ptr<g::render_target_view> target = m_context->om_get_render_target();
    const g::viewport viewport = m_context->rs_get_viewport();
    m_context->vs_set_shader(m_vsPassThrough);
    struct Pass {
        uint32_t shader;
        std::initializer_list<std::shared_ptr<g::shader_resource_view>> inputs;
        size_t output;
        uint32_t scale;
    };
    // Each pass reads what an earlier one wrote, so the order is fixed: gradients from the luma,
    // centres from the luma and gradients, and the doubled picture from the centres.
    const Pass passes[] = {{Ps_DccGradients, {m_planeView[0]}, 0, 1},
                           {Ps_DccCentres, {m_planeView[0], m_dccView[0]}, 1, 1},
                           {Ps_DccDoubled, {m_dccView[1]}, 2, 2}};
    for (size_t i = 0; i < 3; ++i) {
        const Pass& p = passes[i];
        m_context->om_set_render_target(m_dccTarget[p.output]);
        // Scale 2 applies to the last pass alone, whose target is twice as large on both axes.
        m_context->rs_set_viewport({0, 0, float(w * p.scale), float(h * p.scale), 0, 1});
        m_context->ps_set_constant_buffer(0, m_dccParams[i]);
        DrawQuad(m_ps[p.shader], p.inputs, m_dccVertices, nullptr, nullptr, m_point, 8, false);
    }
    m_context->ps_set_constant_buffer(0, nullptr);
    m_context->om_set_render_target(target);
    m_context->rs_set_viewport(viewport);
    m_context->vs_set_shader(m_vsPlacement);
}

// Sets the state a quad needs except the vertex shader, target, viewport and pixel constants,
// which are the caller's. Nothing has to be restored between quads, since each call sets its own.
void CRenderObject_Direct3D11::DrawQuad(const std::shared_ptr<g::shader>& ps,
                                        std::initializer_list<std::shared_ptr<g::shader_resource_view>> views,
                                        const std::shared_ptr<g::buffer>& vertices,
                                        const std::shared_ptr<g::buffer>& size,
                                        const std::shared_ptr<g::buffer>& rect,
                                        const std::shared_ptr<g::sampler_state>& sampler,
                                        uint32_t samplerSlot, bool blend) {
    m_context->ps_set_shader(ps);
    m_context->ps_set_shader_resources(0, uint32_t(views.size()), views.begin());
    m_context->ps_set_sampler(samplerSlot, sampler);
    m_context->om_set_blend_state(blend ? m_blend : nullptr);
    m_context->ia_set_vertex_buffer(vertices, sizeof(Vertex), 0);
    m_context->vs_set_constant_buffer(0, size);
    m_context->vs_set_constant_buffer(1, rect);
    m_context->draw(4, 0);
    // The inputs are unbound because some of them, such as the intermediate picture and the
    // doubling textures, become render targets again later.
    m_context->ps_set_shader_resources(0, uint32_t(views.size()), nullptr);
}

bool CRenderObject_Direct3D11::Present() {
    bool raised = false;
    const hresult r = Guarded("SafePresent", 84, &raised, [&] { return m_swapChain->present(0, 0); });
    if (raised) return false;
    if (hr::failed(r)) {
        if (IsRemoval(r)) m_device->get_device_removed_reason();
        return false;
    }
    // Being covered is a success code, so the frame counts as presented. The flag makes
    // CheckDevice probe before the next draw.
    if (r == hr::dxgi_status_occluded) m_occluded = true;
    m_report.presented = true;
    return true;
}

// ---- buffers -------------------------------------------------------------------------------

bool CRenderObject_Direct3D11::MakeQuad(const CorvaneRect& rect, uint8_t alpha,
                                        const std::array<float, 8>& texcoords,
                                        std::shared_ptr<g::buffer>* vertices,
                                        std::shared_ptr<g::buffer>* rectBuffer) {
    Vertex quad[4];
    QuadVertices(alpha, texcoords, quad);
    g::buffer_desc d;
    d.byte_width = sizeof quad;
    d.bind_flags = g::bind::vertex_buffer;
    const std::array<float, 4> r = RectConstants(rect);
    return !hr::failed(m_device->create_buffer(d, quad, vertices)) &&
           MakeConstants(r.data(), sizeof r, rectBuffer);
}

// The callers pass 16 or 32 bytes, as Direct3D 11 wants constant buffer sizes in multiples of 16.
bool CRenderObject_Direct3D11::MakeConstants(const void* data, uint32_t bytes,
                                             std::shared_ptr<g::buffer>* out) {
    g::buffer_desc d;
    d.byte_width = bytes;
    d.bind_flags = g::bind::constant_buffer;
    return !hr::failed(m_device->create_buffer(d, data, out));
}

// Replaces all four vertices, 160 bytes, through the same update call as the constants.
void CRenderObject_Direct3D11::WriteQuadVertices(const std::shared_ptr<g::buffer>& vertices, uint8_t alpha,
                                                 const std::array<float, 8>& texcoords) {
    Vertex quad[4];
    QuadVertices(alpha, texcoords, quad);
    WriteConstants(vertices, quad);
}

// No size is passed, so `data` has to cover the whole buffer. The update itself returns no result,
// which leaves a raised call as the one failure that can be seen here.
bool CRenderObject_Direct3D11::WriteConstants(const std::shared_ptr<g::buffer>& b, const void* data) {
    bool raised = false;
    Guarded("SafeUpdateSubresource", 95, &raised, [&] {
        m_context->update_subresource(b, data);
        return hr::ok;
    });
    return !raised;
}

}  // namespace Corvane
