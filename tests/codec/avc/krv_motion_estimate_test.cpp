// Motion search: cut and interpolated blocks found at their vectors by every method, the
// quarter-sample predictions checked against the interpolator's own, the early stops, tie
// orders and neighbour counts observed through counting kernels, and the axis search's
// bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "codec/avc/krv_enc_tables.h"
#include "codec/avc/krv_motion_estimate.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"

namespace krv_motion_estimate_test {

using namespace ns_avc;
namespace cpu = ns_util::krv_cpu;

// The margins keep blocks inside the buffer: the default window of 40 samples each way covers
// columns 24 to 119 of the 192. A wider window has to respect the same sum.
constexpr int kPic = 192;    // the reference picture, stride kPic
constexpr int kOrigin = 64;  // the partition's top-left in it
constexpr int kQp = 20;

// Blurred noise: gradients in every direction, so the SAD grows with the distance from the
// true vector along rows, columns and diagonals alike and a small diamond walks to it.
const std::vector<uint8_t>& textured_picture() {
    static const std::vector<uint8_t> picture = [] {
        std::mt19937 rng(11);
        std::vector<double> a(kPic * kPic), b(kPic * kPic);
        for (double& v : a)
            v = double(rng() % 256);
        // Each pass averages seven samples along rows into b, then along columns back into a, so
        // after three passes a noise value has spread nine samples each way.
        constexpr int r = 3;
        for (int pass = 0; pass < 3; ++pass) {
            for (int y = 0; y < kPic; ++y)
                for (int x = 0; x < kPic; ++x) {
                    double sum = 0;
                    for (int k = -r; k <= r; ++k)
                        sum += a[y * kPic + std::clamp(x + k, 0, kPic - 1)];
                    b[y * kPic + x] = sum / (2 * r + 1);
                }
            for (int y = 0; y < kPic; ++y)
                for (int x = 0; x < kPic; ++x) {
                    double sum = 0;
                    for (int k = -r; k <= r; ++k)
                        sum += b[std::clamp(y + k, 0, kPic - 1) * kPic + x];
                    a[y * kPic + x] = sum / (2 * r + 1);
                }
        }
        // Blurring pulls the samples towards their mean. Stretching them back to 0..255 keeps
        // slopes that rounding to bytes would otherwise flatten.
        const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
        std::vector<uint8_t> out(a.size());
        for (size_t i = 0; i < a.size(); ++i)
            out[i] = uint8_t(std::lround((a[i] - *lo) * 255 / (*hi - *lo)));
        return out;
    }();
    return picture;
}

struct tables_holder {
    krvEncTables t{};
    tables_holder() { EXPECT_EQ(krvInitEncTables(&t, 0), 0u); }
    ~tables_holder() { krvFreeEncTables(&t); }
};

const krvEncTables& cost_tables() {
    static tables_holder h;
    return h.t;
}

// An estimator with its dependencies, ready to search at kQp. It is given raw pointers to the
// distortion object and the interpolator, so they are declared before it: destruction runs in
// reverse order and the estimator goes first.
struct estimator {
    std::unique_ptr<krvCEncDistortion> distortion;
    std::unique_ptr<krvCInterPolate> interp;
    std::unique_ptr<krvCMotionEstimate> me;
    uint8_t* planes = nullptr;

    explicit estimator(uint32_t flags, int method = 5) {
        distortion.reset(krvCEncDistortion::Create(flags));
        uint32_t err = 0;
        interp.reset(krvCInterPolate::Create(0, &err, 17, flags));
        me.reset(new (std::nothrow) krvCMotionEstimate(0, &err, distortion.get(), interp.get(), flags));
        EXPECT_EQ(err, 0u);
        // Sub-sample predictions are built in these planes, so they are attached before a search
        // runs. This struct owns the memory and its destructor releases it.
        planes = static_cast<uint8_t*>(ns_util::krv_aligned_malloc(kMeSearchPlaneBytes, 0, 0));
        me->SetSearchPlanes(planes);
        EXPECT_EQ(me->SetMethod(method, cost_tables().mv_cost, cost_tables().range), 0u);
        me->SetCostRow(kQp);
    }
    ~estimator() { ns_util::krv_aligned_free(planes); }
};

struct picture {
    std::vector<uint8_t> ref = textured_picture();
    alignas(32) uint8_t src[16 * 16];
    const uint8_t* at(int x, int y) const { return ref.data() + (kOrigin + y) * kPic + kOrigin + x; }
    // The source is the reference seen through a quarter-sample vector.
    void cut(krvCInterPolate& interp, int qx, int qy, int w = 16, int h = 16) {
        // The shift rounds down and the mask gives the matching remainder, also below zero: -14
        // becomes sample -4 with fraction 2, as -4 * 4 + 2 = -14. Rows of src stay 16 apart for
        // narrower partitions too.
        interp.InterpolateLuma(at(qx >> 2, qy >> 2), kPic, src, 16, qx & 3, qy & 3, w, h, nullptr);
    }
};

// The record points into p, so p has to outlive it, and a later cut changes the block it sees.
// Window and candidates are in whole samples but mv is in quarter samples: candidate {1, 0} comes
// back as {4, 0}.
krvMeSearch search_record(const picture& p, int block = kMeBlock16x16) {
    krvMeSearch s{};
    s.block_size = block;
    s.qp = kQp;
    s.src = p.src;
    s.src_stride = 16;
    s.ref = p.at(0, 0);
    s.ref_stride = kPic;
    s.threshold = 0;
    s.left = s.top = -40;
    s.right = s.bottom = 40;
    s.width = ns_util::krv_distortion_width[block];
    s.height = ns_util::krv_distortion_height[block];
    s.candidates[0] = {0, 0};
    s.candidate_count = 1;
    return s;
}

std::vector<uint32_t> flag_words() {
    std::vector<uint32_t> words{0};
    if (const uint32_t host = ns_util::krv_detect_cpu_flags()) words.push_back(host);
    return words;
}

TEST(motion_estimate, every_method_finds_a_cut_block_and_an_interpolated_one) {
    for (const uint32_t flags : flag_words())
        for (int method = 1; method <= 5; ++method) {
            SCOPED_TRACE(testing::Message() << "flags " << flags << " method " << method);
            estimator e(flags, method);
            picture p;
            p.cut(*e.interp, 12, -8);
            krvMeSearch s = search_record(p);
            ASSERT_EQ(e.me->CheckCandidates(&s), 0u);
            // The stage numbers do not give the running order: 2 is the full-sample search, 0 the
            // half step and 1 the quarter step. Each starts from the vector and cost left before
            // it, so CheckCandidates has to come first.
            ASSERT_EQ(e.me->RunSearchFunction(2, &s), 0u);
            EXPECT_EQ(s.mv, (krvMv{12, -8}));
            EXPECT_EQ(s.distortion, 0u);
            EXPECT_EQ(s.full_pos, p.at(3, -2));
            EXPECT_EQ(s.cost, e.me->MvCost({12, -8}, {0, 0}));
            ASSERT_EQ(e.me->RunSearchFunction(0, &s), 0u);
            ASSERT_EQ(e.me->RunSearchFunction(1, &s), 0u);
            EXPECT_EQ(s.mv, (krvMv{12, -8})) << "no sub-sample step improves an exact match";
            EXPECT_EQ(s.prediction, p.at(3, -2));

            // These are 5.25 and -3.5 samples. Four neighbours are enough to get there with one
            // straight step per stage: (20, -12) to (20, -14) in the half stage, then (21, -14) in
            // the quarter stage.
            p.cut(*e.interp, 21, -14);
            s = search_record(p);
            e.me->CheckCandidates(&s);
            for (const int stage : {2, 0, 1})
                ASSERT_EQ(e.me->RunSearchFunction(stage, &s), 0u);
            EXPECT_EQ(s.mv, (krvMv{21, -14}));
            EXPECT_EQ(s.distortion, 0u);
            // A sub-sample winner has no block in the reference, so prediction now points into the
            // planes. Comparing rows shows that its samples belong to the reported vector.
            EXPECT_EQ(s.prediction_stride, kMePlaneStride);
            for (int y = 0; y < 16; ++y)
                ASSERT_EQ(std::memcmp(s.prediction + y * s.prediction_stride, p.src + 16 * y, 16), 0)
                    << "row " << y;
        }
}

// Every quarter position around every half-sample result, for both partition widths: the
// estimator's prediction from its planes is the interpolator's prediction of that vector.
TEST(motion_estimate, quarter_predictions_are_the_standard_ones_around_every_half_result) {
    // codes is the highest half-stage result tried. Code 0, the unmoved centre, counts too, so
    // method 4 gives 5 * 4 = 20 cases per block size and method 5 gives 9 * 8 = 72.
    struct form {
        int method, codes, neighbours;
    };
    for (const uint32_t flags : flag_words())
        for (const form f : {form{4, 4, 4}, form{5, 8, 8}})
            for (const int block : {kMeBlock16x16, kMeBlock8x16, kMeBlock16x8, kMeBlock8x8}) {
                estimator e(flags, f.method);
                picture p;
                const int w = ns_util::krv_distortion_width[block], h = ns_util::krv_distortion_height[block];
                // Steps by code: 0 stays, 1 to 4 are left, down, right and up, 5 to 8 the
                // diagonals. The order has to match half_code, where c is written below.
                static constexpr int dx[9] = {0, -1, 0, 1, 0, -1, 1, 1, -1},
                                     dy[9] = {0, 0, 1, 0, -1, 1, 1, -1, -1};
                for (int c = 0; c <= f.codes; ++c)
                    for (int q = 1; q <= f.neighbours; ++q) {
                        SCOPED_TRACE(testing::Message() << "flags " << flags << " block " << block << " half "
                                                        << c << " quarter " << q);
                        const krvMv start{8, -4};
                        // A half step is two quarter units, a quarter step one: c = 5 and q = 3
                        // give (8 - 2 + 1, -4 + 2 + 0) = (7, -2).
                        const krvMv target{int16_t(8 + 2 * dx[c] + dx[q]), int16_t(-4 + 2 * dy[c] + dy[q])};
                        p.cut(*e.interp, target.x, target.y, w, h);
                        krvMeSearch s = search_record(p, block);
                        // The full stage is skipped, so its results are filled in by hand. mv and
                        // full_pos must name the same place: (8, -4) in quarter samples is (2, -1)
                        // in whole ones.
                        s.mv = start;
                        s.full_pos = p.at(2, -1);
                        s.full_stride = kPic;
                        s.cost = 0xffffffffu;
                        // Run for the half-sample planes it fills, which the quarter stage builds
                        // on; the position it chooses is overwritten next.
                        ASSERT_EQ(e.me->RefineHalfPel(&s), 0u);
                        // Continue as if the half stage had chosen code c.
                        s.half_code = c;
                        s.mv = {int16_t(start.x + 2 * dx[c]), int16_t(start.y + 2 * dy[c])};
                        // The cost left by the half stage belongs to the position it chose, not to
                        // code c. The highest value lets a measured neighbour replace it.
                        s.cost = 0xffffffffu;
                        ASSERT_EQ(e.me->RunSearchFunction(1, &s), 0u);
                        EXPECT_EQ(s.mv, target);
                        EXPECT_EQ(s.distortion, 0u);
                        for (int y = 0; y < h; ++y)
                            ASSERT_EQ(std::memcmp(s.prediction + y * s.prediction_stride, p.src + 16 * y, w),
                                      0)
                                << "row " << y;
                    }
            }
}

// ---- counting kernels stand in for the distortion measures where the order of work is
// what a test observes.

struct counter {
    // Static, because the kernels are plain function pointers and cannot carry state. The state
    // outlives a test, so reset comes before each call whose work is counted.
    static inline int calls = 0;
    static inline std::vector<int32_t> values;                   // one per call; the last repeats
    static inline std::vector<std::pair<ptrdiff_t, int>> where;  // (offset from base, call)
    static inline const uint8_t* base = nullptr;
    static inline int32_t stride = 1;
    static void reset(std::vector<int32_t> v, const uint8_t* b = nullptr, int32_t st = 1) {
        calls = 0;
        values = std::move(v);
        where.clear();
        base = b;
        stride = st;
    }
    // calls is the index of the value handed out, held at the last one: with {50, 40, 30} a fourth
    // call returns 30 again. An empty list yields 100.
    static int32_t next() {
        const int32_t v = values.empty() ? 100 : values[std::min<size_t>(calls, values.size() - 1)];
        ++calls;
        return v;
    }
    static int32_t pair(const uint8_t*, int32_t, const uint8_t* b, int32_t) {
        if (base) where.emplace_back(b - base, calls);
        return next();
    }
};

// The same idea for the kernel that measures four neighbours at once. values needs at least one
// quartet before a search starts, because there is no default and size() - 1 wraps on an empty
// list.
struct quad_counter {
    static inline int calls = 0;
    static inline std::vector<std::array<int32_t, 4>> values;
    static void sad4(const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t* out) {
        const auto& v = values[std::min<size_t>(calls, values.size() - 1)];
        std::copy(v.begin(), v.end(), out);
        ++calls;
    }
};

// A cost table of zeros leaves the measures alone to decide.
struct zero_costs {
    // A row for each QP from 0 to 51, with entries for differences from -256 to 256, so 513 per
    // row. The estimator points into the table, which therefore has to stay alive while searches
    // use it.
    static constexpr int kRange = 256;
    std::vector<uint16_t> table = std::vector<uint16_t>(52 * (2 * kRange + 1), 0);
};

TEST(motion_estimate, candidates_stop_at_the_threshold_and_unique_ones_skip_repeats) {
    estimator e(0);
    zero_costs z;
    ASSERT_EQ(e.me->SetMethod(5, z.table.data(), z.kRange), 0u);
    e.me->SetCostRow(30);
    // The estimator looks the measure up in the distortion object when it searches, so replacing
    // the entry after construction is enough.
    e.distortion->SadBySize[kMeBlock16x16] = counter::pair;
    picture p;
    krvMeSearch s = search_record(p);
    s.candidates[0] = {1, 0};
    s.candidates[1] = {2, 0};
    s.candidates[2] = {3, -1};
    s.candidate_count = 3;

    struct row {
        uint32_t threshold;
        std::vector<int32_t> sads;
        int calls;
        krvMv mv;
        uint32_t cost;
    };
    // The record is reused from row to row, so the check has to begin with a fresh best: the 30
    // left by the first row would otherwise beat the 50 expected next.
    for (const row& r : {row{0xffffffffu, {50, 40, 30}, 3, {12, -4}, 30},  // never stops
                         row{51, {50, 40, 30}, 1, {4, 0}, 50},             // stops after the first
                         row{50, {50, 40, 30}, 1, {4, 0}, 50},             // at the threshold too
                         row{49, {50, 40, 30}, 2, {8, 0}, 40},
                         row{0, {50, 50, 50}, 3, {4, 0}, 50}}) {  // ties keep the first
        counter::reset(r.sads);
        s.threshold = r.threshold;
        e.me->CheckCandidates(&s);
        EXPECT_EQ(counter::calls, r.calls) << r.threshold;
        EXPECT_EQ(s.mv, r.mv);
        EXPECT_EQ(s.cost, r.cost);
        EXPECT_EQ(s.distortion, r.cost);
    }
    s.threshold = 0xffffffffu;
    s.candidates[0] = s.candidates[1] = s.candidates[2] = {2, 0};
    s.candidates[3] = {2, 0};
    s.candidate_count = 4;
    counter::reset({50});
    e.me->CheckCandidatesUnique(&s);
    EXPECT_EQ(counter::calls, 1) << "repeats of candidate 0 and 1 are skipped, with no early stop";
    // Now the third candidate is new while the second and fourth still repeat the first, so two of
    // the four are measured.
    s.candidates[2] = {0, 0};
    counter::reset({50});
    e.me->CheckCandidatesUnique(&s);
    EXPECT_EQ(counter::calls, 2);
}

TEST(motion_estimate, diamond_keeps_the_centre_on_ties_orders_neighbours_and_stops_after_16_moves) {
    estimator e(0);
    zero_costs z;
    ASSERT_EQ(e.me->SetMethod(3, z.table.data(), z.kRange), 0u);
    e.me->SetCostRow(30);
    e.distortion->Sad4NeighboursBySize[kMeBlock16x16] = quad_counter::sad4;
    picture p;
    struct row {
        std::array<int32_t, 4> first;  // up, down, left, right against a centre of 10
        krvMv mv;
        ptrdiff_t moved;
    };
    // Rows two to five move the first 9 one place further each, which shows the order up, down,
    // left, right. The moved column is in samples of the picture, so one row up is -192 while mv
    // changes by -4.
    for (const row& r : {row{{10, 10, 10, 10}, {0, 0}, 0}, row{{9, 9, 9, 9}, {0, -4}, -kPic},
                         row{{10, 9, 9, 9}, {0, 4}, kPic}, row{{10, 10, 9, 9}, {-4, 0}, -1},
                         row{{10, 10, 10, 9}, {4, 0}, 1}, row{{11, 11, 11, 11}, {0, 0}, 0}}) {
        krvMeSearch s = search_record(p);
        s.full_pos = s.ref;
        s.cost = 10;
        quad_counter::calls = 0;
        quad_counter::values = {r.first, {99, 99, 99, 99}};
        e.me->DiamondSearch(&s);
        EXPECT_EQ(s.mv, r.mv);
        EXPECT_EQ(s.full_pos - s.ref, r.moved);
        EXPECT_EQ(s.cost, uint32_t(std::min(10, *std::min_element(r.first.begin(), r.first.end()))));
    }
    // Always cheaper upwards: sixteen moves, then it stops.
    krvMeSearch s = search_record(p);
    s.full_pos = s.ref;
    s.cost = 1000;
    quad_counter::calls = 0;
    quad_counter::values.clear();
    // More falling values than can be used: the 16th is 900 - 10 * 15 = 750, and a 17th move would
    // show as a cost of 740.
    for (int i = 0; i < 20; ++i)
        quad_counter::values.push_back({900 - 10 * i, 999, 999, 999});
    e.me->DiamondSearch(&s);
    EXPECT_EQ(quad_counter::calls, 16);
    EXPECT_EQ(s.mv, (krvMv{0, -64}));
    EXPECT_EQ(s.cost, 750u);
    EXPECT_EQ(s.full_pos, s.ref - 16 * kPic);
}

TEST(motion_estimate, methods_test_four_or_eight_neighbours_and_reject_impossible_half_codes) {
    for (int method = 1; method <= 5; ++method) {
        SCOPED_TRACE(method);
        estimator e(0, method);
        const int n = method == 5 ? 8 : 4;
        e.distortion->SadBySize[kMeBlock16x16] = counter::pair;
        e.distortion->SatdBySize[kMeBlock16x16] = counter::pair;
        picture p;
        krvMeSearch s = search_record(p);
        s.full_pos = s.prediction = s.ref;
        s.full_stride = s.prediction_stride = kPic;
        s.mv = {4, 4};
        s.cost = 5;  // nothing beats it
        counter::reset({100});
        e.me->RunSearchFunction(0, &s);
        EXPECT_EQ(counter::calls, n);
        EXPECT_EQ(s.half_code, 0);
        EXPECT_EQ(s.half_diagonal, method == 5);
        counter::reset({100});
        e.me->RunSearchFunction(1, &s);
        EXPECT_EQ(counter::calls, n);
        EXPECT_EQ(s.mv, (krvMv{4, 4}));
        EXPECT_EQ(s.prediction, s.ref) << "the full-sample block stays the prediction";

        // 9 and 5 are one past the last valid code of the two stages, which are called directly so
        // that both are tried under each method. half_code returns to 0 before the comparison
        // because the test itself changed it.
        const krvMeSearch before = s;
        s.half_code = 9;
        EXPECT_EQ(e.me->RefineQuarterPel8(&s), kMeBadHalfCode8);
        s.half_code = 5;
        EXPECT_EQ(e.me->RefineQuarterPel4(&s), kMeBadHalfCode4);
        s.half_code = 0;
        EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << "a refused stage changes nothing";
    }
}

TEST(motion_estimate, axis_search_keeps_to_its_rounded_bounds_and_finds_a_move_along_a_line) {
    estimator e(0);
    picture p;
    p.cut(*e.interp, 4 * 37, 0);  // far beyond the diamond's reach
    krvMeSearch s = search_record(p);
    // The reach is rounded down to a multiple of 16, as the bounds below show: 40 would end at 31
    // and miss the move of 37, while 60 ends at 47.
    s.right = 60;
    ASSERT_EQ(e.me->SearchAxes(&s), 0u);
    EXPECT_EQ(s.mv, (krvMv{148, 0}));
    EXPECT_EQ(s.distortion, 0u);
    EXPECT_EQ(s.full_pos, p.at(37, 0));
    for (const uint32_t flags : flag_words()) {
        estimator best(flags);
        krvMeSearch t = search_record(p);
        t.right = 60;
        best.me->SearchAxes(&t);
        EXPECT_EQ(t.mv, s.mv) << flags;
        EXPECT_EQ(t.cost, s.cost);
    }
    p.cut(*e.interp, 0, -4 * 23);
    s = search_record(p);
    e.me->SearchAxes(&s);
    EXPECT_EQ(s.mv, (krvMv{0, -92}));

    // Above QP 40 the portable horizontal search runs, which prices through the SAD entry:
    // the offsets it measures on the row of the zero vector are the bounds.
    std::vector<uint16_t> big(52 * (2 * 600 + 1), 1);
    // A flat table prices each vector alike. It is wider than zero_costs because the longest reach
    // below, 127 samples, is 508 quarter samples.
    e.me->SetMethod(5, big.data(), 600);
    e.me->SetCostRow(41);
    e.distortion->SadBySize[kMeBlock16x16] = counter::pair;
    struct row {
        int16_t left, right;
        int lo, hi;
    };
    // Each side is cut to a multiple of 16 and ends one short of it: 100 gives 96 and so 95, -130
    // gives -128 and so -127, -21 gives -15. A side that rounds to nothing, or lies beyond zero,
    // leaves 0 itself.
    for (const row& r :
         {row{0, 100, 0, 95}, row{-130, 0, -127, 0}, row{-21, 7, -15, 0}, row{20, -20, 0, 0}}) {
        s = search_record(p);
        s.qp = 41;
        // With no vertical reach the measured blocks lie on one row, so an offset from s.ref is
        // directly a horizontal distance.
        s.top = s.bottom = 0;
        s.left = r.left;
        s.right = r.right;
        counter::reset({1000}, s.ref, kPic);
        e.me->SearchAxes(&s);
        std::set<ptrdiff_t> xs;
        for (const auto& [offset, call] : counter::where)
            xs.insert(offset);
        EXPECT_EQ(*xs.begin(), r.lo) << r.left << " " << r.right;
        EXPECT_EQ(*xs.rbegin(), r.hi);
        // The set drops repeats; with both ends right, this size means that no offset between them
        // was left out.
        EXPECT_EQ(xs.size(), size_t(r.hi - r.lo + 1));
    }
    s.block_size = kMeBlock16x8;
    EXPECT_EQ(e.me->SearchAxes(&s), kMeNot16x16);
}

TEST(motion_estimate, methods_cost_rows_and_kernels_by_flag_word) {
    estimator e(0);
    EXPECT_EQ(e.me->SetMethod(0, cost_tables().mv_cost, cost_tables().range), kMeBadMethod);
    EXPECT_EQ(e.me->SetMethod(6, cost_tables().mv_cost, cost_tables().range), kMeBadMethod);
    EXPECT_EQ(e.me->SetMethod(3, nullptr, cost_tables().range), kMeNoCostTable);
    EXPECT_EQ(e.me->Method(), 5) << "a refused method leaves the last one";
    // CostRow points to the middle of a row, at difference zero. Entries are two bytes, so zero
    // lies 2 * kMvCostRange bytes in, and rows of 2 * kMvCostRange + 1 entries are 4 *
    // kMvCostRange + 2 bytes apart.
    for (int q = 0; q < 52; ++q) {
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(e.me->CostRow(q)),
                  reinterpret_cast<const uint8_t*>(cost_tables().mv_cost) + 2 * kMvCostRange +
                      q * (4 * kMvCostRange + 2));
        EXPECT_EQ(e.me->CostRow(q), cost_tables().mv_cost_row[q]);
    }
    using M = krvCMotionEstimate;
    EXPECT_EQ(e.me->HalfLevel(), 8);
    EXPECT_EQ(e.me->QuarterLevel(), 8);
    EXPECT_TRUE(e.me->HasInterpBuffer());
    EXPECT_TRUE(e.me->SelectedStage(1) == &M::RefineQuarterPel8);
    ASSERT_EQ(e.me->SetMethod(2, cost_tables().mv_cost, cost_tables().range), 0u);
    EXPECT_EQ(e.me->HalfLevel(), 4);
    EXPECT_EQ(e.me->QuarterLevel(), 4);
    EXPECT_FALSE(e.me->HasInterpBuffer()) << "four half-sample neighbours need no kept sums";
    EXPECT_TRUE(e.me->SelectedStage(0) == &M::RefineHalfPel);
    EXPECT_TRUE(e.me->SelectedStage(1) == &M::RefineQuarterPel4);
    EXPECT_TRUE(e.me->SelectedStage(2) == &M::DiamondSearch);

    struct row {
        uint32_t flags;
        krv_line_search_h_fn h;
        krv_line_search_v_fn v;
    };
    // The horizontal kernel follows the sse41 bit and the vertical one the avx2 bit,
    // independently. The pointers are compared but not called, so words the host lacks can be
    // tried.
    for (const row& r :
         {row{0, krv_me_line_search_h16_c, krv_me_line_search_v16_c},
          row{cpu::sse41, krv_me_line_search_h16_sse41, krv_me_line_search_v16_c},
          row{cpu::avx2, krv_me_line_search_h16_c, krv_me_line_search_v16_avx2},
          row{cpu::sse41 | cpu::avx2, krv_me_line_search_h16_sse41, krv_me_line_search_v16_avx2}}) {
        uint32_t err = 1;
        krvCMotionEstimate me(0, &err, e.distortion.get(), e.interp.get(), r.flags);
        EXPECT_EQ(err, 0u);
        EXPECT_EQ(me.LineSearchHorizontal(), r.h) << r.flags;
        EXPECT_EQ(me.LineSearchVertical(), r.v) << r.flags;
    }
}

TEST(motion_estimate, a_failed_buffer_is_reported_and_nothing_leaks) {
    estimator e(0);
    // Allocation 1 is the object itself.
    for (const auto& [nth, code] : {std::pair{2, kMeNoInterpBuffer}, std::pair{3, kMeNoWorkBuffer}}) {
        ns_util::krv_aligned_malloc_fail_nth(nth);
        uint32_t err = 0;
        auto* me = new (std::nothrow) krvCMotionEstimate(0, &err, e.distortion.get(), e.interp.get(), 0);
        // Disarmed before the assertions, so that an early return from ASSERT_NE cannot leave the
        // failure pending for later tests.
        ns_util::krv_aligned_malloc_fail_nth(0);
        ASSERT_NE(me, nullptr);
        EXPECT_EQ(err, code);
        delete me;
    }
}

}  // namespace
