// A libx264 stream decoded with the macroblock-record store on and handed to the encoder as
// its direct-bitstream input, 1280x720 onto 1280x720: the encoder follows the decoded
// macroblocks (mode decision level 1) and its output decodes in FFmpeg to the encoder's own
// reconstructions, with far fewer motion-search stages than the same pictures coded without
// the records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/encode_frame_fixture.h"
#include "codec/avc/encode_param_block.h"
#include "codec/avc/krv_encoder.h"
#include "codec/avc/krv_motion_estimate.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "support/media_clips.h"
#include "support/sanitizers.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"

namespace krv_enc_reencode_integration_test {

using namespace ns_avc;
using namespace miravon::test;

constexpr int kW = 1280, kH = 720;

struct reencoded {
    std::string stream;
    std::vector<std::string> recon_md5s;
    std::vector<int> md_levels;  // the layer's level at each frame
    uint64_t search_stages = 0;
    std::vector<krvTrcMbRecord> first_p_records;  // the decoder's records of the first P picture
};

uint64_t g_now_us = 1000000;
uint64_t test_clock() {
    return g_now_us;
}

// Decodes the access units with the record store on and codes every decoded picture at once
// (its records describe that picture only); with `guided` the decoder's records go with it.
reencoded reencode(const unit_list& access_units, bool guided) {
    reencoded r;
    // The decoder, whose records the encoder reads in place while it codes a picture.
    core_driver decoder;
    int32_t on = 1;
    EXPECT_EQ(decoder->Control(0x800006, &on, nullptr), 0u);
    ns_vpp::krv_vpp_install_loader();
    krvDecoderInitParam init{};
    auto e = std::make_unique<krvCEncoderWrapper>(0);
    EXPECT_EQ(e->Init(&init, krv_encoder_mode::kSoftware), 0u);
    e->Config()->SetClock(test_clock);
    // A transcoding stream (usage 1) at fixed QP.
    block b = valid(M0U0);
    b.usage(1, 0, 1);
    b.l0().nWidth = kW;
    b.l0().nHeight = kH;
    b.l0().nProfileIdx = 2;
    b.l0().nFixQp = 26;
    b.l0().stReferenceFrameCtrl.nRefFrameNum = 3;
    EXPECT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);

    std::atomic<uint64_t> stages{0};
    g_krvMeStageCounter.store(&stages);
    std::vector<uint8_t> recon(size_t(kW) * kH * 3 / 2);
    decoder.on_picture = [&](const std::vector<uint8_t>& i420) {
        krvTrcDecoderSide* side = nullptr;
        ASSERT_EQ(decoder->Control(0x810007, nullptr, &side), 0u);
        ASSERT_NE(side, nullptr);
        if (guided) {
            ASSERT_EQ(e->SetParam(krv_enc_param::kTranscodeInput, side, nullptr), 0u);
        }
        if (r.first_p_records.empty() && (side->picture->slice_type & 3) != 2)
            r.first_p_records.assign(side->records, side->records + (kW / 16) * (kH / 16));
        ns_util::krvPicture outputs[5] = {};
        outputs[0].width = outputs[0].region_width = kW;
        outputs[0].height = outputs[0].region_height = kH;
        outputs[0].format = ns_util::VIDEOFMT_I420;
        ns_util::krv_set_picture_planes(&outputs[0], recon.data());
        ASSERT_EQ(e->SetParam(krv_enc_param::kReconOutputs, outputs, nullptr), 0u);
        encode_frame f(kW, kH);
        ns_util::krvPicture picture{};
        picture.width = picture.region_width = kW;
        picture.height = picture.region_height = kH;
        picture.format = ns_util::VIDEOFMT_I420;
        ns_util::krv_set_picture_planes(&picture, const_cast<uint8_t*>(i420.data()));
        f.in.picture = &picture;
        krvEncodeOutput out{};
        // Without the records the same pictures are searched at level 2, with the estimator
        // method the records' derivation sets (the first picture, an IDR, searches nothing).
        if (!guided && !r.md_levels.empty()) {
            e->Config()->mutable_layer(0).md = 2;
            e->Config()->mutable_layer(0).me = 1;
        }
        ASSERT_EQ(e->EncodeFrame(&f.in, &out), 0u);
        g_now_us += 40000;
        ASSERT_TRUE(out.hasOutput);
        r.stream.append(reinterpret_cast<const char*>(out.layers[0].data), size_t(out.layers[0].length));
        r.recon_md5s.push_back(md5_hex(recon));
        r.md_levels.push_back(e->Config()->layer(0).md);
    };
    for (const auto& unit : access_units) {
        const krv_result rc = decoder.DecodeStream(unit);
        EXPECT_EQ(rc, 0u);
        if (rc != 0) break;
    }
    g_krvMeStageCounter.store(nullptr);
    r.search_stages = stages.load();
    return r;
}

std::vector<std::string> ffmpeg_md5s_of(const std::string& stream) {
    temp_dir dir;
    const std::string path = dir / "reencoded.264";
    write_file(path, stream);
    return ffmpeg_frame_md5s(path, "yuv420p");
}

TEST(reencode, a_decoded_x264_stream_follows_its_records_and_decodes_exactly) {
    if (!have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    const int frames = kAddressSanitizer ? 3 : 8;
    temp_dir dir;
    std::vector<std::string> source_md5s;
    const auto units = make_h264_clip(dir, "x264.264", kW, kH, frames, "bframes=0:keyint=60", &source_md5s);
    ASSERT_EQ(units.size(), size_t(frames));

    const reencoded guided = reencode(units, true);
    ASSERT_EQ(guided.recon_md5s.size(), size_t(frames));
    for (int level : guided.md_levels)
        EXPECT_EQ(level, 1) << "the direct-bitstream input derives mode decision level 1";
    EXPECT_EQ(ffmpeg_md5s_of(guided.stream), guided.recon_md5s);

    const reencoded searched = reencode(units, false);
    ASSERT_EQ(searched.recon_md5s.size(), size_t(frames));
    for (size_t i = 1; i < searched.md_levels.size(); ++i)
        EXPECT_EQ(searched.md_levels[i], 2);
    EXPECT_EQ(ffmpeg_md5s_of(searched.stream), searched.recon_md5s);
    {
        // The guided stream keeps the input's macroblock types (a P_Skip whose skip vector
        // moved becomes a P 16x16, an intra 8x8 an intra 4x4).
        core_driver check;
        int32_t store = 1;
        ASSERT_EQ(check->Control(0x800006, &store, nullptr), 0u);
        std::vector<krvTrcMbRecord> out_records;
        check.on_picture = [&](const std::vector<uint8_t>&) {
            krvTrcDecoderSide* side = nullptr;
            ASSERT_EQ(check->Control(0x810007, nullptr, &side), 0u);
            if (out_records.empty() && (side->picture->slice_type & 3) != 2)
                out_records.assign(side->records, side->records + (kW / 16) * (kH / 16));
        };
        ASSERT_EQ(check.DecodeStream(guided.stream), 0u);
        ASSERT_EQ(out_records.size(), guided.first_p_records.size());
        size_t same = 0;
        for (size_t i = 0; i < out_records.size(); ++i) {
            const uint8_t in = guided.first_p_records[i].type, out = out_records[i].type;
            same += in == out || (in == kMbPSkip && out == kMbP16x16) || (in == kMbI8x8 && out == kMbI4x4);
        }
        EXPECT_GE(same * 100, out_records.size() * 98) << same << " of " << out_records.size();
    }
    EXPECT_GT(searched.search_stages, 0u);
    EXPECT_LT(guided.search_stages * 10, searched.search_stages)
        << "level 1 " << guided.search_stages << " stages, level 2 " << searched.search_stages;

    // Seeds of the guided-decision fuzzer, when asked for (MIRAVON_GUIDED_SEEDS=prefix): three
    // 4x4-macroblock corners of the first P picture's records, with the guidance the encoder
    // makes of them, as that fuzzer reads its input.
    if (const char* prefix = std::getenv("MIRAVON_GUIDED_SEEDS")) {
        ASSERT_FALSE(guided.first_p_records.empty());
        const int corners[3][2] = {{0, 0}, {36, 20}, {70, 38}};
        for (int c = 0; c < 3; ++c) {
            std::string bytes("\x01\x1a", 2);  // CABAC, QP 26
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    const size_t n = size_t((corners[c][1] + y) * (kW / 16) + corners[c][0] + x);
                    const krvTrcMbRecord& in = guided.first_p_records[n];
                    krvTrcHintRecord hint{};
                    hint.hint[1] = uint16_t(1u << (in.type & 15));
                    hint.mv[0] = in.mv[0][0];
                    hint.mv[1] = in.mv[0][1];
                    krvTrcGuidanceRecord g{};
                    krvTrcGuidanceFromHint(hint, &g);
                    bytes.append(reinterpret_cast<const char*>(&in), sizeof in);
                    bytes.append(reinterpret_cast<const char*>(&g), sizeof g);
                }
            write_file(std::string(prefix) + "x264_p_" + std::to_string(c), bytes);
        }
    }
}

}  // namespace
