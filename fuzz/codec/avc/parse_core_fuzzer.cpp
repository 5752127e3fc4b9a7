// Fuzzed Annex-B bytes through the parse-only decode cores, ordinary (kind 0x20) or screen
// content (0x21) by bit 3 of the first byte, with parse control 0, 1 or 2 (see
// decode_core_input.h).
#include "decode_core_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int kind = size > 0 && (data[0] & 8) ? 0x21 : 0x20;
    return fuzz_decode_core(kind, true, data, size);
}
