/*
 * Turns delivered I420 frames into 32-bit pictures and paints them into a window on the CPU. A
 * frame is checked and unpacked into plane pointers, converted into a held picture, then composed
 * with the background in a back buffer and presented. The conversion has a scalar and an SSE2 path
 * built on the same integer constants, so a change to the arithmetic of one has to be made in the
 * other. The held picture, window size, background and fit mode share one mutex, and painting
 * happens with it held. Size, colour and fit mode changes are only recorded, and show at the next
 * delivery, clear or repaint.
 */
#include "app/blit_video_renderer.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "source/content.h"
#include "source/frame_keys.h"
#include "source/memory_buffer.h"

namespace Corvane {

namespace {

uint8_t clamp255(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The picture a frame carries, checked against its own description.
struct i420_view {
    // These point into the frame's buffer and own nothing, so the view is usable only while a
    // reference to that buffer is held.
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int32_t width = 0, height = 0;
    os::ui::rect valid;
};

// Fills `out` only from values that passed their checks. The buffer goes back through `buffer`
// because the plane pointers in `out` depend on it: the caller has to keep it until the pixels are
// converted. On false, `out` may be partly filled and must not be used.
bool read_frame(IContainer* frame, CTvnPtr<IMemoryBuffer>& buffer, i420_view* out) {
    uint32_t format = 0;
    if (frame->GetUInt32(VFKEY_FORMAT, &format) != CORVANE_OK || format != VideoPixelFormat_I420)
        return false;
    uint32_t size[2] = {0, 0};
    if (frame->GetPair(VFKEY_SIZE, size) != CORVANE_OK) return false;
    const uint32_t w = size[0], h = size[1];
    // I420 needs whole 2 × 2 chroma blocks.
    if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0 || w > os::gdi::memory_dc::kMaxSide ||
        h > os::gdi::memory_dc::kMaxSide)
        return false;
    void* object = nullptr;
    if (frame->GetUnknown(VFKEY_BUFFER, IID_IMemoryBuffer, &object) != CORVANE_OK || object == nullptr)
        return false;
    buffer = CTvnPtr<IMemoryBuffer>(static_cast<IMemoryBuffer*>(object));
    uint8_t* data = nullptr;
    uint32_t length = 0;
    if (buffer->GetData(&data) != CORVANE_OK || buffer->GetLength(&length) != CORVANE_OK || data == nullptr)
        return false;
    // Widened before multiplying, so the product is formed in 64 bits. The planes are packed
    // without row padding: 1280 × 720 gives 921600 luma bytes, U at offset 921600, V at 1152000,
    // and a required length of 1382400.
    const uint64_t luma = uint64_t(w) * h;
    if (length < luma * 3 / 2) return false;
    out->width = static_cast<int32_t>(w);
    out->height = static_cast<int32_t>(h);
    out->y = data;
    out->u = data + luma;
    out->v = data + luma + luma / 4;
    out->valid = {0, 0, out->width, out->height};
    uint8_t blob[16];
    uint32_t blob_size = 0;
    const int32_t r = frame->GetBlob(VFKEY_VALID_RECT, blob, sizeof blob, &blob_size);
    // The valid rectangle is optional: without one the whole picture set above stands. Any other
    // failure, or a blob of another size, rejects the frame.
    if (r == CORVANE_E_KEYNOTFOUND) return true;
    if (r != CORVANE_OK || blob_size != sizeof blob) return false;
    uint32_t v[4];
    // The order of these tests matters: `w - v[0]` cannot wrap because `v[0] > w` has been ruled
    // out by then. With w = 640 and a left edge of 600, a width of 48 exceeds the remaining 40 and
    // is refused.
    std::memcpy(v, blob, sizeof v);  // four native 32-bit values, as the framework writes them
    // Compared unsigned: a negative field is far out of range.
    if (v[2] == 0 || v[3] == 0 || v[0] > w || v[1] > h || v[2] > w - v[0] || v[3] > h - v[1]) return false;
    out->valid = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2]),
                  static_cast<int32_t>(v[3])};
    return true;
}

}  // namespace

// BT.601 limited range in 8.8 fixed point:
//   R = 1.164 (Y - 16) + 1.596 (V - 128)
//   G = 1.164 (Y - 16) - 0.391 (U - 128) - 0.813 (V - 128)
//   B = 1.164 (Y - 16) + 2.018 (U - 128)
namespace {

// The factors above times 256, for example 1.164 × 256 ≈ 298. They are 16-bit because the SSE2
// path multiplies them in 16-bit lanes.
constexpr int16_t kLuma = 298, kBlueU = 516, kGreenU = -100, kGreenV = -208, kRedV = 409;

inline void convert_pixel(uint8_t yv, uint8_t uv, uint8_t vv, uint8_t* o) {
    // The 128 is one half in 8.8 fixed point, so the later shift by 8 rounds to nearest. Luma 16
    // gives 128 >> 8 = 0, and luma 235 gives 298 × 219 + 128 = 65390, which shifts to 255.
    const int32_t c = kLuma * (yv - 16) + 128;
    const int32_t d = uv - 128;
    const int32_t e = vv - 128;
    o[0] = clamp255((c + kBlueU * d) >> 8);
    o[1] = clamp255((c + kGreenU * d + kGreenV * e) >> 8);
    o[2] = clamp255((c + kRedV * e) >> 8);
    o[3] = 0xFF;
}

// Pixels [from, to) of one row, one at a time; sx = x + col.
inline void convert_run(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, int32_t x, int32_t from,
                        int32_t to, uint8_t* o) {
    for (int32_t col = from; col < to; ++col) {
        const int32_t sx = x + col;
        convert_pixel(yr[sx], ur[sx / 2], vr[sx / 2], o + 4 * col);
    }
}

// Eight pixels from an even luma column: the same integer sums as convert_pixel, formed as
// pairs of 16-bit products (madd) in 32-bit lanes, shifted arithmetically, then clamped by
// the saturating packs.
inline void convert_8(const uint8_t* yp, const uint8_t* up, const uint8_t* vp, uint8_t* o) {
    const __m128i zero = _mm_setzero_si128();
    // Exactly four bytes of each chroma plane and eight of luma are read, so a block at the end of
    // a plane does not read past it. The copy through memcpy also allows any alignment.
    int32_t u4, v4;
    std::memcpy(&u4, up, 4);
    std::memcpy(&v4, vp, 4);
    const __m128i yw = _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(yp)), zero),
                                     _mm_set1_epi16(16));
    __m128i dw = _mm_unpacklo_epi8(_mm_cvtsi32_si128(u4), zero);
    __m128i ew = _mm_unpacklo_epi8(_mm_cvtsi32_si128(v4), zero);
    dw = _mm_sub_epi16(_mm_unpacklo_epi16(dw, dw), _mm_set1_epi16(128));  // each chroma sample twice
    ew = _mm_sub_epi16(_mm_unpacklo_epi16(ew, ew), _mm_set1_epi16(128));

    // `_mm_set_epi16` takes the highest lane first, so each pair holds kLuma in its low lane and
    // 128 in its high one. Matched with (luma, 1) pairs, a single madd yields the luma product and
    // the rounding term together.
    const __m128i luma_k = _mm_set_epi16(128, kLuma, 128, kLuma, 128, kLuma, 128, kLuma);
    const __m128i blue_k = _mm_set_epi16(0, kBlueU, 0, kBlueU, 0, kBlueU, 0, kBlueU);
    // The low lane of each pair meets d (U) and the high lane e (V), following the interleaving of
    // `dw` and `ew` below. Swapping either order would swap the chroma contributions.
    const __m128i green_k = _mm_set_epi16(kGreenV, kGreenU, kGreenV, kGreenU, kGreenV, kGreenU, kGreenV, kGreenU);
    const __m128i red_k = _mm_set_epi16(kRedV, 0, kRedV, 0, kRedV, 0, kRedV, 0);
    const __m128i one = _mm_set1_epi16(1);

    __m128i b16, g16, r16;
    {
        __m128i b32[2], g32[2], r32[2];
        for (int half = 0; half < 2; ++half) {
            const __m128i y1 = half == 0 ? _mm_unpacklo_epi16(yw, one) : _mm_unpackhi_epi16(yw, one);
            const __m128i de = half == 0 ? _mm_unpacklo_epi16(dw, ew) : _mm_unpackhi_epi16(dw, ew);
            // The sums need 32 bits: 298 × 239 = 71222 already exceeds a 16-bit lane.
            const __m128i c = _mm_madd_epi16(y1, luma_k);
            b32[half] = _mm_srai_epi32(_mm_add_epi32(c, _mm_madd_epi16(de, blue_k)), 8);
            g32[half] = _mm_srai_epi32(_mm_add_epi32(c, _mm_madd_epi16(de, green_k)), 8);
            r32[half] = _mm_srai_epi32(_mm_add_epi32(c, _mm_madd_epi16(de, red_k)), 8);
        }
        // After the shift the values lie within a few hundred of zero (blue runs from -277 to
        // 534), so this signed pack loses nothing. The clamp to 0..255 comes from the unsigned
        // packs that follow.
        b16 = _mm_packs_epi32(b32[0], b32[1]);
        g16 = _mm_packs_epi32(g32[0], g32[1]);
        r16 = _mm_packs_epi32(r32[0], r32[1]);
    }
    const __m128i b8 = _mm_packus_epi16(b16, zero);
    const __m128i g8 = _mm_packus_epi16(g16, zero);
    const __m128i r8 = _mm_packus_epi16(r16, zero);
    // Interleaving bytes gives B G pairs and R 0xFF pairs; interleaving those as 16-bit units
    // gives B G R 0xFF per pixel, four pixels to each 16-byte store.
    const __m128i bg = _mm_unpacklo_epi8(b8, g8);
    const __m128i ra = _mm_unpacklo_epi8(r8, _mm_set1_epi8(static_cast<char>(0xFF)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi16(bg, ra));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16), _mm_unpackhi_epi16(bg, ra));
}

}  // namespace

void ConvertI420ToBgrxPlain(const uint8_t* y_plane, int32_t y_stride, const uint8_t* u_plane,
                            const uint8_t* v_plane, int32_t uv_stride, int32_t x, int32_t y, int32_t width,
                            int32_t height, uint8_t* out, int32_t out_stride) {
    for (int32_t row = 0; row < height; ++row) {
        const int32_t sy = y + row;
        convert_run(y_plane + static_cast<ptrdiff_t>(sy) * y_stride, u_plane + static_cast<ptrdiff_t>(sy / 2) * uv_stride,
                    v_plane + static_cast<ptrdiff_t>(sy / 2) * uv_stride, x, 0, width,
                    out + static_cast<ptrdiff_t>(row) * out_stride);
    }
}

void ConvertI420ToBgrx(const uint8_t* y_plane, int32_t y_stride, const uint8_t* u_plane,
                       const uint8_t* v_plane, int32_t uv_stride, int32_t x, int32_t y, int32_t width,
                       int32_t height, uint8_t* out, int32_t out_stride) {
    // An odd first column shares its chroma sample with the column before: one pixel on its
    // own, then whole chroma pairs eight pixels at a time, then what is left one at a time.
    const int32_t head = std::min(width, x & 1);
    // Rounds the body down to whole blocks of eight. With x = 3 and width = 20, head is 1 and
    // body_end is 17: column 0 goes alone, columns 1 to 16 in two blocks starting at even luma
    // column 4, and columns 17 to 19 one at a time.
    const int32_t body_end = head + (width - head) / 8 * 8;
    for (int32_t row = 0; row < height; ++row) {
        const int32_t sy = y + row;
        const uint8_t* yr = y_plane + static_cast<ptrdiff_t>(sy) * y_stride;
        // Halving the source row, not the output row, keeps chroma aligned when y is odd: source
        // rows 4 and 5 both use chroma row 2.
        const uint8_t* ur = u_plane + static_cast<ptrdiff_t>(sy / 2) * uv_stride;
        const uint8_t* vr = v_plane + static_cast<ptrdiff_t>(sy / 2) * uv_stride;
        uint8_t* o = out + static_cast<ptrdiff_t>(row) * out_stride;
        convert_run(yr, ur, vr, x, 0, head, o);
        for (int32_t col = head; col < body_end; col += 8) {
            const int32_t sx = x + col;  // even
            convert_8(yr + sx, ur + sx / 2, vr + sx / 2, o + 4 * col);
        }
        convert_run(yr, ur, vr, x, body_end, width, o);
    }
}

// For a 1920 × 1080 picture in an 800 × 800 area, mode 1 gives 800 × 450 at y offset 175. Mode 2
// gives 1422 × 800 at x offset -311, so the result may reach outside the area. Empty sizes return
// the area unchanged, which also keeps the divisions away from zero.
os::ui::rect FitRect(uint32_t mode, os::ui::size picture, const os::ui::rect& area) {
    if ((mode != 1 && mode != 2) || picture.width <= 0 || picture.height <= 0 || area.width <= 0 ||
        area.height <= 0)
        return area;
    const double ratio = double(picture.width) / picture.height;
    const double area_ratio = double(area.width) / area.height;
    if (std::fabs(ratio - area_ratio) < 0.01) return area;
    // Fit: the picture's wider side meets the area's; fill: the other side does.
    const bool full_width = (ratio > area_ratio) == (mode == 1);
    os::ui::rect d = area;
    if (full_width) {
        d.height = static_cast<int32_t>(area.width / ratio + 0.5);
        d.y = area.y + (area.height - d.height) / 2;
    } else {
        d.width = static_cast<int32_t>(area.height * ratio + 0.5);
        d.x = area.x + (area.width - d.width) / 2;
    }
    return d;
}

int32_t CBlitVideoRenderer::Create(os::ui::window_handle window, IVideoRenderer** out) {
    if (out == nullptr) return CORVANE_E_INVALIDARG;
    *out = nullptr;
    auto dc = os::gdi::window_dc::open(window);
    if (!dc) return CORVANE_E_FAIL;
    void* made = nullptr;
    const int32_t result =
        CreateTvnObject<CBlitVideoRenderer>(IID_IVideoRenderer, &made, TvnNoInit{}, std::move(dc));
    *out = static_cast<IVideoRenderer*>(made);
    return result;
}

void UseBlitVideoRenderer(bool on) {
    NodeMaker make;
    if (on) {
        make = [](const NodeRequest& request, ITvnUnknown** out) {
            IVideoRenderer* renderer = nullptr;
            const int32_t result = CBlitVideoRenderer::Create(request.window, &renderer);
            *out = renderer;
            return result;
        };
    }
    SetNodeMaker(ContentSlot_VideoRenderer, std::move(make));
}

CBlitVideoRenderer::CBlitVideoRenderer(std::unique_ptr<os::gdi::window_dc> dc) : dc_(std::move(dc)) {
    view_ = dc_->client_size();
}

CBlitVideoRenderer::~CBlitVideoRenderer() = default;

// Each answer is cast to the exact interface before it becomes a void pointer. The two interfaces
// are separate bases at different addresses, so handing out the wrong one would break the caller's
// cast back.
int32_t CBlitVideoRenderer::QueryInterface(const TVNGUID& iid, void** out) {
    if (IsEqualTvnGuid(iid, IID_IVideoRenderer) || IsEqualTvnGuid(iid, IID_IVideoInput))
        return CopyOut(static_cast<IVideoRenderer*>(this), out);
    if (IsEqualTvnGuid(iid, IID_IVideoRendererWin))
        return CopyOut(static_cast<IVideoRendererWin*>(this), out);
    return CTvnUnknown::QueryInterface(iid, out);
}

int32_t CBlitVideoRenderer::Deliver(IContainer* frame) {
    if (frame == nullptr) return CORVANE_E_INVALIDARG;
    CTvnPtr<IMemoryBuffer> buffer;
    i420_view view;
    // Checked before the lock is taken and before any state changes, so a rejected frame leaves
    // the previous picture in place.
    if (!read_frame(frame, buffer, &view)) return CORVANE_E_INVALIDARG;
    std::lock_guard hold(lock_);
    // The picture has the size of the valid part, not of the whole frame, and is reused until that
    // size changes.
    if (!picture_ || picture_->width() != view.valid.width || picture_->height() != view.valid.height) {
        picture_ = os::gdi::memory_dc::create(view.valid.width, view.valid.height);
        if (!picture_) return CORVANE_E_OUTOFMEMORY;
    }
    ConvertI420ToBgrx(view.y, view.width, view.u, view.v, view.width / 2, view.valid.x, view.valid.y,
                      view.valid.width, view.valid.height, picture_->pixels(), picture_->stride());
    draw_locked();
    return CORVANE_OK;
}

int32_t CBlitVideoRenderer::ClearFrame() {
    std::lock_guard hold(lock_);
    picture_.reset();
    draw_locked();
    return CORVANE_OK;
}

int32_t CBlitVideoRenderer::Repaint() {
    std::lock_guard hold(lock_);
    draw_locked();
    return CORVANE_OK;
}

int32_t CBlitVideoRenderer::SetBkColor(const uint8_t* rgba) {
    if (rgba == nullptr) return CORVANE_E_INVALIDARG;
    std::lock_guard hold(lock_);
    // Packs R, G, B, A bytes as 0xAARRGGBB: {0x10, 0x20, 0x30, 0xFF} becomes 0xFF102030.
    background_ = uint32_t(rgba[3]) << 24 | uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
    return CORVANE_OK;
}

int32_t CBlitVideoRenderer::SetFitMode(uint32_t mode) {
    if (mode > 2) return CORVANE_E_INVALIDARG;
    std::lock_guard hold(lock_);
    fit_mode_ = mode;
    return CORVANE_OK;
}

int32_t CBlitVideoRenderer::OnDisplayChange() {
    return CORVANE_OK;
}

int32_t CBlitVideoRenderer::OnSize() {
    std::lock_guard hold(lock_);
    view_ = dc_->client_size();
    return CORVANE_OK;
}

bool CBlitVideoRenderer::shared_memory() const {
    std::lock_guard hold(lock_);
    return dc_->shared_memory();
}

// The caller must hold `lock_`. Background and picture are composed in the back buffer and
// presented once, so the window does not show the bare background between them. Without a back
// buffer nothing is drawn, and the callers still return CORVANE_OK.
void CBlitVideoRenderer::draw_locked() {
    os::gdi::memory_dc* back = dc_->back_buffer(view_);
    if (back == nullptr) return;
    const os::ui::rect all{0, 0, view_.width, view_.height};
    back->fill(all, background_);
    if (picture_) {
        const os::ui::rect d = FitRect(fit_mode_, {picture_->width(), picture_->height()}, all);
        back->stretch_blit(d, *picture_, {0, 0, picture_->width(), picture_->height()});
    }
    dc_->present(all);
}

}  // namespace Corvane
