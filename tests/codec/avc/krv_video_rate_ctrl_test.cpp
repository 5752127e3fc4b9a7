// The bit-rate controller on the caller clock (or a frozen one): worked values of the frame
// decision, the group and layer weights, the static ladder, overshoot and frame skipping,
// basic-unit budgets and overruns, parallel slices on threads, and closed loops against a
// plant whose bits halve every 6 QP. The model functions themselves are checked against a
// numpy model by the peer test rlambda_numpy.
#include "codec/avc/krv_video_rate_ctrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/avc/krv_pic_stats.h"

namespace krv_video_rate_ctrl_test {

using namespace ns_avc;

// Bits of rc.flags, combined with | by the tests that need several.
constexpr uint32_t kSkipFrames = 1, kCallerClock = 4, kHigherSkipQp = 8;

krvLayerEncodeConfig video_layer(int width, int height, int bitrate, float fps = 30.0f, int mode = 1) {
    krvLayerEncodeConfig c{};
    c.aligned_width = width;
    c.aligned_height = height;
    c.frame_rate = fps;
    c.temporal_layers = 1;
    c.ra_qp = -1;
    c.bitrate = bitrate;
    c.rc_mode = mode;
    // Frame rates are in 1/1024 frame per second, so 30 fps is 30720.
    c.rc.min_frame_rate_q10 = static_cast<int32_t>(fps * 1024);
    c.rc.preset5 = 2;
    // -1 sets no bound of the layer's own, which leaves the default QP range of 12 to 36.
    c.rc.qp_upper = -1;
    c.rc.qp_lower = -1;
    // On the caller clock time advances with the coded frames, so the results do not depend on how
    // fast the test runs. Tests that install a clock of their own clear this flag.
    c.rc.flags = kCallerClock;
    return c;
}

// Drives one controller as the encoder core does: statistics, frame start, slices, one QP
// per macroblock and the bits each one took, frame end. The picture's texture is a per
// macroblock busyness; the bits of a macroblock come from the test's plant.
struct frame_driver {
    using plant = std::function<int(int mb, int qp, bool intra)>;

    // The initialisers build on each other: layer gives mbs, and mbs sizes the arrays, so the
    // member order matters. 176 x 144 gives 11 * 9 = 99 macroblocks.
    explicit frame_driver(const krvLayerEncodeConfig& l, int slices = 1, int parallel = 1)
        : layer(l), mbs((l.aligned_width / 16) * (l.aligned_height / 16)), busy(size_t(mbs), 1.0),
          sad(4 * size_t(mbs)), sum(size_t(mbs)), sum_sq(size_t(mbs)), buffer(1 << 20) {
        krv_result made = 1;
        rc.reset(new (std::nothrow) krvCVideoRateCtrl(0, &made, l.rc_mode));
        EXPECT_EQ(made, 0u);
        EXPECT_EQ(rc->Init(&layer), 0u);
        rc->SetMaxParallelSlices(8);
        rc->SetParallelSlices(parallel);
        // Integer division spreads the remainder without gaps or overlap: 99 macroblocks in two
        // slices are 0 to 48 and 49 to 98.
        for (int s = 0; s < slices; ++s)
            layout.SetPair(uint32_t(s * mbs / slices), uint32_t((s + 1) * mbs / slices - 1), uint32_t(s));
        // The statistics record points into this driver's vectors, so they must not be resized
        // later, and a copied driver would still point at the original.
        stats.block_sad = sad.data();
        stats.mb_sum = sum.data();
        stats.mb_sum_sq = sum_sq.data();
        SetTexture(1.0);
    }

    // Busyness b: block differences of 8 b per sample, a sample variance of 400 b^2.
    void SetTexture(double scale) {
        // Has to be called again after busy changes, since the controller sees only the arrays
        // derived here. The scale multiplies the stored busyness without altering it.
        for (int mb = 0; mb < mbs; ++mb) {
            const double b = busy[size_t(mb)] * scale;
            for (int k = 0; k < 4; ++k)
                sad[4 * size_t(mb) + k] = static_cast<uint16_t>(std::min(64 * 8 * b, 65535.0));
            // With a mean of 128 the sum is 32768. Dividing the sum of squares by 256 and taking
            // off 128 * 128 leaves the variance, 400 for busyness 1.
            sum[size_t(mb)] = 128 * 256;
            sum_sq[size_t(mb)] = static_cast<uint32_t>(256 * (128.0 * 128 + 400 * b * b));
        }
        // Added up in 64 bits and clamped when passed on as an int. At busyness 1 each 8 x 8 block
        // contributes 64 * 8 = 512.
        frame_sad = 0;
        for (uint16_t v : sad)
            frame_sad += v;
    }

    // Codes one frame; returns the frames to skip.
    int Code(bool intra, int tid, const plant& bits_of) {
        // The controller's order for a frame is analysis, the frame difference for inter frames,
        // StartFrame, SetSlices, the slices, EndFrame. Tests that need to step in between repeat
        // these calls by hand.
        EXPECT_EQ(rc->SetAnalysis(intra, &stats), 0u);
        if (!intra) rc->SetFrameSad(static_cast<int>(std::min<int64_t>(frame_sad, INT32_MAX)));
        EXPECT_EQ(rc->StartFrame(&layer, intra, 0, 0, tid, 0, 0), 0u);
        // Copied right after StartFrame, so the tests see the QP and limits this frame was coded
        // with, including a raised minimum, and not what EndFrame makes of them.
        frame_qp = rc->GetFrameQp();
        min_qp = rc->GetQpLimits()[kQpLimitMin];
        max_qp = rc->GetQpLimits()[kQpLimitMax];
        const int slices = static_cast<int>(layout.Pairs().size());
        EXPECT_EQ(rc->SetSlices(slices, &layout), 0u);
        krv_result made = 0;
        // A new writer over the same buffer starts at bit 0, so its final position is the size of
        // this frame alone.
        krvCEncBitstream bits(buffer.data(), static_cast<int32_t>(buffer.size()), &made);
        // -1 marks a macroblock that no slice coded, which a check against the minimum QP then
        // catches.
        mb_qps.assign(size_t(mbs), -1);
        for (int s = 0; s < slices; ++s) {
            const int first = static_cast<int>(layout.Pairs()[size_t(s)].start);
            const int last = static_cast<int>(layout.Pairs()[size_t(s)].end);
            CodeSlice(s, first, last, intra, &bits, bits_of);
        }
        frame_bits = static_cast<int>(bits.GetBitPos());
        // Starts at a value no frame count can have, so an EndFrame that leaves it unset does not
        // pass for a request of 0 skips.
        int skip = -1;
        EXPECT_EQ(rc->EndFrame(tid, &skip, frame_bits), 0u);
        return skip;
    }

    // Writes only the mb_qps entries of its own range and the writer it is given, so several
    // slices can run on different threads if each has its own writer and the plant allows it.
    void CodeSlice(int s, int first, int last, bool intra, krvCEncBitstream* bits, const plant& bits_of) {
        EXPECT_EQ(rc->StartSlice(0, s, first, last, bits), 0u);
        for (int mb = first; mb <= last; ++mb) {
            int qp = -1;
            rc->GetMbQp(s, mb, &qp, bits);
            mb_qps[size_t(mb)] = qp;
            // Bits go out in pieces of at most 32: 100 bits are 32, 32, 32 and 4. The mask treats
            // 32 separately because shifting a 32-bit value by 32 is undefined.
            for (int n = bits_of(mb, qp, intra); n > 0; n -= 32)
                bits->PutBits(std::min(n, 32), 0x5a5a5a5a & ((n >= 32) ? 0xffffffffu : ((1u << n) - 1)));
            // Must follow the writing of the macroblock's bits, because the controller is handed
            // the writer rather than a count.
            rc->EndMb(0, s, mb, qp, bits);
        }
        rc->EndSlice(0, s, bits);
    }

    krvLayerEncodeConfig layer;
    int mbs;
    std::vector<double> busy;
    std::vector<uint16_t> sad, sum;
    std::vector<uint32_t> sum_sq;
    int64_t frame_sad = 0;
    krvPicStatsRecord stats;
    ns_util::krvCPairList layout;
    std::vector<uint8_t> buffer;
    std::unique_ptr<krvCVideoRateCtrl> rc;
    std::vector<int> mb_qps;
    int frame_qp = 0, min_qp = 0, max_qp = 0, frame_bits = 0;
};

// Every macroblock takes `bits`, whatever its QP.
frame_driver::plant flat_bits(int bits) {
    // The closure holds bits by value, so it may outlive this call.
    return [bits](int, int, bool) { return bits; };
}

uint64_t g_frozen_now = 5000000;
uint64_t frozen_clock() {
    return g_frozen_now;
}

TEST(video_rate, worked_values) {
    // 1280x720 at 1 Mbit/s and 30 fps: 33,333 bits a frame, 37/1024 bit per pixel.
    EXPECT_EQ(krvFixedTableQp(80, 45, 1000000, 30720), 32);
    struct table_row {
        int w, h, bps, qp;
    } table[] = {{8, 6, 150000, 28}, {8, 6, 300000, 24}, {8, 6, 3000000, 22}, {20, 15, 150000, 30}, {40, 30, 1000000, 28}};
    for (const table_row& r : table)
        EXPECT_EQ(krvFixedTableQp(r.w, r.h, uint32_t(r.bps), 30720), r.qp) << r.w << "x" << r.h << " " << r.bps;
    frame_driver hd(video_layer(1280, 720, 1000000));
    hd.Code(true, 0, flat_bits(40));
    EXPECT_EQ(hd.frame_qp, 32);
    // The first intra frame is given three average frames of bits.
    EXPECT_EQ(hd.rc->frame_target(), 33333 * 3);

    krv_result made = 1;
    krvCVideoRateCtrl rate(0, &made, 1);
    // 3000 / 1024 is just under 3 fps and doubles the window to two seconds, in microseconds; 3072
    // is exactly 3 fps and keeps one second. A rate of 0 is refused and the last good one stays.
    EXPECT_EQ(rate.SetFrameRate(3000), 0u);
    EXPECT_EQ(rate.window_length(), 2000000);
    EXPECT_EQ(rate.SetFrameRate(3072), 0u);
    EXPECT_EQ(rate.window_length(), 1000000);
    EXPECT_EQ(rate.SetFrameRate(0), kRateCtrlBadFrameRate);
    EXPECT_EQ(rate.frame_rate(), 3072u);
    EXPECT_EQ(rate.SetBitrate(64000), 0u);

    // The lambda without a previous one is held within 0.1..10000.
    double lambda = 0;
    // Both calls run into a bound. By lambda = 2.7183^((QP - 13.7122) / 4.2), the relation the
    // unit tests use, 10000 corresponds to QP 52.4 and 0.1 to 4.04, hence 52 and 4.
    EXPECT_EQ(krvModelQp(1, 1 << 20, &lambda, 500, -20, 1, 0), 52);
    EXPECT_DOUBLE_EQ(lambda, 10000);
    EXPECT_EQ(krvModelQp(1 << 30, 256, &lambda, 0.05, -0.5, 1, 0), 4);
    EXPECT_DOUBLE_EQ(lambda, 0.1);

    // Twenty time stamps 33,333 microseconds apart have to read as 30 fps.
    std::vector<uint64_t> times;
    for (int i = 0; i < 20; ++i)
        times.push_back(1000000 + uint64_t(i) * 33333);
    EXPECT_NEAR(krvCVideoRateCtrl::CalcWeightedInterval(times), 30.0, 0.01);
}

TEST(video_rate, a_layer_without_a_frame_rate_is_refused_and_changes_nothing) {
    krv_result made = 1;
    krvCVideoRateCtrl rate(0, &made, 1);
    krvLayerEncodeConfig layer = video_layer(320, 240, 500000, 0.0f);
    EXPECT_EQ(rate.Init(&layer), kRateCtrlBadFrameRate);
    // These are the values the constructor set, so the refused layer left neither its rate of 0
    // nor its 500000 bits behind.
    EXPECT_EQ(rate.frame_rate(), 30720u);
    EXPECT_EQ(rate.bitrate(), 512000u);
}

TEST(video_rate, basic_units_and_limits_by_width_and_mode) {
    struct row {
        int width, mode, unit, step, distance;
    } rows[] = {
        {1920, 1, 480, 3, 3}, {1920, 2, 240, 5, 9}, {320, 1, 40, 3, 3}, {320, 2, 20, 5, 9}, {960, 1, 240, 3, 3},
        {176, 1, 22, 3, 3},
    };
    // A unit is a whole number of macroblock rows. At 1920 wide, 120 to a row, it is 4 rows in
    // mode 1 and 2 in mode 2; at 320, 20 to a row, it is 2 and 1.
    for (const row& r : rows) {
        krv_result made = 1;
        krvCVideoRateCtrl rate(0, &made, r.mode);
        krvLayerEncodeConfig layer = video_layer(r.width, 64, 500000, 30.0f, r.mode);
        ASSERT_EQ(rate.Init(&layer), 0u);
        EXPECT_EQ(rate.basic_unit_size(), r.unit) << r.width << " mode " << r.mode;
        const uint8_t* limits = rate.GetQpLimits();
        EXPECT_EQ(limits[kQpLimitFrameStep], r.step);
        EXPECT_EQ(limits[8], 3);
        EXPECT_EQ(limits[kQpLimitBasicUnitDistance], r.distance);
        EXPECT_EQ(limits[kQpLimitMin], 12);
        EXPECT_EQ(limits[kQpLimitMax], 36);
    }
}

TEST(video_rate, group_targets_follow_the_layer_table_or_the_layer_rates) {
    // A frozen clock: every frame at the same time, so the window adds no surplus.
    krvLayerEncodeConfig layer = video_layer(176, 144, 1000000);
    layer.temporal_layers = 3;
    // Clears the caller-clock flag so that the clock installed below is the one used.
    layer.rc.flags = 0;
    frame_driver d(layer);
    d.rc->SetClock(frozen_clock);
    d.Code(true, 0, flat_bits(20));
    constexpr int kTids[8] = {0, 2, 1, 2, 0, 2, 1, 2};
    // The table's share of each position by temporal layer: 400 for layer 0, 300 for layer 1 and
    // 150 for layer 2, so a layer 2 frame gets 150 / 400 = 0.375 of a layer 0 frame.
    constexpr int kWeights[8] = {400, 150, 300, 150, 400, 150, 300, 150};
    // Completes the group the intra frame began, so the measured loop starts at position 0 and
    // covers one whole group of inter frames.
    for (int i = 1; i < 8; ++i)
        d.Code(false, kTids[i], flat_bits(20));
    std::vector<int> targets;
    for (int i = 0; i < 8; ++i) {
        d.Code(false, kTids[i], flat_bits(20));
        EXPECT_EQ(d.rc->position(), i);
        targets.push_back(d.rc->frame_target());
    }
    EXPECT_FALSE(d.rc->layer_weights_on());
    for (int i = 0; i < 8; ++i)
        EXPECT_NEAR(double(targets[size_t(i)]) / targets[0], kWeights[i] / 400.0, 1e-3) << i;

    // Exact doublings keep the table; 10, 15 and 30 fps give each layer's frames their share,
    // which over one second adds up to the bit rate.
    struct rates_row {
        int r0, r1, r2;
        bool on;
    } rows[] = {{7680, 15360, 30720, false}, {10240, 15360, 30720, true}, {5120, 15360, 30720, true}};
    // The rates are cumulative: 10240, 15360 and 30720 mean 10, 15 and 30 fps, of which layers 0,
    // 1 and 2 add 10, 5 and 15 frames a second.
    for (const rates_row& r : rows) {
        layer.temporal_rates_q10[0] = r.r0;
        layer.temporal_rates_q10[1] = r.r1;
        layer.temporal_rates_q10[2] = r.r2;
        frame_driver w(layer);
        w.rc->SetClock(frozen_clock);
        w.Code(true, 0, flat_bits(20));
        int per_layer[3] = {};
        for (int t = 0; t < 3; ++t) {
            w.Code(false, t, flat_bits(20));
            per_layer[t] = w.rc->frame_target();
        }
        EXPECT_EQ(w.rc->layer_weights_on(), r.on) << r.r0;
        if (!r.on) continue;
        // Multiplies each layer's target by the frames only that layer adds, so the sum is one
        // second of video. Dividing by 1024 turns the rates back into frames per second.
        const double second = (per_layer[0] * double(r.r0) + per_layer[1] * double(r.r1 - r.r0) +
                               per_layer[2] * double(r.r2 - r.r1)) / 1024;
        EXPECT_NEAR(second, 1000000, 1000) << r.r0;
        EXPECT_GT(per_layer[0], per_layer[1]);
        EXPECT_GT(per_layer[1], per_layer[2]);
    }
}

TEST(video_rate, a_static_picture_walks_down_to_18_and_an_overshoot_holds_it) {
    // 176x144 at 300 kbit/s: the first intra frame is coded at 28.
    frame_driver d(video_layer(176, 144, 300000));
    d.Code(true, 0, flat_bits(100));
    ASSERT_EQ(d.frame_qp, 28);
    // Zero busyness and zero scale leave no block difference and no variance, which is what turns
    // the static ladder on.
    d.busy.assign(d.busy.size(), 0.0);
    d.SetTexture(0);
    // Each qp belongs to the frame that then spends bits_per_mb, so an overshoot shows one row
    // later. The QP falls by 3 a frame, 28, 25, 22; the frame at 22 spends 198,000 bits against an
    // average of 10,000 and the next stays at 22; the walk then goes on to 19 and stops at 18.
    struct step {
        int bits_per_mb;
        int qp;
    } steps[] = {{1, 25}, {2000, 22}, {1, 22}, {1, 19}, {1, 18}, {1, 18}, {2000, 18}, {1, 18}};
    for (const step& s : steps) {
        d.Code(false, 0, flat_bits(s.bits_per_mb));
        EXPECT_EQ(d.frame_qp, s.qp);
        EXPECT_EQ(d.rc->static_switch(), 1);
    }
}

TEST(video_rate, an_overshoot_asks_for_skips_and_raises_the_minimum_qp_while_it_lasts) {
    struct row {
        const char* what;
        int preset2, qp_lower;
        uint32_t flags;
        // The frames to drop after the second heavy frame, and the minimum QP of the frame after
        // it: the default 12 plus the boost of 8 is 20, while a lower bound of 40 stays at 40.
        int skip, boosted_min;
    } rows[] = {
        {"granted at QP 40", 10, 40, kSkipFrames, 2, 40},
        {"refused below 39", 0, -1, kSkipFrames | kHigherSkipQp, 0, 20},
        {"no skipping: no boost", 0, -1, 0, 0, 12},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        krvLayerEncodeConfig layer = video_layer(176, 144, 1000000);
        layer.rc.preset2 = r.preset2;
        layer.rc.qp_lower = r.qp_lower;
        layer.rc.flags = kCallerClock | r.flags;
        frame_driver d(layer);
        EXPECT_EQ(d.Code(true, 0, flat_bits(300)), 0);
        // Two frames of 2.5 frames' bits each: three frames over the window's allowance.
        const int over = 83333 / d.mbs + 1;
        // With 99 macroblocks, over is 842 bits, so a frame takes 83,358 against an average of
        // 33,333. The first such frame does not yet lead to a skip.
        EXPECT_EQ(d.Code(false, 0, flat_bits(over)), 0);
        const uint64_t clock = d.rc->caller_clock();
        EXPECT_EQ(d.Code(false, 0, flat_bits(over)), r.skip);
        // The caller clock steps over the frames to skip.
        EXPECT_EQ(d.rc->caller_clock() - clock, 33333u * uint64_t(r.skip + 1));
        // The boost depends on the skipping flag alone: it is raised even in the row where the
        // skip itself is refused.
        EXPECT_EQ(d.rc->min_qp_boost(), r.flags & kSkipFrames ? 8 : 0);
        d.Code(false, 0, flat_bits(1));
        EXPECT_EQ(d.min_qp, r.boosted_min);
        // Once the window is back within its allowance the boost goes.
        for (int i = 0; i < 40 && d.rc->min_qp_boost() != 0; ++i)
            d.Code(false, 0, flat_bits(1));
        // The loop above gives up after 40 frames, so a boost that never ends fails here instead
        // of hanging the test.
        EXPECT_EQ(d.rc->min_qp_boost(), 0);
        // The limits are read at the start of a frame, so it takes one more frame to show the
        // minimum without the boost.
        d.Code(false, 0, flat_bits(1));
        EXPECT_EQ(d.min_qp, r.qp_lower >= 0 ? r.qp_lower : 12);
    }
}

TEST(video_rate, qp_bounds_from_the_layer_hold) {
    // The upper bound wins over a lower bound above it, 25 over 28, but it cannot go below the
    // default minimum: 10 becomes 12 and the range closes to a single QP.
    struct row {
        int upper, lower, min, max;
    } rows[] = {{30, -1, 12, 30}, {-1, 20, 20, 36}, {25, 28, 25, 25}, {10, -1, 12, 12}};
    for (const row& r : rows) {
        krvLayerEncodeConfig layer = video_layer(176, 144, 200000);
        layer.rc.qp_upper = r.upper;
        layer.rc.qp_lower = r.lower;
        frame_driver d(layer);
        for (int i = 0; i < 6; ++i) {
            d.Code(i == 0, 0, [](int, int qp, bool) { return 4000 >> (qp / 6); });
            EXPECT_EQ(d.min_qp, r.min);
            EXPECT_EQ(d.max_qp, r.max);
            for (int qp : d.mb_qps) {
                EXPECT_GE(qp, r.min) << r.upper << " " << r.lower;
                EXPECT_LE(qp, r.max) << r.upper << " " << r.lower;
            }
        }
    }
}

// ---- basic units

struct unit_calc {
    // One unit of ten macroblocks for each activity, in a slice that starts at 0. The previous
    // frame's QP equals this frame's, so the tests start from a steady state.
    explicit unit_calc(std::vector<uint32_t> a, int frame_qp = 30) : activities(std::move(a)), calc(0, limits) {
        calc.SetMethod(0);
        // Activities are in 1/1024 per sample, as the print test shows where 512 appears as 0.50;
        // the frame's own is thus 1.0.
        calc.SetFrameActivity(1024);
        calc.SetFrameQp(uint8_t(frame_qp));
        calc.SetPreviousFrameQp(uint8_t(frame_qp));
        calc.SetFrameLambda(krvQpToLambda(frame_qp));
        calc.SetEndsPicture(1);
        EXPECT_EQ(calc.SetRange(0, 0, 10 * int(activities.size()) - 1, 10, activities.data(), int(activities.size())),
                  0u);
    }
    // Must be declared before calc, which is built on this array. The calculator keeps reading it,
    // so a test can change a limit while a slice is being coded.
    uint8_t limits[kQpLimitBytes] = {28, 12, 36, 24, 33, 2, 3, 31, 3, 3, 0, 0};
    std::vector<uint32_t> activities;
    krvCBuQpCalcNew calc;
};

TEST(video_rate_units, the_last_unit_gets_at_least_100_bits_unless_the_slice_is_over) {
    struct row {
        int spent_per_mb;
        double budget;
    } rows[] = {{150, 100}, {148, 100}, {100, 1000}, {160, 500}};  // the last: over budget, half a unit
    // Of 3000 bits, twenty macroblocks at 150 leave 0 and at 148 leave 40, both lifted to 100; at
    // 100 they leave 1000, which is used as it is. At 160 the slice is 200 over and the unit gets
    // half its equal share of 1000.
    for (const row& r : rows) {
        unit_calc u({2048, 2048, 2048});
        u.calc.SetTarget(3000);
        for (int mb = 0; mb < 20; ++mb) {
            u.calc.GetMbQp(mb);
            u.calc.EndMb(mb, r.spent_per_mb, 30);
        }
        // Asking for the first macroblock of a unit opens it, and only then is its adjusted target
        // set.
        u.calc.GetMbQp(20);
        EXPECT_DOUBLE_EQ(u.calc.units()[2].adjusted_target, r.budget) << r.spent_per_mb;
    }
}

TEST(video_rate_units, an_overrun_on_a_flat_unit_raises_its_rest_by_5_within_the_maximum) {
    // Without the raise the slice, over its budget, is only kept from going finer than the
    // frame's 30.
    struct row {
        // At 300 a unit counts as flat and at 600 only when strict is set. A raise of -1 stands
        // for the case without one, where the QP goes to the frame's 30.
        uint32_t activity;
        int strict, headroom;
        int raise;
    } rows[] = {{300, 0, 10, 5}, {300, 0, 2, 2}, {600, 0, 10, -1}, {600, 1, 10, 5}};
    for (const row& r : rows) {
        unit_calc u({r.activity, r.activity, r.activity});
        u.calc.SetStrict(r.strict);
        u.calc.SetTarget(3000);
        // The first unit spends exactly its 1000 bits, so the overrun below belongs to the second
        // unit alone.
        for (int mb = 0; mb < 10; ++mb) {
            u.calc.GetMbQp(mb);
            u.calc.EndMb(mb, 100, 30);
        }
        const int q = u.calc.GetMbQp(10);
        // The maximum is lowered only after q was chosen, so it limits the raise and not q. With a
        // headroom of 2 the raise of 5 stops at 2.
        u.limits[kQpLimitMax] = static_cast<uint8_t>(q + r.headroom);
        // One macroblock takes 5000 bits, more than the target of the whole slice.
        u.calc.EndMb(10, 5000, q);
        ASSERT_LT(q, 30);
        EXPECT_EQ(u.calc.GetMbQp(11), r.raise < 0 ? 30 : q + r.raise)
            << r.activity << " " << r.strict << " " << r.headroom;
    }
}

TEST(video_rate_units, units_close_with_their_qp_lambda_and_bits_and_print_through_the_sink) {
    // 0.5, 4 and 1 per sample: a quiet, a busy and a medium unit, so the split of the target has
    // something to follow.
    unit_calc u({512, 4096, 1024});
    u.calc.SetTarget(3000);
    std::vector<int> qps;
    for (int mb = 0; mb < 30; ++mb) {
        qps.push_back(u.calc.GetMbQp(mb));
        u.calc.EndMb(mb, mb < 10 ? 50 : 120, qps.back());
    }
    for (int i = 0; i < 3; ++i) {
        const krvBuRecord& r = u.calc.units()[i];
        // A closed unit reports the QP of its last macroblock, here 9, 19 and 29, not an average.
        EXPECT_EQ(r.qp, qps[size_t(10 * i + 9)]) << i;
        EXPECT_NEAR(r.lambda, std::pow(2.7183, (r.qp - 13.7122) / 4.2), 1e-9);
        EXPECT_EQ(r.coded_bits, i == 0 ? 500 : 1200);
        EXPECT_EQ(r.mbs, 10);
    }
    // The busy middle unit was given the larger share.
    EXPECT_GT(u.calc.units()[1].target, u.calc.units()[0].target);
    // Within a unit the QP moves at most by the unit step from the last one.
    for (size_t i = 1; i < qps.size(); ++i)
        EXPECT_LE(std::abs(qps[i] - qps[i - 1]), u.limits[kQpLimitBasicUnitStep] + 0) << i;

    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    u.calc.PrintBuRcInfo(sink);
    // Moves back to the start, and also makes the switch from writing to reading the stream legal.
    std::rewind(sink);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, sink), nullptr);
    // Copied, because line is reused to count the remaining lines.
    const std::string first = line;
    char expected[256];
    std::snprintf(expected, sizeof expected,
                  "krvCBuQpCalcNew::PrintBuRcInfo, BuIndex=0, StartMb=    0, EndMb=    9, MbNum=   10, Target=%6d, "
                  "ATarget = %6d, Coded=   500, dLambda=%4.2f, iQp=%2d, SADbpp=0.50\n",
                  int(u.calc.units()[0].target), int(u.calc.units()[0].adjusted_target), u.calc.units()[0].lambda,
                  u.calc.units()[0].qp);
    EXPECT_EQ(first, expected);
    // One line has been read already, so three units bring the count to 3.
    int lines = 1;
    while (std::fgets(line, sizeof line, sink))
        ++lines;
    EXPECT_EQ(lines, 3);
    std::fclose(sink);
}

TEST(video_rate_units, an_update_without_a_lambda_only_shrinks_the_model) {
    krvCParamEstMethods est;
    struct row {
        double lambda;
        int64_t bits;
    } rows[] = {{0.005, 5000}, {-1, 5000}, {50, 0}};
    for (const row& r : rows) {
        krvRLambdaModel m = {2.0, -1.0};
        est.Update(&m, r.bits, 25344, 0, r.lambda, 1.0);
        // Without a usable lambda or any bits there is nothing to fit, and both parameters shrink
        // by fixed shares: alpha from 2 to 1.9, beta from -1 to -0.975.
        EXPECT_DOUBLE_EQ(m.alpha, 2.0 * (1 - 0.05)) << r.lambda;
        EXPECT_DOUBLE_EQ(m.beta, -1.0 * (1 - 0.025)) << r.lambda;
    }
    // A fit moves the model towards the lambda that was used.
    krvRLambdaModel m = kDefaultInterModel;
    const double bpp = 5000.0 / 25344;
    const double before = m.alpha * std::pow(bpp, m.beta);
    // The frame is reported with three times the lambda the model predicts for its bits. The model
    // has to move more than 10 percent that way without passing the reported lambda by more than
    // 5.
    est.Update(&m, 5000, 25344, 0, 3 * before, 1.0);
    const double after = m.alpha * std::pow(bpp, m.beta);
    EXPECT_GT(after, before * 1.1);
    EXPECT_LT(after, before * 3 * 1.05);
}

TEST(video_rate_units, parallel_slices_share_the_frame_by_activity_and_touch_only_their_own) {
    krvLayerEncodeConfig layer = video_layer(320, 192, 800000);
    frame_driver d(layer, 4, 4);
    // The third slice is four times as busy as the rest.
    for (int mb = 0; mb < d.mbs; ++mb)
        d.busy[size_t(mb)] = mb >= d.mbs / 2 && mb < 3 * d.mbs / 4 ? 4.0 : 1.0;
    // Rebuilds the statistics from the new busyness; without it the controller would still see
    // four equal slices.
    d.SetTexture(1.0);
    // It only reads busy and has no random state, so the four threads can share it.
    const auto plant = [&](int mb, int qp, bool intra) {
        return static_cast<int>(d.busy[size_t(mb)] * 120 * std::pow(2.0, (28 - qp) / 6.0) * (intra ? 3 : 1));
    };
    // These frames give the controller a history, so that the next one is decided by the model, as
    // the check of model_switch requires.
    d.Code(true, 0, plant);
    d.Code(false, 0, plant);
    d.Code(false, 0, plant);

    // The next frame's slices run on four threads at once.
    ASSERT_EQ(d.rc->SetAnalysis(0, &d.stats), 0u);
    d.rc->SetFrameSad(static_cast<int>(d.frame_sad));
    ASSERT_EQ(d.rc->StartFrame(&d.layer, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(d.rc->model_switch(), 1);
    ASSERT_EQ(d.rc->SetSlices(4, &d.layout), 0u);
    // A buffer and a writer for each slice: with a shared one the threads would race, and each
    // slice's bit count would include the others' bits.
    std::vector<std::vector<uint8_t>> buffers(4, std::vector<uint8_t>(1 << 16));
    std::vector<std::unique_ptr<krvCEncBitstream>> writers;
    for (auto& b : buffers) {
        krv_result made = 0;
        writers.push_back(std::make_unique<krvCEncBitstream>(b.data(), static_cast<int32_t>(b.size()), &made));
    }
    d.mb_qps.assign(size_t(d.mbs), -1);
    std::vector<std::thread> threads;
    for (int s = 0; s < 4; ++s) {
        // s is captured by value because the loop changes it while the thread runs. The other
        // captures are references, which stay valid since the threads are joined before this scope
        // ends.
        threads.emplace_back([&, s] {
            const auto& pair = d.layout.Pairs()[size_t(s)];
            d.CodeSlice(s, int(pair.start), int(pair.end), false, writers[size_t(s)].get(), plant);
        });
    }
    for (auto& t : threads)
        t.join();
    int64_t targets = 0;
    for (int s = 0; s < 4; ++s)
        targets += d.rc->slice_target(s);
    // The allowance of 4 is one bit of rounding for each slice.
    EXPECT_NEAR(double(targets), d.rc->frame_target(), 4.0);
    EXPECT_GT(d.rc->slice_target(2), d.rc->slice_target(0));
    // The bound is 2.25 average slices, 0.5625 of the total. Busyness alone would give the third
    // slice 4 / 7 = 0.571, so a purely proportional split would fail here.
    EXPECT_LE(d.rc->slice_target(2), 1.5 * targets / 4 * 1.5 + 1);
    for (int s = 0; s < 4; ++s) {
        const krvCBuQpCalcNew* calc = d.rc->unit_calculator(s);
        for (int u = 0; u < calc->unit_count(); ++u)
            EXPECT_GE(calc->units()[u].qp, 12) << s << " " << u;
    }
    int skip = -1;
    // Each writer counts only its own slice, so the size of the frame is their sum.
    int total = 0;
    for (auto& w : writers)
        total += static_cast<int>(w->GetBitPos());
    EXPECT_EQ(d.rc->EndFrame(0, &skip, total), 0u);
}

TEST(video_rate_units, allocation_failures_report_their_place_and_the_next_frame_retries) {
    // The arrays and per-slice objects of two slices: 4 base arrays, 9 of the controller's,
    // then an activity table and a calculator per slice.
    for (int nth = 1; nth <= 17; ++nth) {
        SCOPED_TRACE(nth);
        frame_driver d(video_layer(176, 144, 200000), 2);
        // Codes a frame with two slices first, so the arrays exist already and the failure strikes
        // while they grow to three.
        d.Code(true, 0, flat_bits(50));
        ASSERT_EQ(d.rc->StartFrame(&d.layer, 0, 0, 0, 0, 0, 0), 0u);
        ns_util::krvCPairList wider;
        for (int s = 0; s < 3; ++s)
            wider.SetPair(uint32_t(s * 33), uint32_t(s * 33 + 32), uint32_t(s));
        ns_util::krv_aligned_malloc_fail_nth(nth);
        const krv_result rc = d.rc->SetSlices(3, &wider);
        // Switched off before the checks, so no later allocation fails by accident.
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(rc, kRateCtrlNoMemory);
        // After a failure at any of these places the capacity reads 0, so the arrays count as
        // absent and not as partly grown.
        EXPECT_EQ(d.rc->slice_capacity(), 0);
    }
    // The activity table grows when a slice gets more units, the unit records likewise.
    frame_driver d(video_layer(176, 144, 200000), 3);
    d.Code(true, 0, flat_bits(50));
    d.Code(false, 0, flat_bits(50));
    ASSERT_EQ(d.rc->StartFrame(&d.layer, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_EQ(d.rc->model_switch(), 1);
    ns_util::krvCPairList whole;
    // One slice of all 99 macroblocks follows slices of 33, so it needs more units than any slice
    // had room for.
    whole.SetPair(0, uint32_t(d.mbs - 1), 0);
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(d.rc->SetSlices(1, &whole), kRateCtrlNoActivityMemory);
    ns_util::krv_aligned_malloc_fail_nth(0);
    // The same call succeeds on a second try within the frame, without another StartFrame.
    ASSERT_EQ(d.rc->SetSlices(1, &whole), 0u);
    krv_result made = 0;
    krvCEncBitstream bits(d.buffer.data(), 1024, &made);
    // The unit records grow only when the slice starts, so their failure is reported by StartSlice
    // and not by SetSlices.
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(d.rc->StartSlice(0, 0, 0, d.mbs - 1, &bits), kRateCtrlNoUnitMemory);
    ns_util::krv_aligned_malloc_fail_nth(0);
    EXPECT_EQ(d.rc->StartSlice(0, 0, 0, d.mbs - 1, &bits), 0u);
}

// ---- closed loops

// A plant whose macroblocks cost `per_mb` bits at QP 28 times their busyness, halving every
// 6 QP, intra three times as much, with seeded noise per macroblock and per frame.
struct camera_plant {
    // Overwrites the driver's busyness and rebuilds its statistics, so the controller's view and
    // the plant's bits come from the same texture. The factors average 1.1.
    camera_plant(frame_driver* d, double per_mb, uint32_t seed) : driver(d), rng(seed), base(per_mb) {
        std::uniform_real_distribution<double> texture(0.4, 1.8);
        for (double& b : d->busy)
            b = texture(rng);
        d->SetTexture(1.0);
    }
    // To be called once per frame: the frame's noise is drawn here, the noise of each macroblock
    // when the returned function runs. That function uses this object and its generator, so the
    // plant must outlive it and cannot serve several threads.
    frame_driver::plant Frame() {
        frame_noise = std::uniform_real_distribution<double>(0.85, 1.15)(rng);
        return [this](int mb, int qp, bool intra) {
            const double n = std::uniform_real_distribution<double>(0.7, 1.3)(rng);
            return static_cast<int>(driver->busy[size_t(mb)] * scene * base * frame_noise * n *
                                    std::pow(2.0, (28 - qp) / 6.0) * (intra ? 3 : 1));
        };
    }
    frame_driver* driver;
    std::mt19937 rng;
    double base;
    // Multiplies the bits of all macroblocks; run_loop raises it at a cut.
    double scene = 1.0;
    double frame_noise = 1.0;
};

struct loop_result {
    std::vector<int64_t> per_second;
    int skips = 0;
    bool qps_in_bounds = true;
    bool steps_in_limit = true;
};

// Codes at 30 frames a second for the given time, the first frame intra. The default cut_at of -1
// matches no frame, so the scene stays the same.
loop_result run_loop(frame_driver& d, camera_plant& p, int seconds, int cut_at = -1) {
    loop_result out;
    out.per_second.assign(size_t(seconds), 0);
    int prev_reported = -1;
    for (int f = 0; f < 30 * seconds; ++f) {
        if (f == cut_at) {
            // The bits triple and the texture scale goes to 4, so the controller can see the
            // change in its statistics as well as in the bits.
            p.scene = 3.0;
            d.SetTexture(4.0);
        }
        const int skip = d.Code(f == 0, 0, p.Frame());
        out.per_second[size_t(f / 30)] += d.frame_bits;
        for (int qp : d.mb_qps)
            out.qps_in_bounds = out.qps_in_bounds && qp >= d.min_qp && qp <= d.max_qp;
        // A model frame's QP stays within the frame step of the last frame's, +3 after a jump.
        if (f > 1 && d.rc->model_switch() && prev_reported >= 0) {
            // Compared with the QP the controller reported for the frame before. A frame QP at its
            // minimum or maximum is let through, because the limits may move it further than the
            // step allows.
            const int step = d.rc->GetQpLimits()[kQpLimitFrameStep];
            const bool ok = d.frame_qp >= prev_reported - step && d.frame_qp <= prev_reported + step + 3;
            if (!ok && d.frame_qp != d.min_qp && d.frame_qp != d.max_qp) out.steps_in_limit = false;
        }
        prev_reported = d.rc->GetLastQp();
        // The session drops the frames it is told to; their time passes on the caller clock.
        out.skips += skip;
        // Added to the loop's own increment: a skip of 2 after frame 90 goes on at 93, so the
        // seconds count time and not coded frames.
        f += skip;
    }
    return out;
}

TEST(video_rate_loop, the_rate_settles_within_10_percent_and_no_second_bursts) {
    struct row {
        const char* what;
        int w, h, bps, slices, parallel, mode;
    } rows[] = {
        {"one slice, mode 1", 176, 144, 150000, 1, 1, 1},
        {"four sequential slices, mode 2", 320, 192, 400000, 4, 1, 2},
        {"four parallel slices, mode 1", 320, 192, 600000, 4, 4, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        frame_driver d(video_layer(r.w, r.h, r.bps, 30.0f, r.mode), r.slices, r.parallel);
        // Targets that QP 28 meets on average, so that the default range 12..36 reaches them.
        camera_plant p(&d, r.bps / 30.0 / d.mbs, 157);
        const loop_result res = run_loop(d, p, 10);
        // The first three seconds are left to the controller for settling, and the other seven are
        // averaged. The bursts are checked over all ten.
        int64_t settled = 0;
        for (int s = 3; s < 10; ++s)
            settled += res.per_second[size_t(s)];
        EXPECT_NEAR(settled / 7.0, r.bps, 0.1 * r.bps);
        for (int s = 0; s < 10; ++s)
            EXPECT_LE(res.per_second[size_t(s)], 1.5 * r.bps) << "second " << s;
        EXPECT_TRUE(res.qps_in_bounds);
        EXPECT_TRUE(res.steps_in_limit);
        // These layers do not set the skipping flag, so no frame may be dropped to reach the rate.
        EXPECT_EQ(res.skips, 0);
    }
}

TEST(video_rate_loop, a_cut_to_a_busy_scene_asks_for_skips) {
    krvLayerEncodeConfig layer = video_layer(176, 144, 150000);
    layer.rc.flags = kCallerClock | kSkipFrames;
    frame_driver d(layer);
    // About 50 bits a macroblock at QP 28, the rate's average frame spread over 99 macroblocks.
    camera_plant p(&d, 150000 / 30.0 / d.mbs, 9);
    // Three times the bits: beyond what QP 36 can absorb, so the controller asks for drops
    // and keeps every second within half again its rate.
    const loop_result res = run_loop(d, p, 8, 90);
    // Going from QP 28 to 36 divides the bits by 2^(8 / 6), about 2.5, which is less than the
    // threefold rise at frame 90. The QP therefore ends at its maximum and dropped frames make up
    // the rest.
    EXPECT_GT(res.skips, 0);
    for (int s = 0; s < 8; ++s)
        EXPECT_LE(res.per_second[size_t(s)], 1.5 * 150000) << "second " << s;
    EXPECT_EQ(d.frame_qp, 36);
    EXPECT_TRUE(res.qps_in_bounds);
}

}  // namespace
