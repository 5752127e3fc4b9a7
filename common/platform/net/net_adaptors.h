// The machine's network adapters: one record per adapter with its addresses, MAC address,
// interface type and state, in a singly linked list in the system's order. The receiver
// takes its device MAC address and local address from it, the multi-connection client a
// MAC-derived identifier, and the library keeps one process-wide copy (the adapter cache)
// that get_device_type searches to tell what kind of link a socket runs over.
//
// Interface types are IANA ifType numbers (6 Ethernet, 23 PPP, 24 loopback, 71 Wi-Fi …);
// m_status is the RFC 2863 operational state (1 up).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tvn {

class socket_ctx_t;

// What get_device_type answers.
namespace device_type {
inline constexpr int unknown = 0;
inline constexpr int wired = 1;
inline constexpr int wireless = 2;
inline constexpr int ppp = 3;
inline constexpr int loopback = 4;
}  // namespace device_type

struct net_adaptors_t {
    static constexpr uint32_t kStatusUp = 1;
    static constexpr uint32_t kMaxValidMacs = 11;  // get_valid_mac_value looks no further

    std::string m_name;
    std::string m_description;
    std::string IP;    // the last IPv4 address listed for the adapter, dotted
    std::string IPV6;  // the last IPv6 address listed
    std::string mask;  // not filled on this platform
    uint32_t m_index = 0;
    uint32_t type = 0;
    bool m_dhcp_enabled = false;  // not filled on this platform
    uint8_t MAC[8] = {};          // hardware address, zero-padded
    uint32_t m_status = 0;
    std::unique_ptr<net_adaptors_t> next;

    net_adaptors_t() = default;
    ~net_adaptors_t();  // frees the rest of the list without recursion
    net_adaptors_t(const net_adaptors_t&) = delete;
    net_adaptors_t& operator=(const net_adaptors_t&) = delete;

    // A new list of the machine's adapters, each logged; null when enumeration fails.
    static std::unique_ptr<net_adaptors_t> enum_netadaptors();
    static void free_list(std::unique_ptr<net_adaptors_t>* list) { list->reset(); }

    // The 8 MAC bytes as upper-case hexadecimal pairs, without or with a separator between
    // them.
    std::string get_mac() const;
    std::string get_mac_with_separator(const char* separator) const;
    std::string get_ip(bool ipv6) const { return ipv6 ? IPV6 : IP; }
    std::string get_description() const { return m_description; }
    // The MAC bytes read as one little-endian 64-bit number; 0 for none.
    uint64_t mac_value() const;
    bool is_up() const { return m_status == kStatusUp; }
    void dump() const;  // one INFO line

    // The MAC value of the adapter at index (from 0), or 0 past the end; an adapter without
    // MAC gets a value made from a new identifier.
    static uint64_t get_mac_value(const net_adaptors_t* list, uint32_t index);
    // The index-th MAC value among the adapters that have one (at most the first 11 of them);
    // 0 past that.
    static uint64_t get_valid_mac_value(const net_adaptors_t* list, uint32_t index);

    // The kind of link (device_type) that carries the context's address; *type gets the
    // adapter's interface type, and the optional texts a description and the MAC text.
    static int get_device_type(const socket_ctx_t* context, uint32_t* type, std::string* description,
                               std::string* mac);
    static const char* type_name(uint32_t type);

    // The signal quality (0 … 100) of the connected Wi-Fi network, its SSID into *ssid
    // (when given); −1 when no network is connected or the Wi-Fi service does not answer.
    static int get_wifi_signal(std::string* ssid);

    // The process-wide adapter cache: filled from enum_netadaptors → 0, 10 when it already
    // is; released → 0, 9 when empty. A reader holds the snapshot it was given, so a refresh
    // never frees a list in use.
    static int init_cache();
    static int release_cache();
    static std::shared_ptr<const net_adaptors_t> cache();
};

}  // namespace tvn
