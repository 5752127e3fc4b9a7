/*
 * Lists the machine's network interfaces by merging two sources: getifaddrs gives names, flags,
 * link data and addresses, and /sys/class/net adds state, alias and type. list_net_interfaces
 * first folds the entries, of which one interface can have several, into one record per name, then
 * settles each index and passes the record to fill_from_sysfs. That order matters because sysfs
 * facts are taken only when the index matches. if_type_of_link and oper_status_of are plain
 * mappings from kernel values to this code's constants.
 */
#include "os/net_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace os {
namespace {

struct ifaddrs_free {
    void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

std::string sys_path(const std::string& name, const char* leaf) {
    return "/sys/class/net/" + name + "/" + leaf;
}

// False for a file that cannot be opened or is empty. A blank first line succeeds with an empty
// string, which is why the alias is also tested for emptiness.
bool read_line(const std::string& path, std::string* out) {
    std::ifstream in(path);
    if (!in || !std::getline(in, *out)) return false;
    while (!out->empty() && (out->back() == '\n' || out->back() == '\r'))
        out->pop_back();
    return true;
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// /sys shows the interfaces of the network namespace it was mounted in, which need not be
// ours: its facts count only for the interface with our index.
bool sysfs_matches(const net_interface& i) {
    std::string index;
    return read_line(sys_path(i.name, "ifindex"), &index) && index == std::to_string(i.index);
}

// The returned pointer lasts only until the list grows again, since emplace_back may move the
// elements.
net_interface* find_or_add(std::vector<net_interface>* list, const char* name) {
    auto it =
        std::find_if(list->begin(), list->end(), [&](const net_interface& i) { return i.name == name; });
    if (it != list->end()) return &*it;
    list->emplace_back();
    list->back().name = name;
    return &list->back();
}

void fill_from_sysfs(net_interface* i, bool running, bool have_link) {
    const bool ours = sysfs_matches(*i);
    std::string state;
    i->oper_status =
        oper_status_of(ours && read_line(sys_path(i->name, "operstate"), &state) ? state : "", running);
    std::string alias;
    i->description =
        ours && read_line(sys_path(i->name, "ifalias"), &alias) && !alias.empty() ? alias : i->name;
    // Without a packet entry the hardware type comes from sysfs as decimal text: "1" is
    // ARPHRD_ETHER and gives ethernet. A file that cannot be read, or an index that does not
    // match, gives other.
    if (!have_link) {
        std::string arphrd;
        const bool known = ours && read_line(sys_path(i->name, "type"), &arphrd);
        i->type =
            known ? if_type_of_link(static_cast<uint32_t>(std::strtoul(arphrd.c_str(), nullptr, 10)), false)
                  : if_type::other;
    }
    // Wireless devices commonly report the plain Ethernet hardware type, so these sysfs entries
    // tell them apart. This must follow the step above, which may only now have set the type.
    if (ours && i->type == if_type::ethernet &&
        (exists(sys_path(i->name, "wireless")) || exists(sys_path(i->name, "phy80211"))))
        i->type = if_type::wireless;
}

}  // namespace

uint32_t if_type_of_link(uint32_t arphrd, bool wireless) {
    switch (arphrd) {
        case ARPHRD_ETHER:
        case ARPHRD_EETHER:
            return wireless ? if_type::wireless : if_type::ethernet;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return if_type::wireless;
        case ARPHRD_LOOPBACK:
            return if_type::loopback;
        case ARPHRD_PPP:
            return if_type::ppp;
        case ARPHRD_SLIP:
        case ARPHRD_CSLIP:
        case ARPHRD_SLIP6:
        case ARPHRD_CSLIP6:
            return if_type::slip;
        case ARPHRD_IEEE802_TR:
            return if_type::token_ring;
        case ARPHRD_FDDI:
            return if_type::fddi;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_NONE:
            return if_type::tunnel;
        default:
            return if_type::other;
    }
}

uint32_t oper_status_of(const std::string& state, bool running) {
    static constexpr struct {
        const char* text;
        uint32_t status;
    } kStates[] = {
        {"up", oper_status::up},
        {"down", oper_status::down},
        {"testing", oper_status::testing},
        {"dormant", oper_status::dormant},
        {"notpresent", oper_status::not_present},
        {"lowerlayerdown", oper_status::lower_layer_down},
    };
    for (const auto& s : kStates) {
        if (state == s.text) return s.status;
    }
    // "unknown", or no state to read: the flags decide.
    if (running) return oper_status::up;
    // Not running: an empty state gives down, while "unknown" or a word not in the table gives
    // unknown.
    return state.empty() ? oper_status::down : oper_status::unknown;
}

// A failed call leaves the list empty, not with its earlier contents.
bool list_net_interfaces(std::vector<net_interface>* out) {
    out->clear();
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return false;
    std::unique_ptr<ifaddrs, ifaddrs_free> all(raw);
    std::vector<bool> have_link;
    std::vector<bool> running;
    for (const ifaddrs* a = raw; a; a = a->ifa_next) {
        net_interface* i = find_or_add(out, a->ifa_name);
        // The position also indexes have_link and running, which grow in step with the list and
        // keep the values already set for other interfaces.
        const size_t n = static_cast<size_t>(i - out->data());
        have_link.resize(out->size(), false);
        running.resize(out->size(), false);
        running[n] = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        // An entry may carry no address; its interface stays listed, with the flags just noted.
        if (!a->ifa_addr) continue;
        switch (a->ifa_addr->sa_family) {
            case AF_PACKET: {
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
                i->index = static_cast<uint32_t>(ll->sll_ifindex);
                i->type = if_type_of_link(ll->sll_hatype, false);
                // The reported length is capped at the size of hw_addr, so the copy cannot run
                // past the destination.
                i->hw_len = std::min<uint32_t>(ll->sll_halen, sizeof i->hw_addr);
                std::memcpy(i->hw_addr, ll->sll_addr, i->hw_len);
                have_link[n] = true;
                break;
            }
            case AF_INET:
            case AF_INET6: {
                const int family = a->ifa_addr->sa_family;
                const void* bytes = family == AF_INET
                                        ? static_cast<const void*>(
                                              &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                                        : static_cast<const void*>(
                                              &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
                char text[INET6_ADDRSTRLEN];
                // The text carries no scope, so a link-local IPv6 address appears as fe80::1
                // without its interface.
                if (::inet_ntop(family, bytes, text, sizeof text)) i->addresses.push_back({family, text});
                break;
            }
            default:
                break;
        }
    }
    for (size_t n = 0; n < out->size(); ++n) {
        net_interface& i = (*out)[n];
        // An interface without a packet entry has no index yet, and fill_from_sysfs needs one.
        // Should this lookup fail too, the index stays 0, sysfs does not match and the running
        // flag alone decides the status.
        if (i.index == 0) i.index = ::if_nametoindex(i.name.c_str());
        fill_from_sysfs(&i, running[n], have_link[n]);
    }
    return true;
}

}  // namespace os
