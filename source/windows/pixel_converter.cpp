/*
 * Converts planar and packed YUV pictures to RGB, and I420 also to packed YUV, through the
 * conversions of CVideoProcess. Those are called directly when both sides are even and the plane
 * strides suit them. Otherwise PadSource builds an even, tightly packed copy, the conversion runs
 * into a second scratch buffer, and only the wanted pixels are copied out. Both buffers are
 * members reused from call to call, so conversions on one object must not overlap.
 */
#include "source/windows/pixel_converter.h"

#include "source/image_kernels.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace Corvane {

namespace {

// The order must follow the enum, since the target is used as the index. Convert rejects larger
// targets before reading it.
constexpr int32_t kTargetBytes[] = {4, 3, 2, 2, 2, 2};  // per pixel, by CPixelConverter::Target

// The processing object's conversions of each layout to one RGB target.
struct RgbOps {
    // The first argument is the range option. I444 takes a single stride for its three planes.
    bool (CVideoProcess::*i444)(int, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, uint8_t*,
                                int32_t, uint32_t, uint32_t);
    // I420 takes two strides, the first for luma and the second shared by both chroma planes.
    bool (CVideoProcess::*i420)(int, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t,
                                uint8_t*, int32_t, uint32_t, uint32_t);
    bool (CVideoProcess::*yuy2)(int, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t);
    bool (CVideoProcess::*uyvy)(int, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t, uint32_t);
    bool (CVideoProcess::*nv12)(int, const uint8_t*, const uint8_t*, int32_t, uint8_t*, int32_t, uint32_t,
                                uint32_t);
};

// By CPixelConverter::Target, Rgb32 to Rgb565.
constexpr RgbOps kRgbOps[] = {
    {&CVideoProcess::ConvertI444ToBgra32, &CVideoProcess::ConvertI420ToBgra32,
     &CVideoProcess::ConvertYuy2ToBgra32, &CVideoProcess::ConvertUyvyToBgra32,
     &CVideoProcess::ConvertNv12ToBgra32},
    {&CVideoProcess::ConvertI444ToBgr24, &CVideoProcess::ConvertI420ToBgr24,
     &CVideoProcess::ConvertYuy2ToBgr24, &CVideoProcess::ConvertUyvyToBgr24,
     &CVideoProcess::ConvertNv12ToBgr24},
    {&CVideoProcess::ConvertI444ToBgr555, &CVideoProcess::ConvertI420ToBgr555,
     &CVideoProcess::ConvertYuy2ToBgr555, &CVideoProcess::ConvertUyvyToBgr555,
     &CVideoProcess::ConvertNv12ToBgr555},
    {&CVideoProcess::ConvertI444ToBgr565, &CVideoProcess::ConvertI420ToBgr565,
     &CVideoProcess::ConvertYuy2ToBgr565, &CVideoProcess::ConvertUyvyToBgr565,
     &CVideoProcess::ConvertNv12ToBgr565},
};

// The library writes the alpha byte of 32-bit pixels and the top bit of 555 pixels as 0; the
// window objects draw opaque pixels, as they always did.
void MarkOpaque(CPixelConverter::Target target, uint8_t* dst, int32_t stride, int32_t width, int32_t height) {
    for (int32_t r = 0; r < height; ++r) {
        // The row offset is computed in ptrdiff_t, so it neither overflows int32_t nor breaks on a
        // negative stride. Bytes beyond width are left alone.
        uint8_t* row = dst + ptrdiff_t(r) * stride;
        // Alpha is the fourth byte of a 32-bit pixel; the top bit of a 555 pixel sits in its
        // second byte, the low one being stored first. Other targets have nothing to mark and pass
        // through unchanged.
        if (target == CPixelConverter::Target_Rgb32)
            for (int32_t i = 0; i < width; ++i) row[4 * i + 3] = 0xff;
        else if (target == CPixelConverter::Target_Rgb555)
            for (int32_t i = 0; i < width; ++i) row[2 * i + 1] |= 0x80;
    }
}

}  // namespace

bool CPixelConverter::Convert(Layout layout, Target target, bool limited, const PlanarPicture& src,
                              uint8_t* dst, int32_t dstStride, int32_t width, int32_t height) {
    if (dst == nullptr || width <= 0 || height <= 0 || target > Target_Uyvy) return false;
    // Only the planes the layout uses must be present, so a packed picture may leave the other two
    // null.
    const int32_t planes = layout == Layout_Yuy2 || layout == Layout_Uyvy ? 1 : layout == Layout_Nv12 ? 2 : 3;
    for (int32_t p = 0; p < planes; ++p)
        if (src.plane[p] == nullptr) return false;
    // The packed YUV targets can be reached from I420 alone; every other layout converts to RGB
    // only.
    if ((target == Target_Yuy2 || target == Target_Uyvy) && layout != Layout_I420) return false;
    const int option = limited ? 1 : 0;
    // The library takes one stride for the planes of I444 and NV12, one for I420's chroma.
    bool sharedStride = true;
    if (layout == Layout_I444)
        sharedStride = src.stride[1] == src.stride[0] && src.stride[2] == src.stride[0];
    if (layout == Layout_Nv12) sharedStride = src.stride[1] == src.stride[0];
    if (layout == Layout_I420) sharedStride = src.stride[2] == src.stride[1];
    // The OR has a clear low bit only when both sides are even: 640x480 can go straight to dst,
    // 640x481 cannot.
    if ((width | height) % 2 == 0 && sharedStride) {
        if (!Library(layout, target, option, src, dst, dstStride, uint32_t(width), uint32_t(height)))
            return false;
        MarkOpaque(target, dst, dstStride, width, height);
        return true;
    }

    // Rounds odd sides up, 641x481 to 642x482. An even picture with unsuitable strides also comes
    // this way; it gains no pixels, but its copy has the strides the library takes.
    const int32_t evenWidth = width + (width & 1), evenHeight = height + (height & 1);
    PlanarPicture padded;
    if (!PadSource(layout, src, width, height, &padded)) return false;
    const int32_t bytes = kTargetBytes[target];
    // Rows are packed without gaps. For 641x481 to 24-bit RGB that is 642 * 3 = 1926 bytes a row
    // and 482 rows, 928332 bytes in all.
    const int32_t rowBytes = evenWidth * bytes;
    try {
        m_paddedTarget.resize(size_t(rowBytes) * size_t(evenHeight));
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported like any other failed conversion, before dst has been
        // written.
        return false;
    }
    if (!Library(layout, target, option, padded, m_paddedTarget.data(), rowBytes, uint32_t(evenWidth),
                 uint32_t(evenHeight)))
        return false;
    // Copies width by height pixels only, which drops the added column and row. The caller's
    // buffer never needs room for the rounded size.
    for (int32_t r = 0; r < height; ++r)
        std::memcpy(dst + ptrdiff_t(r) * dstStride, m_paddedTarget.data() + size_t(r) * size_t(rowBytes),
                    size_t(width) * size_t(bytes));
    MarkOpaque(target, dst, dstStride, width, height);
    return true;
}

// Fills m_paddedSource with an even-sized copy and points padded into it. Those pointers hold
// until the buffer is next resized, so the result must be used before another call.
bool CPixelConverter::PadSource(Layout layout, const PlanarPicture& src, int32_t width, int32_t height,
                                PlanarPicture* padded) {
    const int32_t w = width + (width & 1), h = height + (height & 1);
    // Rounded down: an odd side has no chroma sample of its own for its last pixel. At width 641
    // there are 320 samples, and the padded picture needs 321, so the last one is repeated.
    const int32_t chromaWidth = width / 2, chromaHeight = height / 2;
    const bool subsampled = layout != Layout_I444;
    if (subsampled && chromaWidth == 0) return false;  // no chroma sample to repeat
    if ((layout == Layout_I420 || layout == Layout_Nv12) && chromaHeight == 0) return false;
    // Bytes in one full-size plane after rounding up; the layouts below are sized as multiples of
    // it.
    const size_t luma = size_t(w) * size_t(h);
    size_t total = 0;
    switch (layout) {
        case Layout_I444:
            total = 3 * luma;
            break;
        case Layout_I420:
        case Layout_Nv12:
            // Both chroma planes together take half the luma. For 642x482 that is 309444 + 154722
            // = 464166 bytes, the same whether they are separate or interleaved.
            total = luma + luma / 2;
            break;
        case Layout_Yuy2:
        case Layout_Uyvy:
            total = 2 * luma;
            break;
    }
    try {
        m_paddedSource.resize(total);
    } catch (const std::bad_alloc&) {
        return false;
    }
    uint8_t* out = m_paddedSource.data();
    *padded = {};
    // Each plane keeps its rows and is continued right and down by repeats of its edge.
    const uint32_t padRight = uint32_t(w - width), padBottom = uint32_t(h - height);
    switch (layout) {
        case Layout_I444:
            for (int p = 0; p < 3; ++p) {
                CopyPlanePadded(src.plane[p], src.stride[p], out + luma * size_t(p), w, uint32_t(width),
                                uint32_t(height), padRight, padBottom);
                // The three planes lie one after another with the common stride w, which meets the
                // single-stride rule for I444.
                padded->plane[p] = out + luma * size_t(p);
                padded->stride[p] = w;
            }
            break;
        case Layout_I420:
            CopyPlanePadded(src.plane[0], src.stride[0], out, w, uint32_t(width), uint32_t(height), padRight,
                            padBottom);
            for (int p = 1; p < 3; ++p) {
                // U follows the luma and V follows U. The quarter is exact because w and h are
                // even: 309444 / 4 = 77361 = 321 * 241.
                uint8_t* chroma = out + luma + luma / 4 * size_t(p - 1);
                CopyPlanePadded(src.plane[p], src.stride[1], chroma, w / 2, uint32_t(chromaWidth),
                                uint32_t(chromaHeight), uint32_t(w / 2 - chromaWidth),
                                uint32_t(h / 2 - chromaHeight));
                padded->plane[p] = chroma;
                padded->stride[p] = w / 2;
            }
            padded->plane[0] = out;
            padded->stride[0] = w;
            break;
        case Layout_Nv12:
            CopyPlanePadded(src.plane[0], src.stride[0], out, w, uint32_t(width), uint32_t(height), padRight,
                            padBottom);
            // The chroma as that of the even picture it covers, padded out to w x h.
            CopyInterleavedChromaPadded(src.plane[1], src.stride[1], out + luma, w, uint32_t(2 * chromaWidth),
                                        uint32_t(2 * chromaHeight), uint32_t(w - 2 * chromaWidth),
                                        uint32_t(h - 2 * chromaHeight));
            padded->plane[0] = out, padded->plane[1] = out + luma;
            // A row of w / 2 interleaved pairs is w bytes long, so luma and chroma share one
            // stride as the library requires.
            padded->stride[0] = padded->stride[1] = w;
            break;
        case Layout_Yuy2:
        case Layout_Uyvy: {
            // Whole pairs, padded with the last pair; for an odd width both lumas of the padding
            // pair then take the last pixel's luma (its chroma is the pair's before it).
            const int32_t pairs = chromaWidth * 4;
            // For width 641 there are 320 whole pairs: 1280 bytes, 640 pixels, and two more
            // columns to add to reach 642.
            const uint32_t evenWidth = uint32_t(2 * chromaWidth);
            (layout == Layout_Yuy2 ? CopyPacked422Padded : CopyPacked422PaddedAlt)(
                src.plane[0], src.stride[0], out, 2 * w, evenWidth, uint32_t(height), uint32_t(w) - evenWidth,
                padBottom);
            if (width & 1) {
                // YUY2 stores Y U Y V, with luma at bytes 0 and 2; UYVY stores U Y V Y, with luma
                // at 1 and 3.
                const int32_t luma0 = layout == Layout_Yuy2 ? 0 : 1;
                for (int32_t r = 0; r < h; ++r) {
                    // A row added at the bottom takes its last pixel from the final real row: at
                    // height 481, row 481 reads row 480.
                    const uint8_t* row = src.plane[0] + ptrdiff_t(std::min(r, height - 1)) * src.stride[0];
                    uint8_t* o = out + ptrdiff_t(r) * 2 * w + pairs;
                    o[luma0] = o[luma0 + 2] = row[pairs + luma0];
                }
            }
            padded->plane[0] = out;
            padded->stride[0] = 2 * w;
            break;
        }
    }
    return true;
}

// Picks the CVideoProcess conversion for the layout and target. It expects even sides and strides
// that already meet the sharing rules, which Convert ensures on both of its paths.
bool CPixelConverter::Library(Layout layout, Target target, int option, const PlanarPicture& s, uint8_t* dst,
                              int32_t ds, uint32_t w, uint32_t h) {
    // Pointers of planes the layout lacks may be null here; they are not passed on below.
    const uint8_t *y = s.plane[0], *u = s.plane[1], *v = s.plane[2];
    const int32_t ls = s.stride[0], cs = s.stride[1];
    // The two packed targets must leave before the table lookup, because kRgbOps has rows for the
    // four RGB targets only.
    if (target == Target_Yuy2) return CVideoProcess::ConvertI420ToYuy2(y, u, v, ls, cs, dst, ds, w, h);
    if (target == Target_Uyvy) return CVideoProcess::ConvertI420ToUyvy(y, u, v, ls, cs, dst, ds, w, h);
    const RgbOps& ops = kRgbOps[target];
    CVideoProcess& process = *this;
    switch (layout) {
        case Layout_I444:
            return (process.*ops.i444)(option, y, u, v, ls, dst, ds, w, h);
        case Layout_I420:
            return (process.*ops.i420)(option, y, u, v, ls, cs, dst, ds, w, h);
        case Layout_Yuy2:
            return (process.*ops.yuy2)(option, y, ls, dst, ds, w, h);
        case Layout_Uyvy:
            return (process.*ops.uyvy)(option, y, ls, dst, ds, w, h);
        case Layout_Nv12:
            return (process.*ops.nv12)(option, y, u, ls, dst, ds, w, h);
    }
    // Reached only by a layout value outside the enum, which counts as a failed conversion.
    return false;
}

}  // namespace Corvane
