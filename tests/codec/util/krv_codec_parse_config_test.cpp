/*
 * Checks how the encoder and decoder configuration parsers turn a file, and command-line options
 * placed after it, into parameter records. There are two routes: ParseFile loads and fills in one
 * call, while after ParseArgs the record is filled by a separate call to FillEncodeParam or
 * FillDecodeOption. In the table tests the records start out full of a byte pattern, so the checks
 * see what was written and, for the encoder, also that nothing beyond the layer and rate limits
 * was touched. Where a record narrows or limits a value, the parser's getters show what the
 * configuration itself still holds.
 */
#include "codec/util/krv_codec_parse_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cfg_test_support.h"
#include "support/temp_dir.h"

namespace ns_util {
namespace krv_codec_parse_config_test {

using miravon::test::temp_dir;
using miravon::test::write_file;

// Any byte that is neither 0 nor a usual default would do. A 16-bit field that nobody writes then
// reads as 0xa5a5, which one of the tests looks for.
constexpr uint8_t kGuard = 0xa5;

// The caller's arrays at their real size (5 layers, 5 rates each), with one guard record
// and one guard rate behind them, all filled with a pattern.
struct encode_record {
    krvEncodeParam param;
    krvEncodeLayerParam layers[kKrvMaxSpatialLayers + 1];
    float rates[kKrvMaxSpatialLayers + 1][kKrvMaxTemporalLayers + 1];

    // The patterns go in first, since filling param or layers afterwards would overwrite the
    // pointers. The pointers lead into this same object, so a copied record would still refer to
    // the arrays of the first one; helpers therefore take it by pointer or reference.
    encode_record() {
        std::memset(&param, kGuard, sizeof param);
        std::memset(layers, kGuard, sizeof layers);
        std::memset(rates, kGuard, sizeof rates);
        param.pSpatialLayer = layers;
        // The bound is inclusive so that the guard layer gets a pointer too. layer_untouched can
        // then treat index 5 like the others, and a stray write through that pointer lands in the
        // guard rates.
        for (int l = 0; l <= kKrvMaxSpatialLayers; ++l)
            layers[l].pTemporalFrameRate = rates[l];
    }
    // Rebuilds the state the constructor left, pattern plus pointer, and compares raw memory, so a
    // change in any field is noticed without naming the fields. The const_cast only makes the
    // pointer types match; nothing is written through it.
    bool layer_untouched(int l) const {
        krvEncodeLayerParam pattern;
        std::memset(&pattern, kGuard, sizeof pattern);
        pattern.pTemporalFrameRate = const_cast<float*>(rates[l]);
        return std::memcmp(&pattern, &layers[l], sizeof pattern) == 0;
    }
    // Looks at the bytes and not at the float value, so only the exact pattern counts as
    // unwritten. A rate set to 0.0 is therefore a written one.
    bool rate_untouched(int l, int t) const {
        uint8_t bytes[sizeof(float)];
        std::memcpy(bytes, &rates[l][t], sizeof bytes);
        for (uint8_t b : bytes)
            if (b != kGuard) return false;
        return true;
    }
};

using test::command_line;

// Size and rate are parameters because they differ between layers: layer 0 takes them from the
// source settings, while later layers fall back to 0. The other values are the same for any layer
// without a section of its own.
void expect_default_layer(const krvEncodeLayerParam& l, int width, int height, float rate) {
    EXPECT_EQ(l.nWidth, width);
    EXPECT_EQ(l.nHeight, height);
    EXPECT_FLOAT_EQ(l.nFrameRate, rate);
    EXPECT_EQ(l.nCodecMode, 0);
    EXPECT_EQ(l.nProfileIdx, 2);
    EXPECT_EQ(l.nLevelIdx, -1);
    EXPECT_EQ(l.nCustomMaxMbps, 0);
    EXPECT_EQ(l.nMaxStaticMbps, 0);
    EXPECT_EQ(l.nToolsControlFlag, 0);
    // This default of one temporal layer is why exactly one rate per layer is written when the
    // file gives no count.
    EXPECT_EQ(l.nTemporalLayerNum, 1);
    EXPECT_EQ(l.nBitrate, 0);
    EXPECT_EQ(l.nFixQp, 24);
    EXPECT_EQ(l.nLayerQosLevel, 2);
    EXPECT_EQ(l.nLayerComplexityLevel, 2);
    EXPECT_EQ(l.nEntropyCodingMode, 0);
    EXPECT_EQ(l.stRandomAccessCtrl.nPeriod, 320);
    EXPECT_EQ(l.stRandomAccessCtrl.nType, 0);
    EXPECT_EQ(l.stRandomAccessCtrl.nFixQp, 0);
    EXPECT_EQ(l.stReferenceFrameCtrl.nRefFrameNum, 16);
    EXPECT_EQ(l.stReferenceFrameCtrl.nSingleRefUsed, 0);
    EXPECT_EQ(l.stReferenceFrameCtrl.nLongTermRefEnabled, 0);
    EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceBytes, 0);
    EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceNum, 0);
    EXPECT_EQ(l.stSliceThreadInfoCtrl.nThreadNum, 0);
}

TEST(encoder_test_config, empty_or_missing_file_gives_the_default_record) {
    temp_dir dir;
    write_file(dir / "empty.cfg", "");
    // Both paths must lead to the same record: a file that cannot be opened counts as one that
    // sets nothing.
    for (const std::string& path : {dir / "empty.cfg", dir / "missing.cfg"}) {
        SCOPED_TRACE(path);
        encode_record r;
        krvCEncParseConfig parser;
        parser.ParseFile(&r.param, path.c_str());
        EXPECT_FLOAT_EQ(r.param.nInputFrameRate, 30.0f);
        EXPECT_FLOAT_EQ(r.param.nActualFrameRate, 30.0f);
        EXPECT_EQ(r.param.nConnectMode, 3);
        EXPECT_EQ(r.param.nReserved, 0xa5a5);  // not the configuration's field
        EXPECT_EQ(r.param.nSourceLevel, 0);
        EXPECT_EQ(r.param.nSourceProcFlag, 0u);
        EXPECT_EQ(r.param.nPreprocLevel, 2);
        EXPECT_EQ(r.param.nSpatialLayerNum, 1);
        // The parser fills the caller's array in place and must leave the pointer to it alone.
        EXPECT_EQ(r.param.pSpatialLayer, r.layers);
        expect_default_layer(r.layers[0], 0, 0, 30.0f);
        EXPECT_EQ(r.layers[0].pTemporalFrameRate, r.rates[0]);
        // The rate of a temporal layer does not follow the layer's 30 frames per second; without
        // an entry it is 0.
        EXPECT_FLOAT_EQ(r.rates[0][0], 0.0f);
        EXPECT_TRUE(r.rate_untouched(0, 1));
        EXPECT_TRUE(r.layer_untouched(1));
    }
}

// A file, and options after it when any, through the encoder parser into a record.
void fill(encode_record* r, krvCEncParseConfig* parser, const std::string& path,
          std::vector<std::string> args) {
    // With no options, ParseFile covers loading and filling. Otherwise the two steps are separate,
    // which tests the other route to the same record.
    if (args.empty()) {
        parser->ParseFile(&r->param, path.c_str());
        return;
    }
    // The configuration path has to come before the options, so that they are applied on top of
    // the loaded file.
    args.insert(args.begin(), path);
    const command_line line(std::move(args));
    // The macro can return only from a void function, and a failure here leaves fill but not the
    // test that called it.
    ASSERT_EQ(parser->ParseArgs(line.argc(), line.argv.data()), 1);
    parser->FillEncodeParam(&r->param);
}

using encode_check = std::function<void(const encode_record&, const krvCEncParseConfig&)>;

TEST(encoder_test_config, files_and_options_fill_the_record) {
    // 32 binary digits with only the first and last set, which is 0x80000001: too large for a
    // signed 32-bit value but not for an unsigned one.
    const std::string bits_32 = "1" + std::string(30, '0') + "1";
    // A check receives the parser along with the record, since some settings are visible only
    // through getters and others are cut down on their way into the record.
    const struct {
        const char* name;
        std::string file;
        std::vector<std::string> args;
        encode_check check;
    } cases[] = {
        {"layer 0 takes the source size and rate, later layers none",
         "[section_basic]\nsource_width = 1280\nsource_height = 720\nsource_frame_rate = 15\n"
         "[section_enc_common]\nspatial_layer_num = 2\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) {
             EXPECT_FLOAT_EQ(r.param.nInputFrameRate, 15.0f);
             EXPECT_FLOAT_EQ(r.param.nActualFrameRate, 15.0f);
             EXPECT_EQ(r.param.nSpatialLayerNum, 2);
             expect_default_layer(r.layers[0], 1280, 720, 15.0f);
             // The source size and rate are handed to layer 0 only, so layer 1 has zeros although
             // the file names a source.
             expect_default_layer(r.layers[1], 0, 0, 0.0f);
             EXPECT_TRUE(r.layer_untouched(2));
         }},
        {"a layer count of 0 reads no layer",
         "[section_enc_common]\nspatial_layer_num = 0\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) {
             EXPECT_EQ(r.param.nSpatialLayerNum, 0);
             EXPECT_TRUE(r.layer_untouched(0));
         }},
        {"a negative layer count reads no layer",
         "[section_enc_common]\nspatial_layer_num = -3\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) {
             // The negative count is passed on as it stands; only the loop over the layers treats
             // it as none.
             EXPECT_EQ(r.param.nSpatialLayerNum, -3);
             EXPECT_TRUE(r.layer_untouched(0));
         }},
        {"more than 5 layers: 5 read, the count kept for the codec to refuse",
         "[section_enc_common]\nspatial_layer_num = 7\n[section_enc_spatial_4]\ntarget_width = 64\n"
         "[section_enc_spatial_5]\ntarget_width = 32\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig& p) {
             EXPECT_EQ(r.param.nSpatialLayerNum, 7);
             // Index 4 is the last layer the array has room for, so its section is still used
             // while the one for index 5 stays out of the record.
             EXPECT_EQ(r.layers[4].nWidth, 64);
             EXPECT_TRUE(r.layer_untouched(5));
             // The getter asks the dictionary by index and is not held to the five layers, so the
             // width of the sixth section can still be read.
             EXPECT_EQ(p.GetLayerTargetWidth(5), 32);
         }},
        {"more than 5 temporal layers: 5 rates read",
         "[section_enc_spatial_0]\ntemporal_layer_num = 9\n"
         "[section_enc_spatial_0_temporal_1]\nframe_rate = "
         "15\n[section_enc_spatial_0_temporal_4]\nframe_rate = 7.5\n"
         "[section_enc_spatial_0_temporal_5]\nframe_rate = 3\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig& p) {
             // The count stays at 9 while the writing of rates stops after five, so the field can
             // be larger than the number of rates filled in.
             EXPECT_EQ(r.layers[0].nTemporalLayerNum, 9);
             // Temporal layer 0 has no section here and so gets 0, which is still a write over the
             // guard pattern.
             EXPECT_FLOAT_EQ(r.rates[0][0], 0.0f);
             EXPECT_FLOAT_EQ(r.rates[0][1], 15.0f);
             EXPECT_FLOAT_EQ(r.rates[0][4], 7.5f);
             EXPECT_TRUE(r.rate_untouched(0, 5));
             EXPECT_FLOAT_EQ(p.GetTemporalFrameRate(0, 5), 3.0f);
         }},
        {"the temporal count keeps 8 bits",
         "[section_enc_spatial_0]\ntemporal_layer_num = 258\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) {
             // 258 is 0x102 and its low 8 bits are 2. The narrowed count then decides how many
             // rates are written: indexes 0 and 1, but not 2.
             EXPECT_EQ(r.layers[0].nTemporalLayerNum, 2);
             EXPECT_FLOAT_EQ(r.rates[0][1], 0.0f);
             EXPECT_TRUE(r.rate_untouched(0, 2));
         }},
        {"processed high-quality source",
         "[section_enc_common]\nsource_level = SOURCE_LEVEL_HIGH_QUALITY_PROCESSED\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) {
             // This one name sets two fields, the level and the flag 0x8000. The plain
             // high-quality name in the next case sets the level to 1 and leaves the flag at 0.
             EXPECT_EQ(r.param.nSourceLevel, 2);
             EXPECT_EQ(r.param.nSourceProcFlag, 0x8000u);
         }},
        {"high-quality source",
         "[section_enc_common]\nsource_level = SOURCE_LEVEL_HIGH_QUALITY\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) {
             EXPECT_EQ(r.param.nSourceLevel, 1);
             EXPECT_EQ(r.param.nSourceProcFlag, 0u);
         }},
        {"common names",
         "[section_enc_common]\nconnect_mode = CONNECT_POINT_TO_DEVICE\npreproc_level = "
         "PROC_LEVEL_MEDIUM_QUALITY\n"
         "profile = PROFILE_MOVIE_DESKTOP\nrec_file_name = rec.yuv\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig& p) {
             EXPECT_EQ(r.param.nConnectMode, 0x3000);
             EXPECT_EQ(r.param.nPreprocLevel, 1);
             // The default of -1 differs from the expected 2, so a name that was not recognised
             // would show.
             EXPECT_EQ(p.GetProfile(-1), 2);
             EXPECT_STREQ(p.GetRecFileName(), "rec.yuv");
         }},
        {"recording connection",
         "[section_enc_common]\nconnect_mode = CONNECT_POINT_TO_RECORDING\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) { EXPECT_EQ(r.param.nConnectMode, 0x2001); }},
        {"every layer key",
         "[section_enc_spatial_0]\ntarget_width = 0x280\ntarget_height = 360\nframe_rate = 12.5\n"
         "codec_mode = CODEC_MODE_HARDWARE_FORCE\nprofile_idx = PROFILE_IDX_MAIN\nlevel_idx = 200\n"
         "bitrate = 500000\nfixqp = 30\nqos_level = QOS_LEVEL_SMOOTH_BITRATES\n"
         "complexity_level = COMPLEXITY_LEVEL_LOW\nentropy_coding_mode = ENTROPY_CODE_CAVLC\n"
         "[section_enc_spatial_0_capability_param]\ncustom_max_mbps = 300\nmax_static_mbps = 7\n"
         "tools_control_flag = 5\n"
         "[section_enc_spatial_0_random_access]\nperiod = 60\ntype = 257\nfixqp = 28\n"
         "[section_enc_spatial_0_reference_frame]\nref_frame_num = 0x104\nsingle_ref_used = 1\n"
         "long_term_ref_enabled = 1\n"
         "[section_enc_spatial_0_slice_thread_info]\nslice_bytes = 1200\nslice_num = 4\nthread_num = 2\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) {
             const krvEncodeLayerParam& l = r.layers[0];
             EXPECT_EQ(l.nWidth, 640);
             EXPECT_EQ(l.nHeight, 360);
             EXPECT_FLOAT_EQ(l.nFrameRate, 12.5f);
             EXPECT_EQ(l.nCodecMode, 3);
             EXPECT_EQ(l.nProfileIdx, 1);
             // The field keeps 8 signed bits, so 200 becomes 200 - 256 = -56.
             EXPECT_EQ(l.nLevelIdx, -56);
             // Here too only the low 8 bits remain: 300 - 256 = 44. Below, type 257 becomes 1 and
             // ref_frame_num 0x104, which is 260, becomes 4 in the same way.
             EXPECT_EQ(l.nCustomMaxMbps, 44);
             EXPECT_EQ(l.nMaxStaticMbps, 7);
             EXPECT_EQ(l.nToolsControlFlag, 5);
             EXPECT_EQ(l.nBitrate, 500000);
             EXPECT_EQ(l.nFixQp, 30);
             EXPECT_EQ(l.nLayerQosLevel, 1);
             EXPECT_EQ(l.nLayerComplexityLevel, 0);
             EXPECT_EQ(l.nEntropyCodingMode, 1);
             EXPECT_EQ(l.stRandomAccessCtrl.nPeriod, 60);
             EXPECT_EQ(l.stRandomAccessCtrl.nType, 1);
             EXPECT_EQ(l.stRandomAccessCtrl.nFixQp, 28);
             EXPECT_EQ(l.stReferenceFrameCtrl.nRefFrameNum, 4);
             EXPECT_EQ(l.stReferenceFrameCtrl.nSingleRefUsed, 1);
             EXPECT_EQ(l.stReferenceFrameCtrl.nLongTermRefEnabled, 1);
             EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceBytes, 1200);
             EXPECT_EQ(l.stSliceThreadInfoCtrl.nSliceNum, 4);
             EXPECT_EQ(l.stSliceThreadInfoCtrl.nThreadNum, 2);
         }},
        {"unknown names give the defaults",
         "[section_enc_common]\nconnect_mode = point\nsource_level = 2\npreproc_level = "
         "PROC_LEVEL_high_QUALITY\n"
         "[section_enc_spatial_0]\ncodec_mode = 1\nprofile_idx = HIGH\nentropy_coding_mode = CAVLC\n",
         {},
         [](const encode_record& r, const krvCEncParseConfig&) {
             // Names must match in full and in case, and a number in place of a name is not
             // accepted. So "2" as source level gives the default 0, and "PROC_LEVEL_high_QUALITY"
             // gives the default 2.
             EXPECT_EQ(r.param.nConnectMode, 3);
             EXPECT_EQ(r.param.nSourceLevel, 0);
             EXPECT_EQ(r.param.nPreprocLevel, 2);
             EXPECT_EQ(r.layers[0].nCodecMode, 0);
             EXPECT_EQ(r.layers[0].nProfileIdx, 2);
             EXPECT_EQ(r.layers[0].nEntropyCodingMode, 0);
         }},
        {"bit fields are base-2 digits",
         "[section_enc_common]\noverride_bitfield_preproc = " + bits_32 +
             "\n[section_enc_spatial_1_bitfield]\noverride_bitfield_analyze = 101\noverride_bitfield_enc = " +
             bits_32 + "\n",
         {},
         [](const encode_record&, const krvCEncParseConfig& p) {
             // The signed getter stops at the largest 32-bit int, whereas the unsigned getter
             // below returns the same digits as 0x80000001.
             EXPECT_EQ(p.GetOverrideBitfieldPreproc(), 0x7fffffff);
             EXPECT_EQ(p.GetLayerOverrideBitfieldAnalyze(1), 5u);
             EXPECT_EQ(p.GetLayerOverrideBitfieldEnc(1), 0x80000001u);
             // Only layer 1 has a bit field section, so layer 0 gives the default 0.
             EXPECT_EQ(p.GetLayerOverrideBitfieldAnalyze(0), 0u);
         }},
        {"options after the file",
         "[section_basic]\nsource_width = 640\n[section_enc_spatial_1]\nfixqp = 20\n",
         {"-sw", "1280", "-spatial_layer_num", "2", "-qp1", "30", "-tc1", "5", "-fr1", "7.5", "-pidx0",
          "PROFILE_IDX_BASELINE"},
         [](const encode_record& r, const krvCEncParseConfig&) {
             EXPECT_EQ(r.param.nSpatialLayerNum, 2);
             // The option -sw replaces the file's source width of 640, and layer 0 takes the new
             // value because it has no target width of its own.
             EXPECT_EQ(r.layers[0].nWidth, 1280);
             EXPECT_EQ(r.layers[0].nProfileIdx, 0);
             // The digit at the end of an option picks the layer: -qp1 replaces the fixqp of 20
             // that the file gives for layer 1.
             EXPECT_EQ(r.layers[1].nFixQp, 30);
             EXPECT_EQ(r.layers[1].nToolsControlFlag, 5);
             EXPECT_FLOAT_EQ(r.layers[1].nFrameRate, 7.5f);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir / "run.cfg", c.file);
        // Record, parser and directory are new for each case, because a value left from the case
        // before could make a missing write look right.
        encode_record r;
        krvCEncParseConfig parser;
        fill(&r, &parser, dir / "run.cfg", c.args);
        c.check(r, parser);
    }
}

TEST(encoder_test_config, null_arrays_are_not_written) {
    temp_dir dir;
    write_file(dir / "run.cfg", "[section_enc_common]\nspatial_layer_num = 2\n");
    krvCEncParseConfig parser;
    // Zeroed, so the layer pointer is null: the layer count must still arrive while the layers are
    // skipped.
    krvEncodeParam param{};
    parser.ParseFile(&param, (dir / "run.cfg").c_str());
    EXPECT_EQ(param.nSpatialLayerNum, 2);

    krvEncodeLayerParam layers[kKrvMaxSpatialLayers]{};
    param.pSpatialLayer = layers;
    // The parser keeps what it loaded, so a second record setup can be filled without reading the
    // file again. This time there are layers, but their rate pointers are null.
    parser.FillEncodeParam(&param);
    EXPECT_EQ(layers[1].nFixQp, 24);
    EXPECT_EQ(layers[1].pTemporalFrameRate, nullptr);

    krvEncodeLayerParam copy{};
    // The address serves only as a recognisable pointer that is not null; it must still be there
    // after the call.
    copy.pTemporalFrameRate = reinterpret_cast<float*>(&copy);
    const krvEncodeLayerParam read = parser.ReadLayer(0, &copy);
    EXPECT_EQ(read.nFixQp, 24);
    EXPECT_EQ(copy.pTemporalFrameRate, reinterpret_cast<float*>(&copy));
    // The layer is also the return value, so the second argument may be null.
    EXPECT_EQ(parser.ReadLayer(1, nullptr).stRandomAccessCtrl.nPeriod, 320);
    // Nothing is checked afterwards; the call passes by returning, with no record to write to.
    parser.FillEncodeParam(nullptr);
}

TEST(decoder_test_config, files_and_options_fill_the_option_record) {
    const struct {
        const char* name;
        std::string file;
        std::vector<std::string> args;
        // Expected values follow the record's field order. Names belong to their parser:
        // CONNECT_POINT_TO_DEVICE is 0x300 here but 0x3000 for the encoder, and the recording and
        // forced hardware names, which the encoder knows, fall back to the defaults 2 and 0.
        krvDecodeOption expect;
    } cases[] = {
        {"empty file", "", {}, {2, 0, 0, 2, 0, 0}},
        {"device connection",
         "[section_dec_common]\nconnect_mode = CONNECT_POINT_TO_DEVICE\n",
         {},
         {0x300, 0, 0, 2, 0, 0}},
        {"the encoder's recording connection is unknown here",
         "[section_dec_common]\nconnect_mode = CONNECT_POINT_TO_RECORDING\n",
         {},
         {2, 0, 0, 2, 0, 0}},
        {"every key",
         "[section_dec_common]\nconnect_mode = CONNECT_POINT_TO_POINT\ndecode_input_mode = "
         "DECODE_INPUT_MODE_NAL\n"
         "codec_mode = CODEC_MODE_HARDWARE\npostproc_level = PROC_LEVEL_LOW_QUALITY\npostproc_flag = 1\n",
         {},
         {2, 1, 2, 0, 1, 0}},
        {"no forced hardware mode for the decoder",
         "[section_dec_common]\ncodec_mode = CODEC_MODE_HARDWARE_FORCE\n",
         {},
         {2, 0, 0, 2, 0, 0}},
        {"options",
         "[section_dec_common]\npostproc_flag = 0\n",
         {"-decode_input_mode", "DECODE_INPUT_MODE_NAL", "-pflag", "1", "-plevel",
          "PROC_LEVEL_MEDIUM_QUALITY", "-codec_mode", "CODEC_MODE_SOFTWARE_WPP", "-connect_mode",
          "CONNECT_POINT_TO_DEVICE"},
         {0x300, 1, 1, 1, 1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        write_file(dir / "run.cfg", c.file);
        krvDecodeOption option;
        // A field the parser forgets would keep the pattern and fail its comparison. That matters
        // most for hwFlags, whose expected 0 comes from no key in these files.
        std::memset(&option, kGuard, sizeof option);
        krvCDecParseConfig parser;
        if (c.args.empty()) {
            parser.ParseFile(&option, (dir / "run.cfg").c_str());
        } else {
            // The case is const, so the path is put in front of a copy of its options.
            std::vector<std::string> args = c.args;
            args.insert(args.begin(), dir / "run.cfg");
            // The object is named so that the argument strings stay alive until ParseArgs has
            // returned.
            const command_line line(args);
            ASSERT_EQ(parser.ParseArgs(line.argc(), line.argv.data()), 1);
            parser.FillDecodeOption(&option);
        }
        EXPECT_EQ(option.optionWord, c.expect.optionWord);
        EXPECT_EQ(option.singleNal, c.expect.singleNal);
        EXPECT_EQ(option.path, c.expect.path);
        EXPECT_EQ(option.ppLevel, c.expect.ppLevel);
        EXPECT_EQ(option.ppFlag, c.expect.ppFlag);
        EXPECT_EQ(option.hwFlags, 0);
    }
}

TEST(decoder_test_config, text_and_bit_field_getters) {
    temp_dir dir;
    write_file(
        dir / "run.cfg",
        "[section_dec_common]\ninfo_file_name = info.txt\nprofile = PROFILE_CAMERA_MOBILE\n"
        "override_bitfield_dec = 101\noverride_bitfield_postproc = 11111111111111111111111111111111\n");
    krvCDecParseConfig parser;
    krvDecodeOption option{};
    parser.ParseFile(&option, (dir / "run.cfg").c_str());
    EXPECT_STREQ(parser.GetInfoFileName(), "info.txt");
    EXPECT_EQ(parser.GetProfile(-1), 1);
    EXPECT_EQ(parser.GetOverrideBitfieldDec(), 5u);
    // Thirty-two ones fill the unsigned type exactly, so nothing is cut off; 101 in the line above
    // is binary for 5.
    EXPECT_EQ(parser.GetOverrideBitfieldPostproc(), 0xffffffffu);

    // A parser that never loaded anything still answers: null for text, the caller's default for
    // the profile and 0 for bit fields.
    krvCDecParseConfig empty;
    EXPECT_EQ(empty.GetInfoFileName(), nullptr);
    EXPECT_EQ(empty.GetProfile(-1), -1);
    EXPECT_EQ(empty.GetOverrideBitfieldDec(), 0u);
}

}  // namespace
}  // namespace ns_util
