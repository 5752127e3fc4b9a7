// The draw layer's contract: a draw context owns a drawing target (a window's back buffer or
// a bitmap in memory) and makes draw pictures, each holding one picture of one pixel format
// and size, which take every new frame's pixels and draw them placed, turned, mirrored and
// faded. Every back-end answers these interfaces, in these slot orders, with the
// framework's result codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "source/frame_keys.h"
#include "source/interface_ids.h"
#include "source/tvn_unknown.h"

namespace os::gdi {
class bitmap;
}

namespace Corvane {

// x, y, width, height; a negative width or height mirrors (XywhToRect).
struct CorvaneRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CorvaneRect&) const = default;
};
struct CorvaneSize {
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const CorvaneSize&) const = default;
};
struct CorvanePoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const CorvanePoint&) const = default;
};

// The layout of the pixel buffer handed to UpdateContent; w × h is the whole picture.
enum DrawPixelFormat : uint32_t {
    DrawPixelFormat_Unknown = 0,
    DrawPixelFormat_BGRX32 = 1,       // rows of w × 4 bytes, the fourth byte unused
    DrawPixelFormat_BGR24 = 2,        // rows of ((w × 24 + 31) / 32) × 4 bytes, top row first
    DrawPixelFormat_BGR24VFlip = 3,   // the same, bottom row first
    DrawPixelFormat_BGRA32 = 4,       // straight alpha
    DrawPixelFormat_BGRA32Premul = 5, // premultiplied alpha
    DrawPixelFormat_I420 = 6,         // Y w × h, U and V (w/2) × (h/2)
    DrawPixelFormat_YV12 = 7,         // as I420, V before U
    DrawPixelFormat_YUY2 = 8,         // Y0 U Y1 V, rows of w × 2 bytes
    DrawPixelFormat_UYVY = 9,         // U Y0 V Y1, rows of w × 2 bytes
    DrawPixelFormat_NV12 = 10,        // Y, then h/2 rows of w bytes of U, V pairs
    DrawPixelFormat_I444 = 11,        // Y, U, V of w × h each
    DrawPixelFormat_I420A = 12,       // I420, then an alpha plane of w × h
};
inline constexpr uint32_t kDrawPixelFormatLast = DrawPixelFormat_I420A;

enum DrawColorRange : uint32_t {
    DrawColorRange_Unspecified = 0,
    DrawColorRange_Full = 1,
    DrawColorRange_Limited = 2,
};

enum DrawPictureKind : uint32_t {
    DrawPictureKind_Plain = 0,
    DrawPictureKind_Dcc = 1,       // directional cubic luma upscaling (4:2:0 planar only)
    DrawPictureKind_Mipmap = 2,    // mipmapped downscaling
    DrawPictureKind_Cubic = 3,     // Catmull-Rom scaling
    DrawPictureKind_MipmapCubic = 4,
};
inline constexpr uint32_t kDrawPictureKindLast = DrawPictureKind_MipmapCubic;
inline constexpr uint32_t kDrawUploadModeLast = 1;  // 0 staging textures, 1 dynamic textures

enum DrawDeviceState : uint32_t {
    DrawDeviceState_Ready = 0,
    DrawDeviceState_SkipFrame = 1,
    DrawDeviceState_Recreate = 2,
    DrawDeviceState_LostOrReset = 3,  // Direct3D 11: lost for good; Direct3D 9: needs a reset
    DrawDeviceState_Lost = 4,         // Direct3D 9: lost for good
};

inline constexpr uint32_t kDrawFlagDccUpscale = 8;

// Where each plane of a picture lies in its pixel buffer: offsets from the buffer's start
// and strides in bytes, planes back to back in the format's order (Y U V A for the planar
// formats whatever their order in memory; NV12's second plane is its U, V pairs).
struct DrawPictureLayout {
    uint32_t planes = 0;
    size_t offset[4] = {};
    size_t stride[4] = {};
    size_t rows[4] = {};
    size_t bytes = 0;  // the whole buffer
};
// False for an unknown format or a size that is not positive or too large for the layout.
bool GetDrawPictureLayout(uint32_t format, int32_t width, int32_t height, DrawPictureLayout* layout);

class IDrawPicture;

class IDrawContext : public ITvnUnknown {
public:
    virtual int32_t SetViewRect(const CorvaneRect& rect) = 0;
    // CORVANE_E_INVALIDARG for upload mode > 1, kind > 4, an unknown format, a null out, or
    // a source rectangle that, aligned, does not lie inside the picture.
    virtual int32_t CreateDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                      const CorvaneRect& sourceRect, uint32_t uploadMode, uint32_t kind,
                                      IDrawPicture** out) = 0;
    virtual int32_t FillRect(const CorvaneRect& rect, const uint8_t* rgb) = 0;  // red, green, blue
    virtual int32_t SetClipRect(const CorvaneRect& rect) = 0;
    virtual int32_t BeginDraw() = 0;
    // 0 presented; 1 not shown now; CORVANE_E_FAIL device lost for good.
    virtual int32_t EndDraw() = 0;

protected:
    ~IDrawContext() = default;
};

class IDrawContextAccel : public ITvnUnknown {
public:
    virtual int32_t GetAdapterLuid(int32_t* highPart, uint32_t* lowPart) = 0;
    // Formats 1 and 10 only; UpdateContent then takes a shared texture handle.
    virtual int32_t CreateAccelDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                           const CorvaneRect& sourceRect, uint32_t kind, IDrawPicture** out) = 0;

protected:
    ~IDrawContextAccel() = default;
};

class IDrawContext_AlphaMaskSupport : public ITvnUnknown {
public:
    virtual int32_t CreateAlphaMaskDrawPicture(uint32_t format, uint32_t colorRange, const CorvaneSize& size,
                                               const CorvaneRect& sourceRect, uint32_t uploadMode,
                                               IDrawPicture** out) = 0;

protected:
    ~IDrawContext_AlphaMaskSupport() = default;
};

class IDrawContextD3d11 : public ITvnUnknown {
public:
    virtual uint32_t GetDeviceState(uint32_t* state) = 0;
    virtual int32_t RecreateDevice() = 0;

protected:
    ~IDrawContextD3d11() = default;
};

class IDrawContextD3d9 : public ITvnUnknown {
public:
    virtual int32_t GetDeviceKind(uint32_t* kind) = 0;  // 0 Direct3D 9, 1 Direct3D 9Ex
    virtual uint32_t GetDeviceState(uint32_t* state) = 0;
    virtual int32_t RecreateDevice() = 0;
    virtual int32_t ResetDevice() = 0;

protected:
    ~IDrawContextD3d9() = default;
};

class IDrawContextGDI : public ITvnUnknown {
public:
    // A copy of the back buffer as a DIB section, owned by the caller; null when it cannot
    // be made.
    virtual os::gdi::bitmap* GetBitmap(os::gdi::bitmap** out) = 0;

protected:
    ~IDrawContextGDI() = default;
};

class IDrawPicture : public ITvnUnknown {
public:
    // Nonzero on success.
    virtual int32_t UpdateContent(const void* content) = 0;
    virtual int32_t SetDrawFlags(uint32_t flags) = 0;
    // Source rect relative to the requested source rectangle; rotation 0-3 quarter turns
    // clockwise, then the vertical, then the horizontal flip; alpha 0-255; destination in
    // view pixels (a negative extent mirrors).
    virtual int32_t Draw(const CorvaneRect& sourceRect, uint32_t rotation, uint8_t verticalFlip,
                         uint8_t horizontalFlip, uint8_t alpha, const CorvaneRect& destRect) = 0;
    virtual int32_t SetAlphaBlend(uint8_t blend) = 0;
    virtual int32_t Render() = 0;

protected:
    ~IDrawPicture() = default;
};

class IDrawPicture_AlphaMask : public ITvnUnknown {
public:
    // One byte a pixel, the aligned source rectangle's size, rows packed. Nonzero on success.
    virtual int32_t UpdateAlphaMask(const uint8_t* plane) = 0;

protected:
    ~IDrawPicture_AlphaMask() = default;
};

// A picture that may read its pixels when it is drawn instead of copying them when it is
// given them: the caller promises that `content` stays alive and unchanged until the next
// update of the picture or its release (a renderer holding the frame it came from). A window
// picture drawn 1:1 then converts straight into the window's image. Nonzero on success.
class IDrawPicture_HeldContent : public ITvnUnknown {
public:
    virtual int32_t UpdateHeldContent(const void* content) = 0;

protected:
    ~IDrawPicture_HeldContent() = default;
};

// The draw-picture format of a frame's VideoPixelFormat; 0 (refused by every factory) for
// the layouts no back-end draws.
uint32_t MapVideoPixelFormatToDrawPixelFormat(uint32_t videoFormat);
// The same for a screen-share frame's format.
uint32_t MapAsPixelFormatToDrawPixelFormat(uint32_t asFormat);
// 90 → 1, 180 → 2, 270 → 3, anything else 0.
uint32_t RotationDegreesToIndex(int32_t degrees);
// A frame's full-range flag as a DrawColorRange: 0 → limited, 1 → full, else unspecified.
uint32_t ColorRangeFromFullRangeFlag(uint32_t fullRangeFlag);

}  // namespace Corvane
