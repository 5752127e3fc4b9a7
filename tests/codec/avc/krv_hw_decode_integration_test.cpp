// The hardware decoder on a real device: the decoder from krvCreateDecoder, its pool's cores
// over the VA-API device of this machine's first adapter, copy-back, the corpus frame for
// frame equal to ffmpeg's. Machines without a DRM render node whose VA driver decodes H.264
// skip it with that reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/krv_decoder.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "os/hwcodec.h"
#include "os/hwcodec_va.h"
#include "support/media_clips.h"

namespace {

// The first render node whose VA driver decodes H.264, or "".
std::string decoding_node() {
    if (!os::hwcodec::load(os::hwcodec::library::va) || !os::hwcodec::load(os::hwcodec::library::va_drm)) return "";
    for (const std::string& node : os::hwcodec::render_nodes())
        if (!node.empty() && os::hwcodec::open_decoder_device(node, 0, 0)) return node;
    return "";
}

// Output buffers from the heap, one per picture.
class heap_buffers final : public ns_util::krvIBufferCallBack {
public:
    ns_util::krv_result GetBuffer(void** buffer, int* unsplit, int size, int) override {
        blocks_.emplace_back(static_cast<size_t>(size));
        *buffer = blocks_.back().data();
        *unsplit = 0;
        return 0;
    }
    ns_util::krv_result AddRefBuffer(void*) override { return 0; }
    ns_util::krv_result ReleaseBuffer(void*) override { return 0; }

private:
    std::vector<std::vector<uint8_t>> blocks_;
};

TEST(hw_decode_device, corpus_decodes_on_this_machine_s_gpu_like_ffmpeg) {
    if (decoding_node().empty())
        GTEST_SKIP() << "no /dev/dri render node with a VA-API driver that decodes H.264 on this machine";
    ns_vpp::krv_vpp_install_loader();
    for (const char* name : {"baseline", "main", "high", "slices4", "ref16", "hd720"}) {
        SCOPED_TRACE(name);
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, name);
        heap_buffers buffers;
        ns_avc::krvIDecoder* decoder = nullptr;
        krvCreateDecoder(&decoder, 4);
        ASSERT_NE(decoder, nullptr);
        krvDecoderInitParam param = {};
        param.buffer_callback = &buffers;
        ASSERT_EQ(decoder->Init(&param, ns_avc::krv_decoder_mode::kHardwarePool), 0u);
        const ns_avc::krvDecodeOption option = {0x0400, 0, 2, 0, 0, 1};  // path 2, copy-back
        decoder->SetOption(7, &option);
        std::vector<std::string> got;
        for (auto& unit : miravon::test::access_units(miravon::test::read_file(path))) {
            ns_util::krvBitstreamDesc d = {};
            d.data = unit.data();
            d.length = d.length2 = static_cast<int32_t>(unit.size());
            ns_util::krvDecodeInput input = {&d, 1, 1, 0};
            ns_util::krvPicture out = {};
            out.format = ns_avc::kVideoFormatI420;
            ASSERT_EQ(decoder->Decode(&input, &out), 0u) << "picture " << got.size();
            if (out.plane[0] != nullptr) got.push_back(miravon::test::md5_hex(miravon::test::displayed_i420(out)));
        }
        EXPECT_EQ(got, miravon::test::ffmpeg_frame_md5s(path, "yuv420p"));
        krvDestroyInterface(decoder);
    }
}

}  // namespace
