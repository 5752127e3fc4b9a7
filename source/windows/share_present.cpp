/*
 * Computes placement rectangles for a shared screen and the scroll origin that follows a remote
 * pointer. CalcPresentRect picks a size for small shares from the remembered full/half state, then
 * centres the result or fits it to the window; that state and its last switch time are all it
 * carries from call to call. The mapping functions and FollowCursorScroll are stateless. Float
 * results become integers through the two saturating helpers, so extreme sizes give clamped
 * numbers.
 */
#include "source/windows/share_present.h"

#include <cmath>
#include <limits>

#include "source/geometry.h"
#include "source/os_helpers.h"

namespace Corvane {
namespace {

// The float nearest 16/9: a share of exactly that ratio is not wide.
constexpr float kWideRatio = 1.7777778f;
constexpr uint32_t kLargeWidth = 1280;
constexpr uint32_t kLargeHeight = 720;
constexpr uint32_t kFullAfterDropMs = 5000;   // back to full from a clearly large size
constexpr uint32_t kSlowSwitchMs = 10000;     // either way from the band in between

// Truncation toward zero that saturates instead of leaving the range (NaN gives 0): sizes
// near the ends of the range must not turn the conversion into undefined behaviour.
uint32_t TruncU32(float v) {
    // The test is negated because every comparison with NaN is false: NaN, zero and negatives all
    // leave here.
    if (!(v > 0.0f)) return 0;
    // 2^32 is exact as a float while the largest uint32_t is not, hence the bound is the first
    // value out of range.
    if (v >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}
int32_t TruncI32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
    // -2^31 itself is exact as a float and fits, so only smaller values saturate.
    if (v < -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

}  // namespace

CVideoSharePresent::TickSource CVideoSharePresent::SystemTick() {
    return [] { return GetTickCountMs(); };
}

CVideoSharePresent::CVideoSharePresent(TickSource tick) : m_tick(std::move(tick)) {}

void CVideoSharePresent::CalcPresentRect(uint32_t sw, uint32_t sh, uint32_t pw, uint32_t ph, uint32_t ww,
                                         uint32_t wh, uint32_t* x, uint32_t* y, uint32_t* width,
                                         uint32_t* height) {
    uint32_t w = sw;
    uint32_t h = sh;
    if (sw <= kLargeWidth && sh <= kLargeHeight) {
        const float r = static_cast<float>(sw) / static_cast<float>(sh);
        const uint32_t t = m_tick();
        const bool wide = r > kWideRatio;
        // A wide share is governed by its width, others by their height. The sender's screen
        // dimension, capped at the limit, is the full target: a 1920-wide screen gives m = 1280.
        const uint32_t limit = wide ? kLargeWidth : kLargeHeight;
        const uint32_t base = wide ? pw : ph;
        const uint32_t m = base < limit ? base : limit;
        const uint32_t o = wide ? sw : sh;
        const uint32_t since = t - m_lastChange;  // unsigned: right across the wrap
        if (m_fullSize) {
            // With m = 1280 the picture halves at once below 480, or below 640 when the last
            // switch is over 10 s old. Returning to full takes at least 853 after more than 5 s,
            // or at least 640 after more than 10 s. The gaps and waits keep a size near one border
            // from toggling the state.
            if (o < ((3 * m) >> 3) || (o < (m >> 1) && since > kSlowSwitchMs)) {
                m_fullSize = 0;
                m_lastChange = t;
            }
        } else if ((o >= 2 * m / 3 && since > kFullAfterDropMs) || (o >= (m >> 1) && since > kSlowSwitchMs)) {
            m_fullSize = 1;
            m_lastChange = t;
        }
        const uint32_t target = m_fullSize ? m : m >> 1;
        if (wide) {
            w = target;
            // The other side follows from the source ratio: a 640 x 480 share with target 720
            // becomes 960 x 720.
            h = TruncU32(static_cast<float>(target) / r);
        } else {
            h = target;
            w = TruncU32(static_cast<float>(target) * r);
        }
    }
    if (w <= ww && h <= wh) {
        *x = (ww - w) >> 1;
        *y = (wh - h) >> 1;
        *width = w;
        *height = h;
        return;
    }
    // Aspect fit with the source's own ratio and no tolerance.
    const float r = static_cast<float>(sw) / static_cast<float>(sh);
    // A source wider than the window fills its width and is centred vertically: 1920 x 1080 in 800
    // x 600 gives 800 x 450 at y = 75.
    const float q = static_cast<float>(ww) / static_cast<float>(wh);
    if (r > q) {
        *width = ww;
        *height = TruncU32(static_cast<float>(ww) / r + 0.5f);
        *x = 0;
        *y = (wh - *height) >> 1;
    } else if (r < q) {
        *height = wh;
        *width = TruncU32(static_cast<float>(wh) * r + 0.5f);
        *y = 0;
        *x = (ww - *width) >> 1;
    } else {
        *x = 0;
        *y = 0;
        *width = ww;
        *height = wh;
    }
}

void MapScrolledContentRect(const CorvanePoint& offset, const CorvaneSize& source, const CorvaneSize& destination,
                            const CorvanePoint& origin, CorvaneRect* out) {
    // The product is formed in float because two large int32_t values could overflow. An offset of
    // 100 in a 1000-wide source drawn 500 wide moves the rect 50 to the left of the origin.
    const float dx = static_cast<float>(offset.x) * static_cast<float>(destination.width) /
                     static_cast<float>(source.width);
    const float dy = static_cast<float>(offset.y) * static_cast<float>(destination.height) /
                     static_cast<float>(source.height);
    out->x = origin.x - TruncI32(dx);
    out->y = origin.y - TruncI32(dy);
    out->width = destination.width;
    out->height = destination.height;
}

void MapScrolledContentRectScaled(const CorvanePoint& offset, const CorvaneSize& source,
                                  const CorvaneSize& destination, const CorvanePoint& origin,
                                  const CorvaneSize& reference, const CorvaneSize& target, CorvaneRect* out) {
    CorvaneRect r;
    MapScrolledContentRect(offset, source, destination, origin, &r);
    const float fx = static_cast<float>(target.width) / static_cast<float>(reference.width);
    const float fy = static_cast<float>(target.height) / static_cast<float>(reference.height);
    // Adding 0.5 before truncation rounds non-negative values to the nearest integer. Position and
    // size are rounded separately.
    out->x = TruncI32(static_cast<float>(r.x) * fx + 0.5f);
    out->y = TruncI32(static_cast<float>(r.y) * fy + 0.5f);
    out->width = TruncI32(static_cast<float>(r.width) * fx + 0.5f);
    out->height = TruncI32(static_cast<float>(r.height) * fy + 0.5f);
}

CorvanePoint FollowCursorScroll(const CorvanePoint& position, const CorvaneSize& visible, const CorvaneSize& picture,
                                const CorvaneSize& window, float scale, const CorvanePoint& scroll, double bias) {
    // The picture sizes are divisors below, so this check has to come first.
    if (visible.width <= 0 || visible.height <= 0 || picture.width <= 0 || picture.height <= 0) return scroll;
    constexpr float kMargin = 0.15f;  // each side
    const int32_t mx = TruncI32(static_cast<float>(window.width) * kMargin);
    const int32_t my = TruncI32(static_cast<float>(window.height) * kMargin);
    // The view without its margins: a 1000 x 600 window leaves a 700 x 420 area, offset by 150 and
    // 90 from the scroll origin.
    TvnRect inner{scroll.x + mx, scroll.y + my, window.width - 2 * mx, window.height - 2 * my};
    // In floating point: the sizes are the sender's, and their integer ratio may be 0.
    const TvnPoint p{TruncI32(static_cast<float>(std::trunc(double(position.x) * scale * visible.width / picture.width + bias))),
                     TruncI32(static_cast<float>(std::trunc(double(position.y) * scale * visible.height / picture.height + bias)))};
    // The inner area is panned to the pointer first, then grown by the same margins back to window
    // size. Fitting into the content comes last, so at an edge of the content the pointer may end
    // up inside the margin.
    PanRectToPoint(inner, p, &inner);
    InflateRect(mx, &inner, my);
    const TvnRect content{0, 0, TruncI32(static_cast<float>(float(visible.width) * scale + bias)),
                          TruncI32(static_cast<float>(float(visible.height) * scale + bias))};
    TvnRect fitted;
    FitRectInto(content, inner, &fitted);
    return {fitted.x, fitted.y};
}

}  // namespace Corvane
