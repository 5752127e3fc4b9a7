// Picture statistics: every SIMD member against the portable form on seeded bands (odd and
// single-macroblock widths, single rows, bands inside larger pictures), and worked values at
// every level this processor has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/avc/krv_pic_stats_kernels.h"
#include "codec/kernel_parity.h"
#include "codec/kernel_tables.h"
#include "codec/util/krv_cpu.h"

namespace krv_pic_stats_kernels_test {

using namespace ns_avc;
using krv_parity::guarded;
using ns_util::g_krvCpuFlags;

// Two luma pictures of whole macroblocks, 16-byte aligned rows.
struct picture_pair {
    // The stride leaves 32 samples after each row, so rows do not follow each other directly and a
    // kernel has to step by stride. Being a multiple of 16, it keeps each row aligned like the
    // first.
    picture_pair(int mb_width, int mb_height)
        : width(mb_width * 16), height(mb_height * 16), stride(width + 32),
          cur(static_cast<size_t>(stride) * height, 64), ref(static_cast<size_t>(stride) * height, 64) {}
    uint8_t* c(int mb_row = 0) { return cur.data() + static_cast<ptrdiff_t>(mb_row) * 16 * stride; }
    uint8_t* r(int mb_row = 0) { return ref.data() + static_cast<ptrdiff_t>(mb_row) * 16 * stride; }
    void fill(uint8_t cv, uint8_t rv) {
        for (size_t i = 0; i < cur.size(); ++i) {
            cur[i] = cv;
            ref[i] = rv;
        }
    }
    // These come before the buffers because members are initialised in declaration order and the
    // buffer sizes are computed from stride and height.
    int width, height, stride;
    guarded<uint8_t> cur, ref;
};

// The seven arrays of `mbs` macroblocks, each inside guards, pre-filled alike so that an
// element a kernel fails to write shows as a difference.
struct stats_arrays {
    // Four elements per macroblock where a statistic is kept for each 8x8 block, one where it
    // covers the whole macroblock.
    explicit stats_arrays(size_t mbs)
        : sad(4 * mbs), sum(mbs), sum_sq(mbs), ssd(mbs), diff(4 * mbs), max_diff(4 * mbs), over(mbs) {}
    guarded<uint16_t> sad, sum;
    guarded<uint32_t> sum_sq, ssd;
    guarded<int16_t> diff;
    guarded<uint8_t> max_diff;
    guarded<uint16_t> over;
    // Not zero, so that a kernel which stores its total instead of adding to it gives a different
    // result.
    int32_t total = 1000;

    bool guards_intact() const {
        return sad.guards_intact() && sum.guards_intact() && sum_sq.guards_intact() && ssd.guards_intact() &&
               diff.guards_intact() && max_diff.guards_intact() && over.guards_intact();
    }
};

template <class T>
std::vector<T> values(const guarded<T>& g) {
    return std::vector<T>(g.data(), g.data() + g.size());
}

// Arrays that a kernel does not take are compared as well. They keep their equal pre-fill, so one
// routine serves the six kernel types.
void expect_equal(const stats_arrays& a, const stats_arrays& b) {
    EXPECT_EQ(values(a.sad), values(b.sad));
    EXPECT_EQ(values(a.sum), values(b.sum));
    EXPECT_EQ(values(a.sum_sq), values(b.sum_sq));
    EXPECT_EQ(values(a.ssd), values(b.ssd));
    EXPECT_EQ(values(a.diff), values(b.diff));
    EXPECT_EQ(values(a.max_diff), values(b.max_diff));
    EXPECT_EQ(values(a.over), values(b.over));
    EXPECT_EQ(a.total, b.total);
    EXPECT_TRUE(a.guards_intact());
    EXPECT_TRUE(b.guards_intact());
}

struct band {
    const uint8_t* cur;
    const uint8_t* ref;
    int32_t stride, mb_width, mb_rows;
    uint32_t threshold;
};

// One call of a slot's kernel with the arrays of its set.
void call(krv_pic_stats_sad_fn f, const band& b, stats_arrays& s) {
    f(b.cur, b.stride, b.ref, b.stride, b.mb_width, b.mb_rows, &s.total, s.sad.data());
}
// The type of the function pointer picks the overload, so check_parity can use a slot without
// knowing its arguments. This kernel takes neither reference nor total, which is why a band with a
// null ref will do for it.
void call(krv_pic_stats_sums_fn f, const band& b, stats_arrays& s) {
    f(b.cur, b.stride, b.mb_width, b.mb_rows, s.sum.data(), s.sum_sq.data());
}
void call(krv_pic_stats_sad_ssd_sums_fn f, const band& b, stats_arrays& s) {
    f(b.cur, b.stride, b.ref, b.stride, b.mb_width, b.mb_rows, &s.total, s.sad.data(), s.sum.data(), s.sum_sq.data(),
      s.ssd.data());
}
void call(krv_pic_stats_sad_diff_fn f, const band& b, stats_arrays& s) {
    f(b.cur, b.stride, b.ref, b.stride, b.mb_width, b.mb_rows, &s.total, s.sad.data(), s.diff.data(),
      s.max_diff.data(), s.over.data(), b.threshold);
}
void call(krv_pic_stats_sad_sums_diff_fn f, const band& b, stats_arrays& s) {
    f(b.cur, b.stride, b.ref, b.stride, b.mb_width, b.mb_rows, &s.total, s.sad.data(), s.sum.data(), s.sum_sq.data(),
      s.diff.data(), s.max_diff.data(), s.over.data(), b.threshold);
}
void call(krv_pic_stats_all_fn f, const band& b, stats_arrays& s) {
    f(b.cur, b.stride, b.ref, b.stride, b.mb_width, b.mb_rows, &s.total, s.sad.data(), s.sum.data(), s.sum_sq.data(),
      s.ssd.data(), s.diff.data(), s.max_diff.data(), s.over.data(), b.threshold);
}

// Member against plain on bands of several shapes, each the middle rows of a larger
// picture; samples either anywhere or close to each other, so that counts near the
// threshold and small and large differences all occur.
template <class Fn>
void check_parity(Fn plain, Fn member, std::mt19937& rng) {
    struct shape {
        int mb_width, mb_rows;
    };
    for (const shape sh : {shape{1, 1}, shape{2, 1}, shape{3, 2}, shape{5, 3}, shape{8, 1}, shape{1, 4}}) {
        // Two more macroblock rows than the band, which starts at row 1. The rows above and below
        // hold random samples too, so a kernel that strays into them gives different results.
        picture_pair p(sh.mb_width, sh.mb_rows + 2);
        const bool near = rng() & 1;
        for (size_t i = 0; i < p.cur.size(); ++i) {
            p.ref[i] = static_cast<uint8_t>(rng());
            // Differences run from -20 to 20 when near and from -255 to 255 otherwise, before
            // clamping: 250 + 20 is stored as 255, which leaves a difference of 5.
            const int delta = near ? static_cast<int>(rng() % 41) - 20 : static_cast<int>(rng() % 511) - 255;
            p.cur[i] = static_cast<uint8_t>(std::clamp(p.ref[i] + delta, 0, 255));
        }
        // The threshold keeps its 32 random bits. The kernels compare with its low byte, so the
        // upper bits must make no difference.
        const band b{p.c(1), p.r(1), p.stride, sh.mb_width, sh.mb_rows, static_cast<uint32_t>(rng())};
        const size_t mbs = static_cast<size_t>(sh.mb_width) * sh.mb_rows;
        stats_arrays want(mbs), got(mbs);
        call(plain, b, want);
        call(member, b, got);
        SCOPED_TRACE(testing::Message() << sh.mb_width << "x" << sh.mb_rows << " macroblocks, threshold "
                                        << (b.threshold & 0xff));
        expect_equal(want, got);
    }
}

std::vector<krv_parity::parity_case> pic_stats_cases() {
    std::vector<krv_parity::parity_case> cases;
    // A level's table as the owner fills it (AVX2 only ever together with SSE2); other
    // levels have no members of their own.
    const auto fill_word = [](uint32_t level) {
        using namespace ns_util::krv_cpu;
        // The level arrives as a single bit but the table is filled from a whole flag word, so
        // avx2 brings sse2 along. A level without members gives the word 0 and with it the
        // portable kernels.
        return krvFillPicStatsKernels(level == avx2 ? sse2 | avx2 : level == sse2 ? sse2 : 0);
    };
    const auto checker = [](auto plain, auto member, std::mt19937& rng) { check_parity(plain, member, rng); };
    krv_parity::add_entry(cases, "pic_stats", "sad", &krvPicStatsKernels::sad, fill_word, checker);
    krv_parity::add_entry(cases, "pic_stats", "sums", &krvPicStatsKernels::sums, fill_word, checker);
    krv_parity::add_entry(cases, "pic_stats", "sad_ssd_sums", &krvPicStatsKernels::sad_ssd_sums, fill_word, checker);
    krv_parity::add_entry(cases, "pic_stats", "sad_diff", &krvPicStatsKernels::sad_diff, fill_word, checker);
    krv_parity::add_entry(cases, "pic_stats", "sad_sums_diff", &krvPicStatsKernels::sad_sums_diff, fill_word, checker);
    krv_parity::add_entry(cases, "pic_stats", "all", &krvPicStatsKernels::all, fill_word, checker);
    return cases;
}


// ---- worked values, through the all-statistics slot and the sums slot of every level

std::vector<uint32_t> levels_here() {
    // Level 0 needs no processor feature, so the worked values are checked even where no SIMD
    // level is present.
    std::vector<uint32_t> out{0};
    for (const uint32_t level : {ns_util::krv_cpu::sse2, ns_util::krv_cpu::avx2})
        if (krv_parity::missing_level(level).empty()) out.push_back(level);
    return out;
}

krvPicStatsKernels kernels_at(uint32_t level) {
    // This adds the sse2 bit to avx2 and changes nothing for sse2. 0 has to stay 0, or the
    // portable kernels would not be tested.
    return krvFillPicStatsKernels(level ? level | ns_util::krv_cpu::sse2 : 0);
}

TEST(pic_stats, worked_values_of_uniform_pictures) {
    struct row {
        const char* name;
        uint8_t cur, ref;
        uint16_t sad;
        uint32_t ssd;
        uint16_t sum;
        uint32_t sum_sq;
        int16_t diff;
        uint8_t max_diff;
        uint16_t over;
        int32_t added;
    };
    // An 8x8 block gives 64 * 255 = 16320. A macroblock gives 256 * 255 = 65280, which still fits
    // 16 bits, and 256 * 255 * 255 = 16646400. diff is cur minus ref with its sign, so the last
    // row has -16320 beside the same SAD. added is four block SADs, 4 * 16320 = 65280.
    const row rows[] = {
        {"identical", 77, 77, 0, 0, 77 * 256, 77 * 77 * 256, 0, 0, 0, 0},
        {"255 over 0", 255, 0, 16320, 16646400, 65280, 16646400, 16320, 255, 256, 65280},
        {"0 over 255", 0, 255, 16320, 16646400, 0, 0, -16320, 255, 256, 65280},
    };
    for (const uint32_t level : levels_here()) {
        const krvPicStatsKernels k = kernels_at(level);
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << r.name << " at " << krv_parity::level_name(level));
            picture_pair p(3, 2);
            p.fill(r.cur, r.ref);
            stats_arrays s(6);
            call(k.all, band{p.c(), p.r(), p.stride, 3, 2, 6}, s);
            for (int mb = 0; mb < 6; ++mb) {
                // Block b of macroblock mb is element 4 * mb + b. In a uniform picture the four
                // are alike, so their order is left to the last test.
                for (int b = 0; b < 4; ++b) {
                    EXPECT_EQ(s.sad[4 * mb + b], r.sad);
                    EXPECT_EQ(s.diff[4 * mb + b], r.diff);
                    EXPECT_EQ(s.max_diff[4 * mb + b], r.max_diff);
                }
                EXPECT_EQ(s.ssd[mb], r.ssd);
                EXPECT_EQ(s.sum[mb], r.sum);
                EXPECT_EQ(s.sum_sq[mb], r.sum_sq);
                EXPECT_EQ(s.over[mb], r.over);
            }
            EXPECT_EQ(s.total, 1000 + 6 * r.added);
            stats_arrays sums(6);
            // The null reference shows that this kernel works from the current picture alone.
            call(k.sums, band{p.c(), nullptr, p.stride, 3, 2, 0}, sums);
            EXPECT_EQ(values(sums.sum), std::vector<uint16_t>(6, r.sum));
            EXPECT_EQ(values(sums.sum_sq), std::vector<uint32_t>(6, r.sum_sq));
            EXPECT_EQ(sums.total, 1000) << "the sums kernel has no band total";
        }
    }
}

TEST(pic_stats, threshold_counts_differences_at_or_above_its_low_byte) {
    struct row {
        uint8_t difference;
        uint32_t threshold;
        uint16_t count;
    };
    // The reference is 0, so the 256 samples share one difference and the count is all or nothing.
    // 0x109 and 0xff09 both act as 9: a difference of 9 counts and 8 does not. The rows at 255
    // need an unsigned comparison, as a signed byte would read 255 as -1.
    const row rows[] = {
        {9, 9, 256},    {8, 9, 0},     {255, 255, 256}, {254, 255, 0},
        {9, 0x109, 256}, {8, 0xff09, 0}, {6, 0x306, 256},
    };
    for (const uint32_t level : levels_here()) {
        const krvPicStatsKernels k = kernels_at(level);
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << "difference " << int(r.difference) << ", threshold " << r.threshold
                                            << " at " << krv_parity::level_name(level));
            picture_pair p(1, 1);
            p.fill(r.difference, 0);
            stats_arrays s(1);
            call(k.sad_diff, band{p.c(), p.r(), p.stride, 1, 1, r.threshold}, s);
            EXPECT_EQ(s.over[0], r.count);
        }
    }
}

TEST(pic_stats, the_band_total_is_added_to_and_a_block_changes_only_its_own_elements) {
    for (const uint32_t level : levels_here()) {
        SCOPED_TRACE(krv_parity::level_name(level));
        const krvPicStatsKernels k = kernels_at(level);
        // Blocks are numbered left to right, then down: block 3 has its changed sample at row 8 +
        // 3 = 11 and column 16 + 8 + 5 = 29, and its results land in element 4 + 3 = 7.
        for (int block = 0; block < 4; ++block) {
            picture_pair p(2, 1);
            p.fill(100, 100);
            // One sample of `block` in the second macroblock differs by +10.
            p.cur[static_cast<size_t>((block >> 1) * 8 + 3) * p.stride + 16 + (block & 1) * 8 + 5] = 110;
            stats_arrays s(2);
            s.total = 0;
            const band b{p.c(), p.r(), p.stride, 2, 1, 6};
            call(k.all, b, s);
            // The second call adds to the total again but writes the arrays afresh, so the block's
            // SAD below is still 10 and not 20.
            call(k.all, b, s);
            EXPECT_EQ(s.total, 20) << "two calls add twice";
            for (int i = 0; i < 8; ++i) {
                const bool hit = i == 4 + block;
                EXPECT_EQ(s.sad[i], hit ? 10 : 0) << i;
                EXPECT_EQ(s.diff[i], hit ? 10 : 0) << i;
                EXPECT_EQ(s.max_diff[i], hit ? 10 : 0) << i;
            }
            EXPECT_EQ(s.over[0], 0);
            // The one difference of 10 is above the threshold of 6 and counts once; its square is
            // the SSD of 100.
            EXPECT_EQ(s.over[1], 1);
            EXPECT_EQ(s.ssd[1], 100u);
        }
    }
}

}  // namespace

// The qualified name makes this the definition of a function declared in krv_kernel_tables,
// outside the test namespace. The list is built anew on each call.
std::vector<krv_parity::parity_case> krv_kernel_tables::picture_statistics() { return krv_pic_stats_kernels_test::pic_stats_cases(); }
