/*
 * Turns a test configuration, given as a file or as command-line options, into the encoder's and
 * decoder's parameter records. Each getter pairs a "section:key" text with a default and looks it
 * up through the base class when it is called, so no value is stored in this code. ParseFile loads
 * the file first and then fills a record through those getters. Parse lets the base class take the
 * arguments, then has ParseOptions translate the words through EncOption or DecOption into the
 * same sections and keys. Parse fills no record: a caller that wants one calls FillEncodeParam or
 * FillDecodeOption afterwards.
 */
#include "codec/util/krv_codec_parse_config.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace ns_util {
namespace {

// Room for one key or section text. The longest key built here for a one-digit layer,
// "section_enc_spatial_0_reference_frame:long_term_ref_enabled", takes 59 characters and the
// terminator; snprintf would cut a longer one, and a cut key names a different entry.
constexpr int kKey = krvCCfgParserBasic::kTextBuffer;

// The option tables use these names while the getters spell the same sections out in their keys.
// Both must change together, or an option would be stored where no getter looks.
constexpr char kEnc[] = "section_enc_common";
constexpr char kDec[] = "section_dec_common";

// Each side numbers its connection modes in its own way.
const krvCfgName kEncConnectModes[] = {
    {"CONNECT_POINT_TO_DEVICE", 0x3000},
    {"CONNECT_POINT_TO_RECORDING", 0x2001},
    {"CONNECT_POINT_TO_POINT", 2},
    {"CONNECT_POINT_TO_MULTIPOINT", 3},
};
// Point-to-device is 0x300 here but 0x3000 for the encoder, so the two sides cannot share one
// table.
const krvCfgName kDecConnectModes[] = {
    {"CONNECT_POINT_TO_DEVICE", 0x300},
    {"CONNECT_POINT_TO_POINT", 2},
};
const krvCfgName kSourceLevels[] = {
    {"SOURCE_LEVEL_LOW_QUALITY", 0},
    {"SOURCE_LEVEL_HIGH_QUALITY", 1},
    {"SOURCE_LEVEL_HIGH_QUALITY_PROCESSED", 2},
};
// Must equal the number of SOURCE_LEVEL_HIGH_QUALITY_PROCESSED above, because GetSourceLevel
// compares the number it looked up and not the name.
constexpr int32_t kProcessedSourceLevel = 2;
constexpr uint32_t kProcessedSourceFlag = 0x8000;
// Shared by the encoder's preprocessing level and the decoder's postprocessing level; a new entry
// reaches both.
const krvCfgName kProcLevels[] = {
    {"PROC_LEVEL_LOW_QUALITY", 0},
    {"PROC_LEVEL_MEDIUM_QUALITY", 1},
    {"PROC_LEVEL_HIGH_QUALITY", 2},
};
// The decoder knows the first three.
const krvCfgName kCodecModes[] = {
    {"CODEC_MODE_SOFTWARE", 0},
    {"CODEC_MODE_SOFTWARE_WPP", 1},
    {"CODEC_MODE_HARDWARE", 2},
    {"CODEC_MODE_HARDWARE_FORCE", 3},
};
// Passed as the table length, so the decoder does not know CODEC_MODE_HARDWARE_FORCE and takes its
// default for it. This relies on the order of the entries: one that the decoder should know has to
// stand before that name.
constexpr size_t kDecCodecModes = 3;
const krvCfgName kProfileIdx[] = {
    {"PROFILE_IDX_BASELINE", 0},
    {"PROFILE_IDX_MAIN", 1},
    {"PROFILE_IDX_HIGH", 2},
};
const krvCfgName kQosLevels[] = {
    {"QOS_LEVEL_LOW_COMPLEXITY", 0},
    {"QOS_LEVEL_SMOOTH_BITRATES", 1},
    {"QOS_LEVEL_HIGH_QUALITY", 2},
};
const krvCfgName kComplexityLevels[] = {
    {"COMPLEXITY_LEVEL_LOW", 0},
    {"COMPLEXITY_LEVEL_MEDIUM", 1},
    {"COMPLEXITY_LEVEL_HIGH", 2},
};
const krvCfgName kEntropyModes[] = {
    {"ENTROPY_CODE_CABAC", 0},
    {"ENTROPY_CODE_CAVLC", 1},
};
const krvCfgName kDecodeInputModes[] = {
    {"DECODE_INPUT_MODE_FRAME", 0},
    {"DECODE_INPUT_MODE_NAL", 1},
};

// Whole words, tried before the layer options. "obp0" is such a word although it ends in a digit:
// there is no "obp" prefix below, so "obp1" is not an option.
constexpr krvCfgOption kEncOptions[] = {
    {"rec", kEnc, "rec_file_name"},
    {"profile", kEnc, "profile"},
    {"connect_mode", kEnc, "connect_mode"},
    {"slevel", kEnc, "source_level"},
    {"plevel", kEnc, "preproc_level"},
    {"spatial_layer_num", kEnc, "spatial_layer_num"},
    {"obp0", kEnc, "override_bitfield_preproc"},
};

// Options of one spatial layer: the word is the prefix and the layer's digit ("-qp1").
constexpr struct {
    // The word without its last character, which is the layer digit.
    const char* prefix;
    const char* suffix;  // of "section_enc_spatial_<layer>"
    const char* key;
} kLayerOptions[] = {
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

// A word may mean something else than on the encoder's side: "plevel" sets the postprocessing
// level here and the preprocessing level there.
constexpr krvCfgOption kDecOptions[] = {
    {"info", kDec, "info_file_name"},
    {"profile", kDec, "profile"},
    {"connect_mode", kDec, "connect_mode"},
    {"decode_input_mode", kDec, "decode_input_mode"},
    {"codec_mode", kDec, "codec_mode"},
    {"plevel", kDec, "postproc_level"},
    {"pflag", kDec, "postproc_flag"},
    {"obd", kDec, "override_bitfield_dec"},
    {"obp", kDec, "override_bitfield_postproc"},
};

// "section_enc_spatial_<layer><suffix>:<key>".
struct layer_key {
    char text[kKey];
    layer_key(int layer, const char* suffix, const char* key) {
        std::snprintf(text, sizeof text, "section_enc_spatial_%d%s:%s", layer, suffix, key);
    }
    // The text lives inside the object. A temporary layer_key in a Read call lasts until that full
    // expression ends, so the pointer is good for the lookup but must not be kept.
    operator const char*() const { return text; }
};

}  // namespace

// Encoder.

void krvCEncParseConfig::ParseFile(krvEncodeParam* param, const char* path) {
    // Loading comes first because the getters read what it stored. With a null record the file is
    // still loaded, and the getters can be called one by one.
    LoadFile(path);
    FillEncodeParam(param);
}

void krvCEncParseConfig::FillEncodeParam(krvEncodeParam* param) const {
    if (param == nullptr) return;
    // One source rate fills both fields, so the largest and the smallest rate start out equal; 30
    // is the fallback.
    param->nInputFrameRate = param->nActualFrameRate = GetSourceFrameRate(30.0f);
    param->nConnectMode = static_cast<uint16_t>(GetConnectMode());
    param->nSourceLevel = GetSourceLevel(&param->nSourceProcFlag);
    param->nPreprocLevel = GetPreprocLevel();
    param->nSpatialLayerNum = GetSpatialLayerNum();
    // The header fields are already written at this point, so a caller without a layer array still
    // gets them.
    if (param->pSpatialLayer == nullptr) return;
    // The caller's arrays hold as many layers as the codec accepts; a larger count in the
    // file is left for the codec to refuse.
    const int layers = std::min(param->nSpatialLayerNum, kKrvMaxSpatialLayers);
    // With a count of 7, layers 0 to 4 are written and nSpatialLayerNum stays 7. With zero or a
    // negative count the loop does not run.
    for (int l = 0; l < layers; ++l) {
        krvEncodeLayerParam& layer = param->pSpatialLayer[l];
        // Must run before the rates are filled: it sets the nTemporalLayerNum read below and
        // leaves pTemporalFrameRate as the caller set it.
        ReadLayer(l, &layer);
        // Skips the rates of this layer alone; its other fields are filled and later layers still
        // get theirs.
        if (layer.pTemporalFrameRate == nullptr) continue;
        // The count is an unsigned byte, so a count of -1 arrives here as 255 and five rates are
        // written. The explicit int is needed because the two arguments differ in type.
        const int temporal = std::min<int>(layer.nTemporalLayerNum, kKrvMaxTemporalLayers);
        for (int t = 0; t < temporal; ++t)
            layer.pTemporalFrameRate[t] = GetTemporalFrameRate(l, t);
    }
}

// Writes through one reference, bound to the caller's record or to a zeroed local one. The
// returned copy shares the caller's rate array pointer, or has a null one when `layer` is null;
// the rates themselves are filled by FillEncodeParam.
krvEncodeLayerParam krvCEncParseConfig::ReadLayer(int index, krvEncodeLayerParam* layer) const {
    krvEncodeLayerParam local{};
    krvEncodeLayerParam& p = layer != nullptr ? *layer : local;
    p.nWidth = GetLayerTargetWidth(index);
    p.nHeight = GetLayerTargetHeight(index);
    p.nFrameRate = GetLayerFrameRate(index);
    p.nCodecMode = static_cast<uint16_t>(GetLayerCodecMode(index));
    p.nProfileIdx = static_cast<uint8_t>(GetLayerProfileIdx(index));
    p.nLevelIdx = GetLayerLevelIdx(index);
    p.nCustomMaxMbps = GetLayerCustomMaxMbps(index);
    p.nMaxStaticMbps = GetLayerMaxStaticMbps(index);
    p.nToolsControlFlag = GetLayerToolsControlFlag(index);
    p.nTemporalLayerNum = GetLayerTemporalLayerNum(index);
    p.nBitrate = GetLayerBitrate(index);
    p.nFixQp = GetLayerFixQp(index);
    p.nLayerQosLevel = GetLayerQosLevel(index);
    p.nLayerComplexityLevel = GetLayerComplexityLevel(index);
    p.nEntropyCodingMode = GetLayerEntropyCodingMode(index);
    p.stRandomAccessCtrl.nPeriod = GetLayerRandomAccessPeriod(index);
    p.stRandomAccessCtrl.nType = GetLayerRandomAccessType(index);
    p.stRandomAccessCtrl.nFixQp = GetLayerRandomAccessFixQp(index);
    p.stReferenceFrameCtrl.nRefFrameNum = GetLayerRefFrameNum(index);
    p.stReferenceFrameCtrl.nSingleRefUsed = GetLayerSingleRefUsed(index);
    p.stReferenceFrameCtrl.nLongTermRefEnabled = GetLayerLongTermRefEnabled(index);
    p.stSliceThreadInfoCtrl.nSliceBytes = GetLayerSliceBytes(index);
    p.stSliceThreadInfoCtrl.nSliceNum = GetLayerSliceNum(index);
    p.stSliceThreadInfoCtrl.nThreadNum = GetLayerThreadNum(index);
    return p;
}

int krvCEncParseConfig::Parse(int argc, const char* const* argv) {
    // A zero from the base class ends the call before any encoder option is looked at.
    if (krvCComParseConfig::Parse(argc, argv) == 0) return 0;
    // EncOption is static and sees no parser state: it only translates a word and its value into
    // an entry, and ParseOptions decides what happens with it.
    ParseOptions(argc, argv, &EncOption);
    return 1;
}

// Translates one option word. For "tc2" the whole-word table has no match, the last character
// gives layer 2 and "tc" the table row, so the entry gets section
// "section_enc_spatial_2_capability_param" and key "tools_control_flag".
bool krvCEncParseConfig::EncOption(const char* word, const char* value, krvCfgEntry* entry) {
    if (FindOption(kEncOptions, std::size(kEncOptions), word, value, entry)) return true;
    const size_t length = std::strlen(word);
    // A prefix of at least one character and a digit from 0 to 4 are required, so "qp4" passes and
    // "qp5" is refused.
    if (length < 2 || word[length - 1] < '0' || word[length - 1] >= '0' + kKrvMaxSpatialLayers) return false;
    const int layer = word[length - 1] - '0';
    for (const auto& o : kLayerOptions) {
        // The length test is needed beside strncmp: for "t1" only one character is compared, and
        // without it "t" would match "tw".
        if (std::strlen(o.prefix) != length - 1 || std::strncmp(o.prefix, word, length - 1) != 0) continue;
        char section[kKey];
        std::snprintf(section, sizeof section, "section_enc_spatial_%d%s", layer, o.suffix);
        // The prefixes are distinct, so the first match decides, and a failed format makes the
        // option unknown.
        return krv_format_entry(section, o.key, value, entry->section, entry->key, entry->value) == 1;
    }
    return false;
}

const char* krvCEncParseConfig::GetRecFileName() const {
    return ReadString("section_enc_common:rec_file_name");
}
int32_t krvCEncParseConfig::GetProfile(int32_t default_value) const {
    return ReadName("section_enc_common:profile", kKrvProfileNames, default_value);
}
int32_t krvCEncParseConfig::GetConnectMode() const {
    return ReadName("section_enc_common:connect_mode", kEncConnectModes, 3);
}
// The flag follows from the level and has no key of its own: level 2 gives 0x8000, any other level
// gives 0. It is written on each call, so an old flag does not survive; a null pointer skips it.
int32_t krvCEncParseConfig::GetSourceLevel(uint32_t* processed_flag) const {
    const int32_t level = ReadName("section_enc_common:source_level", kSourceLevels, 0);
    if (processed_flag) *processed_flag = level == kProcessedSourceLevel ? kProcessedSourceFlag : 0;
    return level;
}
int32_t krvCEncParseConfig::GetPreprocLevel() const {
    return ReadName("section_enc_common:preproc_level", kProcLevels, 2);
}
int krvCEncParseConfig::GetSpatialLayerNum() const {
    return ReadInt("section_enc_common:spatial_layer_num", 1);
}
int32_t krvCEncParseConfig::GetOverrideBitfieldPreproc() const {
    // Read as signed, unlike the other override words in this code, which are read as unsigned.
    return ReadSignedBits("section_enc_common:override_bitfield_preproc");
}

// Layer 0 takes the source's size and rate where it names none of its own.
int krvCEncParseConfig::GetLayerTargetWidth(int layer) const {
    return ReadInt(layer_key(layer, "", "target_width"), layer == 0 ? GetSourceWidth() : 0);
}
int krvCEncParseConfig::GetLayerTargetHeight(int layer) const {
    return ReadInt(layer_key(layer, "", "target_height"), layer == 0 ? GetSourceHeight() : 0);
}
float krvCEncParseConfig::GetLayerFrameRate(int layer) const {
    // The same call fills nInputFrameRate, so layer 0 without a rate of its own matches the
    // record's header. Higher layers get 0.
    const double fallback = layer == 0 ? GetSourceFrameRate(30.0f) : 0.0;
    return static_cast<float>(ReadDouble(layer_key(layer, "", "frame_rate"), fallback));
}
int32_t krvCEncParseConfig::GetLayerCodecMode(int layer) const {
    // The table is passed whole, so all four modes are known here, unlike in the decoder's
    // GetCodecMode.
    return ReadName(layer_key(layer, "", "codec_mode"), kCodecModes, 0);
}
int32_t krvCEncParseConfig::GetLayerProfileIdx(int layer) const {
    return ReadName(layer_key(layer, "", "profile_idx"), kProfileIdx, 2);
}
int8_t krvCEncParseConfig::GetLayerLevelIdx(int layer) const {
    return static_cast<int8_t>(ReadInt(layer_key(layer, "", "level_idx"), -1));
}
uint8_t krvCEncParseConfig::GetLayerTemporalLayerNum(int layer) const {
    return static_cast<uint8_t>(ReadInt(layer_key(layer, "", "temporal_layer_num"), 1));
}
int krvCEncParseConfig::GetLayerBitrate(int layer) const {
    return ReadInt(layer_key(layer, "", "bitrate"), 0);
}
int krvCEncParseConfig::GetLayerFixQp(int layer) const {
    return ReadInt(layer_key(layer, "", "fixqp"), 24);
}
int32_t krvCEncParseConfig::GetLayerQosLevel(int layer) const {
    return ReadName(layer_key(layer, "", "qos_level"), kQosLevels, 2);
}
int32_t krvCEncParseConfig::GetLayerComplexityLevel(int layer) const {
    return ReadName(layer_key(layer, "", "complexity_level"), kComplexityLevels, 2);
}
int32_t krvCEncParseConfig::GetLayerEntropyCodingMode(int layer) const {
    return ReadName(layer_key(layer, "", "entropy_coding_mode"), kEntropyModes, 0);
}
int32_t krvCEncParseConfig::GetLayerCustomMaxMbps(int layer) const {
    // Keeps the low 8 bits, so the result lies in 0 to 255: 300 becomes 44.
    return ReadInt(layer_key(layer, "_capability_param", "custom_max_mbps"), 0) & 0xff;
}
int krvCEncParseConfig::GetLayerMaxStaticMbps(int layer) const {
    return ReadInt(layer_key(layer, "_capability_param", "max_static_mbps"), 0);
}
int krvCEncParseConfig::GetLayerToolsControlFlag(int layer) const {
    return ReadInt(layer_key(layer, "_capability_param", "tools_control_flag"), 0);
}
int krvCEncParseConfig::GetLayerRandomAccessPeriod(int layer) const {
    return ReadInt(layer_key(layer, "_random_access", "period"), 320);
}
uint8_t krvCEncParseConfig::GetLayerRandomAccessType(int layer) const {
    return static_cast<uint8_t>(ReadInt(layer_key(layer, "_random_access", "type"), 0));
}
int krvCEncParseConfig::GetLayerRandomAccessFixQp(int layer) const {
    // Shares the key name "fixqp" with GetLayerFixQp but sits in another section and defaults to
    // 0, not 24. The "qp" option reaches only the layer's own key.
    return ReadInt(layer_key(layer, "_random_access", "fixqp"), 0);
}
uint8_t krvCEncParseConfig::GetLayerRefFrameNum(int layer) const {
    return static_cast<uint8_t>(ReadInt(layer_key(layer, "_reference_frame", "ref_frame_num"), 16));
}
int krvCEncParseConfig::GetLayerSingleRefUsed(int layer) const {
    return ReadInt(layer_key(layer, "_reference_frame", "single_ref_used"), 0);
}
int krvCEncParseConfig::GetLayerLongTermRefEnabled(int layer) const {
    return ReadInt(layer_key(layer, "_reference_frame", "long_term_ref_enabled"), 0);
}
int krvCEncParseConfig::GetLayerSliceBytes(int layer) const {
    return ReadInt(layer_key(layer, "_slice_thread_info", "slice_bytes"), 0);
}
int krvCEncParseConfig::GetLayerSliceNum(int layer) const {
    return ReadInt(layer_key(layer, "_slice_thread_info", "slice_num"), 0);
}
int krvCEncParseConfig::GetLayerThreadNum(int layer) const {
    return ReadInt(layer_key(layer, "_slice_thread_info", "thread_num"), 0);
}
uint32_t krvCEncParseConfig::GetLayerOverrideBitfieldAnalyze(int layer) const {
    // The override words have no field in krvEncodeLayerParam and ReadLayer skips them; whoever
    // needs them asks here.
    return ReadUnsignedBits(layer_key(layer, "_bitfield", "override_bitfield_analyze"));
}
uint32_t krvCEncParseConfig::GetLayerOverrideBitfieldEnc(int layer) const {
    return ReadUnsignedBits(layer_key(layer, "_bitfield", "override_bitfield_enc"));
}
float krvCEncParseConfig::GetTemporalFrameRate(int layer, int temporal) const {
    char key[kKey];
    // Two indices go into this section name, so layer_key does not fit. Layer 1, temporal 2 gives
    // "section_enc_spatial_1_temporal_2:frame_rate".
    std::snprintf(key, sizeof key, "section_enc_spatial_%d_temporal_%d:frame_rate", layer, temporal);
    return static_cast<float>(ReadDouble(key, 0.0));
}

// Decoder.

void krvCDecParseConfig::ParseFile(krvDecodeOption* option, const char* path) {
    LoadFile(path);
    FillDecodeOption(option);
}

void krvCDecParseConfig::FillDecodeOption(krvDecodeOption* option) const {
    // Nothing is written for a null record; ParseFile has loaded the file by then all the same.
    if (option == nullptr) return;
    option->optionWord = static_cast<uint16_t>(GetConnectMode());
    option->singleNal = GetDecodeInputMode();
    option->path = static_cast<uint16_t>(GetCodecMode());
    option->ppLevel = GetPostprocLevel();
    option->ppFlag = GetPostprocFlag();
    // No key sets this field; it is cleared so that the caller's old value does not stay.
    option->hwFlags = 0;
}

int krvCDecParseConfig::Parse(int argc, const char* const* argv) {
    if (krvCComParseConfig::Parse(argc, argv) == 0) return 0;
    ParseOptions(argc, argv, &DecOption);
    return 1;
}

// The decoder has no layers, so a word has to match the table as a whole.
bool krvCDecParseConfig::DecOption(const char* word, const char* value, krvCfgEntry* entry) {
    return FindOption(kDecOptions, std::size(kDecOptions), word, value, entry);
}

const char* krvCDecParseConfig::GetInfoFileName() const {
    return ReadString("section_dec_common:info_file_name");
}
int32_t krvCDecParseConfig::GetProfile(int32_t default_value) const {
    return ReadName("section_dec_common:profile", kKrvProfileNames, default_value);
}
int32_t krvCDecParseConfig::GetConnectMode() const {
    // The default is point-to-point, while the encoder's default, 3, is multipoint.
    return ReadName("section_dec_common:connect_mode", kDecConnectModes, 2);
}
int32_t krvCDecParseConfig::GetDecodeInputMode() const {
    return ReadName("section_dec_common:decode_input_mode", kDecodeInputModes, 0);
}
int32_t krvCDecParseConfig::GetCodecMode() const {
    // The explicit length limits the shared table to the modes the decoder knows.
    return ReadName("section_dec_common:codec_mode", kCodecModes, kDecCodecModes, 0);
}
int32_t krvCDecParseConfig::GetPostprocLevel() const {
    return ReadName("section_dec_common:postproc_level", kProcLevels, 2);
}
int krvCDecParseConfig::GetPostprocFlag() const {
    return ReadInt("section_dec_common:postproc_flag", 0);
}
uint32_t krvCDecParseConfig::GetOverrideBitfieldDec() const {
    return ReadUnsignedBits("section_dec_common:override_bitfield_dec");
}
uint32_t krvCDecParseConfig::GetOverrideBitfieldPostproc() const {
    return ReadUnsignedBits("section_dec_common:override_bitfield_postproc");
}

}  // namespace ns_util
