// Three spatial layers of a 720p source through the encoder wrapper: 1280x720, 640x360 and
// 320x180 at once, each layer's stream decoded by FFmpeg to its reconstructions.
#include <gtest/gtest.h>

#include "codec/avc/layered_encode.h"
#include "codec/util/krv_thread_pool.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "support/sanitizers.h"

namespace krv_enc_multi_session_integration_test {

using namespace miravon::test;

struct multi_session_720p : encode_config_fixture {};

TEST_F(multi_session_720p, three_layers_of_a_720p_source_decode_exactly) {
    if (!enc_test::checks::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    ns_vpp::krv_vpp_install_loader();
    // Fewer frames where the sanitizers slow every macroblock down.
    const int n = miravon::test::kAddressSanitizer || miravon::test::kThreadSanitizer ? 2 : 8;
    const auto frames = enc_test::checks::lavfi_frames("testsrc2", 1280, 720, n);
    ASSERT_EQ(frames.size(), size_t(n));
    for (int cavlc : {1, 0}) {
        SCOPED_TRACE(cavlc ? "CAVLC" : "CABAC");
        krvDecoderInitParam init{};
        layered::layered_encoder enc;
        enc.Start(&init, layered::layers_block({{320, 180}, {640, 360}, {1280, 720}}, 27, cavlc));
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(enc.Code(frames[size_t(i)], 1280, 720), 0u) << "frame " << i;
            EXPECT_EQ(enc.last.hasOutput, 3);
        }
        for (size_t l = 0; l < 3; ++l) {
            ASSERT_EQ(enc.layers[l].recons.size(), size_t(n));
            layered::expect_ffmpeg_decodes(enc.layers[l], std::to_string(enc.layers[l].width) + "x" +
                                                              std::to_string(enc.layers[l].height));
        }
    }
}

}  // namespace
