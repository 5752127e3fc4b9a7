// What the background nodes share: the backdrop-learning helper, which turns any video
// frame into a planar RGB picture and asks background extraction to learn the backdrop's
// colour model from it, and the image helper, which holds a node's replacement picture and
// fits a small one to the camera frame's size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "os/gdi/bitmap.h"
#include "source/container.h"
#include "source/convert2i420.h"
#include "source/frame_keys.h"
#include "source/geometry.h"
#include "source/memory_buffer.h"
#include "source/tvn_unknown.h"
#include "source/video_process.h"

namespace Corvane {

// The backdrop's colour model: the control word (tolerances, solid-backdrop bits) and the
// key colour, as background extraction takes and gives them.
struct BackdropColour {
    uint32_t control = 0;
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 0;
};
static_assert(sizeof(BackdropColour) == 8);

// Learning answers CORVANE_OK or CORVANE_E_FAIL (the frame cannot be prepared or the
// library refuses), CORVANE_E_INVALIDARG for a null frame or out, or a point outside 0..1.
class IVideoBackgroundExtractHelper : public ITvnUnknown {
public:
    // Alpha preset to 255, then the control word and the colour as the library learned them.
    virtual int32_t LearnBackdrop(IContainer* frame, BackdropColour* out) = 0;
    // The same with the library's strict learning.
    virtual int32_t LearnBackdropStrict(IContainer* frame, BackdropColour* out) = 0;
    // Learns at the point (x, y) of the valid rectangle, as fractions of its size.
    virtual int32_t LearnBackdropAtPoint(IContainer* frame, float x, float y, BackdropColour* out) = 0;
    // As LearnBackdrop with the control word preset to 0x04000000; *flag is bit 27 of the
    // returned word; the alpha byte is left alone.
    virtual int32_t LearnBackdropEx(IContainer* frame, uint8_t* flag, BackdropColour* out) = 0;

protected:
    ~IVideoBackgroundExtractHelper() = default;
};

// A frame's valid rectangle as three planes R, G, B, turned by the frame's rotation.
struct PlanarRgbPicture {
    std::unique_ptr<uint8_t[]> block;  // three planes of width x height, stride width
    uint32_t width = 0;                // the rectangle's width rounded up to 16 (then turned)
    uint32_t height = 0;
    TvnRect rect{};  // where the frame's pixels lie in it
    const uint8_t* plane(int i) const { return block.get() + size_t{width} * height * i; }
};

// True when the frame's pixel memory holds every byte a reader at the frame's strides
// touches: IsValidVideoFrame for memory frames, and 24-bit rows padded to 4 bytes.
bool IsReadableVideoFrame(IContainer* frame);

// Where a picture's rectangle starts in its memory, by layout: the planes of 4:2:0 formats
// (in U, V order whatever the storage order; `u` is the interleaved plane of NV12 and NV21),
// or one packed plane with its stride (negative for a bottom-up picture). Nothing is set
// for a format without a layout.
struct PictureSourceAt {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int32_t lumaStride = 0;
    int32_t chromaStride = 0;
    const uint8_t* packed = nullptr;
    int32_t packedStride = 0;
};
PictureSourceAt LocatePictureSource(const uint8_t* data, uint32_t format, TvnSize size, const TvnRect& rect);

// The per-format members of a processing object's family (the erasing, the replacement, the
// extraction into I420), by the shape of their input; `Out...` are the output parameters
// every member ends with.
template <class P, class... Out>
struct PictureFamily {
    using Planar = bool (P::*)(int, const uint8_t*, const uint8_t*, const uint8_t*, int32_t, int32_t,
                               const TvnSize&, Out...);
    using SemiPlanar = bool (P::*)(int, const uint8_t*, const uint8_t*, int32_t, const TvnSize&, Out...);
    using Packed = bool (P::*)(int, const uint8_t*, int32_t, const TvnSize&, Out...);
    Planar i420;  // I420 and YV12
    Packed yuy2, uyvy, bgr24, rgb24, bgra32;  // the 24-bit members take both row orders
    SemiPlanar nv12, nv21;
};

// The member of the family for `format` on the picture at `s`, turned by `degrees`, with the
// input size and the outputs; false for a format the family has no member for (RGBA32, I420A
// and the unknown ones) or when the member fails.
template <class P, class... Out, class... Args>
bool RunForFormat(P& p, const PictureFamily<P, Out...>& f, uint32_t format, int degrees, const PictureSourceAt& s,
                  const TvnSize& size, Args&&... out) {
    switch (format) {
        case VideoPixelFormat_I420:
        case VideoPixelFormat_YV12:
            return (p.*f.i420)(degrees, s.y, s.u, s.v, s.lumaStride, s.chromaStride, size, std::forward<Args>(out)...);
        case VideoPixelFormat_YUY2:
            return (p.*f.yuy2)(degrees, s.packed, s.packedStride, size, std::forward<Args>(out)...);
        case VideoPixelFormat_UYVY:
            return (p.*f.uyvy)(degrees, s.packed, s.packedStride, size, std::forward<Args>(out)...);
        case VideoPixelFormat_BGR24:
        case VideoPixelFormat_BGR24VFlip:
            return (p.*f.bgr24)(degrees, s.packed, s.packedStride, size, std::forward<Args>(out)...);
        case VideoPixelFormat_RGB24:
        case VideoPixelFormat_RGB24VFlip:
            return (p.*f.rgb24)(degrees, s.packed, s.packedStride, size, std::forward<Args>(out)...);
        case VideoPixelFormat_BGRA32:
            return (p.*f.bgra32)(degrees, s.packed, s.packedStride, size, std::forward<Args>(out)...);
        case VideoPixelFormat_NV12:
            return (p.*f.nv12)(degrees, s.y, s.u, s.lumaStride, size, std::forward<Args>(out)...);
        case VideoPixelFormat_NV21:
            return (p.*f.nv21)(degrees, s.y, s.u, s.lumaStride, size, std::forward<Args>(out)...);
        default:
            return false;
    }
}

// The format flag of a picture made from one of `format`: the input's for the YUV formats,
// 0 for the RGB ones.
uint32_t ProcessedFormatFlag(uint32_t format, uint32_t flag);

// A new locked frame with the input's items (but its re-sent mark) over `buffer`: the format,
// flag and size given and the valid rectangle (0, 0, rect).
CTvnPtr<IContainer> MakeProcessedFrame(IContainer* input, IMemoryBuffer* buffer, uint32_t format, uint32_t flag,
                                       TvnSize size, TvnSize rect);

class CVideoBackgroundExtractHelper : public CTvnUnknown,
                                            public IVideoBackgroundExtractHelper,
                                            public CVideoProcess {
public:
    CVideoBackgroundExtractHelper() = default;

    // A new helper handing out IVideoBackgroundExtractHelper.
    static int32_t Create(IVideoBackgroundExtractHelper** out);

    TVN_DECLARE_UNKNOWN
    int32_t LearnBackdrop(IContainer* frame, BackdropColour* out) override;
    int32_t LearnBackdropStrict(IContainer* frame, BackdropColour* out) override;
    int32_t LearnBackdropAtPoint(IContainer* frame, float x, float y, BackdropColour* out) override;
    int32_t LearnBackdropEx(IContainer* frame, uint8_t* flag, BackdropColour* out) override;

    // The planar picture the learning hands the library; false for a frame it cannot read
    // (RGBA32, I420A, an unknown format, a rotation other than a quarter turn, short
    // memory) or a failed conversion.
    bool PreparePlanarRgb(IContainer* frame, PlanarRgbPicture* out);

protected:
    ~CVideoBackgroundExtractHelper() override { Uninit(); }

private:
    enum class Learning { kPlain, kStrict };
    int32_t Learn(Learning kind, IContainer* frame, BackdropColour* out);
};

// A backdrop on its way to background extraction: a stored colour, or none to learn one from
// the next frame. No lock: its owner calls it under its own.
class CPendingBackdrop {
public:
    // The colour to hand over (copied; null: learn it from a frame), pending from now on.
    void Set(const BackdropColour* colour);
    // Nothing pending: true. Else the stored colour, or one learned from `frame` by a new
    // backdrop-learning helper, goes to `process` as its backdrop parameters; true (and
    // nothing pending) when taken, false (still pending, for the next frame) otherwise.
    bool Apply(CVideoProcess& process, IContainer* frame);

private:
    bool m_bPending = false;
    std::unique_ptr<BackdropColour> m_colour;  // null: learn from the frame
};

// The replacement picture of a background node. No lock: its owner calls it under its own.
class CVideoBackgroundImageHelper : public CConvert2I420 {
public:
    // `name` names the pool the helper's frames come from.
    explicit CVideoBackgroundImageHelper(std::string name) : CConvert2I420(std::move(name)) {}
    ~CVideoBackgroundImageHelper() override;

    // The bitmap as a BGRA32 frame (alpha 255 unless it has 32 bits a pixel) becomes the
    // picture; false when it cannot be read or memory runs out.
    bool SetImage(const os::gdi::bitmap* bitmap);
    // The frame becomes the picture; the fitted size is forgotten.
    void SetImageFrame(IContainer* frame);
    // The picture for the algorithm, or null in *out: a picture larger than 16 x 16 is
    // handed out once and forgotten (the algorithm fits it itself); a smaller one is cropped
    // to the target's aspect and scaled to the target's rectangle, once a target size. False
    // (out null, fitted size kept) when memory runs out or a conversion or scaling fails.
    bool FitImage(IContainer* target, IContainer** out);
    // Lets the picture and the processing instance go.
    void Uninit();

    bool HasPicture() const { return static_cast<bool>(m_picture); }

private:
    bool ScalePacked(IContainer* picture, const TvnRect& crop, uint32_t tw, uint32_t th, IContainer** out);
    bool ScaleToI420(IContainer* picture, IContainer* target, uint32_t tw, uint32_t th, IContainer** out);

    CTvnPtr<IContainer> m_picture;
    uint32_t m_fittedWidth = 0;  // 0: nothing fitted
    uint32_t m_fittedHeight = 0;
};

}  // namespace Corvane
