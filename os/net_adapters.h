// os/net_adapters.h — the machine's network interfaces as an adapter list needs them: name,
// index, hardware address, the kind of link as an IANA interface type, the operational state
// in the RFC 2863 numbering, and the unicast addresses in the order the system lists them.
// Read from getifaddrs, with /sys/class/net for the operational state, the alias and
// whether a link is wireless.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace os {

// IANA interface types (ifType) of the kinds of link this system tells apart.
namespace if_type {
inline constexpr uint32_t other = 1;
inline constexpr uint32_t ethernet = 6;
inline constexpr uint32_t token_ring = 9;
inline constexpr uint32_t fddi = 15;
inline constexpr uint32_t ppp = 23;
inline constexpr uint32_t loopback = 24;
inline constexpr uint32_t slip = 28;
inline constexpr uint32_t wireless = 71;  // IEEE 802.11
inline constexpr uint32_t tunnel = 131;
}  // namespace if_type

// RFC 2863 ifOperStatus.
namespace oper_status {
inline constexpr uint32_t up = 1;
inline constexpr uint32_t down = 2;
inline constexpr uint32_t testing = 3;
inline constexpr uint32_t unknown = 4;
inline constexpr uint32_t dormant = 5;
inline constexpr uint32_t not_present = 6;
inline constexpr uint32_t lower_layer_down = 7;
}  // namespace oper_status

struct net_address {
    int family;        // AF_INET or AF_INET6
    std::string text;  // inet_ntop's form, without a scope
};

struct net_interface {
    std::string name;
    std::string description;  // the interface's alias when one is set, else its name
    uint32_t index = 0;
    uint32_t type = if_type::other;
    uint32_t oper_status = oper_status::unknown;
    uint8_t hw_addr[8] = {};  // the first hw_len bytes are the link-layer address
    uint32_t hw_len = 0;
    std::vector<net_address> addresses;
};

// Every interface, in the system's order, with its addresses → true; false with errno set.
bool list_net_interfaces(std::vector<net_interface>* out);

// The interface type for a link-layer (ARPHRD) type; wireless says whether the link is a
// Wi-Fi one (an Ethernet-framed link is reported as 71 then).
uint32_t if_type_of_link(uint32_t arphrd, bool wireless);
// A kernel operational state text ("up", "down", "unknown" …) in RFC 2863 numbers. The kernel
// leaves some links that work, loopback among them, in "unknown": with running (IFF_UP and
// IFF_RUNNING both set) such a link counts as up.
uint32_t oper_status_of(const std::string& state, bool running);

}  // namespace os
