// Package connections through the socket library's adaptors over loopback: a listener with a
// package kind hands its owner a socket only once the package handshake is accepted, and
// messages cross whole in both directions, over TCP and over UDP, with and without the
// reliable datagram layer above the package sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "tests/common/platform/tp/pkg_owner.h"

namespace pkg_loopback_test {

using tp_test::owner_sink;
using tp_test::send_text;
using tp_test::worker_thread;

struct loopback_case {
    const char* scheme;
    size_t big;  // the largest message sent
};

class pkg_loopback : public testing::TestWithParam<loopback_case> {
protected:
    void SetUp() override { tvn::register_pkg_sockets(); }
    void TearDown() override {
        on_worker([&] {
            for (auto& s : keep_)
                s->close(0);
            keep_.clear();
            server_->sockets.clear();
            client_->sockets.clear();
        });
    }
    void on_worker(std::function<void()> fn) { ASSERT_TRUE(worker_.run(std::move(fn))); }
    tvn::async_socket_it* keep(tvn::async_socket_it* s) {
        if (s) keep_.emplace_back(s);
        return s;
    }

    worker_thread worker_;
    tvn::ref_auto_ptr<owner_sink> server_{new owner_sink};
    tvn::ref_auto_ptr<owner_sink> client_{new owner_sink};
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> keep_;
};

TEST_P(pkg_loopback, handshake_then_whole_messages_both_ways) {
    const std::string scheme = GetParam().scheme;
    uint16_t port = 0;
    on_worker([&] {
        tvn::async_socket_it* listener =
            keep(tvn::create_listen_socket((scheme + "://127.0.0.1:0").c_str(), server_.get(), 8, nullptr));
        ASSERT_NE(listener, nullptr);
    });
    worker_.sync_network();
    on_worker([&] {
        tvn::socket_ctx_t* local = nullptr;
        keep_[0]->get_opt(tvn::sock_opt::local_ctx, &local);
        port = local ? local->m_port : 0;
    });
    ASSERT_NE(port, 0);
    on_worker([&] {
        ASSERT_NE(keep(tvn::create_connect_socket((scheme + "://127.0.0.1:" + std::to_string(port)).c_str(),
                                                  client_.get(), 5000, nullptr, nullptr, nullptr)),
                  nullptr);
    });
    ASSERT_TRUE(client_->wait_event("accept 0"));
    ASSERT_TRUE(server_->wait_event("accept 0"));

    const std::string up = "hello over the package";
    std::string down(GetParam().big, 'x');
    for (size_t i = 0; i < down.size(); ++i)
        down[i] = static_cast<char>('a' + i % 26);
    on_worker([&] { EXPECT_EQ(send_text(keep_[1].get(), up), 0); });
    ASSERT_TRUE(server_->wait([&] { return !server_->messages.empty(); }));
    EXPECT_EQ(server_->received(), up);
    on_worker([&] {
        ASSERT_EQ(server_->sockets.size(), 1u);
        EXPECT_EQ(send_text(server_->sockets[0].get(), down), 0);
    });
    ASSERT_TRUE(client_->wait([&] { return client_->received_locked().size() >= down.size(); }));
    EXPECT_EQ(client_->received(), down);

    // The server's user closes: the client hears the reason.
    on_worker([&] { server_->sockets[0]->close(0); });
    EXPECT_TRUE(client_->wait([&] {
        for (const auto& e : client_->events)
            if (e.rfind("close", 0) == 0) return true;
        return false;
    }));
}

INSTANTIATE_TEST_SUITE_P(kinds, pkg_loopback,
                         testing::Values(loopback_case{"pkg_tcp", 65535}, loopback_case{"pkg", 2047 - 1},
                                         loopback_case{"rlb_tcp", 60000}, loopback_case{"rlb", 1900}),
                         [](const testing::TestParamInfo<loopback_case>& i) {
                             return std::string(i.param.scheme);
                         });

// A datagram opens a package session that waits for its handshake; closing the listener ends
// it, so that it lets go of the listener's sink (a session that was never handed over has
// nobody else to close it, and it holds the sink for good).
TEST(pkg_listener, closing_a_udp_listener_ends_the_sessions_still_in_their_handshake) {
    tvn::register_pkg_sockets();
    worker_thread worker;
    tvn::ref_auto_ptr<owner_sink> server(new owner_sink);
    tvn::ref_auto_ptr<tvn::async_socket_it> listener;
    ASSERT_TRUE(worker.run([&] {
        listener = tvn::create_listen_socket("pkg://127.0.0.1:0", server.get(), 8, nullptr);
    }));
    ASSERT_NE(listener, nullptr);
    worker.sync_network();
    uint16_t port = 0;
    ASSERT_TRUE(worker.run([&] {
        tvn::socket_ctx_t* local = nullptr;
        listener->get_opt(tvn::sock_opt::local_ctx, &local);
        port = local ? local->m_port : 0;
    }));
    ASSERT_NE(port, 0);
    const int32_t held_before = server->count();

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t not_a_request[] = {0x01};
    ASSERT_EQ(::sendto(fd, not_a_request, sizeof not_a_request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              1);
    ::close(fd);
    // The session exists once the network thread took the datagram, which waits on its
    // socket already: a pass or two of the network thread's loop.
    for (int pass = 0; pass < 100 && server->count() == held_before; ++pass)
        worker.sync_network();
    ASSERT_GT(server->count(), held_before);
    EXPECT_TRUE(server->events.empty());

    ASSERT_TRUE(worker.run([&] {
        listener->close(0);
        listener = nullptr;
    }));
    worker.sync_network();
    worker.sync_network();
    EXPECT_EQ(server->count(), held_before - 1);  // the listener's own hold went too
    EXPECT_TRUE(server->events.empty());  // nothing was handed over
}

}  // namespace
