/*
 * Sums encoder reports into windows of about a second and scores each one. AddEncodedFrame adds to
 * m_window until a second has passed; CloseWindow then averages the sums, has
 * ScoreSubjectiveQuality rate them and appends the result to m_history, which GetQualityStats
 * reads and empties. The quality index and the presets are read only when a window closes, so a
 * change made during a second applies to all of it. No timer is involved: without frames, no
 * window closes.
 */
#include "source/subjective_quality_assess.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "source/layout_table.h"
#include "source/os_helpers.h"
#include "source/sample_stats.h"

namespace Corvane {

namespace {

constexpr uint32_t kSecondMs = 1000;
constexpr uint32_t kStatsWindowMs = 30000;
constexpr uint8_t kNoQuantiser = 0x80;
constexpr uint32_t kMaxQuantiser = 51;

// The score curves: the frame rate and the size below what is asked for, and the step of
// the quantiser (or the bitrate's share of the model's where there is no quantiser).
constexpr double kFrameRateSlope = 12.85;
constexpr double kSizeLinear = 9.09;
constexpr double kSizeSquare = 3.5;
constexpr double kMaxSizeRatio = 64;
constexpr uint32_t kFlatQuantiser = 30;
constexpr double kQuantiserBase = 107.04;
constexpr double kQuantiserStep = 0.22;
constexpr double kRateSlope = 5.355;
constexpr float kShareFrameRate = 25;

// The screen presets' candidate sizes, and the largest size a source keeps.
constexpr SizeAtRate kPresetCandidates[3] = {{320, 180, 0}, {640, 360, 0}, {1280, 720, 0}};
constexpr uint32_t kPresetMaxWidth = 1280, kPresetMaxHeight = 720, kPresetMinSide = 16;

double Clamp100(double v) {
    return std::clamp(v, 1.0, 100.0);
}

// Half the target costs 12.85 x ln 2, so 15 frames against 30 score about 91.1. Frames beyond the
// target earn nothing, and zero frames give minus infinity, which Clamp100 later raises to 1.
double FrameRateScore(double fps, double target) {
    return 100 + kFrameRateSlope * std::log(std::min(fps, target) / target);
}

// `area` must not be zero. A quarter of the reference area scores 100 - 9.09 x 1.39 - 3.5 x 1.92,
// about 80.7; a picture larger than the reference has its ratio raised to 1 and scores 100.
double SizeScore(double referenceArea, double area) {
    const double lm = std::log(std::clamp(referenceArea / area, 1.0, kMaxSizeRatio));
    return 100 - kSizeLinear * lm - kSizeSquare * lm * lm;
}

uint32_t Even(uint64_t v) {
    return static_cast<uint32_t>(v & ~uint64_t{1});
}

}  // namespace

CSubjectiveQualityAssess::CSubjectiveQualityAssess(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(GetTickCountMs)) {}

void CSubjectiveQualityAssess::SetQualityIndex(int8_t index) {
    m_index = std::clamp<int>(index, 0, 4);
}

void CSubjectiveQualityAssess::SetSourceInfo(const uint8_t* block) {
    if (block == nullptr) return;
    // Copied before the checks, so the source's rate is taken over even when the size is rejected;
    // the presets then stay as they were.
    std::memcpy(&m_source, block + kQualitySourceInfoOffset, sizeof m_source);
    if (m_source.valid == 0 || m_source.width == 0 || m_source.height == 0) return;
    uint64_t w = m_source.width, h = m_source.height;
    if (w > kPresetMaxWidth || h > kPresetMaxHeight) {
        // Into 1280x720, keeping the aspect.
        if (w * kPresetMaxHeight < h * kPresetMaxWidth) {
            w = w * kPresetMaxHeight / h;
            h = kPresetMaxHeight;
        } else {
            h = h * kPresetMaxWidth / w;
            w = kPresetMaxWidth;
        }
    } else {
        w = std::max<uint64_t>(w, kPresetMinSide);
        h = std::max<uint64_t>(h, kPresetMinSide);
    }
    const uint64_t area = w * h;
    // The candidate nearest in area decides which preset gets the source's size; on a tie the
    // smaller one stays. 1152x720 lies nearest to 1280x720, so presets 2 and 3 become 1152x720,
    // preset 1 576x360 and preset 0 288x180.
    int n = 0;
    uint64_t best = UINT64_MAX;
    for (int i = 0; i < 3; ++i) {
        const uint64_t a = uint64_t{kPresetCandidates[i].width} * kPresetCandidates[i].height;
        const uint64_t distance = a > area ? a - area : area - a;
        if (distance < best) {
            best = distance;
            n = i;
        }
    }
    for (int k = n; k < 4; ++k) {
        m_presets[k].width = static_cast<uint32_t>(w);
        m_presets[k].height = static_cast<uint32_t>(h);
    }
    for (int k = n - 1; k >= 0; --k) {
        m_presets[k].width = m_presets[k + 1].width / 2;
        m_presets[k].height = m_presets[k + 1].height / 2;
    }
}

void CSubjectiveQualityAssess::AddEncodedFrame(bool screen, bool share, uint32_t width, uint32_t height,
                                               uint32_t bytes, uint8_t quantiser) {
    const uint32_t now = m_clock();
    Window& w = m_window;
    if (!w.open) {
        w = Window{};
        w.open = true;
        w.start = now;
    }
    // CloseWindow leaves the next window open but without frames, so the minimums are seeded here;
    // starting from 0 they would stay 0.
    if (w.frames == 0) {
        w.minWidth = width;
        w.minHeight = height;
    }
    ++w.frames;
    w.width += width;
    w.height += height;
    w.bytes += bytes;
    w.quantiser += quantiser;
    w.maxWidth = std::max(w.maxWidth, width);
    w.maxHeight = std::max(w.maxHeight, height);
    w.minWidth = std::min(w.minWidth, width);
    w.minHeight = std::min(w.minHeight, height);
    // The closing frame still counts in the window it closes, and its `screen` and `share` decide
    // how the whole window is scored. The unsigned difference survives a wrap of the tick.
    if (now - w.start >= kSecondMs) CloseWindow(screen, share, now);
}

void CSubjectiveQualityAssess::CloseWindow(bool screen, bool share, uint32_t now) {
    // Blends in an eighth of the new rate in whole numbers: after 30, a source at 15 gives (15 +
    // 210) / 8 = 28. It runs before the scoring, which takes the updated value.
    if (m_source.rate != 0)
        m_smoothedRate = m_smoothedRate == 0 ? m_source.rate : (m_source.rate + 7 * m_smoothedRate) / 8;
    const Window& w = m_window;
    QualitySecond s{};
    s.time = now;
    s.frames = w.frames;
    s.width = RoundedMean(w.width, w.frames);
    s.height = RoundedMean(w.height, w.frames);
    // At least 1000 ms have passed here, so the divisor is never zero; 125000 bytes in 1000 ms
    // make 1000 kbit/s.
    s.rate = static_cast<uint32_t>(std::min<uint64_t>(8 * w.bytes / (now - w.start), UINT32_MAX));
    s.quantiser = RoundedMean(w.quantiser, w.frames);
    PartialScores partial;
    const double score =
        ScoreSubjectiveQuality(screen, share, m_index, s.width, s.height, s.frames, s.rate,
                               static_cast<uint8_t>(s.quantiser), m_smoothedRate, m_presets, &partial);
    s.score = static_cast<uint32_t>(std::lround(score));
    s.frameRateScore = static_cast<uint32_t>(partial.frameRate);
    s.resolutionScore = static_cast<uint32_t>(partial.resolution);
    s.quantiserScore = static_cast<uint32_t>(partial.quantiser);
    s.maxWidth = w.maxWidth;
    s.maxHeight = w.maxHeight;
    s.minWidth = w.minWidth;
    s.minHeight = w.minHeight;
    m_history.push_back(s);
    if (m_history.size() > kHistory) m_history.pop_front();
    // The next window starts now and not at its first frame, so a pause in the stream counts
    // towards its length.
    m_window = Window{};
    m_window.open = true;
    m_window.start = now;
}

double CSubjectiveQualityAssess::ScoreSubjectiveQuality(bool screen, bool share, int index, uint32_t width,
                                                        uint32_t height, uint32_t frames, uint32_t rate,
                                                        uint8_t quantiser, uint32_t smoothedRate,
                                                        const SizeAtRate presets[4], PartialScores* out) {
    const double area = static_cast<double>(width) * height;
    const bool sized = width != 0 && height != 0;
    double f = 0, r = 100;
    float modelRate = 0;  // the frame rate the bitrate model is asked for
    if (!screen) {
        const SizeAtRate& ref = kReferenceSizes[std::clamp(index, 0, 4)];
        const double fps = std::max<uint32_t>(frames, 1);
        f = FrameRateScore(fps, ref.frameRate);
        if (sized) r = SizeScore(static_cast<double>(ref.width) * ref.height, area);
        modelRate = static_cast<float>(frames);
    } else if (share) {
        f = FrameRateScore(frames, kShareFrameRate);
        if (sized) {
            // The preset in the picture's shape.
            const SizeAtRate& p = presets[std::clamp(index, 0, 3)];
            uint32_t pw = p.width, ph = p.height;
            // A picture taller than 16:9 keeps the preset's height, any other its width: 1024x768
            // under a 1280x720 preset is measured against 960x720.
            if (uint64_t{height} * 16 > uint64_t{width} * 9)
                pw = Even(uint64_t{width} * ph / height);
            else
                ph = Even(uint64_t{height} * pw / width);
            r = SizeScore(static_cast<double>(pw) * ph, area);
        }
        modelRate = kScreenFrameRateTargets[std::clamp(index, 0, 3)];
    } else {
        // Index 4 reads as 3; with a source rate the target is at most 25 and the source's.
        float t = kScreenFrameRateTargets[std::clamp(index, 0, smoothedRate != 0 ? 2 : 3)];
        if (smoothedRate != 0) t = std::min(t, static_cast<float>(smoothedRate));
        f = FrameRateScore(frames, t);
        modelRate = t;
    }

    double q = 100;
    if ((quantiser & kNoQuantiser) != 0) {
        // The rate (kbit/s) against the model's bit/s; a picture without a size needs nothing.
        const uint32_t model = CalcBitrateForQuality(width, height, modelRate, 1.0f);
        const double share =
            model == 0 ? 1.0 : std::clamp(static_cast<double>(rate) * 1000 / model, 0.0, 1.0);
        q = 100 + kRateSlope * std::log(share);
    } else {
        const uint32_t qp = std::min<uint32_t>(quantiser, kMaxQuantiser);
        // The curve joins the flat part without a jump: 107.04 - 0.22 x 32 is 100 at 30; 36 gives
        // about 93 and 51 about 27.4.
        if (qp >= kFlatQuantiser) q = kQuantiserBase - kQuantiserStep * std::exp2(qp / 6.0);
    }
    // A logarithm of zero has left minus infinity, which must become 1 before the product and
    // before the integer casts, where it would be undefined.
    f = Clamp100(f);
    r = Clamp100(r);
    q = Clamp100(q);
    if (out != nullptr) *out = {static_cast<int32_t>(f), static_cast<int32_t>(r), static_cast<int32_t>(q)};
    return f * r * q / 10000;
}

void CSubjectiveQualityAssess::GetQualityStats(QualitySummary* out) {
    const uint32_t now = m_clock();
    std::vector<uint32_t> frames, rates, quantisers, fs, rs, qs, scores;
    for (const QualitySecond& s : m_history) {
        // Each entry spans at least a second, so 30 of them can reach back further than the
        // statistics do.
        if (now - s.time >= kStatsWindowMs) continue;
        frames.push_back(s.frames);
        rates.push_back(s.rate);
        quantisers.push_back(s.quantiser);
        fs.push_back(s.frameRateScore);
        rs.push_back(s.resolutionScore);
        qs.push_back(s.quantiserScore);
        scores.push_back(s.score);
    }
    // Happens even when `out` is null. The open window is kept and goes into a later reading.
    m_history.clear();
    if (out == nullptr) return;
    const SampleStats qp = StatsOf(quantisers), score = StatsOf(scores);
    *out = QualitySummary{StatsOf(frames).deviation,
                          StatsOf(rates).deviation,
                          qp.mean,
                          qp.max,
                          qp.min,
                          qp.deviation,
                          StatsOf(fs).mean,
                          StatsOf(rs).mean,
                          StatsOf(qs).mean,
                          score.mean,
                          score.max,
                          score.min,
                          score.deviation};
}

}  // namespace Corvane
