// The encode controllers' level table: a short list of stream layouts (one to five
// simulcast streams with their sizes, frame rates and quality targets) turned into a table
// of encoder settings in ascending order of total bitrate, with intermediate layouts
// inserted where two layouts' top streams lie far apart; and the control configuration a
// recording mode starts from. Pure computations.
#pragma once

#include <cstdint>

namespace Corvane {

inline constexpr int kMaxLayoutStreams = 5;
// The controllers hand in room for this many settings.
inline constexpr uint32_t kMaxLayoutSettings = 200;

// One input layout (41 words); the top stream is stream count - 1.
struct LayoutRecord {
    uint32_t count = 0;  // streams, 1-5 (low byte)
    uint32_t width[kMaxLayoutStreams] = {};
    uint32_t height[kMaxLayoutStreams] = {};
    float frameRate[kMaxLayoutStreams] = {};
    float quality[kMaxLayoutStreams] = {};
    float lowFactor[kMaxLayoutStreams] = {};
    float highFactor[kMaxLayoutStreams] = {};
    float lowestFrameRate[kMaxLayoutStreams] = {};
    float highestFrameRate[kMaxLayoutStreams] = {};
};
static_assert(sizeof(LayoutRecord) == 41 * 4);

// One encoder setting (33 words).
struct EncodeLevelEntry {
    uint32_t count = 0;
    uint32_t width[kMaxLayoutStreams] = {};
    uint32_t height[kMaxLayoutStreams] = {};
    float frameRate[kMaxLayoutStreams] = {};
    uint32_t bitrate[3][kMaxLayoutStreams] = {};  // the same value three times
    uint8_t temporalLayers[kMaxLayoutStreams] = {};  // 2 below 18 frames a second, else 3
};
static_assert(sizeof(EncodeLevelEntry) == 33 * 4);

// The control configuration of an encode controller (14 words).
struct EncodeControlConfig {
    uint32_t streamKind = 0;
    uint32_t noHdCap = 0;
    uint32_t ltrMode = 0;
    uint32_t reserved3 = 0;
    uint32_t twoDirections = 0;
    int32_t reserved5[3] = {};
    uint32_t expectedWidth = 0;
    uint32_t expectedHeight = 0;
    uint8_t modeFlag = 0;
    uint8_t hdFlag = 0;
    uint8_t reserved42[2] = {};
    uint32_t reserved11 = 0;
    uint32_t layerOptions = 0;
    uint32_t extraOption = 0;
};
static_assert(sizeof(EncodeControlConfig) == 14 * 4);

// The bitrate a picture of w x h at `frameRate` needs for `quality` (1280 x 720 at 30 frames
// a second needs quality x 1800000), in single precision. 0 for an empty picture, a frame
// rate of 0 or a negative value; 0xFFFFFFFF beyond 32 bits.
uint32_t CalcBitrateForQuality(uint32_t width, uint32_t height, float frameRate, float quality);

// The top stream's bitrate base, the bounds of its ladder and the ladder's step.
struct LayerBitrateRange {
    uint32_t base = 0;
    uint32_t low = 0;
    uint32_t high = 0;
    uint32_t step = 0;
};
LayerBitrateRange CalcLayerBitrateRange(uint32_t width, uint32_t height, float frameRate, float quality,
                                        float lowFactor, float highFactor, float lowestFrameRate,
                                        float highestFrameRate, double l, double m, bool fixedStep);

class CLayoutTable {
public:
    // The setting's total bitrate, over its streams.
    static uint32_t SumCounts(const EncodeLevelEntry& setting);
};

// Fills `settings` (room for kMaxLayoutSettings) in ascending total bitrate and their number;
// `indices` gets one setting index per input layout. False for missing arguments or a layout
// whose stream count is 0 or above 5. `variant` counts a top stream of exactly 129600
// pixels as far from the one below it; `fixedStep` keeps every step at 20000 and inserts
// nothing.
bool ComputeLayout(const LayoutRecord* layouts, uint32_t count, bool variant, uint32_t* indices,
                   EncodeLevelEntry* settings, uint32_t* settingCount, bool fixedStep);

// The configuration of recording mode 0-4 with the caller's flags and values; false for
// another mode, which leaves the record as it is.
bool ComputeLayoutParams(uint32_t mode, uint8_t modeFlag, uint8_t hdFlag, uint32_t layerOptions,
                         uint32_t extraOption, EncodeControlConfig* out);

}  // namespace Corvane
