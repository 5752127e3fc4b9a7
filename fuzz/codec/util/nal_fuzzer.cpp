// Splits arbitrary bytes into byte-stream units in memory: every unit lies inside the data,
// and the units, in order, are the data again.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codec/util/krv_file_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    ns_util::krvCBitstreamReader reader(data, static_cast<int>(size));
    const uint8_t* unit = nullptr;
    int length = 0;
    size_t covered = 0;
    while (reader.ReadNal(&unit, &length) == 1) {
        if (length <= 0 || unit != data + covered || covered + static_cast<size_t>(length) > size) std::abort();
        covered += static_cast<size_t>(length);
    }
    if (covered != size) std::abort();
    return 0;
}
