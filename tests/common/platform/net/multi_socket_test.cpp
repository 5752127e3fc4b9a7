/*
 * Plays every sub-socket event by hand, so the bundling logic of the client and server runs
 * without real traffic. The client fixture fills a bundle with fakes and connects it; each fake
 * keeps the sink it is given, and the tests push connect and close results through that sink back
 * into the client. What the bundle tells its owner ends up as text lines in a recording sink, in
 * order, and the tests compare those lines. The server test feeds accepted sockets straight into a
 * join point found by identity. Connect results have to be played before sends, because a socket
 * takes no traffic until it has reported success.
 */
#include "common/platform/net/multi_socket.h"

#include "common/platform/net/net_adaptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/platform/util/msg_db.h"
#include "net_loop_support.h"
#include "net_test_support.h"

namespace multi_socket_test {

using net_test::ctx;
using net_test::recording_sink;
using tvn::make_ref;
using tvn::multi_client_t;
using tvn::multi_identity_t;
using tvn::multi_server_t;
using tvn::ref_auto_ptr;

// A sub-socket that records what it is asked and lets the test play its events.
class fake_socket final : public net_test::stub_socket {
public:
    // Returning 0 without any event leaves the connect pending until the test plays its result, so
    // the order of results is up to the test.
    int connect(tvn::socket_ctx_t*, tvn::async_socket_sink_it* s, uint32_t, tvn::proxy_ctx_t*) override {
        sink = s;
        return 0;
    }
    // The chain is neither kept nor released, which lets a test send the same chain many times and
    // release it once.
    int send_post(tvn::msg_db_t*, tvn::postpone_it*, tvn::async_socket_param_t*) override {
        ++sends;
        return send_result;
    }
    int close(int32_t reason) override {
        closed_with = reason;
        return 0;
    }
    // Only the option number is recorded, so a test sees which options arrived and how often, not
    // their values.
    int set_opt(int32_t option, void* value) override {
        options.push_back(option);
        return 0;
    }
    int get_opt(int32_t, void*) override { return 0; }
    void set_sink(tvn::async_socket_sink_it* s) override { sink = s; }
    tvn::async_socket_sink_it* get_sink() override { return sink; }

    // A plain pointer that holds no reference: the bundle has to be alive whenever a test plays an
    // event through it.
    tvn::async_socket_sink_it* sink = nullptr;
    int send_result = 0;
    int sends = 0;
    // -1 means close has not been called.
    int closed_with = -1;
    std::vector<int32_t> options;
};

struct client_fixture {
    ref_auto_ptr<tvn::socket_ctx_t> context = ctx("tcp_pkg_multi://127.0.0.1:9");
    ref_auto_ptr<multi_client_t> client;
    std::vector<ref_auto_ptr<fake_socket>> sockets;
    ref_auto_ptr<recording_sink> sink = make_ref<recording_sink>();

    explicit client_fixture(int count) {
        // Set before the client is made from the context, since the add that follows the loop
        // expects the bundle to hold exactly this many sockets.
        EXPECT_EQ(context->set_multi_count(count), 0);
        client = multi_client_t::create(context);
        for (int i = 0; i < count; ++i) {
            sockets.push_back(make_ref<fake_socket>());
            EXPECT_EQ(client->add(sockets.back()), 0);
        }
        EXPECT_EQ(client->add(make_ref<fake_socket>()), 2);  // the bundle is full
        EXPECT_EQ(client->connect(context, sink, 1000, nullptr), 0);
    }
    // Plays the result of sub-socket i the way the socket itself would report it: 0 for success,
    // anything else is the failure reason.
    void connected(int i, int32_t reason) {
        sockets[i]->sink->on_connect_ex(reason, sockets[i], nullptr, context);
    }
};

TEST(multi_client, announces_itself_and_reports_the_bundle_as_it_connects) {
    client_fixture f(4);
    multi_identity_t sent;
    ASSERT_TRUE(multi_identity_t::read(f.context->m_peer_data, &sent));
    // 8 bytes of uid, 16 of app_id and 1 of count make 25.
    EXPECT_EQ(f.context->m_peer_data->length(), 25u);
    EXPECT_EQ(sent.count, 4);
    EXPECT_EQ(sent.uid, f.client->identity().uid);
    EXPECT_EQ(sent.app_id.to_string(), f.client->identity().app_id.to_string());
    for (const auto& s : f.sockets)
        EXPECT_EQ(s->sink, f.client.get());
    // The uid is one of the machine's MAC values when it has any.
    std::vector<uint64_t> macs;
    auto adapters = tvn::net_adaptors_t::enum_netadaptors();
    for (const auto* a = adapters.get(); a; a = a->next.get())
        if (a->mac_value() != 0) macs.push_back(a->mac_value());
    // A machine may have no adapter with a MAC, and then there is nothing to compare the uid with.
    if (!macs.empty()) {
        EXPECT_NE(std::find(macs.begin(), macs.end(), sent.uid), macs.end());
    }

    // The number itself travels in the pointer argument. The bundle is given the option before any
    // socket has joined, so socket 3 records it twice: once for this call and once when it joins.
    f.client->set_opt(tvn::sock_opt::recv_buffer, reinterpret_cast<void*>(intptr_t{131072}));
    for (int i = 0; i < 4; ++i)
        f.connected(i, 0);
    // Four successes give five lines: the first is the accept, the other three add a 520 each, and
    // 523 closes the list once no socket is still connecting.
    EXPECT_EQ(f.sink->events(),
              (std::vector<std::string>{"accept 0", "send 520", "send 520", "send 520", "send 523"}));
    // A socket that joins gets the buffer size set on the bundle.
    EXPECT_EQ(f.sockets[3]->options,
              std::vector<int32_t>({tvn::sock_opt::recv_buffer, tvn::sock_opt::recv_buffer}));
}

TEST(multi_client, reports_failures_once_the_bundle_is_decided) {
    {
        client_fixture f(3);  // all fail: one report, with the last reason
        // Two failures out of three report nothing, as the third socket could still succeed. When
        // it fails as well, its 16 is reported and the earlier 500 is not.
        f.connected(0, 500);
        f.connected(1, 500);
        EXPECT_TRUE(f.sink->events().empty());
        f.connected(2, 16);
        EXPECT_EQ(f.sink->events(), std::vector<std::string>{"accept 16"});
    }
    {
        client_fixture f(3);  // a failure after the first success, while one still connects
        // Once one socket is up, a failure no longer decides the bundle: socket 1 only adds a 521,
        // socket 2 a 520, and 523 follows because nothing is pending.
        f.connected(0, 0);
        f.connected(1, 500);
        f.connected(2, 0);
        EXPECT_EQ(f.sink->events(),
                  (std::vector<std::string>{"accept 0", "send 521", "send 520", "send 523"}));
        // Losing socket 0 leaves socket 2 working, so the owner sees 522 at index 4, after the
        // four connect lines. Only the loss of the last socket becomes a close.
        f.sockets[0]->sink->on_close(502, f.sockets[0]);
        f.sockets[2]->sink->on_close(502, f.sockets[2]);
        EXPECT_EQ(f.sink->events().back(), "close 502");
        EXPECT_EQ(f.sink->events()[4], "send 522");
    }
}

TEST(multi_client, spreads_sends_over_the_ready_sockets) {
    client_fixture f(4);
    f.connected(0, 0);
    f.connected(2, 0);
    tvn::msg_db_t* chain = tvn::msg_db_t::alloc(8);
    tvn::async_socket_param_t param;
    // Four sends over two ready sockets make two each; sockets 1 and 3 never reported a connect
    // and must get none.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(f.client->send_post(chain, nullptr, &param), 0);
    EXPECT_EQ(f.sockets[0]->sends, 2);
    EXPECT_EQ(f.sockets[2]->sends, 2);
    EXPECT_EQ(f.sockets[1]->sends + f.sockets[3]->sends, 0);

    // A blocked socket is skipped until it reports it can write again.
    f.client->on_send(tvn::multi_rc::busy, f.sockets[2]);
    // With socket 2 blocked both sends land on socket 0, taking it from 2 to 4 while socket 2
    // stays at 2.
    for (int i = 0; i < 2; ++i)
        f.client->send_post(chain, nullptr, &param);
    EXPECT_EQ(f.sockets[0]->sends, 4);
    EXPECT_EQ(f.sockets[2]->sends, 2);
    f.client->on_send(tvn::multi_rc::ready_again, f.sockets[2]);
    // The two sends are shared again, one each: 5 on socket 0 and 3 on socket 2, 8 together.
    f.client->send_post(chain, nullptr, &param);
    f.client->send_post(chain, nullptr, &param);
    EXPECT_EQ(f.sockets[0]->sends + f.sockets[2]->sends, 8);
    EXPECT_EQ(f.sockets[2]->sends, 3);

    // A socket that refuses passes the chain on to the next ready one.
    f.sockets[0]->send_result = 3;
    // With both ready sockets refusing there is no next one to try, and the caller gets the
    // bundle's own 6 instead of the sockets' 3.
    f.sockets[2]->send_result = 3;
    EXPECT_EQ(f.client->send_post(chain, nullptr, &param), 6);
    chain->release();
    f.client->close(0);
}

TEST(multi_server, groups_accepted_sockets_by_their_identity) {
    multi_identity_t identity;
    identity.uid = 0x1122334455667788ull;
    identity.app_id.hi = 1;
    identity.app_id.lo = 2;
    identity.count = 2;
    tvn::msg_db_t* block = identity.write();
    multi_identity_t parsed;
    ASSERT_TRUE(multi_identity_t::read(block, &parsed));
    // The uid fills bytes 0 to 7, app_id.hi 8 to 15, app_id.lo 16 to 23 and the count byte 24, so
    // the small values 1 and 2 show up in the last byte of their fields.
    const uint8_t* bytes = block->rd_ptr();
    EXPECT_EQ(bytes[0], 0x11);  // big-endian on the wire
    EXPECT_EQ(bytes[15], 1);
    EXPECT_EQ(bytes[23], 2);
    EXPECT_EQ(bytes[24], 2);
    block->rd_skip(1);
    EXPECT_FALSE(multi_identity_t::read(block, &parsed));  // 24 bytes: no identity
    block->release();

    auto owner = make_ref<recording_sink>();
    auto a = make_ref<fake_socket>();
    auto b = make_ref<fake_socket>();
    {
        // The inner scope drops these references before the container is searched at the end; held
        // any longer, they would keep the bundle findable.
        ref_auto_ptr<multi_server_t> first = multi_server_t::join_point(identity, owner);
        ref_auto_ptr<multi_server_t> second = multi_server_t::join_point(identity, owner);
        EXPECT_EQ(first.get(), second.get());
        multi_identity_t other = identity;
        // The uid stays the same, so the app_id alone has to be enough to separate two bundles.
        other.app_id.lo = 3;
        ref_auto_ptr<multi_server_t> third = multi_server_t::join_point(other, owner);
        EXPECT_NE(third.get(), first.get());

        // The identity announced a count of 2, so the second socket completes the bundle and 523
        // comes right after the accept, with no 520 as on the client.
        first->on_connect_ex(0, a, nullptr, nullptr);
        first->on_connect_ex(0, b, nullptr, nullptr);
        EXPECT_EQ(owner->events(), (std::vector<std::string>{"accept 0", "send 523"}));
        // The bundle also closes the socket that reported the loss, passing on the same reason.
        first->on_close(502, a);
        EXPECT_EQ(a->closed_with, 502);
        first->on_close(502, b);
        EXPECT_EQ(owner->events(),
                  (std::vector<std::string>{"accept 0", "send 523", "send 522", "close 502"}));
    }
    // The last reference gone, the bundle leaves the container.
    EXPECT_EQ(tvn::multi_socket_container::instance()->find(identity.uid, identity.app_id), nullptr);
}

}  // namespace
