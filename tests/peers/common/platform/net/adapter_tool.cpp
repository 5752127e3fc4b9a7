// Prints the adapter list as the socket library sees it, one adapter per line, tab-separated:
// name, index, type, status, MAC, IPv4, IPv6, description.
#include <cstdio>

#include "common/platform/net/net_adaptors.h"

int main() {
    const auto list = tvn::net_adaptors_t::enum_netadaptors();
    if (!list) return 1;
    for (const tvn::net_adaptors_t* a = list.get(); a; a = a->next.get()) {
        std::printf("%s\t%u\t%u\t%u\t%s\t%s\t%s\t%s\n", a->m_name.c_str(), a->m_index, a->type, a->m_status,
                    a->get_mac().c_str(), a->IP.c_str(), a->IPV6.c_str(), a->m_description.c_str());
    }
    return 0;
}
