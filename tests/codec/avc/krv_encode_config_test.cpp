#include "codec/avc/krv_encode_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

#include "codec/avc/krv_hw_encoder.h"

namespace {

using namespace ns_avc;
using ns_util::krvEncodeLayerParam;
using ns_util::krvEncodeParam;

// Six processors and a brand that counts as fast, whatever this machine is.
void six_fast_processors(krvEncodePlatform* out) {
    out->processors = 6;
    std::strcpy(out->brand, "Intel(R) Xeon(R) CPU");
    out->brand_read = true;
    out->cpu_flags = 0x10;
}

// A parameter block with its own arrays that tests edit in place.
struct block {
    krvEncodeLayerParam layers[5]{};
    float rates[5][5]{};
    krvEncodeParam p{};
    block() {
        p.pSpatialLayer = layers;
        for (int l = 0; l < 5; ++l) layers[l].pTemporalFrameRate = rates[l];
    }
    block(const block& other) : block() { p_copy(other); }
    block& operator=(const block& other) {
        p_copy(other);
        return *this;
    }
    void p_copy(const block& other) {
        std::memcpy(layers, other.layers, sizeof layers);
        std::memcpy(rates, other.rates, sizeof rates);
        p = other.p;
        p.pSpatialLayer = layers;
        for (int l = 0; l < 5; ++l) layers[l].pTemporalFrameRate = rates[l];
    }
    krvEncodeLayerParam& l0() { return layers[0]; }
    void usage(int u, int sa = 0, int sb = 0) { p.nConnectMode = static_cast<uint16_t>(u | sa << 8 | sb << 12); }
};

void plain_layer(krvEncodeLayerParam& l, int w, int h, float rate) {
    l.nWidth = w;
    l.nHeight = h;
    l.nFrameRate = rate;
    l.nProfileIdx = 1;
    l.nLevelIdx = -1;
    l.nTemporalLayerNum = 1;
    l.nFixQp = 26;
    l.nLayerQosLevel = 1;
    l.nLayerComplexityLevel = 1;
    l.stRandomAccessCtrl.nFixQp = -1;
    l.stReferenceFrameCtrl.nRefFrameNum = 2;
    l.stReferenceFrameCtrl.nSingleRefUsed = 1;
}

// Valid blocks of the kinds the rows start from.
enum base_kind { M0U0, M0U2, M0U3, M2U2, M4U0, M4U2 };
block valid(base_kind kind) {
    block b;
    b.p.nInputFrameRate = 30;
    b.p.nActualFrameRate = 15;
    b.p.nSourceLevel = 1;
    b.p.nPreprocLevel = 2;
    b.p.nSpatialLayerNum = 1;
    plain_layer(b.l0(), 1280, 720, 30);
    switch (kind) {
        case M0U0:
            b.usage(0, 0, 3);
            b.l0().nLevelIdx = 9;
            break;
        case M0U2:
            b.usage(2);
            break;
        case M2U2:
            b.usage(2);
            b.rates[0][0] = 30;
            break;
        case M4U0:
            b.usage(0, 0, 3);
            b.l0().nLevelIdx = 9;
            b.l0().nLayerComplexityLevel = 2;
            b.rates[0][0] = 30;
            break;
        case M0U3:
            b.usage(3);
            b.p.nSpatialLayerNum = 2;
            plain_layer(b.layers[0], 320, 240, 15);
            plain_layer(b.layers[1], 1280, 720, 30);
            break;
        case M4U2:
            b.usage(2);
            b.l0().nLayerComplexityLevel = 2;
            b.rates[0][0] = 30;
            b.l0().stReferenceFrameCtrl.nLongTermRefEnabled = 1;
            b.l0().stReferenceFrameCtrl.nRefFrameNum = 4;
            break;
    }
    return b;
}

struct config_test : ::testing::Test {
    void SetUp() override { krvSetEncodePlatformProbe(six_fast_processors); }
    void TearDown() override { krvSetEncodePlatformProbe(nullptr); }
    static std::unique_ptr<krvCEncodeConfig> make(int mode) {
        krv_result rc = 1;
        std::unique_ptr<krvCEncodeConfig> c(krvCEncodeConfig::Create(mode, nullptr, 0, 0, nullptr, &rc));
        EXPECT_EQ(rc, 0u);
        return c;
    }
};

// ---- the parameter block

TEST_F(config_test, parameter_block_owns_copies_and_compares) {
    krvEncodeParam own{};
    ASSERT_EQ(own.Init(), 0u);
    EXPECT_EQ(own.pSpatialLayer[3].nLevelIdx, -1);
    block b = valid(M4U2);
    ASSERT_EQ(own.CopyFrom(b.p), 0u);
    EXPECT_NE(own.pSpatialLayer[0].pTemporalFrameRate, b.rates[0]);  // its own list
    EXPECT_EQ(own.pSpatialLayer[0].pTemporalFrameRate[0], 30.0f);
    EXPECT_EQ(own.IsDifferent(b.p), 0);
    b.rates[0][0] = 15;
    EXPECT_EQ(own.IsDifferent(b.p), 1);  // a temporal rate counts
    b.rates[0][0] = 30;
    b.p.nPreprocLevel = 1;
    EXPECT_EQ(own.IsDifferent(b.p), 1);

    // Failures copy nothing.
    struct row {
        const char* what;
        std::function<void(block&)> edit;
        uint32_t code;
    } rows[] = {
        {"no layers", [](block& x) { x.p.nSpatialLayerNum = 0; }, ns_util::kEncodeParamBadLayerCount},
        {"six layers", [](block& x) { x.p.nSpatialLayerNum = 6; }, ns_util::kEncodeParamBadLayerCount},
        {"no array", [](block& x) { x.p.pSpatialLayer = nullptr; }, ns_util::kEncodeParamNoLayers},
        {"no temporal layer", [](block& x) { x.layers[0].nTemporalLayerNum = 0; }, ns_util::kEncodeParamBadTemporalCount},
        {"six temporal layers", [](block& x) { x.layers[0].nTemporalLayerNum = 6; },
         ns_util::kEncodeParamBadTemporalCount},
    };
    for (const row& r : rows) {
        block x = valid(M0U0);
        x.p.nInputFrameRate = 99;
        r.edit(x);
        EXPECT_EQ(own.CopyFrom(x.p), r.code) << r.what;
        EXPECT_EQ(own.nInputFrameRate, 30.0f) << r.what;
        EXPECT_EQ(own.pSpatialLayer[0].nTemporalLayerNum, 1) << r.what;
    }
    own.Reset();
    EXPECT_EQ(own.nSpatialLayerNum, 0);
    EXPECT_EQ(own.pSpatialLayer[0].nLevelIdx, -1);
    EXPECT_EQ(own.pSpatialLayer[0].pTemporalFrameRate[0], 0.0f);
    own.Free();
    EXPECT_EQ(own.pSpatialLayer, nullptr);

    for (int nth = 1; nth <= 6; ++nth) {
        krvEncodeParam failing{};
        ns_util::krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(failing.Init(), ns_util::kEncodeParamNoMemory) << nth;
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(failing.pSpatialLayer, nullptr);
    }
}

// ---- validation

TEST_F(config_test, every_bad_block_gives_its_code) {
    enum { none = 0, direct = 1, hints = 2 };
    struct row {
        const char* what;
        int mode;
        base_kind base;
        std::function<void(block&)> edit;
        uint32_t code;
        int setup = none;
    } rows[] = {
        // The header.
        {"min rate above max", 0, M0U0, [](block& b) { b.p.nActualFrameRate = 40; }, 0xf1b1ffa9},
        {"usage 4", 0, M0U0, [](block& b) { b.usage(4); }, 0xf1aeffb8},
        {"usage 1 with direct input", 0, M0U0, [](block& b) { b.usage(1, 0, 1); }, 0xf1abfff5, direct},
        {"source level 3", 0, M0U0, [](block& b) { b.p.nSourceLevel = 3; }, 0xf1a8ffb4},
        {"source level 2 without its argument", 0, M0U0, [](block& b) { b.p.nSourceLevel = 2; }, 0xf1a5ffb4},
        {"preprocessing 1 in mode 2", 2, M2U2, [](block& b) { b.p.nPreprocLevel = 1; }, 0xf1a2ffb6},
        {"two layers in mode 4", 4, M4U2, [](block& b) { b.p.nSpatialLayerNum = 2; b.layers[1] = b.layers[0]; },
         0xf19fffb3},
        {"two layers with usage 2", 0, M0U2, [](block& b) { b.p.nSpatialLayerNum = 2; b.layers[1] = b.layers[0]; },
         0xf19cffb3},
        // Layers.
        {"sixth rung", 0, M0U3,
         [](block& b) {
             b.p.nSpatialLayerNum = 3;
             plain_layer(b.layers[0], 1280, 720, 30);
             plain_layer(b.layers[2], 640, 480, 30);
         },
         0xf189ffb2},
        {"above the ladder", 0, M0U3, [](block& b) { b.layers[1].nWidth = 4096; b.layers[1].nHeight = 2160; },
         0xf178ffb2},
        {"width 0", 0, M0U0, [](block& b) { b.l0().nWidth = 0; }, 0xf037ffb2},
        {"odd width", 0, M0U0, [](block& b) { b.l0().nWidth = 1281; }, 0xf031ffb2},
        {"8192x4352 without extended levels", 0, M0U0, [](block& b) { b.l0().nWidth = 8192; b.l0().nHeight = 4352; },
         0xf025ffb2},
        {"too wide", 0, M0U0, [](block& b) { b.l0().nWidth = 8704; b.l0().nHeight = 16; }, 0xf022ffb2},
        {"too tall", 0, M0U0, [](block& b) { b.l0().nWidth = 16; b.l0().nHeight = 8704; }, 0xf01fffb2},
        {"rate above max", 0, M0U0, [](block& b) { b.l0().nFrameRate = 31; }, 0xf016ffa9},
        {"rate 0", 0, M0U0, [](block& b) { b.l0().nFrameRate = 0; }, 0xf016ffa9},
        {"kind 256", 0, M0U2, [](block& b) { b.l0().nCodecMode = 256; }, 0xf15bffb7},
        {"kind 5", 0, M0U2, [](block& b) { b.l0().nCodecMode = 5; }, 0xf156ffb7},
        {"threaded with usage 0", 0, M0U0, [](block& b) { b.l0().nCodecMode = 1; }, 0xf151ffb7},
        {"hints after hardware", 0, M0U3, [](block& b) { b.layers[0].nCodecMode = 2; b.layers[1].nCodecMode = 4; },
         0xf14dffb7},
        {"hardware after hints", 0, M0U3, [](block& b) { b.layers[0].nCodecMode = 4; b.layers[1].nCodecMode = 3; },
         0xf14affb7},
        {"motion hints need kind 4", 0, M0U2, [](block&) {}, 0xf147ffb7, hints},
        {"profile 3", 0, M0U0, [](block& b) { b.l0().nProfileIdx = 3; }, 0xf140ffaf},
        {"level 40", 0, M0U0, [](block& b) { b.l0().nLevelIdx = 40; }, 0xf13dffae},
        {"level -2", 0, M0U0, [](block& b) { b.l0().nLevelIdx = -2; }, 0xf13dffae},
        {"four temporal layers", 0, M0U0, [](block& b) { b.l0().nTemporalLayerNum = 4; }, 0xf133ffaa},
        {"mode 2 without rates", 2, M2U2, [](block& b) { b.rates[0][0] = 0; }, 0xf130ffaa},
        {"a rate above the layer's", 0, M0U0,
         [](block& b) {
             b.l0().nTemporalLayerNum = 2;
             b.rates[0][0] = 40;
             b.rates[0][1] = 30;
         },
         0xf12affaa},
        {"rates {7.5, 15, 25}", 0, M0U0,
         [](block& b) {
             b.l0().nTemporalLayerNum = 3;
             b.rates[0][0] = 7.5f;
             b.rates[0][1] = 15;
             b.rates[0][2] = 25;
         },
         0xf127ffaa},
        {"bit rate with a QP", 0, M0U0, [](block& b) { b.l0().nBitrate = 1000000; }, 0xf121ffa5},
        {"negative bit rate", 0, M0U0, [](block& b) { b.l0().nBitrate = -1; b.l0().nFixQp = -1; }, 0xf121ffa5},
        {"QP 52", 0, M0U0, [](block& b) { b.l0().nFixQp = 52; }, 0xf121ffa5},
        {"QoS 3", 0, M0U0, [](block& b) { b.l0().nLayerQosLevel = 3; }, 0xf11cffb1},
        {"QoS 0 in mode 4", 4, M4U2, [](block& b) { b.l0().nLayerQosLevel = 0; }, 0xf11cffb1},
        {"complexity 1 in mode 4", 4, M4U2, [](block& b) { b.l0().nLayerComplexityLevel = 1; }, 0xf119ffb0},
        {"entropy 2", 0, M0U0, [](block& b) { b.l0().nEntropyCodingMode = 2; }, 0xf116ffac},
        {"Baseline with CABAC", 0, M0U0, [](block& b) { b.l0().nProfileIdx = 0; }, 0xf113ffac},
        {"negative refresh period", 0, M0U0, [](block& b) { b.l0().stRandomAccessCtrl.nPeriod = -1; }, 0xf10fffa8},
        {"refresh type 2", 0, M0U0, [](block& b) { b.l0().stRandomAccessCtrl.nType = 2; }, 0xf10bffa8},
        {"refresh QP 52", 0, M0U0, [](block& b) { b.l0().stRandomAccessCtrl.nFixQp = 52; }, 0xf107ffa8},
        {"no reference", 0, M0U0, [](block& b) { b.l0().stReferenceFrameCtrl.nRefFrameNum = 0; }, 0xf00cffab},
        {"more references than the DPB holds", 0, M0U0, [](block& b) { b.l0().stReferenceFrameCtrl.nRefFrameNum = 6; },
         0xf009ffab},
        {"direct input with 2 references", 0, M0U0, [](block&) {}, 0xf006ffab, direct},
        {"restricted tools with LTR", 0, M0U2,
         [](block& b) {
             b.l0().nToolsControlFlag = 2;
             b.l0().stReferenceFrameCtrl.nLongTermRefEnabled = 1;
         },
         0xf003ffab},
        {"three temporal layers need 2 references", 0, M0U0,
         [](block& b) {
             b.l0().nTemporalLayerNum = 3;
             b.l0().stReferenceFrameCtrl.nRefFrameNum = 1;
         },
         0xeffaffab},
        {"screen LTR needs T + 2", 4, M4U2, [](block& b) { b.l0().stReferenceFrameCtrl.nRefFrameNum = 2; },
         0xeff1ffab},
        {"one reference without the option", 0, M0U0,
         [](block& b) {
             b.l0().stReferenceFrameCtrl.nRefFrameNum = 1;
             b.l0().stReferenceFrameCtrl.nSingleRefUsed = 0;
         },
         0xefedffa7},
        {"negative slice bytes", 0, M0U0, [](block& b) { b.l0().stSliceThreadInfoCtrl.nSliceBytes = -1; }, 0xf101ffa6},
        {"negative slices", 0, M0U0, [](block& b) { b.l0().stSliceThreadInfoCtrl.nSliceNum = -1; }, 0xf0feffa6},
        {"bytes and count", 0, M0U0,
         [](block& b) {
             b.l0().stSliceThreadInfoCtrl.nSliceNum = 2;
             b.l0().stSliceThreadInfoCtrl.nSliceBytes = 1000;
         },
         0xf0fbffa6},
        {"nine threads", 0, M0U0, [](block& b) { b.l0().stSliceThreadInfoCtrl.nThreadNum = 9; }, 0xf0f8ffa6},
        {"threaded by size", 0, M0U2,
         [](block& b) {
             b.l0().nCodecMode = 1;
             b.l0().stSliceThreadInfoCtrl.nSliceBytes = 1000;
         },
         0xf0f5ffa6},
        // The usage, the subtypes and the source level.
        {"mode 2 with usage 1", 2, M2U2, [](block& b) { b.usage(1, 0, 1); }, 0xf0e1ffb8},
        {"mode 4 with usage 1", 4, M4U2, [](block& b) { b.usage(1, 0, 1); }, 0xf0deffb8},
        {"two different subtypes", 0, M0U0, [](block& b) { b.usage(0, 1, 3); }, 0xf0dbffb8},
        {"usage 0 without its subtype", 0, M0U0, [](block& b) { b.usage(0); }, 0xf0d8ffb8},
        {"usage 1 with subtype 3", 0, M0U0, [](block& b) { b.usage(1, 0, 3); }, 0xf0d5ffb8},
        {"usage 2 with subtype A 1", 0, M0U2, [](block& b) { b.usage(2, 1); }, 0xf0d2ffb8},
        {"usage 2 with subtype B 1", 0, M0U2, [](block& b) { b.usage(2, 0, 1); }, 0xf0cfffb8},
        {"mode 2 with source level 0", 2, M2U2, [](block& b) { b.p.nSourceLevel = 0; }, 0xf0ccffb4},
        {"usage 0 with source level 0", 0, M0U0, [](block& b) { b.p.nSourceLevel = 0; }, 0xf0c9ffb4},
        {"usage 1 with hardware", 0, M0U0,
         [](block& b) {
             b.usage(1, 0, 1);
             b.l0().nProfileIdx = 2;
             b.l0().nLevelIdx = -1;
             b.l0().nCodecMode = 2;
         },
         0xf0c0ffb7},
        {"usage 1 with Main", 0, M0U0,
         [](block& b) {
             b.usage(1, 0, 1);
             b.l0().nLevelIdx = -1;
         },
         0xf0b8ffaf},
        {"hints with usage 2", 0, M0U2, [](block& b) { b.l0().nCodecMode = 4; }, 0xf0bbffb7},
        {"usage 0 with an automatic level", 0, M0U0, [](block& b) { b.l0().nLevelIdx = -1; }, 0xf0b5ffae},
        {"throughput with usage 2", 0, M0U2, [](block& b) { b.l0().nCustomMaxMbps = 1000; }, 0xf0a5ffad},
        {"special throughput alone", 0, M0U0, [](block& b) { b.l0().nMaxStaticMbps = 200000; }, 0xf0b0ffad},
        {"special throughput below the level", 0, M0U0,
         [](block& b) {
             b.l0().nCustomMaxMbps = 500;
             b.l0().nMaxStaticMbps = 1000;
         },
         0xf0adffad},
        {"special throughput below the ordinary", 0, M0U0,
         [](block& b) {
             b.l0().nCustomMaxMbps = 300000;
             b.l0().nMaxStaticMbps = 200000;
         },
         0xf0aaffad},
        {"screen variant in mode 0", 0, M0U0, [](block& b) { b.l0().nToolsControlFlag = 4; }, 0xf0a2ffad},
        {"temporal layers with usage 0", 0, M0U0, [](block& b) { b.l0().nTemporalLayerNum = 2; }, 0xf09fffaa},
        {"rates in mode 0", 0, M0U2, [](block& b) { b.rates[0][0] = 30; }, 0xf09cffaa},
        {"mode 4 without rates", 4, M4U2, [](block& b) { b.rates[0][0] = 0; }, 0xf099ffaa},
        {"mode 4 with a bit rate", 4, M4U2,
         [](block& b) {
             b.l0().nBitrate = 1000000;
             b.l0().nFixQp = -1;
         },
         0xf096ffa5},
        {"mode 4 without LTR", 4, M4U2, [](block& b) { b.l0().stReferenceFrameCtrl.nLongTermRefEnabled = 0; },
         0xf08fffa7},
        {"mode 4, usage 0, no reference option", 4, M4U0,
         [](block& b) { b.l0().stReferenceFrameCtrl.nSingleRefUsed = 0; }, 0xf088ffa7},
        {"refresh by IDR with a period", 0, M0U0,
         [](block& b) {
             b.l0().stRandomAccessCtrl.nPeriod = 2;
             b.l0().stRandomAccessCtrl.nType = 1;
         },
         0xf093ffa8},
        {"usage 3 with LTR", 0, M0U3, [](block& b) { b.layers[1].stReferenceFrameCtrl.nLongTermRefEnabled = 1; },
         0xf08bffa7},
        {"no reference option", 0, M0U0, [](block& b) { b.l0().stReferenceFrameCtrl.nSingleRefUsed = 0; }, 0xf088ffa7},
        {"screen layer slower than the input", 4, M4U2, [](block& b) { b.p.nInputFrameRate = 60; }, 0xf07cffa9},
    };
    struct motion_hint_stub {} stub;
    for (const row& r : rows) {
        auto config = make(r.mode);
        ASSERT_NE(config, nullptr);
        krvDirectInputFrame frame{};
        if (r.setup == direct) config->SetDirectInput(&frame);
        if (r.setup == hints) config->SetMotionHints(reinterpret_cast<const krvMotionHintDesc*>(&stub));
        block good = valid(r.base);
        if (r.setup == none) {
            // The row's base passes, so the row's own edit is what fails.
            EXPECT_EQ(config->UpdateParams(good.p), 0u) << r.what;
        }
        block b = good;
        r.edit(b);
        EXPECT_EQ(config->UpdateParams(b.p), r.code) << r.what;
    }
}

TEST_F(config_test, sizes_ladder_and_fastest_layer) {
    auto config = make(0);
    block b = valid(M0U0);
    b.l0().nWidth = 1920;
    b.l0().nHeight = 1080;
    b.l0().nLevelIdx = 16;
    EXPECT_EQ(config->UpdateParams(b.p), 0u);  // 8160 macroblocks
    b.l0().nWidth = 8192;
    b.l0().nHeight = 4352;
    b.l0().nToolsControlFlag = 1;  // extended levels
    b.l0().stReferenceFrameCtrl.nRefFrameNum = 1;
    EXPECT_EQ(config->UpdateParams(b.p), 0u);

    // Usage 3: rungs 2 and 4; equal rates make the larger layer the fastest.
    block m = valid(M0U3);
    m.layers[0].nFrameRate = 30;
    ASSERT_EQ(config->UpdateParams(m.p), 0u);
    EXPECT_EQ(config->found().fastest, 1);
    EXPECT_EQ(config->found().largest, 1);
    EXPECT_EQ(config->found().slowest, 0);
    config->input().crop_width = 1280;
    config->input().crop_height = 720;
    ASSERT_EQ(config->Derive(), 0u);
    const uint8_t want_layer[5] = {255, 0, 255, 1, 255};
    const uint8_t want_codes[5] = {0, 2, 0, 2, 0};
    EXPECT_EQ(std::memcmp(config->slot_layer(), want_layer, 5), 0);
    EXPECT_EQ(std::memcmp(config->slot_codes(), want_codes, 5), 0);
}

TEST_F(config_test, screen_ltr_drops_temporal_layers_the_dpb_cannot_hold) {
    struct row {
        int width, height, level, layers_left, ltr_left;
    } rows[] = {
        {1280, 960, 11, 2, 1},   // a DPB of 6 frames
        {1280, 720, 9, 1, 1},    // 5
        {1920, 1088, 9, 1, 0},   // 2: LTR off as well
        {640, 480, 11, 3, 1},    // 27, capped at 16: nothing to drop
    };
    for (const row& r : rows) {
        auto config = make(4);
        block b = valid(M4U2);
        b.l0().nWidth = r.width;
        b.l0().nHeight = r.height;
        b.l0().nLevelIdx = static_cast<int8_t>(r.level);
        b.l0().nTemporalLayerNum = 3;
        b.l0().stReferenceFrameCtrl.nRefFrameNum = 16;
        b.rates[0][0] = 7.5f;
        b.rates[0][1] = 15;
        b.rates[0][2] = 30;
        ASSERT_EQ(config->UpdateParams(b.p), 0u) << r.height;
        const krvEncodeLayerParam& l = config->current().pSpatialLayer[0];
        EXPECT_EQ(l.nTemporalLayerNum, r.layers_left) << r.height;
        EXPECT_EQ(l.stReferenceFrameCtrl.nLongTermRefEnabled, r.ltr_left) << r.height;
        // The top rate stays last: the lowest ones were dropped.
        EXPECT_EQ(l.pTemporalFrameRate[r.layers_left - 1], 30.0f) << r.height;
    }
}

TEST_F(config_test, a_rejected_block_leaves_the_previous_one_in_force) {
    auto config = make(0);
    block b = valid(M0U2);
    b.l0().nLayerQosLevel = 2;
    ASSERT_EQ(config->UpdateParams(b.p), 0u);
    config->input().crop_width = 1280;
    config->input().crop_height = 720;
    ASSERT_EQ(config->Derive(), 0u);
    const krvLayerEncodeConfig before = config->layer(0);

    block bad = b;
    bad.l0().nLevelIdx = 40;
    bad.l0().nWidth = 640;  // would change the derivation if it were taken
    EXPECT_EQ(config->UpdateParams(bad.p), 0xf13dffaeu);
    EXPECT_EQ(config->current().pSpatialLayer[0].nLevelIdx, -1);
    ASSERT_EQ(config->Derive(), 0u);
    const krvLayerEncodeConfig& after = config->layer(0);
    EXPECT_EQ(after.aligned_width, before.aligned_width);
    EXPECT_EQ(after.level_idc, before.level_idc);
    EXPECT_EQ(after.md, before.md);
    EXPECT_EQ(after.ref_frames, before.ref_frames);
    EXPECT_EQ(after.thread.threads, before.thread.threads);
    EXPECT_EQ(after.slice.count, before.slice.count);
    EXPECT_EQ(std::memcmp(&after.rc, &before.rc, sizeof after.rc), 0);
}

// ---- construction

TEST_F(config_test, platform_values_and_failed_construction) {
    auto config = make(0);
    EXPECT_EQ(config->processors(), 6);
    EXPECT_EQ(config->fast_cpu(), 1);
    EXPECT_EQ(config->default_threads(), 8);
    EXPECT_EQ(config->ready(), 1);
    EXPECT_EQ(config->hw_info(2)[0], 1);
    struct row {
        int processors;
        const char* brand;
        int fast;
    } rows[] = {{2, "INTEL", 0}, {4, "AMD Ryzen 7", 1}, {4, "AMD EPYC", 0}, {3, "Genuine intel", 1}};
    for (const row& r : rows) {
        static row current;
        current = r;
        krvSetEncodePlatformProbe([](krvEncodePlatform* out) {
            out->processors = current.processors;
            std::strcpy(out->brand, current.brand);
            out->brand_read = true;
        });
        auto c = make(0);
        EXPECT_EQ(c->fast_cpu(), r.fast) << r.brand;
        EXPECT_EQ(c->default_threads(), std::min(8, 2 * r.processors));
    }
    krvSetEncodePlatformProbe(six_fast_processors);

    // Every allocation of construction fails in turn: nothing is made, nothing leaks.
    for (int nth = 1;; ++nth) {
        krv_result rc = 0;
        ns_util::krv_aligned_malloc_fail_nth(nth);
        std::unique_ptr<krvCEncodeConfig> c(krvCEncodeConfig::Create(0, nullptr, 0, 0, nullptr, &rc));
        ns_util::krv_aligned_malloc_fail_nth(0);
        if (c) {
            EXPECT_EQ(rc, 0u);
            EXPECT_GT(nth, 10);  // the blocks, the tables and the region buffers came first
            break;
        }
        EXPECT_TRUE(ns_util::krv_failed(rc)) << nth;
        EXPECT_TRUE(rc == kEncConfigNoMemory || rc == ns_util::kEncodeParamNoMemory || rc == kEncTablesNoMemory ||
                    rc == kEncConfigNoRegions || rc == kEncConfigNoHelper || (rc & 0xffff) == 0xffef)
            << std::hex << rc;
    }
}

TEST_F(config_test, registers_with_the_hardware_manager_while_it_runs) {
    krvCHwEncManager manager(nullptr, [] { return 100; });
    krvCHwEncManager* const previous = krv_set_hw_enc_manager(&manager);
    {
        auto idle = make(0);  // state 0: not registered, and its end touches nothing
    }
    EXPECT_EQ(manager.State(), 0);
    ASSERT_EQ(manager.Probe(nullptr), 0u);
    ASSERT_EQ(manager.State(), 1);
    auto first = make(0);
    auto second = make(1);
    first.reset();
    EXPECT_EQ(manager.State(), 1);  // one configuration left
    second.reset();
    EXPECT_EQ(manager.State(), 0);  // the last one let the manager go
    krv_set_hw_enc_manager(previous);
}

}  // namespace
