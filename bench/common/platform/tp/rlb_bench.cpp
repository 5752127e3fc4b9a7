// The reliable datagram layer's goodput beside TCP and raw UDP through the same relay.
//
// rlb_goodput_1200: 1200-byte messages from a reliable package client to its server on
// loopback through the soak relay losing 5 % of the datagrams each way, every message checked
// on arrival for order and content. Beside it, through the same relay:
// - tcp: the same messages over one TCP connection through the relay's TCP mode, each checked
//   for order on arrival: the same promise as ours, whole and in order. A stream relay
//   forwards the stream whole, so TCP pays no loss at all here: the goal is ours at least
//   TCP's goodput, despite the 5 %.
// - raw_udp: the same number of 1200-byte datagrams sent raw (its UDP mode, the same loss and
//   seed), with at most as many in flight as the reliable layer's send window (64), so that
//   neither side floods the receiving socket; its goodput is what arrives, about 95 % of it,
//   in no promised order. Printed, no goal.
// Every side's time includes setting up its sockets and the relay (a few milliseconds), and is
// counted per message delivered: a row's time is that of the whole count arriving at its goodput.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "support/bench_goal.h"
#include "tools/rlb-soak/relay.h"
#include "tools/rlb-soak/soak.h"

namespace {

constexpr uint32_t kMessages = 2000;
constexpr size_t kMessage = 1200;
constexpr uint32_t kWindow = 64;
constexpr double kLoss = 0.05;  // each datagram, each way
const bool kGoal = bench_goal("rlb_goodput_1200", 1.0, "tcp");

using bench_clock = std::chrono::steady_clock;

// An iteration's time scaled to the whole count of messages, at the rate they were delivered.
void set_goodput_time(benchmark::State& state, bench_clock::time_point start, uint32_t delivered) {
    const double seconds = std::chrono::duration<double>(bench_clock::now() - start).count();
    state.SetIterationTime(delivered > 0 ? seconds * kMessages / delivered : seconds);
}

void rlb_goodput_miravon(benchmark::State& state) {
    rlb_soak::soak_options o;
    o.messages = kMessages;
    o.size = kMessage;
    o.loss = kLoss;
    o.dup = 0;
    o.reorder = 0;
    o.timeout_s = 120;
    uint64_t delivered = 0;
    for (auto _ : state) {
        const auto start = bench_clock::now();
        const rlb_soak::soak_result r = rlb_soak::run_soak(o);
        if (!r.complete(o.messages)) {
            state.SkipWithError("not every message arrived once and in order");
            return;
        }
        set_goodput_time(state, start, r.delivered);
        delivered += r.delivered;
        ++o.seed;
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered * kMessage));
}
BENCHMARK(rlb_goodput_miravon)->Name("rlb_goodput_1200/miravon")->UseManualTime();

int bound_socket(int type, uint16_t* port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

void connect_to(int fd, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The relay as the soak run sets it up for the reliable layer: the same loss, seeded alike.
rlb_soak::relay_options lossy_relay(uint16_t server_port, uint32_t seed, bool tcp) {
    rlb_soak::relay_options ro;
    ro.tcp = tcp;
    ro.server_port = server_port;
    ro.seed = seed;
    ro.loss = kLoss;
    ro.dup = 0;
    ro.reorder = 0;
    return ro;
}

void rlb_goodput_raw(benchmark::State& state) {
    uint64_t delivered = 0, sent_in_all = 0;
    uint32_t seed = 1;
    for (auto _ : state) {
        const auto start = bench_clock::now();
        uint16_t server_port = 0, client_port = 0;
        const int server = bound_socket(SOCK_DGRAM, &server_port);
        const int client = bound_socket(SOCK_DGRAM, &client_port);
        rlb_soak::relay_t relay(lossy_relay(server_port, seed++, false));
        connect_to(client, relay.port());
        // A datagram is out of flight once it arrived or the relay dropped it (nothing goes the
        // other way, so every drop is one of ours).
        std::atomic<uint32_t> received{0};
        const auto settled = [&] { return received.load() + relay.counts().dropped; };
        std::thread reader([&] {
            std::vector<char> buffer(2047);
            pollfd p{server, POLLIN, 0};
            while (settled() < kMessages && ::poll(&p, 1, 1000) > 0)
                if (::recv(server, buffer.data(), buffer.size(), 0) == static_cast<ssize_t>(kMessage))
                    received.fetch_add(1);
        });
        std::vector<char> message(kMessage, 'x');
        for (uint32_t sent = 0; sent < kMessages;) {
            if (sent - settled() >= kWindow) {
                std::this_thread::yield();
                continue;
            }
            if (::send(client, message.data(), message.size(), 0) == static_cast<ssize_t>(kMessage)) ++sent;
        }
        reader.join();
        set_goodput_time(state, start, received.load());
        delivered += received.load();
        sent_in_all += kMessages;
        ::close(server);
        ::close(client);
        if (settled() != kMessages) {
            state.SkipWithError("datagrams went missing beyond the relay's losses");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered * kMessage));
    state.counters["delivered_share"] = static_cast<double>(delivered) / static_cast<double>(sent_in_all);
}
BENCHMARK(rlb_goodput_raw)->Name("rlb_goodput_1200/raw_udp")->UseManualTime();

void rlb_goodput_tcp(benchmark::State& state) {
    uint64_t delivered = 0;
    for (auto _ : state) {
        const auto start = bench_clock::now();
        uint16_t server_port = 0;
        const int listener = bound_socket(SOCK_STREAM, &server_port);
        rlb_soak::relay_t relay(lossy_relay(server_port, 1, true));
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connect_to(client, relay.port());
        // Each message carries its number; the reader checks that they come whole and in order.
        std::atomic<uint32_t> in_order{0};
        std::thread reader([&] {
            const int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            std::vector<char> message(kMessage);
            for (uint32_t expected = 0; server >= 0 && expected < kMessages; ++expected) {
                size_t have = 0;
                while (have < kMessage) {
                    const ssize_t r = ::recv(server, message.data() + have, kMessage - have, 0);
                    if (r <= 0) break;
                    have += static_cast<size_t>(r);
                }
                uint32_t number = 0;
                std::memcpy(&number, message.data(), sizeof number);
                if (have != kMessage || number != expected) break;
                in_order.fetch_add(1);
            }
            if (server >= 0) ::close(server);
        });
        std::vector<char> message(kMessage, 'x');
        for (uint32_t n = 0; n < kMessages; ++n) {
            std::memcpy(message.data(), &n, sizeof n);
            size_t at = 0;
            while (at < kMessage) {
                const ssize_t w = ::send(client, message.data() + at, kMessage - at, MSG_NOSIGNAL);
                if (w <= 0) break;
                at += static_cast<size_t>(w);
            }
        }
        reader.join();
        set_goodput_time(state, start, in_order.load());
        ::close(client);
        ::close(listener);
        delivered += in_order.load();
        if (in_order.load() != kMessages) {
            state.SkipWithError("not every message arrived whole and in order over TCP");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(delivered * kMessage));
}
BENCHMARK(rlb_goodput_tcp)->Name("rlb_goodput_1200/tcp")->UseManualTime();

}  // namespace
