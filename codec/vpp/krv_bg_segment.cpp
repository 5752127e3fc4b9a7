// Colour regions of the block grid. A region grows from its seed block by runs of blocks
// along a row: each run is first extended left and right, then the rows above and below it
// are scanned for blocks that join, which form new runs appended to the region's run list.
// The list is worked through while it grows, so a region of any shape grows without
// recursion.
#include <algorithm>
#include <cstdlib>

#include "codec/vpp/krv_background_extraction.h"
#include "codec/vpp/krv_vpp_result.h"

namespace ns_vpp {

namespace rc = krv_vpp_rc;

namespace {

// What a candidate block reached from a block of the region does.
enum class reach { join, stop, stop_at_edge };

struct grid {
    krvBgBlock* blocks;
    int32_t columns;
    int32_t rows;
    krvBgBlock* at(int32_t column, int32_t row) const { return blocks + row * columns + column; }
};

// Adds a block's colour, variation and place to the region.
void AddBlock(krvBgRegion* region, const krvBgBlock* b) {
    ++region->blockCount;
    region->sumR += b->meanR;
    region->sumG += b->meanG;
    region->sumB += b->meanB;
    region->lumaVariation = std::max(region->lumaVariation, b->lumaVariation);
    region->chromaVariation = std::max(region->chromaVariation, b->chromaVariation);
    region->firstColumn = std::min<int16_t>(region->firstColumn, b->column);
    region->lastColumn = std::max<int16_t>(region->lastColumn, b->column);
    region->firstRow = std::min<int16_t>(region->firstRow, b->row);
    region->lastRow = std::max<int16_t>(region->lastRow, b->row);
}

void MarkEdge(krvBgBlock* from, uint8_t toward, krvBgBlock* candidate, uint8_t back) {
    from->edgeFlags |= toward;
    candidate->edgeFlags |= back;
}

// One run extended left from its first block and right from its last; a stop at an edge
// marks the edge on both blocks.
template <class Test, class Join>
uint32_t ExtendRun(const grid& g, uint32_t run, Test& test, Join& join) {
    const int32_t row = krv_bg_run_row(run);
    // The last column that joined, walking from `column` by `step`.
    const auto walk = [&](int32_t column, int32_t step, uint8_t toward, uint8_t back) {
        krvBgBlock* from = g.at(column, row);
        for (int32_t next = column + step; next >= 0 && next < g.columns; next += step) {
            krvBgBlock* candidate = g.at(next, row);
            const reach r = test(candidate, from);
            if (r == reach::stop_at_edge) MarkEdge(from, toward, candidate, back);
            if (r != reach::join) break;
            join(candidate);
            from = candidate;
            column = next;
        }
        return column;
    };
    const int32_t first = walk(krv_bg_run_column(run), -1, kBgEdgeLeft, kBgEdgeRight);
    const int32_t last =
        walk(krv_bg_run_column(run) + krv_bg_run_length(run) - 1, 1, kBgEdgeRight, kBgEdgeLeft);
    return krv_bg_run(row, first, last - first + 1);
}

// The row `step` away from a run: consecutive joining blocks become new runs. With
// `diagonal` the scan reaches one column past each end of the run (the run's end blocks are
// then the ones they are reached from).
template <class Test, class Join>
void ScanRow(const grid& g, krvBgRegion* region, uint32_t run, int32_t step, bool diagonal, Test& test,
             Join& join) {
    const int32_t row = krv_bg_run_row(run), next = row + step;
    const int32_t first = krv_bg_run_column(run), last = first + krv_bg_run_length(run) - 1;
    const int32_t from_column = diagonal ? std::max(first - 1, 0) : first;
    const int32_t to_column = diagonal ? std::min(last + 1, g.columns - 1) : last;
    const uint8_t toward = step < 0 ? kBgEdgeUp : kBgEdgeDown;
    const uint8_t back = step < 0 ? kBgEdgeDown : kBgEdgeUp;
    int32_t start = -1;
    for (int32_t column = from_column; column <= to_column; ++column) {
        krvBgBlock* from = g.at(std::clamp(column, first, last), row);
        krvBgBlock* candidate = g.at(column, next);
        const reach r = test(candidate, from);
        if (r == reach::join) {
            join(candidate);
            if (start < 0) start = column;
            continue;
        }
        if (start >= 0) region->blockRuns.push_back(krv_bg_run(next, start, column - start));
        start = -1;
        if (r == reach::stop_at_edge) MarkEdge(from, toward, candidate, back);
    }
    if (start >= 0) region->blockRuns.push_back(krv_bg_run(next, start, to_column + 1 - start));
}

template <class Test, class Join>
void GrowByRuns(const grid& g, krvBgRegion* region, krvBgBlock* seed, bool diagonal, Test test, Join join) {
    region->seedR = seed->meanR;
    region->seedG = seed->meanG;
    region->seedB = seed->meanB;
    join(seed);
    region->blockRuns.assign(1, krv_bg_run(seed->row, seed->column, 1));
    for (size_t i = 0; i < region->blockRuns.size(); ++i) {
        const uint32_t run = ExtendRun(g, region->blockRuns[i], test, join);
        region->blockRuns[i] = run;
        if (krv_bg_run_row(run) > 0) ScanRow(g, region, run, -1, diagonal, test, join);
        if (krv_bg_run_row(run) < g.rows - 1) ScanRow(g, region, run, +1, diagonal, test, join);
    }
    region->meanR = uint8_t((region->sumR + region->blockCount / 2) / region->blockCount);
    region->meanG = uint8_t((region->sumG + region->blockCount / 2) / region->blockCount);
    region->meanB = uint8_t((region->sumB + region->blockCount / 2) / region->blockCount);
}

bool Within(const krvBgBlock* b, int32_t r, int32_t g, int32_t bl, int32_t limit) {
    return std::abs(b->meanR - r) < limit && std::abs(b->meanG - g) < limit &&
           std::abs(b->meanB - bl) < limit;
}

}  // namespace

krvBgRegion* krvCBackgroundExtraction::NewRegion(krvBgRegionList* list) {
    auto region = ns_util::krv_make_unique<krvBgRegion>();
    if (region == nullptr) return nullptr;
    region->index = uint16_t(list->size());
    list->push_back(std::move(region));
    return list->back().get();
}

krv_result krvCBackgroundExtraction::SegmentRegions(int32_t* flat_count) {
    regions_.clear();
    largest_flat_region_ = kBgNoRegion;
    *flat_count = 0;
    const int32_t n = BlockCount();
    for (int32_t i = 0; i < n; ++i) {
        blocks_[i].regionIndex = kBgNoRegion;
        blocks_[i].edgeFlags = 0;
    }
    uint32_t largest = 0;
    for (int32_t i = 0; i < n; ++i) {
        krvBgBlock* seed = &blocks_[i];
        if (seed->regionIndex != kBgNoRegion) continue;
        krvBgRegion* region = NewRegion(&regions_);
        if (region == nullptr) return rc::bgx_no_region;
        if (seed->textured) {
            GrowTexturedRegion(region, seed);
            // Texture that varies little is judged by its colour after all.
            if (region->lumaVariation <= 84 && region->chromaVariation <= 420)
                region->label = kBgLabelUndecided;
        } else {
            GrowFlatRegion(region, seed);
            region->mostlyBackdrop = uint8_t(seed->mostlyBackdrop);
            if (region->blockCount > largest) {
                largest = region->blockCount;
                largest_flat_region_ = region->index;
            }
        }
    }
    for (const std::unique_ptr<krvBgRegion>& region : regions_) {
        if (region->label == kBgLabelUndecided) {
            DescribeFlatRegion(region.get());
            ++*flat_count;
        }
        region->estR = region->meanR;
        region->estG = region->meanG;
        region->estB = region->meanB;
    }
    return 0;
}

// Flat blocks of one mostlyBackdrop join while they stay within 8 of the block they are
// reached from and within 16 of the seed in every channel.
void krvCBackgroundExtraction::GrowFlatRegion(krvBgRegion* region, krvBgBlock* seed) {
    region->label = kBgLabelUndecided;
    const auto test = [region](const krvBgBlock* candidate, const krvBgBlock* from) {
        if (candidate->mostlyBackdrop != from->mostlyBackdrop) return reach::stop;
        if (candidate->textured) return reach::stop_at_edge;
        if (candidate->regionIndex != kBgNoRegion)
            return candidate->regionIndex == region->index ? reach::stop : reach::stop_at_edge;
        if (!Within(candidate, from->meanR, from->meanG, from->meanB, 8)) return reach::stop;
        if (!Within(candidate, region->seedR, region->seedG, region->seedB, 16)) return reach::stop;
        return reach::join;
    };
    const auto join = [region](krvBgBlock* b) {
        b->regionIndex = region->index;
        AddBlock(region, b);
    };
    GrowByRuns({blocks_, block_columns_, block_rows_}, region, seed, false, test, join);
}

// Textured blocks join whatever their colour, 8-connected.
void krvCBackgroundExtraction::GrowTexturedRegion(krvBgRegion* region, krvBgBlock* seed) {
    region->label = kBgLabelExcluded;
    const auto test = [](const krvBgBlock* candidate, const krvBgBlock*) {
        return candidate->textured && candidate->regionIndex == kBgNoRegion ? reach::join : reach::stop;
    };
    const auto join = [region](krvBgBlock* b) {
        b->regionIndex = region->index;
        AddBlock(region, b);
    };
    GrowByRuns({blocks_, block_columns_, block_rows_}, region, seed, true, test, join);
}

void krvCBackgroundExtraction::DescribeFlatRegion(krvBgRegion* region) const {
    const int32_t r = region->meanR, g = region->meanG, b = region->meanB;
    const krv_bg_channels order = krv_bg_channel_order(r, g, b);
    region->maxChannel = uint8_t(order.largest);
    region->minChannel = uint8_t(order.smallest);
    region->hue = int16_t(krv_bg_hue(r, g, b));
    region->luma = int16_t(krv_bg_region_luma(r, g, b));
    region->chroma = int16_t(krv_bg_chroma(sqrt10_, r, g, b));
    const int32_t above = region->chroma - 23;
    region->hueTolerance = int16_t(above < 0 || above > 31 ? 5 : ((54 - region->chroma) >> 3) + 6);
    region->purity = int16_t(region->hue != 360 ? krv_colour_purity(r, g, b, region->hue) : 0);

    // Small patches and lines are thin: too few blocks to judge their shape by, or no more
    // blocks than a line along their box would hold.
    const int32_t n = int32_t(region->blockCount);
    const int32_t rows = region->lastRow - region->firstRow + 1;
    const int32_t columns = region->lastColumn - region->firstColumn + 1;
    region->thin = n < 4 || rows == 1 || n == rows || (rows == 2 && 3 * columns > 2 * n) ||
                   (columns == 2 && 3 * rows > 2 * n) || (n > 4 && rows + columns >= n);
}

krv_result krvCBackgroundExtraction::SegmentByMark() {
    mark_regions_.clear();
    const int32_t n = BlockCount();
    for (int32_t i = 0; i < n; ++i)
        blocks_[i].secondRegionIndex = kBgNoRegion;
    for (int32_t i = 0; i < n; ++i) {
        krvBgBlock* seed = &blocks_[i];
        if (seed->secondRegionIndex != kBgNoRegion) continue;
        krvBgRegion* region = NewRegion(&mark_regions_);
        if (region == nullptr) return rc::bgx_no_component;
        GrowMarkRegion(region, seed);
        region->mostlyBackdrop = uint8_t(seed->mostlyBackdrop);
        region->label = seed->mostlyBackdrop == 0 ? kBgLabelForeground : kBgLabelBackground;
    }
    return 0;
}

void krvCBackgroundExtraction::GrowMarkRegion(krvBgRegion* region, krvBgBlock* seed) {
    const auto test = [](const krvBgBlock* candidate, const krvBgBlock* from) {
        return candidate->mostlyBackdrop == from->mostlyBackdrop &&
                       candidate->secondRegionIndex == kBgNoRegion
                   ? reach::join
                   : reach::stop;
    };
    const auto join = [region](krvBgBlock* b) {
        b->secondRegionIndex = region->index;
        AddBlock(region, b);
    };
    GrowByRuns({blocks_, block_columns_, block_rows_}, region, seed, false, test, join);
}

}  // namespace ns_vpp
