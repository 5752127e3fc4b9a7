// The encode controller's output: when a record is issued, the header and layer fields it
// carries for each configuration and option, the one-layer stand-in entry when no level fits
// the capture, the layer descriptor, the spare bitrate and the option setters.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "source/encode_controller.h"
#include "tests/source/encode_rig.h"

namespace encode_output_test {

using namespace Corvane;
using namespace encode_rig;

// Stands for "not written", which differs from null. A poll can thus end in three ways: a record,
// a null written by the controller, or this value still in place. It points at nothing and must be
// compared, not dereferenced.
krvEncodeParam* const kUntouched = reinterpret_cast<krvEncodeParam*>(uintptr_t{0x1234});

// GetEncodeParams with an out pointer that shows whether it was written.
struct Poll {
    // The return value of GetEncodeParams, kept apart from the pointer because a poll without a
    // record may either write null or write nothing.
    bool issued;
    krvEncodeParam* out;
};
// Presets the pointer to kUntouched, makes the call, and copies the pointer afterwards, so the
// result shows what the call did to it. Polling consumes a pending change, so two polls in a row
// are not equivalent.
Poll PollParams(CEncodeController& c) {
    krvEncodeParam* out = kUntouched;
    const bool issued = c.GetEncodeParams(&out);
    return {issued, out};
}

// Walks one controller through a sequence in which the state carries over: first record, quiet
// poll, bandwidth drop, forced level, bandwidth drop under the forced level. Reordering the steps
// changes what later polls are expected to return.
TEST(encode_output, a_record_follows_a_change_a_new_forced_level_or_nothing) {
    Rig none(1000000, {});
    EXPECT_EQ(PollParams(none.ctl).out, nullptr) << "no table";

    // The expected bitrates imply 100000 bit/s per step, level n carrying (n + 1) x 100000. Level
    // 4 is 500000, and 60 % of it is the 300000 below; level 2 is 300000, which gives 180000.
    Rig s(1000000, SameSizeTable(6));
    EXPECT_EQ(PollParams(s.ctl).out, nullptr) << "no cap";
    s.Place(5, 640, 360, BandwidthForLevel(4));
    krvEncodeParam* record = nullptr;
    // Peeking hands back the last issued record and creates none, so before the first issue it
    // reports false even though a level has been placed.
    EXPECT_FALSE(s.ctl.PeekEncodeParams(&record)) << "nothing issued yet";
    EXPECT_EQ(record, nullptr);
    const Poll first = PollParams(s.ctl);
    ASSERT_TRUE(first.issued);
    ASSERT_NE(first.out, nullptr);
    EXPECT_EQ(first.out->pSpatialLayer[0].nBitrate, 300000) << "level 4 at 60 %";
    // With a table and a cap in place, a quiet poll writes null instead of leaving the pointer
    // alone; the forced level beyond the table further down behaves differently.
    EXPECT_EQ(PollParams(s.ctl).out, nullptr) << "no change since";
    ASSERT_TRUE(s.ctl.PeekEncodeParams(&record));
    // The peeked pointer is the issued one, even though a poll without a record came in between.
    EXPECT_EQ(record, first.out);

    s.At(1000);
    s.ctl.OnBandwidth(BandwidthForLevel(2), 0, 1);
    Poll p = PollParams(s.ctl);
    ASSERT_TRUE(p.issued);
    EXPECT_EQ(p.out->pSpatialLayer[0].nBitrate, 180000);

    // A forced level equal to the current one issues nothing; another is issued once and
    // then held against the level decisions.
    s.ctl.ForceLevel(2);
    // Level 2 is already current after the bandwidth drop, so forcing it gives the poll nothing to
    // report.
    EXPECT_EQ(PollParams(s.ctl).out, nullptr);
    s.ctl.ForceLevel(4);
    p = PollParams(s.ctl);
    ASSERT_TRUE(p.issued);
    EXPECT_EQ(p.out->pSpatialLayer[0].nBitrate, 300000);
    EXPECT_EQ(Current(s.ctl), 4);
    EXPECT_EQ(PollParams(s.ctl).out, nullptr);
    s.At(2000);
    s.ctl.OnBandwidth(BandwidthForLevel(1), 0, 1);
    // The bandwidth report moves the current level to 1 at once, in spite of the forced 4. The
    // next poll puts 4 back and issues a record in doing so, which is why the level is read both
    // before and after it.
    EXPECT_EQ(Current(s.ctl), 1);
    p = PollParams(s.ctl);
    ASSERT_TRUE(p.issued);
    EXPECT_EQ(Current(s.ctl), 4) << "pinned";

    // A level forced before the table had a cap may lie beyond the table: no record, and
    // the caller's pointer stays.
    Rig beyond(1000000, SameSizeTable(6));
    // The table holds levels 0 to 5, yet 9 is accepted and returned as given, since the range is
    // not applied at this point. The poll is where the bad index shows, by issuing nothing.
    EXPECT_EQ(beyond.ctl.ForceLevel(9), 9);
    beyond.Place(5, 640, 360, 10000000);
    p = PollParams(beyond.ctl);
    EXPECT_FALSE(p.issued);
    EXPECT_EQ(p.out, kUntouched);
}

// Times are the rig's base plus the offset given to At, so an issue at 100 is stamped 1000100. The
// stamp moves on an issue, on a peek that comes late enough, or on an explicit touch.
TEST(encode_output, issuing_and_peeking_touch_the_adjustment_time) {
    Rig s(1000000, SameSizeTable(4));
    s.Place(3, 640, 360, 10000000);
    s.At(100);
    ASSERT_NE(Issue(s.ctl), nullptr);
    EXPECT_EQ(s.ctl.GetLastAdjustTouch(), 1000100u);
    krvEncodeParam* out = nullptr;
    // 5099 - 100 = 4999 ms since the issue, one short of the limit. At 5100 the difference is
    // exactly 5000 and the peek renews the stamp, so the limit itself counts as elapsed.
    s.At(5099);
    EXPECT_TRUE(s.ctl.PeekEncodeParams(&out));
    EXPECT_EQ(s.ctl.GetLastAdjustTouch(), 1000100u) << "within 5000 ms a peek leaves it";
    s.At(5100);
    EXPECT_TRUE(s.ctl.PeekEncodeParams(&out));
    EXPECT_EQ(s.ctl.GetLastAdjustTouch(), 1005100u);
    s.At(5200);
    // Just 100 ms after the last stamp, so the interval alone would not renew it; passing true
    // does so regardless.
    EXPECT_EQ(s.ctl.TouchAdjustTime(true), 1005200u);
    EXPECT_EQ(s.ctl.GetLastAdjustTouch(), 1005200u);
}

// The fields every case checks, for one layer of the record.
struct LayerFields {
    // The case table fills these by position: {3, 1, 2, 0, 30} reads as three temporal layers, QoS
    // 1, complexity 2, no long-term reference and a random-access period of 30. A new field in the
    // middle would shift the rows.
    uint8_t temporal;
    int32_t qos, complexity, ltr, randomAccess;
};

// Each row builds its own controller, so no option leaks into the next. The configuration goes in
// through the constructor and the options through setters, both ahead of the first record, which
// therefore already reflects them.
TEST(encode_output, header_and_layers_follow_the_configuration_and_options) {
    using Setup = std::function<void(EncodeControlConfig&)>;
    using Options = std::function<void(CEncodeController&)>;
    const Setup plain = [](EncodeControlConfig&) {};
    const Options none = [](CEncodeController&) {};
    const struct {
        const char* name;
        Setup config;
        uint32_t mode;
        Options options;
        uint32_t captureWidth, captureHeight;
        float captureRate;
        // Compared with nConnectMode, not with the streamKind set in the configuration. It is 2 in
        // the rows whose layers have long-term references enabled, stream kind 4 among them, and 3
        // in the others.
        uint16_t streamKind;
        // Expected nSourceLevel. Without options it is 1 for the 1920x1080 capture and 0 for
        // 1280x720; mode option 0 raises the small capture to 1, and the special modes give 2 for
        // it.
        int32_t modeWord;
        // Bits add up when modes are combined: special modes 2 and 3 together give 0x10100000,
        // while mode 1 alone gives 0x8000.
        uint32_t specialFlags;
        LayerFields layer0, layer1;  // 320x180 and 1920x1080
    } cases[] = {
        // clang-format off
        {"defaults", plain, 0, none, 1920, 1080, 30, 3, 1, 0, {3, 1, 2, 0, 0}, {2, 1, 2, 0, 0}},
        {"a capture of at most 1280x720 (a 1280x720 table)", plain, 0, none, 1280, 720, 30, 3, 0, 0, {3, 1, 2, 0, 0}, {3, 1, 2, 0, 0}},
        {"below 18 frames a second", plain, 0, none, 1920, 1080, 17.9f, 3, 1, 0, {2, 1, 2, 0, 0}, {2, 1, 2, 0, 0}},
        {"long-term references", [](EncodeControlConfig& c) { c.ltrMode = 1; }, 0, none, 1920, 1080, 30, 2, 1, 0, {2, 1, 2, 1, 0}, {2, 1, 2, 1, 0}},
        {"stream kind 4", [](EncodeControlConfig& c) { c.streamKind = 4; }, 0, none, 1920, 1080, 30, 2, 1, 0, {1, 2, 2, 1, 0}, {1, 2, 2, 1, 0}},
        {"three layers above 720p, kind 0", [](EncodeControlConfig& c) { c.layerOptions = 1; }, 0, none, 1920, 1080, 30, 3, 1, 0, {3, 1, 2, 0, 0}, {3, 1, 2, 0, 0}},
        {"three layers above 720p, kind 3", [](EncodeControlConfig& c) { c.layerOptions = 1; c.streamKind = 3; }, 0, none, 1920, 1080, 30, 3, 1, 0, {3, 1, 2, 0, 0}, {3, 1, 2, 0, 0}},
        {"not for kind 1", [](EncodeControlConfig& c) { c.layerOptions = 1; c.streamKind = 1; }, 0, none, 1920, 1080, 30, 3, 1, 0, {3, 1, 2, 0, 0}, {2, 1, 2, 0, 0}},
        {"not at 17 fps either", [](EncodeControlConfig& c) { c.layerOptions = 1; }, 0, none, 1920, 1080, 17, 3, 1, 0, {2, 1, 2, 0, 0}, {3, 1, 2, 0, 0}},
        {"mode option 0", plain, 0, [](CEncodeController& c) { c.SetModeOption(0); }, 1280, 720, 30, 3, 1, 0, {3, 1, 2, 0, 0}, {3, 1, 2, 0, 0}},
        {"special mode 1", plain, 0, [](CEncodeController& c) { c.SetSpecialMode1(true); }, 1280, 720, 30, 3, 2, 0x8000, {3, 1, 2, 0, 0}, {3, 1, 2, 0, 0}},
        {"special modes 2 and 3", plain, 0, [](CEncodeController& c) { c.SetSpecialMode2(true); c.SetSpecialMode3(true); }, 1280, 720, 30, 3, 2, 0x10100000, {3, 1, 2, 0, 0}, {3, 1, 2, 0, 0}},
        {"random access", plain, 0, [](CEncodeController& c) { c.SetRandomAccessFlag(true); }, 1920, 1080, 30, 3, 1, 0, {3, 1, 2, 0, 30}, {2, 1, 2, 0, 30}},
        // Mode 1 starts with QoS off; its complexity rule picks the lowest position unless
        // asked to adapt.
        {"mode 1", plain, 1, none, 1920, 1080, 30, 3, 1, 0, {3, 0, 0, 0, 0}, {2, 0, 0, 0, 0}},
        {"mode 1, adaptive", plain, 1, [](CEncodeController& c) { c.SetAdaptiveComplexity(true); }, 1920, 1080, 30, 3, 1, 0, {3, 0, 2, 0, 0}, {2, 0, 2, 0, 0}},
        {"mode 1, adaptive, layer-count mode: layer 0", plain, 1, [](CEncodeController& c) { c.SetAdaptiveComplexity(true); c.SetLayerCountMode(1, 5); }, 1920, 1080, 30, 3, 1, 0, {3, 0, 0, 0, 0}, {2, 0, 2, 0, 0}},
        {"layer-count option 1: small layers", plain, 1, [](CEncodeController& c) { c.SetAdaptiveComplexity(true); c.SetLowBitrateMode(true); c.SetLayerCountMode(1, 1); }, 1920, 1080, 30, 3, 1, 0, {3, 0, 0, 0, 0}, {2, 0, 2, 0, 0}},
        {"layer-count option 3 left alone by 5", plain, 1, [](CEncodeController& c) { c.SetAdaptiveComplexity(true); c.SetLowBitrateMode(true); c.SetLayerCountMode(1, 5); }, 1920, 1080, 30, 3, 1, 0, {3, 0, 2, 0, 0}, {2, 0, 2, 0, 0}},
        {"layer-count mode cleared", plain, 1, [](CEncodeController& c) { c.SetAdaptiveComplexity(true); c.SetLayerCountMode(1, 1); c.SetLayerCountMode(0, 0); }, 1920, 1080, 30, 3, 1, 0, {3, 0, 2, 0, 0}, {2, 0, 2, 0, 0}},
        {"mode 1 with long-term references and low bitrate", [](EncodeControlConfig& c) { c.ltrMode = 1; }, 1, [](CEncodeController& c) { c.SetLowBitrateMode(true); }, 1920, 1080, 30, 2, 1, 0, {2, 0, 2, 1, 0}, {2, 0, 2, 1, 0}},
        {"mode 1 on a large machine", plain, 1, [](CEncodeController& c) { c.OnCpuStatus({1, 4, 10, 10, 0, 3}); }, 1920, 1080, 30, 3, 1, 0, {3, 0, 2, 0, 0}, {2, 0, 2, 0, 0}},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeControlConfig config{};
        c.config(config);
        const bool hd = c.captureWidth > 1280;
        // The top layer is matched to the capture, because a 1920x1080 level would not fit a
        // 1280x720 capture and the controller would fall back to its one-layer entry instead of
        // this table.
        const uint32_t topWidth = hd ? 1920 : 1280, topHeight = hd ? 1080 : 720;
        Rig s(1000000, {Level({{320, 180, 30, 200000}, {topWidth, topHeight, 30, 2000000}})}, config, c.mode);
        c.options(s.ctl);
        // The largest 32-bit bandwidth keeps the rate from deciding anything here, so differences
        // between rows come from the configuration, the options and the capture.
        s.Place(0, c.captureWidth, c.captureHeight, 0xFFFFFFFFu, c.captureRate);
        const krvEncodeParam* out = Issue(s.ctl);
        ASSERT_NE(out, nullptr);
        EXPECT_FLOAT_EQ(out->nInputFrameRate, c.captureRate);
        EXPECT_FLOAT_EQ(out->nActualFrameRate, c.captureRate);
        EXPECT_EQ(out->nConnectMode, c.streamKind) << "the flag byte after it is 0";
        EXPECT_EQ(out->nSourceLevel, c.modeWord);
        EXPECT_EQ(out->nSourceProcFlag, c.specialFlags);
        EXPECT_EQ(out->nPreprocLevel, 2);
        // Must stop the case on failure, because the loop below indexes both layers.
        ASSERT_EQ(out->nSpatialLayerNum, 2);
        const LayerFields* expected[2] = {&c.layer0, &c.layer1};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const krvEncodeLayerParam& l = out->pSpatialLayer[i];
            EXPECT_EQ(l.nTemporalLayerNum, expected[i]->temporal);
            EXPECT_EQ(l.nLayerQosLevel, expected[i]->qos);
            EXPECT_EQ(l.nLayerComplexityLevel, expected[i]->complexity);
            EXPECT_EQ(l.stReferenceFrameCtrl.nLongTermRefEnabled, expected[i]->ltr);
            EXPECT_EQ(l.stRandomAccessCtrl.nPeriod, expected[i]->randomAccess);
            // The layer rate is the table's 30 limited by the capture: at 17.9 the layer gets
            // 17.9, at 30 it keeps 30.
            EXPECT_FLOAT_EQ(l.nFrameRate, std::min(30.0f, c.captureRate));
            // The fields no option changes.
            EXPECT_EQ(l.nProfileIdx, 2);
            EXPECT_EQ(l.nLevelIdx, -1) << "255: automatic";
            EXPECT_EQ(l.nEntropyCodingMode, 0) << "not Baseline";
            EXPECT_EQ(l.nFixQp, -1);
            EXPECT_EQ(l.stRandomAccessCtrl.nFixQp, -1);
            EXPECT_EQ(l.stRandomAccessCtrl.nType, 0);
            EXPECT_EQ(l.stReferenceFrameCtrl.nRefFrameNum, 16);
            EXPECT_EQ(l.stReferenceFrameCtrl.nSingleRefUsed, 1);
            EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceBytes, 0);
            EXPECT_EQ(l.nCustomMaxMbps, 0);
            EXPECT_EQ(l.nMaxStaticMbps, 0);
            EXPECT_EQ(l.nToolsControlFlag, 0);
            EXPECT_EQ(l.nCodecMode, 0);
            for (int t = 0; t < ns_util::kKrvMaxTemporalLayers; ++t)
                EXPECT_EQ(l.pTemporalFrameRate[t], 0.0f);
        }
        // Bit 23 reports mode word 1. Both 0 and the 2 of the special modes leave it clear.
        EXPECT_EQ(StatusBit(s.ctl, 23), c.modeWord == 1 && c.specialFlags == 0 ? 1u : 0u);
    }
}

// One-second encode-time windows under a processor load, as the owner reports them.
void RunWindows(BasicRig<>& s, uint32_t* t, uint32_t load, uint32_t frameMs, int count) {
    // One pass covers one second: a burst of processor samples and a frame time at its start, then
    // a second frame time 1000 ms later. The next pass begins at the moment the last one ended,
    // and since t is advanced through the pointer, consecutive calls form one unbroken timeline.
    for (int i = 0; i < count; ++i) {
        s.At(*t);
        for (int k = 0; k < 12; ++k)
            s.ctl.OnCpuStatus({CpuStatusSample::kNoOpinion, 4, load, load, 0, 0});
        s.ctl.OnFrameEncodeTime(frameMs);
        s.At(*t += 1000);
        s.ctl.OnFrameEncodeTime(frameMs);
    }
}

// The encode-time state builds up over many windows, so the phases below depend on their order:
// low load with slow frames first raises the threads, then high load takes them down again.
TEST(encode_output, encode_time_state_reaches_threads_qos_and_the_mode_word) {
    Rig s(1000000, SameSizeTable(4, 1280, 720));
    s.Place(3, 1280, 720, 10000000);
    ASSERT_NE(Issue(s.ctl), nullptr);
    // Slow windows: complexity down twice, QoS off, threads up; then a hot processor
    // brings the threads down to the cores and switches tools 2 and 1 off.
    uint32_t t = 100;
    RunWindows(s, &t, 10, 40, 5 * 6);
    RunWindows(s, &t, 80, 40, 7);
    // Runs one window at a time until the top three bits of word 1 read 6, binary 110. The exact
    // number of windows is not fixed by the test; the guard ends the loop after 60 if the state is
    // never reached, and the assertion after it then fails.
    for (int guard = 0; guard < 60 && (Word(s.ctl, 1) >> 29) != 6; ++guard)
        RunWindows(s, &t, 80, 40, 1);
    ASSERT_EQ(Word(s.ctl, 1) >> 29, 6u) << "tools 1 and 2 off";
    const krvEncodeParam* out = Issue(s.ctl);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->nSourceLevel, 1) << "tool 1 off";
    const krvEncodeLayerParam& l = out->pSpatialLayer[0];
    EXPECT_EQ(l.nLayerQosLevel, 0);
    EXPECT_EQ(l.nLayerComplexityLevel, 0);
    // The 4 matches the core count that RunWindows reports in its processor samples. Slices and
    // threads agree until option bit 1 separates them below.
    EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceNum, 4);
    EXPECT_EQ(l.stSliceThreadInfoCtrl.nThreadNum, 4);
    // The value 2 is bit 1. It takes the slice count to 0 and turns nCodecMode to 2, while the
    // thread count stays at 4.
    s.ctl.UpdateOptionFlags(2, 0);
    out = Issue(s.ctl);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pSpatialLayer[0].stSliceThreadInfoCtrl.nSliceNum, 0) << "option bit 1";
    EXPECT_EQ(out->pSpatialLayer[0].stSliceThreadInfoCtrl.nThreadNum, 4);
    EXPECT_EQ(out->pSpatialLayer[0].nCodecMode, 2);

    // 640 wide or 360 high: no thread counts.
    Rig small(1000000, {Level({{640, 720, 30, 500000}, {1280, 360, 30, 500000}, {1280, 720, 30, 500000}})});
    small.Place(0, 1280, 720, 10000000);
    uint32_t u = 100;
    RunWindows(small, &u, 10, 40, 4 * 6);
    // Bits 10 to 15 of word 12 must hold a non-zero count first; otherwise the zeros expected for
    // the two smaller layers would prove nothing.
    ASSERT_GT((Word(small.ctl, 12) >> 10) & 63, 0u);
    out = Issue(small.ctl);
    ASSERT_NE(out, nullptr);
    // Layer 0 is 640x720 and layer 1 is 1280x360, so each falls short in one dimension alone. That
    // is enough to lose the thread count; the 1280x720 layer gets 6.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(out->pSpatialLayer[i].stSliceThreadInfoCtrl.nThreadNum, i == 2 ? 6 : 0) << i;

    // The tool step (QoS on) asks for QoS level 2.
    Rig step(1000000, SameSizeTable(4));
    step.ctl.ClearInitialReduction();
    step.Place(3, 640, 360, 10000000);
    uint32_t v = 100;
    RunWindows(step, &v, 10, 10, 11);
    // Confirms that the quick 10 ms frames at low load really led to the tool step, so that the
    // QoS level 2 below has this cause and is not the usual 1.
    ASSERT_EQ(StatusBit(step.ctl, 1), 1u);
    out = Issue(step.ctl);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pSpatialLayer[0].nLayerQosLevel, 2);
}

// An estimate describes what the receiving side can decode, and the last layer is restricted to it
// while the layer below keeps its normal fields. Two layers are needed to show that difference.
TEST(encode_output, the_estimate_layer_follows_the_far_decoder) {
    const struct {
        // H.264 profile_idc values: 66 Baseline, 77 Main, 88 Extended, 100 High. They map to
        // profile 0, 1, 0 and 2, so Extended is treated like Baseline.
        uint8_t profileIdc, level;
        uint8_t profile;
        // A level passes through up to 16: 12 stays 12, while 31 and 40 both end at 16, and 0
        // stays 0.
        int8_t levelIdx;
        int32_t baseline;
    } cases[] = {{77, 31, 1, 16, 0}, {66, 12, 0, 12, 1}, {100, 40, 2, 16, 0}, {88, 0, 0, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.profileIdc));
        Rig s(1000000, {Level({{320, 180, 30, 200000}, {1280, 720, 30, 1000000}})});
        // The fourth field packs the profile in the low byte, the level in the next and 120 in the
        // upper half. Level 31 with profile 77 gives 7864320 + 7936 + 77 = 7872333.
        s.ctl.SetBandwidthEstimate(
            0, {1, 0, 5000000, (120u << 16) | (uint32_t{c.level} << 8) | c.profileIdc, 68, 0});
        s.Place(0, 1280, 720, 10000000);
        const krvEncodeParam* out = Issue(s.ctl);
        ASSERT_NE(out, nullptr);
        const krvEncodeLayerParam& base = out->pSpatialLayer[0];
        const krvEncodeLayerParam& top = out->pSpatialLayer[1];
        EXPECT_EQ(top.nProfileIdx, c.profile);
        EXPECT_EQ(top.nEntropyCodingMode, c.baseline);
        EXPECT_EQ(top.nLevelIdx, c.levelIdx);
        EXPECT_EQ(top.nTemporalLayerNum, 1);
        EXPECT_EQ(top.stReferenceFrameCtrl.nLongTermRefEnabled, 0);
        EXPECT_EQ(top.stReferenceFrameCtrl.nRefFrameNum, 1);
        EXPECT_EQ(top.nToolsControlFlag, 2);
        EXPECT_EQ(base.nProfileIdx, 2) << "only the last layer";
        EXPECT_EQ(base.nTemporalLayerNum, 3);
        EXPECT_EQ(base.stReferenceFrameCtrl.nRefFrameNum, 16);
    }
}

// Below, m is the bitrate for quality 1 at the size in question. The full capture is used from m /
// 2.5 = 643987 upwards, so 700000 keeps 1280x720 while 300000 halves it. The frame rate is 24 x
// (bitrate / m) squared, held between 3 and 24.
TEST(encode_output, no_fitting_level_gets_a_one_layer_entry_from_the_bandwidth) {
    // The bit/s a quality of 1 takes at 24 frames a second, as the issue computes them.
    ASSERT_EQ(CalcBitrateForQuality(1280, 720, 24, 1.0f), 1609968u);
    ASSERT_EQ(CalcBitrateForQuality(640, 360, 24, 1.0f), 569209u);
    // Usable bit/s = bandwidth x 95 %.
    const auto bandwidthFor = [](uint32_t usable) {
        // Rounds up so that taking 95 % lands on the wanted figure again: 300000 becomes 315790,
        // and 95 % of that is 300000 after truncation. Rounding down would fall just short and
        // upset the 10 % limits.
        return static_cast<uint32_t>((uint64_t{usable} * 100 + 94) / 95);
    };
    // The steps form a sequence. The 10 % band is measured from the last issued bitrate, not the
    // last reported bandwidth: after 300000 was issued, 330000 and then 270000 are both held,
    // though they lie far apart. 331000 is the first to leave the band.
    const struct {
        const char* name;
        uint32_t usable;
        // When false, the size, bitrate and rate of the row are placeholders and are not compared.
        bool issued;
        uint32_t width, height, bitrate;
        double frameRate;
    } script[] = {
        {"halved: 300000 is below m / 2.5", 300000, true, 640, 360, 300000,
         24.0 * std::pow(300000.0 / 569209, 2)},
        {"the same bandwidth", 300000, false, 0, 0, 0, 0},
        {"within 10 % above", 330000, false, 0, 0, 0, 0},
        {"within 10 % below", 270000, false, 0, 0, 0, 0},
        {"beyond 10 %", 331000, true, 640, 360, 331000, 24.0 * std::pow(331000.0 / 569209, 2)},
        {"the whole capture", 700000, true, 1280, 720, 700000, 24.0 * std::pow(700000.0 / 1609968, 2)},
        {"at most 1.5 m, at most 24 fps", 3000000, true, 1280, 720, 2414952, 24},
        {"at least 3 fps", 50000, true, 640, 360, 50000, 3},
    };
    for (const uint32_t base : kBases) {
        SCOPED_TRACE(base);
        // Both levels are 1920x1080 and the capture is 1280x720, so neither fits even though the
        // bandwidth side is in order.
        Rig s(base, {Level({{1920, 1080, 30, 3000000}}), Level({{1920, 1080, 30, 4000000}})});
        s.ctl.OnBandwidth(bandwidthFor(script[0].usable), 0, 1);
        ASSERT_TRUE(s.ctl.SetMaxLevel(1));
        EXPECT_FALSE(s.ctl.SetCaptureSize(1280, 720, 30));
        EXPECT_EQ(StatusBit(s.ctl, 3), 1u) << "no level fits";
        uint32_t t = 0;
        for (const auto& step : script) {
            SCOPED_TRACE(step.name);
            s.At(t += 100);
            s.ctl.OnBandwidth(bandwidthFor(step.usable), 0, 1);
            const Poll p = PollParams(s.ctl);
            EXPECT_EQ(p.issued, step.issued);
            if (!step.issued) {
                // Without a fitting level a quiet poll leaves the pointer as it was, whereas with
                // a fitting table it writes null.
                EXPECT_EQ(p.out, kUntouched);
                continue;
            }
            ASSERT_NE(p.out, nullptr);
            ASSERT_NE(p.out, kUntouched);
            ASSERT_EQ(p.out->nSpatialLayerNum, 1);
            const krvEncodeLayerParam& l = p.out->pSpatialLayer[0];
            EXPECT_EQ(l.nWidth, static_cast<int32_t>(step.width));
            EXPECT_EQ(l.nHeight, static_cast<int32_t>(step.height));
            EXPECT_EQ(l.nBitrate, static_cast<int32_t>(step.bitrate));
            // A tolerance is needed because the expected rate is computed in double and the record
            // may hold a rounded value.
            EXPECT_NEAR(l.nFrameRate, step.frameRate, 1e-4);
        }
    }
    EXPECT_NEAR(24.0 * std::pow(300000.0 / 569209, 2), 6.67, 0.005) << "the rate of the first step";

    // A small capture is not halved; the smaller direction counts; a fitting table ends it.
    EncodeControlConfig two{};
    two.twoDirections = 1;
    Rig s(1000000, {Level({{320, 180, 30, 100000}})}, two);
    // The last argument picks the direction. One reports 1000000 and the other a usable 20000;
    // with twoDirections set the smaller one must become the bitrate.
    s.ctl.OnBandwidth(1000000, 0, 1);
    s.ctl.OnBandwidth(bandwidthFor(20000), 0, 0);
    ASSERT_TRUE(s.ctl.SetMaxLevel(0));
    // False because the 320x180 level is larger than this capture. The bandwidth is very low as
    // well, yet the size stays 160x90.
    EXPECT_FALSE(s.ctl.SetCaptureSize(160, 90, 30));
    const krvEncodeParam* out = Issue(s.ctl);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pSpatialLayer[0].nWidth, 160);
    EXPECT_EQ(out->pSpatialLayer[0].nBitrate, 20000);
    const auto fits = SameSizeTable(2, 160, 90);
    // Replacing the table re-evaluates the fit at once: status bit 3 clears before any new capture
    // size or bandwidth is given.
    ASSERT_TRUE(s.ctl.SetLevelTable(fits.data(), 2, &two));
    EXPECT_EQ(StatusBit(s.ctl, 3), 0u);
    s.Place(1, 160, 90, 10000000);
    out = Issue(s.ctl);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->pSpatialLayer[0].nBitrate, 60000) << "the table again";
}

TEST(encode_output, the_layer_descriptor_holds_quantiser_ranges_and_restrictions) {
    // Quantiser ranges: the raised floor of layer 0 for a multi-layer table in modeFlag.
    const struct {
        const char* name;
        uint8_t modeFlag;
        uint32_t layers;
        // Ceiling first, then floor. 51 is the highest H.264 quantiser; a floor of 27 keeps layer
        // 0 from spending bits on finer quantisation, and it needs both modeFlag and a second
        // layer.
        LayerDescriptor::QuantiserRange layer0, layer1;
    } ranges[] = {
        {"modeFlag, two layers", 1, 2, {51, 27}, {51, 0}},
        {"modeFlag, one layer", 1, 1, {51, 0}, {51, 0}},
        {"no modeFlag", 0, 2, {51, 0}, {51, 0}},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.name);
        EncodeControlConfig config{};
        config.modeFlag = c.modeFlag;
        const EncodeLevelEntry e = c.layers == 2 ? Level({{320, 180, 30, 100000}, {640, 360, 30, 300000}})
                                                 : Level({{640, 360, 30, 300000}});
        Rig s(1000000, {e}, config);
        s.Place(0, 640, 360, 10000000);
        ASSERT_NE(Issue(s.ctl), nullptr);
        const LayerDescriptor& d = s.ctl.GetLayerDescriptor();
        EXPECT_EQ(d.changed, 1);
        EXPECT_EQ(d.topLayers, c.layers);
        EXPECT_EQ(d.quantiser[0].ceiling, c.layer0.ceiling);
        EXPECT_EQ(d.quantiser[0].floor, c.layer0.floor);
        EXPECT_EQ(d.quantiser[1].floor, c.layer1.floor);
        // The applied parameters carry their own descriptor, which must agree with the one the
        // controller returns once the record has been issued.
        EXPECT_EQ(s.ctl.GetAppliedParams().descriptor.topLayers, c.layers) << "follows the applied record";
    }

    // Restriction of the one-layer table: while the ladder has a level below the top one
    // and the bandwidth reaches no further than it, or the top layer is reduced.
    const struct {
        const char* name;
        bool initialReduction;
        // The level the bandwidth alone would allow, as distinct from the cap, which is 17 in all
        // these rows. The change from restricted to free falls between 10 and 11.
        int bandwidthLevel;
        uint32_t restricted;
    } rules[] = {
        {"reduced top layer", true, 17, 1},
        {"bandwidth below the ladder's second step", false, 10, 1},
        {"bandwidth at it", false, 11, 0},
        {"bandwidth at the top", false, 17, 0},
    };
    for (const auto& c : rules) {
        SCOPED_TRACE(c.name);
        Rig s(1000000, SteppedTable());
        // A new controller starts with its top layer reduced, and that alone restricts the layer.
        // It has to be cleared before the bandwidth rule can be seen.
        if (!c.initialReduction) s.ctl.ClearInitialReduction();
        // Aims halfway between two levels so that rounding cannot tip the choice: for level 10 the
        // usable rate is about 1150000, between the 1100000 of level 10 and the 1200000 of level
        // 11. Dividing by 95 % makes up for the share the controller holds back.
        const uint32_t bandwidth =
            static_cast<uint32_t>((uint64_t(c.bandwidthLevel + 1) * 100000 + 50000) * 100 / 95);
        s.Place(17, 1280, 720, bandwidth);
        ASSERT_NE(Issue(s.ctl), nullptr);
        EXPECT_EQ(ByteOf(Word(s.ctl, 5), 0), c.bandwidthLevel);
        EXPECT_EQ(s.ctl.GetLayerDescriptor().restricted[0], c.restricted);
    }

    // With an estimate: restricted below 1.6 x the bandwidth level's total, kept up to 1.8 x.
    Rig s(1000000, SteppedTable());
    s.ctl.ClearInitialReduction();
    s.Place(17, 1280, 720, 100000000);
    krvEncodeParam* out = Issue(s.ctl);
    ASSERT_NE(out, nullptr);
    // The sequence below has to start unrestricted, since its first estimate is expected to leave
    // the state as it is.
    ASSERT_EQ(s.ctl.GetLayerDescriptor().restricted[0], 0u);
    const struct {
        // Level 17 totals 1800000, so the limits are 2880000 and 3240000. 2900000 stays free,
        // 2870000 restricts, 3240000 holds the restriction and 3250000 lifts it. 3000000 then
        // stays free because it lies between the limits, where the previous state decides. The
        // order of the rows therefore matters.
        uint32_t estimate, restricted;
    } estimates[] = {{2900000, 0}, {2870000, 1}, {3240000, 1}, {3250000, 0}, {3000000, 0}, {2000000, 1}};
    for (const auto& e : estimates) {
        SCOPED_TRACE(e.estimate);
        s.ctl.SetBandwidthEstimate(0, {1, 0, e.estimate, (120u << 16) | 100, 68, 0});
        // Builds directly into the record issued above, so the descriptor is recomputed for the
        // new estimate without depending on whether a poll would issue.
        s.ctl.BuildEncodeParams(SteppedTable()[17], out);
        EXPECT_EQ(s.ctl.GetLayerDescriptor().restricted[0], e.restricted);
    }
}

// The result is the bandwidth left after loss, limited by the cap where one applies, less the
// lower layer's 100000 in level 1. The top layer's own 1000000 is not subtracted.
TEST(encode_output, spare_bitrate_is_what_the_lower_layers_leave) {
    const std::vector<EncodeLevelEntry> table = {
        Level({{320, 180, 30, 100000}, {640, 360, 30, 300000}}),
        Level({{320, 180, 30, 100000}, {1280, 720, 30, 1000000}}),
    };
    EncodeControlConfig hd{};
    hd.hdFlag = 1;
    EncodeControlConfig two{};
    two.twoDirections = 1;
    const struct {
        const char* name;
        EncodeControlConfig config;
        // Has an effect in the row with hdFlag and 700000, which gives 700000 - 100000 = 600000.
        uint32_t hdCap;
        // Indexed by direction, like loss. The second entry counts with twoDirections: 500000 less
        // 10 % loss is 450000, below the 1000000 of the first. Otherwise even a 10 there is
        // ignored.
        uint32_t bandwidth[2];
        uint8_t loss[2];
        // Held at 0 when the lower layer needs more than there is: 50000 - 100000 must not wrap
        // round in the unsigned result.
        uint32_t spare;
    } cases[] = {
        {"bandwidth less layer 0", {}, 512000, {1000000, 0}, {0, 0}, 1000000 - 100000},
        {"after loss", {}, 512000, {1000000, 0}, {20, 0}, 800000 - 100000},
        {"direction 1 not considered", {}, 512000, {1000000, 10}, {0, 0}, 900000},
        {"two directions: the smaller", two, 512000, {1000000, 500000}, {0, 10}, 450000 - 100000},
        {"the HD cap", hd, 700000, {1000000, 0}, {0, 0}, 600000},
        {"an HD cap of 512000 is none", hd, 512000, {1000000, 0}, {0, 0}, 900000},
        {"not below 0", {}, 512000, {50000, 0}, {0, 0}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig s(1000000, table, c.config);
        s.ctl.ClearInitialReduction();
        s.Place(1, 1280, 720, 10000000);
        s.ctl.SetHdBitrateCap(c.hdCap);
        EXPECT_EQ(s.ctl.GetSpareBitrate(c.bandwidth, c.loss), c.spare);
    }
}

// The changed flag is what makes the next poll issue a record, so a setter that raised it for an
// equal value would cause needless records, and one that failed to raise it would leave the old
// settings in force.
TEST(encode_output, option_setters_change_only_what_differs) {
    struct Setter {
        const char* name;
        // False must map to the value a new controller starts with and true to a different one.
        // That is why the mode option maps false to 1 and the size floor maps it to -1.
        std::function<void(CEncodeController&, bool)> set;
        int statusBit;  // -1: not reported
    };
    const Setter setters[] = {
        {"adaptive complexity", [](CEncodeController& c, bool v) { c.SetAdaptiveComplexity(v); }, 8},
        {"low-bitrate mode", [](CEncodeController& c, bool v) { c.SetLowBitrateMode(v); }, 9},
        {"report flag", [](CEncodeController& c, bool v) { c.SetReportFlag(v); }, 11},
        {"special mode 1", [](CEncodeController& c, bool v) { c.SetSpecialMode1(v); }, 13},
        {"high-profile option", [](CEncodeController& c, bool v) { c.SetHighProfileOption(v); }, 16},
        {"restore enabled", [](CEncodeController& c, bool v) { c.SetRestoreEnabled(v); }, 17},
        {"special mode 2", [](CEncodeController& c, bool v) { c.SetSpecialMode2(v); }, 27},
        {"special mode 3", [](CEncodeController& c, bool v) { c.SetSpecialMode3(v); }, -1},
        {"mode option", [](CEncodeController& c, bool v) { c.SetModeOption(v ? 0 : 1); }, -1},
        {"layer-count mode", [](CEncodeController& c, bool v) { c.SetLayerCountMode(v ? 1 : 0, 9); }, -1},
        {"size floor", [](CEncodeController& c, bool v) { c.SetMinSizeClass(v ? 3 : -1); }, -1},
    };
    for (const Setter& setter : setters) {
        SCOPED_TRACE(setter.name);
        Rig s(1000000, SameSizeTable(4));
        s.Place(3, 640, 360, 10000000);
        // Issuing clears the changed flag that the setup raised; without this the checks below
        // could not tell what the setter did.
        ASSERT_NE(Issue(s.ctl), nullptr);
        setter.set(s.ctl, false);
        EXPECT_FALSE(s.ctl.IsChanged()) << "the initial value again";
        setter.set(s.ctl, true);
        EXPECT_TRUE(s.ctl.IsChanged());
        if (setter.statusBit >= 0) {
            EXPECT_EQ(StatusBit(s.ctl, setter.statusBit), 1u);
        }
        // Clears the flag again, so that repeating the same value is judged by itself.
        ASSERT_NE(Issue(s.ctl), nullptr);
        setter.set(s.ctl, true);
        EXPECT_FALSE(s.ctl.IsChanged()) << "the same value";
    }

    // The random-access flag compares nothing; the plain clears set no changed flag.
    Rig s(1000000, SameSizeTable(4));
    s.Place(3, 640, 360, 10000000);
    ASSERT_NE(Issue(s.ctl), nullptr);
    // False is already the value in force, yet the controller counts as changed afterwards.
    s.ctl.SetRandomAccessFlag(false);
    EXPECT_TRUE(s.ctl.IsChanged());
    EXPECT_EQ(StatusBit(s.ctl, 10), 0u);
    s.ctl.SetRandomAccessFlag(true);
    EXPECT_EQ(StatusBit(s.ctl, 10), 1u);
    ASSERT_NE(Issue(s.ctl), nullptr);
    s.ctl.ClearInitialReduction();
    s.ctl.ClearQpOffset();
    s.ctl.SetUsagePercent90();
    // These three calls alone do not lead to a new record; their effect waits for some other
    // change.
    EXPECT_FALSE(s.ctl.IsChanged());

    // Size floors by class.
    const struct {
        // Classes share sizes in pairs up to 3, class 4 stands alone, and values outside 0 to 4,
        // such as -1 and 5, give no floor.
        int32_t a;
        uint32_t width, height;
    } floors[] = {{-1, 0, 0},    {0, 160, 90},  {1, 160, 90}, {2, 320, 180},
                  {3, 320, 180}, {4, 640, 360}, {5, 0, 0}};
    for (const auto& f : floors) {
        s.ctl.SetMinSizeClass(f.a);
        EXPECT_EQ(s.ctl.MinSizeFloorWidth(), f.width) << f.a;
        EXPECT_EQ(s.ctl.MinSizeFloorHeight(), f.height) << f.a;
    }
}

// The first two rows meet all the conditions; the others each take one away, so a row that breaks
// points to the condition involved.
TEST(encode_output, the_low_mode_bitrate_needs_a_cap_the_mode_and_kind_one_or_two) {
    const struct {
        const char* name;
        uint32_t streamKind;
        bool lowMode, cap;
        uint32_t bitrate;
    } cases[] = {
        {"kind 1", 1, true, true, 50000}, {"kind 2", 2, true, true, 50000},  {"kind 0", 0, true, true, 0},
        {"mode off", 1, false, true, 0},  {"no cap yet", 1, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EncodeControlConfig config{};
        config.streamKind = c.streamKind;
        Rig s(1000000, SameSizeTable(4), config);
        s.ctl.SetLowBitrateMode(c.lowMode);
        // The cap is the one piece of setup needed: no capture size or bandwidth is given, and the
        // bitrate is still available.
        if (c.cap) s.ctl.SetMaxLevel(3);
        // Starts at a value that is never expected, so the rows that return false also prove that
        // 0 was written.
        uint32_t out = 1;
        EXPECT_EQ(s.ctl.GetLowModeBitrate(&out), c.bitrate != 0);
        EXPECT_EQ(out, c.bitrate);
    }
}

}  // namespace
