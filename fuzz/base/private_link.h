// The in-process mDNS responder of the DNS-SD fuzz targets, started once per process on the
// loopback of a network namespace of the process's own, so that nothing the targets announce
// reaches another process of the machine. Where no namespace can be made (no privilege), it
// does not run.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "os/mdns_responder.h"

namespace fuzz_link {

// The calling thread (and the threads it makes from now on) in a namespace of its own, with
// its loopback up and taking multicast.
inline bool own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags |= IFF_UP | IFF_MULTICAST;
        up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(s);
    return up;
}

struct responder_thread {
    os::mdns_responder responder{{"lo"}};
    std::future<int> run;
    bool runs = false;
    responder_thread() {
        if (!own_network()) return;
        run = std::async(std::launch::async, [this] { return responder.start(); });
        runs = responder.started().wait(10000) == os::wait_result::signalled &&
               responder.current_state() == os::mdns_responder::state::running;
    }
    ~responder_thread() {
        responder.stop();
        if (run.valid()) run.wait();
    }
};

inline responder_thread& responder() {
    static responder_thread r;
    return r;
}

}  // namespace fuzz_link
