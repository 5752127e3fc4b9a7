// Where a shared screen goes inside its window when the screen-share layout is left to a
// callback. Small shares (up to 1280 × 720) are shown at a steady, readable size: either a
// full target size or half of it, switched with hysteresis over time so that a sender whose
// stream resolution keeps jumping does not make the picture jump. Larger shares are shown at
// their own size. Whatever does not fit the window is aspect-fitted into it; whatever fits is
// centred. Views that lay out a share derive from this class and answer their layout
// callback with CalcPresentRect; each calls it on its drawing thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "source/windows/draw_interfaces.h"

namespace Corvane {

class CVideoSharePresent {
public:
    // Milliseconds wrapping at 2^32; tests hand in their own clock.
    using TickSource = std::function<uint32_t()>;
    static TickSource SystemTick();

    explicit CVideoSharePresent(TickSource tick = SystemTick());
    virtual ~CVideoSharePresent() = default;

    // Source: the frame's visible size; picture: the sender's screen size; window: the inner
    // window's size. The out rect is relative to the window's top-left corner. Updates the
    // full/half state.
    void CalcPresentRect(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t pictureWidth,
                         uint32_t pictureHeight, uint32_t windowWidth, uint32_t windowHeight, uint32_t* x,
                         uint32_t* y, uint32_t* width, uint32_t* height);

    bool IsFullSize() const { return m_fullSize != 0; }

private:
    TickSource m_tick;
    uint8_t m_fullSize = 1;      // 1 full target size, 0 half
    uint32_t m_lastChange = 0;   // tick of the last switch
};

// The rect of a whole picture drawn at `destination`'s size such that the point `offset` of
// the source-sized picture lands on `origin`.
void MapScrolledContentRect(const CorvanePoint& offset, const CorvaneSize& source, const CorvaneSize& destination,
                            const CorvanePoint& origin, CorvaneRect* out);
// The same, then scaled per axis by target / reference (rounded).
void MapScrolledContentRectScaled(const CorvanePoint& offset, const CorvaneSize& source,
                                  const CorvaneSize& destination, const CorvanePoint& origin,
                                  const CorvaneSize& reference, const CorvaneSize& target, CorvaneRect* out);

// Following a remote pointer: the scroll origin that keeps `position` (in the sender's
// picture of `picture` pixels, showing `visible` pixels of content) inside the inner 70 % of
// a `window`-sized view at `scale`, moving the view as little as possible and never past
// the content. The pointer is mapped to scaled content pixels with `bias` added before the
// truncation (0.5 rounds). Answers `scroll` unchanged for a zero size.
CorvanePoint FollowCursorScroll(const CorvanePoint& position, const CorvaneSize& visible, const CorvaneSize& picture,
                                const CorvaneSize& window, float scale, const CorvanePoint& scroll, double bias);

}  // namespace Corvane
