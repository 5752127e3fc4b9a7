/*
 * Runs the HTTP tunnel in both roles over loopback TCP. As a client it sends CONNECT and streams
 * once a 200 answer arrives. As a server it inspects the first bytes of an accepted connection and
 * either joins a POST and a GET leg with the same uuid and session id into one dual socket or
 * passes other protocols through. Socket objects are used inside net.run on the network thread,
 * while the test thread plays the far end with plain sockets and waits on a recording_sink, which
 * notes events such as "connect 0 socket" and the received bytes.
 */
#include "common/platform/net/socket_http.h"
#include "common/platform/net/socket_http_dual.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/platform/net/connector.h"
#include "common/platform/net/socket_io.h"
#include "common/platform/util/msg_test_support.h"
#include "net_loop_support.h"
#include "net_test_support.h"

namespace socket_http_test {

using net_test::ctx;
using net_test::fd_t;
using net_test::network_thread;
using net_test::recording_sink;
using tvn::make_ref;
using tvn::ref_auto_ptr;

// Upper case is the form to_string() produces, which the header test compares against.
const char* const kId = "0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9";
// Digits only, so changing the case leaves this identifier as it is. The log test relies on kId to
// cover both spellings.
const char* const kSid = "11111111-2222-4333-8444-555555555555";

// Ends with the blank line that closes the header. Whatever a test appends after it is already
// tunnel data.
std::string request(const std::string& method, const std::string& cookie) {
    return method + " /t HTTP/1.1\r\nHost: h\r\nUser-Agent: Mozilla/5.0 Vexo.App\r\nCookie: " + cookie +
           "\r\n\r\n";
}

// The method is set for refused headers as well: 1 CONNECT, 2 GET, 3 POST, 4 an answer, 0 not
// recognised. An answer is accepted for HTTP/1 with a digit as minor version, one space and
// exactly 200, followed by a space or the line end. So "2000", "200OK" and a 404 that mentions
// "200 OK" later all give 15.
TEST(http_tunnel_header, decodes_what_the_tunnel_speaks_and_refuses_the_rest) {
    const std::string both = std::string("uuid=") + kId + ";session-id=" + kSid + ";HttpOnly;secure";
    struct {
        const char* name;
        std::string text;
        int rv;
        int method;
    } cases[] = {
        {"CONNECT needs only the uuid",
         "CONNECT 10.0.0.1:80 HTTP/1.1\r\nHost: h\r\nUser-Agent: a\r\nCookie: uuid=" + std::string(kId) +
             ";HttpOnly\r\n\r\n",
         0, 1},
        {"GET with both identifiers", request("GET", both), 0, 2},
        {"POST with both identifiers", request("POST", both), 0, 3},
        {"GET without a session id", request("GET", std::string("uuid=") + kId + ";HttpOnly"), 15, 2},
        {"a malformed uuid", request("POST", "uuid=0A1B2C3D-4E5F;session-id=" + std::string(kSid)), 15, 3},
        {"no Host", "GET /t HTTP/1.1\r\nUser-Agent: a\r\nCookie: " + both + "\r\n\r\n", 15, 2},
        {"no protocol version", "GET /t\r\nHost: h\r\n\r\n", 15, 2},
        {"a 200 answer", "HTTP/1.1 200 OK\r\n\r\n", 0, 4},
        {"a proxy's 200 answer", "HTTP/1.0 200 Connection established\r\n\r\n", 0, 4},
        {"a 200 answer without a reason", "HTTP/1.1 200\r\nConnection: close\r\n\r\n", 0, 4},
        {"a 407 answer", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 15, 4},
        {"a 404 answer with 200 OK further on", "HTTP/1.1 404 Not Found\r\nX-Note: 200 OK\r\n\r\n", 15, 4},
        {"a 404 answer whose reason says 200 OK", "HTTP/1.1 404 200 OK\r\n\r\n", 15, 4},
        {"status 2000", "HTTP/1.1 2000 OK\r\n\r\n", 15, 4},
        {"status 201", "HTTP/1.1 201 Created\r\n\r\n", 15, 4},
        {"no space before the reason", "HTTP/1.1 200OK\r\n\r\n", 15, 4},
        {"two spaces before the status", "HTTP/1.1  200 OK\r\n\r\n", 15, 4},
        {"a minor version that is no digit", "HTTP/1.x 200 OK\r\n\r\n", 15, 4},
        {"the version not at the start", "XHTTP/1.1 200 OK\r\n\r\n", 15, 0},
        {"HTTP/2", "HTTP/2 200\r\n\r\n", 15, 0},
        {"the bare version", "HTTP/1.", 15, 4},
        {"something else", "SSH-2.0-x\r\n\r\n", 15, 0},
        {"bytes", std::string("\0\xff\x10 200 OK\r\n\r\n", 14), 15, 0},
        {"nothing", "", 15, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tvn::http_header_t header;
        EXPECT_EQ(tvn::decode_http_header(c.text, &header), c.rv);
        EXPECT_EQ(header.method, c.method);
        // Answers name no uuid or host, so these fields are checked for accepted requests only.
        if (c.rv == 0 && c.method != 4) {
            EXPECT_EQ(header.uuid.to_string(), kId);
            EXPECT_EQ(header.host, "h");
        }
    }
}

// A CONNECT tunnel from the tunnel connector to a test endpoint played by the test.
struct connect_tunnel {
    // Held by reference, so the thread object must outlive the tunnel, whose destructor still runs
    // a closure on it.
    network_thread& net;
    fd_t listener = net_test::bound_loopback(SOCK_STREAM);
    ref_auto_ptr<recording_sink> sink = make_ref<recording_sink>();
    ref_auto_ptr<tvn::tcp_connector_t> connector{tvn::tcp_connector_t::create()};
    ref_auto_ptr<tvn::socket_http_t> tunnel;
    fd_t endpoint;

    explicit connect_tunnel(network_thread& n) : net(n) {
        auto remote = ctx("tcp://127.0.0.1:" + std::to_string(net_test::local_port(listener.get())));
        // The first address is the endpoint to connect to. The second is the peer that the CONNECT
        // request asks that endpoint to reach.
        EXPECT_EQ(remote->append(ctx("tcp://127.0.0.2:4711")), 0);
        // The closure uses locals by reference, which relies on run() returning after the closure
        // has finished.
        net.run([&] {
            tunnel = make_ref<tvn::socket_http_t>(sink.get(), ctx("tcp://0.0.0.0:0"), remote,
                                                  tvn::socket_http_t::kModeConnect, net_test::random_uuid(),
                                                  tvn::uuid_t{});
            EXPECT_EQ(connector->connect(tunnel, tunnel, net.loop(), remote, ctx("tcp://0.0.0.0:0")), 0);
        });
        // Blocks until the connection started above arrives. On failure the descriptor is
        // negative, which the tests check before going on.
        endpoint = fd_t(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // Closing and dropping the references happens on the network thread, so no callback can be
    // running on these objects at the same time.
    ~connect_tunnel() {
        net.run([&] {
            tunnel->close(0);
            tunnel.release();
            connector.release();
        });
    }
    std::string read_request() {
        std::string got;
        char buf[2048];
        // Stops at the blank line, on a timeout or when the peer closes. In the last two cases the
        // caller gets whatever had arrived, possibly nothing.
        while (got.find("\r\n\r\n") == std::string::npos && net_test::wait_readable(endpoint.get())) {
            const ssize_t n = ::recv(endpoint.get(), buf, sizeof(buf), 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
};

TEST(http_tunnel_connect, asks_for_the_next_peer_and_streams_after_200) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    connect_tunnel t(net);
    ASSERT_GE(t.endpoint.get(), 0);
    const std::string req = t.read_request();
    // rfind with position 0 tests for a prefix. The line names the second peer, not the endpoint
    // connected to, and ends right after the address.
    EXPECT_EQ(req.rfind("CONNECT 127.0.0.2:4711\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("Cookie: uuid="), std::string::npos);
    EXPECT_TRUE(t.sink->events().empty());  // not connected before the answer

    // The answer and the first tunnelled bytes in one segment.
    const std::string answer = "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n\r\nhello";
    ASSERT_EQ(::send(t.endpoint.get(), answer.data(), answer.size(), 0), static_cast<ssize_t>(answer.size()));
    // The connect report comes before the data, so once five bytes are there the event list can be
    // compared without another wait.
    ASSERT_TRUE(t.sink->wait_bytes(5));
    EXPECT_EQ(t.sink->events(), std::vector<std::string>{"connect 0 socket"});
    // The sink is given the tunnel itself and not the TCP socket underneath, so later sends and
    // closes go through the tunnel.
    EXPECT_EQ(t.sink->connected(), static_cast<tvn::async_socket_it*>(t.tunnel.get()));
    EXPECT_EQ(t.sink->data(), "hello");

    net.run([&] {
        // Four bytes of pattern, "abcd". The test gives back its own reference right after
        // posting.
        tvn::msg_db_t* chain = net_test::pattern_chain(1, 4);
        tvn::async_socket_param_t param;
        EXPECT_EQ(t.tunnel->send_post(chain, nullptr, &param), 0);
        chain->release();
    });
    char got[8] = {};
    ASSERT_TRUE(net_test::wait_readable(t.endpoint.get()));
    EXPECT_EQ(::recv(t.endpoint.get(), got, sizeof(got), 0), 4);
    EXPECT_EQ(std::string(got), "abcd");
}

// Four ways to fail: a refusal, a refusal with "200 OK" in a later header, 4096 bytes without the
// end of a header, and a request in place of an answer. All are reported as connect 15.
TEST(http_tunnel_connect, refused_endless_or_request_shaped_answers_fail_with_15) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    const std::string cases[] = {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
                                 "HTTP/1.1 403 Forbidden\r\nX-Reason: not 200 OK\r\n\r\n",
                                 std::string(4096, 'x'),
                                 // a request where the answer belongs: the leg is no server
                                 request("GET", std::string("uuid=") + kId + ";session-id=" + kSid)};
    for (const auto& answer : cases) {
        connect_tunnel t(net);
        ASSERT_GE(t.endpoint.get(), 0);
        // Emptied first, since leftover request bytes would satisfy the one-byte recv below and
        // hide the close.
        t.read_request();
        ASSERT_EQ(::send(t.endpoint.get(), answer.data(), answer.size(), 0),
                  static_cast<ssize_t>(answer.size()));
        ASSERT_TRUE(t.sink->wait_event("connect 15 socket"));
        // The endpoint sees the connection closed.
        char b;
        ASSERT_TRUE(net_test::wait_readable(t.endpoint.get()));
        // 0 is an orderly close. A reset gives -1 and can occur when the tunnel closes with part
        // of the answer still unread.
        EXPECT_LE(::recv(t.endpoint.get(), &b, 1, 0), 0);
    }
}

// The server side: accepted connections handed to an adaptor, as the acceptor does.
struct tunnel_server {
    network_thread& net;
    fd_t listener = net_test::bound_loopback(SOCK_STREAM);
    ref_auto_ptr<recording_sink> sink = make_ref<recording_sink>();
    // Keeps the adaptors alive while their legs wait for a partner. Tests clear the list on the
    // network thread.
    std::vector<ref_auto_ptr<tvn::socket_http_adaptor_t>> adaptors;

    // The sink holds on to the connected socket, so tests can send on it and close it later. They
    // have to call drop_kept() when done.
    explicit tunnel_server(network_thread& n) : net(n) { sink->keep_connected = true; }

    // A client connection whose accepted end is given to a fresh adaptor.
    fd_t connect_client() {
        fd_t client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = net_test::loopback4(net_test::local_port(listener.get()));
        ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        // The kernel completes the client's connect through the listen queue, so one thread can
        // connect first and accept afterwards.
        const int accepted = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        net.run([&] {
            auto local = ctx("tcp://127.0.0.1:0");
            auto peer = ctx("tcp://127.0.0.1:0");
            // The final false makes the socket object the owner of the accepted descriptor.
            auto socket = make_ref<tvn::socket_base_t>(accepted, local, peer, false);
            // A blocking descriptor could stall the network thread, which serves all connections.
            tvn::socket_base_t::set_nonblocking(accepted);
            auto adaptor = make_ref<tvn::socket_http_adaptor_t>(sink.get(), local);
            auto io = make_ref<tvn::socket_io_tcp_t>(socket, adaptor.get(), net.loop(), local, peer, false);
            // The adaptor is already the sink of `io`. This call tells it that the connection is
            // up, as an acceptor would, and from then on it examines the incoming bytes.
            adaptor->on_connect_ex(0, io.get(), nullptr, peer);
            adaptors.push_back(adaptor);
        });
        return client;
    }
};

// True only if a single send took the whole text.
bool send_all(int fd, const std::string& s) {
    return ::send(fd, s.data(), s.size(), 0) == static_cast<ssize_t>(s.size());
}

std::string read_some(int fd, size_t at_least) {
    std::string got;
    char buf[2048];
    // With `at_least` 0 this returns at once without waiting. It may also return more than asked
    // for, as a read takes whatever is there.
    while (got.size() < at_least && net_test::wait_readable(fd)) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(http_tunnel_server, pairs_post_and_get_legs_and_keeps_early_post_data_until_both_are_up) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    tunnel_server server(net);
    const std::string cookie = std::string("uuid=") + kId + ";session-id=" + kSid + ";HttpOnly;secure";

    fd_t post = server.connect_client();
    // "early" travels directly behind the POST header, before any GET leg exists, so the server
    // has to keep it.
    ASSERT_TRUE(send_all(post.get(), request("POST", cookie) + "early"));
    fd_t get = server.connect_client();
    // The server must not report the tunnel before the GET leg arrived.
    net.run([] {});
    // The empty run above gives the network thread a turn before the sink is examined.
    EXPECT_TRUE(server.sink->events().empty());
    ASSERT_TRUE(send_all(get.get(), request("GET", cookie)));

    ASSERT_TRUE(server.sink->wait_bytes(5));
    // The joining leg's own notice, then the tunnel, then the data held for it.
    EXPECT_EQ(server.sink->events(), (std::vector<std::string>{"connect 26 none", "connect 0 socket"}));
    EXPECT_EQ(server.sink->data(), "early");
    auto* dual = server.sink->connected();
    ASSERT_NE(dual, nullptr);

    // The GET leg gets the answer, then what the server sends.
    const std::string answer = read_some(get.get(), 1);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_NE(answer.find(std::string("uuid=") + kId + ";session-id=" + kSid), std::string::npos);
    // Server data goes out on the GET leg, while client data comes in on the POST leg.
    net.run([&] {
        tvn::msg_db_t* chain = net_test::pattern_chain(1, 3);
        tvn::async_socket_param_t param;
        EXPECT_EQ(dual->send_post(chain, nullptr, &param), 0);
        chain->release();
    });
    // Bytes read beyond the blank line count towards the three expected ones: with an empty tail
    // the next read waits for 3, with "a" for 2.
    const std::string tail = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(tail + read_some(get.get(), 3 - tail.size()), "abc");
    // More POST data flows straight up.
    ASSERT_TRUE(send_all(post.get(), "late"));
    ASSERT_TRUE(server.sink->wait_bytes(9));
    EXPECT_EQ(server.sink->data(), "earlylate");

    // A new pair under the same identifiers is refused no more once the dual is closed.
    net.run([&] {
        // The cast relies on the sink having been given the dual itself, the object that joins
        // both legs.
        EXPECT_TRUE(static_cast<tvn::socket_http_dual_t*>(dual)->registered());
        dual->close(0);
        tvn::ref_auto_ptr<tvn::socket_http_dual_t> found;
        tvn::uuid_t id, sid;
        tvn::uuid_t::parse(kId, &id);
        tvn::uuid_t::parse(kSid, &sid);
        // The container is searched by the high half of the session id and the uuid. After close()
        // the pair must be gone from it, or a new pair could not use the same identifiers.
        EXPECT_FALSE(tvn::http_dual_container::instance()->find(sid.hi, id, &found));
        // The last references are dropped here on the network thread, before the server object is
        // destroyed on the test thread.
        server.sink->drop_kept();
        server.adaptors.clear();
    });
}

std::string lower(std::string text) {
    // The cast to unsigned char matters because tolower is undefined for negative values.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whoever reads a tunnel's identifiers can attach a leg to it: headers and requests are
// logged with them masked, in whatever case they were written.
TEST(http_tunnel_log, shows_the_headers_without_the_identifiers_that_pair_legs) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    // Declared outside the closure because the identifier is random and still needed for the
    // search after logging ends.
    std::string client_id;
    const std::string log = msg_test::logged_during([&] {
        tunnel_server server(net);
        // The cookie carries the uuid in lower case and the request line below carries it in upper
        // case, so both spellings pass through the logging code.
        const std::string cookie = "uuid=" + lower(kId) + ";session-id=" + kSid + ";HttpOnly;secure";
        fd_t post = server.connect_client();
        ASSERT_TRUE(send_all(post.get(),
                             "POST /__post__?id=" + std::string(kId) + "&session_id=" + lower(kSid) +
                                 " HTTP/1.1\r\nHost: h\r\nUser-Agent: a\r\nCookie: " + cookie + "\r\n\r\n"));
        fd_t get = server.connect_client();
        ASSERT_TRUE(send_all(get.get(), request("GET", cookie)));
        // Reaching this event means both headers were processed while the log was still being
        // captured.
        ASSERT_TRUE(server.sink->wait_event("connect 0 socket"));
        net.run([&] {
            server.sink->connected()->close(0);
            server.sink->drop_kept();
            server.adaptors.clear();
        });

        connect_tunnel t(net);
        ASSERT_GE(t.endpoint.get(), 0);
        client_id = t.tunnel->tunnel_id().to_string();
        t.read_request();
        // The answer repeats the client's own identifier, so the masking of received answers is
        // covered as well as that of the request sent.
        ASSERT_TRUE(send_all(t.endpoint.get(), "HTTP/1.1 200 OK\r\nCookie: uuid=" + client_id + "\r\n\r\n"));
        ASSERT_TRUE(t.sink->wait_event("connect 0 socket"));
    });
    // Masking keeps the shape: the hex digits become asterisks, while "id=", the dashes and the
    // "&" remain, so the line stays readable.
    EXPECT_NE(log.find("_http_header = POST /__post__?id=********-****-****-****-************&"),
              std::string::npos)
        << "the received header is still logged";
    EXPECT_NE(log.find("generate CONNECT HTTP header"), std::string::npos);
    // Each identifier is searched for as written and in lower case. The random client id could
    // otherwise slip through in another spelling.
    for (const std::string& id : {std::string(kId), std::string(kSid), client_id}) {
        EXPECT_EQ(log.find(id), std::string::npos) << id;
        EXPECT_EQ(log.find(lower(id)), std::string::npos) << lower(id);
    }
}

TEST(http_tunnel_server, other_protocols_pass_through_with_their_first_bytes) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    tunnel_server server(net);
    fd_t client = server.connect_client();
    // Eight bytes decide; they may come in pieces.
    ASSERT_TRUE(send_all(client.get(), "RTS"));
    net.run([] {});
    // Three of eight bytes are not enough to decide, so nothing is reported yet.
    EXPECT_TRUE(server.sink->events().empty());
    ASSERT_TRUE(send_all(client.get(), "P/1.0"));
    ASSERT_TRUE(server.sink->wait_bytes(8));
    EXPECT_EQ(server.sink->events(), std::vector<std::string>{"connect 0 socket"});
    // The bytes used for the decision are handed up as data, because the protocol above needs its
    // own beginning.
    EXPECT_EQ(server.sink->data(), "RTSP/1.0");
    net.run([&] {
        server.sink->connected()->close(0);
        server.sink->drop_kept();
        server.adaptors.clear();
    });
}

// No real connection is involved: the leg events are fed in by hand, which fixes their order.
TEST(http_tunnel_dual, data_on_one_leg_waits_for_the_other_and_follows_the_connect_report) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    struct {
        const char* name;
        int second_leg_result;
        std::vector<std::string> events;
        std::string data;
    } cases[] = {
        {"both legs up", 0, {"connect 0 socket"}, "earlymore"},
        {"the other leg fails", 500, {"connect 500 socket"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = make_ref<recording_sink>();
        net.run([&] {
            // The dual is created, used and closed in one closure, so no loop event can come
            // between the steps.
            ref_auto_ptr<tvn::socket_http_dual_t> dual(tvn::socket_http_dual_t::create_client(
                tvn::tcp_connector_t::create(), tvn::tcp_connector_t::create(), ctx("tcp://0.0.0.0:0"),
                ctx("tcp://127.0.0.1:9")));
            dual->set_sink(sink.get());
            // The GET leg answers first, with data right behind its header and in later reads.
            dual->on_connect_ex(0, dual->get_leg(), nullptr, nullptr);
            dual->on_data_indicate(net_test::block_of("e"), dual->get_leg(), nullptr);
            // A chain of two blocks arrives as one read. Together with the reads around it the
            // order must be "e", "ar", "l", "y", which makes "early".
            tvn::msg_db_t* two = net_test::block_of("ar");
            two->append(net_test::block_of("l"));
            dual->on_data_indicate(two, dual->get_leg(), nullptr);
            dual->on_data_indicate(net_test::block_of("y"), dual->get_leg(), nullptr);
            EXPECT_TRUE(sink->events().empty());
            EXPECT_EQ(sink->data(), "");
            // This result settles the pair. 0 reports the connect and then hands up the kept data,
            // while 500 becomes the reported result and the data is dropped.
            dual->on_connect_ex(c.second_leg_result, dual->post_leg(), nullptr, nullptr);
            if (c.second_leg_result == 0)
                dual->on_data_indicate(net_test::block_of("more"), dual->get_leg(), nullptr);
            dual->close(0);
        });
        EXPECT_EQ(sink->events(), c.events);
        EXPECT_EQ(sink->data(), c.data);
    }
}

// Restores the process's dual limits when a test that changed them ends.
struct dual_limits_scope {
    explicit dual_limits_scope(const tvn::socket_http_dual_t::limits_t& limits) {
        tvn::socket_http_dual_t::set_default_limits(limits);
    }
    // An empty limits_t puts the built-in limits back. Being a destructor, this also runs when a
    // failed ASSERT leaves the test early.
    ~dual_limits_scope() { tvn::socket_http_dual_t::set_default_limits({}); }
};

// A leg whose partner does not come may neither keep data nor wait without end: beyond its
// limits the pair is given up with a logged reason.
const struct lone_leg_case {
    const char* name;
    // First the number of early bytes allowed, then how long to wait for the partner. Each row
    // makes one limit tight and the other generous: 1 MiB with a wait of 40, then 16 KiB with
    // 60000.
    tvn::socket_http_dual_t::limits_t limits;
    std::string early;  // sent in reads of the socket's size
    // Running out of time is reported as 16, too much data as 15.
    const char* event;
    const char* why;
} kLoneLegCases[] = {
    {"the partner does not come in time",
     {1u << 20, 40},
     "early",
     "connect 16 socket",
     "its other leg did not come in time"},
    {"more early data than the limit",
     {16u << 10, 60000},
     std::string(256u << 10, 'x'),
     "connect 15 socket",
     "more early data than its limit"},
};

TEST(http_tunnel_dual, a_lone_client_leg_gives_up_beyond_its_limits) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    for (const auto& c : kLoneLegCases) {
        SCOPED_TRACE(c.name);
        auto sink = make_ref<recording_sink>();
        // Declared outside the closures because its state is checked after the log capture has
        // ended.
        ref_auto_ptr<tvn::socket_http_dual_t> dual;
        const std::string log = msg_test::logged_during([&] {
            net.run([&] {
                dual = tvn::socket_http_dual_t::create_client(
                    tvn::tcp_connector_t::create(), tvn::tcp_connector_t::create(), ctx("tcp://0.0.0.0:0"),
                    ctx("tcp://127.0.0.1:9"));
                // Set before the first leg connects, so that the wait for the partner already runs
                // under these limits.
                dual->set_limits(c.limits);
                dual->set_sink(sink.get());
                dual->on_connect_ex(0, dual->get_leg(), nullptr, nullptr);
                // Each read a block of the socket's read size, however little it holds: a
                // byte at a time costs as much as full reads.
                for (size_t at = 0; at < c.early.size(); ++at) {
                    // One byte in a block of 2047. By capacity, eight such blocks make 16376
                    // bytes, just under the 16384 of the second row, and the ninth goes beyond it.
                    tvn::msg_db_t* block = tvn::msg_db_t::alloc(2047);
                    block->write(c.early.data() + at, 1, nullptr);
                    dual->on_data_indicate(block, dual->get_leg(), nullptr);
                    // A byte was just added, so a count of 0 can only mean that the pair was given
                    // up and its data dropped.
                    if (dual->early_bytes() == 0) break;  // given up
                }
            });
            // Waiting inside the capture ensures that the give-up, which may come from a timer,
            // happens while its reason can still be recorded.
            EXPECT_TRUE(sink->wait_event(c.event));
        });
        EXPECT_NE(log.find(c.why), std::string::npos);
        net.run([&] {
            EXPECT_EQ(dual->early_bytes(), 0u);
            // The GET leg had connected, yet giving up must clear its done mark again.
            EXPECT_FALSE(dual->get_done());
            dual->close(0);
            dual.release();
        });
        EXPECT_EQ(sink->data(), "") << "nothing kept is handed up";
    }
}

TEST(http_tunnel_server, a_lone_leg_is_closed_and_forgotten_beyond_its_limits) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    const std::string cookie = std::string("uuid=") + kId + ";session-id=" + kSid + ";HttpOnly;secure";
    for (const auto& c : kLoneLegCases) {
        SCOPED_TRACE(c.name);
        // The server creates its duals inside the adaptor, out of the test's reach, so the limits
        // are set as process defaults before the first connection.
        dual_limits_scope limits(c.limits);
        tunnel_server server(net);
        fd_t post = server.connect_client();
        // In the second row 256 KiB follow the header, well beyond the limit of 16 KiB.
        const std::string text = request("POST", cookie) + c.early;
        // The server may close before it has read everything.
        ::send(post.get(), text.data(), text.size(), MSG_NOSIGNAL);
        ASSERT_TRUE(server.sink->wait_event(c.event));
        // The data that was kept must not reach the sink, since no tunnel was ever reported as
        // connected.
        EXPECT_EQ(server.sink->data(), "");
        char b;
        ASSERT_TRUE(net_test::wait_readable(post.get()));
        // Accepts an orderly end or a reset, as a close with unread bytes pending can reset the
        // connection.
        EXPECT_LE(::recv(post.get(), &b, 1, 0), 0) << "the leg is closed";
        net.run([&] {
            ref_auto_ptr<tvn::socket_http_dual_t> found;
            tvn::uuid_t id, sid;
            tvn::uuid_t::parse(kId, &id);
            tvn::uuid_t::parse(kSid, &sid);
            EXPECT_FALSE(tvn::http_dual_container::instance()->find(sid.hi, id, &found))
                << "a partner arriving later starts a new pair";
            server.sink->drop_kept();
            server.adaptors.clear();
        });
    }
}

}  // namespace
