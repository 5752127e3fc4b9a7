/*
 * Keeps running statistics of one integer per call: a histogram, a 128-entry ring with its mean
 * and trend, and a 32-bit vote. A push to the tracker updates the ring and its sum first, then
 * feeds the value and the size of its change into two histograms and rescales both. The tracker
 * needs a successful Init before the first Push, since Add writes into the bins without checking
 * for them. Unlike the ring, the histograms do not drop old values; halving only fades them.
 */
#include "codec/vpp/krv_value_track.h"

#include <algorithm>
#include <cstdlib>

#include "codec/util/krv_memory.h"

namespace ns_vpp {

// ---- histogram

krvValueHistogram::~krvValueHistogram() {
    ns_util::krv_aligned_free(bins_);
    bins_ = nullptr;
}

krv_result krvValueHistogram::Init(int32_t top) {
    count_ = weightedSum_ = maxValue_ = 0;
    top_ = top;
    const int32_t needed = std::max(top, 0) + 1;
    if (bins_ != nullptr && capacity_ >= needed) {
        std::fill(bins_, bins_ + capacity_, 0u);
        return 0;
    }
    ns_util::krv_aligned_free(bins_);
    bins_ = static_cast<uint32_t*>(ns_util::krv_aligned_calloc(size_t(needed) * sizeof(uint32_t), 0, 0));
    if (bins_ == nullptr) {
        capacity_ = 0;
        return kNoBins;
    }
    capacity_ = needed;
    return 0;
}

void krvValueHistogram::Add(int32_t v) {
    maxValue_ = std::max(maxValue_, v);
    weightedSum_ += v;
    ++count_;
    // With top 255, a value of 300 lands in bin 255 while weightedSum gains the full 300; the
    // excess is lost once Rescale rebuilds the sum from the bins.
    ++bins_[v < 0 ? 0 : std::min(v, top_)];
}

void krvValueHistogram::Rescale() {
    if (weightedSum_ <= kRescaleAbove) return;
    int64_t count = 0, weighted = 0;
    for (int32_t i = 0; i <= top_; ++i) {
        // Rounding up turns 3 into 2, so the new count can exceed half the old one and both totals
        // have to be summed again.
        bins_[i] = (bins_[i] + 1) >> 1;
        count += bins_[i];
        weighted += int64_t(i) * bins_[i];
    }
    count_ = int32_t(count);
    weightedSum_ = int32_t(weighted);
}

// ---- tracker

krvValueTrack::krvValueTrack() {
    for (int32_t i = 0; i < kRing; ++i) {
        ring[i].value = ring[i].reference = 0;
        ring[i].prev = &ring[(i + kRing - 1) % kRing];
        ring[i].next = &ring[(i + 1) % kRing];
    }
    cursor = &ring[0];
    pushes = mean = sum = lastDelta = trend = 0;
}

krv_result krvValueTrack::Init(int32_t top) {
    krv_result rc = values.Init(top);
    if (!ns_util::krv_failed(rc)) rc = deltas.Init(top);
    if (ns_util::krv_failed(rc)) return rc;
    pushes = mean = sum = lastDelta = trend = 0;
    cursor->value = cursor->reference = 0;
    return 0;
}

void krvValueTrack::Push(int32_t value, int32_t reference) {
    const int32_t delta = pushes == 0 ? 0 : value - cursor->value;
    if (pushes < kRing) {
        sum += value;
        ++pushes;
        mean = (pushes / 2 + sum) / pushes;
    } else {
        // In a full ring the slot after the cursor is about to be overwritten, so its value must
        // be read before the cursor moves.
        sum += value - cursor->next->value;  // the oldest leaves
        mean = (sum + 64) >> 7;
    }
    cursor = cursor->next;
    cursor->value = value;
    cursor->reference = reference;
    values.Add(value);
    deltas.Add(std::abs(delta));
    values.Rescale();
    deltas.Rescale();
    lastDelta = delta;
    if (reference == value)
        trend = 0;
    else if (reference < value)
        trend = trend < 0 ? 1 : trend + 1;
    else
        trend = trend > 0 ? -1 : trend - 1;
}

int32_t krvValueTrack::MeanChange() const {
    return (deltas.weightedSum() + deltas.count() / 2) / std::max(deltas.count(), 1);
}

// ---- vote

void krvVote32::Reset() {
    count = ones = 0;
    bits = 0;
    threshold = 20;
}

void krvVote32::Add(int32_t b) {
    ++count;
    ones += b;
    // Bit 31 is the input from 32 calls ago; it must leave ones before the shift discards it.
    if (count > 32) ones -= int32_t(bits >> 31);
    bits = (bits << 1) | uint32_t(b);
}

int32_t krvVote32::Decide(int32_t force) const {
    if (count <= 32) return int32_t(bits & 1);
    return ones > threshold || force != 0 ? 1 : 0;
}

int32_t krv_rect_differs(const krvBgRect& a, const krvBgRect& b) {
    return a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height ? 1 : 0;
}

}  // namespace ns_vpp
