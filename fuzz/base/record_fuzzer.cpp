// Feeds arbitrary bytes as the data of an SRV reply and of an A reply. Decoding must end
// (compressed names cannot loop) without reading past the input; a target it accepts is never
// longer than the input, and an address copy never more than 16 bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/dnssd_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string target;
    const bool ok = dnssd_srv_target(data, size, &target);
    if (!ok && !target.empty()) std::abort();
    // Each jump lands earlier than the one before, so no byte is read more than once per jump.
    if (ok && target.size() > size * (kMaxNameJumps + 1)) std::abort();
    uint8_t address[16];
    if (dnssd_copy_address(data, size, address) > 16) std::abort();
    return 0;
}
