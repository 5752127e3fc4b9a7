/*
 * Measures colours in integer arithmetic and keeps the records of colour regions and of the groups
 * they are judged in. The channel order picks the sector of a hue; the hue then selects the gamut
 * row that tells the purity whether to judge a colour towards white or towards black. The gamut
 * table is built at compile time and only read afterwards, so the measures share no changing
 * state. The constructors set the records up through Reset, and a group takes regions through one
 * push helper that keeps its block sums in step with its vectors.
 */
#include "codec/vpp/krv_bg_region.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "codec/vpp/krv_bgx_scalar.h"

namespace ns_vpp {

// ---- colour measures

krv_bg_channels krv_bg_channel_order(int32_t r, int32_t g, int32_t b) {
    krv_bg_channels c;
    c.largest = g > r ? 1 : 0;
    if (b > std::max(r, g)) c.largest = 2;
    c.smallest = r >= g ? 1 : 0;
    if (b < std::min(r, g)) c.smallest = 2;
    c.middle = 3 - c.largest - c.smallest;  // the two rules never pick one channel twice
    return c;
}

int32_t krv_bg_hue(int32_t r, int32_t g, int32_t b) {
    const int32_t v[3] = {r, g, b};
    const krv_bg_channels c = krv_bg_channel_order(r, g, b);
    const int32_t hi = v[c.largest], lo = v[c.smallest];
    if (hi == lo) return 360;
    const int32_t d = hi - lo;
    int32_t t = v[c.middle] - lo;
    // Whether the middle channel turns the hue back or forward from the largest one's sector.
    const bool largest_r_or_b = c.largest != 1;
    const bool middle_first = c.middle < c.smallest;
    if (largest_r_or_b != middle_first) t = -t;
    // A turn never exceeds 60 degrees, so the result cannot go negative: (255, 0, 255) gives 60 +
    // (127 − 15300) / 255 = 1, the division truncating towards zero. Only the blue sector reaches
    // 360, as (254, 0, 255) does, and that wraps to 0.
    const int32_t hue = 120 * c.largest + 60 + (d / 2 + 60 * t) / d;
    return hue > 359 ? hue - 360 : hue;
}

int32_t krv_bg_chroma(const uint16_t* sqrt10, int32_t r, int32_t g, int32_t b) {
    const int32_t a = 2 * r - g - b, c = 2 * g - r - b, e = 2 * b - r - g;
    // The squares sum to at most 390150, at a fully saturated primary, so the table must reach
    // that index; the rounded root 625 gives 208.
    return (int32_t(sqrt10[a * a + c * c + e * e]) * 341 + 512) >> 10;
}

int32_t krv_bg_chroma_difference(int32_t dr, int32_t dg, int32_t db) {
    return bgx_scalar::ChromaEnergy(dr, dg, db);
}

namespace {

// An integer loop can run in a constant expression, which kGamut needs. For n = 7, r stops at 2,
// and 7 − 4 = 3 exceeds 2, so the result is 3.
constexpr int32_t RoundedRoot(int32_t n) {
    int32_t r = 0;
    while ((r + 1) * (r + 1) <= n)
        ++r;
    return n - r * r > r ? r + 1 : r;  // n never lies half-way between two squares
}

// The saturated colour of hue h has channels 255, 0 and m, m falling from 255 at the
// sector borders (h mod 120 = 0) to 0 at the primaries' centres (h mod 120 = 60).
constexpr std::array<krv_bg_gamut_row, 360> MakeGamut() {
    std::array<krv_bg_gamut_row, 360> rows{};
    for (int32_t h = 0; h < 360; ++h) {
        const int32_t off = h % 120 < 60 ? 60 - h % 120 : h % 120 - 60;
        const int32_t luma = (255 * (60 + off) + 179) / 180;  // ⌈(255 + 255·off / 60) / 3⌉
        const int32_t m = (255 * off + 30) / 60;
        // The squares are summed over all three channels, so it makes no difference which one
        // holds 255, 0 or m.
        const int32_t a = 510 - m, c = -255 - m, e = 2 * m - 255;
        const int32_t chroma = (std::min(RoundedRoot(a * a + c * c + e * e), 1023) * 341 + 512) >> 10;
        rows[size_t(h)] = {int16_t(luma), int16_t(chroma)};
    }
    return rows;
}

constexpr std::array<krv_bg_gamut_row, 360> kGamut = MakeGamut();

}  // namespace

const krv_bg_gamut_row* krv_bg_gamut_table() {
    return kGamut.data();
}

int32_t krv_colour_purity(int32_t r, int32_t g, int32_t b, int32_t hue) {
    if (hue < 0 || hue >= 360) return 0;
    const int32_t s = r + g + b;
    const int32_t mx = std::max({r, g, b}), mn = std::min({r, g, b});
    // At hue 60 the row's luma is 85. (200, 100, 100) sums to 400 and is judged towards white:
    // (200 · 1000 + 182) / 365 = 548. (100, 50, 50) sums to 200 and is judged towards black: (50 ·
    // 1000 + 100) / 200 = 250.
    if (s >= 3 * kGamut[size_t(hue)].luma) {
        const int32_t den = 765 - s;
        return den > 0 ? ((3 * mx - s) * 1000 + den / 2) / den : 0;
    }
    return s > 0 ? ((s - 3 * mn) * 1000 + s / 2) / s : 0;
}

int32_t krv_hue_distance(int32_t a, int32_t b, int32_t* side) {
    const int32_t d = a - b, m = std::abs(d);
    // For a = 10 and b = 350, d = −340 goes the long way round, so the sign is reversed: side 0 at
    // distance 20. Exactly opposite hues follow the sign of d, +180 giving 0 and −180 giving 1.
    if (side != nullptr) *side = (d >= 0) == (m <= 180) ? 0 : 1;
    return m > 180 ? 360 - m : m;
}

int32_t krv_hue_side_code(int32_t a, int32_t reference) {
    int32_t side = 0;
    const int32_t distance = krv_hue_distance(a, reference, &side);
    // The largest code, 16384 + 180, still fits the 16-bit sideCode of a region.
    return side * 16384 + distance;
}

// ---- records

krvBgRegion::krvBgRegion() {
    blockRuns.reserve(32);
    neighbours.reserve(4);
    Reset();
}

void krvBgRegion::Reset() {
    blockCount = 0;
    index = kBgNoRegion;
    blockRuns.clear();
    label = 0;
    sumR = sumG = sumB = 0;
    meanR = meanG = meanB = 0;
    minChannel = maxChannel = 0;
    seedR = seedG = seedB = 0;
    lumaVariation = chromaVariation = 0;
    neighbours.clear();
    estR = estG = estB = 0;
    mostlyBackdrop = 0;
    hue = chroma = luma = purity = 0;
    // Inverted extents, so that a minimum and maximum with the first block's position sets both
    // ends.
    firstColumn = firstRow = 16384;
    lastColumn = lastRow = -1;
    root = nullptr;
    hueTolerance = 0;
    lumaPrev = lumaNext = chromaPrev = chromaNext = huePrev = hueNext = nullptr;
    weightPrev = weightNext = distancePrev = distanceNext = nullptr;
    sideCode = 0;
    offR = offG = offB = 0;
    offSquared = 0;
    offLength = offHue = offTilt = 0;
    offWeight = 0;
    chromaClass = purityClass = 255;
    queued = neighbourKinds = thin = 0;
    grouped = counted = inBand = 0;
    lumaDiff = chromaDiff = 0;
    blendDistance = 0x7FFF;
    blendPosition = 0;
    shadow = 0;
    corrR = corrG = corrB = 0;
}

krvBgRegionGroup::krvBgRegionGroup() {
    bgNeighbours.reserve(8);
    fgNeighbours.reserve(8);
    members.reserve(8);
    Reset();
}

// Only the group's pointers are dropped; the chroma links inside its former members stay as they
// were.
void krvBgRegionGroup::Reset() {
    bgNeighbours.clear();
    fgNeighbours.clear();
    members.clear();
    memberFirst = memberLast = nullptr;
    bgNeighbourBlocks = fgNeighbourBlocks = memberBlocks = allBlocks = 0;
    blockTotal = 0;
    touchesOther = small = 0;
    neighbourKinds = 0;
    meanChroma = meanHue = meanLuma = meanChroma2 = 0;
    chromaHigh = chromaLow = 0;
    decision = -1;
    prev = next = nullptr;
}

namespace {

// The sums follow pushes, not distinct regions: a region pushed twice has its blocks counted
// twice.
void Push(krvBgRegionGroup* group, std::vector<krvBgRegion*>* to, uint32_t* sum, krvBgRegion* region) {
    to->push_back(region);
    *sum += region->blockCount;
    group->allBlocks += region->blockCount;
    group->blockTotal += region->blockCount;
}

}  // namespace

void krvBgRegionGroup::PushBgNeighbour(krvBgRegion* region) {
    Push(this, &bgNeighbours, &bgNeighbourBlocks, region);
}

void krvBgRegionGroup::PushFgNeighbour(krvBgRegion* region) {
    Push(this, &fgNeighbours, &fgNeighbourBlocks, region);
}

void krvBgRegionGroup::PushMember(krvBgRegion* region) {
    Push(this, &members, &memberBlocks, region);
}

}  // namespace ns_vpp
