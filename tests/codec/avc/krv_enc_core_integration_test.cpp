// The encoder core's stream matrix: CIF clips of FFmpeg's test sources, each coder, slice
// layout (one slice, four on four workers, byte-budget slices, wavefront rows on four
// workers) and transform size, and one 720p clip per coder; every stream must decode in
// FFmpeg without a message to the core's own reconstructions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enc_core_checks.h"
#include "support/sanitizers.h"

using namespace ns_avc;
using enc_test::core_session;
using enc_test::layer_desc;
using namespace enc_test::checks;

namespace {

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

void code_clip(const std::vector<std::vector<uint8_t>>& frames, const layer_desc& d) {
    core_session s(d);
    ASSERT_EQ(s.created, 0u);
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(s.code(frames[i].data(), i == 0 ? kEncPicIdr : kEncPicP), 0u) << "frame " << i;
    expect_ffmpeg_decodes(s, d.width, d.height);
    miravon::test::temp_dir dir;
    // IDR slices open the stream and never come back.
    std::string kinds;
    for (const traced& t : only(trace(write_temp(dir, s.stream)), "Slice Header"))
        kinds += t.get("nal_unit_type") == 5 ? 'I' : 'P';
    const size_t first_p = kinds.find('P');
    EXPECT_GT(first_p, 0u);
    EXPECT_EQ(kinds.find('I', first_p), std::string::npos) << kinds;
}

}  // namespace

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
