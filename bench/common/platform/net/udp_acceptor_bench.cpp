// The UDP acceptor under a flood of new senders, beside the same acceptor fed by senders it
// already knows.
//
// udp_new_sender_flood: 64-byte datagrams reach the acceptor's port from 100,000 distinct
// loopback senders (addresses of 127.77.0.0/16, varied source ports), one datagram each: the
// first 8,192 fill the sender table, every later one comes from a sender the full table
// cannot take. The yardstick is the same number of datagrams from 64 senders the table holds.
// Both floods alternate in batches on one acceptor per iteration. The benchmark drives the
// acceptor's reads itself (the loop it is registered with never runs), queues each batch in
// the socket's receive buffer first and times only the draining: what is compared is the
// acceptor's work per datagram, not the senders'. The time reported is the new senders'; the
// counters give both costs per datagram and their ratio, and a line says whether the goal (a
// datagram of a new sender costs at most twice one of a known sender) is met.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/platform/net/async_acceptor.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "support/bench_goal.h"

namespace {

constexpr uint32_t kNewSenders = 100000;
constexpr int kKnownSenders = 64;
constexpr int kBatch = 1024;  // datagrams queued before each timed drain
constexpr int kDatagramSize = 64;
constexpr double kGoalRatio = 2.0;

// A loop that is never run: the benchmark calls the acceptor's read handler itself.
class idle_loop final : public tvn::io_repo_t {
public:
    idle_loop() : io_repo_t(nullptr, 0) {}
    int add(int, uint32_t, tvn::io_t*) override { return 0; }
    void remove(int) override {}
    void modify(int, uint32_t) override {}
};

// Counts the datagrams delivered to the senders' connections.
class counting_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t, tvn::async_socket_it*, tvn::thread_wrapper_t*) override {}
    void on_connect_ex(int32_t, tvn::async_socket_it*, tvn::thread_wrapper_t*, tvn::socket_ctx_t*) override {}
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) override {
        ++datagrams;
        chain->release();
        return 0;
    }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}

    int64_t datagrams = 0;
};

sockaddr_in ipv4(uint32_t host_order_address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(host_order_address);
    return a;
}

// One acceptor on 127.0.0.1 with a receive buffer that holds a batch.
class acceptor_rig {
public:
    acceptor_rig() {
        local_ = tvn::ref_auto_ptr<tvn::socket_ctx_t>(
            tvn::socket_ctx_t::create("udp://127.0.0.1:0", tvn::ctx_flag::bind, -1, nullptr));
        acceptor_ = tvn::make_ref<tvn::udp_acceptor_t>(local_.get(), &loop_, sink_.get(), nullptr);
        if (acceptor_->listen(sink_.get(), 0) != 0) return;
        fd_ = acceptor_->listening_socket()->fd();
        const int bytes = 16 << 20;
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        to_ = ipv4(INADDR_LOOPBACK, local_->m_port);
    }
    bool ok() const { return fd_ >= 0; }
    const sockaddr_in& to() const { return to_; }

    // Reads until `count` more datagrams were handled (delivered or refused as over the
    // limit): the seconds it took, or a negative value when datagrams went missing.
    double drain(int64_t count) {
        const int64_t goal = handled() + count;
        const auto start = std::chrono::steady_clock::now();
        while (handled() < goal) {
            const int64_t before = handled();
            acceptor_->on_read(fd_);
            if (handled() != before) continue;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 1000) != 1) return -1;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    int64_t handled() const { return sink_->datagrams + acceptor_->refused(); }

    idle_loop loop_;
    tvn::ref_auto_ptr<counting_sink> sink_{new counting_sink};
    tvn::ref_auto_ptr<tvn::socket_ctx_t> local_;
    tvn::ref_auto_ptr<tvn::udp_acceptor_t> acceptor_;
    int fd_ = -1;
    sockaddr_in to_{};
};

// The flood's sources: source n is 127.77.(n / 25000).1, port 20000 + n % 25000. A source
// whose port another program holds is passed over, so every datagram has a sender of its own.
class new_senders {
public:
    // One datagram from the next source that can be bound; false when none is left.
    bool send_next(const sockaddr_in& to, const char* payload) {
        while (next_ < 4 * kNewSenders) {
            const uint32_t n = next_++;
            const sockaddr_in from = ipv4((127u << 24) | (77u << 16) | ((n / 25000) << 8) | 1u,
                                          static_cast<uint16_t>(20000 + n % 25000));
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const bool bound =
                fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
            const bool sent =
                bound && ::sendto(fd, payload, kDatagramSize, 0, reinterpret_cast<const sockaddr*>(&to),
                                  sizeof to) == kDatagramSize;
            if (fd >= 0) ::close(fd);
            if (sent) return true;
        }
        return false;
    }

private:
    uint32_t next_ = 0;
};

void udp_new_sender_flood(benchmark::State& state) {
    tvn::util_init();
    const char payload[kDatagramSize] = {};
    double new_seconds = 0, known_seconds = 0;
    int64_t datagrams = 0;
    for (auto _ : state) {
        acceptor_rig rig;
        if (!rig.ok()) {
            state.SkipWithError("the acceptor did not listen");
            return;
        }
        std::vector<int> known;
        for (int i = 0; i < kKnownSenders; ++i) {
            known.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            const sockaddr_in any = ipv4(INADDR_LOOPBACK, 0);
            ::bind(known.back(), reinterpret_cast<const sockaddr*>(&any), sizeof any);
            ::sendto(known.back(), payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&rig.to()),
                     sizeof rig.to());
        }
        bool complete = rig.drain(kKnownSenders) >= 0;  // the table now holds them
        new_senders flood;
        double iteration_new = 0;
        for (uint32_t sent = 0; complete && sent < kNewSenders; sent += kBatch) {
            const int batch = static_cast<int>(std::min<uint32_t>(kBatch, kNewSenders - sent));
            for (int i = 0; i < batch && complete; ++i)
                complete = flood.send_next(rig.to(), payload);
            const double fresh = complete ? rig.drain(batch) : -1;
            for (int i = 0; i < batch; ++i)
                ::sendto(known[i % kKnownSenders], payload, sizeof payload, 0,
                         reinterpret_cast<const sockaddr*>(&rig.to()), sizeof rig.to());
            const double familiar = rig.drain(batch);
            complete = complete && fresh >= 0 && familiar >= 0;
            iteration_new += fresh;
            known_seconds += familiar;
            datagrams += batch;
        }
        for (int fd : known)
            ::close(fd);
        if (!complete) {
            state.SkipWithError("datagrams went missing or sources ran out");
            return;
        }
        new_seconds += iteration_new;
        state.SetIterationTime(iteration_new);
    }
    const double ratio = new_seconds / known_seconds;
    state.SetItemsProcessed(datagrams);
    state.counters["new_ns"] = new_seconds * 1e9 / static_cast<double>(datagrams);
    state.counters["known_ns"] = known_seconds * 1e9 / static_cast<double>(datagrams);
    state.counters["new_vs_known"] = ratio;
    bench_finding f("udp_new_sender_flood", "known_sender", new_seconds, known_seconds);
    f.ratio = ratio;
    f.goal = "<= 2.0";
    f.met = ratio <= kGoalRatio ? 1 : 0;
    std::printf(
        "udp_new_sender_flood: a datagram of a new sender costs %.2f times one of a known sender "
        "(goal: at most %.1f): %s\n",
        ratio, kGoalRatio, bench_verdict(f.met));
    bench_record(f);
}
BENCHMARK(udp_new_sender_flood)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
