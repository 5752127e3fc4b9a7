// The effects agent's adapters: each drives one effect object on its role's sub-host
// (ezu_sub_host.h) and reports only true or false (the face detection adds a status).
// CEzuProcess_BGR replaces the background of a picture, CEzuProcess_FD runs face detection,
// CEzuProcess_Filter runs picture filters; the outputs are I420 pictures the caller provides.
//
// An adapter opens its object on first use, once: a failed open makes every later operation
// fail at once, without calling the agent, until Close. No adapter has a lock of its own:
// each belongs to one node, which calls it under its lock.
//
// The per-format operations come in families whose members differ only in the input format
// and in the shape of the input: three planes with a luma and a chroma stride (I420), two
// planes with one stride (NV12, NV21), one packed plane with its stride (the others). A
// bottom-up picture is handed over by its last row with a negative stride.
#pragma once

#include <cstdint>

#include "source/ezu_sub_host.h"
#include "source/frame_attributes.h"
#include "source/frame_keys.h"

namespace Corvane {

class CGlobalContext;

// The agent's code for a framework format, how the planes and strides of such a picture
// fill the block, and whether its planes are swapped or it lies bottom-up.
struct EzuFormatMapping {
    enum Layout { Planar, SemiPlanar, Packed };
    VideoPixelFormat format;
    EZUPixelFormat code;
    Layout layout;
    bool swapChroma;  // the second and third planes change places (YV12)
    bool bottomUp;    // plane 0 moves to the last row, every stride is negated
};
// The mapping of a framework format; null for a format the agent does not take.
const EzuFormatMapping* FindEzuFormat(VideoPixelFormat format);

// The block of a framework picture as its memory holds it: planes in memory order with
// positive strides (`chromaStride` serves the planar formats only). For a bottom-up format
// `planes[0]` is the first row in memory. A format without a mapping gives a block of
// format 0.
EZUPicture MakeEzuPicture(VideoPixelFormat format, const uint8_t* const planes[3], int32_t stride,
                          int32_t chromaStride, const TvnSize& size);
// An 8-bit mask plane: the plane and its stride three times.
EZUPicture MakeEzuMaskPicture(uint8_t* plane, int32_t stride, const TvnSize& size);
// An output picture the agent writes: always I420.
EZUPicture MakeEzuOutputPicture(uint8_t* y, uint8_t* u, uint8_t* v, int32_t lumaStride, int32_t chromaStride,
                                const TvnSize& size);

// The agent's rotation code: 90 → 2, 180 → 3, 270 → 4, every other angle 1.
uint32_t EzuRotationCode(int degrees);

// What the three adapters share: the open attempt, the effect object and the sub-host it was
// made on, in that order.
class CEzuEffectObject {
public:
    CEzuEffectObject(const CEzuEffectObject&) = delete;
    CEzuEffectObject& operator=(const CEzuEffectObject&) = delete;

    IEZUProcessor* GetEffectObject() const { return m_pObject; }
    bool IsOpenAttempted() const { return m_openAttempted; }

protected:
    // A role: its sub-host's pair in the global context and the kind of object made on it.
    struct Role {
        CEzuSubHost* (CGlobalContext::*acquire)();
        void (CGlobalContext::*release)(CEzuSubHost*);
        uint32_t kind;
    };

    CEzuEffectObject() = default;
    ~CEzuEffectObject() = default;

    // The object, made once until Close: CreateObject(kind) on the role's sub-host, then the
    // object's Init(config). A failure destroys what was made and gives the role back.
    bool OpenObject(const Role& role, const void* config);
    // Uninit and destroy the object, give the role back, allow a new attempt.
    void CloseObject(const Role& role);

    // The agent's status of each call; the object must exist.
    uint16_t SetValue(uint32_t code, uint32_t value);
    // One input picture through Process(0); the first non-zero status.
    uint16_t ProcessPicture(const EZUPicture& input);
    uint16_t GetPicture(uint32_t code, EZUPicture picture);

    bool m_openAttempted = false;
    IEZUProcessor* m_pObject = nullptr;
    CEzuSubHost* m_pHost = nullptr;
};

// Background replacement, on the background-replace role (object kind 1).
class CEzuProcess_BGR : public CEzuEffectObject {
public:
    CEzuProcess_BGR() = default;
    virtual ~CEzuProcess_BGR() { Close(); }

    // The mode (0, 1 or 2) the next open hands to the object; other values fail. An open
    // object keeps the mode it was opened with.
    bool SetMode(uint32_t mode);
    // Closes the object; the mode goes back to 0 and a new open may be attempted.
    void Close();
    // Opens the object with the configuration {1, mode}.
    bool EnsureOpen();

    // The rotation of the next pictures; false while the object is not open.
    bool SetRotation(int degrees);
    // The caller's configuration bytes as they stand.
    bool SetConfig(const void* data, uint32_t size);
    bool SetNoImageMode();

    // The picture put behind the person. No rotation is set.
    bool SetBackgroundImage_I420(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t lumaStride,
                                 int32_t chromaStride, const TvnSize& size);
    bool SetBackgroundImage_Rgb24(const uint8_t* src, int32_t stride, const TvnSize& size);
    bool SetBackgroundImage_Bgra32(const uint8_t* src, int32_t stride, const TvnSize& size);
    bool SetBackgroundImage_Rgba32(const uint8_t* src, int32_t stride, const TvnSize& size);

    // One picture into the output, turned by `degrees`: the input through the object, the
    // output asked of it.
    bool Replace_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                      int32_t srcLumaStride, int32_t srcChromaStride, const TvnSize& srcSize, uint8_t* dstY,
                      uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                      const TvnSize& dstSize);
    bool Replace_Bgr24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                       uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                       int32_t dstChromaStride, const TvnSize& dstSize);
    bool Replace_Rgb24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                       uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                       int32_t dstChromaStride, const TvnSize& dstSize);
    bool Replace_Bgra32(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                        uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                        int32_t dstChromaStride, const TvnSize& dstSize);
    bool Replace_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                      const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                      int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Replace_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                      const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                      int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Replace_Yuy2(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                      uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                      int32_t dstChromaStride, const TvnSize& dstSize);
    bool Replace_Uyvy(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                      uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, int32_t dstLumaStride,
                      int32_t dstChromaStride, const TvnSize& dstSize);
    // The same with the rectangle handed over as a second input, then the person mask into
    // `record`: a 72-byte header (the rectangle, the picture's size, the mask stride, the
    // agent's value, the low 32 bits of the record's address, the background's id and size)
    // and size.width x size.height mask bytes. False when the agent reports no mask, though
    // the output is written by then.
    bool ReplaceAndExtractMask_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU,
                                    const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                                    const TvnSize& srcSize, const TvnRect& rect, uint32_t backgroundId,
                                    const TvnSize& backgroundSize, uint8_t* dstY, uint8_t* dstU,
                                    uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                    uint8_t* record);
    bool ReplaceAndExtractMask_Bgr24(int degrees, const uint8_t* src, int32_t srcStride,
                                     const TvnSize& srcSize, const TvnRect& rect, uint32_t backgroundId,
                                     const TvnSize& backgroundSize, uint8_t* dstY, uint8_t* dstU,
                                     uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                     uint8_t* record);
    bool ReplaceAndExtractMask_Rgb24(int degrees, const uint8_t* src, int32_t srcStride,
                                     const TvnSize& srcSize, const TvnRect& rect, uint32_t backgroundId,
                                     const TvnSize& backgroundSize, uint8_t* dstY, uint8_t* dstU,
                                     uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                     uint8_t* record);
    bool ReplaceAndExtractMask_Bgra32(int degrees, const uint8_t* src, int32_t srcStride,
                                      const TvnSize& srcSize, const TvnRect& rect, uint32_t backgroundId,
                                      const TvnSize& backgroundSize, uint8_t* dstY, uint8_t* dstU,
                                      uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                      uint8_t* record);
    bool ReplaceAndExtractMask_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                                    const TvnSize& srcSize, const TvnRect& rect, uint32_t backgroundId,
                                    const TvnSize& backgroundSize, uint8_t* dstY, uint8_t* dstU,
                                    uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                    uint8_t* record);
    bool ReplaceAndExtractMask_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                                    const TvnSize& srcSize, const TvnRect& rect, uint32_t backgroundId,
                                    const TvnSize& backgroundSize, uint8_t* dstY, uint8_t* dstU,
                                    uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                    uint8_t* record);
    bool ReplaceAndExtractMask_Yuy2(int degrees, const uint8_t* src, int32_t srcStride,
                                    const TvnSize& srcSize, const TvnRect& rect, uint32_t backgroundId,
                                    const TvnSize& backgroundSize, uint8_t* dstY, uint8_t* dstU,
                                    uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                    uint8_t* record);
    bool ReplaceAndExtractMask_Uyvy(int degrees, const uint8_t* src, int32_t srcStride,
                                    const TvnSize& srcSize, const TvnRect& rect, uint32_t backgroundId,
                                    const TvnSize& backgroundSize, uint8_t* dstY, uint8_t* dstU,
                                    uint8_t* dstV, int32_t dstLumaStride, int32_t dstChromaStride,
                                    uint8_t* record);
    // The same with the caller's mask plane named as a mask picture, which the agent fills
    // during the processing; the output shares the mask's stride and size.
    bool ReplaceWithMaskPlane_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                                   int32_t srcLumaStride, int32_t srcChromaStride, const TvnSize& srcSize,
                                   uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* mask,
                                   int32_t maskStride, int32_t dstChromaStride, const TvnSize& maskSize);
    bool ReplaceWithMaskPlane_Bgr24(int degrees, const uint8_t* src, int32_t srcStride,
                                    const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                    uint8_t* mask, int32_t maskStride, int32_t dstChromaStride,
                                    const TvnSize& maskSize);
    bool ReplaceWithMaskPlane_Rgb24(int degrees, const uint8_t* src, int32_t srcStride,
                                    const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                    uint8_t* mask, int32_t maskStride, int32_t dstChromaStride,
                                    const TvnSize& maskSize);
    bool ReplaceWithMaskPlane_Bgra32(int degrees, const uint8_t* src, int32_t srcStride,
                                     const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                     uint8_t* mask, int32_t maskStride, int32_t dstChromaStride,
                                     const TvnSize& maskSize);
    bool ReplaceWithMaskPlane_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                                   const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                   uint8_t* mask, int32_t maskStride, int32_t dstChromaStride,
                                   const TvnSize& maskSize);
    bool ReplaceWithMaskPlane_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                                   const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                                   uint8_t* mask, int32_t maskStride, int32_t dstChromaStride,
                                   const TvnSize& maskSize);
    bool ReplaceWithMaskPlane_Yuy2(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                   uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* mask,
                                   int32_t maskStride, int32_t dstChromaStride, const TvnSize& maskSize);
    bool ReplaceWithMaskPlane_Uyvy(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                                   uint8_t* dstY, uint8_t* dstU, uint8_t* dstV, uint8_t* mask,
                                   int32_t maskStride, int32_t dstChromaStride, const TvnSize& maskSize);

private:
    static const Role kRole;

    bool Replace(int degrees, const EZUPicture& input, const EZUPicture& output);
    bool ReplaceAndExtractMask(int degrees, const EZUPicture& input, const TvnRect& rect,
                               uint32_t backgroundId, const TvnSize& backgroundSize, const EZUPicture& output,
                               uint8_t* record);
    bool ReplaceWithMaskPlane(int degrees, const EZUPicture& input, const EZUPicture& mask,
                              const EZUPicture& output);
    bool SetBackgroundImage(const EZUPicture& image);
    // EnsureOpen, then the rotation.
    bool Prepare(int degrees);

    uint32_t m_mode = 0;
};

// Face detection, on the face-detect role (object kind 2), whose sub-host goes with its last
// adapter.
class CEzuProcess_FD : public CEzuEffectObject {
public:
    // Statuses a detection writes.
    enum Status : uint32_t {
        Status_Success = 0,
        Status_Result8 = 1,  // the agent answered 8
        Status_Failed = 2,   // any other answer; for 13 the detail says more
        Status_NotOpen = 3,  // the object could not be opened
    };

    CEzuProcess_FD() = default;
    virtual ~CEzuProcess_FD() { Close(); }

    // Opens the object without a configuration.
    bool EnsureOpen();
    void Close();
    // The rotation; *code receives the agent's status.
    bool SetRotation(int degrees, uint16_t* code);
    // For status 13 only: the agent's detail value into *detail when it answers.
    void ReadDetail(uint16_t code, uint32_t* detail);
    static uint32_t MapResultKind(uint16_t code);
    // The agent's 4-byte face-detection parameter into `buffer` (whatever the agent
    // answers); false without the agent.
    static bool QueryAgentParam(void* buffer);

    // One picture: the agent's 4-byte result into `result`. Every outcome writes *status
    // (and, for status 13, *detail when the agent gives it); true on success.
    bool Detect_I420(int degrees, const uint8_t* srcY, const uint8_t* srcU, const uint8_t* srcV,
                     int32_t srcLumaStride, int32_t srcChromaStride, const TvnSize& srcSize, void* result,
                     uint32_t* status, uint32_t* detail);
    bool Detect_Bgr24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                      void* result, uint32_t* status, uint32_t* detail);
    bool Detect_Rgb24(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                      void* result, uint32_t* status, uint32_t* detail);
    bool Detect_Bgra32(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize,
                       void* result, uint32_t* status, uint32_t* detail);
    bool Detect_Nv12(int degrees, const uint8_t* srcY, const uint8_t* srcUV, int32_t srcStride,
                     const TvnSize& srcSize, void* result, uint32_t* status, uint32_t* detail);
    bool Detect_Nv21(int degrees, const uint8_t* srcY, const uint8_t* srcVU, int32_t srcStride,
                     const TvnSize& srcSize, void* result, uint32_t* status, uint32_t* detail);
    bool Detect_Yuy2(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize, void* result,
                     uint32_t* status, uint32_t* detail);
    bool Detect_Uyvy(int degrees, const uint8_t* src, int32_t srcStride, const TvnSize& srcSize, void* result,
                     uint32_t* status, uint32_t* detail);

private:
    static const Role kRole;

    bool Detect(int degrees, const EZUPicture& input, void* result, uint32_t* status, uint32_t* detail);
};

// Picture filters and effects, on the filter role (object kind 5).
class CEzuProcess_Filter : public CEzuEffectObject {
public:
    static constexpr uint32_t kSettingsBytes = 1004;

    CEzuProcess_Filter() = default;
    virtual ~CEzuProcess_Filter() { Close(); }

    // Opens the object without a configuration.
    bool EnsureOpen();
    void Close();

    // Filters by type 0-4 (effects 1-5): with `data` its block is handed over and the
    // filter switched on, without it switched off. Other types fail.
    bool SetEffect(int type, uint32_t id, const void* data, uint32_t length);
    // The same for the effects of types 0-2 (effects 6-8).
    bool SetEffect2(int type, uint32_t id, const void* data, uint32_t length);
    // An effect's level (the low byte of `level`, 0-255 sent as 0-100) and colour (red,
    // green, blue).
    bool SetEffect2Values(int type, uint32_t id, uint32_t level, const uint8_t colour[3]);
    // The 1004-byte settings block (the face record); null sends zeros.
    bool SetSettings(const void* block);
    bool SetRotation(int degrees);

    // One picture through the filters into the output, with the settings block (or zeros)
    // and turned by `degrees`.
    bool Filter_I420(const void* settings, int degrees, const uint8_t* srcY, const uint8_t* srcU,
                     const uint8_t* srcV, int32_t srcLumaStride, int32_t srcChromaStride,
                     const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Bgr24(const void* settings, int degrees, const uint8_t* src, int32_t srcStride,
                      const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                      int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Rgb24(const void* settings, int degrees, const uint8_t* src, int32_t srcStride,
                      const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                      int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Bgra32(const void* settings, int degrees, const uint8_t* src, int32_t srcStride,
                       const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                       int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Nv12(const void* settings, int degrees, const uint8_t* srcY, const uint8_t* srcUV,
                     int32_t srcStride, const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Nv21(const void* settings, int degrees, const uint8_t* srcY, const uint8_t* srcVU,
                     int32_t srcStride, const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Yuy2(const void* settings, int degrees, const uint8_t* src, int32_t srcStride,
                     const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);
    bool Filter_Uyvy(const void* settings, int degrees, const uint8_t* src, int32_t srcStride,
                     const TvnSize& srcSize, uint8_t* dstY, uint8_t* dstU, uint8_t* dstV,
                     int32_t dstLumaStride, int32_t dstChromaStride, const TvnSize& dstSize);

private:
    static const Role kRole;

    bool SetEffectBlock(uint32_t effect, uint32_t id, const void* data, uint32_t length);
    bool SetProperty(uint32_t effect, uint32_t id, uint32_t property, uint32_t value);
    bool Filter(const void* settings, int degrees, const EZUPicture& input, const EZUPicture& output);
};

}  // namespace Corvane
