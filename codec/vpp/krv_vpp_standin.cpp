// The interim scale-and-blend algorithm on libyuv, until the library's own replaces it.
//
// Pictures are taken at their region. The instance has already refused odd regions.
// Negative strides (bottom-up pictures, the pointer at the first row) are walked as given.
#include "codec/vpp/krv_vpp_standin.h"

#include <libyuv.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "codec/vpp/krv_vpp.h"

namespace {

using ns_util::krv_result;
using ns_util::krvPicture;
namespace method = ns_vpp::krv_vpp_method;

// The interim algorithms' own codes; they go with them.
namespace rc {
constexpr krv_result bad_size = 0xfc03ffbd;
constexpr krv_result no_memory = 0xfc05ffef;
constexpr krv_result unsupported_formats = 0xfc61ffff;
}  // namespace rc

// A picture's planes moved to the first pixel of its region.
struct Planes {
    // Formats with fewer than three planes repeat a pointer here: NV12 and NV21 hold their
    // interleaved chroma plane twice, packed formats their only plane three times. One null check
    // over three entries therefore serves each layout.
    uint8_t* p[3];
    int s[3];
    int32_t format;

    // The cast makes the product pointer-wide and signed, so a bottom-up plane walks backwards:
    // row 3 at stride -64 is p[k] - 192.
    uint8_t* Row(int k, int row) const { return p[k] + static_cast<ptrdiff_t>(row) * s[k]; }
};

// Zero means the format is not packed RGB; RegionPlanes refuses a picture on it.
int BytesPerPixel(int32_t format) {
    switch (format) {
        case ns_util::VIDEOFMT_BGR565:
        case ns_util::VIDEOFMT_BGR555:
        case ns_util::VIDEOFMT_BGR444:
        case ns_util::VIDEOFMT_RGB565:
        case ns_util::VIDEOFMT_RGB555:
        case ns_util::VIDEOFMT_RGBA4444:
            return 2;
        case ns_util::VIDEOFMT_BGR888:
        case ns_util::VIDEOFMT_RGB888:
            return 3;
        case ns_util::VIDEOFMT_BGRA:
        case ns_util::VIDEOFMT_ARGB:
        case ns_util::VIDEOFMT_RGBA:
        case ns_util::VIDEOFMT_ABGR:
            return 4;
        default:
            return 0;
    }
}

bool IsPacked422(int32_t format) {
    return format == ns_util::VIDEOFMT_YUY2 || format == ns_util::VIDEOFMT_YUYV ||
           format == ns_util::VIDEOFMT_UYVY;
}

// Halving is exact because regions are even. At x = 10, y = 6 an I420 chroma plane moves 3 rows
// and 5 bytes, an NV12 one 3 rows and 10 bytes, since a UV pair covers two pixels. On false, out
// may be partly filled.
bool RegionPlanes(const krvPicture& pic, Planes* out) {
    const int x = pic.region_x;
    const int y = pic.region_y;
    out->format = pic.format;
    for (int k = 0; k < 3; ++k)
        out->s[k] = pic.stride[k];
    // A missing plane stays null instead of becoming an offset from null, which the last loop
    // could not recognise.
    const auto at = [&](int k, int row, int columnBytes) {
        return pic.plane[k] == nullptr
                   ? nullptr
                   : pic.plane[k] + static_cast<ptrdiff_t>(row) * pic.stride[k] + columnBytes;
    };
    switch (pic.format) {
        case ns_util::VIDEOFMT_I420:
        case ns_util::VIDEOFMT_xYUV:
            out->p[0] = at(0, y, x);
            out->p[1] = at(1, y / 2, x / 2);
            out->p[2] = at(2, y / 2, x / 2);
            break;
        case ns_util::VIDEOFMT_I444:
        case ns_util::VIDEOFMT_RGB_PLANAR:
            for (int k = 0; k < 3; ++k)
                out->p[k] = at(k, y, x);
            break;
        case ns_util::VIDEOFMT_NV12:
        case ns_util::VIDEOFMT_NV21:
            out->p[0] = at(0, y, x);
            out->p[1] = out->p[2] = at(1, y / 2, x);
            break;
        default: {
            const int bytes = IsPacked422(pic.format) ? 2 : BytesPerPixel(pic.format);
            if (bytes == 0) return false;
            out->p[0] = out->p[1] = out->p[2] = at(0, y, x * bytes);
            break;
        }
    }
    for (int k = 0; k < 3; ++k)
        if (out->p[k] == nullptr) return false;
    return true;
}

// --- rotation, blending  ----------------------------------------------------------------

// The source (alpha plane, then its luma plane at alpha + luma stride × height, then U and V)
// scaled to the rectangle of the side record {0, 0, x, y, width, height} and laid over the
// destination there by its alpha.
int Blend(const krvPicture& in, const Planes& s, const Planes& d, int dw, int dh) {
    // The record is read as six 32-bit words, so a longer one is accepted and its rest ignored.
    // Copying it out avoids relying on its alignment.
    if (in.side_info == nullptr || in.side_info_size < 24) return -1;
    int32_t rect[6];
    std::memcpy(rect, in.side_info, sizeof rect);
    const int x = rect[2], y = rect[3], bw = rect[4], bh = rect[5];
    // x and y must be even to land on a whole chroma sample. Comparing with dw - bw keeps a huge x
    // from overflowing a sum: with dw = 640 and bw = 200, x may reach 440.
    if (bw <= 0 || bh <= 0 || x < 0 || y < 0 || (x | y) & 1 || x > dw - bw || y > dh - bh) return -1;
    // Chroma rounds up so an odd last column or row keeps its sample: a 5 × 3 rectangle has 3 × 2
    // chroma and needs 15 · 2 + 6 · 2 = 42 bytes below.
    const int cw = (bw + 1) / 2;
    const int ch = (bh + 1) / 2;
    // One buffer holds alpha, Y, U and V back to back without padding, so each plane's stride is
    // its width. The allocation may throw; Process catches it.
    std::vector<uint8_t> scaled(static_cast<size_t>(bw) * bh * 2 + static_cast<size_t>(cw) * ch * 2);
    uint8_t* alpha = scaled.data();
    uint8_t* sy = alpha + static_cast<size_t>(bw) * bh;
    uint8_t* su = sy + static_cast<size_t>(bw) * bh;
    uint8_t* sv = su + static_cast<size_t>(cw) * ch;
    const uint8_t* luma = s.p[0] + static_cast<ptrdiff_t>(s.s[0]) * in.height;
    const int sw = in.region_width;
    const int sh = in.region_height;
    // Alpha is scaled with the same source size, target size and filter as the luma, so the
    // cut-out's edge stays aligned with its colours.
    libyuv::ScalePlane(s.p[0], s.s[0], sw, sh, alpha, bw, bw, bh, libyuv::kFilterBilinear);
    if (libyuv::I420Scale(luma, s.s[0], s.p[1], s.s[1], s.p[2], s.s[2], sw, sh, sy, bw, su, cw, sv, cw, bw,
                          bh, libyuv::kFilterBilinear) != 0)
        return -1;
    uint8_t* dy = d.Row(0, y) + x;
    uint8_t* du = d.Row(1, y / 2) + x / 2;
    uint8_t* dv = d.Row(2, y / 2) + x / 2;
    // The destination is both the background and the target, so the blend is in place: alpha 255
    // puts the source there, alpha 0 keeps what was there, and pixels outside the rectangle are
    // untouched.
    return libyuv::I420Blend(sy, bw, su, cw, sv, cw, dy, d.s[0], du, d.s[1], dv, d.s[2], alpha, bw, dy,
                             d.s[0], du, d.s[1], dv, d.s[2], bw, bh);
}

// Written as a subtraction so that large positions cannot overflow. A region wider than its
// picture makes the right side negative and fails, as region_x is at least 0 by then.
bool RegionInside(const krvPicture& p) {
    return p.region_x >= 0 && p.region_y >= 0 && p.region_width > 0 && p.region_height > 0 &&
           p.region_x <= p.width - p.region_width && p.region_y <= p.height - p.region_height;
}

class krvCInterimAlgo final : public ns_vpp::krvIVppAlgoBase {
public:
    using krvIVppAlgoBase::krvIVppAlgoBase;

    krv_result Process(krvPicture* in, krvPicture* out) override {
        const int id = MethodId();
        // This comes before RegionPlanes, which moves pointers by the region without checking it.
        if (!RegionInside(*in) || !RegionInside(*out)) return rc::bad_size;
        Planes s, d;
        if (!RegionPlanes(*in, &s) || !RegionPlanes(*out, &d)) return rc::unsupported_formats;
        const int dw = out->region_width, dh = out->region_height;
        // Stays -1 when the method or the format pair is not handled, which ends in the refusal
        // below.
        int result = -1;
        try {
            switch (id) {
                case method::blend:
                    if (in->format != ns_util::VIDEOFMT_xYUV || out->format != ns_util::VIDEOFMT_I420) break;
                    result = Blend(*in, s, d, dw, dh);
                    break;
            }
        } catch (const std::bad_alloc&) {
            return rc::no_memory;
        }
        // Any nonzero result ends here, so a missing side record or a rectangle outside the output
        // gives this code too.
        return result == 0 ? 0 : rc::unsupported_formats;
    }
};

}  // namespace

namespace ns_vpp {

// The flags are not needed, as libyuv detects the processor's features itself.
krvIVppAlgoBase* krvCreateInterimAlgo(int32_t method, uint32_t /*cpu_flags*/) {
    switch (method) {
        case method::blend:
            return new (std::nothrow) krvCInterimAlgo(method);
        default:
            return nullptr;
    }
}

}  // namespace ns_vpp
