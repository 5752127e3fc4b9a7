// A solid backdrop's regions against the key: first labels from the seed region's colour,
// the background grown over similar neighbours, the key colour and the background's spread
// measured, the hue window, the dark and bright candidates cut at their widest luma gap, the
// rest resolved as uncertain, what lies outside the window settled by a second pass; then
// the key colour re-averaged and its jump judged.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp {

namespace {

// 0 darker than the dark span, 1 up to the bright bound, 2 brighter.
int32_t LumaBand(const krvBgKeyStats& k, int32_t luma) {
    return luma < k.darkSpan ? 0 : luma <= k.brightBound ? 1 : 2;
}

int32_t Sector(int32_t hue) {
    // A hue of 360, for which the histogram also has a slot, is folded to 359, so the result stays
    // within 0 to 2 and can index a three-sector array.
    return std::min(hue, 359) / 120;
}

}  // namespace

// Gives every region that is not excluded one of three outcomes against the seed. A region
// labelled here becomes its own root, which is how GrowKeyRegion later recognises its starting
// points. backdrop_region_ must already index a region.
void krvCBackgroundExtraction::SeedKeyLabels() {
    const krvBgRegion& seed = *regions_[backdrop_region_];
    const int32_t kh = seed.hue, kt = seed.hueTolerance, kl = seed.luma, kc = seed.chroma;
    const int32_t kmn = std::min({seed.meanR, seed.meanG, seed.meanB});
    const int32_t kmx = std::max({seed.meanR, seed.meanG, seed.meanB});
    // Luma outside low..high relaxes the chroma test below. With luma 120, smallest channel 20 and
    // largest 200 the range is 109 to 166. The min and max against the seed's luma keep the seed
    // inside it when a channel is below 9 or above 246.
    const int32_t luma_low = std::min(kl, kl - kmn + 9);
    const int32_t luma_high = std::max(kl, kl - kmx + 246);
    for (const auto& owned : regions_) {
        krvBgRegion* r = owned.get();
        if (r->label == kBgLabelExcluded) continue;
        const bool usable_luma = r->luma >= 9 && r->luma <= 246;
        // The seed passes untested, even with few blocks. For the others the second chroma test
        // matters with a weak key: at a seed chroma of 24 the first needs 22, the second accepts
        // 19.
        if (r == &seed || (krv_hue_distance(r->hue, kh, nullptr) <= kt && std::abs(r->luma - kl) <= 32 &&
                           usable_luma && (r->chroma * 8 > kc * 7 || kc - r->chroma <= 5) && r->blockCount > 3)) {
            r->label = kBgLabelBackground;
            r->root = r;
        } else if (r->chroma >= 6 && usable_luma && r->minChannel != seed.maxChannel &&
                   r->maxChannel != seed.minChannel &&
                   (r->luma < luma_low || r->luma > luma_high || r->chroma * 8 >= kc) && r->purity >= 64) {
            // With mid luma a region needs at least an eighth of the seed's chroma to get here, 10
            // for a seed of 80; a darker or brighter one is let through from 6 up.
            continue;  // stays undecided, its root untouched
        } else {
            r->label = kBgLabelForeground;
            r->root = r;
        }
    }
    // These are provisional: MeasureKeyStatistics replaces all five from the grown region's
    // average.
    key_.luma = kl;
    key_.darkSpan = kl - kmn;
    key_.hue = kh;
    key_.chroma = kc;
    key_.brightBound = kl - kmx + 255;
}

// Breadth-first growth from each root, adding channel sums and block counts into `sum`, which the
// caller must have zeroed. Each background region is added once, because absorbed regions carry
// another region's root and the outer loop passes over them.
void krvCBackgroundExtraction::GrowKeyRegion(int32_t sum[4]) {
    std::deque<krvBgRegion*> queue;
    for (const auto& owned : regions_) {
        krvBgRegion* q = owned.get();
        if (q->label != kBgLabelBackground || q->root != q) continue;
        queue.assign(1, q);
        while (!queue.empty()) {
            krvBgRegion* p = queue.front();
            queue.pop_front();
            sum[0] += p->sumR, sum[1] += p->sumG, sum[2] += p->sumB, sum[3] += int32_t(p->blockCount);
            for (krvBgRegion* s : p->neighbours) {
                if (s->label != kBgLabelUndecided || s->thin) continue;
                // Two hue limits apply: the step from p, and twice the root's tolerance from q, so
                // a chain of small steps cannot drift away. With tolerances of 10, steps of 8
                // degrees reach 8 and 16, but 24 is refused.
                if (krv_hue_distance(s->hue, q->hue, nullptr) <= 2 * q->hueTolerance &&
                    krv_hue_distance(s->hue, p->hue, nullptr) <= p->hueTolerance && std::abs(s->luma - p->luma) <= 32 &&
                    s->chroma >= 13 && p->chroma * 3 < s->chroma * 4) {
                    // Labelled before it is queued, so a second neighbour no longer finds it
                    // undecided and cannot queue it again.
                    s->label = kBgLabelBackground;
                    s->root = p->root;
                    queue.push_back(s);
                }
            }
        }
    }
}

// The average colour comes first, since the spreads need its hue and the luma bands its darkSpan
// and brightBound. The caller must have reset key_ and set both spreads to -1.
void krvCBackgroundExtraction::MeasureKeyStatistics(const int32_t sum[4]) {
    krvBgKeyStats& k = key_;
    const int32_t n = std::max(sum[3], 1);
    for (int c = 0; c < 3; ++c) k.colour[c] = uint8_t((sum[c] + n / 2) / n);
    const int32_t r = k.colour[0], g = k.colour[1], b = k.colour[2];
    k.chroma = krv_bg_chroma(sqrt10_, r, g, b);
    k.luma = krv_bg_region_luma(r, g, b);
    k.hue = krv_bg_hue(r, g, b);
    k.purity = k.hue < 360 ? krv_colour_purity(r, g, b, k.hue) : 0;
    // Lower or raise luma and channels together, and these are the lumas where the smallest
    // channel reaches 0 and the largest 255. Luma 120 with channels from 30 to 200 gives 90 and
    // 175.
    k.darkSpan = k.luma - std::min({r, g, b});
    k.brightBound = k.luma + 255 - std::max({r, g, b});
    k.gamutLuma = krv_bg_gamut_table()[std::min(k.hue, 359)].luma;
    for (const auto& owned : regions_) {
        krvBgRegion* q = owned.get();
        if (q->label != kBgLabelBackground) continue;
        // Slot 360 is filled here but left out of the sector counts in ComputeHueWindow.
        k.hueHist[std::clamp<int32_t>(q->hue, 0, 360)] += uint16_t(q->blockCount);
        int32_t side = 0;
        const int32_t d = krv_hue_distance(q->hue, k.hue, &side);
        int32_t& spread = side == 0 ? k.spreadAbove : k.spreadBelow;
        krvBgRegion*& widest = side == 0 ? k.spreadAboveRegion : k.spreadBelowRegion;
        // Starting from -1 lets a region at distance 0 register as the widest; at equal distance
        // the more saturated region takes the place.
        if (d > spread || (d == spread && widest != nullptr && q->chroma > widest->chroma)) spread = d, widest = q;
        const int32_t band = LumaBand(k, q->luma);
        if (k.darkest[band] == nullptr || q->luma < k.darkest[band]->luma) k.darkest[band] = q;
        if (k.brightest[band] == nullptr || q->luma > k.brightest[band]->luma) k.brightest[band] = q;
        if (k.leastSaturated[band] == nullptr || q->chroma < k.leastSaturated[band]->chroma) k.leastSaturated[band] = q;
    }
    for (const auto& owned : regions_) {
        krvBgRegion* q = owned.get();
        if (q->label != kBgLabelForeground) continue;
        int32_t side = 0;
        const int32_t d = krv_hue_distance(q->hue, k.hue, &side);
        // Foreground counts here when its hue lies within the background's own spread. A side
        // without background regions still holds -1 and admits none.
        if (d > (side == 0 ? k.spreadAbove : k.spreadBelow)) continue;
        krvBgRegion*& best = k.mostSaturatedForeground[LumaBand(k, q->luma)];
        if (best == nullptr || q->chroma > best->chroma) best = q;
    }
}

// Sets how many degrees the window reaches below and above the key hue, from how the background's
// blocks fall over three 120-degree sectors and whether the smoothed model key shares the measured
// key's sector.
void krvCBackgroundExtraction::ComputeHueWindow() {
    krvBgKeyStats& k = key_;
    int32_t count[3] = {};
    for (int32_t h = 0; h < 360; ++h) count[h / 120] += k.hueHist[h];
    int32_t d_sector = 0;
    for (int s = 1; s < 3; ++s)
        if (count[s] > count[d_sector]) d_sector = s;
    int32_t c2 = 0;
    for (int s = 0; s < 3; ++s)
        if (s != d_sector) c2 = std::max(c2, count[s]);
    const int32_t s = Sector(k.hue);
    const uint8_t* sm = model_.smoothed;
    const int32_t s2 = Sector(krv_bg_hue(sm[0], sm[1], sm[2]));
    if (s == s2) {
        // Take hue 150 in dominant sector 1, so d is 30 and g is 90. With the other sectors empty
        // the window is the sector plus 5 degrees each side, 115 to 245. When another sector holds
        // two thirds as many blocks or more, it becomes 60 to 180, centred on the nearer sector
        // border.
        const int32_t d = k.hue - 120 * d_sector;
        const int32_t g = 120 - d;
        if (c2 == 0) {
            k.windowBelow = d + 5;
            k.windowAbove = 120 - d + 5;
        } else if (c2 * 3 < count[d_sector] * 2) {
            k.windowBelow = std::max(d, k.spreadBelow + 15);
            k.windowAbove = std::max(g, k.spreadAbove + 15);
        } else {
            k.windowBelow = d < g ? d + 60 : d - 60;
            k.windowAbove = d < g ? g - 60 : g + 60;
        }
    } else {
        // The window reaches back across the smoothed key's sector to its far edge, and the other
        // side gets the spread plus 15. For hue 125 and a smoothed key in sector 0, h is 125 and g
        // is 5, so it reaches down to 0. Adding 360 keeps the remainder of a negative difference
        // from being negative.
        const int32_t a = k.hue - 120 * s2;
        const int32_t h = krv_hue_distance(((a % 360) + 360) % 360, 0, nullptr);
        const int32_t g = krv_hue_distance(((a - 120) % 360 + 360) % 360, 0, nullptr);
        if (g < h) {
            k.windowBelow = h;
            k.windowAbove = k.spreadAbove + 15;
        } else {
            k.windowBelow = k.spreadBelow + 15;
            k.windowAbove = g;
        }
    }
}

// Both lists must be sorted by ascending luma and their regions already linked by chroma. Regions
// cut off leave that chain, and `first` moves on, possibly to null, when the head is among them.
void krvCBackgroundExtraction::CutByLumaGap(const std::vector<krvBgRegion*>& dark,
                                            const std::vector<krvBgRegion*>& bright, int32_t lo, int32_t hi,
                                            krvBgRegion** first) {
    krvBgKeyStats& k = key_;
    k.darkCut = k.brightCut = nullptr;
    // The bound less the span equals 255 minus the key's channel range. A range of 170 gives 29,
    // raised to the floor of 32; a pale key with a range of 60 needs a gap above 65.
    const int32_t g = std::max(32, (k.brightBound - k.darkSpan + 2) / 3);
    const auto unlink = [first](krvBgRegion* r) {
        if (r->chromaPrev != nullptr) r->chromaPrev->chromaNext = r->chromaNext;
        if (r->chromaNext != nullptr) r->chromaNext->chromaPrev = r->chromaPrev;
        // The head must move before the links are cleared, or the rest of the chain would be lost.
        if (*first == r) *first = r->chromaNext;
        r->chromaPrev = r->chromaNext = nullptr;
    };
    // `order` walks away from the key: the dark list from its brightest end, the bright list
    // from its darkest. The regions from the widest gap on become foreground.
    const auto cut = [&](std::vector<krvBgRegion*> order, int32_t from, krvBgRegion** cut_region) {
        // The first gap is measured from the background's own extreme, so a whole list can go.
        // From 80, dark lumas 70, 30 and 20 give gaps 10, 40 and 10; with a threshold of 32, the
        // regions at 30 and 20 are cut and 70 stays.
        int32_t widest = -1, at = -1, previous = from;
        for (size_t i = 0; i < order.size(); ++i) {
            const int32_t gap = std::abs(order[i]->luma - previous);
            if (gap > widest) widest = gap, at = int32_t(i);
            previous = order[i]->luma;
        }
        if (at < 0 || widest <= g) return;
        *cut_region = order[size_t(at)];
        // The removed low-chroma regions are offered under their own luma band.
        for (size_t i = size_t(at); i < order.size(); ++i) {
            krvBgRegion* r = order[i];
            unlink(r);
            r->label = kBgLabelForeground;
            // For a key chroma of 60, faint means below 20, or below 30 with less than about half
            // the key's purity.
            const bool faint = r->chroma < (k.chroma + 1) / 3 ||
                               (r->chroma < (k.chroma + 1) / 2 && r->purity < (k.purity + 1) / 2);
            if (r->offTilt >= 31 && r->offTilt <= 149 && faint) {
                krvBgRegion*& best = k.mostSaturatedForeground[LumaBand(k, r->luma)];
                if (best == nullptr || r->chroma > best->chroma) best = r;
            }
        }
    };
    cut(std::vector<krvBgRegion*>(dark.rbegin(), dark.rend()), lo, &k.darkCut);
    cut(bright, hi, &k.brightCut);
}

// Runs the stages in a fixed order, each reading labels or statistics left by the one before. A
// nonzero result from either resolving pass returns at once, before the key colour is averaged
// again.
krv_result krvCBackgroundExtraction::ClassifyRegionsAgainstKey() {
    krvBgKeyStats& k = key_;
    k = krvBgKeyStats{};
    k.spreadAbove = k.spreadBelow = -1;

    SeedKeyLabels();
    int32_t sum[4] = {};
    GrowKeyRegion(sum);
    MeasureKeyStatistics(sum);
    ComputeHueWindow();
    FindOffKeyClusters();

    // Candidates: undecided regions inside the narrowed window, by chroma then luma; those
    // outside the background's luma range also by luma on their side of the key.
    const int32_t above = std::min(k.windowAbove, k.spreadAbove + 5);
    // A side without background regions has a spread of -1, so at most 4 degrees are admitted
    // there.
    const int32_t below = std::min(k.windowBelow, k.spreadBelow + 5);
    const auto first_of = [](krvBgRegion* const* bands, bool darkest) -> krvBgRegion* {
        for (int i = 0; i < 3; ++i)
            if (bands[darkest ? i : 2 - i] != nullptr) return bands[darkest ? i : 2 - i];
        return nullptr;
    };
    const krvBgRegion* lo_region = first_of(k.darkest, true);
    const krvBgRegion* hi_region = first_of(k.brightest, false);
    const int32_t lo = lo_region != nullptr ? lo_region->luma : 0;
    const int32_t hi = hi_region != nullptr ? hi_region->luma : 255;
    std::vector<krvBgRegion*> candidates, dark, bright;
    for (const auto& owned : regions_) {
        krvBgRegion* r = owned.get();
        if (r->label != kBgLabelUndecided) continue;
        int32_t side = 0;
        const int32_t d = krv_hue_distance(r->hue, k.hue, &side);
        if (d > (side == 0 ? above : below)) continue;
        candidates.push_back(r);
        if (r->luma < lo || r->luma > hi) (r->luma <= k.luma ? dark : bright).push_back(r);
    }
    // Counted before the luma cut, so it is an upper bound on the length of the chain passed on.
    const int32_t capacity = int32_t(candidates.size());
    std::stable_sort(candidates.begin(), candidates.end(), [](const krvBgRegion* a, const krvBgRegion* b) {
        return a->chroma != b->chroma ? a->chroma < b->chroma : a->luma < b->luma;
    });
    const auto by_luma = [](const krvBgRegion* a, const krvBgRegion* b) {
        return a->luma != b->luma ? a->luma < b->luma : a->chroma > b->chroma;
    };
    std::stable_sort(dark.begin(), dark.end(), by_luma);
    std::stable_sort(bright.begin(), bright.end(), by_luma);
    // The chain must be complete before CutByLumaGap, which unlinks from it. Dark and bright
    // regions are in it too, so those that survive the cut are still resolved as uncertain.
    krvBgRegion* first = candidates.empty() ? nullptr : candidates.front();
    for (size_t i = 0; i < candidates.size(); ++i) {
        candidates[i]->chromaPrev = i > 0 ? candidates[i - 1] : nullptr;
        candidates[i]->chromaNext = i + 1 < candidates.size() ? candidates[i + 1] : nullptr;
    }
    CutByLumaGap(dark, bright, lo, hi, &first);

    if (first != nullptr) {
        const krv_result r = ResolveUncertainRegions(first, capacity);
        if (r != 0) return r;
    }
    // What is still undecided lies outside the window.
    if (const krv_result r = ClassifyOutsideRegions(); r != 0) return r;
    std::fill(region_marks_.begin(), region_marks_.end(), uint8_t(0));

    // The key colour again, over everything now background.
    int64_t total[4] = {};
    for (const auto& owned : regions_) {
        const krvBgRegion* r = owned.get();
        if (r->label != kBgLabelBackground) continue;
        total[0] += r->sumR, total[1] += r->sumG, total[2] += r->sumB, total[3] += r->blockCount;
    }
    const int64_t n = std::max<int64_t>(total[3], 1);
    // The count keeps a true zero, while the divisor n is at least 1. Hue, luma and spreads in
    // key_ stay as measured on the grown region.
    k.count = uint32_t(total[3]);
    for (int c = 0; c < 3; ++c) {
        k.sum[c] = int32_t(total[c]);
        k.colour[c] = uint8_t((total[c] + n / 2) / n);
    }

    // A key that moved much further than it usually does is taken unsmoothed this frame.
    const int32_t h = krv_bg_hue(k.colour[0], k.colour[1], k.colour[2]);
    // Here the trackers are not fed, so this frame leaves no trace in them. Near the wrap, hues
    // 359 and 1 are neighbours yet 358 apart as plain numbers.
    if (h < 61 || h > 299) {
        model_.jump = false;
        return 0;
    }
    const int32_t chroma = (krv_bg_chroma(sqrt10_, k.colour[0], k.colour[1], k.colour[2]) + 1) / 3;
    key_hue_tracker_.Push(h, h);
    key_chroma_tracker_.Push(chroma, chroma);
    const auto jumped = [](const krvValueTrack& t) {
        // The mean change counts as at least 2, so a steady key must move by more than 16 to jump;
        // a mean of 3 needs more than 24.
        return std::max(t.MeanChange(), 2) * 8 < std::abs(t.lastDelta);
    };
    model_.jump = jumped(key_hue_tracker_) || jumped(key_chroma_tracker_);
    return 0;
}

}  // namespace ns_vpp
