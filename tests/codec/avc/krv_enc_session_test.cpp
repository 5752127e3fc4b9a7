// The encode session of one layer, driven as the encoder wrapper drives it: its streams
// against FFmpeg's decoder and the reconstructions, its statistics lines, a layer reopened
// for a new size, and output buffers that hold whatever the core wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "codec/avc/enc_core_checks.h"
#include "codec/avc/encode_frame_fixture.h"
#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_enc_session.h"
#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encoder.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace {

using namespace ns_avc;
using namespace miravon::test;

// Collects the statistics lines the session raises.
struct line_sink final : krvIEventCallBack {
    std::vector<std::string> lines;
    int OnEvent(int event, const void* data) override {
        if (event == 1 && data) lines.emplace_back(static_cast<const char*>(data));
        return 0;
    }
};

// I420 pictures of w x h: FFmpeg's test source, or a moving gradient.
std::vector<std::vector<uint8_t>> clip(int w, int h, int n, bool ffmpeg = false) {
    auto frames = ffmpeg ? enc_test::checks::lavfi_frames("testsrc2", w, h, n) : decltype(frames){};
    if (!frames.empty()) return frames;
    for (int i = 0; i < n; ++i) {
        std::vector<uint8_t> f(size_t(w) * h * 3 / 2, 128);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) f[size_t(y) * w + x] = uint8_t(x + 2 * y + 5 * i);
        frames.push_back(std::move(f));
    }
    return frames;
}

struct session_test : encode_config_fixture {
    void SetUp() override {
        encode_config_fixture::SetUp();
        ns_vpp::krv_vpp_install_loader();
        init_.event_callback = &sink_;
    }

    // An encoder of one w x h layer at fixed QP on the test clock.
    std::unique_ptr<krvCEncoderWrapper> MakeEncoder(int w, int h) {
        auto e = std::make_unique<krvCEncoderWrapper>(0);
        EXPECT_EQ(e->Init(&init_, krv_encoder_mode::kSoftware), 0u);
        e->Config()->SetClock(encode_test_clock);
        block b = valid(M0U2);
        b.l0().nWidth = w;
        b.l0().nHeight = h;
        EXPECT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);
        return e;
    }

    // Codes one I420 frame (null: a frame without pixels); the Annex-B bytes are appended to
    // `stream`.
    krv_result Code(krvCEncoderWrapper& e, const std::vector<uint8_t>* i420, int w, int h) {
        encode_frame f(w, h);
        ns_util::krvPicture picture{};
        if (i420) {
            picture.width = picture.region_width = w;
            picture.height = picture.region_height = h;
            picture.format = ns_util::VIDEOFMT_I420;
            ns_util::krv_set_picture_planes(&picture, const_cast<uint8_t*>(i420->data()));
            f.in.picture = &picture;
        }
        krvEncodeOutput out{};
        const krv_result rc = e.EncodeFrame(&f.in, &out);
        Advance(33334);
        if (rc == 0 && out.hasOutput)
            stream.append(reinterpret_cast<const char*>(out.layers[0].data), size_t(out.layers[0].length));
        last = out.layers ? out.layers[0] : ns_util::krvBitstreamDesc{};
        return rc;
    }

    krvCEncodeSession* Session(krvCEncoderWrapper& e) { return dynamic_cast<krvCEncodeSession*>(e.Session()); }

    line_sink sink_;
    krvDecoderInitParam init_{};
    std::string stream;
    ns_util::krvBitstreamDesc last{};
};

TEST_F(session_test, codes_a_stream_ffmpeg_decodes_to_the_reconstructions) {
    if (!enc_test::checks::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int w = 176, h = 144, n = 4;
    auto e = MakeEncoder(w, h);
    std::vector<enc_test::i420_record> recons;
    recons.reserve(n);
    ns_util::krvPicture outputs[5] = {};
    const auto frames = clip(w, h, n, true);
    for (int i = 0; i < n; ++i) {
        recons.emplace_back(w, h);
        outputs[0] = recons.back().p;
        ASSERT_EQ(e->SetParam(krv_enc_param::kReconOutputs, outputs, nullptr), 0u);
        ASSERT_EQ(Code(*e, &frames[size_t(i)], w, h), 0u) << "frame " << i;
        // Every unit has its item, pointing after its start code, with the frame's block.
        ASSERT_GT(last.count, 0);
        for (int u = 0; u < last.count; ++u) {
            const ns_util::krvNalEntry& item = last.entries[u];
            EXPECT_EQ(item.data[-1], 1);
            EXPECT_EQ(item.length, item.length2);
            EXPECT_EQ(item.sideRecord, last.sideRecord);
            EXPECT_EQ(item.sideRecordSize, 20);
        }
        const auto* info = static_cast<const krvEncFrameInfoBlock*>(last.sideRecord);
        EXPECT_EQ(info->info.idr, i == 0 ? 1 : 0);
        EXPECT_EQ(info->hardware, 0);
    }
    const std::vector<int> types = enc_test::checks::unit_types(stream);
    for (int type : {7, 8, 5, 1})
        EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << "no unit of type " << type;

    temp_dir dir;
    const std::string path = dir / "session.264";
    write_file(path, stream);
    std::string text, complaints;
    ASSERT_TRUE(run_command("ffmpeg -v error -err_detect explode -xerror -i '" + path +
                                "' -f framemd5 -pix_fmt yuv420p - 2>'" + std::string(dir / "e.txt") + "'",
                            &text));
    run_command("cat '" + std::string(dir / "e.txt") + "'", &complaints);
    EXPECT_EQ(complaints, "");
    std::vector<std::string> theirs;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') theirs.push_back(line.substr(line.find_last_of(", ") + 1));
    ASSERT_EQ(theirs.size(), size_t(n));
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(theirs[size_t(i)], md5_hex(recons[size_t(i)].bytes())) << "frame " << i;
}

TEST_F(session_test, one_statistics_line_per_failure_streak) {
    constexpr int w = 64, h = 48;
    auto e = MakeEncoder(w, h);
    const auto frames = clip(w, h, 3);
    ASSERT_EQ(Code(*e, &frames[0], w, h), 0u);
    // A frame without pixels fails; the first failure after a key frame writes the line,
    // the second does not, and both ask for a key frame.
    EXPECT_NE(Code(*e, nullptr, w, h), 0u);
    EXPECT_NE(Code(*e, nullptr, w, h), 0u);
    ASSERT_EQ(sink_.lines.size(), 1u);
    // The code is printed as a signed decimal.
    const int code = static_cast<int>(krv_session_rc::no_input_picture);
    EXPECT_LT(code, 0);
    EXPECT_EQ(sink_.lines[0], "[E]=" + std::to_string(code) + ",2,64x48");  // after the IDR
    EXPECT_EQ(e->Config()->state(0).key_request, 1);

    // The key frame that follows arms the line again.
    ASSERT_EQ(Code(*e, &frames[1], w, h), 0u);
    EXPECT_EQ(Session(*e)->frames_since_idr(), 1);
    EXPECT_EQ(Session(*e)->armed(), 1);
    EXPECT_NE(Code(*e, nullptr, w, h), 0u);
    EXPECT_EQ(sink_.lines.size(), 2u);
    // A P frame leaves the line as it was.
    ASSERT_EQ(Code(*e, &frames[2], w, h), 0u);
    ASSERT_EQ(Code(*e, &frames[0], w, h), 0u);
    EXPECT_EQ(Session(*e)->frames_since_idr(), 2);
    EXPECT_EQ(Session(*e)->armed(), 1);
}

// A session's core writer that holds one unit of `bytes` zero bytes after its header: the
// worst case of emulation prevention, which inserts a byte after every second zero.
struct zero_writer {
    std::vector<uint8_t> buffer;
    krvCEncBitstream bits;
    explicit zero_writer(int bytes) : buffer(size_t(bytes) + 64) {
        bits.Init(buffer.data(), int32_t(buffer.size()));
        bits.PutBits(8, 0x65);
        for (int i = 0; i < bytes; ++i) bits.PutBits(8, 0);
        bits.PutBits(8, 0x80);
        bits.MarkNalEnd();
    }
};

TEST_F(session_test, packing_sizes_the_output_for_the_escaped_units) {
    constexpr int w = 64, h = 48;
    auto c = Make(0, [] {
        block b = valid(M0U2);
        b.l0().nWidth = w;
        b.l0().nHeight = h;
        return b;
    }());
    encode_frame f(w, h);
    Frame(*c, f);
    krv_result code = 1;
    krvCEncPreprocess pre(0, &code, &init_, nullptr);
    krvCEncodeSession s(nullptr, c.get(), &pre, nullptr);
    // Just below the buffer a frame starts with: 2 x 64 x 48 bytes.
    const int raw = 2 * w * h - 16;
    zero_writer one(raw / 2), two(raw / 2);
    krvCEncBitstream* writers[2] = {&one.bits, &two.bits};
    ASSERT_EQ(s.PackWriters(writers, 2), 0u);
    EXPECT_GT(s.output_capacity(), 2 * w * h);
    const ns_util::krvBitstreamDesc& r = s.record();
    EXPECT_LE(r.length, s.output_capacity());
    EXPECT_GT(r.length, 2 * w * h);
    ASSERT_EQ(r.count, 2);
    // Every escaped unit decodes back to its raw bytes.
    for (int u = 0; u < 2; ++u) {
        std::vector<uint8_t> raw_bytes;
        const uint8_t* p = r.entries[u].data;
        for (int i = 0; i < r.entries[u].length; ++i)
            if (!(i >= 2 && p[i] == 3 && p[i - 1] == 0 && p[i - 2] == 0)) raw_bytes.push_back(p[i]);
        EXPECT_EQ(raw_bytes.size(), size_t(raw / 2 + 2));
    }
    krvCEncBitstream* null_writer[1] = {nullptr};
    EXPECT_EQ(s.PackWriters(null_writer, 1), krv_session_rc::null_bit_writer);
}

}  // namespace
