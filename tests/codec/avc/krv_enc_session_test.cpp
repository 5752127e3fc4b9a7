// The encode session of one layer, driven as the encoder wrapper drives it: its streams
// against FFmpeg's decoder and the reconstructions, its statistics lines, a layer reopened
// for a new size, and output buffers that hold whatever the core wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/avc/enc_core_checks.h"
#include "codec/avc/encode_frame_fixture.h"
#include "codec/avc/krv_enc_preproc.h"
#include "codec/avc/krv_enc_session.h"
#include "codec/avc/krv_sc_enc_core.h"
#include "codec/avc/krv_enc_test_control.h"
#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_encoder.h"
#include "codec/avc/krv_hw_encoder.h"
#include "codec/avc/x264_encoder_platform.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "source/recording_vpp.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace krv_enc_session_test {

using namespace ns_avc;
using namespace miravon::test;

// Collects the statistics lines the session raises (the check decoder's own lines share the
// sink and are left out).
struct line_sink final : krvIEventCallBack {
    std::vector<std::string> lines;
    int OnEvent(int event, const void* data) override {
        if (event != 1 || !data) return 0;
        const std::string line(static_cast<const char*>(data));
        for (const char* prefix : {"[E]=", "[DirectBs]=", "[hwE]="})
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return 0;
    }
};

// I420 pictures of w x h: FFmpeg's test source, or a moving gradient.
std::vector<std::vector<uint8_t>> clip(int w, int h, int n, bool ffmpeg = false) {
    std::vector<std::vector<uint8_t>> frames;
    if (ffmpeg) frames = enc_test::checks::lavfi_frames("testsrc2", w, h, n);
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

    // An encoder of `mode` with one w x h layer, by default at fixed QP, on the test clock.
    std::unique_ptr<krvCEncoderWrapper> MakeEncoder(int w, int h, int mode = 0, block b = valid(M0U2)) {
        auto e = std::make_unique<krvCEncoderWrapper>(mode);
        EXPECT_EQ(e->Init(&init_, init_mode_), 0u);
        e->Config()->SetClock(encode_test_clock);
        b.l0().nWidth = w;
        b.l0().nHeight = h;
        EXPECT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);
        return e;
    }

    // Codes one I420 frame (null: a frame without pixels), with a changed region when given;
    // the Annex-B bytes are appended to `stream`.
    krv_result Code(krvCEncoderWrapper& e, const std::vector<uint8_t>* i420, int w, int h,
                    const krvEncRegion* changed = nullptr) {
        encode_frame f(w, h);
        if (changed) {
            f.with_regions(1, 1);
            f.regions[0] = *changed;
        }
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
    int init_mode_ = krv_encoder_mode::kSoftware;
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

// The screen-content modes build the screen-content core, the others the plain one.
TEST_F(session_test, the_screen_modes_code_with_the_screen_core) {
    constexpr int w = 64, h = 48;
    const std::vector<uint8_t> frame = clip(w, h, 1)[0];
    for (const int kind : {0, 1, 4, 5}) {
        SCOPED_TRACE(kind);
        auto e = MakeEncoder(w, h, kind, valid(kind >= 4 ? M4U2 : M0U2));
        ASSERT_EQ(Code(*e, &frame, w, h), 0u);
        ASSERT_NE(Session(*e), nullptr);
        EXPECT_EQ(dynamic_cast<krvCScEncoderCore*>(Session(*e)->core()) != nullptr, kind >= 4);
    }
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
    // The code is printed as a signed decimal: 0xfd30ffbf.
    EXPECT_EQ(sink_.lines[0], "[E]=-47120449,2,64x48");  // after the IDR
    EXPECT_EQ(e->Config()->state(0).key_request, 1);

    // The key frame that follows arms the line again; the failed frames took no frame time.
    ASSERT_EQ(Code(*e, &frames[1], w, h), 0u);
    EXPECT_EQ(static_cast<const krvEncFrameInfoBlock*>(last.sideRecord)->info.frame_time, 1);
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

TEST_F(session_test, a_new_layer_size_reopens_the_core_and_starts_with_an_idr) {
    auto e = MakeEncoder(64, 48);
    const auto small = clip(64, 48, 2), large = clip(96, 64, 1);
    ASSERT_EQ(Code(*e, &small[0], 64, 48), 0u);
    ASSERT_EQ(Code(*e, &small[1], 64, 48), 0u);
    krvCEncodeSession* s = Session(*e);
    EXPECT_EQ(static_cast<const krvEncFrameInfoBlock*>(last.sideRecord)->info.idr, 0);
    // The same stream at another size: its slot changes (code 4) without a restart.
    block b = valid(M0U2);
    b.l0().nWidth = 96;
    b.l0().nHeight = 64;
    ASSERT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);
    stream.clear();
    ASSERT_EQ(Code(*e, &large[0], 96, 64), 0u);
    EXPECT_EQ(Session(*e), s);
    EXPECT_EQ(static_cast<const krvEncFrameInfoBlock*>(last.sideRecord)->info.idr, 1);
    EXPECT_EQ(s->frames_since_idr(), 1);
    EXPECT_EQ(s->core()->layer()->width, 96);
    const std::vector<int> types = enc_test::checks::unit_types(stream);
    EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
}

TEST_F(session_test, a_scene_cut_in_a_small_layer_starts_an_idr) {
    if (!enc_test::checks::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // A cut counts once more than 16 pictures follow the last IDR.
    constexpr int w = 160, h = 96, calm_frames = 18;
    auto frames = enc_test::checks::lavfi_frames("testsrc2", w, h, calm_frames);
    const auto cut = enc_test::checks::lavfi_frames("mandelbrot", w, h, 2);
    ASSERT_FALSE(frames.empty() || cut.empty());
    frames.insert(frames.end(), cut.begin(), cut.end());
    auto e = MakeEncoder(w, h);
    std::vector<int> idr_at;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(Code(*e, &frames[i], w, h), 0u) << "frame " << i;
        if (static_cast<const krvEncFrameInfoBlock*>(last.sideRecord)->info.idr) idr_at.push_back(int(i));
    }
    ASSERT_EQ(e->Config()->layer(0).scene_change_detect, 1);
    // The layer compares each picture with its last coded one: the first and the cut.
    EXPECT_EQ(idr_at, (std::vector<int>{0, calm_frames}));
}

// Screen content changes region by region: each coded frame converts only the regions it
// names into the picture it keeps. A frame the frame rate drops still has its regions
// analysed, so the next coded frame, whose own region lies elsewhere, is coded from a picture
// that holds the dropped change, whose macroblocks the content detection has classified; the
// same as when that frame is coded.
TEST_F(session_test, a_screen_frames_changed_regions_reach_the_next_picture_dropped_or_coded) {
    constexpr int w = 64, h = 64;
    // A grey page, then strokes of text in its top-left 32 x 32.
    std::vector<uint8_t> grey(size_t(w) * h * 3 / 2, 128), text = grey;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) text[size_t(y) * w + x] = (x % 16 == 4 || x % 16 == 5 || y % 16 == 9) ? 16 : 235;
    const krvEncRegion whole{0, 0, w, h}, top_left{0, 0, 32, 32}, corner{48, 48, 16, 16};
    struct region_case {
        const char* name;
        float rate;  // of a 30 Hz source; at 10 Hz the frame after the first is dropped
        bool second_dropped;
    };
    for (const region_case& c : {region_case{"dropped", 10, true}, region_case{"coded", 30, false}}) {
        SCOPED_TRACE(c.name);
        block b = valid(M4U0);
        b.l0().nFrameRate = b.rates[0][0] = c.rate;
        auto e = MakeEncoder(w, h, 4, b);
        enc_test::i420_record recon(w, h);
        ns_util::krvPicture outputs[5] = {recon.p};
        const auto recon_at = [&](int x, int y) { return int(recon.y[size_t(y) * w + x]); };
        ASSERT_EQ(e->SetParam(krv_enc_param::kReconOutputs, outputs, nullptr), 0u);
        ASSERT_EQ(Code(*e, &grey, w, h, &whole), 0u);
        ASSERT_GT(last.length, 0);
        EXPECT_EQ(recon_at(4, 0), 128);
        ASSERT_EQ(Code(*e, &text, w, h, &top_left), 0u);
        EXPECT_EQ(last.length == 0, c.second_dropped);
        Advance(1000000);
        ASSERT_EQ(e->SetParam(krv_enc_param::kReconOutputs, outputs, nullptr), 0u);
        ASSERT_EQ(Code(*e, &text, w, h, &corner), 0u);
        ASSERT_GT(last.length, 0);

        int off = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) off += std::abs(recon_at(x, y) - int(text[size_t(y) * w + x])) > 24;
        EXPECT_LT(off, 32) << "the coded picture holds the second frame's strokes";
        ASSERT_NE(e->Preprocess()->content_detector(), nullptr);
        const krvContentMap* map = &e->Preprocess()->content_detector()->map();
        ASSERT_EQ(map->mb_width, 4);
        for (int mb : {0, 1, 4, 5})
            EXPECT_FALSE(map->classes[mb] == 0 || map->classes[mb] == 255) << "macroblock " << mb;
        EXPECT_EQ(map->classes[2], 0);  // grey, never changed
        EXPECT_TRUE(sink_.lines.empty());
    }
}

// A screen page of w x h: grey with dark strokes of text every 16 rows, in I420.
std::vector<uint8_t> text_page(int w, int h) {
    std::vector<uint8_t> page(size_t(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            page[size_t(y) * w + x] = (y % 16 > 3 && y % 16 < 12 && (x * 7 + y * 3) % 11 < 4) ? 16 : 235;
    return page;
}

// The detectors that run on the source compare each picture with the layer's last coded
// one, which the session takes from its core: the content detection keeps the classes of
// the macroblocks that did not change, and the scroll detection finds how far a scrolled
// page moved. Without that picture neither can tell.
TEST_F(session_test, the_source_detectors_compare_with_the_last_coded_picture) {
    constexpr int w = 128, h = 128, moved = 8;
    const std::vector<uint8_t> page = text_page(w, h);
    // One macroblock of the page changed; and the page scrolled up by `moved` rows, new
    // strokes coming in at the bottom.
    std::vector<uint8_t> edited = page, scrolled = text_page(w, h + moved);
    for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) edited[size_t(y) * w + x] = uint8_t(255 - edited[size_t(y) * w + x]);
    scrolled.erase(scrolled.begin(), scrolled.begin() + ptrdiff_t(moved) * w);
    scrolled.resize(page.size());
    std::fill(scrolled.begin() + ptrdiff_t(w) * h, scrolled.end(), 128);
    const krvEncRegion whole{0, 0, w, h};

    auto e = MakeEncoder(w, h, 4, valid(M4U2));
    ASSERT_EQ(Code(*e, &page, w, h, &whole), 0u);
    ASSERT_EQ(e->Config()->seq().detect_complx_companion, 1);
    ASSERT_EQ(e->Config()->seq().scroll_detect, 1);
    ASSERT_EQ(Code(*e, &edited, w, h, &whole), 0u);
    ASSERT_EQ(e->Config()->seq().text_flags[1], 1) << "the text detection runs on the source";
    ASSERT_NE(e->Preprocess()->content_detector(), nullptr);
    const krvContentMap& map = e->Preprocess()->content_detector()->map();
    ASSERT_NE(map.static_mask, nullptr) << "the detection had no previous picture";
    ASSERT_EQ(map.mb_width, w / 16);
    for (int mb = 0; mb < map.mb_width * map.mb_height; ++mb)
        EXPECT_EQ(map.static_mask[mb], mb == map.mb_width + 1 ? 0 : 1) << "macroblock " << mb;

    ASSERT_EQ(Code(*e, &scrolled, w, h, &whole), 0u);
    EXPECT_EQ(e->Preprocess()->content_flag(), 1);
    ASSERT_EQ(e->Preprocess()->scroll_results().size(), 1u) << "the scroll detection did not run";
    int16_t result[2] = {-1, -1};
    std::memcpy(result, e->Preprocess()->scroll_results().data(), sizeof result);
    EXPECT_EQ(result[0], 0);
    EXPECT_EQ(result[1], moved);
    EXPECT_TRUE(sink_.lines.empty());
}

// The session hands the pre-processing the test control's word of its layer: in test mode
// it decides whether a small layer of a large frame is made by the down-sampler.
TEST_F(session_test, in_test_mode_the_test_controls_layer_word_permits_the_down_sampler) {
    constexpr int sw = 1280, sh = 720, w = 320, h = 180;
    const std::vector<uint8_t> frame = clip(sw, sh, 1)[0];
    struct permit_case {
        const char* name;
        int32_t test_mode;
        uint32_t preproc_override;
        int32_t method;
    };
    const permit_case kCases[] = {
        {"outside test mode", 0, 0, krv_preproc_step::downsample},
        {"test mode, not allowed", 1, 0x8000, krv_preproc_step::scale},
        {"test mode, allowed", 1, 0x8000 | 0x400, krv_preproc_step::downsample},
    };
    std::unique_ptr<FILE, int (*)(FILE*)> quiet(std::tmpfile(), std::fclose);
    for (const permit_case& c : kCases) {
        SCOPED_TRACE(c.name);
        auto e = MakeEncoder(w, h);
        e->Config()->SetPrintOut(quiet.get());
        int32_t on = c.test_mode;
        uint32_t word = c.preproc_override;
        ASSERT_EQ(e->SetParam(krv_enc_param::kTestMode, &on, nullptr), 0u);
        ASSERT_EQ(e->SetParam(krv_enc_param::kPreprocOverride, &word, nullptr), 0u);
        ASSERT_EQ(Code(*e, &frame, sw, sh), 0u);
        int32_t n = 0, ids[krvCEncPreprocess::kMaxSteps] = {};
        e->Preprocess()->GetStepIds(&n, ids);
        EXPECT_NE(std::find(ids, ids + n, c.method), ids + n) << "steps: " << n;
        EXPECT_EQ(e->TestControl()->gvDownsampleAllowed[0], c.preproc_override >> 10 & 1);
    }
}

// The pre-processing library's colour conversion for the session's caller: Process(1, b, a)
// answered by the library, or the pre-processing's codes for a missing library.
miravon::test::vpp_log* g_forward_log = nullptr;
TEST_F(session_test, forward_to_vpp_converts_through_the_library_or_names_what_is_missing) {
    miravon::test::vpp_log log;
    g_forward_log = &log;
    static const ns_util::krv_vpp_factory kRecorder{
        [] { return static_cast<krvIVpp*>(new miravon::test::recording_vpp(g_forward_log)); },
        [](krvIVpp* object) { delete object; },
        [](krvIVpp*, const krvDecoderInitParam*) { return ns_util::krv_result(0); },
    };
    log.hook = [](const miravon::test::vpp_log::step& st) -> std::optional<ns_util::krv_result> {
        if (st.kind == miravon::test::vpp_log::op::process) return 0x1234;
        return std::nullopt;
    };
    enc_test::i420_record a(32, 16), b(32, 16);
    struct forward_case {
        const char* name;
        const ns_util::krv_vpp_factory* factory;
        bool unload;
        krv_result code;
    };
    const forward_case kCases[] = {
        {"the library answers", &kRecorder, false, 0x1234},
        {"no library", nullptr, false, krv_preproc_rc::convert_no_loader},
        {"an empty holder", &kRecorder, true, krv_preproc_rc::convert_no_library},
    };
    for (const forward_case& c : kCases) {
        SCOPED_TRACE(c.name);
        const ns_util::krv_vpp_factory* previous = ns_util::krv_set_vpp_factory(c.factory);
        krv_result made = 1;
        krvCEncPreprocess pre(0, &made, &init_, nullptr);
        ns_util::krv_set_vpp_factory(previous);
        if (c.unload) pre.loader()->Unload();
        krvCEncodeSession s(nullptr, nullptr, &pre, nullptr);
        log.calls.clear();
        EXPECT_EQ(s.ForwardToVpp(&a.p, &b.p), c.code);
        if (c.code != 0x1234) {
            EXPECT_TRUE(log.calls.empty());
            continue;
        }
        ASSERT_EQ(log.calls.size(), 1u);
        EXPECT_EQ(log.calls[0].method, 1);
        EXPECT_EQ(log.calls[0].in.plane[0], b.p.plane[0]);
        EXPECT_EQ(log.calls[0].out.plane[0], a.p.plane[0]);
    }
    krvCEncodeSession none(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(none.ForwardToVpp(&a.p, &b.p), krv_preproc_rc::convert_no_loader);
    g_forward_log = nullptr;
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

// ---- frames encoded elsewhere

struct direct_test : session_test {
    // The Annex-B bytes of the first frames of a w x h stream the software route codes.
    std::vector<std::string> Reference(int w, int h, int n) {
        auto e = MakeEncoder(w, h);
        const auto frames = clip(w, h, n);
        std::vector<std::string> units;
        for (int i = 0; i < n; ++i) {
            stream.clear();
            EXPECT_EQ(Code(*e, &frames[size_t(i)], w, h), 0u);
            units.push_back(stream);
        }
        stream.clear();
        return units;
    }
    // An encoder whose layer passes an external source through.
    std::unique_ptr<krvCEncoderWrapper> MakeDirect(int w, int h) {
        block b = valid(M0U0);
        b.l0().nCodecMode = 4;
        return MakeEncoder(w, h, 0, b);
    }
    krv_result Pass(krvCEncoderWrapper& e, std::string& frame, int w, int h) {
        auto* begin = reinterpret_cast<uint8_t*>(frame.data());
        hints_ = {0, {begin, begin + frame.size()}, 0, nullptr};
        source_ = &hints_;
        krvMotionHintRequest request{0, &source_};
        EXPECT_EQ(e.SetParam(krv_enc_param::kExternalBitstream, &request, nullptr), 0u);
        const std::vector<uint8_t> pixels(size_t(w) * h * 3 / 2, 100);
        return Code(e, &pixels, w, h);
    }
    krvMotionHintDesc hints_{};
    krvMotionHintDesc* source_ = nullptr;
};

TEST_F(direct_test, an_external_frame_passes_through_checked_and_without_its_sei) {
    constexpr int w = 64, h = 48;
    std::vector<std::string> frames = Reference(w, h, 2);
    ASSERT_EQ(frames.size(), 2u);
    const std::vector<int> source_types = enc_test::checks::unit_types(frames[0]);
    ASSERT_NE(std::find(source_types.begin(), source_types.end(), 6), source_types.end()) << "a source with SEI";

    auto e = MakeDirect(w, h);
    ASSERT_EQ(Pass(*e, frames[0], w, h), 0u);
    EXPECT_EQ(enc_test::checks::unit_types(stream), (std::vector<int>{7, 8, 5}));
    const auto* info = static_cast<const krvEncFrameInfoBlock*>(last.sideRecord);
    EXPECT_EQ(info->info.idr, 1);
    EXPECT_EQ(info->info.intra_class, 2);
    EXPECT_EQ(Session(*e)->picture_type(), kEncPicIdr);
    EXPECT_EQ(Session(*e)->idr_pic_id(), 3);
    ASSERT_EQ(last.count, 3);
    EXPECT_EQ(last.entries[2].data[0] & 0x1f, 5);

    // The P frame that follows keeps its slices.
    stream.clear();
    ASSERT_EQ(Pass(*e, frames[1], w, h), 0u);
    EXPECT_EQ(enc_test::checks::unit_types(stream), (std::vector<int>{1}));
    EXPECT_EQ(sink_.lines.size(), 0u);

    // A frame the check decoder refuses writes the pass-through's line and asks a key frame.
    std::string broken("\0\0\0\1\x65\x88\x84\0", 8);
    auto f = MakeDirect(w, h);
    EXPECT_NE(Pass(*f, broken, w, h), 0u);
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.lines[0].rfind("[DirectBs]=-", 0), 0u) << sink_.lines[0];
    EXPECT_EQ(f->Config()->state(0).key_request, 1);
}

TEST_F(direct_test, an_external_frame_without_data_is_a_frame_without_output) {
    constexpr int w = 64, h = 48;
    auto e = MakeDirect(w, h);
    std::string empty;
    empty.resize(1);
    auto* begin = reinterpret_cast<uint8_t*>(empty.data());
    hints_ = {0, {begin, begin}, 0, nullptr};
    source_ = &hints_;
    krvMotionHintRequest request{0, &source_};
    ASSERT_EQ(e->SetParam(krv_enc_param::kExternalBitstream, &request, nullptr), 0u);
    const std::vector<uint8_t> pixels(size_t(w) * h * 3 / 2, 100);
    ASSERT_EQ(Code(*e, &pixels, w, h), 0u);
    EXPECT_EQ(last.length, 0);
    EXPECT_EQ(sink_.lines.size(), 0u);
}

TEST_F(direct_test, rewriting_keeps_the_reported_pps_and_puts_the_configured_sei_first) {
    constexpr int w = 64, h = 48;
    std::vector<std::string> frames = Reference(w, h, 1);
    // The reference's SPS, PPS and IDR slice, rebuilt with an SEI, a delimiter, a prefix
    // unit, a second PPS, 3- and 4-byte start codes and trailing zeros.
    std::vector<std::string> units;
    const std::string& f = frames[0];
    for (size_t at = f.find(std::string("\0\0\1", 3)); at != std::string::npos;) {
        const size_t next = f.find(std::string("\0\0\0\1", 4), at + 3);
        units.push_back(f.substr(at + 3, (next == std::string::npos ? f.size() : next) - at - 3));
        at = next == std::string::npos ? next : next + 1;
    }
    std::string sps, pps, idr;
    for (const std::string& u : units) {
        if ((u[0] & 0x1f) == 7) sps = u;
        if ((u[0] & 0x1f) == 8) pps = u;
        if ((u[0] & 0x1f) == 5) idr = u;
    }
    ASSERT_FALSE(sps.empty() || pps.empty() || idr.empty());
    std::string other_pps = pps;
    other_pps.back() ^= 0x40;
    const std::string sc4("\0\0\0\1", 4), sc3("\0\0\1", 3);
    std::string source = sc4 + std::string("\x06\x05\x01\xaa\x80", 5) + sc3 + "\x09\xf0" + sc4 + "\x0e\x81" +
                         sc3 + sps + std::string(2, '\0') + sc4 + other_pps + sc4 + pps + sc3 + idr + std::string(3, '\0');

    auto e = MakeEncoder(w, h);
    const auto pictures = clip(w, h, 1);
    ASSERT_EQ(Code(*e, &pictures[0], w, h), 0u);
    krvCEncodeSession& s = *Session(*e);
    krvLayerEncodeConfig& layer = e->Config()->mutable_layer(0);
    struct rewrite_case {
        const char* name;
        int roi, high_usage, multi_pps;
        std::vector<int> types;
    };
    const rewrite_case kCases[] = {
        {"no SEI configured", 0, 0, 0, {7, 8, 5}},
        {"picture ROI first, video assist before the SPS", 1, 1, 0, {6, 6, 7, 8, 5}},
        {"several PPS in use keep both", 0, 0, 1, {7, 8, 8, 5}},
    };
    for (const rewrite_case& c : kCases) {
        SCOPED_TRACE(c.name);
        layer.roi = c.roi;
        layer.high_usage = c.high_usage;
        layer.usage_ge2 = c.multi_pps;
        s.SetReportedPps(1);
        ns_util::krvBitstreamDesc in{};
        in.data = reinterpret_cast<uint8_t*>(source.data());
        in.length = in.length2 = int32_t(source.size());
        ASSERT_EQ(s.RewriteNalUnits(&in), 0u);
        const ns_util::krvBitstreamDesc& r = s.record();
        const std::string out(reinterpret_cast<const char*>(r.data), size_t(r.length));
        EXPECT_EQ(enc_test::checks::unit_types(out), c.types);
        ASSERT_EQ(r.count, int(c.types.size()));
        const std::string kept(reinterpret_cast<const char*>(r.entries[r.count - 2].data),
                               size_t(r.entries[r.count - 2].length));
        EXPECT_EQ(kept, pps);
        EXPECT_EQ(out.substr(out.size() - idr.size()), idr);  // trailing zeros dropped
    }
    layer.roi = layer.high_usage = layer.usage_ge2 = 0;

    // The same units as a NAL list.
    std::vector<ns_util::krvNalEntry> list;
    for (std::string* u : {&sps, &other_pps, &pps, &idr})
        list.push_back({reinterpret_cast<uint8_t*>(u->data()), int32_t(u->size()), int32_t(u->size()), nullptr, 0});
    ns_util::krvBitstreamDesc in{};
    in.kind = 2;
    in.entries = list.data();
    in.capacity = in.count = int32_t(list.size());
    ASSERT_EQ(s.RewriteNalUnits(&in), 0u);
    EXPECT_EQ(enc_test::checks::unit_types(std::string(reinterpret_cast<const char*>(s.record().data),
                                                       size_t(s.record().length))),
              (std::vector<int>{7, 8, 5}));

    // Nothing to rewrite: no bytes, no error; no source: refused.
    in.count = 0;
    ASSERT_EQ(s.RewriteNalUnits(&in), 0u);
    EXPECT_EQ(s.record().length, 0);
    EXPECT_EQ(s.RewriteNalUnits(nullptr), krv_session_rc::rewrite_null);
}

TEST_F(direct_test, a_caller_frame_larger_than_the_output_buffer_is_not_copied_past_it) {
    constexpr int w = 64, h = 48;
    auto e = MakeEncoder(w, h);
    const auto pictures = clip(w, h, 1);
    ASSERT_EQ(Code(*e, &pictures[0], w, h), 0u);
    krvCEncodeSession& s = *Session(*e);
    const int32_t before = s.output_capacity();
    // One slice of 3 x w x h bytes, more than the buffer a frame of this layer starts with.
    std::string big = std::string("\0\0\0\1\x65", 5) + std::string(size_t(3 * w * h), '\x5a');
    ns_util::krvBitstreamDesc in{};
    in.data = reinterpret_cast<uint8_t*>(big.data());
    in.length = in.length2 = int32_t(big.size());
    ASSERT_EQ(s.RewriteNalUnits(&in), 0u);
    EXPECT_GT(s.output_capacity(), before);
    EXPECT_EQ(s.record().length, int32_t(big.size()));
    EXPECT_EQ(std::memcmp(s.record().data, big.data(), big.size()), 0);
}

// The fields of the first bits-info SEI in an Annex-B stream, read by the codec's parser from
// the SEI unit on; empty without one.
std::vector<int32_t> bits_info_fields(const std::string& stream) {
    krv_result made = 1;
    auto parser = krvCBitsInfoSEIParser::Create(&made);
    if (!parser) return {};
    const std::string sei_start("\0\0\0\1\x06", 5);
    for (size_t at = stream.find(sei_start); at != std::string::npos; at = stream.find(sei_start, at + 1))
        if (parser->FindInFrame(reinterpret_cast<const uint8_t*>(stream.data()) + at, int32_t(stream.size() - at)))
            return std::vector<int32_t>(parser->field + 10, parser->field + 17);
    return {};
}

// The caller's region record of seven words travels as bits-info fields 11 to 17: through
// the core on frames the software route codes, through the SEI buffer writer on frames
// passed through.
TEST_F(direct_test, the_callers_region_record_is_the_bits_info_of_coded_and_passed_frames) {
    constexpr int w = 64, h = 48;
    const int32_t words[7] = {1, 1, 0x5a, 0x1234, 0x2345, 0x3456, 0x4567};
    const std::vector<int32_t> expected(words, words + 7);
    std::vector<std::string> frames = Reference(w, h, 1);

    auto e = MakeEncoder(w, h);
    const auto pictures = clip(w, h, 2);
    ASSERT_EQ(Code(*e, &pictures[0], w, h), 0u);
    ASSERT_EQ(e->SetParam(krv_enc_param::kRegionRecord, const_cast<int32_t*>(words), nullptr), 0u);
    e->Config()->mutable_layer(0).restricted_encoding = 1;  // the bits info is written
    e->Config()->RequestKeyFrame(0, 0);                     // and due
    stream.clear();
    ASSERT_EQ(Code(*e, &pictures[1], w, h), 0u);
    EXPECT_EQ(bits_info_fields(stream), expected);
    // Fields 14 to 17 as the payload lays them out: 16 bits each, 15 bytes after the tag.
    const size_t tag = stream.find("BSIF");
    ASSERT_NE(tag, std::string::npos);
    EXPECT_EQ(uint8_t(stream[tag + 15]), 0x12);
    EXPECT_EQ(uint8_t(stream[tag + 16]), 0x34);
    EXPECT_EQ(uint8_t(stream[tag + 21]), 0x45);
    EXPECT_EQ(uint8_t(stream[tag + 22]), 0x67);

    auto d = MakeDirect(w, h);
    stream.clear();
    ASSERT_EQ(Pass(*d, frames[0], w, h), 0u);
    EXPECT_TRUE(bits_info_fields(stream).empty());
    ASSERT_EQ(d->SetParam(krv_enc_param::kRegionRecord, const_cast<int32_t*>(words), nullptr), 0u);
    d->Config()->mutable_layer(0).restricted_encoding = 1;
    stream.clear();
    ASSERT_EQ(Pass(*d, frames[0], w, h), 0u);
    EXPECT_EQ(enc_test::checks::unit_types(stream), (std::vector<int>{6, 7, 8, 5}));
    EXPECT_EQ(bits_info_fields(stream), expected);
}

// ---- the hardware route

// A layer of encode kind 2 over the libx264 test back-end, lent by a manager of its own.
struct hw_route_test : session_test {
    void SetUp() override {
        session_test::SetUp();
        platform_.names = {"Intel Quick Sync Video H.264 Encoder MFT", "NVIDIA NVENC H.264 Encoder MFT"};
        platform_.behaviour.on_setting = [this] {
            if (fault_) throw std::runtime_error("the encoder faulted");
        };
        manager_ = std::make_unique<krvCHwEncManager>(&platform_, [] { return 100; });
        previous_ = krv_set_hw_enc_manager(manager_.get());
        ASSERT_EQ(manager_->Probe(nullptr), 0u);
    }
    void TearDown() override {
        krv_set_hw_enc_manager(previous_);
        session_test::TearDown();
    }
    // An encoder whose layer asks for hardware; the first frame starts the manager's cores,
    // which are ready for the second.
    std::unique_ptr<krvCEncoderWrapper> MakeHardware(int w, int h, const std::vector<uint8_t>& first) {
        auto e = MakeEncoder(w, h);
        block b = valid(M0U2);
        b.l0().nWidth = w;
        b.l0().nHeight = h;
        b.l0().nCodecMode = 2;
        EXPECT_EQ(e->SetOption(krv_enc_option::kParams, &b.p), 0u);
        EXPECT_EQ(Code(*e, &first, w, h), 0u);
        EXPECT_TRUE(manager_->WaitStartJob(10000));
        return e;
    }
    static int hardware_byte(const ns_util::krvBitstreamDesc& d) {
        return d.sideRecord ? static_cast<const krvEncFrameInfoBlock*>(d.sideRecord)->hardware : -1;
    }

    miravon::test::x264_platform platform_;
    std::atomic<bool> fault_{false};
    std::unique_ptr<krvCHwEncManager> manager_;
    krvCHwEncManager* previous_ = nullptr;
};

TEST_F(hw_route_test, the_encoders_frames_pass_through_marked_as_hardware) {
    if (!enc_test::checks::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int w = 160, h = 96, n = 4;
    const auto frames = clip(w, h, n + 1);
    auto e = MakeHardware(w, h, frames[0]);
    stream.clear();
    for (int i = 1; i <= n; ++i) {
        ASSERT_EQ(Code(*e, &frames[size_t(i)], w, h), 0u) << "frame " << i;
        EXPECT_EQ(Session(*e)->hardware_assignment(), 1);
        EXPECT_EQ(hardware_byte(last), 1) << "frame " << i;
    }
    // The route starts with a key frame, its SPS rewritten, and FFmpeg plays every frame.
    const std::vector<int> types = enc_test::checks::unit_types(stream);
    const auto first = std::find_if(types.begin(), types.end(), [](int t) { return t != 6; });
    ASSERT_NE(first, types.end());
    EXPECT_EQ(*first, 7);  // only the configured SEI before it
    EXPECT_EQ(stream.find("x264"), std::string::npos) << "the encoder's own SEI is dropped";
    temp_dir dir;
    const std::string path = dir / "hw.264";
    write_file(path, stream);
    EXPECT_EQ(ffmpeg_frame_md5s(path, "yuv420p").size(), size_t(n));
    EXPECT_TRUE(sink_.lines.empty()) << sink_.lines[0];
}

TEST_F(hw_route_test, an_encoder_that_faults_gives_the_layer_back_to_software_with_an_idr) {
    constexpr int w = 160, h = 96;
    const auto frames = clip(w, h, 5);
    auto e = MakeHardware(w, h, frames[0]);
    ASSERT_EQ(manager_->Entries().size(), 2u);
    fault_ = true;
    const std::string crash = "[hwE]=" + std::to_string(int(krv_session_rc::hardware_fault)) + ",crash";
    const std::string failed = "[hwE]=" + std::to_string(int(krv_session_rc::hardware_fault)) + ",2,160,96";
    // The first encoder faults: its line, then the failure's own (armed by the IDR before).
    EXPECT_NE(Code(*e, &frames[1], w, h), 0u);
    EXPECT_EQ(sink_.lines, (std::vector<std::string>{crash, failed}));
    EXPECT_EQ(Session(*e)->hardware_assignment(), 0);
    // The faulted encoder is not lent again; the second faults as well: its crash line is
    // written although the failure line is not armed again.
    EXPECT_NE(Code(*e, &frames[2], w, h), 0u);
    EXPECT_EQ(sink_.lines, (std::vector<std::string>{crash, failed, crash}));
    // No encoder is left: the software core goes on from an IDR.
    for (int i = 3; i < 5; ++i) {
        ASSERT_EQ(Code(*e, &frames[size_t(i)], w, h), 0u) << "frame " << i;
        EXPECT_EQ(hardware_byte(last), 0);
        EXPECT_EQ(static_cast<const krvEncFrameInfoBlock*>(last.sideRecord)->info.idr, i == 3 ? 1 : 0);
    }
    EXPECT_EQ(Session(*e)->hardware_assignment(), 0);
    EXPECT_EQ(sink_.lines.size(), 3u);
}

// The last encoder to go takes the manager's encoders down; the next encoder whose start
// probes the manager gets the hardware route again, one that starts in software does not.
TEST_F(hw_route_test, an_encoder_made_after_the_last_one_went_gets_the_hardware_route_again) {
    constexpr int w = 160, h = 96;
    const auto frames = clip(w, h, 2);
    struct round {
        int init_mode;
        int hardware;
    };
    for (const round r : {round{krv_encoder_mode::kHardwareProbe, 1}, round{krv_encoder_mode::kSoftware, 0},
                          round{krv_encoder_mode::kHardwareProbe, 1}}) {
        SCOPED_TRACE(r.init_mode);
        init_mode_ = r.init_mode;
        auto e = MakeHardware(w, h, frames[0]);
        ASSERT_EQ(Code(*e, &frames[1], w, h), 0u);
        EXPECT_EQ(Session(*e)->hardware_assignment(), r.hardware);
        EXPECT_EQ(hardware_byte(last), r.hardware);
        e.reset();
        EXPECT_EQ(manager_->State(), 0);
    }
    EXPECT_TRUE(sink_.lines.empty());
}

// The rate control's request to skip frames reaches the hardware route through the layer
// record, once: nothing on that route writes it again, so it is not repeated after every
// hardware frame. Frame timing by frame counts (test mode) keeps its own countdown.
struct hw_countdown_test : hw_route_test, ::testing::WithParamInterface<int32_t> {};

TEST_P(hw_countdown_test, the_drop_countdown_comes_from_the_layer_record_unless_frames_are_counted) {
    constexpr int w = 160, h = 96, n = 6;
    const auto frames = clip(w, h, n + 1);
    auto e = MakeHardware(w, h, frames[0]);
    int32_t test_mode = GetParam();
    ASSERT_EQ(e->SetParam(krv_enc_param::kTestMode, &test_mode, nullptr), 0u);
    std::vector<int> coded;
    for (int i = 1; i <= n; ++i) {
        if (i == 2) e->Config()->mutable_layer(0).frames_to_skip = 2;
        ASSERT_EQ(Code(*e, &frames[size_t(i)], w, h), 0u) << "frame " << i;
        coded.push_back(last.length > 0 ? hardware_byte(last) : 0);
    }
    EXPECT_EQ(coded, test_mode ? (std::vector<int>{1, 1, 1, 1, 1, 1}) : (std::vector<int>{1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(e->Config()->layer(0).frames_to_skip, 0);
    EXPECT_EQ(Session(*e)->drop_countdown(), 0);
}

INSTANTIATE_TEST_SUITE_P(timing, hw_countdown_test, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param ? "frame_counts" : "real_time";
                         });

// ---- the test program

// krvenc makes a stream FFmpeg decodes without a message, its reconstruction is what FFmpeg
// decodes, the configuration's keys reach the encoder, and --help tells.
TEST(krvenc, writes_a_stream_ffmpeg_decodes_to_its_reconstruction) {
    const std::string tool = std::string(MIRAVON_BINARY_DIR) + "/bin/krvenc";
    if (!run_command("test -x '" + tool + "'")) GTEST_SKIP() << "krvenc is not built (" << tool << ")";
    if (!enc_test::checks::have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    temp_dir dir;
    const std::string clip_path = dir / "clip.yuv", cfg = dir / "test.cfg", out = dir / "out.264",
                      recon = dir / "recon.yuv";
    ASSERT_TRUE(run_command("ffmpeg -v error -f lavfi -i testsrc2=size=96x64:rate=30 -frames:v 3 -pix_fmt "
                            "yuv420p -f rawvideo '" + clip_path + "'"));
    write_file(cfg,
               std::string("[section_enc_common]\nconnect_mode = CONNECT_POINT_TO_POINT\nspatial_layer_num = 1\n"
                           "[section_enc_spatial_0]\nfixqp = 30\nprofile_idx = PROFILE_IDX_MAIN\n"
                           "[section_enc_spatial_0_reference_frame]\nsingle_ref_used = 1\n"));
    ASSERT_TRUE(run_command(tool + " -i '" + clip_path + "' -sw 96 -sh 64 '" + cfg + "' -o '" + out + "' --recon '" +
                            recon + "' --quiet 2>/dev/null"));
    std::string decoded, errors, rebuilt;
    ASSERT_TRUE(run_command("ffmpeg -v error -err_detect explode -xerror -i '" + out +
                                "' -f framemd5 -pix_fmt yuv420p - 2>'" + std::string(dir / "e.txt") + "'",
                            &decoded));
    run_command("cat '" + std::string(dir / "e.txt") + "'", &errors);
    EXPECT_EQ(errors, "");
    ASSERT_TRUE(run_command("ffmpeg -v error -f rawvideo -pix_fmt yuv420p -s 96x64 -i '" + recon +
                                "' -f framemd5 -pix_fmt yuv420p -",
                            &rebuilt));
    const auto hashes = [](const std::string& text) {
        std::vector<std::string> out;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.find_last_of(", ") + 1));
        return out;
    };
    EXPECT_EQ(hashes(decoded).size(), 3u);
    EXPECT_EQ(hashes(decoded), hashes(rebuilt));

    std::string help;
    EXPECT_TRUE(run_command(tool + " --help", &help));
    EXPECT_NE(help.find("--recon"), std::string::npos);
    EXPECT_FALSE(run_command(tool + " --no-such-option 2>/dev/null"));
    EXPECT_FALSE(run_command(tool + " -i /nonexistent.yuv -sw 176 -sh 144 /nonexistent.cfg -o x 2>/dev/null"));
}

}  // namespace
