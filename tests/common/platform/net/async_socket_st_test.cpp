/*
 * Drives tvn::async_socket_st over real loopback TCP, then by hand as the acceptor would, to see
 * how tcp_multi connections are bundled or refused. Sockets are created, used and closed inside
 * net.run, so on the network thread, while recording sinks collect the resulting events. In the
 * first test the test thread waits on those sinks between steps: listen, connect, accept, send,
 * close. The second test runs wholly in one net.run and reads the sink directly, because
 * on_connect_ex has already told the owner what it will tell by the time it returns.
 */
#include "common/platform/net/async_socket_st.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/net/multi_socket.h"
#include "common/platform/util/msg_db.h"
#include "net_loop_support.h"
#include "net_test_support.h"

namespace async_socket_st_test {

using net_test::ctx;
using net_test::network_thread;
using net_test::recording_sink;
using tvn::make_ref;
using tvn::ref_auto_ptr;

TEST(same_thread_socket, listens_connects_and_carries_data_on_the_network_thread_itself) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    auto server_sink = make_ref<recording_sink>();
    auto client_sink = make_ref<recording_sink>();
    server_sink->owns_chains = false;
    server_sink->keep_accepted = true;
    client_sink->owns_chains = false;
    ref_auto_ptr<tvn::async_socket_it> listener;
    ref_auto_ptr<tvn::async_socket_it> client;
    uint16_t port = 0;
    net.run([&] {
        listener = tvn::create_async_socket(ctx("tcp://127.0.0.1:0"), net.thread());
        ASSERT_TRUE(listener);
        EXPECT_NE(dynamic_cast<tvn::async_socket_st*>(listener.get()), nullptr);  // no marshalling here
        ASSERT_EQ(listener->listen(server_sink, 8), 0);
        // The listener asked for port 0, so the system picked the port. It has to be read back
        // from the local context before the client can be pointed at it.
        tvn::socket_ctx_t* local = nullptr;
        ASSERT_EQ(listener->get_opt(tvn::sock_opt::local_ctx, &local), 0);
        port = local->m_port;

        client = tvn::create_async_socket(ctx("tcp://0.0.0.0:0"), net.thread());
        ASSERT_TRUE(client);
        // The caller drops its own reference whatever send answers: here after the refusal with 9,
        // and further down after a send that returns 0.
        tvn::msg_db_t* early = tvn::msg_db_t::alloc(1);
        EXPECT_EQ(client->send(early, nullptr), 9);  // not open yet
        early->release();
        EXPECT_EQ(
            client->connect(ctx("tcp://127.0.0.1:" + std::to_string(port)), client_sink, 10000, nullptr), 0);
    });
    // An ASSERT inside the lambda leaves the lambda, not the test. The port is still 0 if a step
    // before the read gave up, and this check then ends the test.
    ASSERT_NE(port, 0);
    ASSERT_TRUE(client_sink->wait_event("accept 0")) << ::testing::PrintToString(client_sink->events());
    ASSERT_TRUE(server_sink->wait_event("accept 0")) << ::testing::PrintToString(server_sink->events());
    auto accepted = server_sink->take_accepted();
    ASSERT_EQ(accepted.size(), 1u);

    net.run([&] {
        // Two blocks of 5 bytes give 10 in all, which must arrive as the one continuous
        // pattern(10). TCP keeps no block borders, so the server side waits for a byte count and
        // not for a number of indications.
        tvn::msg_db_t* chain = net_test::pattern_chain(2, 5);
        tvn::async_socket_param_t param;
        EXPECT_EQ(client->send(chain, &param), 0);
        chain->release();
    });
    ASSERT_TRUE(server_sink->wait_bytes(10));
    EXPECT_EQ(server_sink->data(), net_test::pattern(10));

    // The reason 0 given here stays local: the server side hears the end of the connection as 502.
    net.run([&] { client->close(0); });
    EXPECT_TRUE(server_sink->wait_event("close 502")) << ::testing::PrintToString(server_sink->events());
    // Sockets are closed first and their references dropped afterwards, all on the network thread,
    // so that no last reference held by this test goes on the test thread while the loop is
    // running.
    net.run([&] {
        for (auto& a : accepted)
            a->close(0);
        accepted.clear();
        listener->close(0);
        listener = nullptr;
        client = nullptr;
    });
}

// The lower object of an accepted connection, as the acceptor hands it over.
class fake_io final : public net_test::stub_socket {
public:
    int send_post(tvn::msg_db_t*, tvn::postpone_it*, tvn::async_socket_param_t*) override { return 0; }
    int close(int32_t reason) override {
        closed_with = reason;
        return 0;
    }
    int set_opt(int32_t, void*) override { return 0; }
    int get_opt(int32_t, void*) override { return 2; }
    // Stays -1 until close is called, which tells a refused connection from one that was left
    // open.
    int closed_with = -1;
};

TEST(same_thread_socket, an_accepted_multi_connection_joins_its_bundle_or_is_refused_without_identity) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    auto owner = make_ref<recording_sink>();
    owner->keep_accepted = true;
    net.run([&] {
        // No identity block: refused with 507, and the owner hears nothing.
        auto bare_peer = ctx("tcp_multi://127.0.0.1:4000");
        auto io = make_ref<fake_io>();
        auto refused =
            make_ref<tvn::async_socket_st>(ctx("tcp_multi://0.0.0.0:0"), net.thread(), true, nullptr);
        refused->set_sink(owner);
        // Plays the acceptor's part: result 0 with the lower object and the peer's context. This
        // peer has no m_peer_data set, so there is nothing to join a bundle by.
        refused->on_connect_ex(0, io, net.thread(), bare_peer);
        EXPECT_EQ(io->closed_with, tvn::multi_rc::identity_missing);
        EXPECT_TRUE(owner->events().empty());

        // Two connections with one identity: one bundle, told to the owner once complete.
        tvn::multi_identity_t identity;
        identity.uid = 42;
        identity.app_id.hi = 7;
        identity.count = 2;
        std::vector<ref_auto_ptr<tvn::async_socket_st>> joined;
        std::vector<ref_auto_ptr<fake_io>> ios;
        for (int i = 0; i < 2; ++i) {
            auto peer = ctx("tcp_multi://127.0.0.1:" + std::to_string(4001 + i));
            // The same identity bytes go into both peer contexts; just the port differs, 4001 and
            // 4002. The bundle is therefore found by identity and not by address.
            peer->m_peer_data = identity.write();
            ios.push_back(make_ref<fake_io>());
            joined.push_back(
                make_ref<tvn::async_socket_st>(ctx("tcp_multi://0.0.0.0:0"), net.thread(), true, nullptr));
            joined.back()->set_sink(owner);
            joined.back()->on_connect_ex(0, ios.back(), net.thread(), peer);
        }
        // With count = 2 two joins yield a single accept, followed by one send event. An accept
        // per connection would show up here as an extra entry.
        EXPECT_EQ(owner->events(), (std::vector<std::string>{"accept 0", "send 523"}));
        auto bundle = owner->take_accepted();
        ASSERT_EQ(bundle.size(), 1u);
        auto* server = dynamic_cast<tvn::multi_server_t*>(bundle[0].get());
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(server->size(), 2u);
        bundle[0]->close(0);
    });
}

}  // namespace
