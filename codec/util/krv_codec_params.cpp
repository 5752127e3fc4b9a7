/*
 * Manages the memory behind a set of encoder parameters and copies, resets and compares such sets.
 * pSpatialLayer points to an array of kKrvMaxSpatialLayers layers, and each layer points to its
 * own list of kKrvMaxTemporalLayers frame rates. Init allocates both levels and Free releases
 * them; Reset and CopyFrom reuse them, so Init has to succeed first for a copy to work. Since
 * plain assignment would overwrite these pointers, the methods save and restore them around it.
 */
#include "codec/util/krv_codec_params.h"

#include <cstring>

#include "codec/util/krv_memory.h"

namespace ns_util {

namespace {

void zero_layer(krvEncodeLayerParam* layer) {
    // The rate list belongs to the layer slot, not to its settings, so its pointer outlives the
    // reset. The rates in it are left as they are.
    float* const rates = layer->pTemporalFrameRate;
    *layer = krvEncodeLayerParam{};
    layer->pTemporalFrameRate = rates;
}

bool layers_differ(const krvEncodeLayerParam& a, const krvEncodeLayerParam& b) {
    if (a.nWidth != b.nWidth || a.nHeight != b.nHeight || a.nFrameRate != b.nFrameRate ||
        a.nCodecMode != b.nCodecMode || a.nProfileIdx != b.nProfileIdx || a.nLevelIdx != b.nLevelIdx ||
        a.nCustomMaxMbps != b.nCustomMaxMbps || a.nMaxStaticMbps != b.nMaxStaticMbps ||
        a.nToolsControlFlag != b.nToolsControlFlag || a.nTemporalLayerNum != b.nTemporalLayerNum ||
        a.nBitrate != b.nBitrate || a.nFixQp != b.nFixQp || a.nLayerQosLevel != b.nLayerQosLevel ||
        a.nLayerComplexityLevel != b.nLayerComplexityLevel || a.nEntropyCodingMode != b.nEntropyCodingMode ||
        a.stRandomAccessCtrl.nPeriod != b.stRandomAccessCtrl.nPeriod ||
        a.stRandomAccessCtrl.nType != b.stRandomAccessCtrl.nType ||
        a.stRandomAccessCtrl.nFixQp != b.stRandomAccessCtrl.nFixQp ||
        a.stReferenceFrameCtrl.nRefFrameNum != b.stReferenceFrameCtrl.nRefFrameNum ||
        a.stReferenceFrameCtrl.nSingleRefUsed != b.stReferenceFrameCtrl.nSingleRefUsed ||
        a.stReferenceFrameCtrl.nLongTermRefEnabled != b.stReferenceFrameCtrl.nLongTermRefEnabled ||
        a.stSliceThreadInfoCtrl.nSliceBytes != b.stSliceThreadInfoCtrl.nSliceBytes ||
        a.stSliceThreadInfoCtrl.nSliceNum != b.stSliceThreadInfoCtrl.nSliceNum ||
        a.stSliceThreadInfoCtrl.nThreadNum != b.stSliceThreadInfoCtrl.nThreadNum)
        return true;
    // The temporal counts are equal by now, so one bound serves both lists; the cap keeps an
    // oversized count inside them. Rates past the count are not compared.
    const int n = a.nTemporalLayerNum < kKrvMaxTemporalLayers ? a.nTemporalLayerNum : kKrvMaxTemporalLayers;
    // Two missing lists count as equal, one missing list as a difference.
    if (!a.pTemporalFrameRate || !b.pTemporalFrameRate) return a.pTemporalFrameRate != b.pTemporalFrameRate;
    for (int t = 0; t < n; ++t)
        if (a.pTemporalFrameRate[t] != b.pTemporalFrameRate[t]) return true;
    return false;
}

}  // namespace

// The assignment drops the pointers held before without freeing them, so call this on an object
// that owns no arrays, or after Free.
uint32_t krvEncodeParam::Init() {
    *this = krvEncodeParam{};
    pSpatialLayer = static_cast<krvEncodeLayerParam*>(
        krv_aligned_calloc(sizeof(krvEncodeLayerParam) * kKrvMaxSpatialLayers, 0, 0));
    if (!pSpatialLayer) return kEncodeParamNoMemory;
    for (int l = 0; l < kKrvMaxSpatialLayers; ++l) {
        pSpatialLayer[l].nLevelIdx = -1;
        pSpatialLayer[l].pTemporalFrameRate =
            static_cast<float*>(krv_aligned_calloc(sizeof(float) * kKrvMaxTemporalLayers, 0, 0));
        if (!pSpatialLayer[l].pTemporalFrameRate) {
            // Releases the lists made for earlier layers too, so a failed Init leaves nothing
            // allocated.
            Free();
            return kEncodeParamNoMemory;
        }
    }
    return 0;
}

void krvEncodeParam::Free() {
    if (pSpatialLayer) {
        // The lists go first, because their pointers are stored in the layer array. All slots are
        // walked, whatever nSpatialLayerNum says, as Init fills them all.
        for (int l = 0; l < kKrvMaxSpatialLayers; ++l)
            krv_aligned_free(pSpatialLayer[l].pTemporalFrameRate);
        krv_aligned_free(pSpatialLayer);
    }
    *this = krvEncodeParam{};
}

void krvEncodeParam::Reset() {
    // Keeps the arrays across the assignment, so a reset neither allocates nor frees.
    krvEncodeLayerParam* const layers = pSpatialLayer;
    *this = krvEncodeParam{};
    pSpatialLayer = layers;
    if (!layers) return;
    for (int l = 0; l < kKrvMaxSpatialLayers; ++l) {
        zero_layer(&layers[l]);
        layers[l].nLevelIdx = -1;
        if (layers[l].pTemporalFrameRate)
            std::memset(layers[l].pTemporalFrameRate, 0, sizeof(float) * kKrvMaxTemporalLayers);
    }
}

uint32_t krvEncodeParam::CopyFrom(const krvEncodeParam& source) {
    const int count = source.nSpatialLayerNum;
    if (count < 1 || count > kKrvMaxSpatialLayers) return kEncodeParamBadLayerCount;
    if (!pSpatialLayer || !source.pSpatialLayer) return kEncodeParamNoLayers;
    // All layers are checked before anything is written, so an error leaves the target unchanged.
    // The range check on the temporal count also bounds the memcpy below.
    for (int l = 0; l < count; ++l) {
        const int t = source.pSpatialLayer[l].nTemporalLayerNum;
        if (t < 1 || t > kKrvMaxTemporalLayers) return kEncodeParamBadTemporalCount;
        if (!pSpatialLayer[l].pTemporalFrameRate) return kEncodeParamNoRateList;
    }
    // Members are copied one by one because assigning the whole object would replace pSpatialLayer
    // with the source's array, and both objects would then free it.
    nInputFrameRate = source.nInputFrameRate;
    nActualFrameRate = source.nActualFrameRate;
    nConnectMode = source.nConnectMode;
    nSourceLevel = source.nSourceLevel;
    nSourceProcFlag = source.nSourceProcFlag;
    nPreprocLevel = source.nPreprocLevel;
    nSpatialLayerNum = count;
    for (int l = 0; l < count; ++l) {
        const krvEncodeLayerParam& from = source.pSpatialLayer[l];
        // The layer assignment brings in the source's list pointer, so the own one is saved here
        // and put back. For a source with one temporal layer at 30, the own list ends up as 30
        // followed by zeros.
        float* const rates = pSpatialLayer[l].pTemporalFrameRate;
        pSpatialLayer[l] = from;
        pSpatialLayer[l].pTemporalFrameRate = rates;
        // A layer without a list has no rates: none of the previous block's stay behind.
        std::memset(rates, 0, sizeof(float) * kKrvMaxTemporalLayers);
        if (from.pTemporalFrameRate)
            std::memcpy(rates, from.pTemporalFrameRate, sizeof(float) * from.nTemporalLayerNum);
    }
    // Clears the settings of layers the source does not use: after copying one layer, those from
    // index 1 up. Their lists stay allocated for a later copy with more layers.
    for (int l = count; l < kKrvMaxSpatialLayers; ++l)
        zero_layer(&pSpatialLayer[l]);
    return 0;
}

int krvEncodeParam::IsDifferent(const krvEncodeParam& other) const {
    if (nInputFrameRate != other.nInputFrameRate || nActualFrameRate != other.nActualFrameRate ||
        nConnectMode != other.nConnectMode || nSourceLevel != other.nSourceLevel ||
        nSourceProcFlag != other.nSourceProcFlag || nPreprocLevel != other.nPreprocLevel ||
        nSpatialLayerNum != other.nSpatialLayerNum)
        return 1;
    // Equal when both arrays are missing, different when one is.
    if (!pSpatialLayer || !other.pSpatialLayer) return pSpatialLayer != other.pSpatialLayer;
    // The counts match by now but were not range-checked, so the cap keeps the loop inside the
    // arrays; a count of 0 or less compares no layers.
    const int count = nSpatialLayerNum < kKrvMaxSpatialLayers ? nSpatialLayerNum : kKrvMaxSpatialLayers;
    for (int l = 0; l < count; ++l)
        if (layers_differ(pSpatialLayer[l], other.pSpatialLayer[l])) return 1;
    return 0;
}

}  // namespace ns_util
