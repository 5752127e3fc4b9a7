/*
 * Manages the memory and geometry of picture records and moves their pixels. Region copies turn a
 * record's region into plane start addresses through starts_of, then go down through the plane
 * copies to one checked copy per row; cropping uses the same starts but moves no pixels.
 * Allocation, by contrast, treats plane 0 as the start of the block it owns, so a record whose
 * planes were moved by a crop must not be handed back to it. The scale functions are pure
 * arithmetic in 16.16 fixed point, where 65536 means 1.0.
 */
#include "codec/util/krv_picture_helpers.h"

#include <emmintrin.h>

#include <cstring>

#include "codec/util/krv_memory.h"
#include "codec/util/krv_yuv_pic.h"

namespace ns_util {

namespace {

constexpr int kRecordBufferTag = 211;

int round16(int n) {
    // Rounds up to a multiple of 16: 1080 becomes 1088, 1088 stays.
    return (n + 15) & ~15;
}

uint8_t* at(uint8_t* plane, int stride, int x, int y) {
    // The row offset is computed in ptrdiff_t, so large planes don't overflow int and a negative
    // stride walks upwards.
    return plane + static_cast<ptrdiff_t>(y) * stride + x;
}

// Region starts of a record: luma at (x, y), chroma at (x/2, y/2) in whole rows.
struct region_starts {
    uint8_t* plane[3];
};

region_starts starts_of(const krvPicture& p) {
    region_starts s{{p.plane[0], p.plane[1], p.plane[2]}};
    // A null plane stays null instead of becoming a small non-null address. An odd region start
    // rounds down for chroma: x = 3 gives chroma column 1.
    if (p.region_x != 0 || p.region_y != 0) {
        if (p.plane[0] != nullptr) s.plane[0] = at(p.plane[0], p.stride[0], p.region_x, p.region_y);
        for (int k = 1; k < 3; ++k)
            if (p.plane[k] != nullptr) s.plane[k] = at(p.plane[k], p.stride[k], p.region_x / 2, p.region_y / 2);
    }
    return s;
}

void copy_block_c(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride, int size) {
    // `size` is both the number of rows and the bytes in each.
    for (int r = 0; r < size; ++r)
        std::memcpy(dst + static_cast<ptrdiff_t>(r) * dst_stride, src + static_cast<ptrdiff_t>(r) * src_stride,
                    static_cast<size_t>(size));
}

void copy_16x16_sse2(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride) {
    // The store requires a 16-byte aligned address on every row, so the destination stride must be
    // a multiple of 16 too; a misaligned one faults. The source may lie anywhere.
    for (int r = 0; r < 16; ++r)
        _mm_store_si128(reinterpret_cast<__m128i*>(dst + static_cast<ptrdiff_t>(r) * dst_stride),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<ptrdiff_t>(r) * src_stride)));
}

void copy_8x8_sse2(uint8_t* dst, const uint8_t* src, int dst_stride, int src_stride) {
    // Moves just the low 8 bytes of the register, so the neighbouring block isn't touched, and
    // these forms need no alignment.
    for (int r = 0; r < 8; ++r)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + static_cast<ptrdiff_t>(r) * dst_stride),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + static_cast<ptrdiff_t>(r) * src_stride)));
}

}  // namespace

krv_result krv_ensure_picture_buffer(krvPicture* p, krv_size size, int32_t format) {
    const int w16 = round16(size.width);
    const int h16 = round16(size.height);
    uint8_t* block = p->plane[0];
    bool fresh = false;
    // The exact size is compared, not the rounded one: going from 1280 × 720 to 1280 × 718
    // allocates anew although both round to the same block. The record must come in initialised,
    // since its plane 0 is freed here.
    if (p->width != size.width || p->height != size.height) {
        krv_aligned_free(p->plane[0]);
        p->plane[0] = nullptr;
        // Clearing the size before allocating means that after a failure the next call with a real
        // size tries again instead of taking the record as already set up.
        p->width = p->height = 0;
        const size_t bytes = static_cast<size_t>(w16) * static_cast<size_t>(h16) * 3 / 2;
        block = static_cast<uint8_t*>(krv_aligned_calloc(bytes, 0, kRecordBufferTag));
        p->plane[0] = block;
        fresh = true;
    }
    if (block == nullptr) return krv_rc::ensure_no_memory;
    // With the size and format unchanged, the layout, the region and the old pixels all stay. A
    // format change alone rewrites the layout over the same block without zeroing it.
    if (fresh || p->format != format) {
        // The planes follow the rounded size while width and height keep the asked one. For 1920 ×
        // 1080, luma is 1920 × 1088 = 2088960, plane 2 starts at 2611200 and the block is 3133440
        // bytes.
        const int luma = w16 * h16;
        p->plane_size[0] = luma;
        p->plane[1] = block + luma;
        p->plane[2] = p->plane[1] + luma / 4;
        p->plane_size[1] = p->plane_size[2] = luma / 4;
        p->region_x = p->region_y = 0;
        p->region_width = p->width = size.width;
        p->region_height = p->height = size.height;
        p->stride[0] = w16;
        p->stride[1] = p->stride[2] = w16 / 2;
        // Interleaved chroma fills both quarter planes as one, so plane 1 takes the full luma
        // stride and plane 2 is dropped.
        if (format == VIDEOFMT_NV12) {
            p->plane[2] = nullptr;
            p->stride[1] = w16;
            p->stride[2] = 0;
        }
        p->format = format;
    }
    return krv_rc::ok;
}

krv_result krv_pad_picture(krvPicture* p, krv_size target) {
    const int n = p->width - target.width;
    const int m = p->height - target.height;
    // Both sides are checked before any write, so a rejected target leaves the pixels alone.
    if (n < 0 || m < 0) return krv_rc::pad_target_larger;
    if (n > 0 || m > 0) {
        krv_pad_plane_black(p->plane[0], target.width, target.height, p->stride[0], n, m, false);
        // Chroma works on halves: a 1920 × 1088 record with a target of 1920 × 1080 has 8 luma
        // rows to pad but 4 chroma rows, starting at row 540.
        for (int k = 1; k < 3; ++k)
            krv_pad_plane_black(p->plane[k], target.width >> 1, target.height >> 1, p->stride[k], n >> 1, m >> 1, true);
    }
    return krv_rc::ok;
}

void krv_extend_plane_edges(uint8_t* plane, int width, int height, int stride, int extra_width, int extra_height) {
    // The right side has to come first: the bottom rows are copies of the already widened last
    // row, which also fills the corner. The stride must hold width + extra_width bytes, and the
    // plane height + extra_height rows.
    if (extra_width != 0 && width > 0)
        for (int r = 0; r < height; ++r) {
            uint8_t* row = at(plane, stride, 0, r);
            std::memset(row + width, row[width - 1], static_cast<size_t>(extra_width));
        }
    if (extra_height > 0 && height > 0) {
        const uint8_t* last = at(plane, stride, 0, height - 1);
        for (int r = 1; r <= extra_height; ++r)
            std::memcpy(at(plane, stride, 0, height - 1 + r), last, static_cast<size_t>(width + extra_width));
    }
}

krv_result krv_copy_picture_region(krvPicture* d, const krvPicture& s) {
    if (d->format != VIDEOFMT_I420 || s.format != VIDEOFMT_I420) return krv_rc::region_bad_format;
    // The source region sets the copied size; what a larger destination region has beyond it stays
    // as it was.
    if (d->region_width < s.region_width || d->region_height < s.region_height) return krv_rc::region_too_large;
    const region_starts from = starts_of(s);
    const region_starts to = starts_of(*d);
    // Both chroma planes are stepped by stride 1, while starts_of offsets plane 2 by stride 2, so
    // the two strides of a record must be equal.
    krv_copy_i420_planes(to.plane[0], to.plane[1], to.plane[2], d->stride[0], d->stride[1], from.plane[0],
                         from.plane[1], from.plane[2], s.stride[0], s.stride[1], s.region_width, s.region_height);
    return krv_rc::ok;
}

krv_result krv_copy_luma_region(krvPicture* d, const krvPicture& s) {
    if (d->format != VIDEOFMT_I420 || s.format != VIDEOFMT_I420) return krv_rc::luma_region_bad_format;
    if (d->region_width < s.region_width || d->region_height < s.region_height) return krv_rc::luma_region_too_large;
    krv_copy_plane(starts_of(*d).plane[0], d->stride[0], starts_of(s).plane[0], s.stride[0], s.region_width,
                   s.region_height);
    return krv_rc::ok;
}

krv_result krv_crop_picture_record(krvPicture* d, const krvPicture& s) {
    if (s.format != VIDEOFMT_I420) return krv_rc::crop_bad_format;
    *d = s;
    // With an empty region the result is a plain copy of the record. In either case it shares the
    // source's pixels, so it is valid only as long as they are.
    if (s.region_width != 0 && s.region_height != 0) {
        // Chroma starts on the whole row y/2, as the region copy takes it: (stride·y)/2
        // would start mid-row for odd y.
        const region_starts start = starts_of(s);
        for (int k = 0; k < 3; ++k) d->plane[k] = start.plane[k];
        // Strides and plane sizes still describe the source's full planes, so walk the rows by the
        // new width and height, not by plane_size.
        d->width = s.region_width;
        d->height = s.region_height;
        d->region_x = d->region_y = 0;
    }
    return krv_rc::ok;
}

int krv_copy_i420_planes(uint8_t* dst_y, uint8_t* dst_u, uint8_t* dst_v, int dst_luma_stride, int dst_chroma_stride,
                         const uint8_t* src_y, const uint8_t* src_u, const uint8_t* src_v, int src_luma_stride,
                         int src_chroma_stride, int width, int height) {
    krv_copy_plane(dst_y, dst_luma_stride, src_y, src_luma_stride, width, height);
    // Odd sizes round down: a picture 5 wide copies 2 chroma columns.
    krv_copy_plane(dst_u, dst_chroma_stride, src_u, src_chroma_stride, width / 2, height / 2);
    krv_copy_plane(dst_v, dst_chroma_stride, src_v, src_chroma_stride, width / 2, height / 2);
    return 0;
}

int krv_copy_plane(uint8_t* destination, int destination_stride, const uint8_t* source, int source_stride, int width,
                   int height) {
    // A negative width would turn into a huge size_t in the row copy; a height of zero or less
    // simply runs no rows.
    if (width <= 0) return 0;
    // Going row by row lets the strides differ and leaves the bytes past `width` alone. A null
    // source is passed on as null for each row, not as null plus an offset.
    for (int r = 0; r < height; ++r)
        krv_memcpy_checked(destination + static_cast<ptrdiff_t>(r) * destination_stride,
                           source == nullptr ? nullptr : source + static_cast<ptrdiff_t>(r) * source_stride,
                           static_cast<size_t>(width));
    return 0;
}

int krv_calc_fit_scale(int width, int height, int target_width, int target_height) {
    const auto fixed = [](int target, int source) {
        if (target == source) return 65536;
        return static_cast<int>((static_cast<int64_t>(target) * 65536) / source);
    };
    // Compares target_height / height with target_width / width by cross-multiplying, free of
    // rounding. For 1920 × 1080 into 1280 × 718, 1378560 < 1382400, so height limits and the
    // factor is 718 × 65536 / 1080 = 43569, rounded down. Source sides must be non-zero.
    if (static_cast<int64_t>(target_height) * width < static_cast<int64_t>(height) * target_width)
        return fixed(target_height, height);
    return fixed(target_width, width);
}

bool krv_check_scaled_size(int factor, int width, int height, int target_width, int target_height) {
    const int w16 = round16(width), h16 = round16(height);
    const int tw16 = round16(target_width), th16 = round16(target_height);
    if (w16 == tw16 && h16 == th16) return false;
    const auto scaled = [factor](int n) {
        // Rounds to the nearest integer, then up to an even number, so 719 becomes 720.
        return static_cast<int>(((((static_cast<int64_t>(n) * factor + 32768) >> 16) + 1)) & ~1LL);
    };
    const int sw = scaled(width), sh = scaled(height);
    // True when a scaled side misses the target but falls in the same 16-pixel step. With factor
    // 43569, 1920 scales to 1276, which isn't 1280 but rounds up to it.
    if (sw != target_width && round16(sw) == tw16) return true;
    if (sh != target_height && round16(sh) == th16) return true;
    // Past the two tests above, an equal rounded side means an exact hit, so this asks for both
    // sides to match the target while one source side already had the target's rounded size.
    return round16(sw) == tw16 && round16(sh) == th16 && (w16 == tw16 || h16 == th16);
}

void krv_copy_mb_i420_sse2(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride, uint8_t* dst_u,
                           const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v) {
    copy_16x16_sse2(dst_y, src_y, dst_stride, src_stride);
    copy_8x8_sse2(dst_u, src_u, dst_stride / 2, src_stride / 2);
    copy_8x8_sse2(dst_v, src_v, dst_stride / 2, src_stride / 2);
}

void krv_copy_mb_i444_sse2(uint8_t* dst0, const uint8_t* src0, int dst_stride, int src_stride, uint8_t* dst1,
                           const uint8_t* src1, uint8_t* dst2, const uint8_t* src2) {
    copy_16x16_sse2(dst0, src0, dst_stride, src_stride);
    // Unlike the I420 form, all three planes go through the aligned store, so each destination
    // must be 16-byte aligned.
    copy_16x16_sse2(dst1, src1, dst_stride, src_stride);
    copy_16x16_sse2(dst2, src2, dst_stride, src_stride);
}

void krv_copy_mb_i420_c(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride, uint8_t* dst_u,
                        const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v) {
    copy_block_c(dst_y, src_y, dst_stride, src_stride, 16);
    copy_block_c(dst_u, src_u, dst_stride / 2, src_stride / 2, 8);
    copy_block_c(dst_v, src_v, dst_stride / 2, src_stride / 2, 8);
}

void krv_copy_mb_i444_c(uint8_t* dst0, const uint8_t* src0, int dst_stride, int src_stride, uint8_t* dst1,
                        const uint8_t* src1, uint8_t* dst2, const uint8_t* src2) {
    copy_block_c(dst0, src0, dst_stride, src_stride, 16);
    copy_block_c(dst1, src1, dst_stride, src_stride, 16);
    copy_block_c(dst2, src2, dst_stride, src_stride, 16);
}

}  // namespace ns_util
