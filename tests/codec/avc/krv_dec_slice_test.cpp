// Macroblock and slice decoding end to end: the libx264 corpus decoded picture by picture
// through the test driver and compared with FFmpeg's MD5 of every frame.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "codec/avc/dec_test_core.h"
#include "codec/util/krv_cpu.h"
#include "codec/avc/syntax_builder.h"
#include "support/media_clips.h"

namespace {

using miravon::test::dec_test_core;

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream f(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

class corpus : public ::testing::TestWithParam<const char*> {};

TEST_P(corpus, frames_equal_ffmpeg) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, GetParam());
    const std::vector<std::string> expected = read_lines(path.substr(0, path.size() - 4) + ".md5");
    ASSERT_FALSE(expected.empty());
    for (uint32_t flags : {0u, ns_util::krv_detect_cpu_flags()}) {
        SCOPED_TRACE(flags);
        dec_test_core core(flags);
        std::vector<std::string> got;
        const uint32_t rc = core.Decode(read_bytes(path), [&](const std::vector<uint8_t>& i420) {
            got.push_back(miravon::test::md5_hex(i420));
        });
        EXPECT_EQ(rc, 0u);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], expected[i]) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(dec_slice, corpus,
                         ::testing::Values("baseline", "main", "high", "cqm_jvt", "cqm_file", "weightp_fade", "ref16",
                                           "slices4", "crop_176x142", "crop_1918x1078", "frame_num_wrap",
                                           "partitions_umh_ref4", "cavlc_partitions", "qp1", "qp10", "qp26", "qp40",
                                           "qp51", "constrained_intra", "keyint1", "deblock_off", "deblock_m3",
                                           "deblock_p3", "size16", "hd720"));

}  // namespace

namespace {

// A one-macroblock I_PCM picture (CAVLC): the samples arrive unchanged, and a slice cut
// inside them fails before any sample is copied instead of reading past its data.
TEST(dec_slice, pcm_samples_arrive_and_a_cut_inside_them_fails) {
    avc_test::sps_desc sps;
    sps.width_mbs = sps.height_mbs = 1;
    avc_test::pps_desc pps;
    std::vector<uint8_t> samples(384);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<uint8_t>(20 + (37 * i + 11) % 200);  // no zero bytes
    avc_test::slice_desc slice;
    slice.data = [&](avc_test::bit_sink& b) {
        b.ue(25);  // I_PCM
        while ((b.size() + 8) % 8)
            b.u(1, 0);
        for (uint8_t v : samples)
            b.u(8, v);
    };
    const auto stream_of = [&](size_t slice_bytes) {
        std::vector<uint8_t> out;
        for (const auto& unit : {sps.unit(), pps.unit(), slice.unit()}) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), unit.begin(), unit.end());
        }
        out.resize(out.size() - slice.unit().size() + slice_bytes);
        return out;
    };
    const size_t whole = slice.unit().size();

    dec_test_core core;
    std::vector<uint8_t> picture;
    ASSERT_EQ(core.Decode(stream_of(whole), [&](const std::vector<uint8_t>& i420) { picture = i420; }), 0u);
    EXPECT_EQ(picture, samples);

    for (size_t cut : {whole - 2, whole - 100, whole - 380}) {
        dec_test_core cut_core;
        EXPECT_EQ(cut_core.Decode(stream_of(cut), [](const std::vector<uint8_t>&) {}), ns_avc::kMbDecPcmPastData) << cut;
    }
}

}  // namespace
