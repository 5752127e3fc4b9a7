// The scaling, rotation, blending and colour conversion operations of CVideoProcess. Each
// describes its planes as picture records on the stack and makes one library call; only the
// alpha passes and the equal-size copies touch pixels here.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "source/frame_attributes.h"
#include "source/image_kernels.h"
#include "source/video_process.h"
#include "source/video_process_pictures.h"

namespace Corvane {

namespace {

using namespace vpp_pictures;
using namespace ns_util;  // the VIDEOFMT values
namespace method = ns_vpp::krv_vpp_method;

// Both factors are widened before the multiplication. Otherwise a negative stride times the
// unsigned row would be computed as unsigned: stride -1920 and row 2 must give -3840. A bottom-up
// picture can therefore be walked with the pointer at its first row and a negative stride.
ptrdiff_t RowOffset(int32_t stride, uint32_t row) {
    return static_cast<ptrdiff_t>(stride) * static_cast<ptrdiff_t>(row);
}

// Pictures of one size are copied plane by plane, without the library (and without making
// it).
bool CopyWhenSameSize(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                      int32_t srcChromaStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dstY,
                      uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                      uint32_t dstWidth, uint32_t dstHeight) {
    // False here means "not handled", not "failed": the callers go on to a scaler. Both dimensions
    // must match, so 640 × 360 to 640 × 480 is left to the library.
    if (srcWidth != dstWidth || srcHeight != dstHeight) return false;
    // U and V share one chroma stride on each side, which is why each chroma stride is passed
    // twice. The strides of source and destination may differ, so this also serves to repack a
    // picture with other row padding.
    CopyI420(srcY, srcLumaStride, srcU, srcChromaStride, srcV, srcChromaStride, dstY, dstLumaStride, dstU,
             dstChromaStride, dstV, dstChromaStride, dstWidth, dstHeight);
    return true;
}

}  // namespace

// The records come in by value, so Process gets the addresses of copies and whatever it writes
// into a record's fields is lost to the caller. A side_info pointer is copied as a pointer, so the
// block it points to must stay alive in the caller's frame until Run returns. The library's 0 is
// success, and Process is not reached when EnsureInit fails.
bool CVideoProcess::Run(int methodId, krvPicture in, krvPicture out) {
    return EnsureInit() && m_pVpp->Process(methodId, &in, &out) == 0;
}

// The option is a setting of the library object, not part of the picture records, so it has to be
// set before Process, and it is set again for each conversion that takes one. If it is refused,
// nothing is converted. Conversions that go through Run directly set no option of their own.
bool CVideoProcess::RunConversion(int option, krvPicture in, krvPicture out) {
    return EnsureInit() && SetColorConvertMode(option) &&
           m_pVpp->Process(method::color_convert, &in, &out) == 0;
}

// ---- scaling, rotation, blending ----------------------------------------------------------------

bool CVideoProcess::ScaleI420(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                              int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                              uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                              uint32_t dstHeight) {
    // The equal-size test comes first because equal sizes would also pass the bilinear test below,
    // and the picture would then go through a resampler for nothing.
    if (CopyWhenSameSize(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight, dstY, dstU,
                         dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight))
        return true;
    // The bilinear scaler serves reductions that keep the aspect ratio exactly, as single
    // precision sees it; everything else goes to the up-sampling scaler.
    if (srcWidth >= dstWidth && srcHeight >= dstHeight && srcHeight != 0 && dstHeight != 0 &&
        static_cast<float>(srcWidth) / static_cast<float>(srcHeight) ==
            static_cast<float>(dstWidth) / static_cast<float>(dstHeight))
        return ScaleI420Bilinear(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight, dstY,
                                 dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight);
    // Enlargements, mixed changes and reductions that alter the aspect ratio end up here. 1280 ×
    // 720 to 640 × 360 compares equal and took the bilinear way; 1920 × 1080 to 854 × 480 compares
    // 1.7778 with 1.7792 and comes here, although it is a reduction. The tests for zero heights
    // stand before the divisions, so a picture with one zero height also falls through to this
    // call.
    return ScaleI420WithUpsampler(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight, dstY,
                                  dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight);
}

// Takes the same arguments as ScaleI420 but does not look at the aspect ratio: whatever is not a
// plain copy goes to the up-sampling scaler, reductions included. 1280 × 720 to 640 × 360 is
// bilinear in ScaleI420 and up-sampled here.
bool CVideoProcess::ScaleI420General(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                     int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                                     uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                     int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                                     uint32_t dstHeight) {
    if (CopyWhenSameSize(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight, dstY, dstU,
                         dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight))
        return true;
    return ScaleI420WithUpsampler(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight, dstY,
                                  dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight);
}

// The two resamplers are called with the same argument list and differ in the method id they are
// given. The equal-size shortcut lies in the callers above, so a direct call with equal sizes does
// not get it from them.
MV_VP_I420_RESAMPLE(ScaleI420WithUpsampler, method::upsample_scale)

MV_VP_I420_RESAMPLE(ScaleI420Bilinear, method::bilinear_scale)

bool CVideoProcess::ScaleRgbPlanar(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                   int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst1,
                                   uint8_t* dst2, uint8_t* dst3, int32_t dstStride, uint32_t dstWidth,
                                   uint32_t dstHeight) {
    // One stride serves the three planes of a picture, since R, G and B all have full resolution.
    // Unlike the I420 scaling there is no shortcut for equal sizes and no choice of scaler: both
    // reductions and enlargements use the up-sampling method.
    return Run(method::upsample_scale,
               Planar3(VIDEOFMT_RGB_PLANAR, src1, src2, src3, srcStride, srcWidth, srcHeight),
               Planar3(VIDEOFMT_RGB_PLANAR, dst1, dst2, dst3, dstStride, dstWidth, dstHeight));
}

bool CVideoProcess::ScaleRgb24(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                               uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    // Source and destination have the same packed format, so this changes the size and leaves the
    // channel order alone. The choice of scaler does not depend on the direction here either.
    return Run(method::upsample_scale, Packed(VIDEOFMT_RGB888, src, srcStride, srcWidth, srcHeight),
               Packed(VIDEOFMT_RGB888, dst, dstStride, dstWidth, dstHeight));
}

// Blends a source that carries its own alpha into a rectangle of the I420 destination. The first
// source plane holds the alpha rows followed by the luma rows, both with srcLumaStride, which is
// the layout ConvertBgra32ToI420Alpha writes.
bool CVideoProcess::ScaleBlendI420(const uint8_t* srcAlphaY, const uint8_t* srcU, const uint8_t* srcV,
                                   int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                                   uint32_t srcHeight, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                   uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                   int32_t dstChromaStride, uint32_t dstWidth, uint32_t dstHeight) {
    // The caller gives two corners, the library wants an origin and a size: (100, 50) and (420,
    // 230) become origin (100, 50) with 320 × 180. The second corner is thus exclusive, and it
    // must not lie left of or above the first, or the size turns negative.
    ns_vpp::krvPlacement rect{{0, 0}, x0, y0, x1 - x0, y1 - y0};
    krvPicture in =
        I420(srcAlphaY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight, VIDEOFMT_xYUV);
    // The helper was given the height of the picture, but the first plane has twice as many rows.
    // With stride 640 and height 480 the size is worked out from 1280 bytes for each of the 480
    // rows. The doubling is done in 64 bits so that a large stride cannot overflow int32_t.
    in.plane_size[0] = Bytes(2 * int64_t{srcLumaStride}, srcHeight);  // alpha and luma
    in.side_info = &rect;
    // The field takes the tag constant that belongs to the placement record. Pointer and tag go
    // together: another record type here needs its own tag.
    in.side_info_size = ns_vpp::kKrvPlacementTag;
    // The destination is described at its full size, not at the size of the rectangle; where the
    // source goes comes from the placement record alone.
    krvPicture out = I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight);
    return Run(method::blend, in, out);
}

bool CVideoProcess::RotateI420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                               uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                               uint32_t dstHeight) {
    // The angle is a setting of the library object and must be in place before the rotation runs.
    // EnsureInit comes first because the setting needs the library; the second EnsureInit inside
    // Run then finds it made. A refused angle ends the call before the destination is touched.
    if (!EnsureInit() || !SetRotateAngle(degrees)) return false;
    // The destination size is used as given. Nothing here swaps width and height for a quarter
    // turn, so a caller turning 640 × 360 by 90 degrees has to pass 360 × 640 and strides to
    // match.
    return Run(method::rotate, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight));
}

bool CVideoProcess::RotateRgbPlanar(int degrees, const uint8_t* src1, const uint8_t* src2,
                                    const uint8_t* src3, int32_t srcStride, uint32_t srcWidth,
                                    uint32_t srcHeight, uint8_t* dst1, uint8_t* dst2, uint8_t* dst3,
                                    int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    // Uses the same angle setting as RotateI420, so the angle is set on each call and does not
    // carry over from an earlier rotation of the other format.
    if (!EnsureInit() || !SetRotateAngle(degrees)) return false;
    return Run(method::rotate, Planar3(VIDEOFMT_RGB_PLANAR, src1, src2, src3, srcStride, srcWidth, srcHeight),
               Planar3(VIDEOFMT_RGB_PLANAR, dst1, dst2, dst3, dstStride, dstWidth, dstHeight));
}

// ---- packed or RGB sources to I420 --------------------------------------------------------------

// YUV sources to I420 by the plain colour conversion.
#define MV_VP_YUV_TO_I420_(src, shape, format)                                                              \
    bool CVideoProcess::Convert##src##ToI420(MV_VP_SOURCE_PARAMS_##shape, uint8_t* dstY, uint8_t* dstU,     \
                                             uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, \
                                             uint32_t width, uint32_t height) {                             \
        return Run(method::color_convert, MV_VP_SOURCE_PICTURE_##shape(format, width, height),              \
                   I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));                  \
    }
// MV_VP_WITH_FORMAT supplies the shape and the format that go with a source name. The shape is
// pasted into the names of the parameter list and of the picture builder, so the signature and the
// record built from it stay in step. A name without a table entry does not compile.
#define MV_VP_YUV_TO_I420(src) MV_VP_WITH_FORMAT(MV_VP_YUV_TO_I420_, src)
// Defines ConvertYuy2ToI420. The same width and height describe both pictures, so these members
// change the format and not the size.
MV_VP_YUV_TO_I420(Yuy2)
MV_VP_YUV_TO_I420(Uyvy)

// Packed RGB to I420 through the conversion option.
#define MV_VP_RGB_TO_I420_(src, shape, format)                                                           \
    bool CVideoProcess::Convert##src##ToI420(MV_VP_SOURCE_PARAMS_##shape, int option, uint8_t* dstY,     \
                                             uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,        \
                                             int32_t dstChromaStride, uint32_t width, uint32_t height) { \
        return RunConversion(option, MV_VP_SOURCE_PICTURE_##shape(format, width, height),                \
                             I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));     \
    }
#define MV_VP_RGB_TO_I420(src) MV_VP_WITH_FORMAT(MV_VP_RGB_TO_I420_, src)
MV_VP_RGB_TO_I420(Bgr24)
MV_VP_RGB_TO_I420(Rgb24)
MV_VP_RGB_TO_I420(Rgba4444)
MV_VP_RGB_TO_I420(Rgb565)
MV_VP_RGB_TO_I420(Bgra32)
MV_VP_RGB_TO_I420(Rgba32)

bool CVideoProcess::ConvertBgra32ToI420Alpha(const uint8_t* src, int32_t srcStride, int option,
                                             uint8_t* dstAlphaY, uint8_t* dstU, uint8_t* dstV,
                                             int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                                             uint32_t height) {
    // The alpha plane comes first and the luma follows it after height rows: with stride 640 and
    // height 480 the luma starts at byte 307200. The caller's buffer at dstAlphaY therefore needs
    // room for twice the height in rows of dstLumaStride.
    uint8_t* dstY = dstAlphaY + RowOffset(dstLumaStride, height);
    krvPicture in = Packed(VIDEOFMT_BGRA, src, srcStride, width, height);
    krvPicture out = I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height);
    // The colours go first, so a failed conversion returns with the alpha rows unwritten. The
    // library sees an ordinary I420 destination and knows nothing of the alpha plane in front of
    // it.
    if (!RunConversion(option, in, out)) return false;
    for (uint32_t row = 0; row < height; ++row) {
        // Each row start is worked out from the stride, so padding at the end of a row is skipped
        // in the source and left alone in the destination.
        const uint8_t* pixel = src + RowOffset(srcStride, row);
        uint8_t* alpha = dstAlphaY + RowOffset(dstLumaStride, row);
        // Alpha is the fourth byte of a BGRA pixel: for x = 2 it is byte 11 of the row. It is
        // copied as it is, and the colours are not divided or multiplied by it.
        for (uint32_t x = 0; x < width; ++x)
            alpha[x] = pixel[4 * x + 3];
    }
    return true;
}

// ---- planar and semi-planar conversions ---------------------------------------------------------

MV_VP_YUV_TO_I420(Nv12)
MV_VP_YUV_TO_I420(Nv21)

bool CVideoProcess::CopyI420RectToI444(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                       int32_t srcLumaStride, int32_t srcChromaStride, const TvnRect& rect,
                                       uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstStride) {
    // An empty rectangle is refused, not treated as a copy of nothing. The sizes of the pictures
    // are not passed in, so the caller has to keep the rectangle's right and bottom edges inside
    // both of them.
    if (srcY == nullptr || srcU == nullptr || srcV == nullptr || dstY == nullptr || dstU == nullptr ||
        dstV == nullptr || rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0)
        return false;
    // The rectangle has the same place in both pictures: a region at (10, 20) is written at (10,
    // 20) of the destination, and pixels outside it keep their old values.
    for (int32_t y = rect.y; y < rect.y + rect.height; ++y) {
        const ptrdiff_t luma = ptrdiff_t{y} * srcLumaStride;
        // I420 has one chroma row for two luma rows, so rows 20 and 21 both read chroma row 10.
        // Halving the absolute row, not the row within the rectangle, keeps the pairing right when
        // rect.y is odd.
        const ptrdiff_t chroma = ptrdiff_t{y / 2} * srcChromaStride;
        const ptrdiff_t out = ptrdiff_t{y} * dstStride;
        // Luma has the same resolution in both formats and is copied a row at a time. Source and
        // destination must not overlap, as memcpy requires.
        std::memcpy(dstY + out + rect.x, srcY + luma + rect.x, static_cast<size_t>(rect.width));
        // Each chroma sample is repeated, without interpolation: columns 10 and 11 both take
        // sample 5. A rectangle starting at column 11 takes sample 5 once and goes on with 6 at
        // column 12. ChromaUpsample is the member that has the library do this step.
        for (int32_t x = rect.x; x < rect.x + rect.width; ++x) {
            dstU[out + x] = srcU[chroma + x / 2];
            dstV[out + x] = srcV[chroma + x / 2];
        }
    }
    return true;
}

bool CVideoProcess::ConvertI444ToI420(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                      int32_t srcStride, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                      int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                                      uint32_t height) {
    // The three I444 planes have the same size and so share one stride, while the I420 side needs
    // a separate one for chroma. The reduction of the chroma is left to the library.
    return Run(method::color_convert, Planar3(VIDEOFMT_I444, srcY, srcU, srcV, srcStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertI420ToNv12(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                      int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY,
                                      uint8_t* dstUV, int32_t dstStride, uint32_t width, uint32_t height) {
    // One stride is enough for NV12: the second plane has U and V interleaved at half the
    // horizontal resolution, so a row 640 pixels wide has 320 pairs, again 640 bytes.
    return Run(method::color_convert, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
               SemiPlanar(VIDEOFMT_NV12, dstY, dstUV, dstStride, width, height));
}

bool CVideoProcess::ConvertRgbPlanarToI420(const uint8_t* srcR, const uint8_t* srcG, const uint8_t* srcB,
                                           int32_t srcStride, int option, uint8_t* dstY, uint8_t* dstU,
                                           uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                           uint32_t width, uint32_t height) {
    // The planes go in as R, G, B, and the picture record has no other mark of their order, so
    // swapped pointers would give swapped colours without an error.
    return RunConversion(option, Planar3(VIDEOFMT_RGB_PLANAR, srcR, srcG, srcB, srcStride, width, height),
                         I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertI420ToRgbPlanar(int option, const uint8_t* srcY, const uint8_t* srcU,
                                           const uint8_t* srcV, int32_t srcLumaStride,
                                           int32_t srcChromaStride, uint8_t* dstR, uint8_t* dstG,
                                           uint8_t* dstB, int32_t dstStride, uint32_t width,
                                           uint32_t height) {
    // The way back from ConvertRgbPlanarToI420; the caller should pass matching options to both
    // for a round trip. The option comes first in the members that lead from YUV to RGB, but after
    // the source arguments in those that make I420.
    return RunConversion(option, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
                         Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

// The colour adaption in one of its modes, I420 to I420.
#define MV_VP_COLOR_ADAPT(name, set_mode)                                                        \
    bool CVideoProcess::name(MV_VP_SOURCE_PARAMS_I420, MV_VP_DEST_PARAMS_I420, uint32_t width,   \
                             uint32_t height) {                                                  \
        if (!EnsureInit() || !set_mode()) return false;                                          \
        return Run(method::color_adapt, MV_VP_SOURCE_PICTURE_I420(VIDEOFMT_I420, width, height), \
                   I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));       \
    }
// The second argument is the name of the member that selects the mode. Both members run the same
// library method, so the mode has to be set on each call; otherwise a call would run in the mode
// the other one left behind.
MV_VP_COLOR_ADAPT(ColorAdaptI420Mode0, SetColorAdaptMode0)

MV_VP_COLOR_ADAPT(ColorAdaptI420Mode1, SetColorAdaptMode1)

// ---- YUV sources to packed destinations ---------------------------------------------------------

#define MV_VP_I420_TO_PACKED_YUV_(to, shape, format)                                                 \
    bool CVideoProcess::ConvertI420To##to(MV_VP_SOURCE_PARAMS_I420, uint8_t* dst, int32_t dstStride, \
                                          uint32_t width, uint32_t height) {                         \
        return Run(method::color_convert,                                                            \
                   I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),            \
                   Packed(format, dst, dstStride, width, height));                                   \
    }
#define MV_VP_I420_TO_PACKED_YUV(to) MV_VP_WITH_FORMAT(MV_VP_I420_TO_PACKED_YUV_, to)
MV_VP_I420_TO_PACKED_YUV(Yuy2)
MV_VP_I420_TO_PACKED_YUV(Uyvy)

// YUV sources to packed RGB, through the conversion option: one per pair the table lists.
#define MV_VP_TO_PACKED_RGB_(src, shape, format, dshape, dformat, to)                               \
    bool CVideoProcess::Convert##src##To##to(int option, MV_VP_SOURCE_PARAMS_##shape, uint8_t* dst, \
                                             int32_t dstStride, uint32_t width, uint32_t height) {  \
        return RunConversion(option, MV_VP_SOURCE_PICTURE_##shape(format, width, height),           \
                             Packed(dformat, dst, dstStride, width, height));                       \
    }
#define MV_VP_TO_PACKED_RGB(src, to) MV_VP_WITH_FORMAT(MV_VP_TO_PACKED_RGB_, src, MV_VP_FORMAT_##to, to)
MV_VP_TO_PACKED_RGB(I444, Bgra32)
MV_VP_TO_PACKED_RGB(I420, Bgra32)
MV_VP_TO_PACKED_RGB(Yuy2, Bgra32)
MV_VP_TO_PACKED_RGB(Uyvy, Bgra32)
MV_VP_TO_PACKED_RGB(Nv12, Bgra32)
MV_VP_TO_PACKED_RGB(Nv21, Bgra32)
MV_VP_TO_PACKED_RGB(I444, Bgr24)
MV_VP_TO_PACKED_RGB(I420, Bgr24)
MV_VP_TO_PACKED_RGB(Yuy2, Bgr24)
MV_VP_TO_PACKED_RGB(Uyvy, Bgr24)
MV_VP_TO_PACKED_RGB(Nv12, Bgr24)
MV_VP_TO_PACKED_RGB(I444, Bgr555)
MV_VP_TO_PACKED_RGB(I420, Bgr555)
MV_VP_TO_PACKED_RGB(Yuy2, Bgr555)
MV_VP_TO_PACKED_RGB(Uyvy, Bgr555)
MV_VP_TO_PACKED_RGB(Nv12, Bgr555)
MV_VP_TO_PACKED_RGB(I444, Bgr565)
MV_VP_TO_PACKED_RGB(I420, Bgr565)
MV_VP_TO_PACKED_RGB(Yuy2, Bgr565)
MV_VP_TO_PACKED_RGB(Uyvy, Bgr565)
MV_VP_TO_PACKED_RGB(Nv12, Bgr565)
MV_VP_TO_PACKED_RGB(I420, Rgb24)
MV_VP_TO_PACKED_RGB(Yuy2, Rgb24)
MV_VP_TO_PACKED_RGB(Uyvy, Rgb24)
MV_VP_TO_PACKED_RGB(Nv12, Rgb24)
MV_VP_TO_PACKED_RGB(Nv21, Rgb24)
MV_VP_TO_PACKED_RGB(I444, Rgba32)
MV_VP_TO_PACKED_RGB(I420, Rgba32)

// Packed sources to planar RGB: by the plain colour conversion, or through the option.
#define MV_VP_RGB_PLANAR_OUT Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height)
#define MV_VP_TO_RGB_PLANAR_(src, shape, format)                                                             \
    bool CVideoProcess::Convert##src##ToRgbPlanar(MV_VP_SOURCE_PARAMS_##shape, uint8_t* dstR, uint8_t* dstG, \
                                                  uint8_t* dstB, int32_t dstStride, uint32_t width,          \
                                                  uint32_t height) {                                         \
        return Run(method::color_convert, MV_VP_SOURCE_PICTURE_##shape(format, width, height),               \
                   MV_VP_RGB_PLANAR_OUT);                                                                    \
    }
#define MV_VP_TO_RGB_PLANAR(src) MV_VP_WITH_FORMAT(MV_VP_TO_RGB_PLANAR_, src)
MV_VP_TO_RGB_PLANAR(Bgr24)
MV_VP_TO_RGB_PLANAR(Rgb24)
MV_VP_TO_RGB_PLANAR(Bgra32)
MV_VP_TO_RGB_PLANAR(Rgba32)

#define MV_VP_OPTION_TO_RGB_PLANAR_(src, shape, format)                                                   \
    bool CVideoProcess::Convert##src##ToRgbPlanar(int option, MV_VP_SOURCE_PARAMS_##shape, uint8_t* dstR, \
                                                  uint8_t* dstG, uint8_t* dstB, int32_t dstStride,        \
                                                  uint32_t width, uint32_t height) {                      \
        return RunConversion(option, MV_VP_SOURCE_PICTURE_##shape(format, width, height),                 \
                             MV_VP_RGB_PLANAR_OUT);                                                       \
    }
#define MV_VP_OPTION_TO_RGB_PLANAR(src) MV_VP_WITH_FORMAT(MV_VP_OPTION_TO_RGB_PLANAR_, src)
MV_VP_OPTION_TO_RGB_PLANAR(Yuy2)
MV_VP_OPTION_TO_RGB_PLANAR(Nv12)
MV_VP_OPTION_TO_RGB_PLANAR(Nv21)
MV_VP_OPTION_TO_RGB_PLANAR(Uyvy)

bool CVideoProcess::ConvertI420AlphaToBgra32Straight(int option, const uint8_t* srcY, const uint8_t* srcU,
                                                     const uint8_t* srcV, const uint8_t* srcA,
                                                     int32_t srcLumaStride, int32_t srcChromaStride,
                                                     uint8_t* dst, int32_t dstStride, uint32_t width,
                                                     uint32_t height) {
    // The colour conversion has to come first: it fills the destination pixels, and the loop below
    // then puts the caller's alpha into their fourth bytes. In the other order the conversion
    // would run over the alpha already written. On failure no alpha is written.
    if (!ConvertI420ToBgra32(option, srcY, srcU, srcV, srcLumaStride, srcChromaStride, dst, dstStride, width,
                             height))
        return false;
    for (uint32_t row = 0; row < height; ++row) {
        // The alpha plane has the size and the stride of the luma plane; there is no stride
        // argument of its own.
        const uint8_t* alpha = srcA + RowOffset(srcLumaStride, row);
        uint8_t* pixel = dst + RowOffset(dstStride, row);
        for (uint32_t x = 0; x < width; ++x)
            pixel[4 * x + 3] = alpha[x];
    }
    return true;
}

bool CVideoProcess::ConvertI420AlphaToBgra32(int option, const uint8_t* srcY, const uint8_t* srcU,
                                             const uint8_t* srcV, const uint8_t* srcA, int32_t srcLumaStride,
                                             int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                                             uint32_t width, uint32_t height) {
    // The multiplication below works in place on the converted colours, so it depends on this call
    // having filled the destination. Unlike the straight form, the result has its colours already
    // scaled by alpha.
    if (!ConvertI420ToBgra32(option, srcY, srcU, srcV, srcLumaStride, srcChromaStride, dst, dstStride, width,
                             height))
        return false;
    // Premultiplied by a shift, not a division: 255 × 255 >> 8 is 254.
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* alpha = srcA + RowOffset(srcLumaStride, row);
        uint8_t* pixel = dst + RowOffset(dstStride, row);
        for (uint32_t x = 0; x < width; ++x, pixel += 4) {
            // Held as unsigned so that the products are unsigned too; the largest, 255 × 255 =
            // 65025, fits easily.
            const unsigned a = alpha[x];
            // The product is formed before the shift, as * binds tighter than >>. A colour of 200
            // with alpha 128 gives 25600 >> 8 = 100; with alpha 255 it gives 199, and with alpha 0
            // it gives 0.
            pixel[0] = static_cast<uint8_t>(pixel[0] * a >> 8);
            pixel[1] = static_cast<uint8_t>(pixel[1] * a >> 8);
            pixel[2] = static_cast<uint8_t>(pixel[2] * a >> 8);
            // Alpha itself is stored unscaled, so an opaque white pixel ends as 254, 254, 254,
            // 255. It is written last, from the alpha plane and not from what the conversion left
            // in the byte.
            pixel[3] = static_cast<uint8_t>(a);
        }
    }
    return true;
}

}  // namespace Corvane
