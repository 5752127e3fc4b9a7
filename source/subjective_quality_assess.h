// A per-second subjective score of an encoded stream, from the encoder's reports of its
// frames: the frame rate, the resolution and the quantiser are each scored 1 to 100 against
// what the stream's quality index asks for (a camera size and rate, or a screen-share rate),
// their product is the score, and the last 30 seconds give the statistics the owner reads.
// Where a frame carries no quantiser, the bitrate against the bitrate model stands in.
//
// The owner calls from one thread; the clock is the system's millisecond tick unless a test
// hands in its own.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

namespace Corvane {

// A size with the frame rate it goes with.
struct SizeAtRate {
    uint32_t width;
    uint32_t height;
    float frameRate;
};

// What a camera stream of quality index 0..4 is measured against.
inline constexpr SizeAtRate kReferenceSizes[5] = {
    {160, 90, 12}, {320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}};
// The frame rate a screen stream of index 0..3 is measured against.
inline constexpr float kScreenFrameRateTargets[4] = {1, 5, 25, 30};

// The owner's description of the source, 28 bytes of its block; the carried words are the
// owner's.
struct QualitySourceInfo {
    uint32_t valid = 0;
    uint32_t rate = 0;  // frames a second
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t carried[3] = {};
};
static_assert(sizeof(QualitySourceInfo) == 28);
// Where the description lies in the owner's block.
inline constexpr size_t kQualitySourceInfoOffset = 40;

// One scored second (56 bytes). Means are rounded.
struct QualitySecond {
    uint32_t time;  // ms, when the second closed
    uint32_t frames;
    uint32_t width, height;                                    // means
    uint32_t rate;                                             // kbit/s: 8 x bytes / ms
    uint32_t quantiser;                                        // mean
    uint32_t score;                                            // rounded
    uint32_t frameRateScore, resolutionScore, quantiserScore;  // truncated
    uint32_t maxWidth, maxHeight, minWidth, minHeight;
};
static_assert(sizeof(QualitySecond) == 56);

// The statistics of the last 30 seconds; a deviation is the rounded square root of the
// variance, at most 100.
struct QualitySummary {
    uint32_t framesDeviation;
    uint32_t rateDeviation;
    uint32_t quantiserMean, quantiserMax, quantiserMin, quantiserDeviation;
    uint32_t frameRateScoreMean, resolutionScoreMean, quantiserScoreMean;
    uint32_t scoreMean, scoreMax, scoreMin, scoreDeviation;
};
static_assert(sizeof(QualitySummary) == 13 * 4);

// The three partial scores, truncated.
struct PartialScores {
    int32_t frameRate = 0;
    int32_t resolution = 0;
    int32_t quantiser = 0;
};

class CSubjectiveQualityAssess {
public:
    using Clock = std::function<uint32_t()>;
    static constexpr size_t kHistory = 30;

    explicit CSubjectiveQualityAssess(Clock clock = {});
    virtual ~CSubjectiveQualityAssess() = default;

    // Clamped to 0..4.
    void SetQualityIndex(int8_t index);
    // Copies the description from `block` + kQualitySourceInfoOffset; a valid one with a
    // size moves the screen presets to that size (at most 1280x720) and halves them below.
    void SetSourceInfo(const uint8_t* block);
    // One encoded frame: its size in bytes and its quantiser (0-51; the top bit set when it
    // has none). The first frame a second after the window opened closes it into a scored
    // second.
    void AddEncodedFrame(bool screen, bool share, uint32_t width, uint32_t height, uint32_t bytes,
                         uint8_t quantiser);
    // Over the seconds of the last 30000 ms; all zero without any. Empties the history.
    void GetQualityStats(QualitySummary* out);

    // F x R x Q / 10000 for one second of `frames` frames at width x height and `rate` kbit/s;
    // `smoothedRate` (0: none) is the source's frame rate, `presets` the screen presets.
    static double ScoreSubjectiveQuality(bool screen, bool share, int index, uint32_t width, uint32_t height,
                                         uint32_t frames, uint32_t rate, uint8_t quantiser,
                                         uint32_t smoothedRate, const SizeAtRate presets[4],
                                         PartialScores* out);

    const std::deque<QualitySecond>& History() const { return m_history; }
    const SizeAtRate* Presets() const { return m_presets; }
    uint32_t SmoothedRate() const { return m_smoothedRate; }

private:
    void CloseWindow(bool screen, bool share, uint32_t now);

    Clock m_clock;
    int m_index = 0;
    QualitySourceInfo m_source;
    uint32_t m_smoothedRate = 0;
    SizeAtRate m_presets[4] = {{320, 180, 12}, {640, 360, 24}, {1280, 720, 30}, {1920, 1080, 30}};

    struct Window {
        bool open = false;
        uint32_t start = 0;
        uint32_t frames = 0;
        uint64_t width = 0, height = 0, bytes = 0, quantiser = 0;
        uint32_t maxWidth = 0, maxHeight = 0, minWidth = 0, minHeight = 0;
    };
    Window m_window;
    std::deque<QualitySecond> m_history;
};

}  // namespace Corvane
