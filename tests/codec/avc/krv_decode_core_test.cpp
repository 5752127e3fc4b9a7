// The decode core end to end: the libx264 corpus decoded through krvCreateDecoder, one access
// unit per call, frame for frame equal to FFmpeg's; the core's own checks of an access unit
// and its controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "codec/avc/core_driver.h"
#include "codec/avc/krv_decode_core.h"
#include "codec/avc/krv_decoder.h"
#include "codec/avc/syntax_builder.h"
#include "codec/util/krv_cpu.h"
#include "codec/util/krv_memory.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "support/media_clips.h"

namespace krv_decode_core_test {

std::string read_text(const std::string& path) {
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

// The caller's buffer source: heap buffers, freed on their last release.
class heap_buffers final : public ns_util::krvIBufferCallBack {
public:
    ns_util::krv_result GetBuffer(void** buffer, int* unsplit, int size, int) override {
        auto block = std::make_unique<uint8_t[]>(static_cast<size_t>(size));
        *buffer = block.get();
        *unsplit = 0;
        live_[*buffer] = {std::move(block), 1};
        return 0;
    }
    ns_util::krv_result AddRefBuffer(void* buffer) override {
        ++live_.at(buffer).refs;
        return 0;
    }
    ns_util::krv_result ReleaseBuffer(void* buffer) override {
        if (--live_.at(buffer).refs == 0) live_.erase(buffer);
        return 0;
    }
    size_t live() const { return live_.size(); }

private:
    struct held {
        std::unique_ptr<uint8_t[]> block;
        int refs;
    };
    std::map<void*, held> live_;
};

// A decoder from krvCreateDecoder in software mode, fed one access unit at a time.
class software_decoder {
public:
    explicit software_decoder(const ns_avc::krvDecodeOption* option = nullptr) {
        ns_vpp::krv_vpp_install_loader();
        krvCreateDecoder(&decoder_, 0);
        krvDecoderInitParam param = {};
        param.buffer_callback = &buffers_;
        init_result_ = decoder_->Init(&param, ns_avc::krv_decoder_mode::kSoftware);
        if (option) decoder_->SetOption(7, option);
    }
    ~software_decoder() { krvDestroyInterface(decoder_); }

    ns_avc::krv_result init_result() const { return init_result_; }
    ns_avc::krvIDecoder* decoder() { return decoder_; }

    // The access unit's result; a completed picture's MD5 is appended to md5s.
    ns_avc::krv_result Decode(std::vector<uint8_t> unit, std::vector<std::string>* md5s) {
        ns_util::krvBitstreamDesc d = {};
        d.kind = 0;
        d.data = unit.data();
        d.length = d.length2 = static_cast<int32_t>(unit.size());
        ns_util::krvDecodeInput input = {&d, 1, 1, 0};
        ns_util::krvPicture out = {};
        out.format = ns_avc::kVideoFormatI420;
        const ns_avc::krv_result rc = decoder_->Decode(&input, &out);
        if (rc == 0 && out.plane[0] != nullptr) {
            md5s->push_back(miravon::test::md5_hex(miravon::test::displayed_i420(out)));
            buffers_.ReleaseBuffer(out.plane[0]);
        }
        return rc;
    }
    const heap_buffers& buffers() const { return buffers_; }

private:
    heap_buffers buffers_;
    ns_avc::krvIDecoder* decoder_ = nullptr;
    ns_avc::krv_result init_result_ = -1;
};

// The processor count the thread wrappers see, for the length of a test.
struct processors {
    explicit processors(int n) { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(n); }
    ~processors() { ns_util::krvCThreadMgrWrapper::SetTestProcessorCount(0); }
};

class through_create_decoder : public ::testing::TestWithParam<const char*> {};

TEST_P(through_create_decoder, frames_equal_ffmpeg) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, GetParam());
    const std::vector<std::string> expected = read_lines(path.substr(0, path.size() - 4) + ".md5");
    ASSERT_FALSE(expected.empty());
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const processors count(threads);
        software_decoder d;
        ASSERT_EQ(d.init_result(), 0);
        std::vector<std::string> got;
        for (auto& unit : miravon::test::access_units(read_text(path)))
            ASSERT_EQ(d.Decode(unit, &got), 0) << "picture " << got.size();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], expected[i]) << "frame " << i;
        EXPECT_EQ(d.buffers().live(), 0u);  // every output buffer came back
    }
}

INSTANTIATE_TEST_SUITE_P(decode_core, through_create_decoder,
                         ::testing::Values("baseline", "main", "high", "cqm_jvt", "cqm_file", "weightp_fade", "weightp2_ref4", "ref16",
                                           "slices4", "crop_176x142", "crop_1918x1078", "frame_num_wrap",
                                           "partitions_umh_ref4", "cavlc_partitions", "qp1", "qp10", "qp26", "qp40",
                                           "qp51", "constrained_intra", "keyint1", "deblock_off", "deblock_m3",
                                           "deblock_p3", "size16", "hd720", "hd720_cavlc"));

using ns_avc::krv_result;
using ns_avc::krvCYuvPicture;
using miravon::test::core_driver;
using miravon::test::unit_list;
namespace err = ns_avc::krv_core_error;

// I_NxN macroblocks, every block DC, no residual.
void dc_mbs(avc_test::bit_sink& b, int count) {
    for (int m = 0; m < count; ++m) {
        b.ue(0);
        for (int i = 0; i < 16; ++i)
            b.u(1, 1);
        b.ue(0);
        b.ue(3);
    }
}

// Parameter sets and slices of small crafted pictures (CAVLC, one reference).
struct crafted_stream {
    avc_test::sps_desc sps;
    avc_test::pps_desc pps;

    explicit crafted_stream(int width_mbs = 1, int height_mbs = 1) {
        sps.width_mbs = width_mbs;
        sps.height_mbs = height_mbs;
    }
    unit_list params() const { return {sps.unit(), pps.unit()}; }
    // An IDR slice of `mbs` DC macroblocks from `first`.
    std::vector<uint8_t> idr(int first, int mbs, int frame_num = 0, int qp_delta = 0) const {
        avc_test::slice_desc s;
        s.first_mb = first;
        s.frame_num = frame_num;
        s.qp_delta = qp_delta;
        s.frame_num_bits = sps.log2_max_frame_num_minus4 + 4;
        s.data = [mbs](avc_test::bit_sink& b) { dc_mbs(b, mbs); };
        return s.unit();
    }
    // A P slice that skips `mbs` macroblocks from `first` (all of the picture by default).
    std::vector<uint8_t> p(int frame_num, int first = 0, int mbs = 0) const {
        avc_test::slice_desc s;
        s.first_mb = first;
        s.nal_unit_type = 1;
        s.nal_ref_idc = 2;
        s.slice_type = 5;
        s.frame_num = frame_num;
        s.frame_num_bits = sps.log2_max_frame_num_minus4 + 4;
        if (mbs == 0) mbs = sps.width_mbs * sps.height_mbs;
        s.data = [mbs](avc_test::bit_sink& b) { b.ue(mbs); };
        return s.unit();
    }
    static unit_list join(unit_list a, const unit_list& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

std::vector<uint8_t> sei_unit(const std::vector<uint8_t>& payload) {
    avc_test::bit_sink b;
    for (uint8_t v : payload)
        b.u(8, v);
    return b.unit(0, 6);
}

TEST(decode_core, access_units) {
    crafted_stream one;     // a one-macroblock picture
    crafted_stream two(2);  // two macroblocks in a row
    const auto& j = crafted_stream::join;
    const struct {
        const char* name;
        unit_list setup;  // decoded first, must pass
        unit_list unit;
        krv_result expect;
        size_t pictures;  // after the unit
    } kCases[] = {
        {"parameter sets only", {}, one.params(), 0, 0},
        {"parameter sets after the slices", {}, j({one.idr(0, 1)}, one.params()), err::kParameterSetsAfterSlices, 0},
        {"equal first_mb_in_slice", {}, j(two.params(), {two.idr(0, 1), two.idr(0, 1)}), err::kFirstMbTwice, 0},
        {"macroblock 0 uncovered", {}, j(two.params(), {two.idr(1, 1)}), err::kFirstMbMissing, 0},
        {"frame_num differs", j(two.params(), {two.idr(0, 2)}), {two.p(1, 0, 1), two.p(2, 1, 1)}, err::kDiffFrameNum, 1},
        {"incomplete picture", {}, j(two.params(), {two.idr(0, 1)}), err::kPictureIncomplete, 0},
        {"two slices", {}, j(two.params(), {two.idr(0, 1), two.idr(1, 1)}), 0, 1},
        {"a size change on a non-IDR picture", j(one.params(), {one.idr(0, 1)}), {two.sps.unit(), one.p(1)},
         err::kSizeChanged, 1},
        {"the same SPS again", j(one.params(), {one.idr(0, 1)}), {one.sps.unit(), one.p(1)}, 0, 2},
        {"a VEXO SEI of size 4", {}, j(one.params(), {sei_unit({5, 4, 'V', 'E', 'X', 'O', 0x80})}), 0, 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        core_driver d;
        ASSERT_NE(d.get(), nullptr);
        if (!c.setup.empty()) {
            ASSERT_EQ(d.Decode(c.setup), 0u);
        }
        EXPECT_EQ(d.Decode(c.unit), c.expect);
        EXPECT_EQ(d.md5s.size(), c.pictures);
    }
}

TEST(decode_core, waits_for_an_idr_picture_when_asked) {
    crafted_stream s;
    core_driver d;
    ASSERT_EQ(d.Decode(crafted_stream::join(s.params(), {s.idr(0, 1)})), 0u);
    int32_t one = 1;
    ASSERT_EQ(d->Control(ns_avc::krv_core_control::kWaitForIdr, &one, nullptr), 0u);
    EXPECT_EQ(d.Decode({s.p(1)}), err::kWaitingForIdr);
    EXPECT_EQ(d.Decode({s.idr(0, 1)}), 0u);
    EXPECT_EQ(d.Decode({s.p(1)}), 0u);  // the wait is over
    EXPECT_EQ(d.md5s.size(), 3u);
}

TEST(decode_core, frame_num_must_follow_without_gaps) {
    crafted_stream s;
    s.sps.log2_max_frame_num_minus4 = 0;  // MaxFrameNum 16
    {
        core_driver d;
        ASSERT_EQ(d.Decode(crafted_stream::join(s.params(), {s.idr(0, 1)})), 0u);
        for (int n = 1; n <= 3; ++n)
            ASSERT_EQ(d.Decode({s.p(n)}), 0u);
        EXPECT_EQ(d.Decode({s.p(5)}), err::kFrameNumGap);
    }
    core_driver d;
    ASSERT_EQ(d.Decode(crafted_stream::join(s.params(), {s.idr(0, 1)})), 0u);
    for (int n = 1; n <= 16; ++n)
        ASSERT_EQ(d.Decode({s.p(n % 16)}), 0u) << n;  // 0 follows 15
}

TEST(decode_core, an_oversized_sps_leaves_no_sequence) {
    crafted_stream s;
    s.sps.width_mbs = s.sps.height_mbs = 65535;
    s.sps.refs = 0;
    core_driver d;
    EXPECT_NE(d.Decode(crafted_stream::join(s.params(), {s.idr(0, 1)})), 0u);
    EXPECT_EQ(d->ActiveSpsId(), 32);
    EXPECT_EQ(d->Dpb()->count(), 0);
}

// The kernels each flag word selects decode the corpus to FFmpeg's frames: portable, SSE2
// alone, SSE2 with SSSE3 and this processor's own word (a word asking for more than the
// processor has is left out).
TEST(decode_core, every_flag_word_decodes_like_ffmpeg) {
    for (const char* name : {"main", "high", "weightp_fade", "partitions_umh_ref4", "deblock_m3", "deblock_p3",
                             "slices4"}) {
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, name);
        const std::vector<std::string> expected = read_lines(path.substr(0, path.size() - 4) + ".md5");
        for (const uint32_t flags : {0u, 0x1000001u, 0x1000005u, ns_util::g_krvCpuFlags}) {
            if ((flags & ~ns_util::g_krvCpuFlags & 0xffffffu) != 0) continue;
            SCOPED_TRACE(std::string(name) + " at flag word " + std::to_string(flags));
            core_driver d(1, 0, flags);
            EXPECT_EQ(d.DecodeStream(read_text(path)), 0u);
            EXPECT_EQ(d.md5s, expected);
        }
    }
}

// A decoded picture that the wrapper could not deliver is given back by ResetPicture: it
// stays a reference, and the pictures predicted from it still decode right.
TEST(decode_core, a_finished_picture_reset_stays_a_reference) {
    std::string path;
    MIRAVON_REQUIRE_H264_CORPUS(path, "main");
    for (int at : {0, 3}) {
        SCOPED_TRACE(at);
        core_driver d;
        d.reset_at = at;
        EXPECT_EQ(d.DecodeStream(read_text(path)), 0u);
        EXPECT_EQ(d.md5s, read_lines(path.substr(0, path.size() - 4) + ".md5"));
    }
}

TEST(decode_core, slice_input_mode_completes_the_picture_over_two_calls) {
    crafted_stream s(2);
    core_driver d;
    d.params.singleNal = 1;
    ASSERT_EQ(d.Decode(crafted_stream::join(s.params(), {s.idr(0, 1)})), 0u);
    EXPECT_TRUE(d.md5s.empty());
    ASSERT_EQ(d.Decode({s.idr(1, 1)}), 0u);
    EXPECT_EQ(d.md5s.size(), 1u);
}

TEST(decode_core, average_qp_of_the_picture) {
    crafted_stream s(2);
    core_driver d;
    ASSERT_EQ(d.Decode(crafted_stream::join(s.params(), {s.idr(0, 1, 0, 24), s.idr(1, 1, 0, 25)})), 0u);
    EXPECT_EQ(d.summary.averageQp, 51);  // (1 + 50 + 51) / 2
    EXPECT_EQ(d.summary.kind, 2);
    EXPECT_EQ(d.summary.size, 32u | 16u << 16);
}

// The events the core reports, and what their results do.
struct recording_viewer final : ns_avc::krvIInfoViewer {
    std::vector<std::pair<int, int>> events;
    int fail_event = -1;
    krv_result result3 = 0;
    krv_result OnInfo(int event, int, int slice) override {
        events.emplace_back(event, slice);
        if (event == fail_event) return 0xabcdff01;
        return event == 3 ? result3 : 0;
    }
};

TEST(decode_core, viewer_events) {
    crafted_stream s(2);
    const unit_list unit = crafted_stream::join(s.params(), {s.idr(0, 1), s.idr(1, 1)});
    {
        core_driver d;
        recording_viewer v;
        v.result3 = 77;
        d->SetViewer(&v);
        EXPECT_EQ(d.Decode(unit), 77u);
        EXPECT_EQ(v.events, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {3, 0}}));
    }
    // Slices only prepared, as the hardware core's parser runs: each slice is still reported.
    for (const int tuning : {1, 2}) {
        core_driver d(tuning, 0, 0, 0x20);
        uint8_t prepare_only = 2;
        d->Control(ns_avc::krv_core_control::kNalSelector, &prepare_only, nullptr);
        recording_viewer v;
        d->SetViewer(&v);
        EXPECT_EQ(d.Decode(unit), 0u);
        EXPECT_EQ(v.events, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {2, 1}, {3, 0}})) << tuning;
    }
    for (int failing : {0, 1, 2}) {
        SCOPED_TRACE(failing);
        core_driver d;
        recording_viewer v;
        v.fail_event = failing;
        d->SetViewer(&v);
        EXPECT_EQ(d.Decode(unit), 0xabcdff01u);
        EXPECT_TRUE(d.md5s.empty());
        EXPECT_EQ(v.events.back().first, failing);
    }
}

TEST(decode_core, controls) {
    crafted_stream hd(80, 45);
    core_driver d;
    ASSERT_EQ(d.Decode(crafted_stream::join(hd.params(), {hd.idr(0, 80 * 45)})), 0u);
    uint32_t kib = 0;
    EXPECT_EQ(d->Control(ns_avc::krv_core_control::kPictureMemory, &kib, nullptr), 0u);
    EXPECT_EQ(kib, 5400u);  // (1 + 3) x 3600 x 768 / 2048

    for (const auto& [byte3, level] : {std::pair{0x80, 0}, {9, 4}, {3, 3}}) {
        const uint8_t tag[4] = {1, 2, 0, static_cast<uint8_t>(byte3)};
        EXPECT_EQ(d->Control(ns_avc::krv_core_control::kSideRecord, const_cast<uint8_t*>(tag), nullptr), 0u);
        EXPECT_EQ(d->Level(), level);
    }
    const struct {
        uint32_t id;
        krv_result code;
    } kNull[] = {{0x800001, 0xfbc8ffc0}, {0x800002, 0xfbb6ffc0}, {0x800003, 0xfba9ffc0}, {0x800004, 0xfb9dffc0},
                 {0x800005, 0xfb94ffc0}, {0x800006, 0xfb85ffc0}, {0x810001, 0xfb68ffc0}, {0x810002, 0xfb5bffc0},
                 {0x810003, 0xfb4dffc0}, {0x810004, 0xfb21ffc0}, {0x810005, 0xfb14ffc0}, {0x810006, 0xfafaffc0},
                 {0x810007, 0xfb07ffc0}, {0x810009, 0xfadfffc0}, {0x70000022, 0xfad5ffc0},
                 // Not listed: nothing to do.
                 {0x800007, 0}, {0x800008, 0}, {0x800009, 0}, {0x810008, 0}, {0x12345, 0}};
    for (const auto& c : kNull) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(d->Control(c.id, nullptr, nullptr), c.code);
    }
    const void* out = &kib;
    EXPECT_EQ(d->Control(0x70000023, nullptr, &out), 0u);
    EXPECT_EQ(out, nullptr);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(text.substr(at, end - at));
    return lines;
}

// ffprobe's view of a corpus stream: "key=value" fields of its first video stream, or of
// every frame.
std::string ffprobe(const std::string& path, const std::string& entries) {
    std::string out;
    miravon::test::run_command("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                                   " -of compact=nokey=0:print_section=0 '" + path + "'",
                               &out);
    return out;
}

// What the core reports about a stream and its pictures is what ffprobe reads from it.
TEST(decode_core, stream_and_picture_reports_match_ffprobe) {
    const std::map<std::string, int> profiles = {{"Constrained Baseline", 66}, {"Baseline", 66}, {"Main", 77}, {"High", 100}};
    for (const char* name : {"baseline", "crop_176x142", "crop_1918x1078", "keyint1", "sar_4_3", "vui_colour_full"}) {
        SCOPED_TRACE(name);
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, name);
        const std::string probe = ffprobe(path, "stream=width,height,profile,sample_aspect_ratio,color_range");
        if (probe.empty()) GTEST_SKIP() << "ffprobe did not run";

        // The SPS alone, through the size query.
        const std::string bytes = read_text(path);
        unit_list units = miravon::test::nal_units(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        const auto sps = std::find_if(units.begin(), units.end(), [](const auto& u) { return (u[0] & 0x1F) == 7; });
        ASSERT_NE(sps, units.end());
        core_driver d;
        ns_avc::krvSpsUnit unit = {sps->data(), static_cast<int32_t>(sps->size())};
        const ns_avc::CSpsSizeParser::Result* size = nullptr;
        ASSERT_EQ(d->Control(0x70000023, &unit, &size), 0u);
        ASSERT_NE(size, nullptr);
        char profile[64] = {};
        int width = 0, height = 0, sar_w = 0, sar_h = 0;
        char range[16] = {};
        ASSERT_EQ(std::sscanf(probe.c_str(), "profile=%63[^|]|width=%d|height=%d|sample_aspect_ratio=%d:%d|color_range=%15s",
                              profile, &width, &height, &sar_w, &sar_h, range),
                  6)
            << probe;
        EXPECT_EQ(size->width, width);
        EXPECT_EQ(size->height, height);
        EXPECT_EQ(size->profile_idc, profiles.at(profile));

        // Aspect ratio and range, and each picture's kind beside ffprobe's picture types.
        ASSERT_EQ(d.DecodeStream(bytes), 0u);
        EXPECT_EQ(d.stream.sarWidth * sar_h, d.stream.sarHeight * sar_w);
        EXPECT_EQ(d.stream.videoRange, std::string(range) == "pc" ? 2 : 1);
        std::vector<int> expected;
        for (const std::string& frame : split_lines(ffprobe(path, "frame=key_frame,pict_type")))
            if (frame.find("key_frame=") != std::string::npos)  // not a side-data line
                expected.push_back(frame.find("key_frame=1") != std::string::npos   ? 2
                                   : frame.find("pict_type=I") != std::string::npos ? 3
                                                                                     : 0);
        EXPECT_EQ(d.kinds, expected);
    }
}

// The token pool of parse-only cores: every buffer is its one word, marked unsplit, and
// asking never fails; a picture given it lays out no planes.
TEST(decode_core, fake_pool_hands_out_its_word) {
    ns_avc::krvCFakePool pool;
    void* first = nullptr;
    void* second = nullptr;
    int unsplit = 0;
    ASSERT_EQ(pool.GetBuffer(&first, &unsplit, 1 << 30, 32), 0u);
    EXPECT_EQ(unsplit, 1);
    ASSERT_EQ(pool.GetBuffer(&second, &unsplit, 16, 0), 0u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(pool.AddRefBuffer(first), 0u);
    EXPECT_EQ(pool.ReleaseBuffer(first), 0u);

    std::unique_ptr<ns_util::krvCAllocator> allocator = ns_util::krvCAllocator::Create(&pool);
    ns_avc::krvCDpbMgr dpb(allocator.get());
    ASSERT_EQ(dpb.Init(1280, 720, {0, 0, 1280, 720}, 2), 0u);
    ns_avc::krvCYuvPicture* p = dpb.picture(0);
    ASSERT_EQ(ns_avc::krvAttachPictureBuffer(p), 0u);
    EXPECT_EQ(p->y(), first);
    EXPECT_EQ(p->u(), first);
    EXPECT_EQ(p->v(), first);
}

// Init may run again and leaves one set of parts; a start-up that fails at any allocation
// leaves nothing behind (the leak checker sees it).
TEST(decode_core, init_again_and_failing_start_up) {
    core_driver d;
    ASSERT_NE(d.get(), nullptr);
    EXPECT_EQ(d->Init(), 0u);
    crafted_stream s;
    EXPECT_EQ(d.Decode(crafted_stream::join(s.params(), {s.idr(0, 1)})), 0u);
    int refused = 0;
    bool made = false;
    for (int n = 1; n <= 40 && !made; ++n) {
        ns_util::krv_aligned_malloc_fail_nth(n);
        std::unique_ptr<ns_avc::krvCDecodeCore> core(ns_avc::krvCreateDecoderCore(0, nullptr, 0));
        ns_util::krv_aligned_malloc_fail_nth(0);
        refused += core == nullptr;
        made = core != nullptr;  // the failure fell beyond the start-up
    }
    EXPECT_TRUE(made);
    EXPECT_GT(refused, 0);
}

// A slice whose last macroblock ends beyond the slice's bytes (its last bits read as the
// zeros past the end) fails, serially and in the pipelined parser, instead of passing.
TEST(decode_core, a_slice_read_past_its_data_fails) {
    crafted_stream hd(80, 45);
    // Find a header length that puts the last macroblock's two final zero bits just past a
    // byte boundary, so that a cut there leaves them out.
    std::vector<uint8_t> cut;
    for (int qp_delta = 0; qp_delta < 16 && cut.empty(); ++qp_delta) {
        const std::vector<uint8_t> unit = hd.idr(0, 80 * 45, 0, qp_delta);
        size_t stop = unit.size() * 8;  // the stop bit's position
        while (stop > 0 && !(unit[(stop - 1) / 8] & (0x80 >> ((stop - 1) % 8))))
            --stop;
        --stop;
        if ((stop - 2) % 8 == 0) cut.assign(unit.begin(), unit.begin() + static_cast<ptrdiff_t>((stop - 2) / 8));
    }
    ASSERT_FALSE(cut.empty());
    const processors four(4);
    for (const auto& [threads, expect] :
         {std::pair{1, ns_avc::kSliceDataPastData}, {4, ns_avc::kSliceDataParserPastData}}) {
        SCOPED_TRACE(threads);
        core_driver d(threads, 1);
        d.params.refWidth = d.params.refHeight = 16;
        EXPECT_EQ(d.Decode(crafted_stream::join(hd.params(), {cut})), expect);
        EXPECT_EQ(d.pipelined, threads == 4 ? 1 : 0);
        EXPECT_TRUE(d.md5s.empty());
    }
}

// Slices of one picture on the pool, and one large slice pipelined by rows, give FFmpeg's
// frames; a 640x368 picture is never pipelined.
TEST(decode_core, parallel_slices_and_pipelined_pictures_equal_ffmpeg) {
    const processors four(4);
    for (const auto& [name, pipelined] : {std::pair{"slices4", 0}, {"hd720", 1}, {"hd720_cavlc", 1}}) {
        SCOPED_TRACE(name);
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, name);
        core_driver d(4, 1, ns_util::krv_detect_cpu_flags());
        d.params.refWidth = d.params.refHeight = 16;
        EXPECT_EQ(d.DecodeStream(read_text(path)), 0u);
        EXPECT_EQ(d.md5s, read_lines(path.substr(0, path.size() - 4) + ".md5"));
        EXPECT_EQ(d->ThreadCount(), 4);
        EXPECT_EQ(d.pipelined, pipelined);
    }
    crafted_stream s(40, 23);
    core_driver d(4, 1);
    d.params.refWidth = d.params.refHeight = 16;
    ASSERT_EQ(d.Decode(crafted_stream::join(s.params(), {s.idr(0, 40 * 23)})), 0u);
    EXPECT_EQ(d->ThreadCount(), 4);
    EXPECT_EQ(d.pipelined, 0);
}

// The test program: its hashes are FFmpeg's, through the core serial, on the pool,
// pipelined, and through krvCreateDecoder; bad arguments exit 2.
TEST(krvdec, framemd5_equals_ffmpeg) {
    const std::string tool = std::string(MIRAVON_BINARY_DIR) + "/bin/krvdec";
    if (!std::ifstream(tool).good()) GTEST_SKIP() << "krvdec is not built (" << tool << ")";
    const struct {
        const char* stream;
        const char* args;
    } kCases[] = {{"baseline", ""},
                  {"slices4", "--threads 4"},
                  {"hd720", "--threads 4 --row-parallel"},
                  {"crop_176x142", "--wrapper 0,1 --flags 0"},
                  {"hd720_cavlc", "--wrapper 0,1"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.stream);
        std::string path;
        MIRAVON_REQUIRE_H264_CORPUS(path, c.stream);
        std::string out;
        ASSERT_TRUE(miravon::test::run_command(tool + " " + path + " --framemd5 " + c.args, &out));
        EXPECT_EQ(split_lines(out), read_lines(path.substr(0, path.size() - 4) + ".md5"));
    }
    std::string help;
    EXPECT_TRUE(miravon::test::run_command(tool + " --help", &help));
    EXPECT_NE(help.find("--framemd5"), std::string::npos);
    EXPECT_FALSE(miravon::test::run_command(tool + " --no-such-option x.264"));
    EXPECT_FALSE(miravon::test::run_command(tool + " /nonexistent.264 --framemd5"));
}

// The access units of an Annex-B stream as a mirroring receiver's reassembly hands them to
// its video sink: one picture's NAL units each, start codes kept, the codec configuration
// (parameter sets) in front of the first picture.
std::vector<std::vector<uint8_t>> sink_units(const std::string& stream) {
    std::vector<size_t> starts;
    for (size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = stream.find(std::string("\0\0\1", 3), at + 3))
        starts.push_back(at > 0 && stream[at - 1] == 0 ? at - 1 : at);
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> current;
    bool slices = false;
    for (size_t i = 0; i < starts.size(); ++i) {
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
        const size_t header = stream.find(std::string("\0\0\1", 3), starts[i]) + 3;
        const int type = stream[header] & 0x1F;
        const bool first_slice = (type == 1 || type == 5) && (static_cast<uint8_t>(stream[header + 1]) & 0x80);
        if (slices && (first_slice || type == 7 || type == 8 || type == 6 || type == 9)) {
            units.push_back(std::move(current));
            current.clear();
            slices = false;
        }
        slices = slices || type == 1 || type == 5;
        current.insert(current.end(), stream.begin() + static_cast<ptrdiff_t>(starts[i]),
                       stream.begin() + static_cast<ptrdiff_t>(end));
    }
    if (!current.empty()) units.push_back(std::move(current));
    return units;
}

// Clips with the test sender's encoder settings (libx264 veryfast, zerolatency), decoded
// unit by unit through krvCreateDecoder: FFmpeg's frames, one for one.
TEST(decode_core, mirroring_clips_decode_unit_by_unit) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    miravon::test::temp_dir dir;
    for (const auto& [width, height, frames] : {std::tuple{1280, 720, 8}, {1920, 1080, 4}}) {
        SCOPED_TRACE(width);
        const std::string path = dir / ("clip" + std::to_string(width) + ".264");
        ASSERT_TRUE(miravon::test::run_command(
            "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
            ":rate=30 -frames:v " + std::to_string(frames) +
            " -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -g 30 -f h264 '" + path + "'"));
        const std::vector<std::string> expected = miravon::test::ffmpeg_frame_md5s(path, "yuv420p");
        ASSERT_EQ(expected.size(), static_cast<size_t>(frames));
        software_decoder d;
        ASSERT_EQ(d.init_result(), 0);
        std::vector<std::string> got;
        for (auto& unit : sink_units(read_text(path)))
            ASSERT_EQ(d.Decode(unit, &got), 0) << "picture " << got.size();
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
