// The encoder's debugging assistant in a temporary working folder, with its tick and date
// pinned: the configuration file's keys and reload rule, the instance filter, the option log's
// text, and the source and layer dumps (ffmpeg decodes what it dumped).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "codec/avc/krv_enc_assist.h"
#include "support/media_clips.h"
#include "support/temp_dir.h"

namespace krv_enc_assist_test {

using ns_avc::krvCEncAssit;
namespace opt = ns_avc::krv_enc_option;
namespace fs = std::filesystem;

// The clock that the assistant reads through test_tick. SetUp puts it back to 1000, and the reload
// test moves it by hand.
std::atomic<uint32_t> g_tick_ms{0};
uint32_t test_tick() {
    return g_tick_ms.load();
}
// Year, month, day, hour, minute, second and millisecond. They come back without leading zeros in
// the names the tests expect: folder dump2025-1-5, log 10-7-3, bitstream ms45.
void test_date(ns_util::krv_local_time* t) {
    *t = {2025, 1, 5, 10, 7, 3, 45};
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class enc_assist : public ::testing::Test {
protected:
    // The assistant's file names are relative, so the test moves the whole process into its
    // temporary folder. TearDown moves it back before dir_ is destroyed. Two of these tests cannot
    // share one process at the same time.
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
        g_tick_ms = 1000;
    }
    void TearDown() override { fs::current_path(old_); }

    // Opening truncates the old file, and the temporary stream closes at the end of the statement,
    // so the text is on disk before the assistant looks for it.
    static void WriteConfig(const std::string& text) { std::ofstream("krvcodec.cfg") << text; }
    static krvCEncAssit Make(int instance) { return krvCEncAssit(instance, &test_tick, &test_date); }

    miravon::test::temp_dir dir_;
    fs::path old_;
};

TEST_F(enc_assist, keys_take_their_defaults_and_base_prefixes_and_no_file_turns_everything_off) {
    struct row {
        const char* text;  // null: no file
        int filter, cfg, source, bs, loaded;
    };
    // Values follow the C prefixes: 010 is 8, 0x10 is 16 and 0x2 is 2. A missing filter key gives
    // -1 when there is a file, even an empty one, but 0 when there is none.
    const row rows[] = {
        {nullptr, 0, 0, 0, 0, 0},
        {"[section_common]\nprofile_filter = 0x2\n[section_encode]\nenable_dump_cfg = 010\n"
         "enable_dump_source = 1\nenable_dump_bs = 0x10\n",
         2, 8, 1, 16, 1},
        {"[section_encode]\nenable_dump_cfg = 1\n", -1, 1, 0, 0, 1},
        {"", -1, 0, 0, 0, 1},
    };
    for (const row& r : rows) {
        fs::remove("krvcodec.cfg");
        if (r.text) WriteConfig(r.text);
        // A new assistant for each row, because one that has just checked would not look at the
        // file again at the same tick.
        krvCEncAssit a = Make(0);
        EXPECT_EQ(a.ReloadConfig(), r.loaded) << (r.text ? r.text : "no file");
        EXPECT_EQ(a.ProfileFilter(), r.filter) << (r.text ? r.text : "no file");
        EXPECT_EQ(a.DumpCfg(), r.cfg);
        EXPECT_EQ(a.DumpSource(), r.source);
        EXPECT_EQ(a.DumpBs(), r.bs);
    }
    fs::remove("krvcodec.cfg");
    // The name exists but cannot be read as a configuration, and the result is the same as for no
    // file. With the switches off DumpFrame returns 0 even for null arguments, and the folder name
    // is available without a dump.
    fs::create_directory("krvcodec.cfg");  // a folder is no file
    krvCEncAssit a = Make(0);
    EXPECT_EQ(a.ReloadConfig(), 0);
    EXPECT_EQ(a.DumpFrame(nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(a.DumpDir(), "dump2025-1-5_pro0");
}

TEST_F(enc_assist, the_filter_admits_one_instance_or_all_when_its_key_is_missing) {
    const ns_util::krvEncLayerRequest refresh = {1};
    WriteConfig("[section_common]\nprofile_filter = 2\n[section_encode]\nenable_dump_cfg = 1\n");
    krvCEncAssit one = Make(1), two = Make(2);
    // DumpConfig loads the configuration by itself; nobody has called ReloadConfig on these two.
    one.DumpConfig(opt::kRefresh, &refresh);
    two.DumpConfig(opt::kRefresh, &refresh);
    EXPECT_FALSE(fs::exists("dump2025-1-5_pro1"));
    EXPECT_TRUE(fs::exists("dump2025-1-5_pro2/10-7-3.ucfg"));

    WriteConfig("[section_encode]\nenable_dump_cfg = 1\n");
    // New assistants again, so that they read the new file at once. Instance 1, shut out a moment
    // ago, now gets its folder, as does 7.
    krvCEncAssit three = Make(1), four = Make(7);
    three.DumpConfig(opt::kRefresh, &refresh);
    four.DumpConfig(opt::kRefresh, &refresh);
    EXPECT_TRUE(fs::exists("dump2025-1-5_pro1/10-7-3.ucfg"));
    EXPECT_TRUE(fs::exists("dump2025-1-5_pro7/10-7-3.ucfg"));
}

TEST_F(enc_assist, the_option_log_writes_each_record_as_labelled) {
    WriteConfig("[section_encode]\nenable_dump_cfg = 1\n");
    krvCEncAssit a = Make(3);
    // Plain pointers tie these together: the parameters point to the layer and the layer to the
    // rates, so all three must outlive the call that logs them.
    float rates[2] = {7.5f, 15.0f};
    ns_util::krvEncodeLayerParam layer{};
    layer.nWidth = 1280;
    layer.nHeight = 720;
    layer.nFrameRate = 15.0f;
    layer.nCodecMode = 2;
    layer.nProfileIdx = 100;
    layer.nLevelIdx = 31;
    layer.nToolsControlFlag = 5;
    layer.nTemporalLayerNum = 2;
    layer.pTemporalFrameRate = rates;
    layer.nBitrate = 1500000;
    layer.nFixQp = 28;
    layer.nLayerQosLevel = 2;
    layer.nLayerComplexityLevel = 1;
    layer.nEntropyCodingMode = 1;
    layer.stRandomAccessCtrl = {60, 2, 30};
    layer.stReferenceFrameCtrl = {4, 0, 1};
    layer.stSliceThreadInfoCtrl = {1200, 4, 2};
    ns_util::krvEncodeParam params{};
    params.nInputFrameRate = 30.0f;
    params.nActualFrameRate = 24.5f;
    params.nConnectMode = 0x1203;
    params.nSourceLevel = 3;
    // The log prints this flag and the source level as one 64-bit number, the flag in the upper
    // half: 1 * 4294967296 + 3 = 4294967299.
    params.nSourceProcFlag = 1;
    params.nPreprocLevel = 2;
    params.nSpatialLayerNum = 1;
    params.pSpatialLayer = &layer;
    const ns_util::krvEncLossReport loss = {1, 2, 65535};
    const ns_util::krvEncAckReport ack = {0, 77};
    const ns_util::krvEncKeyFrameRequest key = {2, 9};
    const ns_util::krvEncLayerRequest refresh = {4}, recovery = {3};
    // Only the first of the two rates appears in the log.
    const ns_util::krvEncFrameRateRange rate = {25.0f, 10.0f};
    a.DumpConfig(opt::kParams, &params);
    a.DumpConfig(opt::kLossReport, &loss);
    a.DumpConfig(opt::kAcknowledgement, &ack);
    a.DumpConfig(opt::kKeyFrame, &key);
    a.DumpConfig(opt::kRefresh, &refresh);
    a.DumpConfig(opt::kFrameRateRange, &rate);
    a.DumpConfig(opt::kRecoveryRequest, &recovery);
    // An option the log has no text for still gets its heading, with nothing after it, whatever
    // the pointer refers to.
    a.DumpConfig(9, &recovery);

    // The heading of one record. It begins with a line break of its own, which is why most of the
    // records below can end without one.
    const auto head = [](int id) {
        return "\n# ========================================== #\n[input] config num: 0, frame num: 0\n"
               "time: 2025-1-5 10:7:3:45\ntype: " +
               std::to_string(id) + "\n# ========================================== #\n";
    };
    // The text is compared byte for byte, uneven spaces and line breaks included. The connect mode
    // is printed in decimal, so 0x1203 appears as 4611.
    const std::string expected =
        head(1) +
        "\n nInputFrameRate:30\n nActualFrameRate:24.5 nConnectMode:4611\n nSourceLevel:4294967299"
        "\n nPreprocLevel:2\n nSpatialLayerNum:1-[spatial 0]:\n stSize:1280 x 720\n nFrameRate:15"
        "\n nCodecMode:2\n nProfileIdx:100\n nLevelIdx:31\n nToolsControlFlag:5\n nTemporalLayerNum:2"
        "--[temporal 0]\n nTemporalFrameRate:7.5--[temporal 1]\n nTemporalFrameRate:15"
        " nBitrate:1500000\n nFixQp:28 nLayerQosLevel:2\n nLayerComplexityLevel:1\n nEntropyCodingMode:1"
        " stRandomAccessCtrl:60/2/30\n\n stReferenceFrameCtrl:4/0/1\n\n stSliceThreadInfoCtrl:1200/4/2\n" +
        head(2) + " nDependencyId:1\n nTemporalId:2\n nLastReceivedPicId:65535" + head(3) +
        " nDependencyId:0\n nUsedIPicId:77" + head(4) + " nDependencyId:2\n nRequestNumber:9" + head(5) +
        " nDependencyId:4" + head(6) + " FrameRate:25" + head(20) + " nDependencyId:3" + head(9);
    EXPECT_EQ(read_text("dump2025-1-5_pro3/10-7-3.ucfg"), expected);
}

TEST_F(enc_assist, an_edit_is_seen_at_the_first_check_3001_ms_after_the_previous_check) {
    WriteConfig("[section_encode]\nenable_dump_bs = 0\n");
    krvCEncAssit a = Make(0);
    EXPECT_EQ(a.ReloadConfig(), 1);
    WriteConfig("[section_encode]\nenable_dump_bs = 1\n");
    // The first check happens at 1000, and the next three each come exactly 3000 ms after the one
    // before, which is not enough. Each check restarts the wait even though it reads nothing;
    // counted from the last reading, the edit would already show at 7000. The last gap is 3001.
    const struct {
        uint32_t at_ms;
        int bs;
    } checks[] = {{4000, 0}, {7000, 0}, {10000, 0}, {13001, 1}};
    for (const auto& c : checks) {
        g_tick_ms = c.at_ms;
        EXPECT_EQ(a.ReloadConfig(), 1);
        EXPECT_EQ(a.DumpBs(), c.bs) << c.at_ms;
    }
}

TEST_F(enc_assist, sources_and_layers_go_to_their_files_and_the_layers_decode_in_ffmpeg) {
    if (!miravon::test::have_ffmpeg_x264()) MIRAVON_SKIP_NOT_INSTALLED("ffmpeg with libx264");
    WriteConfig("[section_encode]\nenable_dump_bs = 1\nenable_dump_source = 1\n");
    krvCEncAssit a = Make(0);

    // Three access units of a 320x240 stream, delimiters taken off, so the first starts with
    // its SPS.
    std::vector<std::string> md5s;
    std::vector<std::vector<uint8_t>> units = miravon::test::make_h264_clip(dir_, "clip.264", 320, 240, 3, "", &md5s);
    ASSERT_EQ(units.size(), 3u);
    // Six bytes go: a four-byte start code and the two-byte delimiter unit. The next start code
    // then leads, which puts the SPS header 0x67 at index 4.
    for (auto& u : units) u.erase(u.begin(), u.begin() + 6);
    ASSERT_EQ(units[0][4], 0x67);

    ns_util::krvEncodeLayerParam sizes[2]{};
    sizes[0].nWidth = 320;
    sizes[0].nHeight = 240;
    sizes[1].nWidth = 640;
    sizes[1].nHeight = 480;
    ns_util::krvEncodeParam params{};
    params.nSpatialLayerNum = 2;
    params.pSpatialLayer = sizes;
    // I420 takes one and a half bytes a sample: 1280 * 720 * 3 / 2 = 1,382,400, so three dumped
    // pictures make a file three times that size.
    std::vector<uint8_t> picture(1280 * 720 * 3 / 2, 0x55);
    ns_util::krvPicture source{};
    source.width = 1280;
    source.height = 720;
    source.format = 1280;  // I420
    ns_util::krv_set_picture_planes(&source, picture.data());

    // Layer 1 has no SPS and no file yet: the bitstream dump stops there.
    ns_util::krvBitstreamDesc layers[2]{};
    // Layer 0 starts its file with the first unit, which has an SPS, and the two later ones are
    // appended to it. Layer 1 is given the second unit each time. The call returns 1 even though
    // that layer is not written.
    for (size_t i = 0; i < units.size(); ++i) {
        layers[0].data = units[i].data();
        layers[0].length = static_cast<int32_t>(units[i].size());
        layers[1].data = units[1].data();
        layers[1].length = static_cast<int32_t>(units[1].size());
        EXPECT_EQ(a.DumpFrame(&source, layers, 2, &params), 1);
    }
    const std::string layer0 = "dump2025-1-5_pro0/bs0_320x240_h10-m7-s3-ms45.264";
    ASSERT_TRUE(fs::exists(layer0));
    EXPECT_FALSE(fs::exists("dump2025-1-5_pro0/bs1_640x480_h10-m7-s3-ms45.264"));
    // Equal checksums for the three pictures show that the units reached the file complete and in
    // order.
    EXPECT_EQ(miravon::test::ffmpeg_frame_md5s(layer0, "yuv420p"), md5s);
    EXPECT_EQ(fs::file_size("dump2025-1-5_pro0/src1280x720_f1280.yuv"), 3 * picture.size());

    // Size and format are part of the file's name, so this picture opens a new file, and the
    // format also decides the ending. With 0 layers the call dumps the source alone.
    source.format = 9;  // RGB24
    source.width = 16;
    source.height = 2;
    ns_util::krv_set_picture_planes(&source, picture.data());
    EXPECT_EQ(a.DumpFrame(&source, layers, 0, &params), 1);
    EXPECT_EQ(fs::file_size("dump2025-1-5_pro0/src16x2_f9.rgb"), 16u * 2 * 3);
}

}  // namespace
