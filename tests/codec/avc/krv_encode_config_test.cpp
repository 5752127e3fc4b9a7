/*
 * Checks how an encoder configuration copies and validates a parameter block, then derives from it
 * the settings the encoder runs with. The usual path is Create, UpdateParams with an edited block,
 * the source crop written through input(), Derive, and then reads through layer(), seq(),
 * slot_codes() and slot_layer(). UpdateParams decides whether a block is taken, and Derive works
 * from the last block taken, so the order matters. EndFrame closes a round, and the change codes
 * of the next Derive are measured from there. Expected values depend on the processor count, brand
 * and CPU flags, so a process-wide platform probe is pinned while configurations are built, and
 * anything global that a test replaces is put back afterwards.
 */
#include "codec/avc/krv_encode_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <tuple>

#include "codec/avc/encode_param_block.h"
#include "codec/avc/krv_hw_encoder.h"

extern "C" {
#include <x264.h>
}

namespace krv_encode_config_test {

using namespace ns_avc;
using ns_util::krvEncodeLayerParam;
using ns_util::krvEncodeParam;
using namespace miravon::test;

// Six processors and a brand that counts as fast, whatever this machine is.
void six_fast_processors(krvEncodePlatform* out) {
    // The thread expectations below rest on this count: the default is min(8, 2 x processors),
    // here min(8, 12) = 8.
    out->processors = 6;
    std::strcpy(out->brand, "Intel(R) Xeon(R) CPU");
    out->brand_read = true;
    // Bit 4 is the flag that the screen variant's extra mode-decision switch depends on. With
    // another value, the screen_md_extra check would no longer expect 1.
    out->cpu_flags = 0x10;
}

// The probe is global, so it is installed before a test body and cleared after it. A test declared
// with plain TEST gets none of this and has to set the probe itself.
struct config_test : ::testing::Test {
    void SetUp() override { krvSetEncodePlatformProbe(six_fast_processors); }
    void TearDown() override { krvSetEncodePlatformProbe(nullptr); }
    // Passes ownership of a new configuration to the caller. A failed Create is only recorded
    // here, so a caller that cannot go on without the object checks the pointer too.
    static std::unique_ptr<krvCEncodeConfig> make(int mode) {
        // Starts as a failure value, so a Create that forgot to write its result would not pass as
        // success.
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
    // Layer 3 is outside any block used here, so this shows that Init sets the automatic level,
    // -1, beyond the first layer as well.
    EXPECT_EQ(own.pSpatialLayer[3].nLevelIdx, -1);
    block b = valid(M4U2);
    ASSERT_EQ(own.CopyFrom(b.p), 0u);
    // Compares the pointers, not the rates. Sharing the caller's list would let a later edit of
    // the block change the copy, and the edit two steps below would go unnoticed.
    EXPECT_NE(own.pSpatialLayer[0].pTemporalFrameRate, b.rates[0]);  // its own list
    EXPECT_EQ(own.pSpatialLayer[0].pTemporalFrameRate[0], 30.0f);
    EXPECT_EQ(own.IsDifferent(b.p), 0);
    // Only the memory behind the pointer changes, while the pointer and all other fields stay
    // equal. IsDifferent therefore has to follow the list to notice it.
    b.rates[0][0] = 15;
    EXPECT_EQ(own.IsDifferent(b.p), 1);  // a temporal rate counts
    // Puts the rate back first, so that the next difference comes from the header field alone.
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
        {"no temporal layer", [](block& x) { x.layers[0].nTemporalLayerNum = 0; },
         ns_util::kEncodeParamBadTemporalCount},
        {"six temporal layers", [](block& x) { x.layers[0].nTemporalLayerNum = 6; },
         ns_util::kEncodeParamBadTemporalCount},
    };
    for (const row& r : rows) {
        block x = valid(M0U0);
        // A marker value. If CopyFrom wrote header fields before it finished checking, 99 would
        // replace the 30 taken from the first block.
        x.p.nInputFrameRate = 99;
        r.edit(x);
        EXPECT_EQ(own.CopyFrom(x.p), r.code) << r.what;
        EXPECT_EQ(own.nInputFrameRate, 30.0f) << r.what;
        EXPECT_EQ(own.pSpatialLayer[0].nTemporalLayerNum, 1) << r.what;
    }
    // Reset restores the defaults but keeps the memory: the rate list is still read through its
    // pointer below. Only Free gives up the storage and clears the pointer.
    own.Reset();
    EXPECT_EQ(own.nSpatialLayerNum, 0);
    EXPECT_EQ(own.pSpatialLayer[0].nLevelIdx, -1);
    EXPECT_EQ(own.pSpatialLayer[0].pTemporalFrameRate[0], 0.0f);
    own.Free();
    EXPECT_EQ(own.pSpatialLayer, nullptr);

    // Init makes at least six allocations, and each of the first six is made to fail in turn.
    // Whatever had been obtained before the failure must be let go, leaving the object with no
    // layer array.
    for (int nth = 1; nth <= 6; ++nth) {
        krvEncodeParam failing{};
        ns_util::krv_aligned_malloc_fail_nth(nth);
        EXPECT_EQ(failing.Init(), ns_util::kEncodeParamNoMemory) << nth;
        // Zero disarms the failure, so that it cannot hit an allocation of the next round or of
        // another test.
        ns_util::krv_aligned_malloc_fail_nth(0);
        EXPECT_EQ(failing.pSpatialLayer, nullptr);
    }
}

// ---- validation

TEST_F(config_test, every_bad_block_gives_its_code) {
    // What is attached to the configuration before the block is offered: nothing, a direct input
    // frame, or motion hints. Some blocks are only wrong in combination with one of these.
    enum { none = 0, direct = 1, hints = 2 };
    struct row {
        const char* what;
        int mode;
        base_kind base;
        std::function<void(block&)> edit;
        // The exact code is compared because it tells which check fired. Rows on one subject share
        // the low 16 bits, for example ffb2 for the picture sizes, while the high bits tell the
        // checks apart. Without this, a block refused for the wrong reason would still pass.
        uint32_t code;
        // Rows that leave out the last member get this default, which is why most of them end with
        // the code.
        int setup = none;
    } rows[] = {
        // The header.
        {"min rate above max", 0, M0U0, [](block& b) { b.p.nActualFrameRate = 40; }, 0xf1b1ffa9},
        {"usage 4", 0, M0U0, [](block& b) { b.usage(4); }, 0xf1aeffb8},
        {"usage 1 with direct input", 0, M0U0, [](block& b) { b.usage(1, 0, 1); }, 0xf1abfff5, direct},
        {"source level 3", 0, M0U0, [](block& b) { b.p.nSourceLevel = 3; }, 0xf1a8ffb4},
        {"source level 2 without its argument", 0, M0U0, [](block& b) { b.p.nSourceLevel = 2; }, 0xf1a5ffb4},
        {"preprocessing 1 in mode 2", 2, M2U2, [](block& b) { b.p.nPreprocLevel = 1; }, 0xf1a2ffb6},
        {"two layers in mode 4", 4, M4U2,
         [](block& b) {
             // The second layer is a copy of a good one, so the layer count is the only thing
             // wrong with the block.
             b.p.nSpatialLayerNum = 2;
             b.layers[1] = b.layers[0];
         },
         0xf19fffb3},
        {"two layers with usage 2", 0, M0U2,
         [](block& b) {
             b.p.nSpatialLayerNum = 2;
             b.layers[1] = b.layers[0];
         },
         0xf19cffb3},
        // Layers.
        {"sixth rung", 0, M0U3,
         [](block& b) {
             // Layer 1 keeps the base's 1280x720, so the sizes run 1280x720, 1280x720, 640x480 and
             // do not climb. Usage 3 places layers on a ladder of five rungs, and the third layer
             // here finds none left.
             b.p.nSpatialLayerNum = 3;
             plain_layer(b.layers[0], 1280, 720, 30);
             plain_layer(b.layers[2], 640, 480, 30);
         },
         0xf189ffb2},
        {"above the ladder", 0, M0U3,
         [](block& b) {
             b.layers[1].nWidth = 4096;
             b.layers[1].nHeight = 2160;
         },
         0xf178ffb2},
        {"width 0", 0, M0U0, [](block& b) { b.l0().nWidth = 0; }, 0xf037ffb2},
        {"odd width", 0, M0U0, [](block& b) { b.l0().nWidth = 1281; }, 0xf031ffb2},
        {"8192x4352 without extended levels", 0, M0U0,
         [](block& b) {
             // 512 x 272 = 139,264 macroblocks. The same size is accepted further down once
             // nToolsControlFlag is 1, so the refusal is about the missing option and not about
             // the size as such.
             b.l0().nWidth = 8192;
             b.l0().nHeight = 4352;
         },
         0xf025ffb2},
        {"too wide", 0, M0U0,
         [](block& b) {
             // 544 x 1 macroblocks is tiny in area, so only a limit on the side itself can refuse
             // it. H.264 caps a side at the square root of 8 times the frame size limit, which is
             // 543 for level 5.2's 36,864 macroblocks.
             b.l0().nWidth = 8704;
             b.l0().nHeight = 16;
         },
         0xf022ffb2},
        {"too tall", 0, M0U0,
         [](block& b) {
             // The same shape turned on its side gives a different code, so width and height are
             // checked separately.
             b.l0().nWidth = 16;
             b.l0().nHeight = 8704;
         },
         0xf01fffb2},
        {"wider than 16-bit macroblock records", 0, M0U2, [](block& b) { b.l0().nWidth = 65536; },
         0xf025ffb2},
        {"max rate not a number", 0, M0U2, [](block& b) { b.p.nInputFrameRate = __builtin_nanf(""); },
         0xf1b1ffa9},
        {"rate above max", 0, M0U0, [](block& b) { b.l0().nFrameRate = 31; }, 0xf016ffa9},
        {"rate 0", 0, M0U0, [](block& b) { b.l0().nFrameRate = 0; }, 0xf016ffa9},
        {"kind 256", 0, M0U2, [](block& b) { b.l0().nCodecMode = 256; }, 0xf15bffb7},
        {"kind 5", 0, M0U2, [](block& b) { b.l0().nCodecMode = 5; }, 0xf156ffb7},
        {"threaded with usage 0", 0, M0U0, [](block& b) { b.l0().nCodecMode = 1; }, 0xf151ffb7},
        {"hints after hardware", 0, M0U3,
         [](block& b) {
             // Kinds 2 and 3 are the hardware ones and kind 4 takes hints. The two cannot be mixed
             // in either order, and the next row, with the order swapped, has its own code.
             b.layers[0].nCodecMode = 2;
             b.layers[1].nCodecMode = 4;
         },
         0xf14dffb7},
        {"hardware after hints", 0, M0U3,
         [](block& b) {
             b.layers[0].nCodecMode = 4;
             b.layers[1].nCodecMode = 3;
         },
         0xf14affb7},
        {"motion hints need kind 4", 0, M0U2, [](block&) {}, 0xf147ffb7, hints},
        {"profile 3", 0, M0U0, [](block& b) { b.l0().nProfileIdx = 3; }, 0xf140ffaf},
        {"level 40", 0, M0U0, [](block& b) { b.l0().nLevelIdx = 40; }, 0xf13dffae},
        {"level -2", 0, M0U0, [](block& b) { b.l0().nLevelIdx = -2; }, 0xf13dffae},
        {"four temporal layers", 0, M0U0, [](block& b) { b.l0().nTemporalLayerNum = 4; }, 0xf133ffaa},
        {"mode 2 without rates", 2, M2U2, [](block& b) { b.rates[0][0] = 0; }, 0xf130ffaa},
        {"a rate above the layer's", 0, M0U0,
         [](block& b) {
             // The layer runs at 30, so a lower temporal layer at 40 would be faster than the
             // whole stream.
             b.l0().nTemporalLayerNum = 2;
             b.rates[0][0] = 40;
             b.rates[0][1] = 30;
         },
         0xf12affaa},
        {"rates {7.5, 15, 25}", 0, M0U0,
         [](block& b) {
             // 15 is twice 7.5, but 25 is not twice 15, nor does it divide the layer's 30 evenly.
             // The list {7.5, 15, 30} is accepted in the screen test below.
             b.l0().nTemporalLayerNum = 3;
             b.rates[0][0] = 7.5f;
             b.rates[0][1] = 15;
             b.rates[0][2] = 25;
         },
         0xf127ffaa},
        {"bit rate with a QP", 0, M0U0, [](block& b) { b.l0().nBitrate = 1000000; }, 0xf121ffa5},
        {"negative bit rate", 0, M0U0,
         [](block& b) {
             b.l0().nBitrate = -1;
             // Clears the fixed QP so that the sign of the bit rate is what fails. A bit rate
             // together with a QP gives the same code and would hide the difference.
             b.l0().nFixQp = -1;
         },
         0xf121ffa5},
        {"QP 52", 0, M0U0, [](block& b) { b.l0().nFixQp = 52; }, 0xf121ffa5},
        {"QoS 3", 0, M0U0, [](block& b) { b.l0().nLayerQosLevel = 3; }, 0xf11cffb1},
        {"QoS 0 in mode 4", 4, M4U2, [](block& b) { b.l0().nLayerQosLevel = 0; }, 0xf11cffb1},
        {"complexity 1 in mode 4", 4, M4U2, [](block& b) { b.l0().nLayerComplexityLevel = 1; }, 0xf119ffb0},
        {"entropy 2", 0, M0U0, [](block& b) { b.l0().nEntropyCodingMode = 2; }, 0xf116ffac},
        {"Baseline with CABAC", 0, M0U0, [](block& b) { b.l0().nProfileIdx = 0; }, 0xf113ffac},
        {"negative refresh period", 0, M0U0, [](block& b) { b.l0().stRandomAccessCtrl.nPeriod = -1; },
         0xf10fffa8},
        {"refresh type 2", 0, M0U0, [](block& b) { b.l0().stRandomAccessCtrl.nType = 2; }, 0xf10bffa8},
        {"refresh QP 52", 0, M0U0, [](block& b) { b.l0().stRandomAccessCtrl.nFixQp = 52; }, 0xf107ffa8},
        {"no reference", 0, M0U0, [](block& b) { b.l0().stReferenceFrameCtrl.nRefFrameNum = 0; }, 0xf00cffab},
        {"more references than the DPB holds", 0, M0U0,
         [](block& b) { b.l0().stReferenceFrameCtrl.nRefFrameNum = 6; }, 0xf009ffab},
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
             // The base has 2 references, and there the same cleared option gives 0xf088ffa7. With
             // a single reference a different check answers.
             b.l0().stReferenceFrameCtrl.nSingleRefUsed = 0;
         },
         0xefedffa7},
        {"negative slice bytes", 0, M0U0, [](block& b) { b.l0().stSliceThreadInfoCtrl.nSliceBytes = -1; },
         0xf101ffa6},
        {"negative slices", 0, M0U0, [](block& b) { b.l0().stSliceThreadInfoCtrl.nSliceNum = -1; },
         0xf0feffa6},
        {"bytes and count", 0, M0U0,
         [](block& b) {
             // A slice limit in bytes and a slice count exclude each other. Both values are
             // acceptable alone, as the thread and slice test shows with 1500 bytes and with 5
             // slices.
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
             // Usage 1 refuses the Main profile of the base, as the next row shows. Profile 2 and
             // an automatic level get past those checks, so that the hardware kind is what fails.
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
             // The special figure is above the ordinary one, 1000 against 500, so their order is
             // right and only the comparison with the level can fail.
             b.l0().nCustomMaxMbps = 500;
             b.l0().nMaxStaticMbps = 1000;
         },
         0xf0adffad},
        {"special throughput below the ordinary", 0, M0U0,
         [](block& b) {
             // Here 200,000 is high enough for the level but below the ordinary 300,000, which is
             // the other half of the rule.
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
             // Without this the block would hold both a bit rate and a QP and stop at the general
             // check, 0xf121ffa5, before reaching the rule for mode 4.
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
        {"usage 3 with LTR", 0, M0U3,
         [](block& b) { b.layers[1].stReferenceFrameCtrl.nLongTermRefEnabled = 1; }, 0xf08bffa7},
        {"no reference option", 0, M0U0, [](block& b) { b.l0().stReferenceFrameCtrl.nSingleRefUsed = 0; },
         0xf088ffa7},
        {"screen layer slower than the input", 4, M4U2, [](block& b) { b.p.nInputFrameRate = 60; },
         0xf07cffa9},
    };
    // Only the address of this object is used. The row needs hints to be present, and the type has
    // no contents that could be read as a hint description.
    struct motion_hint_stub {
    } stub;
    for (const row& r : rows) {
        // A new configuration per row keeps the accepted block and the attached input of one row
        // out of the next.
        auto config = make(r.mode);
        ASSERT_NE(config, nullptr);
        krvDirectInputFrame frame{};
        if (r.setup == direct) config->SetDirectInput(&frame);
        if (r.setup == hints) config->SetMotionHints(reinterpret_cast<const krvMotionHintDesc*>(&stub));
        block good = valid(r.base);
        // With direct input or hints attached, the base may already be invalid. Two such rows have
        // an empty edit, so the attachment alone is their error.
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
    // 1080 is not a multiple of 16 and counts as 1088, so the picture is 120 x 68 macroblocks.
    b.l0().nHeight = 1080;
    b.l0().nLevelIdx = 16;
    EXPECT_EQ(config->UpdateParams(b.p), 0u);  // 8160 macroblocks
    b.l0().nWidth = 8192;
    b.l0().nHeight = 4352;
    b.l0().nToolsControlFlag = 1;  // extended levels
    // A larger picture leaves room for fewer frames in the DPB. One reference keeps this case
    // clear of that check, so that it is about the size only.
    b.l0().stReferenceFrameCtrl.nRefFrameNum = 1;
    EXPECT_EQ(config->UpdateParams(b.p), 0u);

    // Usage 3: rungs 2 and 4; equal rates make the larger layer the fastest.
    block m = valid(M0U3);
    // Makes the two rates equal, so that the tie has to be settled. The fastest goes to the larger
    // layer, while the slowest stays with layer 0.
    m.layers[0].nFrameRate = 30;
    ASSERT_EQ(config->UpdateParams(m.p), 0u);
    EXPECT_EQ(config->found().fastest, 1);
    EXPECT_EQ(config->found().largest, 1);
    EXPECT_EQ(config->found().slowest, 0);
    config->input().crop_width = 1280;
    config->input().crop_height = 720;
    ASSERT_EQ(config->Derive(), 0u);
    // Indexed by slot and holding the layer number, with 255 for a slot without a layer. Slots
    // count from 0, so rungs 2 and 4 are slots 1 and 3.
    const uint8_t want_layer[5] = {255, 0, 255, 1, 255};
    // Two streams start, code 2, and the other slots are idle, code 0.
    const uint8_t want_codes[5] = {0, 2, 0, 2, 0};
    EXPECT_EQ(std::memcmp(config->slot_layer(), want_layer, 5), 0);
    EXPECT_EQ(std::memcmp(config->slot_codes(), want_codes, 5), 0);
}

TEST_F(config_test, screen_ltr_drops_temporal_layers_the_dpb_cannot_hold) {
    struct row {
        // The DPB size follows from the level and the picture size. Rows two and three share level
        // index 9, but 1280x720 is 3600 macroblocks and 1920x1088 is 8160, so the same memory
        // holds 5 frames of one and 2 of the other. Two temporal layers fit in 6 frames but not in
        // 5.
        int width, height, level, layers_left, ltr_left;
    } rows[] = {
        {1280, 960, 11, 2, 1},  // a DPB of 6 frames
        {1280, 720, 9, 1, 1},   // 5
        {1920, 1088, 9, 1, 0},  // 2: LTR off as well
        {640, 480, 11, 3, 1},   // 27, capped at 16: nothing to drop
    };
    for (const row& r : rows) {
        auto config = make(4);
        block b = valid(M4U2);
        b.l0().nWidth = r.width;
        b.l0().nHeight = r.height;
        b.l0().nLevelIdx = static_cast<int8_t>(r.level);
        b.l0().nTemporalLayerNum = 3;
        // Asks for the largest count in the table, so that the DPB and not the caller's request
        // sets the limit.
        b.l0().stReferenceFrameCtrl.nRefFrameNum = 16;
        b.rates[0][0] = 7.5f;
        b.rates[0][1] = 15;
        b.rates[0][2] = 30;
        // Too small a DPB is not an error. UpdateParams adjusts its own copy and reports success,
        // so the result is read from current() without a Derive, and the caller's block is not
        // where to look for it.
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
    // A copy, not a reference. layer(0) refers to storage inside the configuration that the second
    // Derive writes again, and a reference would end up compared with itself.
    const krvLayerEncodeConfig before = config->layer(0);

    block bad = b;
    // Two edits with different jobs: the level makes the block invalid, and the width would show
    // up in aligned_width if any part of the block had been taken.
    bad.l0().nLevelIdx = 40;
    bad.l0().nWidth = 640;  // would change the derivation if it were taken
    EXPECT_EQ(config->UpdateParams(bad.p), 0xf13dffaeu);
    EXPECT_EQ(config->current().pSpatialLayer[0].nLevelIdx, -1);
    // Deriving again is the real check. It has to work from the block accepted first and reproduce
    // the same settings.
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
    // The rows pin both conditions for a fast CPU. Intel is not fast with 2 processors but is with
    // 3, and its name is matched in any letter case. With 4 processors Ryzen counts and EPYC does
    // not. The default threads come out as 4, 8, 8 and 6.
    for (const row& r : rows) {
        // The probe is a plain function pointer, so the lambda below cannot capture the row. A
        // static variable is visible to it without a capture.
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
    // Brings back the six-processor platform, so that the allocation loop does not run on the last
    // row's values.
    krvSetEncodePlatformProbe(six_fast_processors);

    // Every allocation of construction fails in turn: nothing is made, nothing leaks.
    for (int nth = 1;; ++nth) {
        // Starts as success this time, so that a failing Create which forgot to report its error
        // is caught by krv_failed below.
        krv_result rc = 0;
        ns_util::krv_aligned_malloc_fail_nth(nth);
        std::unique_ptr<krvCEncodeConfig> c(krvCEncodeConfig::Create(0, nullptr, 0, 0, nullptr, &rc));
        // Disarmed straight after Create. In the last round the chosen allocation was not reached,
        // and the pending failure would otherwise strike later code.
        ns_util::krv_aligned_malloc_fail_nth(0);
        // The first success means that nth has gone past the last allocation, and this is what
        // ends the loop.
        if (c) {
            EXPECT_EQ(rc, 0u);
            // Guards against an empty pass: if the failure hook had no effect, Create would
            // succeed at nth = 1 and no failure path would have run.
            EXPECT_GT(nth, 10);  // the blocks, the tables and the region buffers came first
            break;
        }
        EXPECT_TRUE(ns_util::krv_failed(rc)) << nth;
        // The allocations belong to different parts of the configuration, and each part reports
        // its own code, so several results are right depending on nth.
        EXPECT_TRUE(rc == kEncConfigNoMemory || rc == ns_util::kEncodeParamNoMemory ||
                    rc == kEncTablesNoMemory || rc == kEncConfigNoRegions || rc == kEncConfigNoHelper ||
                    (rc & 0xffff) == 0xffef)
            << std::hex << rc;
    }
}

TEST_F(config_test, registers_with_the_hardware_manager_while_it_runs) {
    krvCHwEncManager manager(nullptr, [] { return 100; });
    // The manager is a local object behind a global pointer, so the earlier one is kept and must
    // be put back before this one goes out of scope.
    krvCHwEncManager* const previous = krv_set_hw_enc_manager(&manager);
    {
        // Created while the manager is still in state 0. Had this configuration registered or let
        // go of anything, the state check after its end could differ.
        auto idle = make(0);  // state 0: not registered, and its end touches nothing
    }
    EXPECT_EQ(manager.State(), 0);
    // Probe moves the manager to state 1. It has to come before the two configurations are made,
    // since only a running manager is registered with.
    ASSERT_EQ(manager.Probe(nullptr), 0u);
    ASSERT_EQ(manager.State(), 1);
    auto first = make(0);
    auto second = make(1);
    // Two holders drop to one and the manager stays up. The second reset takes the last one away
    // and returns it to state 0.
    first.reset();
    EXPECT_EQ(manager.State(), 1);  // one configuration left
    second.reset();
    EXPECT_EQ(manager.State(), 0);  // the last one let the manager go
    krv_set_hw_enc_manager(previous);
}

// ---- derivation

// Takes `b` into a new configuration of `mode` and derives from a source crop of w x h.
struct derived {
    // Owns the configuration. References taken from layer() or seq() point into it, so the result
    // has to be kept while they are in use.
    std::unique_ptr<krvCEncodeConfig> config;
    krv_result rc = 1;
};
// Runs the whole sequence in its required order: the block is taken, then the crop and the test
// mode are set, and Derive comes last because it reads them. The result of Derive is returned
// unchecked, since one test expects it to fail. The platform is read while the configuration is
// made, so the caller pins the probe first.
derived derive(int mode, const block& b, int crop_w = 1280, int crop_h = 720, int test_mode = 0) {
    derived d;
    krv_result made = 1;
    d.config.reset(krvCEncodeConfig::Create(mode, nullptr, 0, 0, nullptr, &made));
    EXPECT_EQ(made, 0u);
    EXPECT_EQ(d.config->UpdateParams(b.p), 0u);
    d.config->input().crop_width = crop_w;
    d.config->input().crop_height = crop_h;
    d.config->SetTestMode(test_mode);
    d.rc = d.config->Derive();
    return d;
}

TEST(encode_derivation, fit_scale_and_pad) {
    struct row {
        // Scale is a fraction with 16 bits after the point, where 65536 is 1. The smaller of the
        // two side ratios is used: 1280 x 65536 / 1920 = 43690.67, cut to 43690. For the portrait
        // source, 720 / 1280 = 0.5625 gives 36864. Pad is 1 when the scaled picture reaches the
        // target only after rounding up to a multiple of 16.
        int sw, sh, tw, th, scale, pad;
    } rows[] = {
        {1920, 1080, 1280, 720, 43690, 0},
        {1280, 720, 640, 480, 32768, 0},  // 640x360 aligns to 368, not 480
        {1280, 720, 640, 368, 32768, 1},  // 360 aligns to 368
        {1280, 720, 1280, 720, 65536, 0},
        {720, 1280, 1280, 720, 36864, 0},  // a portrait source: the height bounds it
        {0, 0, 1280, 720, 65536, 0},       // no crop yet
    };
    for (const row& r : rows) {
        const int scale = krvCalcFitScale(r.sw, r.sh, r.tw, r.th);
        EXPECT_EQ(scale, r.scale) << r.sw << "x" << r.sh << " into " << r.tw << "x" << r.th;
        EXPECT_EQ(krvCalcPadFlag(scale, r.sw, r.sh, r.tw, r.th), r.pad) << r.sw << " into " << r.th;
    }
    // The configuration's own record: 1920x1080 into the 1280x720 top layer.
    block b = valid(M0U2);
    // This test has no fixture, so it pins the probe around the one call that builds a
    // configuration.
    krvSetEncodePlatformProbe(six_fast_processors);
    derived d = derive(0, b, 1920, 1080);
    krvSetEncodePlatformProbe(nullptr);
    ASSERT_EQ(d.rc, 0u);
    EXPECT_EQ(d.config->seq().scale, 43690);
    EXPECT_EQ(d.config->seq().pad, 0);
    EXPECT_EQ(d.config->seq().width16, 1280);
    // The reduction from the source is recorded once, in seq(). The only layer has the size of
    // that result, so its own scale is 1.
    EXPECT_EQ(d.config->layer(0).scale, 65536);
}

// Keeps the pinned platform of config_test under a suite name of its own. The thread counts and
// mode-decision levels below depend on it.
struct derivation : config_test {};

TEST_F(derivation, automatic_level) {
    struct row {
        const char* what;
        base_kind base;
        int usage_sb, profile, width, height;
        float rate;
        // level_idc is ten times the level. The macroblock rate decides most rows: 720p is 3600
        // macroblocks, so 30 frames a second make 108,000, exactly the limit of level 3.1, and 60
        // make 216,000, the limit of 3.2. 640x360 counts as 40 x 23 = 920, or 27,600 a second,
        // which is too much for 2.2 and needs level 3.
        int bitrate, refs, level_idc;
        krv_result rc;
    } rows[] = {
        {"720p30 Main", M0U2, -1, 1, 1280, 720, 30, 3000000, 2, 31, 0},
        {"720p60 Main", M0U2, -1, 1, 1280, 720, 60, 3000000, 2, 32, 0},
        {"CIF", M0U2, -1, 1, 352, 288, 30, 0, 1, 13, 0},
        {"640x360", M0U2, -1, 1, 640, 360, 30, 0, 1, 30, 0},
        {"1080p30", M0U2, -1, 1, 1920, 1080, 30, 0, 1, 40, 0},
        {"1080p60", M0U2, -1, 1, 1920, 1080, 60, 0, 1, 42, 0},
        // Baseline at a rate no level carries: usage 1 fails, usage 2 takes the last row.
        {"Baseline too fast, usage 1", M0U0, 1, 0, 1280, 720, 30, 1000000000, 1, 0, kEncConfigNoLevel},
        {"Baseline too fast, usage 2", M0U2, -1, 0, 1280, 720, 30, 1000000000, 1, 52, 0},
    };
    for (const row& r : rows) {
        block b = valid(r.base);
        // -1 keeps the usage of the base. Other values move the row to usage 1 with that subtype
        // B.
        if (r.usage_sb >= 0) b.usage(1, 0, r.usage_sb);
        b.l0().nLevelIdx = -1;
        b.l0().nProfileIdx = static_cast<uint8_t>(r.profile);
        // Baseline has no CABAC, which is value 0 here, so its rows must use 1 or UpdateParams
        // refuses them.
        b.l0().nEntropyCodingMode = r.profile == 0 ? 1 : 0;
        b.l0().nWidth = r.width;
        b.l0().nHeight = r.height;
        b.l0().nFrameRate = r.rate;
        // The input rate moves together with the layer's, because a layer faster than the input is
        // refused.
        b.p.nInputFrameRate = r.rate;
        b.l0().nBitrate = r.bitrate;
        // A bit rate and a fixed QP exclude each other, so a row sets one and turns the other off.
        b.l0().nFixQp = r.bitrate ? -1 : 26;
        b.l0().stReferenceFrameCtrl.nRefFrameNum = static_cast<uint8_t>(r.refs);
        derived d = derive(0, b);
        // UpdateParams has already accepted the block inside derive(). That no level fits is only
        // found out by Derive.
        EXPECT_EQ(d.rc, r.rc) << r.what;
        if (r.rc == 0) {
            EXPECT_EQ(d.config->layer(0).level_idc, r.level_idc) << r.what;
        }
    }
}

// libx264 picks its level from the same limits: with one reference, no B-frames and no rate
// limit its choice and ours agree.
TEST_F(derivation, automatic_level_agrees_with_libx264) {
    struct row {
        int width, height, fps;
    } rows[] = {{352, 288, 30}, {640, 360, 30}, {1280, 720, 30}, {1920, 1080, 30}, {1920, 1080, 60}};
    for (const row& r : rows) {
        x264_param_t param;
        x264_param_default(&param);
        param.i_width = r.width;
        param.i_height = r.height;
        param.i_fps_num = static_cast<uint32_t>(r.fps);
        param.i_fps_den = 1;
        param.i_frame_reference = 1;
        param.i_bframe = 0;
        // -1 asks libx264 to choose the level, just as nLevelIdx -1 does on our side.
        param.i_level_idc = -1;
        param.i_csp = X264_CSP_I420;
        // Constant QP leaves no bit rate to push the level up, so size, frame rate and references
        // are what decide it.
        param.rc.i_rc_method = X264_RC_CQP;
        param.rc.i_qp_constant = 26;
        param.i_log_level = X264_LOG_NONE;
        x264_t* encoder = x264_encoder_open(&param);
        ASSERT_NE(encoder, nullptr);
        x264_param_t chosen;
        // Reads back the settings in use, including the level chosen while opening. It has to
        // happen before the encoder is closed.
        x264_encoder_parameters(encoder, &chosen);
        x264_encoder_close(encoder);

        block b = valid(M0U2);
        b.l0().nWidth = r.width;
        b.l0().nHeight = r.height;
        b.l0().nFrameRate = static_cast<float>(r.fps);
        b.p.nInputFrameRate = static_cast<float>(r.fps);
        b.l0().stReferenceFrameCtrl.nRefFrameNum = 1;
        derived d = derive(0, b);
        ASSERT_EQ(d.rc, 0u);
        EXPECT_EQ(d.config->layer(0).level_idc, chosen.i_level_idc)
            << r.width << "x" << r.height << "@" << r.fps;
    }
}

TEST_F(derivation, references_and_long_term_slots) {
    struct row {
        const char* what;
        int mode;
        base_kind base;
        // `refs` is what the caller asks for and `r` what is granted: 9 become 5, the number of
        // 1280x720 frames that fit. Slots are stored minus one, so 4 references give 3 slots and 2
        // references give one. The interval of 23 is 0.75 x 30 = 22.5 frames, rounded up.
        int temporal, refs, r, slots_minus1, interval;
    } rows[] = {
        // Screen content: slots - 1 = r - T - 1 with usage 2, every 8 frames.
        {"mode 4, T = 2", 4, M4U2, 2, 16, 10, 10 - 2 - 1, 8},
        {"mode 4, T = 1", 4, M4U2, 1, 5, 5, 5 - 1 - 1, 8},
        // Camera usage without temporal rates: at most 3 slots, about every 0.75 s.
        {"mode 0, 4 references", 0, M0U2, 1, 4, 4, 2, 23},
        {"mode 0, 9 references", 0, M0U2, 1, 9, 5, 2, 23},
        {"mode 0, 2 references", 0, M0U2, 1, 2, 2, 0, 23},
        // With temporal rates: 3 slots with usage up to 2.
        {"mode 2, rates given", 2, M2U2, 1, 4, 4, 2, 23},
    };
    for (const row& r : rows) {
        block b = valid(r.base);
        b.l0().stReferenceFrameCtrl.nLongTermRefEnabled = 1;
        b.l0().stReferenceFrameCtrl.nRefFrameNum = static_cast<uint8_t>(r.refs);
        b.l0().nTemporalLayerNum = static_cast<uint8_t>(r.temporal);
        // Two temporal layers need a rate for each, the lower at half of the layer's 30. Rows with
        // one layer keep the rates of their base.
        if (r.temporal == 2) {
            b.rates[0][0] = 15;
            b.rates[0][1] = 30;
        }
        derived d = derive(r.mode, b);
        ASSERT_EQ(d.rc, 0u) << r.what;
        const krvLayerEncodeConfig& c = d.config->layer(0);
        EXPECT_EQ(c.ref_frames, r.r) << r.what;
        EXPECT_EQ(c.ltr_slots_minus1, r.slots_minus1) << r.what;
        EXPECT_EQ(c.ltr_interval, r.interval) << r.what;
    }
    block off = valid(M0U2);
    derived d = derive(0, off);
    // -1 is "no slots" in the minus-one form. A 0 would mean that one slot exists.
    EXPECT_EQ(d.config->layer(0).ltr_slots_minus1, -1);
    EXPECT_EQ(d.config->layer(0).ltr_interval, 0);
}

TEST_F(derivation, mode_decision_and_motion_levels) {
    struct row {
        const char* what;
        int mode;
        base_kind base;
        // `md` and `me` are separate results. They agree in most rows, but the screen variant in
        // mode 4 raises only `md`, to 5, while mode 5 leaves both at 4.
        int sa, qos, complexity, variant, md, me, adaptive;
    } rows[] = {
        {"QoS 0 caps at 2", 1, M0U2, 0, 0, 0, 0, 2, 2, 0},
        {"mode 1 QoS 1, large picture", 1, M0U2, 0, 1, 0, 0, 3, 3, 0},
        {"mode 0 QoS 2, fast CPU", 0, M0U2, 0, 2, 1, 0, 5, 5, 0},
        {"mode 0 subtype 3", 0, M0U2, 3, 1, 1, 0, 3, 3, 1},
        {"mode 0 QoS 1 complexity 2 keeps the rule", 0, M0U2, 3, 1, 2, 0, 3, 3, 1},
        {"mode 0 usage 0", 0, M0U0, 0, 1, 0, 0, 3, 3, 1},
        {"mode 4 variant", 4, M4U2, 0, 1, 2, 1, 5, 4, 0},
        {"mode 4 plain", 4, M4U2, 0, 1, 2, 0, 4, 4, 0},
        {"mode 5 variant has no rule", 5, M4U2, 0, 1, 2, 1, 4, 4, 0},
    };
    for (const row& r : rows) {
        block b = valid(r.base);
        // Only this base takes the row's subtype. The others must keep their own usage, such as
        // usage 0 in the M0U0 row.
        if (r.base == M0U2) b.usage(2, r.sa);
        b.l0().nLayerQosLevel = r.qos;
        b.l0().nLayerComplexityLevel = r.complexity;
        // 4 selects the screen variant. It is set only in the mode 4 and 5 rows, because mode 0
        // refuses it.
        if (r.variant) b.l0().nToolsControlFlag = 4;
        derived d = derive(r.mode, b);
        ASSERT_EQ(d.rc, 0u) << r.what;
        const krvLayerEncodeConfig& c = d.config->layer(0);
        EXPECT_EQ(c.md, r.md) << r.what;
        EXPECT_EQ(c.me, r.me) << r.what;
        EXPECT_EQ(c.md_adaptive, r.adaptive) << r.what;
    }
    // The screen variant's extra switch with the CPU flag (bit 4 pinned on) and a picture
    // of at most 1920x1080.
    block b = valid(M4U2);
    b.l0().nToolsControlFlag = 4;
    EXPECT_EQ(derive(4, b).config->layer(0).screen_md_extra, 1);
}

TEST_F(derivation, threads_and_slices) {
    struct row {
        const char* what;
        int mode;
        base_kind base;
        int kind, thread_count, slice_bytes, slice_count;
        // `requested` is not the caller's number: the row with 3 given threads still has 8 there,
        // and the 3 appears in `threads`. Slices follow the threads unless a count is given, as
        // with 5 slices on 2 threads. Row-parallel threads share a single slice instead. Slice
        // mode is 0 for one slice, 1 for a count and 2 for a size in bytes.
        int requested, thread_mode, row_parallel, threads, slices, slice_mode;
    } rows[] = {
        {"automatic, usage 3", 0, M0U3, 0, 0, 0, 0, 4, 0, 0, 4, 4, 1},
        {"threaded rows, CABAC", 0, M0U2, 1, 0, 0, 0, 4, 1, 1, 4, 1, 0},
        {"given threads", 0, M0U2, 0, 3, 0, 0, 8, 0, 0, 3, 3, 1},
        {"slices by size", 0, M0U2, 0, 1, 1500, 0, 8, 0, 0, 1, 1, 2},
        {"given slices", 0, M0U2, 0, 2, 0, 5, 8, 0, 0, 2, 5, 1},
        {"screen: never threaded", 4, M4U2, 0, 0, 0, 0, 6, 0, 0, 6, 6, 1},
    };
    for (const row& r : rows) {
        block b = valid(r.base);
        // The settings go into the last layer and are read back from it. That is layer 1 with
        // usage 3 and layer 0 in the other rows.
        const int top = b.p.nSpatialLayerNum - 1;
        krvEncodeLayerParam& l = b.layers[top];
        l.nCodecMode = static_cast<uint16_t>(r.kind);
        l.stSliceThreadInfoCtrl.nThreadNum = r.thread_count;
        l.stSliceThreadInfoCtrl.nSliceBytes = r.slice_bytes;
        l.stSliceThreadInfoCtrl.nSliceNum = r.slice_count;
        derived d = derive(r.mode, b);
        ASSERT_EQ(d.rc, 0u) << r.what;
        const krvLayerEncodeConfig& c = d.config->layer(top);
        EXPECT_EQ(c.thread.requested, r.requested) << r.what;
        EXPECT_EQ(c.thread.thread_mode, r.thread_mode) << r.what;
        EXPECT_EQ(c.thread.row_parallel, r.row_parallel) << r.what;
        EXPECT_EQ(c.thread.threads, r.threads) << r.what;
        EXPECT_EQ(c.slice.count, r.slices) << r.what;
        EXPECT_EQ(c.slice.mode, r.slice_mode) << r.what;
        EXPECT_EQ(c.slice.bytes, r.slice_bytes) << r.what;
    }
    // Row-parallel needs at least 235,520 samples and is never used at 640x368.
    for (auto [w, h, on] : {std::tuple{640, 368, 0}, {640, 360, 0}, {704, 368, 1}, {480, 480, 0}}) {
        // 640 x 368 is exactly 235,520, so it meets the minimum and is off only by the exception.
        // 480 x 480 = 230,400 falls short, and 704 x 368 = 259,072 is enough. 640x360 is off as
        // well, whether taken as it is or rounded up to 368 rows.
        block b = valid(M0U2);
        b.l0().nCodecMode = 1;
        b.l0().nWidth = w;
        b.l0().nHeight = h;
        EXPECT_EQ(derive(0, b).config->layer(0).thread.row_parallel, on) << w << "x" << h;
    }
}

TEST_F(derivation, rate_control_words) {
    struct row {
        const char* what;
        int mode;
        base_kind base;
        int sb, qos, qp_range, width;
        // In these rows `p6` is 921 in mode 4 and 512 elsewhere, and `low_rate` is 1228 with usage
        // 0 and 0 with usage 2. Of the flags, 16 appears with a quantiser range, 8 with usage 0
        // and 2 with subtype 3.
        int p1, p2, p3, p4, p5, p6, low_rate, flags;
    } rows[] = {
        {"a quantiser range", 0, M0U2, -1, 1, 1, 1280, 0, 2, 2, 2, 2, 512, 0, 1 | 16},
        {"usage 2, small layer in mode 2", 2, M2U2, -1, 1, 0, 320, 0, 4, 2, 0, 2, 512, 0, 0},
        {"usage 2 in mode 2", 2, M2U2, -1, 1, 0, 1280, 0, 0, 0, 0, 2, 512, 0, 0},
        {"usage 0, subtype 4, QoS 2", 0, M0U0, 4, 2, 0, 1280, 0, 0, 2, 3, 1, 512, 1228, 1 | 8},
        {"usage 0, subtype 4, QoS 1, screen", 4, M4U0, 4, 1, 0, 1280, 6, 6, 6, 1, 1, 921, 1228, 1 | 8},
        {"usage 0, subtype 3", 0, M0U0, 3, 1, 0, 1280, 0, 8, 6, 2, 2, 512, 1228, 2 | 1 | 8},
        {"usage 0, subtype 3, screen", 4, M4U0, 3, 1, 0, 1280, 6, 8, 6, 2, 2, 921, 1228, 2 | 1 | 8},
    };
    for (const row& r : rows) {
        block b = valid(r.base);
        if (r.sb >= 0) b.usage(0, 0, r.sb);
        b.l0().nLayerQosLevel = r.qos;
        b.l0().nWidth = r.width;
        b.l0().nHeight = r.width * 9 / 16;
        krv_result made = 1;
        // Built by hand instead of through derive(), because the quantiser range has to be set
        // between UpdateParams and Derive.
        std::unique_ptr<krvCEncodeConfig> config(
            krvCEncodeConfig::Create(r.mode, nullptr, 0, 0, nullptr, &made));
        ASSERT_EQ(config->UpdateParams(b.p), 0u) << r.what;
        if (r.qp_range) config->SetQpRange(0, 20, 40);
        config->input().crop_width = 1280;
        config->input().crop_height = 720;
        ASSERT_EQ(config->Derive(), 0u) << r.what;
        const krvLayerRateWords& w = config->layer(0).rc;
        EXPECT_EQ(w.preset1, r.p1) << r.what;
        EXPECT_EQ(w.preset2, r.p2) << r.what;
        EXPECT_EQ(w.preset3, r.p3) << r.what;
        EXPECT_EQ(w.preset4, r.p4) << r.what;
        EXPECT_EQ(w.preset5, r.p5) << r.what;
        EXPECT_EQ(w.preset6, r.p6) << r.what;
        EXPECT_EQ(w.low_rate_threshold, r.low_rate) << r.what;
        EXPECT_EQ(w.flags, uint32_t(r.flags)) << r.what;
        // 15 frames a second with ten fraction bits, 15,360, whatever the row's usage or mode.
        EXPECT_EQ(w.min_frame_rate_q10, 15 * 1024) << r.what;
        // 255 lies above the highest QP, 51, so without a range the word sets no bound.
        EXPECT_EQ(w.qp_upper, r.qp_range ? 40 : 255) << r.what;
        EXPECT_EQ(config->layer(0).rc_mode, 0) << r.what;  // no bit rate: fixed QP
        EXPECT_EQ(config->layer(0).fixed_qp, 26) << r.what;
    }
}

TEST_F(derivation, change_codes_per_slot) {
    block b = valid(M0U2);
    derived d = derive(0, b);
    ASSERT_EQ(d.rc, 0u);
    EXPECT_EQ(d.config->slot_codes()[0], 2);  // a new stream
    EXPECT_EQ(d.config->restart(), 1);
    // Ends the first frame. The steps below then measure their change from it instead of seeing a
    // new stream again.
    d.config->EndFrame();
    struct step {
        const char* what;
        std::function<void(block&)> edit;
        // 1 goes on unchanged, and 4, 5 and 6 name what changed: the size, the profile or the
        // references. Both kinds of reference change give 6.
        int code;
    } steps[] = {
        {"unchanged", [](block&) {}, 1},
        {"size",
         [](block& x) {
             x.l0().nWidth = 640;
             x.l0().nHeight = 360;
         },
         4},
        {"profile", [](block& x) { x.l0().nProfileIdx = 2; }, 5},
        {"references", [](block& x) { x.l0().stReferenceFrameCtrl.nRefFrameNum = 3; }, 6},
        {"long-term references", [](block& x) { x.l0().stReferenceFrameCtrl.nLongTermRefEnabled = 1; }, 6},
    };
    for (const step& s : steps) {
        block x = b;
        s.edit(x);
        ASSERT_EQ(d.config->UpdateParams(x.p), 0u) << s.what;
        ASSERT_EQ(d.config->Derive(), 0u) << s.what;
        EXPECT_EQ(d.config->slot_codes()[0], s.code) << s.what;
        // A changed stream is not a restart. That is reserved for a new configuration or another
        // usage, as at the start and the end of this test.
        EXPECT_EQ(d.config->restart(), 0) << s.what;
        d.config->EndFrame();
        // The steps add up: each edit is applied to the block of the step before, so its code
        // reflects that one edit and not the earlier ones.
        b = x;
    }
    // Usage 3: 320x240 + 1280x720, then 640x480 + 1280x720: slot 1 stops, slot 2 starts,
    // slot 3 goes on.
    block m = valid(M0U3);
    derived u3 = derive(0, m);
    ASSERT_EQ(u3.rc, 0u);
    u3.config->EndFrame();
    // Moves layer 0 one rung up. The layer keeps its number but gets another slot, so for the
    // slots one stream ends and another begins.
    m.layers[0].nWidth = 640;
    m.layers[0].nHeight = 480;
    ASSERT_EQ(u3.config->UpdateParams(m.p), 0u);
    ASSERT_EQ(u3.config->Derive(), 0u);
    const uint8_t codes[5] = {0, 3, 2, 1, 0};
    // Slot 1 is already without a layer, 255, although its code still says stop. Code that ends a
    // stream must go by the slot and not look for a layer.
    const uint8_t map[5] = {255, 255, 0, 1, 255};
    EXPECT_EQ(std::memcmp(u3.config->slot_codes(), codes, 5), 0);
    EXPECT_EQ(std::memcmp(u3.config->slot_layer(), map, 5), 0);
    // A change of usage restarts every stream.
    block two = valid(M0U2);
    ASSERT_EQ(u3.config->UpdateParams(two.p), 0u);
    ASSERT_EQ(u3.config->Derive(), 0u);
    EXPECT_EQ(u3.config->restart(), 1);
    // With usage 2 the single layer sits in slot 0, which usage 3 had left idle, so it starts as a
    // new stream.
    EXPECT_EQ(u3.config->slot_codes()[0], 2);
}

TEST_F(derivation, test_mode_timing_tables_follow_the_rate) {
    // The table length is the whole part of the rate plus one: 31, 121, and 61 for 60.5. The
    // fractional rate shows that it is cut and not rounded up.
    for (float rate : {30.0f, 120.0f, 60.5f}) {
        block b = valid(M0U2);
        // The input rate is set along with the layer's, which may not exceed it.
        b.p.nInputFrameRate = rate;
        b.l0().nFrameRate = rate;
        derived d = derive(0, b, 1280, 720, 1);
        ASSERT_EQ(d.rc, 0u) << rate;
        EXPECT_EQ(d.config->timing_entries(0), static_cast<int>(rate) + 1) << rate;
        // Test mode clears the rate-control flag's real-time bit and sets its own.
        EXPECT_EQ(d.config->layer(0).rc.flags & 5u, 4u) << rate;
    }
}

TEST_F(derivation, sequence_tools) {
    struct row {
        const char* what;
        int mode;
        base_kind base;
        int sa, width, roi;
        // The mode 4 rows turn content, companion and scroll on together. Subtype 3 lowers
        // `complx` there from 2 to 1, while in mode 0 it turns on the colour adaptation instead.
        int denoise, content, complx, companion, scroll, adapt;
    } rows[] = {
        {"mode 0, small top, usage 2", 0, M0U2, 0, 320, -1, 1, 0, 0, 0, 0, 0},
        {"a region of interest stops the denoise", 0, M0U2, 0, 320, 1, 0, 0, 0, 0, 0, 0},
        {"large top layer", 0, M0U2, 0, 1280, -1, 0, 0, 0, 0, 0, 0},
        {"colour adaptation", 0, M0U2, 3, 1280, -1, 0, 0, 0, 0, 0, 1},
        {"screen usage 2", 4, M4U2, 0, 1280, -1, 0, 1, 2, 1, 1, 0},
        {"screen usage 2, subtype 3", 4, M4U2, 3, 1280, -1, 0, 1, 1, 1, 1, 0},
    };
    for (const row& r : rows) {
        block b = valid(r.base);
        b.usage(2, r.sa);
        b.l0().nWidth = r.width;
        // A 4:3 picture: 320 gives 240, the small top layer that gets the denoise, and 1280 gives
        // 960, which does not.
        b.l0().nHeight = r.width * 3 / 4;
        krv_result made = 1;
        std::unique_ptr<krvCEncodeConfig> config(
            krvCEncodeConfig::Create(r.mode, nullptr, 0, 0, nullptr, &made));
        ASSERT_EQ(config->UpdateParams(b.p), 0u) << r.what;
        config->input().crop_width = 640;
        config->input().crop_height = 480;
        // -1 means no region of interest. It is read by Derive, so it has to be set before, and
        // derive() offers no way to do that.
        config->input().roi_type = r.roi;
        ASSERT_EQ(config->Derive(), 0u) << r.what;
        const krvSeqPreprocConfig& q = config->seq();
        EXPECT_EQ(q.spatial_denoise, r.denoise) << r.what;
        EXPECT_EQ(q.content_detect, r.content) << r.what;
        EXPECT_EQ(q.detect_complx, r.complx) << r.what;
        EXPECT_EQ(q.detect_complx_companion, r.companion) << r.what;
        EXPECT_EQ(q.scroll_detect, r.scroll) << r.what;
        EXPECT_EQ(q.color_adapt, r.adapt) << r.what;
        EXPECT_EQ(q.color_convert, 2) << r.what;
    }
}

}  // namespace
