// Fuzzed Annex-B bytes through the parse-only decode core (kind 0x20) with parse control 0, 1
// or 2 (see decode_core_input.h).
#include "decode_core_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_decode_core(0x20, true, data, size);
}
