// A solid backdrop's second classification pass. The candidates inside the hue window are
// settled by then; what stays undecided lies outside it. The key colour is measured again
// from everything now called background, a wider outer hue limit is taken on each side from
// the coarse hue band that holds the key hue, and the outside regions are joined into groups
// of alike neighbours, each judged by its mean hue distance, mean chroma and mean luma.
#include <algorithm>
#include <cstdlib>
#include <new>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bg_region.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

int32_t Dist(int32_t a, int32_t b) {
    return krv_hue_distance(a, b, nullptr);
}

int32_t Wrap(int32_t hue) {
    // The remainder of a negative hue is negative in C++, hence the second step: −1 becomes 359.
    return ((hue % 360) + 360) % 360;
}

int32_t RoundedMean(int64_t sum, int64_t count) {
    // An empty set gives a mean of 0 instead of a division by zero.
    if (count == 0) count = 1;
    return int32_t((sum + count / 2) / count);
}

// The luma of a luma-gap cut region, `none` without one.
int32_t CutLuma(const krvBgRegion* cut, int32_t none) {
    // Callers pass −1 or 256 as `none`, just outside the luma range, so that without a cut their
    // comparisons let every luma through.
    return cut != nullptr ? cut->luma : none;
}

void SetAll(krvBgRegionGroup* g, int32_t label) {
    for (krvBgRegion* m : g->members)
        m->label = label;
}

void SetNonThin(krvBgRegionGroup* g, int32_t label) {
    // Thin members keep the label they had, so they stay undecided.
    for (krvBgRegion* m : g->members)
        if (!m->thin) m->label = label;
}

// Members above a chroma bound become background.
void BackgroundAbove(krvBgRegionGroup* g, int32_t chroma) {
    for (krvBgRegion* m : g->members)
        if (m->chroma > chroma) m->label = kBgLabelBackground;
}

}  // namespace

// The bounds every group of the pass is judged against.
struct krvCBackgroundExtraction::outside_bounds {
    // Chroma bounds, derived in DecideOutsideGroups. The decisions also use a local l, which is a
    // hue limit in degrees and not this chroma bound.
    int32_t c1, f, b1, g, l, h;
    int32_t keyHue, keyChroma;
    int32_t outerAbove, outerBelow;
    // The group's mean hue distance from the key hue and the outer limit on its side.
    int32_t Distance(const krvBgRegionGroup* group) const { return Dist(group->meanHue, keyHue); }
    int32_t Limit(const krvBgRegionGroup* group) const {
        int32_t side = 0;
        krv_hue_distance(group->meanHue, keyHue, &side);
        return side == 0 ? outerAbove : outerBelow;
    }
};

// ---- the key measured again

void krvCBackgroundExtraction::RemeasureKey() {
    krvBgKeyStats& k = key_;
    outside_state& o = outside_;
    // The windows are narrowed to the spread seen so far plus 5 degrees, so more undecided regions
    // fall outside them and enter the hue list.
    const int32_t window_above = std::min(k.windowAbove, k.spreadAbove + 5);
    const int32_t window_below = std::min(k.windowBelow, k.spreadBelow + 5);
    const int32_t dark_cut = CutLuma(k.darkCut, -1);
    const int32_t bright_cut = CutLuma(k.brightCut, 256);
    // The whole loop measures against the old hue; the key's fields are replaced only after it,
    // when all the sums are known.
    const int32_t old_hue = k.hue;
    const auto band_of = [&k](int32_t luma) { return luma < k.darkSpan ? 0 : luma <= k.brightBound ? 1 : 2; };
    o.hueFirst = o.hueLast = nullptr;
    o.lumaMin = o.lumaMax = o.chromaMin = o.chromaMax = 0;
    bool ranged = false;
    int64_t sum[3] = {}, count = 0;
    int32_t spread_above = k.spreadAbove, spread_below = k.spreadBelow;
    for (const std::unique_ptr<krvBgRegion>& owned : regions_) {
        krvBgRegion* r = owned.get();
        int32_t side = 0;
        const int32_t d = krv_hue_distance(r->hue, old_hue, &side);
        const int32_t window = side == 0 ? window_above : window_below;
        switch (r->label) {
            case kBgLabelForeground:
                if (d <= window && dark_cut < r->luma && r->luma < bright_cut) {
                    // One candidate is kept for each luma band, judged by the old darkSpan and
                    // brightBound. A later region replaces it only with strictly higher chroma.
                    krvBgRegion*& best = k.mostSaturatedForeground[band_of(r->luma)];
                    if (best == nullptr || r->chroma > best->chroma) best = r;
                    r->grouped = r->counted = 0;
                }
                break;
            case kBgLabelBackground:
                if (side == 0)
                    spread_above = std::max(spread_above, d);
                else
                    spread_below = std::max(spread_below, d);
                // Thin regions stay out of the luma and chroma ranges but still widen the hue
                // spread and add their colour to the new key.
                if (!r->thin) {
                    if (!ranged) {
                        o.lumaMin = o.lumaMax = r->luma;
                        o.chromaMin = o.chromaMax = r->chroma;
                        ranged = true;
                    }
                    o.lumaMin = std::min<int32_t>(o.lumaMin, r->luma), o.lumaMax = std::max<int32_t>(o.lumaMax, r->luma);
                    o.chromaMin = std::min<int32_t>(o.chromaMin, r->chroma);
                    o.chromaMax = std::max<int32_t>(o.chromaMax, r->chroma);
                }
                sum[0] += r->sumR, sum[1] += r->sumG, sum[2] += r->sumB;
                count += r->blockCount;
                r->grouped = r->counted = 0;
                break;
            case kBgLabelUndecided:
                if (d > window) {
                    // Hue ascending, a new region before equal hues.
                    krvBgRegion* prev = nullptr;
                    krvBgRegion* at = o.hueFirst;
                    while (at != nullptr && at->hue < r->hue) {
                        prev = at;
                        at = at->hueNext;
                    }
                    // These links work at both ends of the list because a missing neighbour is
                    // replaced by the list's own first or last pointer.
                    r->huePrev = prev, r->hueNext = at;
                    (at != nullptr ? at->huePrev : o.hueLast) = r;
                    (prev != nullptr ? prev->hueNext : o.hueFirst) = r;
                    // In this list `grouped` means still waiting for a group; BuildOutsideGroups
                    // clears it when a group takes the region.
                    r->grouped = 1;
                }
                break;
            default:
                break;
        }
    }
    for (int32_t c = 0; c < 3; ++c) {
        k.sum[c] = int32_t(sum[c]);
        k.colour[c] = uint8_t(RoundedMean(sum[c], count));
    }
    k.count = uint32_t(count);
    const int32_t r = k.colour[0], g = k.colour[1], b = k.colour[2];
    k.chroma = krv_bg_chroma(sqrt10_, r, g, b);
    k.hue = krv_bg_hue(r, g, b);
    k.luma = krv_bg_region_luma(r, g, b);
    k.purity = krv_colour_purity(r, g, b, k.hue);
    // The lumas reached by moving all channels equally until the smallest is 0 or the largest is
    // 255. For (40, 200, 60) the luma is 100, so darkSpan is 60 and brightBound 155.
    k.darkSpan = k.luma - std::min({r, g, b});
    k.brightBound = k.luma + 255 - std::max({r, g, b});
    // A grey key has hue 360, one past the last row of the table.
    k.gamutLuma = krv_bg_gamut_table()[std::min(k.hue, 359)].luma;
    // The spreads were measured from the old hue and are moved to the new one. If the hue goes
    // from 180 to 183, 12 above becomes 9 and 10 below becomes 13.
    k.spreadAbove = std::max(0, spread_above + old_hue - k.hue);
    k.spreadBelow = std::max(0, spread_below + k.hue - old_hue);
}

// ---- the outer limits

void krvCBackgroundExtraction::ComputeOuterLimits() {
    const int32_t h = key_.hue;
    const krv_bg_hue_band band = krv_bg_fine_hue_band(h);
    const int32_t w = band.width;
    const int32_t wp = krv_bg_fine_hue_band(Wrap(band.lower - 1)).width;
    const int32_t wn = krv_bg_fine_hue_band(Wrap(band.upper + 1)).width;
    const int32_t below = Dist(h, band.lower), above = Dist(h, band.upper);
    int32_t outer_above, outer_below;
    if (below > 6 && above > 6) {
        // The step may cross the border by a third of the next band, but never exceeds half of the
        // key's own. With w = 80, a border 10 degrees above and a next band of width 30, it is
        // min(40, 10 + 10) = 20.
        outer_above = key_.spreadAbove + std::min((w + 1) / 2, above + (wn + 2) / 3);
        outer_below = key_.spreadBelow + std::min((w + 1) / 2, below + (wp + 2) / 3);
    } else {
        // Near a band edge the neighbouring band is no guide: half the band, a third of the
        // band just below.
        const int32_t step = std::min(w / 2, krv_bg_fine_hue_band(Wrap(h - 7)).width / 3);
        // Within 6 degrees of the lower border, h − 7 lies in the band below. Within 6 of the
        // upper one it is still in the key's own band, so the step is then a third of that band.
        outer_above = key_.spreadAbove + step;
        outer_below = key_.spreadBelow + step;
    }
    outer_below = std::max(outer_below, key_.windowBelow);
    if (IsMidSectorKey()) {
        // These floors shift in opposite directions as the key hue rises: hue 180 gives 87 above
        // and 80 below, hue 210 gives 47 and 120.
        outer_above = std::max(outer_above, (981 - 4 * h) / 3);
        outer_below = std::max(outer_below, (4 * h - 479) / 3);
    }
    outside_.outerAbove = int16_t(outer_above);
    outside_.outerBelow = int16_t(outer_below);
}

// ---- groups

uint32_t krvCBackgroundExtraction::SmallGroup(const krvBgRegionGroup& g) {
    bool all_thin = true;
    uint32_t largest = 0;
    for (const krvBgRegion* m : g.members) {
        all_thin = all_thin && m->thin;
        largest = std::max(largest, m->blockCount);
    }
    // A single member that is not thin makes the group count as large. Three thin regions of 4
    // blocks are small although they total 12; thin regions of 3 and 7 blocks are not, since 10
    // exceeds 8 and 7 exceeds 4.
    return all_thin && (g.memberBlocks <= 8 || largest <= 4) ? 1 : 0;
}

krv_result krvCBackgroundExtraction::BuildOutsideGroups(krvBgGroupLists* lists, int32_t fg_ceiling) {
    const krvBgKeyStats& k = key_;
    // A third of the key chroma, with a floor that joins on smoothly: 24 also gives 8, and 90
    // gives 30.
    const int32_t chroma_close = k.chroma < 24 ? 8 : (k.chroma + 1) / 3;
    const int32_t ceiling = std::max(12, outside_.chromaMin < fg_ceiling ? 0 : fg_ceiling);
    const auto within = [this, &k](const krvBgRegion* r) {
        int32_t side = 0;
        const int32_t d = krv_hue_distance(r->hue, k.hue, &side);
        return d <= (side == 0 ? outside_.outerAbove : outside_.outerBelow) + 5;
    };
    const auto close = [&](const krvBgRegion* a, const krvBgRegion* b) {
        // Besides similar hue and chroma, both regions must lie on the same side of the outer
        // limit, so that a group does not grow across it.
        return Dist(a->hue, b->hue) < 15 && std::abs(a->chroma - b->chroma) < chroma_close && within(a) == within(b);
    };
    // A neighbour goes into its vector the first time the group meets it and once more the
    // first time it earns a kind bit.
    const auto push = [](krvBgRegionGroup* g, krvBgRegion* n, bool bit, bool background) {
        const auto add = [&] { background ? g->PushBgNeighbour(n) : g->PushFgNeighbour(n); };
        // For background and foreground neighbours, `grouped` means met and `counted` means met
        // with a kind bit. A region that earns a bit is thus in the vector twice and its blocks
        // count double in the sums.
        if (!n->grouped) n->grouped = 1, add();
        if (bit && !n->counted) n->counted = 1, add();
    };
    std::vector<krvBgRegion*> seeds;
    for (krvBgRegion* r = outside_.hueFirst; r != nullptr; r = r->hueNext)
        seeds.push_back(r);
    for (krvBgRegion* s : seeds) {
        // An earlier seed's group has already taken this region.
        if (!s->grouped) continue;
        krvBgRegionGroup* g = new (std::nothrow) krvBgRegionGroup();
        // Groups filed so far stay in the lists, and the caller frees them.
        if (g == nullptr) return rc::bgx_no_outside_group;
        int64_t hue_blocks = 0, luma_blocks = 0, chroma_blocks = 0;
        const auto take = [&](krvBgRegion* r) {
            g->PushMember(r);
            krv_bg_insert_member(g, r);
            r->grouped = 0;
            hue_blocks += int64_t(r->hue) * r->blockCount;
            luma_blocks += int64_t(r->luma) * r->blockCount;
            chroma_blocks += int64_t(r->chroma) * r->blockCount;
        };
        take(s);
        // The group grows while it is walked: take() appends to members, so the loop goes by index
        // and reads the size anew. An iterator would be invalidated when the vector grows.
        for (size_t i = 0; i < g->members.size(); ++i) {
            krvBgRegion* m = g->members[i];
            uint8_t kinds = 0;
            for (krvBgRegion* n : m->neighbours) {
                const bool near = close(n, m);
                switch (n->label) {
                    case kBgLabelBackground: {
                        const bool bit = !n->thin && !m->thin;
                        if (bit) kinds |= near ? kBgKindCloseBackground : kBgKindFarBackground;
                        push(g, n, bit, true);
                        break;
                    }
                    case kBgLabelForeground: {
                        const bool bit = near && !n->thin;
                        // Here the far bit marks a close foreground met by a thin member. A
                        // foreground that is not close sets no bit but is still pushed.
                        if (bit) kinds |= m->thin ? kBgKindFarForeground : kBgKindCloseForeground;
                        push(g, n, bit, false);
                        break;
                    }
                    case kBgLabelUndecided:
                        // Both chromas must be on the same side of the ceiling, so greyish regions
                        // do not pull chromatic ones into their group. No kind bit is set for
                        // undecided neighbours.
                        if (near && n->grouped && (n->chroma > ceiling) == (m->chroma > ceiling)) take(n);
                        break;
                    default:
                        kinds |= kBgKindOffKeyOrExcluded;
                        break;
                }
            }
            m->neighbourKinds = kinds;
            g->neighbourKinds |= kinds;
        }
        // The marks belong to one group only; left set, they would hide these neighbours from the
        // next group.
        for (krvBgRegion* n : g->bgNeighbours)
            n->grouped = n->counted = 0;
        for (krvBgRegion* n : g->fgNeighbours)
            n->grouped = n->counted = 0;
        g->small = SmallGroup(*g);
        g->meanHue = RoundedMean(hue_blocks, g->memberBlocks);
        g->meanLuma = RoundedMean(luma_blocks, g->memberBlocks);
        g->meanChroma2 = RoundedMean(chroma_blocks, g->memberBlocks);
        g->meanChroma = g->meanChroma2;
        krv_bg_insert_group(lists, g->neighbourKinds & 3, g);
    }
    return 0;
}

// ---- decisions

void krvCBackgroundExtraction::DecideCloseBgGroups(krvBgRegionGroup* first, const outside_bounds& b) {
    for (krvBgRegionGroup* g = first; g != nullptr; g = g->next) {
        const int32_t a = b.Distance(g), l = b.Limit(g), m = g->meanChroma2;
        const uint8_t kinds = g->neighbourKinds;
        // The nearer a group's hue is to the key, the less chroma it needs to become background.
        // Groups that meet none of the rules stay undecided.
        if (m < b.c1 || l + 5 < a) {
            SetAll(g, kBgLabelForeground);
        } else if ((kinds & 0xBE) && !(kinds & 0xAE)) {
            // With a hue limit of 30 and chroma bounds c1 = 20, l = 40, h = 50, g = 60, a distance
            // up to 10 needs chroma above 27, up to 20 above 50, and up to 30 above 60.
            if (((l + 2) / 3 >= a && m > std::max(b.c1, (2 * b.l + 2) / 3)) || ((2 * l + 2) / 3 >= a && m > b.h) ||
                (l >= a && m > b.g))
                SetAll(g, kBgLabelBackground);
        } else if (kinds & 0xAE) {
            // Of the bits in 0xAE, BuildOutsideGroups can give these groups only
            // kBgKindFarForeground. With foreground that near, members are judged one by one, and
            // the weaker ones stay undecided.
            if (a < (l + 1) / 2 && m > (2 * b.g + 2) / 3)
                BackgroundAbove(g, (2 * b.l + 2) / 3);
            else if (a < (2 * l + 1) / 3 && m > b.g)
                BackgroundAbove(g, b.l);
        } else if (a < (2 * l + 2) / 3 && m > std::max(b.c1, (3 * b.l + 2) / 4)) {
            SetAll(g, kBgLabelBackground);
        } else {
            // The mean did not carry the whole group, so only members that are strong on their own
            // become background.
            BackgroundAbove(g, b.h);
        }
    }
}

void krvCBackgroundExtraction::DecideCloseFgGroups(krvBgRegionGroup* first, const outside_bounds& b) {
    for (krvBgRegionGroup* g = first; g != nullptr; g = g->next) {
        const int32_t a = b.Distance(g), l = b.Limit(g), m = g->meanChroma2;
        const int32_t t3 = (l + 2) / 3;
        const bool far = (3 * l + 2) / 4 < a;
        // In this list only kBgKindFarBackground can match the mask. Such a group is foreground up
        // to the lower chroma bound l; without background contact the stricter bound h applies.
        if (g->neighbourKinds & 0x6D) {
            if (m <= b.l || far)
                SetAll(g, kBgLabelForeground);
            else if (a < t3 && m > b.b1)
                SetNonThin(g, kBgLabelBackground);
        } else if (m < b.h || far) {
            SetAll(g, kBgLabelForeground);
        } else if (a <= t3 && m > b.g) {
            SetNonThin(g, kBgLabelBackground);
        }
    }
}

void krvCBackgroundExtraction::DecideMixedGroups(krvBgRegionGroup* first, const outside_bounds& b) {
    for (krvBgRegionGroup* g = first; g != nullptr; g = g->next) {
        const int32_t a = b.Distance(g), l = b.Limit(g), m = g->meanChroma2;
        // For a hue limit of 40 and l = 40, g = 60, b1 = 80, a distance above 30 is foreground. Up
        // to 10 the chroma must exceed 30 to be background, up to 14 it must exceed 60, and up to
        // 30 it must exceed 80.
        if ((3 * l + 2) / 4 < a || m < b.c1)
            SetAll(g, kBgLabelForeground);
        else if (((l + 2) / 4 >= a && m > (3 * b.l + 2) / 4) || ((l + 2) / 3 >= a && m > b.g) || m > b.b1)
            SetAll(g, kBgLabelBackground);
    }
}

void krvCBackgroundExtraction::DecideIsolatedGroups(krvBgRegionGroup* first, const outside_bounds& b) {
    const outside_state& o = outside_;
    // The luma tolerance is half the background's own luma range but at least 65: a range of
    // 60..220 gives 80.
    const int32_t span = std::max(65, (o.lumaMax - o.lumaMin + 1) / 2);
    const int32_t chroma_gap = std::max(30, o.chromaMax - b.b1);
    const int32_t e = std::max(6, (b.keyChroma + 4) >> 3);
    const bool mid = IsMidSectorKey() != 0;
    const auto in_mid = [](int32_t hue) { return hue >= 116 && hue <= 244; };
    for (krvBgRegionGroup* g = first; g != nullptr; g = g->next) {
        const int32_t a = b.Distance(g), l = b.Limit(g), m = g->meanChroma2;
        const int32_t luma = g->meanLuma;
        // How far the mean luma lies outside the background's range, 0 inside it.
        const int32_t d = luma < o.lumaMin ? o.lumaMin - luma : luma > o.lumaMax ? luma - o.lumaMax : 0;
        const bool out_band = luma < key_.darkSpan || luma > key_.brightBound;
        const bool hue_mid = mid && in_mid(g->meanHue) && in_mid(b.keyHue);
        // A group too far off in luma can still count as near the key when a mid-sector key and
        // the group both have hues in 116..244, their chromas differ by no more than e and the hue
        // distance is below 40.
        const bool near_key = a <= 60 &&
                              (d < span || (e >= std::abs(b.keyChroma - m) && a < 40 && hue_mid)) &&
                              b.b1 - m < chroma_gap;
        // From here on the distance is below the limit. Small groups skip the chroma test, so
        // theirs may still be low.
        if (a >= l || (m <= (4 * b.l + 3) / 5 && !g->small)) {
            SetAll(g, kBgLabelForeground);
            continue;
        }
        const int32_t kq = (3 * l + 2) / 4;
        // True in the last third of the way to the limit, not in the first.
        const bool third = a >= (2 * l + 2) / 3;
        const int32_t max2 = std::max((3 * b.h + 2) / 4, b.l + 1);
        const int32_t n = std::max((3 * b.l + 2) / 4, b.c1 + 1);
        const bool faded = a > kq && m < b.keyChroma;
        if (g->neighbourKinds & kBgKindFarBackground) {
            if (near_key) {
                // A luma beyond darkSpan or brightBound lowers the chroma needed from l to n. A
                // group that fails goes on to the faded test instead of staying undecided at once.
                if (!third && (m > b.l || (m > n && out_band))) {
                    SetAll(g, kBgLabelBackground);
                    continue;
                }
            } else if (a < kq) {
                if (m > max2) SetAll(g, kBgLabelBackground);
                continue;
            }
            if (faded) SetAll(g, kBgLabelForeground);
        } else if (g->neighbourKinds & kBgKindFarForeground) {
            if ((a < (l + 2) / 3 && m > max2 && near_key) || (!third && m > b.g && near_key))
                SetAll(g, kBgLabelBackground);
            else if (faded)
                SetAll(g, kBgLabelForeground);
        } else if (g->small) {
            if (g->neighbourKinds & ~kBgKindOffKeyOrExcluded) continue;
            // No neighbour earned a kind bit on this path, so the sums count each one's blocks
            // once. Background needs more than 3 background blocks and no foreground; the
            // foreground rule needs chroma at most c1, at least 4 foreground blocks and no
            // background.
            if (!third && m > b.g && g->bgNeighbourBlocks > 3 && g->fgNeighbourBlocks == 0)
                SetAll(g, kBgLabelBackground);
            else if (!(m > b.c1 || g->fgNeighbourBlocks < 4 || g->bgNeighbourBlocks > 0))
                SetAll(g, kBgLabelForeground);
        } else if (near_key && ((a < (l + 3) / 5 && m > n) || (a < (l + 2) / 4 && m > max2) ||
                                (!third && m > std::max((3 * b.g + 2) / 4, b.h + 1)) ||
                                (a < kq && m > std::max((3 * b.b1 + 2) / 4, b.g + 1)))) {
            // Four steps trade hue distance for chroma. With a limit of 40 and bounds 20, 40, 50,
            // 60, 80 for c1, l, h, g, b1, the chroma must exceed 30 below distance 8, 41 below 10,
            // 51 below 27 and 61 below 30.
            SetAll(g, kBgLabelBackground);
        } else if (a > (4 * l + 3) / 5 && m < b.keyChroma) {
            SetAll(g, kBgLabelForeground);
        }
    }
}

void krvCBackgroundExtraction::DecideOutsideGroups(krvBgGroupLists* lists, int32_t fg_ceiling) {
    outside_bounds b{};
    const int32_t smallest = outside_.chromaMin;
    // When the background itself reaches below the foreground ceiling, the ceiling cannot separate
    // the two and is dropped to 0.
    b.c1 = smallest < fg_ceiling ? 0 : fg_ceiling;
    b.f = b.c1 + 1;
    b.b1 = smallest;
    b.g = (b.c1 + 2 * b.b1 + 1) / 3;
    // Ceiling 20, weakest background 80 and key chroma 100 give g = 60, l = 40 and h = 50, so the
    // bounds rise in the order c1, l, h, g, b1.
    if (b.b1 < key_.chroma) {
        b.l = (b.b1 + 2 * b.f) / 3;
        b.h = (b.f + b.b1) >> 1;
    } else {
        b.l = (b.g + 2 * b.f) / 3;
        b.h = (b.g + b.f) >> 1;
        // The old g becomes the top bound before g itself is lowered, so these two lines cannot be
        // swapped. With key chroma 70 in the same example the bounds are 20, 34, 40, 47 and 60.
        b.b1 = b.g;
        b.g = (b.f + 2 * b.g) / 3;
    }
    b.keyHue = key_.hue, b.keyChroma = key_.chroma;
    b.outerAbove = outside_.outerAbove, b.outerBelow = outside_.outerBelow;
    // Kinds, means and neighbour sums were fixed while the groups were built, and each region is
    // in one group, so labels set here do not affect the groups judged later.
    DecideCloseBgGroups(lists->first[1], b);
    DecideCloseFgGroups(lists->first[2], b);
    DecideMixedGroups(lists->first[3], b);
    DecideIsolatedGroups(lists->first[0], b);
}

// ---- the pass

krv_result krvCBackgroundExtraction::ClassifyOutsideRegions() {
    // Must come first: it fills the hue list and gives the new key hue and spreads on which the
    // outer limits are based.
    RemeasureKey();
    ComputeOuterLimits();
    const int32_t fg_ceiling = ForegroundCeiling();
    // Five below the bound c1 of the decisions. A ceiling of 20 cuts at 15; with the ceiling
    // dropped, −5 is below any chroma and the test never fires.
    const int32_t cut = outside_.chromaMin < fg_ceiling ? -5 : fg_ceiling - 5;
    const int32_t dark_cut = CutLuma(key_.darkCut, -1);
    const int32_t bright_cut = CutLuma(key_.brightCut, 256);
    // Too grey for the backdrop, or beyond a luma cut: foreground at once.
    for (krvBgRegion* r = outside_.hueFirst; r != nullptr;) {
        krvBgRegion* next = r->hueNext;
        // Done before grouping, so that the remaining regions meet these as foreground neighbours.
        // The next link is saved beforehand because unlinking clears it.
        if (r->chroma < cut || r->luma < dark_cut || r->luma > bright_cut) {
            (r->huePrev != nullptr ? r->huePrev->hueNext : outside_.hueFirst) = next;
            (next != nullptr ? next->huePrev : outside_.hueLast) = r->huePrev;
            r->huePrev = r->hueNext = nullptr;
            r->label = kBgLabelForeground;
            // Once the region is foreground, this flag means already met, and a set flag would
            // keep it out of a group's neighbours.
            r->grouped = 0;
        }
        r = next;
    }
    if (outside_.hueFirst == nullptr) return 0;
    krvBgGroupLists lists;
    const krv_result result = BuildOutsideGroups(&lists, fg_ceiling);
    // After a failed allocation no group is judged, but the new key and the foreground labels set
    // above remain. The groups are freed either way.
    if (result == 0) DecideOutsideGroups(&lists, fg_ceiling);
    krv_bg_free_groups(&lists);
    return result;
}

}  // namespace ns_vpp
