/*
 * Keeps a decoder's option record and turns it into the parameters the decoder core reads and the
 * set of post-processing tools. SetOption stores and checks a record, but the core's parameters
 * and the tools stay as they are until Refresh finds a difference from the saved copy and runs
 * ApplyOption. The constructor derives once from the zeroed record, so the parameters hold values
 * before the first SetOption. In test mode Refresh also rebuilds the tools, which must come before
 * the test control's overrides, as the rebuild would wipe them.
 */
#include "codec/avc/krv_decode_config.h"

#include <algorithm>

#include "codec/avc/krv_dec_test_control.h"
#include "codec/util/krv_cpu.h"

namespace ns_avc {

namespace {

// Tuning byte by kind × 4 + tuning index: column A (modes 0, 1, 3), column B (mode 2).
constexpr uint8_t kTuningA[6][3] = {{0, 4, 0}, {0, 4, 0}, {0, 4, 0}, {0, 4, 0}, {0, 0, 0}, {0, 0, 0}};
constexpr uint8_t kTuningB = 2;
constexpr int32_t kRefSize[3][2] = {{640, 480}, {640, 360}, {640, 480}};

// Kind 0 must name one of its two tool levels; the other kinds are offered no tools and must send
// 0.
bool level_allowed(int kind, int level) {
    return kind == 0 ? level == 1 || level == 2 : level == 0;
}

}  // namespace

krvCDecodeConfig::krvCDecodeConfig(int decoder_kind, int wrapper_mode, krvCDecTestControl* test_control)
    : kind(decoder_kind), mode(wrapper_mode), testControl(test_control) {
    ns_util::krv_get_processor_num(&processors);
    ApplyOption();
    ResetPostprocessTools();
}

float krvCDecodeConfig::ClockGhz() {
    if (clock_ghz_ == 0) ns_util::krv_measure_cpu_ghz(&clock_ghz_);
    return clock_ghz_;
}

// The word is split before Validate, which reads the parts. A word of 0x0400 leaves optionWord 0,
// source 4 and sourceExt 0; with that source a tuning of 0 needs a path other than 0, while with
// source 0 the path must be 0.
krv_result krvCDecodeConfig::SetOption(const krvDecodeOption& o) {
    option = o;
    optionHigh = static_cast<uint16_t>(o.optionWord >> 8);
    option.optionWord = static_cast<uint16_t>(o.optionWord & 0xFF);
    source = optionHigh & 0xF;
    sourceExt = optionHigh >> 4;
    return Validate();
}

krv_result krvCDecodeConfig::Validate() const {
    const int tuning = option.optionWord & 0xFF;
    if (tuning > 2) return KRV_ERROR(72);
    if (option.singleNal > 1 || (option.singleNal && mode == 3)) return KRV_ERROR(105);
    if (option.path > 2 || (mode == 3 && option.path > 1)) return KRV_ERROR(73);
    if (!level_allowed(kind, option.ppLevel)) return KRV_ERROR(74);
    if (option.ppFlag > 1 || (option.ppFlag && (mode == 2 || mode == 3))) return KRV_ERROR(107);
    if (tuning == 1) return KRV_ERROR(72);
    if ((source && sourceExt) || (tuning == 2 && sourceExt)) return KRV_ERROR(72);
    const bool hardware_source = tuning == 0 && source == 4;
    if ((kind == 2 || kind == 3) && option.path == 2 && !hardware_source) return KRV_ERROR(73);
    if ((kind == 4 || kind == 5) && option.path != 0) {
        if (!hardware_source) return KRV_ERROR(73);
    } else if (tuning == 0 && (source == 4 ? option.path == 0 : option.path != 0)) {
        return KRV_ERROR(73);
    }
    if (option.ppLevel == 0 && option.ppFlag == 1) return KRV_ERROR(107);
    return 0;
}

void krvCDecodeConfig::ApplyOption() {
    decodeParams.singleNal = option.singleNal;
    decodeParams.rbspMode = source == 3 ? 2 : rbspSelector == 0 ? 1 : 0;
    decodeParams.perPicture = 0;
    // A refused record stays stored and may still be applied, so the index is held to the three
    // table columns: an option word of 7 reads column 2.
    const int tuning = std::min(option.optionWord & 0xFF, 2);
    const int table_kind = kind >= 0 && kind <= 5 ? kind : 0;
    decodeParams.tuning = mode == 2 ? kTuningB : kTuningA[table_kind][tuning];
    decodeParams.refWidth = kRefSize[tuning][0];
    decodeParams.refHeight = kRefSize[tuning][1];
    decodeParams.threadMode = kind >= 0 && kind <= 3 && (mode == 0 || mode == 1) && (!testMode || option.path == 1);
}

// source and sourceExt need no test of their own, being cut from optionHigh.
bool krvCDecodeConfig::OptionUnchanged() const {
    return option.optionWord == savedOption.optionWord && option.singleNal == savedOption.singleNal &&
           option.path == savedOption.path && option.ppLevel == savedOption.ppLevel &&
           option.ppFlag == savedOption.ppFlag && option.hwFlags == savedOption.hwFlags &&
           optionHigh == savedOptionHigh;
}

krv_result krvCDecodeConfig::Refresh() {
    if (OptionUnchanged()) return 0;
    ApplyOption();
    if (testMode) ResetPostprocessTools();
    if (testControl != nullptr && testControl->enable) {
        testControl->ApplyOverrides(&decodeParams, &postprocess);
        testControl->Print(option, decodeParams, postprocess);
    }
    savedOption = option;
    savedOptionHigh = optionHigh;
    return 0;
}

void krvCDecodeConfig::ResetPostprocessTools() {
    for (krvPostprocessTool& tool : postprocess.tools)
        tool.enabled = tool.available = 0;
    postprocess.convertMode = 2;
    if (kind != 0) return;
    const auto offer = [this](krv_pp_tool t) {
        postprocess.tools[t].available = 1;
        postprocess.tools[t].enabled = option.ppFlag;
    };
    if (option.ppLevel == 1) {
        offer(kPostDeblock);
        offer(kContrastEnhance);
        offer(kSharpen);
    } else if (option.ppLevel == 2) {
        for (krv_pp_tool t : {kPostDeblock, kDeringing, kContrastEnhance, kSharpen})
            offer(t);
    }
}

// For 48 and 18 the pairs run (48, 18), (18, 12), (12, 6), (6, 0) and give 6. A zero b returns a
// unchanged, so two zeros give 0.
uint32_t krv_gcd(uint32_t a, uint32_t b) {
    while (b != 0) {
        const uint32_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

}  // namespace ns_avc
