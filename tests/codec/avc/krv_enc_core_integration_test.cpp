// The encoder core's stream matrix: CIF clips of FFmpeg's test sources, each coder, slice
// layout (one slice, four on four workers, byte-budget slices, wavefront rows on four
// workers) and transform size, one 720p clip per coder, and long-term references with a
// loss report; every stream must decode in FFmpeg without a message to the core's own
// reconstructions, and ffprobe must find key pictures only where the session asked for one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enc_core_checks.h"
#include "support/sanitizers.h"

using namespace ns_avc;
using enc_test::core_session;
using enc_test::layer_desc;
using namespace enc_test::checks;

namespace krv_enc_core_integration_test {

struct clip_desc {
    const char* name;
    const char* source;
    const char* filters;
};
const clip_desc kClips[] = {{"testsrc2", "testsrc2", ""},
                            {"mandelbrot", "mandelbrot", ""},
                            {"camera-like", "testsrc2", "noise=alls=8:allf=t"}};

struct layout_desc {
    const char* name;
    int slices, threads, bytes;
    bool wavefront;
};
// Under the sanitizers, where coding costs ten to a hundred times as much, every case still
// runs and decodes, with an IDR and P pictures from each reference but fewer of them.
constexpr int kCifFrames = miravon::test::kAddressSanitizer ? 3 : 20;
constexpr int k720pFrames = miravon::test::kAddressSanitizer ? 2 : 60;

const layout_desc kLayouts[] = {{"one slice", 1, 1, 0, false},
                                {"four slices", 4, 4, 0, false},
                                {"600-byte slices", 1, 1, 600, false},
                                {"wavefront rows on four workers", 1, 4, 0, true}};

// Which pictures ffprobe takes for key pictures, one letter a picture: K or -.
std::string key_pictures(const std::string& path) {
    std::string text;
    if (!miravon::test::run_command("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 '" +
                                        path + "'",
                                    &text))
        return "ffprobe failed";
    std::string keys;
    for (char c : text)
        if (c == '0' || c == '1') keys += c == '1' ? 'K' : '-';
    return keys;
}

// Codes the clip with an IDR at its start and one more where the session asks for a key
// picture (the last but one).
void code_clip(const std::vector<std::vector<uint8_t>>& frames, const layer_desc& d) {
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    const size_t asked = frames.size() - 2;
    std::string expected;
    for (size_t i = 0; i < frames.size(); ++i) {
        const bool key = i == 0 || i == asked;
        expected += key ? 'K' : '-';
        ASSERT_EQ(s.code(frames[i].data(), key ? kEncPicIdr : kEncPicP), 0u) << "frame " << i;
    }
    expect_ffmpeg_decodes(s, d.width, d.height);
    miravon::test::temp_dir dir;
    EXPECT_EQ(key_pictures(write_temp(dir, s.stream)), expected);
}

TEST(enc_core_streams, cif_clips_by_coder_layout_and_transform) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    for (const clip_desc& clip : kClips) {
        const auto frames = lavfi_frames(clip.source, 352, 288, kCifFrames, clip.filters);
        ASSERT_EQ(frames.size(), size_t(kCifFrames)) << clip.name;
        for (bool cabac : {false, true})
            for (const layout_desc& layout : kLayouts)
                for (bool t8x8 : {false, true}) {
                    SCOPED_TRACE(std::string(clip.name) + (cabac ? " CABAC " : " CAVLC ") + layout.name +
                                 (t8x8 ? " 8x8" : ""));
                    layer_desc d;
                    d.width = 352;
                    d.height = 288;
                    d.cabac = cabac;
                    d.t8x8 = t8x8;
                    d.slices = layout.slices;
                    d.threads = layout.threads;
                    d.slice_bytes = layout.bytes;
                    d.wavefront = layout.wavefront;
                    code_clip(frames, d);
                }
    }
}

TEST(enc_core_streams, a_720p_clip_per_coder) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto frames = lavfi_frames("testsrc2", 1280, 720, k720pFrames);
    ASSERT_EQ(frames.size(), size_t(k720pFrames));
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        layer_desc d;
        d.width = 1280;
        d.height = 720;
        d.cabac = cabac;
        d.t8x8 = cabac;
        d.slices = 4;
        d.threads = 4;
        code_clip(frames, d);
    }
}

// Long-term references every fourth base picture, then a receiver's loss report at picture
// 30: the marking commands and the list modifications that keep a decoder's lists equal to
// ours are in the headers, the picture coded on the report predicts from long-term pictures only
// and is kept as one itself, and the stream decodes exactly.
TEST(enc_core_streams, long_term_references_and_a_recovery_request_at_picture_30) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kFrames = 34, kReport = 30;
    const int w = miravon::test::kAddressSanitizer ? 176 : 352, h = miravon::test::kAddressSanitizer ? 144 : 288;
    const auto frames = lavfi_frames("testsrc2", w, h, kFrames);
    ASSERT_EQ(frames.size(), size_t(kFrames));
    for (bool cabac : {false, true}) {
        SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
        layer_desc d;
        d.width = w;
        d.height = h;
        d.refs = 4;
        d.cabac = cabac;
        core_session s(d);
        code_with_loss_report(s, frames, kReport);
        miravon::test::temp_dir dir;
        const std::string path = write_temp(dir, s.stream);
        const auto slices = only(trace(path), "Slice Header");
        ASSERT_EQ(slices.size(), size_t(kFrames));
        EXPECT_EQ(slices[0].get("long_term_reference_flag"), 1);
        std::vector<int> made_long_term;
        for (int i = 1; i < kReport; ++i)
            if (slices[size_t(i)].has("memory_management_control_operation", 6)) made_long_term.push_back(i);
        EXPECT_GE(made_long_term.size(), size_t(kReport / 4 - 1)) << "a picture made long-term every fourth picture";
        for (size_t k = 1; k < made_long_term.size(); ++k)
            EXPECT_EQ(made_long_term[k] - made_long_term[k - 1], 4) << "long-term pictures " << made_long_term[k - 1]
                                                                     << " and " << made_long_term[k];
        EXPECT_TRUE(slices[kReport].has("memory_management_control_operation", 6));
        EXPECT_TRUE(slices[kReport].has("modification_of_pic_nums_idc", 2));
        EXPECT_FALSE(slices[kReport].has("modification_of_pic_nums_idc", 0));
        EXPECT_EQ(key_pictures(path), "K" + std::string(kFrames - 1, '-'));
        expect_ffmpeg_decodes(s, w, h);
    }
}

}  // namespace
