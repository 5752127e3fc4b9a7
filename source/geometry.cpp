/*
 * Computes where rectangles go when they are panned, clipped, scaled, turned or fitted. Panning
 * and fitting inside a frame treat x and y separately through the same one-axis helper. Scaling
 * builds single-precision factors and passes origin and size through ScalePoint, while the aspect
 * functions compare two width-to-height ratios to decide which side of the box to keep. Float
 * results become integers through TruncateFloat, except in FitSizeEven, which casts directly. The
 * array at the end is separate and only manages its storage.
 */
#include "source/geometry.h"

#include <algorithm>
#include <cmath>

#include "codec/util/krv_memory.h"

namespace Corvane {
namespace {

int32_t Truncate(float v) {
    return TruncateFloat(v);
}
int32_t Round(float v) {
    // The truncation is toward zero, so negative values do not round to the nearest: 2.6 gives 3,
    // but -2.6 becomes -2.1 and gives -2.
    return Truncate(v + 0.5f);
}

// One axis of PanRectToPoint: the start moved so that p lies in [start, start + length].
int32_t PanToPoint(int32_t start, int32_t length, int32_t p) {
    // With start 0 and length 100, p = 130 moves the start to 30, while p = 100 lies on the far
    // edge and moves nothing.
    if (p > start + length) start = p - length;
    if (p < start) start = p;
    return start;
}

// One axis of PanRectToRect: a target shorter than the viewport is brought inside it (first
// its far end, then its near one), a longer one has the viewport centred on it.
int32_t PanToSpan(int32_t start, int32_t length, int32_t target, int32_t targetLength) {
    // A target from 50 with length 300 and a viewport of length 100 give 50 + 100 = 150, leaving
    // 100 of the target on either side. Equal lengths simply take the target's start.
    if (targetLength >= length) return target + (targetLength - length) / 2;
    if (target + targetLength > start + length) start = target + targetLength - length;
    if (target < start) start = target;
    return start;
}

// One axis of FitRectInto: a shorter span is moved inside the frame (first
// back from the far edge, then to the near one), a longer one centred on it.
int32_t Fit(int32_t frameStart, int32_t frameLength, int32_t start, int32_t length) {
    // The difference is negative or zero here: a span of 140 over a frame from 0 to 100 starts at
    // -20 and overhangs by 20 at both ends.
    if (length >= frameLength) return frameStart + (frameLength - length) / 2;
    if (start + length > frameStart + frameLength) start = frameStart + frameLength - length;
    if (start < frameStart) start = frameStart;
    return start;
}

// Aspect fit and fill share their ratios and test: g of the content, m of the box.
struct Aspects {
    float content;
    float box;
    // 1920x1080 (about 1.7778) and 1366x768 (about 1.7786) count as the same aspect, so the box is
    // used whole instead of leaving a thin bar.
    bool same() const { return std::fabs(static_cast<double>(content) - static_cast<double>(box)) < 0.01; }
};

// The box's width kept and its height cut to the aspect, centred (the signed forms).
TvnRect KeepWidth(const TvnRect& box, float aspect) {
    const int32_t nh = Round(static_cast<float>(box.width) / aspect);
    // In a fill nh can exceed the box height; the halved difference is then negative and the
    // result starts above the box.
    return {box.x, box.y + (box.height - nh) / 2, box.width, nh};
}

// The box's height kept and its width cut to the aspect, centred.
TvnRect KeepHeight(const TvnRect& box, float aspect) {
    const int32_t nw = Round(static_cast<float>(box.height) * aspect);
    return {box.x + (box.width - nw) / 2, box.y, nw, box.height};
}

}  // namespace

int32_t TruncateFloat(float v) {
    // Floats at this size are 256 apart, so the lower bound is the first float below -2147483648
    // and that value itself still passes. The negated test also catches NaN, which fails both
    // comparisons. Without it the cast would be undefined for these values.
    if (!(v > -2147483904.0f && v < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(v);
}

void PanRectToPoint(const TvnRect& r, const TvnPoint& p, TvnRect* out) {
    *out = r;
    out->x = PanToPoint(r.x, r.width, p.x);
    // out may be the same object as r, because x is changed without touching the y and height read
    // here.
    out->y = PanToPoint(r.y, r.height, p.y);
}

void ClampPointIntoRect(const TvnRect& r, const TvnPoint& p, TvnPoint* out) {
    *out = p;
    if (p.x < r.x) {
        out->x = r.x;
    } else if (p.x > r.x + r.width) {
        // The far edge x + width is a valid result here, although PointInRect counts a point on it
        // as outside.
        out->x = r.x + r.width;
    }
    if (p.y < r.y) {
        out->y = r.y;
    } else if (p.y > r.y + r.height) {
        out->y = r.y + r.height;
    }
}

void PanRectToRect(const TvnRect& viewport, const TvnRect& target, TvnRect* out) {
    *out = viewport;
    // out may be the viewport itself but must not be the target, which the copy above would
    // already have overwritten.
    out->x = PanToSpan(viewport.x, viewport.width, target.x, target.width);
    out->y = PanToSpan(viewport.y, viewport.height, target.y, target.height);
}

void FitRectInto(const TvnRect& container, const TvnRect& r, TvnRect* out) {
    *out = r;
    // out may be r itself but must not be the container, whose values are still needed after the
    // copy.
    out->x = Fit(container.x, container.width, r.x, r.width);
    out->y = Fit(container.y, container.height, r.y, r.height);
}

bool PointInRect(const TvnRect& r, const TvnPoint& p) {
    // With x 0 and width 10, only 1 to 9 pass.
    return r.x < p.x && p.x < r.x + r.width && r.y < p.y && p.y < r.y + r.height;
}

void OffsetPoint(int32_t dx, TvnPoint* p, int32_t dy) {
    p->x += dx;
    p->y += dy;
}

bool IntersectRect(TvnRect* out, const TvnRect& a, const TvnRect& b) {
    const int32_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int32_t right = std::min(a.x + a.width, b.x + b.width);
    const int32_t bottom = std::min(a.y + a.height, b.y + b.height);
    // Spans 0 to 100 and 60 to 160 give left 60 and right 100, so a width of 40. On false out is
    // left as it was, and since the edges are computed first, out may also be a or b.
    if (left >= right || top >= bottom) return false;
    *out = {left, top, right - left, bottom - top};
    return true;
}

// The width changes by twice dx because both sides move. Negative amounts shrink: x 0 and width 10
// with dx -2 become x 2 and width 6.
void InflateRect(int32_t dx, TvnRect* r, int32_t dy) {
    r->x -= dx;
    r->width += 2 * dx;
    r->y -= dy;
    r->height += 2 * dy;
}

bool EqualRect(const TvnRect& a, const TvnRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool EqualSize(const TvnSize& a, const TvnSize& b) {
    return a.width == b.width && a.height == b.height;
}

void SetRect(TvnRect* r, int32_t x, int32_t y, int32_t width, int32_t height) {
    *r = {x, y, width, height};
}

void SetSize(TvnSize* s, uint32_t width, uint32_t height) {
    *s = {width, height};
}

void ZeroRect(TvnRect* r) {
    *r = {};
}

void CopyRect(TvnRect* dst, const TvnRect& src) {
    *dst = src;
}

bool IsEmptySize(const TvnSize& s) {
    return IsEmptySize(s.width, s.height);
}

bool IsEmptySize(uint32_t width, uint32_t height) {
    return width == 0 || height == 0;
}

bool IsRectSizeEmpty(const TvnRect& r) {
    return r.width == 0 || r.height == 0;
}

bool ClipRectPair(TvnRect* source, const TvnRect& clip, TvnRect* companion) {
    TvnRect inside;
    // Passing this test also means that the source has a positive width and height, so the
    // divisions below never divide by zero.
    if (!IntersectRect(&inside, *source, clip)) return false;
    // Copies, because the companion is overwritten field by field while its old values are still
    // needed.
    const TvnRect s = *source, d = *companion;
    const float sx = static_cast<float>(d.width) / static_cast<float>(s.width);
    const float sy = static_cast<float>(d.height) / static_cast<float>(s.height);
    // Source x 0 and width 200, clipped to x 50 and width 100, with a companion at x 10 and width
    // 400: sx is 2, so x becomes 50 * 2 + 10 = 110 and the width 200.
    companion->x = Truncate(static_cast<float>(inside.x - s.x) * sx + static_cast<float>(d.x));
    companion->y = Truncate(static_cast<float>(inside.y - s.y) * sy + static_cast<float>(d.y));
    companion->width = Truncate(static_cast<float>(inside.width) * sx);
    companion->height = Truncate(static_cast<float>(inside.height) * sy);
    *source = inside;
    return true;
}

void TransposeRect(TvnRect* r) {
    *r = {r->y, r->x, r->height, r->width};
}

void MapRect(const TvnRect& from, const TvnRect& to, const TvnRect& r, TvnRect* out) {
    // Both sides of `from` must be nonzero; unlike ScaleRect, there is no separate answer for an
    // empty reference.
    const float fx = static_cast<float>(to.width) / static_cast<float>(from.width);
    const float fy = static_cast<float>(to.height) / static_cast<float>(from.height);
    // For `from` x 100 and width 200, `to` x 0 and width 100, r with x 150 and width 60 has offset
    // 50, which halves to 25, and its width becomes 30.
    TvnPoint origin{r.x - from.x, r.y - from.y};
    TvnPoint size{r.width, r.height};
    ScalePoint(&origin, fx, fy);
    ScalePoint(&size, fx, fy);
    *out = {origin.x + to.x, origin.y + to.y, size.x, size.y};
}

void ScaleRect(const TvnSize& from, const TvnSize& to, const TvnRect& r, TvnRect* out) {
    if (from.width == 0 || from.height == 0) {
        *out = {};
        return;
    }
    *out = r;
    ScaleRectRounded(out, static_cast<float>(to.width) / static_cast<float>(from.width),
                     static_cast<float>(to.height) / static_cast<float>(from.height));
}

void ScaleRectBySizeRatio(const TvnSize& first, const TvnSize& second, const TvnRect& r, TvnRect* out) {
    // The arguments swap places because ScaleRect divides its second size by its first: first
    // 100x100 and second 50x50 double r.
    ScaleRect(second, first, r, out);
}

void ScalePoint(TvnPoint* pair, float fx, float fy) {
    pair->x = Round(static_cast<float>(pair->x) * fx);
    pair->y = Round(static_cast<float>(pair->y) * fy);
}

void ScaleRectRounded(TvnRect* r, float fx, float fy) {
    TvnPoint origin{r->x, r->y}, size{r->width, r->height};
    // Origin and size are rounded separately, so the far edge can differ from the scaled far edge:
    // x 1 and width 1 at factor 0.5 become 1 and 1, ending at 2 rather than 1. Neighbouring
    // rectangles may therefore overlap by a pixel after scaling.
    ScalePoint(&origin, fx, fy);
    ScalePoint(&size, fx, fy);
    *r = {origin.x, origin.y, size.x, size.y};
}

void RotateRect(int32_t degrees, uint32_t* frameWidth, uint32_t* frameHeight, TvnRect* r) {
    const auto w = static_cast<int32_t>(*frameWidth), h = static_cast<int32_t>(*frameHeight);
    const TvnRect old = *r;
    switch (degrees) {
        // In a 1920x1080 frame, {100, 200, 300, 400} becomes {480, 100, 400, 300}, as the old
        // distance to the bottom edge, 1080 - 200 - 400, becomes the new x. The frame size is then
        // swapped to 1080x1920.
        case 90:
            *r = {h - old.y - old.height, old.x, old.height, old.width};
            break;
        case 180:
            *r = {w - old.x - old.width, h - old.y - old.height, old.width, old.height};
            // A half turn keeps the frame's width and height, so it returns before the swap.
            return;
        case 270:
            *r = {old.y, w - old.x - old.width, old.height, old.width};
            break;
        default:
            return;
    }
    std::swap(*frameWidth, *frameHeight);
}

void AspectFitRect(const TvnSize& content, const TvnRect& box, TvnRect* out) {
    const auto w = static_cast<uint32_t>(box.width), h = static_cast<uint32_t>(box.height);
    const Aspects a{static_cast<float>(content.width) / static_cast<float>(content.height),
                    static_cast<float>(w) / static_cast<float>(h)};
    if (a.same()) {
        *out = box;
    } else if (a.content > a.box) {
        // Content wider than the box keeps the full width: 1600x800 in a 1000x1000 box has ratio
        // 2, so nh is 500 and the picture starts 250 below the top of the box.
        const auto nh = static_cast<uint32_t>(Round(static_cast<float>(w) / a.content));
        *out = {box.x, box.y + static_cast<int32_t>((h - nh) >> 1), box.width, static_cast<int32_t>(nh)};
    } else {
        const auto nw = static_cast<uint32_t>(Round(static_cast<float>(h) * a.content));
        *out = {box.x + static_cast<int32_t>((w - nw) >> 1), box.y, static_cast<int32_t>(nw), box.height};
    }
}

void AspectFitRectSigned(const TvnSignedSize& content, const TvnRect& box, TvnRect* out) {
    const Aspects a{static_cast<float>(content.width) / static_cast<float>(content.height),
                    static_cast<float>(box.width) / static_cast<float>(box.height)};
    *out = a.same() ? box : a.content > a.box ? KeepWidth(box, a.content) : KeepHeight(box, a.content);
}

void AspectFillRect(const TvnSignedSize& content, const TvnRect& box, TvnRect* out) {
    // The choice is the reverse of the fit: wider content keeps the box's height and overhangs
    // sideways. 1600x800 over a 1000x1000 box at x 0 gives width 2000 and x -500.
    const Aspects a{static_cast<float>(content.width) / static_cast<float>(content.height),
                    static_cast<float>(box.width) / static_cast<float>(box.height)};
    *out = a.same() ? box : a.content > a.box ? KeepHeight(box, a.content) : KeepWidth(box, a.content);
}

// ---- CAligned16Array -----------------------------------------------------------------------

CAligned16Array::~CAligned16Array() {
    ns_util::krv_aligned_free(data_);
}

bool CAligned16Array::Reserve(uint32_t n) {
    if (n < capacity_) return true;
    // Multiplied in 64 bits so that the limit check sees the true size: 268435455 elements still
    // fit, one more makes 4294967296 bytes and is refused.
    const uint64_t bytes = static_cast<uint64_t>(n) * kElementBytes;
    if (bytes > UINT32_MAX) return false;
    void* fresh = ns_util::krv_aligned_malloc(static_cast<size_t>(bytes), 0, 0);
    if (fresh == nullptr) return false;
    // The old storage is freed only once the new one exists, so a failed call leaves data_ and
    // capacity_ matching.
    ns_util::krv_aligned_free(data_);  // the contents are rewritten by the caller
    data_ = static_cast<uint8_t*>(fresh);
    capacity_ = n;
    return true;
}

TvnSize FitSizeEven(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight) {
    const float a = static_cast<float>(width) / static_cast<float>(height);
    const float b = static_cast<float>(maxWidth) / static_cast<float>(maxHeight);
    uint32_t w = maxWidth, h = maxHeight;
    // 1920x1080 into 1000x1000 keeps the width and gives a height of 562. Equal ratios take
    // neither branch and keep the whole maximum size.
    if (a > b) {
        h = static_cast<uint32_t>(static_cast<float>(maxWidth) / a);
    } else if (a < b) {
        w = static_cast<uint32_t>(static_cast<float>(maxHeight) * a);
    }
    // Clearing the lowest bit lowers an odd side by one, so 563 becomes 562 and a side of 1
    // becomes 0.
    return {w & ~1u, h & ~1u};
}

}  // namespace Corvane
