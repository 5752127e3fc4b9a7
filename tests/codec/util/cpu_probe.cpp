// What the processor probes see, for runs on emulated processors:
//   krv_cpu_probe flags HEX   exits 0 when the CPU-feature word, as it stood before main()
//                             and as detected now, is HEX;
//   krv_cpu_probe brand [TEXT] exits 0 when the brand text, without its padding, is TEXT
//                             (none without TEXT) and the rest of a 64-byte buffer is zero.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/util/krv_cpu.h"

namespace {

// Read by an ordinary static initialiser: the word must already be there.
const uint32_t kFlagsBeforeMain = ns_util::g_krvCpuFlags;

int check_flags(const char* expected_hex) {
    const auto expected = static_cast<uint32_t>(std::strtoul(expected_hex, nullptr, 16));
    const uint32_t detected = ns_util::krv_detect_cpu_flags();
    std::printf("before main 0x%x, detected 0x%x, expected 0x%x\n", kFlagsBeforeMain, detected, expected);
    return kFlagsBeforeMain == expected && detected == expected ? 0 : 1;
}

int check_brand(const char* expected) {
    char buffer[64];
    std::memset(buffer, 0x55, sizeof buffer);
    if (ns_util::krv_get_cpu_brand(buffer, sizeof buffer) != 0) return 1;
    std::string brand(buffer, strnlen(buffer, 48));
    while (!brand.empty() && brand.back() == ' ')
        brand.pop_back();
    std::printf("brand \"%s\", expected \"%s\"\n", brand.c_str(), expected);
    for (size_t i = std::strlen(buffer); i < sizeof buffer; ++i)
        if (buffer[i] != 0) return 1;
    return brand == expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "flags") == 0) return check_flags(argv[2]);
    if ((argc == 2 || argc == 3) && std::strcmp(argv[1], "brand") == 0)
        return check_brand(argc == 3 ? argv[2] : "");
    std::fprintf(stderr, "usage: %s flags HEX | brand [TEXT]\n", argv[0]);
    return 2;
}
