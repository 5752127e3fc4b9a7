// Off-key colour clusters of a solid backdrop. Where a person stands close to the backdrop
// the two colours mix at the person's edges: chains of small undecided regions whose colours
// lie on the straight line in RGB from the key colour to a foreground colour, their hues
// running from the key's hue towards the foreground's. Such chains get label 2, so that the
// later passes neither key them as backdrop nor take them as plain foreground.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bg_region.h"

namespace ns_vpp {

// Relabels undecided regions as off-key when their colours prove to run from the backdrop to a
// neighbouring foreground. FindOffKeyClusters seeds a cluster from the heaviest region left, then
// grows it, measures its two end colours, collects the hue ramp, tests the ramp and marks the
// blend line. That order is fixed, since each step reads what the one before left in the
// offkey_cluster, the cluster_ fields or the regions' sideCode. Labels change only in the last
// step, which takes them back if its correlation test fails. Every undecided region leaves the
// weight list once, so it belongs to one cluster.
krv_bg_line_position krv_bg_line_place(const int32_t o[3], const int32_t a[3]) {
    const int64_t a2 =
        std::max<int64_t>(int64_t(a[0]) * a[0] + int64_t(a[1]) * a[1] + int64_t(a[2]) * a[2], 1);
    const int64_t o2 = int64_t(o[0]) * o[0] + int64_t(o[1]) * o[1] + int64_t(o[2]) * o[2];
    const int64_t dot = int64_t(o[0]) * a[0] + int64_t(o[1]) * a[1] + int64_t(o[2]) * a[2];
    krv_bg_line_position p;
    // Position along the axis in 1/256 of its length: 0 at the origin, 256 at the axis's end,
    // negative behind the origin.
    p.along = int32_t((dot * 256 + a2 / 2) / a2);
    // The projection's squared length dot² / |a|², taken in sixteenths so that it stays in
    // range, then the rest of |o|² is the squared distance from the line.
    const int64_t quarter = (dot + 2) >> 2;
    // With a = (100, 0, 0) and o = (50, 10, 0), dot is 5000 and quarter 1250, so the projection is
    // 1562812 / 625 = 2500 and the rest 2600 - 2500 = 100, a distance of 10. Rounding can push the
    // rest below zero for a point on the line, hence the clamp before the root.
    const int64_t rest = o2 - (quarter * quarter + ((a2 + 15) >> 5)) / ((a2 + 15) >> 4);
    p.perp = rest > 0 ? int32_t(std::sqrt(double(rest)) + 0.5) : 0;
    return p;
}

// Gives the squared correlation in thousandths, not the correlation itself, with the sign bit set
// when the slope is zero or negative, so that such a result reads as a negative number. For x =
// 10, 20, 40 and y = 1, 2, 3 the scaled variances are 1400 and 6, the slope 90 / 6 = 15, and 225 *
// 6 / 1400 gives 964.
void krv_correlation_permille(const int32_t* x, const int32_t* y, int32_t n, int32_t* result) {
    int64_t sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
    for (int32_t i = 0; i < n; ++i) {
        sx += x[i];
        sy += y[i];
        sxy += int64_t(x[i]) * y[i];
        sxx += int64_t(x[i]) * x[i];
        syy += int64_t(y[i]) * y[i];
    }
    const int64_t vx = n * sxx - sx * sx, vy = n * syy - sy * sy;
    // With no spread in x or y, or with no samples, the result is left untouched, so the caller
    // has to preset it.
    if (vx <= 0 || vy <= 0) return;
    const double k = double(n * sxy - sx * sy) / double(vy);
    const int32_t permille = int32_t(std::floor(k * k * double(vy) / double(vx) * 1000.0 + 0.5));
    *result = k <= 0 ? int32_t(uint32_t(permille) | 0x80000000u) : permille;
}

namespace {

// The undecided regions by offWeight descending, a later region before an equal one.
struct region_list {
    krvBgRegion* first = nullptr;

    // Clearing both links makes a second call on the same region harmless, as it is then neither
    // linked nor first.
    void Unlink(krvBgRegion* r) {
        if (r->weightPrev != nullptr) r->weightPrev->weightNext = r->weightNext;
        if (r->weightNext != nullptr) r->weightNext->weightPrev = r->weightPrev;
        if (first == r) first = r->weightNext;
        r->weightPrev = r->weightNext = nullptr;
    }
};

// The low 14 bits hold the hue distance and the bits from 14 up the side. The distance counts from
// the key's hue until CollectHueRamp rewrites sideCode to count from the reference hue.
int32_t Distance(const krvBgRegion* r) {
    return r->sideCode & 16383;
}

// Into the distance list by distance ascending, before equal ones.
void InsertByDistance(krvBgRegion** first, krvBgRegion* r) {
    krvBgRegion* prev = nullptr;
    krvBgRegion* at = *first;
    while (at != nullptr && Distance(at) < Distance(r)) {
        prev = at;
        at = at->distanceNext;
    }
    r->distancePrev = prev;
    r->distanceNext = at;
    if (at != nullptr) at->distancePrev = r;
    if (prev != nullptr)
        prev->distanceNext = r;
    else
        *first = r;
}

void UnlinkDistance(krvBgRegion** first, krvBgRegion* r) {
    if (r->distancePrev != nullptr) r->distancePrev->distanceNext = r->distanceNext;
    if (r->distanceNext != nullptr) r->distanceNext->distancePrev = r->distancePrev;
    if (*first == r) *first = r->distanceNext;
    r->distancePrev = r->distanceNext = nullptr;
}

// The hue limit is inclusive; the tilt limit is inclusive too unless strict_tilt is set. Both
// regions need their offset features computed beforehand.
bool SameDirection(const krvBgRegion* a, const krvBgRegion* b, int32_t hue, int32_t tilt, bool strict_tilt) {
    const int32_t dt = std::abs(a->offTilt - b->offTilt);
    return krv_hue_distance(a->offHue, b->offHue, nullptr) <= hue && (strict_tilt ? dt < tilt : dt <= tilt);
}

void OffsetOf(const krvBgRegion* r, int32_t o[3]) {
    o[0] = r->offR, o[1] = r->offG, o[2] = r->offB;
}

int32_t RoundedMean(int64_t sum, int64_t count) {
    return int32_t((sum + count / 2) / count);
}

// The rounded block-weighted mean colour of the regions that `take` accepts: false for none.
template <class Take>
bool RegionsMean(const std::vector<krvBgRegion*>& regions, Take take, uint8_t out[3]) {
    int64_t sum[3] = {}, count = 0;
    for (const krvBgRegion* r : regions) {
        if (!take(r)) continue;
        sum[0] += r->sumR, sum[1] += r->sumG, sum[2] += r->sumB;
        count += r->blockCount;
    }
    // Guards the division in RoundedMean; out keeps its old content then, which lets
    // MeasureClusterColours try again with a wider choice.
    if (count == 0) return false;
    for (int k = 0; k < 3; ++k)
        out[k] = uint8_t(RoundedMean(sum[k], count));
    return true;
}

}  // namespace

// Reused for all seeds: weights, window and limit live through the whole search, while group,
// nearest, farthest and ramp are reset by GrowOffKeyCluster.
struct krvCBackgroundExtraction::offkey_cluster {
    krvBgRegionGroup group;
    region_list weights;
    int32_t window[2];  // by side: 0 above the key hue, 1 below
    int32_t limit[2];
    int32_t nearest[2], farthest[2];
    krvBgRegion* ramp = nullptr;  // the distance list
};

// Breadth-first growth from the seed over neighbouring undecided regions. Background and
// foreground neighbours are gathered but not crossed.
void krvCBackgroundExtraction::GrowOffKeyCluster(krvBgRegion* seed, offkey_cluster* cl) {
    krvBgRegionGroup& g = cl->group;
    g.Reset();
    // A side without members keeps these values: 181 lies beyond the largest angle between two
    // hues, and -1 below any distance.
    cl->nearest[0] = cl->nearest[1] = 181;
    cl->farthest[0] = cl->farthest[1] = -1;
    cl->ramp = nullptr;
    const auto join = [this, cl, &g](krvBgRegion* r) {
        cl->weights.Unlink(r);
        g.PushMember(r);
        // Marks of members stay set after the cluster is finished, so a later cluster cannot take
        // the region again.
        region_marks_[r->index] = 1;
        r->sideCode = int16_t(krv_hue_side_code(r->hue, key_.hue));
        const int32_t side = r->sideCode >> 14, d = Distance(r);
        cl->nearest[side] = std::min(cl->nearest[side], d);
        cl->farthest[side] = std::max(cl->farthest[side], d);
    };
    join(seed);
    int32_t s_off[3];
    OffsetOf(seed, s_off);
    // Indexed on purpose: join appends to g.members during the loop, which would invalidate
    // iterators, and the appended members have to be visited too.
    for (size_t i = 0; i < g.members.size(); ++i) {
        const krvBgRegion* m = g.members[i];
        for (krvBgRegion* n : m->neighbours) {
            if (region_marks_[n->index]) continue;
            switch (n->label) {
                case kBgLabelBackground:
                    g.PushBgNeighbour(n);
                    region_marks_[n->index] = 1;
                    break;
                case kBgLabelForeground:
                    g.PushFgNeighbour(n);
                    region_marks_[n->index] = 1;
                    break;
                case kBgLabelUndecided: {
                    // A neighbour joins if it points the seed's way within wide limits or the
                    // current member's way within narrow ones. The second test lets a chain drift
                    // slowly in hue. A refused neighbour stays unmarked and may still join through
                    // another member.
                    bool joins = SameDirection(n, seed, 15, 30, false) || SameDirection(n, m, 5, 16, true);
                    if (!joins) {
                        int32_t n_off[3];
                        OffsetOf(n, n_off);
                        const krv_bg_line_position p = krv_bg_line_place(n_off, s_off);
                        // The third way in is to lie near the seed's own line from the key: at
                        // most 16 away from it and more than 84/256, about a third, of the seed's
                        // offset along it.
                        joins = p.perp <= 16 && p.along > 84;
                    }
                    if (joins) join(n);
                    break;
                }
                default:
                    g.touchesOther = 1;
                    break;
            }
        }
    }
    // Background and foreground neighbours are unmarked again because the next cluster may border
    // on the same regions.
    for (const krvBgRegion* r : g.bgNeighbours)
        region_marks_[r->index] = 0;
    for (const krvBgRegion* r : g.fgNeighbours)
        region_marks_[r->index] = 0;
}

bool krvCBackgroundExtraction::MeasureClusterColours(krvBgRegion* seed, offkey_cluster* cl) {
    const krvBgRegionGroup& g = cl->group;
    const auto toward = [seed](const krvBgRegion* r) { return SameDirection(r, seed, 15, 30, false); };
    // Only foreground that lies in the seed's direction from the key can be the far end of the
    // blend; without any, the cluster has no colour to run towards.
    if (!RegionsMean(g.fgNeighbours, toward, cluster_fg_colour_)) return false;
    if (g.bgNeighbours.empty()) {
        std::copy(key_.colour, key_.colour + 3, cluster_ref_colour_);
        cluster_ref_chroma_ = uint8_t(key_.chroma);
        cluster_ref_hue_ = int16_t(key_.hue);
    } else {
        // Background neighbours in the seed's direction are preferred as the reference; if there
        // are none, all background neighbours count.
        if (!RegionsMean(g.bgNeighbours, toward, cluster_ref_colour_))
            RegionsMean(
                g.bgNeighbours, [](const krvBgRegion*) { return true; }, cluster_ref_colour_);
        const uint8_t* c = cluster_ref_colour_;
        cluster_ref_chroma_ = uint8_t(krv_bg_chroma(sqrt10_, c[0], c[1], c[2]));
        cluster_ref_hue_ = int16_t(krv_bg_hue(c[0], c[1], c[2]));
    }
    const uint8_t* f = cluster_fg_colour_;
    cluster_fg_side_ = int16_t(krv_hue_side_code(krv_bg_hue(f[0], f[1], f[2]), cluster_ref_hue_));
    return true;
}

// The members between the key and the foreground in chroma, on the foreground's side of the
// reference hue within the window, into the distance list by their hue distance from it.
int32_t krvCBackgroundExtraction::CollectHueRamp(offkey_cluster* cl) {
    const int32_t side = cluster_fg_side_ >> 14;
    // The ramp may not run past the foreground's own hue, even where the window is wider.
    const int32_t e = std::min(cl->window[side], cluster_fg_side_ & 16383);
    // An eighth of the key's chroma, at least 5, is kept clear at both ends. For a key chroma of
    // 100 the margin is 13, so chromas 14 to 86 pass.
    const int32_t m = std::max(5, (key_.chroma + 4) >> 3);
    const bool from_key = cl->group.bgNeighbours.empty();
    int32_t count = 0;
    for (krvBgRegion* r : cl->group.members) {
        if (r->purity == 1000 || r->chroma <= m || r->chroma >= key_.chroma - m) continue;
        int32_t h_side = 0, h = 0;
        if (from_key) {
            h = Distance(r);
            h_side = r->sideCode >> 14;
        } else {
            h = krv_hue_distance(r->hue, cluster_ref_hue_, &h_side);
        }
        // At distance 0 the side means nothing, so such a region passes on either side.
        if (h > e || (h_side != side && h != 0)) continue;
        // From here on the region's Distance counts from the reference hue and its side bits are
        // clear; the list order and the later tests rely on this.
        r->sideCode = int16_t(h);
        InsertByDistance(&cl->ramp, r);
        ++count;
    }
    return count;
}

namespace {

// The ramp's coverage: its blocks may not crowd at one end of the hue run, measured once
// beyond the background's spread and once in the outer quarter of the window.
bool RampCoverage(const krvBgRegion* first, int32_t e, int32_t lim) {
    struct step {
        int32_t distance;
        int64_t blocks;
    };
    std::vector<step> steps;
    for (const krvBgRegion* r = first; r != nullptr; r = r->distanceNext) {
        // The list is in ascending order, so regions of equal distance are adjacent and comparing
        // with the last step is enough to merge them.
        if (!steps.empty() && steps.back().distance == Distance(r))
            steps.back().blocks += r->blockCount;
        else
            steps.push_back({Distance(r), r->blockCount});
    }
    if (steps.size() < 2) return false;
    // The chosen part is too thin if it has under 8 blocks and less than an eighth of the rest, or
    // exactly one block, or a single step with less than a sixth of the rest. So 5 blocks against
    // 50 fail, since 40 < 50.
    const auto crowded = [&steps](auto is_far) {
        int64_t far_blocks = 0, near_blocks = 0;
        int32_t far_steps = 0;
        for (const step& s : steps) {
            if (is_far(s.distance)) {
                far_blocks += s.blocks;
                ++far_steps;
            } else {
                near_blocks += s.blocks;
            }
        }
        return (far_blocks * 8 < near_blocks && far_blocks < 8) || far_blocks == 1 ||
               (far_steps == 1 && far_blocks * 6 < near_blocks);
    };
    const int32_t outer = 3 * e / 4;
    // The second call picks the inner three quarters of the window as the part to check, so it
    // refuses a ramp that crowds at the outer end. With e = 40 the border is 30.
    return !crowded([lim](int32_t d) { return d > lim; }) &&
           !crowded([outer](int32_t d) { return d < outer; });
}

}  // namespace

// 0 when the distance list is a hue ramp from the reference towards the foreground, else the
// number of the test that failed.
int32_t krvCBackgroundExtraction::TestHueRamp(offkey_cluster* cl) {
    int32_t ref_side = 0;
    const int32_t ref_distance = krv_hue_distance(cluster_ref_hue_, key_.hue, &ref_side);
    if (ref_distance >= cl->window[ref_side]) return 1;
    const int32_t side = cluster_fg_side_ >> 14;
    // Window and limit are measured from the key's hue but the ramp from the reference's, so both
    // are moved over. With a window of 40 and a reference 6 degrees away, e is 34 if it lies on
    // the foreground's side and 46 if it lies on the other.
    const int32_t shift = ref_side == side ? -ref_distance : ref_distance;
    const int32_t e = cl->window[side] + shift;
    const int32_t lim = cl->limit[side] + shift;

    // Trim: the near part up to the first wide hue gap, then the saturated part down to the
    // first wide chroma step.
    const int32_t gap = e < 32 ? 7 : e >> 2;
    for (krvBgRegion* r = cl->ramp; r != nullptr && r->distanceNext != nullptr; r = r->distanceNext) {
        if (Distance(r->distanceNext) - Distance(r) > gap) {
            while (r->distanceNext != nullptr)
                UnlinkDistance(&cl->ramp, r->distanceNext);
            break;
        }
    }
    std::vector<krvBgRegion*> by_chroma;
    for (krvBgRegion* r = cl->ramp; r != nullptr; r = r->distanceNext)
        by_chroma.push_back(r);
    std::stable_sort(by_chroma.begin(), by_chroma.end(), [](const krvBgRegion* a, const krvBgRegion* b) {
        return a->chroma != b->chroma ? a->chroma < b->chroma : a->luma < b->luma;
    });
    const int32_t chroma_step = (key_.chroma + 2) >> 2;
    size_t keep_from = 0;
    // Searches down from the highest chroma. With a key chroma of 100 the step is 25, so of 30,
    // 40, 70 and 80 the gap of 30 below 70 cuts off the first two.
    for (size_t i = by_chroma.size(); i-- > 1;)
        if (by_chroma[i]->chroma - by_chroma[i - 1]->chroma > chroma_step) {
            keep_from = i;
            break;
        }
    // Dropped regions leave the distance list as well, so that it and by_chroma hold the same set
    // for the tests below and for MarkBlendLine.
    for (size_t i = 0; i < keep_from; ++i)
        UnlinkDistance(&cl->ramp, by_chroma[i]);
    by_chroma.erase(by_chroma.begin(), by_chroma.begin() + ptrdiff_t(keep_from));

    const int64_t members = int64_t(by_chroma.size());
    int64_t blocks = 0, chroma_blocks = 0, chroma2_blocks = 0;
    for (const krvBgRegion* r : by_chroma) {
        blocks += r->blockCount;
        chroma_blocks += int64_t(r->chroma) * r->blockCount;
        chroma2_blocks += int64_t(r->chroma) * r->chroma * r->blockCount;
    }
    // Has to come before the first and last elements and the head of the ramp are read, as
    // trimming can empty both.
    if (members <= 1) return 2;
    const int32_t highest = by_chroma.back()->chroma, lowest = by_chroma.front()->chroma;
    const int32_t saturated = Distance(by_chroma.back());
    int32_t nearest = Distance(cl->ramp), farthest = nearest;
    for (const krvBgRegion* r = cl->ramp; r != nullptr; r = r->distanceNext)
        farthest = Distance(r);
    const int32_t run = farthest - nearest;
    // Tests 3 to 5 look at the hue run: it must begin before the outer quarter of the window,
    // reach beyond the background's limit and span at least a quarter of e, with e capped at 60.
    // For e = 80 a run under 15 fails.
    if (nearest >= e - e / 4) return 3;
    if (lim >= farthest) return 4;
    if (4 * run < std::min(e, 60)) return 5;
    // Tests 6 and 7 want chromas on both sides of half the key's and a spread of a sixth of it.
    // For a key chroma of 90 that means lowest at most 45, highest at least 45 and 15 between
    // them.
    if (key_.chroma < 2 * lowest) return 6;
    if (2 * highest < key_.chroma || 6 * (highest - lowest) < key_.chroma) return 7;
    // The most saturated region must sit in the first third of the run, because chroma should fall
    // as the hue leaves the reference.
    if (run < 3 * (saturated - nearest)) return 8;
    if (blocks > 20 * members) return 9;
    if (!RampCoverage(cl->ramp, e, lim)) return 10;

    // The middle third of the reference's chroma must hold a fair share, and the chroma must
    // spread around the middle.
    const int64_t ref = cluster_ref_chroma_;
    int64_t middle = 0, middle_blocks = 0;
    for (const krvBgRegion* r : by_chroma)
        if (ref < 3 * r->chroma && 3 * r->chroma < 2 * ref) {
            ++middle;
            middle_blocks += r->blockCount;
        }
    if (middle_blocks * 4 < blocks || middle * 4 < members || middle == 1) return 11;
    // The block-weighted mean chroma must lie strictly between a quarter and three quarters of the
    // reference's.
    if (!(ref * blocks < 4 * chroma_blocks && 4 * chroma_blocks < 3 * ref * blocks)) return 12;
    // Both sides are multiplied by blocks squared to stay in integers: the weighted chroma
    // variance must exceed 16, a deviation of more than 4.
    if (!(16 * blocks * blocks < blocks * chroma2_blocks - chroma_blocks * chroma_blocks)) return 13;
    return 0;
}

// Labels the ramp regions lying on the line from p to q, then keeps the labels only if position
// along the line grows with hue distance over the whole ramp, including the regions that were not
// labelled.
bool krvCBackgroundExtraction::MarkBlendLine(krvBgRegion* first, const uint8_t p[3], const uint8_t q[3]) {
    const int32_t axis[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]};
    std::vector<int32_t> along, distance;
    int32_t negative = 0;
    for (krvBgRegion* r = first; r != nullptr; r = r->distanceNext) {
        const int32_t o[3] = {r->meanR - p[0], r->meanG - p[1], r->meanB - p[2]};
        const krv_bg_line_position at = krv_bg_line_place(o, axis);
        // Leaves out about a sixteenth of the line at either end, where a colour is nearly pure
        // reference or pure foreground.
        if (16 <= at.along && at.along <= 239 && at.perp < 28) r->label = kBgLabelOffKey;
        along.push_back(at.along);
        distance.push_back(Distance(r));
        negative += at.along < 0;
    }
    const int32_t n = int32_t(along.size());
    bool stands = false;
    if (negative * 8 < n) {
        int32_t permille = 0;
        krv_correlation_permille(along.data(), distance.data(), n, &permille);
        // The value is a squared correlation, so 650 asks for about 0.81. The lower bar of 550
        // holds only if no region lies behind the reference colour. A falling relation comes back
        // negative and fails both.
        stands = permille > 650 || (permille > 550 && negative == 0);
    }
    if (stands) return true;
    // Ramp members were all undecided before the loop above, so this restores their labels
    // exactly.
    for (krvBgRegion* r = first; r != nullptr; r = r->distanceNext)
        r->label = kBgLabelUndecided;
    return false;
}

void krvCBackgroundExtraction::FindOffKeyClusters() {
    offkey_outcomes_.clear();
    region_marks_.assign(regions_.size(), 0);
    offkey_cluster cl;
    cl.window[0] = key_.windowAbove;
    cl.window[1] = key_.windowBelow;
    const int32_t spread[2] = {key_.spreadAbove, key_.spreadBelow};
    for (int k = 0; k < 2; ++k)
        cl.limit[k] = std::min(cl.window[k], spread[k] + std::min(5, spread[k] >> 1));

    std::vector<krvBgRegion*> undecided;
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->label != kBgLabelBackground && r->label != kBgLabelForeground && r->label != kBgLabelUndecided)
            continue;
        // Background and foreground regions need the features too, since MeasureClusterColours
        // compares their direction with the seed's.
        ComputeOffsetFeatures(r.get(), key_.colour);
        if (r->label == kBgLabelUndecided) undecided.push_back(r.get());
    }
    // Heaviest first; among equal weights the region listed later goes first.
    std::stable_sort(undecided.begin(), undecided.end(),
                     [](const krvBgRegion* a, const krvBgRegion* b) { return a->offWeight > b->offWeight; });
    for (size_t i = 0; i < undecided.size();) {
        size_t j = i;
        while (j < undecided.size() && undecided[j]->offWeight == undecided[i]->offWeight)
            ++j;
        std::reverse(undecided.begin() + ptrdiff_t(i), undecided.begin() + ptrdiff_t(j));
        i = j;
    }
    for (size_t i = 0; i < undecided.size(); ++i) {
        undecided[i]->weightPrev = i > 0 ? undecided[i - 1] : nullptr;
        undecided[i]->weightNext = i + 1 < undecided.size() ? undecided[i + 1] : nullptr;
    }
    cl.weights.first = undecided.empty() ? nullptr : undecided.front();

    // Ends because each round takes at least the seed off the list. Each round also records
    // exactly one outcome.
    while (cl.weights.first != nullptr) {
        krvBgRegion* seed = cl.weights.first;
        GrowOffKeyCluster(seed, &cl);
        const auto outcome = [this, seed](offkey_gate gate, int32_t detail = 0) {
            offkey_outcomes_.push_back({seed->index, gate, detail});
        };
        const krvBgRegionGroup& g = cl.group;
        if (g.memberBlocks < 5 || g.members.size() < 3) {
            outcome(kOffKeyTooSmall);
            continue;
        }
        if (cl.nearest[1] >= cl.window[1] && cl.nearest[0] >= cl.window[0]) {
            outcome(kOffKeyOutside);
            continue;
        }
        if (cl.farthest[0] <= cl.limit[0] && cl.farthest[1] <= cl.limit[1]) {
            outcome(kOffKeyWithin);
            continue;
        }
        // The order matters: when the measurement fails, cluster_fg_side_ has not been set for
        // this cluster. A value of 0 means the foreground has the reference's hue, so there is no
        // run to follow.
        if (!MeasureClusterColours(seed, &cl) || cluster_fg_side_ == 0) {
            outcome(kOffKeyNoColour);
            continue;
        }
        if (cluster_ref_hue_ >= 181 && cluster_ref_hue_ <= 239 && (cluster_fg_side_ >> 14) == 0) {
            outcome(kOffKeyCyanAbove);
            continue;
        }
        if (CollectHueRamp(&cl) < 3) {
            outcome(kOffKeyShortRamp);
            continue;
        }
        if (const int32_t failed = TestHueRamp(&cl); failed != 0) {
            outcome(kOffKeyRampFailed, failed);
            continue;
        }
        outcome(MarkBlendLine(cl.ramp, cluster_ref_colour_, cluster_fg_colour_) ? kOffKeyMarked
                                                                                : kOffKeyLineFailed);
    }
}

}  // namespace ns_vpp
