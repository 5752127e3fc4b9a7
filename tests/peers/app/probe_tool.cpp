// The system probes on the command line: "wifi" prints the network name in hex (or
// "untouched"), "bonjour" prints 1 or 0.
#include <cstdio>
#include <cstring>

#include "app/system_probes.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (std::strcmp(argv[1], "wifi") == 0) {
        char name[kWifiNameBytes];
        std::memset(name, 0x7F, sizeof name);
        name[0] = 0x01;  // a marker no probe writes there
        get_wifi_network_name(name);
        if (name[0] == 0x01) {
            std::puts("untouched");
            return 0;
        }
        for (size_t i = 0; i < sizeof name && name[i] != 0; ++i)
            std::printf("%02x", static_cast<unsigned char>(name[i]));
        std::puts("");
        return 0;
    }
    if (std::strcmp(argv[1], "bonjour") == 0) {
        std::printf("%d\n", is_apple_bonjour_available() ? 1 : 0);
        return 0;
    }
    return 2;
}
