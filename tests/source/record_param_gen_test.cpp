// The recording's encode parameters: the layer added above small live layers for a larger
// capture (360p class under a light processor load, 180p class for a small capture), the
// load thresholds that add and keep it, the marks that carry a size across a change, and the
// screen-share variant's preset sizes and mid-size layer.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "source/record_param_gen.h"

namespace record_param_gen_test {

using namespace Corvane;

// Checks how the recording's parameters are derived from the live ones: a generator takes the live
// record, the capture and the processor load, and decides whether to add one larger layer on top.
// A live record is built first, then a rig passes it to a generator and polls for the outcome.
// Polling has three outcomes: true with a record means use that record, true with null means an
// added layer has gone and the live parameters apply again, and false means there is nothing new.
// Layers run from smallest to largest, so the last one is the top.
struct Size {
    int32_t width, height;
};

// A live parameter record with its own arrays: layers of the given sizes, each at `rate`
// with one temporal layer.
class Live {
public:
    // Init provides the layer arrays the loop writes into, so it has to succeed before any layer
    // is filled in. The layer count grows with each size given.
    Live(std::initializer_list<Size> sizes, float rate = 30) {
        EXPECT_EQ(p.Init(), 0u);
        p.nInputFrameRate = p.nActualFrameRate = rate;
        p.nConnectMode = 3;
        for (const Size& s : sizes) {
            krvEncodeLayerParam& l = p.pSpatialLayer[p.nSpatialLayerNum++];
            l.nWidth = s.width;
            l.nHeight = s.height;
            l.nFrameRate = rate;
            l.nBitrate = 100000;
            l.nTemporalLayerNum = 1;
            l.pTemporalFrameRate[0] = rate;
        }
    }
    ~Live() { p.Free(); }
    // A copy would share the layer arrays, and both destructors would free them.
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    krvEncodeParam p{};
};

std::vector<Size> SizesOf(const krvEncodeParam& p) {
    std::vector<Size> s;
    for (int i = 0; i < p.nSpatialLayerNum; ++i)
        s.push_back({p.pSpatialLayer[i].nWidth, p.pSpatialLayer[i].nHeight});
    return s;
}
// Lets whole vectors of sizes be compared in one expectation; together with the printer below, a
// failure then reads as 640x360 and not as raw bytes.
bool operator==(const Size& a, const Size& b) {
    return a.width == b.width && a.height == b.height;
}
void PrintTo(const Size& s, std::ostream* os) {
    *os << s.width << "x" << s.height;
}

std::array<uint8_t, kMaxLayoutStreams> Marks(CRecordParamGen& g) {
    std::array<uint8_t, kMaxLayoutStreams> m;
    // A filler that is neither 0 nor 1, so a slot the generator leaves alone can be told from one
    // it sets to 0.
    m.fill(0xEE);
    // Taking the marks also clears them, so two calls in a row can give different results.
    g.TakeLayerMarks(m.data());
    return m;
}

// A generator set up for `live` at `width` x `height`, enabled.
template <typename T = CRecordParamGen>
struct Rig {
    // Everything a decision needs except the load. Init comes first, since it clears earlier
    // settings; the input, the switch and the capture size follow the configuration. Without a
    // levels argument the generator gets an empty list.
    Rig(const Live& live, uint32_t width, uint32_t height, float rate = 30, EncodeControlConfig config = {},
        const std::vector<EncodeLevelEntry>& levels = {}) {
        EXPECT_TRUE(gen.Init());
        EXPECT_TRUE(gen.SetConfig(levels.data(), static_cast<uint32_t>(levels.size()), &config));
        gen.SetInput(&live.p);
        gen.SetEnabled(true);
        EXPECT_TRUE(gen.SetCaptureSize(width, height, rate));
    }
    // GetParams: whether it answered, and what it handed out.
    bool Poll() {
        // Non-null junk beforehand, so a poll with nothing to hand out is seen to write null.
        out = reinterpret_cast<krvEncodeParam*>(uintptr_t{0x1234});
        return gen.GetParams(&out);
    }
    T gen;
    krvEncodeParam* out = nullptr;
};

TEST(record_param_gen, a_360p_layer_joins_small_live_layers_while_the_load_allows) {
    Live live({{160, 90}, {320, 180}}, 30);
    Rig r(live, 1280, 720);
    // The first load reading is taken whole. Later ones are averaged in with a weight of one
    // quarter.
    r.gen.OnCpuLoad(50);
    ASSERT_TRUE(r.Poll());
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.out, r.gen.GetWorkingParams());
    EXPECT_EQ(r.gen.GetExtraMode(), CRecordParamGen::kExtra360p);
    EXPECT_EQ(SizesOf(*r.out), (std::vector<Size>{{160, 90}, {320, 180}, {640, 360}}));
    const krvEncodeLayerParam& top = r.out->pSpatialLayer[2];
    EXPECT_EQ(top.nBitrate, 700000);
    // The class's own limit: capture and live layers both run at 30 here.
    EXPECT_FLOAT_EQ(top.nFrameRate, 24);
    EXPECT_EQ(top.nTemporalLayerNum, 1);
    EXPECT_EQ(top.nProfileIdx, 2);
    EXPECT_EQ(static_cast<uint8_t>(top.nLevelIdx), 255);
    EXPECT_EQ(top.nLayerQosLevel, 2);
    EXPECT_EQ(top.nLayerComplexityLevel, 2);
    EXPECT_EQ(top.stRandomAccessCtrl.nPeriod, 30);
    EXPECT_EQ(top.stReferenceFrameCtrl.nRefFrameNum, 16);
    EXPECT_EQ(top.stReferenceFrameCtrl.nSingleRefUsed, 1);
    EXPECT_EQ(top.nFixQp, -1);
    EXPECT_EQ(top.stRandomAccessCtrl.nFixQp, -1);
    EXPECT_EQ(top.stSliceThreadInfoCtrl.nThreadNum, 0);
    // Once a layer is added, the top index is that of the added layer and the live top at index 1
    // no longer counts as one.
    EXPECT_TRUE(r.gen.IsTopLayer(2));
    EXPECT_FALSE(r.gen.IsTopLayer(1));
    EXPECT_TRUE(r.gen.IsAddedTopLayer(2));
    EXPECT_FALSE(r.Poll()) << "nothing changed since";
    EXPECT_EQ(r.out, nullptr);

    // (x + 3 x 50) / 4 = 80: below the 85 that keeps an active layer, so nothing is dirty.
    r.gen.OnCpuLoad(170);
    EXPECT_EQ(r.gen.GetCpuLoad(), 80);
    EXPECT_FALSE(r.Poll());
    // Setting the same input again forces a fresh decision at a load of 80, which shows that the
    // layer is kept and not merely left over.
    r.gen.SetInput(&live.p);
    ASSERT_TRUE(r.Poll()) << "the layer stays at 80";
    EXPECT_EQ(r.out->nSpatialLayerNum, 3);

    // (120 + 3 x 80) / 4 = 90: the layer goes, the live parameters are used again.
    r.gen.OnCpuLoad(120);
    EXPECT_EQ(r.gen.GetCpuLoad(), 90);
    // Crossing the limit is enough to trigger a new decision, without new input. The answer is
    // true with null: the caller has to be told to go back to the live parameters.
    ASSERT_TRUE(r.Poll()) << "the choice changed";
    EXPECT_EQ(r.out, nullptr);
    EXPECT_EQ(r.gen.GetExtraMode(), CRecordParamGen::kNoExtra);
    EXPECT_EQ(r.gen.GetWorkingParams(), nullptr);
    EXPECT_TRUE(r.gen.IsTopLayer(1));
    EXPECT_FALSE(r.gen.IsAddedTopLayer(2));

    // Once gone it needs a load below 76 to come back: 80 is not enough.
    Live again({{160, 90}, {320, 180}});
    // The same load of 80 that kept an active layer does not add one here. The gap between 76 and
    // 85 stops the layer from coming and going with small swings in load.
    Rig high(again, 1280, 720);
    high.gen.OnCpuLoad(80);
    EXPECT_FALSE(high.Poll());
    EXPECT_EQ(high.out, nullptr);
    high.gen.OnCpuLoad(68);  // (68 + 240) / 4 = 77
    EXPECT_FALSE(high.Poll()) << "77 is not below 76: nothing dirty";
    // The average is cut to a whole number: 299 / 4 = 74.75 becomes 74.
    high.gen.OnCpuLoad(68);  // (68 + 231) / 4 = 74
    EXPECT_TRUE(high.Poll());
    EXPECT_NE(high.out, nullptr);
}

// The smaller class: a 320x240 capture gets a layer of at most 320x180, whatever the load.
TEST(record_param_gen, a_small_capture_gains_a_180p_layer_at_12_fps_at_most) {
    Live live({{160, 90}}, 30);
    Rig r(live, 320, 240);
    r.gen.OnCpuLoad(99);  // the load plays no part here
    ASSERT_TRUE(r.Poll());
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(r.gen.GetExtraMode(), CRecordParamGen::kExtra180p);
    EXPECT_EQ(SizesOf(*r.out), (std::vector<Size>{{160, 90}, {320, 180}}));
    EXPECT_EQ(r.out->pSpatialLayer[1].nBitrate, 220000);
    EXPECT_FLOAT_EQ(r.out->pSpatialLayer[1].nFrameRate, 12);

    // The rate reaches the added layer at once; a lower one is kept as it is.
    EXPECT_TRUE(r.gen.SetCaptureSize(320, 240, 10));
    EXPECT_FLOAT_EQ(r.gen.GetWorkingParams()->pSpatialLayer[1].nFrameRate, 10);
    EXPECT_TRUE(r.gen.SetCaptureSize(320, 240, 25));
    EXPECT_FLOAT_EQ(r.gen.GetWorkingParams()->pSpatialLayer[1].nFrameRate, 12);

    // A capture narrower than the class keeps its own width.
    Live narrow({{160, 90}});
    // Width and height are limited separately, so 240x240 gives 240x180; the layer does not keep
    // the shape of either the class or the capture.
    Rig n(narrow, 240, 240);
    ASSERT_TRUE(n.Poll());
    EXPECT_EQ(SizesOf(*n.out).back(), (Size{240, 180}));
    // And the 360p class takes the capture's height when it is shorter.
    Live wide({{320, 180}});
    Rig w(wide, 1280, 300);
    w.gen.OnCpuLoad(10);
    ASSERT_TRUE(w.Poll());
    EXPECT_EQ(SizesOf(*w.out).back(), (Size{640, 300}));
}

// In each case one condition rules the extra layer out, while the load is kept low so that it
// cannot be the reason.
TEST(record_param_gen, nothing_is_added_where_the_live_layers_or_the_setting_rule_it_out) {
    struct Case {
        const char* what;
        std::vector<Size> layers;
        uint32_t width, height;
        uint32_t streamKind;
        bool enabled;
    };
    const Case cases[] = {
        {"three live layers", {{160, 90}, {240, 136}, {320, 180}}, 1280, 720, 0, true},
        {"a top layer of 480x270", {{160, 90}, {480, 270}}, 1280, 720, 0, true},
        {"a small capture whose top layer is 320x180", {{320, 180}}, 320, 240, 0, true},
        {"stream kind 4", {{160, 90}}, 1280, 720, 4, true},
        {"disabled", {{160, 90}}, 1280, 720, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts without layers and fills them in by hand, because the sizes are in a vector and
        // the constructor takes an initializer list.
        Live live(std::initializer_list<Size>{});
        for (const Size& s : c.layers) {
            krvEncodeLayerParam& l = live.p.pSpatialLayer[live.p.nSpatialLayerNum++];
            l.nWidth = s.width;
            l.nHeight = s.height;
            l.nFrameRate = 30;
            l.nTemporalLayerNum = 1;
        }
        EncodeControlConfig config;
        config.streamKind = c.streamKind;
        Rig r(live, c.width, c.height, 30, config);
        // Replaces the enabled state the rig has already set.
        r.gen.SetEnabled(c.enabled);
        r.gen.OnCpuLoad(10);
        // False, not true with null: no layer had been added before, so there is no removal to
        // report.
        EXPECT_FALSE(r.Poll());
        EXPECT_EQ(r.out, nullptr);
        EXPECT_EQ(r.gen.GetExtraMode(), CRecordParamGen::kNoExtra);
        EXPECT_EQ(r.gen.GetWorkingParams(), nullptr);
        EXPECT_TRUE(r.gen.IsTopLayer(static_cast<int>(c.layers.size()) - 1));
    }

    // No input or no capture: nothing, however dirty.
    CRecordParamGen g;
    ASSERT_TRUE(g.Init());
    krvEncodeParam* out = nullptr;
    EXPECT_FALSE(g.GetParams(&out));
    Live live({{160, 90}});
    g.SetInput(&live.p);
    g.SetEnabled(true);
    EXPECT_FALSE(g.GetParams(&out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(g.GetParams(nullptr));
    EXPECT_FALSE(g.IsTopLayer(-1));
}

TEST(record_param_gen, switching_off_or_to_kind_4_drops_an_added_layer) {
    Live live({{160, 90}, {320, 180}});
    Rig r(live, 1280, 720);
    // No load has been reported yet, and the layer is added all the same: a generator without
    // readings treats the load as light.
    ASSERT_TRUE(r.Poll());
    ASSERT_NE(r.out, nullptr);
    // Switching off after a layer was handed out has to be reported once, so that the caller stops
    // using the working record.
    r.gen.SetEnabled(false);
    EXPECT_TRUE(r.Poll()) << "the added layer was removed";
    EXPECT_EQ(r.out, nullptr);
    EXPECT_EQ(r.gen.GetExtraMode(), CRecordParamGen::kNoExtra);
    r.gen.SetEnabled(true);
    ASSERT_TRUE(r.Poll());
    ASSERT_NE(r.out, nullptr);

    EncodeControlConfig kind4;
    kind4.streamKind = 4;
    EXPECT_TRUE(r.gen.SetConfig(nullptr, 0, &kind4));
    // Setting the input again asks for a decision under the new stream kind. The first poll
    // reports the removal; after the same step again there is nothing left to remove.
    r.gen.SetInput(&live.p);
    EXPECT_TRUE(r.Poll());
    EXPECT_EQ(r.out, nullptr);
    r.gen.SetInput(&live.p);
    EXPECT_FALSE(r.Poll()) << "nothing to remove the second time";
}

TEST(record_param_gen, the_working_header_and_rates_suit_a_recorder) {
    // Rate 0 for the header and the layers, to show the lower limit of 1 fps. The added layer
    // follows the header too, so it gets 1 and not its usual 24.
    Live live({{160, 90}, {320, 180}}, 0);
    live.p.nConnectMode = 0x1202;  // stream kind 2, with long-term references
    live.p.pSpatialLayer[0].stReferenceFrameCtrl.nLongTermRefEnabled = 1;
    live.p.pSpatialLayer[1].stReferenceFrameCtrl.nLongTermRefEnabled = 1;
    live.p.pSpatialLayer[1].nFrameRate = 0.5f;
    Rig r(live, 1280, 720, 30);
    ASSERT_TRUE(r.Poll());
    ASSERT_NE(r.out, nullptr);
    // The stream kind in the lowest digit becomes 3, and the rest of the word is kept.
    EXPECT_EQ(r.out->nConnectMode, 0x1203);
    EXPECT_FLOAT_EQ(r.out->nInputFrameRate, 1);
    EXPECT_FLOAT_EQ(r.out->nActualFrameRate, 1);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.out->pSpatialLayer[i].stReferenceFrameCtrl.nLongTermRefEnabled, 0);
        EXPECT_FLOAT_EQ(r.out->pSpatialLayer[i].nFrameRate, 1) << "at least 1, at most the header's";
    }
    // The changes are made in the generator's working copy; the live stream goes on using its
    // long-term references.
    EXPECT_EQ(live.p.pSpatialLayer[0].stReferenceFrameCtrl.nLongTermRefEnabled, 1) << "the input stays";

    // A layer faster than the header is brought down to it.
    Live fast({{160, 90}}, 15);
    fast.p.pSpatialLayer[0].nFrameRate = 30;
    Rig f(fast, 1280, 720, 30);
    ASSERT_TRUE(f.Poll());
    EXPECT_FLOAT_EQ(f.out->pSpatialLayer[0].nFrameRate, 15);
    // The added layer's 24 fps is brought down to the header's 15 in the same way.
    EXPECT_FLOAT_EQ(f.out->pSpatialLayer[1].nFrameRate, 15);
}

// A mark tells which layer takes over from the previous top when the set of layers changes. The
// steps below build on each other: every decision is compared with the top size the one before it
// left behind.
TEST(record_param_gen, marks_carry_the_previous_top_size_across_a_change) {
    using M = std::array<uint8_t, kMaxLayoutStreams>;
    Live live({{320, 180}, {640, 360}});
    Rig r(live, 1280, 720);
    r.gen.OnCpuLoad(10);
    EXPECT_FALSE(r.Poll()) << "a 640x360 top layer needs nothing added";
    // Marks are written for the live layers even though the poll handed out no record; slots past
    // the last layer keep the filler.
    EXPECT_EQ(Marks(r.gen), (M{0, 0, 0xEE, 0xEE, 0xEE})) << "one mark per layer handed out";

    // The live stream drops its 640x360 layer: the added layer takes that size over.
    Live small({{160, 90}, {320, 180}});
    r.gen.SetInput(&small.p);
    ASSERT_TRUE(r.Poll());
    EXPECT_EQ(SizesOf(*r.out).back(), (Size{640, 360}));
    EXPECT_EQ(Marks(r.gen), (M{0, 0, 1, 0xEE, 0xEE}));
    EXPECT_EQ(Marks(r.gen), (M{0, 0, 0, 0xEE, 0xEE})) << "taking the marks clears them";

    // The live stream carries 640x360 again: the added layer goes and the live one of its
    // size is marked.
    r.gen.SetInput(&live.p);
    EXPECT_TRUE(r.Poll());
    EXPECT_EQ(r.out, nullptr);
    EXPECT_EQ(Marks(r.gen), (M{0, 1, 0xEE, 0xEE, 0xEE}));

    // With no layer added either side, a new top size that was below the old top is marked.
    r.gen.OnCpuLoad(1000);
    Live one({{320, 180}});
    r.gen.SetInput(&one.p);
    // False, since no layer was added or removed, yet the marks do change: 320x180 is now the top,
    // after 640x360. Marks have to be taken whatever the poll answers.
    EXPECT_FALSE(r.Poll());
    EXPECT_EQ(Marks(r.gen), (M{1, 0xEE, 0xEE, 0xEE, 0xEE}));

    CRecordParamGen fresh;
    ASSERT_TRUE(fresh.Init());
    // Before the first decision there is no layer count to go by, so every slot is set to 0.
    EXPECT_EQ(Marks(fresh), (M{0, 0, 0, 0, 0})) << "nothing handed out yet";
}

// A copy has to fill the target's own rate arrays. Were the pointers copied instead, both records
// would free the same memory.
TEST(record_param_gen, copying_keeps_each_layers_rates_and_refuses_what_the_codec_would) {
    Live from({{320, 180}, {640, 360}});
    from.p.pSpatialLayer[1].nTemporalLayerNum = 3;
    from.p.pSpatialLayer[1].pTemporalFrameRate[1] = 7.5f;
    from.p.pSpatialLayer[1].pTemporalFrameRate[2] = 15;
    krvEncodeParam to{};
    // The target needs its own arrays before anything can be copied into it.
    ASSERT_EQ(to.Init(), 0u);
    ASSERT_TRUE(CRecordParamGen::CopyEncodeParams(from.p, &to));
    EXPECT_EQ(to.IsDifferent(from.p), 0);
    EXPECT_NE(to.pSpatialLayer[1].pTemporalFrameRate, from.p.pSpatialLayer[1].pTemporalFrameRate);
    EXPECT_FLOAT_EQ(to.pSpatialLayer[1].pTemporalFrameRate[2], 15);

    // A layer without temporal layers makes the source unfit to copy. The check has to come before
    // the first write: the bitrate of 1 set next in the target is still there afterwards.
    from.p.pSpatialLayer[0].nTemporalLayerNum = 0;
    to.pSpatialLayer[1].nBitrate = 1;
    EXPECT_FALSE(CRecordParamGen::CopyEncodeParams(from.p, &to));
    EXPECT_EQ(to.pSpatialLayer[1].nBitrate, 1) << "nothing copied";
    EXPECT_FALSE(CRecordParamGen::CopyEncodeParams(from.p, nullptr));
    // This record is not wrapped in the helper class, so its arrays are freed by hand.
    to.Free();
}

// --- The screen-share variant ------------------------------------------------------------

EncodeLevelEntry TopLayer(uint32_t width, uint32_t height) {
    // Builds a level of two layers with the wanted size on top and half of it below, so a preset
    // taken from the wrong layer would show up as a wrong size.
    EncodeLevelEntry e;
    e.count = 2;
    e.width[0] = width / 2;
    e.height[0] = height / 2;
    e.width[1] = width;
    e.height[1] = height;
    return e;
}

using ShareRig = Rig<CShareVideoRecordParamGen>;

// The sizes come from the level tops whose areas lie nearest 320x180, 640x360 and 1280x720. With
// tops of 320x180 and 1280x720 alone, the mid target of 230400 is 172800 from the first and 691200
// from the second, so mid equals small and a single step is left.
TEST(share_record_param_gen, preset_sizes_come_from_the_levels_nearest_in_area) {
    using S = CShareVideoRecordParamGen::Size;
    auto same = [](S a, S b) { return a.width == b.width && a.height == b.height; };
    struct Case {
        const char* what;
        std::vector<EncodeLevelEntry> levels;
        S small, mid, large;
        uint32_t steps;
    };
    const Case cases[] = {
        {"exact areas",
         {TopLayer(256, 144), TopLayer(320, 180), TopLayer(640, 360), TopLayer(960, 540),
          TopLayer(1280, 720)},
         {320, 180},
         {640, 360},
         {1280, 720},
         3},
        // 360x230 (82800) and 240x135 (32400) are both 25200 from 57600: the first wins.
        {"equal distances",
         {TopLayer(360, 230), TopLayer(240, 135), TopLayer(1280, 720)},
         {360, 230},
         {360, 230},
         {1280, 720},
         1},
        {"a mid size no larger than the small",
         {TopLayer(320, 180), TopLayer(1280, 720)},
         {320, 180},
         {320, 180},
         {1280, 720},
         1},
        {"no levels", {}, {0, 0}, {0, 0}, {0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CShareVideoRecordParamGen g;
        ASSERT_TRUE(g.Init());
        EncodeControlConfig config;
        ASSERT_TRUE(g.SetConfig(c.levels.data(), static_cast<uint32_t>(c.levels.size()), &config));
        EXPECT_TRUE(same(g.GetSmallSize(), c.small));
        EXPECT_TRUE(same(g.GetMidSize(), c.mid));
        EXPECT_TRUE(same(g.GetLargeSize(), c.large));
        EXPECT_EQ(g.GetSteps(), c.steps);
    }

    // A preset list wins over the levels; a longer one than eight keeps eight.
    CShareVideoRecordParamGen g;
    ASSERT_TRUE(g.Init());
    // The six entries not listed are zero, and none of them is chosen.
    SharePresetEntry presets[9] = {{240, 136}, {480, 272}, {960, 544}};
    // Has to come before the configuration, which is where the three sizes are worked out.
    g.SetSizePresets(presets, 9);
    const std::vector<EncodeLevelEntry> levels = {TopLayer(320, 180), TopLayer(640, 360)};
    EncodeControlConfig config;
    ASSERT_TRUE(g.SetConfig(levels.data(), 2, &config));
    EXPECT_TRUE(same(g.GetSmallSize(), S{240, 136}));
    EXPECT_TRUE(same(g.GetMidSize(), S{480, 272}));
    EXPECT_TRUE(same(g.GetLargeSize(), S{960, 544}));
    EXPECT_EQ(g.GetSteps(), 3u);
    EXPECT_FALSE(g.SetConfig(levels.data(), 2, nullptr));
    // The presets survive a new configuration but not an Init, after which the levels decide
    // again.
    ASSERT_TRUE(g.Init());
    ASSERT_TRUE(g.SetConfig(levels.data(), 2, &config));
    EXPECT_TRUE(same(g.GetSmallSize(), S{320, 180})) << "Init cleared the presets";
}

TEST(share_record_param_gen, the_mid_size_layer_is_priced_by_the_bitrate_model) {
    const std::vector<EncodeLevelEntry> levels = {TopLayer(320, 180), TopLayer(640, 360),
                                                  TopLayer(1280, 720)};
    Live live({{320, 180}}, 30);
    live.p.pSpatialLayer[0].nTemporalLayerNum = 2;
    // One rate below and one above the allowed range, to show both ends of the limit checked
    // further down.
    live.p.pSpatialLayer[0].pTemporalFrameRate[0] = 0.05f;
    live.p.pSpatialLayer[0].pTemporalFrameRate[1] = 40;
    ShareRig r(live, 1920, 1080, 30, {}, levels);
    r.gen.OnCpuLoad(10);
    ASSERT_TRUE(r.Poll());
    ASSERT_NE(r.out, nullptr);
    EXPECT_EQ(SizesOf(*r.out), (std::vector<Size>{{320, 180}, {640, 360}}));
    const krvEncodeLayerParam& mid = r.out->pSpatialLayer[1];
    // numpy float32: 640x360 at 25 fps, quality 1.5.
    EXPECT_EQ(mid.nBitrate, 871421);
    // Ties the fixed figure to the shared model: the first check catches a change in the model,
    // this one a change in the size, rate or quality passed to it.
    EXPECT_EQ(static_cast<uint32_t>(mid.nBitrate), CalcBitrateForQuality(640, 360, 25, 1.5f));
    EXPECT_FLOAT_EQ(mid.nFrameRate, 25);
    EXPECT_EQ(mid.nTemporalLayerNum, 1);
    EXPECT_FLOAT_EQ(mid.pTemporalFrameRate[0], 25);
    EXPECT_EQ(mid.nProfileIdx, 2);
    EXPECT_EQ(mid.stRandomAccessCtrl.nPeriod, 30);
    // Each temporal rate of a working layer lies between 0.1 and the layer's rate.
    EXPECT_FLOAT_EQ(r.out->pSpatialLayer[0].pTemporalFrameRate[0], 0.1f);
    EXPECT_FLOAT_EQ(r.out->pSpatialLayer[0].pTemporalFrameRate[1], 30);

    EXPECT_TRUE(r.gen.SetCaptureSize(1920, 1080, 40));
    EXPECT_FLOAT_EQ(r.gen.GetWorkingParams()->pSpatialLayer[1].nFrameRate, 25);
    EXPECT_TRUE(r.gen.SetCaptureSize(1920, 1080, 10));
    EXPECT_FLOAT_EQ(r.gen.GetWorkingParams()->pSpatialLayer[1].nFrameRate, 10);

    // Not capped by the capture, and the header keeps a rate of 0.1 at least.
    Live slow({{320, 180}}, 0.05f);
    // The capture is smaller than the mid size, and the layer is still 640x360, unlike in the base
    // class, where the capture limits it.
    ShareRig s(slow, 320, 240, 10, {}, levels);
    s.gen.OnCpuLoad(10);
    ASSERT_TRUE(s.Poll());
    EXPECT_EQ(SizesOf(*s.out).back(), (Size{640, 360}));
    // Priced at the capture's 10 fps, although the live header runs at no more than 0.1.
    EXPECT_EQ(s.out->pSpatialLayer[1].nBitrate, 551135) << "numpy float32: 640x360 at 10 fps";
    EXPECT_FLOAT_EQ(s.out->nInputFrameRate, 0.1f);
    EXPECT_FLOAT_EQ(s.out->pSpatialLayer[0].nFrameRate, 0.1f);
}

// The limits are those of the base class: below 76 to add the layer, below 85 to keep it, on the
// same averaged load.
TEST(share_record_param_gen, the_mid_layer_follows_the_load_and_needs_two_steps) {
    const std::vector<EncodeLevelEntry> levels = {TopLayer(320, 180), TopLayer(640, 360)};
    Live live({{320, 180}});
    ShareRig r(live, 1280, 720, 30, {}, levels);
    r.gen.OnCpuLoad(80);
    EXPECT_FALSE(r.Poll()) << "80 is not below 76";
    r.gen.OnCpuLoad(60);  // (60 + 240) / 4 = 75
    ASSERT_TRUE(r.Poll());
    ASSERT_NE(r.out, nullptr);
    r.gen.OnCpuLoad(90);  // (90 + 225) / 4 = 78: kept below 85
    EXPECT_FALSE(r.Poll());
    // 354 / 4 = 88.5 is cut to 88, no longer below 85, so the layer goes and null is handed out.
    r.gen.OnCpuLoad(120);  // (120 + 234) / 4 = 88
    EXPECT_TRUE(r.Poll());
    EXPECT_EQ(r.out, nullptr);

    // A top layer as large as the mid size, or a single step, adds nothing.
    Live mid({{640, 360}});
    // The mid layer has to be larger than the live top; an equal one would repeat a size already
    // in the stream.
    ShareRig m(mid, 1280, 720, 30, {}, levels);
    m.gen.OnCpuLoad(10);
    EXPECT_FALSE(m.Poll());
    // With a single level the small, mid and large sizes coincide, so there is no separate mid
    // size to add.
    const std::vector<EncodeLevelEntry> one = {TopLayer(320, 180)};
    ShareRig o(live, 1280, 720, 30, {}, one);
    o.gen.OnCpuLoad(10);
    EXPECT_FALSE(o.Poll());
    EXPECT_EQ(o.out, nullptr);
}

}  // namespace
