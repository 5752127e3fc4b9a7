/*
 * Runs the TCP and UDP connectors against real loopback sockets and checks when and how they
 * report. Each connect is made on the network thread, and the sink's events are copied before that
 * call to the thread ends, which separates what was told inside connect from what the loop
 * delivered later. On success the sink hears of the connection and the owner socket holds the same
 * io object, through which the tests then send. Connectors and io objects are released on the
 * network thread, before it goes away.
 */
#include "common/platform/net/connector.h"
#include "common/platform/net/socket_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "common/platform/util/msg_test_support.h"
#include "net_loop_support.h"
#include "net_test_support.h"

namespace connector_test {

using net_test::ctx;
using net_test::fd_t;
using net_test::network_thread;
using net_test::owner_socket;
using net_test::recording_sink;
using tvn::make_ref;
using tvn::ref_auto_ptr;

// TCP to a multicast address is refused by the system before anything is sent: a peer that
// fails at once.
const char* kFailsAtOnce = "tcp://224.0.0.1:9";

// Builds a loopback URL from the port the system gave to fd, so no test depends on a fixed port
// being free.
std::string url_of(const char* scheme, int fd) {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(net_test::local_port(fd));
}

// Connects on the network thread; what the sink had heard when connect returned comes back.
struct connect_run {
    int result = -1;
    std::vector<std::string> heard_inside;
};

connect_run connect_on(network_thread& net, tvn::async_connector_t* connector, recording_sink* sink,
                       owner_socket* owner, tvn::socket_ctx_t* remote, tvn::socket_ctx_t* local) {
    connect_run run;
    net.run([&] {
        run.result = connector->connect(sink, owner, net.loop(), remote, local);
        // Copied in the same call on the network thread, so nothing that connect left for the loop
        // can have run yet. The test thread could not draw this line by reading the sink
        // afterwards.
        run.heard_inside = sink->events();
    });
    return run;
}

TEST(tcp_connector, reaches_a_loopback_listener_after_a_peer_that_fails_at_once) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    fd_t listener = net_test::bound_loopback(SOCK_STREAM);
    auto remote = ctx(kFailsAtOnce);
    // Appending makes one list of two peers, and the connector walks it in order: the multicast
    // address first, then the listener.
    ASSERT_EQ(remote->append(ctx(url_of("tcp", listener.get()))), 0);
    auto local = ctx("tcp://0.0.0.0:0");
    auto sink = make_ref<recording_sink>();
    auto owner = make_ref<owner_socket>();
    ref_auto_ptr<tvn::tcp_connector_t> connector(tvn::tcp_connector_t::create());

    const connect_run run = connect_on(net, connector, sink, owner, remote, local);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.heard_inside.empty());  // never a report from inside connect

    // Blocks until the connection is there, which happens at the TCP level whether or not the
    // connector has reported it yet. The greeting can thus be sent while the connector may still
    // be in its connecting state.
    fd_t accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    // A greeting sent at once is not lost on the way from connecting to connected.
    ASSERT_EQ(::send(accepted.get(), "hello", 5, 0), 5);
    ASSERT_TRUE(sink->wait_event("connect 0 socket"));
    EXPECT_EQ(sink->events(), std::vector<std::string>{"connect 0 socket"});
    // The context reported is the head of the peer list, although it was the second entry that
    // connected.
    EXPECT_EQ(sink->connect_ctx(), remote.get());
    EXPECT_EQ(sink->connect_thread(), net.thread());
    ASSERT_TRUE(sink->wait_bytes(5));
    EXPECT_EQ(sink->data(), "hello");

    bool handed_over = false;
    net.run([&] {
        // The owner and the sink must have been given the same io object; sending through the
        // owner's pointer then uses the connection just reported.
        handed_over = owner->io.get() == sink->connected();
        tvn::msg_db_t* chain = net_test::pattern_chain(2, 3);
        tvn::async_socket_param_t param;
        EXPECT_EQ(owner->io->send_post(chain, nullptr, &param), 0);
        chain->release();
    });
    EXPECT_TRUE(handed_over);
    // Zero-filled and larger than the 2 * 3 = 6 bytes expected, so the text is terminated when it
    // is compared as a string.
    char got[8] = {};
    ASSERT_TRUE(net_test::wait_readable(accepted.get()));
    EXPECT_EQ(::recv(accepted.get(), got, sizeof(got), 0), 6);
    EXPECT_EQ(std::string(got), "abcdef");
    // The local address came back into the local context.
    sockaddr_storage peer_of_accepted{};
    socklen_t n = sizeof(peer_of_accepted);
    // The peer of the accepted socket is the connector's own end. Its port is the one the system
    // chose for local port 0, and the local context must now hold it.
    getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer_of_accepted), &n);
    EXPECT_EQ(local->m_port, ntohs(reinterpret_cast<sockaddr_in*>(&peer_of_accepted)->sin_port));
    EXPECT_TRUE(local->m_resolved);
    EXPECT_NE(msg_test::log_contents().find(
                  "async_connector_t::connect failed but has another remote peer, try next"),
              std::string::npos);

    net.run([&] {
        owner->io.release();
        connector.release();
    });
}

// Two failing peers give one error event, heard while connect is still running, yet connect
// returns 0. The final failure comes later from the loop, so a caller that got 0 can count on a
// closing report.
TEST(tcp_connector, peers_that_all_fail_at_once_give_one_error_then_500_a_tick_later) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    auto remote = ctx(kFailsAtOnce);
    ASSERT_EQ(remote->append(ctx("tcp://224.0.0.2:9")), 0);
    auto sink = make_ref<recording_sink>();
    auto owner = make_ref<owner_socket>();
    ref_auto_ptr<tvn::tcp_connector_t> connector(tvn::tcp_connector_t::create());

    const connect_run run = connect_on(net, connector, sink, owner, remote, ctx("tcp://0.0.0.0:0"));
    EXPECT_EQ(run.result, 0);
    ASSERT_EQ(run.heard_inside.size(), 1u);
    EXPECT_EQ(run.heard_inside[0], "error 10051");  // network unreachable
    ASSERT_TRUE(sink->wait_event("connect 500 none"));
    EXPECT_EQ(sink->events(), (std::vector<std::string>{"error 10051", "connect 500 none"}));
    net.run([&] { connector.release(); });
}

TEST(tcp_connector, a_refused_connection_reports_the_error_and_a_failure) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    uint16_t closed_port = 0;
    {
        // Takes a free port, notes its number and lets it go at the end of the block, so that a
        // connect to it finds no listener and is refused.
        fd_t gone = net_test::bound_loopback(SOCK_STREAM);
        closed_port = net_test::local_port(gone.get());
    }
    auto sink = make_ref<recording_sink>();
    auto owner = make_ref<owner_socket>();
    ref_auto_ptr<tvn::tcp_connector_t> connector(tvn::tcp_connector_t::create());
    const connect_run run =
        connect_on(net, connector, sink, owner, ctx("tcp://127.0.0.1:" + std::to_string(closed_port)),
                   ctx("tcp://0.0.0.0:0"));
    EXPECT_EQ(run.result, 0);
    // The final code may be either 500 or 502, so both are accepted. The count of two events below
    // still makes sure that one error and one failure arrive, and nothing else.
    ASSERT_TRUE(sink->wait(
        [](const recording_sink& s) { return s.has("connect 500 none") || s.has("connect 502 none"); }));
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "error 10061");
    EXPECT_EQ(owner->io.get(), nullptr);
    net.run([&] { connector.release(); });
}

TEST(tcp_connector, missing_arguments_and_a_failed_bind_are_answered_at_once) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    fd_t listener = net_test::bound_loopback(SOCK_STREAM);
    fd_t busy = net_test::bound_loopback(SOCK_STREAM);
    const std::string busy_local = url_of("tcp", busy.get());
    // Both rows use the same busy local port. For the loopback remote the bind is tried and fails,
    // giving 999. For the multicast remote it is skipped, so the busy port does no harm and
    // connect returns 0.
    struct {
        const char* name;
        std::string remote;
        std::string local;
        int result;
    } cases[] = {
        // A loopback local address is bound only for a loopback remote.
        {"loopback to loopback binds (and fails on a busy port)", url_of("tcp", listener.get()), busy_local,
         999},
        {"loopback to elsewhere skips the bind", kFailsAtOnce, busy_local, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = make_ref<recording_sink>();
        auto owner = make_ref<owner_socket>();
        ref_auto_ptr<tvn::tcp_connector_t> connector(tvn::tcp_connector_t::create());
        const connect_run run = connect_on(net, connector, sink, owner, ctx(c.remote), ctx(c.local, 1));
        EXPECT_EQ(run.result, c.result);
        net.run([&] { connector.release(); });
    }
    ref_auto_ptr<tvn::tcp_connector_t> connector(tvn::tcp_connector_t::create());
    auto sink = make_ref<recording_sink>();
    net.run([&] {
        auto local = ctx("tcp://0.0.0.0:0");
        auto remote = ctx(url_of("tcp", listener.get()));
        // One argument is missing in each call: the loop, then the remote, then the local context.
        // The answer is 2 each time, and the same connector can be asked again after it.
        EXPECT_EQ(connector->connect(sink, nullptr, nullptr, remote, local), 2);
        EXPECT_EQ(connector->connect(sink, nullptr, net.loop(), nullptr, local), 2);
        EXPECT_EQ(connector->connect(sink, nullptr, net.loop(), remote, nullptr), 2);
        // Released on the network thread like the others; the pointer outlives this lambda, so
        // leaving it to the scope would drop it on the test thread.
        connector.release();
    });
}

// Checks that with this local scheme the UDP socket is not tied to its peer by a system connect,
// and still sends to the remote and tells who each datagram came from.
TEST(udp_connector, a_peer_address_socket_stays_unconnected_and_reports_from_the_inbox) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    fd_t peer = net_test::bound_loopback(SOCK_DGRAM);
    auto remote = ctx(url_of("udp", peer.get()));
    auto local = ctx("UDP_PEER_ADDR://0.0.0.0:0");
    auto sink = make_ref<recording_sink>();
    auto owner = make_ref<owner_socket>();
    ref_auto_ptr<tvn::async_connector_t> connector(tvn::udp_connector_t::create());
    const connect_run run = connect_on(net, connector, sink, owner, remote, local);
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(run.heard_inside.empty());
    ASSERT_TRUE(sink->wait_event("connect 0 socket"));

    int fd = -1;
    net.run([&] {
        ASSERT_TRUE(owner->io);
        // Reaches the system socket below the io object to question it directly. The cast is
        // unchecked and holds just as long as the owner's io is a socket_io_t.
        fd = static_cast<tvn::socket_io_t*>(owner->io->query(tvn::iid_queriable, 0))->socket()->fd();
        tvn::msg_db_t* chain = net_test::pattern_chain(1, 4);
        tvn::async_socket_param_t param;
        EXPECT_EQ(owner->io->send_post(chain, nullptr, &param), 0);
        chain->release();
    });
    sockaddr_storage connected_to{};
    socklen_t n = sizeof(connected_to);
    // getpeername fails on a datagram socket without a peer, so -1 proves that the destination of
    // the send above came from the connector's context and not from the kernel.
    EXPECT_EQ(getpeername(fd, reinterpret_cast<sockaddr*>(&connected_to), &n), -1);  // no connect() was made

    char buffer[16];
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    ASSERT_TRUE(net_test::wait_readable(peer.get()));
    // The datagram's source address is the connector's own socket, and the reply goes back to it.
    // One datagram is one message, so the full 4 bytes come in a single call.
    ASSERT_EQ(
        ::recvfrom(peer.get(), buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &from_length),
        4);
    ASSERT_EQ(::sendto(peer.get(), "back", 4, 0, reinterpret_cast<sockaddr*>(&from), from_length), 4);
    ASSERT_TRUE(sink->wait_bytes(4));
    // The recorded sender must be the address of the peer socket, carried along with the received
    // data.
    EXPECT_EQ(sink->senders(),
              std::vector<std::string>{"127.0.0.1:" + std::to_string(net_test::local_port(peer.get()))});
    net.run([&] {
        owner->io.release();
        connector.release();
    });
}

TEST(udp_connector, a_connector_closed_before_its_notice_reports_nothing) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    fd_t peer = net_test::bound_loopback(SOCK_DGRAM);
    auto sink = make_ref<recording_sink>();
    auto owner = make_ref<owner_socket>();
    ref_auto_ptr<tvn::async_connector_t> connector(tvn::udp_connector_t::create());
    // connect and close share one call on the network thread, so the posted notice cannot run
    // between them. It finds the connector closed, and neither the sink nor the owner gets
    // anything.
    net.run([&] {
        EXPECT_EQ(connector->connect(sink, owner, net.loop(), ctx(url_of("udp", peer.get())),
                                     ctx("udp://0.0.0.0:0")),
                  0);
        EXPECT_EQ(connector->close(0), 0);
    });
    net.run([] {});  // the notice was posted before this call: it has run now
    EXPECT_TRUE(sink->events().empty());
    EXPECT_EQ(owner->io.get(), nullptr);
    EXPECT_NE(msg_test::log_contents().find("udp_connector_t::on_message already has been canceled"),
              std::string::npos);
    net.run([&] { connector.release(); });
}

TEST(udp_connector, peers_that_all_fail_at_once_give_an_error_each_and_minus_one) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    // A link-local address without its interface cannot be connected to.
    auto remote = ctx("udp://fe80::1:9");
    // Both entries fail inside connect. Unlike the TCP connector, which gives one error and
    // returns 0 for such a list, this one reports an error per peer and returns -1.
    ASSERT_EQ(remote->append(ctx("udp://fe80::2:9")), 0);
    auto sink = make_ref<recording_sink>();
    auto owner = make_ref<owner_socket>();
    ref_auto_ptr<tvn::async_connector_t> connector(tvn::udp_connector_t::create());
    const connect_run run = connect_on(net, connector, sink, owner, remote, ctx("udp://0.0.0.0:0"));
    EXPECT_EQ(run.result, -1);
    ASSERT_EQ(run.heard_inside.size(), 2u);
    // The system's error number is left open: the text must begin with "error " and be the same
    // for both peers.
    EXPECT_EQ(run.heard_inside[0].substr(0, 6), "error ");
    EXPECT_EQ(run.heard_inside[1], run.heard_inside[0]);
    net.run([&] { connector.release(); });
}

}  // namespace
