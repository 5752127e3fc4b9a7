/*
 * Exercises the rate controllers of the encoder without encoding a picture: the conversion between
 * QP and quantiser step, the factory, the fixed-QP controller and the bit accounting of the shared
 * base. The factory takes the old controller and returns either the same object or another one, so
 * the tests follow raw pointers to tell keeping from replacing. Frame QPs are settled by
 * StartFrame from the layer settings and then read back through the getters. Slice bits are
 * differences between writer positions, so StartSlice has to come before EndMb and EndSlice on the
 * same writer. The allocation-failure hook is state shared by the whole program, and each test
 * that arms it sets it back to 0.
 */
#include "codec/avc/krv_rate_ctrl.h"
#include "codec/avc/krv_video_rate_ctrl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace krv_rate_ctrl_test {

using namespace ns_avc;

// The shared part of every controller, with the abstract operations a bit-rate controller
// would fill in kept trivial.
struct plain_rate final : krvCRateCtrlBase {
    plain_rate() : krvCRateCtrlBase(0) {}
    // Stores the rate unchecked, which lets a test set 0 and see SetTemporalLayers refuse it.
    krv_result SetFrameRate(uint32_t fps_q10) override {
        frame_rate_ = fps_q10;
        return 0;
    }
    krv_result SetBitrate(uint32_t) override { return 0; }
    uint8_t ClampQp(int, uint8_t qp) override { return qp; }
};

// Zeroes the whole layer first, then sets ra_qp to -1, the value for "none given"; a plain 0 would
// look like a real QP.
krvLayerEncodeConfig fixed_layer(int qp, int temporal_layers = 1) {
    krvLayerEncodeConfig layer{};
    layer.rc_mode = 0;
    layer.fixed_qp = qp;
    layer.temporal_layers = temporal_layers;
    layer.ra_qp = -1;
    layer.frame_rate = 30.0f;
    return layer;
}

TEST(rate_ctrl, quantiser_steps_follow_the_doubling_table) {
    // The way back picks the lowest QP whose step is not below the value: 1149 is the step of QP 5
    // itself, and one unit more already needs QP 6.
    EXPECT_EQ(krvQstepQ10ToQp(1149), 5);
    EXPECT_EQ(krvQstepQ10ToQp(1150), 6);
    // 51 is 8 x 6 + 3, so its step is that of QP 3 doubled eight times: 912 x 256 = 233472.
    EXPECT_EQ(krvQpToQstepQ10(51), 233472u);
    EXPECT_EQ(krvQstepQ10ToQp(644), 0);
    // 207872 is 812 x 256, the step of QP 50. The last boundary is exclusive, unlike the one at
    // 1149, so only values below that step give 50.
    EXPECT_EQ(krvQstepQ10ToQp(207871), 50);
    EXPECT_EQ(krvQstepQ10ToQp(207872), 51);
    for (int qp = 0; qp <= 51; ++qp) {
        const uint32_t step = krvQpToQstepQ10(qp);
        // Within a unit of the exact step 2^((QP - 4) / 6) x 1024 in the first octave (the
        // table keeps 812 for 812.75), the error doubling with each octave.
        const double exact = std::pow(2.0, (qp - 4) / 6.0) * 1024.0;
        EXPECT_NEAR(step, exact, 1 << (qp / 6)) << qp;
        // Back to the same QP, except that the step of QP 50 already counts as the top.
        EXPECT_EQ(krvQstepQ10ToQp(step), qp < 50 ? qp : 51) << qp;
    }
}

TEST(rate_ctrl, factory_keeps_the_kind_and_replaces_across_it) {
    // Starts non-zero so that the zero checked later proves the factory wrote it.
    krv_result rc = 1;
    auto fixed = krvCreateRateCtrl(0, &rc, 0, nullptr);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(rc, 0u);
    EXPECT_NE(dynamic_cast<krvCDisableRateCtrl*>(fixed.get()), nullptr);
    // The raw pointer is only compared, since the factory takes ownership on the next call.
    krvCRateCtrlBase* const first = fixed.get();
    fixed = krvCreateRateCtrl(0, &rc, 0, std::move(fixed));
    EXPECT_EQ(fixed.get(), first);
    EXPECT_EQ(rc, 0u);

    // A bit-rate controller stays itself between modes 1 and 2, even one made elsewhere ...
    std::unique_ptr<krvCRateCtrlBase> video(new (std::nothrow) plain_rate);
    krvLayerEncodeConfig layer = fixed_layer(0);
    layer.rc_mode = 1;
    // Init takes mode 1 from the layer. plain_rate does not derive from krvCVideoRateCtrl, so a
    // factory that went by the class would replace it.
    video->Init(&layer);
    krvCRateCtrlBase* const v = video.get();
    video = krvCreateRateCtrl(0, &rc, 2, std::move(video));
    EXPECT_EQ(video.get(), v);
    // ... and gives way to a fixed-QP controller for mode 0.
    video = krvCreateRateCtrl(0, &rc, 0, std::move(video));
    EXPECT_NE(dynamic_cast<krvCDisableRateCtrl*>(video.get()), nullptr);

    // Modes 1 and 2 make the bit-rate controller, which then serves both.
    for (int mode : {1, 2}) {
        // The inner call runs first and supplies a fixed-QP controller as the old one, so rc ends
        // up with the outer call's result.
        auto made = krvCreateRateCtrl(0, &rc, mode, krvCreateRateCtrl(0, &rc, 0, nullptr));
        ASSERT_NE(dynamic_cast<krvCVideoRateCtrl*>(made.get()), nullptr) << mode;
        EXPECT_EQ(rc, 0u);
        EXPECT_EQ(made->GetMode(), mode);
        krvCRateCtrlBase* const kept = made.get();
        // 3 - mode swaps 1 and 2.
        made = krvCreateRateCtrl(0, &rc, 3 - mode, std::move(made));
        EXPECT_EQ(made.get(), kept) << mode;
    }
    // Other modes have none. The old one goes.
    for (int mode : {3, -1}) {
        auto old = krvCreateRateCtrl(0, &rc, 0, nullptr);
        EXPECT_EQ(krvCreateRateCtrl(0, &rc, mode, std::move(old)), nullptr) << mode;
        EXPECT_EQ(rc, kRateCtrlBadMode) << mode;
    }
    ns_util::krv_aligned_malloc_fail_nth(1);
    EXPECT_EQ(krvCreateRateCtrl(0, &rc, 0, nullptr), nullptr);
    // A failed allocation gives the same code as an unknown mode, so callers cannot tell the two
    // apart by rc.
    EXPECT_EQ(rc, kRateCtrlBadMode);
    // Without this reset the hook would stay armed for whatever test runs next.
    ns_util::krv_aligned_malloc_fail_nth(0);
}

TEST(fixed_qp, frame_qp_by_layer_frame_and_refresh) {
    // With three layers and the step on, QP 30 becomes 30, 29 and 26 for tid 2, 1 and 0. The floor
    // of 12 lifts a fixed QP of 5.
    struct row {
        const char* what;
        int fixed, layers, step, tid, intra, intra_offset, ra_qp, refresh_class, qp;
    } rows[] = {
        {"fixed 0 means 28", 0, 1, 0, 0, 0, 0, -1, 0, 28},
        {"plain", 33, 1, 0, 0, 0, 0, -1, 0, 33},
        {"top temporal layer keeps it", 30, 3, 1, 2, 0, 0, -1, 0, 30},
        {"middle layer one finer", 30, 3, 1, 1, 0, 0, -1, 0, 29},
        {"base layer two more", 30, 3, 1, 0, 0, 0, -1, 0, 26},
        {"no step switch", 30, 3, 0, 0, 0, 0, -1, 0, 30},
        {"one layer: no step", 30, 1, 1, 0, 0, 0, -1, 0, 30},
        {"intra offset", 30, 1, 0, 0, 1, -3, -1, 0, 27},
        {"intra offset only on intra", 30, 1, 0, 0, 0, -3, -1, 0, 30},
        {"refresh takes raQp", 30, 1, 0, 0, 1, 0, 20, 1, 20},
        {"refresh without raQp: intra range", 5, 1, 0, 0, 1, 0, -1, 1, 12},
        {"floor without refresh", 5, 1, 0, 0, 0, 0, 40, 0, 12},
        {"raQp ignored without refresh", 30, 1, 0, 0, 0, 0, 20, 0, 30},
    };
    for (const row& r : rows) {
        // A new controller per row keeps one row's QP from leaking into the next.
        krvCDisableRateCtrl rate(0);
        krvLayerEncodeConfig layer = fixed_layer(r.fixed, r.layers);
        layer.temporal_qp_step = r.step;
        layer.rc.intra_qp_offset = r.intra_offset;
        layer.ra_qp = r.ra_qp;
        layer.refresh_class = r.refresh_class;
        ASSERT_EQ(rate.Init(&layer), 0u) << r.what;
        ASSERT_EQ(rate.StartFrame(&layer, r.intra, 0, 0, r.tid, 0, 0), 0u) << r.what;
        int mb_qp = -1;
        EXPECT_EQ(rate.GetMbQp(0, 0, &mb_qp, nullptr), 0u);
        EXPECT_EQ(mb_qp, r.qp) << r.what;
        EXPECT_EQ(rate.GetFrameQp(), r.qp) << r.what;
        // Any non-zero start works: EndFrame must write the 0 itself, as a fixed QP drops no frame
        // to save bits.
        int skip = 7;
        EXPECT_EQ(rate.EndFrame(r.tid, &skip, 1000), 0u);
        EXPECT_EQ(skip, 0);
        EXPECT_EQ(rate.GetLastQp(), r.qp) << r.what;
    }
}

TEST(fixed_qp, frame_qp_with_offsets_and_a_direct_input_entry) {
    // The sum is clamped to 0..51 after the floor of 12 has been applied, which is why 13 - 20
    // gives 0 and not 12.
    struct row {
        int fixed, offset, qp;
    } rows[] = {{50, 3, 51}, {30, -2, 28}, {30, 0, 30}, {13, -20, 0}};  // the last: no wrap below 0
    krvCDisableRateCtrl rate(0);
    for (const row& r : rows) {
        krvLayerEncodeConfig layer = fixed_layer(r.fixed);
        rate.Init(&layer);
        rate.StartFrame(&layer, 0, 0, 0, 0, 0, 0);
        rate.SetQpOffset(static_cast<int8_t>(r.offset));
        EXPECT_EQ(rate.GetFrameQp(), r.qp) << r.fixed << " " << r.offset;
    }
    krvDirectInputFrame entry{};
    // The last row left an offset of -20 and a QP of 0, yet the entry's 17 comes back whole.
    entry.frame_qp = 17;
    rate.SetTranscodeHint(&entry);
    EXPECT_EQ(rate.GetFrameQp(), 17);
    rate.SetTranscodeHint(nullptr);
    EXPECT_EQ(rate.GetFrameQp(), 0);
}

TEST(fixed_qp, reencoding_wants_a_million_bits_and_steps_up_within_the_limits) {
    krvCDisableRateCtrl rate(0);
    EXPECT_EQ(rate.CheckReencode(999999, 1, 0), 0);
    EXPECT_EQ(rate.CheckReencode(1000000, 1, 0), 1);
    for (auto [fixed, after] : {std::pair{30, 31}, {51, 51}}) {
        krvLayerEncodeConfig layer = fixed_layer(fixed);
        // No Init here: StartFrame alone takes the fixed QP from the layer.
        rate.StartFrame(&layer, 0, 0, 0, 0, 0, 0);
        rate.RaiseQpForReencode(0, 0);
        EXPECT_EQ(rate.GetFrameQp(), after);
    }
    krvCRateCtrlBase& base = rate;
    // The qualified name bypasses the override, showing that the base asks for no second pass even
    // at five million bits.
    EXPECT_EQ(base.krvCRateCtrlBase::CheckReencode(5000000, 0, 0), 0);
}

TEST(rate_ctrl, refusals_and_the_temporal_period) {
    plain_rate rate;
    EXPECT_EQ(rate.SetAnalysis(1, nullptr), kRateCtrlNoAnalysis);
    // The address does not point to a real record, so the call may keep or test the pointer but
    // must not read through it.
    EXPECT_EQ(rate.SetAnalysis(0, reinterpret_cast<const krvPicStatsRecord*>(&rate)), 0u);
    EXPECT_EQ(rate.SetTemporalLayers(3), 0u);  // the default 30 fps counts as a rate
    rate.SetFrameRate(0);
    EXPECT_EQ(rate.SetTemporalLayers(2), kRateCtrlNoFrameRate);

    // The count is cut to the maximum and never falls below 1, so a maximum of 0 still stores 1.
    struct row {
        int max, n, stored;
    } rows[] = {{8, 3, 3}, {8, 10, 8}, {0, 3, 1}, {4, 4, 4}};
    for (const row& r : rows) {
        rate.SetMaxParallelSlices(r.max);
        rate.SetParallelSlices(r.n);
        EXPECT_EQ(rate.parallel_slices(), r.stored) << r.max << " " << r.n;
    }
}

TEST(rate_ctrl, slice_and_macroblock_bits_come_from_the_writer) {
    std::vector<uint8_t> buffer(256);
    krv_result rc = 1;
    krvCEncBitstream bits(buffer.data(), int32_t(buffer.size()), &rc);
    ASSERT_EQ(rc, 0u);
    plain_rate rate;
    ASSERT_EQ(rate.SetSlices(2, nullptr), 0u);
    EXPECT_EQ(rate.slice_count(), 2);
    bits.PutBits(13, 5);  // whatever came before the slice
    // Remembers position 13 as the start of slice 1, so the earlier bits stay out of its count.
    rate.StartSlice(0, 1, 0, 9, &bits);
    int qp = 0;
    rate.GetMbQp(1, 0, &qp, &bits);
    EXPECT_EQ(qp, 28);
    bits.PutBits(30, 7);
    bits.PutBits(9, 1);  // crosses a word
    rate.EndMb(0, 1, 0, qp, &bits);
    // 30 + 9 = 39, measured by EndMb while the slice is still open.
    EXPECT_EQ(rate.GetSliceBits(1, &bits), 39);
    bits.PutBits(5, 1);
    rate.EndSlice(0, 1, &bits);
    EXPECT_EQ(rate.GetSliceBits(1, &bits), 44);
    EXPECT_EQ(static_cast<int>(bits.GetBitPos()), 13 + 44);
    // The macroblock's bits are what EndMb measured; the slice's what EndSlice measured.
    rate.StartSlice(0, 0, 0, 0, &bits);
    // The writer stands at 57, but slice 0 starts there and so counts nothing.
    EXPECT_EQ(rate.GetSliceBits(0, &bits), 0);
    // A second layout no larger keeps the arrays.
    ASSERT_EQ(rate.SetSlices(1, nullptr), 0u);
    EXPECT_EQ(rate.slice_capacity(), 2);
}

TEST(rate_ctrl, a_failed_slice_allocation_frees_all_and_can_be_retried) {
    // Each pass fails a different one of the first four allocations, so the cleanup is tried with
    // zero to three arrays already made.
    for (int nth = 1; nth <= 4; ++nth) {
        plain_rate rate;
        ns_util::krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(rate.SetSlices(4, nullptr), kRateCtrlNoMemory) << nth;
        ns_util::krv_aligned_malloc_fail_nth(0);
        // Capacity 0 is what makes the next SetSlices allocate again instead of trusting arrays
        // that are gone.
        EXPECT_EQ(rate.slice_capacity(), 0) << nth;
        // Tried again at the next frame: the arrays exist then (the sanitizer run sees a
        // write to a missing array or a leak of the ones made before the failure).
        ASSERT_EQ(rate.SetSlices(4, nullptr), 0u) << nth;
        EXPECT_EQ(rate.slice_capacity(), 4);
        std::vector<uint8_t> buffer(16);
        krv_result rc = 0;
        krvCEncBitstream bits(buffer.data(), 16, &rc);
        for (int s = 0; s < 4; ++s) {
            rate.StartSlice(0, s, 0, 0, &bits);
            rate.EndSlice(0, s, &bits);
        }
    }
}

}  // namespace
