// The hardware encoders: discovery over scripted encoder names and video controllers, the
// core over an asynchronous libx264 transform (its output checked by ffmpeg), and the
// manager's lending rules over cores the test scripts.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "codec/avc/krv_encode_config.h"
#include "codec/avc/krv_hw_encoder.h"
#include "os/gpu/topology.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"
#include "codec/avc/encode_frame_fixture.h"
#include "codec/avc/encode_param_block.h"
#include "codec/avc/x264_encoder_platform.h"

namespace krv_hw_encoder_test {

using namespace ns_avc;
using miravon::test::x264_platform;
using miravon::test::x264_record;
using os::hwcodec::encoder_setting;

// A krv_result carries more than its error number: some tests print or compare the whole value.
// Failures are compared through this helper, so a test depends just on the number, while success
// is compared with 0 directly.
constexpr uint32_t number(krv_result rc) {
    return ns_util::krv_error_number(rc);
}

// ---- discovery

TEST(hw_enc_discovery, nvidia_is_kept_up_to_driver_5167_of_major_27_and_when_the_driver_is_unknown) {
    struct row {
        std::optional<std::string> version;
        bool controllers_fail;
        bool kept;
    };
    // The limit works on two parts of the version, the first and the last. 27.21.14.5167 is the
    // highest kept and 5168 is dropped. 30.0.14.7141 is dropped for its major alone, and
    // 26.21.14.9999 is kept although 9999 is above 5167. The last row repeats the 30 driver with
    // the controller query failing, and an unknown driver counts as acceptable.
    const row rows[] = {
        {"27.21.14.5167", false, true}, {"27.21.14.5168", false, false}, {"30.0.14.7141", false, false},
        {"26.21.14.9999", false, true}, {std::nullopt, false, true},     {"30.0.14.7141", true, true},
    };
    for (const row& r : rows) {
        x264_platform p;
        p.names = {"NVIDIA NVENC H.264 Encoder MFT"};
        // The Intel controller stands first with a version of major 31. If the driver were read
        // from the first controller instead of the NVIDIA one, the rows that expect NVIDIA to be
        // kept would fail.
        p.controllers = {{"Intel(R) UHD Graphics 630", "31.0.101.2111"}, {"NVIDIA GeForce GTX 1060", r.version}};
        p.controllers_fail = r.controllers_fail;
        std::vector<int> vendors;
        ASSERT_EQ(EnumerateEncoders(&p, &vendors), 0u);
        EXPECT_EQ(vendors, r.kept ? std::vector<int>{kHwEncVendorNvidia} : std::vector<int>{})
            << r.version.value_or("unreadable") << (r.controllers_fail ? " (controllers unreadable)" : "");
    }
}

TEST(hw_enc_discovery, vendors_come_once_each_intel_first_in_any_casing) {
    struct row {
        std::vector<std::optional<std::string>> names;
        std::vector<int> vendors;
    };
    // In the expected lists 1 is Intel and 2 is NVIDIA. The rows cover a name listed twice, NVIDIA
    // named before Intel, mixed casing, a vendor that is not supported and an empty list. The last
    // two give no vendors and still count as success.
    const row rows[] = {
        {{"Intel Quick Sync Video H.264 Encoder MFT", "Intel Quick Sync Video H.264 Encoder MFT"}, {1}},
        {{"NVIDIA NVENC H.264 Encoder MFT", "Intel QSV"}, {1, 2}},
        {{"Intel QSV", "nvidia encoder"}, {1, 2}},
        {{"intel encoder"}, {1}},
        {{"INTEL ENCODER"}, {1}},
        {{"AMDh264Encoder"}, {}},
        {{}, {}},
    };
    for (const row& r : rows) {
        x264_platform p;
        p.names = r.names;
        // The 9 is there to be removed: each row's comparison passes only if the enumeration
        // replaces the caller's list instead of appending to it.
        std::vector<int> vendors = {9};
        ASSERT_EQ(EnumerateEncoders(&p, &vendors), 0u);
        EXPECT_EQ(vendors, r.vendors) << (r.names.empty() ? "none" : *r.names[0]);
    }
    x264_platform p;
    p.names = {"Intel QSV"};
    p.list_fails = true;
    std::vector<int> vendors;
    EXPECT_EQ(number(EnumerateEncoders(&p, &vendors)), 50u);
}

TEST(hw_enc_discovery, an_unreadable_name_fails_the_probe_and_the_next_probe_tries_again) {
    x264_platform p;
    // One readable Intel name beside an unreadable one is still a failure. The enumeration does
    // not return the part it could read.
    p.names = {"Intel QSV", std::nullopt};
    std::vector<int> vendors;
    EXPECT_EQ(number(EnumerateEncoders(&p, &vendors)), 50u);

    // The enumeration's own error is 50, but the manager's Probe answers 16 and stays in state 0.
    // The same manager is then probed again with readable names, which shows that a failed probe
    // leaves nothing behind to block a later one.
    krvCHwEncManager manager(&p, [] { return 100; });
    EXPECT_EQ(number(manager.Probe(nullptr)), 16u);
    EXPECT_EQ(manager.State(), 0);
    EXPECT_FALSE(p.started());  // the failed probe took the platform down again
    p.names = {"Intel QSV"};
    EXPECT_EQ(manager.Probe(nullptr), 0u);
    EXPECT_EQ(manager.State(), 1);
    ASSERT_EQ(manager.Entries().size(), 1u);
}

// ---- the core over libx264

// Hands a moving gradient to the core, as the session's pre-processing would.
struct test_session final : krvIHwEncSession {
    int frame = 0;
    bool throws = false;
    bool HasPreprocess() override { return true; }
    // The source picture is ignored, which is why the tests can pass nullptr to EncodeGuarded.
    // Luma is written row by row through the stride and wraps at 8 bits: x 200, y 60 in frame 0
    // gives 260, stored as 4. The 4 * frame term shifts the gradient so that successive pictures
    // differ.
    krv_result ConvertInput(const ns_util::krvPicture*, ns_util::krvPicture* in) override {
        if (throws) throw std::runtime_error("conversion failed");
        for (int y = 0; y < in->height; ++y)
            for (int x = 0; x < in->width; ++x)
                in->plane[0][y * in->stride[0] + x] = static_cast<uint8_t>(x + y + 4 * frame);
        // The interleaved chroma plane of NV12 holds half as many bytes as there are pixels, so a
        // 320x240 picture fills 38400 bytes here. The value starts at neutral 128 and rises by one
        // with each picture.
        std::fill(in->plane[1], in->plane[1] + in->width * in->height / 2, static_cast<uint8_t>(128 + frame));
        ++frame;
        return 0;
    }
};

struct reports final : krvIEventCallBack {
    std::mutex lock;
    std::vector<std::string> lines;
    // The event number is not looked at, so data must point to a krvErrorReport whatever the
    // event. The text is copied into the vector, and the lock keeps reports from different threads
    // from colliding.
    int OnEvent(int, const void* data) override {
        std::lock_guard<std::mutex> hold(lock);
        lines.emplace_back(static_cast<const ns_util::krvErrorReport*>(data)->text);
        return 0;
    }
};

// A real encode configuration as the hardware encoders meet it: its block gives the layers'
// encode kinds (usage 3 with one layer per rung of the ladder, so that any layer can ask for
// hardware), layer 0's record starts as a derivation would leave a 320x240 High-profile
// layer at 30 fps and 1 Mb/s, and `cores` are the five slots the manager fills.
struct hw_config {
    explicit hw_config(int mode = 0) {
        // rc starts as a failure, so the check below also catches a Create that returns without
        // writing a result.
        krv_result rc = 1;
        config.reset(krvCEncodeConfig::Create(mode, nullptr, 0, 0, nullptr, &rc));
        EXPECT_EQ(rc, 0u);
        krvLayerEncodeConfig& l = layer();
        l.width = 320;
        l.height = 240;
        l.profile_idc = 100;
        l.frame_rate = 30.0f;
        l.temporal_layers = 1;
        l.rc_mode = 1;
        l.fixed_qp = 26;
        l.bitrate = 1000000;
        l.cavlc = 0;
    }
    // The layer count is the highest layer with a kind, plus one: {0, 0, 0, 0, 2} gives five
    // layers with four software ones below, and all zeros still gives one. All five layer blocks
    // are filled in, also those above the count, and the last loop checks that the configuration
    // reports each kind back before a test relies on it.
    void Kinds(std::array<int, kHwEncLayers> kinds) {
        miravon::test::block b = miravon::test::valid(miravon::test::M0U3);
        int count = 1;
        for (int l = 0; l < kHwEncLayers; ++l) {
            if (kinds[static_cast<size_t>(l)] != 0) count = l + 1;
            miravon::test::plain_layer(b.layers[l], kResolutionLadder[l][0], kResolutionLadder[l][1], 30);
            b.layers[l].nCodecMode = static_cast<uint16_t>(kinds[static_cast<size_t>(l)]);
        }
        b.p.nSpatialLayerNum = count;
        ASSERT_EQ(config->UpdateParams(b.p), 0u);
        for (int l = 0; l < kHwEncLayers; ++l) ASSERT_EQ(config->HwLayerMode(l), kinds[static_cast<size_t>(l)]);
    }
    // Tests change the derived record directly through this reference, without UpdateParams, so
    // the next SetFrame sees the new size, rate or profile at once.
    krvLayerEncodeConfig& layer() { return config->mutable_layer(0); }
    // The slice count is read from the configuration's side. A test compares it with the core's
    // own GetSliceCount to see that the core has passed its choice on.
    int SliceCount() const { return config->hw_info(0)[2]; }
    krvCEncodeConfig* get() { return config.get(); }

    std::unique_ptr<krvCEncodeConfig> config;
    // AcquireEncoder reads these slots as well as writing them: what a slot holds from before
    // decides whether a layer keeps its core. A test that moves to another manager has to clear
    // them first.
    std::array<krvCHwEncoderCore*, kHwEncLayers> cores{};
};

struct encoded {
    krv_result rc;
    int produced;
    std::vector<uint8_t> unit;
    int idr;
};

class hw_enc_core : public ::testing::Test {
protected:
    void SetUp() override { platform.names = {"Intel Quick Sync Video H.264 Encoder MFT"}; }

    // Builds an Intel core, opens it and gives it the session. The session comes after Start, so
    // the opening's own test pictures do not go through it. The core works with the fixture's
    // platform, session and sink, which outlive the pointer a test body holds. wait_ms limits how
    // long the core waits for its worker.
    std::unique_ptr<krvCWinHwEncoderCore> Started(krvHwEncClock clock = nullptr, int wait_ms = 5000) {
        auto core = std::make_unique<krvCWinHwEncoderCore>(kHwEncVendorIntel, &platform, std::move(clock), wait_ms);
        const krvDecoderInitParam init = {0, nullptr, &sink, 0};
        EXPECT_EQ(core->Init(&init), 0u);
        platform.start();
        EXPECT_EQ(core->Start(), 0u);
        core->SetSession(&session);
        return core;
    }
    // This is the record of the transform opened last on the fixture's platform, so at least one
    // core must have been started there. Tests with a platform of their own cannot use it.
    x264_record& Record() { return *platform.opened.back().second; }

    // One picture's full turn: SetFrame, EncodeGuarded, then EndFrame if the encode succeeded. A
    // refused SetFrame returns at once with nothing produced and no unit. Type 2 asks for a key
    // frame and 0 asks for nothing special.
    encoded Frame(krvCWinHwEncoderCore& core, int type = 0) {
        encoded e{};
        if ((e.rc = core.SetFrame(config.get(), 2, type)) != 0) return e;
        krvHwEncOutput out;
        e.rc = core.EncodeGuarded(nullptr, &out);
        e.produced = out.produced;
        // The bytes are copied out before EndFrame, so the returned unit does not depend on what
        // the core does with its buffer afterwards.
        if (e.rc == 0 && out.data) e.unit.assign(out.data, out.data + out.length);
        e.idr = IsIdr(e.unit);
        if (e.rc == 0) {
            EXPECT_EQ(core.EndFrame(nullptr), 0u);
        }
        return e;
    }
    // Searches for the start code 0, 0, 1 followed by a NAL unit of type 5, an IDR slice. The type
    // is the low five bits: 0x65 gives 5 and matches, 0x41 gives 1 and does not. Four-byte start
    // codes are found by their last three bytes. Starting at index 3 keeps the look back in range,
    // and a unit shorter than four bytes gives 0.
    static int IsIdr(const std::vector<uint8_t>& unit) {
        for (size_t i = 3; i < unit.size(); ++i)
            if (unit[i - 3] == 0 && unit[i - 2] == 0 && unit[i - 1] == 1 && (unit[i] & 0x1f) == 5) return 1;
        return 0;
    }

    x264_platform platform;
    test_session session;
    reports sink;
    hw_config config;
};

TEST_F(hw_enc_core, start_test_encodes_both_sizes_with_high_profile_30fps_progressive_and_no_periodic_key_frames) {
    // Two Intel names with different casing surround an NVIDIA one, so the index opened shows both
    // that the other vendor is skipped and which of the two Intel encoders is taken.
    platform.names = {"INTEL first", "NVIDIA NVENC", "intel second"};
    auto core = Started();
    EXPECT_EQ(core->IsUsable(), 1);
    EXPECT_EQ(core->IsOpened(), 1);
    ASSERT_EQ(platform.opened.size(), 1u);
    EXPECT_EQ(platform.opened[0].first, 2);  // the last of its vendor
    x264_record& r = Record();
    EXPECT_EQ(r.output_type.profile, 100);
    EXPECT_EQ(r.output_type.frame_rate_num, 30);
    EXPECT_EQ(r.output_type.frame_rate_den, 1);
    EXPECT_EQ(r.output_type.interlace_mode, 2);
    // The largest 32-bit value stands for a group of pictures that does not end by itself, so key
    // frames come from a stream start or a request.
    EXPECT_EQ(r.Values(encoder_setting::gop_size), std::vector<uint64_t>{0xFFFFFFFFu});
    // The setting counts macroblock rows per slice, rounded up. 1080 lines are 68 rows, and 68 / 4
    // is 17. 720 lines are 45 rows, and 45 / 2 is 22.5, which becomes 23.
    EXPECT_EQ(r.Values(encoder_setting::slice_control_size), (std::vector<uint64_t>{17, 23}));  // 4 and 2 slices
    EXPECT_EQ(r.Values(encoder_setting::min_qp), std::vector<uint64_t>{12});
    EXPECT_EQ(r.Values(encoder_setting::max_qp), std::vector<uint64_t>{36});
    // The opening encodes one picture per size. The 1280x720 one comes last, so its input type is
    // the one still set afterwards.
    EXPECT_EQ(r.pictures, 2);
    EXPECT_EQ(r.input_type.width, 1280);
    EXPECT_EQ(r.input_type.height, 720);

    // A core never started has nothing to stop.
    krvCWinHwEncoderCore idle(kHwEncVendorNvidia, &platform);
    idle.Stop();
    EXPECT_EQ(idle.IsOpened(), 0);
    core->Stop();
    EXPECT_EQ(core->IsOpened(), 0);
    // The record stays readable after Stop because it is reached through the platform's list of
    // opened transforms, not through the core.
    EXPECT_EQ(r.Calls().back(), "end");
}

TEST_F(hw_enc_core, start_failures_leave_the_core_unusable_but_an_output_time_out_does_not) {
    {  // the NV12 input type refused
        platform.behaviour.refuse_nv12 = true;
        krvCWinHwEncoderCore core(kHwEncVendorIntel, &platform);
        ASSERT_EQ(core.Init(nullptr), 0u);
        EXPECT_EQ(number(core.Start()), 50u);
        EXPECT_EQ(core.IsUsable(), 0);
        // The blocks share one platform, so the refusal has to be lifted here, or the cores made
        // further down would fail for the wrong reason.
        platform.behaviour.refuse_nv12 = false;
    }
    {  // no encoder of the core's vendor
        krvCWinHwEncoderCore core(kHwEncVendorNvidia, &platform);
        ASSERT_EQ(core.Init(nullptr), 0u);
        EXPECT_EQ(number(core.Start()), 256u);
        EXPECT_EQ(core.IsUsable(), 0);
    }
    {  // the first deadline passes before the exchange: 52, and the core stays usable
        platform.behaviour.silent = true;
        std::atomic<uint64_t> now{0};
        // Each look at this clock moves it forward, so deadlines pass without real waiting. A step
        // of 2,100,000 is beyond the first deadline straight away. The next block steps by
        // 100,000, gets past that deadline into the exchange and runs out of time there. The
        // platform stays silent for both.
        krvCWinHwEncoderCore core(kHwEncVendorIntel, &platform, [&] { return now += 2100000; });
        ASSERT_EQ(core.Init(nullptr), 0u);
        EXPECT_EQ(number(core.Start()), 52u);
        EXPECT_EQ(core.IsUsable(), 1);
        EXPECT_EQ(core.IsOpened(), 1);
    }
    {  // silent past the later deadline: a failure
        std::atomic<uint64_t> now{0};
        krvCWinHwEncoderCore core(kHwEncVendorIntel, &platform, [&] { return now += 100000; });
        ASSERT_EQ(core.Init(nullptr), 0u);
        EXPECT_EQ(number(core.Start()), 50u);
        EXPECT_EQ(core.IsUsable(), 0);
    }
}

// Slice headers per picture and pictures decoded, as ffmpeg reads the stream.
struct ffmpeg_view {
    std::vector<int> slices;
    int decoded = 0;
};

// Runs the stream through the trace_headers filter and counts the slice headers it prints. The
// filter writes to stderr, hence the redirection inside the parentheses. If ffmpeg cannot be run,
// the view comes back empty and the caller's comparisons fail.
ffmpeg_view ffmpeg_read(const std::string& path) {
    ffmpeg_view v;
    std::string text;
    if (!miravon::test::run_command("(ffmpeg -hide_banner -nostdin -i '" + path +
                                        "' -c:v copy -bsf:v trace_headers -f null - 2>&1)",
                                    &text))
        return v;
    std::istringstream lines(text);
    static const std::regex first(R"(first_mb_in_slice\s+[01]+ = (\d+))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, first)) continue;
        // The slice at macroblock 0 opens a picture, and each later header adds to that entry.
        // With 17 rows of 120 macroblocks per slice, a 1920x1080 picture prints 0, 2040, 4080 and
        // 6120, which makes one entry of 4.
        if (m[1] == "0") v.slices.push_back(0);  // a new picture
        if (!v.slices.empty()) ++v.slices.back();
    }
    const std::vector<std::string> md5s = miravon::test::ffmpeg_frame_md5s(path, "nv12");
    // One checksum comes back per decoded picture, so their number is the number of pictures
    // ffmpeg could decode.
    v.decoded = static_cast<int>(md5s.size());
    return v;
}

TEST_F(hw_enc_core, sizes_choose_slices_restart_the_stream_and_the_output_decodes_in_ffmpeg) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg");
    auto core = Started();
    miravon::test::temp_dir dir;
    const struct {
        int width, height, slices;
    } sizes[] = {{1280, 720, 2}, {1920, 1080, 4}, {960, 540, 1}};
    std::ofstream file(dir / "out.h264", std::ios::binary);
    std::vector<int> slices;
    // Each size gets two pictures. The first must be an IDR picture after a stream restart, the
    // second must follow without one. 1280x720 is the size the opening ended with, and still its
    // first picture here restarts the stream.
    for (const auto& s : sizes) {
        config.layer().width = s.width;
        config.layer().height = s.height;
        // Remembering the number of calls so far separates this size's calls from those of the
        // opening and the sizes before it.
        const size_t before = Record().Calls().size();
        for (int i = 0; i < 2; ++i) {
            const encoded e = Frame(*core);
            ASSERT_EQ(e.rc, 0u) << s.width;
            EXPECT_EQ(e.produced, 1);
            EXPECT_EQ(e.idr, i == 0 ? 1 : 0);
            file.write(reinterpret_cast<const char*>(e.unit.data()), static_cast<std::streamsize>(e.unit.size()));
            slices.push_back(s.slices);
        }
        EXPECT_EQ(core->GetSliceCount(), s.slices);
        EXPECT_EQ(config.SliceCount(), s.slices);
        // The new size restarts the stream before the next picture goes in.
        const std::vector<std::string> calls = Record().Calls();
        const std::vector<std::string> restart(calls.begin() + static_cast<long>(before), calls.end());
        const std::vector<std::string> expected = {"eos", "type-out", "type-in", "flush", "sos", "in", "out"};
        // The last nine calls are the seven of the restart with its first picture, then "in" and
        // "out" of the second picture. This check keeps end() - 9 inside the vector. Calls ahead
        // of those nine are allowed and not compared.
        ASSERT_GE(restart.size(), expected.size() + 2);
        EXPECT_EQ(std::vector<std::string>(restart.end() - 9, restart.end() - 2), expected) << s.width;
    }
    // Closing flushes the file, so ffmpeg reads all six pictures and not just what has left the
    // stream's buffer.
    file.close();
    const ffmpeg_view v = ffmpeg_read(dir / "out.h264");
    EXPECT_EQ(v.decoded, 6);
    EXPECT_EQ(v.slices, slices);
}

TEST_F(hw_enc_core, the_bitrate_is_scaled_to_30fps_and_small_changes_are_not_applied) {
    auto core = Started();
    // The bitrate told to the encoder is scaled by 30 / frame rate: 1,000,000 at 15 fps becomes
    // 2,000,000. The later 1,050,000 would be 2,100,000, too small a step to apply, while
    // 1,200,000 gives 2,400,000 and is set. LastBitrate returns the scaled value.
    config.layer().frame_rate = 15.0f;
    config.layer().bitrate = 1000000;
    ASSERT_EQ(Frame(*core).rc, 0u);
    EXPECT_EQ(Record().Values(encoder_setting::mean_bitrate), std::vector<uint64_t>{2000000});
    EXPECT_EQ(Record().Values(encoder_setting::rate_control_mode), std::vector<uint64_t>{0});
    config.layer().bitrate = 1050000;  // 5 %
    ASSERT_EQ(Frame(*core).rc, 0u);
    EXPECT_EQ(core->LastBitrate(), 2000000u);
    config.layer().bitrate = 1200000;  // 20 %
    ASSERT_EQ(Frame(*core).rc, 0u);
    EXPECT_EQ(Record().Values(encoder_setting::mean_bitrate), (std::vector<uint64_t>{2000000, 2400000}));
    // The single line comes from the opening. Pictures that succeed report nothing, whether or not
    // their bitrate was applied.
    EXPECT_EQ(sink.lines, std::vector<std::string>{"[S]=1,1"});
}

TEST_F(hw_enc_core, constant_qp_mode_tells_the_qp_and_no_bitrate) {
    auto core = Started();
    config.layer().rc_mode = 0;
    config.layer().fixed_qp = 31;
    ASSERT_EQ(Frame(*core).rc, 0u);
    // In this mode a new bitrate must not reach the encoder. The second picture therefore adds no
    // settings: the QP and the mode were each told once, and no mean bitrate was set at all.
    config.layer().bitrate = 5000000;
    ASSERT_EQ(Frame(*core).rc, 0u);
    EXPECT_EQ(Record().Values(encoder_setting::rate_control_mode), std::vector<uint64_t>{3});
    EXPECT_EQ(Record().Values(encoder_setting::encode_qp), std::vector<uint64_t>{31});
    EXPECT_TRUE(Record().Values(encoder_setting::mean_bitrate).empty());
}

TEST_F(hw_enc_core, a_profile_change_restarts_the_stream_once_and_other_profiles_count_as_high) {
    auto core = Started();
    ASSERT_EQ(Frame(*core).rc, 0u);
    // Each stream restart sends one "eos", so counting them counts restarts. The first picture
    // after the opening causes one of its own, so the base value is taken after that picture.
    const auto restarts = [&] {
        const std::vector<std::string> calls = Record().Calls();
        return std::count(calls.begin(), calls.end(), "eos");
    };
    const long before = restarts();
    config.layer().profile_idc = 77;
    ASSERT_EQ(Frame(*core).rc, 0u);
    EXPECT_EQ(Record().output_type.profile, 77);
    EXPECT_EQ(restarts(), before + 1);
    // A profile_idc the encoder is not told as such is High: one restart, not one a picture.
    config.layer().profile_idc = 88;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Frame(*core).rc, 0u);
    EXPECT_EQ(Record().output_type.profile, 100);
    EXPECT_EQ(restarts(), before + 2);
}

TEST_F(hw_enc_core, a_key_frame_request_waits_five_pictures_for_the_idr_then_fails) {
    auto core = Started();
    ASSERT_EQ(Frame(*core).idr, 1);  // the stream starts with one
    ASSERT_EQ(Frame(*core).idr, 0);
    encoded e = Frame(*core, 2);
    EXPECT_EQ(e.rc, 0u);
    EXPECT_EQ(e.idr, 1);
    EXPECT_EQ(e.produced, 1);
    EXPECT_EQ(Record().Values(encoder_setting::force_key_frame), std::vector<uint64_t>{1});

    // This platform encodes normally but ignores requests for a key frame. It is declared before
    // the core that uses it, so it is destroyed after that core.
    x264_platform deaf;
    deaf.names = platform.names;
    deaf.behaviour.ignore_key_requests = true;
    krvCWinHwEncoderCore other(kHwEncVendorIntel, &deaf);
    ASSERT_EQ(other.Init(nullptr), 0u);
    deaf.start();
    ASSERT_EQ(other.Start(), 0u);
    other.SetSession(&session);
    ASSERT_EQ(Frame(other).rc, 0u);
    // While the wait lasts, pictures without an IDR are withheld: the call succeeds but produces
    // nothing. The requesting picture and the four in the loop make five. The sixth fails with 50,
    // which also ends the wait, so the picture after it is delivered normally.
    e = Frame(other, 2);
    EXPECT_EQ(e.rc, 0u);
    EXPECT_EQ(e.produced, 0);
    for (int i = 0; i < 4; ++i) {
        e = Frame(other);
        EXPECT_EQ(e.rc, 0u) << i;
        EXPECT_EQ(e.produced, 0) << i;
    }
    e = Frame(other);
    EXPECT_EQ(number(e.rc), 50u);
    e = Frame(other);  // the wait is over
    EXPECT_EQ(e.rc, 0u);
    EXPECT_EQ(e.produced, 1);
}

TEST_F(hw_enc_core, with_two_temporal_layers_rate_changes_wait_for_a_layer_1_output) {
    // Prefix NAL units (type 14) carrying temporal_id 0, 1, 0, 1, each before a P slice.
    const auto unit = [](int tid) {
        // temporal_id is the top three bits of the third byte of the prefix unit's extension,
        // hence the shift by 5: layer 1 gives 0x20 and layer 0 gives 0x00.
        return std::vector<uint8_t>{0, 0, 0, 1, 0x6e, 0x40, 0x00, static_cast<uint8_t>(tid << 5),
                                    0, 0, 1,    0x41, 0x9a};
    };
    // The opening's two test pictures use up the first two units. The test's own first picture
    // therefore gets the third, and its second picture the fourth.
    platform.behaviour.scripted = {unit(0), unit(1), unit(0), unit(1)};
    auto core = Started();
    config.layer().temporal_layers = 2;
    config.layer().bitrate = 1000000;
    ASSERT_EQ(Frame(*core).rc, 0u);  // picture 3 of the script: temporal_id 0
    // The 1 was set by the opening, the 2 by the first picture, whose configuration asks for two
    // temporal layers.
    EXPECT_EQ(Record().Values(encoder_setting::temporal_layer_count), (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(core->IsRateUpdatePoint(), 0);
    config.layer().bitrate = 2000000;
    // Whether a rate may change depends on the output before it. This picture follows a layer 0
    // output, so the new bitrate waits. Its own output is on layer 1, which makes the next picture
    // the one that applies the 2,000,000.
    ASSERT_EQ(Frame(*core).rc, 0u);  // temporal_id 1: not applied yet
    EXPECT_EQ(core->LastBitrate(), 1000000u);
    EXPECT_EQ(core->IsRateUpdatePoint(), 1);
    ASSERT_EQ(Frame(*core).rc, 0u);
    EXPECT_EQ(core->LastBitrate(), 2000000u);
    EXPECT_EQ(Record().Values(encoder_setting::mean_bitrate), (std::vector<uint64_t>{1000000, 2000000}));
}

TEST_F(hw_enc_core, picture_limits_and_calls_out_of_turn) {
    auto core = Started();
    config.layer().width = 4096;
    // 4096 x 2049 is 8,392,704 pixels, one row over the limit, so SetFrame refuses it with 67. The
    // limit itself is still accepted.
    config.layer().height = 2049;
    EXPECT_EQ(number(core->SetFrame(config.get(), 2, 0)), 67u);
    config.layer().height = 2048;  // exactly 8,388,608 pixels
    EXPECT_EQ(core->SetFrame(config.get(), 2, 0), 0u);

    krvCWinHwEncoderCore fresh(kHwEncVendorIntel, &platform);
    krvHwEncOutput out;
    // Each step missed has its own error: encoding before Init gives 10, and setting a frame after
    // Init but before Start gives 65. Without a start there is no input to lock, and the queries
    // answer with their defaults of one slice and a permitted rate update.
    EXPECT_EQ(number(fresh.EncodeGuarded(nullptr, &out)), 10u);
    ASSERT_EQ(fresh.Init(nullptr), 0u);
    EXPECT_EQ(number(fresh.SetFrame(config.get(), 2, 0)), 65u);  // not started
    EXPECT_EQ(fresh.LockInput(), nullptr);
    EXPECT_EQ(fresh.GetSliceCount(), 1);
    EXPECT_EQ(fresh.IsRateUpdatePoint(), 1);
}

TEST_F(hw_enc_core, thirty_slow_pictures_fail_the_speed_check_and_failures_are_reported) {
    std::atomic<uint64_t> now{0};
    // Each picture put in costs 250,000 on the fake clock, so every picture looks slow without the
    // test waiting. The check needs thirty pictures: the 29 in the loop pass and the next one
    // fails.
    platform.behaviour.on_input = [&] { now += 250000; };
    auto core = Started([&] { return now.load(); });
    core->SetRestart();  // as when lent: the opening's test pictures do not count
    for (int i = 1; i < 30; ++i) ASSERT_EQ(Frame(*core).rc, 0u) << i;
    const encoded e = Frame(*core);
    EXPECT_EQ(number(e.rc), 50u);
    ASSERT_EQ(sink.lines.size(), 2u);
    std::ostringstream line;
    // The line shows the whole result as a signed number, not just the error number, followed by
    // the platform's status. That status is 0 here because no platform call failed. The line
    // before it in the sink came from the opening.
    line << "[hwE]=" << static_cast<int32_t>(e.rc) << ",0";
    EXPECT_EQ(sink.lines[1], line.str());

    // A refused input type fails the picture with the platform's status in the line.
    x264_platform refusing;
    refusing.names = platform.names;
    refusing.behaviour.refuse_nv12_after = 3;  // the opening's two and the first picture's own
    krvCWinHwEncoderCore other(kHwEncVendorIntel, &refusing);
    const krvDecoderInitParam init = {0, nullptr, &sink, 0};
    ASSERT_EQ(other.Init(&init), 0u);
    refusing.start();
    ASSERT_EQ(other.Start(), 0u);
    other.SetSession(&session);
    const encoded refused = Frame(other);
    EXPECT_EQ(number(refused.rc), 50u);
    std::ostringstream refused_line;
    refused_line << "[hwE]=" << static_cast<int32_t>(refused.rc) << ",c00d36b4";
    EXPECT_EQ(sink.lines.back(), refused_line.str());

    // The first core is used again although its speed check failed. That failure did not give it
    // up: SetFrame still accepts the picture, so the throwing conversion is reached and reported
    // with "crash" in place of a status.
    session.throws = true;  // a throwing conversion is caught and reported
    const encoded crash = Frame(*core);
    EXPECT_EQ(number(crash.rc), 50u);
    std::ostringstream crash_line;
    crash_line << "[hwE]=" << static_cast<int32_t>(crash.rc) << ",crash";
    EXPECT_EQ(sink.lines.back(), crash_line.str());
}

TEST_F(hw_enc_core, a_worker_that_does_not_come_back_gives_the_core_up_for_good) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> hold{false};
    // The flag stays false while the core opens, so the opening's test pictures pass through. Set
    // afterwards, it makes the worker stop inside the next input until the promise is fulfilled.
    platform.behaviour.on_input = [&] {
        if (hold) released.wait();
    };
    // The held input guarantees the time-out, so the wait can be short.
    auto core = Started(nullptr, 50);
    hold = true;
    ASSERT_EQ(core->SetFrame(config.get(), 2, 0), 0u);
    krvHwEncOutput out;
    EXPECT_EQ(number(core->EncodeGuarded(nullptr, &out)), 50u);
    EXPECT_EQ(core->IsUsable(), 0);
    EXPECT_TRUE(core->Abandoned());
    // The job may still write the core's buffers: nothing touches them any more.
    EXPECT_EQ(number(core->SetFrame(config.get(), 2, 0)), 50u);
    EXPECT_EQ(core->LockInput(), nullptr);
    EXPECT_EQ(number(core->EncodeGuarded(nullptr, &out)), 50u);
    EXPECT_EQ(number(core->EndFrame(nullptr)), 50u);
    // The job is let go after all the refusals have been checked, so they are known to hold while
    // the worker is still inside the input call.
    release.set_value();
}

// ---- the manager

// A core whose opening the test may hold, and which counts what the manager asks of it.
class scripted_core final : public krvCHwEncoderCore {
public:
    scripted_core(int vendor, std::shared_future<void> gate, std::atomic<int>* stops)
        : krvCHwEncoderCore(vendor), gate_(std::move(gate)), stops_(stops) {}
    // A gate that was not set is invalid, and the core then opens at once. With a gate, both cores
    // wait on the same shared future, which keeps the manager's start job running until the test
    // opens it.
    krv_result Start() override {
        if (gate_.valid()) gate_.wait();
        opened = 1;
        return 0;
    }
    void Stop() override {
        opened = 0;
        ++*stops_;
    }
    // Stands in for a picture having been encoded, which is what clears the mark on a real core. A
    // test can then see whether a later AcquireEncoder sets it again.
    void ClearRestart() { restart = 0; }
    void SetUsable(int u) { usable = u; }

private:
    std::shared_future<void> gate_;
    std::atomic<int>* stops_;
};

class hw_enc_manager : public ::testing::Test {
protected:
    void SetUp() override { platform.names = {"NVIDIA NVENC", "Intel QSV"}; }

    // The factory copies the gate into each core when Probe makes them, so a test has to set the
    // gate before Probe. Setting it after Make is early enough. made counts cores over all the
    // probes of one manager.
    std::unique_ptr<krvCHwEncManager> Make(int version = 100) {
        return std::make_unique<krvCHwEncManager>(
            &platform, [version] { return version; },
            [this](int vendor) -> std::unique_ptr<krvCHwEncoderCore> {
                ++made;
                return std::make_unique<scripted_core>(vendor, gate, &stops);
            });
    }
    // Probed, started and ready, with the configurations registered.
    std::unique_ptr<krvCHwEncManager> Ready(std::initializer_list<krvCEncodeConfig*> configs) {
        auto m = Make();
        EXPECT_EQ(m->Probe(nullptr), 0u);
        for (auto* c : configs) EXPECT_EQ(m->RegisterConfig(c, 0), 0u);
        EXPECT_EQ(m->StartProbe(), 0u);
        EXPECT_TRUE(m->WaitStartJob(10000));
        EXPECT_EQ(m->IsReady(), 1);
        return m;
    }
    // The cast holds for managers built by Make, whose factory creates scripted cores. A manager
    // built without that factory has cores of another type.
    static scripted_core* Core(krvCHwEncoderCore* c) { return static_cast<scripted_core*>(c); }

    x264_platform platform;
    std::shared_future<void> gate;
    std::atomic<int> stops{0};
    int made = 0;
};

TEST_F(hw_enc_manager, windows_8_1_and_later_pass_the_version_test) {
    // The version is ten times the major number plus the minor: 63 is Windows 8.1, numbered 6.3,
    // and 100 is 10.0. The test is not a plain comparison, since 64 is refused although it is
    // above 63. A refused version leaves the manager in state 0 without entries.
    const struct {
        int version;
        bool passes;
    } rows[] = {{62, false}, {63, true}, {64, false}, {100, true}, {61, false}};
    for (const auto& r : rows) {
        auto m = Make(r.version);
        EXPECT_EQ(m->Probe(nullptr) == 0, r.passes) << r.version;
        EXPECT_EQ(m->State(), r.passes ? 1 : 0) << r.version;
        EXPECT_EQ(m->Entries().size(), r.passes ? 2u : 0u) << r.version;
    }
}

TEST_F(hw_enc_manager, one_configuration_gets_two_hardware_layers_two_configurations_one_each) {
    hw_config a, b;
    a.Kinds({2, 3, 0, 0, 0});
    b.Kinds({2, 3, 0, 0, 0});
    {
        auto m = Ready({a.get()});
        ASSERT_EQ(m->AcquireEncoder(a.cores.data(), a.get()), 0u);
        EXPECT_EQ(m->MaxHwLayers(), 2);
        ASSERT_NE(a.cores[0], nullptr);
        ASSERT_NE(a.cores[1], nullptr);
        EXPECT_NE(a.cores[0], a.cores[1]);
        EXPECT_EQ(a.cores[1]->Vendor(), kHwEncVendorIntel);  // the first free core for the top layer
        m->UnregisterConfig(a.get());
    }
    // The slots still point to cores of the manager that has just been destroyed. AcquireEncoder
    // looks at what a slot holds, so they must be emptied before the next manager sees them.
    a.cores = {};
    auto m = Ready({a.get(), b.get()});
    ASSERT_EQ(m->AcquireEncoder(a.cores.data(), a.get()), 0u);
    ASSERT_EQ(m->AcquireEncoder(b.cores.data(), b.get()), 0u);
    // Two registered configurations share the two cores, one hardware layer each. That one goes to
    // the highest layer asking for hardware, so layer 0 is left without a core in both.
    EXPECT_EQ(m->MaxHwLayers(), 1);
    EXPECT_EQ(a.cores[0], nullptr);
    EXPECT_EQ(b.cores[0], nullptr);
    ASSERT_NE(a.cores[1], nullptr);
    ASSERT_NE(b.cores[1], nullptr);
    EXPECT_NE(a.cores[1], b.cores[1]);
    hw_config c;  // a third finds no free core and encodes in software
    c.Kinds({0, 0, 0, 0, 2});
    // Finding no free core is not an error: the call returns 0 and leaves the slot null. The
    // configuration need not be registered to ask.
    ASSERT_EQ(m->AcquireEncoder(c.cores.data(), c.get()), 0u);
    EXPECT_EQ(c.cores[4], nullptr);
}

TEST_F(hw_enc_manager, a_layer_keeps_its_core_and_a_core_taken_over_restarts_its_stream) {
    hw_config a, b;
    a.Kinds({0, 0, 0, 0, 2});
    b.Kinds({0, 0, 0, 0, 3});
    auto m = Ready({a.get(), b.get()});
    Core(m->Entries()[0].core)->SetUsable(0);  // an unusable core is never lent
    ASSERT_EQ(m->AcquireEncoder(a.cores.data(), a.get()), 0u);
    krvCHwEncoderCore* x = a.cores[4];
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x, m->Entries()[1].core);
    EXPECT_EQ(x->Restart(), 1);
    // With the mark cleared, the next AcquireEncoder shows that a layer keeping its core does not
    // get its stream restarted. Otherwise each call would cost a new key frame.
    Core(x)->ClearRestart();
    ASSERT_EQ(m->AcquireEncoder(a.cores.data(), a.get()), 0u);
    EXPECT_EQ(a.cores[4], x);
    EXPECT_EQ(x->Restart(), 0);

    // b still holds x from before: it takes it over, and the stream starts afresh.
    b.cores[4] = x;
    ASSERT_EQ(m->AcquireEncoder(b.cores.data(), b.get()), 0u);
    EXPECT_EQ(b.cores[4], x);
    EXPECT_EQ(x->Restart(), 1);
    EXPECT_EQ(m->Entries()[1].owner, b.get());

    // Mode 4 with its flag leaves everything as it is.
    hw_config screen(4);
    miravon::test::block shared = miravon::test::valid(miravon::test::M4U2);
    // The layer asks for hardware, so the empty slot and the unchanged owner below come from the
    // companion flag and not from a lack of demand.
    shared.l0().nCodecMode = 2;
    ASSERT_EQ(screen.get()->UpdateParams(shared.p), 0u);
    ASSERT_EQ(screen.get()->Derive(), 0u);
    ASSERT_EQ(screen.get()->CompanionFlag(), 1);
    ASSERT_EQ(m->AcquireEncoder(screen.cores.data(), screen.get()), 0u);
    EXPECT_EQ(screen.cores[0], nullptr);
    EXPECT_EQ(m->Entries()[1].owner, b.get());

    ASSERT_EQ(m->ReleaseEncoder(b.get()), 0u);
    EXPECT_EQ(m->Entries()[1].owner, nullptr);
    EXPECT_EQ(m->Entries()[1].assigned, 0);
}

TEST_F(hw_enc_manager, cores_with_no_layer_left_to_move_to_are_given_back) {
    hw_config a;
    a.Kinds({2, 2, 0, 0, 0});
    auto m = Ready({a.get()});
    ASSERT_EQ(m->AcquireEncoder(a.cores.data(), a.get()), 0u);
    ASSERT_NE(a.cores[0], nullptr);
    ASSERT_NE(a.cores[1], nullptr);
    // Both cores are out. When layer 1 drops its request, its core is the one that takes over
    // layer 0, and the core that served layer 0 before is the one returned.
    krvCHwEncoderCore* top = a.cores[1];
    a.Kinds({2, 0, 0, 0, 0});  // only layer 0 left: one core moves down, the other goes
    ASSERT_EQ(m->AcquireEncoder(a.cores.data(), a.get()), 0u);
    EXPECT_EQ(a.cores[0], top);
    EXPECT_EQ(a.cores[1], nullptr);
    int held = 0;
    for (const auto& e : m->Entries()) held += e.owner == a.get();
    EXPECT_EQ(held, 1);
    a.Kinds({0, 0, 0, 0, 0});  // nothing in hardware: every core goes back
    ASSERT_EQ(m->AcquireEncoder(a.cores.data(), a.get()), 0u);
    EXPECT_EQ(a.cores, (std::array<krvCHwEncoderCore*, 5>{}));
    for (const auto& e : m->Entries()) EXPECT_EQ(e.owner, nullptr);
}

TEST_F(hw_enc_manager, nothing_is_lent_before_the_start_job_has_run) {
    auto m = Make();  // before the gate: a broken gate lets a failed test's start job end
    std::promise<void> open;
    gate = open.get_future().share();
    hw_config a;
    a.Kinds({2, 0, 0, 0, 0});
    EXPECT_EQ(number(m->RegisterConfig(a.get(), 0)), 8u);  // state 0: not registered
    EXPECT_EQ(number(m->StartProbe()), 8u);
    ASSERT_EQ(m->Probe(nullptr), 0u);
    EXPECT_EQ(m->Probe(nullptr), 0u);  // once
    EXPECT_EQ(made, 2);
    ASSERT_EQ(m->RegisterConfig(a.get(), 0), 0u);
    ASSERT_EQ(m->StartProbe(), 0u);
    EXPECT_EQ(m->State(), 3);
    EXPECT_EQ(m->IsReady(), 0);
    // A valid request is refused with 8 while the start job runs. The two calls below give 65 in
    // the same state, so missing arguments are checked before readiness.
    EXPECT_EQ(number(m->AcquireEncoder(a.cores.data(), a.get())), 8u);
    EXPECT_EQ(number(m->AcquireEncoder(nullptr, a.get())), 65u);
    EXPECT_EQ(number(m->AcquireEncoder(a.cores.data(), nullptr)), 65u);
    hw_config late;  // built in state 3: not registered, and its end tears nothing down
    EXPECT_EQ(number(m->RegisterConfig(late.get(), 0)), 8u);
    m->UnregisterConfig(late.get());
    open.set_value();
    ASSERT_TRUE(m->WaitStartJob(10000));
    EXPECT_EQ(m->IsReady(), 1);
    // The layer limit is worked out when cores are asked for: it still reads 1 after the start job
    // and becomes 2 with the next AcquireEncoder.
    EXPECT_EQ(m->MaxHwLayers(), 1);
    ASSERT_EQ(m->AcquireEncoder(a.cores.data(), a.get()), 0u);
    EXPECT_EQ(m->MaxHwLayers(), 2);  // only one configuration counts
    EXPECT_NE(a.cores[0], nullptr);
}

// A configuration built while the cores were being opened is not registered, but it may be
// lent cores once they are ready: its end gives them back, and it does not take the manager
// down while another configuration is registered.
TEST_F(hw_enc_manager, a_configuration_built_while_the_cores_open_gives_back_what_it_was_lent) {
    auto m = Make();
    std::promise<void> open;
    gate = open.get_future().share();
    ASSERT_EQ(m->Probe(nullptr), 0u);
    // Configurations register and unregister through this process-wide manager. The inner scopes
    // end them while it is still in place, and the earlier manager is put back last so that other
    // tests find it unchanged.
    krvCHwEncManager* previous = krv_set_hw_enc_manager(m.get());
    {
        hw_config a;  // registered
        a.Kinds({2, 0, 0, 0, 0});
        ASSERT_EQ(m->StartProbe(), 0u);
        miravon::test::encode_frame frame(640, 480);
        {
            hw_config late;
            late.Kinds({2, 2, 0, 0, 0});
            open.set_value();
            // The second configuration was built in state 3, after StartProbe, so one
            // configuration counts and the limit is two layers. It can therefore hold both cores,
            // which leaves none for the registered one until it ends.
            ASSERT_TRUE(m->WaitStartJob(10000));
            ASSERT_EQ(late.get()->PrepareFrame(&frame.in), 0u);
            ASSERT_EQ(late.get()->Update(), 0u);
            ASSERT_NE(late.get()->hw_encoder(0), nullptr);
            ASSERT_NE(late.get()->hw_encoder(1), nullptr);
        }
        EXPECT_EQ(m->State(), 4);
        for (const auto& e : m->Entries()) {
            EXPECT_EQ(e.owner, nullptr);
            EXPECT_EQ(e.assigned, 0);
        }
        ASSERT_EQ(a.get()->PrepareFrame(&frame.in), 0u);
        ASSERT_EQ(a.get()->Update(), 0u);
        EXPECT_NE(a.get()->hw_encoder(0), nullptr);
    }
    EXPECT_EQ(m->State(), 0);
    krv_set_hw_enc_manager(previous);
}

TEST_F(hw_enc_manager, the_last_configuration_takes_everything_down_and_the_next_probe_starts_over) {
    hw_config a, b;
    auto m = Ready({a.get(), b.get()});
    EXPECT_EQ(platform.starts, 1);
    m->UnregisterConfig(a.get());
    EXPECT_EQ(m->State(), 4);
    // Ending one of two configurations stops no core. The last one stops both cores, empties the
    // entries and stops the platform, and a new probe makes two fresh cores, so made reaches 4.
    EXPECT_EQ(stops, 0);
    m->UnregisterConfig(b.get());
    EXPECT_EQ(m->State(), 0);
    EXPECT_EQ(stops, 2);
    EXPECT_TRUE(m->Entries().empty());
    EXPECT_EQ(platform.stops, 1);
    EXPECT_FALSE(platform.started());
    ASSERT_EQ(m->Probe(nullptr), 0u);
    EXPECT_EQ(made, 4);
    EXPECT_EQ(platform.starts, 2);
}

TEST_F(hw_enc_manager, the_products_platform_lends_nothing) {
    krvCHwEncManager m;
    hw_config a;
    a.Kinds({2, 2, 2, 2, 2});
    ASSERT_EQ(m.Probe(nullptr), 0u);
    EXPECT_EQ(m.State(), 1);
    EXPECT_TRUE(m.Entries().empty());
    ASSERT_EQ(m.RegisterConfig(a.get(), 0), 0u);
    ASSERT_EQ(m.StartProbe(), 0u);
    ASSERT_TRUE(m.WaitStartJob(10000));
    ASSERT_EQ(m.AcquireEncoder(a.cores.data(), a.get()), 0u);
    EXPECT_EQ(a.cores, (std::array<krvCHwEncoderCore*, 5>{}));
    m.UnregisterConfig(a.get());
    EXPECT_EQ(m.State(), 0);

    // Its video controllers are the renderers' adapters, with no driver version of the form
    // the NVIDIA rule reads: the query keeps (0, 0).
    os::gpu::topology t;
    t.adapters.resize(2);
    t.adapters[0].description = "NVIDIA GeForce RTX 3060";
    t.adapters[0].driver_version = "31.0.15.3179";
    t.adapters[1].description = "Intel(R) UHD Graphics 770";
    os::gpu::set_topology(t);
    std::vector<os::hwcodec::video_controller> controllers;
    ASSERT_TRUE(os::hwcodec::none_encoder_platform()->video_controllers(&controllers));
    // The topology is shared by the whole process, so it is cleared before the comparisons. The
    // controllers were already copied out, which lets the checks run without it.
    os::gpu::clear_topology();
    ASSERT_EQ(controllers.size(), 2u);
    EXPECT_EQ(controllers[0].name, "NVIDIA GeForce RTX 3060");
    EXPECT_EQ(controllers[1].name, "Intel(R) UHD Graphics 770");
    EXPECT_FALSE(controllers[0].driver_version.has_value());
    os::gpu::set_topology(t);
    // Starting from 7 and 7 shows that the query writes zeros itself when it finds no version,
    // instead of leaving the caller's values alone.
    krvVideoControllerInfo info{7, 7};
    QueryVideoController(os::hwcodec::none_encoder_platform(), "Nvidia", &info);
    os::gpu::clear_topology();
    EXPECT_EQ(info.driverMajor, 0);
    EXPECT_EQ(info.driverLast, 0);
}

TEST_F(hw_enc_manager, cores_over_libx264_open_on_the_start_job_and_encode_a_lent_layer) {
    platform.names = {"Intel QSV"};
    krvCHwEncManager m(&platform, [] { return 100; });
    hw_config a;
    a.Kinds({3, 0, 0, 0, 0});
    ASSERT_EQ(m.Probe(nullptr), 0u);
    ASSERT_EQ(m.RegisterConfig(a.get(), 0), 0u);
    ASSERT_EQ(m.StartProbe(), 0u);
    // These are real cores, and opening one encodes test pictures through libx264, so the time
    // limit is longer than for the scripted ones.
    ASSERT_TRUE(m.WaitStartJob(30000));
    ASSERT_EQ(m.IsReady(), 1);
    ASSERT_EQ(m.AcquireEncoder(a.cores.data(), a.get()), 0u);
    krvCHwEncoderCore* core = a.cores[0];
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->IsOpened(), 1);
    test_session session;
    core->SetSession(&session);
    // From here the lent core is driven as in the core tests: session, SetFrame, EncodeGuarded and
    // EndFrame, now through the base class the manager hands out.
    ASSERT_EQ(core->SetFrame(a.get(), 2, 0), 0u);
    krvHwEncOutput out;
    ASSERT_EQ(core->EncodeGuarded(nullptr, &out), 0u);
    EXPECT_EQ(out.produced, 1);
    EXPECT_GT(out.length, 0u);
    EXPECT_EQ(core->Restart(), 0);  // the lent core restarted its stream with this picture
    ASSERT_EQ(core->EndFrame(nullptr), 0u);
    m.UnregisterConfig(a.get());
    EXPECT_EQ(m.State(), 0);
    EXPECT_EQ(platform.opened[0].second->Calls().back(), "end");
    EXPECT_FALSE(platform.started());
}

// ---- the encode configuration's use of the manager

// Counts the configuration's sleeps while it waits for the probe, and opens the start job's
// gate at the third.
std::atomic<int> g_sleeps{0};
std::promise<void>* g_gate_opener = nullptr;
// The state is kept in globals that each test using this function sets beforehand. Testing for
// exactly 3 fulfils the promise once, since a second set_value would throw. Yielding instead of
// sleeping the 100 ms keeps the test short.
void counting_sleeper(uint32_t ms) {
    EXPECT_EQ(ms, 100u);
    if (++g_sleeps == 3 && g_gate_opener) g_gate_opener->set_value();
    std::this_thread::yield();
}

TEST_F(hw_enc_manager, the_configuration_takes_cores_for_its_hardware_layers_and_gives_them_back_on_failure) {
    auto m = Make();
    std::promise<void> open;
    gate = open.get_future().share();
    ASSERT_EQ(m->Probe(nullptr), 0u);
    krvCHwEncManager* previous = krv_set_hw_enc_manager(m.get());
    {
        hw_config a;  // registers while the manager is probed
        a.Kinds({2, 3, 0, 0, 0});
        miravon::test::encode_frame frame(640, 480);
        ASSERT_EQ(a.get()->PrepareFrame(&frame.in), 0u);
        // The first Update moves the manager from state 1 to 3 and goes on without cores, because
        // the gate holds the start job. Hardware arrives with the first Update after that job has
        // ended.
        ASSERT_EQ(a.get()->Update(), 0u);  // starts the probe: nothing to lend yet
        EXPECT_EQ(m->State(), 3);
        EXPECT_EQ(a.get()->hw_encoder(1), nullptr);
        open.set_value();
        ASSERT_TRUE(m->WaitStartJob(10000));
        ASSERT_EQ(a.get()->Update(), 0u);
        // Two encoders for the two hardware layers, the top one served first.
        ASSERT_NE(a.get()->hw_encoder(0), nullptr);
        ASSERT_NE(a.get()->hw_encoder(1), nullptr);
        EXPECT_NE(a.get()->hw_encoder(0), a.get()->hw_encoder(1));
        EXPECT_EQ(a.get()->hw_active(0), 1);
        EXPECT_EQ(a.get()->hw_active(1), 1);
        // A first argument of 0 means the frame succeeded, and the cores stay lent. A nonzero one
        // further down returns the cores of all layers, not just of the one that failed, and
        // info[1] changes from 0 to 1.
        a.get()->EndHwFrame(0, 1);
        int32_t info[3] = {9, 9, 9};
        ASSERT_EQ(a.get()->GetHwEncoderInfo(info), 0u);
        EXPECT_EQ(info[0], 0);  // no probe running
        EXPECT_EQ(info[1], 0);
        a.get()->EndHwFrame(1, 1);  // a failed frame gives every core back
        EXPECT_EQ(a.get()->hw_encoder(0), nullptr);
        EXPECT_EQ(a.get()->hw_encoder(1), nullptr);
        ASSERT_EQ(a.get()->GetHwEncoderInfo(info), 0u);
        EXPECT_EQ(info[1], 1);
        EXPECT_EQ(info[2], 0);
        for (const auto& e : m->Entries()) EXPECT_EQ(e.owner, nullptr);
        EXPECT_EQ(a.get()->GetHwEncoderInfo(nullptr), 0xeb66ffbfu);
    }
    krv_set_hw_enc_manager(previous);
}

TEST_F(hw_enc_manager, the_products_platform_starts_the_probe_once_and_lends_the_configuration_nothing) {
    krvCHwEncManager m;
    ASSERT_EQ(m.Probe(nullptr), 0u);
    krvCHwEncManager* previous = krv_set_hw_enc_manager(&m);
    {
        hw_config a;
        a.Kinds({2, 0, 0, 0, 0});
        miravon::test::encode_frame frame(256, 192);
        ASSERT_EQ(a.get()->PrepareFrame(&frame.in), 0u);
        ASSERT_EQ(a.get()->Update(), 0u);
        // With no cores to open, the start job may already have finished by now, so the test can
        // say that state 1 was left but not which state was reached.
        EXPECT_NE(m.State(), 1);  // started
        ASSERT_TRUE(m.WaitStartJob(10000));
        const int state = m.State();
        ASSERT_EQ(a.get()->Update(), 0u);
        EXPECT_EQ(m.State(), state);  // not started again
        EXPECT_EQ(a.get()->hw_encoder(0), nullptr);
        EXPECT_EQ(a.get()->hw_active(0), 0);
    }
    krv_set_hw_enc_manager(previous);
}

TEST_F(hw_enc_manager, waiting_for_the_probe_sleeps_100ms_a_look_only_while_it_runs) {
    auto m = Make();
    std::promise<void> open;
    gate = open.get_future().share();
    ASSERT_EQ(m->Probe(nullptr), 0u);
    krvCHwEncManager* previous = krv_set_hw_enc_manager(m.get());
    {
        hw_config a;
        a.get()->SetSleeper(counting_sleeper);
        g_sleeps = 0;
        g_gate_opener = &open;
        // Nothing else here starts the probe: this call does it, then looks and sleeps until the
        // start job has run. The third sleep opens the gate.
        EXPECT_EQ(a.get()->WaitHwEncoderProbe(), 0u);
        g_gate_opener = nullptr;
        // The start job still has to finish after the gate opens, and the waiting side may look
        // and sleep again before it sees that. More than three sleeps are therefore allowed.
        EXPECT_GE(g_sleeps.load(), 3);
        EXPECT_EQ(m->State(), 4);
        // Probed already: no probe runs, so no sleep.
        g_sleeps = 0;
        EXPECT_EQ(number(a.get()->WaitHwEncoderProbe()), 8u);
        EXPECT_EQ(g_sleeps.load(), 0);
    }
    krv_set_hw_enc_manager(previous);
}

}  // namespace
