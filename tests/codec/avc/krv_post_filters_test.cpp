// The decoder's post-filters against plain models written from their description (whole
// planes copied before each pass, no running sums, no rings), and the chain of stages that
// turns a decoded picture into the caller's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <vector>

#include "codec/avc/dec_test_support.h"
#include "codec/avc/krv_dec_postprocess.h"
#include "codec/avc/krv_decoder_services.h"
#include "codec/avc/krv_mb_info.h"
#include "codec/avc/krv_post_filters.h"
#include "codec/vpp/krv_vpp.h"

namespace krv_post_filters_test {

using ns_util::krvPicture;

// An owned picture of w × h in I420, I444 or NV12, strides rounded up to 32.
struct owned_picture {
    // Owns every sample; p holds raw pointers into it. A copied owned_picture would copy those
    // pointers too and still point into the first one's storage, so pass it by reference.
    std::vector<uint8_t> bytes;
    krvPicture p = {};

    owned_picture(int w, int h, int32_t format = ns_util::VIDEOFMT_I420) {
        // Rounds up to the next multiple of 32: width 63 gives a stride of 64, 1278 gives 1280.
        const int stride = (w + 31) & ~31;
        const bool full = format == ns_util::VIDEOFMT_I444;
        // Halved chroma sizes round up, so a 63-wide picture gets 32 chroma columns.
        const int cw = full ? w : (w + 1) / 2, ch = full ? h : (h + 1) / 2;
        // An NV12 chroma row interleaves both components and is as long in bytes as a luma row, so
        // it takes the luma stride.
        const int cstride = format == ns_util::VIDEOFMT_NV12 ? stride : full ? stride : ((cw + 31) & ~31);
        const size_t luma = static_cast<size_t>(stride) * h;
        const size_t chroma = static_cast<size_t>(cstride) * ch;
        // Zero-filled, so an output picture that a filter never writes does not match a random
        // input by accident.
        bytes.assign(luma + 2 * chroma, 0);
        p.plane[0] = bytes.data();
        p.plane[1] = bytes.data() + luma;
        // NV12 has no third plane; the null pointer is what makes fill skip it.
        p.plane[2] = format == ns_util::VIDEOFMT_NV12 ? nullptr : bytes.data() + luma + chroma;
        p.stride[0] = stride;
        p.stride[1] = p.stride[2] = cstride;
        p.width = p.region_width = w;
        p.height = p.region_height = h;
        p.format = format;
    }
    uint8_t& at(int plane, int x, int y) { return p.plane[plane][ptrdiff_t{y} * p.stride[plane] + x]; }
    // Copies the visible samples row by row without the stride padding, so two pictures compare by
    // content alone. For NV12 chroma, w counts bytes, not sample pairs.
    std::vector<uint8_t> plane(int index, int w, int h) const {
        std::vector<uint8_t> out;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = p.plane[index] + ptrdiff_t{y} * p.stride[index];
            out.insert(out.end(), row, row + w);
        }
        return out;
    }
    // Random samples, or 8x8 blocks of one level each with a little noise.
    void fill(std::mt19937& rng, bool blocky) {
        std::uniform_int_distribution<int> any(0, 255), noise(-2, 2);
        for (int plane = 0; plane < 3; ++plane) {
            if (!p.plane[plane]) continue;
            const int sub = plane && p.format != ns_util::VIDEOFMT_I444 ? 2 : 1;
            // An NV12 chroma row has p.width bytes, while its row count is still halved through
            // sub.
            const int w = p.format == ns_util::VIDEOFMT_NV12 && plane ? p.width : p.width / sub;
            const int h = p.height / sub;
            // The extra column and row of levels serve a partial last block: 1278 / 8 is 159, yet
            // x / 8 reaches 159 and needs 160 entries.
            std::vector<int> levels(static_cast<size_t>((w / 8 + 1) * (h / 8 + 1)));
            for (int& l : levels)
                l = any(rng);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    at(plane, x, y) = static_cast<uint8_t>(
                        blocky ? std::clamp(levels[static_cast<size_t>((y / 8) * (w / 8 + 1) + x / 8)] + noise(rng), 0, 255)
                               : any(rng));
        }
    }
};

using plane_t = std::vector<std::vector<int>>;  // [row][column]

// Widens the samples to int so that the models can form differences, squares and sums without
// wrapping at 8 bits.
plane_t read_plane(const owned_picture& pic, int index, int w, int h) {
    plane_t out(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[y][x] = pic.p.plane[index][ptrdiff_t{y} * pic.p.stride[index] + x];
    return out;
}

// Row by row without padding, the same order as owned_picture::plane, so the two vectors compare
// directly. The cast keeps the low 8 bits, hence a model must deliver values from 0 to 255.
std::vector<uint8_t> flatten(const plane_t& plane) {
    std::vector<uint8_t> out;
    for (const auto& row : plane)
        for (int v : row)
            out.push_back(static_cast<uint8_t>(v));
    return out;
}

// ---- post-deblocking model

// The limits as the filter's description lists them.
std::vector<int> flatness_table() {
    // Indexed by level. The list covers levels 0 to 20 and the pairs add 13 + 10 + 6 + 2 entries,
    // 52 in all; level 40, for example, falls among the sixes.
    std::vector<int> t = {0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4};
    for (const auto& [value, times] : {std::pair{5, 13}, {6, 10}, {7, 6}, {8, 2}})
        t.insert(t.end(), static_cast<size_t>(times), value);
    return t;
}
std::vector<int> variance_table() {
    // Levels 0 to 16 share the limit 52; the 35 values below follow for levels 17 to 51, so level
    // 17 has 62.
    std::vector<int> t(17, 52);
    for (int v : {62,  76,  93,  111, 130, 151, 174, 198, 224, 252, 281, 311,  343,  377,  412,  449,  488,  528,
                  569, 613, 657, 704, 752, 801, 852, 905, 959, 1015, 1072, 1131, 1192, 1254, 1318, 1383, 1450})
        t.push_back(v);
    return t;
}

// One neighbour further than limit from the centre keeps the centre as it is, which preserves
// edges. The weights 1, 1, 4, 1, 1 add up to 8. With 12, 12, 10, 12, 12 and limit 2 the result is
// (48 + 40 + 4) >> 3 = 11; with limit 1 it stays 10.
int model_tap5(int a, int b, int c, int d, int e, int limit) {
    for (int n : {a, b, d, e})
        if (std::abs(n - c) > limit) return c;
    return (a + b + 4 * c + d + e + 4) >> 3;
}

// Each row is filtered vertically from the untouched input, then horizontally from those vertical
// results. No result feeds into a later row, so the order of rows has no effect. The first and
// last two rows stay as they were.
plane_t model_edge_preserving(const plane_t& in, int limit) {
    const int h = static_cast<int>(in.size()), w = static_cast<int>(in[0].size());
    plane_t out = in;
    for (int y = 2; y < h - 2; ++y) {
        std::vector<int> vertical(static_cast<size_t>(w));
        for (int x = 0; x < w; ++x)
            vertical[x] = model_tap5(in[y - 2][x], in[y - 1][x], in[y][x], in[y + 1][x], in[y + 2][x], limit);
        // Stored before the horizontal pass so that the two columns at either edge, which that
        // pass leaves out, keep their vertical result.
        out[y] = vertical;
        for (int x = 2; x < w - 2; ++x)
            out[y][x] = model_tap5(vertical[x - 2], vertical[x - 1], vertical[x], vertical[x + 1], vertical[x + 2], limit);
    }
    return out;
}

// Needs 7 samples on both sides of at. The compared value is 225 times the window's variance,
// which avoids division. The average counts the centre twice, giving 16 weights. With fourteen
// samples of 10 around a 12, sum is 152 and squares 1544, so the value is 23160 - 23104 = 56:
// under limit 62 the result is (12 + 152 + 8) >> 4 = 10, under limit 52 the 12 stays.
int model_smooth(const std::vector<int>& line, int at, int limit) {
    int sum = 0, squares = 0;
    for (int i = at - 7; i <= at + 7; ++i) {
        sum += line[i];
        squares += line[i] * line[i];
    }
    return 15 * squares - sum * sum < limit ? (line[at] + sum + 8) >> 4 : line[at];
}

// Takes its plane by value as the working copy. All rows are smoothed first, and the columns then
// work on the smoothed rows, so swapping the passes would change the result.
plane_t model_flat_region(plane_t p, int limit) {
    const int h = static_cast<int>(p.size()), w = static_cast<int>(p[0].size());
    for (int y = 0; y < h; ++y) {
        // Both the decision and the average must see the samples from before this pass; reading
        // p[y] while writing it would feed results back into the next windows.
        const std::vector<int> row = p[y];
        // Eight samples at each end are left alone although the window reaches only 7: for w = 64,
        // x runs from 8 to 55.
        for (int x = 8; x <= w - 9; ++x)
            p[y][x] = model_smooth(row, x, limit);
    }
    for (int x = 0; x < w; ++x) {
        std::vector<int> column(static_cast<size_t>(h));
        for (int y = 0; y < h; ++y)
            column[y] = p[y][x];
        for (int y = 8; y <= h - 9; ++y)
            p[y][x] = model_smooth(column, y, limit);
    }
    return p;
}

// The vertical smoothing kernel's other form: each row's result 8 rows up.
void smooth_v_up8_model(uint8_t* p, int stride, int rows, int cols, int limit) {
    for (int x = 0; x < cols; ++x) {
        // The whole column is gathered before anything is written, because results land in rows
        // that later windows still read. The column starts 8 rows above p, so entry y + 8 is row
        // y; p must have 8 readable rows above the block and 7 below it.
        std::vector<int> column;
        for (int y = -8; y < rows + 7; ++y)
            column.push_back(p[ptrdiff_t{y} * stride + x]);
        for (int y = 0; y < rows; ++y)
            p[ptrdiff_t{y - 8} * stride + x] = static_cast<uint8_t>(model_smooth(column, y + 8, limit));
    }
}

TEST(post_filters, post_deblocking_equals_the_model_at_every_level) {
    // Both tables are indexed by level, so their sizes are asserted before the loop below relies
    // on 52 entries.
    const std::vector<int> flatness = flatness_table(), variance = variance_table();
    ASSERT_EQ(flatness.size(), 52u);
    ASSERT_EQ(variance.size(), 52u);
    std::mt19937 rng(7);
    const int w = 64, h = 48;
    for (const bool blocky : {false, true}) {
        owned_picture in(w, h);
        in.fill(rng, blocky);
        const plane_t luma = read_plane(in, 0, w, h);
        const plane_t cb = read_plane(in, 1, w / 2, h / 2), cr = read_plane(in, 2, w / 2, h / 2);
        for (int level = 0; level < 52; ++level) {
            SCOPED_TRACE(testing::Message() << (blocky ? "blocky" : "random") << " level " << level);
            // Luma goes through both stages, edge-preserving first and flat-region smoothing on
            // its result; chroma gets the first stage alone.
            const std::vector<uint8_t> want_luma =
                flatten(model_flat_region(model_edge_preserving(luma, flatness[level]), variance[level]));
            const std::vector<uint8_t> want_cb = flatten(model_edge_preserving(cb, flatness[level]));
            const std::vector<uint8_t> want_cr = flatten(model_edge_preserving(cr, flatness[level]));
            ns_avc::krvCPostDeblock portable;
            // Takes its kernels as function pointers. The third one delivers its rows 8 up, so
            // this filter must make up for the shift to match the same expected planes as the
            // portable one.
            ns_avc::krvCPostDeblockASM shifted(ns_avc::krv_post_deblock_down_across_c, ns_avc::krv_post_deblock_smooth_h_c,
                                               smooth_v_up8_model);
            for (ns_avc::krvCPostDeblock* filter : {static_cast<ns_avc::krvCPostDeblock*>(&portable),
                                                    static_cast<ns_avc::krvCPostDeblock*>(&shifted)}) {
                // A fresh zeroed picture for every run, so results of the previous level or filter
                // cannot satisfy the comparison.
                owned_picture out(w, h);
                int32_t value = level;
                ASSERT_EQ(filter->SetParam(0, &value), 0u);
                ASSERT_EQ(filter->Process(&in.p, &out.p), 0u);
                ASSERT_EQ(out.plane(0, w, h), want_luma);
                ASSERT_EQ(out.plane(1, w / 2, h / 2), want_cb);
                ASSERT_EQ(out.plane(2, w / 2, h / 2), want_cr);
            }
        }
    }
}

// Level 0 changes only samples whose four neighbours are equal to them, which a 5-tap
// average leaves as they are: a random picture passes through unchanged.
TEST(post_filters, post_deblocking_level_0_keeps_a_random_picture) {
    std::mt19937 rng(3);
    owned_picture in(64, 48), out(64, 48);
    // Noise over the full range keeps the 15-sample smoothing out as well: at limit 52 a window
    // must be nearly constant, since a single sample off by 1 already gives 14 and one off by 2
    // gives 56.
    in.fill(rng, false);
    // No SetParam call comes first, so this also checks the level that a new filter starts with.
    ASSERT_EQ(ns_avc::krvCPostDeblock().Process(&in.p, &out.p), 0u);
    EXPECT_EQ(out.plane(0, 64, 48), in.plane(0, 64, 48));
}

TEST(post_filters, post_deblocking_regions_and_parameters) {
    std::mt19937 rng(5);
    ns_avc::krvCPostDeblock filter;
    // A high level, at which filtering would visibly change the pictures below, so an unchanged
    // output really shows a copy.
    int32_t level = 40;
    ASSERT_EQ(filter.SetParam(0, &level), 0u);
    EXPECT_EQ(filter.SetParam(1, &level), ns_avc::kPostDeblockBadParamId);
    EXPECT_EQ(filter.SetParam(0, nullptr), ns_avc::kPostDeblockNullParam);

    // A width that is not a multiple of 32 is copied as it is.
    owned_picture odd(1278, 40), odd_out(1278, 40);
    // Within a block the noise spreads samples by at most 4, inside the limit of 6 at level 40, so
    // the filter would alter this picture if it ran. The height of 40 is the same on both sides;
    // the width of 1278 leaves 30 over a multiple of 32.
    odd.fill(rng, true);
    ASSERT_EQ(filter.Process(&odd.p, &odd_out.p), 0u);
    EXPECT_EQ(odd_out.plane(0, 1278, 40), odd.plane(0, 1278, 40));
    EXPECT_EQ(odd_out.plane(1, 639, 20), odd.plane(1, 639, 20));

    owned_picture in(64, 48);
    // Each case changes just the output's region and keeps its planes and strides, so the
    // rejection has to come from the region check.
    const struct {
        const char* what;
        void (*spoil)(krvPicture&);
    } kBadRegions[] = {
        {"not at column 0", [](krvPicture& p) { p.region_x = 2, p.region_width -= 2; }},
        {"narrower than the picture", [](krvPicture& p) { p.region_width -= 16; }},
        {"32 rows", [](krvPicture& p) { p.region_height = 32; }},
    };
    for (const auto& c : kBadRegions) {
        SCOPED_TRACE(c.what);
        owned_picture out(64, 48);
        c.spoil(out.p);
        EXPECT_EQ(filter.Process(&in.p, &out.p), ns_avc::kPostDeblockBadRegion);
    }
}

// ---- deringing model

struct model_block {
    // 0 for lines with constant x + y, 1 for rows, 2 for lines with constant x - y, 3 for columns,
    // and -1 for an all-zero block.
    int direction;
    // Not a statistical variance: the cost gap between the best direction and the one at right
    // angles to it, divided by 1024.
    uint32_t variance;
};

model_block model_direction(const plane_t& p, int x0, int y0) {
    // Lines of each direction keyed by their index; cost = Σ sum² · 840 / samples.
    const auto line = [](int d, int x, int y) {
        // The + 7 shifts x - y from -7..7 to 0..14, so that it can index the 15 sums.
        switch (d) {
            case 0: return x + y;
            case 1: return y;
            case 2: return x - y + 7;
            default: return x;
        }
    };
    uint64_t cost[4] = {};
    for (int d = 0; d < 4; ++d) {
        // Diagonal directions have 15 lines of 1 to 8 samples; rows and columns use the first 8
        // entries and leave the rest at count 0, which the cost loop must skip to avoid dividing
        // by zero.
        int64_t sum[15] = {}, count[15] = {};
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                sum[line(d, x, y)] += p[y0 + y][x0 + x];
                ++count[line(d, x, y)];
            }
        // 840 is divisible by every length from 1 to 8, so each line's sum² / count stays an exact
        // integer. A higher cost means that samples are more alike along the lines.
        for (int k = 0; k < 15; ++k)
            if (count[k]) cost[d] += static_cast<uint64_t>(sum[k] * sum[k] * (840 / count[k]));
    }
    int best = -1;
    uint64_t most = 0;
    // The strict comparison lets the lowest index win a tie, so a constant block gives direction
    // 0, and an all-zero block never beats most and leaves best at -1.
    for (int d = 0; d < 4; ++d)
        if (cost[d] > most) best = d, most = cost[d];
    if (best < 0) return {-1, 0xffffffffu};
    // Adding 2 modulo 4 pairs 0 with 2 and 1 with 3, the perpendicular directions. With columns 4
    // to 7 at 100, columns cost 4 · 800² · 105 = 268800000 and rows 8 · 400² · 105 = 134400000;
    // the difference shifted by 10 is 131250.
    return {best, static_cast<uint32_t>((cost[best] - cost[(best + 2) % 4]) >> 10)};
}

int model_strength(uint32_t v) {
    // k is the whole part of log2(v / 64), capped at 12. Values below 64 need their own case,
    // because bit_width(0) - 1 would give -1. The strength thus runs from 7 at k = 0 to 26 at k =
    // 12; v = 131250 gives k = 11 and strength 24.
    const int k = v < 64 ? 0 : std::min(static_cast<int>(std::bit_width(v / 64)) - 1, 12);
    return ((k + 4) * 26 + 8) >> 4;
}

struct model_frame {
    // One entry per macroblock, row by row, mb_w to a row.
    std::vector<uint8_t> types, qps;
    int average_qp;
    int mb_w;
};

// A null frame filters without looking at macroblock types or QPs. directions receives one entry
// per 8x8 block, -1 where the block was left alone.
plane_t model_dering(const plane_t& in, const model_frame* frame, std::vector<int>* directions) {
    const int h = static_cast<int>(in.size()), w = static_cast<int>(in[0].size());
    const int bw = w / 8, bh = h / 8;
    // first starts as a copy of the input, so where the second pass reaches into a block that was
    // not filtered it finds the original samples.
    plane_t first = in, out = in;
    std::vector<int> strength(static_cast<size_t>(bw * bh));
    directions->assign(static_cast<size_t>(bw * bh), -1);
    // One step along the lines of each direction: for direction 0, a row up and a column right
    // keep x + y constant.
    static constexpr int kStep[4][2] = {{-1, 1}, {0, 1}, {1, 1}, {1, 0}};  // (dy, dx)
    // Blocks at the picture's border are left out, since the taps reach up to 3 samples beyond the
    // block and would leave the plane.
    for (int by = 1; by < bh - 1; ++by)
        for (int bx = 1; bx < bw - 1; ++bx) {
            if (frame) {
                // Each macroblock covers 2 × 2 blocks: block row 3 starts at sample row 24 and
                // belongs to macroblock row 1.
                const int mb = (by * 8 / 16) * frame->mb_w + bx * 8 / 16;
                const bool skipped = frame->types[mb] == ns_avc::kMbPSkip;
                // A skipped macroblock is judged by the picture's average QP with threshold 30,
                // any other by its own QP with threshold 28.
                if (skipped ? frame->average_qp < 30 : frame->qps[mb] < 28) continue;
            }
            const model_block b = model_direction(in, 8 * bx, 8 * by);
            // A constant block gets direction 0 with a zero gap from model_direction, but it
            // counts as undirected here and its entry stays -1.
            if (b.direction < 0 || b.variance == 0) continue;
            const int s = model_strength(b.variance);
            (*directions)[by * bw + bx] = b.direction;
            strength[by * bw + bx] = s;
            const auto [dy, dx] = std::pair{kStep[b.direction][0], kStep[b.direction][1]};
            for (int y = 8 * by; y < 8 * by + 8; ++y)
                for (int x = 8 * bx; x < 8 * bx + 8; ++x) {
                    int sum = 0;
                    // Distances 1, 2 and 3 weigh 3, 2 and 1 on both sides, and a tap counts only
                    // while it differs from the centre by less than s. All reads come from the
                    // input, so the order of blocks does not matter.
                    for (int k = 1; k <= 3; ++k)
                        for (int sign : {1, -1}) {
                            const int diff = in[y + sign * k * dy][x + sign * k * dx] - in[y][x];
                            if (std::abs(diff) < s) sum += (4 - k) * diff;
                        }
                    first[y][x] = std::clamp(in[y][x] + ((sum + 8) >> 4), 0, 255);
                }
        }
    // A separate loop, because the second pass reads up to 2 samples into neighbouring blocks and
    // needs their first pass finished. Border blocks drop out through their direction of -1.
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            const int d = (*directions)[by * bw + bx];
            if (d < 0) continue;
            const int s = strength[by * bw + bx];
            for (int y = 8 * by; y < 8 * by + 8; ++y)
                for (int x = 8 * bx; x < 8 * bx + 8; ++x) {
                    const int c = first[y][x];
                    // The limit grows with what the first pass changed in this sample and is
                    // capped at s: for s = 24 it is 9 where nothing changed, 14 after a change of
                    // 5, and 24 from a change of 15 on.
                    const int t = std::min(s, (3 * s) / 8 + std::abs(c - in[y][x]));
                    int sum = 0;
                    for (int k : {-2, -1, 1, 2}) {
                        // Rows are crossed vertically; every other direction, the diagonals
                        // included, is crossed horizontally.
                        const int tap = d == 1 ? first[y + k][x] : first[y][x + k];
                        if (std::abs(tap - c) < t) sum += tap - c;
                    }
                    // Four taps of weight 3/16 each; the clamp keeps the sample in 8 bits for
                    // flatten.
                    out[y][x] = std::clamp(c + ((3 * sum + 8) >> 4), 0, 255);
                }
        }
    return out;
}

// The processor count the filter's thread wrapper sees, for the length of a test.
struct processors {
    // The count is set through a static call, not per filter, so the destructor hands back 0 at
    // the end of the scope, also when an ASSERT leaves the test early.
    explicit processors(int n) { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(n); }
    ~processors() { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0); }
};

TEST(post_filters, direction_search_worked_values) {
    const struct {
        const char* what;
        int (*sample)(int x, int y);
        int direction;
        uint32_t variance;
    } kCases[] = {
        {"columns 4-7 at 100", [](int x, int) { return x >= 4 ? 100 : 0; }, 3, 131250},
        {"rows 4-7 at 100", [](int, int y) { return y >= 4 ? 100 : 0; }, 1, 131250},
        {"100 where x > y", [](int x, int y) { return x > y ? 100 : 0; }, 2, 124375},
        {"100 where x + y > 7", [](int x, int y) { return x + y > 7 ? 100 : 0; }, 0, 124375},
        {"all zero", [](int, int) { return 0; }, -1, 0xffffffffu},
        {"constant 9: four equal costs", [](int, int) { return 9; }, 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        uint8_t block[64];
        // Lays the block out with stride 8, the stride passed to the search below: i % 8 is the
        // column and i / 8 the row.
        for (int i = 0; i < 64; ++i)
            block[i] = static_cast<uint8_t>(c.sample(i % 8, i / 8));
        uint32_t variance = 0;
        EXPECT_EQ(ns_avc::krv_dering_find_dir_c(block, 8, &variance), c.direction);
        EXPECT_EQ(variance, c.variance);
    }
}

TEST(post_filters, deringing_equals_the_model) {
    std::mt19937 rng(11);
    // 96 × 80 samples make 6 × 5 macroblocks, or 12 × 10 blocks of which 10 × 8 are interior.
    const int w = 96, h = 80, mb_w = 6, mb_h = 5;
    model_frame m{std::vector<uint8_t>(mb_w * mb_h), std::vector<uint8_t>(mb_w * mb_h), 30, mb_w};
    // The QPs lie on both sides of the threshold of 28, and the averages 29 and 30 in the loop do
    // the same for the skipped macroblocks' threshold of 30.
    std::uniform_int_distribution<int> qp(24, 34), type(0, 11);
    for (int i = 0; i < mb_w * mb_h; ++i) {
        m.types[i] = static_cast<uint8_t>(type(rng));
        m.qps[i] = static_cast<uint8_t>(qp(rng));
    }
    for (const bool blocky : {false, true})
        for (const bool with_frame : {false, true})
            for (const int average : {29, 30}) {
                SCOPED_TRACE(testing::Message() << "blocky " << blocky << " frame " << with_frame << " average " << average);
                m.average_qp = average;
                owned_picture in(w, h), out(w, h);
                in.fill(rng, blocky);
                std::vector<int> directions;
                const plane_t want = model_dering(read_plane(in, 0, w, h), with_frame ? &m : nullptr, &directions);
                // The record points into m's vectors and copies nothing, so m has to outlive the
                // Process call.
                ns_avc::krvPostFrameRecord record{0, static_cast<uint8_t>(average), m.types.data(), m.qps.data()};
                ns_avc::krvCDering filter(0);
                ASSERT_EQ(filter.SetParam(ns_avc::kPostParamFrame, with_frame ? &record : nullptr), 0u);
                ASSERT_EQ(filter.Process(&in.p, &out.p), 0u);
                EXPECT_EQ(out.plane(0, w, h), flatten(want));
                // The per-block directions are compared too, so a block that is filtered by
                // mistake shows up even if its samples happen not to change.
                for (int b = 0; b < static_cast<int>(directions.size()); ++b)
                    ASSERT_EQ(filter.Direction(b % (w / 8), b / (w / 8)), directions[b]) << "block " << b;
            }
}

// 1280x720: QP 27 everywhere leaves the picture as it was, QP 28 filters every interior
// block; 1, 2, 4 and 8 threads give the same bytes.
TEST(post_filters, deringing_by_qp_and_threads) {
    const int w = 1280, h = 720, mbs = 80 * 45;
    std::mt19937 rng(13);
    owned_picture in(w, h);
    in.fill(rng, false);
    // These macroblocks are not skipped ones, so each block goes by its own QP and the average in
    // the record plays no part.
    std::vector<uint8_t> types(mbs, ns_avc::kMbI4x4), qps(mbs, 27);
    ns_avc::krvPostFrameRecord record{0, 27, types.data(), qps.data()};
    {
        ns_avc::krvCDering filter(0);
        owned_picture out(w, h);
        ASSERT_EQ(filter.SetParam(ns_avc::kPostParamFrame, &record), 0u);
        ASSERT_EQ(filter.Process(&in.p, &out.p), 0u);
        EXPECT_EQ(out.plane(0, w, h), in.plane(0, w, h));
    }
    // Refilled in place: the vector keeps its storage, so the pointers in record stay valid and
    // the later runs see 28.
    std::fill(qps.begin(), qps.end(), 28);
    std::vector<uint8_t> first;
    for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        // Set before the filter is constructed and, being declared first, reset after the filter
        // is destroyed.
        const processors count(threads);
        ns_avc::krvCDering filter(0);
        owned_picture out(w, h);
        ASSERT_EQ(filter.SetParam(ns_avc::kPostParamFrame, &record), 0u);
        ASSERT_EQ(filter.Process(&in.p, &out.p), 0u);
        EXPECT_EQ(filter.ThreadCount(), threads);
        // The run with one thread supplies the reference; the later runs must match it byte for
        // byte.
        if (first.empty()) {
            first = out.plane(0, w, h);
            int unfiltered = 0;
            for (int by = 1; by < h / 8 - 1; ++by)
                for (int bx = 1; bx < w / 8 - 1; ++bx)
                    unfiltered += filter.Direction(bx, by) < 0;
            // Holds because the picture is random: a constant block would have a zero gap and
            // count as unfiltered.
            EXPECT_EQ(unfiltered, 0);
            EXPECT_EQ(filter.Direction(0, 0), -1);
        } else {
            EXPECT_EQ(out.plane(0, w, h), first);
        }
    }
}

TEST(post_filters, deringing_leaves_flat_blocks_and_passes_chroma_on) {
    for (const int32_t format : {ns_util::VIDEOFMT_I420, ns_util::VIDEOFMT_I444, ns_util::VIDEOFMT_NV12}) {
        SCOPED_TRACE(format);
        std::mt19937 rng(17);
        owned_picture in(64, 48, format), out(64, 48, format);
        in.fill(rng, false);
        // Makes block (2, 2) constant, which gives all four directions the same cost and so a gap
        // of zero. Its random neighbour (3, 3) must be filtered, which shows that the filter ran
        // at all.
        for (int y = 16; y < 24; ++y)
            for (int x = 16; x < 24; ++x)
                in.at(0, x, y) = 77;
        ns_avc::krvCDering filter(0);
        ASSERT_EQ(filter.Process(&in.p, &out.p), 0u);
        EXPECT_EQ(filter.Direction(2, 2), -1);
        EXPECT_NE(filter.Direction(3, 3), -1);
        const bool full = format == ns_util::VIDEOFMT_I444;
        // For NV12 the width is in bytes, 32 interleaved pairs; its plane 2 is null and must not
        // be read.
        const int cw = full || format == ns_util::VIDEOFMT_NV12 ? 64 : 32, ch = full ? 48 : 24;
        EXPECT_EQ(out.plane(1, cw, ch), in.plane(1, cw, ch));
        if (format != ns_util::VIDEOFMT_NV12) {
            EXPECT_EQ(out.plane(2, cw, ch), in.plane(2, cw, ch));
        }
    }
}

TEST(post_filters, deringing_failures_and_parameters) {
    ns_avc::krvCDering filter(0);
    owned_picture in(64, 48), smaller(64, 40);
    EXPECT_EQ(filter.Process(&in.p, &smaller.p), ns_avc::kDeringSizeMismatch);
    // Null type and QP arrays: SetParam accepts the record, and the failure appears in Process.
    ns_avc::krvPostFrameRecord no_arrays{};
    ASSERT_EQ(filter.SetParam(ns_avc::kPostParamFrame, &no_arrays), 0u);
    // Has the same size as the input, so the size check passes and the missing arrays decide the
    // result.
    owned_picture out(64, 48);
    EXPECT_EQ(filter.Process(&in.p, &out.p), ns_avc::kDeringNoArrays);

    int32_t luma_only = 0;
    EXPECT_EQ(filter.GetParam(ns_avc::kPostParamLumaOnly, &luma_only), 0u);
    EXPECT_EQ(luma_only, 1);
    EXPECT_EQ(filter.GetParam(ns_avc::kPostParamLumaOnly, nullptr), ns_avc::kDeringNullQuery);
    EXPECT_EQ(filter.GetParam(7, &luma_only), ns_avc::kDeringBadQueryId);
    EXPECT_EQ(filter.SetParam(ns_avc::kPostParamSharePool, nullptr), ns_avc::kDeringNullPool);
    EXPECT_EQ(filter.SetParam(7, &luma_only), ns_avc::kDeringBadParamId);
}

// ---- the stage chain

// The pre-processing library as the chain sees it: which methods it was asked about and
// given, one method failing, one leaving chroma alone (it copies luma only).
class chain_vpp final : public krvIVpp {
public:
    struct call {
        uint32_t method;
        // Copies of the descriptors, not of the samples: enough to compare plane pointers after
        // the call.
        krvPicture in, out;
    };
    std::vector<uint32_t> asked;
    std::vector<call> processed;
    uint32_t failing = 0;
    uint32_t luma_only = 0;

    ns_util::krv_result Init(const krvDecoderInitParam*, int32_t) override { return 0; }
    ns_util::krv_result Uninit() override { return 0; }
    ns_util::krv_result SetParam(int32_t, int32_t, void*) override { return 0; }
    ns_util::krv_result SetParamPacked(uint32_t, void*) override { return 0; }
    ns_util::krv_result GetParam(int32_t method, int32_t id, void* value) override {
        // Noted before any answer is given, so asked lists every query in order, including those
        // for methods that never reach Process here.
        asked.push_back(static_cast<uint32_t>(method));
        if (id != ns_avc::kPostParamLumaOnly || static_cast<uint32_t>(method) != luma_only) return 1;
        *static_cast<int32_t*>(value) = 1;
        return 0;
    }
    ns_util::krv_result GetParamPacked(uint32_t, void*) override { return 1; }
    ns_util::krv_result Control(uint32_t, void*, void*) override { return 0; }
    ns_util::krv_result Process(uint32_t method, krvPicture* in, krvPicture* out) override {
        // Recorded before the failure check, so a failing method still shows up in the list of
        // calls.
        processed.push_back({method, *in, *out});
        if (method == failing) return 1;
        const int planes = method == luma_only ? 1 : 3;
        for (int p = 0; p < planes; ++p) {
            // Chroma is halved in both directions, so this stand-alone copy fits I420 pictures.
            const int s = p ? 1 : 0;
            for (int y = 0; y < in->region_height >> s; ++y)
                std::memcpy(out->plane[p] + ptrdiff_t{y} * out->stride[p],
                            in->plane[p] + ptrdiff_t{y} * in->stride[p], static_cast<size_t>(in->region_width >> s));
        }
        return 0;
    }
};

struct chain {
    counting_callback callback;
    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&callback);
    chain_vpp vpp;
    ns_avc::krvPostprocessBlock settings = {};
    // Declared after the allocator, vpp and settings it works with, so it is destroyed before
    // them.
    std::unique_ptr<ns_avc::krvCDecPostprocess> post;
    std::vector<uint8_t> types = std::vector<uint8_t>(12, ns_avc::kMbI4x4), qps = std::vector<uint8_t>(12, 30);

    chain() {
        // Starts as a failure value, so the check for 0 shows that Create wrote its result.
        ns_avc::krv_result code = 1;
        post = ns_avc::krvCDecPostprocess::Create(allocator.get(), &vpp, &code);
        EXPECT_EQ(code, 0u);
        post->settings = &settings;
        post->frame = {0, 30, types.data(), qps.data()};  // 4 × 3 macroblocks
    }
    void enable(std::initializer_list<ns_avc::krv_pp_tool> tools) {
        for (auto t : tools)
            settings.tools[t].apply = 1;
    }
    std::vector<uint32_t> methods() const {
        std::vector<uint32_t> m;
        for (const auto& c : vpp.processed)
            m.push_back(c.method);
        return m;
    }
};

TEST(post_chain, stages_in_order_and_none_without_settings) {
    ns_avc::krv_result code = 0;
    // Without a library Create returns null and reports the reason through code, which starts at 0
    // here to prove that it is written.
    EXPECT_EQ(ns_avc::krvCDecPostprocess::Create(nullptr, nullptr, &code), nullptr);
    EXPECT_EQ(code, ns_avc::kPostNoVpp);
    std::mt19937 rng(19);
    owned_picture decoded(64, 48);
    decoded.fill(rng, true);
    {
        chain c;
        krvPicture out = {};
        out.format = ns_util::VIDEOFMT_I420;
        EXPECT_EQ(c.post->Process(&out, &decoded.p), 0u);
        // With nothing enabled the call succeeds without allocating anything or asking the library
        // about a stage.
        EXPECT_TRUE(c.callback.storage.empty());
        EXPECT_TRUE(c.vpp.asked.empty());
        c.post->settings = nullptr;
        EXPECT_EQ(c.post->Process(&out, &decoded.p), ns_avc::kPostNoSettings);
    }
    const struct {
        const char* what;
        std::initializer_list<ns_avc::krv_pp_tool> tools;
        int convert, upsample;
        std::vector<uint32_t> asked;
    } kCases[] = {
        {"everything, converted", {ns_avc::kPostDeblock, ns_avc::kDeringing, ns_avc::kContrastEnhance, ns_avc::kSharpen},
         2, 0, {0x80008, 0x80009, 9, 10, 1}},
        {"everything, up-sampled", {ns_avc::kPostDeblock, ns_avc::kDeringing, ns_avc::kContrastEnhance, ns_avc::kSharpen},
         2, 1, {0x80008, 0x80009, 9, 10, 12}},
        {"sharpening alone", {ns_avc::kSharpen}, 0, 0, {10}},
        {"conversion alone", {}, 2, 0, {1}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        chain c;
        c.enable(k.tools);
        c.settings.convertMode = k.convert;
        c.settings.chromaHq = k.upsample;
        const uint8_t* intermediate = nullptr;
        // Two pictures through one chain, so that the second can show whether the intermediate
        // buffer is reused.
        for (int picture = 0; picture < 2; ++picture) {
            c.vpp.asked.clear();
            c.vpp.processed.clear();
            krvPicture out = {};
            out.format = ns_util::VIDEOFMT_I420;
            ASSERT_EQ(c.post->Process(&out, &decoded.p), 0u);
            EXPECT_EQ(c.vpp.asked, k.asked);
            std::vector<uint32_t> library(k.asked.begin(), k.asked.end());
            // The methods from 0x80008 up are asked about but do not go through the library's
            // Process, so they are dropped from the expected calls.
            std::erase_if(library, [](uint32_t m) { return m >= 0x80008; });
            ASSERT_EQ(c.methods(), library);
            // The last stage writes into the caller's buffer; earlier ones into intermediates
            // that stay from picture to picture.
            EXPECT_EQ(c.vpp.processed.back().out.plane[0], out.plane[0]);
            if (c.vpp.processed.size() > 1) {
                if (picture == 1) {
                    EXPECT_EQ(c.vpp.processed.back().in.plane[0], intermediate);
                }
                intermediate = c.vpp.processed.back().in.plane[0];
            }
            // The chain filled in the planes of an empty out, and the buffer behind them is the
            // caller's to release.
            c.allocator->ReleaseBuffer(out.plane[0], 0);
        }
        // The same count with one stage or five, so storage grows neither with the stages nor with
        // the second picture.
        EXPECT_EQ(c.callback.storage.size(), 2u);
    }
}

// A failing stage delivers the decoded picture when the sizes allow: converted when the
// chain converts, else copied; otherwise the failure comes back with the buffer.
TEST(post_chain, a_failing_stage_falls_back) {
    std::mt19937 rng(23);
    // With conversion on, method 1 runs after the failed 9 and delivers the decoded picture.
    // Without it the library sees no second call. At width 63 the library's own failure code 1
    // comes back.
    const struct {
        const char* what;
        int width;
        int convert;
        ns_avc::krv_result expect;
        std::vector<uint32_t> methods;
    } kCases[] = {
        {"converted", 64, 2, 0, {9, 1}},
        {"copied", 64, 0, 0, {9}},
        {"sizes differ", 63, 0, 1, {9}},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        owned_picture decoded(k.width, 48);
        decoded.fill(rng, false);
        chain c;
        c.enable({ns_avc::kContrastEnhance});
        c.settings.convertMode = k.convert;
        c.vpp.failing = 9;
        krvPicture out = {};
        out.format = ns_util::VIDEOFMT_I420;
        EXPECT_EQ(c.post->Process(&out, &decoded.p), k.expect);
        EXPECT_EQ(c.methods(), k.methods);
        if (k.expect == 0) {
            owned_picture view(64, 48);
            // Borrows the chain's buffer just to use plane(); view's own bytes go unused, and
            // destroying view does not free the buffer.
            view.p = out;
            EXPECT_EQ(view.plane(0, 64, 48), decoded.plane(0, 64, 48));
            EXPECT_EQ(view.plane(2, 32, 24), decoded.plane(2, 32, 24));
            c.allocator->ReleaseBuffer(out.plane[0], 0);
        }
        // On success the buffer was released just above; on failure nothing in this test releases
        // one, so the chain must have done so itself.
        EXPECT_EQ(c.callback.live(), 0);
    }
}

// A last stage that leaves chroma alone still fills the caller's own chroma: the output
// must not point into the decoded picture, which the next picture overwrites.
TEST(post_chain, the_last_stage_copies_chroma_it_leaves_alone) {
    std::mt19937 rng(29);
    owned_picture decoded(64, 48);
    decoded.fill(rng, false);
    chain c;
    c.enable({ns_avc::kSharpen});
    // The library now reports method 10, the sharpening stage, as luma-only and copies just plane
    // 0, which leaves the chroma to the chain.
    c.vpp.luma_only = 10;
    krvPicture out = {};
    out.format = ns_util::VIDEOFMT_I420;
    ASSERT_EQ(c.post->Process(&out, &decoded.p), 0u);
    // Copied before the refill below: if out pointed into decoded, its chroma would change with
    // the refill and no longer match these.
    const std::vector<uint8_t> cb = decoded.plane(1, 32, 24), cr = decoded.plane(2, 32, 24);
    decoded.fill(rng, false);  // the next picture
    owned_picture view(64, 48);
    view.p = out;
    EXPECT_EQ(view.plane(1, 32, 24), cb);
    EXPECT_EQ(view.plane(2, 32, 24), cr);
    c.allocator->ReleaseBuffer(out.plane[0], 0);
}

}  // namespace
