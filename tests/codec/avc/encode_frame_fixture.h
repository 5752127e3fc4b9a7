// An encode configuration as the encoder wrapper drives it frame by frame: a block taken in,
// a clock the test moves, and frame inputs whose values the tests edit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "codec/avc/encode_param_block.h"
#include "codec/avc/krv_encode_config.h"

namespace miravon::test {

// The clock every configuration of these tests reads; tests move it.
inline std::atomic<uint64_t> g_encode_now_us{0};
inline uint64_t encode_test_clock() {
    return g_encode_now_us.load();
}

struct encode_frame {
    ns_avc::krvEncRegion regions[4]{};
    ns_avc::krvEncRectTable rects{};
    ns_avc::krvEncRoiDescriptor roi{};
    uint8_t mask[16]{};
    ns_avc::krvEncFrameSideInfo side{};
    ns_avc::krvEncFrameInput in{};

    encode_frame(int width, int height) {
        in = {width, height, 0, 0, width, height, 1280, &side, nullptr};
        side.color_range = 1;
        roi.mask = mask;
    }
    encode_frame(const encode_frame&) = delete;
    void with_regions(int mode, int count) {
        side.region_mode = mode;
        side.regions = regions;
        side.region_count = count;
    }
    void with_rects(int count) {
        rects.count = count;
        for (int i = 0; i < ns_avc::kEncMaxRoiRects; ++i)
            rects.rects[i] = {0.1f, 0.1f, 0.5f, 0.5f, 1.0f};
        side.rect_table = &rects;
    }
    ns_avc::krvEncRoiDescriptor& with_roi(int type) {
        roi.type = type;
        side.roi = &roi;
        return roi;
    }
};

// Two processors of no particular brand, whatever this machine is.
inline void two_plain_processors(ns_avc::krvEncodePlatform* out) {
    out->processors = 2;
    out->brand_read = true;
    out->cpu_flags = 0;
}

struct encode_config_fixture : ::testing::Test {
    void SetUp() override {
        g_encode_now_us = 1000000;
        ns_avc::krvSetEncodePlatformProbe(two_plain_processors);
    }
    void TearDown() override { ns_avc::krvSetEncodePlatformProbe(nullptr); }

    // A configuration of `mode` with `b` taken in, on the test clock.
    std::unique_ptr<ns_avc::krvCEncodeConfig> Make(int mode, const block& b) {
        ns_util::krv_result rc = 1;
        std::unique_ptr<ns_avc::krvCEncodeConfig> c(
            ns_avc::krvCEncodeConfig::Create(mode, nullptr, 0, 0, nullptr, &rc));
        EXPECT_EQ(rc, 0u);
        if (!c) return c;
        c->SetClock(encode_test_clock);
        EXPECT_EQ(c->UpdateParams(b.p), 0u);
        return c;
    }
    // One frame of the stream: prepared and updated at the current clock.
    static void Frame(ns_avc::krvCEncodeConfig& c, const encode_frame& f) {
        ASSERT_EQ(c.PrepareFrame(&f.in), 0u);
        ASSERT_EQ(c.Update(), 0u);
    }
    static void Advance(uint64_t us) { g_encode_now_us += us; }
};

}  // namespace miravon::test
