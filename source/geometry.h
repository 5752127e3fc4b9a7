// Placing, clipping, scaling, turning and fitting rectangles: letterboxing a picture into a
// window, mapping a source rectangle onto a destination one, keeping a magnified viewport
// on the cursor, turning a rectangle with its picture. Pure functions on plain values.
//
// A rectangle is x, y, width, height (right edge x + width, bottom edge y + height). Where a
// value is rounded it is computed in single precision, 0.5 is added and the result is
// truncated toward zero; "truncated" drops the fraction alone; halving a difference divides
// by 2 in signed arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "source/frame_attributes.h"

namespace Corvane {

// Truncation toward zero as the processor's conversion does it, with the values it cannot
// represent (infinities, NaN, out of range: a zero reference size) answered as it answers
// them, the lowest 32-bit integer.
int32_t TruncateFloat(float v);

// out = r moved so that p lies within it (a point on the right or bottom edge needs no move).
void PanRectToPoint(const TvnRect& r, const TvnPoint& p, TvnRect* out);
// out = p clamped into r, edges included.
void ClampPointIntoRect(const TvnRect& r, const TvnPoint& p, TvnPoint* out);
// out = the viewport moved to show the target: a smaller target is brought inside, a larger
// one is centred on.
void PanRectToRect(const TvnRect& viewport, const TvnRect& target, TvnRect* out);
// out = r brought inside the container when smaller, else centred over it.
void FitRectInto(const TvnRect& container, const TvnRect& r, TvnRect* out);
// True only strictly inside: every edge is outside.
bool PointInRect(const TvnRect& r, const TvnPoint& p);
void OffsetPoint(int32_t dx, TvnPoint* p, int32_t dy);
// True and out written when a and b overlap with some area; rectangles that only touch do not.
bool IntersectRect(TvnRect* out, const TvnRect& a, const TvnRect& b);
// Grows by dx on the left and the right, by dy at the top and the bottom.
void InflateRect(int32_t dx, TvnRect* r, int32_t dy);
bool EqualRect(const TvnRect& a, const TvnRect& b);
bool EqualSize(const TvnSize& a, const TvnSize& b);
void SetRect(TvnRect* r, int32_t x, int32_t y, int32_t width, int32_t height);
void SetSize(TvnSize* s, uint32_t width, uint32_t height);
void ZeroRect(TvnRect* r);
void CopyRect(TvnRect* dst, const TvnRect& src);
// True when the width or the height is 0.
bool IsEmptySize(const TvnSize& s);
bool IsEmptySize(uint32_t width, uint32_t height);
bool IsRectSizeEmpty(const TvnRect& r);

// Crops `source` to its part inside `clip` and shrinks `companion` (where the source is
// drawn) in the same proportion, truncated. False when nothing is left; then neither changes.
bool ClipRectPair(TvnRect* source, const TvnRect& clip, TvnRect* companion);
// Swaps x with y and width with height.
void TransposeRect(TvnRect* r);
// out = r taken relative to `from`, scaled by to's size over from's (rounded) and placed at
// to's origin.
void MapRect(const TvnRect& from, const TvnRect& to, const TvnRect& r, TvnRect* out);
// out = r with origin and size scaled by to / from (rounded); an empty rect at the origin
// when `from` has a zero side (a sender's size: there is no scale to map by).
void ScaleRect(const TvnSize& from, const TvnSize& to, const TvnRect& r, TvnRect* out);
// out = r scaled by first / second (rounded).
void ScaleRectBySizeRatio(const TvnSize& first, const TvnSize& second, const TvnRect& r, TvnRect* out);
// Each value times its factor, rounded.
void ScalePoint(TvnPoint* pair, float fx, float fy);
void ScaleRectRounded(TvnRect* r, float fx, float fy);
// Turns the frame clockwise by 90, 180 or 270 degrees: the frame size (before turning) and r
// are updated so that r covers the same content. Any other angle changes nothing.
void RotateRect(int32_t degrees, uint32_t* frameWidth, uint32_t* frameHeight, TvnRect* r);

// The content letterboxed into the box: the largest rectangle of the content's aspect,
// centred; the box itself when the aspects differ by less than 0.01. The unsigned form reads
// the sizes as unsigned numbers, the signed form as signed ones.
void AspectFitRect(const TvnSize& content, const TvnRect& box, TvnRect* out);
void AspectFitRectSigned(const TvnSignedSize& content, const TvnRect& box, TvnRect* out);
// The content cropped to the box: the smallest rectangle of the content's aspect that covers
// the box, centred on it (negative offsets where it overhangs).
void AspectFillRect(const TvnSignedSize& content, const TvnRect& box, TvnRect* out);
// The largest size inside maxWidth x maxHeight with the aspect of width x height, each side
// lowered to even: the aspect and the side it gives are single-precision quotients and
// products, truncated.
TvnSize FitSizeEven(uint32_t width, uint32_t height, uint32_t maxWidth, uint32_t maxHeight);

// A growable array of 16-byte elements (dirty-rectangle lists) in aligned storage. Growing
// does not keep the contents: callers rewrite them after every Reserve.
class CAligned16Array {
public:
    static constexpr size_t kElementBytes = 16;

    CAligned16Array() = default;
    ~CAligned16Array();
    CAligned16Array(const CAligned16Array&) = delete;
    CAligned16Array& operator=(const CAligned16Array&) = delete;

    // Below the capacity nothing happens; otherwise (the capacity itself included) the
    // storage is replaced by n elements. False when the bytes do not fit in 32 bits or memory
    // runs out; the old storage then stays.
    bool Reserve(uint32_t n);
    uint8_t* Data() const { return data_; }
    uint32_t Capacity() const { return capacity_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t capacity_ = 0;
};

}  // namespace Corvane
