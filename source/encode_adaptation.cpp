// The encode controller's other feedback paths: processor load (the size ladder), encode
// time (complexity, threads, tools), frame quantisers (per-layer bitrate reductions) and an
// outside bandwidth estimate held against the bytes sent; the status and applied records.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "source/encode_controller.h"

namespace Corvane {

namespace {

// 57,600 pixels. RebuildLadder takes the first size of at least this area as the lowest position
// the ladder moves to, and MaxLadderPosition never lets a remembered size count as less.
constexpr uint64_t kSmallArea = 320 * 180;
constexpr uint64_t kQosArea = 129600;  // 480 x 270
constexpr uint32_t kRememberMs = 30000;
constexpr uint32_t kMonitorAgeMs = 48000;
constexpr uint32_t kMonitorAveraged = 12;

// Encode-time windows.
constexpr uint32_t kWindowMs = 1000;
constexpr uint32_t kSlowFrameMs = 33;
constexpr uint32_t kFastFrameMs = 18;
constexpr uint32_t kComplexityHoldMs = 5000;
constexpr uint32_t kOverloadedRuns = 6;
constexpr uint32_t kUnderloadedRuns = 10;

// Quantisers.
constexpr uint32_t kQuantiserWindowMs = 1000;
constexpr uint8_t kMaxQuantiser = 51;
constexpr int32_t kMaxReduction = 7;
// Quantiser thresholds (low, high) by resolution class, with and without long-term references.
constexpr int32_t kQuantiserLimits[3][2][2] = {
    {{19, 27}, {19, 27}}, {{20, 28}, {20, 27}}, {{26, 32}, {29, 34}}};

// Estimate mode.
constexpr uint32_t kEstimateWindowMs = 3000;
constexpr uint32_t kEstimateSecondMs = 1000;

// Rounds up, so a small nonzero rate does not show as 0: 65,000 gives (65 + 63) / 64 = 2. Results
// above 255 saturate to fit the status byte.
uint8_t In64kUnits(uint64_t bitrate) {
    return static_cast<uint8_t>(std::min<uint64_t>((bitrate / 1000 + 63) / 64, 255));
}

// Keeps the low eight bits, so an index of -1, meaning no level, appears as 255 in the status
// words.
uint8_t LowByte(int32_t v) {
    return static_cast<uint8_t>(v);
}

// Packs with b0 in the lowest byte, whatever the byte order of the machine.
uint32_t Bytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    return uint32_t{b0} | uint32_t{b1} << 8 | uint32_t{b2} << 16 | uint32_t{b3} << 24;
}

// The factor is formed first: (10 - r) / 10 in single precision, then the product.
uint32_t ScaleFactorFirst(uint32_t bitrate, int32_t reduction) {
    // A negative reduction raises the bitrate: -2 gives a factor of 1.2, while 3 gives 0.7.
    const float factor = static_cast<float>(10 - reduction) / 10.0f;
    const float v = static_cast<float>(bitrate) * factor;
    // The constant is the largest float below 2^32. Converting a float beyond the range of
    // uint32_t is undefined, so such products saturate instead.
    return v >= 4294967040.0f ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// The result picks the first index of kQuantiserLimits. Width and height are not interchangeable:
// 320x180 is class 1, but 180x320 is class 0.
int ResolutionClass(uint32_t width, uint32_t height) {
    if (width >= 320 && height >= 240) return 2;
    if (width >= 320 && height >= 180) return 1;
    return 0;
}

}  // namespace

// The activity monitor.

void active_monitor_t::Add(uint32_t now, int32_t value, int32_t over, int32_t under) {
    // Zero and negative readings are not stored, so they neither lower the average nor count in
    // the over and under shares.
    if (value <= 0) return;
    // The over and under marks are fixed with the limits in force now. A later change of
    // thresholds does not reclassify samples already stored.
    m_samples[m_write] = {now, value, static_cast<uint8_t>(value > over),
                          static_cast<uint8_t>(value < under)};
    // m_write is the next slot to fill, so the newest sample sits just before it; once the ring is
    // full, the oldest is overwritten.
    m_write = (m_write + 1) % kSize;
    if (m_count < kSize) ++m_count;
}

// Walks back from the newest sample over at most twelve, each weighing 0.8 times the one after it.
// Samples of 60 (newest) and 40 give (60 + 32) / 1.8, truncated to 51. The over and under results
// are plain, unweighted fractions of the samples counted.
active_monitor_t::Average active_monitor_t::GetAverage(uint32_t now) const {
    double weights = 0, weighted = 0;
    uint32_t counted = 0, overs = 0, unders = 0;
    double w = 1.0;
    for (uint32_t k = 0; k < std::min(m_count, kMonitorAveraged); ++k, w *= 0.8) {
        const Sample& s = m_samples[(m_write + kSize - 1 - k) % kSize];
        // Unsigned subtraction keeps the age right when the clock wraps. A skipped sample still
        // uses up its place and its weight step.
        if (now - s.time >= kMonitorAgeMs) continue;
        weights += w;
        weighted += w * s.value;
        ++counted;
        overs += s.over;
        unders += s.under;
    }
    // Without a recent sample both weights and counted are zero, so this return also prevents the
    // divisions below.
    if (counted == 0) return {};
    return {static_cast<int32_t>(weighted / weights), static_cast<double>(overs) / counted,
            static_cast<double>(unders) / counted};
}

// Processor load and the size ladder.

void CEncodeController::ResetThresholds(uint32_t machineClass, const EncodeControlConfig& config) {
    // The HD flag takes precedence over machine class 3. m_cpuOver and m_cpuUnder mark samples in
    // the processor monitor; m_cpuThreshold is the limit the encode-time path holds the average
    // against.
    if (machineClass == 1 || config.hdFlag != 0) {
        m_cpuOver = 45;
        m_cpuUnder = 20;
        m_cpuThreshold = machineClass == 1 ? 35 : 45;
    } else if (machineClass == 3) {
        m_cpuOver = 65;
        m_cpuUnder = 35;
        m_cpuThreshold = 45;
    } else {
        m_cpuOver = 55;
        m_cpuUnder = 30;
        m_cpuThreshold = 55;
    }
}

void CEncodeController::OnCpuStatus(const CpuStatusSample& sample) {
    const uint32_t now = Now();
    m_cpu = sample;
    // Thresholds are set from the first report that names a machine class. Later reports do not
    // reset them here, even if the class differs.
    if (!m_classApplied && sample.machineClass != 0) {
        ResetThresholds(sample.machineClass, m_config);
        m_classApplied = true;
    }
    m_cpuMonitor.Add(now, static_cast<int32_t>(std::min<uint32_t>(sample.totalLoad, INT32_MAX)), m_cpuOver,
                     m_cpuUnder);
    const int32_t average = m_cpuMonitor.GetAverage(now).value;
    // This process's part of the total load in percent: 20 of 80 is 25, which is marked under the
    // limit of 30. A total of zero counts as 100, which avoids the division and does not blame
    // other processes.
    const uint64_t share = sample.totalLoad == 0 ? 100 : uint64_t{sample.ownLoad} * 100 / sample.totalLoad;
    m_ownShareMonitor.Add(now, static_cast<int32_t>(std::min<uint64_t>(share, INT32_MAX)), 50, 30);
    // The samples above are stored even before caps, ladder and current level exist; the decisions
    // below index the tables and need all of them.
    if (m_requestedCap < 0 || m_sizeCap < 0 || m_stepCount == 0 || !ValidLevel(m_current)) return;

    if (sample.state != CpuStatusSample::kNoOpinion) {
        const int32_t p = LadderPositionFor(m_current);
        const int32_t c = m_ladderPos;
        int32_t next = c;
        if (sample.state == CpuStatusSample::kOverloaded) {
            // Steps down from whichever is lower, the position of the level in use or the ladder
            // position. With the ladder at 5 and the current level at 3, next is 2; lowering from
            // 5 to 4 would relieve nothing.
            next = std::min(p, c) - 1;
            // When the load is not this process's, keep the picture at 360p or above.
            if (m_mode == 0 && average < 95) {
                const active_monitor_t::Average own = m_ownShareMonitor.GetAverage(now);
                // Others carry the load when our average share is below 35 with over 30 percent of
                // samples marked under, or when over 60 percent are marked, whatever the average.
                if ((own.value < 35 && own.under > 0.3) || own.under > 0.6) {
                    const EncodeLevelEntry& here = Entry(m_steps[c]);
                    // next can lie one below the first position here, so it is clamped before it
                    // is used as an index.
                    const EncodeLevelEntry& below =
                        Entry(m_steps[std::min(std::max(next, m_ladderFirst), m_ladderMax)]);
                    if (TopWidth(here) >= 640 && TopHeight(here) >= 360 && TopWidth(below) < 640 &&
                        TopHeight(below) < 360)
                        next = std::min(p, c);
                }
            }
        } else if (sample.state == CpuStatusSample::kHeadroom) {
            next = c + 1;
        }
        // Growth is one step per report and ends at m_ladderMax, which LadderCapFor may have set
        // lower than m_ladderLast.
        next = std::clamp(next, m_ladderFirst, m_ladderMax);
        const bool moved = next != c;
        if (moved) {
            m_ladderPos = next;
            m_ladderCap = m_steps[next];
            // The effective cap is the lowest of the three caps, so a higher ladder step has no
            // effect while another cap is lower.
            m_effectiveCap = MinLevel(MinLevel(m_ladderCap, m_sizeCap), m_requestedCap);
            m_target = ResolveStep(m_current, m_current, m_current, now);
            if (m_target != m_current) {
                m_current = m_target;
                m_changed = true;
            }
        }
        if (m_mode == 1) {
            const bool request = sample.state != CpuStatusSample::kHeadroom ||
                                 (!moved && m_ladderPos != m_ladderLast) ||
                                 (moved && m_ladderPos > m_ladderLast - 3);
            // Remembered apart from m_qosOff because the encode-time path may be holding that flag
            // through m_qosPending. StepComplexity restores this value when it lets go.
            m_qosSaved = request;
            const bool qosOff = request || m_qosPending;
            if (qosOff != m_qosOff) {
                m_qosOff = qosOff;
                m_changed = true;
            }
        }
    }

    // A single core, or a minimum size asked for, keeps the picture from falling below the
    // size the ladder had when the processor last was overloaded.
    const EncodeLevelEntry& ladderLevel = Entry(m_steps[m_ladderPos]);
    if ((sample.cores == 1 || m_minSizeClass >= 0) &&
        TopArea(Entry(MinLevel(m_sizeCap, m_requestedCap))) >= kSmallArea) {
        const uint32_t w = TopWidth(ladderLevel), h = TopHeight(ladderLevel);
        // An overload records the ladder size after any step taken above, and marks it fresh.
        if (sample.state == CpuStatusSample::kOverloaded) {
            m_floorWidth = w;
            m_floorHeight = h;
            m_floorFresh = true;
        } else if (sample.state == CpuStatusSample::kHeadroom ||
                   sample.state == CpuStatusSample::kNoOpinion) {
            // The first calmer report after an overload replaces the recorded size, even with a
            // smaller one. After that it is replaced only when the width or height has grown.
            if ((m_floorWidth == 0 && m_floorHeight == 0) || m_floorFresh || w > m_floorWidth ||
                h > m_floorHeight) {
                m_floorWidth = w;
                m_floorHeight = h;
            }
            m_floorFresh = false;
        }
    }
    // Every report below the top of the ladder renews the size and the time, so the 30 seconds in
    // MaxLadderPosition run from the last such report. Reaching the top forgets the size at once.
    if (m_ladderPos < m_ladderMax) {
        m_rememberWidth = TopWidth(ladderLevel);
        m_rememberHeight = TopHeight(ladderLevel);
        m_rememberTime = now;
    } else {
        m_rememberWidth = m_rememberHeight = m_rememberTime = 0;
    }
}

// Builds the steps from the last, highest level of each picture size, with midpoints between them.
// If levels 0-2 are 320x180, 3-6 are 640x360 and 7-8 are 1280x720, the groups are 2, 6, 8 and,
// with every midpoint kept, the steps are 1, 2, 4, 6, 7, 8. m_ladderFirst is then 1, the position
// of level 2. The steps must stay in ascending order, as the searches below rely on it.
void CEncodeController::RebuildLadder() {
    m_sizeGroups.clear();
    for (uint32_t i = 0; i < m_count; ++i)
        if (i + 1 == m_count || !SameSize(static_cast<int32_t>(i), static_cast<int32_t>(i + 1)))
            m_sizeGroups.push_back(static_cast<int32_t>(i));
    m_stepCount = 0;
    m_ladderFirst = -1;
    m_ladderPos = m_ladderLast = m_ladderMax = 0;
    if (m_sizeGroups.empty()) return;

    // Stops at the size group that holds the requested cap. A negative cap becomes a huge number
    // in the unsigned comparison, so the last group is kept.
    size_t lastGroup = m_sizeGroups.size() - 1;
    for (size_t g = 0; g < m_sizeGroups.size(); ++g)
        if (static_cast<uint32_t>(m_sizeGroups[g]) >= static_cast<uint32_t>(m_requestedCap)) {
            lastGroup = g;
            break;
        }
    // Refuses a level once the ladder is full. Callers test the result before deriving
    // m_ladderFirst from m_stepCount, which would otherwise point at an unrelated step.
    const auto push = [&](int32_t level) {
        if (m_stepCount == kLadderSteps) return false;
        m_steps[m_stepCount++] = level;
        return true;
    };
    // A midpoint between two sizes is a step of its own where it changes the frame rate.
    const auto rateDiffers = [&](int32_t a, int32_t b) {
        const EncodeLevelEntry& x = Entry(a);
        const EncodeLevelEntry& y = Entry(b);
        return std::fabs(x.frameRate[Layers(x) - 1] - y.frameRate[Layers(y) - 1]) >= 1e-6f;
    };
    const int32_t smallest = m_sizeGroups[0];
    // A half step below the smallest size precedes m_ladderFirst when that size is large enough,
    // and then the ladder does not go down to it.
    if (smallest > 0 && (m_isShareController || rateDiffers(smallest / 2, smallest))) push(smallest / 2);
    if (push(smallest) && TopArea(Entry(smallest)) >= kSmallArea)
        m_ladderFirst = static_cast<int32_t>(m_stepCount) - 1;
    for (size_t g = 1; g <= lastGroup; ++g) {
        const int32_t end = m_sizeGroups[g];
        const int32_t previous = m_sizeGroups[g - 1];
        const int32_t mid = (previous + end) / 2;
        // Adjacent levels have no midpoint: with previous 6 and end 7, mid would be 6 again and
        // duplicate a step. A share controller takes the midpoint even at an equal frame rate.
        if (end - previous > 1 && (m_isShareController || rateDiffers(mid, end))) push(mid);
        if (push(end) && m_ladderFirst < 0 && TopArea(Entry(end)) >= kSmallArea)
            m_ladderFirst = static_cast<int32_t>(m_stepCount) - 1;
    }
    m_ladderLast = m_ladderMax = static_cast<int32_t>(m_stepCount) - 1;
    // If no size reaches kSmallArea, the usable range shrinks to the last step and processor load
    // cannot move the ladder.
    if (m_ladderFirst < 0) m_ladderFirst = m_ladderLast;
    // MaxLadderPosition reads the steps and both ends of the range, so this has to come after they
    // are set.
    m_ladderPos = std::min(m_ladderLast, static_cast<int32_t>(MaxLadderPosition()));
    m_ladderCap = m_steps[m_ladderPos];
}

// Finds the lowest usable step that reaches the level, rounding up between steps: with steps 1, 2,
// 4, 6, level 3 gives position 2, which holds level 4. A level above the last step gives the last
// position.
int32_t CEncodeController::LadderPositionFor(int32_t level) const {
    for (int32_t i = m_ladderFirst; i <= m_ladderLast; ++i)
        if (m_steps[i] >= level) return i;
    return m_ladderLast;
}

// Sets the ladder's upper end from an outside cap, then places the ladder at that end or at the
// remembered limit, whichever is lower. Without a ladder the index passes through unchanged.
int32_t CEncodeController::LadderCapFor(int32_t index) {
    if (m_stepCount == 0) return index;
    const int32_t p = LadderPositionFor(index);
    m_ladderMax = p;
    m_ladderPos = std::min(p, static_cast<int32_t>(MaxLadderPosition()));
    return m_steps[m_ladderPos];
}

// Returns the highest position the ladder may start from. A recorded floor size lifts the
// remembered limit altogether; otherwise a size remembered less than 30 seconds ago applies.
uint32_t CEncodeController::MaxLadderPosition() const {
    const auto last = static_cast<uint32_t>(m_ladderLast);
    if (m_floorWidth != 0 || m_floorHeight != 0) return last;
    if ((m_rememberWidth == 0 && m_rememberHeight == 0) || Since(Now(), m_rememberTime) >= kRememberMs)
        return last;
    // A size given up under load a short while ago stays the limit for a while.
    const uint64_t area = std::max<uint64_t>(uint64_t{m_rememberWidth} * m_rememberHeight, kSmallArea);
    // Takes the step just before the first one with a larger picture. With the steps 1, 2, 4, 6,
    // 7, 8 from RebuildLadder's example and 640x360 remembered, position 4 is the first larger
    // one, so the result is 3, level 6.
    for (uint32_t i = 0; i < m_stepCount; ++i)
        if (TopArea(Entry(m_steps[i])) > area)
            return static_cast<uint32_t>(
                std::clamp(static_cast<int32_t>(i) - 1, m_ladderFirst, m_ladderLast));
    return last;
}

// Tracks the largest area seen. The flag tells whether the latest valid size equals or exceeds it,
// so a repeat of the largest size keeps the flag set.
void CEncodeController::NoteSize(int32_t index) {
    if (!ValidLevel(index)) return;
    const uint64_t area = TopArea(Entry(index));
    if (area < m_largestArea) {
        m_largestFlag = false;
    } else {
        m_largestArea = area;
        m_largestFlag = true;
    }
}

// Encode time and the encoder's complexity.

int32_t CEncodeController::InitComplexityLevels(uint32_t /*flag*/) {
    // Every controller offers all three complexity values.
    constexpr uint32_t kComplexityMask = 7;
    // m_complexity is filled without gaps from the mask bits, and the m_cx positions index that
    // array rather than being complexity values. With mask 7 the range is 0 to 2, starting at the
    // highest.
    int32_t n = 0;
    for (int32_t v = 0; v < 3; ++v)
        if (kComplexityMask & (1u << v)) m_complexity[n++] = v;
    m_cxLowest = 0;
    m_cxHighest = n - 1;
    m_cxPos = m_cxHighest;
    return m_cxHighest;
}

void CEncodeController::OnFrameEncodeTime(uint32_t ms) {
    const uint32_t now = Now();
    // The first frame only starts the clock; its encode time is not counted.
    if (!m_windowOpen) {
        m_windowOpen = true;
        m_windowStart = now;
        return;
    }
    ++m_windowFrames;
    m_windowSum += ms;
    // The two counts overlap: a frame of 40 ms is in both, one of 25 ms only in the second.
    if (ms > kSlowFrameMs) ++m_windowSlow33;
    if (ms > kFastFrameMs) ++m_windowSlow18;
    // A window closes only when a frame arrives, so it can last longer than a second. The current
    // frame is already counted, which keeps the divisor in CloseEncodeTimeWindow above zero.
    if (now - m_windowStart >= kWindowMs) CloseEncodeTimeWindow(now);
}

void CEncodeController::CloseEncodeTimeWindow(uint32_t now) {
    const uint32_t mean = m_windowSum / m_windowFrames;
    const uint32_t slowPercent = m_windowSlow33 * 100 / m_windowFrames;
    const uint32_t notFastPercent = m_windowSlow18 * 100 / m_windowFrames;
    const int32_t average = m_cpuMonitor.GetAverage(now).value;
    // Eighty percent of the threshold, for example 44 for 55. The gap between the two keeps the
    // verdict from flipping on small changes in load.
    const int32_t cool = m_cpuThreshold * 8 / 10;
    // One sign is enough for overload: 7 slow frames of 30 make 23 percent and count even with a
    // mean of 20 ms. Underload needs all its conditions together, and a window in between ends
    // both runs.
    if (mean > 28 || slowPercent > 20 || average > m_cpuThreshold ||
        m_cpu.state == CpuStatusSample::kOverloaded) {
        ++m_overRun;
        m_underRun = 0;
    } else if (mean < 23 && notFastPercent < 20 && average < cool) {
        ++m_underRun;
        m_overRun = 0;
    } else {
        m_overRun = m_underRun = 0;
    }
    m_encodeTimeMonitor.Add(now, static_cast<int32_t>(std::min<uint32_t>(mean, INT32_MAX)), 33, 18);
    // Verdict 0 asks for less work, 1 allows more, 2 holds. Overload acts from the sixth window in
    // a row, but underload only from the eleventh, so cost is cut sooner than it is added.
    const uint32_t verdict = m_overRun >= kOverloadedRuns ? 0 : m_underRun <= kUnderloadedRuns ? 2 : 1;
    // The runs are not cleared by a step, so under lasting overload another step follows as soon
    // as the hold time has passed.
    if (Since(now, m_lastComplexityChange) > kComplexityHoldMs) StepComplexity(verdict, average, now);
    m_windowStart = now;
    m_windowFrames = m_windowSum = m_windowSlow33 = m_windowSlow18 = 0;
    m_verdict = verdict;
}

// Takes at most one cost step per call, so its effect can be measured before the next. The order
// of the branches is the order in which measures are used up.
void CEncodeController::StepComplexity(uint32_t verdict, int32_t cpuAverage, uint32_t now) {
    const int64_t cores = m_cpu.cores;
    // At most two threads per core, up to 4 in mode 1 and 8 otherwise: with 4 cores that is 4 or
    // 8.
    const int64_t limit = std::min<int64_t>(2 * cores, m_mode == 1 ? 4 : 8);
    const int32_t cool = m_cpuThreshold * 8 / 10;
    const uint64_t area = ValidLevel(m_current) ? TopArea(Entry(m_current)) : 0;
    // Drops two threads but not below the core count, unless the limit itself is lower. With 4
    // cores, 8 threads become 6, then 4.
    const auto fewerThreads = [&] {
        m_threads = static_cast<uint32_t>(std::min(std::max<int64_t>(int64_t{m_threads} - 2, cores), limit));
    };
    // The old values let the end of the method see whether anything really changed; only then are
    // m_changed set and the hold time restarted.
    const int32_t oldPos = m_cxPos;
    const uint32_t oldThreads = m_threads, oldMask = m_toolMask;
    const bool oldToolStep = m_toolStep, oldQos = m_qosOff;

    if (verdict == 0) {
        // Lower the cost: complexity first, tools last.
        if (m_cxPos > m_cxLowest) {
            --m_cxPos;
        } else if (m_toolStep) {
            m_toolStep = false;
        } else if (cpuAverage > m_cpuThreshold && m_threads > cores) {
            fewerThreads();
        } else if (!m_qosPending && (m_mode == 1 || area >= kQosArea)) {
            m_qosPending = true;
            m_qosOff = true;
        } else if (m_cpu.state == CpuStatusSample::kOverloaded || cpuAverage >= cool) {
            if (cpuAverage >= 66 && m_toolIndex >= 0 && area >= kQosArea) {
                // Bits are set from m_toolIndex downwards: from index 2 and mask 0, one step gives
                // mask 4 and index 1. An index of -1 means no bit is left to set.
                m_toolMask |= 1u << m_toolIndex;
                --m_toolIndex;
            }
        } else if (m_threads < limit) {
            const int64_t from = m_threads != 0 ? m_threads : cores;
            m_threads = static_cast<uint32_t>(std::min(std::max(from + 2, cores), limit));
        }
    } else if (verdict == 1) {
        // Raise it again in the opposite order.
        if (cpuAverage <= 51 && m_toolIndex <= 1) {
            ++m_toolIndex;
            m_toolMask &= ~(1u << m_toolIndex);
        } else if (m_qosPending) {
            // Returns to what the processor path last asked for rather than simply clearing the
            // flag, since that path may still want it set.
            m_qosOff = m_qosSaved;
            m_qosPending = false;
        } else if (m_threads > cores) {
            fewerThreads();
        } else if (cpuAverage < cool) {
            if (m_cxPos < m_cxHighest)
                ++m_cxPos;
            else
                m_toolStep = true;
        }
    }
    // Also runs on a hold verdict, so the extra step is withdrawn when its conditions lapse even
    // if no other step is due.
    if (verdict != 0 && m_toolStep) {
        // The extra step is only worth it at the cap with no layer held below its bitrate.
        bool keep = m_current == m_effectiveCap;
        if (keep && ValidLevel(m_current))
            for (uint32_t k = 0; k < Layers(Entry(m_current)); ++k)
                keep = keep && m_reduction[k] <= 0;
        m_toolStep = keep;
    }
    m_cxPos = std::clamp(m_cxPos, m_cxLowest, m_cxHighest);
    if (m_cxPos != oldPos || m_threads != oldThreads || m_toolStep != oldToolStep || m_qosOff != oldQos ||
        m_toolMask != oldMask) {
        m_changed = true;
        m_lastComplexityChange = now;
    }
}

// Quantisers and the bitrate reductions.

void CEncodeController::OnFrameStats(const FrameStatsRecord* records, uint32_t count) {
    if (records == nullptr || count == 0 || !ValidLevel(m_current)) return;
    // A batch whose last record names a layer the current level does not have is dropped whole,
    // because its figures do not belong to the present layer layout.
    if (records[count - 1].layer >= Layers(Entry(m_current))) return;
    const uint32_t now = Now();
    for (uint32_t i = 0; i < count; ++i) {
        const FrameStatsRecord& r = records[i];
        // A quantiser over 51 ends the batch just like the end mark. It also keeps every average
        // small enough for its byte.
        if (r.endOfBatch != 0 || r.quantiser > kMaxQuantiser) break;
        if (r.layer >= kLayers) continue;
        QuantiserStats& q = m_quantiser[r.layer];
        q.sum += r.quantiser;
        ++q.frames;
        // Each layer closes its own second when one of its frames arrives, so a layer without
        // frames adds no average and keeps its older ones.
        if (Since(now, q.start) > kQuantiserWindowMs) {
            q.averages[q.write] = static_cast<uint8_t>(q.frames != 0 ? q.sum / q.frames : 24);
            q.write = (q.write + 1) % QuantiserStats::kSize;
            if (q.count < QuantiserStats::kSize) ++q.count;
            q.start = now;
            q.sum = q.frames = 0;
        }
    }
}

void CEncodeController::ClearQuantiserStats() {
    for (QuantiserStats& q : m_quantiser)
        q = QuantiserStats{};
}

// The top layer of an HD stream, from 960x540 up, is held to thresholds six lower. With m_qpOffset
// 0 and no long-term references, 1280x720 has limits 20 and 26 instead of 26 and 32.
int32_t CEncodeController::QuantiserOffset(uint32_t layer) const {
    const EncodeLevelEntry& e = Entry(m_current);
    const bool hdTop =
        m_config.hdFlag != 0 && layer == Layers(e) - 1 && e.width[layer] > 959 && e.height[layer] > 539;
    return hdTop ? m_qpOffset - 6 : m_qpOffset;
}

// Low: each of the last five per-second averages at or below the low threshold; high: each
// of the last two at or above the high one.
bool CEncodeController::QuantiserBeyond(uint32_t layer, bool high) const {
    const QuantiserStats& q = m_quantiser[layer];
    const uint32_t needed = high ? 2 : 5;
    // Too little history answers no to both questions, so after ClearQuantiserStats a high verdict
    // needs two new averages and a low one five.
    if (q.count < needed) return false;
    const EncodeLevelEntry& e = Entry(m_current);
    const int32_t limit =
        kQuantiserLimits[ResolutionClass(e.width[layer], e.height[layer])][m_config.ltrMode != 0][high] +
        QuantiserOffset(layer);
    for (uint32_t k = 1; k <= needed; ++k) {
        // q.write is the next slot, so k = 1 is the latest average; adding kSize first keeps the
        // unsigned index from wrapping.
        const int32_t average = q.averages[(q.write + QuantiserStats::kSize - k) % QuantiserStats::kSize];
        if (high ? average < limit : average > limit) return false;
    }
    return true;
}

// Gives the lowest reduction allowed. Below zero the layer gets more than its table bitrate: -5
// allows 1.5 times, -2 allows 1.2 times. Tool bit 0 withdraws this, and so does HD unless noHdCap
// is set.
int32_t CEncodeController::ReductionFloor() const {
    int32_t floor = 0;
    if ((m_toolMask & 1) == 0) {
        if (m_config.streamKind == 1 || m_config.streamKind == 2)
            floor = -5;
        else if (m_config.ltrMode != 0)
            floor = -2;
    }
    if (m_config.noHdCap == 0 && m_config.hdFlag != 0) floor = 0;
    return floor;
}

// Tests a level with trial reductions. It starts from m_unscaled because the working table already
// contains the current reductions, which would otherwise be applied twice.
bool CEncodeController::FitsBandwidth(int32_t level, const int32_t reductions[kLayers]) const {
    const EncodeLevelEntry& e = m_unscaled[static_cast<size_t>(level)];
    const uint32_t n = Layers(e);
    uint64_t total = 0;
    for (uint32_t k = 0; k < n; ++k)
        total += ScaleFactorFirst(e.bitrate[0][k], reductions[k]);
    // At least 11, so that u - 10 below stays positive.
    const uint32_t u = std::max<uint32_t>(m_usagePercent, 11);
    const auto fits = [&](int d) {
        // Loss is taken as a share of the usable percentage and the need grows to match. With
        // usage 80 and loss 10 the share is 12, so 880,000 needs more than 1,000,000. A loss that
        // reaches the usage is replaced by a share below 100, which keeps the divisor above zero.
        uint32_t lossShare = uint32_t{m_loss[d]} * 100 / u;
        if (lossShare >= 100) lossShare = (u - 10) * 100 / u;
        return uint64_t{m_bandwidth[d]} > total * 100 / (100 - lossShare);
    };
    if (!fits(0)) return false;
    if (m_config.twoDirections != 0 && !fits(1)) return false;
    // The outside estimate is compared with the top layer alone, not with the total of all layers.
    if (EstimateModeOn() && ScaleFactorFirst(e.bitrate[0][n - 1], reductions[n - 1]) >= m_estimate.estimate)
        return false;
    return true;
}

// Trades bitrate against quality per layer: a high quantiser lowers the reduction, a low one
// raises it if the cap level does not fit. Returns true when a reduction changed; current and
// target may then name other levels, so the caller must use the updated values.
bool CEncodeController::UpdateReductions(int32_t& current, int32_t& target) {
    if (!ValidLevel(current) || !ValidLevel(m_effectiveCap)) return false;
    const int32_t floor = ReductionFloor();
    const int32_t cap = m_effectiveCap;
    target = MinLevel(target, cap);
    int32_t saved[kLayers];
    std::copy(std::begin(m_reduction), std::end(m_reduction), saved);
    // An alias, not a copy: the edits below take effect in m_reduction directly, and saved holds
    // the old values for comparison.
    int32_t* const r = m_reduction;
    const uint32_t n = Layers(Entry(current));
    const bool atCap = current == target && target == cap;

    // A raise that would let the cap level fit again is not needed.
    const auto raiseUnlessCapFits = [&](uint32_t k) {
        if (!QuantiserLow(k)) return;
        ++r[k];
        if (FitsBandwidth(cap, r)) --r[k];
    };
    if (atCap) {
        for (uint32_t k = 0; k < n; ++k) {
            if (FitsBandwidth(cap, r)) {
                if (QuantiserHigh(k)) --r[k];
            } else {
                raiseUnlessCapFits(k);
            }
        }
        // Hand back what the bandwidth allows, top layer first.
        const bool rising = m_config.streamKind == 1 || m_config.streamKind == 2;
        for (int32_t k = static_cast<int32_t>(n) - 1; k >= 0; --k) {
            // For stream kinds 1 and 2, layers not just given bitrate above may go on down to the
            // negative floor. Other kinds only hand back reductions above zero.
            if (!(rising ? r[k] >= saved[k] : r[k] > 0)) continue;
            while (r[k] - 1 >= floor) {
                --r[k];
                // Each step is tried first and undone if the level no longer fits, so the loop
                // ends at the last reduction that does.
                if (!FitsBandwidth(current, r)) {
                    ++r[k];
                    break;
                }
            }
        }
    } else {
        for (uint32_t k = 0; k < n; ++k) {
            if (target < current || FitsBandwidth(cap, r)) {
                if (QuantiserHigh(k)) --r[k];
            } else {
                raiseUnlessCapFits(k);
            }
        }
    }
    // The floor can have risen since the last call, for instance when tool bit 0 was set; the
    // clamp then takes back a bonus granted earlier. At the maximum of 7 a layer keeps three
    // tenths of its bitrate.
    for (uint32_t k = 0; k < n; ++k)
        r[k] = std::clamp(r[k], floor, kMaxReduction);
    if (std::equal(r, r + n, saved)) return false;

    // Both totals must be read before RescaleTable, which replaces the bitrates they are summed
    // from.
    const uint32_t oldTargetTotal = Total(target);
    const uint32_t oldCurrentTotal = Total(current);
    bool grew = false;
    // The highest layer that changed decides the direction: going from {0, 1} to {1, 0} does not
    // count as growth.
    for (int32_t k = static_cast<int32_t>(n) - 1; k >= 0; --k)
        if (r[k] != saved[k]) {
            grew = r[k] > saved[k];
            break;
        }
    // Smaller bitrates per level: keep the bitrate by moving up, where the requested cap
    // still reaches it.
    bool remap = false;
    if (!atCap && grew && ValidLevel(m_requestedCap)) {
        uint64_t requestedTotal = 0;
        const EncodeLevelEntry& e = m_unscaled[static_cast<size_t>(m_requestedCap)];
        for (uint32_t k = 0; k < Layers(e); ++k)
            requestedTotal += ScaledBitrate(e.bitrate[0][k], r[k]);
        remap = requestedTotal >= oldCurrentTotal;
    }
    RescaleTable();
    if (remap) {
        target = MinLevel(LevelForTotalBitrate(cap, oldTargetTotal), cap);
        current = MinLevel(LevelForTotalBitrate(cap, oldCurrentTotal), cap);
    }
    // The history was gathered at the old bitrates, so it is dropped and the next decision rests
    // on frames coded at the new ones.
    m_lastUp = m_lastDown = 0;
    ClearQuantiserStats();
    m_changed = true;
    return true;
}

// The bandwidth estimate and the bytes sent.

void CEncodeController::SetBandwidthEstimate(uint32_t /*unused*/, const BandwidthEstimateWords& words) {
    // Both branches below store the words, but the first has to test the fit against the old
    // estimate before they are overwritten.
    const auto store = [&] {
        m_estimate.mode = words.mode;
        m_estimate.carried1 = words.carried1;
        m_estimate.estimate = words.estimate;
        // One word holds three fields, lowest byte first: 0x00501F42 gives profile 66, level 31
        // and a width of 80 macroblocks, or 1280 pixels.
        m_estimate.profileIdc = static_cast<uint8_t>(words.profileLevelWidth);
        m_estimate.level = static_cast<uint8_t>(words.profileLevelWidth >> 8);
        m_estimate.maxWidthMb = static_cast<uint16_t>(words.profileLevelWidth >> 16);
        m_estimate.maxHeightMb = static_cast<uint16_t>(words.heightCarried);
        m_estimate.carriedBytes = static_cast<uint16_t>(words.heightCarried >> 16);
        m_estimate.carried5 = words.carried5;
    };
    const uint8_t mode = static_cast<uint8_t>(words.mode);
    // Only the low byte of the mode decides. Bytes measured under another mode are not comparable,
    // so the percentage returns to -1, no measurement, and the partial second and the ring are
    // emptied.
    if (mode != static_cast<uint8_t>(m_estimate.mode)) {
        m_estimatePercent = -1;
        m_bucket.Reset();
        m_bucket.level = 0;
        m_secondBytes = m_secondInCapacity = m_secondStart = 0;
        m_rings[2].Clear();
    }
    if (mode != static_cast<uint8_t>(m_estimate.mode) && mode != 0 && ValidLevel(m_effectiveCap)) {
        // A cap level that fitted before the estimate and not with it gives up some of its
        // top layer, at most two tenths.
        const int32_t cap = m_effectiveCap;
        // Must run before store(), while FitsBandwidth still sees the old estimate. The second
        // test after it sees the new one.
        const bool fitted = FitsBandwidth(cap, m_reduction);
        store();
        int32_t& top = m_reduction[Layers(Entry(cap)) - 1];
        if (top < 2 && fitted && !FitsBandwidth(cap, m_reduction)) {
            // Tries one tenth at a time: from 0 it tests 1, then 2. If 2 does not fit either, it
            // is kept, and lowering the level is left to the cap computed below.
            while (top < 2) {
                ++top;
                if (FitsBandwidth(cap, m_reduction)) break;
            }
            RescaleTable();
        }
    } else {
        store();
    }
    // With the mode off the bucket is given a bitrate of 0; OnSentBytes does nothing while the
    // bucket's rate is 0.
    m_bucket.SetBitrate(EstimateModeOn() ? m_estimate.estimate : 0);

    if (!HasCapAndTable() || !ValidLevel(m_current)) return;
    const int32_t c = ComputeCap(m_effectiveCap);
    SettleTarget(c, c, false, Now());
}

void CEncodeController::OnSentBytes(uint32_t bytes) {
    if (m_bucket.rate == 0) return;
    const uint32_t now = Now();
    // Zero means that no second is running; the first send after a close starts the next one.
    if (m_secondStart == 0) m_secondStart = now;
    if (!m_bucket.Update(now, bytes)) m_secondInCapacity += bytes;
    m_secondBytes += bytes;
    // A second closes on a send, so it can run long. The true elapsed time is stored with the byte
    // counts for that reason.
    if (now - m_secondStart >= kEstimateSecondMs) {
        m_rings[2].Add({m_secondBytes, m_secondInCapacity, now - m_secondStart, now});
        m_secondBytes = m_secondInCapacity = m_secondStart = 0;
        m_estimatePercent = static_cast<int32_t>(RingPercent(m_rings[2], kEstimateWindowMs, now));
    }
}

// Searches down from start for a level whose top layer fits 95 percent of the estimate and the
// size limit: an estimate of 1,000,000 admits up to 950,000. Level 0 is returned when none fits,
// so the result alone does not prove a fit.
int32_t CEncodeController::EstimateIndex(int32_t start) const {
    const auto limit = static_cast<uint32_t>(0.95 * m_estimate.estimate);
    for (int32_t i = std::min(start, static_cast<int32_t>(m_count) - 1); i >= 0; --i) {
        const EncodeLevelEntry& e = Entry(i);
        if (e.bitrate[0][Layers(e) - 1] <= limit && TopWidth(e) <= 16u * m_estimate.maxWidthMb &&
            TopHeight(e) <= 16u * m_estimate.maxHeightMb)
            return i;
    }
    return 0;
}

// A flag in both masks ends up cleared. The return value is the old flags joined with those in
// set, without regard to clear, so it is not the new state.
uint32_t CEncodeController::UpdateOptionFlags(uint32_t set, uint32_t clear) {
    const uint32_t old = m_optionFlags;
    m_optionFlags = (old | set) & ~clear;
    if (m_optionFlags != old) m_changed = true;
    return set | old;
}

// The records kept for the owner.

void CEncodeController::RecordAppliedParams(uint8_t kind, const EncodeLevelEntry& entry) {
    const bool hasTop = Layers(entry) >= 1 && Layers(entry) <= kLayers;
    const uint32_t topWidth = hasTop ? TopWidth(entry) : 0, topHeight = hasTop ? TopHeight(entry) : 0;
    // Unchanged sizes and rate are not written again, and a difference in kind alone does not
    // count as a change. With modeFlag above 1 the record is written on every call.
    if (m_config.modeFlag <= 1 && static_cast<uint32_t>(m_captureRate) == m_applied.frameRate &&
        m_captureWidth == m_applied.width && m_captureHeight == m_applied.height &&
        topWidth == m_applied.topWidth && topHeight == m_applied.topHeight) {
        m_paramsIssued = true;
        return;
    }
    WriteApplied(kind, entry);
    m_paramsIssued = true;
}

void CEncodeController::WriteApplied(uint8_t kind, const EncodeLevelEntry& entry) {
    const bool hasTop = Layers(entry) >= 1 && Layers(entry) <= kLayers;
    m_applied.changed = 1;
    m_applied.modeFlag = m_config.modeFlag != 0;
    m_applied.kind = kind;
    m_applied.frameRate = m_captureRate > 0 ? static_cast<uint32_t>(m_captureRate) : 0;
    m_applied.width = m_captureWidth;
    m_applied.height = m_captureHeight;
    m_applied.topWidth = hasTop ? TopWidth(entry) : 0;
    m_applied.topHeight = hasTop ? TopHeight(entry) : 0;
}

// Fills words 1 to 12 as packed bits and bytes; word 0 is left as the caller had it. The positions
// are the format the reader decodes, so moving a field changes its meaning there.
void CEncodeController::GetStatus(EncodeControlStatus* out) const {
    if (out == nullptr) return;
    // The output header's mode word and special flags.
    const bool modeWordOne = m_output.nSourceLevel == 1 && m_output.nSourceProcFlag == 0;
    out->word[1] =
        uint32_t{m_isShareController} | uint32_t{m_toolStep} << 1 | uint32_t{m_forced} << 2 |
        uint32_t{m_noLevelFits} << 3 | uint32_t{m_largestFlag} << 4 | uint32_t{m_temporalOn} << 5 |
        uint32_t{m_fec.IsFecEnabled()} << 6 | uint32_t{m_qosOff} << 7 | uint32_t{m_adaptiveComplexity} << 8 |
        uint32_t{m_lowBitrateMode} << 9 | uint32_t{m_randomAccess} << 10 | uint32_t{m_reportFlag} << 11 |
        uint32_t{m_shareRateFlag} << 12 | uint32_t{m_specialMode[0]} << 13 |
        uint32_t{m_highProfileOption} << 16 | uint32_t{m_restoreEnabled} << 17 |
        uint32_t{m_shareOptionsFlag} << 22 | uint32_t{modeWordOne} << 23 |
        uint32_t{m_config.hdFlag != 0} << 26 | uint32_t{m_specialMode[1]} << 27 | (m_toolMask & 7) << 29;
    out->word[2] =
        Bytes(LowByte(m_effectiveCap), LowByte(m_sizeCap), LowByte(m_requestedCap), LowByte(m_ladderCap));
    out->word[3] = Bytes(static_cast<uint8_t>(m_count), static_cast<uint8_t>(m_config.streamKind),
                         LowByte(m_current), LowByte(m_capResult));
    // 255 stands for no limit, but In64kUnits also saturates there, so a very high limit looks the
    // same.
    const auto capUnits = [](uint64_t v, bool none) { return none ? uint8_t{255} : In64kUnits(v); };
    out->word[4] = Bytes(capUnits(m_bandwidth[0], m_bandwidth[0] == kNoBitrateLimit),
                         capUnits(m_bandwidth[1], m_bandwidth[1] == kNoBitrateLimit),
                         capUnits(m_hdBitrateCap, m_hdBitrateCap == kNoBitrateLimit),
                         capUnits(static_cast<uint32_t>(m_cpuBitrateCap), m_cpuBitrateCap == -1));
    out->word[5] = Bytes(LowByte(m_bandwidthIndex[0]), LowByte(m_bandwidthIndex[1]), LowByte(m_hdIndex),
                         LowByte(m_cpuIndex));
    out->word[6] = Bytes(static_cast<uint8_t>(m_companion[0] / 10), static_cast<uint8_t>(m_companion[1] / 10),
                         m_loss[0], m_loss[1]);
    uint8_t bitrates[4] = {}, widths[4] = {}, heights[4] = {};
    // No layer array counts as no layers, and more than four are cut to the four bytes available;
    // unused places stay zero.
    const int32_t layers =
        m_output.pSpatialLayer != nullptr ? std::clamp(m_output.nSpatialLayerNum, 0, 4) : 0;
    for (int32_t j = 0; j < layers; ++j) {
        const krvEncodeLayerParam& l = m_output.pSpatialLayer[j];
        bitrates[j] = In64kUnits(static_cast<uint32_t>(l.nBitrate));
        // Sizes are given in macroblocks, rounded up: 1080 becomes 1095 / 16 = 68.
        widths[j] = static_cast<uint8_t>((static_cast<uint32_t>(l.nWidth) + 15) / 16);
        heights[j] = static_cast<uint8_t>((static_cast<uint32_t>(l.nHeight) + 15) / 16);
    }
    out->word[7] = Bytes(bitrates[0], bitrates[1], bitrates[2], bitrates[3]);
    out->word[8] = Bytes(widths[0], widths[1], widths[2], widths[3]);
    out->word[9] = Bytes(heights[0], heights[1], heights[2], heights[3]);
    const auto capped = [](uint32_t v) { return static_cast<uint8_t>(std::min<uint32_t>(v, 255)); };
    // The slow-frame counts belong to the window still open, so they start again from zero each
    // time one closes.
    out->word[10] =
        Bytes(capped(m_windowSlow33), capped(m_windowSlow18), capped(m_overRun), capped(m_underRun));
    out->word[11] = 0;
    // Each field is masked to its width so that a large value cannot spill into its neighbour; the
    // thread count, for example, shows only its low six bits.
    out->word[12] = (uint32_t(m_cxLowest) & 3) | (uint32_t(m_cxHighest) & 3) << 2 |
                    (uint32_t(m_cxPos) & 3) << 4 | (m_verdict & 15) << 6 | (m_threads & 63) << 10 | 2u << 16 |
                    (m_cpu.state & 3) << 18 | (uint32_t(m_ladderPos) & 15) << 20 |
                    (uint32_t(m_ladderLast) & 15) << 24 | uint32_t{m_toolStep} << 28;
}

// Stream dumps.

namespace {

// Returns null when the path does not fit, since snprintf reports the full length it needed and a
// cut name could hit another file. Append mode lets successive calls with the same id, size and
// number build one stream. The caller closes the file.
FILE* OpenDump(uint32_t id, int32_t width, int32_t height, int32_t n, const char* folder) {
    char path[512];
    const int written =
        folder != nullptr
            ? std::snprintf(path, sizeof path, "%s/video_%x_%dx%d_%d.264", folder, id, width, height, n)
            : std::snprintf(path, sizeof path, "video_%x_%dx%d_%d.264", id, width, height, n);
    if (written < 0 || static_cast<size_t>(written) >= sizeof path) return nullptr;
    return std::fopen(path, "ab");
}

}  // namespace

void DumpEncodedBuffer(uint32_t id, int32_t width, int32_t height, int32_t n, const uint8_t* data,
                       uint32_t length, const char* folder) {
    FILE* file = OpenDump(id, width, height, n, folder);
    if (file == nullptr) return;
    if (data != nullptr && length != 0) std::fwrite(data, 1, length, file);
    std::fclose(file);
}

// Writes the items in order as one byte stream. Kind 2 is a list of separate units, each given a
// start code here; other kinds are written exactly as they are.
void DumpEncodedItems(uint32_t id, int32_t width, int32_t height, int32_t n,
                      const ns_util::krvBitstreamDesc* items, uint32_t count, const char* folder) {
    if (items == nullptr) return;
    FILE* file = OpenDump(id, width, height, n, folder);
    if (file == nullptr) return;
    // The four-byte Annex B start code, which lets a decoder find where each unit begins.
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    for (uint32_t i = 0; i < count; ++i) {
        const ns_util::krvBitstreamDesc& item = items[i];
        if (item.kind != 2) {
            if (item.data != nullptr && item.length > 0)
                std::fwrite(item.data, 1, static_cast<size_t>(item.length), file);
            continue;
        }
        if (item.entries == nullptr) continue;
        for (int32_t u = 0; u < item.count; ++u) {
            const ns_util::krvNalEntry& unit = item.entries[u];
            std::fwrite(kStartCode, 1, sizeof kStartCode, file);
            if (unit.data != nullptr && unit.length > 0)
                std::fwrite(unit.data, 1, static_cast<size_t>(unit.length), file);
        }
    }
    std::fclose(file);
}

}  // namespace Corvane
