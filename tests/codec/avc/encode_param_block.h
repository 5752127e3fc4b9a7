// Parameter blocks for the encode configuration's tests: a block with its own arrays that
// tests edit in place, and valid blocks of the usual modes and usages to start from.
#pragma once

#include <cstring>

#include "codec/util/krv_codec_params.h"

namespace miravon::test {

using ns_util::krvEncodeLayerParam;
using ns_util::krvEncodeParam;

// A parameter block with its own arrays that tests edit in place.
struct block {
    // The parameter struct reaches these arrays through raw pointers, so each block must point at
    // its own arrays and not at those of the block it was copied from.
    krvEncodeLayerParam layers[5]{};
    float rates[5][5]{};
    krvEncodeParam p{};
    block() {
        p.pSpatialLayer = layers;
        for (int l = 0; l < 5; ++l)
            layers[l].pTemporalFrameRate = rates[l];
    }
    // Builds an empty, wired block first, then takes over the values.
    block(const block& other) : block() { p_copy(other); }
    block& operator=(const block& other) {
        p_copy(other);
        return *this;
    }
    void p_copy(const block& other) {
        // This also copies the other block's pTemporalFrameRate pointers, so the loop below must
        // run afterwards. Without it, an edit to this block's rates would go unseen and the layers
        // would read the other block's array.
        std::memcpy(layers, other.layers, sizeof layers);
        std::memcpy(rates, other.rates, sizeof rates);
        p = other.p;
        p.pSpatialLayer = layers;
        for (int l = 0; l < 5; ++l)
            layers[l].pTemporalFrameRate = rates[l];
    }
    krvEncodeLayerParam& l0() { return layers[0]; }
    void usage(int u, int sa = 0, int sb = 0) {
        // Packs u from bit 0, sa from bit 8 and sb from bit 12: usage(0, 0, 3) gives 0x3000 and
        // usage(2) gives 2. Keep sa below 16, or it runs into sb.
        p.nConnectMode = static_cast<uint16_t>(u | sa << 8 | sb << 12);
    }
};

// Sets only these fields; whatever else the layer holds, its rate array included, stays as it was.
inline void plain_layer(krvEncodeLayerParam& l, int w, int h, float rate) {
    l.nWidth = w;
    l.nHeight = h;
    l.nFrameRate = rate;
    l.nProfileIdx = 1;
    l.nLevelIdx = -1;
    l.nTemporalLayerNum = 1;
    l.nFixQp = 26;
    l.nLayerQosLevel = 1;
    l.nLayerComplexityLevel = 1;
    l.stRandomAccessCtrl.nFixQp = -1;
    l.stReferenceFrameCtrl.nRefFrameNum = 2;
    l.stReferenceFrameCtrl.nSingleRefUsed = 1;
}

// Valid blocks of the kinds the rows start from.
enum base_kind { M0U0, M0U2, M0U3, M2U2, M4U0, M4U2 };
inline block valid(base_kind kind) {
    block b;
    b.p.nInputFrameRate = 30;
    b.p.nActualFrameRate = 15;
    b.p.nSourceLevel = 1;
    b.p.nPreprocLevel = 2;
    b.p.nSpatialLayerNum = 1;
    plain_layer(b.l0(), 1280, 720, 30);
    switch (kind) {
        case M0U0:
            b.usage(0, 0, 3);
            b.l0().nLevelIdx = 9;
            break;
        case M0U2:
            b.usage(2);
            break;
        case M2U2:
            b.usage(2);
            b.rates[0][0] = 30;
            break;
        case M4U0:
            b.usage(0, 0, 3);
            b.l0().nLevelIdx = 9;
            b.l0().nLayerComplexityLevel = 2;
            b.rates[0][0] = 30;
            break;
        case M0U3:
            b.usage(3);
            b.p.nSpatialLayerNum = 2;
            // Replaces the 1280x720 layer set before the switch: the small picture comes first and
            // the large one moves to index 1.
            plain_layer(b.layers[0], 320, 240, 15);
            plain_layer(b.layers[1], 1280, 720, 30);
            break;
        case M4U2:
            b.usage(2);
            b.l0().nLayerComplexityLevel = 2;
            b.rates[0][0] = 30;
            b.l0().stReferenceFrameCtrl.nLongTermRefEnabled = 1;
            b.l0().stReferenceFrameCtrl.nRefFrameNum = 4;
            break;
    }
    return b;
}

}  // namespace miravon::test
