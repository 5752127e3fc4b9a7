// A seeded, lossy relay on loopback, between a client and a server port: over UDP it drops,
// duplicates and reorders datagrams by chance; over TCP it forwards streams whole. Either way
// it can cut the current connections on demand, so that a transport above has to reconnect.
//
// The relay runs on a thread of its own; its counters can be read at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace rlb_soak {

struct relay_options {
    bool tcp = false;
    uint16_t server_port = 0;
    uint32_t seed = 1;
    double loss = 0;     // each datagram, each way
    double dup = 0;      // a datagram that passes is sent twice
    double reorder = 0;  // a datagram that passes is held back behind the next one
};

struct relay_counts {
    uint64_t forwarded = 0, dropped = 0, duplicated = 0, reordered = 0, flows = 0, cuts = 0;
};

class relay_t {
public:
    explicit relay_t(const relay_options& options);
    ~relay_t();
    relay_t(const relay_t&) = delete;
    relay_t& operator=(const relay_t&) = delete;

    // The port clients connect to; 0 when the relay could not start.
    uint16_t port() const { return port_; }
    // Cuts every current connection: TCP connections are reset, a UDP flow goes silent (what
    // its client sends from then on is dropped; a new client port makes a new flow).
    void cut() { cut_requested_.store(true); }
    relay_counts counts() const;

private:
    void run();
    void run_udp();
    void run_tcp();

    relay_options options_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_requested_{false};
    mutable std::mutex counts_lock_;
    relay_counts counts_;
    std::thread thread_;
};

}  // namespace rlb_soak
