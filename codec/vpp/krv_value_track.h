// Small statistics that the background extraction keeps from frame to frame, on its calling
// thread: a bounded histogram that halves itself before its sums can overflow, a tracker of
// one integer quantity over its last 128 values (the backdrop's colour, hue and chroma), and
// a vote over the last 32 frames.
#pragma once

#include <cstdint>

#include "codec/util/krv_result.h"

namespace ns_vpp {

using ns_util::krv_result;

// Bins 0..top of int32 values: a negative value counts in bin 0, one above top in bin top;
// count, weightedSum and maxValue follow the values themselves.
class krvValueHistogram {
public:
    static constexpr krv_result kNoBins = 0xfffffff0;
    static constexpr int32_t kRescaleAbove = 0x3F000000;

    krvValueHistogram() = default;
    ~krvValueHistogram();
    krvValueHistogram(const krvValueHistogram&) = delete;
    krvValueHistogram& operator=(const krvValueHistogram&) = delete;

    // Empties the histogram for bins 0..top, keeping bins that are large enough: 0, or
    // kNoBins (no bins) when they cannot be allocated.
    krv_result Init(int32_t top);
    void Add(int32_t v);
    // Past kRescaleAbove in weightedSum, halves every bin (rounding up, so a bin of 1 stays
    // 1) and takes count and weightedSum from the halved bins.
    void Rescale();

    const uint32_t* bins() const { return bins_; }
    int32_t capacity() const { return capacity_; }
    int32_t top() const { return top_; }
    int32_t count() const { return count_; }
    int32_t weightedSum() const { return weightedSum_; }
    int32_t maxValue() const { return maxValue_; }

private:
    uint32_t* bins_ = nullptr;
    int32_t capacity_ = 0;
    int32_t top_ = -1;
    int32_t count_ = 0;
    int32_t weightedSum_ = 0;
    int32_t maxValue_ = 0;
};

// One quantity over its last 128 pushes: their rounded mean, the latest change, a run
// counter of the value against a reference, and histograms of the values and of the
// absolute changes. Readers take the fields directly.
class krvValueTrack {
public:
    static constexpr int32_t kRing = 128;

    struct node {
        int32_t value;
        int32_t reference;
        node* prev;
        node* next;
    };

    krvValueTrack();  // an empty ring; the histograms have no bins until Init
    krvValueTrack(const krvValueTrack&) = delete;
    krvValueTrack& operator=(const krvValueTrack&) = delete;

    // Histograms for values 0..top, counters cleared: 0 or the histograms' failure, after
    // which the tracker is unusable until an Init succeeds.
    krv_result Init(int32_t top);
    void Push(int32_t value, int32_t reference);

    // The mean absolute change, (deltas.weightedSum + deltas.count / 2) / deltas.count, as
    // callers compute it; needs at least one push.
    int32_t MeanChange() const;

    node ring[kRing];
    node* cursor;    // the latest push
    int32_t pushes;  // up to 128
    int32_t mean;
    int32_t sum;
    int32_t lastDelta;
    int32_t trend;  // > 0: value above reference that many pushes running; < 0: below
    krvValueHistogram values;
    krvValueHistogram deltas;
};

// The last 32 inputs (0 or 1), newest in bit 0 of bits.
struct krvVote32 {
    int32_t count = 0;
    int32_t ones = 0;
    uint32_t bits = 0;
    int32_t threshold = 20;

    void Reset();
    void Add(int32_t b);
    // The latest input while at most 32 have come; then whether more than threshold of the
    // last 32 were 1, or force.
    int32_t Decide(int32_t force) const;
};

struct krvBgRect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
};

// Non-zero when the two rectangles differ in any field.
int32_t krv_rect_differs(const krvBgRect& a, const krvBgRect& b);

}  // namespace ns_vpp
