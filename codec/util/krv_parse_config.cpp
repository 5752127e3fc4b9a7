/*
 * Turns command-line pairs into section, key and value texts, stores them in one INI reader and
 * reads typed settings back out of it. ParseArgs has to come first, because it creates the reader;
 * it then calls the virtual Parse, which runs the shared option loop once for each option table of
 * the class. Without a reader the loop drops its options and the getters fall back to their
 * defaults. Option tables and getters are linked only by the spelling of their section and key
 * names.
 */
#include "codec/util/krv_parse_config.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "codec/util/krv_picture.h"

namespace ns_util {

// The header declares this array with its size of 6, and GetProfile takes the entry count from
// that type, so a new name needs both places changed.
const krvCfgName kKrvProfileNames[6] = {
    {"PROFILE_CAMERA_DESKTOP", 0}, {"PROFILE_CAMERA_MOBILE", 1},  {"PROFILE_MOVIE_DESKTOP", 2},
    {"PROFILE_MOVIE_MOBILE", 3},   {"PROFILE_SCREEN_DESKTOP", 4}, {"PROFILE_SCREEN_MOBILE", 5},
};

namespace {

constexpr int kKey = krvCCfgParserBasic::kTextBuffer;
// The pre-processing pass keys are built in smaller buffers.
constexpr int kPassKey = 64;

constexpr char kBasic[] = "section_basic";
constexpr char kTrc[] = "section_trc_common";

// The codes count quarter turns, not degrees: ANGLE_270D is 3.
const krvCfgName kAngles[] = {
    {"ANGLE_ZeroD", 0},
    {"ANGLE_90D", 1},
    {"ANGLE_180D", 2},
    {"ANGLE_270D", 3},
};

const krvCfgName kTranscodeModes[] = {
    {"TRANSCODE_FULL_ENCODE", 0},
    {"TRANSCODE_FAST_ENCODE", 1},
};

// Method ids of the pre-processing library's method factory.
const krvCfgName kVppMethods[] = {
    {"color_convert", 1},
    {"rotate", 2},
    {"downsample", 3},
    {"denoise", 4},
    {"upsample", 5},
    {"contrast_enhance", 9},
    {"sharpen", 10},
    {"chroma_upsample", 12},
    {"background_extraction", 14},
    {"face_beautification", 15},
    {"dcc", 16},
    {"gv_downsample", 17},
    {"background_replace", 19},
    {"temporal_denoise", 20},
    {"face_detect", 23},
    {"bilinear_upsample", 25},
    {"special_method", 26},
};

// Words are compared whole, so "s" does not select "sw". A key renamed here must be renamed in its
// getter too, or the option is stored where nobody reads it.
constexpr krvCfgOption kCommonOptions[] = {
    {"workdir", kBasic, "workdir"},
    {"i", kBasic, "input_file_name"},
    {"sw", kBasic, "source_width"},
    {"sh", kBasic, "source_height"},
    {"sf", kBasic, "source_frame_rate"},
    {"sc", kBasic, "source_format"},
    {"sangle", kBasic, "source_rotate_angle"},
    {"o", kBasic, "output_file_name"},
    {"tw", kBasic, "target_width"},
    {"th", kBasic, "target_height"},
    {"tc", kBasic, "target_format"},
    {"cpu_num", kBasic, "cpu_num"},
};

constexpr krvCfgOption kTrcOptions[] = {
    {"sub_f", kTrc, "input_sub_pic_file_name"},   {"sub_w", kTrc, "source_sub_pic_width"},
    {"sub_h", kTrc, "source_sub_pic_height"},     {"sub_x", kTrc, "source_sub_pic_position_x"},
    {"sub_y", kTrc, "source_sub_pic_position_y"}, {"trdec_o", kTrc, "dec_file_name"},
    {"trdec_t", kTrc, "rec_file_name"},           {"profile", kTrc, "profile"},
    {"trc_mode", kTrc, "transcode_mode"},
};

// "section:key" in a key buffer; false when it does not fit.
bool join_key(char (&out)[kKey], const char* section, const char* key) {
    // snprintf returns the length the full text needs, so 256 or more means it was cut. Section
    // and key may each fit their own buffer and still fail together: 200 + 1 + 60 is 261.
    const int n = std::snprintf(out, sizeof out, "%s:%s", section, key);
    return n > 0 && n < kKey;
}

}  // namespace

krvCComParseConfig::~krvCComParseConfig() = default;

// With a configuration file the arguments move up by one, so that its path stands where the
// program name was and the options again start at index 1: "prog run.cfg -sw 1280" is parsed as
// "run.cfg -sw 1280". The ".cfg" may stand anywhere in the argument. Parse returns 0 when no
// options follow the file, but that is not passed on.
int krvCComParseConfig::ParseArgs(int argc, const char* const* argv) {
    if (argc < 2 || argv == nullptr) return 0;
    if (argv[1] != nullptr && std::strstr(argv[1], ".cfg") != nullptr) {
        LoadFile(argv[1]);
        Parse(argc - 1, argv + 1);
    } else {
        cfg_ = std::make_unique<krvCCfgParserBasic>();
        Parse(argc, argv);
    }
    return 1;
}

int krvCComParseConfig::Parse(int argc, const char* const* argv) {
    if (argc < 2) return 0;
    ParseOptions(argc, argv, &CommonOption);
    return 1;
}

void krvCComParseConfig::LoadFile(const char* path) {
    cfg_ = std::make_unique<krvCCfgParserBasic>(path);
}

// Walks word and value two at a time. The value is not checked for a hyphen, so "-sub_x -16"
// passes a negative number. A word the lookup refuses is skipped together with its value, which
// lets several tables be run over the same arguments.
void krvCComParseConfig::ParseOptions(int argc, const char* const* argv, OptionLookup lookup) {
    if (cfg_ == nullptr || argv == nullptr) return;
    for (int i = 1; i < argc; i += 2) {
        const char* word = argv[i];
        if (word == nullptr || word[0] != '-') break;
        if (i + 1 >= argc || argv[i + 1] == nullptr) break;  // an option without its value
        krvCfgEntry entry;
        if (lookup(word + 1, argv[i + 1], &entry)) ApplyEntry(entry);
    }
}

// The first matching word decides: if its texts do not fit the entry, the result is false and the
// search does not go on.
bool krvCComParseConfig::FindOption(const krvCfgOption* table, size_t count, const char* word,
                                    const char* value, krvCfgEntry* entry) {
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(table[i].word, word) == 0)
            return krv_format_entry(table[i].section, table[i].key, value, entry->section, entry->key,
                                    entry->value) == 1;
    return false;
}

bool krvCComParseConfig::CommonOption(const char* word, const char* value, krvCfgEntry* entry) {
    if (FindOption(kCommonOptions, std::size(kCommonOptions), word, value, entry)) return true;
    // "-dsection:key": the section is the text before the first colon, the key the rest.
    if (word[0] != 'd') return false;
    const char* name = word + 1;
    const char* colon = krv_find_key_separator(name);
    // For "dsection_basic:gpu_flag" the colon is at offset 13 of name, giving section
    // "section_basic" and key "gpu_flag". An empty section or key is refused.
    if (colon == nullptr || colon == name || colon[1] == '\0') return false;
    const size_t length = static_cast<size_t>(colon - name);
    // Leaves room for the terminator written at section[length].
    if (length > static_cast<size_t>(krvCCfgParserBasic::kMaxText)) return false;
    char section[kKey];
    std::memcpy(section, name, length);
    section[length] = '\0';
    return krv_format_entry(section, colon + 1, value, entry->section, entry->key, entry->value) == 1;
}

// Uses cfg_ unchecked, relying on the test at the top of ParseOptions. The section is entered by
// itself first, with a null value, and only the result of storing the key is returned.
bool krvCComParseConfig::ApplyEntry(const krvCfgEntry& entry) {
    char key[kKey];
    if (!join_key(key, entry.section, entry.key)) return false;
    cfg_->Set(entry.section, kKey, nullptr, 0);
    return cfg_->Set(key, kKey, entry.value, kKey) == 0;
}

const char* krvCComParseConfig::ReadString(const char* key) const {
    return cfg_ ? cfg_->GetString(key, kKey, nullptr) : nullptr;
}

int krvCComParseConfig::ReadInt(const char* key, int default_value, int key_size) const {
    return cfg_ ? cfg_->GetInt(key, key_size, default_value) : default_value;
}

double krvCComParseConfig::ReadDouble(const char* key, double default_value) const {
    return cfg_ ? cfg_->GetDouble(key, kKey, default_value) : default_value;
}

// A missing key is passed on as null text, so the name lookup settles that case with the default
// as well.
int32_t krvCComParseConfig::ReadFormat(const char* key, int32_t default_value, int key_size) const {
    const char* text = cfg_ ? cfg_->GetString(key, key_size, nullptr) : nullptr;
    return krv_video_format_from_name(text, default_value);
}

// The default is returned as given, without a check that it is one of the table's codes.
int32_t krvCComParseConfig::ReadName(const char* key, const krvCfgName* names, size_t count,
                                     int32_t default_value, int key_size) const {
    const char* text = cfg_ ? cfg_->GetString(key, key_size, nullptr) : nullptr;
    if (text == nullptr) return default_value;
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(names[i].name, text) == 0) return names[i].code;
    return default_value;
}

// The text "1010" reads as 10. A missing key gives 0, the same as a field with no bits set.
int32_t krvCComParseConfig::ReadSignedBits(const char* key) const {
    const char* text = ReadString(key);
    return text == nullptr ? 0 : krv_text_to_int32(text, 2);
}

uint32_t krvCComParseConfig::ReadUnsignedBits(const char* key) const {
    const char* text = ReadString(key);
    return text == nullptr ? 0 : krv_text_to_uint32(text, 2);
}

const char* krvCComParseConfig::GetWorkDir() const {
    return ReadString("section_basic:workdir");
}
const char* krvCComParseConfig::GetInputFileName() const {
    return ReadString("section_basic:input_file_name");
}
int krvCComParseConfig::GetSourceWidth() const {
    return ReadInt("section_basic:source_width", 0);
}
int krvCComParseConfig::GetSourceHeight() const {
    return ReadInt("section_basic:source_height", 0);
}
float krvCComParseConfig::GetSourceFrameRate(float default_value) const {
    return static_cast<float>(ReadDouble("section_basic:source_frame_rate", default_value));
}
int32_t krvCComParseConfig::GetSourceFormat() const {
    return ReadFormat("section_basic:source_format", VIDEOFMT_I420);
}
// Gives a code from kAngles: "ANGLE_90D" returns 1, while a plain "90" matches no name and returns
// the default.
int krvCComParseConfig::GetSourceRotateAngle(int default_value) const {
    return ReadName("section_basic:source_rotate_angle", kAngles, default_value);
}
const char* krvCComParseConfig::GetOutputFileName() const {
    return ReadString("section_basic:output_file_name");
}
int krvCComParseConfig::GetTargetWidth(int default_value) const {
    return ReadInt("section_basic:target_width", default_value);
}
int krvCComParseConfig::GetTargetHeight(int default_value) const {
    return ReadInt("section_basic:target_height", default_value);
}
int32_t krvCComParseConfig::GetTargetFormat(int32_t default_value) const {
    return ReadFormat("section_basic:target_format", default_value);
}
// This key has no option word of its own, nor do max_frame_num_limit and gpu_flag; on the command
// line they need the "-dsection:key" form.
int krvCComParseConfig::GetStartFrameNum(int default_value) const {
    return ReadInt("section_basic:start_frame_num", default_value);
}
int krvCComParseConfig::GetMaxFrameNumLimit(int default_value) const {
    return ReadInt("section_basic:max_frame_num_limit", default_value);
}
int krvCComParseConfig::GetCpuNum(int default_value) const {
    return ReadInt("section_basic:cpu_num", default_value);
}
int krvCComParseConfig::GetGpuFlag(int default_value) const {
    return ReadInt("section_basic:gpu_flag", default_value);
}

// Transcoder.

int krvCTrcParseConfig::Parse(int argc, const char* const* argv) {
    // The same arguments are walked twice, first for the common words and then for the
    // transcoder's; each walk ignores what belongs to the other.
    if (krvCComParseConfig::Parse(argc, argv) == 0) return 0;
    ParseOptions(argc, argv, &TrcOption);
    return 1;
}

bool krvCTrcParseConfig::TrcOption(const char* word, const char* value, krvCfgEntry* entry) {
    return FindOption(kTrcOptions, std::size(kTrcOptions), word, value, entry);
}

const char* krvCTrcParseConfig::GetInputSubPicFileName() const {
    return ReadString("section_trc_common:input_sub_pic_file_name");
}
int krvCTrcParseConfig::GetSourceSubPicWidth(int default_value) const {
    return ReadInt("section_trc_common:source_sub_pic_width", default_value);
}
int krvCTrcParseConfig::GetSourceSubPicHeight(int default_value) const {
    return ReadInt("section_trc_common:source_sub_pic_height", default_value);
}
int krvCTrcParseConfig::GetSourceSubPicPositionX(int default_value) const {
    return ReadInt("section_trc_common:source_sub_pic_position_x", default_value);
}
int krvCTrcParseConfig::GetSourceSubPicPositionY(int default_value) const {
    return ReadInt("section_trc_common:source_sub_pic_position_y", default_value);
}
const char* krvCTrcParseConfig::GetDecFileName() const {
    return ReadString("section_trc_common:dec_file_name");
}
const char* krvCTrcParseConfig::GetRecFileName() const {
    return ReadString("section_trc_common:rec_file_name");
}
int32_t krvCTrcParseConfig::GetProfile(int32_t default_value) const {
    return ReadName("section_trc_common:profile", kKrvProfileNames, default_value);
}
int32_t krvCTrcParseConfig::GetTranscodeMode(int32_t default_value) const {
    return ReadName("section_trc_common:transcode_mode", kTranscodeModes, default_value);
}

// Pre-processing passes.

namespace {

// "section_vpp_pass_<pass>:<name>" in a pass-key buffer.
struct pass_key {
    char text[kPassKey];
    // The longest text used here, with an 11-character pass number and "target_height", is 17 + 11
    // + 1 + 13 = 42 characters, so it fits in 64. The getters use a temporary of this type, whose
    // text lives until the read call has returned.
    pass_key(int pass, const char* name) {
        std::snprintf(text, sizeof text, "section_vpp_pass_%d:%s", pass, name);
    }
};

}  // namespace

int krvCVppParseConfig::GetPassNum(int default_value) const {
    return ReadInt("section_vpp_common:pass_num", default_value);
}
// Passes the table size explicitly because the array overload of ReadName takes no key size, and
// the key buffer here is kPassKey long. No table entry has code 0, so 0 can only mean a missing or
// unknown name.
int32_t krvCVppParseConfig::GetPassMethod(int pass) const {
    return ReadName(pass_key(pass, "method_name").text, kVppMethods, std::size(kVppMethods), 0, kPassKey);
}
// The pass number only goes into the key and is not compared with GetPassNum; a pass without its
// section yields the default.
int krvCVppParseConfig::GetPassTargetWidth(int pass, int default_value) const {
    return ReadInt(pass_key(pass, "target_width").text, default_value, kPassKey);
}
int krvCVppParseConfig::GetPassTargetHeight(int pass, int default_value) const {
    return ReadInt(pass_key(pass, "target_height").text, default_value, kPassKey);
}
int32_t krvCVppParseConfig::GetPassTargetFormat(int pass, int32_t default_value) const {
    return ReadFormat(pass_key(pass, "target_format").text, default_value, kPassKey);
}

}  // namespace ns_util
