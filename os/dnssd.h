// The DNS-SD client calls of the receiver's announcement, in the shape of the published DNS-SD
// API (register a service, the reference's socket, process one result, release the reference,
// build a TXT record), from whichever provider this machine has:
//   - the system's mDNS daemon, through its DNS-SD compatibility library (libdns_sd, loaded at
//     run time, each function looked up by name at every call), when the daemon answers;
//   - otherwise the in-process responder (os/mdns_responder.h) that runs in this process.
// Without either, every registration answers dnssd_error::unsupported.
//
// A registration's socket polls readable while a reply waits for process_result on the
// caller's own thread, and reports a close when its provider went away.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/sync.h"

namespace os {

// The DNS-SD API's results.
namespace dnssd_error {
inline constexpr int32_t no_error = 0;
inline constexpr int32_t unknown = -65537;
inline constexpr int32_t no_memory = -65539;
inline constexpr int32_t bad_param = -65540;
inline constexpr int32_t bad_reference = -65541;
inline constexpr int32_t unsupported = -65544;
inline constexpr int32_t name_conflict = -65548;
inline constexpr int32_t invalid = -65549;
inline constexpr int32_t service_not_running = -65563;
}  // namespace dnssd_error

// The register reply's flag for a service that is now announced.
inline constexpr uint32_t kDnssdFlagAdd = 0x2;

// A registration, as the provider made it; only that provider reads it.
struct dnssd_service;
using dnssd_ref = dnssd_service*;

// Told on the thread that calls process_result: the name the service is announced under (a
// conflict may have changed it), or the error that ended it.
using dnssd_register_reply = void (*)(dnssd_ref ref, uint32_t flags, int32_t error, const char* name,
                                      const char* type, const char* domain, void* context);

// Replies of the discovery calls, in the published API's shapes, told on the thread that
// calls process_result. Ports are in network byte order; a full name is the escaped
// "<name>.<type>.<domain>." of a service.
using dnssd_browse_reply = void (*)(dnssd_ref ref, uint32_t flags, uint32_t interface_index, int32_t error,
                                    const char* name, const char* type, const char* domain, void* context);
using dnssd_resolve_reply = void (*)(dnssd_ref ref, uint32_t flags, uint32_t interface_index, int32_t error,
                                     const char* full_name, const char* host_target, uint16_t port,
                                     uint16_t txt_length, const unsigned char* txt, void* context);
using dnssd_query_reply = void (*)(dnssd_ref ref, uint32_t flags, uint32_t interface_index, int32_t error,
                                   const char* full_name, uint16_t record_type, uint16_t record_class,
                                   uint16_t rdata_length, const void* rdata, uint32_t ttl, void* context);

class dnssd_module {
public:
    virtual ~dnssd_module() = default;

    // The provider of this machine (see the header comment); null when there is none.
    static std::unique_ptr<dnssd_module> load();

    // Registers the service: 0 with *ref set, or a dnssd_error. `port` is in network byte
    // order; `txt` the TXT record's bytes. Flags, interface 0 (all), domain and host null or
    // empty (the defaults) are what the responder takes.
    virtual int32_t register_service(dnssd_ref* ref, uint32_t flags, uint32_t interface_index,
                                     const char* name, const char* type, const char* domain, const char* host,
                                     uint16_t port, uint16_t txt_length, const void* txt,
                                     dnssd_register_reply reply, void* context) = 0;
    // The registration's socket, -1 when there is none.
    virtual int ref_sock_fd(dnssd_ref ref) = 0;
    // Delivers one waiting reply to its callback: 0, or a dnssd_error.
    virtual int32_t process_result(dnssd_ref ref) = 0;
    // Withdraws the registration (goodbyes), or ends the lookup, and frees it.
    virtual void ref_deallocate(dnssd_ref ref) = 0;

    // Discovery: a lookup whose replies wait on its socket like a registration's, until
    // released. Browse a service type, resolve one service instance, query one record. 0 with
    // *ref set, or a dnssd_error (unsupported where the provider has no such call).
    virtual int32_t browse(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* type,
                           const char* domain, dnssd_browse_reply reply, void* context) {
        return dnssd_error::unsupported;
    }
    virtual int32_t resolve(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* name,
                            const char* type, const char* domain, dnssd_resolve_reply reply, void* context) {
        return dnssd_error::unsupported;
    }
    virtual int32_t query_record(dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* full_name,
                                 uint16_t record_type, uint16_t record_class, dnssd_query_reply reply,
                                 void* context) {
        return dnssd_error::unsupported;
    }
};

// The system's library alone (the path of its file), null when it does not load; and the
// in-process responder alone, which answers unsupported while none runs.
std::unique_ptr<dnssd_module> load_dnssd_library(const std::string& path);
std::unique_ptr<dnssd_module> responder_dnssd_module();

// What a registration's socket has for its thread.
enum class dnssd_socket_event { stopped, readable, closed, timed_out, failed };

// Waits for `stop` or the socket `fd` at most `ms` milliseconds (ms < 0: no limit). A socket
// with bytes to read is readable before a close behind them is reported.
dnssd_socket_event wait_dnssd_socket(waitable* stop, int fd, int ms);

// A TXT record under construction: "key=value" strings, each behind its length byte, in the
// order they were set; setting a key again drops its old string and appends the new one. Keys
// are compared without regard to case.
class txt_record {
public:
    // Sets `key` (printable ASCII characters but '=', at least one) to `value_size` bytes of
    // `value`, or to the key alone when `value` is null: 0, or dnssd_error::invalid for a key
    // that is not valid, a string longer than 255 bytes or a record longer than 65535.
    int32_t set_value(const char* key, uint8_t value_size, const void* value);
    uint16_t length() const { return static_cast<uint16_t>(bytes_.size()); }
    const uint8_t* bytes() const { return bytes_.data(); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace os
