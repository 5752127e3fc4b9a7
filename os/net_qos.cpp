/*
 * Marks a socket's packets by writing the traffic class and the queueing priority, and undoes it
 * when the flow ends. add_socket reads the current values first, hands them to the flow, then
 * marks through apply; set_outgoing_dscp later reuses apply with a new value. The destructor
 * writes the saved values back unless the descriptor was forgotten.
 */
#include "os/net_qos.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>

namespace os {

namespace {

// Priorities above 6 need the network-administration capability; the class selector of
// the DSCP value is clamped so that marking never depends on it.
constexpr int kMaxPriority = 6;

bool read_int(int fd, int level, int option, int* value) {
    socklen_t length = sizeof(*value);
    return getsockopt(fd, level, option, value, &length) == 0;
}

bool write_int(int fd, int level, int option, int value) {
    return setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

}  // namespace

uint32_t qos_flow::dscp_of(traffic_type type) {
    switch (type) {
        case traffic_type::audio_video:
            return 40;
        case traffic_type::voice:
            return 56;
        case traffic_type::best_effort:
            break;
    }
    return 0;
}

std::unique_ptr<qos_flow> qos_flow::add_socket(int fd, traffic_type type) {
    int domain = 0;
    if (!read_int(fd, SOL_SOCKET, SO_DOMAIN, &domain)) return nullptr;
    if (domain != AF_INET && domain != AF_INET6) {
        errno = EAFNOSUPPORT;
        return nullptr;
    }
    const bool ipv6 = domain == AF_INET6;
    int tos = 0;
    int priority = 0;
    if (!read_int(fd, ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_TCLASS : IP_TOS, &tos)) return nullptr;
    if (!read_int(fd, SOL_SOCKET, SO_PRIORITY, &priority)) return nullptr;
    // Private constructor; `flow` owns it.
    std::unique_ptr<qos_flow> flow(new qos_flow(fd, ipv6, tos, priority));
    // On failure the flow is destroyed here, which tries to put back what apply had already
    // changed; the destructor keeps errno, so the caller still sees apply's error.
    if (!flow->apply(dscp_of(type))) return nullptr;
    return flow;
}

qos_flow::qos_flow(int fd, bool ipv6, int previous_tos, int previous_priority)
    : fd_(fd), ipv6_(ipv6), previous_tos_(previous_tos), previous_priority_(previous_priority) {}

qos_flow::~qos_flow() {
    if (fd_ < 0) return;
    const int saved = errno;
    write_int(fd_, ipv6_ ? IPPROTO_IPV6 : IPPROTO_IP, ipv6_ ? IPV6_TCLASS : IP_TOS, previous_tos_);
    if (ipv6_) write_int(fd_, IPPROTO_IP, IP_TOS, previous_tos_);
    write_int(fd_, SOL_SOCKET, SO_PRIORITY, previous_priority_);
    errno = saved;
}

bool qos_flow::set_outgoing_dscp(uint32_t dscp) {
    if (dscp > 63) {
        errno = EINVAL;
        return false;
    }
    return apply(dscp);
}

bool qos_flow::apply(uint32_t dscp) {
    // DSCP fills the upper six bits of the byte and the lower two are ECN, written as zero: 40
    // becomes 160, 56 becomes 224.
    const int tos = static_cast<int>(dscp << 2);
    if (ipv6_) {
        if (!write_int(fd_, IPPROTO_IPV6, IPV6_TCLASS, tos)) return false;
        write_int(fd_, IPPROTO_IP, IP_TOS, tos);  // IPv4-mapped peers of a dual-stack socket
    } else if (!write_int(fd_, IPPROTO_IP, IP_TOS, tos)) {
        return false;
    }
    // The top three bits give the priority: 40 >> 3 is 5, while 56 >> 3 is 7 and is cut to 6. It
    // is written last because Linux resets the socket priority when IP_TOS changes.
    const int priority =
        static_cast<int>(dscp >> 3) > kMaxPriority ? kMaxPriority : static_cast<int>(dscp >> 3);
    return write_int(fd_, SOL_SOCKET, SO_PRIORITY, priority);
}

}  // namespace os
