// The window renderer as the program drives it: frames come in through its video input, and
// the window it was created on tells it about paints, sizes and display changes. These are
// the operations the program calls, in the order of their slots; the renderer's others
// (overlay pictures, draw modes, statistics) come with the renderer itself.
#pragma once

#include <cstdint>

#include "source/container.h"
#include "source/interface_ids.h"
#include "source/pins.h"

namespace Corvane {

class IVideoRenderer : public IVideoInput {
public:
    // Deliver (the video input's operation): CORVANE_E_INVALIDARG for a frame that is not a
    // usable video frame; otherwise the frame is drawn, or kept for the next paint.
    virtual int32_t ClearFrame() = 0;  // drops the held picture
    virtual int32_t Repaint() = 0;     // draws the held picture again
    // A pointer to a 32-bit ARGB colour; CORVANE_E_INVALIDARG for null.
    virtual int32_t SetBkColor(const uint32_t* argb) = 0;
    // 0 stretch, 1 aspect fit, 2 aspect fill; CORVANE_E_INVALIDARG above 2.
    virtual int32_t SetFitMode(uint32_t mode) = 0;

protected:
    ~IVideoRenderer() = default;
};

// The renderer's window events.
class IVideoRendererWin : public ITvnUnknown {
public:
    virtual int32_t OnDisplayChange() = 0;
    virtual int32_t OnSize() = 0;  // the window's client area becomes the view

protected:
    ~IVideoRendererWin() = default;
};

}  // namespace Corvane
