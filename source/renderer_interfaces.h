// The window renderer as its owner drives it: frames come in through its video input, the
// owner sets how they are shown (background, fit mode, flips, pictures over and under the
// frame), and the window it was created on tells it about paints, sizes and display
// changes. Operations are listed in the order of their slots.
#pragma once

#include <cstdint>

#include "source/container.h"
#include "source/interface_ids.h"
#include "source/pins.h"

namespace Corvane {

// Where a picture goes in the renderer's window; defined with the inner windows that keep it.
struct RenderPicDesc;

class IVideoRenderer : public IVideoInput {
public:
    // Deliver (the video input's operation): CORVANE_E_INVALIDARG for a frame that is not a
    // usable video frame; otherwise the frame is drawn, or kept for the next paint or task.

    // A picture drawn over the frame, made from the GDI bitmap the placement names (which
    // must not be null); it replaces a picture of the same key.
    virtual int32_t SetOverlayPic(uint32_t picKey, const RenderPicDesc* desc) = 0;
    virtual int32_t RemoveOverlayPic(uint32_t picKey) = 0;
    // CORVANE_FALSE when there is no picture of that key.
    virtual int32_t GetOverlayPic(uint32_t picKey, RenderPicDesc* desc) = 0;
    virtual int32_t ClearFrame() = 0;  // drops the held picture; nothing is redrawn
    // The renderer's lock, so that several settings change without a draw in between.
    virtual int32_t Lock() = 0;
    virtual int32_t Unlock() = 0;
    virtual int32_t Repaint() = 0;  // draws the pending frame, else the held one again
    // Four bytes: red, green, blue, alpha (a 32-bit 0xFF000000 is opaque black).
    virtual int32_t SetBkColor(const uint8_t* rgba) = 0;
    virtual int32_t GetBkColor(uint8_t* rgba) = 0;
    // The same for pictures under the frame (over the background).
    virtual int32_t SetUnderlayPic(uint32_t picKey, const RenderPicDesc* desc) = 0;
    virtual int32_t RemoveUnderlayPic(uint32_t picKey) = 0;
    virtual int32_t GetUnderlayPic(uint32_t picKey, RenderPicDesc* desc) = 0;
    // 0 stretch, 1 aspect fit, 2 aspect fill; CORVANE_E_INVALIDARG above 2.
    virtual int32_t SetFitMode(uint32_t mode) = 0;
    virtual int32_t GetFitMode(uint32_t* mode) = 0;
    // Flips of the frame, top to bottom and left to right (0 or 1 each).
    virtual int32_t SetDrawOptions(uint8_t verticalFlip, uint8_t horizontalFlip) = 0;
    virtual int32_t GetDrawOptions(uint8_t* verticalFlip, uint8_t* horizontalFlip) = 0;

protected:
    ~IVideoRenderer() = default;
};

// Where a renderer draws a delivered frame.
enum VideoRendererDrawMode : uint32_t {
    VideoRendererDrawMode_OnDelivery = 0,    // at once, on the delivering thread
    VideoRendererDrawMode_OnPaint = 1,       // on the window's next paint
    VideoRendererDrawMode_OnTaskWorker = 2,  // on the framework's task worker
};

// The renderer's window events, the drawing back-end and where delivered frames are drawn.
class IVideoRendererWin : public ITvnUnknown {
public:
    virtual int32_t OnDisplayChange() = 0;
    virtual int32_t OnSize() = 0;  // the window's client area becomes the view
    // 0 GDI only, 1 Direct3D preferred; CORVANE_E_INVALIDARG above 1.
    virtual int32_t ResetDrawContext(uint32_t useDirect3d) = 0;
    virtual int32_t IsHardwareDraw(uint32_t* hardware) = 0;
    // A VideoRendererDrawMode; CORVANE_E_INVALIDARG above VideoRendererDrawMode_OnTaskWorker.
    virtual int32_t SetMode(uint32_t mode) = 0;
    virtual int32_t GetMode(uint32_t* mode) = 0;
    // Bit 0 blends the frame over a background that is always filled, bit 1 never fills it.
    virtual int32_t SetFlags(uint32_t flags) = 0;
    virtual int32_t GetFlags(uint32_t* flags) = 0;

protected:
    ~IVideoRendererWin() = default;
};

}  // namespace Corvane
