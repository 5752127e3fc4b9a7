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
#include "codec/vpp/krv_vpp_side.h"

namespace Corvane {

class CKrvWrapper;
class IMemoryBuffer;
class IMemoryBufferAllocator;
struct TvnRect;
struct TvnSize;

// Kind of the event forwarded for an error report of the pre-processing library.
inline constexpr uint32_t kTraceEventVppError = 4;

// A face record as detection fills it and the face effects read it.
using FaceRecord = ns_vpp::krvFaceRecord;
// Writes the record's own size into its first word, as a new record needs.
void InitFaceRecord(FaceRecord* record);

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

    // Releases the instance and the wrapper it holds; a later operation answers false.
    void Uninit();
    // Uninit, and the next operation tries to make the instance again.
    void Reset();

    // Parameter setters; they expect EnsureInit to have succeeded.
    bool SetRotateAngle(int degrees);
    bool SetColorConvertMode(int option);
    // The slices a colour conversion is cut into, run on the library's threads (0: its
    // default, one a processor).
    bool SetColorConvertThreads(int32_t threads);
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
                            uint32_t flag, const TvnSize& size, const TvnRect& rect,
                            IMemoryBuffer** outBuffer, uint32_t* outFormat, uint32_t* outFlag,
                            TvnSize* outSize, TvnRect* outRect);
    // Copies the rectangle `rect` of an I420 picture into the same rectangle of three
    // full-size planes (one stride for all three), each chroma sample repeated over the 2 x 2
    // pixels it covers. A plain copy, no library: false only for an empty or negative
    // rectangle or a null plane.
    bool CopyI420RectToI444(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                            int32_t srcChromaStride, const TvnRect& rect, uint8_t* dstY, uint8_t* dstU,
                            uint8_t* dstV, int32_t dstStride);

    // ---- effects ------------------------------------------------------------------------------
    // The heavier algorithms of the effect nodes. Every operation makes the instance first
    // (EnsureInit) and answers false when a library step fails; the later steps are then not
    // made. Parameters set here stay in the instance until set again or Uninit. Families come
    // with one member per source format (I420, BGR24, RGB24, BGRA32, NV12, NV21, YUY2, UYVY),
    // which describes its source and hands it to the family's body.

    // I420 to I444 of the same size.
    bool ChromaUpsample(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                        int32_t srcChromaStride, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                        int32_t dstStride, uint32_t width, uint32_t height);
    bool GetChromaUpsampleState(int* out);  // *out 0 on failure
    bool DirectionalCubicScale(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               int32_t srcLumaStride, int32_t srcChromaStride, uint32_t srcWidth,
                               uint32_t srcHeight, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               int32_t dstLumaStride, int32_t dstChromaStride, uint32_t dstWidth,
                               uint32_t dstHeight);
    bool GetDirectionalCubicState(int* out);  // *out 0 on failure

    // Asks IsTemporalDenoiseAllowed first; false without a library call when it says no.
    bool TemporalDenoise(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                         int32_t srcChromaStride, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                         int32_t dstLumaStride, int32_t dstChromaStride, uint32_t width, uint32_t height);
    bool SetTemporalDenoiseParams(int32_t a, int32_t b, int32_t c);
    // The library's decision on this picture: *out true when it answers 1.
    bool TemporalDenoiseStep(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lumaStride,
                             int32_t chromaStride, uint32_t width, uint32_t height, bool* out);

    // I420 in and out of one size; `face` (or null) goes along as the picture's side record.
    bool FaceBeautify(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                      int32_t srcChromaStride, uint32_t width, uint32_t height, const FaceRecord* face,
                      uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                      int32_t dstChromaStride);
    bool SetFaceBeautifyParams(uint64_t value);
    // As FaceBeautify, after asking IsLightAdaptAllowed.
    bool LightAdapt(const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                    int32_t srcChromaStride, uint32_t width, uint32_t height, const FaceRecord* face,
                    uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                    int32_t dstChromaStride);
    bool SetLightAdaptLevel(int value);
    bool SetLightAdaptParams(uint64_t value);

    // Background extraction: settings, the background image (one per format), extraction.
    bool SetBackgroundExtractParams(int32_t a, int32_t b, int32_t c, int32_t d);
    bool SetBackgroundExtractMode(uint8_t value);
    bool SetBackgroundImage_RgbPlanar(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                      int32_t stride, uint32_t width, uint32_t height);
    bool SetBackgroundImage_Bgra32(const uint8_t* src, int32_t stride, uint32_t width, uint32_t height);
    bool SetBackgroundImage_Rgba32(const uint8_t* src, int32_t stride, uint32_t width, uint32_t height);
    bool SetBackgroundImage_Rgb24(const uint8_t* src, int32_t stride, uint32_t width, uint32_t height);
    bool SetBackgroundImage_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lumaStride,
                                 int32_t chromaStride, uint32_t width, uint32_t height);
    // Planar RGB in and out of one size, after asking IsBackgroundExtractAllowed.
    bool ExtractBackground_RgbPlanar(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                     int32_t srcStride, uint32_t width, uint32_t height, uint8_t* dst1,
                                     uint8_t* dst2, uint8_t* dst3, int32_t dstStride);
    // Rotated extraction into an I420 picture of its own size, after asking
    // IsBackgroundExtractAllowed.
    bool ExtractBackgroundRotated_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU,
                                       const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                                       const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                       int32_t dstLumaStride, int32_t dstChromaStride,
                                       const TvnSize& dstSize);
    bool ExtractBackgroundRotated_Bgr24(int degrees, const uint8_t* src, int32_t srcStride,
                                        const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                        int32_t dstLumaStride, int32_t dstChromaStride,
                                        const TvnSize& dstSize);
    bool ExtractBackgroundRotated_Rgb24(int degrees, const uint8_t* src, int32_t srcStride,
                                        const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                        int32_t dstLumaStride, int32_t dstChromaStride,
                                        const TvnSize& dstSize);
    bool ExtractBackgroundRotated_Bgra32(int degrees, const uint8_t* src, int32_t srcStride,
                                         const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                         int32_t dstLumaStride, int32_t dstChromaStride,
                                         const TvnSize& dstSize);
    bool ExtractBackgroundRotated_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV,
                                       int32_t srcStride, const TvnSize& srcSize, uint8_t* dstY,
                                       uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                       int32_t dstChromaStride, const TvnSize& dstSize);
    bool ExtractBackgroundRotated_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU,
                                       int32_t srcStride, const TvnSize& srcSize, uint8_t* dstY,
                                       uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                       int32_t dstChromaStride, const TvnSize& dstSize);
    bool ExtractBackgroundRotated_Yuy2(int degrees, const uint8_t* src, int32_t srcStride,
                                       const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                       int32_t dstLumaStride, int32_t dstChromaStride,
                                       const TvnSize& dstSize);
    bool ExtractBackgroundRotated_Uyvy(int degrees, const uint8_t* src, int32_t srcStride,
                                       const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                       int32_t dstLumaStride, int32_t dstChromaStride,
                                       const TvnSize& dstSize);

    // Queries on a planar RGB picture. Each answers the library's value and three bytes; the
    // alpha form presets bit 26 of the value and reports bit 27 of the answer in *flag.
    bool BackgroundExtractOp2(int32_t x, int32_t y, const uint8_t* src1, const uint8_t* src2,
                              const uint8_t* src3, int32_t stride, uint32_t width, uint32_t height,
                              int32_t* outValue, uint8_t* out0, uint8_t* out1, uint8_t* out2);
    bool BackgroundExtractOp3(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3, int32_t stride,
                              uint32_t width, uint32_t height, int32_t* outValue, uint8_t* out0,
                              uint8_t* out1, uint8_t* out2);
    bool BackgroundExtractOp5(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3, int32_t stride,
                              uint32_t width, uint32_t height, int32_t* outValue, uint8_t* out0,
                              uint8_t* out1, uint8_t* out2);
    bool BackgroundExtractOp3Alpha(const uint8_t* src1, const uint8_t* src2, const uint8_t* src3,
                                   int32_t stride, uint32_t width, uint32_t height, int32_t* outValue,
                                   uint8_t* out0, uint8_t* out1, uint8_t* out2, bool* flag);

    // Background replacement: the image, then replacing into an I420 picture. No gate.
    bool SetReplaceImage_Bgra32(const uint8_t* src, int32_t stride, uint32_t width, uint32_t height);
    bool SetReplaceImage_Rgba32(const uint8_t* src, int32_t stride, uint32_t width, uint32_t height);
    bool SetReplaceImage_Rgb24(const uint8_t* src, int32_t stride, uint32_t width, uint32_t height);
    bool SetReplaceImage_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lumaStride,
                              int32_t chromaStride, uint32_t width, uint32_t height);
    bool ReplaceBackground_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                int32_t srcLumaStride, int32_t srcChromaStride, const TvnSize& srcSize,
                                uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                int32_t dstChromaStride, const TvnSize& dstSize);
    bool ReplaceBackground_Bgr24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                 int32_t dstChromaStride, const TvnSize& dstSize);
    bool ReplaceBackground_Rgb24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                 int32_t dstChromaStride, const TvnSize& dstSize);
    bool ReplaceBackground_Bgra32(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                  uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                  int32_t dstChromaStride, const TvnSize& dstSize);
    bool ReplaceBackground_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                                const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool ReplaceBackground_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                                const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool ReplaceBackground_Yuy2(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                int32_t dstChromaStride, const TvnSize& dstSize);
    bool ReplaceBackground_Uyvy(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                int32_t dstChromaStride, const TvnSize& dstSize);

    // Erasing by an 8-bit mask of the output's size that shares the output's luma stride:
    // through background extraction, and (the second form) through replacement.
    bool EraseBackground_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                              int32_t srcLumaStride, int32_t srcChromaStride, const TvnSize& srcSize,
                              uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                              int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground_Bgr24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                               int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground_Rgb24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                               int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground_Bgra32(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                                int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                              const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              const uint8_t* mask, int32_t dstLumaStride, int32_t dstChromaStride,
                              const TvnSize& dstSize);
    bool EraseBackground_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                              const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              const uint8_t* mask, int32_t dstLumaStride, int32_t dstChromaStride,
                              const TvnSize& dstSize);
    bool EraseBackground_Yuy2(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                              uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                              int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground_Uyvy(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                              uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                              int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);

    bool EraseBackground2_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                               int32_t srcLumaStride, int32_t srcChromaStride, const TvnSize& srcSize,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                               int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground2_Bgr24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                                int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground2_Rgb24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                                int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground2_Bgra32(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                                 int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground2_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                               const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               const uint8_t* mask, int32_t dstLumaStride, int32_t dstChromaStride,
                               const TvnSize& dstSize);
    bool EraseBackground2_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                               const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                               const uint8_t* mask, int32_t dstLumaStride, int32_t dstChromaStride,
                               const TvnSize& dstSize);
    bool EraseBackground2_Yuy2(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                               int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool EraseBackground2_Uyvy(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, const uint8_t* mask,
                               int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);

    // The virtual background of screen-share pictures. The I420 picture given first is the
    // screen-share picture; `record` is the caller's background record (a 68-byte header, 72
    // for the Alt family, then its data); the output descriptor carries `value` when
    // `valueSet`. Mix writes the I420 output of the screen-share picture's size.
    bool MixASBackground_I420(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                              int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                              bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                              const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                              int32_t srcChromaStride, const TvnSize& srcSize, const uint8_t* record,
                              uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                              int32_t dstChromaStride);
    bool MixASBackground_Bgr24(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                               int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                               bool valueSet, int32_t value, int degrees, const uint8_t* src,
                               int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                               int32_t dstChromaStride);
    bool MixASBackground_Rgb24(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                               int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                               bool valueSet, int32_t value, int degrees, const uint8_t* src,
                               int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                               int32_t dstChromaStride);
    bool MixASBackground_Bgra32(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                bool valueSet, int32_t value, int degrees, const uint8_t* src,
                                int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                                uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                int32_t dstChromaStride);
    bool MixASBackground_Nv12(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                              int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                              bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                              const uint8_t* srcUV, int32_t srcStride, const TvnSize& srcSize,
                              const uint8_t* record, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackground_Nv21(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                              int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                              bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                              const uint8_t* srcVU, int32_t srcStride, const TvnSize& srcSize,
                              const uint8_t* record, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                              int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackground_Yuy2(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                              int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                              bool valueSet, int32_t value, int degrees, const uint8_t* src,
                              int32_t srcStride, const TvnSize& srcSize, const uint8_t* record, uint8_t* dstY,
                              uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackground_Uyvy(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                              int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                              bool valueSet, int32_t value, int degrees, const uint8_t* src,
                              int32_t srcStride, const TvnSize& srcSize, const uint8_t* record, uint8_t* dstY,
                              uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride);

    bool MixASBackgroundAlt_I420(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                 int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                 bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                                 const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                                 int32_t srcChromaStride, const TvnSize& srcSize, const uint8_t* record,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                 int32_t dstChromaStride);
    bool MixASBackgroundAlt_Bgr24(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                  int32_t shareLumaStride, int32_t shareChromaStride,
                                  const TvnSize& shareSize, bool valueSet, int32_t value, int degrees,
                                  const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                  const uint8_t* record, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                  int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackgroundAlt_Rgb24(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                  int32_t shareLumaStride, int32_t shareChromaStride,
                                  const TvnSize& shareSize, bool valueSet, int32_t value, int degrees,
                                  const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                  const uint8_t* record, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                  int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackgroundAlt_Bgra32(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                   int32_t shareLumaStride, int32_t shareChromaStride,
                                   const TvnSize& shareSize, bool valueSet, int32_t value, int degrees,
                                   const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                   const uint8_t* record, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                   int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackgroundAlt_Nv12(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                 int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                 bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                                 const uint8_t* srcUV, int32_t srcStride, const TvnSize& srcSize,
                                 const uint8_t* record, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                 int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackgroundAlt_Nv21(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                 int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                 bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                                 const uint8_t* srcVU, int32_t srcStride, const TvnSize& srcSize,
                                 const uint8_t* record, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                 int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackgroundAlt_Yuy2(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                 int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                 bool valueSet, int32_t value, int degrees, const uint8_t* src,
                                 int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                 int32_t dstChromaStride);
    bool MixASBackgroundAlt_Uyvy(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                 int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                 bool valueSet, int32_t value, int degrees, const uint8_t* src,
                                 int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                 int32_t dstChromaStride);

    // Writes a mask record into `maskRecord` (a 72-byte header, then the source's region
    // width × height mask bytes); the header only after success.
    bool WindASBackground_I420(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                               int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                               bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                               const uint8_t* srcU, const uint8_t* srcV, int32_t srcLumaStride,
                               int32_t srcChromaStride, const TvnSize& srcSize, const uint8_t* record,
                               uint8_t* maskRecord);
    bool WindASBackground_Bgr24(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                bool valueSet, int32_t value, int degrees, const uint8_t* src,
                                int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                                uint8_t* maskRecord);
    bool WindASBackground_Rgb24(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                bool valueSet, int32_t value, int degrees, const uint8_t* src,
                                int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                                uint8_t* maskRecord);
    bool WindASBackground_Bgra32(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                                 int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                                 bool valueSet, int32_t value, int degrees, const uint8_t* src,
                                 int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                                 uint8_t* maskRecord);
    bool WindASBackground_Nv12(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                               int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                               bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                               const uint8_t* srcUV, int32_t srcStride, const TvnSize& srcSize,
                               const uint8_t* record, uint8_t* maskRecord);
    bool WindASBackground_Nv21(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                               int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                               bool valueSet, int32_t value, int degrees, const uint8_t* srcY,
                               const uint8_t* srcVU, int32_t srcStride, const TvnSize& srcSize,
                               const uint8_t* record, uint8_t* maskRecord);
    bool WindASBackground_Yuy2(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                               int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                               bool valueSet, int32_t value, int degrees, const uint8_t* src,
                               int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                               uint8_t* maskRecord);
    bool WindASBackground_Uyvy(const uint8_t* shareY, const uint8_t* shareU, const uint8_t* shareV,
                               int32_t shareLumaStride, int32_t shareChromaStride, const TvnSize& shareSize,
                               bool valueSet, int32_t value, int degrees, const uint8_t* src,
                               int32_t srcStride, const TvnSize& srcSize, const uint8_t* record,
                               uint8_t* maskRecord);

    // Extracts with a mask record under construction: its rectangle `rect` is given in
    // `referenceSize`; the header goes into `maskRecord` only after success.
    bool HandleASBackground_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                 int32_t srcLumaStride, int32_t srcChromaStride, const TvnSize& srcSize,
                                 const TvnRect& rect, int32_t value, const TvnSize& referenceSize,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                 int32_t dstChromaStride, const TvnSize& dstSize, uint8_t* maskRecord);
    bool HandleASBackground_Bgr24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                  const TvnRect& rect, int32_t value, const TvnSize& referenceSize,
                                  uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                  int32_t dstChromaStride, const TvnSize& dstSize, uint8_t* maskRecord);
    bool HandleASBackground_Rgb24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                  const TvnRect& rect, int32_t value, const TvnSize& referenceSize,
                                  uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                  int32_t dstChromaStride, const TvnSize& dstSize, uint8_t* maskRecord);
    bool HandleASBackground_Bgra32(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                   const TvnRect& rect, int32_t value, const TvnSize& referenceSize,
                                   uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                   int32_t dstChromaStride, const TvnSize& dstSize, uint8_t* maskRecord);
    bool HandleASBackground_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                                 const TvnSize& srcSize, const TvnRect& rect, int32_t value,
                                 const TvnSize& referenceSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                 int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize,
                                 uint8_t* maskRecord);
    bool HandleASBackground_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                                 const TvnSize& srcSize, const TvnRect& rect, int32_t value,
                                 const TvnSize& referenceSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                 int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize,
                                 uint8_t* maskRecord);
    bool HandleASBackground_Yuy2(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                 const TvnRect& rect, int32_t value, const TvnSize& referenceSize,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                 int32_t dstChromaStride, const TvnSize& dstSize, uint8_t* maskRecord);
    bool HandleASBackground_Uyvy(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                 const TvnRect& rect, int32_t value, const TvnSize& referenceSize,
                                 uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                                 int32_t dstChromaStride, const TvnSize& dstSize, uint8_t* maskRecord);

    // The library's fit of `in` into a picture of `size`, into *out.
    bool QueryRegion(const TvnSize& size, const TvnRect& in, TvnRect* out);
    // Command 10 of the special method on the I420 picture (with the caller's 68-byte-header
    // record) and a mask, then the picture copied into the destination planes.
    bool SpecialCommand10_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lumaStride,
                               int32_t chromaStride, const TvnSize& size, const uint8_t* record,
                               const uint8_t* mask, int32_t maskStride, const TvnSize& maskSize,
                               uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                               int32_t dstChromaStride);

    // Face detection into the caller's record, which is written only on success.
    bool DetectFaces_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                          int32_t srcLumaStride, int32_t srcChromaStride, const TvnSize& srcSize,
                          FaceRecord* out);
    bool DetectFaces_Bgr24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                           FaceRecord* out);
    bool DetectFaces_Rgb24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                           FaceRecord* out);
    bool DetectFaces_Bgra32(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                            FaceRecord* out);
    bool DetectFaces_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                          const TvnSize& srcSize, FaceRecord* out);
    bool DetectFaces_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                          const TvnSize& srcSize, FaceRecord* out);
    bool DetectFaces_Yuy2(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                          FaceRecord* out);
    bool DetectFaces_Uyvy(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                          FaceRecord* out);

    bool GetFaceDetectResult(FaceRecord* out);
    bool SetFaceDetectModel(const FaceRecord& record);
    bool SetFaceDetectParam(int value);
    bool QueryFaceRegion(int degrees, const TvnSize& size, const FaceRecord& record, int32_t a, int32_t b,
                         TvnRect* out);

    // Filters. Effects 1-5 are SetFilterEffect's types 0-4, effects 6-8 the types 0-2 of
    // SetFilterEffect2 and SetFilterColor; other types answer false without the library.
    // With `data` the effect's data is loaded and the effect switched on, without it off.
    bool SetFilterEffect(int type, int32_t id, const void* data, int32_t length);
    bool SetFilterEffect2(int type, int32_t id, const void* data, int32_t length);
    // Strength 0-255 becomes 0-100; the colour is three bytes red, green, blue.
    bool SetFilterColor(int type, int32_t id, uint8_t strength, const uint8_t rgb[3]);
    // A null `face` sends an empty face record.
    bool Filter_I420(const FaceRecord* face, int degrees, const uint8_t* srcY, const uint8_t* srcU,
                     const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                     const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Bgr24(const FaceRecord* face, int degrees, const uint8_t* src, int32_t srcStride,
                      const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                      int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Rgb24(const FaceRecord* face, int degrees, const uint8_t* src, int32_t srcStride,
                      const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                      int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Bgra32(const FaceRecord* face, int degrees, const uint8_t* src, int32_t srcStride,
                       const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                       int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Nv12(const FaceRecord* face, int degrees, const uint8_t* srcY, const uint8_t* srcUV,
                     int32_t srcStride, const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Nv21(const FaceRecord* face, int degrees, const uint8_t* srcY, const uint8_t* srcVU,
                     int32_t srcStride, const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Yuy2(const FaceRecord* face, int degrees, const uint8_t* src, int32_t srcStride,
                     const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Uyvy(const FaceRecord* face, int degrees, const uint8_t* src, int32_t srcStride,
                     const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);

    // The library's event sink: an error report goes to the framework's event observer.
    class CkrvIEventCallBack final : public krvIEventCallBack {
    public:
        int OnEvent(int event, const void* data) override;
    };

protected:
    // The instance, for the operations of derived processing objects; null unless Ready.
    krvIVpp* GetVpp() const { return m_pVpp; }
    // A new library instance (krvCreateVpp), or null.
    virtual krvIVpp* MakeVpp();
    // Uninit and delete an instance (none when null).
    static void DeleteVpp(krvIVpp* vpp);
    // Makes the instance with a use of the codec wrapper; leaves nothing behind on failure.
    bool CreateVpp();
    // Uninit and delete the instance, then give back the wrapper it was made with (the codec
    // wrapper here).
    virtual void DestroyVpp();
    // EnsureInit, then Process(method) on the two records.
    bool Run(int method, ns_util::krvPicture in, ns_util::krvPicture out);
    // EnsureInit, the colour option, then the colour conversion.
    bool RunConversion(int option, ns_util::krvPicture in, ns_util::krvPicture out);
    bool SetParam(uint32_t packedId, int32_t value);
    // EnsureInit, then the packed parameter set from (or read into) a value or record.
    bool SetRecord(uint32_t packedId, void* value);
    bool GetRecord(uint32_t packedId, void* value);
    bool Control(uint32_t command, void* object, void* argument);

private:
    using krvPicture = ns_util::krvPicture;
    bool ExtractBackgroundRotatedCore(int degrees, krvPicture source, krvPicture out);
    bool ReplaceBackgroundCore(int degrees, krvPicture source, krvPicture out);
    bool EraseBackgroundCore(int method, int degrees, krvPicture source, uint8_t* dstY, uint8_t* dstU,
                             uint8_t* dstV, const uint8_t* mask, int32_t dstLumaStride,
                             int32_t dstChromaStride, const TvnSize& dstSize);
    bool MixASBackgroundCore(krvPicture share, bool valueSet, int32_t value, int degrees, krvPicture source,
                             const uint8_t* record, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                             int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixASBackgroundAltCore(krvPicture share, bool valueSet, int32_t value, int degrees,
                                krvPicture source, const uint8_t* record, uint8_t* dstY, uint8_t* dstU,
                                uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride);
    bool MixCore(uint32_t operation, int32_t headerBytes, krvPicture share, bool valueSet, int32_t value,
                 int degrees, krvPicture source, const uint8_t* record, uint8_t* dstY, uint8_t* dstU,
                 uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride);
    bool WindASBackgroundCore(krvPicture share, bool valueSet, int32_t value, int degrees, krvPicture source,
                              const uint8_t* record, uint8_t* maskRecord);
    bool HandleASBackgroundCore(int degrees, krvPicture source, const TvnRect& rect, int32_t value,
                                const TvnSize& referenceSize, krvPicture out, uint8_t* maskRecord);
    bool DetectFacesCore(int degrees, krvPicture source, FaceRecord* out);
    bool FilterCore(const FaceRecord* face, int degrees, krvPicture source, krvPicture out);
    bool BackgroundQuery(uint32_t parameter, int32_t x, int32_t y, int32_t preset, const uint8_t* src1,
                         const uint8_t* src2, const uint8_t* src3, int32_t stride, uint32_t width,
                         uint32_t height, int32_t* outValue, uint8_t* out0, uint8_t* out1, uint8_t* out2);
    bool SetFilter(int effect, int32_t id, const void* data, int32_t length);
    bool FaceEffect(int method, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                    int32_t srcLumaStride, int32_t srcChromaStride, uint32_t width, uint32_t height,
                    const FaceRecord* face, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                    int32_t dstLumaStride, int32_t dstChromaStride);

protected:
    uint8_t m_bInitAttempted = 0;
    krvIVpp* m_pVpp = nullptr;
    CKrvWrapper* m_pKrvWrapper = nullptr;
    CkrvIEventCallBack m_eventSink;
};

// What a processing node keeps beside its processing object: a reference to the framework's
// shared frame allocator, from which its output frames take their pixel memory.
class CVideoHelper {
public:
    // `process` is the node's own processing object, released with the helper.
    explicit CVideoHelper(CVideoProcess* process) : m_pProcess(process) {}
    // Releases the processing object's instance, then the allocator.
    virtual ~CVideoHelper();
    CVideoHelper(const CVideoHelper&) = delete;
    CVideoHelper& operator=(const CVideoHelper&) = delete;

    // Takes a reference to the global context's frame allocator (its user count goes back at
    // once: the reference keeps the allocator); false when the context has none.
    bool Init();
    // The same with an allocator the node was given; false for null.
    bool Init(IMemoryBufferAllocator* allocator);

    IMemoryBufferAllocator* GetAllocator() const { return m_pAllocator; }
    bool IsInitialized() const { return m_bInitialized; }

private:
    CVideoProcess* m_pProcess;
    IMemoryBufferAllocator* m_pAllocator = nullptr;  // one reference
    bool m_bInitialized = false;
};

}  // namespace Corvane
