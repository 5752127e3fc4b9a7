// The in-process mDNS responder, for machines where no avahi-daemon runs: Avahi's embeddable
// core (libavahi-core) answering on this process's own sockets. start() runs it on the calling
// thread until stop() is called from another thread, so its owner gives it a thread of its
// own. A stop() that comes before start() makes start() return at once.
//
// The interfaces it may use are limited by the environment variable MIRAVON_MDNS_INTERFACES
// (interface names separated by commas, "lo" for loopback alone); without it every interface
// of the machine is used. Tests always set it, so that nothing is announced on a real network.
//
// While it runs, other threads publish services through its publisher (running() finds it):
// each service is one Avahi entry group, probed and announced as mDNS requires, answered for
// PTR, SRV and TXT (the host's A and AAAA records are the responder's own), renamed when
// another host holds its name, and withdrawn with goodbye packets, also when the responder
// stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/sync.h"

namespace os {

// A service to publish.
struct mdns_service {
    std::string name;          // the instance name, UTF-8, 1 to 63 bytes
    std::string type;          // "_airplay._tcp"
    uint16_t port = 0;         // host byte order
    std::vector<uint8_t> txt;  // the TXT record's bytes as they go on the wire; empty: none
};

// How a published service is doing, told on the responder's thread: 0 with the name it is
// announced under each time it is established (again after a conflict gave it a new name);
// otherwise Avahi's error, after which the service is gone (AVAHI_ERR_DISCONNECTED: the
// responder stopped).
using mdns_service_state = std::function<void(int error, const std::string& name)>;

// What a lookup finds, told on the responder's thread. Which members are filled depends on
// the lookup: browse (added, name, type, domain), resolve (error or name, type, domain, host
// name, port, TXT), record query (added, record type and class, data, TTL).
struct mdns_found {
    bool added = true;  // false: what was found is gone
    int error = 0;      // Avahi's error: the lookup failed and ends
    int interface_index = -1;
    std::string name, type, domain;
    std::string host_name;  // with a trailing dot, as DNS-SD names hosts
    uint16_t port = 0;      // host byte order
    std::vector<uint8_t> txt;
    uint16_t record_type = 0, record_class = 0;
    std::vector<uint8_t> rdata;  // uncompressed, as on the wire
    uint32_t ttl = 0;
};
using mdns_lookup_reply = std::function<void(const mdns_found& found)>;

// What other threads call to publish through a responder; every call is handed over to the
// responder's thread and waited for. It outlives the responder; once that has stopped, the
// calls answer AVAHI_ERR_BAD_STATE.
class mdns_publisher {
public:
    mdns_publisher();
    ~mdns_publisher();
    mdns_publisher(const mdns_publisher&) = delete;
    mdns_publisher& operator=(const mdns_publisher&) = delete;

    // An id (> 0) for the service, or Avahi's error for a name, type or TXT record that is not
    // valid. A responder still registering its host name publishes the service once it runs.
    int publish(const mdns_service& service, mdns_service_state on_state);
    // Withdraws the service, sending goodbyes, or ends the lookup; no on_state or reply of it
    // runs after this returns.
    void withdraw(int id);

    // Lookups on the link: an id (> 0) to withdraw, or Avahi's error. An interface index of
    // -1 looks on every interface the responder uses.
    int browse(int interface_index, const std::string& type, mdns_lookup_reply reply);
    int resolve(int interface_index, const std::string& name, const std::string& type, const std::string& domain,
                mdns_lookup_reply reply);
    int query_record(int interface_index, const std::string& full_name, uint16_t record_type,
                     uint16_t record_class, mdns_lookup_reply reply);

private:
    friend class mdns_responder;
    struct impl;
    std::unique_ptr<impl> impl_;
};

class mdns_responder {
public:
    enum class state { idle, running, stopped, failed };

    // `allow_interfaces` empty: every interface.
    explicit mdns_responder(std::vector<std::string> allow_interfaces = interfaces_from_environment());
    ~mdns_responder();
    mdns_responder(const mdns_responder&) = delete;
    mdns_responder& operator=(const mdns_responder&) = delete;

    // Runs until stop(): 0 once stopped, or Avahi's (negative) error code when the responder
    // could not start. Runs once per object; a second call returns the first one's result.
    int start();
    // From any thread; start() returns soon after, its services withdrawn.
    void stop();

    state current_state() const { return state_.load(); }
    // Set once start() runs its loop or has failed.
    os::auto_event& started() { return started_; }

    // The publisher of the responder that runs in this process now (the last one started), or
    // null when none runs.
    static std::shared_ptr<mdns_publisher> running();

    static std::vector<std::string> interfaces_from_environment();

private:
    std::vector<std::string> allow_interfaces_;
    std::shared_ptr<mdns_publisher> publisher_;
    os::auto_event stop_{false};
    os::auto_event started_{false};
    std::atomic<state> state_{state::idle};
    std::atomic<bool> entered_{false};
    int result_ = 0;
};

}  // namespace os
