// Region graphs for the solid-backdrop stages, written the way the records read: regions
// with a colour, a block count and a label, their neighbours, and the key statistics a stage
// reads. The builder fills every field the segmentation would (sums, means, channel order,
// hue, chroma, luma, purity, hue tolerance, one run per region on a row of its own, the box,
// thin) from the region's colour with the extraction's own measures, so that a test only
// states what matters to it and may then overwrite a field.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/vpp/bgx_frame.h"
#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_bg_region.h"

namespace ns_vpp::bgx_test {

class region_graph {
public:
    // Sizes the object (its tables and its block rows: height / 16) and empties its region
    // list.
    region_graph(krvCBackgroundExtraction* x, int32_t width = 320, int32_t height = 160) : x_(x) {
        EXPECT_EQ(x->EnsureSize(width, height), 0u);
        x->Regions().clear();
        x->KeyStats() = krvBgKeyStats{};
    }

    krvBgRegion& Add(rgb c, uint32_t blocks, int32_t label = kBgLabelUndecided, bool thin = false) {
        krvBgRegionList& list = x_->Regions();
        std::unique_ptr<krvBgRegion> r(new (std::nothrow) krvBgRegion());
        r->index = uint16_t(list.size());
        r->label = label;
        r->blockCount = blocks;
        r->sumR = int32_t(c.r * blocks), r->sumG = int32_t(c.g * blocks), r->sumB = int32_t(c.b * blocks);
        r->meanR = c.r, r->meanG = c.g, r->meanB = c.b;
        r->estR = c.r, r->estG = c.g, r->estB = c.b;
        r->seedR = c.r, r->seedG = c.g, r->seedB = c.b;
        const krv_bg_channels order = krv_bg_channel_order(c.r, c.g, c.b);
        r->maxChannel = uint8_t(order.largest);
        r->minChannel = uint8_t(order.smallest);
        r->hue = int16_t(krv_bg_hue(c.r, c.g, c.b));
        r->chroma = int16_t(krv_bg_chroma(x_->Sqrt10(), c.r, c.g, c.b));
        r->luma = int16_t(krv_bg_region_luma(c.r, c.g, c.b));
        r->purity = int16_t(krv_colour_purity(c.r, c.g, c.b, r->hue));
        r->hueTolerance = int16_t(r->chroma < 23 || r->chroma > 54 ? 5 : ((54 - r->chroma) >> 3) + 6);
        r->blockRuns.push_back(krv_bg_run(r->index, 0, int32_t(blocks)));
        r->firstRow = r->lastRow = int16_t(r->index);
        r->firstColumn = 0, r->lastColumn = int16_t(blocks - 1);
        r->thin = thin;
        r->root = r.get();
        list.push_back(std::move(r));
        return *list.back();
    }

    // Neighbours both ways.
    static void Link(krvBgRegion& a, krvBgRegion& b) {
        a.neighbours.push_back(&b);
        b.neighbours.push_back(&a);
    }
    // The key colour and the measures taken of it; windows and spreads as given.
    krvBgKeyStats& Key(rgb c, int32_t window_above, int32_t window_below, int32_t spread_above,
                       int32_t spread_below) {
        krvBgKeyStats& k = x_->KeyStats();
        k.colour[0] = c.r, k.colour[1] = c.g, k.colour[2] = c.b;
        k.hue = krv_bg_hue(c.r, c.g, c.b);
        k.chroma = krv_bg_chroma(x_->Sqrt10(), c.r, c.g, c.b);
        k.luma = krv_bg_region_luma(c.r, c.g, c.b);
        k.purity = krv_colour_purity(c.r, c.g, c.b, k.hue);
        k.darkSpan = k.luma - std::min({c.r, c.g, c.b});
        k.brightBound = k.luma + 255 - std::max({c.r, c.g, c.b});
        k.windowAbove = window_above, k.windowBelow = window_below;
        k.spreadAbove = spread_above, k.spreadBelow = spread_below;
        return k;
    }

    // The candidate list through the chroma links, chroma ascending and luma on a tie, as
    // the classification hands it on; its first region.
    static krvBgRegion* Candidates(std::vector<krvBgRegion*> regions) {
        std::stable_sort(regions.begin(), regions.end(), [](const krvBgRegion* a, const krvBgRegion* b) {
            return a->chroma != b->chroma ? a->chroma < b->chroma : a->luma < b->luma;
        });
        for (size_t i = 0; i < regions.size(); ++i) {
            regions[i]->chromaPrev = i > 0 ? regions[i - 1] : nullptr;
            regions[i]->chromaNext = i + 1 < regions.size() ? regions[i + 1] : nullptr;
        }
        return regions.empty() ? nullptr : regions.front();
    }

    krvBgRegion& operator[](size_t i) { return *x_->Regions()[i]; }

    // The blocks of a rectangle of the grid join the region and take its mean colour and
    // measures (the block rule's luma).
    void Paint(const krvBgRegion& r, int32_t column, int32_t row, int32_t columns, int32_t rows) {
        for (int32_t y = row; y < row + rows; ++y)
            for (int32_t x = column; x < column + columns; ++x) {
                krvBgBlock* b = x_->Block(x, y);
                b->regionIndex = r.index;
                b->meanR = uint8_t(r.meanR), b->meanG = uint8_t(r.meanG), b->meanB = uint8_t(r.meanB);
                b->hue = uint16_t(r.hue);
                b->chroma = uint8_t(r.chroma);
                b->luma = uint8_t(krv_bg_block_luma(r.meanR, r.meanG, r.meanB));
            }
    }

private:
    krvCBackgroundExtraction* x_;
};

// A grey-to-green colour of chroma exactly `chroma`, (100, 100 + k, 100) for the first k
// that gives it; (0, 0, 0) when none does.
inline rgb GreenOfChroma(const uint16_t* sqrt10, int32_t chroma) {
    for (int32_t k = 0; k < 156; ++k)
        if (krv_bg_chroma(sqrt10, 100, 100 + k, 100) == chroma) return {100, uint8_t(100 + k), 100};
    return {0, 0, 0};
}

}  // namespace ns_vpp::bgx_test
