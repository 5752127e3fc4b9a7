// os/net_qos.h — marking a socket's outgoing packets for quality of service, as a flow of
// the system's QoS service does: a traffic type gives a standard DSCP value (best effort 0,
// audio/video 40, voice 56), or an explicit DSCP value is set. The mark goes into the IP
// header (IP_TOS, or IPV6_TCLASS for IPv6 sockets) and into the socket's queueing priority.
#pragma once

#include <cstdint>
#include <memory>

namespace os {

enum class traffic_type { best_effort = 0, audio_video = 3, voice = 4 };

class qos_flow {
public:
    // Puts the socket into a flow of the given type and marks it with the type's DSCP value.
    // Null, with errno set, when the socket cannot be marked.
    static std::unique_ptr<qos_flow> add_socket(int fd, traffic_type type);

    // Marks the socket's outgoing packets with dscp (0 to 63) → true; false with errno set
    // (EINVAL above 63).
    bool set_outgoing_dscp(uint32_t dscp);

    // The descriptor now belongs to someone else: the flow ends without touching it.
    void forget_socket() { fd_ = -1; }

    // Takes the socket out of the flow: the marking it had before comes back. The socket
    // must still be open (or forgotten).
    ~qos_flow();
    qos_flow(const qos_flow&) = delete;
    qos_flow& operator=(const qos_flow&) = delete;

    static uint32_t dscp_of(traffic_type type);

private:
    qos_flow(int fd, bool ipv6, int previous_tos, int previous_priority);
    bool apply(uint32_t dscp);

    int fd_;
    bool ipv6_;
    int previous_tos_;
    int previous_priority_;
};

}  // namespace os
