// A solid backdrop's chroma bands and boundary table: the band bounds and hue-limit distances
// smoothed with value trackers, the luma limits of each band, the per-hue polar boundary the
// solid keyer reads (two quarter-ellipses per hue), and the running key history with its
// votes and the kernels' packed key parameters.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bgx_kernels.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace {

// The remainder of a negative number is negative in C++, so 360 is added before the second
// reduction: -30 becomes 330 and 390 becomes 30.
int32_t Wrap(int32_t h) {
    return ((h % 360) + 360) % 360;
}

constexpr float kSqrt3 = 1.7320508f;

// Trace codes of the luma-limit steps per band: outer channel term, outer divisor, inner
// table distance, inner channel term, inner divisor.
constexpr uint32_t kLumaTraces[2][5] = {
    {0xe667ffb9, 0xe65bffb9, 0xe6cfffb9, 0xe6bdffb9, 0xe6b0ffb9},
    {0xe644ffb9, 0xe637ffb9, 0xe69dffb9, 0xe68bffb9, 0xe67effb9},
};

}  // namespace

// Limits how far a tracked value may move from the tracker's current reference in one update. The
// result is v clamped to reference ± step, and step never exceeds m, which grows with the margin
// and the size of the trend.
int32_t krv_track_bound(const krvValueTrack& tracker, int32_t v, int32_t margin) {
    const int32_t s = tracker.MeanChange();
    const int32_t mx = tracker.deltas.maxValue();
    const int32_t n = std::abs(tracker.trend);
    // Rounded sixteenths of the margin, scaled by the trend. A margin of 16 gives 1 at trend 0 and
    // 3 at trend 2. The callers' smallest margin, 5, gives 0 at trend 0, which caps the step at 0.
    const int32_t m = (margin * (n + 1) + 8) >> 4;
    int32_t step;
    if (n == 0 && m > 1)
        step = 1;
    else if (n == 1 && s < m)
        step = s;
    else
        step = std::min((mx + s + 1) >> 1, m);
    const int32_t limit = tracker.cursor->reference;
    return std::clamp(v, limit - step, limit + step);
}

void krvCBackgroundExtraction::MeasureFrameKey() {
    const uint8_t* c = key_.colour;
    krvBgKeyModel& m = model_;
    m.hue = krv_bg_hue(c[0], c[1], c[2]);
    // Multiplying by 341 and shifting by 10 is a rounded division by three: a channel sum of 300
    // gives 100.
    m.luma = ((c[0] + c[1] + c[2]) * 341 + 512) >> 10;
    m.chroma = (krv_bg_chroma(sqrt10_, c[0], c[1], c[2]) + 1) / 3;
    const krv_bg_channels order = krv_bg_channel_order(c[0], c[1], c[2]);
    m.largest = order.largest;
    m.smallest = order.smallest;
}

// Replaces a raw yes/no decision with the one its vote history settles on, so the flag does not
// flip on a single frame. The caller must use the flag as rewritten here.
void krvCBackgroundExtraction::PushFlagHistory(int32_t* flag, int32_t vote) {
    krvVote32& v = model_.votes[vote];
    // Bit 0 is read before Add puts the new vote into the history; read afterwards, it would no
    // longer be the earlier one. An empty history counts as 0.
    const int32_t previous = v.count > 0 ? int32_t(v.bits & 1) : 0;
    v.Add(*flag);
    // A previous 1 is pressed on the decision while luma stays within 20 of the last recorded one,
    // or when the new flag agrees.
    const int32_t force = previous == 1 && (std::abs(model_.lastLuma - model_.luma) < 20 || *flag == 1);
    *flag = v.Decide(force);
}

// Finds the inner and outer luma radii of one band. Each is the semi-axis of an ellipse whose
// chroma semi-axis is y1 and which passes through chroma y0 at luma step v. It reads the band's
// mid bounds and its inner angle table, so both must be filled first.
void krvCBackgroundExtraction::LumaLimits(int32_t band, int32_t* inner_out, int32_t* outer_out) {
    krvBgKeyModel& m = model_;
    const uint32_t* codes = kLumaTraces[band];
    const bool bright = band == 0;
    const int32_t y = m.luma, a = m.chroma;
    const int32_t a1 = std::max(a, 1);
    const uint8_t* k = key_.colour;
    const auto trace = [&](int32_t which, int32_t p, int32_t q) {
        if (err_help_ != nullptr) err_help_->Report(0, "[VB]=%d, y0=%d, y1=%d", int32_t(codes[which]), p, q);
    };
    int32_t g, u0, flag;
    if (bright) {
        // A rounded point two thirds of the way from darkSpan to brightBound: 60 and 180 give 140.
        // The dark branch weights the same two values the other way round.
        g = ((key_.darkSpan + 2 * key_.brightBound) * 341 + 512) >> 10;
        const int32_t f = m.lumaTop;
        // Holds g between 16 and 32 above the band's top luma, then measures it from the key luma.
        // With f = 130, g = 140 and y = 100 the result is 146 - 100 = 46.
        u0 = std::min(f + 32, std::max(g, f + 16)) - y;
        flag = f >= g ? 1 : 0;
    } else {
        g = ((key_.brightBound + 2 * key_.darkSpan) * 341 + 512) >> 10;
        const int32_t f = m.lumaBottom;
        u0 = y - std::max(f - 32, std::min(f - 16, g));
        flag = f <= g ? 1 : 0;
    }
    // Each band votes in its own history. From here on the flag is the voted one and may differ
    // from the comparison above.
    PushFlagHistory(&flag, band);
    const krvBgChromaBand& cb = m.band[band];
    // The channel the band leans to: the largest for the bright side, the smallest for the
    // dark one, and the luma step it leaves.
    const int32_t c = key_.colour[bright ? m.largest : m.smallest];
    const auto channel_term = [&](int32_t e, int32_t which) {
        if (a == 0 && err_help_ != nullptr)
            err_help_->Report(0, "[VB]=%d, BgRgb=%d %d %d", int32_t(codes[which]), k[0], k[1], k[2]);
        // Headroom of at least 32 plus the share e/a of the channel's distance from luma. For the
        // bright side with c = 200, y = 120, a = 80 and e = 20 this is 55 + 20 = 75. Dividing by
        // a1 keeps a zero chroma from dividing by zero.
        return bright ? std::max(32, 255 - c) + ((c - y) * e + a / 2) / a1
                      : std::max(32, c) + ((y - c) * e + a / 2) / a1;
    };
    const auto radius = [](int32_t y1, float v, int32_t w) {
        const float q = (v * kSqrt3) * (v * kSqrt3);
        // Solves the ellipse equation for the luma semi-axis: y1 * v * sqrt(3) / sqrt(y1² - y0²),
        // with w as the difference of squares. For y1 = 50, y0 = 30 and v = 20 this is 50 * 34.64
        // / 40, cut to 43.
        return int32_t(std::sqrt(float(y1) * q * float(y1) / float(w)));
    };

    // Inner limit: from the strongest backdrop sample of the side.
    int32_t d = m.inner[band][Wrap(m.strongHue[band])];
    if (d == 0) {
        d = 1;
        if (err_help_ != nullptr)
            err_help_->Report(0, "[VB]=%d, refHue=%d, bgAbsCd=%d, bgRgb:%d %d %d", int32_t(codes[2]),
                              m.strongHue[band], m.strongChroma[band], k[0], k[1], k[2]);
    }
    const int32_t y1 = a - cb.midHigh;
    // Rescales the sample's chroma from the inner distance at its own hue to the y1 axis, with
    // rounding: chroma 20, y1 = 40 and d = 25 give 32.
    int32_t e = (m.strongChroma[band] * y1 + d / 2) / d;
    int32_t v = std::min(u0, m.strongLuma[band] + 32);
    if (flag) {
        e = a - cb.upper;
        v = std::max(u0, channel_term(e, 3));
    }
    // Keeping y0 at least 2 below y1 makes the first factor of w at least 2, so w is zero only
    // when y1 + y0 is.
    const int32_t y0 = std::min(y1 - 2, e);
    int32_t w = (y1 - y0) * (y1 + y0);
    if (w == 0) {
        w = 1;
        trace(4, y0, y1);
    }
    int32_t ri = radius(y1, float(v), w) + 1;

    // Outer limit.
    const int32_t oy0 = a - cb.midHigh, oy1 = a - cb.midLow;
    const int32_t u = flag ? std::max(u0, channel_term(oy0, 0)) : u0;
    int32_t ow = (oy1 - oy0) * (oy1 + oy0);
    if (ow == 0) {
        ow = 1;
        trace(1, oy0, oy1);
    }
    const int32_t r = radius(oy1, float(u), ow);
    int32_t ro;
    if (flag) {
        ro = r;
    } else {
        const int32_t big = int32_t((key_.brightBound - y) * kSqrt3 + 0.5f);
        if (ri < big) ri = std::min(std::max(ri, 3 * (a - cb.midHigh)), big);
        // The outer radius is pushed at least 28 past the inner one but not beyond big, unless r
        // already reaches big by itself. With ri = 50, r = 60 and big = 120 it becomes 78.
        ro = r >= big ? r : std::min(std::max(r, ri + 28), big);
        const int32_t grey = bright ? m.greyBright : m.greyDark;
        // A grey limit caps the outer radius and pulls the inner one at least 28 below it. The
        // reset value of 65535 is meant to be larger than ordinary radii, so it leaves them alone.
        if (ro >= grey) {
            ri = std::min(grey - 28, ri);
            ro = grey;
        }
    }
    *inner_out = ri;
    *outer_out = std::max(ro, ri);
}

// Smooths the four hue limits through trackers shared by both bands. Band 0 pushes the
// measurements and band 1 only reads the results back, so band 0 must run first. Inner limits are
// tracked as distances from the key hue, outer ones as absolute hues.
void krvCBackgroundExtraction::UpdateHueLimitTrackers(int32_t* iu, int32_t* il, int32_t* ou, int32_t* ol,
                                                      int32_t band) {
    krvValueTrack* tr = hue_limit_trackers_;
    const int32_t k = model_.hue;
    if (band == 1) {
        if (tr[0].pushes == 0) return;
        *iu = tr[kBgInnerUpper].cursor->reference;
        *il = tr[kBgInnerLower].cursor->reference;
        *ou = tr[kBgOuterUpper].cursor->reference - k;
        *ol = k - tr[kBgOuterLower].cursor->reference;
        return;
    }
    const int32_t up = k + *ou, down = k - *ol;
    int32_t up2 = up, down2 = down, iu2 = *iu, il2 = *il;
    if (tr[kBgInnerUpper].pushes > 0 && !model_.jump) {
        // The allowed movement comes from the mean gap between outer and inner limit on each side,
        // with 5 as its floor.
        int32_t mu = tr[kBgOuterUpper].mean - tr[kBgInnerUpper].mean - k;
        int32_t md = k - tr[kBgOuterLower].mean - tr[kBgInnerLower].mean;
        if (mu < 6) mu = 5;
        if (md < 6) md = 5;
        up2 = krv_track_bound(tr[kBgOuterUpper], up, mu);
        down2 = krv_track_bound(tr[kBgOuterLower], down, md);
        iu2 = krv_track_bound(tr[kBgInnerUpper], *iu, mu);
        il2 = krv_track_bound(tr[kBgInnerLower], *il, md);
        // Bounding each limit separately can make inner and outer cross. They then trade places
        // with a gap of one: hue 120, inner 45 and outer 160 become outer 166 and inner 40.
        if (k + iu2 >= up2) {
            const int32_t old = up2;
            up2 = k + iu2 + 1;
            iu2 = std::max(0, old - k);
        }
        if (down2 >= k - il2) {
            const int32_t old = down2;
            down2 = k - il2 - 1;
            il2 = std::max(0, k - old);
        }
    }
    // For a limit this close to half a turn the raw measurements are pushed and the caller's
    // values stay unsmoothed.
    if (up2 - k >= 176 || k - down2 >= 176) {
        tr[kBgInnerUpper].Push(*iu, *iu);
        tr[kBgInnerLower].Push(*il, *il);
        tr[kBgOuterUpper].Push(up, up);
        tr[kBgOuterLower].Push(down, down);
        return;
    }
    tr[kBgInnerUpper].Push(*iu, iu2);
    tr[kBgInnerLower].Push(*il, il2);
    tr[kBgOuterUpper].Push(up, up2);
    tr[kBgOuterLower].Push(down, down2);
    *iu = iu2, *il = il2, *ou = up2 - k, *ol = k - down2;
}

// Runs one band from bounds to luma limits in a fixed order: smooth the bounds, derive the mid
// bounds, build the angle tables, then call LumaLimits, which reads both the mid bounds and the
// inner table.
void krvCBackgroundExtraction::UpdateChromaBand(int32_t b) {
    krvBgKeyModel& m = model_;
    krvBgChromaBand& cb = m.band[b];
    krvValueTrack& lower_t = band_trackers_[b][0];
    krvValueTrack& upper_t = band_trackers_[b][1];
    const int32_t a = m.chroma;
    int32_t upper = cb.upper, lower = cb.lower;
    if (upper_t.pushes > 0 && !m.jump) {
        const int32_t e = std::max(5, upper_t.mean - lower_t.mean);
        int32_t f = krv_track_bound(lower_t, cb.lower, e);
        int32_t g = krv_track_bound(upper_t, cb.upper, e);
        // The bounds are limited independently and may cross. After the swap, upper stays below
        // the key chroma and lower at least 2 under upper.
        if (f > g) std::swap(f, g);
        upper = std::min(a - 1, g);
        lower = std::max(0, f);
        if (lower > upper - 2) lower = upper - 2;
    }
    upper_t.Push(cb.upper, upper);
    lower_t.Push(cb.lower, lower);
    cb.upper = upper, cb.lower = lower;

    const int32_t low = std::max(lower, 5);
    if (low < upper) {
        // Splits the band into rounded thirds: low 5 and upper 35 give e = 10, so midLow is 15 and
        // midHigh 25.
        const int32_t e = ((upper - low) * 341 + 512) >> 10;
        cb.midHigh = upper - e;
        cb.midLow = low + e;
        if (cb.cap1 != 0) {
            // The caps can only widen the middle section: midLow may only drop and midHigh only
            // rise.
            cb.midLow = std::min(cb.midLow, (cb.cap1 + low + 1) >> 1);
            cb.midHigh = std::max(cb.midHigh, (cb.cap2 + upper + 1) >> 1);
        }
    } else {
        const int32_t mid = (upper + low + 1) >> 1;
        cb.midHigh = mid + 1;
        cb.midLow = mid - 1;
    }
    // Chroma minus midHigh is thereby at least 3, and midLow lies at least 2 below midHigh.
    // LumaLimits relies on these gaps for its ellipse axes; midHigh has to be settled first.
    cb.midHigh = std::min(a - 3, cb.midHigh);
    cb.midLow = std::min(cb.midHigh - 2, cb.midLow);

    int32_t* d = m.distance[b];
    // Tracked outer hues are not wrapped at 360, so smoothing is kept to key hues away from the
    // wrap point.
    if (m.hue >= 61 && m.hue <= 299)
        UpdateHueLimitTrackers(&d[kBgInnerUpper], &d[kBgInnerLower], &d[kBgOuterUpper], &d[kBgOuterLower], b);
    BuildAngleTableInner(m.inner[b], m.hue, d[kBgInnerLower], d[kBgInnerUpper], a, cb.midHigh);
    BuildAngleTableOuter(m.outer[b], m.hue, d[kBgOuterLower], d[kBgOuterUpper], a, cb.midLow);
    int32_t limit[2];
    LumaLimits(b, &limit[0], &limit[1]);

    // Once the history is long enough and luma is steady, a large jump in a limit is refused and
    // the stored value kept. With 80 stored, a change of 10 passes and one of 11 does not.
    if (m.updates > 32 && std::abs(m.luma - m.lastLuma) <= 9) {
        for (int i = 0; i < 2; ++i) {
            const int32_t stored = cb.lumaLimit[i];
            const int32_t diff = std::abs(limit[i] - stored);
            if (diff > 20 || diff > stored / 8) limit[i] = stored;
        }
        // Either limit may have been put back on its own, so their order has to be restored.
        limit[1] = std::max(limit[0], limit[1]);
    }
    cb.lumaLimit[0] = std::min(limit[0], 1023);
    cb.lumaLimit[1] = std::min(limit[1], 1023);
}

// Updates both bands, then fills the boundary table with one row per hue and one packed entry per
// elevation, and marks the model ready.
void krvCBackgroundExtraction::UpdateChromaBands() {
    krvBgKeyModel& m = model_;
    // The floor of 10 leaves room for the gaps that UpdateChromaBand keeps below the key chroma.
    m.chroma = std::max(10, m.chroma);
    // Band 0 goes first because it pushes the hue-limit trackers that band 1 reads.
    UpdateChromaBand(0);
    UpdateChromaBand(1);
    uint32_t* rows = static_cast<uint32_t*>(tables_[kHueRows]);
    const float* cos2 = krv_bg_cos2_table();
    const float* sin2 = krv_bg_sin2_table();
    uint16_t first[181], second[181];
    for (int h = 0; h < 360; ++h) {
        // The outer chroma radius is kept at least 2 beyond the inner one before the ellipses are
        // computed.
        for (int b = 0; b < 2; ++b) m.outer[b][h] = uint8_t(std::max<int32_t>(m.outer[b][h], m.inner[b][h] + 2));
        kernels_.ellipse_radii(first, m.inner[0][h], m.band[0].lumaLimit[0], m.inner[1][h], m.band[1].lumaLimit[0],
                               cos2, sin2);
        kernels_.ellipse_radii(second, m.outer[0][h], m.band[0].lumaLimit[1], m.outer[1][h],
                               m.band[1].lumaLimit[1], cos2, sin2);
        uint32_t* row = rows + h * kKrvBgModelElevations;
        // The outer radius sits in the high 16 bits and the inner in the low: 100 and 60 pack to
        // 0x0064003C. The elevation count must fit the 181-entry buffers.
        for (int t = 0; t < kKrvBgModelElevations; ++t) row[t] = uint32_t(second[t]) << 16 | first[t];
    }
    // Row 360 repeats row 0, so a lookup at hue 360 needs no wrap; the table must have room for
    // 361 rows.
    std::memcpy(rows + 360 * kKrvBgModelElevations, rows, kKrvBgModelElevations * sizeof(uint32_t));
    m.ready = true;
}

void krvCBackgroundExtraction::AccumulateKeyHistory() {
    krvBgKeyModel& m = model_;
    m.historyCount += int32_t(key_.count);
    for (int c = 0; c < 3; ++c) m.historySum[c] += key_.sum[c];
    // The colour trackers take a sample on every second call, while the sums above grow on each
    // one.
    if (m.updates++ % 2 == 0)
        for (int c = 0; c < 3; ++c) colour_trackers_[c].Push(key_.colour[c], key_.colour[c]);
    for (int c = 0; c < 3; ++c) m.smoothed[c] = uint8_t(colour_trackers_[c].mean);
    // Halving count and sums together keeps their ratio nearly unchanged and leaves headroom
    // before the integers overflow.
    if (std::max({m.historyCount, m.historySum[0], m.historySum[1], m.historySum[2]}) > 0x3FFFFFFF) {
        m.historyCount /= 2;
        for (int c = 0; c < 3; ++c) m.historySum[c] /= 2;
    }
    std::copy_n(key_.colour, 3, m.last);
    // Comparisons against the previous luma, as in PushFlagHistory and UpdateChromaBand, must run
    // before this overwrites it.
    m.lastLuma = m.luma;
    m.votes[2].Add(m.hue > 120 && m.hue < 240 ? 1 : 0);
}

// Keeps a 32-entry sliding record of whether the key hue lies in 121 to 239, and refreshes the
// packed kernel parameters only while that record counts as stable.
void krvCBackgroundExtraction::UpdateKernelKeyParams() {
    krvBgKeyModel& m = model_;
    const int32_t k = m.hue;
    const int32_t flag = k >= 121 && k <= 239 ? 1 : 0;
    // The oldest bit must be read before the shift drops it; it is subtracted from the running
    // count once the window is full.
    const uint32_t leaving = m.stableBits >> 31;
    m.stableOnes += flag;
    m.stableBits = (m.stableBits << 1) | uint32_t(flag);
    if (m.stableCount < 32) {
        ++m.stableCount;
        m.stableResult = flag;
    } else {
        m.stableOnes -= int32_t(leaving);
        const int32_t near = krv_hue_distance(k, m.stableLastHue, nullptr) < 8 ? 1 : 0;
        // More than 20 hits out of 32 switch the result on. It then stays on while the hue moves
        // less than 8 or remains in range, so it does not flicker near the threshold.
        m.stableResult = m.stableOnes > 20 || (m.stableResult != 0 && (near != 0 || flag != 0)) ? 1 : 0;
    }
    m.stableLastHue = k;
    // Returning here leaves the earlier kernel parameters in place.
    if (m.stableResult != 1) return;
    const int32_t* d = m.distance[0];
    const int32_t y = m.luma;
    const uint8_t* c = key_.colour;
    const int8_t* dir = krv_bg_direction_table();
    // The mask stops a negative low half from spilling its sign bits into the high half: pack(3,
    // -2) is 0x0003FFFE.
    const auto pack = [](int32_t high, int32_t low) { return uint32_t(high) << 16 | (uint32_t(low) & 0xffff); };
    // The direction table holds four bytes per hue degree. Limits are capped at 120 degrees to
    // each side before the wrapped lookup.
    const int8_t* upper = dir + 4 * Wrap(k + std::min(d[kBgOuterUpper], 120));
    const int8_t* lower = dir + 4 * Wrap(k - std::min(d[kBgOuterLower], 120));
    m.kernelParams[0] = uint32_t(k);
    m.kernelParams[1] = pack(d[kBgOuterLower], d[kBgOuterUpper]);
    m.kernelParams[2] = pack(c[1] - y, c[0] - y);
    m.kernelParams[3] = uint32_t(c[2] - y);
    m.kernelParams[4] = pack(upper[1], upper[2]);
    m.kernelParams[5] = pack(lower[1], lower[2]);
    m.kernelParams[6] = 81;
}

// Initialises the trackers until one fails and returns that first error. The last colour, last
// luma and votes are cleared even then.
krv_result krvCBackgroundExtraction::ResetKeyTracking() {
    krvBgKeyModel& m = model_;
    m.jump = false;
    krv_result r = key_chroma_tracker_.Init(210);
    if (r == 0) r = key_hue_tracker_.Init(360);
    for (auto& band : band_trackers_)
        for (krvValueTrack& t : band)
            if (r == 0) r = t.Init(210);
    for (krvValueTrack& t : hue_limit_trackers_)
        if (r == 0) r = t.Init(360);
    std::fill_n(m.last, 3, uint8_t(0));
    m.lastLuma = 0;
    for (krvVote32& v : m.votes) v.Reset();
    return r;
}

// Puts the per-frame measurements back to neutral values; the trackers and the vote history are
// left alone.
void krvCBackgroundExtraction::ResetFrameStats() {
    krvBgKeyModel& m = model_;
    m.hue = m.luma = m.chroma = m.largest = m.smallest = 0;
    key_samples_[kKeyBackdropBright].reserve(900);
    key_samples_[kKeyBackdropDark].reserve(900);
    key_samples_[kKeyForegroundBright].reserve(450);
    key_samples_[kKeyForegroundDark].reserve(450);
    std::memset(m.chromaHist, 0, sizeof m.chromaHist);
    std::memset(m.hueHist, 0, sizeof m.hueHist);
    std::memset(m.lumaHist, 0, sizeof m.lumaHist);
    for (krvBgChromaBand& b : m.band) b = krvBgChromaBand{};
    for (auto& copy : m.distance) std::fill_n(copy, 4, 0);
    // The grey limits start high and the hue tables at 4 inside and 8 outside, so the outer
    // boundary already lies beyond the inner one.
    m.greyBright = m.greyDark = 65535;
    for (int b = 0; b < 2; ++b) {
        std::fill_n(m.inner[b], 360, uint8_t(4));
        std::fill_n(m.outer[b], 360, uint8_t(8));
    }
    m.keyFrame = true;
}

}  // namespace ns_vpp
