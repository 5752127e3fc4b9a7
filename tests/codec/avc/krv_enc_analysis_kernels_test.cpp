// Scene-change counting, line searches and screen hashing: worked values, and their members
// against the portable forms in the conformance run (the tables at the end).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <utility>
#include <vector>

#include "codec/avc/krv_enc_analysis_kernels.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_distortion.h"

namespace krv_enc_analysis_kernels_test {

using namespace ns_avc;
using krv_parity::guarded;
using krv_parity::missing_level;
namespace cpu = ns_util::krv_cpu;

// ---- scene-change counting

struct scene_member {
    const char* name;
    uint32_t level;
    krv_scene_count_fn fn;
};
// The worked-value test and the case list at the end of the file both walk this table, so a member
// added here is checked in both places.
const scene_member kSceneMembers[] = {{"sse2", cpu::sse2, krv_scene_count_changed8x8_sse2},
                                      {"avx2", cpu::avx2, krv_scene_count_changed8x8_avx2}};

// The portable form comes first in the list and needs no processor level, so the test has
// something to check on any machine. A member joins only when missing_level returns an empty
// string for its level.
TEST(scene_count, identical_pictures_and_a_block_exactly_at_the_threshold_count_nothing) {
    const int stride = 64;
    std::vector<uint8_t> cur(stride * 16, 50), ref(stride * 16, 50);
    std::vector<krv_scene_count_fn> forms{krv_count_changed_blocks8x8};
    for (const auto& m : kSceneMembers)
        if (missing_level(m.level).empty()) forms.push_back(m.fn);
    // The forms share one pair of buffers, 8 blocks by 2 rows at a stride of 64, so what one
    // form's turn changes must be undone before the next.
    for (const auto fn : forms) {
        EXPECT_EQ(fn(8, 2, cur.data(), stride, ref.data(), stride, 320), 0);
        // Block (1, 3): 64 samples 5 apart, SAD 320, not above 320; one more makes 321.
        for (int y = 8; y < 16; ++y)
            for (int x = 24; x < 32; ++x) cur[y * stride + x] = 55;
        EXPECT_EQ(fn(8, 2, cur.data(), stride, ref.data(), stride, 320), 0);
        // The block's first sample now differs by 6 and the other 63 by 5: 63 * 5 + 6 = 321, the
        // smallest sum above the threshold.
        cur[8 * stride + 24] = 56;
        EXPECT_EQ(fn(8, 2, cur.data(), stride, ref.data(), stride, 320), 1);
        // A form that compares signed would take this threshold for -1 and count all 16 blocks,
        // even the identical ones.
        EXPECT_EQ(fn(8, 2, cur.data(), stride, ref.data(), stride, 0xffffffffu), 0) << "an unsigned threshold";
        // Back to 50, or the next form's first expectation would meet the block that still differs
        // by 321.
        std::fill(cur.begin(), cur.end(), 50);
    }
}

// ---- line searches

// A reference area `left` columns left of the searched block's column and `right` right of
// its last, `up` rows above and `down` below, allocated to the byte: under the address
// checker any read outside it fails.
struct search_area {
    // pixels is sized from the member stride, which is declared before it and therefore
    // initialised first; declared the other way round, the size would be computed from an unset
    // value. The names left and up in this list are the parameters. An area of (16, 32, 0, 0) has
    // a stride of 64 and 16 rows.
    search_area(int left, int right, int up, int down)
        : stride(left + 16 + right), left(left), up(up), pixels(static_cast<size_t>(stride) * (up + 16 + down)) {}
    // The sample where the candidate at offset 0 begins. A search adds its offset to this pointer,
    // so negative offsets use the left columns or the upper rows.
    uint8_t* origin() { return pixels.data() + static_cast<ptrdiff_t>(up) * stride + left; }
    void fill(uint8_t v) { std::fill(pixels.begin(), pixels.end(), v); }
    int stride, left, up;
    std::vector<uint8_t> pixels;
};

// The searches receive at_zero() and may index it with negative numbers. The tests put the cost of
// offset k at entry 4 * k, four entries for each whole sample, and leave the other entries at zero
// unless they set them by hand.
struct cost_table {
    // Entries -1024 .. 1023, indexed from the middle as the searches index them.
    cost_table() : entries(2048, 0) {}
    const uint16_t* at_zero() const { return entries.data() + 1024; }
    // Writes through the same index the searches read with: -600 lands on element 424. There is no
    // range check, so i must stay within -1024 .. 1023.
    uint16_t& operator[](int i) { return entries[static_cast<size_t>(1024 + i)]; }
    std::vector<uint16_t> entries;
};

// One source block for both line-search tests and both line-search checkers. Each of them rewrites
// all 256 samples before its first search, because values left by an earlier test would still be
// here. The alignment puts each row of 16 on a 16-byte boundary.
alignas(16) uint8_t g_src[256];

// Source and area are both flat 40, so each candidate's SAD is 0 and the cost table alone picks
// the winner.
TEST(line_search, horizontal_candidates_ties_and_the_empty_range) {
    std::vector<krv_line_search_h_fn> forms{krv_me_line_search_h16_c};
    if (missing_level(cpu::sse41).empty()) forms.push_back(krv_me_line_search_h16_sse41);
    std::memset(g_src, 40, sizeof g_src);
    search_area area(16, 32, 0, 0);
    area.fill(40);
    for (const auto fn : forms) {
        // A new table for each form, since the second part of the loop overwrites the costs that
        // the first part relies on.
        cost_table costs;
        for (int k = -16; k < 16; ++k) costs[4 * k] = static_cast<uint16_t>(k == 7 ? 1 : k == 8 ? 0 : 50);
        costs[600] = 9;  // the other component's cost
        // Lower than any total the first search can reach (the cheapest is 0 + 1 + 9 = 10), so a
        // form that honoured the incoming best would return 5 and be caught.
        uint32_t best = 5;
        int32_t offset = -99;
        fn(8, g_src, 16, area.origin(), area.stride, ns_util::krv_sad_16x16_plain, costs.at_zero(), 0, 600, &best,
           &offset);
        EXPECT_EQ(offset, 7) << "range 8 stops at offset 7, before the cheaper 8";
        EXPECT_EQ(best, 10u) << "the incoming best is not consulted";
        // With equal costs each candidate totals 3 + 9 = 12, and only the tie rule decides. A
        // range of -8 covers offsets -7 .. 0, so the answer expected is the lowest of them.
        for (int k = -16; k < 16; ++k) costs[4 * k] = 3;
        fn(-8, g_src, 16, area.origin(), area.stride, ns_util::krv_sad_16x16_plain, costs.at_zero(), 0, 600, &best,
           &offset);
        EXPECT_EQ(offset, -7) << "among equal costs the smallest offset of the group";
        EXPECT_EQ(best, 12u);
        // A range of 0 has no candidate at all. Both outputs are still written: the offset becomes
        // 0 and the best becomes the no-cost constant, which replaces the 12 left by the search
        // before.
        fn(0, g_src, 16, area.origin(), area.stride, ns_util::krv_sad_16x16_plain, costs.at_zero(), 0, 600, &best,
           &offset);
        EXPECT_EQ(best, kKrvLineSearchNoCost);
        EXPECT_EQ(offset, 0);
    }
}

// Unlike the horizontal search, this one starts from the caller's best and includes the end of its
// range: a range of 8 can answer 8, where the horizontal one stops at 7.
TEST(line_search, vertical_search_keeps_or_replaces_the_incoming_best) {
    std::vector<krv_line_search_v_fn> forms{krv_me_line_search_v16_c};
    if (missing_level(cpu::avx2).empty()) forms.push_back(krv_me_line_search_v16_avx2);
    for (uint8_t& s : g_src) s = 60;
    // No spare columns and exactly 8 rows on either side, just what ranges of 8 and -8 need.
    search_area area(0, 0, 8, 8);
    area.fill(60);
    cost_table costs;
    // The cost falls by one per row going down and jumps by 30 above the block: 20 at offset 0, 12
    // at offset 8, 51 at offset -1. The pictures are flat, so downwards the farthest row wins, and
    // upwards the starting row does.
    for (int k = -8; k <= 24; ++k) costs[4 * k] = static_cast<uint16_t>(20 - std::min(k, 20) + (k < 0 ? 30 : 0));
    guarded<uint8_t> scratch(kKrvLineSearchScratchBytes);
    for (const auto fn : forms) {
        uint32_t best = 1;
        int32_t offset = -5;
        // Index 40 is the fixed horizontal part: 40 = 4 * 10, so it costs 20 - 10 = 10 on top of
        // each candidate. The cheapest total is therefore 22, far above the incoming best of 1.
        // The offset starts at -5 to show that it is written even when nothing improves.
        fn(8, g_src, 16, area.origin(), area.stride, ns_util::krv_sad_16x16_plain, costs.at_zero(), 40, 0, &best,
           &offset, scratch.data());
        EXPECT_EQ(offset, 0) << "nothing beats an incoming best of 1";
        EXPECT_EQ(best, 1u);
        best = 1000;
        fn(8, g_src, 16, area.origin(), area.stride, ns_util::krv_sad_16x16_plain, costs.at_zero(), 40, 0, &best,
           &offset, scratch.data());
        EXPECT_EQ(offset, 8);
        EXPECT_EQ(best, 12u + costs[40]);
        best = 1000;
        fn(-8, g_src, 16, area.origin(), area.stride, ns_util::krv_sad_16x16_plain, costs.at_zero(), 40, 0, &best,
           &offset, scratch.data());
        EXPECT_EQ(offset, 0) << "offsets above cost more";
    }
}

// ---- screen hashing

struct hash_fixture {
    // The table is built by the function under test, and the kernels receive it as an argument, so
    // each test or checker makes its own.
    hash_fixture() { krvBuildCrc32cTable(table); }
    uint32_t table[256];
};

TEST(screen_hash, crc_table_form_and_records) {
    const hash_fixture f;
    // The well-known check value of CRC-32C for these nine digits. It ties the table form to the
    // standard; the rest of the test then uses krvCrc32c as its reference.
    EXPECT_EQ(krvCrc32c(f.table, reinterpret_cast<const uint8_t*>("123456789"), 9), 0xE3069283u);
    const uint8_t zeros[256] = {};
    const uint32_t zero_hash = krvCrc32c(f.table, zeros, 256);

    std::vector<krvScreenHashKernels> sets{krvChooseScreenHashKernels(0)};
    if (missing_level(cpu::sse42).empty()) sets.push_back(krvChooseScreenHashKernels(cpu::sse42));
    for (const auto& k : sets) {
        // Told apart by the chosen function itself, since the last expectation of the loop differs
        // between the two forms.
        const bool table_form = k.grid == krv_screen_hash_grid16_c;
        SCOPED_TRACE(table_form ? "portable" : "sse4.2");
        // A 47 x 47 picture: zeros, except a pattern repeated at (0, 0) and (16, 16).
        const int stride = 47;
        std::vector<uint8_t> pix(stride * 47, 0);
        // The pattern runs from 3 to 15 * 15 + 3 = 228, so it fits a byte and no sample of it
        // equals the zero background. The twin ends at column and row 31, well inside the 47.
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) pix[y * stride + x] = pix[(y + 16) * stride + x + 16] = static_cast<uint8_t>(x * y + 3);
        // Rows of 20 records for 16 positions: the four spare ones keep their -1 unless the grid
        // kernel writes past its row.
        std::vector<krvHashRecord> records(16 * 20, krvHashRecord{-1, -1});
        std::vector<int32_t> counts(kKrvHashBuckets, 0);
        k.grid(pix.data(), stride, 20, records.data(), counts.data(), f.table);
        krvHashRecord single{};
        // The twin starts at (16, 16), just outside the grid's positions 0 .. 15, so the grid has
        // not counted it. This call adds it to the same counts.
        k.block(pix.data() + 16 * stride + 16, stride, &single, counts.data(), f.table);
        EXPECT_EQ(single.bucket, records[0].bucket) << "identical blocks, identical records";
        EXPECT_EQ(single.check, records[0].check);
        for (int r = 0; r < 16; ++r) {
            for (int c = 0; c < 16; ++c) {
                uint8_t block[256];
                for (int y = 0; y < 16; ++y) std::memcpy(block + 16 * y, &pix[(r + y) * stride + c], 16);
                const uint32_t h = krvCrc32c(f.table, block, 256);
                // The hash is split without loss: the low 15 bits choose one of 32,768 buckets and
                // the upper 17 bits become the check. Two records that agree in both fields come
                // from equal hashes.
                ASSERT_EQ(records[r * 20 + c].bucket, static_cast<int32_t>(h & 0x7fff)) << r << "," << c;
                ASSERT_EQ(records[r * 20 + c].check, static_cast<int32_t>(h >> 15)) << r << "," << c;
            }
            for (int c = 16; c < 20; ++c) EXPECT_EQ(records[r * 20 + c].bucket, -1) << "past the row of 16 records";
        }
        // The block at (0, 0) and its twin hashed by the single-block kernel share a bucket.
        EXPECT_EQ(counts[records[0].bucket], 2);
        // 256 grid positions plus the single block make 257. The sum must be taken before the zero
        // block is hashed below, which counts one more.
        int32_t all = 0;
        for (const int32_t n : counts) all += n;
        EXPECT_EQ(all, 257);
        krvHashRecord zero_record{};
        k.block(zeros, 16, &zero_record, counts.data(), f.table);
        EXPECT_EQ(zero_record.bucket, static_cast<int32_t>(zero_hash & 0x7fff));
        EXPECT_EQ(zero_record.check, static_cast<int32_t>(zero_hash >> 15));
        // Only the table form reads the owner's table.
        uint32_t other[256];
        std::memcpy(other, f.table, sizeof other);
        // One flipped bit in the table must change the result of the portable form and leave the
        // sse4.2 form's result as it was, so the comparison is expected to equal table_form.
        other[0] ^= 1;
        krvHashRecord with_other{};
        k.block(zeros, 16, &with_other, counts.data(), other);
        EXPECT_EQ(with_other.check != zero_record.check || with_other.bucket != zero_record.bucket, table_form);
    }
}

// The grid's records are replaced by made-up ones in two buckets. The check field holds the
// position's number, which lets each stored entry be traced back to the record it came from.
TEST(screen_hash, scatter_writes_colliding_positions_consecutively_in_row_order) {
    std::vector<krvHashRecord> records(16 * 16);
    for (int i = 0; i < 256; ++i) records[i] = {i % 3 == 0 ? 5 : 9, i};
    std::vector<krvHashEntry> storage(256);
    // The other heads can stay null because the records name no bucket but 5 and 9.
    std::vector<krvHashEntry*> heads(kKrvHashBuckets, nullptr);
    heads[5] = storage.data();
    // The multiples of 3 in 0 .. 255 are 86, so bucket 5 takes entries 0 .. 85 and bucket 9 the
    // remaining 170. The scatter advances each head past what it wrote, so afterwards the heads
    // stand at 86 and 256.
    heads[9] = storage.data() + 86;  // 86 positions fall in bucket 5
    krv_screen_hash_scatter16(heads.data(), records.data(), 100, 200, 16);
    EXPECT_EQ(heads[5], storage.data() + 86);
    EXPECT_EQ(heads[9], storage.data() + 256);
    int in5 = 0, in9 = 86;
    for (int i = 0; i < 256; ++i) {
        // Each counter walks its own bucket, so an entry out of row order fails at once. Position
        // 17, for instance, is the second row's second: bucket 9, x 101, y 201.
        const krvHashEntry& e = storage[i % 3 == 0 ? in5++ : in9++];
        EXPECT_EQ(e.check, static_cast<uint32_t>(i));
        EXPECT_EQ(e.x, 100 + i % 16);
        EXPECT_EQ(e.y, 200 + i / 16);
    }
}

}  // namespace

// ---- the analysis tables in the conformance run

namespace krv_enc_analysis_kernels_test {

using krv_parity::parity_case;
using krv_parity::uniform;

// The checkers return void because a failing ASSERT leaves the function with a plain return.
void scene_count_checker(krv_scene_count_fn plain, krv_scene_count_fn member, std::mt19937& rng) {
    // Near pictures, unrelated ones or opposite ones, at every width of 1 to 40 blocks.
    const int kind = uniform(rng, 0, 2);
    for (int blocks = 1; blocks <= 40; ++blocks) {
        // Each row ends where the picture's buffer ends, so reading past a row shows.
        const int stride = blocks * 8, rows = 3;
        guarded<uint8_t> cur(static_cast<size_t>(stride) * rows * 8), ref(cur.size());
        // Near pictures differ by at most 10 a sample, and the clamp keeps the sum from wrapping
        // round. Opposite pictures give each block the largest SAD there is, 64 * 255 = 16,320.
        for (size_t i = 0; i < cur.size(); ++i) {
            ref[i] = kind == 2 ? 0 : static_cast<uint8_t>(rng());
            cur[i] =
                kind == 2 ? 255
                : kind == 1
                    ? static_cast<uint8_t>(rng())
                    : static_cast<uint8_t>(std::clamp(ref[i] + static_cast<int>(rng() % 21) - 10, 0, 255));
        }
        // Differences of -10 .. 10 average about 5.2 a sample, or 335 a block, so 250, 320 and 400
        // split the near pictures. The random one can exceed 65,535, where a threshold cut to 16
        // bits would start counting blocks again.
        for (const uint32_t threshold : {0u, 250u, 320u, 400u, uint32_t(uniform(rng, 0, 70000))}) {
            ASSERT_EQ(member(blocks, rows, cur.data(), stride, ref.data(), stride, threshold),
                      plain(blocks, rows, cur.data(), stride, ref.data(), stride, threshold))
                << blocks << " blocks, threshold " << threshold << ", kind " << kind;
        }
    }
}

// The members take no SAD kernel; the portable forms the plain one.
void line_h_checker(krv_line_search_h_fn plain, krv_line_search_h_fn member, std::mt19937& rng) {
    // One of 8, 16, 24 or 32 in either direction: the ranges are whole groups of eight offsets.
    const int range = (static_cast<int>(rng() % 4) + 1) * 8 * ((rng() & 1) ? 1 : -1);
    // The member reads up to 23 columns right of a group's first offset: the area ends
    // exactly there.
    search_area area(range < 0 ? -range - 1 : 0, range > 0 ? range : 1, 0, 0);
    // In flat pictures the costs decide alone. Otherwise samples lie in 100 .. 159 and costs stay
    // below 200, so the SAD matters most.
    const bool flat = rng() & 1;  // flat pictures with x-costs up to the member's limit
    for (uint8_t& p : area.pixels)
        p = flat ? 130 : static_cast<uint8_t>(100 + rng() % 60);
    for (uint8_t& s : g_src)
        s = flat ? 130 : static_cast<uint8_t>(100 + rng() % 60);
    cost_table costs;
    for (int k = -64; k <= 64; ++k)
        costs[4 * k] = static_cast<uint16_t>(rng() % (flat ? 32768 : 200));
    // Index 17 is no multiple of 4, so this other-component cost cannot collide with the cost of
    // an offset.
    costs[17] = static_cast<uint16_t>(rng() % 300);
    uint32_t want_best = 0, got_best = 0;
    int32_t want = 0, got = 0;
    plain(range, g_src, 16, area.origin(), area.stride, ns_util::krv_sad_16x16_plain, costs.at_zero(), 0, 17,
          &want_best, &want);
    member(range, g_src, 16, area.origin(), area.stride, nullptr, costs.at_zero(), 0, 17, &got_best, &got);
    ASSERT_EQ(got_best, want_best) << "range " << range << (flat ? " flat" : "");
    ASSERT_EQ(got, want) << "range " << range << (flat ? " flat" : "");
}

void line_v_checker(krv_line_search_v_fn plain, krv_line_search_v_fn member, std::mt19937& rng) {
    // Both signs, the empty step of 0, and lengths that are and are not multiples of four. Each
    // area has just the rows its range may touch, so a group read beyond the last candidate leaves
    // the buffer.
    for (const int range : {0, 1, 3, 4, 5, 17, 64, 127, 128, -1, -4, -5, -63, -128}) {
        search_area area(0, 0, range < 0 ? -range : 0, range > 0 ? range : 0);
        // Samples of only 0 and 255 can push a SAD as far as 256 * 255 = 65,280, and a cost on top
        // may pass 16 bits.
        const bool extreme = rng() % 4 == 0;
        for (uint8_t& p : area.pixels)
            p = extreme ? uint8_t(rng() & 1 ? 255 : 0) : static_cast<uint8_t>(rng());
        for (uint8_t& s : g_src)
            s = extreme ? uint8_t(rng() & 1 ? 255 : 0) : static_cast<uint8_t>(rng());
        cost_table costs;
        for (int k = -130; k <= 130; ++k)
            costs[4 * k] = static_cast<uint16_t>(rng() % 4000);
        // Ranges up to 128 use entries -512 .. 512, so -600 is free to hold the fixed horizontal
        // cost.
        costs[-600] = 77;
        guarded<uint8_t> scratch(kKrvLineSearchScratchBytes);
        std::memset(scratch.data(), 0x5c, 192);
        // The large start is above any total possible here, so some candidate must replace it.
        // With 30,000 it varies: random pictures average near 21,800 and usually beat it, while
        // those of 0 and 255 average near 32,600 and often do not.
        const uint32_t incoming = (rng() & 1) ? 0xffffffu : 30000u;
        uint32_t want_best = incoming, got_best = incoming;
        int32_t want = -1, got = -1;
        plain(range, g_src, 16, area.origin(), area.stride, ns_util::krv_sad_16x16_plain, costs.at_zero(),
              -600, 0, &want_best, &want, scratch.data());
        member(range, g_src, 16, area.origin(), area.stride, nullptr, costs.at_zero(), -600, 0, &got_best,
               &got, scratch.data());
        ASSERT_EQ(got_best, want_best) << "range " << range;
        ASSERT_EQ(got, want) << "range " << range;
        ASSERT_TRUE(std::all_of(scratch.data(), scratch.data() + 192, [](uint8_t b) { return b == 0x5c; }))
            << "bytes below 192 are not the search's";
        ASSERT_TRUE(scratch.guards_intact()) << "nor any past 4,671";
    }
}

// A picture of 31 x 31 samples (the 16 x 16 blocks at 16 x 16 positions) at an odd stride,
// random, of few values (so that buckets collide) or flat.
std::vector<uint8_t> hash_picture(std::mt19937& rng, int stride) {
    const int kind = uniform(rng, 0, 2);
    // The last row ends with its 31st sample and not at the full stride, so reading beyond the
    // final block leaves the buffer.
    std::vector<uint8_t> pix(size_t(stride) * 30 + 31);
    for (auto& p : pix)
        p = kind == 0 ? uint8_t(rng()) : kind == 1 ? uint8_t(rng() % 2 * 255) : uint8_t(77);
    return pix;
}

void hash_grid_checker(krv_screen_hash_grid_fn plain, krv_screen_hash_grid_fn member, std::mt19937& rng) {
    const hash_fixture f;
    const int stride = 31 + 2 * uniform(rng, 0, 8);
    const std::vector<uint8_t> pix = hash_picture(rng, stride);
    // The spare records of each row are compared too, so a member that writes more than 16 in a
    // row is found by the -1 it replaces.
    std::vector<krvHashRecord> want(16 * 20, krvHashRecord{-1, -1}), got(want);
    std::vector<int32_t> want_counts(kKrvHashBuckets, 0), got_counts(want_counts);
    plain(pix.data(), stride, 20, want.data(), want_counts.data(), f.table);
    member(pix.data(), stride, 20, got.data(), got_counts.data(), f.table);
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(got[i].bucket, want[i].bucket) << "record " << i;
        ASSERT_EQ(got[i].check, want[i].check) << "record " << i;
    }
    ASSERT_EQ(got_counts, want_counts);
}

void hash_block_checker(krv_screen_hash_block_fn plain, krv_screen_hash_block_fn member, std::mt19937& rng) {
    const hash_fixture f;
    const int stride = 16 + uniform(rng, 0, 15);
    const std::vector<uint8_t> pix = hash_picture(rng, stride);
    krvHashRecord want{}, got{};
    std::vector<int32_t> want_counts(kKrvHashBuckets, 0), got_counts(want_counts);
    // One row and one column in, so the block starts off any alignment the buffer has. At a stride
    // of 16 its last column is the first sample of the next row, still inside the picture.
    plain(pix.data() + stride + 1, stride, &want, want_counts.data(), f.table);
    member(pix.data() + stride + 1, stride, &got, got_counts.data(), f.table);
    ASSERT_EQ(got.bucket, want.bucket);
    ASSERT_EQ(got.check, want.check);
    ASSERT_EQ(got_counts, want_counts);
}

std::vector<parity_case> analysis_cases() {
    std::vector<parity_case> cases;
    for (const scene_member& m : kSceneMembers)
        krv_parity::add_members(cases, "analysis", "scene_count",
                                krv_scene_count_fn{krv_count_changed_blocks8x8}, {{m.level, m.fn}},
                                scene_count_checker);
    krv_parity::add_members(cases, "analysis", "line_search_h16",
                            krv_line_search_h_fn{krv_me_line_search_h16_c},
                            {{cpu::sse41, krv_me_line_search_h16_sse41}}, line_h_checker);
    krv_parity::add_members(cases, "analysis", "line_search_v16",
                            krv_line_search_v_fn{krv_me_line_search_v16_c},
                            {{cpu::avx2, krv_me_line_search_v16_avx2}}, line_v_checker);
    // The hash kernels come as a pair from a chooser that takes a word of processor levels. The
    // two entries below share it and differ in which function of the pair they pick.
    const auto hash = [](uint32_t word) { return krvChooseScreenHashKernels(word); };
    krv_parity::add_owner_entry(
        cases, "analysis", "hash_grid16", hash, [](const krvScreenHashKernels& k) { return k.grid; },
        hash_grid_checker);
    krv_parity::add_owner_entry(
        cases, "analysis", "hash_block16", hash, [](const krvScreenHashKernels& k) { return k.block; },
        hash_block_checker);
    return cases;
}

}  // namespace

// The definition behind the declaration outside this namespace; it passes the cases on to the
// conformance run.
std::vector<krv_parity::parity_case> krv_kernel_tables::analysis() {
    return krv_enc_analysis_kernels_test::analysis_cases();
}
