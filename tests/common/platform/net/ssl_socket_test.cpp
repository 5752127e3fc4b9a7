// TLS connections of the socket library against OpenSSL's own command-line peers: our
// client against `openssl s_server`, our server side against `openssl s_client`.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/net/ssl_connector.h"
#include "common/platform/net/ssl_io.h"
#include "common/platform/net/tp_init.h"
#include "common/platform/util/msg_test_support.h"
#include "net_loop_support.h"
#include "net_test_support.h"
#include "support/piped_process.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "support/tls_test_cert.h"

namespace ssl_socket_test {

using miravon::test::make_self_signed;
using miravon::test::piped_process;
using miravon::test::temp_dir;
using miravon::test::test_cert_files;
using net_test::ctx;
using net_test::fd_t;
using net_test::network_thread;
using net_test::owner_socket;
using net_test::recording_sink;
using tvn::make_ref;
using tvn::ref_auto_ptr;

// Runs the TLS client and server sides of the socket library over real loopback connections and
// checks the events, bytes and error codes they report. A client test starts openssl_server,
// points a tls_client at its port and connects; a server test hands an accepted descriptor to
// tls_server_side and lets a peer talk to it. Calls on connectors and sockets go through
// network_thread::run, while the test's own thread waits on the recording sink for the outcome.
// The process-wide TLS contexts outlive a test: server_cert sets up the server one once, and tests
// that depend on the client one configure or reset it themselves.
constexpr const char* kOpenssl = "/usr/bin/openssl";

// Asks for execute permission, so a file that is present but cannot be run counts as absent and
// the tests that need it are skipped.
bool have_openssl() {
    return ::access(kOpenssl, X_OK) == 0;
}

// The block holds just the bytes of the text, with no terminator: "ping\n" makes a block of 5. The
// caller owns the returned reference and releases it.
tvn::msg_db_t* text_block(const std::string& text) {
    tvn::msg_db_t* block = tvn::msg_db_t::alloc(static_cast<int32_t>(text.size()));
    uint32_t written = 0;
    block->write(text.data(), static_cast<uint32_t>(text.size()), &written);
    return block;
}

// The certificate of "localhost" that the process's server TLS context is configured with,
// made once (the server context is configured once per process).
const test_cert_files& server_cert() {
    // Static like the files below, because the paths handed out must stay valid for every later
    // caller; a local directory object would end with the first call.
    static temp_dir dir;
    static const test_cert_files files = [] {
        auto f = make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
        // Runs inside the initialiser of a static, so later calls return the same paths without
        // touching the context again. The ssl_svr tests call server_cert() first for this effect,
        // before they make a server socket.
        tvn::ssl_svr_ctx_t::instance()->init(0, 8, f.key.c_str(), f.cert.c_str(), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0);
        return f;
    }();
    return files;
}

// `openssl s_server` for one connection on a loopback port it picks; it also answers to the
// server name "localhost", so that it prints the name a client sends.
class openssl_server {
public:
    explicit openssl_server(const test_cert_files& cert)
        : proc_({kOpenssl, "s_server", "-accept", "127.0.0.1:0", "-cert", cert.cert, "-key", cert.key,
                 "-servername", "localhost", "-cert2", cert.cert, "-key2", cert.key, "-naccept", "1"}) {
        static const std::string kAccept = "ACCEPT 127.0.0.1:";
        while (auto line = proc_.next_line()) {
            if (line->rfind(kAccept, 0) == 0) {
                port_ = static_cast<uint16_t>(std::stoi(line->substr(kAccept.size())));
                break;
            }
        }
    }
    uint16_t port() const { return port_; }
    piped_process& proc() { return proc_; }

private:
    piped_process proc_;
    // Stays 0 if the output ends before the accept line, which is why the tests assert a nonzero
    // port before they connect.
    uint16_t port_ = 0;
};

// A TLS client connection of ours to the server, made on the network thread.
struct tls_client {
    ref_auto_ptr<recording_sink> sink = make_ref<recording_sink>();
    ref_auto_ptr<owner_socket> owner = make_ref<owner_socket>();
    ref_auto_ptr<tvn::ssl_connector_t> connector{tvn::ssl_connector_t::create()};
    // Carries TLS settings in and results out: a test may set m_ssl_ctx before connecting, and
    // afterwards reads the peer certificate or the error text from here.
    ref_auto_ptr<tvn::socket_ctx_t> local = ctx("ssl_tcp://0.0.0.0:0");
    ref_auto_ptr<tvn::socket_ctx_t> remote;

    // The address is loopback whatever the host says, so a test can ask for "other.example" and
    // still reach its own server.
    tls_client(uint16_t port, const char* host) : remote(ctx("ssl_tcp://127.0.0.1:" + std::to_string(port))) {
        remote->m_host = host;  // the name the connection reaches for
    }
    // A result of 0 means only that the attempt has started, and a connection that is later
    // rejected gives it too. The outcome arrives at the sink, so callers wait for an event next.
    void connect(network_thread& net) {
        net.run([&] { EXPECT_EQ(connector->connect(sink, owner, net.loop(), remote, local), 0); });
    }
    void close(network_thread& net) {
        net.run([&] {
            // After a failed connect the owner has no socket, hence the check. The socket is
            // closed and its reference dropped before the connector is closed, all in one call on
            // the network thread.
            if (owner->io) owner->io->close(0);
            owner->io = nullptr;
            connector->close(0);
        });
    }
};

TEST(ssl_connector, reaches_openssl_s_server_with_the_server_name_and_carries_data_both_ways) {
    if (!have_openssl()) MIRAVON_SKIP_NOT_INSTALLED("openssl");
    temp_dir dir;
    const auto cert = make_self_signed(dir.path(), "srv", "localhost", "DNS:localhost");
    openssl_server server(cert);
    ASSERT_NE(server.port(), 0);
    network_thread net;
    ASSERT_TRUE(net.ok());

    tls_client client(server.port(), "localhost");
    auto own = tvn::ssl_context_t::create(1, 7, nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(own);
    // A self-signed certificate is its own issuer, so trusting the server's certificate itself is
    // enough for verification to succeed.
    ASSERT_EQ(own->ctx().load_verify_locations(cert.cert.c_str(), nullptr), 0);
    client.local->m_ssl_ctx = own;
    client.connect(net);
    ASSERT_TRUE(client.sink->wait_event("connect 0 socket"))
        << ::testing::PrintToString(client.sink->events());
    EXPECT_TRUE(server.proc().wait_for_line("Hostname in TLS extension: \"localhost\""))
        << ::testing::PrintToString(server.proc().skipped());

    net.run([&] {
        // The owner and the sink must have been given the same socket object.
        EXPECT_EQ(client.owner->io.get(), client.sink->connected());
        EXPECT_NE(client.local->m_peer_cert.find("Subject:CN=localhost;"), std::string::npos)
            << client.local->m_peer_cert;
        tvn::msg_db_t* chain = text_block("ping\n");
        tvn::async_socket_param_t param;
        // The length goes in as the 5 bytes of "ping\n" and must still read 5 after the send, so
        // the whole block was taken.
        param.m_send_len = 5;
        EXPECT_EQ(client.owner->io->send(chain, &param), 0);
        EXPECT_EQ(param.m_send_len, 5);
        // The reference from text_block still belongs to the test after send has returned, so it
        // is dropped here.
        chain->release();
    });
    EXPECT_TRUE(server.proc().wait_for_line("ping"));
    server.proc().send_line("pong");
    ASSERT_TRUE(client.sink->wait_bytes(5));
    EXPECT_EQ(client.sink->data(), "pong\n");
    client.close(net);
}

TEST(ssl_connector, reports_a_rejected_server_certificate_with_its_code_and_text) {
    if (!have_openssl()) MIRAVON_SKIP_NOT_INSTALLED("openssl");
    // Used by the case that sets no context of its own. It stays configured when this test ends;
    // the next test resets it before configuring again.
    ASSERT_EQ(tvn::ssl_cli_ctx_t::instance()->init(1, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, 0),
              0);
    temp_dir dir;
    const auto cert = make_self_signed(dir.path(), "srv", "localhost", "DNS:localhost");

    struct reject_case {
        const char* name;
        const char* host;
        bool own_context_trusting_the_server;  // else the process client context, trusting nothing
    };
    // Both cases end in code 610 for different reasons. In the first nothing vouches for the
    // certificate; in the second it is trusted, but it names localhost while the client asks for
    // other.example.
    const reject_case cases[] = {
        {"issuer unknown", "localhost", false},
        {"trusted issuer, another host name", "other.example", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openssl_server server(cert);
        ASSERT_NE(server.port(), 0);
        network_thread net;
        tls_client client(server.port(), c.host);
        // Declared outside the branch because the checks below look for the error here when it is
        // set, and in the local socket context when it is null.
        ref_auto_ptr<tvn::ssl_context_t> own;
        if (c.own_context_trusting_the_server) {
            own = tvn::ssl_context_t::create(1, 7, nullptr, nullptr, nullptr, 0);
            ASSERT_EQ(own->ctx().load_verify_locations(cert.cert.c_str(), nullptr), 0);
            client.local->m_ssl_ctx = own;
        }
        client.connect(net);
        ASSERT_TRUE(client.sink->wait_event("connect 610 none"))
            << ::testing::PrintToString(client.sink->events());
        // Comparing the whole list also shows that the error was reported once.
        EXPECT_EQ(client.sink->user_errors(), std::vector<int32_t>{610});
        net.run([&] {
            // The code and the rejected certificate's text land where the handshake's TLS
            // settings came from.
            const std::string text = own ? own->ctx().last_error_text() : client.local->m_ssl_error_text;
            EXPECT_EQ(own ? own->ctx().last_error() : client.local->m_ssl_error, 610u);
            EXPECT_NE(text.find(";FingerPrint:"), std::string::npos) << text;
            // The text must name the host that was asked for, so the second case looks for
            // ";Request Host:other.example" and not for the certificate's localhost.
            EXPECT_NE(text.find(std::string(";Request Host:") + c.host), std::string::npos) << text;
            EXPECT_EQ(client.owner->io.get(), nullptr);
        });
        client.close(net);
    }
}

// A handshake with no socket context takes its settings from the process's client context as
// start-up configured it: unless verification was turned off there, a server nobody trusts
// is refused.
TEST(ssl_connector, without_a_socket_context_the_start_up_configuration_verifies_the_server) {
    if (!have_openssl()) MIRAVON_SKIP_NOT_INSTALLED("openssl");
    temp_dir dir;
    const auto cert = make_self_signed(dir.path(), "srv", "localhost", "DNS:localhost");
    struct start_up_case {
        const char* name;
        // Empty and 0 are different choices: an empty mode must still verify and end in 610, while
        // 0 lets the untrusted server through.
        std::optional<int32_t> verify_mode;
        int expect_step;  // 0 finished, 999 failed
        int32_t expect_code;
    };
    const start_up_case cases[] = {
        {"verify mode left unset", std::nullopt, 999, 610},
        {"verification turned off explicitly", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The context belongs to the process and may be left from an earlier test or the case
        // before. A context that is already configured would make tp_configure_tls return
        // something other than 0.
        tvn::ssl_cli_ctx_t::reset_instance();
        tvn::tls_config_args args;
        args.type = tvn::ssl_type::tls_client;
        args.verify_mode = c.verify_mode;
        ASSERT_EQ(tvn::tp_configure_tls(args), 0);

        openssl_server server(cert);
        ASSERT_NE(server.port(), 0);
        fd_t fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in to = net_test::loopback4(server.port());
        // Connects while the descriptor still blocks, so the TCP connection is complete before the
        // handshake begins; only then is it made non-blocking.
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
        auto remote = ctx("ssl_tcp://127.0.0.1:" + std::to_string(server.port()));
        remote->m_host = "localhost";
        // The descriptor passes from fd_t to the socket object; the plain number is kept for
        // switching the mode and for waiting.
        const int raw = fd.release();
        auto socket = make_ref<tvn::socket_base_t>(raw, nullptr, remote.get(), false);
        tvn::socket_base_t::set_nonblocking(raw);

        tvn::ssl_client_handshake_t handshake;
        int rv = tvn::ssl_rc::handshake_running;
        // Drives the handshake by hand, without a network loop: as long as a step reports that it
        // is still running, the next one waits until the server has sent something. The limit of
        // 100 steps keeps a handshake that never settles from looping for ever.
        for (int step = 0; step < 100 && rv == tvn::ssl_rc::handshake_running; ++step) {
            rv = handshake.step("test", socket.get(), nullptr, remote.get(), nullptr);
            if (rv == tvn::ssl_rc::handshake_running) {
                ASSERT_TRUE(net_test::wait_readable(raw, 10000));
            }
        }
        EXPECT_EQ(rv, c.expect_step);
        EXPECT_EQ(handshake.param().verify_error, c.expect_code);
        // The failed step returns the general 999, so the reason, 610, has to be read from the
        // handshake object.
        if (rv != 0) {
            EXPECT_EQ(handshake.failure_code(), c.expect_code);
        }
    }
    // The last case turned verification off; without this reset, later users of the process's
    // client context would inherit that.
    tvn::ssl_cli_ctx_t::reset_instance();
}

// An accepted loopback connection handed to our TLS server side.
struct tls_server_side {
    ref_auto_ptr<recording_sink> sink = make_ref<recording_sink>();
    ref_auto_ptr<tvn::ssl_svr_t> socket;

    // Takes over fd, so callers pass a released descriptor. Constructing the ssl_svr_t is enough
    // to start the server side, and its progress then shows at the sink. The port only goes into
    // the text of the local address, so tests with a ready-made pair can pass 443.
    void accept(network_thread& net, int fd, uint16_t port) {
        net.run([&] {
            auto local = ctx("ssl_tcp://127.0.0.1:" + std::to_string(port));
            auto peer = ctx("ssl_tcp://127.0.0.1:0");
            auto base = make_ref<tvn::socket_base_t>(fd, local.get(), peer.get(), false);
            socket = make_ref<tvn::ssl_svr_t>(base.get(), sink.get(), net.loop(), local.get(), peer.get());
        });
    }
    void close(network_thread& net) {
        net.run([&] {
            // Needs a socket, so it is not for use after a test has dropped the reference itself.
            socket->close(0);
            socket = nullptr;
        });
    }
};

TEST(ssl_svr, accepts_openssl_s_client_and_reports_its_close_notify) {
    if (!have_openssl()) MIRAVON_SKIP_NOT_INSTALLED("openssl");
    ASSERT_FALSE(server_cert().cert.empty());
    network_thread net;
    ASSERT_TRUE(net.ok());
    fd_t listener = net_test::bound_loopback(SOCK_STREAM);
    const uint16_t port = net_test::local_port(listener.get());
    // Without -quiet, the end of its input makes s_client close the session with close_notify.
    piped_process client(
        {kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", "localhost"});
    // A readable listener has a connection waiting, so the accept below does not block.
    ASSERT_TRUE(net_test::wait_readable(listener.get(), 10000));
    fd_t accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);

    tls_server_side server;
    server.accept(net, accepted.release(), port);
    ASSERT_TRUE(server.sink->wait_event("connect 0 socket"))
        << ::testing::PrintToString(server.sink->events());

    client.send_line("hello");
    ASSERT_TRUE(server.sink->wait_bytes(6));
    EXPECT_EQ(server.sink->data(), "hello\n");
    net.run([&] {
        tvn::msg_db_t* chain = text_block("world\n");
        EXPECT_EQ(server.socket->send(chain, nullptr), 0);
        chain->release();
    });
    EXPECT_TRUE(client.wait_for_line("world"));

    client.close_input();
    ASSERT_TRUE(server.sink->wait_event("close 613")) << ::testing::PrintToString(server.sink->events());
    // A close_notify from the peer is an orderly end: the sink gets close 613 and no error.
    EXPECT_TRUE(server.sink->user_errors().empty());
    server.close(net);
}

TEST(ssl_svr, closes_a_connection_whose_handshake_does_not_finish_in_time) {
    ASSERT_FALSE(server_cert().cert.empty());
    network_thread net;
    ASSERT_TRUE(net.ok());
    // The limit is shared by the whole class, so it is lowered just before the socket is made and
    // put back as soon as accept returns. The test relies on the socket having taken the 50 by
    // then.
    tvn::ssl_svr_t::set_handshake_ms(50);
    auto [client, accepted] = net_test::tcp_pair();
    tls_server_side server;
    server.accept(net, accepted.release(), 443);
    tvn::ssl_svr_t::set_handshake_ms(tvn::ssl_svr_t::kDefaultHandshakeMs);

    // The client says nothing: the handshake time runs out and the connection goes.
    ASSERT_TRUE(server.sink->wait_event("close 16")) << ::testing::PrintToString(server.sink->events());
    ASSERT_TRUE(net_test::wait_readable(client.get(), 10000));
    char byte;
    EXPECT_EQ(::recv(client.get(), &byte, 1, 0), 0);  // closed by the server side
    const auto events = server.sink->events();
    // A handshake that never finished must not be announced as a connection.
    EXPECT_EQ(std::find(events.begin(), events.end(), "connect 0 socket"), events.end());
    server.close(net);
}

// The first bytes a TLS client sends: a ClientHello, made by OpenSSL's own client.
std::string client_hello() {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    // With memory BIOs no peer is needed: the ClientHello collects in the write side, and the
    // empty read side makes SSL_connect stop. The session owns both BIOs, so SSL_free releases
    // them.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_connect(ssl);  // stops to wait for the answer
    char* data = nullptr;
    const long n = BIO_get_mem_data(SSL_get_wbio(ssl), &data);
    // Copied before SSL_free, because data points into memory of the write BIO.
    std::string hello(data, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

// OpenSSL's client, refusing the server's certificate (it trusts nothing) with an alert.
void refuse_the_server(int fd) {
    const timeval bound{10, 0};
    // Bounds each read, so a server that never answers fails the test and does not hang it.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);  // the alert then falls inside the server's handshake
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the test
    // can go on using it.
    SSL_set_fd(ssl, fd);
    EXPECT_NE(SSL_connect(ssl), 1);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST(ssl_svr, a_failed_handshake_is_reported_once_and_the_connection_is_let_go) {
    ASSERT_FALSE(server_cert().cert.empty());
    const std::string hello = client_hello();
    ASSERT_GT(hello.size(), 40u);
    // The length is given because the bytes contain zeros; without it the string would end after
    // the third byte.
    const std::string close_notify("\x15\x03\x03\x00\x02\x01\x00", 7);
    struct client_case {
        const char* name;
        std::string sends;  // then the client ends its side
        bool refuses_the_certificate;
        int32_t expect_code;  // OpenSSL's error code for the failed accept
    };
    const client_case cases[] = {
        {"plain HTTP instead of TLS", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, SSL_ERROR_SSL},
        {"half a ClientHello, then the end", hello.substr(0, hello.size() / 2), false, SSL_ERROR_SSL},
        {"a ClientHello, then close_notify", hello + close_notify, false, SSL_ERROR_ZERO_RETURN},
        {"a client refusing the certificate", "", true, SSL_ERROR_SSL},
    };
    network_thread net;
    ASSERT_TRUE(net.ok());
    int32_t registered = 0;
    // The baseline for the check at the end of each case that the connection has left the loop.
    net.run([&] { registered = net.loop()->count(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net_test::fd_t client, accepted;  // variables, not bindings: clang 14 cannot capture bindings
        std::tie(client, accepted) = net_test::tcp_pair();
        tls_server_side server;
        // A failed ASSERT in here leaves only the lambda, not the test, so the checks below still
        // run.
        const std::string logged = msg_test::logged_during([&] {
            server.accept(net, accepted.release(), 443);
            if (c.refuses_the_certificate) refuse_the_server(client.get());
            // The refusing client has nothing more to send: its text is empty and the expected
            // result is 0. MSG_NOSIGNAL turns a write to a closed connection into an error, where
            // SIGPIPE would end the process.
            ASSERT_EQ(::send(client.get(), c.sends.data(), c.sends.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.sends.size()));
            ::shutdown(client.get(), SHUT_WR);
            ASSERT_TRUE(server.sink->wait_event("close 502"))
                << ::testing::PrintToString(server.sink->events());
        });
        // One error with OpenSSL's code, then the close; never a connection.
        const auto events = server.sink->events();
        ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
        EXPECT_EQ(events[0].rfind("error ", 0), 0u);
        EXPECT_EQ(server.sink->user_errors(), std::vector<int32_t>{c.expect_code});
        EXPECT_EQ(net_test::count_of(logged, "ssl_svr_t::on_connect_ex ssl accept failed"), 1u);

        // The descriptor left the loop and was closed (after an alert, perhaps); the session
        // went with it, and nothing but the test holds the object.
        ssize_t got = 1;
        char bytes[512];
        // Reads past an alert, if there is one, until the stream ends with 0 or a reset gives -1;
        // both count as closed. Because got starts at 1, a first wait that times out leaves it
        // positive and fails the check.
        for (int reads = 0; reads < 16 && got > 0 && net_test::wait_readable(client.get(), 10000); ++reads)
            got = ::recv(client.get(), bytes, sizeof bytes, 0);
        EXPECT_LE(got, 0) << "the server side did not close";
        net.run([&] {
            EXPECT_EQ(net.loop()->count(), registered);
            EXPECT_EQ(server.socket->ssl(), nullptr);
            EXPECT_EQ(server.socket->count(), 1);
            // Drops the last reference on the network thread, so the object is not destroyed later
            // on the test's own thread.
            server.socket = nullptr;
        });
    }
}

}  // namespace
