// The receiver's DNS-SD module: the process-wide owner of the two service registrations
// ("_raop._tcp" and "_airplay._tcp"). A server that has started listening keeps the
// singleton as its mark of being started and withdraws both registrations when it stops.
//
// Stand-in: no DNS-SD client is built into this program yet. Every registration answers
// -65544 (the client's "unsupported"), so the receiver serves without being announced;
// withdrawing a registration that was never made does nothing.
#pragma once

#include <cstdint>

inline constexpr int32_t kDnssdUnsupported = -65544;

// The announcement of a control server, all zero at construction.
struct mv_dnssd_record {
    char mac_hex[64] = {};       // 12 upper-case hex digits
    char mac_colons[64] = {};    // six upper-case hex pairs joined by ':'
    char device_name[128] = {};  // UTF-8
    char pairing_code[16] = {};
    uint8_t public_key[32] = {};
    uint32_t port = 0;   // network byte order; the low 16 bits are used
    uint32_t flags = 0;  // bit 1 a pairing code is in force, 0x10 do not announce
};

class bonjour_t {
public:
    static bonjour_t* instance();

    // True when the service is announced.
    bool register_raop(const mv_dnssd_record& record);
    bool register_airplay(const mv_dnssd_record& record);
    // Withdraw the registration: 0.
    int32_t unregister_raop();
    int32_t unregister_airplay();

    bonjour_t(const bonjour_t&) = delete;
    bonjour_t& operator=(const bonjour_t&) = delete;

private:
    bonjour_t() = default;
};
