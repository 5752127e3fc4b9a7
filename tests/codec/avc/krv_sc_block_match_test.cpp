// Block matching inside screen pictures: repeats found above and to the left, the search
// window, thin bands, unchanged macroblocks, band edges in one and two passes, the hit
// counts under concurrent bands, and the codes of the thread and allocation set-up.
#include "codec/avc/krv_sc_block_match.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/avc/analysis_pictures.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace krv_sc_block_match_test {

using namespace ns_avc;
using analysis_test::picture;

using vector_map = std::map<int, std::pair<int, int>>;  // macroblock -> (dx, dy)

// A random picture, its changed map (all changed unless a test says otherwise), a pool and
// the analysis with the layer's switch on.
struct match_setup {
    match_setup(int width, int height, int pool_threads, uint32_t seed = 7)
        : pic(width, height), across(width / 16), down(height / 16), changed(size_t(across * down), 1),
          map(changed.data()), pool(analysis_test::make_pool(pool_threads)) {
        std::mt19937 rng(seed);
        pic.randomise(rng);
        layer.screen_md_extra = 1;
        krv_result rc = 1;
        analysis = krvCScreenMeAnalyze::Create(&rc, 0, ns_util::g_krvCpuFlags, &map, pool.get());
        EXPECT_EQ(rc, 0u);
    }
    // SetThreads(threads), Alloc, Analyse; the analysis's code.
    krv_result run(int threads) {
        EXPECT_EQ(analysis->SetThreads(threads), 0u);
        EXPECT_EQ(analysis->Alloc(&layer, across, down), 0u);
        return analysis->Analyse(pic.get(), &layer);
    }
    // The 16x16 luma block at (x, y) becomes a copy of the one at (from_x, from_y).
    void copy_block(int x, int y, int from_x, int from_y) {
        for (int r = 0; r < 16; ++r)
            std::memmove(&pic.at(0, x, y + r), &pic.at(0, from_x, from_y + r), 16);
    }
    vector_map vectors() const {
        vector_map found;
        for (int mb = 0; mb < across * down; ++mb) {
            const krvScRegionRecord& v = analysis->vectors()[mb];
            if (v.dx || v.dy) found[mb] = {v.dx, v.dy};
        }
        return found;
    }
    // Hit counts as they follow from the vectors: each source block adds 1 to every
    // macroblock it overlaps.
    std::vector<int> hits_of(const vector_map& vectors) const {
        std::vector<int> hits(size_t(across * down), 0);
        for (const auto& [mb, d] : vectors) {
            const int sx = (mb % across) * 16 + d.first, sy = (mb / across) * 16 + d.second;
            for (int y = sy / 16; y <= (sy + 15) / 16; ++y)
                for (int x = sx / 16; x <= (sx + 15) / 16; ++x) ++hits[size_t(y * across + x)];
        }
        return hits;
    }
    std::vector<int> hits() const {
        std::vector<int> h(size_t(across * down));
        for (int mb = 0; mb < across * down; ++mb) h[size_t(mb)] = analysis->vectors()[mb].qp_offset;
        return h;
    }
    int mb(int x, int y) const { return (y / 16) * across + x / 16; }

    picture pic;
    int across, down;
    std::vector<uint8_t> changed;
    uint8_t* map;
    std::unique_ptr<ns_util::krvCThreadMgrWrapper> pool;
    krvLayerEncodeConfig layer{};
    std::unique_ptr<krvCScreenMeAnalyze> analysis;
};

// Rows from `offset` on repeat the rows `offset` above: every macroblock there finds the
// copy straight above (the nearest of the equal ones), within 1024 rows only.
TEST(sc_block_match, finds_rows_repeated_further_down) {
    struct repeat_case {
        int offset, height;
        bool found;
    };
    const repeat_case cases[] = {{16, 160, true}, {160, 320, true}, {1024, 1184, true}, {1040, 1200, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        match_setup s(64, c.height, 1);
        for (int y = c.offset; y < c.height; ++y)
            std::memcpy(&s.pic.at(0, 0, y), &s.pic.at(0, 0, y - c.offset), 64);
        ASSERT_EQ(s.run(1), 0u);
        ASSERT_EQ(s.analysis->two_pass(), 1);
        ASSERT_EQ(s.analysis->bands_in_use(), 1);

        vector_map expected;
        if (c.found)
            for (int mb = s.mb(0, c.offset); mb < s.across * s.down; ++mb) expected[mb] = {0, -c.offset};
        EXPECT_EQ(s.vectors(), expected);
        EXPECT_EQ(s.hits(), s.hits_of(expected));
        EXPECT_EQ(s.hits()[0], c.found ? 1 : 0);  // the top rows are copied from
    }
}

// One copy of macroblock (8, 12) elsewhere: only a block wholly left in rows already
// coded, or wholly above, is a source; a copy further on finds the macroblock instead.
TEST(sc_block_match, takes_only_blocks_left_or_above) {
    struct place_case {
        const char* name;
        int dx, dy;           // where the copy lies from the macroblock at (128, 192)
        vector_map expected;  // macroblock index (16 across) -> vector
    };
    const int target = 12 * 16 + 8;
    const place_case cases[] = {
        {"64 right, same row", 64, 0, {{12 * 16 + 12, {-64, 0}}}},
        {"48 rows below", 0, 48, {{15 * 16 + 8, {0, -48}}}},
        {"15 rows straight above: overlapping, nothing", 0, -15, {}},
        {"16 left, 15 above", -16, -15, {{target, {-16, -15}}}},
        {"40 right, 16 above", 40, -16, {{target, {40, -16}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        match_setup s(256, 256, 1);
        // Every block involved lies in rows 10 on: the rows above need no hashing.
        std::fill(s.changed.begin(), s.changed.begin() + 10 * s.across, 0);
        // The later of the two becomes a copy of the earlier; row by row from the top, so
        // that a copy overlapping its source repeats with a period of 15 rows.
        if (c.dy < 0)
            s.copy_block(128, 192, 128 + c.dx, 192 + c.dy);
        else
            s.copy_block(128 + c.dx, 192 + c.dy, 128, 192);
        ASSERT_EQ(s.run(1), 0u);
        EXPECT_EQ(s.vectors(), c.expected);
        EXPECT_EQ(s.hits(), s.hits_of(c.expected));
    }
}

// A band of fewer than 10 macroblock rows is left alone; 10 rows are analysed.
TEST(sc_block_match, skips_bands_thinner_than_ten_rows) {
    for (const int height : {144, 160}) {
        SCOPED_TRACE(height);
        match_setup s(1280, height, 1);
        // Only the pair that repeats is changed: the rest would be hashed for nothing.
        std::fill(s.changed.begin(), s.changed.end(), 0);
        s.copy_block(640, height - 16, 0, 0);
        s.changed[0] = s.changed[size_t(s.mb(640, height - 16))] = 1;
        ASSERT_EQ(s.run(1), 0u);
        const bool analysed = height >= 160;
        EXPECT_EQ(s.analysis->core(0)->enabled(), analysed);
        const vector_map expected =
            analysed ? vector_map{{s.mb(640, height - 16), {-640, -(height - 16)}}} : vector_map{};
        EXPECT_EQ(s.vectors(), expected);
    }
}

// Unchanged macroblocks are neither hashed nor searched: an unchanged copy finds nothing,
// and a changed one whose only source is unchanged finds nothing either.
TEST(sc_block_match, leaves_unchanged_macroblocks_out) {
    match_setup s(256, 256, 1);
    s.copy_block(64, 160, 64, 16);    // macroblock (4, 10) repeats (4, 1)
    s.copy_block(192, 176, 192, 32);  // macroblock (12, 11) repeats (12, 2)
    s.changed[size_t(s.mb(64, 160))] = 0;  // the copy is unchanged
    s.changed[size_t(s.mb(192, 32))] = 0;  // the source is unchanged
    ASSERT_EQ(s.run(1), 0u);
    EXPECT_EQ(s.vectors(), vector_map{});

    // The table holds 256 positions of every changed macroblock inside the band and the
    // top-left one of those in the last row or column.
    int64_t entries = 0;
    for (int b = 0; b < kKrvHashBuckets; ++b) entries += s.analysis->core(0)->bucket_counts()[b];
    const int changed_inside = 15 * 15 - 2, changed_edge = 16 + 15;
    EXPECT_EQ(entries, 256 * changed_inside + changed_edge);
}

// With one band the two passes give what one pass gives; with several bands a repeat across
// a band edge is found only by the second pass, which searches the bands above, also where
// the upper band's bucket holds that one entry and nothing else.
TEST(sc_block_match, finds_repeats_across_band_edges_only_in_two_passes) {
    const auto make = [](int pool_threads) {
        auto s = std::make_unique<match_setup>(64, 320, pool_threads);
        s->copy_block(16, 16 * 12, 16, 16 * 3);  // band 1 repeats band 0
        s->copy_block(32, 16 * 7, 0, 16 * 2);    // within band 0
        return s;
    };
    const vector_map within{{7 * 4 + 2, {-32, -80}}};
    vector_map across = within;
    across[12 * 4 + 1] = {0, -144};

    auto two = make(2);
    ASSERT_EQ(two->run(1), 0u);  // two passes, as many bands as the pool has threads
    EXPECT_EQ(two->analysis->two_pass(), 1);
    EXPECT_EQ(two->analysis->bands_in_use(), 2);
    EXPECT_EQ(two->vectors(), across);
    EXPECT_EQ(two->hits(), two->hits_of(across));

    auto one = make(2);
    ASSERT_EQ(one->run(2), 0u);  // one pass in two bands
    EXPECT_EQ(one->analysis->two_pass(), 0);
    EXPECT_EQ(one->analysis->bands_in_use(), 2);
    EXPECT_EQ(one->vectors(), within);

    // One band: a single pass of its core gives the records of the two passes.
    auto single = make(1);
    ASSERT_EQ(single->run(1), 0u);
    const std::vector<krvScRegionRecord> two_pass(single->analysis->vectors(),
                                                  single->analysis->vectors() + 4 * 20);
    krv_result rc = 1;
    std::vector<krvHashRecord> hashes(size_t(64 * 320));
    std::vector<krvScRegionRecord> one_pass(size_t(4 * 20));
    std::vector<krvHashEntry> storage(size_t(64 * 320));
    auto core = krvCScreenAnalyzeCore::Create(&rc, 0, ns_util::g_krvCpuFlags, &single->map, hashes.data(),
                                              one_pass.data());
    ASSERT_EQ(rc, 0u);
    core->SetRange(0, 64, 320, 0, 4 * 20 - 1, storage.data());
    core->BuildHashTable(single->pic.get()->y(), single->pic.get()->luma_stride());
    core->Search(0, 4 * 20 - 1);
    EXPECT_EQ(std::memcmp(one_pass.data(), two_pass.data(), two_pass.size() * sizeof(krvScRegionRecord)), 0);
}

// Four bands search at once and the lower three copy blocks that overlap the same
// macroblocks of the top band: no increment of a hit count may be lost, whatever the timing.
// The copies sit in their bands' last rows, whose macroblocks are hashed at one position
// only, and only the sources' row is hashed whole: the runs stay cheap.
TEST(sc_block_match, counts_every_hit_of_concurrent_bands) {
    match_setup s(1280, 720, 4);
    std::fill(s.changed.begin(), s.changed.end(), 0);
    for (int c = 0; c < 10; ++c) s.changed[size_t(s.across + c)] = 1;
    vector_map expected;
    const int last_rows[3] = {21, 32, 44};  // bands of 11, 11, 11 and 12 rows
    for (int band = 1; band < 4; ++band)
        for (int c = 0; c < 10; ++c) {
            const int x = 16 * c, y = 16 * last_rows[band - 1];
            // Sources shifted differently in neighbouring columns: the copies of a band must
            // not add up to a shifted copy of a whole area, which would hold the next band's
            // blocks too.
            const int sx = x + 5 * band, sy = 16 + 3 * band + 2 * (c % 2);
            s.copy_block(x, y, sx, sy);
            s.changed[size_t(s.mb(x, y))] = 1;
            expected[s.mb(x, y)] = {sx - x, sy - y};
        }
    const std::vector<int> expected_hits = s.hits_of(expected);
    ASSERT_EQ(expected_hits[size_t(s.across + 1)], 6);  // two copies from each lower band
    ASSERT_EQ(s.analysis->SetThreads(1), 0u);
    ASSERT_EQ(s.analysis->Alloc(&s.layer, s.across, s.down), 0u);
    ASSERT_EQ(s.analysis->bands_in_use(), 4);
    for (int run = 0; run < 200; ++run) {
        ASSERT_EQ(s.analysis->Analyse(s.pic.get(), &s.layer), 0u);
        ASSERT_EQ(s.vectors(), expected) << "run " << run;
        ASSERT_EQ(s.hits(), expected_hits) << "run " << run;
    }
}

TEST(sc_block_match, reports_thread_and_allocation_failures) {
    struct setup_case {
        const char* name;
        bool pool;
        int threads;
        int fail_nth;  // the n-th aligned allocation of Alloc fails (0: none)
        krv_result set_threads, alloc;
        int bands, two_pass;
    };
    const setup_case cases[] = {
        {"three threads: one pass, three bands", true, 3, 0, 0, 0, 3, 0},
        {"one thread: two passes, the pool's two bands", true, 1, 0, 0, 0, 2, 1},
        {"one thread without a pool", false, 1, 0, kScreenMeNoPool, 0, 1, 1},
        {"vector records", true, 1, 1, 0, kScreenMeNoMemory, 0, 1},
        {"hash records", true, 1, 2, 0, kScreenMeNoMemory, 0, 1},
        {"bucket storage", true, 1, 3, 0, kScreenMeNoMemory, 0, 1},
        {"a band's core", true, 1, 4, 0, kScreenCoreNoObject, 0, 1},
        {"a band's bucket table", true, 1, 5, 0, kScreenCoreNoTables, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t* no_map = nullptr;
        auto pool = analysis_test::make_pool(2);
        auto analysis = krvCScreenMeAnalyze::Create(nullptr, 0, 0, &no_map, c.pool ? pool.get() : nullptr);
        EXPECT_EQ(analysis->SetThreads(c.threads), c.set_threads);
        krvLayerEncodeConfig layer{};
        layer.screen_md_extra = 1;
        ns_util::krv_aligned_malloc_fail_nth(c.fail_nth);
        EXPECT_EQ(analysis->Alloc(&layer, 4, 30), c.alloc);
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(analysis->bands_in_use(), c.bands);
        EXPECT_EQ(analysis->two_pass(), c.two_pass);
        EXPECT_EQ(analysis->vectors() != nullptr, c.alloc == 0);
    }
}

// The layer's switch decides: off, nothing is allocated or analysed; switching it on
// between pictures allocates at the next picture.
TEST(sc_block_match, follows_the_layer_switch) {
    match_setup s(64, 160, 1);
    s.copy_block(0, 144, 0, 0);
    krvLayerEncodeConfig off{};
    ASSERT_EQ(s.analysis->SetThreads(1), 0u);
    ASSERT_EQ(s.analysis->Alloc(&off, s.across, s.down), 0u);
    EXPECT_EQ(s.analysis->vectors(), nullptr);
    EXPECT_EQ(s.analysis->Analyse(s.pic.get(), &off), 0u);
    EXPECT_EQ(s.analysis->vectors(), nullptr);
    EXPECT_EQ(s.analysis->Analyse(s.pic.get(), &s.layer), 0u);
    EXPECT_EQ(s.vectors(), (vector_map{{s.mb(0, 144), {0, -144}}}));
    EXPECT_EQ(s.analysis->Analyse(s.pic.get(), &off), 0u);
    EXPECT_EQ(s.analysis->mode(), 0);
    EXPECT_EQ(s.analysis->vectors(), nullptr);
}

}  // namespace
