// A solid backdrop: the coarse hue bands, a colour's offset from the key colour, and finding
// the backdrop's region in a new frame from the three stored backdrop colours.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bg_region.h"
#include "codec/vpp/krv_bgx_kernels.h"

namespace ns_vpp {

// ---- hue bands

namespace {

// Each entry holds band number, lower border, upper border and width. The inclusive ranges adjoin
// without gaps from 21 to 320.
constexpr krv_bg_hue_band kBands[5] = {
    {0, 21, 90, 70}, {1, 91, 140, 50}, {2, 141, 220, 80}, {3, 221, 250, 30}, {4, 251, 320, 70},
};
// This band wraps through 0, so its lower border exceeds its upper one and a plain range test
// could not match it; the lookup returns it as the fallback for hues outside 21 to 320.
constexpr krv_bg_hue_band kRedBand = {5, 321, 20, 60};

}  // namespace

krv_bg_hue_band krv_bg_fine_hue_band(int32_t hue) {
    for (const krv_bg_hue_band& b : kBands)
        if (b.lower <= hue && hue <= b.upper) return b;
    return kRedBand;
}

int32_t krv_bg_fine_hue_bands_close(int32_t h1, int32_t h2) {
    const krv_bg_hue_band a = krv_bg_fine_hue_band(h1), b = krv_bg_fine_hue_band(h2);
    if (a.band == b.band) return 1;
    // Nearness is a third of each band's own width. Hues 85 and 95 lie in bands 0 and 1: 85 is 5
    // from border 90 (limit 23) and 95 is 4 from border 91 (limit 16), so they are close.
    const int32_t t1 = a.width / 3, t2 = b.width / 3;
    // Each hue must lie near the border the two bands share: the upper band's lower border
    // and the lower band's upper one (band 5 lies above band 4 and, across red, below 0).
    const auto near = [](int32_t h, int32_t border, int32_t t) { return std::abs(h - border) < t; };
    const int32_t step = a.band - b.band;
    if (step == 1) return near(h1, a.lower, t1) && near(h2, b.upper, t2);
    if (step == -1) return near(h1, a.upper, t1) && near(h2, b.lower, t2);
    if (a.band == 0 && b.band == 5) return near(h1, a.lower, t1) && near(h2, b.upper, t2);
    if (a.band == 5 && b.band == 0) return near(h1, a.upper, t1) && near(h2, b.lower, t2);
    return 0;
}

// ---- offsets from a reference colour

int32_t krv_bg_offset_hue(int32_t dr, int32_t dg, int32_t db) {
    const int32_t v[3] = {dr, dg, db};
    const krv_bg_channels c = krv_bg_channel_order(dr, dg, db);
    // The floor of 1 keeps the division defined when all three differences are equal; t is then 0
    // and only the base angle remains.
    const int32_t d = std::max(v[c.largest] - v[c.smallest], 1);
    int32_t t = v[c.middle] - v[c.smallest];
    const bool largest_r_or_b = c.largest != 1;
    const bool middle_first = c.middle < c.smallest;
    // The base angles are 60, 180 and 300 for red, green and blue, and the sign turns the hue
    // toward the middle channel. Offset (10, 40, 20) has d = 30 and t = 10, giving 180 + 615 / 30
    // = 200.
    if (largest_r_or_b != middle_first) t = -t;
    return 120 * c.largest + 60 + (d / 2 + 60 * t) / d;
}

int32_t krv_bg_offset_tilt(int32_t dr, int32_t dg, int32_t db) {
    const int32_t squared = dr * dr + dg * dg + db * db;
    const int32_t s = dr + dg + db, mag = std::abs(s);
    // This is the offset's length times the square root of 3, which makes mag / v the cosine of
    // its angle to the grey axis. The added 1 gives a zero offset v = 1, avoiding a division by
    // zero.
    const int32_t v = int32_t(std::sqrt(3.0 * squared + (squared == 0 ? 1.0 : 0.0)) + 0.5);
    const int32_t index = v < mag ? 4096 : (mag * 4096 + v / 2) / v;
    const int32_t angle = krv_bg_acos_table()[index];
    // The index came from the absolute sum, so an offset toward dark is mirrored here.
    return s < 0 ? 180 - angle : angle;
}

void krv_bg_offset_features(int32_t* hue, int32_t* tilt, int32_t* length, const uint8_t pixel[3],
                            const uint8_t reference[3]) {
    const int32_t dr = pixel[0] - reference[0], dg = pixel[1] - reference[1], db = pixel[2] - reference[2];
    *length = int32_t(std::sqrt(double(dr * dr + dg * dg + db * db)) + 0.5);
    *hue = krv_bg_offset_hue(dr, dg, db);
    *tilt = krv_bg_offset_tilt(dr, dg, db);
}

// Needs the region's final mean and block count, so growth must be complete first. The weight
// grows with both distance from the key and size: length 20 over 50 blocks gives 1000.
void krvCBackgroundExtraction::ComputeOffsetFeatures(krvBgRegion* region, const uint8_t key[3]) {
    region->offR = int16_t(region->meanR - key[0]);
    region->offG = int16_t(region->meanG - key[1]);
    region->offB = int16_t(region->meanB - key[2]);
    const int32_t dr = region->offR, dg = region->offG, db = region->offB;
    region->offSquared = dr * dr + dg * dg + db * db;
    region->offLength = int16_t(std::sqrt(double(region->offSquared)) + 0.5);
    region->offHue = int16_t(krv_bg_offset_hue(dr, dg, db));
    region->offTilt = int16_t(krv_bg_offset_tilt(dr, dg, db));
    region->offWeight = int32_t(region->offLength) * int32_t(region->blockCount);
}

int32_t krvCBackgroundExtraction::IsChromatic(const uint8_t colour[3]) const {
    const int32_t r = colour[0], g = colour[1], b = colour[2];
    // All three terms are 0 for grey. Pure red at 255 gives -255, 510 and -255, so the table must
    // reach index 390150.
    const int32_t a = 2 * g - r - b, c = 2 * r - g - b, e = 2 * b - r - g;
    return sqrt10_[a * a + c * c + e * e] > 67;
}

// ---- the backdrop region of a new frame

namespace {

struct colour_facts {
    int32_t chroma, hue, luma, smallest, largest;
};

colour_facts Facts(const uint16_t* sqrt10, const uint8_t c[3]) {
    return {krv_bg_chroma(sqrt10, c[0], c[1], c[2]), krv_bg_hue(c[0], c[1], c[2]),
            krv_bg_region_luma(c[0], c[1], c[2]), std::min({c[0], c[1], c[2]}), std::max({c[0], c[1], c[2]})};
}

}  // namespace

// Pass 1 (key) and 3 (loose) take the regions seeded on the backdrop mark, pass 2 (other)
// the rest; pass 3 widens the hue and chroma windows.
template <int Pass>
int32_t krvCBackgroundExtraction::MatchRegions(uint16_t* index, uint32_t* best,
                                               const uint8_t colour[3]) const {
    const colour_facts c = Facts(sqrt10_, colour);
    // The luma window spans the colour shifted down until its smallest channel is 0 and up until
    // its largest is 255, each end then widened by about a quarter, at most 32. Luma 120 with
    // channels from 40 to 200 accepts 60 to 195.
    const int32_t dark = c.luma - c.smallest;
    const int32_t low = dark - std::min((dark + 2) >> 2, 32);
    const int32_t o = c.luma - c.largest + 255;
    const int32_t high = o + std::min((257 - o) >> 2, 32);
    // A chroma of 40 asks for more than 30 in passes 1 and 2, but only more than 20 in pass 3.
    const int32_t step = Pass == 3 ? (c.chroma + 1) >> 1 : (3 * c.chroma + 2) >> 2;
    const krv_bg_hue_band band = krv_bg_fine_hue_band(c.hue);
    // Within 2 of a border the band says little, so a tighter distance replaces the same-band
    // test. Elsewhere, a neighbouring band at distance 20 passes only in pass 3.
    const bool near_border = std::abs(c.hue - band.upper) < 3 || std::abs(c.hue - band.lower) < 3;
    const uint8_t want_mark = Pass == 2 ? 0 : 1;
    int32_t total = 0;
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->label == kBgLabelExcluded || (r->mostlyBackdrop != 0) != (want_mark != 0)) continue;
        const int32_t a = krv_hue_distance(c.hue, r->hue, nullptr);
        const int32_t rb = krv_bg_fine_hue_band(r->hue).band;
        const bool same = rb == band.band;
        bool hue_ok;
        if (Pass == 3) {
            const int32_t apart = std::abs(rb - band.band);
            hue_ok = a <= 4 || (a <= 60 && same && !near_border) || (a <= 25 && near_border) ||
                     (a <= 30 && (apart == 1 || apart == 5));
        } else {
            hue_ok = a <= 4 || (a <= 40 && same && !near_border) || (a <= 15 && near_border);
        }
        if (!hue_ok) continue;
        if (!(std::abs(c.luma - r->luma) < 5 || (low <= r->luma && r->luma <= high))) continue;
        if (!((std::abs(c.chroma - r->chroma) < 3 && r->chroma > 16) ||
              (r->chroma > step && r->chroma > chroma_floor_)))
            continue;
        total += int32_t(r->blockCount);
        // Strictly larger, so on a tie the earlier region, or an earlier call's choice, stays.
        if (r->blockCount > *best) {
            *best = r->blockCount;
            *index = r->index;
        }
    }
    // The sum over matching regions is tested, not the largest: with 10 rows, regions of 6 and 5
    // blocks pass together and index names the one of 6.
    if (total < block_rows_) *index = kBgNoRegion;
    return total;
}

int32_t krvCBackgroundExtraction::MatchKeyRegions(uint16_t* index, uint32_t* best,
                                                  const uint8_t colour[3]) const {
    return MatchRegions<1>(index, best, colour);
}
int32_t krvCBackgroundExtraction::MatchOtherRegions(uint16_t* index, uint32_t* best,
                                                    const uint8_t colour[3]) const {
    return MatchRegions<2>(index, best, colour);
}
int32_t krvCBackgroundExtraction::MatchKeyRegionsLoose(uint16_t* index, uint32_t* best,
                                                       const uint8_t colour[3]) const {
    return MatchRegions<3>(index, best, colour);
}

uint16_t krvCBackgroundExtraction::FindKeyRegion() {
    uint8_t* stable = general_.stable;
    const uint8_t* tracked = general_.tracked;
    const uint8_t* reference = general_.reference;
    const colour_facts s = Facts(sqrt10_, stable), t = Facts(sqrt10_, tracked), r = Facts(sqrt10_, reference);
    // MatchRegions reads this floor, so it must be set before any pass. Tracked chroma 20 gives
    // 17, and 40 gives 22.
    chroma_floor_ = std::clamp(t.chroma - 3, 16, 22);
    // A stable colour that strayed from the others' hues, or faded, gives way to the tracked.
    if (!(krv_bg_fine_hue_bands_close(s.hue, r.hue) && krv_bg_fine_hue_bands_close(s.hue, t.hue) &&
          s.chroma > chroma_floor_))
        std::copy(tracked, tracked + 3, stable);

    uint16_t index = kBgNoRegion;
    // A region needs at least 5 blocks to be chosen. Sharing best across the three colours lets a
    // later one win only with a larger region.
    uint32_t best = 4;
    for (const uint8_t* c : {reference, tracked, static_cast<const uint8_t*>(stable)})
        MatchKeyRegions(&index, &best, c);
    if (index != kBgNoRegion) return index;

    best = 4;
    for (const uint8_t* c : {static_cast<const uint8_t*>(stable), tracked, reference})
        MatchOtherRegions(&index, &best, c);
    if (index != kBgNoRegion) return index;

    // Here each colour starts afresh and the first to find a region decides, so the order is a
    // priority.
    for (const uint8_t* c : {static_cast<const uint8_t*>(stable), tracked, reference}) {
        best = 4;
        index = kBgNoRegion;
        MatchKeyRegionsLoose(&index, &best, c);
        if (index != kBgNoRegion) return index;
    }
    return kBgNoRegion;
}

}  // namespace ns_vpp
