// The reliable datagram layer's goodput over a lossy path beside raw UDP over a clean one.
//
// rlb_goodput_1200: 1200-byte messages from a reliable package client to its server on
// loopback through the soak relay losing 5 % of the datagrams each way, every message checked
// on arrival for order and content; beside the same number of 1200-byte datagrams through the
// same relay losing nothing, sent raw with at most as many in flight as the reliable layer's
// send window (64), so that neither side floods the receiving socket. Both sides' times include
// setting up their sockets and the relay (a few milliseconds). Goal: at least 0.8 of the raw
// goodput, delivered in order.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/bench_goal.h"
#include "tools/rlb-soak/relay.h"
#include "tools/rlb-soak/soak.h"

namespace {

constexpr uint32_t kMessages = 2000;
constexpr size_t kMessage = 1200;
constexpr uint32_t kWindow = 64;
const bool kGoal = bench_goal("rlb_goodput_1200/real_time", 0.8);

void rlb_goodput_miravon(benchmark::State& state) {
    rlb_soak::soak_options o;
    o.messages = kMessages;
    o.size = kMessage;
    o.loss = 0.05;
    o.dup = 0;
    o.reorder = 0;
    o.timeout_s = 120;
    uint64_t delivered = 0;
    for (auto _ : state) {
        const rlb_soak::soak_result r = rlb_soak::run_soak(o);
        if (!r.complete(o.messages)) {
            state.SkipWithError("not every message arrived once and in order");
            return;
        }
        delivered += r.delivered;
        ++o.seed;
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered * kMessage));
}
BENCHMARK(rlb_goodput_miravon)->Name("rlb_goodput_1200/miravon")->UseRealTime();

int bound_udp(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

void rlb_goodput_raw(benchmark::State& state) {
    uint64_t delivered = 0;
    for (auto _ : state) {
        uint16_t server_port = 0, client_port = 0;
        const int server = bound_udp(&server_port);
        const int client = bound_udp(&client_port);
        rlb_soak::relay_options ro;
        ro.server_port = server_port;
        rlb_soak::relay_t relay(ro);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(relay.port());
        ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::atomic<uint32_t> received{0};
        std::thread reader([&] {
            std::vector<char> buffer(2047);
            pollfd p{server, POLLIN, 0};
            while (received.load() < kMessages && ::poll(&p, 1, 1000) > 0)
                if (::recv(server, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(kMessage))
                    received.fetch_add(1);
        });
        std::vector<char> message(kMessage, 'x');
        for (uint32_t sent = 0; sent < kMessages;) {
            if (sent - received.load() >= kWindow) {
                std::this_thread::yield();
                continue;
            }
            if (::send(client, message.data(), message.size(), 0) == static_cast<ssize_t>(kMessage)) ++sent;
        }
        reader.join();
        delivered += received.load();
        ::close(server);
        ::close(client);
        if (received.load() != kMessages) {
            state.SkipWithError("the clean relay lost datagrams");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered * kMessage));
}
BENCHMARK(rlb_goodput_raw)->Name("rlb_goodput_1200/raw_udp")->UseRealTime();

}  // namespace
