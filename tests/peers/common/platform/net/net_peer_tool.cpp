// Drives the socket library for the peer checks: sends marked traffic to a loopback port so
// that a packet capture can read the IP headers.
//
//   net_peer_tool udp-dscp <port> <tos> <count>   datagrams to 127.0.0.1:<port>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/platform/net/socket_base.h"
#include "common/platform/net/socket_ctx.h"

namespace {

tvn::ref_auto_ptr<tvn::socket_ctx_t> ctx(const std::string& url) {
    return tvn::ref_auto_ptr<tvn::socket_ctx_t>(tvn::socket_ctx_t::create(url.c_str(), 0, -1, nullptr));
}

int udp_dscp(const char* port, int tos, int count) {
    auto local = ctx("udp://0.0.0.0:0");
    local->set_tos(tos, false);
    auto peer = ctx(std::string("udp://127.0.0.1:") + port);
    auto socket = tvn::make_ref<tvn::socket_base_t>(local, peer);
    if (!socket->is_open()) return 1;
    if (socket->set_opt(IPPROTO_IP, IP_TOS, nullptr, 0, false) != 0) return 1;
    char payload[] = "miravon-dscp";
    iovec part{payload, sizeof(payload) - 1};
    for (int i = 0; i < count; ++i) {
        if (socket->sendtov(&part, 1) != static_cast<int>(part.iov_len)) return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "udp-dscp") == 0) {
        return udp_dscp(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    std::fprintf(stderr, "usage: net_peer_tool udp-dscp <port> <tos> <count>\n");
    return 2;
}
