// The codec's public parameter records that its test configurations fill: the encoder's
// parameters with one record per spatial layer, and the decoder's options. They stay in
// the process; the arrays they point to belong to the caller.
#pragma once

#include <cstdint>

namespace ns_util {

// The largest spatial and temporal layer counts the codec accepts, and so the room of the
// caller's arrays.
inline constexpr int kKrvMaxSpatialLayers = 5;
inline constexpr int kKrvMaxTemporalLayers = 5;

struct krvEncodeLayerParam {
    int32_t nWidth;
    int32_t nHeight;
    float nFrameRate;
    uint16_t nCodecMode;
    uint8_t nProfileIdx;
    int8_t nLevelIdx;
    int32_t nCustomMaxMbps;
    int32_t nMaxStaticMbps;
    int32_t nToolsControlFlag;
    uint8_t nTemporalLayerNum;
    float* pTemporalFrameRate;  // nTemporalLayerNum rates, the caller's
    int32_t nBitrate;
    int32_t nFixQp;
    int32_t nLayerQosLevel;
    int32_t nLayerComplexityLevel;
    int32_t nEntropyCodingMode;
    struct {
        int32_t nPeriod;
        uint8_t nType;
        int32_t nFixQp;
    } stRandomAccessCtrl;
    struct {
        uint8_t nRefFrameNum;
        int32_t nSingleRefUsed;
        int32_t nLongTermRefEnabled;
    } stReferenceFrameCtrl;
    struct {
        int32_t nSliceBytes;
        int32_t nSliceNum;
        int32_t nThreadNum;
    } stSliceThreadInfoCtrl;
};

inline constexpr uint32_t kEncodeParamNoMemory = 0xebe2ffef;
inline constexpr uint32_t kEncodeParamBadLayerCount = 0xff81ffb3;
inline constexpr uint32_t kEncodeParamNoLayers = 0xff7effbf;
inline constexpr uint32_t kEncodeParamBadTemporalCount = 0xff79ffaa;
inline constexpr uint32_t kEncodeParamNoRateList = 0xff76ffbf;

// The whole parameter block. Its arrays are the caller's, or, after Init, the block's own
// (five layers, one five-float rate list each) until Free.
struct krvEncodeParam {
    float nInputFrameRate;   // the largest input frame rate
    float nActualFrameRate;  // the smallest frame rate
    uint16_t nConnectMode;   // usage in the low byte, two subtype nibbles in the high byte
    uint16_t nReserved;      // not the test configuration's
    int32_t nSourceLevel;
    uint32_t nSourceProcFlag;  // 0x8000 for a processed high-quality source, else 0
    int32_t nPreprocLevel;
    int32_t nSpatialLayerNum;
    krvEncodeLayerParam* pSpatialLayer;  // room for kKrvMaxSpatialLayers

    // Gives the block its own arrays, zeroed; 0 or kEncodeParamNoMemory with nothing kept.
    uint32_t Init();
    void Free();  // only for a block that Init gave its arrays
    // Zeroes every field, levels automatic (-1); the arrays stay, zeroed.
    void Reset();
    // Copies `source` into this block's arrays, which must exist; on failure nothing is
    // copied. The unused layers are zeroed.
    uint32_t CopyFrom(const krvEncodeParam& source);
    // 1 when a header field or a used layer field (each temporal rate too) differs.
    int IsDifferent(const krvEncodeParam& other) const;
};

// The encoder's recovery and rate options, as its option call takes them.
struct krvEncLossReport {  // a picture of the layer was lost
    int32_t nDependencyId;
    int32_t nTemporalId;
    uint16_t nLastReceivedPicId;
};
struct krvEncAckReport {  // the receiver has the layer's picture
    int32_t nDependencyId;
    uint16_t nUsedIPicId;
};
struct krvEncKeyFrameRequest {
    int32_t nDependencyId;
    int32_t nRequestNumber;
};
struct krvEncLayerRequest {  // a refresh or a recovery of the layer
    int32_t nDependencyId;
};
struct krvEncFrameRateRange {
    float maximum;
    float minimum;
};

struct krvDecodeOption {
    uint16_t optionWord;  // connection mode
    int32_t singleNal;    // decode input mode: 1 one NAL unit per call
    uint16_t path;        // codec mode
    int32_t ppLevel;
    int32_t ppFlag;
    int32_t hwFlags;
};

}  // namespace ns_util
