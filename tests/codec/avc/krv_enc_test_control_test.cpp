// The encoder's test control: which override bits force which tools, the printout, and the
// override file read from the user's own folder only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codec/avc/krv_enc_test_control.h"
#include "support/temp_dir.h"

namespace krv_enc_test_control_test {

using ns_avc::krvCEncTestControl;
using ns_avc::krvLayerEncodeConfig;
using ns_avc::krvSeqPreprocConfig;

// Holds a configuration of `count` layers whose starting values tell an untouched field from a
// written one: color_convert 7, md 4, and 1 for trans, sharpen and aq. All five layers are filled
// whatever the count, so a write past the last configured layer shows. params.pSpatialLayer points
// into the object itself, so a copy would still refer to the first object's layerParams.
struct tools {
    ns_util::krvEncodeLayerParam layerParams[5]{};
    ns_util::krvEncodeParam params{};
    krvSeqPreprocConfig seq{};
    krvLayerEncodeConfig layers[5]{};
    explicit tools(int count) {
        params.nSpatialLayerNum = count;
        params.pSpatialLayer = layerParams;
        seq.color_convert = 7;
        for (auto& l : layers) {
            l.md = 4;
            l.trans = 1;
            l.sharpen = 1;
            l.aq = 1;
        }
    }
};

TEST(enc_test_control, override_words_force_tools_only_with_their_enable_bit_and_test_mode) {
    struct row {
        int enable;
        uint32_t preproc, encode;
        int convert, md, trans;
    };
    // The top bit of each word is its enable bit: 0x8001 gives convert 1 and 0x8000 gives 2, while
    // 0x0001 leaves the 7. In the encode word, 0x80000400 turns md to 0 and trans to 2, and
    // 0x80000005 turns md alone to 5. The last row sets both words with test mode off, and the
    // starting values stay.
    const row rows[] = {
        {1, 0x8001, 0, 1, 4, 1},            {1, 0x8000, 0, 2, 4, 1},
        {1, 0x0001, 0, 7, 4, 1},            {1, 0, 0x80000400u, 7, 0, 2},
        {1, 0, 0x00000400u, 7, 4, 1},       {1, 0, 0x80000005u, 7, 5, 1},
        {0, 0x8001, 0x80000400u, 7, 4, 1},
    };
    for (const row& r : rows) {
        tools t(1);
        krvCEncTestControl c(nullptr, 0);
        c.enable = r.enable;
        c.preprocOverride = r.preproc;
        c.encodeOverride[0] = r.encode;
        c.ApplyOverrides(t.params, &t.seq, t.layers);
        EXPECT_EQ(t.seq.color_convert, r.convert) << std::hex << r.preproc << " " << r.encode;
        EXPECT_EQ(t.layers[0].md, r.md) << std::hex << r.encode;
        EXPECT_EQ(t.layers[0].trans, r.trans) << std::hex << r.encode;
    }
}

TEST(enc_test_control, analysis_fields_and_the_per_layer_words_written_in_test_mode) {
    tools t(3);
    krvCEncTestControl c(nullptr, 0);
    c.enable = 1;
    // The field from bit 6 up feeds detect_complx and holds 1, 2, 3 and 1 for layers 0 to 3. Layer
    // 2 lacks the enable bit 0x8000 and layer 3 lies beyond the count of three, so the 2 of layer
    // 1 must win; reading layer 3 as well would give 1.
    c.analyseOverride = {0x8000 | (1 << 6) | (3 << 8) | 0x15, 0x8000 | (2 << 6), 3 << 6, 0x8000 | (1 << 6), 0};
    c.preprocOverride = 0x8000 | (1 << 10) | (1 << 12) | (1 << 5);
    c.ApplyOverrides(t.params, &t.seq, t.layers);
    EXPECT_EQ(t.seq.detect_complx, 2);  // layer 1 is the last enabled one of three
    EXPECT_EQ(t.layers[0].aq, 3);
    EXPECT_EQ(t.layers[0].scene_change_detect, 1);
    EXPECT_EQ(t.layers[0].bgd, 1);
    EXPECT_EQ(t.layers[0].wp, 1);
    EXPECT_EQ(t.layers[1].aq, 0);
    EXPECT_EQ(t.layers[2].aq, 1);  // not enabled
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.gvDownsampleAllowed[static_cast<size_t>(i)], 1) << i;
        EXPECT_EQ(t.layers[i].sharpen, 1) << i;
    }
    EXPECT_EQ(c.gvDownsampleAllowed[3], 0);  // beyond the layer count
    // Without the enable bit both are written as 0.
    c.preprocOverride = (1 << 10) | (1 << 12);
    // This second call is the one that shows sharpen being written, since it starts at 1 and now
    // turns 0 in the three configured layers.
    c.ApplyOverrides(t.params, &t.seq, t.layers);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c.gvDownsampleAllowed[static_cast<size_t>(i)], 0) << i;
        EXPECT_EQ(t.layers[i].sharpen, 0) << i;
    }
    // Layer 3 lies past the count, so its starting 1 survives both calls.
    EXPECT_EQ(t.layers[3].sharpen, 1);
}

std::string printed(const krvCEncTestControl& c, const tools& t) {
    // The stream position after printing is the length of the text, so a disabled control, which
    // prints nothing, gives an empty string. The C library requires the rewind between writing and
    // reading on one stream.
    std::FILE* f = std::tmpfile();
    c.Print(t.params, t.seq, t.layers, f);
    std::string text(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), f), text.size());
    std::fclose(f);
    return text;
}

TEST(enc_test_control, the_printout_lists_the_sequence_and_every_layer) {
    tools t(1);
    t.params.nInputFrameRate = 29.97f;
    t.params.nSourceLevel = 2;
    t.params.nPreprocLevel = 1;
    t.layerParams[0] = {};
    t.layerParams[0].nWidth = 1280;
    t.layerParams[0].nHeight = 720;
    t.layerParams[0].nFrameRate = 15.0f;
    t.layerParams[0].nProfileIdx = 2;
    t.layerParams[0].nLevelIdx = 9;
    t.layerParams[0].nTemporalLayerNum = 3;
    t.layerParams[0].nLayerQosLevel = 1;
    t.layerParams[0].nLayerComplexityLevel = 2;
    t.layerParams[0].stRandomAccessCtrl.nPeriod = 60;
    t.layerParams[0].stReferenceFrameCtrl.nLongTermRefEnabled = 1;
    t.layerParams[0].stSliceThreadInfoCtrl.nSliceBytes = 1200;
    t.layers[0].source_width = 1920;
    t.layers[0].source_height = 1080;
    t.layers[0].trans = 2;
    // Shown inverted, as CABAC = 0; likewise trans 2 above comes out as Trans = 8 and not as the
    // stored number.
    t.layers[0].cavlc = 1;
    t.layers[0].me = 3;
    krvCEncTestControl c(nullptr, 0);
    EXPECT_EQ(printed(c, t), "");
    c.enable = 1;
    // Print reports the words beside the configuration it is given and applies nothing: these bits
    // are set, yet the tools listed are still those of `t`.
    c.analyseOverride[0] = 0x8004;
    c.encodeOverride[0] = 0x12;
    EXPECT_EQ(printed(c, t),
              "\nSrc 1920x1080, 30.0Hz, Source level = 2, Preproc level = 1"
              "\nPreproc Override Bitfield 0x0"
              "\nSequence Preprocessing Tools: \n\tColorConvert = 7, ColorRange = 0, ColorAdapt = 0, ColorRange =0, "
              "\n\tContentDetect = 0, DetectComplx = 0, ScrollDetect = 0, \n\tSpatialDenoise = 0"
              "\n\nNumber of Spatial Layers = 1"
              "\n\nS0 1280x720, 15.0Hz, ProfileIdx = 2, LevelIdx = 9, TempLayerNum = 3, QoS level = 1, "
              "Complx level = 2, RA Period = 60, LTR = 1, slice_bytes = 1200"
              "\nPicture Preprocessing Tools: \n\tGvDownsample allowed = 0, Sharpen = 1"
              "\nAnalyze Override Bitfield 0x8004"
              "\nAnalysis Tools: \n\tScene Change Detect = 0, BGD = 0, BGD_L = 0, WP = 0, \n\tText Detect = 0, "
              "\n\tAQ = 1"
              "\nEncode Override Bitfield 0x0012"
              "\nEncoding Tools: \n\tMD = 4, MD_adaptive = 0, MD_quality_enhance = 0, MD_non_standard = 0, ME = 3, "
              "\n\tTrans = 8, Q-Matrix = 0, NZ = 0, \n\tCABAC = 0, \n\tDeblock = 0, \n\tIDR_reencoding = 0, "
              "\n\tThread mode = 0\n\n");
}

TEST(enc_test_control, the_override_file_is_read_from_the_users_folder_only) {
    miravon::test::temp_dir dir;
    miravon::test::scoped_env config("XDG_CONFIG_HOME", dir.path());
    // A file in the shared temporary folder is never read.
    const bool planted = !std::filesystem::exists("/tmp/vsm.cfg");
    // Planted, and removed at the end, only when no such file was there, so one that belongs to
    // somebody else on this machine is neither overwritten nor deleted. The stream is a temporary,
    // closed at the semicolon, so its text is written out before the next call reads.
    if (planted) std::ofstream("/tmp/vsm.cfg") << "5\n";
    int32_t word = 0;
    ns_avc::krvReadVsmOverride(&word);
    EXPECT_EQ(word, 0);
    std::ofstream(dir / "vsm.cfg") << "3\n";
    ns_avc::krvReadVsmOverride(&word);
    EXPECT_EQ(word, 3);
    // The file still holds 3, yet a word that is already 2 keeps its value, unlike the 0 above.
    word = 2;  // left alone
    ns_avc::krvReadVsmOverride(&word);
    EXPECT_EQ(word, 2);
    std::ofstream(dir / "vsm.cfg") << "none\n";
    word = 1;
    ns_avc::krvReadVsmOverride(&word);
    EXPECT_EQ(word, 1);
    ns_avc::krvReadVsmOverride(nullptr);
    if (planted) std::filesystem::remove("/tmp/vsm.cfg");
}

}  // namespace
