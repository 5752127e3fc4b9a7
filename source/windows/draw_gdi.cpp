/*
 * Draws pictures in software through GDI-style device contexts: frame pixels are converted to
 * 32-bit BGRA and then copied, stretched, blended or turned into a window or an in-memory bitmap.
 * A context owns the drawing target and lends it to its pictures between BeginDraw and EndDraw. A
 * picture goes through three steps: an update takes the content, Draw records the placement, and
 * Render does the drawing. The black clear of a frame is postponed until it is known whether an
 * opaque drawing covers the whole target. The alpha-mask and shared-texture pictures replace how
 * content arrives and then reuse the same rendering path.
 */
#include "source/windows/draw_gdi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace Corvane {

namespace {

os::ui::rect device_rect(const CorvaneRect& r) {
    const CorvaneEdges e = XywhToRect(r);
    // A mirrored rectangle fills the same pixels as its normal form.
    const int32_t left = std::min(e.left, e.right), right = std::max(e.left, e.right);
    const int32_t top = std::min(e.top, e.bottom), bottom = std::max(e.top, e.bottom);
    return {left, top, right - left, bottom - top};
}

// Reads the bytes in the order red, green, blue: {0x12, 0x34, 0x56} becomes 0x123456.
uint32_t rgb_of(const uint8_t* rgb) {
    return uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | rgb[2];  // memory_dc's 0xRRGGBB
}

// The shared creation steps of the context's and the pictures' factories, after the checks
// that differ between them.
template <class Picture>
int32_t make_picture(uint32_t format, uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& sourceRect,
                     CDrawCtx_GDI* context, bool qualityStretch, IDrawPicture** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    // Everything later relies on this check: the pictures index their bitmap, colour and mask
    // buffers by the source rectangle without testing it again.
    if (!IsPictureRectInside(format, size, sourceRect)) return CORVANE_E_INVALIDARG;
    // Owned by its count; the caller ends with it.
    auto* picture = new (std::nothrow) Picture(context, qualityStretch);
    if (picture == nullptr) return CORVANE_E_OUTOFMEMORY;
    // This reference belongs to the function itself. QueryInterface adds the caller's when it
    // succeeds, and the Release below gives this one back, so a picture that could not be handed
    // out ends there.
    picture->AddRef();
    // A picture without its bitmap still exists; its updates then fail.
    picture->CreateResources(format, size);
    // CreateResources has run before this, so its overrides cannot read m_format or m_size yet and
    // must use their parameters.
    picture->SetPicture(format, colorRange, size, sourceRect);
    void* made = nullptr;
    const int32_t result = picture->QueryInterface(IID_IDrawPicture, &made);
    picture->Release();
    *out = static_cast<IDrawPicture*>(made);
    return result;
}

}  // namespace

// The rectangle tested is the one AlignPictureRect returns for the format, not the raw one. The
// sums are made in 64 bits: an x and a width of 2,000,000,000 each would wrap to a negative number
// in 32 bits and pass as inside.
bool IsPictureRectInside(uint32_t format, const CorvaneSize& size, const CorvaneRect& sourceRect) {
    DrawPictureLayout layout;
    if (!GetDrawPictureLayout(format, size.width, size.height, &layout)) return false;
    if (sourceRect.width <= 0 || sourceRect.height <= 0) return false;
    CorvanePoint origin, shifts;
    CorvaneSize aligned;
    AlignPictureRect(format, sourceRect, &origin, &aligned, &shifts);
    return origin.x >= 0 && origin.y >= 0 && int64_t(origin.x) + aligned.width <= size.width &&
           int64_t(origin.y) + aligned.height <= size.height;
}

// ---- context -------------------------------------------------------------------------------

CDrawCtx_GDI::CDrawCtx_GDI(uint32_t mode, SleepFn sleep) : m_mode(mode), m_sleep(std::move(sleep)) {
    // An empty function is replaced here, so EndDraw can call m_sleep without a test.
    if (!m_sleep) m_sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

CDrawCtx_GDI::~CDrawCtx_GDI() {
    Uninit();
}

// In memory mode the window is ignored and m_windowDC stays null. The frame functions test the
// mode together with m_windowDC before they touch a window.
bool CDrawCtx_GDI::Init(os::ui::window_handle window, const CorvaneRect& view) {
    m_window = m_mode == DrawGdiMode_Memory ? 0 : window;
    m_view = view;
    if (m_mode != DrawGdiMode_Memory) {
        m_windowDC = os::gdi::window_dc::open(window);
        if (!m_windowDC) return false;
    }
    // Without a back buffer nothing could ever be drawn: the context is refused.
    return MakeBackBuffer();
}

bool CDrawCtx_GDI::MakeBackBuffer() {
    // A positive height makes the rows run bottom-up, unlike the pictures' bitmaps, which pass a
    // negative one. Code that writes into these pixels directly has to follow the target's signed
    // stride.
    m_backBuffer = os::gdi::bitmap::create_dib_section(m_view.width, m_view.height, 32);  // bottom-up
    return m_backBuffer != nullptr;
}

int32_t CDrawCtx_GDI::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IDrawContext)) return CopyOut(static_cast<IDrawContext*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IDrawContextGDI)) return CopyOut(static_cast<IDrawContextGDI*>(this), out);
    // Pictures from shared textures are offered through this interface in memory mode alone. A
    // window context clears the output and refuses, so the caller is not left with an old pointer.
    if (IsEqualTvnGuid(iid, IID_IDrawContextAccel)) {
        if (m_mode == DrawGdiMode_Memory) return CopyOut(static_cast<IDrawContextAccel*>(this), out);
        *out = nullptr;
        return CORVANE_E_NOINTERFACE;
    }
    if (IsEqualTvnGuid(iid, IID_IDrawContext_AlphaMaskSupport))
        return CopyOut(static_cast<IDrawContext_AlphaMaskSupport*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CDrawCtx_GDI::SetViewRect(const CorvaneRect& rect) {
    m_view = rect;
    // The bitmap is rebuilt when the size changes or none exists; a view that merely moves keeps
    // it.
    if (!m_backBuffer || m_backBuffer->width() != rect.width || m_backBuffer->rows() != rect.height) MakeBackBuffer();
    return CORVANE_OK;
}

// The upload mode is checked for its range and then dropped, because a GDI picture has just one
// way to take content. Format 0 is refused along with values past the last format.
int32_t CDrawCtx_GDI::CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                        const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                                        IDrawPicture** out) {
    if (uploadMode > kDrawUploadModeLast) return CORVANE_E_INVALIDARG;
    if (kind > kDrawPictureKindLast || format == 0 || format > kDrawPixelFormatLast) return CORVANE_E_INVALIDARG;
    // Snapshots and the downscaling kinds are stretched smoothly.
    const bool quality =
        m_mode == DrawGdiMode_Memory || kind == DrawPictureKind_Mipmap || kind == DrawPictureKind_MipmapCubic;
    return make_picture<CDrawPic_GDI>(format, colorRange, size, sourceRect, this, quality, out);
}

int32_t CDrawCtx_GDI::CreateAlphaMaskDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                                 const CorvaneRect& sourceRect, uint32_t uploadMode,
                                                 IDrawPicture** out) {
    if (uploadMode > kDrawUploadModeLast) return CORVANE_E_INVALIDARG;
    // ComposeAlphaMask multiplies the colour by the mask. Colour that is already multiplied by its
    // own alpha, as BGRA32Premul and I420A give, would be multiplied twice. There is no picture
    // kind here, so memory mode alone decides the smooth stretch.
    if (format == 0 || format == DrawPixelFormat_BGRA32Premul || format >= DrawPixelFormat_I420A)
        return CORVANE_E_INVALIDARG;
    return make_picture<CDrawPic_GDI_WithAlphaMask>(format, colorRange, size, sourceRect, this,
                                                    m_mode == DrawGdiMode_Memory, out);
}

int32_t CDrawCtx_GDI::CreateAccelDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                             const CorvaneRect& sourceRect, uint32_t kind, IDrawPicture** out) {
    if (kind > kDrawPictureKindLast) return CORVANE_E_INVALIDARG;
    // These are the two layouts ReadAccelFrame can read back: NV12 is converted, and the other is
    // copied as four bytes per pixel.
    if (format != DrawPixelFormat_BGRX32 && format != DrawPixelFormat_NV12) return CORVANE_E_INVALIDARG;
    const bool quality =
        m_mode == DrawGdiMode_Memory || kind == DrawPictureKind_Mipmap || kind == DrawPictureKind_MipmapCubic;
    return make_picture<CDrawPic_GDI_Accel>(format, colorRange, size, sourceRect, this, quality, out);
}

int32_t CDrawCtx_GDI::GetAdapterLuid(int32_t*, uint32_t*) {
    return CORVANE_E_NOTIMPL;
}

// Without a target, which is the state after EndDraw, the call succeeds and draws nothing.
int32_t CDrawCtx_GDI::FillRect(const CorvaneRect& rect, const uint8_t* rgb) {
    if (m_target == nullptr || rgb == nullptr) return CORVANE_OK;
    // The announcement has to come before the clear. A fill over the whole target cancels the
    // pending clear; a smaller one lets it run first, so that the clear cannot wipe the fill
    // afterwards.
    WillCoverOpaquely(device_rect(rect));
    ClearIfPending();
    m_target->fill(device_rect(rect), rgb_of(rgb));
    return CORVANE_OK;
}

// The clip belongs to the current target, so a call made while there is none has no effect on the
// next frame.
int32_t CDrawCtx_GDI::SetClipRect(const CorvaneRect& rect) {
    if (m_target != nullptr) {
        const os::ui::rect clip = device_rect(rect);
        m_target->set_clip(&clip);
    }
    return CORVANE_OK;
}

// Chooses where this frame is drawn. m_target then points either at the window's own image, owned
// by m_windowDC, or at m_backDC with the back buffer selected; EndDraw tells the two apart by
// comparing the pointers.
int32_t CDrawCtx_GDI::BeginDraw() {
    m_pictureDC = os::gdi::memory_dc::create_compatible();
    m_target = nullptr;
    // A window's view at its origin is drawn straight into the window's image (in memory
    // shared with the X server where it can be), which the present then shows: no second
    // full-frame copy out of a back buffer of our own.
    if (m_mode != DrawGdiMode_Memory && m_windowDC && m_view.x == 0 && m_view.y == 0) {
        m_target = m_windowDC->back_buffer({m_view.width, m_view.height});
        if (m_target != nullptr) {
            // The window's image is not made anew here, so a clip, transform or mode left on it
            // must not leak into this frame.
            m_target->set_clip(nullptr);
            m_target->reset_world_transform();
            m_target->set_advanced_mode(false);
        }
    }
    // Reached in memory mode, for a view away from the window's origin, and when the window gives
    // no image.
    if (m_target == nullptr) {
        m_backDC = os::gdi::memory_dc::create_compatible();
        m_backDC->select(m_backBuffer.get());
        m_target = m_backDC.get();
    }
    // This is the default for pictures without the smooth stretch. RenderImpl switches to halftone
    // for the others and puts this mode back.
    m_target->set_stretch_mode(os::gdi::stretch_mode::color_on_color);
    m_clearPending = true;  // most frames cover the view: the first drawing decides
    return CORVANE_OK;
}

// Tells whether an opaque drawing over area would leave no pixel of the target untouched. With a
// 1280 × 720 target, the area {-10, 0, 1300, 720} passes, since -10 + 1300 = 1290 reaches past
// 1280. If the clip is {0, 0, 1280, 700}, the answer is still no: the last 20 rows would not be
// written.
bool CDrawCtx_GDI::CoversTarget(const os::ui::rect& area) const {
    const auto covers = [this](const os::ui::rect& r) {
        return r.x <= 0 && r.y <= 0 && int64_t(r.x) + r.width >= m_target->width() &&
               int64_t(r.y) + r.height >= m_target->height();
    };
    // Drawing stays inside the clip: what lies outside it would keep the last frame.
    const os::ui::rect* clip = m_target != nullptr ? m_target->clip() : nullptr;
    // The null test has to stay first, because the lambda reads the target's size.
    return m_target != nullptr && covers(area) && (clip == nullptr || covers(*clip));
}

// The caller promises to write every pixel of area opaquely, and must say so before it draws.
// Areas are judged one at a time: two halves that together fill the target do not cancel the
// clear.
void CDrawCtx_GDI::WillCoverOpaquely(const os::ui::rect& area) {
    if (m_clearPending && CoversTarget(area)) m_clearPending = false;
}

void CDrawCtx_GDI::ClearIfPending() {
    if (!m_clearPending) return;
    // Dropped before the fill, so the clear runs at most once in a frame, however many callers ask
    // for it.
    m_clearPending = false;
    if (m_target == nullptr) return;
    // The whole view, whatever clip was set since BeginDraw: the clear waits past SetClipRect,
    // which every frame's drawing starts with, so that a picture covering the view spares it.
    const os::ui::rect* clip = m_target->clip();
    // Copied by value, because the pointer comes from the target, whose clip is removed on the
    // next line.
    const os::ui::rect kept = clip != nullptr ? *clip : os::ui::rect{};
    m_target->set_clip(nullptr);
    m_target->fill(device_rect(m_view), 0);
    if (clip != nullptr) m_target->set_clip(&kept);
}

int32_t CDrawCtx_GDI::EndDraw() {
    // A frame in which nothing was drawn still has its clear pending here; without this call the
    // window would show old pixels.
    ClearIfPending();
    if (m_mode != DrawGdiMode_Memory && m_windowDC && m_target != nullptr) {
        const os::ui::rect area = {m_view.x, m_view.y, m_view.width, m_view.height};
        // If the frame was drawn straight into the window's image, it just has to be shown.
        // Otherwise the back buffer is first copied to the view's place in that image, and it is
        // shown if the copy succeeded.
        if (m_target != m_backDC.get()) {
            m_windowDC->present(area);
        } else if (m_backBuffer) {
            // The image must reach the far edges of the view, not just have its size: a view {100,
            // 50, 640, 480} asks for 740 × 530.
            os::gdi::memory_dc* window = m_windowDC->back_buffer({area.right(), area.bottom()});
            if (window != nullptr && window->bit_blt(area.x, area.y, area.width, area.height, *m_backDC, 0, 0))
                m_windowDC->present(area);
        }
    }
    // Cleared before the device contexts go, because it may point into m_backDC.
    m_target = nullptr;
    m_clearPending = false;
    m_pictureDC.reset();
    m_backDC.reset();
    // The pause comes after the present, so it delays the return to the caller and not the frame
    // on screen.
    if (m_mode == DrawGdiMode_WindowPaced) m_sleep(kDrawGdiPacedPauseMs);
    return CORVANE_OK;
}

// Returns a copy that the caller owns; later frames do not change it. The return value and *out
// hold the same pointer, so it must be freed once. Both are null when there is no back buffer.
os::gdi::bitmap* CDrawCtx_GDI::GetBitmap(os::gdi::bitmap** out) {
    ClearIfPending();
    os::gdi::bitmap* copy = m_backBuffer ? m_backBuffer->copy_dib_section().release() : nullptr;
    if (out != nullptr) *out = copy;
    return copy;
}

// Converts a whole picture into dst, whose rows are dstStride bytes apart. The content pointer
// must cover all planes of the layout for this format and size; null content and a format without
// a layout give false.
bool CDrawCtx_GDI::ConvertToBgra32(uint32_t format, uint32_t colorRange, const uint8_t* content, int32_t width,
                                   int32_t height, uint8_t* dst, int32_t dstStride) {
    DrawPictureLayout layout;
    if (content == nullptr || !GetDrawPictureLayout(format, width, height, &layout)) return false;
    bool fault = false;
    const int32_t stride = int32_t(layout.stride[0]);
    switch (format) {
        case DrawPixelFormat_BGRX32:
        case DrawPixelFormat_BGRA32:
        case DrawPixelFormat_BGRA32Premul:
            CopyPixelRows32(content, stride, dst, dstStride, width, height, &fault);
            return !fault;
        case DrawPixelFormat_BGR24:
            ConvertRgb24ToRgb32(content, stride, dst, dstStride, width, height, &fault);
            return !fault;
        case DrawPixelFormat_BGR24VFlip:  // read from the last row up
            // Starts at the last stored row and steps backwards: with 3 rows the read begins 2
            // strides in and goes on with -stride, so the last row lands first in dst.
            ConvertRgb24ToRgb32(content + size_t(height - 1) * layout.stride[0], -stride, dst, dstStride, width,
                                height, &fault);
            return !fault;
        default:
            return ConvertYuvToBgra32(format, colorRange == DrawColorRange_Limited, content, layout, width, height,
                                      dst, dstStride);
    }
}

// Converts one rectangle of the picture. dst is where the rectangle's first pixel goes, not the
// picture's. A false result also means "not possible this way", for another format or an odd
// start, and RenderImpl then converts the whole picture into its bitmap.
bool CDrawCtx_GDI::ConvertPartToBgra32(uint32_t format, uint32_t colorRange, const uint8_t* content,
                                       int32_t width, int32_t height, const os::ui::rect& part, uint8_t* dst,
                                       int32_t dstStride) {
    DrawPictureLayout l;
    if (content == nullptr || part.x < 0 || part.y < 0 || part.width <= 0 || part.height <= 0 ||
        int64_t(part.x) + part.width > width || int64_t(part.y) + part.height > height ||
        !GetDrawPictureLayout(format, width, height, &l))
        return false;
    const int option = colorRange == DrawColorRange_Limited ? 1 : 0;
    const size_t x = size_t(part.x), y = size_t(part.y);
    const uint32_t w = uint32_t(part.width), h = uint32_t(part.height);
    const uint8_t* luma = content + l.offset[0] + y * l.stride[0];
    // In I420, YV12 and NV12 one chroma sample serves 2 × 2 pixels. A part at (6, 4) starts at
    // chroma column 3, row 2; a part at x = 5 would start in the middle of a sample and shift the
    // colours.
    const bool halves = x % 2 == 0 && y % 2 == 0;  // the part starts on a chroma sample
    ConvertInOneSlice();
    switch (format) {
        case DrawPixelFormat_BGRX32:
        case DrawPixelFormat_BGRA32:
        case DrawPixelFormat_BGRA32Premul: {
            bool fault = false;
            CopyPixelRows32(luma + x * 4, int32_t(l.stride[0]), dst, dstStride, part.width, part.height, &fault);
            return !fault;
        }
        case DrawPixelFormat_I420:
        case DrawPixelFormat_YV12:
            return halves && ConvertI420ToBgra32(option, luma + x, content + l.offset[1] + y / 2 * l.stride[1] + x / 2,
                                                 content + l.offset[2] + y / 2 * l.stride[2] + x / 2,
                                                 int32_t(l.stride[0]), int32_t(l.stride[1]), dst, dstStride, w, h);
        case DrawPixelFormat_NV12:
            // U and V alternate in one plane, so the byte offset within a chroma row is x itself:
            // x = 6 is pair 3, and 3 pairs take 6 bytes. The row is still y / 2.
            return halves && ConvertNv12ToBgra32(option, luma + x, content + l.offset[1] + y / 2 * l.stride[1] + x,
                                                 int32_t(l.stride[0]), dst, dstStride, w, h);
        default:
            return false;
    }
}

// A context draws on one thread, beside whatever decodes the frames: conversions cut into
// slices on the library's threads would add their wake-ups and waits to every frame.
void CDrawCtx_GDI::ConvertInOneSlice() {
    // m_oneSlice remembers success alone: if the setup fails, the next conversion tries again.
    if (!m_oneSlice && EnsureInit()) m_oneSlice = SetColorConvertThreads(1);
}

bool CDrawCtx_GDI::ConvertYuvToBgra32(uint32_t format, bool limitedRange, const uint8_t* content,
                                      const DrawPictureLayout& l, int32_t width, int32_t height, uint8_t* dst,
                                      int32_t dstStride) {
    ConvertInOneSlice();
    const int option = limitedRange ? 1 : 0;
    const uint32_t w = uint32_t(width), h = uint32_t(height);
    const uint8_t* y = content + l.offset[0];
    const int32_t luma = int32_t(l.stride[0]);
    switch (format) {
        case DrawPixelFormat_I420:
        case DrawPixelFormat_YV12:  // the layout gives U and V where each format keeps them
            return ConvertI420ToBgra32(option, y, content + l.offset[1], content + l.offset[2], luma,
                                       int32_t(l.stride[1]), dst, dstStride, w, h);
        case DrawPixelFormat_YUY2:
            return ConvertYuy2ToBgra32(option, y, luma, dst, dstStride, w, h);
        case DrawPixelFormat_UYVY:
            return ConvertUyvyToBgra32(option, y, luma, dst, dstStride, w, h);
        // One stride is passed for both planes, since a chroma row of interleaved pairs takes as
        // many bytes as a luma row. I444 below does the same for its three full-size planes.
        case DrawPixelFormat_NV12:
            return ConvertNv12ToBgra32(option, y, content + l.offset[1], luma, dst, dstStride, w, h);
        case DrawPixelFormat_I444:
            return ConvertI444ToBgra32(option, y, content + l.offset[1], content + l.offset[2], luma, dst, dstStride,
                                       w, h);
        case DrawPixelFormat_I420A:  // premultiplied by the alpha plane
            return ConvertI420AlphaToBgra32(option, y, content + l.offset[1], content + l.offset[2],
                                            content + l.offset[3], luma, int32_t(l.stride[1]), dst, dstStride, w, h);
        default:
            return false;
    }
}

int32_t CreateDrawCtxGdi(os::ui::window_handle window, const CorvaneRect& view, uint32_t mode, IDrawContext** out,
                         CDrawCtx_GDI::SleepFn sleep) {
    // The constructor stores the mode and the sleep function and cannot report a failure. Opening
    // the window and making the back buffer are therefore left to Init, whose result the callback
    // passes on.
    return CreateTvnInterface<CDrawCtx_GDI>(
        IID_IDrawContext, out, [&](CDrawCtx_GDI& context) { return context.Init(window, view); }, mode,
        std::move(sleep));
}

// The upload mode is unnamed because it changes nothing here. Unlike the context's methods, these
// three factories leave the smooth stretch to the caller and check just the rectangle with its
// format and size.
int32_t CreateDrawPicGdi(uint32_t format, uint32_t colorRange, const CorvaneSize& size, const CorvaneRect& sourceRect,
                         uint32_t, CDrawCtx_GDI* context, bool qualityStretch, IDrawPicture** out) {
    return make_picture<CDrawPic_GDI>(format, colorRange, size, sourceRect, context, qualityStretch, out);
}

int32_t CreateDrawPicGdiWithAlphaMask(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                      const CorvaneRect& sourceRect, uint32_t, CDrawCtx_GDI* context,
                                      bool qualityStretch, IDrawPicture** out) {
    return make_picture<CDrawPic_GDI_WithAlphaMask>(format, colorRange, size, sourceRect, context, qualityStretch,
                                                    out);
}

int32_t CreateDrawPicGdiAccel(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect, uint32_t, CDrawCtx_GDI* context, bool qualityStretch,
                              IDrawPicture** out) {
    return make_picture<CDrawPic_GDI_Accel>(format, colorRange, size, sourceRect, context, qualityStretch, out);
}

// ---- pictures ------------------------------------------------------------------------------

CDrawPic_GDI::CDrawPic_GDI(CDrawCtx_GDI* context, bool qualityStretch)
    : m_context(context), m_qualityStretch(qualityStretch) {}

CDrawPic_GDI::~CDrawPic_GDI() = default;

int32_t CDrawPic_GDI::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IDrawPicture)) return CopyOut(static_cast<IDrawPicture*>(this), out);
    // Held content means that the picture keeps the caller's pointer instead of converting at
    // once, so a picture that does not take it hides the interface and callers fall back to
    // UpdateContent.
    if (IsEqualTvnGuid(iid, IID_IDrawPicture_HeldContent) && TakesHeldContent())
        return CopyOut(static_cast<IDrawPicture_HeldContent*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

bool CDrawPic_GDI::CreateResources(uint32_t, const CorvaneSize& size) {
    // The negative height puts the first picture row at row(0), which is where the conversions
    // start writing.
    m_bitmap = os::gdi::bitmap::create_dib_section(size.width, -size.height, 32);  // top-down
    return m_bitmap != nullptr;
}

void CDrawPic_GDI::SetPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                              const CorvaneRect& sourceRect) {
    m_format = format;
    m_colorRange = colorRange;
    m_size = size;
    m_valid = sourceRect;
}

// Forgets a held frame first, so that Render cannot convert from the old pointer over the new
// pixels. The result is 1 or 0, not a CORVANE code.
int32_t CDrawPic_GDI::UpdateContent(const void* content) {
    m_held = nullptr;
    m_bitmapStale = false;
    return UpdateContentImpl(content) ? 1 : 0;
}

// Keeps the pointer without copying the pixels. The caller must leave the buffer alive and
// unchanged for as long as the picture may be rendered, until another update replaces it. The
// conversion waits for Render, so 1 here means the frame was accepted, not that it was converted.
int32_t CDrawPic_GDI::UpdateHeldContent(const void* content) {
    DrawPictureLayout layout;
    // A one-pixel source is looked at now, to be drawn as a fill.
    if (!m_bitmap || content == nullptr || (m_valid.width == 1 && m_valid.height == 1) ||
        !GetDrawPictureLayout(m_format, m_size.width, m_size.height, &layout))
        return UpdateContent(content);
    m_held = static_cast<const uint8_t*>(content);
    m_bitmapStale = true;
    return 1;
}

bool CDrawPic_GDI::UpdateContentImpl(const void* content) {
    if (!m_bitmap) return false;
    if (!m_context->ConvertToBgra32(m_format, m_colorRange, static_cast<const uint8_t*>(content), m_size.width,
                                    m_size.height, m_bitmap->row(0), m_bitmap->stride()))
        return false;
    IsSolidColor();
    return true;
}

// Returns nothing despite its name: it records in m_solid whether a one-pixel source is opaque, so
// that Render can fill instead of stretching. Sources of another size leave m_solid as it was.
void CDrawPic_GDI::IsSolidColor() {
    if (m_valid.width != 1 || m_valid.height != 1) return;
    const uint8_t* p = m_bitmap->row(m_valid.y) + size_t(m_valid.x) * 4;
    m_solid = p[3] == 255;
    // The bitmap holds blue first while FillRect wants red first, so the bytes are swapped: {0x10,
    // 0x20, 0x30, 0xFF} is kept as {0x30, 0x20, 0x10, 0xFF}.
    if (m_solid) m_solidColor[0] = p[2], m_solidColor[1] = p[1], m_solidColor[2] = p[0], m_solidColor[3] = p[3];
}

// Draw flags have no effect on a GDI picture, but setting them is not an error.
int32_t CDrawPic_GDI::SetDrawFlags(uint32_t) {
    return CORVANE_OK;
}

// Draws nothing: it stores the placement and prepares the transform for Render, which can be
// repeated with the same placement.
int32_t CDrawPic_GDI::Draw(const CorvaneRect& sourceRect, uint32_t rotation, uint8_t verticalFlip,
                           uint8_t horizontalFlip, uint8_t alpha, const CorvaneRect& destRect) {
    m_placedSource = sourceRect;
    m_placedDest = destRect;
    // Rotation counts quarter turns and wraps, so 5 is the same as 1.
    m_rotation = rotation & 3;
    m_verticalFlip = verticalFlip;
    m_horizontalFlip = horizontalFlip;
    m_alpha = alpha;
    // The unit translations turn the picture about the destination's centre: quarter turns
    // map its area, the others map its pixels (hence the − 1).
    MakeRotateMirrorXform(m_rotation, horizontalFlip != 0, verticalFlip != 0, &m_xform);
    const int32_t pixels = m_rotation == 1 || m_rotation == 3 ? 0 : 1;
    // For a half turn or a mirroring of a destination at x = 10 with width 100, the factor is 2 ·
    // 10 + 100 - 1 = 119: pixel 10 goes to 109 and pixel 109 to 10. For a quarter turn it is 120,
    // because there edges are mapped and not pixels. The 64-bit product keeps large coordinates
    // from overflowing.
    m_xform.dx *= float(2 * int64_t(destRect.x) + destRect.width - pixels);
    m_xform.dy *= float(2 * int64_t(destRect.y) + destRect.height - pixels);
    return CORVANE_OK;
}

int32_t CDrawPic_GDI::SetAlphaBlend(uint8_t blend) {
    m_alphaBlend = blend != 0;
    return CORVANE_OK;
}

// Both the switch and a format with alpha are needed. A BGRA32 picture with the switch off is
// copied as if it were opaque.
bool CDrawPic_GDI::BlendsAlpha() const {
    return m_alphaBlend && (m_format == DrawPixelFormat_BGRA32 || m_format == DrawPixelFormat_BGRA32Premul ||
                            m_format == DrawPixelFormat_I420A);
}

int32_t CDrawPic_GDI::Render() {
    RenderImpl();
    return CORVANE_OK;
}

// Answers whether RenderImpl will write every destination pixel opaquely, which is what
// WillCoverOpaquely requires. A change to the drawing branches there has to be matched here, or
// the frame may lose a clear it needs.
bool CDrawPic_GDI::CoversDestination() const {
    if (!m_bitmap || BlendsAlpha() || m_rotation != 0 || m_verticalFlip != 0 || m_horizontalFlip != 0) return false;
    if (m_placedDest.width <= 0 || m_placedDest.height <= 0) return false;
    // The same condition as for the fill in RenderImpl. The source rectangle does not matter for a
    // fill, so it is not checked.
    if (m_solid && m_alpha == 255) return true;  // drawn as a fill
    const int64_t x = int64_t(m_placedSource.x) + m_valid.x, y = int64_t(m_placedSource.y) + m_valid.y;
    // A source reaching past the bitmap would leave part of the destination unwritten. With
    // m_valid.x = 8, a source 640 wide at x = 0 ends at 648 and fails for a bitmap 640 wide.
    return m_placedSource.width > 0 && m_placedSource.height > 0 && x >= 0 && y >= 0 &&
           x + m_placedSource.width <= m_bitmap->width() && y + m_placedSource.height <= m_bitmap->rows();
}

// Converts a held frame directly into the target's pixels and so spares the bitmap and one copy.
// This works for an opaque, unturned, unmirrored picture shown 1:1 whose source lies inside the
// frame. False sends RenderImpl down the ordinary path; true means there is nothing left to draw.
bool CDrawPic_GDI::RenderHeldStraight() {
    if (m_held == nullptr || BlendsAlpha() || m_rotation != 0 || m_verticalFlip != 0 || m_horizontalFlip != 0)
        return false;
    const CorvaneRect& dst = m_placedDest;
    const int64_t sx = int64_t(m_placedSource.x) + m_valid.x, sy = int64_t(m_placedSource.y) + m_valid.y;
    if (dst.width <= 0 || dst.height <= 0 || dst.width != m_placedSource.width ||
        dst.height != m_placedSource.height || sx < 0 || sy < 0 || sx + dst.width > m_size.width ||
        sy + dst.height > m_size.height)
        return false;
    os::gdi::memory_dc* target = m_context->BackDC();
    // These writes bypass the device context, so a world transform would not be applied to them;
    // the target must have direct pixels and the identity transform.
    if (target == nullptr || target->pixels() == nullptr || target->world_transform() != os::gdi::xform{})
        return false;
    // What a blit would write: the destination inside the picture drawn into and its clip.
    int64_t left = std::max<int64_t>(dst.x, 0), top = std::max<int64_t>(dst.y, 0);
    int64_t right = std::min<int64_t>(int64_t(dst.x) + dst.width, target->width());
    int64_t bottom = std::min<int64_t>(int64_t(dst.y) + dst.height, target->height());
    // The clip has to be applied by hand for the same reason.
    if (const os::ui::rect* clip = target->clip()) {
        left = std::max<int64_t>(left, clip->x), top = std::max<int64_t>(top, clip->y);
        right = std::min<int64_t>(right, clip->right()), bottom = std::min<int64_t>(bottom, clip->bottom());
    }
    // Nothing is visible, which counts as done: falling back would convert a whole frame for no
    // pixels.
    if (right <= left || bottom <= top) return true;
    // Moves the cut-off edges back into the picture. With dst.x = -10, a width of 100 and sx = 4,
    // left becomes 0, so the part starts at 4 + 0 + 10 = 14 and is 90 wide.
    const os::ui::rect part = {int32_t(sx + left - dst.x), int32_t(sy + top - dst.y), int32_t(right - left),
                               int32_t(bottom - top)};
    // The offsets are signed so that a target whose rows run upwards, with a negative stride, is
    // addressed correctly.
    uint8_t* first = target->pixels() + ptrdiff_t(top) * target->stride() + ptrdiff_t(left) * 4;
    return m_context->ConvertPartToBgra32(m_format, m_colorRange, m_held, m_size.width, m_size.height, part, first,
                                          target->stride());
}

void CDrawPic_GDI::RenderImpl() {
    // Has to come before any drawing, because it decides whether the frame's clear is still
    // needed.
    if (CoversDestination()) m_context->WillCoverOpaquely(device_rect(m_placedDest));
    // The bitmap stays stale after this shortcut. If the same frame is later drawn scaled or
    // turned, it is converted below at that moment.
    if (RenderHeldStraight()) return;
    if (m_bitmapStale) {
        // Dropped first, so one held frame goes into the bitmap at most once, however often it is
        // rendered.
        m_bitmapStale = false;
        if (!m_context->ConvertToBgra32(m_format, m_colorRange, m_held, m_size.width, m_size.height,
                                        m_bitmap->row(0), m_bitmap->stride()))
            return;
    }
    os::gdi::memory_dc* back = m_context->BackDC();
    os::gdi::memory_dc* pictures = m_context->PictureDC();
    if (back == nullptr || pictures == nullptr || !m_bitmap) return;
    // The target is shared by all drawings of the frame, so the former mode is kept and put back
    // at the end.
    const os::gdi::stretch_mode previous =
        m_qualityStretch ? back->set_stretch_mode(os::gdi::stretch_mode::halftone) : back->stretch_mode_now();

    CorvaneRect src = m_placedSource;
    // The source given to Draw counts from the corner of the picture's valid rectangle, while the
    // bitmap holds the whole picture.
    src.x += m_valid.x, src.y += m_valid.y;
    CorvaneRect dst = m_placedDest;
    const bool blend = BlendsAlpha();
    const bool flipped = m_verticalFlip != 0 || m_horizontalFlip != 0;
    // Chooses the cheapest operation when called, after the branches below have adjusted src and
    // dst. Only the blending call takes m_alpha.
    auto blit = [&] {
        if (blend)
            back->alpha_blend(dst.x, dst.y, dst.width, dst.height, *pictures, src.x, src.y, src.width, src.height,
                              m_alpha, true);
        else if (src.width == dst.width && src.height == dst.height)
            back->bit_blt(dst.x, dst.y, dst.width, dst.height, *pictures, src.x, src.y);
        else
            back->stretch_blt(dst.x, dst.y, dst.width, dst.height, *pictures, src.x, src.y, src.width, src.height);
    };

    // A single opaque colour looks the same turned or mirrored, so this comes before all the other
    // cases.
    if (m_solid && m_alpha == 255) {
        m_context->FillRect(dst, m_solidColor);
    } else if (m_rotation == 0 && !blend) {
        // Without blending, mirroring is done by changing the source rectangle and needs no
        // transform. A blended mirrored picture goes to the last branch, since GDI's AlphaBlend
        // does not mirror.
        MirrorRect(&src, m_horizontalFlip != 0, m_verticalFlip != 0);
        os::gdi::bitmap* old = pictures->select(m_bitmap.get());
        blit();
        // Takes the bitmap out of the shared device context again, so that it does not stay
        // selected there after the picture is gone.
        pictures->select(old);
    } else if (m_rotation == 0 && !flipped) {
        os::gdi::bitmap* old = pictures->select(m_bitmap.get());
        blit();
        pictures->select(old);
    } else {
        // GDI accepts a world transform only in the advanced graphics mode, so the mode is set
        // first. On the way out the transform is reset first, because the mode cannot be left
        // while a transform is in force.
        const bool advanced = back->set_advanced_mode(true);
        back->set_world_transform(m_xform);
        // A quarter turn exchanges the axes, so the rectangle is given with them exchanged: {10,
        // 20, 100, 50} is drawn as {20, 10, 50, 100}, and the transform brings it back to the
        // intended place.
        if (m_rotation == 1 || m_rotation == 3) dst = {dst.y, dst.x, dst.height, dst.width};
        os::gdi::bitmap* old = pictures->select(m_bitmap.get());
        blit();
        pictures->select(old);
        back->reset_world_transform();
        back->set_advanced_mode(advanced);
    }
    if (m_qualityStretch) back->set_stretch_mode(previous);
}

// ---- pictures with an alpha plane ----------------------------------------------------------

int32_t CDrawPic_GDI_WithAlphaMask::QueryInterface(const TVNGUID& iid, void** out) {
    if (out == nullptr) return CORVANE_E_POINTER;
    if (IsEqualTvnGuid(iid, IID_IDrawPicture_AlphaMask)) return CopyOut(static_cast<IDrawPicture_AlphaMask*>(this), out);
    return CDrawPic_GDI::QueryInterface(iid, out);
}

// Keeps the plain colour and the mask beside the bitmap, so either can be updated without the
// other being sent again. The mask starts at zero, which makes the picture fully transparent until
// a mask arrives.
bool CDrawPic_GDI_WithAlphaMask::CreateResources(uint32_t format, const CorvaneSize& size) {
    const bool made = CDrawPic_GDI::CreateResources(format, size);
    if (!made) return false;
    try {
        m_color.assign(size_t(size.width) * size_t(size.height) * 4, 0);
        m_mask.assign(size_t(size.width) * size_t(size.height), 0);
    } catch (const std::bad_alloc&) {
        m_color.clear(), m_mask.clear();
        m_bitmap.reset();  // without its buffers the picture cannot be updated
        return false;
    }
    return true;
}

// Writes to m_color and not to the bitmap; the bitmap receives the product of colour and mask at
// the next render.
bool CDrawPic_GDI_WithAlphaMask::UpdateContentImpl(const void* content) {
    if (!m_bitmap) return false;
    if (!m_context->ConvertToBgra32(m_format, m_colorRange, static_cast<const uint8_t*>(content), m_size.width,
                                    m_size.height, m_color.data(), m_size.width * 4))
        return false;
    m_maskDirty = true;
    return true;
}

int32_t CDrawPic_GDI_WithAlphaMask::UpdateAlphaMask(const uint8_t* plane) {
    if (!m_bitmap || plane == nullptr) return 0;
    // The factories made sure the source rectangle lies inside the picture.
    const size_t width = size_t(m_size.width);
    // The incoming plane is packed and has the size of the valid rectangle, while m_mask has the
    // size of the picture. For a picture 128 wide and a valid rectangle at (8, 4), the first row
    // goes to index 4 · 128 + 8 = 520.
    for (int32_t y = 0; y < m_valid.height; ++y)
        std::memcpy(m_mask.data() + (size_t(m_valid.y) + size_t(y)) * width + size_t(m_valid.x),
                    plane + size_t(y) * size_t(m_valid.width), size_t(m_valid.width));
    m_maskDirty = true;
    return 1;
}

void CDrawPic_GDI_WithAlphaMask::ComposeAlphaMask() {
    const size_t width = size_t(m_size.width);
    for (int32_t y = m_valid.y; y < m_valid.y + m_valid.height; ++y) {
        uint8_t* out = m_bitmap->row(y);
        for (int32_t x = m_valid.x; x < m_valid.x + m_valid.width; ++x) {
            const size_t at = size_t(y) * width + size_t(x);
            const uint32_t a = m_mask[at];
            const uint8_t* c = m_color.data() + at * 4;
            uint8_t* p = out + size_t(x) * 4;
            // Premultiplies the colour, rounding down: 200 with a mask of 128 gives 25600 / 255 =
            // 100. A mask of 255 keeps the colour, and 0 makes the pixel all zero.
            p[0] = uint8_t(c[0] * a / 255), p[1] = uint8_t(c[1] * a / 255), p[2] = uint8_t(c[2] * a / 255);
            p[3] = uint8_t(a);
        }
    }
}

void CDrawPic_GDI_WithAlphaMask::RenderImpl() {
    // Composing waits until here, so a new colour frame and a new mask for the same frame cost one
    // pass, and repeated renders cost none.
    if (m_maskDirty && m_bitmap) {
        ComposeAlphaMask();
        m_maskDirty = false;
    }
    // The fill shortcut ignores the mask, so it is switched off before the base class draws.
    m_solid = false;
    CDrawPic_GDI::RenderImpl();
}

// ---- pictures from shared textures ---------------------------------------------------------

bool CDrawPic_GDI_Accel::CreateResources(uint32_t format, const CorvaneSize& size) {
    const bool made = CDrawPic_GDI::CreateResources(format, size);
    ID3d11SharedHandleHelper* helper = m_context->EnsureSharedHandleHelper();
    // The staging texture is where each shared frame is copied for reading. If there is no helper
    // or no texture, m_staging stays null: the picture exists, but its updates return 0.
    if (helper != nullptr) helper->CreateStagingTexture(format, size.width, size.height, &m_staging);
    return made;
}

// The content pointer carries the value of a shared handle here; it is passed on as a number and
// never read through.
bool CDrawPic_GDI_Accel::UpdateContentImpl(const void* sharedHandle) {
    if (!m_bitmap || m_staging == nullptr) return false;
    if (!m_context->ReadAccelFrame(reinterpret_cast<uintptr_t>(sharedHandle), m_staging, m_format, m_colorRange,
                                   m_size.width, m_size.height, m_bitmap->row(0), m_bitmap->stride()))
        return false;
    IsSolidColor();
    return true;
}

// Made when the first shared-texture picture needs it and then kept for the context's other
// pictures. A failure leaves it null, and the next picture tries again.
ID3d11SharedHandleHelper* CDrawCtx_GDI::EnsureSharedHandleHelper() {
    if (!m_sharedHandleHelper) {
        ID3d11SharedHandleHelper* made = nullptr;
        if (CreateD3d11SharedHandleHelperDefault(&made) == CORVANE_OK)
            m_sharedHandleHelper = CTvnPtr<ID3d11SharedHandleHelper>(made);
    }
    return m_sharedHandleHelper.get();
}

bool CDrawCtx_GDI::ReadAccelFrame(uint64_t handle, const std::shared_ptr<os::gpu::texture2d>& staging,
                                  uint32_t format, uint32_t colorRange, int32_t width, int32_t height, uint8_t* dst,
                                  int32_t dstStride) {
    // Does not create the helper: that already happened when the picture made its staging texture.
    ID3d11SharedHandleHelper* helper = m_sharedHandleHelper.get();
    if (helper == nullptr || helper->CopySharedTexture(handle, staging) != CORVANE_OK) return false;
    const uint8_t* data = nullptr;
    uint32_t pitch = 0;
    if (helper->MapTexture(staging, &data, &pitch) != CORVANE_OK) return false;
    if (format == DrawPixelFormat_NV12) {
        // The mapped chroma plane follows the luma plane's rows at the texture's pitch, not at the
        // picture's width: with a pitch of 2048 and 1080 rows it starts at byte 2,211,840.
        ConvertNv12ToBgra32(colorRange == DrawColorRange_Limited ? 1 : 0, data, data + size_t(pitch) * height,
                            int32_t(pitch), dst, dstStride, uint32_t(width), uint32_t(height));
    } else {
        // Copied row by row, because the mapped pitch may be larger than the width · 4 bytes of
        // pixels.
        for (int32_t row = 0; row < height; ++row)
            std::memcpy(dst + size_t(row) * dstStride, data + size_t(row) * pitch, size_t(width) * 4);
    }
    // The mapped pointer is valid up to this call, so all reading has to be finished before it. A
    // return added after MapTexture must unmap as well.
    helper->UnmapTexture(staging);
    return true;
}

}  // namespace Corvane
