// A solid backdrop's hue limits: the hue histograms they are read from (backdrop, off-key
// foreground, mixed and sampled-pixel hues), the hue band table they widen by, and whether
// the key sits in the middle third of the hue circle (a blue-green key).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp {

namespace {

// The fields are index, first hue, last hue and width in hues, both ends included. Together with
// the wrapping band they cover all 360 hues without overlap.
constexpr krv_bg_hue_band kKeyBands[4] = {{0, 21, 90, 70}, {1, 91, 120, 30}, {2, 121, 240, 120}, {3, 241, 320, 80}};
// Its lower end is above its upper end, so a plain range test can never match it; the lookup
// returns it when the other bands fail.
constexpr krv_bg_hue_band kKeyWrapBand = {4, 321, 20, 60};

int32_t Wrap(int32_t h) {
    // The remainder of a negative number is negative in C++, hence the second step: -5 becomes
    // 355.
    return ((h % 360) + 360) % 360;
}

// The signed hue step from `from` to `to`, in (−180, 180].
int32_t Signed(int32_t to, int32_t from) {
    // From 350 to 10 the step is +20, and from 10 to 350 it is -20. Exactly opposite hues give
    // +180.
    const int32_t d = Wrap(to - from);
    return d > 180 ? d - 360 : d;
}

int32_t Dist(int32_t a, int32_t b) {
    return krv_hue_distance(Wrap(a), Wrap(b), nullptr);
}

// The outer limit's window slid from `b0` in direction `dir` towards the histogram limit
// `len` bins away, starting `e` wide; the hue in front of the first well-filled bin of the
// last accepted window, or its far end when none is.
int32_t SlideOuter(const uint16_t* t, int32_t b0, int32_t len, int32_t e, int32_t g, int32_t dir) {
    // Index j counts steps away from the start, so the same code serves both limits: with b0 = 100
    // and dir = -1, bin(3) is hue 97.
    const auto bin = [&](int32_t j) { return int32_t(t[Wrap(b0 + dir * j)]); };
    const auto sum = [&](int32_t lo, int32_t hi) {
        int32_t s = 0;
        for (int32_t j = lo; j < hi; ++j) s += bin(j);
        return s;
    };
    // The length can be negative when the histogram limit lies inside the start; the window then
    // still holds at least one bin and the sliding loop does not run.
    int32_t lo = 0, hi = std::max(1, std::min(len + 5, e));
    int32_t s = sum(lo, hi);
    while (s == 0 && hi < len) s += bin(hi++);
    // These three keep the last accepted window, so a step that is rejected below leaves no trace
    // in the result.
    int32_t first = lo, end = hi, last = s;
    while (hi < len) {
        // Sliding ends when the nearest bin is already filled or the window holds enough samples.
        // With g = 0 the first threshold is 0, so the window stays where it started.
        if (bin(lo) >= std::min(2 * g, 6) || last >= std::max(40, g * (hi - lo) / 2)) break;
        ++lo, ++hi;
        s = sum(lo, hi);
        while (s == 0 && hi < len) s += bin(hi++);
        // A sudden rise means the window has run into the next cluster of hues, so the previous
        // window is kept.
        if (s >= last + std::max(4, g)) break;
        first = lo, end = hi, last = s;
    }
    for (int32_t j = first; j < end; ++j)
        if (bin(j) >= 3) return Wrap(b0 + dir * (j - 1));
    return Wrap(b0 + dir * end);
}

}  // namespace

// Expects a wrapped hue. Whatever the four plain bands do not hold, such as 0 to 20, falls to the
// wrapping band.
krv_bg_hue_band krv_bg_key_hue_band(int32_t hue) {
    for (const krv_bg_hue_band& b : kKeyBands)
        if (b.lower <= hue && hue <= b.upper) return b;
    return kKeyWrapBand;
}

// The start is included and the end is not, so equal ends give 0. Pass unwrapped ends across the
// circle's seam: 350 to 370 upwards adds bins 350 to 359 and 0 to 9, while 350 to 10 would add
// nothing.
int32_t krv_bg_sum_hue_range(const uint16_t* bins, int32_t from, int32_t to, int32_t direction) {
    int32_t sum = 0;
    if (direction > 0)
        for (int32_t h = from; h < to; ++h) sum += bins[Wrap(h)];
    else
        for (int32_t h = from; h > to; --h) sum += bins[Wrap(h)];
    return sum;
}

// Reads the sector totals that BuildHueHistograms fills, so it must run after that. Up to 32
// updates it judges the current totals, later it relies on the accumulated vote.
int32_t krvCBackgroundExtraction::IsMidSectorKey() const {
    const krvBgKeyModel& m = model_;
    if (m.updates <= 32) {
        // The middle sector must hold about four times each of the others. Totals of 10, 38 and 5
        // just pass, as 38 + 2 = 40, and an empty histogram passes too.
        const int32_t mid = m.sectors[1] + 2;
        return mid >= 4 * m.sectors[0] && mid >= 4 * m.sectors[2] ? 1 : 0;
    }
    const krvVote32& v = m.votes[2];
    const int32_t last_hue = krv_bg_hue(m.last[0], m.last[1], m.last[2]);
    // The hue difference is a plain one, not circular, so 355 and 5 do not count as close.
    const int32_t force = (v.bits & 1) != 0 && std::abs(last_hue - key_.hue) < 10 ? 1 : 0;
    return v.Decide(force);
}

// Index 0 of the chroma thresholds applies to samples at or above the key's luma and index 1 to
// darker ones. Samples at or below the threshold of their side are skipped as too grey for a
// reliable hue. The background histogram must already be counted, since the sector totals come
// from it.
void krvCBackgroundExtraction::BuildHueHistograms(const int32_t chroma[2], const int32_t previous[2]) {
    krvBgKeyModel& m = model_;
    const uint8_t* key = key_.colour;
    const int32_t y = m.luma, k = m.hue;
    // These lie a third of the way in from the bounds: with darkSpan 30 and brightBound 180, high
    // is 130 and low is 80.
    const int32_t high = (key_.darkSpan + 2 * key_.brightBound) / 3;
    const int32_t low = (key_.brightBound + 2 * key_.darkSpan) / 3;
    std::memset(m.hueF, 0, sizeof m.hueF);
    std::memset(m.hueS1, 0, sizeof m.hueS1);
    std::memset(m.hueS2, 0, sizeof m.hueS2);
    // The distance of a sample's colour from the key, and the sum of its channel differences
    // (positive: brighter than the key along grey).
    const auto offset = [key](const krvBgBlock* b, int32_t* sum) {
        const int32_t dr = b->meanR - key[0], dg = b->meanG - key[1], db = b->meanB - key[2];
        *sum = dr + dg + db;
        return int32_t(std::sqrt(double(dr * dr + dg * dg + db * db)) + 0.5);
    };
    const auto region_chroma = [this](const krvBgBlock* b) { return int32_t(regions_[b->regionIndex]->chroma); };

    // This value remains when no sample lies along the grey direction on that side.
    m.greyBright = m.greyDark = 65535;
    for (int side = 0; side < 2; ++side) {
        const bool bright = side == 0;
        int32_t& grey = bright ? m.greyBright : m.greyDark;
        for (const krvBgBlock* b : key_samples_[bright ? kKeyForegroundBright : kKeyForegroundDark]) {
            if (region_chroma(b) <= chroma[side]) continue;
            int32_t sum = 0;
            const int32_t d = offset(b, &sum);
            // For a pure grey shift the sum is √3 times the distance, and 441/256 is slightly
            // below √3, so the test accepts directions close to grey. A shift of (30, 30, 30) has
            // d = 52 and passes with 22932 < 23040; (30, 30, 0) has d = 42 and fails with 18522
            // against 15360. Samples that pass update the nearest grey distance and stay out of
            // the hue histogram.
            const bool along_grey = bright ? d * 441 < sum * 256 && b->luma > high + 16
                                           : d * 441 < -sum * 256 && b->luma < low - 16;
            if (along_grey)
                grey = std::min(grey, d);
            else if (b->hue < 360)
                ++m.hueF[b->hue];
        }
    }
    for (const krvBgBlock* b : key_samples_[kKeyMixed]) {
        const int32_t side = b->luma < y ? 1 : 0;
        if (region_chroma(b) <= chroma[side] || b->hue >= 360) continue;
        int32_t sum = 0;
        // The opposite of the test above, with the sign dropped: mixed samples that differ from
        // the key mainly in brightness, up or down, are not counted.
        if (offset(b, &sum) * 441 >= std::abs(sum) * 256) ++m.hueS1[b->hue];
    }
    const int32_t stride = aligned_width_;
    // Probes the four corners and the centre of a 16 × 16 block, as offsets into planes whose
    // stride is the aligned width.
    const int32_t at[5] = {0, 15, 15 * stride, 15 * stride + 15, 8 * stride + 8};
    for (const krvBgBlock* b : key_samples_[kKeySampled]) {
        for (const int32_t p : at) {
            const int32_t r = b->input[0][p], g = b->input[1][p], bl = b->input[2][p];
            const int32_t side = (r + g + bl + 1) / 3 < y ? 1 : 0;
            if (krv_bg_chroma(sqrt10_, r, g, bl) <= chroma[side]) continue;
            const int32_t hue = krv_bg_hue(r, g, bl);
            if (hue < 360 && krv_hue_distance(hue, k, nullptr) > previous[side]) ++m.hueS2[hue];
        }
    }
    m.sectors[0] = m.sectors[1] = m.sectors[2] = 0;
    for (int h = 0; h < 360; ++h) m.sectors[h / 120] += m.hueHist[h];
}

// Walks upwards in two stages: at most 10 hues over the backdrop's own tail, then at most 60
// nearly empty ones. The result is the distance covered, at most 70, and it sizes the step in
// ExtendUpperOverGap.
int32_t krvCBackgroundExtraction::GapAboveLimit(const uint16_t* h, int32_t x, int32_t m) const {
    const krvBgKeyModel& km = model_;
    int32_t i = x;
    while (i < x + 10 && (km.hueHist[Wrap(i)] > 0 || (i - x <= 5 && km.hueF[Wrap(i)] < 2))) ++i;
    const int32_t sparse = std::min(m, 4);
    for (int32_t n = 0; n < 60 && h[Wrap(i)] <= sparse; ++n) ++i;
    return Dist(i, x);
}

// Pulls the inner limit back towards the key where the backdrop's hues end early. If the limit
// does not lie above the key hue, the loops do not run and it is returned as it was.
int32_t krvCBackgroundExtraction::TrimUpperByBackground(int32_t kc, int32_t limit, int32_t m) const {
    const uint16_t* b = model_.hueHist;
    const uint16_t* f = model_.hueF;
    // Unwraps the limit so that the loops can count upwards: key hue 350 and limit 10 give e =
    // 370.
    const int32_t e = kc + Signed(limit, kc);
    const int32_t crowded = std::max(2, 2 * m);
    int32_t c = kc;
    for (int32_t h = kc; h <= e; ++h)
        if (b[Wrap(h)] > crowded) c = h;
    // The lowest run of more than 3 nearly empty bins between the last crowded hue and the limit.
    for (int32_t h = c, run = 0; h <= e - 1; ++h) {
        run = b[Wrap(h)] <= 1 ? run + 1 : 0;
        // Returns the first hue of the run: a fourth nearly empty bin at h = 130 gives 127.
        if (run > 3) return Wrap(h - run + 1);
    }
    // Without such a gap, the last five hues up to the limit are checked for foreground, staying
    // more than 5 above the key; the limit then stops one hue before the first crowded bin.
    const int32_t lo = std::max(kc + 5, e - 5);
    for (int32_t h = lo + 1; h <= e; ++h)
        if (f[Wrap(h)] > std::max(4, m)) return Wrap(h - 1);
    return Wrap(limit);
}

// Mirrors TrimUpperByBackground, counting down from the key hue with the limit unwrapped below it.
// The final foreground check is bounded by the frame's hue instead of the tracked key hue.
int32_t krvCBackgroundExtraction::TrimLowerByBackground(int32_t kc, int32_t limit, int32_t m) const {
    const uint16_t* b = model_.hueHist;
    const uint16_t* f = model_.hueF;
    const int32_t e = kc - Signed(kc, limit);
    const int32_t crowded = std::max(2, 2 * m);
    int32_t c = kc;
    for (int32_t h = kc; h >= e; --h)
        if (b[Wrap(h)] > crowded) c = h;
    for (int32_t h = c, run = 0; h >= e + 1; --h) {
        run = b[Wrap(h)] <= 1 ? run + 1 : 0;
        if (run > 3) return Wrap(h + run - 1);
    }
    // The frame key hue bounds the pull, unwrapped above the limit.
    const int32_t k = e + Wrap(model_.hue - e);
    const int32_t hi = std::min(k - 5, e + 5);
    for (int32_t h = hi - 1; h >= e; --h)
        if (f[Wrap(h)] > std::max(4, m)) return Wrap(h + 1);
    return Wrap(limit);
}

// Moves the trimmed limit outwards into the empty hues beyond it, further when the gap is wide,
// but not past the histogram limit. A limit already within 10 of it moves only for a mid-sector
// key with a gap of at least 10.
int32_t krvCBackgroundExtraction::ExtendUpperOverGap(const uint16_t* t, const uint16_t* s2, int32_t m, int32_t up,
                                                     int32_t x, int32_t mid) const {
    const uint16_t* f = model_.hueF;
    const int32_t gap = GapAboveLimit(t, x, m);
    const bool near = Dist(up, x) < 10;
    const int32_t m4 = std::min(m, 4);
    const auto step_until = [&](int32_t steps, auto done) {
        for (int32_t n = 0; n < steps && !done(f[Wrap(x)]); ++n) ++x;
    };
    if (gap >= 15 && (!near || mid)) {
        // Takes about a third of the gap, 15 hues at most: a gap of 20 gives 7 steps. Stepping
        // ends early on the first bin with enough foreground.
        step_until(std::min(15, (gap + 2) / 3), [m4](int32_t v) { return v >= m4; });
    } else if (gap >= 10 && gap < 15 && (!near || mid)) {
        step_until(5, [m4](int32_t v) { return v >= m4; });
    } else if (gap < 10 && !near && mid) {
        step_until(5, [](int32_t v) { return v > 4; });
    } else if (!near) {
        for (int32_t n = 0; n < 5 && s2[Wrap(x)] < 5; ++n) ++x;
    }
    x = Wrap(x);
    // A difference of 180 or more means the two hues lie on opposite sides of the seam, where a
    // numeric minimum would pick the wrong one.
    if (std::abs(x - up) < 180) x = std::min(x, up);
    return x;
}

// The downward counterpart, with its own rules: it measures the gap inline, uses the higher bar of
// max(4, m) for a filled bin, and considers neither the sector nor how near the histogram limit
// is.
int32_t krvCBackgroundExtraction::ExtendLowerOverGap(const uint16_t* t, const uint16_t* s2, int32_t m, int32_t down,
                                                     int32_t x) const {
    const uint16_t* b = model_.hueHist;
    const uint16_t* f = model_.hueF;
    int32_t i = x;
    while (i > x - 10 && (b[Wrap(i)] > 0 || x - i <= 5)) --i;
    for (int32_t n = 0; n < 60 && t[Wrap(i)] < std::max(4, m); ++n) --i;
    const int32_t gap = Dist(i, x);
    const auto step_until = [&](int32_t steps, int32_t need) {
        for (int32_t n = 0; n < steps && f[Wrap(x)] < need; ++n) --x;
    };
    if (gap >= 15)
        step_until(std::min(15, (gap + 2) / 3), std::max(4, m));
    else if (gap < 10)
        for (int32_t n = 0; n < 5 && s2[Wrap(x)] < 5; ++n) --x;
    else
        step_until(5, std::min(m, 4));
    x = Wrap(x);
    if (std::abs(down - x) < 180) x = std::max(down, x);
    return x;
}

// Finds how far up the hue may reach: starts 10 above the inner limit and walks on to the first
// well-filled bin or the band's end. It reads the inner limit as the sample steps left it, so it
// must run before that limit is trimmed. Without a region the search is centred on the tracked key
// hue.
int32_t krvCBackgroundExtraction::UpperLimitFromHistogram(const uint16_t* t, const krvBgRegion* region,
                                                          int32_t g) const {
    const int32_t c = Wrap((region != nullptr ? int32_t(region->hue) : key_.hue) + 5);
    const krv_bg_hue_band band = krv_bg_key_hue_band(c);
    const int32_t s = c - Wrap(c - band.lower);
    int32_t e = c + Wrap(band.upper - c);
    // Near the top of its band the range borrows a third of the next band: c = 238 moves e from
    // 240 to 267.
    if (e - c < 6) e += (krv_bg_key_hue_band(Wrap(e + 1)).width + 1) / 3;
    // Near the bottom of its band two thirds of the width are given up: c = 123 moves e from 240
    // to 160.
    if (c - s < 6) e -= (2 * band.width + 1) / 3;
    const int32_t mid = IsMidSectorKey();
    int32_t l = mid && e > 259 ? 260 : e;
    int32_t h = Wrap(model_.limit[kBgInnerUpper]) + 10;
    // Both ends must be on the same turn of the circle before they are compared.
    if (h - l > 179) l += 360;
    if (l - h > 179) h += 360;
    int32_t o = std::min(l - 1, h);
    const int32_t full = std::max(8, 2 * g);
    while (t[Wrap(o)] < full && o < l) ++o;
    // For a mid-sector key, a filled bin 30 or more hues short of the end is ignored and the whole
    // range is kept.
    if (l - o > 29 && mid) o = l;
    return Wrap(o);
}

// Mirrors UpperLimitFromHistogram downwards, but the far end is measured from the key hue and held
// within 120 of it.
int32_t krvCBackgroundExtraction::LowerLimitFromHistogram(const uint16_t* t, const krvBgRegion* region,
                                                          int32_t g) const {
    const int32_t kc = key_.hue;
    const int32_t c = Wrap((region != nullptr ? int32_t(region->hue) : kc) - 5);
    const krv_bg_hue_band band = krv_bg_key_hue_band(c);
    int32_t s = c - Wrap(c - band.lower);
    const int32_t e = c + Wrap(band.upper - c);
    // With c = 125 the band starts at 121, so a third of the neighbouring 30-wide band is added
    // and s becomes 111.
    if (c - s < 6) s -= (krv_bg_key_hue_band(Wrap(s - 1)).width + 1) / 3;
    if (e - c < 6) s += (2 * band.width + 1) / 3;
    const int32_t mid = IsMidSectorKey();
    int32_t h = kc - std::min(120, Dist(s, kc));
    int32_t l = Wrap(model_.limit[kBgInnerLower]) - 10;
    if (l - h > 179) h += 360;
    if (h - l > 179) l += 360;
    int32_t v = std::max(h + 1, l);
    const int32_t full = std::max(8, 2 * g);
    while (t[Wrap(v)] < full && v > h) --v;
    if (v - h > 29 && mid) v = h;
    return Wrap(v);
}

// Reads the inner upper limit, so it must follow the final adjustment of that limit. The first
// window spans about two thirds of the way to the histogram limit: a distance of 30 gives 20.
int32_t krvCBackgroundExtraction::OuterUpperLimit(const uint16_t* t, int32_t up, int32_t g, int32_t mid) const {
    const int32_t b = Wrap(model_.limit[kBgInnerUpper]);
    const int32_t u = b + Signed(up, b);
    const int32_t e = std::max(1, (2 * Dist(up, b) + 2) / 3);
    // With a distant limit and a mid-sector key the search skips up to 30 hues: b = 150 and u =
    // 215 start at 180. Otherwise it starts 1 to 6 hues past the inner limit.
    const int32_t start = u - b > 60 && mid ? std::min(u + 5, std::min(std::max(240, b), b + 30))
                                            : std::max(b + 1, std::min(u, b + 5) + 1);
    return SlideOuter(t, start, u - start, e, g, 1);
}

int32_t krvCBackgroundExtraction::OuterLowerLimit(const uint16_t* t, int32_t down, int32_t g, int32_t mid) const {
    const int32_t b = Wrap(model_.limit[kBgInnerLower]);
    const int32_t d = b - Signed(b, down);
    const int32_t e = std::max(1, (2 * Dist(down, b) + 2) / 3);
    const int32_t start = b - d > 60 && mid ? std::max(d - 5, std::max(std::min(120, b), b - 30))
                                            : std::min(b - 1, std::max(d, b - 5) - 1);
    return SlideOuter(t, start, start - d, e, g, -1);
}

// Turns the sample extents into inner and outer limits. The histogram limits come first, from the
// untrimmed inner limits; the inner ones are then trimmed and extended, and the outer ones are
// searched from the result. Changing this order changes what the helpers read from the shared
// model.
void krvCBackgroundExtraction::ComputeHueLimits() {
    krvBgKeyModel& km = model_;
    const int32_t k = km.hue, kc = key_.hue;
    // What the distances hold now (the sample steps' hue extents + 5) less 5.
    const int32_t chroma[2] = {std::max(12, km.band[0].lower), std::max(12, km.band[1].lower)};
    const int32_t previous[2] = {km.distance[0][kBgInnerUpper] - 5, km.distance[0][kBgInnerLower] - 5};
    // These may leave the range 0 to 359, for example with a key hue of 355, so the helpers wrap
    // them before indexing.
    km.limit[kBgInnerUpper] = km.distance[0][kBgInnerUpper] + k - 5;
    km.limit[kBgInnerLower] = k - km.distance[0][kBgInnerLower] + 5;

    std::memset(km.hueT, 0, sizeof km.hueT);
    BuildHueHistograms(chroma, previous);
    int32_t total = 0;
    for (int h = 0; h < 360; ++h) {
        // The sampled-pixel hues are left out of this total and are passed on separately to the
        // extension steps.
        km.hueT[h] = uint16_t(km.hueHist[h] + km.hueF[h] + km.hueS1[h]);
        total += km.hueT[h];
    }
    const int32_t g = total / 360;

    // Picks the background region farthest from the key hue on each side. Tiny regions and those
    // without a hue are ignored, the first found wins a tie, and a side without one stays null.
    const krvBgRegion* farthest[2] = {};
    int32_t far_distance[2] = {-1, -1};
    for (const auto& owned : regions_) {
        const krvBgRegion* r = owned.get();
        if (r->label != kBgLabelBackground || r->blockCount <= 4 || r->hue >= 360) continue;
        int32_t side = 0;
        const int32_t d = krv_hue_distance(r->hue, k, &side);
        if (d > far_distance[side]) far_distance[side] = d, farthest[side] = r;
    }
    const int32_t mid = IsMidSectorKey();
    int32_t up = UpperLimitFromHistogram(km.hueT, farthest[0], g);
    const int32_t down = LowerLimitFromHistogram(km.hueT, farthest[1], g);

    const int32_t m = std::max(1, km.sampleCount / 360 < 2 ? 1 : km.sampleCount / 360);
    const int32_t o = GapAboveLimit(km.hueT, km.limit[kBgInnerUpper], m);
    // A gap of 36 to 64 hues above a mid-sector key leaves room to raise the histogram limit by
    // 30, up to 260.
    if (o > 35 && o <= 64 && mid) up = std::min(260, up + 30);

    int32_t& iu = km.limit[kBgInnerUpper];
    int32_t& il = km.limit[kBgInnerLower];
    iu = TrimUpperByBackground(kc, iu, m);
    iu = ExtendUpperOverGap(km.hueT, km.hueS2, m, up, iu, mid);
    il = TrimLowerByBackground(kc, il, m);
    il = ExtendLowerOverGap(km.hueT, km.hueS2, m, down, il);

    // Holds the inner limits within 60 hues of the frame key: with k = 340, a limit at 50 is 70
    // away and becomes 40.
    iu = Wrap(k + std::min(60, Dist(iu, k)));
    il = Wrap(k - std::min(60, Dist(k, il)));
    km.limit[kBgOuterUpper] = OuterUpperLimit(km.hueT, up, g, mid);
    km.limit[kBgOuterLower] = OuterLowerLimit(km.hueT, down, g, mid);
}

// The histograms are cleared before the samples are collected and counted, and the hue limits come
// last because they read those counts and the chroma bands.
void krvCBackgroundExtraction::UpdateKeyModel() {
    krvBgKeyModel& km = model_;
    MeasureFrameKey();
    std::memset(km.chromaHist, 0, sizeof km.chromaHist);
    std::memset(km.hueHist, 0, sizeof km.hueHist);
    std::memset(km.lumaHist, 0, sizeof km.lumaHist);
    CollectKeySamples();
    ChromaEdge(0);
    ChromaEdge(1);
    CountKeySamples();
    ForegroundChromaEdges();
    OffKeyChromaEdges();
    ComputeHueLimits();
    const int32_t k = km.hue;
    // Every copy gets the plain distances, without the 5 that ComputeHueLimits takes off. The
    // sample steps must therefore write their extents again before the limits are next computed.
    for (auto& copy : km.distance) {
        copy[kBgInnerUpper] = Dist(km.limit[kBgInnerUpper], k);
        copy[kBgInnerLower] = Dist(k, km.limit[kBgInnerLower]);
        copy[kBgOuterUpper] = Dist(km.limit[kBgOuterUpper], k);
        copy[kBgOuterLower] = Dist(k, km.limit[kBgOuterLower]);
    }
}

}  // namespace ns_vpp
