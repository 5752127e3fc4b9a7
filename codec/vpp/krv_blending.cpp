#include "codec/vpp/krv_blending.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_lanes.h"
#include "codec/vpp/krv_vpp_result.h"
#include "codec/vpp/krv_vpp_side.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int kWorkTag = 0;
constexpr int32_t kLumaBase = 16, kChromaBase = 128;

// base + trunc((bg − base)·(255 − a) / 255) + trunc(a·(fg − base) / 255): both quotients
// truncate toward zero, and the sum stays within 0..255.
inline uint8_t VideoMix(int32_t fg, int32_t bg, int32_t a, int32_t base) {
    return uint8_t(base + (bg - base) * (255 - a) / 255 + a * (fg - base) / 255);
}

// The same over eight 16-bit lanes (SSE2, the baseline). A product's magnitude m is at most
// 239 · 255, so it and (m + (m >> 8) + 1) >> 8, which is m / 255 for every such m, stay
// within 16 unsigned bits; the sign goes back on after the division, as truncation wants.
using V = vpp_lanes::x128;

inline V::reg TruncDiv255(V::reg d, V::reg weight) {
    const V::reg sign = V::cmpgt(V::zero(), d);
    const V::reg m = V::mullo(V::max(d, V::sub(V::zero(), d)), weight);
    const V::reg q = V::shr<8>(V::add(V::add(m, V::shr<8>(m)), V::set1(1)));
    return V::sub(V::bxor(q, sign), sign);
}

inline V::reg VideoMix8(V::reg fg, V::reg bg, V::reg a, V::reg base) {
    const V::reg keep = TruncDiv255(V::sub(bg, base), V::sub(V::set1(255), a));
    return V::add(V::add(base, keep), TruncDiv255(V::sub(fg, base), a));
}

// A luma row: every sample by its own alpha.
void MixLumaRow(const uint8_t* a, const uint8_t* f, uint8_t* o, int32_t w) {
    const V::reg base = V::set1(kLumaBase);
    int32_t i = 0;
    for (; i + V::N <= w; i += V::N)
        V::store_bytes(o + i,
                       VideoMix8(V::load_bytes(f + i), V::load_bytes(o + i), V::load_bytes(a + i), base));
    for (; i < w; ++i)
        o[i] = VideoMix(f[i], o[i], a[i], kLumaBase);
}

// A chroma row of n samples: each by the alpha of its block's top-left pixel (the even
// columns of the alpha row).
void MixChromaRow(const uint8_t* a, const uint8_t* f, uint8_t* o, int32_t n) {
    const V::reg base = V::set1(kChromaBase), even = V::set1(0x00ff);
    int32_t i = 0;
    for (; i + V::N <= n; i += V::N) {
        const V::reg alpha = V::band(V::load(a + 2 * i), even);
        V::store_bytes(o + i, VideoMix8(V::load_bytes(f + i), V::load_bytes(o + i), alpha, base));
    }
    for (; i < n; ++i)
        o[i] = VideoMix(f[i], o[i], a[2 * i], kChromaBase);
}

}  // namespace

krvCBlending* krvCBlending::Create(uint32_t cpu_flags) {
    std::unique_ptr<krvCBilinear> bilinear(krvCBilinear::Create(cpu_flags));
    std::unique_ptr<krvCUpsample> upsample(krvCUpsample::Create(cpu_flags));
    if (!bilinear || !upsample) return nullptr;
    return new (std::nothrow) krvCBlending(std::move(bilinear), std::move(upsample));  // the caller owns it
}

krvCBlending::krvCBlending(std::unique_ptr<krvCBilinear> bilinear, std::unique_ptr<krvCUpsample> upsample)
    : krvIVppAlgoBase(kMethod), bilinear_(std::move(bilinear)), upsample_(std::move(upsample)) {}

krvCBlending::~krvCBlending() {
    ns_util::krv_aligned_free(buffer_);
}

krv_result krvCBlending::Process(krvPicture* in, krvPicture* out) {
    // Side data of another kind is no placement: the call has nothing to do.
    if (in->side_info == nullptr || in->side_info_size != kKrvPlacementTag) return 0;
    const krvPlacement& at = *static_cast<const krvPlacement*>(in->side_info);
    const int32_t x = at.x, y = at.y, w = at.width, h = at.height;
    // The blend writes I420 chroma planes: any other output would be garbled or, packed,
    // has no chroma planes at all.
    if (in->format != ns_util::VIDEOFMT_xYUV || out->format != ns_util::VIDEOFMT_I420)
        return rc::blend_format;
    if (w < 1 || h < 1) return rc::blend_bad_size;
    if (x < 0 || y < 0 || int64_t(x) + w > out->region_width || int64_t(y) + h > out->region_height)
        return rc::blend_outside;
    if ((x | y | w | h) & 1) return rc::blend_odd;
    if (const krv_result r = PrepareWork(w, h); r != 0) return r;

    if (in->region_width == w && in->region_height == h) {
        Blend(Direct(*in), *out, x, y, w, h);
        return 0;
    }
    if (const krv_result r = ScaleForeground(*in); ns_util::krv_failed(r)) return r;
    Blend(Work(), *out, x, y, w, h);
    return 0;
}

// The buffer holds the alpha rows, the luma rows, then U and V, for any size whose luma size
// is within the capacity; it is laid out afresh for every call's size.
krv_result krvCBlending::PrepareWork(int32_t w, int32_t h) {
    const int64_t stride = (int64_t(w) + 15) & ~int64_t(15);
    const int64_t d = stride * h;
    if (d > capacity_) {
        ns_util::krv_aligned_free(buffer_);
        buffer_ = nullptr;
        capacity_ = 0;
        work_ = {};
        buffer_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(5 * d / 2), 0, kWorkTag));
        if (buffer_ == nullptr) return rc::blend_no_memory;
        capacity_ = d;
    }
    work_ = {};
    work_.plane[0] = buffer_ + d;
    work_.plane[1] = buffer_ + 2 * d;
    work_.plane[2] = buffer_ + 2 * d + d / 4;
    work_.plane_size[0] = int32_t(d);
    work_.plane_size[1] = work_.plane_size[2] = int32_t(d / 4);
    work_.width = work_.region_width = w;
    work_.height = work_.region_height = h;
    work_.stride[0] = int32_t(stride);
    work_.stride[1] = work_.stride[2] = int32_t(stride / 2);
    work_.bit_depth = 8;
    work_.format = ns_util::VIDEOFMT_I420;
    return 0;
}

// The input's region, seen as an I420 picture whose luma follows the alpha rows, scaled into
// the work picture; its alpha beside it.
krv_result krvCBlending::ScaleForeground(const krvPicture& in) {
    krvPicture source = in;
    source.format = ns_util::VIDEOFMT_I420;
    source.plane[0] = in.plane[0] + int64_t(in.height) * in.stride[0];
    source.side_info = nullptr;
    source.side_info_size = 0;
    krvPicture target = work_;
    const bool reduce = in.region_width > work_.width && in.region_height > work_.height;
    const krv_result r = reduce ? bilinear_->Process(&source, &target) : upsample_->Process(&source, &target);
    if (ns_util::krv_failed(r)) return r;
    ScaleAlpha(in);
    return r;
}

// Nearest neighbour: row trunc(srcH / height · i) and column trunc(srcW / width · j) of the
// region, the quotients in single precision; never past the region's last row or column.
// Columns go in chunks whose source columns are worked out once for every row; a row from
// the same source row as the one above is a copy of it.
void krvCBlending::ScaleAlpha(const krvPicture& in) {
    constexpr int32_t kChunk = 256;
    const int32_t sw = in.region_width, sh = in.region_height, w = work_.width, h = work_.height;
    const int64_t ws = work_.stride[0];
    const float qx = float(sw) / float(w), qy = float(sh) / float(h);
    const uint8_t* region = in.plane[0] + int64_t(in.region_y) * in.stride[0] + in.region_x;
    int32_t columns[kChunk];
    for (int32_t j0 = 0; j0 < w; j0 += kChunk) {
        const int32_t n = std::min(kChunk, w - j0);
        for (int32_t k = 0; k < n; ++k)
            columns[k] = std::min(int32_t(qx * float(j0 + k)), sw - 1);
        int32_t previous = -1;
        for (int32_t i = 0; i < h; ++i) {
            const int32_t row = std::min(int32_t(qy * float(i)), sh - 1);
            uint8_t* d = buffer_ + i * ws + j0;
            if (row == previous) {
                std::memcpy(d, d - ws, size_t(n));
                continue;
            }
            const uint8_t* s = region + int64_t(row) * in.stride[0];
            for (int32_t k = 0; k < n; ++k)
                d[k] = s[columns[k]];
            previous = row;
        }
    }
}

// The input's own planes at its region's origin; chroma at the input's chroma stride.
krvCBlending::planes krvCBlending::Direct(const krvPicture& in) {
    const int64_t s = in.stride[0], cs = in.stride[1];
    const int64_t luma = int64_t(in.region_y) * s + in.region_x;
    const int64_t chroma = int64_t(in.region_y / 2) * cs + in.region_x / 2;
    return {in.plane[0] + luma,   in.plane[0] + int64_t(in.height) * s + luma,
            in.plane[1] + chroma, in.plane[2] + chroma,
            in.stride[0],         in.stride[0],
            in.stride[1]};
}

krvCBlending::planes krvCBlending::Work() const {
    return {buffer_,         work_.plane[0],  work_.plane[1], work_.plane[2],
            work_.stride[0], work_.stride[0], work_.stride[1]};
}

void krvCBlending::Blend(const planes& fg, const krvPicture& out, int32_t x, int32_t y, int32_t w,
                         int32_t h) {
    for (int32_t j = 0; j < h; ++j)
        MixLumaRow(fg.alpha + int64_t(j) * fg.alpha_stride, fg.y + int64_t(j) * fg.luma_stride,
                   out.plane[0] + int64_t(y + j) * out.stride[0] + x, w);
    for (int32_t j = 0; j < h / 2; ++j) {
        const uint8_t* a = fg.alpha + int64_t(2 * j) * fg.alpha_stride;
        const int64_t f = int64_t(j) * fg.chroma_stride;
        for (int p = 1; p < 3; ++p)
            MixChromaRow(a, (p == 1 ? fg.u : fg.v) + f,
                         out.plane[p] + int64_t(y / 2 + j) * out.stride[p] + x / 2, w / 2);
    }
}

}  // namespace ns_vpp
