// What the encode controller tests share: a scripted millisecond clock, level tables built
// from a few numbers, a controller placed at a cap with a capture and a bandwidth, and the
// status record read byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "source/encode_controller.h"

namespace encode_rig {

using namespace Corvane;

struct FakeClock {
    uint32_t base = 0;
    uint32_t offset = 0;
    uint32_t Now() const { return base + offset; }
};

// A controller of type T (the encode controller or one derived from it) on the fake clock.
template <typename T>
class OnClock : public T {
public:
    explicit OnClock(FakeClock* clock) : T([clock] { return clock->Now(); }) {}
};

struct Layer {
    uint32_t width, height;
    float fps;
    uint32_t bitrate;
};

inline EncodeLevelEntry Level(std::initializer_list<Layer> layers) {
    EncodeLevelEntry e;
    e.count = static_cast<uint32_t>(layers.size());
    int i = 0;
    for (const Layer& l : layers) {
        e.width[i] = l.width;
        e.height[i] = l.height;
        e.frameRate[i] = l.fps;
        for (auto& copy : e.bitrate)
            copy[i] = l.bitrate;
        ++i;
    }
    return e;
}

// n one-layer levels of (i + 1) x 100000 bit/s; level i's size from `sizeOf`.
template <typename SizeOf>
std::vector<EncodeLevelEntry> Table(int n, SizeOf sizeOf) {
    std::vector<EncodeLevelEntry> t;
    for (int i = 0; i < n; ++i) {
        const auto [w, h] = sizeOf(i);
        t.push_back(Level({{w, h, 30, static_cast<uint32_t>(i + 1) * 100000}}));
    }
    return t;
}
inline std::vector<EncodeLevelEntry> SameSizeTable(int n, uint32_t width = 640, uint32_t height = 360) {
    return Table(n, [&](int) { return std::pair<uint32_t, uint32_t>{width, height}; });
}
// Six levels each at 320x180, 640x360 and 1280x720.
inline std::vector<EncodeLevelEntry> SteppedTable() {
    return Table(18, [](int i) {
        static const std::pair<uint32_t, uint32_t> sizes[] = {{320, 180}, {640, 360}, {1280, 720}};
        return sizes[i / 6];
    });
}

// After the first cap the table's bitrates run at 60 %: level k totals (k + 1) x 60000. The
// bandwidth that gives level k room and level k + 1 none.
inline uint32_t BandwidthForLevel(int k) {
    return static_cast<uint32_t>((uint64_t(k + 1) * 60000 + 30000) * 100 / 95 + 1);
}

inline EncodeControlStatus StatusOf(const CEncodeController& c) {
    EncodeControlStatus s;
    c.GetStatus(&s);
    return s;
}
inline uint8_t ByteOf(uint32_t word, int b) {
    return static_cast<uint8_t>(word >> (8 * b));
}
inline uint32_t Word(const CEncodeController& c, int w) {
    return StatusOf(c).word[w];
}
inline uint32_t StatusBit(const CEncodeController& c, int bit) {
    return (Word(c, 1) >> bit) & 1;
}
inline int8_t Current(const CEncodeController& c) {
    return static_cast<int8_t>(StatusOf(c).word[3] >> 16);
}

// The record GetEncodeParams issues, or null.
inline krvEncodeParam* Issue(CEncodeController& c) {
    krvEncodeParam* out = nullptr;
    return c.GetEncodeParams(&out) ? out : nullptr;
}

// The clock bases every scenario runs at: an ordinary one, and some shortly before the wrap.
constexpr uint32_t kBases[] = {1000000u, 0u - 9999u, 0u - 1999u, 0u - 599u};

template <typename T = CEncodeController>
struct BasicRig {
    explicit BasicRig(uint32_t base, const std::vector<EncodeLevelEntry>& table,
                      const EncodeControlConfig& config = {}, uint32_t mode = 0)
        : ctl(&clock) {
        clock.base = base;
        EXPECT_TRUE(ctl.Init(mode));
        if (!table.empty()) {
            EXPECT_TRUE(ctl.SetLevelTable(table.data(), static_cast<uint32_t>(table.size()), &config));
        }
    }
    // A table with its cap, the capture and the bandwidth in place.
    void Place(int32_t cap, uint32_t width, uint32_t height, uint32_t bandwidth, float rate = 30) {
        ctl.OnBandwidth(bandwidth, 0, 1);
        EXPECT_TRUE(ctl.SetMaxLevel(cap));
        EXPECT_TRUE(ctl.SetCaptureSize(width, height, rate));
    }
    void At(uint32_t offset) { clock.offset = offset; }
    FakeClock clock;
    OnClock<T> ctl;
};
using Rig = BasicRig<>;

}  // namespace encode_rig
