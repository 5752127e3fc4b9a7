// The encoder's test control: the test-mode switch and the override bit fields that force
// single encoder tools on or off per spatial layer, applied whenever the configuration
// derives its tools, and the printout of the tool set that results. Also the reader of the
// user's override file.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "codec/avc/krv_encode_config.h"
#include "codec/util/krv_codec_params.h"

namespace ns_avc {

class krvCEncTestControl {
public:
    static constexpr int kLayers = 5;

    krvCEncTestControl(void* context, int kind) : context(context), kind(kind) {}
    virtual ~krvCEncTestControl() = default;

    // With test mode on: the overrides whose enable bit is set, for the parameters' spatial
    // layers; every such layer's GvDownsample allowed and Sharpen from the pre-processing
    // override (0 when it is not enabled).
    void ApplyOverrides(const ns_util::krvEncodeParam& params, krvSeqPreprocConfig* seq,
                        krvLayerEncodeConfig* layers);
    // With test mode on: the tool set, printf style, to `out`.
    void Print(const ns_util::krvEncodeParam& params, const krvSeqPreprocConfig& seq,
               const krvLayerEncodeConfig* layers, std::FILE* out = stdout) const;

    void* context;
    int kind;
    int instanceSwitch = 1;
    int enable = 0;  // test mode
    uint32_t preprocOverride = 0;
    std::array<uint32_t, kLayers> analyseOverride{};
    std::array<uint32_t, kLayers> encodeOverride{};
    std::array<int32_t, kLayers> gvDownsampleAllowed{};
};

// The override word from "vsm.cfg" in the user's configuration folder, when the file holds
// an integer; nothing for a null word or one that is 2 already.
void krvReadVsmOverride(int32_t* overrideWord);

}  // namespace ns_avc
