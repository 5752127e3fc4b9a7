// Two companions of every decoder wrapper: the test control (test-mode switches, the
// override bit fields that trim the decoder's tools, a per-frame statistics area) and the
// failure dump, which keeps what reproduces a decoding failure (the latest parameter sets,
// the latest IDR access unit, the failing unit) and writes it with the last reference
// picture. Nothing in the product switches the dump on; tests set `enabled`.
#pragma once

#include <cstdint>

#include "codec/avc/krv_decode_config.h"
#include "codec/util/krv_bitstream.h"

namespace ns_avc {

// Filled by the post-processor and the screen-content transcoder, each its own part;
// cleared at the start of every DecodeFrame.
struct krvDecFrameStats {
    int32_t words[32];
};

class krvCDecTestControl {
public:
    static constexpr uint32_t kApply = 0x8000;

    krvCDecTestControl(void* context, int kind) : context(context), kind(kind) {}
    virtual ~krvCDecTestControl() = default;

    // In test mode: bit 15 of an override field applies it; its bits then keep a tool
    // (decode: bit 0 threadMode; post-processing: bits 0, 2, 4, 6 PostDeblock, Deringing,
    // ContrastEnhance, Sharpen) or turn it off.
    void ApplyOverrides(krvDecodeParams* params, krvPostprocessBlock* tools) const;
    // In test mode: the override fields and the resulting tools, on standard output.
    void Print(const krvDecodeOption& option, const krvDecodeParams& params, const krvPostprocessBlock& tools) const;

    void* context;
    int32_t kind;
    int32_t reserved[2] = {};
    krvDecFrameStats frameStats = {};
    int32_t instanceSwitch = 1;  // SetParam 0x70000015; the transcoder reads it beside frameStats
    int32_t words[4] = {};
    int32_t negativeWords[4] = {-1, -1, -1, -1};
    int32_t enable = 0;  // test mode (SetParam 0x70000004)
    uint32_t decodeOverride = 0;       // SetParam 0x7000000b
    uint32_t postprocessOverride = 0;  // SetParam 0x70000008
};

// A decoded picture's planes as the dump writes them.
struct krvDumpPicture {
    const uint8_t* plane[3];
    int32_t width;
    int32_t height;
    int32_t stride[2];  // luma, chroma
};

class krvCDecDump {
public:
    krvCDecDump() = default;
    virtual ~krvCDecDump();
    krvCDecDump(const krvCDecDump&) = delete;
    krvCDecDump& operator=(const krvCDecDump&) = delete;

    // Records an access unit of NAL type `type`: an SPS starts the parameter-set buffer
    // again and a PPS is added to it; an IDR unit replaces the IDR buffer; any other unit
    // is remembered as the failing one when `failure` is set. Nothing while disabled.
    void DumpInput(const ns_util::krvDecodeInput* input, int failure, int type, int is_reference, int* idr_seen);
    // Writes codec_decoder_bs_<time>.264 in the working folder (parameter sets, IDR unit, and
    // unless the IDR unit failed, the failing unit) and, for a failure after the IDR, the
    // reference picture as codec_decoder_ref_[WxH]_<time>.yuv: 0, or 11 disabled or a file
    // that cannot be opened.
    krv_result WriteFiles();

    void* context = nullptr;
    int32_t enabled = 0;
    const ns_util::krvDecodeInput* failedInput = nullptr;  // only during the failing call
    int32_t failedCount = 0;
    int32_t lastWasIdr = 0;
    krvDumpPicture refPicture = {};

    struct buffer {
        uint8_t* data = nullptr;
        int64_t capacity = 0;
        int64_t fill = 0;
    };
    buffer paramSets;
    buffer idrUnit;

private:
    void Append(buffer* to, const ns_util::krvBitstreamDesc& unit);
};

}  // namespace ns_avc
