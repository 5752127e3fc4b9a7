// Several spatial layers coded through the encoder wrapper (usage 3): each layer's stream and
// reconstructions kept, and FFmpeg's decoding of every stream compared with them.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/enc_core_checks.h"
#include "codec/avc/encode_frame_fixture.h"
#include "codec/avc/krv_encoder.h"
#include "codec/avc/krv_enc_session.h"
#include "support/media_clips.h"

namespace layered {

using namespace ns_avc;
using miravon::test::block;

// A usage-3 block of one constant-QP layer per size, smallest first, all at 30 fps.
inline block layers_block(const std::vector<std::array<int, 2>>& sizes, int qp = 26, int cavlc = 0) {
    block b = miravon::test::valid(miravon::test::M0U3);
    b.p.nSpatialLayerNum = static_cast<int>(sizes.size());
    for (size_t l = 0; l < sizes.size(); ++l) {
        miravon::test::plain_layer(b.layers[l], sizes[l][0], sizes[l][1], 30);
        b.layers[l].nFixQp = qp;
        b.layers[l].nEntropyCodingMode = cavlc;
    }
    return b;
}

// What each layer made: its Annex-B stream, its reconstructions (whole macroblocks) and the
// frame times of its frames.
struct layer_result {
    int width = 0, height = 0;
    std::string stream;
    std::vector<std::unique_ptr<enc_test::i420_record>> recons;
    std::vector<int> frame_times;
    std::vector<int> idr;
};

struct layered_encoder {
    std::unique_ptr<krvCEncoderWrapper> e;
    std::vector<layer_result> layers;
    krvEncodeOutput last{};
    std::vector<std::unique_ptr<enc_test::i420_record>> pending;

    void Start(krvDecoderInitParam* init, const block& b) {
        e = std::make_unique<krvCEncoderWrapper>(0);
        ASSERT_EQ(e->Init(init, krv_encoder_mode::kSoftware), 0u);
        e->Config()->SetClock(miravon::test::encode_test_clock);
        ASSERT_EQ(e->SetOption(krv_enc_option::kParams, const_cast<ns_util::krvEncodeParam*>(&b.p)), 0u);
        Resize(b);
    }
    void Resize(const block& b) {
        layers.resize(size_t(std::max<int>(b.p.nSpatialLayerNum, int(layers.size()))));
        for (int l = 0; l < b.p.nSpatialLayerNum; ++l) {
            layers[size_t(l)].width = b.layers[l].nWidth;
            layers[size_t(l)].height = b.layers[l].nHeight;
        }
    }

    // Codes one I420 frame of w x h; each layer's output goes to its result.
    krv_result Code(const std::vector<uint8_t>& i420, int w, int h) {
        ns_util::krvPicture outputs[5] = {};
        pending.clear();
        for (size_t l = 0; l < layers.size(); ++l) {
            pending.push_back(std::make_unique<enc_test::i420_record>((layers[l].width + 15) & ~15,
                                                                       (layers[l].height + 15) & ~15));
            outputs[l] = pending.back()->p;
        }
        EXPECT_EQ(e->SetParam(krv_enc_param::kReconOutputs, outputs, nullptr), 0u);
        miravon::test::encode_frame f(w, h);
        ns_util::krvPicture picture{};
        picture.width = picture.region_width = w;
        picture.height = picture.region_height = h;
        picture.format = ns_util::VIDEOFMT_I420;
        ns_util::krv_set_picture_planes(&picture, const_cast<uint8_t*>(i420.data()));
        f.in.picture = &picture;
        last = {};
        const krv_result rc = e->EncodeFrame(&f.in, &last);
        miravon::test::encode_config_fixture::Advance(33334);
        for (size_t l = 0; l < layers.size() && last.layers; ++l) {
            const ns_util::krvBitstreamDesc& d = last.layers[l];
            if (d.length <= 0) continue;
            layers[l].stream.append(reinterpret_cast<const char*>(d.data), size_t(d.length));
            layers[l].recons.push_back(std::move(pending[l]));
            const auto* info = static_cast<const krvEncFrameInfoBlock*>(d.sideRecord);
            layers[l].frame_times.push_back(info->info.frame_time);
            layers[l].idr.push_back(info->info.idr);
        }
        return rc;
    }
};

// FFmpeg decodes the layer's stream without a message, frame by frame to its reconstructions
// (the visible part of each).
inline void expect_ffmpeg_decodes(const layer_result& r, const std::string& name) {
    SCOPED_TRACE(name);
    std::vector<std::string> md5s;
    for (const auto& rec : r.recons)
        md5s.push_back(miravon::test::md5_hex(enc_test::checks::shown(*rec, r.width, r.height)));
    enc_test::checks::expect_ffmpeg_decodes_to(r.stream, md5s);
}

}  // namespace layered
