// A solid backdrop's key samples: the frame's blocks sorted by their region's label and luma
// side, and the histograms over them that give the raw chroma bands of the key (band 0 the
// samples brighter than the frame luma, band 1 the darker ones), the band caps, the hue extent
// of the backdrop and its strongest bright and dark samples.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "codec/vpp/krv_background_extraction.h"

namespace ns_vpp {

namespace {

// The chroma measure of a colour difference; differences can leave the square-root table.
int32_t OffsetChroma(const uint16_t* sqrt10, int32_t dr, int32_t dg, int32_t db) {
    const int32_t a = 2 * dr - dg - db, c = 2 * dg - dr - db, e = 2 * db - dr - dg;
    const int32_t sum = a * a + c * c + e * e;
    // The table is read only for sums below 2^20. The difference (255, −255, −255) gives 1020² + 2
    // · 510² = 1560600, so its root, 1249, comes from floating point and the chroma is 416.
    const int32_t root = sum < (1 << 20) ? sqrt10[sum] : int32_t(std::sqrt(double(sum)) + 0.5);
    return (root * 341 + 512) >> 10;
}

// The first non-empty bin from `from` towards `to`, both included;
// `none` when every bin is empty.
int32_t FirstBin(const uint16_t* bins, int32_t from, int32_t to, int32_t none) {
    // The direction follows from the two ends, so an empty range cannot be expressed: with `to`
    // one below `from` both bins would be scanned downwards. Callers therefore test their limits
    // first.
    const int32_t step = to >= from ? 1 : -1;
    for (int32_t i = from; i != to + step; i += step)
        if (bins[i] != 0) return i;
    return none;
}

}  // namespace

bool krvCBackgroundExtraction::IsInterior(const krvBgBlock* block, int32_t opposite) const {
    for (const int32_t link : {kBgLeft, kBgRight, kBgUp, kBgDown}) {
        const krvBgBlock* n = block->neighbours[link];
        // A missing neighbour, or one without a valid region, does not count against the block, so
        // a block at the frame's edge can still be interior.
        if (n == nullptr || n->regionIndex == kBgNoRegion || n->regionIndex >= regions_.size()) continue;
        if (regions_[n->regionIndex]->label == opposite) return false;
    }
    return true;
}

bool krvCBackgroundExtraction::IsKeySampleBlock(const krvBgBlock* block) const {
    const krvBgKeyModel& m = model_;
    // Blocks with a third of the key's chroma or less are refused only at middle lumas: with a key
    // chroma of 90, a block of 30 fails there and one of 31 goes on to the hue test.
    if (m.chroma >= 3 * block->chroma && key_.darkSpan < block->luma && block->luma < key_.brightBound) return false;
    int32_t side = 0;
    const int32_t distance = krv_hue_distance(block->hue, m.hue, &side);
    const int32_t window = side == 0 ? key_.windowAbove : key_.windowBelow;
    return distance <= window + 60 && IsInterior(block, kBgLabelForeground);
}

void krvCBackgroundExtraction::CollectKeySamples() {
    krvBgKeyModel& m = model_;
    // Only the lists are emptied here. chromaHist is counted up from what it holds, so it has to
    // be zero beforehand.
    for (krvBgBlockList& list : key_samples_) list.clear();
    const int32_t y = m.luma;
    for (int32_t i = 0; i < BlockCount(); ++i) {
        krvBgBlock* block = blocks_ + i;
        if (block->regionIndex == kBgNoRegion || block->regionIndex >= regions_.size()) continue;
        const krvBgRegion& region = *regions_[block->regionIndex];
        // A block exactly at the frame luma counts as bright, so its distance from y is never
        // negative on either side.
        const bool bright = block->luma >= y;
        switch (region.label) {
        case kBgLabelBackground:
            if (IsKeySampleBlock(block)) {
                key_samples_[bright ? kKeyBackdropBright : kKeyBackdropDark].push_back(block);
                ++m.chromaHist[bright ? 0 : 1][std::min<int32_t>(block->chroma, 209)];
            }
            break;
        case kBgLabelForeground:
            if (IsInterior(block, kBgLabelBackground))
                key_samples_[bright ? kKeyForegroundBright : kKeyForegroundDark].push_back(block);
            break;
        case kBgLabelOffKey:
            key_samples_[bright ? kKeyOffKeyBright : kKeyOffKeyDark].push_back(block);
            break;
        case kBgLabelUndecided:
            if (!region.thin) key_samples_[kKeyMixed].push_back(block);
            break;
        case kBgLabelExcluded:
            key_samples_[kKeySampled].push_back(block);
            break;
        default:
            break;
        }
    }
}

void krvCBackgroundExtraction::ChromaEdge(int32_t band) {
    // Needs the raw histogram of CollectKeySamples, so it has to run before FillWindowHistograms
    // clears it; CountKeySamples and OffKeyChromaEdges then read the edge.
    model_.band[band].upper = krv_bg_chroma_edge(model_.chromaHist[band], model_.chroma);
}

void krvCBackgroundExtraction::CountKeySamples() {
    krvBgKeyModel& m = model_;
    const int32_t y = m.luma, k = m.hue;
    const uint8_t* key = key_.colour;
    m.sampleCount = 0;
    for (int side = 0; side < 2; ++side) {
        const krvBgBlockList& list = key_samples_[side == 0 ? kKeyBackdropBright : kKeyBackdropDark];
        int32_t best = -1;
        const krvBgBlock* strongest = nullptr;
        int32_t best_e = 0, best_u = 0;
        for (const krvBgBlock* b : list) {
            if (b->chroma < m.band[side].upper) continue;
            // Grey, hue 360, shares the last bin, because bins from 360 on are overwritten by the
            // copy below.
            ++m.hueHist[std::min<int32_t>(b->hue, 359)];
            ++m.lumaHist[b->luma];
            ++m.sampleCount;
            const int32_t e = OffsetChroma(sqrt10_, b->meanR - key[0], b->meanG - key[1], b->meanB - key[2]);
            const int32_t u = side == 0 ? b->luma - y : y - b->luma;
            // The strongest sample has the largest product of chroma offset and luma offset.
            // Starting from −1 lets a first sample with product 0 win, and a tie keeps the earlier
            // block.
            if (e * u > best) {
                best = e * u;
                strongest = b;
                best_e = e, best_u = u;
            }
        }
        m.strongLuma[side] = best_u;
        m.strongChroma[side] = best_e;
        m.strongHue[side] = 0;
        if (strongest != nullptr) {
            const int32_t hue = krv_bg_offset_hue(strongest->meanR - key[0], strongest->meanG - key[1],
                                                  strongest->meanB - key[2]);
            m.strongHue[side] = hue > 359 ? hue - 360 : hue;
        }
    }
    // Without the guards, y = 0 or y = 255 would turn the scan round and read a bin outside the
    // histogram.
    m.lumaBottom = y > 0 ? FirstBin(m.lumaHist, 0, y - 1, y) : y;
    m.lumaTop = y < 255 ? FirstBin(m.lumaHist, 255, y + 1, y) : y;

    std::memcpy(m.hueHist + 360, m.hueHist, 360 * sizeof(uint16_t));
    // With the histogram doubled, kk lies in 180..539 and both half-circle scans stay within
    // 0..719. Each starts at the far end and so finds the outermost sample. For k = 40, kk is 400;
    // a sample of hue 20 is found at bin 380, giving a lower distance of 20 + 5 = 25.
    const int32_t kk = k < 180 ? k + 360 : k;
    const int32_t lo = FirstBin(m.hueHist, kk - 180, kk - 1, kk);
    const int32_t hi = FirstBin(m.hueHist, kk + 180, kk + 1, kk);
    for (auto& copy : m.distance) {
        copy[kBgInnerUpper] = hi - kk + 5;
        copy[kBgInnerLower] = kk - lo + 5;
    }
}

void krvCBackgroundExtraction::FillWindowHistograms(int32_t bright_list, int32_t dark_list) {
    krvBgKeyModel& m = model_;
    // Reuses the raw histograms' storage and reads the inner distances, so both ChromaEdge and
    // CountKeySamples must be done by now.
    std::memset(m.chromaHist, 0, sizeof m.chromaHist);
    const int32_t lists[2] = {bright_list, dark_list};
    for (int side = 0; side < 2; ++side)
        for (const krvBgBlock* b : key_samples_[lists[side]]) {
            int32_t below = 0;
            const int32_t distance = krv_hue_distance(b->hue, m.hue, &below);
            const int32_t window = below == 0 ? m.distance[0][kBgInnerUpper] : m.distance[0][kBgInnerLower];
            if (distance <= window) ++m.chromaHist[side][std::min<int32_t>(b->chroma, 209)];
        }
}

void krvCBackgroundExtraction::ForegroundChromaEdges() {
    krvBgKeyModel& m = model_;
    const int32_t a = m.chroma;
    FillWindowHistograms(kKeyForegroundBright, kKeyForegroundDark);
    // Half the key chroma rules up to 140, the key chroma less 70 above it: 100 starts at 50, 180
    // at 110. The scan then goes down to the strongest foreground chroma not above the start.
    const int32_t start = std::min(std::max((a + 1) >> 1, a - 70), 209);
    for (int side = 0; side < 2; ++side)
        m.band[side].lower = start >= 1 ? FirstBin(m.chromaHist[side], start, 1, 0) : 0;
}

void krvCBackgroundExtraction::OffKeyChromaEdges() {
    krvBgKeyModel& m = model_;
    const int32_t a = std::min(m.chroma, 210);
    FillWindowHistograms(kKeyOffKeyBright, kKeyOffKeyDark);
    for (int side = 0; side < 2; ++side) {
        krvBgChromaBand& b = m.band[side];
        // cap2 is the highest occupied chroma below the key's, cap1 the lowest one below the
        // band's upper edge. Off-key samples at 30 and 70 with key chroma 100 and upper 60 give
        // cap2 = 70 and cap1 = 30.
        b.cap2 = a - 1 >= 1 ? FirstBin(m.chromaHist[side], a - 1, 1, a) : a;
        const int32_t top = std::min(b.upper - 1, 209);
        b.cap1 = top >= 1 ? FirstBin(m.chromaHist[side], 1, top, 0) : 0;
    }
}

}  // namespace ns_vpp
