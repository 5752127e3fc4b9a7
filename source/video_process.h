// The framework's one gateway to the pre-processing library. Nodes that scale, rotate,
// convert or blend pictures derive from CVideoProcess and call its typed operations with raw
// plane pointers, strides and sizes; it describes the planes to the library as picture
// records on its stack, picks the library method and answers true or false. No error code
// leaves it: the library reports its errors itself, through the event sink, to the
// framework's event observer (kind 4).
//
// The library instance is made lazily, by the first operation, and only once: a failed
// creation is not tried again until Reset. While the instance lives the object holds a use
// of the shared codec wrapper, so codec trace lines keep reaching the framework.
//
//   state   instance  attempted   entered by
//   Fresh   null      clear       construction, Reset
//   Ready   set       set         a successful EnsureInit
//   Failed  null      set         a failed EnsureInit, Uninit of a ready object
//
// No lock: calls on one object must not overlap. The library may use worker threads inside
// a call; the call returns when they are done.
//
// Picture arguments. Sizes are in pixels, strides in bytes. An I420 picture is Y, U, V, a
// luma stride and one chroma stride; NV12 and NV21 are Y and the interleaved chroma plane
// with one stride for both; I444 and planar RGB are three planes with one stride; a packed
// picture is one pointer and its stride, which may be negative for a bottom-up picture (the
// pointer then addresses the top row, at the end of the buffer). Operations with a colour
// option take it first when the source is YUV and right after the source's planes and
// stride when it is RGB: option 1 asks for limited range, any other value for full range.
// Except for the up-sampling scalers, the library refuses odd widths and heights.
#pragma once

#include <cstdint>

#include "codec/vpp/krv_vpp.h"

namespace Corvane {

class CKrvWrapper;
class IMemoryBuffer;
class IMemoryBufferAllocator;
struct TvnRect;
struct TvnSize;

// Kind of the event forwarded for an error report of the pre-processing library.
inline constexpr uint32_t kTraceEventVppError = 4;

class CVideoProcess {
public:
    CVideoProcess() = default;
    virtual ~CVideoProcess();
    CVideoProcess(const CVideoProcess&) = delete;
    CVideoProcess& operator=(const CVideoProcess&) = delete;

    // True when the library instance exists or could be made now; false at once after a
    // failed attempt, until Reset.
    virtual bool EnsureInit();
    // Gates of the background-extraction, temporal-denoise and light-adaption operations.
    virtual bool IsBackgroundExtractAllowed() { return true; }
    virtual bool IsTemporalDenoiseAllowed() { return true; }
    virtual bool IsLightAdaptAllowed() { return true; }

    // Releases the instance and the codec wrapper; a later operation answers false.
    void Uninit();
    // Uninit, and the next operation tries to make the instance again.
    void Reset();

    // Parameter setters; they expect EnsureInit to have succeeded.
    bool SetRotateAngle(int degrees);
    bool SetColorConvertMode(int option);
    bool SetColorAdaptMode0();
    bool SetColorAdaptMode1();
    bool SetBackgroundExtractRotation(int degrees);
    bool SetBackgroundReplaceRotation(int degrees);
    bool SetFaceDetectRotation(int degrees);

    // 90 → 1, 180 → 2, 270 → 3, anything else → 0.
    static int RotationCode(int degrees);

    // ---- scaling and rotation -------------------------------------------------------------
    // Equal sizes copy the planes without the library; a reduction that keeps the aspect
    // ratio scales bilinearly; anything else goes to the up-sampling scaler.
    bool ScaleI420(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                   int32_t srcChromaStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dstY,
                   uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                   uint32_t dstWidth, uint32_t dstHeight);
    // Equal sizes copy; anything else goes to the up-sampling scaler.
    bool ScaleI420General(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                          int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                          uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                          int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                          uint32_t dstHeight);
    bool ScaleI420WithUpsampler(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                                uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                                uint32_t dstHeight);
    bool ScaleI420Bilinear(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                           int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                           uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                           int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                           uint32_t dstHeight);
    bool ScaleRgbPlanar(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3, int32_t srcStride,
                        uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst1, uint8_t* dst2, uint8_t* dst3,
                        int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight);
    bool ScaleRgb24(const uint8_t* src, int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight,
                    uint8_t* dst, int32_t dstStride, uint32_t dstWidth, uint32_t dstHeight);
    // The source is an alpha plane directly followed by its Y plane (both at the luma
    // stride), then U and V: it is scaled into the rectangle x0, y0 .. x1, y1 of the
    // destination and laid over it by its alpha.
    bool ScaleBlendI420(const uint8_t* srcAlphaY, const uint8_t* srcU, const uint8_t* srcV,
                        int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth, uint32_t srcHeight,
                        int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint8_t* dstY, uint8_t* dstU,
                        uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                        uint32_t dstHeight);
    bool RotateI420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                    int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth, uint32_t srcHeight,
                    uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                    int32_t dstChromaStride, uint32_t dstWidth, uint32_t dstHeight);
    bool RotateRgbPlanar(int degrees, const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                         int32_t srcStride, uint32_t srcWidth, uint32_t srcHeight, uint8_t* dst1,
                         uint8_t* dst2, uint8_t* dst3, int32_t dstStride, uint32_t dstWidth,
                         uint32_t dstHeight);

    // ---- packed or RGB sources to I420 ------------------------------------------------------
    bool ConvertYuy2ToI420(const uint8_t* src, int32_t srcStride, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                           int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width, uint32_t height);
    bool ConvertUyvyToI420(const uint8_t* src, int32_t srcStride, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                           int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width, uint32_t height);
    bool ConvertBgr24ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY, uint8_t* dstU,
                            uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                            uint32_t height);
    bool ConvertRgb24ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY, uint8_t* dstU,
                            uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                            uint32_t height);
    bool ConvertRgba4444ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY,
                               uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                               uint32_t width, uint32_t height);
    bool ConvertRgb565ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY, uint8_t* dstU,
                             uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                             uint32_t height);
    bool ConvertBgra32ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY, uint8_t* dstU,
                             uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                             uint32_t height);
    bool ConvertRgba32ToI420(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstY, uint8_t* dstU,
                             uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                             uint32_t height);
    // `dstAlphaY` holds the alpha plane (the source's byte 3 of every pixel, rows at the luma
    // stride) directly followed by the Y plane.
    bool ConvertBgra32ToI420Alpha(const uint8_t* src, int32_t srcStride, int option, uint8_t* dstAlphaY,
                                  uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                  int32_t dstChromaStride, uint32_t width, uint32_t height);

    // ---- planar and semi-planar conversions ----------------------------------------------------
    bool ConvertNv12ToI420(const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride, uint8_t* dstY,
                           uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                           uint32_t width, uint32_t height);
    bool ConvertNv21ToI420(const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride, uint8_t* dstY,
                           uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                           uint32_t width, uint32_t height);
    bool ConvertI444ToI420(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcStride,
                           uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                           int32_t dstChromaStride, uint32_t width, uint32_t height);
    bool ConvertI420ToNv12(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                           int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY, uint8_t* dstUV,
                           int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertRgbPlanarToI420(const uint8_t* srcR, const uint8_t* srcG, const uint8_t* srcB,
                                int32_t srcStride, int option, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                                uint32_t height);
    bool ConvertI420ToRgbPlanar(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstR, uint8_t* dstG,
                                uint8_t* dstB, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertNv12ToRgbPlanar(int option, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                                uint8_t* dstR, uint8_t* dstG, uint8_t* dstB, int32_t dstStride,
                                uint32_t width, uint32_t height);
    bool ConvertNv21ToRgbPlanar(int option, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                                uint8_t* dstR, uint8_t* dstG, uint8_t* dstB, int32_t dstStride,
                                uint32_t width, uint32_t height);
    bool ColorAdaptI420Mode0(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY, uint8_t* dstU,
                             uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                             uint32_t height);
    bool ColorAdaptI420Mode1(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dstY, uint8_t* dstU,
                             uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width,
                             uint32_t height);

    // ---- YUV sources to packed destinations ------------------------------------------------
    bool ConvertI420ToYuy2(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                           int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                           uint32_t width, uint32_t height);
    bool ConvertI420ToUyvy(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                           int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                           uint32_t width, uint32_t height);

    // YUV sources to packed RGB: 32-bit B, G, R, A and R, G, B, A; 24-bit B, G, R and R, G, B;
    // 16-bit words with blue in the low bits (5-5-5 with a spare top bit, and 5-6-5).
    bool ConvertI444ToBgra32(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                             uint32_t height);
    bool ConvertI420ToBgra32(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height);
    bool ConvertYuy2ToBgra32(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                             int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertUyvyToBgra32(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                             int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertNv12ToBgra32(int option, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                             uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertNv21ToBgra32(int option, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                             uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertI444ToBgr24(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                            int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                            uint32_t height);
    bool ConvertI420ToBgr24(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                            int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                            uint32_t width, uint32_t height);
    bool ConvertYuy2ToBgr24(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                            int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertUyvyToBgr24(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                            int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertNv12ToBgr24(int option, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                            uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertI444ToBgr555(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                             uint32_t height);
    bool ConvertI420ToBgr555(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height);
    bool ConvertYuy2ToBgr555(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                             int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertUyvyToBgr555(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                             int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertNv12ToBgr555(int option, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                             uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertI444ToBgr565(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                             uint32_t height);
    bool ConvertI420ToBgr565(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height);
    bool ConvertYuy2ToBgr565(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                             int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertUyvyToBgr565(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                             int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertNv12ToBgr565(int option, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                             uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertI420ToRgb24(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                            int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                            uint32_t width, uint32_t height);
    bool ConvertYuy2ToRgb24(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                            int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertUyvyToRgb24(int option, const uint8_t* src, int32_t srcStride, uint8_t* dst,
                            int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertNv12ToRgb24(int option, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                            uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertNv21ToRgb24(int option, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                            uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertI444ToRgba32(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcStride, uint8_t* dst, int32_t dstStride, uint32_t width,
                             uint32_t height);
    bool ConvertI420ToRgba32(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                             int32_t srcLumaStride, int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                             uint32_t width, uint32_t height);

    // The I420 planes to BGRA, then byte 3 of every pixel from the alpha plane (which shares
    // the luma stride). The premultiplied form also scales bytes 0-2 by it: (c × a) >> 8.
    bool ConvertI420AlphaToBgra32Straight(int option, const uint8_t* srcY, const uint8_t* srcU,
                                          const uint8_t* srcV, const uint8_t* srcA, int32_t srcLumaStride,
                                          int32_t srcChromaStride, uint8_t* dst, int32_t dstStride,
                                          uint32_t width, uint32_t height);
    bool ConvertI420AlphaToBgra32(int option, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                  const uint8_t* srcA, int32_t srcLumaStride, int32_t srcChromaStride,
                                  uint8_t* dst, int32_t dstStride, uint32_t width, uint32_t height);

    // ---- to planar RGB ----------------------------------------------------------------------
    bool ConvertYuy2ToRgbPlanar(int option, const uint8_t* src, int32_t srcStride, uint8_t* dstR,
                                uint8_t* dstG, uint8_t* dstB, int32_t dstStride, uint32_t width,
                                uint32_t height);
    bool ConvertUyvyToRgbPlanar(int option, const uint8_t* src, int32_t srcStride, uint8_t* dstR,
                                uint8_t* dstG, uint8_t* dstB, int32_t dstStride, uint32_t width,
                                uint32_t height);
    bool ConvertBgr24ToRgbPlanar(const uint8_t* src, int32_t srcStride, uint8_t* dstR, uint8_t* dstG,
                                 uint8_t* dstB, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertRgb24ToRgbPlanar(const uint8_t* src, int32_t srcStride, uint8_t* dstR, uint8_t* dstG,
                                 uint8_t* dstB, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertBgra32ToRgbPlanar(const uint8_t* src, int32_t srcStride, uint8_t* dstR, uint8_t* dstG,
                                  uint8_t* dstB, int32_t dstStride, uint32_t width, uint32_t height);
    bool ConvertRgba32ToRgbPlanar(const uint8_t* src, int32_t srcStride, uint8_t* dstR, uint8_t* dstG,
                                  uint8_t* dstB, int32_t dstStride, uint32_t width, uint32_t height);

    // ---- whole pictures ----------------------------------------------------------------------
    // The valid rectangle of a picture as I420 of the rectangle's size rounded down to even,
    // in a new buffer from `allocator`: *outRect is then (0, 0, that size), *outFormat 1, and
    // *outFlag the source's for YUV sources and 0 for RGB ones, which are converted to the
    // limited range. I420 and YV12 pass through: the outputs are the source buffer (with a
    // reference) and its own description. False, outputs untouched and the new buffer given
    // back, for the formats it cannot read (RGBA32, I420 with alpha), a rectangle outside the
    // picture, pixels shorter than the format's size, or a failed conversion.
    bool ConvertFrameToI420(IMemoryBufferAllocator* allocator, IMemoryBuffer* source, uint32_t format,
                            uint32_t flag, const TvnSize& size, const TvnRect& rect, IMemoryBuffer** outBuffer,
                            uint32_t* outFormat, uint32_t* outFlag, TvnSize* outSize, TvnRect* outRect);

    // The library's event sink: an error report goes to the framework's event observer.
    class CkrvIEventCallBack final : public krvIEventCallBack {
    public:
        int OnEvent(int event, const void* data) override;
    };

protected:
    // The instance, for the operations of derived processing objects; null unless Ready.
    krvIVpp* GetVpp() const { return m_pVpp; }
    // Makes the instance with a use of the codec wrapper; leaves nothing behind on failure.
    bool CreateVpp();
    // Uninit and delete the instance, then give the codec wrapper back.
    void DestroyVpp();
    // EnsureInit, then Process(method) on the two records.
    bool Run(int method, ns_util::krvPicture in, ns_util::krvPicture out);
    // EnsureInit, the colour option, then the colour conversion.
    bool RunConversion(int option, ns_util::krvPicture in, ns_util::krvPicture out);
    bool SetParam(uint32_t packedId, int32_t value);

    uint8_t m_bInitAttempted = 0;
    krvIVpp* m_pVpp = nullptr;
    CKrvWrapper* m_pKrvWrapper = nullptr;
    CkrvIEventCallBack m_eventSink;
};

}  // namespace Corvane
