// Fuzzed Annex-B bytes through the screen-content transcoder (kind 0x31): the decoded
// pictures of damaged streams re-encoded after every access unit onto a canvas larger than
// most of them, every third request a forced IDR picture.
#include "codec/avc/krv_trc_core.h"
#include "decode_core_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    ns_avc::krv_result made = 0;
    ns_avc::krvCScTranscodeCore core(0x31, nullptr, 0, &made);
    if (made != 0 || core.Init() != 0) return 0;
    // The canvas from the control byte's upper bits: 64x48 to 176x144, centred or not.
    const uint8_t control = data[0];
    const int w = 64 + 16 * ((control >> 2) & 7), h = 48 + 16 * ((control >> 5) & 7);
    const ns_avc::krvTrcGeometry g{0, w, h, (control & 2) ? -1 : 16, (control & 2) ? -1 : 0, 0, 0, 3};
    if (core.SetOutputGeometry(&g) != 0) return 0;
    int units = 0;
    fuzz_drive_core(&core, data, size, [&] {
        ns_avc::krvTrcOutput out{};
        core.Transcode(&out, ++units % 3 == 0);
    });
    return 0;
}
