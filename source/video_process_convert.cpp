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

ptrdiff_t RowOffset(int32_t stride, uint32_t row) {
    return static_cast<ptrdiff_t>(stride) * static_cast<ptrdiff_t>(row);
}

// Pictures of one size are copied plane by plane, without the library (and without making
// it).
bool CopyWhenSameSize(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                      int32_t srcChromaStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dstY,
                      uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                      uint32_t dstWidth, uint32_t dstHeight) {
    if (srcWidth != dstWidth || srcHeight != dstHeight) return false;
    CopyI420(srcY, srcLumaStride, srcU, srcChromaStride, srcV, srcChromaStride, dstY, dstLumaStride, dstU,
             dstChromaStride, dstV, dstChromaStride, dstWidth, dstHeight);
    return true;
}

}  // namespace

bool CVideoProcess::Run(int methodId, krvPicture in, krvPicture out) {
    return EnsureInit() && m_pVpp->Process(methodId, &in, &out) == 0;
}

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
    return ScaleI420WithUpsampler(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight, dstY,
                                  dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight);
}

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

bool CVideoProcess::ScaleI420WithUpsampler(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                           int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                                           uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                           int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                                           uint32_t dstHeight) {
    return Run(method::upsample_scale,
               I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight));
}

bool CVideoProcess::ScaleI420Bilinear(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                      int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                                      uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                      int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                                      uint32_t dstHeight) {
    return Run(method::bilinear_scale,
               I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight));
}

bool CVideoProcess::ScaleRgbPlanar(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                   int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst1,
                                   uint8_t* dst2, uint8_t* dst3, int32_t dstStride, uint32_t dstWidth,
                                   uint32_t dstHeight) {
    return Run(method::upsample_scale,
               Planar3(VIDEOFMT_RGB_PLANAR, src1, src2, src3, srcStride, srcWidth, srcHeight),
               Planar3(VIDEOFMT_RGB_PLANAR, dst1, dst2, dst3, dstStride, dstWidth, dstHeight));
}

bool CVideoProcess::ScaleRgb24(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                               uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    return Run(method::upsample_scale, Packed(VIDEOFMT_RGB888, src, srcStride, srcWidth, srcHeight),
               Packed(VIDEOFMT_RGB888, dst, dstStride, dstWidth, dstHeight));
}

bool CVideoProcess::ScaleBlendI420(const uint8_t* srcAlphaY, const uint8_t* srcU, const uint8_t* srcV,
                                   int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                                   uint32_t srcHeight, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                   uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                   int32_t dstChromaStride, uint32_t dstWidth, uint32_t dstHeight) {
    ns_vpp::krvPlacement rect{{0, 0}, x0, y0, x1 - x0, y1 - y0};
    krvPicture in =
        I420(srcAlphaY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight, VIDEOFMT_xYUV);
    in.plane_size[0] = Bytes(2 * int64_t{srcLumaStride}, srcHeight);  // alpha and luma
    in.side_info = &rect;
    in.side_info_size = ns_vpp::kKrvPlacementTag;
    krvPicture out = I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight);
    return Run(method::blend, in, out);
}

bool CVideoProcess::RotateI420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                               uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                               uint32_t dstHeight) {
    if (!EnsureInit() || !SetRotateAngle(degrees)) return false;
    return Run(method::rotate, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, srcWidth, srcHeight),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, dstWidth, dstHeight));
}

bool CVideoProcess::RotateRgbPlanar(int degrees, const uint8_t* src1, const uint8_t* src2,
                                    const uint8_t* src3, int32_t srcStride, uint32_t srcWidth,
                                    uint32_t srcHeight, uint8_t* dst1, uint8_t* dst2, uint8_t* dst3,
                                    int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight) {
    if (!EnsureInit() || !SetRotateAngle(degrees)) return false;
    return Run(method::rotate, Planar3(VIDEOFMT_RGB_PLANAR, src1, src2, src3, srcStride, srcWidth, srcHeight),
               Planar3(VIDEOFMT_RGB_PLANAR, dst1, dst2, dst3, dstStride, dstWidth, dstHeight));
}

// ---- packed or RGB sources to I420 --------------------------------------------------------------

bool CVideoProcess::ConvertYuy2ToI420(const uint8_t* src, int32_t srcStride, uint8_t* dstY, uint8_t* dstU,
                                      uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                      uint32_t width, uint32_t height) {
    return Run(method::color_convert, Packed(VIDEOFMT_YUYV, src, srcStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertUyvyToI420(const uint8_t* src, int32_t srcStride, uint8_t* dstY, uint8_t* dstU,
                                      uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                      uint32_t width, uint32_t height) {
    return Run(method::color_convert, Packed(VIDEOFMT_UYVY, src, srcStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertBgr24ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY,
                                       uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                       int32_t dstChromaStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_BGR888, src, srcStride, width, height),
                         I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertRgb24ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY,
                                       uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                       int32_t dstChromaStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_RGB888, src, srcStride, width, height),
                         I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertRgba4444ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY,
                                          uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                          int32_t dstChromaStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_RGBA4444, src, srcStride, width, height),
                         I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertRgb565ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY,
                                        uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                        int32_t dstChromaStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_RGB565, src, srcStride, width, height),
                         I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertBgra32ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY,
                                        uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                        int32_t dstChromaStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_BGRA, src, srcStride, width, height),
                         I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertRgba32ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY,
                                        uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                        int32_t dstChromaStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_RGBA, src, srcStride, width, height),
                         I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}
bool CVideoProcess::ConvertBgra32ToI420Alpha(const uint8_t* src, int32_t srcStride, int option,
                                             uint8_t* dstAlphaY, uint8_t* dstU, uint8_t* dstV,
                                             int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                                             uint32_t height) {
    uint8_t* dstY = dstAlphaY + RowOffset(dstLumaStride, height);
    krvPicture in = Packed(VIDEOFMT_BGRA, src, srcStride, width, height);
    krvPicture out = I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height);
    if (!RunConversion(option, in, out)) return false;
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* pixel = src + RowOffset(srcStride, row);
        uint8_t* alpha = dstAlphaY + RowOffset(dstLumaStride, row);
        for (uint32_t x = 0; x < width; ++x)
            alpha[x] = pixel[4 * x + 3];
    }
    return true;
}

// ---- planar and semi-planar conversions ---------------------------------------------------------

bool CVideoProcess::ConvertNv12ToI420(const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                                      uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                      int32_t dstChromaStride, uint32_t width, uint32_t height) {
    return Run(method::color_convert, SemiPlanar(VIDEOFMT_NV12, srcY, srcUV, srcStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertNv21ToI420(const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                                      uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                      int32_t dstChromaStride, uint32_t width, uint32_t height) {
    return Run(method::color_convert, SemiPlanar(VIDEOFMT_NV21, srcY, srcVU, srcStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::CopyI420RectToI444(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                       int32_t srcLumaStride, int32_t srcChromaStride, const TvnRect& rect,
                                       uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstStride) {
    if (srcY == nullptr || srcU == nullptr || srcV == nullptr || dstY == nullptr || dstU == nullptr ||
        dstV == nullptr || rect.x < 0 || rect.y < 0 || rect.width <= 0 || rect.height <= 0)
        return false;
    for (int32_t y = rect.y; y < rect.y + rect.height; ++y) {
        const ptrdiff_t luma = ptrdiff_t{y} * srcLumaStride;
        const ptrdiff_t chroma = ptrdiff_t{y / 2} * srcChromaStride;
        const ptrdiff_t out = ptrdiff_t{y} * dstStride;
        std::memcpy(dstY + out + rect.x, srcY + luma + rect.x, static_cast<size_t>(rect.width));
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
    return Run(method::color_convert, Planar3(VIDEOFMT_I444, srcY, srcU, srcV, srcStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertI420ToNv12(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                      int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY,
                                      uint8_t* dstUV, int32_t dstStride, uint32_t width, uint32_t height) {
    return Run(method::color_convert, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
               SemiPlanar(VIDEOFMT_NV12, dstY, dstUV, dstStride, width, height));
}

bool CVideoProcess::ConvertRgbPlanarToI420(const uint8_t* srcR, const uint8_t* srcG, const uint8_t* srcB,
                                           int32_t srcStride, int option, uint8_t* dstY, uint8_t* dstU,
                                           uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                           uint32_t width, uint32_t height) {
    return RunConversion(option, Planar3(VIDEOFMT_RGB_PLANAR, srcR, srcG, srcB, srcStride, width, height),
                         I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ConvertI420ToRgbPlanar(int option, const uint8_t* srcY, const uint8_t* srcU,
                                           const uint8_t* srcV, int32_t srcLumaStride,
                                           int32_t srcChromaStride, uint8_t* dstR, uint8_t* dstG,
                                           uint8_t* dstB, int32_t dstStride, uint32_t width,
                                           uint32_t height) {
    return RunConversion(option, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
                         Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ConvertNv12ToRgbPlanar(int option, const uint8_t* srcY, const uint8_t* srcUV,
                                           int32_t srcStride, uint8_t* dstR, uint8_t* dstG, uint8_t* dstB,
                                           int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV12, srcY, srcUV, srcStride, width, height),
                         Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ConvertNv21ToRgbPlanar(int option, const uint8_t* srcY, const uint8_t* srcVU,
                                           int32_t srcStride, uint8_t* dstR, uint8_t* dstG, uint8_t* dstB,
                                           int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV21, srcY, srcVU, srcStride, width, height),
                         Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ColorAdaptI420Mode0(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                        int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY,
                                        uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                        int32_t dstChromaStride, uint32_t width, uint32_t height) {
    if (!EnsureInit() || !SetColorAdaptMode0()) return false;
    return Run(method::color_adapt, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

bool CVideoProcess::ColorAdaptI420Mode1(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                        int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY,
                                        uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                        int32_t dstChromaStride, uint32_t width, uint32_t height) {
    if (!EnsureInit() || !SetColorAdaptMode1()) return false;
    return Run(method::color_adapt, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
               I420(dstY, dstU, dstV, dstLumaStride, dstChromaStride, width, height));
}

// ---- YUV sources to packed destinations ---------------------------------------------------------

bool CVideoProcess::ConvertI420ToYuy2(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                      int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst,
                                      int32_t dstStride, uint32_t width, uint32_t height) {
    return Run(method::color_convert, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
               Packed(VIDEOFMT_YUYV, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI420ToUyvy(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                      int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst,
                                      int32_t dstStride, uint32_t width, uint32_t height) {
    return Run(method::color_convert, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
               Packed(VIDEOFMT_UYVY, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI444ToBgra32(int option, const uint8_t* srcY, const uint8_t* srcU,
                                        const uint8_t* srcV, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Planar3(VIDEOFMT_I444, srcY, srcU, srcV, srcStride, width, height),
                         Packed(VIDEOFMT_BGRA, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI420ToBgra32(int option, const uint8_t* srcY, const uint8_t* srcU,
                                        const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                                        uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
                         Packed(VIDEOFMT_BGRA, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertYuy2ToBgra32(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_YUYV, src, srcStride, width, height),
                         Packed(VIDEOFMT_BGRA, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertUyvyToBgra32(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_UYVY, src, srcStride, width, height),
                         Packed(VIDEOFMT_BGRA, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertNv12ToBgra32(int option, const uint8_t* srcY, const uint8_t* srcUV,
                                        int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                                        uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV12, srcY, srcUV, srcStride, width, height),
                         Packed(VIDEOFMT_BGRA, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertNv21ToBgra32(int option, const uint8_t* srcY, const uint8_t* srcVU,
                                        int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                                        uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV21, srcY, srcVU, srcStride, width, height),
                         Packed(VIDEOFMT_BGRA, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI444ToBgr24(int option, const uint8_t* srcY, const uint8_t* srcU,
                                       const uint8_t* srcV, int32_t srcStride, uint8_t* dst,
                                       int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Planar3(VIDEOFMT_I444, srcY, srcU, srcV, srcStride, width, height),
                         Packed(VIDEOFMT_BGR888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI420ToBgr24(int option, const uint8_t* srcY, const uint8_t* srcU,
                                       const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                                       uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
                         Packed(VIDEOFMT_BGR888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertYuy2ToBgr24(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                       int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_YUYV, src, srcStride, width, height),
                         Packed(VIDEOFMT_BGR888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertUyvyToBgr24(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                       int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_UYVY, src, srcStride, width, height),
                         Packed(VIDEOFMT_BGR888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertNv12ToBgr24(int option, const uint8_t* srcY, const uint8_t* srcUV,
                                       int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                                       uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV12, srcY, srcUV, srcStride, width, height),
                         Packed(VIDEOFMT_BGR888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI444ToBgr555(int option, const uint8_t* srcY, const uint8_t* srcU,
                                        const uint8_t* srcV, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Planar3(VIDEOFMT_I444, srcY, srcU, srcV, srcStride, width, height),
                         Packed(VIDEOFMT_BGR555, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI420ToBgr555(int option, const uint8_t* srcY, const uint8_t* srcU,
                                        const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                                        uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
                         Packed(VIDEOFMT_BGR555, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertYuy2ToBgr555(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_YUYV, src, srcStride, width, height),
                         Packed(VIDEOFMT_BGR555, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertUyvyToBgr555(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_UYVY, src, srcStride, width, height),
                         Packed(VIDEOFMT_BGR555, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertNv12ToBgr555(int option, const uint8_t* srcY, const uint8_t* srcUV,
                                        int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                                        uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV12, srcY, srcUV, srcStride, width, height),
                         Packed(VIDEOFMT_BGR555, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI444ToBgr565(int option, const uint8_t* srcY, const uint8_t* srcU,
                                        const uint8_t* srcV, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Planar3(VIDEOFMT_I444, srcY, srcU, srcV, srcStride, width, height),
                         Packed(VIDEOFMT_BGR565, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI420ToBgr565(int option, const uint8_t* srcY, const uint8_t* srcU,
                                        const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                                        uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
                         Packed(VIDEOFMT_BGR565, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertYuy2ToBgr565(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_YUYV, src, srcStride, width, height),
                         Packed(VIDEOFMT_BGR565, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertUyvyToBgr565(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_UYVY, src, srcStride, width, height),
                         Packed(VIDEOFMT_BGR565, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertNv12ToBgr565(int option, const uint8_t* srcY, const uint8_t* srcUV,
                                        int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                                        uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV12, srcY, srcUV, srcStride, width, height),
                         Packed(VIDEOFMT_BGR565, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI420ToRgb24(int option, const uint8_t* srcY, const uint8_t* srcU,
                                       const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                                       uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
                         Packed(VIDEOFMT_RGB888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertYuy2ToRgb24(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                       int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_YUYV, src, srcStride, width, height),
                         Packed(VIDEOFMT_RGB888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertUyvyToRgb24(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                                       int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_UYVY, src, srcStride, width, height),
                         Packed(VIDEOFMT_RGB888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertNv12ToRgb24(int option, const uint8_t* srcY, const uint8_t* srcUV,
                                       int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                                       uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV12, srcY, srcUV, srcStride, width, height),
                         Packed(VIDEOFMT_RGB888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertNv21ToRgb24(int option, const uint8_t* srcY, const uint8_t* srcVU,
                                       int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                                       uint32_t height) {
    return RunConversion(option, SemiPlanar(VIDEOFMT_NV21, srcY, srcVU, srcStride, width, height),
                         Packed(VIDEOFMT_RGB888, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI444ToRgba32(int option, const uint8_t* srcY, const uint8_t* srcU,
                                        const uint8_t* srcV, int32_t srcStride, uint8_t* dst,
                                        int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, Planar3(VIDEOFMT_I444, srcY, srcU, srcV, srcStride, width, height),
                         Packed(VIDEOFMT_RGBA, dst, dstStride, width, height));
}

bool CVideoProcess::ConvertI420ToRgba32(int option, const uint8_t* srcY, const uint8_t* srcU,
                                        const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                                        uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height) {
    return RunConversion(option, I420(srcY, srcU, srcV, srcLumaStride, srcChromaStride, width, height),
                         Packed(VIDEOFMT_RGBA, dst, dstStride, width, height));
}
bool CVideoProcess::ConvertBgr24ToRgbPlanar(const uint8_t* src, int32_t srcStride, uint8_t* dstR,
                                            uint8_t* dstG, uint8_t* dstB, int32_t dstStride, uint32_t width,
                                            uint32_t height) {
    return Run(method::color_convert, Packed(VIDEOFMT_BGR888, src, srcStride, width, height),
               Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ConvertRgb24ToRgbPlanar(const uint8_t* src, int32_t srcStride, uint8_t* dstR,
                                            uint8_t* dstG, uint8_t* dstB, int32_t dstStride, uint32_t width,
                                            uint32_t height) {
    return Run(method::color_convert, Packed(VIDEOFMT_RGB888, src, srcStride, width, height),
               Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ConvertBgra32ToRgbPlanar(const uint8_t* src, int32_t srcStride, uint8_t* dstR,
                                             uint8_t* dstG, uint8_t* dstB, int32_t dstStride, uint32_t width,
                                             uint32_t height) {
    return Run(method::color_convert, Packed(VIDEOFMT_BGRA, src, srcStride, width, height),
               Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ConvertRgba32ToRgbPlanar(const uint8_t* src, int32_t srcStride, uint8_t* dstR,
                                             uint8_t* dstG, uint8_t* dstB, int32_t dstStride, uint32_t width,
                                             uint32_t height) {
    return Run(method::color_convert, Packed(VIDEOFMT_RGBA, src, srcStride, width, height),
               Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ConvertYuy2ToRgbPlanar(int option, const uint8_t* src, int32_t srcStride, uint8_t* dstR,
                                           uint8_t* dstG, uint8_t* dstB, int32_t dstStride, uint32_t width,
                                           uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_YUYV, src, srcStride, width, height),
                         Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ConvertUyvyToRgbPlanar(int option, const uint8_t* src, int32_t srcStride, uint8_t* dstR,
                                           uint8_t* dstG, uint8_t* dstB, int32_t dstStride, uint32_t width,
                                           uint32_t height) {
    return RunConversion(option, Packed(VIDEOFMT_UYVY, src, srcStride, width, height),
                         Planar3(VIDEOFMT_RGB_PLANAR, dstR, dstG, dstB, dstStride, width, height));
}

bool CVideoProcess::ConvertI420AlphaToBgra32Straight(int option, const uint8_t* srcY, const uint8_t* srcU,
                                                     const uint8_t* srcV, const uint8_t* srcA,
                                                     int32_t srcLumaStride, int32_t srcChromaStride,
                                                     uint8_t* dst, int32_t dstStride, uint32_t width,
                                                     uint32_t height) {
    if (!ConvertI420ToBgra32(option, srcY, srcU, srcV, srcLumaStride, srcChromaStride, dst, dstStride, width,
                             height))
        return false;
    for (uint32_t row = 0; row < height; ++row) {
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
    if (!ConvertI420ToBgra32(option, srcY, srcU, srcV, srcLumaStride, srcChromaStride, dst, dstStride, width,
                             height))
        return false;
    // Premultiplied by a shift, not a division: 255 × 255 >> 8 is 254.
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* alpha = srcA + RowOffset(srcLumaStride, row);
        uint8_t* pixel = dst + RowOffset(dstStride, row);
        for (uint32_t x = 0; x < width; ++x, pixel += 4) {
            const unsigned a = alpha[x];
            pixel[0] = static_cast<uint8_t>(pixel[0] * a >> 8);
            pixel[1] = static_cast<uint8_t>(pixel[1] * a >> 8);
            pixel[2] = static_cast<uint8_t>(pixel[2] * a >> 8);
            pixel[3] = static_cast<uint8_t>(a);
        }
    }
    return true;
}

}  // namespace Corvane
