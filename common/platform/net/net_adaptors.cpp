/*
 * Turns the system's interface list into a linked list of adapter records, derives identifiers
 * from their hardware addresses and tells which kind of link carries a socket's address.
 * Enumeration copies each interface into a record of its own, so the list needs nothing from the
 * system afterwards. Link lookup searches a shared snapshot held in g_cache, filling it on first
 * use and refreshing it once when the address is not found. A refresh swaps in a whole new list
 * under g_cache_lock, while holders of the old one keep it alive through their shared pointers.
 */
#include "common/platform/net/net_adaptors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/platform/net/socket_ctx.h"
#include "common/platform/net/socket_sys.h"
#include "common/platform/util/byte_order.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/uuid.h"
#include "os/net_adapters.h"
#include "os/system_services.h"

namespace tvn {
namespace {

std::mutex g_cache_lock;
std::shared_ptr<const net_adaptors_t> g_cache;  // guarded by g_cache_lock

std::unique_ptr<net_adaptors_t> make_record(const os::net_interface& i) {
    auto a = std::make_unique<net_adaptors_t>();
    a->m_name = i.name;
    a->m_description = i.description;
    a->m_index = i.index;
    a->type = i.type;
    // MAC starts zeroed, so a 6-byte address leaves two zero bytes at the end, and mac_value reads
    // an untouched MAC as 0, meaning no address.
    std::memcpy(a->MAC, i.hw_addr, i.hw_len);
    a->m_status = i.oper_status;
    for (const auto& address : i.addresses)
        (address.family == AF_INET ? a->IP : a->IPV6) = address.text;
    return a;
}

// The context's address in the form the adapter list uses (inet_ntop's), or empty.
std::string canonical_addr(const socket_ctx_t* context) {
    // Going through the system's address structure and inet_ntop gives one spelling per address,
    // which matters for IPv6, where the same address can be written in several ways and the later
    // comparison is plain text.
    sockaddr_storage ss{};
    to_system_addr(context->m_addr, &ss);
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = ss.ss_family == AF_INET6
                            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr)
                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
    // The family test comes first, so inet_ntop runs only when bytes points at the right member
    // for that family; any other family gives an empty string, which matches no adapter.
    if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
        !inet_ntop(ss.ss_family, bytes, text, sizeof text))
        return {};
    return text;
}

// The returned record belongs to the list, so the caller must keep the list alive while using it.
// A null list gives null.
const net_adaptors_t* find_by_address(const net_adaptors_t* list, const std::string& address, bool ipv6) {
    for (const net_adaptors_t* a = list; a; a = a->next.get()) {
        // An adapter with no address of this family stores an empty string, so without the empty
        // test a failed conversion would match the first such adapter.
        if (!address.empty() && a->get_ip(ipv6) == address) return a;
    }
    return nullptr;
}

int device_type_of(uint32_t if_type) {
    switch (if_type) {
        case os::if_type::ethernet:
            return device_type::wired;
        case os::if_type::ppp:
            return device_type::ppp;
        case os::if_type::loopback:
            return device_type::loopback;
        case os::if_type::wireless:
            return device_type::wireless;
        default:
            return device_type::unknown;
    }
}

}  // namespace

// Each assignment detaches the next record before deleting the current one, so every deleted
// record has an empty next and its own destructor loop ends at once.
net_adaptors_t::~net_adaptors_t() {
    // Unlink one record at a time, so a long list does not recurse through the destructors.
    std::unique_ptr<net_adaptors_t> rest = std::move(next);
    while (rest)
        rest = std::move(rest->next);
}

std::unique_ptr<net_adaptors_t> net_adaptors_t::enum_netadaptors() {
    std::vector<os::net_interface> interfaces;
    if (!os::list_net_interfaces(&interfaces)) {
        TVN_LOG(ERROR, "net_adaptors_t* net_adaptors_t::enum_netadaptors() failed to enum interfaces"
                           << ", rv = " << -1 << ", _len = " << 0 << ", get_last_errno() = " << errno);
        return nullptr;
    }
    std::unique_ptr<net_adaptors_t> head;
    // tail points at the link to fill next, first head and then the last record's next, so records
    // are appended in system order without a special case for the first. With no interfaces head
    // stays null, the same value a failed enumeration returns.
    std::unique_ptr<net_adaptors_t>* tail = &head;
    for (const auto& i : interfaces) {
        *tail = make_record(i);
        (*tail)->dump();
        tail = &(*tail)->next;
    }
    return head;
}

std::string net_adaptors_t::get_mac() const {
    return get_mac_with_separator("");
}

// All 8 bytes are written, padding included: 00 11 22 33 44 55 with "-" gives
// 00-11-22-33-44-55-00-00. A null separator acts like an empty one.
std::string net_adaptors_t::get_mac_with_separator(const char* separator) const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < sizeof MAC; ++i) {
        if (i > 0 && separator) out += separator;
        out += kHex[MAC[i] >> 4];
        out += kHex[MAC[i] & 15];
    }
    return out;
}

uint64_t net_adaptors_t::mac_value() const {
    // The first MAC byte becomes the lowest: 00 11 22 33 44 55 plus two zero bytes gives
    // 0x0000554433221100.
    return load_le<uint64_t>(MAC);
}

void net_adaptors_t::dump() const {
    if (is_up()) {
        TVN_LOG(INFO, "net_adaptors_t::dump() Up,"
                          << ", m_name = " << m_name << ", m_description = " << m_description << ", IP = "
                          << IP << ", IPV6 = " << IPV6 << ", mask = " << mask << ", m_index = " << m_index
                          << ", type = " << type_name(type) << ", m_dhcp_enabled = " << m_dhcp_enabled
                          << ", MAC = " << get_mac() << ", this = " << static_cast<const void*>(this));
    } else {
        TVN_LOG(INFO, "net_adaptors_t::dump() Down,"
                          << ", m_name = " << m_name << ", m_description = " << m_description
                          << ", m_status = " << m_status << ", IP = " << IP << ", IPV6 = " << IPV6
                          << ", mask = " << mask << ", m_index = " << m_index
                          << ", type = " << type_name(type) << ", m_dhcp_enabled = " << m_dhcp_enabled
                          << ", MAC = " << get_mac() << ", this = " << static_cast<const void*>(this));
    }
}

// The index counts every adapter, with or without a MAC, unlike get_valid_mac_value. A generated
// value is not stored in the record, so a later call for the same adapter makes a different one; a
// caller that needs it stable must keep it.
uint64_t net_adaptors_t::get_mac_value(const net_adaptors_t* list, uint32_t index) {
    const net_adaptors_t* a = list;
    for (uint32_t i = 0; a && i < index; ++i)
        a = a->next.get();
    if (!a) return 0;
    if (const uint64_t value = a->mac_value()) return value;
    // No hardware address: an identifier of its own, from the middle bytes of a new UUID.
    uuid_t id;
    id.generate();
    uint8_t bytes[16];
    store_be(bytes, id.hi);
    store_be(bytes + 8, id.lo);
    // Bytes 4 to 11 are the low 32 bits of id.hi followed by the high 32 bits of id.lo.
    const uint64_t value = load_le<uint64_t>(bytes + 4);
    TVN_LOG(INFO, "net_adaptors_t::get_mac_value MAC address is empty, generate one "
                      << ", idx = " << index << ", _val = " << value);
    return value;
}

uint64_t net_adaptors_t::get_valid_mac_value(const net_adaptors_t* list, uint32_t index) {
    uint32_t seen = 0;
    for (const net_adaptors_t* a = list; a && seen < kMaxValidMacs; a = a->next.get()) {
        const uint64_t value = a->mac_value();
        if (value == 0) continue;
        // seen counts only adapters with a MAC. For MAC values 0, A, B, index 0 gives A and index
        // 1 gives B; an index of 11 or more gives 0, because the loop stops once 11 have been
        // seen.
        if (seen++ == index) return value;
    }
    return 0;
}

// Compares the context's address with the loopback text first, then with the adapters' addresses.
// *type is 0 unless an adapter matches, and mac is written only on a match.
int net_adaptors_t::get_device_type(const socket_ctx_t* context, uint32_t* type, std::string* description,
                                    std::string* mac) {
    *type = 0;
    if (!context || !context->m_resolved) return device_type::unknown;
    if (description) *description = "undefined";
    const bool ipv6 = context->m_family == family_inet6;
    const std::string address = canonical_addr(context);
    if (address == (ipv6 ? "::1" : "127.0.0.1")) {
        if (description) *description = "IS_LOOPBACK";
        return device_type::loopback;
    }
    auto list = cache();
    if (!list) init_cache();
    // found points into this snapshot, so list has to be held until the last use of found, even if
    // another thread releases the cache meanwhile.
    list = cache();
    const net_adaptors_t* found = find_by_address(list.get(), address, ipv6);
    if (!found) {
        // The adapters may have changed since the cache was filled: look once more.
        release_cache();
        // init_cache leaves a filled cache as it is, so the release has to come first for the
        // adapters to be enumerated again.
        init_cache();
        list = cache();
        found = find_by_address(list.get(), address, ipv6);
    }
    if (!found) {
        if (description) *description = "not match a valid interface";
        return device_type::unknown;
    }
    if (description) {
        *description = "name:" + found->m_name + ", description:" + found->m_description +
                       ", type:" + std::to_string(found->type) + ", address:" + address;
    }
    *type = found->type;
    if (mac) *mac = found->get_mac();
    return device_type_of(found->type);
}

const char* net_adaptors_t::type_name(uint32_t type) {
    switch (type) {
        case os::if_type::other:
            return "Other";
        case os::if_type::ethernet:
            return "Ethernet";
        case os::if_type::token_ring:
            return "Token Ring";
        case os::if_type::fddi:
            return "FDDI";
        case os::if_type::ppp:
            return "PPP";
        case os::if_type::loopback:
            return "Loopback";
        case os::if_type::slip:
            return "SLIP";
        case os::if_type::wireless:
            return "WIFI";
        default:
            return "Unknown Adapter Type";
    }
}

int net_adaptors_t::get_wifi_signal(std::string* ssid) {
    const auto networks = os::connected_wifi_networks();
    // *ssid is left untouched when there is no connected network.
    if (networks.empty()) return -1;
    // A later connected interface replaces an earlier one's values.
    const auto& last = networks.back();
    if (ssid) *ssid = last.ssid;
    return static_cast<int>(last.quality);
}

int net_adaptors_t::init_cache() {
    {
        std::lock_guard<std::mutex> guard(g_cache_lock);
        if (g_cache) return rc::already_done;
    }
    // Enumeration runs without the lock, so readers of the cache do not wait for it. Two threads
    // may therefore both enumerate; the second check below keeps the list stored first and drops
    // the other.
    std::shared_ptr<const net_adaptors_t> fresh(enum_netadaptors());
    std::lock_guard<std::mutex> guard(g_cache_lock);
    if (g_cache) return rc::already_done;
    g_cache = std::move(fresh);
    return rc::ok;
}

int net_adaptors_t::release_cache() {
    // Declared before the guard, so it is destroyed after the lock is released, and a list nobody
    // else holds is freed outside the lock.
    std::shared_ptr<const net_adaptors_t> old;
    std::lock_guard<std::mutex> guard(g_cache_lock);
    if (!g_cache) return rc::not_started;
    old.swap(g_cache);
    return rc::ok;
}

std::shared_ptr<const net_adaptors_t> net_adaptors_t::cache() {
    std::lock_guard<std::mutex> guard(g_cache_lock);
    return g_cache;
}

}  // namespace tvn
