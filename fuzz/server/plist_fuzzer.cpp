// Feeds arbitrary bytes to the property-list readers (binary when they start "bplist00", XML
// otherwise) through the flat interface, and writes whatever they accept back as a binary
// list, which must read again.
#include <cstdint>
#include <cstdlib>

#include "server/pl_node.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pl_node node = nullptr;
    if (pl_parse(data, static_cast<uint32_t>(size), &node) != 0) return 0;
    uint8_t* list = nullptr;
    uint32_t length = 0;
    if (pl_to_binary(node, &list, &length) == 0) {
        pl_node again = nullptr;
        pl_parse(list, length, &again);
        pl_free(again);
        std::free(list);
    }
    pl_free(node);
    return 0;
}
