// The background extraction's colour measures and region records. The hue and chroma are
// also checked over a colour lattice against Python's colorsys and NumPy (bgx_measures.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_bg_region.h"

namespace ns_vpp {
namespace krv_bg_region_test {

// The 10-bit root table as the extraction builds it: rounded roots, capped at 1023.
const uint16_t* Sqrt10() {
    // Built on the first call and kept for the whole run, so the returned pointer stays valid and
    // later calls cost nothing.
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(1 << 20);
        // The cap matters at the top end: from index 1047553 the root rounds to 1024, which no
        // longer fits in 10 bits.
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = uint16_t(std::min<long>(std::lround(std::sqrt(double(i))), 1023));
        return t;
    }();
    return table.data();
}

struct colour {
    int32_t r, g, b;
};

// On this scale red lies at 60, green at 180 and blue at 300. The value 360 is not an angle but
// marks a colour without hue, as grey and black show.
TEST(bg_colour, hue_of_the_primaries_secondaries_and_grey) {
    struct hue_case {
        colour c;
        int32_t hue;
    };
    const hue_case cases[] = {
        {{255, 0, 0}, 60},
        {{255, 255, 0}, 120},
        {{0, 255, 0}, 180},
        {{0, 255, 255}, 240},
        {{0, 0, 255}, 300},
        {{255, 0, 255}, 1},
        {{128, 128, 128}, 360},
        {{0, 0, 0}, 360},
        {{255, 128, 0}, 90},
        {{1, 0, 0}, 60},
        // A middle channel that turns the hue back rounds half a degree up, as magenta does.
        {{0, 128, 255}, 271},
        {{255, 0, 128}, 31},
    };
    for (const hue_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c.r << ' ' << c.c.g << ' ' << c.c.b);
        EXPECT_EQ(krv_bg_hue(c.c.r, c.c.g, c.c.b), c.hue);
    }
}

// The rows agree with comparing R and G first, where a tie makes R the largest and G the smallest,
// and then letting B replace either only when it is strictly larger or smaller. So {9, 9, 20}
// gives B as largest and G as smallest.
TEST(bg_colour, channel_order_breaks_ties_the_shared_way) {
    struct order_case {
        colour c;
        int32_t largest, smallest;
    };
    const order_case cases[] = {
        {{9, 9, 9}, 0, 1},                                         // all equal: R largest, G smallest
        {{9, 9, 1}, 0, 2}, {{9, 9, 20}, 2, 1}, {{9, 1, 9}, 0, 1},  // B equal to the largest is not it
        {{1, 9, 1}, 1, 0},                                         // B equal to the smallest is not it
        {{5, 3, 3}, 0, 1}, {{3, 5, 3}, 1, 0},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c.r << ' ' << c.c.g << ' ' << c.c.b);
        const krv_bg_channels o = krv_bg_channel_order(c.c.r, c.c.g, c.c.b);
        EXPECT_EQ(o.largest, c.largest);
        EXPECT_EQ(o.smallest, c.smallest);
        // The three indices are 0, 1 and 2, so with the other two known a sum of 3 fixes the
        // middle one: for {9, 1, 9} it is 3 − 0 − 1 = 2.
        EXPECT_EQ(o.largest + o.smallest + o.middle, 3);
    }
}

TEST(bg_colour, chroma_is_zero_for_grey_and_at_most_208) {
    int32_t top = 0;
    // A step of 15 divides 255 exactly, so the lattice holds the black, white, primary and
    // secondary corners, where the maximum is expected.
    for (int32_t r = 0; r <= 255; r += 15)
        for (int32_t g = 0; g <= 255; g += 15)
            for (int32_t b = 0; b <= 255; b += 15) {
                const int32_t c = krv_bg_chroma(Sqrt10(), r, g, b);
                top = std::max(top, c);
                if (r == g && g == b) {
                    EXPECT_EQ(c, 0) << r;
                }
            }
    // Equality checks both directions: no lattice colour exceeds 208, and at least one reaches it.
    EXPECT_EQ(top, 208);
    EXPECT_EQ(krv_bg_chroma(Sqrt10(), 255, 0, 0), 208);
    EXPECT_EQ(krv_bg_chroma(Sqrt10(), 0, 255, 255), 208);
}

TEST(bg_colour, lumas_by_the_region_and_the_block_rule) {
    struct luma_case {
        colour c;
        int32_t region, block;
    };
    // Both rules take about a third of the channel sum but round differently, so they are not
    // interchangeable. A sum of 518 is 172.67 and gives 173 for the region and 172 for the block.
    // The block rule is not plain truncation either: a sum of 2 gives 1 in both.
    const luma_case cases[] = {
        {{0, 0, 0}, 0, 0},           {{1, 0, 0}, 0, 0},           {{1, 1, 0}, 1, 1},
        {{255, 255, 254}, 255, 254}, {{255, 255, 255}, 255, 255}, {{100, 50, 0}, 50, 50},
        {{200, 200, 118}, 173, 172},
    };
    for (const luma_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c.r << ' ' << c.c.g << ' ' << c.c.b);
        EXPECT_EQ(krv_bg_region_luma(c.c.r, c.c.g, c.c.b), c.region);
        EXPECT_EQ(krv_bg_block_luma(c.c.r, c.c.g, c.c.b), c.block);
    }
}

TEST(bg_colour, colour_differences_round_by_arithmetic_shifts_and_clamp) {
    struct diff_case {
        colour d;
        int32_t luma, chroma;
    };
    // The luma column is (r + g + b + 2) >> 2, so {30, 30, 30} gives 92 >> 2 = 23. The chroma
    // column squares and adds (2 · own − other two + 2) >> 2 per channel. For {255, −255, 0} the
    // terms are 191, −191 and 0, whose squares add up to 72962 and are cut to 65535.
    const diff_case cases[] = {
        {{0, 0, 0}, 0, 0},
        {{10, 0, 0}, 3, 4 + 25 + 4},    // (-10 + 2) >> 2 = -2 twice, (20 + 2) >> 2 = 5
        {{-10, 0, 0}, -2, 9 + 25 + 9},  // the shifts floor: -18 >> 2 = -5
        {{30, 30, 30}, 23, 0},          // brightness only
        {{255, -255, 0}, 0, 65535},     // clamped
        {{-255, -255, -255}, -191, 0},
    };
    for (const diff_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.d.r << ' ' << c.d.g << ' ' << c.d.b);
        EXPECT_EQ(krv_bg_luma_difference(c.d.r, c.d.g, c.d.b), c.luma);
        EXPECT_EQ(krv_bg_chroma_difference(c.d.r, c.d.g, c.d.b), c.chroma);
    }
}

TEST(bg_colour, gamut_rows_give_the_saturated_colours_luma) {
    // The table is indexed by the hue scale of krv_bg_hue, with red at row 60.
    const krv_bg_gamut_row* t = krv_bg_gamut_table();
    struct row_case {
        int32_t hue, luma;
    };
    const row_case rows[] = {{0, 170},   {1, 169},  {4, 165},   {30, 128}, {60, 85},  {90, 128},
                             {120, 170}, {180, 85}, {240, 170}, {300, 85}, {359, 169}};
    for (const row_case& r : rows)
        EXPECT_EQ(t[r.hue].luma, r.luma) << r.hue;
    EXPECT_EQ(t[0].chroma, 208);
    EXPECT_EQ(t[30].chroma, 180);
    // Every row is the luma of its hue's saturated colour (255, 0 and a middle channel that
    // falls from 255 at the sector borders to 0 at the primaries), rounded up.
    for (int32_t h = 0; h < 360; ++h) {
        // The distance from the nearest primary, 0 to 60. Hue 30 gives 30, a middle channel of
        // 127.5 and a luma of 127.5, which the table rounds up to 128.
        const int32_t off = std::abs(h % 120 - 60);
        const double middle = 255.0 * off / 60.0;
        const double luma = (255.0 + middle) / 3.0;
        // The small subtraction keeps a whole luma that floating point left slightly too high,
        // such as 170 at hue 0, from being rounded up to the next number.
        EXPECT_EQ(t[h].luma, int32_t(std::ceil(luma - 1e-9))) << h;
    }
}

TEST(bg_colour, purity_towards_white_and_towards_black) {
    struct purity_case {
        colour c;
        int32_t purity;
    };
    // A channel sum of 255 or more at hue 60 measures the distance from white, a smaller one the
    // distance from black. {128, 0, 0} has the sum 128, so (128 − 0) · 1000 / 128 = 1000. White
    // would leave 765 − 765 = 0 to divide by and is expected to give 0.
    const purity_case cases[] = {
        {{255, 0, 0}, 1000},    {{128, 0, 0}, 1000},  // saturated, bright or dark
        {{200, 100, 100}, 548},  // hue 60, sum 400 ≥ 3 · 85: (600 − 400) · 1000 / 365
        {{100, 50, 50}, 250},    // below: (200 − 150) · 1000 / 200
        {{128, 128, 128}, 0},   {{255, 255, 255}, 0},
    };
    for (const purity_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c.r << ' ' << c.c.g << ' ' << c.c.b);
        // The hue must be that of the same colour, because the limit between the two formulas
        // depends on it.
        EXPECT_EQ(krv_colour_purity(c.c.r, c.c.g, c.c.b, krv_bg_hue(c.c.r, c.c.g, c.c.b)), c.purity);
    }
}

TEST(bg_colour, hue_distance_wraps_and_tells_the_side) {
    struct distance_case {
        int32_t a, b, distance, side;
    };
    // Side 0 means a lies above b on the shorter way round, side 1 below. At exactly 180 both ways
    // are equally long and the order of the arguments decides: 0 from 180 is side 1, 180 from 0 is
    // side 0.
    const distance_case cases[] = {
        {10, 350, 20, 0},  // 10 lies above 350 across the wrap
        {350, 10, 20, 1}, {100, 60, 40, 0}, {60, 100, 40, 1}, {0, 180, 180, 1},
        {180, 0, 180, 0}, {200, 200, 0, 0}, {359, 0, 1, 1},   {0, 359, 1, 0},
    };
    for (const distance_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " from " << c.b);
        // A value that is neither side, so a call that leaves it unwritten fails the check.
        int32_t side = -1;
        EXPECT_EQ(krv_hue_distance(c.a, c.b, &side), c.distance);
        EXPECT_EQ(side, c.side);
        // The code packs both results into one number: 60 from 100 is 1 · 16384 + 40 = 16424. As
        // distances stop at 180, the two parts cannot overlap.
        EXPECT_EQ(krv_hue_side_code(c.a, c.b), c.side * 16384 + c.distance);
    }
    // The side pointer may be null when the caller needs the distance alone.
    EXPECT_EQ(krv_hue_distance(10, 350, nullptr), 20);
}

TEST(bg_region, starts_and_resets_with_its_unset_values_and_keeps_its_room) {
    std::unique_ptr<krvBgRegion> r(new (std::nothrow) krvBgRegion());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->index, 65535);
    // An empty box: a real column or row is below 16384 and above −1, so the first block sets both
    // ends through plain minimum and maximum updates.
    EXPECT_EQ(r->firstColumn, 16384);
    EXPECT_EQ(r->lastColumn, -1);
    EXPECT_EQ(r->firstRow, 16384);
    EXPECT_EQ(r->lastRow, -1);
    EXPECT_EQ(r->chromaClass, 255);
    EXPECT_EQ(r->purityClass, 255);
    EXPECT_EQ(r->blockCount + r->label + r->sumR + r->hue + r->thin, 0u);
    EXPECT_GE(r->blockRuns.capacity(), 32u);
    EXPECT_GE(r->neighbours.capacity(), 4u);

    // Fills the vector well past the 32 entries checked above, so that Reset has grown room to
    // keep.
    for (int i = 0; i < 100; ++i)
        r->blockRuns.push_back(krv_bg_run(i, i, 1));
    r->neighbours.push_back(r.get());
    r->label = 4;
    r->firstColumn = 3;
    r->chromaClass = 1;
    r->lumaNext = r.get();
    // Taken after the growth and before Reset; that the room survives is what spares a reused
    // record new allocations.
    const size_t room = r->blockRuns.capacity();
    r->Reset();
    EXPECT_TRUE(r->blockRuns.empty());
    EXPECT_TRUE(r->neighbours.empty());
    EXPECT_EQ(r->blockRuns.capacity(), room) << "the vectors keep their room";
    EXPECT_EQ(r->label, 0);
    EXPECT_EQ(r->firstColumn, 16384);
    EXPECT_EQ(r->chromaClass, 255);
    EXPECT_EQ(r->lumaNext, nullptr);

    // Makes the next aligned allocation fail. A null result shows that plain new on this type goes
    // through the codec's allocator and reports failure without throwing.
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(new (std::nothrow) krvBgRegion(), nullptr) << "records live in codec memory";
    // Disarms the injected failure so that it cannot reach later allocations.
    ns_util::krv_aligned_malloc_fail_nth(0);
}

TEST(bg_region, runs_pack_row_column_and_length_into_ten_bits_each) {
    const uint32_t run = krv_bg_run(44, 79, 80);
    EXPECT_EQ(run, (44u << 20) | (79u << 10) | 80u);
    EXPECT_EQ(krv_bg_run_row(run), 44);
    EXPECT_EQ(krv_bg_run_column(run), 79);
    EXPECT_EQ(krv_bg_run_length(run), 80);
    // Three full fields take 30 bits and leave the top two clear. A value above 1023 has no room
    // in its field.
    EXPECT_EQ(krv_bg_run(1023, 1023, 1023), 0x3fffffffu);
}

TEST(bg_region_group, pushes_add_block_counts_to_their_sums_and_all_blocks) {
    std::unique_ptr<krvBgRegionGroup> g(new (std::nothrow) krvBgRegionGroup());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->decision, -1);
    EXPECT_GE(g->members.capacity(), 8u);
    // The regions live on the stack and the group stores bare pointers to them, so it must not
    // free them, neither on Reset nor when it is destroyed.
    krvBgRegion a, b, c;
    a.blockCount = 3;
    b.blockCount = 5;
    c.blockCount = 11;
    g->PushMember(&a);
    g->PushMember(&b);
    g->PushBgNeighbour(&c);
    g->PushFgNeighbour(&a);
    EXPECT_EQ(g->members, (std::vector<krvBgRegion*>{&a, &b}));
    EXPECT_EQ(g->bgNeighbours, std::vector<krvBgRegion*>{&c});
    EXPECT_EQ(g->fgNeighbours, std::vector<krvBgRegion*>{&a});
    EXPECT_EQ(g->memberBlocks, 8u);
    EXPECT_EQ(g->bgNeighbourBlocks, 11u);
    EXPECT_EQ(g->fgNeighbourBlocks, 3u);
    // Region a was pushed twice, as member and as foreground neighbour, and counts both times: 3 +
    // 5 + 11 + 3 = 22.
    EXPECT_EQ(g->allBlocks, 22u);
    EXPECT_EQ(g->blockTotal, 22u);

    g->decision = 4;
    g->Reset();
    EXPECT_TRUE(g->members.empty());
    EXPECT_EQ(g->allBlocks + g->memberBlocks, 0u);
    EXPECT_EQ(g->decision, -1);
    // Reset clears the lists and sums but keeps the reserved room.
    EXPECT_GE(g->members.capacity(), 8u);
}

}  // namespace
}  // namespace ns_vpp
