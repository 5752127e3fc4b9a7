// The model of a general backdrop. The backdrop region's colour is the start; regions that
// differ clearly from it are foreground colours, gathered into clusters with texture samples
// of strongly varying blocks. The regions in between are decided in floods over the region
// graph that start at background regions: a region on the colour line between the backdrop
// and a neighbouring foreground is a blend at the foreground's edge, a darker or brighter
// copy of the backdrop is a shadow or a highlight, and what is left goes to whichever is
// nearer, the backdrop or the nearest foreground cluster.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

constexpr int32_t kSameLuma = 48;     // two colours count as one within these
constexpr int32_t kSameChroma = 110;  // (squared chroma)
constexpr int32_t kOnLine = 18;       // scaled squared distance from a colour line
constexpr int32_t kUnsetMean = 0x40000000;
constexpr int32_t kHalveAbove = 0x3FFFFFFF;

struct difference {
    int32_t luma;    // signed
    int32_t chroma;  // squared
};

difference Difference(int32_t r, int32_t g, int32_t b, int32_t r0, int32_t g0, int32_t b0) {
    return {krv_bg_luma_difference(r - r0, g - g0, b - b0), krv_bg_chroma_difference(r - r0, g - g0, b - b0)};
}

// l² + 16 m: how far apart two colours are, luma and chroma together.
int32_t Separation(const difference& d) {
    return d.luma * d.luma + 16 * d.chroma;
}

int32_t RoundedMean(int64_t sum, int64_t count) {
    return count > 0 ? int32_t((sum + count / 2) / count) : 0;
}

// Rounded half away from zero.
int32_t RoundedQuotient(int64_t numerator, int64_t denominator) {
    return numerator >= 0 ? int32_t((numerator + denominator / 2) / denominator)
                          : -int32_t((-numerator + denominator / 2) / denominator);
}

// |a × b|² of the cross product halved as ((component + 1) >> 1); 64-bit, since offsets of
// full-range colours square past 32 bits.
int64_t HalvedCrossSquared(const int32_t a[3], const int32_t b[3]) {
    const int64_t c[3] = {(int64_t(a[1]) * b[2] - int64_t(a[2]) * b[1] + 1) >> 1,
                          (int64_t(a[2]) * b[0] - int64_t(a[0]) * b[2] + 1) >> 1,
                          (int64_t(a[0]) * b[1] - int64_t(a[1]) * b[0] + 1) >> 1};
    return c[0] * c[0] + c[1] * c[1] + c[2] * c[2];
}

int32_t LineDistance(int64_t cross_squared, int32_t length_squared) {
    return int32_t((cross_squared + length_squared / 2) / length_squared);
}

// The partner whose line the cluster lies nearest to, so far.
void OfferPartner(krvBgColourCluster* c, int32_t partner, int32_t distance, int32_t dot, int64_t cross) {
    if (distance >= c->bestLineDistance) return;
    c->bestLineDistance = distance;
    c->dotProduct = dot;
    c->crossSquared = cross;
    c->partner = partner;
    c->onBlendLine = distance < kOnLine;
}

void SetMeans(krvBgColourCluster* c) {
    c->meanR = uint8_t(RoundedMean(c->sumR, c->weight));
    c->meanG = uint8_t(RoundedMean(c->sumG, c->weight));
    c->meanB = uint8_t(RoundedMean(c->sumB, c->weight));
}

}  // namespace

const krvBgRegion* krvCBackgroundExtraction::BackdropRegionRecord() const {
    return regions_[backdrop_region_].get();
}

// ---- the region graph

void krvCBackgroundExtraction::BuildRegionGraph() {
    uint8_t* listed = static_cast<uint8_t*>(buffers_[kBlockMapA]);  // by region index
    static constexpr uint8_t kEdges[4] = {kBgEdgeLeft, kBgEdgeRight, kBgEdgeUp, kBgEdgeDown};
    static constexpr krv_bg_link kLinks[4] = {kBgLeft, kBgRight, kBgUp, kBgDown};
    for (const std::unique_ptr<krvBgRegion>& region : regions_) {
        region->neighbours.clear();
        if (region->label == kBgLabelExcluded) continue;
        for (const uint32_t run : region->blockRuns) {
            const int32_t row = krv_bg_run_row(run), first = krv_bg_run_column(run);
            for (int32_t column = first; column < first + krv_bg_run_length(run); ++column) {
                const krvBgBlock* b = Block(column, row);
                for (int32_t e = 0; e < 4; ++e) {
                    if ((b->edgeFlags & kEdges[e]) == 0) continue;
                    const uint16_t other = b->neighbours[kLinks[e]]->regionIndex;
                    if (other == kBgNoRegion || listed[other]) continue;
                    listed[other] = 1;
                    region->neighbours.push_back(regions_[other].get());
                }
            }
        }
        for (const krvBgRegion* n : region->neighbours)
            listed[n->index] = 0;
    }
}

// ---- thresholds and clusters

void krvCBackgroundExtraction::GeneralThresholds() {
    const krvBgRegion& backdrop = *BackdropRegionRecord();
    int64_t chroma_blocks = 0, chroma_sum = 0, luma_blocks = 0, luma_sum = 0;
    int32_t largest_luma = 0, largest_chroma = 0;
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->index == backdrop_region_ || r->label == kBgLabelExcluded) continue;
        const difference d =
            Difference(r->meanR, r->meanG, r->meanB, backdrop.meanR, backdrop.meanG, backdrop.meanB);
        r->lumaDiff = d.luma;
        r->chromaDiff = d.chroma;
        const int32_t magnitude = std::abs(d.luma);
        if (d.chroma > kSameChroma) {
            chroma_blocks += r->blockCount;
            chroma_sum += int64_t(r->blockCount) * sqrt10_[d.chroma];
        }
        if (magnitude > kSameLuma) {
            luma_blocks += r->blockCount;
            luma_sum += int64_t(r->blockCount) * magnitude;
        }
        largest_luma = std::max(largest_luma, magnitude);
        largest_chroma = std::max(largest_chroma, d.chroma);
    }
    general_.lumaThreshold = RoundedMean(luma_sum, luma_blocks);
    general_.largestLuma = largest_luma;
    general_.largestChroma = largest_chroma;
    general_.lumaCut = 80;
    const int32_t chroma_mean = RoundedMean(chroma_sum, chroma_blocks);
    general_.chromaThreshold = std::clamp(std::min(sqrt10_[largest_chroma] / 2, chroma_mean), 20, 50);
}

krv_result krvCBackgroundExtraction::CollectColourClusters() {
    clusters_.clear();
    const krvBgRegion& backdrop = *BackdropRegionRecord();
    const int32_t b0 = backdrop.meanR, b1 = backdrop.meanG, b2 = backdrop.meanB;
    const int32_t chroma_threshold = general_.chromaThreshold, luma_cut = general_.lumaCut;
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->index == backdrop_region_ || r->label == kBgLabelExcluded) continue;
        if (sqrt10_[r->chromaDiff] <= chroma_threshold && std::abs(r->lumaDiff) <= luma_cut) continue;
        const krv_result result = AddToCluster(&clusters_, r->meanR, r->meanG, r->meanB, r->blockCount, 0);
        if (ns_util::krv_failed(result)) return result;
    }

    // One sample of each strongly varying block: of its five samples the one farthest in
    // chroma or the one farthest in luma, whichever is farther apart from the backdrop.
    const int32_t stride = converted_.stride[0];
    const int32_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
    for (const krvBgBlock* block : texture_list_) {
        difference best_chroma{0, -1}, best_luma{-1, 0};
        int32_t chroma_at = 0, luma_at = 0;
        for (int32_t i = 0; i < 5; ++i) {
            const difference d = Difference(block->input[0][at[i]], block->input[1][at[i]],
                                            block->input[2][at[i]], b0, b1, b2);
            const int32_t magnitude = std::abs(d.luma);
            if (d.chroma > best_chroma.chroma ||
                (d.chroma == best_chroma.chroma && magnitude > std::abs(best_chroma.luma))) {
                best_chroma = d;
                chroma_at = at[i];
            }
            if (magnitude > std::abs(best_luma.luma) ||
                (magnitude == std::abs(best_luma.luma) && d.chroma > best_luma.chroma)) {
                best_luma = d;
                luma_at = at[i];
            }
        }
        if (sqrt10_[best_chroma.chroma] <= chroma_threshold && std::abs(best_luma.luma) <= luma_cut) continue;
        const int32_t pick = Separation(best_chroma) < Separation(best_luma) ? luma_at : chroma_at;
        const krv_result result = AddToCluster(&clusters_, block->input[0][pick], block->input[1][pick],
                                               block->input[2][pick], 1, 1);
        if (ns_util::krv_failed(result)) return result;
    }

    for (const std::unique_ptr<krvBgColourCluster>& c : clusters_) {
        c->offR = int16_t(c->meanR - b0);
        c->offG = int16_t(c->meanG - b1);
        c->offB = int16_t(c->meanB - b2);
        c->offSquared = c->offR * c->offR + c->offG * c->offG + c->offB * c->offB;
    }
    return 0;
}

krv_result krvCBackgroundExtraction::AddToCluster(krvBgClusterList* list, int32_t r, int32_t g, int32_t b,
                                                  uint32_t weight, uint8_t from_texture) {
    krvBgColourCluster* nearest = nullptr;
    int32_t nearest_separation = 0;
    for (const std::unique_ptr<krvBgColourCluster>& c : *list) {
        const difference d = Difference(r, g, b, c->meanR, c->meanG, c->meanB);
        if (d.chroma > kSameChroma || std::abs(d.luma) > kSameLuma) continue;
        const int32_t separation = Separation(d);
        if (nearest == nullptr || separation < nearest_separation) {
            nearest = c.get();
            nearest_separation = separation;
        }
    }
    if (nearest == nullptr) {
        auto added = ns_util::krv_make_unique<krvBgColourCluster>();
        if (added == nullptr) return rc::bgx_no_cluster;
        added->fromTexture = from_texture;
        list->push_back(std::move(added));
        nearest = list->back().get();
    }
    nearest->weight += weight;
    nearest->sumR += int32_t(weight) * r;
    nearest->sumG += int32_t(weight) * g;
    nearest->sumB += int32_t(weight) * b;
    SetMeans(nearest);
    return 0;
}

// A later cluster s lying before an earlier one r along r's offset from the backdrop is on
// r's colour line when near it, and the other way round.
void krvCBackgroundExtraction::PairClusters() {
    const int32_t n = int32_t(clusters_.size());
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) {
            krvBgColourCluster& r = *clusters_[size_t(i)];
            krvBgColourCluster& s = *clusters_[size_t(j)];
            const int32_t a[3] = {r.offR, r.offG, r.offB}, c[3] = {s.offR, s.offG, s.offB};
            const int32_t dot = a[0] * c[0] + a[1] * c[1] + a[2] * c[2];
            if (dot < 0) continue;
            const int64_t cross = HalvedCrossSquared(a, c);
            if (dot < r.offSquared) {
                OfferPartner(&s, i, LineDistance(cross, r.offSquared), dot, cross);
            }
            if (s.offSquared >= dot) {
                int32_t length = s.offSquared;
                if (length == 0) {
                    length = 1;
                    if (err_help_ != nullptr)
                        err_help_->Report(0, "[VB]=%d, iDotPrdt = %d, difCur = %d %d %d",
                                          int32_t(rc::bgx_trace_zero_offset), dot, s.offR, s.offG, s.offB);
                }
                OfferPartner(&r, j, LineDistance(cross, length), dot, cross);
            }
        }
}

// ---- classification

void krvCBackgroundExtraction::ClassifyGeneralRegions() {
    const krvBgRegion& backdrop = *BackdropRegionRecord();
    const uint8_t b[3] = {backdrop.meanR, backdrop.meanG, backdrop.meanB};
    const krv_bg_channels order = krv_bg_channel_order(b[0], b[1], b[2]);
    const int32_t spread = b[order.largest] - b[order.smallest];
    const int32_t tolerance = general_.smoothedChroma;
    const int32_t allowance = tolerance < 20 ? std::min(20, (5 * tolerance + 2) >> 2) : 20;
    const int32_t gap = std::clamp(allowance + b[order.middle] - b[order.largest], 0, 255);

    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->label == kBgLabelExcluded) continue;
        if (r->index == backdrop_region_) {
            r->label = kBgLabelBackground;
            continue;
        }
        const int32_t magnitude = std::abs(r->lumaDiff);
        if (magnitude <= 24 && r->chromaDiff <= 30)
            r->label = kBgLabelBackground;
        else if (std::abs(r->meanR - b[0]) <= 16 && std::abs(r->meanG - b[1]) <= 16 &&
                 std::abs(r->meanB - b[2]) <= 16)
            r->label = kBgLabelBackground;
        else if (sqrt10_[r->chromaDiff] > general_.chromaThreshold || magnitude > general_.lumaCut)
            r->label = kBgLabelForeground;
    }

    uint8_t* reached = static_cast<uint8_t*>(buffers_[kBlockMapB]);  // by region index
    int64_t total[3] = {}, total_count = 0;
    std::vector<krvBgRegion*> foreground, background, work;
    for (const std::unique_ptr<krvBgRegion>& seed : regions_) {
        if (seed->label != kBgLabelBackground || reached[seed->index]) continue;
        reached[seed->index] = 1;
        foreground.clear();
        background.assign(1, seed.get());
        work.assign(1, seed.get());
        int32_t colour[3];
        CollectConnectedRegions(colour, &foreground, &background, &work);
        if (!foreground.empty()) {
            RefineBlendRegions(&foreground, colour);
            for (const krvBgRegion* f : foreground)
                reached[f->index] = 0;
        }
        for (krvBgRegion* member : work) {
            DecideFloodMember(member, b, order, spread, gap);
            if (member->label != kBgLabelBackground) continue;
            total[0] += member->sumR;
            total[1] += member->sumG;
            total[2] += member->sumB;
            total_count += member->blockCount;
        }
    }
    std::memset(reached, 0, regions_.size());
    general_.count = uint32_t(total_count);
    for (int32_t k = 0; k < 3; ++k) {
        general_.sum[k] = int32_t(total[k]);
        general_.colour[k] = uint8_t(RoundedMean(total[k], total_count));
    }
}

// One flood: the work list grows by background neighbours and by undecided neighbours close
// to the member they are reached from; foreground neighbours are listed. The colour is the
// block-weighted mean of the work list's background members.
void krvCBackgroundExtraction::CollectConnectedRegions(int32_t out_colour[3],
                                                       std::vector<krvBgRegion*>* foreground,
                                                       std::vector<krvBgRegion*>* background,
                                                       std::vector<krvBgRegion*>* work) {
    uint8_t* reached = static_cast<uint8_t*>(buffers_[kBlockMapB]);
    for (size_t i = 0; i < work->size(); ++i) {
        const krvBgRegion* member = (*work)[i];
        for (krvBgRegion* n : member->neighbours) {
            if (reached[n->index]) continue;
            if (n->label == kBgLabelBackground) {
                background->push_back(n);
                work->push_back(n);
            } else if (n->label == kBgLabelForeground) {
                foreground->push_back(n);
            } else if (n->label == kBgLabelUndecided) {
                const difference d =
                    Difference(n->meanR, n->meanG, n->meanB, member->meanR, member->meanG, member->meanB);
                if (std::abs(d.luma) > kSameLuma || d.chroma > kSameChroma) continue;
                work->push_back(n);
            } else {
                continue;
            }
            reached[n->index] = 1;
        }
    }
    int64_t sum[3] = {}, count = 0;
    for (const krvBgRegion* r : *work)
        if (r->label == kBgLabelBackground) {
            sum[0] += r->sumR;
            sum[1] += r->sumG;
            sum[2] += r->sumB;
            count += r->blockCount;
        }
    for (int32_t k = 0; k < 3; ++k)
        out_colour[k] = RoundedMean(sum[k], count);
}

// Undecided regions of the flood near the colour line from the background colour to a
// foreground region's estimate colour are blends of the two; each blend is then a foreground
// for its own neighbours further out, its estimate colour pushed to the end of the line.
void krvCBackgroundExtraction::RefineBlendRegions(std::vector<krvBgRegion*>* foreground, const int32_t b[3]) {
    const uint8_t* reached = static_cast<const uint8_t*>(buffers_[kBlockMapB]);
    for (size_t i = 0; i < foreground->size(); ++i) {
        krvBgRegion* f = (*foreground)[i];
        const int32_t e[3] = {f->estR, f->estG, f->estB};
        const int32_t d[3] = {e[0] - b[0], e[1] - b[1], e[2] - b[2]};
        int32_t length = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (length == 0) {
            length = 1;
            if (err_help_ != nullptr)
                err_help_->Report(0, "[VB]=%d, pFgRgb:%d %d %d, bgRgb:%d %d %d",
                                  int32_t(rc::bgx_trace_zero_line), e[0], e[1], e[2], b[0], b[1], b[2]);
        }
        for (krvBgRegion* s : f->neighbours) {
            if (s->label != kBgLabelOffKey && s->label != kBgLabelUndecided) continue;
            if (!reached[s->index]) continue;
            if (f->label != kBgLabelForeground && s->blendPosition >= f->blendPosition) continue;
            const int32_t v[3] = {s->meanR - b[0], s->meanG - b[1], s->meanB - b[2]};
            const int32_t h = LineDistance(HalvedCrossSquared(v, d), length);
            if (h > kOnLine) continue;
            const int32_t p = RoundedMean(int64_t(v[0] * d[0] + v[1] * d[1] + v[2] * d[2]) * 256, length);
            if (!(h < s->blendDistance || (h == s->blendDistance && p > s->blendPosition))) continue;
            s->blendDistance = int16_t(h);
            s->blendPosition = int16_t(p);
            if (p < 1 || p > 254) continue;
            if (s->label == kBgLabelUndecided) {
                s->label = kBgLabelOffKey;
                foreground->push_back(s);
            }
            uint8_t* est[3] = {&s->estR, &s->estG, &s->estB};
            for (int32_t k = 0; k < 3; ++k)
                *est[k] = uint8_t(std::clamp(b[k] + RoundedQuotient(int64_t(d[k]) * 256, p), 0, 255));
        }
    }
}

void krvCBackgroundExtraction::DecideFloodMember(krvBgRegion* region, const uint8_t b[3],
                                                 const krv_bg_channels& order, int32_t spread, int32_t gap) {
    if (region->label != kBgLabelUndecided) return;
    if (region->blendDistance <= kOnLine) {
        if (region->blendPosition >= -16 && region->blendPosition <= 0) {
            region->label = kBgLabelBackground;
            return;
        }
        if (region->blendPosition >= 255) {
            region->label = kBgLabelForeground;
            return;
        }
    }
    if (spread >= 85 && region->chromaDiff >= 31 && region->chromaDiff <= 1640) {
        if (region->minChannel == order.smallest && region->maxChannel == order.largest)
            TestShadowHighlight(region, b, order.smallest, order.largest, order.middle);
    }
    const int32_t k[3] = {region->shadow ? region->corrR : region->meanR,
                          region->shadow ? region->corrG : region->meanG,
                          region->shadow ? region->corrB : region->meanB};
    const int32_t k_largest = krv_bg_channel_order(k[0], k[1], k[2]).largest;
    if (std::abs(region->lumaDiff) > general_.lumaThreshold ||
        (solid_backdrop_ && k[k_largest] - k[order.largest] > gap &&
         k_largest != general_.referenceLargest)) {
        region->label = kBgLabelForeground;
        return;
    }
    const krv_bg_nearest n = FindNearestClusters(k[0], k[1], k[2]);
    const int32_t own = region->lumaDiff * region->lumaDiff + 16 * region->chromaDiff;
    const int32_t to_chroma = n.chromaLuma * n.chromaLuma + 16 * n.chromaChroma;
    const int32_t to_luma = n.lumaLuma * n.lumaLuma + 16 * n.lumaChroma;
    region->label =
        n.byChroma >= 0 && own < to_chroma && own < to_luma ? kBgLabelBackground : kBgLabelForeground;
}

int32_t krvCBackgroundExtraction::TestShadowHighlight(krvBgRegion* region, const uint8_t b[3],
                                                      int32_t smallest, int32_t largest, int32_t middle) {
    const int32_t c[3] = {region->meanR, region->meanG, region->meanB};
    int32_t corrected[3] = {c[0], c[1], c[2]};
    const int32_t drop_l = b[largest] - c[largest], drop_s = b[smallest] - c[smallest];
    const int32_t drop_m = b[middle] - c[middle];
    int32_t h = 0;
    bool flag = false;
    if (drop_l > 48 && drop_m > 0 && drop_s > 0 && std::abs(drop_l - drop_m) < 10) {
        const int32_t m = (drop_l + drop_m + 1) >> 1;
        flag = b[smallest] - drop_l < 16 && m - drop_s > 10;
        corrected[smallest] = std::max(0, b[smallest] - m);
        h = m;
    } else if (-drop_s > 48 && drop_m < 0 && drop_l < 0 && std::abs(drop_s - drop_m) < 10) {
        const int32_t m = (drop_s + drop_m + 1) >> 1;
        flag = b[largest] - drop_s > 239 && drop_l - m > 10;
        corrected[largest] = std::min(255, b[largest] - m);
        h = m;
    }
    region->shadow = flag;
    region->corrR = int16_t(corrected[0]);
    region->corrG = int16_t(corrected[1]);
    region->corrB = int16_t(corrected[2]);
    if (flag) {
        const int32_t t = general_.lumaThreshold;
        region->chromaDiff = kSameChroma;
        region->lumaDiff = h <= -t ? 1 - t : std::min(h, t - 1);
    }
    return h;
}

krv_bg_nearest krvCBackgroundExtraction::FindNearestClusters(int32_t r, int32_t g, int32_t b) const {
    krv_bg_nearest n{-1, 0, 0, -1, 0, 0};
    for (size_t i = 0; i < clusters_.size(); ++i) {
        const krvBgColourCluster& c = *clusters_[i];
        if (c.onBlendLine) continue;
        const difference d = Difference(r, g, b, c.meanR, c.meanG, c.meanB);
        const int32_t magnitude = std::abs(d.luma);
        if (n.byChroma < 0 || d.chroma < n.chromaChroma ||
            (d.chroma == n.chromaChroma && magnitude < std::abs(n.chromaLuma))) {
            n.byChroma = int32_t(i);
            n.chromaLuma = d.luma;
            n.chromaChroma = d.chroma;
        }
        if (n.byLuma < 0 || magnitude < std::abs(n.lumaLuma) ||
            (magnitude == std::abs(n.lumaLuma) && d.chroma < n.lumaChroma)) {
            n.byLuma = int32_t(i);
            n.lumaLuma = d.luma;
            n.lumaChroma = d.chroma;
        }
    }
    return n;
}

// ---- outliers, deviation and smoothing

// From the top bin down to the first one holding more than 16 blocks once more than 32 are
// above or in it, never below `floor`.
int32_t krvCBackgroundExtraction::CutFromHistogram(const uint16_t* bins, int32_t top, int32_t floor) const {
    int32_t sum = 0, cut = top;
    for (int32_t bin = top; bin >= floor; --bin) {
        sum += bins[bin];
        cut = bin;
        if (bins[bin] > 16 && sum > 32) break;
    }
    return std::max(cut, floor);
}

void krvCBackgroundExtraction::PruneOutliers() {
    uint16_t* luma_bins = static_cast<uint16_t*>(tables_[kDistanceHistograms]);
    uint16_t* chroma_bins = luma_bins + 260;
    std::fill(luma_bins, luma_bins + 2 * 260, uint16_t(0));
    const uint8_t* c = general_.colour;
    int32_t top_k = 0, top_a = 0;
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->label != kBgLabelBackground) continue;
        const difference d = Difference(r->meanR, r->meanG, r->meanB, c[0], c[1], c[2]);
        r->chromaDiff = sqrt10_[d.chroma];
        r->lumaDiff = std::abs(d.luma);
        luma_bins[r->lumaDiff] = uint16_t(luma_bins[r->lumaDiff] + r->blockCount);
        chroma_bins[r->chromaDiff] = uint16_t(chroma_bins[r->chromaDiff] + r->blockCount);
        top_k = std::max(top_k, r->chromaDiff);
        top_a = std::max(top_a, r->lumaDiff);
    }
    const krvBgRegion& backdrop = *BackdropRegionRecord();
    const int32_t chroma_cut = CutFromHistogram(chroma_bins, top_k, std::max(10, backdrop.chromaDiff));
    const int32_t luma_cut = CutFromHistogram(luma_bins, top_a, std::max(24, backdrop.lumaDiff));
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->label != kBgLabelBackground || (r->chromaDiff <= chroma_cut && r->lumaDiff <= luma_cut))
            continue;
        r->label = kBgLabelExcluded;
        general_.sum[0] -= r->sumR;
        general_.sum[1] -= r->sumG;
        general_.sum[2] -= r->sumB;
        general_.count -= r->blockCount;
    }
    for (int32_t k = 0; k < 3; ++k)
        general_.colour[k] = uint8_t(RoundedMean(general_.sum[k], general_.count));
}

void krvCBackgroundExtraction::BackdropDeviation() {
    const uint8_t* c = general_.colour;
    int32_t upper = 0, lower = 0, largest_chroma = 0, count = 0, drops = 0, rises = 0;
    int64_t luma_sum = 0, chroma_sum = 0, drop_sum = 0, rise_sum = 0;
    const int32_t n = BlockCount();
    for (int32_t i = 0; i < n; ++i) {
        const krvBgBlock& block = blocks_[i];
        if (block.regionIndex == kBgNoRegion || regions_[block.regionIndex]->label != kBgLabelBackground)
            continue;
        const difference d = Difference(block.meanR, block.meanG, block.meanB, c[0], c[1], c[2]);
        upper = count == 0 ? d.luma : std::max(upper, d.luma);
        lower = count == 0 ? d.luma : std::min(lower, d.luma);
        largest_chroma = std::max(largest_chroma, d.chroma);
        ++count;
        luma_sum += std::abs(d.luma);
        chroma_sum += sqrt10_[d.chroma];
        if (d.luma < 0) {
            drop_sum += d.luma;
            ++drops;
        } else if (d.luma > 0) {
            rise_sum += d.luma;
            ++rises;
        }
    }
    const int32_t radius = sqrt10_[largest_chroma] + 4;
    general_.upperDeviation = upper;
    general_.lowerDeviation = lower;
    general_.chromaRadius = radius * radius;
    general_.meanLumaDeviation = uint8_t(RoundedMean(luma_sum, count));
    general_.meanChromaDistance = uint8_t(RoundedMean(chroma_sum, count));
    general_.meanDrop = int16_t(drops > 0 ? RoundedQuotient(drop_sum, drops) : 0);
    general_.meanRise = int16_t(rises > 0 ? RoundedQuotient(rise_sum, rises) : 0);
}

krv_result krvCBackgroundExtraction::ResetGeneralSmoothing() {
    general_.sumLower = general_.sumUpper = general_.sumChroma = 0;
    general_.updates = 0;
    general_.totalCount = 0;
    general_.totalSum[0] = general_.totalSum[1] = general_.totalSum[2] = 0;
    for (krvValueTrack& t : colour_trackers_) {
        const krv_result result = t.Init(255);
        if (ns_util::krv_failed(result)) return result;
    }
    return 0;
}

void krvCBackgroundExtraction::TemporalUpdate() {
    krvBgGeneralModel& m = general_;
    int32_t n = m.updates + 1;
    m.sumLower += m.lowerDeviation;
    m.sumUpper += m.upperDeviation;
    m.sumChroma += sqrt10_[m.chromaRadius] - 4;
    m.smoothedLower = -((n / 2 - m.sumLower) / n);
    m.smoothedUpper = (m.sumUpper + n / 2) / n;
    m.smoothedChroma = (m.sumChroma + n / 2) / n;
    if (n > kHalveAbove || std::abs(m.sumLower) > kHalveAbove || std::abs(m.sumUpper) > kHalveAbove ||
        std::abs(m.sumChroma) > kHalveAbove) {
        n /= 2;
        m.sumLower /= 2;
        m.sumUpper /= 2;
        m.sumChroma /= 2;
    }
    m.updates = n;

    m.totalCount += int32_t(m.count);
    for (int32_t k = 0; k < 3; ++k)
        m.totalSum[k] += m.sum[k];
    if (m.totalCount > kHalveAbove || std::max({m.totalSum[0], m.totalSum[1], m.totalSum[2]}) > kHalveAbove) {
        m.totalCount /= 2;
        for (int32_t& s : m.totalSum)
            s /= 2;
    }
    if (n & 1)
        for (int32_t k = 0; k < 3; ++k)
            colour_trackers_[k].Push(m.colour[k], m.colour[k]);
    for (int32_t k = 0; k < 3; ++k)
        m.tracked[k] = uint8_t(colour_trackers_[k].mean);
    m.luma = krv_bg_region_luma(m.colour[0], m.colour[1], m.colour[2]);
}

// ---- the backdrop of a new frame

uint16_t krvCBackgroundExtraction::FindBackdropRegion() const {
    const uint8_t* candidates[3] = {general_.stable, general_.tracked, general_.reference};
    int64_t count[3] = {}, distance[3] = {};
    int32_t best[3] = {kBgNoRegion, kBgNoRegion, kBgNoRegion}, best_separation[3] = {};
    const int32_t low = general_.smoothedLower - 8, high = general_.smoothedUpper + 8;
    const int32_t reach = general_.smoothedChroma + 4;
    for (const std::unique_ptr<krvBgRegion>& r : regions_) {
        if (r->blockCount <= 4 || r->label == kBgLabelExcluded) continue;
        for (int32_t c = 0; c < 3; ++c) {
            const uint8_t* k = candidates[c];
            const difference d = Difference(r->meanR, r->meanG, r->meanB, k[0], k[1], k[2]);
            if (sqrt10_[d.chroma] > reach || d.luma < low || d.luma > high) continue;
            const int32_t separation = Separation(d);
            count[c] += r->blockCount;
            distance[c] += int64_t(r->blockCount) * sqrt10_[(separation + 8) >> 4];
            if (best[c] == kBgNoRegion || separation < best_separation[c]) {
                best[c] = r->index;
                best_separation[c] = separation;
            }
        }
    }
    int32_t winner = -1;
    int64_t winner_mean = kUnsetMean;
    for (int32_t c = 0; c < 3; ++c) {
        if (count[c] == 0) continue;
        const int64_t mean = (distance[c] + count[c] / 2) / count[c];
        if (mean < winner_mean) {
            winner = c;
            winner_mean = mean;
        }
    }
    if (winner < 0 || count[winner] <= block_rows_) return kBgNoRegion;
    return uint16_t(best[winner]);
}

// ---- learning

krv_result krvCBackgroundExtraction::LearnGeneralModel() {
    GeneralThresholds();
    krv_result result = CollectColourClusters();
    if (ns_util::krv_failed(result)) return result;
    if (clusters_.empty()) {
        int64_t sum[3] = {}, count = 0;
        for (const std::unique_ptr<krvBgRegion>& r : regions_) {
            r->label = kBgLabelBackground;
            sum[0] += r->sumR;
            sum[1] += r->sumG;
            sum[2] += r->sumB;
            count += r->blockCount;
        }
        general_.count = uint32_t(count);
        for (int32_t k = 0; k < 3; ++k) {
            general_.sum[k] = int32_t(sum[k]);
            general_.colour[k] = uint8_t(RoundedMean(sum[k], count));
        }
    } else {
        PairClusters();
        ClassifyGeneralRegions();
        PruneOutliers();
    }
    BackdropDeviation();
    result = ResetGeneralSmoothing();
    if (ns_util::krv_failed(result)) return result;
    TemporalUpdate();
    return 0;
}

}  // namespace ns_vpp
