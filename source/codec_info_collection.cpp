/*
 * Gathers decoding and arrival figures of a video stream and reads picture sizes from sequence
 * parameter sets. Decoded frames add up in a window that closes into one history entry, and
 * GetDecodeStats summarises the recent entries and empties the history. Received frames go to a
 * separate list, from which AddReceivedFrame now and then makes the summary that GetTimingStats
 * copies. The two sides meet in m_info, which arrives with decoded frames and steers the interval
 * limit and the state. No lock is taken here, so callers must keep calls from overlapping.
 */
#include "source/codec_info_collection.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "source/os_helpers.h"
#include "source/sample_stats.h"
#include "source/video_decoder.h"

namespace Corvane {

namespace {

constexpr uint32_t kSecondMs = 1000;
constexpr uint32_t kStatsWindowMs = 30000;
constexpr uint32_t kSlowDecodeMs = 33;

// Received-frame timing.
constexpr uint32_t kTimingKeptMs = 3000;
constexpr uint32_t kSummaryEveryMs = 3000;
// Timestamps run at 90 kHz, so a step of 2970 ticks is 33 ms.
constexpr uint32_t kTicksPerMs = 90;
constexpr uint32_t kDefaultInterval = 33;
constexpr uint32_t kShortestInterval = 16;
constexpr uint32_t kShortInterval = 15;
constexpr uint32_t kLongGapMs = 1000;
constexpr uint32_t kSizeHoldMs = 15000;

// Sequence parameter sets.
constexpr uint32_t kShortestUnit = 6;
constexpr uint8_t kNalTypeSps = 7;

// The Baseline, Main and High profiles of H.264.
bool KnownProfile(uint8_t profileIdc) {
    return profileIdc == 66 || profileIdc == 77 || profileIdc == 100;
}

// The unit ends at the next start code, 00 00 00 01 or a 00 00 01 after a nonzero byte,
// keeping that start code's first zero byte.
uint32_t CutAtStartCode(const uint8_t* nal, uint32_t length) {
    // Starts at 1 because the unit begins with its header byte, not a start code. 67 42 00 00 01
    // is cut to 67 42 00, as is 67 42 00 00 00 01.
    for (uint32_t i = 1; i + 2 < length; ++i) {
        if (nal[i] != 0 || nal[i + 1] != 0) continue;
        if (i + 3 < length && nal[i + 2] == 0 && nal[i + 3] == 1) return i + 1;
        if (nal[i + 2] == 1 && nal[i - 1] != 0) return i + 1;
    }
    return length;
}

// Drops each 03 that follows two zero bytes; reads at most kSpsScratchBytes.
uint32_t Unescape(const uint8_t* in, uint32_t length, uint8_t* out) {
    uint32_t n = 0;
    uint32_t zeros = 0;
    // The limit counts input bytes and the output is never longer, so a block of kSpsScratchBytes
    // is enough. 00 00 03 01 becomes 00 00 01.
    for (uint32_t i = 0; i < std::min(length, kSpsScratchBytes); ++i) {
        const uint8_t b = in[i];
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out[n++] = b;
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return n;
}

}  // namespace

CCodecInfoCollection::CCodecInfoCollection(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(GetTickCountMs)) {}

// --- Decodes -----------------------------------------------------------------------------

void CCodecInfoCollection::AddDecodedFrame(const uint8_t info[4], uint32_t b, uint32_t c, uint32_t decodeMs,
                                           uint32_t key) {
    // Null keeps the bytes of an earlier frame, which the timing side goes on using.
    if (info != nullptr) std::memcpy(m_info, info, sizeof m_info);
    const uint32_t now = m_clock();
    Window& w = m_window;
    if (!w.open) {
        w = Window{};
        w.open = true;
        w.start = now;
    }
    // The first frame sets the minima, so the window's initial values take no part in them.
    if (w.frames == 0) {
        w.minB = b;
        w.minC = c;
    }
    ++w.frames;
    w.b += b;
    w.c += c;
    w.decodeMs += decodeMs;
    if (decodeMs > kSlowDecodeMs) ++w.slow;
    w.maxB = std::max(w.maxB, b);
    w.maxC = std::max(w.maxC, c);
    w.minB = std::min(w.minB, b);
    w.minC = std::min(w.minC, c);

    // Looks for the key's slot, then for the first free one. A count of 0 marks a slot as free, so
    // key 0 is an ordinary key; when the slots are used up, a new key goes uncounted.
    KeySlot* slot = nullptr;
    for (KeySlot& k : m_keys)
        if (k.count != 0 && k.key == key) slot = &k;
    for (KeySlot& k : m_keys)
        if (slot == nullptr && k.count == 0) {
            slot = &k;
            slot->key = key;
        }
    if (slot != nullptr) ++slot->count;

    // Unsigned subtraction survives the tick wrap: from 0xFFFFFF00 to 0x300 is 1024 ms. Only a
    // frame closes a window, so after a pause one entry can cover much more than a second.
    if (now - w.start >= kSecondMs) CloseDecodeWindow(now);
}

// Called after a frame has been added, so the divisor is at least 1.
void CCodecInfoCollection::CloseDecodeWindow(uint32_t now) {
    const Window& w = m_window;
    DecodeSecond s{};
    s.time = now;
    s.frames = w.frames;
    s.meanB = RoundedMean(w.b, w.frames);
    s.meanC = RoundedMean(w.c, w.frames);
    s.decodeMs = RoundedMean(w.decodeMs, w.frames);
    // Scaled before dividing to keep the fraction: 1 slow frame of 30 gives 3 percent.
    s.slowPercent = RoundedMean(uint64_t{w.slow} * 100, w.frames);
    s.maxB = w.maxB;
    s.maxC = w.maxC;
    s.minB = w.minB;
    s.minC = w.minC;
    m_history.push_back(s);
    if (m_history.size() > kHistory) m_history.pop_front();
    // The closing frame belongs to the old window; the new one starts at its time with no frames.
    m_window = Window{};
    m_window.open = true;
    m_window.start = now;
}

void CCodecInfoCollection::GetDecodeStats(DecodeSummary* out) {
    const uint32_t now = m_clock();
    std::vector<uint32_t> maxB, maxC, frames, decode, slow;
    for (const DecodeSecond& s : m_history) {
        // Age is counted from the moment an entry was closed; the window still open is not
        // included.
        if (now - s.time >= kStatsWindowMs) continue;
        maxB.push_back(s.maxB);
        maxC.push_back(s.maxC);
        frames.push_back(s.frames);
        decode.push_back(s.decodeMs);
        slow.push_back(s.slowPercent);
    }
    DecodeSummary summary{};
    if (!frames.empty()) {
        const SampleStats f = StatsOf(frames), d = StatsOf(decode), p = StatsOf(slow);
        // The values are assigned by position, so they must follow the field order of
        // DecodeSummary. The last two are filled in below.
        summary = {StatsOf(maxB).mean,
                   StatsOf(maxC).mean,
                   f.mean,
                   f.max,
                   f.min,
                   f.deviation,
                   d.mean,
                   d.max,
                   d.min,
                   d.deviation,
                   p.mean,
                   p.max,
                   p.min,
                   p.deviation,
                   0,
                   0};
        // Key counts run since the previous call, including frames of the open window. A tie keeps
        // the earlier slot, and the percentage is cut, so 2 of 3 gives 66.
        const KeySlot* dominant = &m_keys[0];
        uint64_t counted = 0;
        for (const KeySlot& k : m_keys) {
            counted += k.count;
            if (k.count > dominant->count) dominant = &k;
        }
        summary.dominantKey = dominant->key;
        summary.dominantPercent =
            counted == 0 ? 0 : static_cast<uint32_t>(uint64_t{dominant->count} * 100 / counted);
    }
    // Reading uses up the data even when out is null; another call before a window closes reports
    // zeros.
    m_history.clear();
    std::fill(std::begin(m_keys), std::end(m_keys), KeySlot{});
    if (out != nullptr) *out = summary;
}

void CCodecInfoCollection::NoteDecodedSize(uint32_t /*unused*/, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return;
    const uint32_t now = m_clock();
    // The same size counts as a repeat for 15 seconds from its first sighting; after that, or on a
    // new size, the record restarts at 1.
    if (m_size.repeats != 0 && width == m_size.width && height == m_size.height &&
        now - m_size.first < kSizeHoldMs) {
        ++m_size.repeats;
        return;
    }
    m_size = {width, height, 1, now};
}

bool CCodecInfoCollection::IsParameterOrKeyNal(uint8_t header) {
    // The low five bits hold the H.264 type: 5 is a key picture slice, 7 and 8 are parameter sets.
    // 0x65 gives 5.
    const uint8_t type = header & 31;
    return type == 5 || type == 7 || type == 8;
}

// --- Received-frame timing ---------------------------------------------------------------

void CCodecInfoCollection::AddReceivedFrame(uint32_t /*unused*/, uint32_t frames, uint32_t currentTimestamp,
                                            uint32_t frameTimestamp, uint32_t arrival, uint32_t delay) {
    const uint32_t now = m_clock();
    // Arrival must be on the same clock and not ahead of now, or the difference wraps to a huge
    // value and the record is dropped.
    std::erase_if(m_timing, [&](const ReceivedFrame& r) { return now - r.arrival > kTimingKeptMs; });
    const auto count = static_cast<uint32_t>(m_timing.size());
    uint32_t interval = kDefaultInterval, gap = 0;
    if (count >= 2) {
        const uint32_t first = m_timing.front().timestamp, last = m_timing.back().timestamp;
        uint32_t span = 0;
        if (frames != 0 && currentTimestamp != 0) {
            span = (currentTimestamp - first) / kTicksPerMs;
            gap = (currentTimestamp - last) / kTicksPerMs;
        } else {
            span = (last - first) / kTicksPerMs;
        }
        // With 4 records kept, 1 new frame and a span of 132 ms, this is 132 / 4 = 33. At least
        // two records are present here, so the divisor is never 0.
        interval = static_cast<uint32_t>(uint64_t{span} / (uint64_t{frames} + count - 1));
        // The third information byte allows a longer frame interval.
        const auto limit = static_cast<uint32_t>(m_intervalLimit * (m_info[2] != 0 ? 1.3 : 1.0));
        interval = std::min(interval, limit);
        // Anything below 16, including 0, becomes 15, so the lateness test in Summarise has a
        // usable interval.
        if (interval < kShortestInterval) interval = kShortInterval;
    }
    m_timing.push_back({frameTimestamp, arrival, delay, frames, interval, gap});
    // The flag lets the first summary come as soon as two records exist, whatever the clock reads.
    const bool due = !m_summarised || now - m_summary.time > kSummaryEveryMs;
    if (m_timing.size() >= 2 && due) Summarise(now);
}

void CCodecInfoCollection::Summarise(uint32_t now) {
    const auto n = static_cast<uint32_t>(m_timing.size());
    uint32_t late = 0, longGaps = 0;
    uint64_t gaps = 0, delays = 0, intervals = 0, frames = 0;
    for (const ReceivedFrame& r : m_timing) {
        // With an interval of 33 the bound is 36.3, so a delay of 37 is late and 36 is not.
        if (r.delay > 1.1 * r.interval) ++late;
        if (r.gap > kLongGapMs) ++longGaps;
        gaps += r.gap;
        delays += r.delay;
        intervals += r.interval;
        frames += r.frames;
    }
    // Share of the records above a percentage.
    const auto above = [n](uint32_t k, uint32_t percent) {
        // Multiplying instead of dividing avoids rounding; the test is strict, so 4 of 10 is not
        // above 40 percent.
        return uint64_t{k} * 100 > uint64_t{percent} * n;
    };
    const uint8_t a = m_info[1], b = m_info[2];
    uint32_t state = 0;
    // With both bytes 0 the state goes no higher than 1. With only b set, long gaps matter just in
    // combination with late records; with a set they can raise the state alone, to 1 from 40
    // percent and to 2 above 80.
    if (a != 0 || b != 0) {
        if (above(late, 40) && above(longGaps, 60))
            state = 2;
        else if (a == 0)
            state = late > 0 ? 1 : 0;
        else if (above(longGaps, 80))
            state = 2;
        else if (late > 0 || uint64_t{longGaps} * 100 >= uint64_t{40} * n)
            state = 1;
    } else if (late > 0) {
        state = 1;
    }
    m_summary = {now,
                 n,
                 state,
                 RoundedMean(gaps, n),
                 RoundedMean(delays, n),
                 RoundedMean(intervals, n),
                 RoundedMean(frames, n)};
    m_summarised = true;
}

void CCodecInfoCollection::GetTimingStats(TimingSummary* out) const {
    if (out != nullptr) *out = m_summary;
}

// --- Sequence parameter sets -------------------------------------------------------------

bool CCodecInfoCollection::ParseSpsInfo(uint8_t* scratch, IVideoDecoder2* decoder, const uint8_t* nal,
                                        uint32_t length, int32_t* width, int32_t* height, int32_t* type,
                                        int32_t* profile) {
    int32_t w = 0, h = 0, t = 0, p = 0;
    // The paths end here and return true, so a caller must look at the type: -1 means the unit was
    // too short or its header could not be read.
    const auto report = [&] {
        if (width != nullptr) *width = w;
        if (height != nullptr) *height = h;
        if (type != nullptr) *type = t;
        if (profile != nullptr) *profile = p;
        return true;
    };
    if (nal == nullptr || length <= kShortestUnit) {
        t = -1;
        return report();
    }
    t = nal[0] & 31;
    // Only a parameter set has its profile here; for another unit type this is simply the second
    // byte, reported with size 0.
    p = nal[1];
    if (t != kNalTypeSps) return report();
    if (KnownProfile(nal[1]) && scratch != nullptr) {
        const uint32_t bytes = Unescape(nal, CutAtStartCode(nal, length), scratch);
        // Only the framework's own decoder has the query.
        auto* framework = dynamic_cast<CVideoDecoder2*>(decoder);
        const SequenceHeaderInfo* info = nullptr;
        if (framework != nullptr &&
            framework->ParseSequenceHeader(reinterpret_cast<const char*>(scratch), static_cast<int>(bytes),
                                           &info) &&
            info != nullptr) {
            // Size and profile now come from the decoder, replacing the byte read above; the type
            // stays 7.
            w = info->width;
            h = info->height;
            p = info->value3;
            return report();
        }
    }
    p = 0;
    t = -1;
    return report();
}

}  // namespace Corvane
