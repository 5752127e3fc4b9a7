/*
 * Checks how command lines and .cfg files become configuration values, and how typed getters read
 * them back. A list of words is turned into argc and argv, ParseArgs stores recognised options as
 * "section:key" entries in a reader, and the tests look at that reader directly, through a text
 * dump, or through the getters. The reader exists only after ParseArgs has been given at least one
 * argument, so the getters are also tried without it. The option tables are run against all the
 * parser classes, which shows both what a parser accepts and what it must leave alone.
 */
#include "codec/util/krv_parse_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfg_test_support.h"
#include "codec/util/krv_codec_parse_config.h"
#include "codec/util/krv_picture.h"
#include "support/temp_dir.h"

namespace ns_util {
namespace krv_parse_config_test {

using miravon::test::temp_dir;
using miravon::test::write_file;

using test::command_line;

// Passing null as the default lets a caller tell a missing key from one with an empty value. A
// parser that has no reader yet also gives null, so "missing" covers both cases.
const char* lookup(const krvCComParseConfig& parser, const std::string& key) {
    return parser.GetCfgParser() ? parser.GetCfgParser()->GetString(key.c_str(), 256, nullptr) : nullptr;
}

struct expected_key {
    std::string key;
    // The pointer is not owned, so the text behind it must live as long as the table does; this is
    // why the long texts below are named variables declared before the cases.
    const char* value;  // null: must be missing
};

TEST(test_config_parser, command_lines_fill_the_configuration) {
    // 255 characters is the longest text accepted and 256 the shortest one refused, so the two
    // lengths sit on either side of the limit.
    const std::string long_name(256, 's'), longest_value(255, 'v'), long_value(256, 'w');
    // In a -d word the text before the first colon is the section and the rest is the key, so
    // "-dA:b:c" is found again as "a:b:c". An empty section or key makes the word invalid. The
    // limit also applies to the joined name: 200 + 1 + 100 = 301 characters are refused although
    // each part alone would fit. A skipped option takes its value with it, so the options after it
    // still apply.
    const struct {
        const char* name;
        const char* file;  // written as run.cfg and given as the first argument; null for none
        std::vector<std::string> args;
        std::vector<expected_key> expect;
    } cases[] = {
        {"options replace the file's values",
         "[section_basic]\nsource_width = 640\nsource_height = 480\nworkdir = /w\n",
         {"-sw", "1280", "-sh", "720"},
         {{"section_basic:source_width", "1280"},
          {"section_basic:source_height", "720"},
          {"section_basic:workdir", "/w"}}},
        {"no file: an empty reader takes the options and the -d form",
         nullptr,
         {"-i", "in.yuv", "-dsection_basic:gpu_flag", "1"},
         {{"section_basic:input_file_name", "in.yuv"}, {"section_basic:gpu_flag", "1"}}},
        {"the -d form reaches any section and keeps colons after the first",
         nullptr,
         {"-dsection_vpp_common:pass_num", "2", "-dA:b:c", "x"},
         {{"section_vpp_common:pass_num", "2"}, {"a:b:c", "x"}}},
        {"parsing stops at a word without a hyphen",
         nullptr,
         {"-sw", "640", "foo", "-sh", "480"},
         {{"section_basic:source_width", "640"}, {"section_basic:source_height", nullptr}}},
        {"a later option replaces an earlier one",
         nullptr,
         {"-sw", "1", "-sw", "2"},
         {{"section_basic:source_width", "2"}}},
        {"unknown options and -d words without a colon are skipped",
         nullptr,
         {"-zz", "1", "-dnocolon", "5", "-d:key", "6", "-dsec:", "7", "-sh", "480"},
         {{"section_basic:source_height", "480"},
          {"nocolon", nullptr},
          {":key", nullptr},
          {"sec:", nullptr}}},
        {"an option word without a value is skipped",
         nullptr,
         {"-sw", "640", "-sh"},
         {{"section_basic:source_width", "640"}, {"section_basic:source_height", nullptr}}},
        {"texts over 255 characters are skipped, the others apply",
         nullptr,
         {"-d" + long_name + ":k", "1", "-dsec:" + long_name, "2", "-o", long_value, "-i", longest_value,
          "-d" + std::string(200, 's') + ":" + std::string(100, 'k'), "3", "-sw", "5"},
         {{long_name + ":k", nullptr},
          {"section_basic:output_file_name", nullptr},
          {"section_basic:input_file_name", longest_value.c_str()},
          {std::string(200, 's') + ":" + std::string(100, 'k'), nullptr},
          {"section_basic:source_width", "5"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        std::vector<std::string> args = c.args;
        if (c.file) {
            write_file(dir / "run.cfg", c.file);
            // The file has to be the first argument. Its values are loaded before the options,
            // which is how -sw 1280 can replace the file's 640.
            args.insert(args.begin(), dir / "run.cfg");
        }
        const command_line line(args);
        krvCComParseConfig parser;
        // The program's name counts in argc, so 2 means at least one real argument. The result
        // stays 1 even when options were skipped, so it says nothing about whether they were
        // recognised.
        ASSERT_EQ(parser.ParseArgs(line.argc(), line.argv.data()), line.argc() >= 2 ? 1 : 0);
        for (const auto& e : c.expect) {
            SCOPED_TRACE(e.key);
            if (e.value == nullptr) {
                EXPECT_EQ(lookup(parser, e.key), nullptr);
            } else {
                EXPECT_STREQ(lookup(parser, e.key), e.value);
            }
        }
    }
}

std::string dump(const krvCComParseConfig& parser) {
    return test::dump_text(parser.GetCfgParser());
}

// Counts keys by the " = " between name and value in the dump. A value containing that text would
// be counted too, so the tests that use this keep to plain values such as "Value_1" and "8".
size_t key_lines(const std::string& dumped) {
    size_t n = 0;
    for (size_t at = dumped.find(" = "); at != std::string::npos; at = dumped.find(" = ", at + 1))
        ++n;
    return n;
}

// The word is stored without its hyphen, which is added when the command line is built.
struct option_row {
    std::string word;
    std::string key;  // "section:key"
};

// Joins the section to the key names, so {"sw", "source_width"} under "section_basic" becomes
// {"sw", "section_basic:source_width"}.
std::vector<option_row> rows(const char* section, std::vector<std::pair<const char*, const char*>> pairs) {
    std::vector<option_row> out;
    for (const auto& [word, key] : pairs)
        out.push_back({word, std::string(section) + ":" + key});
    return out;
}

// Builds 14 options for each of 5 layers, 70 rows. The layer number goes at the end of the word
// but in the middle of the section name, before the suffix: "tc2" sets
// "section_enc_spatial_2_capability_param:tools_control_flag".
std::vector<option_row> encoder_layer_rows() {
    std::vector<option_row> out;
    const struct {
        const char* prefix;
        const char* suffix;
        const char* key;
    } per_layer[] = {
        {"qp", "", "fixqp"},
        {"bitrate", "", "bitrate"},
        {"tw", "", "target_width"},
        {"th", "", "target_height"},
        {"fr", "", "frame_rate"},
        {"pidx", "", "profile_idx"},
        {"tlyrn", "", "temporal_layer_num"},
        {"ql", "", "qos_level"},
        {"cl", "", "complexity_level"},
        {"ec", "", "entropy_coding_mode"},
        {"tc", "_capability_param", "tools_control_flag"},
        {"per", "_random_access", "period"},
        {"oba", "_bitfield", "override_bitfield_analyze"},
        {"obe", "_bitfield", "override_bitfield_enc"},
    };
    for (int n = 0; n < 5; ++n)
        for (const auto& o : per_layer)
            out.push_back({o.prefix + std::to_string(n),
                           "section_enc_spatial_" + std::to_string(n) + o.suffix + ":" + o.key});
    return out;
}

// Each parser takes the common options and its own, each option setting exactly its key;
// every other parser's words set nothing.
TEST(test_config_parser, every_option_table) {
    // Some of these words are prefixes of encoder words: "tw" sets the common target width, while
    // "tw0" sets that of layer 0. Only a comparison of the whole word keeps them apart.
    const auto common = rows("section_basic", {{"workdir", "workdir"},
                                               {"i", "input_file_name"},
                                               {"sw", "source_width"},
                                               {"sh", "source_height"},
                                               {"sf", "source_frame_rate"},
                                               {"sc", "source_format"},
                                               {"sangle", "source_rotate_angle"},
                                               {"o", "output_file_name"},
                                               {"tw", "target_width"},
                                               {"th", "target_height"},
                                               {"tc", "target_format"},
                                               {"cpu_num", "cpu_num"}});
    const auto transcoder = rows("section_trc_common", {{"sub_f", "input_sub_pic_file_name"},
                                                        {"sub_w", "source_sub_pic_width"},
                                                        {"sub_h", "source_sub_pic_height"},
                                                        {"sub_x", "source_sub_pic_position_x"},
                                                        {"sub_y", "source_sub_pic_position_y"},
                                                        {"trdec_o", "dec_file_name"},
                                                        {"trdec_t", "rec_file_name"},
                                                        {"profile", "profile"},
                                                        {"trc_mode", "transcode_mode"}});
    auto encoder = rows("section_enc_common", {{"rec", "rec_file_name"},
                                               {"profile", "profile"},
                                               {"connect_mode", "connect_mode"},
                                               {"slevel", "source_level"},
                                               {"plevel", "preproc_level"},
                                               {"spatial_layer_num", "spatial_layer_num"},
                                               {"obp0", "override_bitfield_preproc"}});
    for (auto& r : encoder_layer_rows())
        encoder.push_back(r);
    const auto decoder = rows("section_dec_common", {{"info", "info_file_name"},
                                                     {"profile", "profile"},
                                                     {"connect_mode", "connect_mode"},
                                                     {"decode_input_mode", "decode_input_mode"},
                                                     {"codec_mode", "codec_mode"},
                                                     {"plevel", "postproc_level"},
                                                     {"pflag", "postproc_flag"},
                                                     {"obd", "override_bitfield_dec"},
                                                     {"obp", "override_bitfield_postproc"}});
    const std::vector<option_row> none;
    // Near misses that no parser may accept: "qp5" is one past the last layer, "tw10" begins like
    // "tw1", "obp1" lies next to "obp0", and the empty word leaves a bare hyphen. Their keys stay
    // empty because the expected key is looked up by word in the loop below.
    const std::vector<option_row> foreign = {{"qp5", ""}, {"tw10", ""}, {"obp1", ""}, {"x", ""}, {"", ""}};

    const struct {
        const char* name;
        std::function<std::unique_ptr<krvCComParseConfig>()> make;
        // A reference, so the option tables must be declared before this array and outlive it.
        // Parsers without options of their own point to the empty table.
        const std::vector<option_row>& own;
    } parsers[] = {
        {"common", [] { return std::make_unique<krvCComParseConfig>(); }, none},
        {"transcoder", [] { return std::make_unique<krvCTrcParseConfig>(); }, transcoder},
        {"pre-processing", [] { return std::make_unique<krvCVppParseConfig>(); }, none},
        {"encoder", [] { return std::make_unique<krvCEncParseConfig>(); }, encoder},
        {"decoder", [] { return std::make_unique<krvCDecParseConfig>(); }, decoder},
    };
    for (const auto& p : parsers) {
        SCOPED_TRACE(p.name);
        // The full set is used for each parser, so words belonging to the others serve as negative
        // cases. For the decoder, "trc_mode" must store nothing, while "profile" must go to the
        // decoder's section even when the word comes from the transcoder's table.
        std::vector<const std::vector<option_row>*> tables = {&common, &transcoder, &encoder, &decoder,
                                                              &foreign};
        for (const auto* table : tables) {
            for (const auto& row : *table) {
                SCOPED_TRACE(row.word);
                // A word of the common table or of the parser's own (the same word may name
                // another key in another parser: "profile", "plevel").
                std::string key;
                for (const auto* mine : {&common, &p.own})
                    for (const auto& r : *mine)
                        if (r.word == row.word) key = r.key;
                // A new parser for each word keeps earlier options out of the dump; otherwise the
                // key counts below would add up.
                auto parser = p.make();
                const command_line line({"-" + row.word, "Value_1"});
                // An unknown word still gives 1, so only the stored keys show whether it was
                // taken.
                ASSERT_EQ(parser->ParseArgs(line.argc(), line.argv.data()), 1);
                const std::string dumped = dump(*parser);
                if (key.empty()) {
                    // Counting all the keys, and not looking up one, also catches a word that was
                    // stored under an unexpected name.
                    EXPECT_EQ(key_lines(dumped), 0u) << dumped;
                } else {
                    EXPECT_STREQ(lookup(*parser, key), "Value_1");
                    // Exactly one key means that the option set its own entry and touched nothing
                    // else.
                    EXPECT_EQ(key_lines(dumped), 1u) << dumped;
                }
            }
        }
        // The general form, and an option of the parser's own after it.
        auto parser = p.make();
        // The -d form is not tied to a parser's table, so even the decoder must store a
        // pre-processing key. The second option shows that parsing goes on after it.
        const command_line line({"-dsection_vpp_pass_3:method_name", "sharpen", "-sw", "8"});
        ASSERT_EQ(parser->ParseArgs(line.argc(), line.argv.data()), 1);
        EXPECT_STREQ(lookup(*parser, "section_vpp_pass_3:method_name"), "sharpen");
        EXPECT_EQ(parser->GetSourceWidth(), 8);
        EXPECT_EQ(key_lines(dump(*parser)), 2u);
    }
}

// The argument list is destroyed on return while the parser lives on, so the getters called
// afterwards work only if the parser does not depend on argv. The result of ParseArgs is dropped;
// a failed parse would show up as a default value in the caller's check.
template <typename Parser>
std::unique_ptr<Parser> parsed(std::vector<std::string> args) {
    auto parser = std::make_unique<Parser>();
    const command_line line(std::move(args));
    parser->ParseArgs(line.argc(), line.argv.data());
    return parser;
}

// Named values match the whole text, case-sensitively; anything else gives the default.
TEST(test_config_parser, getters_read_named_values_and_defaults) {
    using Com = krvCComParseConfig;
    using Trc = krvCTrcParseConfig;
    using Vpp = krvCVppParseConfig;
    // The results are widened to int64_t so that sizes, named values and scaled frame rates fit
    // one table. Defaults such as -1, 77 or -3 are chosen to differ from the value a successful
    // read would give, which makes it clear which path was taken.
    const struct {
        const char* name;
        std::function<int64_t()> get;
        int64_t expect;
    } cases[] = {
        {"angle 90D",
         [] {
             return parsed<Com>({"-sangle", "ANGLE_90D"})->GetSourceRotateAngle(-1);
         },
         1},
        {"angle ZeroD",
         [] {
             return parsed<Com>({"-sangle", "ANGLE_ZeroD"})->GetSourceRotateAngle(-1);
         },
         0},
        {"angle 270D",
         [] {
             return parsed<Com>({"-sangle", "ANGLE_270D"})->GetSourceRotateAngle(-1);
         },
         3},
        {"angle 90d",
         [] {
             return parsed<Com>({"-sangle", "ANGLE_90d"})->GetSourceRotateAngle(-1);
         },
         -1},
        {"angle with a tail",
         [] {
             // The text begins with a complete valid name, so a comparison of only the name's
             // length would wrongly give 1.
             return parsed<Com>({"-sangle", "ANGLE_90DX"})->GetSourceRotateAngle(-1);
         },
         -1},
        {"source format missing",
         [] {
             // The -sw option is there only to make a reader exist. The getter then fails on the
             // missing key and not on a missing reader, a path that the "source size without
             // reader" row covers.
             return parsed<Com>({"-sw", "1"})->GetSourceFormat();
         },
         VIDEOFMT_I420},
        {"source format found inside the text",
         [] {
             // Formats are the exception to whole-text matching: a format name is recognised with
             // other text in front of it.
             return parsed<Com>({"-sc", "RAW_VIDEOFMT_NV12"})->GetSourceFormat();
         },
         VIDEOFMT_NV12},
        {"target format default",
         [] {
             // No format name occurs in "none", so the caller's 77 comes back even though the key
             // is present.
             return parsed<Com>({"-tc", "none"})->GetTargetFormat(77);
         },
         77},
        {"target format",
         [] {
             return parsed<Com>({"-tc", "VIDEOFMT_RGBA4444"})->GetTargetFormat(77);
         },
         VIDEOFMT_RGBA4444},
        {"source size without reader", [] { return Com().GetSourceHeight(); }, 0},
        {"frame rate",
         [] {
             // 29.5 has an exact binary form, so the product is exactly 295 and the cast to an
             // integer cannot round down to 294.
             return int64_t(parsed<Com>({"-sf", "29.5"})->GetSourceFrameRate(1.0f) * 10);
         },
         295},
        {"frame rate default",
         [] {
             return int64_t(parsed<Com>({"-sw", "1"})->GetSourceFrameRate(25.0f));
         },
         25},
        {"target width hex",
         [] {
             // Numbers follow the C prefixes: 0x100 is read as hexadecimal, 256.
             return parsed<Com>({"-tw", "0x100"})->GetTargetWidth(-1);
         },
         256},
        {"start frame",
         [] {
             // The start frame has no short word in the common table, so it is set through the -d
             // form.
             return parsed<Com>({"-dsection_basic:start_frame_num", "9"})->GetStartFrameNum(0);
         },
         9},
        {"frame limit default",
         [] {
             return parsed<Com>({"-sw", "1"})->GetMaxFrameNumLimit(-3);
         },
         -3},
        {"cpu count",
         [] {
             return parsed<Com>({"-cpu_num", "4"})->GetCpuNum(1);
         },
         4},
        {"gpu flag",
         [] {
             return parsed<Com>({"-dsection_basic:gpu_flag", "1"})->GetGpuFlag(0);
         },
         1},
        {"profile",
         [] {
             return parsed<Trc>({"-profile", "PROFILE_SCREEN_MOBILE"})->GetProfile(-1);
         },
         5},
        {"profile lower case",
         [] {
             return parsed<Trc>({"-profile", "profile_screen_mobile"})->GetProfile(-1);
         },
         -1},
        {"transcode mode",
         [] {
             return parsed<Trc>({"-trc_mode", "TRANSCODE_FAST_ENCODE"})->GetTranscodeMode(-1);
         },
         1},
        {"transcode mode unknown",
         [] {
             // "FAST" is only a part of the valid name TRANSCODE_FAST_ENCODE, and a part does not
             // match.
             return parsed<Trc>({"-trc_mode", "FAST"})->GetTranscodeMode(-1);
         },
         -1},
        {"sub-picture x",
         [] {
             // The leading zero makes the number octal, so "010" is 8 and not 10.
             return parsed<Trc>({"-sub_x", "010"})->GetSourceSubPicPositionX(-1);
         },
         8},
        {"sub-picture height default",
         [] {
             return parsed<Trc>({"-sub_x", "1"})->GetSourceSubPicHeight(-1);
         },
         -1},
        {"pass count",
         [] {
             return parsed<Vpp>({"-dsection_vpp_common:pass_num", "2"})->GetPassNum(0);
         },
         2},
        {"method sharpen",
         [] {
             return parsed<Vpp>({"-dsection_vpp_pass_0:method_name", "sharpen"})->GetPassMethod(0);
         },
         10},
        {"method Sharpen",
         [] {
             // This getter takes no default from the caller; a name it does not know, here because
             // of the capital letter, gives 0.
             return parsed<Vpp>({"-dsection_vpp_pass_0:method_name", "Sharpen"})->GetPassMethod(0);
         },
         0},
        {"method special",
         [] {
             return parsed<Vpp>({"-dsection_vpp_pass_4:method_name", "special_method"})->GetPassMethod(4);
         },
         26},
        {"method of a pass without one",
         [] {
             // Pass 0 has a method but pass 1 is asked. Each pass has a section of its own, and
             // nothing is inherited from another pass.
             return parsed<Vpp>({"-dsection_vpp_pass_0:method_name", "dcc"})->GetPassMethod(1);
         },
         0},
        {"pass target width",
         [] {
             // The first argument picks the section, section_vpp_pass_1, and the second is the
             // default.
             return parsed<Vpp>({"-dsection_vpp_pass_1:target_width", "320"})->GetPassTargetWidth(1, 0);
         },
         320},
        {"pass target format",
         [] {
             return parsed<Vpp>({"-dsection_vpp_pass_1:target_format", "VIDEOFMT_NV21"})
                 ->GetPassTargetFormat(1, 0);
         },
         VIDEOFMT_NV21},
        {"pass target height default",
         [] {
             return parsed<Vpp>({"-sw", "1"})->GetPassTargetHeight(2, -4);
         },
         -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(), c.expect);
    }

    // The parser is kept in a variable because several getters are asked in turn, and the returned
    // texts are read while it is still alive.
    const auto trc = parsed<Trc>({"-sub_f", "sub.yuv", "-trdec_o", "dec.yuv", "-trdec_t", "rec.yuv", "-i",
                                  "in", "-o", "out", "-workdir", "/w"});
    EXPECT_STREQ(trc->GetInputSubPicFileName(), "sub.yuv");
    EXPECT_STREQ(trc->GetDecFileName(), "dec.yuv");
    EXPECT_STREQ(trc->GetRecFileName(), "rec.yuv");
    EXPECT_STREQ(trc->GetInputFileName(), "in");
    EXPECT_STREQ(trc->GetOutputFileName(), "out");
    EXPECT_STREQ(trc->GetWorkDir(), "/w");
    // Text getters have no default argument here; a key that was never set gives null, so callers
    // must check before using the result.
    EXPECT_EQ(parsed<Com>({"-sw", "1"})->GetWorkDir(), nullptr);
}

TEST(test_config_parser, no_options_or_no_file) {
    // Without real arguments argc stays below 2, and ParseArgs returns 0 before it creates a
    // reader. The getters must cope with that state and give their defaults.
    const command_line alone({});
    krvCComParseConfig parser;
    EXPECT_EQ(parser.ParseArgs(alone.argc(), alone.argv.data()), 0);
    EXPECT_EQ(parser.GetCfgParser(), nullptr);
    EXPECT_EQ(parser.GetSourceWidth(), 0);
    EXPECT_EQ(parser.Parse(alone.argc(), alone.argv.data()), 0);

    // A .cfg argument that cannot be read: a reader without dictionary, options lost, all
    // getters at their defaults.
    temp_dir dir;
    // The value of 1100 digits makes a line that the reader refuses, which spoils the whole file
    // and not just this key.
    write_file(dir / "long.cfg", "[section_basic]\nsource_width = " + std::string(1100, '1') + "\n");
    const command_line line({dir / "long.cfg", "-sw", "640"});
    // The same parser is used again after its failed call. The result is 1 although the file could
    // not be loaded, so a caller has to ask HasDictionary to notice the failure.
    EXPECT_EQ(parser.ParseArgs(line.argc(), line.argv.data()), 1);
    ASSERT_NE(parser.GetCfgParser(), nullptr);
    EXPECT_FALSE(parser.GetCfgParser()->HasDictionary());
    // Neither the file's value nor the 640 from the command line arrives: without a dictionary
    // there is nowhere to store the option.
    EXPECT_EQ(parser.GetSourceWidth(), 0);
    EXPECT_EQ(parser.GetSourceFormat(), VIDEOFMT_I420);
}

}  // namespace
}  // namespace ns_util
