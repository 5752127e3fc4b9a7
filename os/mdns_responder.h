// The in-process mDNS responder, for machines where no avahi-daemon runs: Avahi's embeddable
// core (libavahi-core) answering on this process's own sockets. start() runs it on the calling
// thread until stop() is called from another thread, so its owner gives it a thread of its
// own. A stop() that comes before start() makes start() return at once.
//
// The interfaces it may use are limited by the environment variable MIRAVON_MDNS_INTERFACES
// (interface names separated by commas, "lo" for loopback alone); without it every interface
// of the machine is used. Tests always set it, so that nothing is announced on a real network.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "os/sync.h"

namespace os {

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
    // From any thread; start() returns soon after.
    void stop();

    state current_state() const { return state_.load(); }
    // Set once start() runs its loop or has failed.
    os::auto_event& started() { return started_; }

    static std::vector<std::string> interfaces_from_environment();

private:
    std::vector<std::string> allow_interfaces_;
    os::auto_event stop_{false};
    os::auto_event started_{false};
    std::atomic<state> state_{state::idle};
    std::atomic<bool> entered_{false};
    int result_ = 0;
};

}  // namespace os
