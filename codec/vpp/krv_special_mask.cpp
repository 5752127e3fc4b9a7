// The special method's shared steps: conversion, scaling, copying and blending into the
// placement rectangle, the work planes, the green-key mask and its erosion, block maps drawn
// as masks or copied block by block, and the pixel refinement of a coarse block mask against
// the base picture.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_mat_blend.h"
#include "codec/vpp/krv_special_method.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;
using ns_util::VIDEOFMT_I420;

namespace {

// Plane i of an I420 (or single-plane) picture at sample (x, y) of luma.
uint8_t* At(const krvPicture& p, int i, int32_t x, int32_t y) {
    if (i == 0) return p.plane[0] + int64_t(y) * p.stride[0] + x;
    return p.plane[i] + int64_t(y / 2) * p.stride[i] + x / 2;
}

// The sum of a summed-area table over columns x0..x1 - 1 and rows y0..y1 - 1.
int64_t WindowSum(const int32_t* t, int32_t ts, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    return int64_t(t[int64_t(y1) * ts + x1]) - t[int64_t(y0) * ts + x1] - t[int64_t(y1) * ts + x0] +
           t[int64_t(y0) * ts + x0];
}

}  // namespace

bool krvCSpecialMethod::buffer::Ensure(int64_t bytes) {
    if (bytes <= capacity) return true;
    ns_util::krv_aligned_free(p);
    capacity = 0;
    p = static_cast<uint8_t*>(ns_util::krv_aligned_calloc(size_t(bytes), 0, 0));
    if (p == nullptr) return false;
    capacity = bytes;
    return true;
}

void krvCSpecialMethod::buffer::Release() {
    ns_util::krv_aligned_free(p);
    p = nullptr;
    capacity = 0;
}

krvCSpecialMethod::buffer::~buffer() {
    Release();
}

// The planes its format needs: all three for the YUV formats (non-zero second byte), for
// format 13 and for single-plane masks, which repeat their plane; plane 0 for the others.
bool krv_picture_complete(const krvPicture& p) {
    if (p.format == 13 || (p.format & 0xff00) != 0)
        return p.plane[0] != nullptr && p.plane[1] != nullptr && p.plane[2] != nullptr;
    return p.plane[0] != nullptr;
}

krvPicture krvCSpecialMethod::MaskPicture(const uint8_t* plane, int32_t stride, int32_t w, int32_t h) {
    krvPicture p{};
    p.plane[0] = p.plane[1] = p.plane[2] = const_cast<uint8_t*>(plane);
    p.stride[0] = p.stride[1] = p.stride[2] = stride;
    p.width = p.region_width = w;
    p.height = p.region_height = h;
    p.format = kKrvFormatLuma;
    p.bit_depth = 8;
    return p;
}

int64_t krvCSpecialMethod::I420Bytes(int64_t w, int64_t h) {
    return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

void krvCSpecialMethod::LayOutI420(krvPicture* v, uint8_t* buffer) {
    const int64_t w = v->width, h = v->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    v->format = VIDEOFMT_I420;
    v->bit_depth = 8;
    v->plane[0] = buffer;
    v->plane[1] = buffer + w * h;
    v->plane[2] = v->plane[1] + cw * ch;
    v->stride[0] = int32_t(w);
    v->stride[1] = v->stride[2] = int32_t(cw);
    v->plane_size[0] = int32_t(w * h);
    v->plane_size[1] = v->plane_size[2] = int32_t(cw * ch);
}

krv_result krvCSpecialMethod::ToI420(const krvPicture& source, krvPicture* view) {
    if (source.width <= 0 || source.height <= 0) return rc::sm_i420_zero_size;
    if (!converted_.Ensure(I420Bytes(source.width, source.height))) return rc::sm_i420_no_memory;
    if (!converter_) converter_.reset(krvCColorSpaceCvt::Create(flags_));
    if (!converter_) return rc::sm_i420_no_converter;
    krvPicture v = source;
    LayOutI420(&v, converted_.p);
    krvPicture in = source;
    if (const krv_result r = converter_->Process(&in, &v); r != 0) return r;
    *view = v;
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

// Even, not empty, and inside both pictures: every composition writes the rectangle of the
// output and reads that of the base.
krv_result krvCSpecialMethod::CheckRect(const krvPicture& output, const krvPicture& base,
                                        const krvBlockMapDesc* map) {
    const int32_t x = rect_[0], y = rect_[1], w = rect_[2], h = rect_[3];
    if ((x | y | w | h) & 1 || uint32_t(w) * uint32_t(h) * 3u <= 1) return rc::sm_bad_rect;
    // The block grids go by the block width both ways.
    if (map != nullptr && map->block_width != map->block_height) return rc::sm_bad_rect;
    for (const krvPicture* p : {&output, &base})
        if (x < 0 || y < 0 || w <= 0 || h <= 0 || int64_t(x) + w > p->width || int64_t(y) + h > p->height)
            return rc::sm_bad_rect;
    return EnsureSubAlgorithms();
}

krv_result krvCSpecialMethod::ScalePicture(krvPicture* source, krvPicture* target) {
    if (const krv_result r = EnsureSubAlgorithms(); r != 0) return r;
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
    const int32_t w = int32_t((((f * a + 32768) >> 16) + 1) & ~1),
                  h = int32_t((((f * b + 32768) >> 16) + 1) & ~1);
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

krv_result krvCSpecialMethod::CopyPictureRegion(const krvPicture& s, krvPicture& t) {
    if (!krv_picture_complete(s) || !krv_picture_complete(t)) return rc::sm_copy_incomplete;
    if (t.region_width < s.region_width || t.region_height < s.region_height) return rc::sm_copy_too_small;
    const int32_t w = s.region_width, h = s.region_height;
    for (int32_t y = 0; y < h; ++y) {
        std::memmove(At(t, 0, t.region_x, t.region_y + y), At(s, 0, s.region_x, s.region_y + y), size_t(w));
        if (y % 2 == 1)
            for (int i = 1; i < 3; ++i)
                std::memmove(At(t, i, t.region_x, t.region_y + y - 1),
                             At(s, i, s.region_x, s.region_y + y - 1), size_t(w / 2));
    }
    return 0;
}

// Four single-plane pictures, each a full-size plane with a 6-sample border and two half-size
// planes with a 3-sample border, over the 64 × 32 tile grid of their size: the erosion works
// on whole tiles and reads up to 3 half-size samples around them.
krv_result krvCSpecialMethod::PrepareWorkPlanes(const krvPicture& source, const krvPicture& target) {
    const auto plane_bytes = [](const krvPicture& p) {
        return (int64_t((p.region_width + 63) & ~63) + 12) * (int64_t((p.region_height + 31) & ~31) + 12);
    };
    const int64_t ps = plane_bytes(source), pt = plane_bytes(target);
    if (!planes_.Ensure(3 * (ps + pt))) return rc::sm_planes_no_memory;
    uint8_t* block = planes_.p;
    for (int i = 0; i < 4; ++i) {
        const krvPicture& like = i < 2 ? source : target;
        const int32_t A = (like.region_width + 63) & ~63, B = (like.region_height + 31) & ~31;
        const int32_t fs = A + 12, hs = A / 2 + 6;
        krvPicture& p = work_[i];
        p = krvPicture{};
        p.format = kKrvFormatLuma;
        p.bit_depth = 8;
        p.plane[0] = block + 6 * fs + 6;
        uint8_t* half = block + int64_t(fs) * (B + 12);
        p.plane[1] = half + 3 * hs + 3;
        p.plane[2] = p.plane[1] + int64_t(hs) * (B / 2 + 6);
        p.stride[0] = fs;
        p.stride[1] = p.stride[2] = hs;
        p.plane_size[0] = fs * (B + 12);
        p.plane_size[1] = p.plane_size[2] = hs * (B / 2 + 6);
        // The interior: a scaler or a fill that goes by the picture size stays off the border.
        p.width = A, p.height = B;
        p.region_width = like.region_width, p.region_height = like.region_height;
        strips_[i / 2] = A / 64, bands_[i / 2] = B / 32;
        block += int64_t(fs) * (B + 12) * 3 / 2;
    }
    return 0;
}

krv_result krvCSpecialMethod::AllocRefineBuffers(int32_t w, int32_t h) {
    const int64_t wa = (w + 15) & ~15, ha = (h + 15) & ~15, wc = wa / 2, hc = ha / 2;
    const int64_t luma = (wa + 1) * (ha + 1), chroma = (wc + 1) * (hc + 1);
    if (!tables_.Ensure(int64_t(sizeof(int32_t)) * 2 * (luma + 2 * chroma)) ||
        !pictures_.Ensure(3 * wa * ha)) {
        tables_.Release();
        pictures_.Release();
        return rc::sm_refine_no_memory;
    }
    int32_t* t = reinterpret_cast<int32_t*>(tables_.p);
    table_stride_[0] = int32_t(wa + 1), table_stride_[1] = int32_t(wc + 1);
    for (int i = 0; i < 6; ++i) {
        table_[i] = t;
        t += i % 3 == 0 ? luma : chroma;
    }
    if (const krv_result r = AllocWorkPictureA(w, h); r != 0) return r;
    picture_b_ = picture_a_;
    picture_b_.plane[0] = picture_a_.plane[0] + wa * ha * 3 / 2;
    picture_b_.plane[1] = picture_b_.plane[0] + wa * ha;
    picture_b_.plane[2] = picture_b_.plane[1] + wc * hc;
    return 0;
}

krv_result krvCSpecialMethod::AllocWorkPictureA(int32_t w, int32_t h) {
    const int64_t wa = (w + 15) & ~15, ha = (h + 15) & ~15, wc = wa / 2, hc = ha / 2;
    if (!pictures_.Ensure(3 * wa * ha)) return rc::sm_picture_a_no_memory;
    krvPicture& a = picture_a_;
    a = krvPicture{};
    a.format = VIDEOFMT_I420;
    a.bit_depth = 8;
    a.plane[0] = pictures_.p;
    a.plane[1] = a.plane[0] + wa * ha;
    a.plane[2] = a.plane[1] + wc * hc;
    a.stride[0] = int32_t(wa);
    a.stride[1] = a.stride[2] = int32_t(wc);
    a.plane_size[0] = int32_t(wa * ha);
    a.plane_size[1] = a.plane_size[2] = int32_t(wc * hc);
    a.width = int32_t(wa), a.height = int32_t(ha);
    a.region_width = w, a.region_height = h;
    return 0;
}

// Pads the half-size mask of `from` to its tile grid, borders it by the erosion radius and
// erodes it tile by tile into the half-size plane of `to`.
void krvCSpecialMethod::ErodeHalf(krvPicture& from, const krvPicture& to, int32_t hw, int32_t hh,
                                  int32_t strips, int32_t bands) {
    const int32_t r = level_ / 2;
    if (r < 1 || r > 3 || hw <= 0 || hh <= 0) return;
    uint8_t* p = from.plane[1];
    const int32_t s = from.stride[1], pw = 32 * strips, ph = 16 * bands;
    const auto row = [&](int32_t y) { return p + int64_t(y) * s; };
    for (int32_t y = 0; y < hh; ++y)
        std::memset(row(y) + hw, row(y)[hw - 1], size_t(pw - hw));
    for (int32_t y = hh; y < ph; ++y)
        std::memcpy(row(y), row(hh - 1), size_t(pw));
    for (int32_t y = 0; y < ph; ++y) {
        std::memset(row(y) - r, row(y)[0], size_t(r));
        std::memset(row(y) + pw, row(y)[pw - 1], size_t(r));
    }
    for (int32_t i = 1; i <= r; ++i) {
        std::memcpy(row(-i) - r, row(0) - r, size_t(pw + 2 * r));
        std::memcpy(row(ph - 1 + i) - r, row(ph - 1) - r, size_t(pw + 2 * r));
    }
    for (int32_t b = 0; b < bands; ++b)
        for (int32_t t = 0; t < strips; ++t)
            k_.erode[r](to.plane[1] + int64_t(b) * 16 * to.stride[1] + 32 * t, to.stride[1],
                        row(16 * b) + 32 * t, s);
}

// The green-screen key of the picture, eroded by the current level, at full size into
// `mask`; the half-size steps use the source's two work pictures.
krv_result krvCSpecialMethod::BuildKeyMask(uint8_t* mask, int32_t ms, const krvPicture& pic) {
    if (mask == nullptr || !krv_picture_complete(pic)) return rc::sm_key_mask_missing;
    const int32_t w = pic.region_width, h = pic.region_height, hw = w / 2, hh = h / 2;
    krvPicture& key = work_[0];
    const int32_t ks = key.stride[1];
    if (pic.stride[1] * 2 == pic.stride[0] && pic.stride[2] == pic.stride[1]) {
        k_.green_key(key.plane[1], ks, pic.plane[0], pic.plane[1], pic.plane[2], pic.stride[0], w, h);
    } else {
        // The kernel steps chroma rows by half the luma stride: go a row pair at a time.
        for (int32_t y = 0; y + 1 < h; y += 2)
            k_.green_key(key.plane[1] + int64_t(y / 2) * ks, ks, At(pic, 0, 0, y), At(pic, 1, 0, y),
                         At(pic, 2, 0, y), pic.stride[0], w, 2);
    }
    const uint8_t* half = key.plane[1];
    int32_t hs = ks;
    if (level_ >= 2 && level_ <= 6) {
        ErodeHalf(key, work_[1], hw, hh, strips_[0], bands_[0]);
        half = work_[1].plane[1], hs = work_[1].stride[1];
    }
    UpsampleHalf(mask, ms, half, hs, w, h);
    return 0;
}

void krvCSpecialMethod::UpsampleHalf(uint8_t* full, int32_t fs, const uint8_t* half, int32_t hs, int32_t w,
                                     int32_t h) {
    const int32_t hw = w / 2, hh = h / 2;
    if (hw <= 0 || hh <= 0) return;
    k_.upsample(full, fs, half, hs, hw, hh);
    if (w & 1)
        for (int32_t y = 0; y < 2 * hh; ++y)
            full[int64_t(y) * fs + w - 1] = full[int64_t(y) * fs + w - 2];
    if (h & 1) std::memcpy(full + int64_t(h - 1) * fs, full + int64_t(h - 2) * fs, size_t(w));
}

krv_result krvCSpecialMethod::ReorderBlockMap(const krvBlockMapDesc& map) {
    const int32_t nc = map.columns, nr = map.rows;
    if (!rows_.Ensure(int64_t(std::max(nc, 0)) * std::max(nr, 0))) return rc::sm_rows_no_memory;
    const uint8_t* in = map.map;
    for (int32_t c = 0; c < nc; ++c)
        for (int32_t i = 0; i < nr; ++i) {
            const int32_t r = c % 2 == 0 ? i : nr - 1 - i;
            rows_.p[int64_t(r) * nc + c] = *in++;
        }
    map_ = map;
    map_.map = rows_.p;
    return 0;
}

// The current block map drawn into the rect mask (cleared before): 255 over every block
// whose byte is not 0. Blocks are clipped to the rectangle, so a grid one block over
// writes nothing outside it.
krv_result krvCSpecialMethod::FillBlockMask(int32_t w, int32_t h) {
    const int32_t s = map_.block_width, nc = map_.columns, nr = map_.rows;
    const int64_t ox = int64_t(nc) * s - w, oy = int64_t(nr) * map_.block_height - h;
    if (ox < 0 || ox > s || oy < 0 || oy > map_.block_height) return rc::sm_fill_grid;
    krvPicture& m = work_[2];
    for (int32_t r = 0; r < nr; ++r)
        for (int32_t c = 0; c < nc; ++c) {
            if (map_.map[int64_t(r) * nc + c] == 0) continue;
            const int32_t x = c * s, y = r * s, bw = std::min(s, w - x), bh = std::min(s, h - y);
            for (int32_t j = 0; j < bh; ++j)
                std::memset(At(m, 0, x, y + j), 255, size_t(std::max(bw, 0)));
        }
    return 0;
}

krv_result krvCSpecialMethod::BlockComposite(krvPicture& out, const krvPicture& in, const krvPicture& base) {
    if (!krv_picture_complete(in) || out.plane[0] == nullptr || base.plane[0] == nullptr ||
        map_.map == nullptr || map_.block_width <= 0 || map_.block_height <= 0)
        return rc::sm_block_copy_missing;
    const int32_t rx = rect_[0], ry = rect_[1], w = rect_[2], h = rect_[3];
    if (const krv_result r = AllocRefineBuffers(w, h); r != 0) return r;
    if (base.plane[0] != out.plane[0])
        if (const krv_result r = CopyPictureRegion(base, out); r != 0) return r;
    krvPicture src = in;
    if (in.region_width != w || in.region_height != h) {
        src = picture_a_;
        if (const krv_result r = ScalePicture(const_cast<krvPicture*>(&in), &src); r != 0) return r;
    }
    const int32_t s = map_.block_width, nc = map_.columns, nr = map_.rows;
    const int64_t ox = int64_t(nc) * s - w, oy = int64_t(nr) * map_.block_height - h;
    if (ox < 0 || ox > s || oy < 0 || oy > map_.block_height) return rc::sm_block_copy_grid;
    for (int32_t r = 0; r < nr; ++r)
        for (int32_t c = 0; c < nc; ++c) {
            if (map_.map[int64_t(r) * nc + c] == 0) continue;
            const int32_t x = c * s, y = r * s, bw = std::min(s, w - x), bh = std::min(s, h - y);
            if (bw <= 0 || bh <= 0) continue;
            for (int32_t j = 0; j < bh; ++j) {
                std::memcpy(At(out, 0, rx + x, ry + y + j),
                            At(src, 0, src.region_x + x, src.region_y + y + j), size_t(bw));
                if (j % 2 == 1)
                    for (int i = 1; i < 3; ++i)
                        std::memcpy(At(out, i, rx + x, ry + y + j - 1),
                                    At(src, i, src.region_x + x, src.region_y + y + j - 1), size_t(bw / 2));
            }
        }
    return 0;
}

// The block map as a mask at the input's size in `mask`; for a small input refined pixel by
// pixel where the input differs from the base picture behind the rectangle.
krv_result krvCSpecialMethod::BuildBlockMask(krvPicture& mask, const krvPicture& in,
                                             const krvBlockMapDesc& map, const krvPicture& base) {
    if (!krv_picture_complete(mask) || !krv_picture_complete(in) || !krv_picture_complete(base) ||
        map.map == nullptr)
        return rc::sm_block_mask_missing;
    const int32_t w = in.region_width, h = in.region_height;
    if (const krv_result r = AllocRefineBuffers(w, h); r != 0) return r;
    if (const krv_result r = ReorderBlockMap(map); r != 0) return r;
    krvPicture& rm = work_[2];
    for (int32_t y = 0; y < rm.height; ++y)
        std::memset(rm.plane[0] + int64_t(y) * rm.stride[0], 0, size_t(rm.width));
    if (const krv_result r = FillBlockMask(rect_[2], rect_[3]); r != 0) return r;
    krvPicture rect_mask = rm;
    rect_mask.region_width = rect_[2], rect_mask.region_height = rect_[3];
    krvPicture target = mask;
    target.region_x = target.region_y = 0;
    target.region_width = w, target.region_height = h;
    if (ScalePicture(&rect_mask, &target) != 0 || small_input_ == 0) return 0;

    // The base behind the rectangle at the input's size, and the six tables.
    krvPicture behind = base;
    behind.region_x = rect_[0], behind.region_y = rect_[1];
    behind.region_width = rect_[2], behind.region_height = rect_[3];
    krvPicture b = picture_b_;
    if (const krv_result r = ScalePicture(&behind, &b); r != 0) return r;
    const krvPicture* source[6] = {&b, &b, &b, &in, &in, &in};
    for (int i = 0; i < 6; ++i) {
        const int p = i % 3, ts = table_stride_[p == 0 ? 0 : 1];
        const int32_t tw = p == 0 ? w : w / 2, th = p == 0 ? h : h / 2;
        int32_t* t = table_[i];
        std::memset(t, 0, sizeof(int32_t) * size_t(ts));
        for (int32_t y = 1; y <= th; ++y)
            t[int64_t(y) * ts] = 0;
        const krvPicture& q = *source[i];
        if (tw > 0 && th > 0)
            k_.integral(t + ts + 1, ts, At(q, p, q.region_x, q.region_y), q.stride[p], tw, th);
    }
    input_w_ = w, input_h_ = h;

    // The refinement grid of 16 × 16 blocks.
    const int32_t c16 = (w + 15) / 16, r16 = (h + 15) / 16;
    if (!records_.Ensure(int64_t(sizeof(rblock)) * c16 * r16)) return rc::sm_records_no_memory;
    rblock* blocks = reinterpret_cast<rblock*>(records_.p);
    uint8_t* m = target.plane[0];
    const int32_t ms = target.stride[0];
    for (int32_t r = 0; r < r16; ++r)
        for (int32_t c = 0; c < c16; ++c) {
            rblock& k = blocks[int64_t(r) * c16 + c];
            k.col = c, k.row = r;
            k.w = std::min(16, w - 16 * c), k.h = std::min(16, h - 16 * r);
            k.border = c == 0 || r == 0 || c >= c16 - 2 || r >= r16 - 2;
            k.empty = k_.block_sum(m + int64_t(16 * r) * ms + 16 * c, ms, k.w, k.h) == 0;
            k.d[0] = k.d[1] = k.d[2] = -1;
        }
    BlockStatistics(c16, r16);
    RefineMask(c16, r16, m, ms);
    return 0;
}

// The rounded mean absolute difference between input and base over a block, per plane; a
// block under 2 samples wide or high takes its luma value for chroma.
void krvCSpecialMethod::BlockDifference(rblock& b) {
    const auto diff = [&](int p, int32_t x, int32_t y, int32_t w, int32_t h) {
        if (w <= 0 || h <= 0) return 0;
        const int32_t ts = table_stride_[p == 0 ? 0 : 1];
        const int64_t d = int64_t(std::llabs(WindowSum(table_[3 + p], ts, x, y, x + w, y + h) -
                                             WindowSum(table_[p], ts, x, y, x + w, y + h)));
        return int32_t((d + int64_t(w) * h / 2) / (int64_t(w) * h));
    };
    b.d[0] = diff(0, 16 * b.col, 16 * b.row, b.w, b.h);
    const bool thin = b.w < 2 || b.h < 2;
    b.d[1] = thin ? b.d[0] : diff(1, 8 * b.col, 8 * b.row, b.w / 2, b.h / 2);
    b.d[2] = thin ? b.d[0] : diff(2, 8 * b.col, 8 * b.row, b.w / 2, b.h / 2);
}

void krvCSpecialMethod::BlockStatistics(int32_t c16, int32_t r16) {
    rblock* blocks = reinterpret_cast<rblock*>(records_.p);
    const int32_t g = c16 <= 40 ? 1 : 2;
    const int64_t n = int64_t(c16) * r16;
    int64_t sum[2][3] = {}, count[2] = {};
    static thread_local int32_t hist[3][256];
    std::memset(hist, 0, sizeof hist);
    for (int32_t r = 0; r < r16; r += g)
        for (int32_t c = 0; c < c16; c += g) {
            rblock& b = blocks[int64_t(r) * c16 + c];
            BlockDifference(b);
            const int cls = b.empty;
            ++count[cls];
            for (int p = 0; p < 3; ++p) {
                sum[cls][p] += b.d[p];
                if (cls == 1) ++hist[p][std::min(b.d[p], 255)];
            }
        }
    stats_ = refine_stats{};
    // Each class's mean is over the blocks visited: with every second block visited, a
    // divisor counting the others too would shrink the foreground's mean and stop the
    // refinement of wide inputs.
    for (int cls = 0; cls < 2; ++cls)
        if (count[cls] > 0)
            for (int p = 0; p < 3; ++p)
                stats_.mean[cls][p] = int32_t((sum[cls][p] + count[cls] / 2) / count[cls]);
    if (count[1] > 0)
        for (int p = 0; p < 3; ++p)
            stats_.top[p] = TopLevel(hist[p], 256, n);
}

void krvCSpecialMethod::RefineMask(int32_t c16, int32_t r16, uint8_t* mask, int32_t ms) {
    const auto& m = stats_.mean;
    if (m[0][0] - m[1][0] < 48 && m[0][1] - m[1][1] < 32 && m[0][2] - m[1][2] < 32) return;
    const rblock* blocks = reinterpret_cast<const rblock*>(records_.p);
    const auto empty = [&](int32_t c, int32_t r) {
        c = std::clamp(c, 0, c16 - 1), r = std::clamp(r, 0, r16 - 1);
        return blocks[int64_t(r) * c16 + c].empty != 0;
    };
    for (int32_t r = 0; r < r16; ++r)
        for (int32_t c = 0; c < c16; ++c) {
            const rblock& b = blocks[int64_t(r) * c16 + c];
            if (!b.empty && (empty(c - 1, r) || empty(c + 1, r) || empty(c, r - 1) || empty(c, r + 1)))
                RefineBlock(b, c16, r16, mask, ms);
        }
}

// Clears the mask where the input looks like the base: the window sums of input and base
// around each sample differ by less than thresholds set between the block's background and
// foreground neighbours.
void krvCSpecialMethod::RefineBlock(const rblock& b, int32_t c16, int32_t r16, uint8_t* mask, int32_t ms) {
    rblock* blocks = reinterpret_cast<rblock*>(records_.p);
    // Left, right, up, down, up-left, down-right, down-left, up-right; off the picture the
    // nearest block in the same row or column.
    static constexpr int32_t kDx[8] = {-1, 1, 0, 0, -1, 1, -1, 1}, kDy[8] = {0, 0, -1, 1, -1, 1, 1, -1};
    int64_t sums[2][3] = {}, counts[2] = {};
    for (int i = 0; i < 8; ++i) {
        const int32_t c = std::clamp(b.col + kDx[i], 0, c16 - 1), r = std::clamp(b.row + kDy[i], 0, r16 - 1);
        rblock& nb = blocks[int64_t(r) * c16 + c];
        if (&nb == &b) continue;
        if (nb.d[0] < 0) BlockDifference(nb);
        const int set = nb.empty ? 0 : 1;
        ++counts[set];
        for (int p = 0; p < 3; ++p)
            sums[set][p] += nb.d[p];
    }
    if (counts[0] == 0 || counts[1] == 0) return;
    int32_t bg[3], fg[3], th[3];
    for (int p = 0; p < 3; ++p) {
        bg[p] = int32_t((sums[0][p] + counts[0] / 2) / counts[0]);
        fg[p] = int32_t((sums[1][p] + counts[1] / 2) / counts[1]);
    }
    if (fg[0] - bg[0] <= 11 && fg[1] - bg[1] <= 7 && fg[2] - bg[2] <= 7) return;
    for (int p = 0; p < 3; ++p)
        th[p] = std::max(bg[p] + (fg[p] - bg[p] + 1) / 3, std::max(stats_.top[p], 5));
    ++stats_.refined;

    const int32_t w = input_w_, h = input_h_, cw = w / 2, ch = h / 2;
    // The absolute difference of input and base sums over the window of radius r around
    // (x, y), clipped to the plane, and the window's sample count.
    const auto window = [&](int p, int32_t x, int32_t y, int32_t r, int64_t* n) {
        const int32_t pw = p == 0 ? w : cw, ph = p == 0 ? h : ch, ts = table_stride_[p == 0 ? 0 : 1];
        const int32_t x0 = std::max(x - r, 0), y0 = std::max(y - r, 0);
        const int32_t x1 = std::min(x + r + 1, pw), y1 = std::min(y + r + 1, ph);
        *n = int64_t(std::max(x1 - x0, 0)) * std::max(y1 - y0, 0);
        if (*n == 0) return int64_t(0);
        return int64_t(std::llabs(WindowSum(table_[3 + p], ts, x0, y0, x1, y1) -
                                  WindowSum(table_[p], ts, x0, y0, x1, y1)));
    };
    const int32_t bx = 16 * b.col, by = 16 * b.row;
    for (int32_t y = 0; y < b.h; y += 2)
        for (int32_t x = 0; x < b.w; x += 2) {
            // The cell's chroma: similar when both planes are.
            const int32_t cx = (bx + x) / 2, cy = (by + y) / 2;
            bool chroma_similar;
            if (cx >= cw || cy >= ch) {
                chroma_similar = false;
            } else if (!b.border) {
                int64_t n;
                chroma_similar = window(1, cx, cy, 8, &n) < 64 * int64_t(th[1]) &&
                                 window(2, cx, cy, 8, &n) < 64 * int64_t(th[2]);
            } else {
                int64_t n;
                const int64_t du = window(1, cx, cy, 4, &n);
                const int64_t mu = n ? (du + n / 2) / n : 255;
                const int64_t dv = window(2, cx, cy, 4, &n);
                const int64_t mv = n ? (dv + n / 2) / n : 255;
                chroma_similar = mu < th[1] && mv < th[2];
            }
            if (!chroma_similar) continue;
            for (int32_t j = y; j < std::min(y + 2, b.h); ++j)
                for (int32_t i = x; i < std::min(x + 2, b.w); ++i) {
                    int64_t n;
                    const int64_t d = window(0, bx + i, by + j, 8, &n);
                    const bool similar =
                        b.border ? n > 0 && (d + n / 2) / n < th[0] : d < 256 * int64_t(th[0]);
                    if (similar) mask[int64_t(by + j) * ms + bx + i] = 0;
                }
        }
}

// The output is the base with the input scaled into the rectangle and blended there by the
// mask scaled to the rectangle.
krv_result krvCSpecialMethod::ComposeInRect(krvPicture& out, krvPicture& in, krvPicture& mask,
                                            const krvPicture& base) {
    if (const krv_result r = CopyPictureRegion(base, out); r != 0) return r;
    krvPicture o = out;
    o.region_x = rect_[0], o.region_y = rect_[1], o.region_width = rect_[2], o.region_height = rect_[3];
    if (const krv_result r = ScalePicture(&in, &o); r != 0) return r;
    krvPicture rm = work_[2];
    rm.region_width = rect_[2], rm.region_height = rect_[3];
    if (const krv_result r = ScalePicture(&mask, &rm); r != 0) return r;
    krvPicture bg = base;
    bg.region_x = rect_[0], bg.region_y = rect_[1], bg.region_width = rect_[2], bg.region_height = rect_[3];
    return Blend(rm, o, bg, o);
}

// alpha over foreground and background into the output, each from its region's origin.
krv_result krvCSpecialMethod::Blend(const krvPicture& a, const krvPicture& fg, const krvPicture& bg,
                                    krvPicture& o) {
    const auto p = [](const krvPicture& q, int i) { return At(q, i, q.region_x, q.region_y); };
    // Each picture's own chroma strides: a record need not keep them at half its luma stride.
    const krv_mat_strides strides{a.stride[0],  fg.stride[0], fg.stride[1], bg.stride[0],
                                  bg.stride[1], o.stride[0],  o.stride[1]};
    krv_mat_blend_i420_strided(p(a, 0), p(fg, 0), p(fg, 1), p(fg, 2), p(bg, 0), p(bg, 1), p(bg, 2), p(o, 0),
                               p(o, 1), p(o, 2), strides, o.region_width, o.region_height);
    return 0;
}

}  // namespace ns_vpp
