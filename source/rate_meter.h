// What the encode controller keeps to protect its stream and pace its sending: a ten-level
// scale of packet-loss rates with a protection percentage per level, the expansion of one
// column of a repair-count table into one entry per repair packet, and the send-rate meter,
// a leaky bucket with a budget and fourteen graded budgets below it.
#pragma once

#include <cstdint>

namespace Corvane {

inline constexpr int kLossLevels = 10;
// The loss rate (per mille) that each level stands for, and the highest rate it takes in.
inline constexpr uint16_t kLossLevelThresholds[kLossLevels] = {20, 40, 80, 120, 150, 250, 350, 450, 550, 650};
// Repair-count tables: planes of ten levels of 64 columns (column c is c source packets).
inline constexpr int kLevelTableColumns = 64;
inline constexpr int kLevelTablePlane = kLossLevels * kLevelTableColumns;

// The first level whose threshold (per mille) is at least `lossRate`; 9 above 650.
uint8_t FindLossLevel(uint16_t lossRate);
// The protection percentage of a level; a level above 9 reads as 9.
uint8_t GetLossLevelPercent(uint8_t level);
// Writes, level by level from 0 to `highestLevel`, as many entries of the level's number as
// the level adds repair packets for `column` source packets; *count is their number capped
// at 128 (every entry is still written). The list has room for 255 entries.
void ExpandLevelTableColumn(const uint8_t* table, uint8_t plane, uint8_t highestLevel, uint8_t column, uint8_t* count,
                            uint8_t* list);
// The repair packets that levels 0 to `highestLevel` add together for `sourcePackets`, capped
// at 128: the count of the expanded column. A frame of more than 64 packets reads column 64,
// a frame of none needs none.
uint32_t SumLevelTableColumn(const uint8_t* table, uint8_t plane, uint8_t highestLevel, uint32_t sourcePackets);

class CRateMeter {
public:
    static constexpr int kSteps = 15;

    // Empty history (the next update starts from an empty bucket), 512000 bit/s, a window
    // of 1 s; the budget steps keep their values until a setter rebuilds them. True.
    bool Reset();
    // Store the value, then rebuild the budget steps.
    void SetBitrate(uint32_t rate);
    void SetWindow(uint32_t seconds);
    // Counts `bytes` sent at `now` (ms): the bucket first drains at the rate for the time
    // since the last update, or restarts empty after a reset or a gap above 1500 ms. True when
    // the drained level was above the budget.
    bool Update(uint32_t now, uint32_t bytes);

    uint32_t level = 0;              // bytes in the bucket
    uint32_t rate = 0;               // bit/s
    uint32_t steps[kSteps] = {};     // step 0 the budget in bytes, then graded budgets below it
    uint32_t lastUpdate = 0;         // ms; 0 after a reset
    uint32_t window = 0;             // s
};

class CBitrateLadder {
public:
    // The meter's budget steps from its rate and window: B = rate / 8 * window bytes as
    // step 0, then B / 4 + ((14 - i) * B / 2) / 14 for steps i = 1..14.
    static void Build(CRateMeter* meter);
};

}  // namespace Corvane
