// Fuzzed Annex-B bytes through the full decode core (see decode_core_input.h).
#include "decode_core_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzz_decode_core(0x00, false, data, size);
}
