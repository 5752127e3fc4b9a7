#include "codec/vpp/krv_special_method.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_mat_blend.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::VIDEOFMT_I420;

namespace {

// A single 8-bit plane as a picture record of `w` × `h` samples.
krvPicture MaskPicture(uint8_t* plane, int32_t stride, int32_t w, int32_t h) {
    krvPicture p{};
    p.plane[0] = p.plane[1] = p.plane[2] = plane;
    p.stride[0] = p.stride[1] = p.stride[2] = stride;
    p.width = p.region_width = w;
    p.height = p.region_height = h;
    p.format = kKrvFormatLuma;
    p.bit_depth = 8;
    return p;
}

}  // namespace

krvCSpecialMethod* krvCSpecialMethod::Create(uint32_t cpu_flags) {
    return new (std::nothrow) krvCSpecialMethod(cpu_flags);
}

krvCSpecialMethod::krvCSpecialMethod(uint32_t cpu_flags)
    : krvIVppAlgoBase(kMethod), flags_(cpu_flags), k_(krv_sm_kernels_for(cpu_flags)) {}

krvCSpecialMethod::~krvCSpecialMethod() {
    ns_util::krv_aligned_free(work_mask_);
}

krv_result krvCSpecialMethod::SetParam(int32_t id, void* value) {
    if (id == 12) {
        if (value == nullptr) return rc::sm_rect_null;
        std::memcpy(rect_, value, sizeof rect_);
    }
    return 0;
}

krv_result krvCSpecialMethod::ProcessEx(int32_t operation, void* input, void* output) {
    if (input == nullptr || output == nullptr) return rc::sm_null_argument;
    void* out = *static_cast<void**>(output);
    switch (operation) {
        case 0:
            return BuildBlockMap(static_cast<const krvMaskSource*>(input), static_cast<krvBlockMapDesc*>(out));
        case 4: {
            if (out == nullptr) return rc::sm_fit_no_output;
            const int32_t* size = static_cast<const int32_t*>(input);
            return FitRegion(size[0], size[1], static_cast<int32_t*>(out));
        }
        case 14:
            if (out == nullptr) return rc::sm_scale_no_output;
            if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
            return ScalePicture(static_cast<krvPicture*>(input), static_cast<krvPicture*>(out));
        case 15:
            return BlendThree(static_cast<krvPicture*>(input), static_cast<krvPicture*>(out));
        case 1:
        case 3:
        case 7:
        case 8:
        case 9:
        case 10:
        case 11:
        case 16:
            return rc::sm_not_built;
        default:
            return 0;
    }
}

int32_t krvCSpecialMethod::IsSmallInput(int32_t a, int32_t b) {
    if (b <= 960) return a < b / 3;
    if (b <= 1280) return a < int32_t(uint32_t(b) >> 1);
    return a < 2 * b / 3;
}

int32_t krvCSpecialMethod::TopLevel(const int32_t* histogram, int32_t bins, int64_t n) {
    int32_t top = bins - 1;
    while (top > 0 && histogram[top] == 0) --top;
    int32_t r = top;
    int64_t total = 0;
    for (int32_t i = top - 1; i >= 0; --i) {
        if (histogram[i] == 0) continue;
        total += histogram[i];
        if (histogram[i + 1] == 0) r = i;
        if (128 * total > n) break;
    }
    return r;
}

krv_result krvCSpecialMethod::FitRegion(int32_t width, int32_t height, int32_t* rect) {
    int32_t& x = rect[0];
    int32_t& y = rect[1];
    int32_t& w = rect[2];
    int32_t& h = rect[3];
    if (w > 4096 || h > 2196) return rc::sm_fit_too_large;
    if (width < 3 || height < 3 || w < 2 || h < 2) return rc::sm_fit_too_small;
    const int32_t W = width & ~1, H = height & ~1;
    x = std::max(x, 0), y = std::max(y, 0);
    const double r = double(w) / double(h);
    int32_t nw = w, nh = h;
    if (W < w) nw = W, nh = int32_t(W / r);
    if (H < nh) nh = H, nw = int32_t(r * H);
    x &= ~1, y &= ~1, nw &= ~1, nh &= ~1;
    if (W < nw + x) x = W - nw;
    if (H < nh + y) y = H - nh;
    w = nw, h = nh;
    return 0;
}

krv_result krvCSpecialMethod::EnsureSubAlgorithms() {
    if (!cubic_) cubic_.reset(krvCUpsample::Create(flags_));
    if (!cubic_) return rc::sm_no_cubic;
    if (!bilinear_) bilinear_.reset(krvCBilinear::Create(flags_));
    if (!bilinear_) return rc::sm_no_bilinear;
    if (!upsampler_) upsampler_.reset(krvCUpSampleBilinear::Create(flags_));
    if (!upsampler_) return rc::sm_no_upsampler;
    return 0;
}

krv_result krvCSpecialMethod::ScalePicture(krvPicture* source, krvPicture* target) {
    krvPicture in = *source, out = *target;
    if (out.region_width < in.region_width && out.region_height < in.region_height)
        return bilinear_->Process(&in, &out);
    return upsampler_->Process(&in, &out);
}

krv_result krvCSpecialMethod::ScaleLetterboxed(krvPicture* source, krvPicture* target) {
    const int64_t a = source->region_width, b = source->region_height;
    const int64_t W = target->region_width, H = target->region_height;
    if (a == 0 || b == 0) return ScalePicture(source, target);
    int64_t f;
    if (H * a < b * W) {
        if (b == H) return ScalePicture(source, target);
        f = H * 65536 / b;
    } else {
        if (a == W) return ScalePicture(source, target);
        f = W * 65536 / a;
    }
    if (f == 65536) return ScalePicture(source, target);
    const int32_t w = int32_t((((f * a + 32768) >> 16) + 1) & ~1), h = int32_t((((f * b + 32768) >> 16) + 1) & ~1);
    const int32_t x0 = target->region_x, y0 = target->region_y;
    target->region_x = int32_t((W - w) / 2), target->region_y = int32_t((H - h) / 2);
    target->region_width = w, target->region_height = h;
    // The picture's rows only: a plane's last row need not be followed by its padding.
    for (int32_t y = 0; y < target->height; ++y)
        std::memset(target->plane[0] + int64_t(y) * target->stride[0], 0, size_t(target->width));
    const krv_result r = ScalePicture(source, target);
    target->region_x = x0, target->region_y = y0;
    target->region_width = int32_t(W), target->region_height = int32_t(H);
    return r;
}

krv_result krvCSpecialMethod::BuildBlockMap(const krvMaskSource* source, krvBlockMapDesc* map) {
    if (map == nullptr) return rc::sm_map_no_output;
    if (source->mask == nullptr || map->map == nullptr) return rc::sm_map_no_planes;
    const int64_t bytes = int64_t(source->work_width) * source->work_height;
    if (bytes > work_mask_capacity_) {
        ns_util::krv_aligned_free(work_mask_);
        work_mask_capacity_ = 0;
        work_mask_ = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(bytes), 0, 0));
        if (work_mask_ == nullptr) return rc::sm_map_no_memory;
        work_mask_capacity_ = bytes;
    }
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
    const bool three = source->mode == 2;
    krvPicture mask = MaskPicture(source->mask, source->mask_stride, source->mask_width, source->mask_height);
    if (source->mask_width != source->work_width || source->mask_height != source->work_height) {
        krvPicture work = MaskPicture(work_mask_, source->work_width, source->work_width, source->work_height);
        const krv_result r = three ? ScaleLetterboxed(&mask, &work) : ScalePicture(&mask, &work);
        if (r != 0) return r;
        mask = work;
    }
    const int32_t W = mask.region_width, H = mask.region_height;
    const int32_t nc = map->columns, nr = map->rows, bw = map->block_width, bh = map->block_height;
    const int64_t ox = int64_t(bw) * nc - W, oy = int64_t(bh) * nr - H;
    if (ox < 0 || ox > bw || oy < 0 || oy > bh || nc <= 0 || nr <= 0)
        return three ? rc::sm_map_grid_mode2 : rc::sm_map_grid;
    // Column by column, down the even columns and up the odd ones.
    uint8_t* out = map->map;
    for (int32_t c = 0; c < nc; ++c) {
        const int32_t w = c == nc - 1 && ox > 0 ? bw - int32_t(ox) : bw;
        for (int32_t i = 0; i < nr; ++i) {
            const int32_t r = c % 2 == 0 ? i : nr - 1 - i;
            const int32_t h = r == nr - 1 && oy > 0 ? bh - int32_t(oy) : bh;
            const int64_t s = k_.block_sum(mask.plane[0] + int64_t(r) * bh * mask.stride[0] + int64_t(c) * bw,
                                           mask.stride[0], w, h);
            if (three)
                *out++ = s <= 16 ? 0 : s == 255 * int64_t(w) * h ? 2 : 1;
            else
                *out++ = s > 0;
        }
    }
    return 0;
}

krv_result krvCSpecialMethod::BlendThree(krvPicture* p, krvPicture* output) {
    if (output == nullptr) return rc::sm_blend_no_output;
    const krvPicture &fg = p[0], &alpha = p[1], &bg = p[2];
    if (fg.format != VIDEOFMT_I420 || alpha.format != kKrvFormatLuma || bg.format != VIDEOFMT_I420)
        return rc::sm_blend_formats;
    const int32_t w = output->region_width, h = output->region_height;
    for (const krvPicture* q : {&fg, &alpha, &bg})
        if (q->region_width != w || q->region_height != h) return rc::sm_blend_sizes;
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
    // Each picture from its region's origin.
    const auto luma = [](const krvPicture& q, int i) {
        return q.plane[i] + (i == 0 ? int64_t(q.region_y) * q.stride[0] + q.region_x
                                    : int64_t(q.region_y / 2) * q.stride[i] + q.region_x / 2);
    };
    // Each picture's own chroma strides: a record need not keep them at half its luma stride.
    const krv_mat_strides strides{alpha.stride[0], fg.stride[0],      fg.stride[1],      bg.stride[0],
                                  bg.stride[1],    output->stride[0], output->stride[1]};
    krv_mat_blend_i420_strided(luma(alpha, 0), luma(fg, 0), luma(fg, 1), luma(fg, 2), luma(bg, 0), luma(bg, 1),
                               luma(bg, 2), luma(*output, 0), luma(*output, 1), luma(*output, 2), strides, w, h);
    return 0;
}

}  // namespace ns_vpp
