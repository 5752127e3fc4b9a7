/*
 * Stateless lookups turn a loss rate into a level and a level into repair packets, while a leaky
 * bucket measures how far sending runs ahead of a bit rate. The meter's setters rebuild its
 * budgets through CBitrateLadder, and Update compares the drained bucket with the first of them.
 */
#include "source/rate_meter.h"

#include <cstddef>

namespace Corvane {

namespace {

constexpr uint8_t kLossPercents[kLossLevels] = {8, 15, 25, 30, 40, 50, 55, 65, 70, 75};
// A bucket not updated for longer than this starts again from empty.
constexpr uint32_t kMaxUpdateGapMs = 1500;
constexpr uint32_t kMaxRepairCount = 128;

// Columns count from 1, so column 0 must not be asked for. Plane 1, level 2, column 3 is cell 640
// + 128 + 2 = 770.
uint8_t LevelTableCell(const uint8_t* table, uint8_t plane, uint32_t level, uint32_t column) {
    return table[size_t{plane} * kLevelTablePlane + level * kLevelTableColumns + column - 1];
}

}  // namespace

uint8_t FindLossLevel(uint16_t lossRate) {
    // The thresholds ascend, so the first match is the lowest level: a rate of 100 passes 20, 40
    // and 80 and stops at 120, level 3.
    for (uint8_t level = 0; level < kLossLevels; ++level)
        if (kLossLevelThresholds[level] >= lossRate) return level;
    return kLossLevels - 1;
}

uint8_t GetLossLevelPercent(uint8_t level) {
    return kLossPercents[level < kLossLevels ? level : kLossLevels - 1];
}

void ExpandLevelTableColumn(const uint8_t* table, uint8_t plane, uint8_t highestLevel, uint8_t column, uint8_t* count,
                            uint8_t* list) {
    uint32_t total = 0;
    for (uint32_t level = 0; level <= highestLevel; ++level) {
        const uint8_t n = LevelTableCell(table, plane, level, column);
        for (uint8_t i = 0; i < n; ++i) list[total++] = static_cast<uint8_t>(level);
    }
    *count = static_cast<uint8_t>(total > kMaxRepairCount ? kMaxRepairCount : total);
}

uint32_t SumLevelTableColumn(const uint8_t* table, uint8_t plane, uint8_t highestLevel, uint32_t sourcePackets) {
    if (sourcePackets == 0) return 0;
    const uint32_t column = sourcePackets > kLevelTableColumns ? kLevelTableColumns : sourcePackets;
    const uint32_t top = highestLevel < kLossLevels ? highestLevel : kLossLevels - 1;
    uint32_t total = 0;
    for (uint32_t level = 0; level <= top; ++level) total += LevelTableCell(table, plane, level, column);
    return total > kMaxRepairCount ? kMaxRepairCount : total;
}

bool CRateMeter::Reset() {
    // The byte count in level stays, but lastUpdate 0 makes the next Update ignore it.
    lastUpdate = 0;
    rate = 512000;
    window = 1;
    return true;
}

void CRateMeter::SetBitrate(uint32_t bitsPerSecond) {
    rate = bitsPerSecond;
    CBitrateLadder::Build(this);
}

void CRateMeter::SetWindow(uint32_t seconds) {
    window = seconds;
    CBitrateLadder::Build(this);
}

bool CRateMeter::Update(uint32_t now, uint32_t bytes) {
    uint32_t drained = 0;
    if (lastUpdate != 0 && now - lastUpdate <= kMaxUpdateGapMs) {
        // Bits per second times milliseconds over 8000 gives bytes: 512000 bit/s for 100 ms drains
        // 6400, so a level of 10000 falls to 3600.
        const uint64_t out = uint64_t{rate} * (now - lastUpdate) / 8000;
        drained = out >= level ? 0 : level - static_cast<uint32_t>(out);
    }
    lastUpdate = now;
    level = drained + bytes;
    return drained > steps[0];
}

void CBitrateLadder::Build(CRateMeter* meter) {
    // 512000 bit/s over 1 s gives 64000 bytes; step 1 is then 16000 + 29714 = 45714 and step 14 is
    // 16000.
    const uint32_t budget = meter->rate / 8 * meter->window;
    meter->steps[0] = budget;
    // The graded budgets in 64 bits: (14 - i) x B overflows 32 bits for rates of a few
    // hundred megabits, where it would wrap to budgets below the floor of B / 4.
    for (uint32_t i = 1; i < CRateMeter::kSteps; ++i)
        meter->steps[i] = budget / 4 + static_cast<uint32_t>((uint64_t{14 - i} * budget / 2) / 14);
}

}  // namespace Corvane
