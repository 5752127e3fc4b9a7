// How one decoder wrapper decodes: its kind and mode, the caller's decode option record
// (SetOption 7) and what follows from it for the decoder core, and the four post-processing
// tools. The record is validated when it arrives and re-derived at the next access unit; in
// test mode the test control's override bit fields then trim the tools, and the result is
// printed.
#pragma once

#include <cstdint>

#include "codec/util/krv_codec_params.h"
#include "codec/util/krv_result.h"

namespace ns_avc {

using ns_util::krv_result;
using ns_util::krvDecodeOption;

class krvCDecTestControl;

// The record the decoder core keeps through SetDecodeParams.
struct krvDecodeParams {
    int32_t singleNal;
    int32_t rbspMode;  // 2 strips trailing zero bytes from each unit; 1 or 0 by the selector
    // The tuning byte; the screen-content core reads the same field as its requested thread
    // count (0: as many as processors, 2: two threads).
    uint8_t tuning;
    int32_t refWidth;  // reference size of the core's thread decisions
    int32_t refHeight;
    int32_t threadMode;  // 1: the core may split pictures across the wrapper's threads
    int32_t perPicture;  // cleared after every picture and at every refresh
};

struct krvPostprocessTool {
    int32_t enabled;
    int32_t apply;     // decided for each picture
    int32_t strength;  // PostDeblock: the picture's average QP
    int32_t words[2];
    int32_t available;
};

enum krv_pp_tool : int { kPostDeblock = 0, kDeringing = 1, kContrastEnhance = 2, kSharpen = 3 };

struct krvPostprocessBlock {
    krvPostprocessTool tools[4];  // by krv_pp_tool
    int32_t chromaHq;             // I444 output through the chroma up-sampler
    int32_t convertMode;          // always 2
};

inline constexpr int32_t kVideoFormatI420 = 1280;

class krvCDecodeConfig {
public:
    krvCDecodeConfig(int kind, int mode, krvCDecTestControl* test_control);
    virtual ~krvCDecodeConfig() = default;

    // Stores the record (its option word without the high byte, which is kept apart) and
    // validates it: 0, or 72, 73, 74, 105, 107. A refused record stays stored.
    krv_result SetOption(const krvDecodeOption& option);
    krv_result Validate() const;
    void ApplyOption();
    // Once per access unit: re-derives what follows from the record when it changed since
    // the last refresh. 0.
    krv_result Refresh();
    // Once per decoded picture: the tools the kind and level offer, enabled by the flag.
    void ResetPostprocessTools();

    // The processor's clock rate in GHz, measured at the first question: only the 4:4:4
    // output's chroma choice asks, and the measure spins the calling thread for 1/32 s.
    float ClockGhz();

    int32_t processors = 1;
    int32_t kind;
    int32_t mode;
    int32_t outputFormat = kVideoFormatI420;
    krvDecodeOption option = {};
    krvDecodeOption savedOption = {};
    uint16_t savedOptionHigh = 0;
    uint16_t optionHigh = 0;  // high byte of the caller's option word
    uint16_t source = 0;      // its low nibble: 3 units may end in zero bytes, 4 hardware allowed
    uint16_t sourceExt = 0;   // its high nibble
    uint8_t rbspSelector = 0;
    int32_t testMode = 0;
    krvDecodeParams decodeParams = {};
    krvPostprocessBlock postprocess = {};
    krvCDecTestControl* testControl;

private:
    bool OptionUnchanged() const;

    float clock_ghz_ = 0;  // 0 until measured
};

// The greatest common divisor (Euclid).
uint32_t krv_gcd(uint32_t a, uint32_t b);

}  // namespace ns_avc
