// The encoder's performance monitor: per-frame encode times (µs) become a complexity level.
// Monitor A watches frame types 4 and 5 and moves between levels 0 and 1; monitor B watches
// every other type and moves between 1 and 3. Every second closes a window that is scored
// into a 32-entry history; a level falls when 11 of the 15 newest windows score below it
// (no sooner than 15 s after the last change) and rises when 23 of the 25 newest score
// above it (no sooner than 25 s after).
#pragma once

#include <cstdint>
#include <mutex>

namespace ns_util {

struct krv_frame_size {
    int32_t width;
    int32_t height;
    int32_t extra_frames;  // frames encoded together with this one
};

struct krv_perf_window {
    int32_t frames;
    int32_t flag;  // the window's score; entries with 0 frames are not counted
};

// One monitor's counters; the same record serves both, the class counts reading as
// A: slow (> 200000), fast (0 to 200000), negative (< 0) and B: slow (> 50000),
// medium (7000 to 50000), fast (< 7000).
struct krv_perf_state {
    int32_t longer = -1, shorter = -1;  // A only: the picture size seen last
    int64_t total = 0;
    int32_t frames = 0;
    int32_t slow = 0, medium = 0, fast = 0, negative = 0;
    uint64_t window_start = 0;  // 0: not started
    int32_t history_index = 0;
    int32_t level = 0;
    uint64_t last_change = 0;  // 0: not set
    krv_perf_window history[32] = {};
};

class krvCPerfMonitors {
public:
    // `clock` gives microseconds (krv_get_time_us unless a test injects its own).
    explicit krvCPerfMonitors(uint64_t (*clock)());

    void Update(const krv_frame_size& size, int64_t time_us, int32_t frame_type);
    int32_t Level(int32_t frame_type) const;  // read without the lock

    const krv_perf_state& A() const { return a_; }
    const krv_perf_state& B() const { return b_; }

private:
    void CloseWindow(krv_perf_state& m, int32_t flag, uint64_t now);

    uint64_t (*clock_)();
    std::mutex a_lock_, b_lock_;
    krv_perf_state a_, b_;
};

// The process-wide pair (built before main()).
void krv_perf_monitor_update(const krv_frame_size* size, int64_t time_us, int32_t frame_type);
void krv_perf_monitor_get_level(int32_t* level, int32_t frame_type);

}  // namespace ns_util
