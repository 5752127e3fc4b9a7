// Prints what the socket library sees of the machine's network.
//   (no argument)  the adapter list, one adapter per line, tab-separated: name, index, type,
//                  status, MAC, IPv4, IPv6, description
//   wifi           the connected Wi-Fi network: its signal quality, a blank and its name in hex
#include <cstdio>
#include <cstring>

#include "common/platform/net/net_adaptors.h"
#include "common/platform/net/tp_init.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "wifi") == 0) {
        char name[64];
        uint32_t length = sizeof name;
        const int quality = tvn::tp_get_wifi_name(name, &length);
        std::printf("%d ", quality);
        for (uint32_t i = 0; i < length; ++i)
            std::printf("%02x", static_cast<unsigned char>(name[i]));
        std::printf("\n");
        return 0;
    }
    const auto list = tvn::net_adaptors_t::enum_netadaptors();
    if (!list) return 1;
    for (const tvn::net_adaptors_t* a = list.get(); a; a = a->next.get()) {
        std::printf("%s\t%u\t%u\t%u\t%s\t%s\t%s\t%s\n", a->m_name.c_str(), a->m_index, a->type, a->m_status,
                    a->get_mac().c_str(), a->IP.c_str(), a->IPV6.c_str(), a->m_description.c_str());
    }
    return 0;
}
