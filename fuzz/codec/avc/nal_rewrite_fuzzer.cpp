// A fuzzed access unit goes through the encode session's NAL rewrite, as one Annex-B buffer
// (3- and 4-byte start codes, trailing zeros) or as a list of units. The first byte picks the
// form and the layer's SEI and PPS switches, the second the PPS the check decoder would have
// reported. Every unit the rewrite hands back must lie inside the output buffer and hold a
// unit of the source or an SEI unit of its own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "codec/avc/krv_enc_session.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_encoder.h"
#include "codec/vpp/krv_vpp_wrapper.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// One encoder whose session has coded a 64x48 picture: the session the rewrite runs in.
struct rig {
    std::unique_ptr<ns_avc::krvCEncoderWrapper> encoder;
    ns_avc::krvCEncodeSession* session = nullptr;
    rig() {
        ns_vpp::krv_vpp_install_loader();
        encoder = std::make_unique<ns_avc::krvCEncoderWrapper>(0);
        krvDecoderInitParam init{};
        require(encoder->Init(&init, ns_avc::krv_encoder_mode::kSoftware) == 0);
        ns_util::krvEncodeLayerParam layers[5] = {};
        float rates[5][5] = {};
        ns_util::krvEncodeParam b{};
        b.pSpatialLayer = layers;
        for (int l = 0; l < 5; ++l)
            layers[l].pTemporalFrameRate = rates[l];
        b.nInputFrameRate = 30;
        b.nActualFrameRate = 15;
        b.nConnectMode = 2;
        b.nSourceLevel = 1;
        b.nPreprocLevel = 2;
        b.nSpatialLayerNum = 1;
        ns_util::krvEncodeLayerParam& l = layers[0];
        l.nWidth = 64;
        l.nHeight = 48;
        l.nFrameRate = 30;
        l.nProfileIdx = 1;
        l.nLevelIdx = -1;
        l.nTemporalLayerNum = 1;
        l.nFixQp = 26;
        l.nLayerQosLevel = 1;
        l.nLayerComplexityLevel = 1;
        l.stRandomAccessCtrl.nFixQp = -1;
        l.stReferenceFrameCtrl.nRefFrameNum = 2;
        l.stReferenceFrameCtrl.nSingleRefUsed = 1;
        require(encoder->SetOption(ns_avc::krv_enc_option::kParams, &b) == 0);
        std::vector<uint8_t> pixels(64 * 48 * 3 / 2, 128);
        ns_util::krvPicture picture{};
        picture.width = picture.region_width = 64;
        picture.height = picture.region_height = 48;
        picture.format = ns_util::VIDEOFMT_I420;
        ns_util::krv_set_picture_planes(&picture, pixels.data());
        ns_avc::krvEncFrameSideInfo side{};
        side.color_range = 1;
        ns_avc::krvEncFrameInput in{64, 48, 0, 0, 64, 48, ns_util::VIDEOFMT_I420, &side, &picture};
        ns_avc::krvEncodeOutput out{};
        require(encoder->EncodeFrame(&in, &out) == 0);
        session = dynamic_cast<ns_avc::krvCEncodeSession*>(encoder->Session());
        require(session != nullptr);
    }
};

bool inside(const uint8_t* p, int32_t n, const uint8_t* begin, const uint8_t* end) {
    return n >= 0 && p >= begin && p + n <= end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static rig r;
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    ns_avc::krvLayerEncodeConfig& layer = r.encoder->Config()->mutable_layer(0);
    layer.roi = flags >> 1 & 1;
    layer.high_usage = flags >> 2 & 1;
    layer.usage_ge2 = flags >> 3 & 1;
    r.session->SetReportedPps(data[1] & 3);
    // The source in a buffer of its own, so that a read past it shows.
    std::vector<uint8_t> bytes(data + 2, data + size);
    std::vector<ns_util::krvNalEntry> units;
    ns_util::krvBitstreamDesc source{};
    if (flags & 1) {
        // Units of a length byte and that many bytes each.
        for (size_t at = 0; at < bytes.size();) {
            const int32_t n = std::min<int32_t>(bytes[at], int32_t(bytes.size() - at - 1));
            units.push_back({bytes.data() + at + 1, n, n, nullptr, 0});
            at += size_t(n) + 1;
        }
        source.kind = 2;
        source.entries = units.data();
        source.capacity = source.count = int32_t(units.size());
    } else {
        source.data = bytes.data();
        source.length = source.length2 = int32_t(bytes.size());
    }
    if (r.session->RewriteNalUnits(&source) != 0) return 0;
    const ns_util::krvBitstreamDesc& out = r.session->record();
    const uint8_t* begin = out.data;
    const uint8_t* end = begin + r.session->output_capacity();
    require(out.length >= 0 && out.length <= r.session->output_capacity());
    for (int i = 0; i < out.count; ++i) {
        const ns_util::krvNalEntry& e = out.entries[i];
        require(inside(e.data, e.length, begin, begin + out.length) && end >= begin + out.length);
        const int type = e.length > 0 ? e.data[0] & 0x1f : 0;
        require(type != 9 && type != 14);
    }
    return 0;
}
