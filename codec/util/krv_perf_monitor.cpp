/*
 * Sorts every accepted encode time into a speed class, closes a window on the first frame that
 * comes more than a second after its start, scores it, and lets the recent scores move the level
 * one step at a time. Update picks the monitor by frame type and holds that monitor's lock along
 * the whole path, CloseWindow included. The two monitors run the same code on separate state, so
 * updates of one don't wait for the other. Time advances only through Update: while no frames
 * arrive, no window closes.
 */
#include "codec/util/krv_perf_monitor.h"

#include <algorithm>

#include "codec/util/krv_cpu.h"

namespace ns_util {
namespace {

constexpr uint64_t kWindowUs = 1000000;
constexpr uint64_t kDownAfterUs = 15000000;
constexpr uint64_t kUpAfterUs = 25000000;

bool is_type_a(int32_t frame_type) {
    return frame_type == 4 || frame_type == 5;
}

// Windows among the `span` newest (empty ones skipped) whose score satisfies `pick`.
template <typename Pick>
int count_newest(const krv_perf_state& m, int span, Pick pick) {
    // history_index is the next slot to write, so k = 1 is the window closed last; adding 32 keeps
    // the remainder non-negative (index 0, k = 1 gives slot 31). A skipped entry still uses up one
    // of the span places.
    int count = 0;
    for (int k = 1; k <= span; ++k) {
        const krv_perf_window& w = m.history[(m.history_index - k + 32) % 32];
        if (w.frames != 0 && pick(w.flag)) ++count;
    }
    return count;
}

}  // namespace

krvCPerfMonitors::krvCPerfMonitors(uint64_t (*clock)()) : clock_(clock) {
    a_.level = 1;
    b_.level = 2;
}

void krvCPerfMonitors::Update(const krv_frame_size& size, int64_t time, int32_t frame_type) {
    const bool type_a = is_type_a(frame_type);
    std::lock_guard<std::mutex> hold(type_a ? a_lock_ : b_lock_);
    if (size.width <= 0 || size.height <= 0) return;
    krv_perf_state& m = type_a ? a_ : b_;
    if (type_a) {
        // Sorting the sides makes a turn from 1280 × 720 to 720 × 1280 the same size, which keeps
        // the level. The initial -1 sends the first frame through the reset.
        const int32_t longer = std::max(size.width, size.height), shorter = std::min(size.width, size.height);
        if (longer != m.longer || shorter != m.shorter) {
            m.longer = longer;
            m.shorter = shorter;
            m.level = 1;
            m.total = 0;
            m.frames = m.slow = m.fast = m.negative = 0;
            m.window_start = m.last_change = 0;
            m.history_index = 0;
        }
        if (time < 0) ++m.negative;
        else if (time > 200000) ++m.slow;
        else ++m.fast;
    } else {
        // Charged against 640 × 360: smaller pictures cost more per pixel, larger ones less.
        time += (230400 - int64_t{size.width} * size.height) / 40;
        // The size term can take a large picture's time below zero, hence the floor. At 1280 × 720
        // it is (230400 - 921600) / 40 = -17280, so 30000 µs is judged as 12720, which is medium.
        time = std::max<int64_t>(time, 1000);
        if (time > 50000) ++m.slow;
        else if (time >= 7000) ++m.medium;
        else ++m.fast;
    }
    m.total += time;
    m.frames += 1 + size.extra_frames;

    const uint64_t now = clock_();
    if (m.window_start == 0) m.window_start = now;
    // Starting the change timer at the first frame holds the starting level for at least 15 s.
    if (m.last_change == 0) m.last_change = now;
    if (now - m.window_start <= kWindowUs) return;

    // A window of no frames (extra counts can cancel the frame itself) scores as 0 %.
    const int32_t slow_pct = m.frames > 0 ? m.slow * 100 / m.frames : 0;
    const int32_t fast_pct = m.frames > 0 ? m.fast * 100 / m.frames : 0;
    int32_t flag;
    if (type_a) flag = slow_pct > 70 ? 0 : 1;
    else flag = slow_pct > 70 ? 1 : (fast_pct > 90 ? 3 : 2);
    CloseWindow(m, flag, now);
}

void krvCPerfMonitors::CloseWindow(krv_perf_state& m, int32_t flag, uint64_t now) {
    m.history[m.history_index] = {m.frames, flag};
    m.history_index = (m.history_index + 1) % 32;
    m.total = 0;
    m.frames = m.slow = m.medium = m.fast = m.negative = 0;
    m.window_start = now;
    if (now - m.last_change <= kDownAfterUs) return;
    const int32_t level = m.level;
    // The counts are whole, so 10 windows (1000) fail and 11 (1100) pass. No clamp is needed: A
    // scores 0 or 1 and B 1 to 3, so no score lies below the lowest level or above the highest.
    if (count_newest(m, 15, [level](int32_t f) { return f < level; }) * 100 > 1048) {
        --m.level;
        m.last_change = now;
        return;
    }
    if (now - m.last_change > kUpAfterUs &&
        count_newest(m, 25, [level](int32_t f) { return f > level; }) * 100 > 2248) {
        ++m.level;
        m.last_change = now;
    }
}

int32_t krvCPerfMonitors::Level(int32_t frame_type) const {
    return is_type_a(frame_type) ? a_.level : b_.level;
}

namespace {
krvCPerfMonitors& process_monitors() {
    static krvCPerfMonitors monitors(krv_get_time_us);
    return monitors;
}
// Built during static initialisation, like the feature word.
[[maybe_unused]] const bool g_monitors_built = (process_monitors(), true);
}  // namespace

void krv_perf_monitor_update(const krv_frame_size* size, int64_t time_us, int32_t frame_type) {
    if (size != nullptr) process_monitors().Update(*size, time_us, frame_type);
}

void krv_perf_monitor_get_level(int32_t* level, int32_t frame_type) {
    if (level != nullptr) *level = process_monitors().Level(frame_type);
}

}  // namespace ns_util
