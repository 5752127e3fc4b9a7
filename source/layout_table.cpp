/*
 * Turns a few stream layouts into one table of encoder settings whose total bitrate climbs step by
 * step. ComputeLayout first expands the input, putting intermediate layouts before those whose top
 * stream differs enough from the previous one. It then builds a ladder per expanded layout: lower
 * streams keep a fixed bitrate while the top stream rises from a low bound through its base to a
 * high bound. The running total of the last setting written links each ladder to the next. The
 * bitrate model in CalcBitrateForQuality feeds all the bounds, and ComputeLayoutParams separately
 * fills a control configuration.
 */
#include "source/layout_table.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace Corvane {

namespace {

// Top-stream pixel counts between which one intermediate layout, and above which three,
// smooth the ladder from one layout to the next.
constexpr uint32_t kSmallPixels = 129600;
constexpr uint32_t kLargePixels = 518400;

// Rounds to the nearest multiple of 5000, halves upwards: 12499 gives 10000 and 12500 gives 15000.
uint32_t RoundTo5000(uint32_t value) {
    return (value + 2500) / 5000 * 5000;
}

uint8_t TemporalLayers(float frameRate) {
    return frameRate >= 18.0f ? 3 : 2;
}

struct ExpandedLayout {
    LayoutRecord layout;
    uint32_t origin;  // the input layout it came from
};

// Needs a stream count of at least 1, since 0 would wrap round; ComputeLayout rejects such layouts
// before it gets here.
uint32_t Top(const LayoutRecord& layout) {
    return (layout.count & 0xFF) - 1;
}

uint32_t Even(uint32_t value) {
    return value & ~1u;
}

// The layouts inserted before `cur` (input layout i > 0) whose top stream lies far from the
// previous layout's.
void InsertBetween(const LayoutRecord& prev, const LayoutRecord& cur, uint32_t origin, bool variant,
                   std::vector<ExpandedLayout>* out) {
    const uint32_t n = cur.count & 0xFF, top = n - 1, prevTop = Top(prev);
    const uint32_t w = cur.width[top], h = cur.height[top];
    const uint32_t w1 = prev.width[prevTop], h1 = prev.height[prevTop];
    const uint64_t p = uint64_t{w} * h;
    // Equal pixel counts mean there is no gap to bridge, even when the shapes differ.
    if (p == uint64_t{w1} * h1) return;
    // The midpoint starts from the larger of the previous top stream and this layout's second
    // stream, width and height taken apart. With a single stream there is no second one to read.
    const uint32_t w0 = n == 1 ? w1 : std::max(w1, cur.width[n - 2]);
    const uint32_t h0 = n == 1 ? h1 : std::max(h1, cur.height[n - 2]);
    const bool middle = (variant ? p >= kSmallPixels : p > kSmallPixels) && p <= kLargePixels;
    const bool bothLarge = p > kLargePixels && uint64_t{w0} * h0 > kLargePixels;
    // Copies the current layout and changes its top stream only, so the lower streams stay the
    // same. The frame rates are reduced but never fall below the lowest allowed: 30 with a lowest
    // of 15 becomes 20, and a highest of 30 becomes 24.
    const auto insert = [&](uint32_t width, uint32_t height, float highestFrom) {
        ExpandedLayout e{cur, origin};
        e.layout.width[top] = width;
        e.layout.height[top] = height;
        e.layout.frameRate[top] = std::max(cur.frameRate[top] * 2.0f / 3.0f, cur.lowestFrameRate[top]);
        e.layout.highestFrameRate[top] = std::max(cur.lowestFrameRate[top], highestFrom * 4.0f / 5.0f);
        out->push_back(e);
    };
    // One layout halfway is enough here: from 320 x 180 to a single 640 x 360 stream (230400
    // pixels) it is 480 x 270.
    if (middle || bothLarge) {
        insert(Even(static_cast<uint32_t>((uint64_t{w0} + w) / 2)), Even(static_cast<uint32_t>((uint64_t{h0} + h) / 2)),
               prev.highestFrameRate[prevTop]);
    } else if (p > kLargePixels) {
        // Three layouts at one, two and three quarters of the way: from 640 x 360 to 1280 x 720
        // they are 800 x 450, 960 x 540 and 1120 x 630.
        for (uint64_t k = 1; k <= 3; ++k)
            insert(Even(static_cast<uint32_t>((k * w + (4 - k) * w1) / 4)),
                   Even(static_cast<uint32_t>((k * h + (4 - k) * h1) / 4)), cur.highestFrameRate[top]);
    }
}

}  // namespace

uint32_t CalcBitrateForQuality(uint32_t width, uint32_t height, float frameRate, float quality) {
    // An empty picture needs nothing (its logarithm would make the power infinite).
    if (width == 0 || height == 0) return 0;
    const float base = static_cast<float>(uint64_t{width} * height) / 921600.0f;
    // The exponent gains 0.025 for each doubling of the pixel count. For 640 x 360, base is 0.25
    // and the exponent 0.75, so quality 1 at 30 frames a second needs about 636000.
    const float exponent = 0.8f + 0.025f * std::log2(base);
    // A negative frame rate makes the square root NaN, which fails the test for a positive bitrate
    // below and so gives 0.
    const float bitrate = std::sqrt(frameRate / 30.0f) * (quality * 1800000.0f) * std::pow(base, exponent);
    // A negative rate or quality gives nothing; what 32 bits cannot hold gives their maximum.
    if (!(bitrate > 0.0f)) return 0;
    // The limit is 2^32; converting a float that large to 32 bits would be undefined.
    if (bitrate >= 4294967296.0f) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(bitrate);
}

LayerBitrateRange CalcLayerBitrateRange(uint32_t width, uint32_t height, float frameRate, float quality,
                                        float lowFactor, float highFactor, float lowestFrameRate,
                                        float highestFrameRate, double l, double m, bool fixedStep) {
    LayerBitrateRange r;
    r.base = CalcBitrateForQuality(width, height, frameRate, quality);
    // Bitrate follows the square root of the frame rate, so a lowest rate of 7.5 against 30 halves
    // the base before lowFactor applies.
    r.low = static_cast<uint32_t>(std::sqrt(double{lowestFrameRate} / frameRate) * r.base * lowFactor);
    r.high = static_cast<uint32_t>(std::sqrt(double{highestFrameRate} / frameRate) * r.base * highFactor);
    // Small pictures of modest quality take the fine step whatever fixedStep says. The bound lies
    // just above 0.8 so that a target of 0.8 still qualifies.
    if (width <= 320 && height <= 240 && quality < 0.801f) {
        r.step = 5000;
        return r;
    }
    // Maps the scaled pixel count linearly so that l gives 20000 and m gives 40000. With
    // ComputeLayout's l and m, 160 x 90 gives 20000, and 640 x 360 gives about 26100, which rounds
    // to 25000.
    const uint32_t t =
        fixedStep ? 20000
                  : static_cast<uint32_t>((std::pow(double(width) * height / 14400.0, 0.8) - l) * (20000.0 / (m - l)) +
                                          20000.0);
    const uint32_t rounded = RoundTo5000(t);
    // The cap matters for large pictures: 1920 x 1080 rounds to 60000 and is cut to 40000.
    const uint32_t cap = width > 1920 || height > 1080 ? 60000 : 40000;
    r.step = rounded <= 20000 ? 20000 : std::min(rounded, cap);
    return r;
}

// Adds up bitrates, not counts. One row is enough because all three hold the same values, and the
// second bound keeps an oversized count inside the array.
uint32_t CLayoutTable::SumCounts(const EncodeLevelEntry& setting) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < (setting.count & 0xFF) && i < kMaxLayoutStreams; ++i) total += setting.bitrate[0][i];
    return total;
}

bool ComputeLayout(const LayoutRecord* layouts, uint32_t count, bool variant, uint32_t* indices,
                   EncodeLevelEntry* settings, uint32_t* settingCount, bool fixedStep) {
    if (layouts == nullptr || indices == nullptr || settings == nullptr || settingCount == nullptr) return false;
    // A stream count outside 1-5 would index past the layout's words.
    for (uint32_t i = 0; i < count; ++i)
        if ((layouts[i].count & 0xFF) == 0 || (layouts[i].count & 0xFF) > kMaxLayoutStreams) return false;

    // Phase 1: the layouts, with intermediate ones where two top streams lie far apart.
    std::vector<ExpandedLayout> expanded;
    for (uint32_t i = 0; i < count; ++i) {
        // Inserted layouts go in ahead of their input layout and share its index, so the input
        // layout itself is the last of its group.
        if (i > 0 && !fixedStep) InsertBetween(layouts[i - 1], layouts[i], i, variant, &expanded);
        expanded.push_back({layouts[i], i});
    }

    // Phase 2: a ladder of settings per expanded layout.
    const double l = std::pow(1.0, 0.8), m = std::pow(64.0, 0.8);
    uint32_t written = 0, total = 0;
    *settingCount = 0;
    for (size_t j = 0; j < expanded.size(); ++j) {
        const LayoutRecord& e = expanded[j].layout;
        const uint32_t origin = expanded[j].origin, n = e.count & 0xFF, top = n - 1;
        const LayoutRecord* next = j + 1 < expanded.size() ? &expanded[j + 1].layout : nullptr;
        const bool nextSameOrigin = next != nullptr && expanded[j + 1].origin == origin;
        LayerBitrateRange r =
            CalcLayerBitrateRange(e.width[top], e.height[top], e.frameRate[top], e.quality[top], e.lowFactor[top],
                                  e.highFactor[top], e.lowestFrameRate[top], e.highestFrameRate[top], l, m, fixedStep);
        bool dropFirst = false;
        if (n > 1) {
            // The lower streams are written once, into the first setting of this ladder; later
            // steps copy them from the setting before.
            EncodeLevelEntry& s = settings[written];
            int32_t lower = 0;
            for (uint32_t k = 0; k < top; ++k) {
                const uint32_t bitrate = RoundTo5000(CalcBitrateForQuality(e.width[k], e.height[k], e.frameRate[k],
                                                                           e.quality[k]));
                s.width[k] = e.width[k];
                s.height[k] = e.height[k];
                s.frameRate[k] = e.frameRate[k];
                for (auto& column : s.bitrate) column[k] = bitrate;
                s.temporalLayers[k] = TemporalLayers(e.frameRate[k]);
                lower += static_cast<int32_t>(bitrate);
            }
            if (nextSameOrigin) {
                const uint32_t nt = Top(*next);
                const uint32_t b = CalcBitrateForQuality(next->width[nt], next->height[nt], next->lowestFrameRate[nt],
                                                         next->quality[nt]);
                // Stops a quarter of the way from this base to the next layout's need at its
                // lowest frame rate: 600000 and 1000000 give 700000.
                r.high = static_cast<uint32_t>((uint64_t{b} + 3ull * r.base) / 4);
            }
            if (j > 0) {
                // What the previous ladder's last total leaves for the top stream after the lower
                // ones: 900000 less 300000 is 600000. It is signed because the lower streams may
                // need more than that total.
                const int32_t x = static_cast<int32_t>(total) - lower;
                r.low = expanded[j - 1].origin == origin ? static_cast<uint32_t>(x)
                                                          : static_cast<uint32_t>(std::max(static_cast<int32_t>(r.low), x));
            }
        } else {
            if (next != nullptr) {
                if ((next->count & 0xFF) == 1) {
                    const uint32_t b =
                        CalcBitrateForQuality(next->width[0], next->height[0], next->frameRate[0], next->quality[0]);
                    // Small pictures go a fifth of the way to the next base, others a quarter:
                    // 200000 towards 600000 gives 280000 or 300000.
                    r.high = e.width[0] < 640 && e.height[0] < 360
                                 ? static_cast<uint32_t>((uint64_t{b} + 4ull * r.base) / 5)
                                 : static_cast<uint32_t>((uint64_t{b} + 3ull * r.base) / 4);
                } else {
                    r.high = CalcBitrateForQuality(e.width[0], e.height[0], e.frameRate[0], e.highFactor[0]);
                }
            }
            if (j > 0) {
                r.low = total;
                const LayoutRecord& prev = expanded[j - 1].layout;
                const uint32_t pt = Top(prev);
                // With an unchanged size, the first step would only repeat the previous ladder's
                // last setting in size and total, so it is left out.
                dropFirst = prev.width[pt] == e.width[0] && prev.height[pt] == e.height[0];
            }
        }

        // The ladder's size, in the signed arithmetic the counts come from.
        const int32_t step = static_cast<int32_t>(r.step), half = step >> 1;
        // Steps between low and base, to the nearest: base 600000, low 500000 and step 20000 give
        // 5. A low bound above the base goes negative and is raised to one step below.
        const int32_t belowQ = (static_cast<int32_t>(r.base) + half - static_cast<int32_t>(r.low)) / step;
        const int32_t aboveQ = (static_cast<int32_t>(r.high) + half - static_cast<int32_t>(r.base)) / step;
        uint8_t below = belowQ <= 1 ? 1 : static_cast<uint8_t>(belowQ);
        const uint8_t above = aboveQ <= 1 ? 1 : static_cast<uint8_t>(aboveQ);
        uint32_t first = RoundTo5000(r.low);
        // The ladder's bitrate closest to the base, taken before dropFirst moves the start; the
        // shorter ladder still contains it.
        const uint32_t reference = first + below * r.step;
        if (dropFirst) {
            first += r.step;
            --below;
        }
        const uint8_t steps = static_cast<uint8_t>(below + above + 1);
        for (uint32_t k = 0; k < steps; ++k) {
            EncodeLevelEntry& s = settings[written];
            if (k > 0 && n > 1) s = settings[written - 1];
            const uint32_t bitrate = first + k * r.step;
            s.count = e.count;
            s.width[top] = e.width[top];
            s.height[top] = e.height[top];
            for (auto& column : s.bitrate) column[top] = bitrate;
            const float ratio = static_cast<float>(bitrate) / static_cast<float>(reference);
            // Inverts the model's square root: 500000 against a reference of 600000 turns 30
            // frames a second into about 20.8.
            float rate = ratio * ratio * e.frameRate[top];
            if (k > 0) {
                const EncodeLevelEntry& prev = settings[written - 1];
                if (prev.width[top] == e.width[top] && prev.height[top] == e.height[top])
                    rate = std::max(rate, prev.frameRate[top]);
            }
            rate = std::max(rate, e.lowestFrameRate[top]);
            // Applied last, so the highest rate wins if the two limits cross.
            if (rate >= e.highestFrameRate[top]) rate = e.highestFrameRate[top];
            s.frameRate[top] = rate;
            s.temporalLayers[top] = TemporalLayers(e.frameRate[top]);
            // Later steps overwrite the index. The last input layout and larger pictures therefore
            // end on the top step of their ladder, while smaller ones stay on the reference step.
            if (origin == count - 1 || e.width[top] >= 640 || e.height[top] >= 360 || bitrate == reference)
                indices[origin] = written;
            *settingCount = ++written;
            // A full table ends the work with success before anything is written past the caller's
            // room; input layouts not reached by then get no index.
            if (written == kMaxLayoutSettings) return true;
        }
        if (written > 0) total = CLayoutTable::SumCounts(settings[written - 1]);
    }
    return true;
}

bool ComputeLayoutParams(uint32_t mode, uint8_t modeFlag, uint8_t hdFlag, uint32_t layerOptions,
                         uint32_t extraOption, EncodeControlConfig* out) {
    if (mode > 4 || out == nullptr) return false;
    // Only the fields assigned here change; noHdCap, the expected sizes and the other reserved
    // words keep what the caller had in them.
    out->streamKind = mode;
    out->ltrMode = mode != 0 ? 1 : 0;
    out->reserved3 = 1;
    out->twoDirections = mode == 1 ? 1 : 0;
    for (int32_t& word : out->reserved5) word = -1;
    out->modeFlag = modeFlag;
    out->hdFlag = hdFlag;
    out->layerOptions = layerOptions;
    out->extraOption = extraOption;
    return true;
}

}  // namespace Corvane
