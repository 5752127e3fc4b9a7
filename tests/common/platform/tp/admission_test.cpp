// A package listener under admission limits, over loopback: connections its owner has not
// taken on are held at most so many per peer address and in all, each for at most the
// time-out, from their accept on, the package handshake included; one beyond the limits is
// closed as it comes, one past its time is closed as if its peer had gone, and one the owner
// took on is never touched. The limits' clock is the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/src/pkg_socket/pkg_pdu.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/util/msg_db.h"
#include "tests/common/platform/tp/pkg_owner.h"

namespace admission_test {

using tp_test::owner_sink;
using tp_test::worker_thread;
using namespace std::chrono_literals;

constexpr uint32_t kTimeoutMs = 10000;

// A socket of the test's own from a loopback address of its choosing.
class raw_socket {
public:
    raw_socket(int type, const char* from) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &a.sin_addr);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~raw_socket() { ::close(fd_); }
    raw_socket(const raw_socket&) = delete;
    raw_socket& operator=(const raw_socket&) = delete;

    bool connect_to(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bound_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send_bytes(const std::vector<uint8_t>& b) {
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) > 0;
    }
    // Whether something (TCP: the end of the stream, a reset; UDP: a datagram) comes within
    // `wait`; what came is read.
    bool hears(std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
        uint8_t buffer[4096];
        (void)!::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return true;
    }

private:
    int fd_;
    bool bound_ = false;
};

// The bytes of a version-2 package handshake request over UDP (a new channel, mode 0).
std::vector<uint8_t> udp_request() {
    tvn::tp_pdu_base_t header;
    tvn::pdu_request_V2_t request(&header);
    tvn::uuid_t uid;
    uid.generate();
    request.set_uid(uid);
    request.set_nonce(7);
    request.sign();
    tvn::msg_db_t* m = tvn::msg_db_t::alloc(1024);
    EXPECT_EQ(request.encode(m, nullptr), 0);
    std::vector<uint8_t> bytes(m->length());
    m->read_at(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
    m->release();
    return bytes;
}

class admission : public testing::Test {
protected:
    void SetUp() override { tvn::register_pkg_sockets(); }
    void TearDown() override {
        worker_.run([&] {
            for (auto& s : server_->sockets)
                s->close(0);
            server_->sockets.clear();
            for (auto& s : client_->sockets)
                s->close(0);
            client_->sockets.clear();
            for (auto& s : keep_)
                s->close(0);
            keep_.clear();
        });
        worker_.sync_network();
    }

    // A listener of the scheme on 127.0.0.1 with the limits; its port.
    uint16_t listen(const std::string& scheme, uint32_t per_address, uint32_t total) {
        tvn::admission_limits_t limits;
        limits.per_address = per_address;
        limits.total = total;
        limits.timeout_ms = kTimeoutMs;
        limits.clock = [this] { return clock_.load(); };
        uint16_t port = 0;
        EXPECT_TRUE(worker_.run([&] {
            tvn::ref_auto_ptr<tvn::socket_ctx_t> local(
                tvn::socket_ctx_t::create((scheme + "://127.0.0.1:0").c_str(), 0, -1, nullptr));
            tvn::async_socket_it* listener = tvn::create_async_socket(local.get(), nullptr);
            ASSERT_NE(listener, nullptr);
            keep_.emplace_back(listener);
            ASSERT_EQ(listener->set_opt(tvn::sock_opt::admission, &limits), 0);
            ASSERT_EQ(listener->listen(server_.get(), 8), 0);
        }));
        worker_.sync_network();
        EXPECT_TRUE(worker_.run([&] {
            tvn::socket_ctx_t* local = nullptr;
            keep_[0]->get_opt(tvn::sock_opt::local_ctx, &local);
            port = local ? local->m_port : 0;
        }));
        return port;
    }
    // Our own package client from `from`.
    void connect_client(const std::string& scheme, const char* from, uint16_t port) {
        EXPECT_TRUE(worker_.run([&] {
            const std::string remote = scheme + "://127.0.0.1:" + std::to_string(port);
            const std::string local = scheme + "://" + from + ":0";
            tvn::async_socket_it* s = tvn::create_connect_socket(remote.c_str(), client_.get(), 5000, nullptr,
                                                                 local.c_str(), nullptr);
            ASSERT_NE(s, nullptr);
            keep_.emplace_back(s);
        }));
    }
    size_t count_events(owner_sink* sink, const std::string& prefix) {
        size_t n = 0;
        worker_.run([&] {
            for (const auto& e : sink->events)
                n += e.rfind(prefix, 0) == 0;
        });
        return n;
    }

    std::atomic<int64_t> clock_{5000000};
    worker_thread worker_;
    tvn::ref_auto_ptr<owner_sink> server_{new owner_sink};
    tvn::ref_auto_ptr<owner_sink> client_{new owner_sink};
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> keep_;
};

TEST_F(admission, idle_stream_connections_are_cut_to_the_limits_and_closed_after_the_time_out) {
    const uint16_t port = listen("pkg_tcp", 3, 6);
    ASSERT_NE(port, 0);
    // Four from each of two addresses, none of which ever sends a byte: three of each are held
    // (six in all), the fourth of each closed at once.
    std::vector<std::unique_ptr<raw_socket>> idle;
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        for (int i = 0; i < 4; ++i) {
            idle.push_back(std::make_unique<raw_socket>(SOCK_STREAM, from));
            ASSERT_TRUE(idle.back()->connect_to(port));
        }
    }
    for (size_t i = 3; i < idle.size(); i += 4) {
        EXPECT_TRUE(idle[i]->hears(10s)) << i << ": beyond the limits, closed as it came";
    }
    // The listener is full: a third address gets nothing either, even with a whole handshake.
    connect_client("pkg_tcp", "127.0.0.4", port);
    ASSERT_TRUE(client_->wait([&] { return !client_->events.empty(); }));
    EXPECT_NE(client_->events[0], "accept 0") << "refused while six wait";
    for (size_t i = 0; i < idle.size(); ++i) {
        if (i % 4 != 3) {
            EXPECT_FALSE(idle[i]->hears(0ms)) << i << ": held";
        }
    }
    EXPECT_TRUE(server_->events.empty()) << "the owner never heard of any";

    // Past the time-out the six are closed.
    clock_ += kTimeoutMs;
    for (size_t i = 0; i < idle.size(); ++i) {
        if (i % 4 != 3) {
            EXPECT_TRUE(idle[i]->hears(10s)) << i << ": closed after the time-out";
        }
    }

    // Room again: two clients complete their handshakes; the owner takes one on.
    connect_client("pkg_tcp", "127.0.0.4", port);
    connect_client("pkg_tcp", "127.0.0.4", port);
    ASSERT_TRUE(server_->wait([&] { return server_->sockets.size() == 2; }));
    ASSERT_TRUE(worker_.run([&] { server_->sockets[0]->set_opt(tvn::sock_opt::admitted, nullptr); }));
    ASSERT_TRUE(client_->wait(
        [&] { return std::count(client_->events.begin(), client_->events.end(), "accept 0") == 2; }));
    // The one not taken on is closed after the time-out, as if its peer had gone; the owner hears
    // it close. The one taken on stays.
    clock_ += kTimeoutMs;
    ASSERT_TRUE(server_->wait([&] {
        return std::any_of(server_->events.begin(), server_->events.end(),
                           [](const std::string& e) { return e.rfind("close", 0) == 0; });
    }));
    EXPECT_EQ(count_events(server_.get(), "close"), 1u);
    clock_ += kTimeoutMs;
    worker_.sync_network();
    ASSERT_TRUE(
        worker_.run([&] { EXPECT_EQ(tp_test::send_text(server_->sockets[0].get(), "still here"), 0); }));
    EXPECT_TRUE(client_->wait([&] { return client_->received_locked() == "still here"; }))
        << "the connection taken on is never closed to make room or for its age";
}

TEST_F(admission, datagram_senders_that_never_bind_hold_no_session_longer_than_the_time_out) {
    const uint16_t port = listen("pkg", 2, 0);
    ASSERT_NE(port, 0);
    const std::vector<uint8_t> request = udp_request();
    // Three senders of one address: two sessions answer their handshake, the third is not kept.
    std::vector<std::unique_ptr<raw_socket>> senders;
    for (int i = 0; i < 3; ++i) {
        senders.push_back(std::make_unique<raw_socket>(SOCK_DGRAM, "127.0.0.2"));
        ASSERT_TRUE(senders.back()->connect_to(port));
        ASSERT_TRUE(senders.back()->send_bytes(request));
    }
    // Datagrams are taken in order: once another address's request is answered, the three
    // have been seen.
    raw_socket probe(SOCK_DGRAM, "127.0.0.3");
    ASSERT_TRUE(probe.connect_to(port));
    ASSERT_TRUE(probe.send_bytes(request));
    ASSERT_TRUE(probe.hears(10s));
    EXPECT_TRUE(senders[0]->hears(0ms));
    EXPECT_TRUE(senders[1]->hears(0ms));
    EXPECT_FALSE(senders[2]->hears(0ms)) << "a third sender of the address is not kept";

    // Past the time-out the address has room again: a new sender is answered.
    clock_ += kTimeoutMs;
    raw_socket later(SOCK_DGRAM, "127.0.0.2");
    ASSERT_TRUE(later.connect_to(port));
    bool answered = false;
    for (int tries = 0; tries < 40 && !answered; ++tries) {
        ASSERT_TRUE(later.send_bytes(request));
        answered = later.hears(500ms);
    }
    EXPECT_TRUE(answered) << "the two silent sessions were closed after the time-out";
}

}  // namespace
