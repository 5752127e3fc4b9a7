// Decode-side statistics of a received stream: per-second decode records (two values the
// decoder reports, the decode time and the share of slow decodes), the most frequent decode
// key, the timing of received frames (late and long-gapped arrivals give a state 0, 1 or 2),
// the last decoded size and how long it held. ParseSpsInfo reads the picture size and
// profile from a sequence parameter set through the framework decoder's own SPS query.
//
// The owner calls from one thread; the clock is the system's millisecond tick unless a test
// hands in its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

namespace Corvane {

class IVideoDecoder2;

// One second of decodes (40 bytes); means are rounded.
struct DecodeSecond {
    uint32_t time;
    uint32_t frames;
    uint32_t meanB, meanC;
    uint32_t decodeMs;     // mean
    uint32_t slowPercent;  // decodes above 33 ms, rounded
    uint32_t maxB, maxC, minB, minC;
};
static_assert(sizeof(DecodeSecond) == 40);

// The statistics of the last 30 seconds of decodes (16 words).
struct DecodeSummary {
    uint32_t maxBMean, maxCMean;
    uint32_t framesMean, framesMax, framesMin, framesDeviation;
    uint32_t decodeMean, decodeMax, decodeMin, decodeDeviation;
    uint32_t slowMean, slowMax, slowMin, slowDeviation;
    uint32_t dominantKey, dominantPercent;
};
static_assert(sizeof(DecodeSummary) == 16 * 4);

// One received frame, kept for 3000 ms by its arrival time.
struct ReceivedFrame {
    uint32_t timestamp;  // 90 kHz
    uint32_t arrival;    // ms
    uint32_t delay;      // ms
    uint32_t frames;
    uint32_t interval;  // ms
    uint32_t gap;       // ms
};

// The timing of the received frames (28 bytes). State 0: steady; 1: late frames; 2: late
// and long-gapped frames.
struct TimingSummary {
    uint32_t time;
    uint32_t records;
    uint32_t state;
    uint32_t gapMean, delayMean, intervalMean, framesMean;
};
static_assert(sizeof(TimingSummary) == 28);

// The last decoded size: how often it was reported since its first report.
struct DecodedSizeReport {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t repeats = 0;
    uint32_t first = 0;  // ms
};

inline constexpr uint32_t kSpsScratchBytes = 200;

class CCodecInfoCollection {
public:
    using Clock = std::function<uint32_t()>;
    static constexpr size_t kHistory = 30;
    static constexpr int kKeySlots = 4;

    explicit CCodecInfoCollection(Clock clock = {});
    virtual ~CCodecInfoCollection() = default;

    // One decode: four information bytes (the second and third steer the timing state),
    // two values, the decode time and a key. A key beyond the four slots is not counted.
    void AddDecodedFrame(const uint8_t info[4], uint32_t b, uint32_t c, uint32_t decodeMs, uint32_t key);
    // Counts reports of one size within 15000 ms of its first; sizes with a 0 are ignored.
    void NoteDecodedSize(uint32_t unused, uint32_t width, uint32_t height);
    // NAL types 5, 7 and 8.
    static bool IsParameterOrKeyNal(uint8_t header);
    // A received frame: `frames` in it, the current and the frame's 90 kHz timestamps, its
    // arrival time (ms) and delay (ms).
    void AddReceivedFrame(uint32_t unused, uint32_t frames, uint32_t currentTimestamp,
                          uint32_t frameTimestamp, uint32_t arrival, uint32_t delay);
    // Over the seconds of the last 30000 ms, all zero without any; then the history and the
    // key counts start over.
    void GetDecodeStats(DecodeSummary* out);
    void GetTimingStats(TimingSummary* out) const;

    // A NAL unit (header byte first) from a stream: *type = its NAL type (-1 for 6 bytes or
    // fewer), *profile = its second byte. A sequence parameter set of profile 66, 77 or 100
    // is cut at the next start code, unescaped into `scratch` (kSpsScratchBytes; at most
    // that many input bytes are read) and handed to the framework decoder's SPS query: the
    // size and the profile come from there. Another profile, another decoder or a failed
    // query give profile 0 and type -1. Always true.
    static bool ParseSpsInfo(uint8_t* scratch, IVideoDecoder2* decoder, const uint8_t* nal, uint32_t length,
                             int32_t* width, int32_t* height, int32_t* type, int32_t* profile);

    const std::deque<DecodeSecond>& History() const { return m_history; }
    const std::deque<ReceivedFrame>& Timing() const { return m_timing; }
    const DecodedSizeReport& SizeReport() const { return m_size; }

private:
    void CloseDecodeWindow(uint32_t now);
    void Summarise(uint32_t now);

    Clock m_clock;
    uint8_t m_info[4] = {};

    struct Window {
        bool open = false;
        uint32_t start = 0;
        uint32_t frames = 0;
        uint64_t b = 0, c = 0, decodeMs = 0;
        uint32_t slow = 0;
        uint32_t maxB = 0, maxC = 0, minB = 0, minC = 0;
    };
    Window m_window;
    struct KeySlot {
        uint32_t key = 0;
        uint32_t count = 0;  // 0: free
    };
    KeySlot m_keys[kKeySlots];
    std::deque<DecodeSecond> m_history;

    std::deque<ReceivedFrame> m_timing;
    TimingSummary m_summary{};
    bool m_summarised = false;
    uint32_t m_intervalLimit = 50;  // ms

    DecodedSizeReport m_size;
};

}  // namespace Corvane
