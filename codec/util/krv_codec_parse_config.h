// Encoder and decoder test configurations: the keys of "section_enc_common", the spatial
// and temporal layer sections and "section_dec_common", their command-line options, and
// the parameter records the codec is configured with from a file. The file entries never
// fail: what is missing or not understood takes its default.
#pragma once

#include <cstdint>

#include "codec/util/krv_codec_params.h"
#include "codec/util/krv_parse_config.h"

namespace ns_util {

class krvCEncParseConfig : public krvCComParseConfig {
public:
    // A reader over `path`, then FillEncodeParam.
    void ParseFile(krvEncodeParam* param, const char* path);
    // Frame rates, common keys and the layers. At most kKrvMaxSpatialLayers layers and, in
    // each, kKrvMaxTemporalLayers temporal rates are written, whatever the counts say; the
    // counts are kept as read. A null layer array or rate array is not written.
    void FillEncodeParam(krvEncodeParam* param) const;
    // One spatial layer's keys into `layer` (its rate array pointer untouched), and a copy
    // of it; with a null `layer`, only the copy.
    krvEncodeLayerParam ReadLayer(int index, krvEncodeLayerParam* layer) const;

    int Parse(int argc, const char* const* argv) override;

    // "section_enc_common"
    const char* GetRecFileName() const;
    int32_t GetProfile(int32_t default_value) const;
    int32_t GetConnectMode() const;                          // 3
    int32_t GetSourceLevel(uint32_t* processed_flag) const;  // 0, flag 0
    int32_t GetPreprocLevel() const;                         // 2
    int GetSpatialLayerNum() const;                          // 1
    int32_t GetOverrideBitfieldPreproc() const;              // 0

    // "section_enc_spatial_<layer>" and its sub-sections
    int GetLayerTargetWidth(int layer) const;
    int GetLayerTargetHeight(int layer) const;
    float GetLayerFrameRate(int layer) const;
    int32_t GetLayerCodecMode(int layer) const;          // 0
    int32_t GetLayerProfileIdx(int layer) const;         // 2
    int8_t GetLayerLevelIdx(int layer) const;            // -1
    uint8_t GetLayerTemporalLayerNum(int layer) const;   // 1
    int GetLayerBitrate(int layer) const;                // 0
    int GetLayerFixQp(int layer) const;                  // 24
    int32_t GetLayerQosLevel(int layer) const;           // 2
    int32_t GetLayerComplexityLevel(int layer) const;    // 2
    int32_t GetLayerEntropyCodingMode(int layer) const;  // 0
    int32_t GetLayerCustomMaxMbps(int layer) const;      // low 8 bits, 0
    int GetLayerMaxStaticMbps(int layer) const;
    int GetLayerToolsControlFlag(int layer) const;
    int GetLayerRandomAccessPeriod(int layer) const;  // 320
    uint8_t GetLayerRandomAccessType(int layer) const;
    int GetLayerRandomAccessFixQp(int layer) const;
    uint8_t GetLayerRefFrameNum(int layer) const;  // 16
    int GetLayerSingleRefUsed(int layer) const;
    int GetLayerLongTermRefEnabled(int layer) const;
    int GetLayerSliceBytes(int layer) const;
    int GetLayerSliceNum(int layer) const;
    int GetLayerThreadNum(int layer) const;
    uint32_t GetLayerOverrideBitfieldAnalyze(int layer) const;
    uint32_t GetLayerOverrideBitfieldEnc(int layer) const;
    // "section_enc_spatial_<layer>_temporal_<temporal>"
    float GetTemporalFrameRate(int layer, int temporal) const;  // 0.0

private:
    static bool EncOption(const char* word, const char* value, krvCfgEntry* entry);
};

class krvCDecParseConfig : public krvCComParseConfig {
public:
    // A reader over `path`, then FillDecodeOption.
    void ParseFile(krvDecodeOption* option, const char* path);
    void FillDecodeOption(krvDecodeOption* option) const;

    int Parse(int argc, const char* const* argv) override;

    // "section_dec_common"
    const char* GetInfoFileName() const;
    int32_t GetProfile(int32_t default_value) const;
    int32_t GetConnectMode() const;      // 2
    int32_t GetDecodeInputMode() const;  // 0
    int32_t GetCodecMode() const;        // 0
    int32_t GetPostprocLevel() const;    // 2
    int GetPostprocFlag() const;         // 0
    uint32_t GetOverrideBitfieldDec() const;
    uint32_t GetOverrideBitfieldPostproc() const;

private:
    static bool DecOption(const char* word, const char* value, krvCfgEntry* entry);
};

}  // namespace ns_util
