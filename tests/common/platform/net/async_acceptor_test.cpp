#include "common/platform/net/async_acceptor.h"

#include <gtest/gtest.h>

#include "common/platform/util/msg_test_support.h"
#include "tests/common/platform/net/net_loop_support.h"
#include "tests/common/platform/net/net_test_support.h"

namespace {

using namespace net_test;

std::atomic<uint32_t> g_now{1000};
uint32_t fake_clock() {
    return g_now.load();
}

sockaddr_in to_port(uint16_t port) {
    return loopback4(port);
}

// Records like recording_sink and, like the socket above an acceptor, keeps every connection
// it is handed.
class keeping_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t r, tvn::async_socket_it* s, tvn::thread_wrapper_t* t) override {
        rec->on_accept(r, s, t);
    }
    void on_connect_ex(int32_t r, tvn::async_socket_it* s, tvn::thread_wrapper_t* t,
                       tvn::socket_ctx_t* c) override {
        if (s) kept.emplace_back(s);  // network thread only
        rec->on_connect_ex(r, s, t, c);
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* s, tvn::socket_ctx_t* c) override {
        return rec->on_data_indicate(chain, s, c);
    }
    void on_send(int32_t r, tvn::async_socket_it* s) override { rec->on_send(r, s); }
    void on_close(int32_t r, tvn::async_socket_it* s) override { rec->on_close(r, s); }
    void on_error(int32_t e, int32_t u, tvn::async_socket_it* s) override { rec->on_error(e, u, s); }

    tvn::ref_auto_ptr<recording_sink> rec{new recording_sink};
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> kept;
};

TEST(tcp_acceptor, a_listener_on_every_address_learns_the_local_address_each_connection_reached) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    tvn::ref_auto_ptr<keeping_sink> keeper(new keeping_sink);
    recording_sink* sink = keeper->rec.get();
    tvn::ref_auto_ptr<tvn::tcp_acceptor_t> acceptor;
    auto local = ctx("tcp://0.0.0.0:0", tvn::ctx_flag::bind);
    net.run([&] {
        acceptor = tvn::make_ref<tvn::tcp_acceptor_t>(local.get(), net.loop(), keeper.get(), net.thread());
        ASSERT_EQ(acceptor->listen(keeper.get(), 8), 0);
    });
    const uint16_t port = local->m_port;
    ASSERT_NE(port, 0);
    fd_t client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = to_port(port);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ASSERT_TRUE(sink->wait_event("connect 0 socket"));
    net.run([&] {
        tvn::socket_ctx_t* conn_local = nullptr;
        ASSERT_EQ(sink->connected()->get_opt(tvn::sock_opt::local_ctx, &conn_local), 0);
        EXPECT_EQ(conn_local->get_display_addr(), "127.0.0.1");
        EXPECT_EQ(conn_local->m_port, port);
        EXPECT_EQ(sink->connect_ctx()->get_display_addr(), "127.0.0.1");
        EXPECT_EQ(sink->connect_ctx()->m_port, local_port(client.get()));
        EXPECT_EQ(sink->connect_thread(), net.thread());
        sink->connected()->close(0);
        keeper->kept.clear();
        acceptor = nullptr;
    });
}

class udp_acceptor_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net_.ok());
        local_ = ctx("udp://127.0.0.1:0", tvn::ctx_flag::bind);
        net_.run([&] {
            acceptor_ =
                tvn::make_ref<tvn::udp_acceptor_t>(local_.get(), net_.loop(), keeper_.get(), net_.thread());
            acceptor_->set_limits({2, 1000});
            acceptor_->set_clock(&fake_clock);
            ASSERT_EQ(acceptor_->listen(keeper_.get(), 0), 0);
        });
    }
    void TearDown() override {
        net_.run([&] {
            acceptor_ = nullptr;
            keeper_->kept.clear();
        });
    }
    void send(const fd_t& from, const std::string& text) {
        const sockaddr_in to = to_port(local_->m_port);
        ::sendto(from.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // Sends a marker from a known sender and waits for it, so that everything sent before
    // it has been handled.
    void settle(const fd_t& known, size_t bytes_before) {
        send(known, "#");
        ASSERT_TRUE(sink_->wait_bytes(bytes_before + 1));
    }
    size_t count(const std::string& event) {
        const auto e = sink_->events();
        return static_cast<size_t>(std::count(e.begin(), e.end(), event));
    }

    network_thread net_;
    tvn::ref_auto_ptr<keeping_sink> keeper_{new keeping_sink};
    recording_sink* sink_ = keeper_->rec.get();
    tvn::ref_auto_ptr<tvn::socket_ctx_t> local_;
    tvn::ref_auto_ptr<tvn::udp_acceptor_t> acceptor_;
};

TEST_F(udp_acceptor_test, new_senders_over_the_limit_are_dropped_until_idle_ones_expire) {
    fd_t a = bound_loopback(SOCK_DGRAM);
    fd_t b = bound_loopback(SOCK_DGRAM);
    fd_t c = bound_loopback(SOCK_DGRAM);
    send(a, "a");
    ASSERT_TRUE(sink_->wait_bytes(1));
    send(b, "b");
    ASSERT_TRUE(sink_->wait_bytes(2));
    send(c, "c");  // a third sender while two are kept: dropped
    settle(a, 2);
    EXPECT_EQ(sink_->data(), "ab#");
    EXPECT_EQ(count("connect 0 socket"), 2u);
    EXPECT_NE(msg_test::log_contents().find("udp_acceptor_t::on_read too many senders"), std::string::npos);

    g_now += 1000;  // both fall silent for the idle time
    send(c, "C");
    ASSERT_TRUE(sink_->wait_bytes(4));
    EXPECT_EQ(sink_->data(), "ab#C");
    EXPECT_EQ(count("close 502"), 2u) << "each expired sender is closed for its owner";
    EXPECT_EQ(count("connect 0 socket"), 3u);
    net_.run([&] { EXPECT_EQ(acceptor_->peer_count(), 1u); });
}

TEST_F(udp_acceptor_test, after_close_known_senders_still_arrive_and_new_ones_are_counted_as_dropped) {
    fd_t a = bound_loopback(SOCK_DGRAM);
    fd_t b = bound_loopback(SOCK_DGRAM);
    send(a, "1");
    ASSERT_TRUE(sink_->wait_bytes(1));
    net_.run([&] { EXPECT_EQ(acceptor_->close(0), 0); });
    send(b, "x");
    send(a, "2");
    ASSERT_TRUE(sink_->wait_bytes(2));
    EXPECT_EQ(sink_->data(), "12");
    EXPECT_EQ(sink_->senders(),
              (std::vector<std::string>{"127.0.0.1:" + std::to_string(local_port(a.get())), "none"}));
    net_.run([&] {
        EXPECT_EQ(acceptor_->dropped(), 1);
        int32_t dscp = 46;
        EXPECT_EQ(acceptor_->set_opt(tvn::sock_opt::dscp, nullptr), 2);
        EXPECT_EQ(acceptor_->set_opt(5, &dscp), 999);
        EXPECT_EQ(acceptor_->set_opt(tvn::sock_opt::dscp, &dscp), 0);
        int32_t got = 0;
        EXPECT_EQ(acceptor_->get_opt(tvn::sock_opt::current_dscp, &got), 0);
        EXPECT_EQ(got, 46);
    });
}

TEST_F(udp_acceptor_test, a_sender_whose_connection_closed_or_was_removed_counts_as_new_again) {
    fd_t a = bound_loopback(SOCK_DGRAM);
    send(a, "1");
    ASSERT_TRUE(sink_->wait_bytes(1));
    net_.run([&] {
        EXPECT_EQ(acceptor_->remove_peer(sink_->connect_ctx()), 0);
        EXPECT_EQ(acceptor_->remove_peer(sink_->connect_ctx()), 5);
        EXPECT_EQ(acceptor_->remove_peer(nullptr), 2);
    });
    send(a, "2");
    ASSERT_TRUE(sink_->wait_bytes(2));
    net_.run([&] { sink_->connected()->close(0); });
    send(a, "3");
    ASSERT_TRUE(sink_->wait_bytes(3));
    EXPECT_EQ(count("connect 0 socket"), 3u);
    EXPECT_EQ(sink_->senders().size(), 3u);
}

}  // namespace
