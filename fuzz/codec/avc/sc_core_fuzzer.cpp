// Fuzzed Annex-B bytes through the screen-content decode core (kind 0x01): text
// macroblocks, intra copies, text residuals and static maps from damaged streams.
#include "decode_core_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_decode_core(0x01, false, data, size);
}
