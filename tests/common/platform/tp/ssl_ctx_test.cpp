/*
 * Exercises ssl_ctx_t against OpenSSL itself: contexts are built with init, then inspected through
 * OpenSSL getters or driven through real handshakes. Connections run over memory BIO pairs inside
 * one thread, or over loopback sockets against the openssl command, which serves as an independent
 * peer. Certificates and keys are made afresh in a temporary directory, so a test must create them
 * before the context that loads them. Per-connection settings travel in an ssl_ctx_param_t stored
 * in slot 0 of the SSL's extra data, where the verify callbacks read the host, name lists and
 * fingerprints and leave their verdict. OpenSSL's error queue is shared by the thread, so tests
 * that may fill it clear it at the end.
 */
#include "common/platform/tp/ssl_ctx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cert_chains.h"
#include "common/platform/util/mem_log_file.h"
#include "support/piped_process.h"
#include "support/setup_skip.h"
#include "support/temp_dir.h"
#include "support/tls_test_cert.h"

namespace tvn {
namespace ssl_ctx_test {

using miravon::test::make_self_signed;
using miravon::test::temp_dir;
using miravon::test::test_cert_files;

// The second argument of init is the protocol type and settles whether a context comes into being:
// 5 and 21 are refused with 2, the other listed types return 0. The first accepted type stays for
// the life of the context.
TEST(ssl_ctx, configures_once_by_protocol_type) {
    struct type_case {
        int32_t type;
        int expect;
    };
    const type_case cases[] = {{5, 2}, {21, 2}, {6, 0}, {7, 0}, {8, 0}, {16, 0}, {19, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ssl_ctx_t ctx;
        EXPECT_EQ(ctx.load_verify_locations("/nonexistent", nullptr), 999);  // nothing configured yet
        EXPECT_EQ(ctx.init(0, c.type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                  c.expect);
        // A refused type must leave no half-built context behind, so the pointer is non-null
        // exactly when init returned 0.
        EXPECT_EQ(ctx.ssl_ctx() != nullptr, c.expect == 0);
    }
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    // Kept to compare by address: a rebuilt context would normally show up as a different pointer.
    ssl_ctx_st* first = ctx.ssl_ctx();
    // A later call stores the verify mode and makes no second OpenSSL context.
    EXPECT_EQ(ctx.init(1, 8, nullptr, nullptr, "HIGH", nullptr, nullptr, nullptr, nullptr, 0), 0);
    // The second call asked for type 8, cipher list HIGH and verify mode 1. Of the values read
    // back here only the mode has changed, from 0 to 1, while the pointer and type 7 stand.
    // Someone who wants another type has to release the context first.
    EXPECT_EQ(ctx.ssl_ctx(), first);
    EXPECT_EQ(ctx.get_verify_mode(), 1);
    EXPECT_EQ(ctx.type(), 7);
}

// What each protocol type sets up beyond its method: datagram servers read ahead and keep no
// sessions.
TEST(ssl_ctx, datagram_servers_read_ahead_without_a_session_cache) {
    struct setup_case {
        int32_t type;
        bool read_ahead;
        bool session_cache;
    };
    // Type 20 is the one row with read-ahead on and the session cache off; 18, 19 and 8 show the
    // reverse, so a change that set either option for all types would fail here.
    const setup_case cases[] = {{18, false, true}, {19, false, true}, {20, true, false}, {8, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ssl_ctx_t ctx;
        ASSERT_EQ(ctx.init(0, c.type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
        EXPECT_EQ(SSL_CTX_get_read_ahead(ctx.ssl_ctx()) != 0, c.read_ahead);
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx.ssl_ctx()) != SSL_SESS_CACHE_OFF, c.session_cache);
    }
}

// Runs a handshake between two connections over a memory BIO pair: whether both finished.
bool handshake(SSL* client, SSL* server) {
    BIO *client_bio, *server_bio;
    // Size 0 asks for OpenSSL's default buffer in both directions. What one BIO is given to write,
    // the other can read, so no socket or second thread is needed.
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    // Each SSL takes over its BIO, reading and writing through the same one, and SSL_free releases
    // it. The caller must not free the BIOs itself.
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // Neither call blocks: a side that needs more input returns -1 and resumes in the next round
    // with what its peer has written since. A side that has finished keeps returning 1, so they
    // need not finish together. A handshake that fails uses up the 20 rounds and gives false.
    for (int round = 0; round < 20; ++round) {
        const int c = SSL_do_handshake(client);
        const int s = SSL_do_handshake(server);
        if (c == 1 && s == 1) return true;
    }
    return false;
}

// A server context offers DHE with the 2048-bit group only and ECDHE on P-256, whatever a
// client asks for.
TEST(ssl_ctx, servers_exchange_keys_over_2048_bit_dh_or_p256) {
    temp_dir dir;
    const std::string key = dir / "rsa.key", cert = dir / "rsa.crt";
    // DHE-RSA and ECDHE-RSA suites need an RSA key to sign the exchange, so the key type is fixed
    // here. With -nodes the key is written unencrypted and loads without a phrase.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout " +
                                key + " -out " + cert + " 2>/dev/null";
    // A nonzero exit status for whatever reason skips the test, since without the two files there
    // is no server to set up.
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the openssl command is not installed";
    ssl_ctx_t server_ctx;
    // The key file comes before the certificate file in init's arguments; both are plain strings,
    // so the compiler won't notice a swap.
    ASSERT_EQ(server_ctx.init(0, 8, key.c_str(), cert.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);

    struct exchange_case {
        const char* name;
        int version;
        const char* ciphers;
        const char* client_groups;
        int dh_bits;  // of a finite-field exchange, else 0
        int group;
    };
    // The last row lists X25519 ahead of P-256 and still expects P-256, which shows that the
    // server's own group setting decides and not the client's order of preference.
    const exchange_case cases[] = {
        {"TLS 1.2 DHE", TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", nullptr, 2048, 0},
        {"TLS 1.2 ECDHE", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", nullptr, 0, NID_X9_62_prime256v1},
        {"TLS 1.3, X25519 first", TLS1_3_VERSION, nullptr, "X25519:P-256", 0, NID_X9_62_prime256v1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
        // Equal minimum and maximum leave one version to negotiate, so a row can't pass by falling
        // back to another.
        SSL_CTX_set_min_proto_version(client_ctx, c.version);
        SSL_CTX_set_max_proto_version(client_ctx, c.version);
        // This list governs suites up to TLS 1.2. TLS 1.3 suites are configured separately, which
        // is why that row carries a null here and steers the exchange through its groups instead.
        if (c.ciphers) SSL_CTX_set_cipher_list(client_ctx, c.ciphers);
        if (c.client_groups) SSL_CTX_set1_groups_list(client_ctx, c.client_groups);
        SSL* client = SSL_new(client_ctx);
        SSL* server = SSL_new(server_ctx.ssl_ctx());
        ASSERT_TRUE(handshake(client, server));
        EVP_PKEY* peer_key = nullptr;
        // From the client's side this is the server's ephemeral public key. The call hands over a
        // reference, so the key has to be freed below.
        ASSERT_EQ(SSL_get_peer_tmp_key(client, &peer_key), 1);
        // A finite-field exchange is judged by key type and size, an elliptic-curve one by the
        // identifier of the negotiated group. For example, the DHE row needs a DH key of exactly
        // 2048 bits.
        if (c.dh_bits) {
            EXPECT_EQ(EVP_PKEY_get_base_id(peer_key), EVP_PKEY_DH);
            EXPECT_EQ(EVP_PKEY_get_bits(peer_key), c.dh_bits);
        } else {
            EXPECT_EQ(SSL_get_negotiated_group(client), c.group);
        }
        EVP_PKEY_free(peer_key);
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(client_ctx);
    }
    // SSL_get_error looks at the thread's error queue as well as the return value, so entries left
    // here could make a later test misread an ordinary wait for data as a failure.
    ERR_clear_error();
}

// The system's defaults refuse TLS 1.0 and 1.1; contexts pinned to them were asked for them
// and reach each other, while a context of any version still refuses the old ones.
TEST(ssl_ctx, pinned_old_versions_handshake_with_each_other_only) {
    temp_dir dir;
    const auto cert = make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
    struct version_case {
        int32_t client_type;
        int32_t server_type;
        int version;  // 0: no handshake
    };
    // The first three rows pair a client type with the server type pinned to the same version. The
    // last reuses server type 11, which row one proves able to talk TLS 1.0, so its failure is
    // down to the client of type 7.
    for (const version_case& c : {version_case{10, 11, TLS1_VERSION}, version_case{13, 14, TLS1_1_VERSION},
                                  version_case{16, 17, TLS1_2_VERSION}, version_case{7, 11, 0}}) {
        SCOPED_TRACE(c.client_type);
        ssl_ctx_t client_ctx, server_ctx;
        ASSERT_EQ(client_ctx.init(0, c.client_type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
                  0);
        // Only the server needs a certificate: the client runs with verify mode 0 and so accepts
        // one that no anchor vouches for.
        ASSERT_EQ(server_ctx.init(0, c.server_type, cert.key.c_str(), cert.cert.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr, 0),
                  0);
        SSL* client = SSL_new(client_ctx.ssl_ctx());
        SSL* server = SSL_new(server_ctx.ssl_ctx());
        EXPECT_EQ(handshake(client, server), c.version != 0);
        if (c.version) {
            EXPECT_EQ(SSL_version(client), c.version);
        }
        SSL_free(client);
        SSL_free(server);
    }
    ERR_clear_error();
}

// A datagram client context completes a DTLS 1.2 handshake with `openssl s_server -dtls1_2`
// over loopback UDP, driven through OpenSSL's datagram BIO (the socket library itself opens no
// DTLS sockets), and its first record arrives.
TEST(ssl_ctx, a_dtls_client_context_reaches_openssl_s_server) {
    constexpr const char* kOpenssl = "/usr/bin/openssl";
    if (access(kOpenssl, X_OK) != 0) MIRAVON_SKIP_NOT_INSTALLED("openssl");
    temp_dir dir;
    const auto cert = make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
    // Port 0 lets the kernel pick a free port, so parallel runs don't collide, and -naccept 1
    // makes the server exit after one connection.
    miravon::test::piped_process server({kOpenssl, "s_server", "-dtls1_2", "-accept", "127.0.0.1:0", "-cert",
                                         cert.cert, "-key", cert.key, "-naccept", "1"});
    ASSERT_TRUE(server.running());
    uint16_t port = 0;
    static const std::string kAccept = "ACCEPT 127.0.0.1:";
    while (auto line = server.next_line()) {
        if (line->rfind(kAccept, 0) == 0) {
            port = static_cast<uint16_t>(std::stoi(line->substr(kAccept.size())));
            break;
        }
    }
    ASSERT_NE(port, 0);

    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, 19, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a UDP socket connect sends nothing. It fixes the peer address, so that plain reads and
    // writes work and datagrams from elsewhere are dropped.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL* ssl = SSL_new(ctx.ssl_ctx());
    // With BIO_NOCLOSE the descriptor stays with the test, which closes it after SSL_free has
    // released the BIO.
    BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
    // The BIO can't tell by itself that the socket is connected. Told so, it sends without naming
    // a destination for each datagram.
    BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, &addr);
    SSL_set_bio(ssl, bio, bio);
    int done = 0;
    // Each round advances the handshake as far as the received datagrams allow and then waits. The
    // bound of 200 keeps a silent server from hanging the test, and done other than 1 afterwards
    // means failure.
    for (int round = 0; round < 200 && done != 1; ++round) {
        done = SSL_connect(ssl);
        if (done == 1) break;
        const int err = SSL_get_error(ssl, done);
        // Wanting to read or write is the normal state between flights; any other error is final
        // and retrying would not help.
        ASSERT_TRUE(err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) << err;
        // Wait for the server's flight, or for the retransmission timer OpenSSL keeps.
        timeval wait{};
        // A return of 1 means a retransmission timer is running and wait holds the time left on
        // it. Without a timer the wait is one second, so select can't block forever.
        if (DTLSv1_get_timeout(ssl, &wait) != 1) wait = {1, 0};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        // A result of 0 means the time ran out with nothing to read. UDP may lose packets and DTLS
        // must resend its last flight itself, which this call does when the timer has expired.
        if (select(fd + 1, &readable, nullptr, nullptr, &wait) == 0) DTLSv1_handle_timeout(ssl);
    }
    ASSERT_EQ(done, 1);
    EXPECT_EQ(SSL_version(ssl), DTLS1_2_VERSION);
    const std::string line = "over dtls\n";
    // The text is 10 bytes including the newline. The server's output is read by lines, so the
    // newline is what completes the line waited for next.
    ASSERT_EQ(SSL_write(ssl, line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
    EXPECT_TRUE(server.wait_for_line("over dtls"));
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(fd);
    ERR_clear_error();
}

// After a server handshake with `openssl s_client`, the peer verify function judges the client
// certificate by the context's subject-name list: 0 listed, 610 not listed, 614 without one.
TEST(ssl_ctx, a_server_judges_openssl_s_client_by_its_name_lists) {
    constexpr const char* kOpenssl = "/usr/bin/openssl";
    if (access(kOpenssl, X_OK) != 0) MIRAVON_SKIP_NOT_INSTALLED("openssl");
    temp_dir dir;
    const auto server_cert = make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
    const auto client_cert = make_self_signed(dir.path(), "client", "Client One", "");
    struct client_case {
        const char* name;
        bool with_cert;
        const char* listed;
        int expect;
    };
    // The first row lists " client one " while the certificate says "Client One": case and
    // surrounding blanks must not matter in the comparison. The last row passes no list at all and
    // fails with 614 before names come into question.
    const client_case cases[] = {
        {"listed client", true, " client one ", 0},
        {"client not listed", true, "someone else", 610},
        {"no client certificate", false, nullptr, 614},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is an array of strings ended by a null pointer. For the row without a name,
        // init gets a null array instead of one whose first entry is null.
        const char* subjects[] = {c.listed, nullptr};
        ssl_ctx_t ctx;
        ASSERT_EQ(ctx.init(1, 8, server_cert.key.c_str(), server_cert.cert.c_str(), nullptr, nullptr, nullptr,
                           nullptr, c.listed ? subjects : nullptr, 0),
                  0);
        // The client certificate is self-signed, so loading it as an anchor makes its chain valid.
        // With that settled, the name list alone separates 0 from 610.
        ASSERT_EQ(ctx.load_verify_locations(client_cert.cert.c_str(), nullptr), 0);

        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0, so bind lets the kernel choose one and getsockname reads it
        // back for the client's command line.
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        std::vector<std::string> argv = {kOpenssl, "s_client", "-connect",
                                         "127.0.0.1:" + std::to_string(ntohs(addr.sin_port))};
        if (c.with_cert) argv.insert(argv.end(), {"-cert", client_cert.cert, "-key", client_cert.key});
        // The client starts after listen, so its connection can wait in the backlog until accept
        // is reached.
        miravon::test::piped_process client(argv);
        ASSERT_TRUE(client.running());
        const timeval bound{10, 0};
        // Ten seconds bound accept on the listener and, set again below, the reads on the accepted
        // connection. Without them a client that fails to start or stalls would block the test for
        // good.
        setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        const int fd = accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        SSL* ssl = SSL_new(ctx.ssl_ctx());
        SSL_set_fd(ssl, fd);
        // The handshake succeeds in all three rows, even with an unlisted name or no certificate.
        // The refusal comes from the separate call that follows, so a server that leaves out that
        // call would keep such a client.
        EXPECT_EQ(SSL_accept(ssl), 1);
        EXPECT_EQ(ctx.call_verify_callback(ssl), c.expect);
        SSL_free(ssl);
        close(fd);
        close(listener);
    }
    ERR_clear_error();
}

// `openssl s_server` for one connection on a loopback port it picks: the port.
uint16_t start_s_server(miravon::test::piped_process& server) {
    static const std::string kAccept = "ACCEPT 127.0.0.1:";
    while (auto line = server.next_line()) {
        if (line->rfind(kAccept, 0) == 0) return static_cast<uint16_t>(std::stoi(line->substr(kAccept.size())));
    }
    // The output ended without an ACCEPT line. A listening socket can't have port 0, so callers
    // can use it as the sign of failure.
    return 0;
}

// The message trace of a TLS 1.2 handshake names the same messages, in the same order and
// directions, as `openssl s_client -msg` prints for the same server.
TEST(ssl_ctx, the_message_trace_agrees_with_openssl_s_client_msg) {
    constexpr const char* kOpenssl = "/usr/bin/openssl";
    if (access(kOpenssl, X_OK) != 0) MIRAVON_SKIP_NOT_INSTALLED("openssl");
    temp_dir dir;
    const auto cert = make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
    const std::vector<std::string> server_argv = {kOpenssl, "s_server", "-accept", "127.0.0.1:0", "-cert",
                                                  cert.cert, "-key", cert.key, "-naccept", "1"};

    // What s_client saw: "sent:Name" or "received:Name", up to the server's Finished.
    std::vector<std::string> theirs;
    {
        // The inner scope ends this server and client before the second run begins. Each server
        // takes a single connection, which is why the same arguments are started twice.
        miravon::test::piped_process server(server_argv);
        const uint16_t port = start_s_server(server);
        ASSERT_NE(port, 0);
        miravon::test::piped_process client(
            {kOpenssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_2", "-msg"});
        bool finished = false;
        // Lines of interest look like ">>> TLS 1.2, Handshake [length 00f4], ClientHello". Hex
        // dumps and record headers carry no handshake name, so they fall through to a continue and
        // don't disturb the order.
        while (auto line = client.next_line()) {
            const bool sent = line->rfind(">>> TLS 1.2, ", 0) == 0;
            if (!sent && line->rfind("<<< TLS 1.2, ", 0) != 0) continue;
            std::string name;
            if (line->find(", ChangeCipherSpec") != std::string::npos) {
                name = "ChangeCipherSpec";
            } else if (const size_t at = line->find("], "); line->find("Handshake [") != std::string::npos &&
                                                               at != std::string::npos) {
                // Skips the three characters "], " so that the name is the rest of the line,
                // ClientHello in the example above.
                name = line->substr(at + 3);
            } else {
                continue;
            }
            theirs.push_back(std::string(sent ? "sent:" : "received:") + name);
            // In a full TLS 1.2 handshake the client's Finished goes out first and the server's
            // comes last, so only a received one ends the reading.
            if (!sent && name == "Finished") finished = true;
            if (finished) break;
        }
        // s_client keeps the connection open while its standard input is open; ending the input
        // lets it quit.
        client.close_input();
    }
    ASSERT_FALSE(theirs.empty());

    // Ours, through the trace on a connection of our TLS 1.2 client context.
    miravon::test::piped_process server(server_argv);
    const uint16_t port = start_s_server(server);
    ASSERT_NE(port, 0);
    ssl_ctx_t ctx;
    // Type 16 holds the client to TLS 1.2, as -tls1_2 did for s_client. Another version would send
    // a different set of messages.
    ASSERT_EQ(ctx.init(0, 16, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    SSL* ssl = SSL_new(ctx.ssl_ctx());
    SSL_set_fd(ssl, fd);
    // The value is never read; its address serves as a tag. The trace prints the callback argument
    // with each message, so this connection's lines can be told from others in the shared log.
    int marker = 0;
    // Both callback and argument must be in place before SSL_connect, or the ClientHello would be
    // missing from the trace.
    SSL_set_msg_callback(ssl, &ssl_ctx_t::ssl_msg_callback);
    SSL_set_msg_callback_arg(ssl, &marker);
    ASSERT_EQ(SSL_connect(ssl), 1);
    SSL_free(ssl);
    close(fd);

    std::string log;
    // The lambda captures nothing so that it can be passed as a plain function pointer. The target
    // string goes through the void pointer, and appending joins the pieces if the dump arrives in
    // several.
    mem_log_file::instance()->dump(&log, [](void* out, const char* data, uint32_t length) {
        static_cast<std::string*>(out)->append(data, length);
    });
    // Our names for what OpenSSL calls them.
    const std::map<std::string, std::string> names = {
        {"Client hello", "ClientHello"},
        {"Server hello", "ServerHello"},
        {"CERT", "Certificate"},
        {"Server key exchange", "ServerKeyExchange"},
        {"Server finished", "ServerHelloDone"},  // type 14, named so by the trace
        {"Client key exchange", "ClientKeyExchange"},
        {"Server new session ticket", "NewSessionTicket"},
        {"Finished", "Finished"},
    };
    // The log writes addresses as 0x and sixteen digits.
    char arg[48];
    std::snprintf(arg, sizeof arg, ", arg = 0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&marker)));
    std::vector<std::string> ours;
    std::istringstream lines(log);
    // Reading stops once as many messages are collected as s_client showed, so whatever follows
    // the server's Finished is left out. A trace with too few messages gives a shorter list and
    // fails the comparison.
    for (std::string line; std::getline(lines, line) && ours.size() < theirs.size();) {
        const size_t at = line.find("EXPORT_SSL::");
        if (at == std::string::npos || line.find(arg) == std::string::npos) continue;
        const std::string rest = line.substr(at + 12);  // "<<:TLSv1.2,TLS handshake, Client hello,1, ..."
        // The arrows mean the opposite of s_client's: here "<<:" marks a message that was sent,
        // whereas "<<<" there marks one received.
        const bool sent = rest.rfind("<<:", 0) == 0;
        std::string name;
        if (rest.find("TLS change cipher, ") != std::string::npos) {
            name = "ChangeCipherSpec";
        } else if (const size_t h = rest.find("TLS handshake, "); h != std::string::npos) {
            // "TLS handshake, " is 15 characters long, and the name runs from there to the next
            // comma: "Client hello" in the sample line above.
            const std::string ours_name = rest.substr(h + 15, rest.find(',', h + 15) - (h + 15));
            const auto found = names.find(ours_name);
            // A name without a translation is kept as it is, so an unexpected message shows up by
            // name in the failed comparison instead of vanishing.
            name = found == names.end() ? ours_name : found->second;
        } else {
            continue;
        }
        ours.push_back(std::string(sent ? "sent:" : "received:") + name);
    }
    EXPECT_EQ(ours, theirs);
    ERR_clear_error();
}

// Both an empty string and a null pointer select what a plain OpenSSL context offers for "ALL".
// The comparison is by number of ciphers, taken with the same counting function on both sides.
TEST(ssl_ctx, an_empty_cipher_list_means_all) {
    SSL_CTX* reference = SSL_CTX_new(TLS_method());
    ASSERT_EQ(SSL_CTX_set_cipher_list(reference, "ALL"), 1);
    SSL* all = SSL_new(reference);
    // The cast gives both elements one type; with a bare nullptr the braced list would not
    // compile.
    for (const char* list : {"", static_cast<const char*>(nullptr)}) {
        ssl_ctx_t ctx;
        ASSERT_EQ(ctx.init(0, 6, nullptr, nullptr, list, nullptr, nullptr, nullptr, nullptr, 0), 0);
        SSL* ssl = SSL_new(ctx.ssl_ctx());
        EXPECT_EQ(ssl_ctx_t::count_ciphers(ssl), ssl_ctx_t::count_ciphers(all));
        SSL_free(ssl);
    }
    ssl_ctx_t high;  // ("HIGH" selects as many as "ALL" today)
    ASSERT_EQ(high.init(0, 6, nullptr, nullptr, "DEFAULT", nullptr, nullptr, nullptr, nullptr, 0), 0);
    SSL* ssl = SSL_new(high.ssl_ctx());
    // DEFAULT must select fewer than ALL. This shows that a given list reaches OpenSSL and that
    // the equal counts above are not just what every list yields.
    EXPECT_LT(ssl_ctx_t::count_ciphers(ssl), ssl_ctx_t::count_ciphers(all));
    SSL_free(ssl);
    SSL_free(all);
    SSL_CTX_free(reference);
}

// A DH parameter file of one of OpenSSL's named groups.
std::string write_dh_file(const std::string& path, const char* group) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* pkey = nullptr;
    // The parameter wants a writable char pointer and stores that pointer, not the text. The local
    // copy supplies one and has to live until EVP_PKEY_fromdata has run; the length 0 makes
    // OpenSSL measure the string.
    std::string name = group;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, name.data(), 0),
                                 OSSL_PARAM_construct_end()};
    EVP_PKEY_fromdata_init(pctx);
    // EVP_PKEY_KEY_PARAMETERS imports the group alone, with no key pair. If this or an earlier
    // step fails, pkey stays null, and that one null check below covers them all.
    EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_KEY_PARAMETERS, const_cast<OSSL_PARAM*>(params));
    BIO* bio = BIO_new_file(path.c_str(), "w");
    const bool ok = pkey && bio && PEM_write_bio_Parameters(bio, pkey) == 1;
    // Freeing the BIO closes the file, so its contents are complete before the path is returned.
    // The free calls here accept null, so the failure path needs no branches.
    BIO_free(bio);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(pctx);
    // An empty string reports failure, which the caller has to check before it uses the path.
    return ok ? path : std::string();
}

// Certificate, private key and DH parameters each have a slot that records path and file type,
// with -1 for empty. The codes seen here are 0 for loaded, 10 for a slot already filled, 999 when
// the load or key check fails, and 2 for a DH file type that is refused.
TEST(ssl_ctx, file_slots_fill_once_and_empty_after_a_failure) {
    temp_dir dir;
    const auto cert = make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
    const auto other = make_self_signed(dir.path(), "other", "other", "DNS:other");
    const std::string dh = write_dh_file(dir / "dh.pem", "ffdhe2048");
    ASSERT_FALSE(cert.cert.empty());
    ASSERT_FALSE(dh.empty());
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ctx.certificate_file_type(), -1);

    // A failed load leaves the slot empty, so that the next one may fill it.
    EXPECT_EQ(ctx.use_certificate_file((dir / "missing.crt").c_str()), 999);
    EXPECT_EQ(ctx.certificate_file(), "");
    EXPECT_EQ(ctx.certificate_file_type(), -1);
    EXPECT_EQ(ctx.use_certificate_file(cert.cert.c_str()), 0);
    EXPECT_EQ(ctx.certificate_file(), cert.cert);
    EXPECT_EQ(ctx.certificate_file_type(), 1);
    EXPECT_EQ(ctx.use_certificate_file(other.cert.c_str()), 10);
    // The refused second certificate leaves the first in place; it neither replaces nor clears it.
    EXPECT_EQ(ctx.certificate_file(), cert.cert);

    // A key of another certificate fails its check.
    EXPECT_EQ(ctx.use_private_key_file(other.key.c_str()), 999);
    // The mismatched key must not occupy the slot, or the right key on the next line would be
    // turned away with 10. The certificate has to be loaded first, since the key is checked
    // against it.
    EXPECT_EQ(ctx.private_key_file_type(), -1);
    EXPECT_EQ(ctx.use_private_key_file(cert.key.c_str()), 0);
    EXPECT_EQ(ctx.check_private_key(), 0);

    // Type 2 is refused and leaves the slot empty, although the same file loads with type 1 a few
    // lines below.
    EXPECT_EQ(ctx.use_dh_file(dh.c_str(), 2), 2);
    EXPECT_EQ(ctx.dh_file_type(), -1);
    EXPECT_EQ(ctx.use_dh_file(cert.cert.c_str(), 1), 999);  // no DH parameters in it
    EXPECT_EQ(ctx.dh_file_type(), -1);
    EXPECT_EQ(ctx.use_dh_file(dh.c_str(), 1), 0);
    EXPECT_EQ(ctx.use_dh_file(dh.c_str(), 1), 10);

    // A certificate from memory names itself so.
    ssl_ctx_t memory;
    ASSERT_EQ(memory.init(0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    FILE* f = std::fopen(cert.cert.c_str(), "r");
    // The test owns this certificate and frees it after use, while the context still exists. The
    // context can't rely on the caller's reference.
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EXPECT_EQ(memory.use_certificate(x), 0);
    EXPECT_EQ(memory.certificate_file(), "MEMORY CERTIFICATE");
    X509_free(x);

    // Released, the context is gone with its slots; a new init builds it again.
    ctx.release();
    EXPECT_EQ(ctx.ssl_ctx(), nullptr);
    EXPECT_EQ(ctx.certificate_file_type(), -1);
    // After release the same object accepts init as if new, this time with files. Had the slots
    // not been emptied, these loads would meet the code for a filled slot.
    EXPECT_EQ(ctx.init(0, 8, cert.key.c_str(), cert.cert.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              0);
    EXPECT_NE(ctx.ssl_ctx(), nullptr);
    EXPECT_EQ(ctx.private_key_file(), cert.key);
}

TEST(ssl_ctx, an_encrypted_key_needs_its_configured_phrase) {
    temp_dir dir;
    const auto plain = make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
    ASSERT_FALSE(plain.cert.empty());
    // The key encrypted by the openssl command, apart from our code.
    const std::string encrypted = dir / "encrypted.key";
    // A key encrypted by another program shows that the phrase callback works with standard files.
    // The shell discards the command's error output, and a nonzero exit skips the test.
    const std::string command = "openssl pkey -in " + plain.key + " -aes128 -passout pass:s3cret -out " +
                                encrypted + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "the openssl command is not installed";

    struct phrase_case {
        const char* phrase;
        int expect;
    };
    // No built-in phrase: without one configured the key does not load.
    for (const phrase_case& c : {phrase_case{nullptr, 602}, phrase_case{"wrong", 602}, phrase_case{"s3cret", 0}}) {
        SCOPED_TRACE(c.phrase ? c.phrase : "none");
        ssl_ctx_t ctx;
        // The phrase has to be set before init, because init loads the key and that is when
        // OpenSSL asks for it. A missing and a wrong phrase both end in 602.
        if (c.phrase) ctx.set_key_phrase(c.phrase);
        EXPECT_EQ(ctx.init(0, 8, encrypted.c_str(), plain.cert.c_str(), nullptr, nullptr, nullptr, nullptr,
                           nullptr, 0),
                  c.expect);
    }

    // The phrase goes only into a buffer with room for one more byte, unterminated.
    ssl_ctx_t ctx;
    ctx.set_key_phrase("s3cret");
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    // "s3cret" has 6 characters. A size of 6 lacks the spare byte, so the callback returns 0 and
    // leaves the buffer as it was. A size of 7 gives back the length 6, and the seventh byte keeps
    // its '#', which shows that no terminator was written.
    EXPECT_EQ(ssl_ctx_t::key_phrase_callback(buf, 6, 0, &ctx), 0);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(ssl_ctx_t::key_phrase_callback(buf, 7, 0, &ctx), 6);
    EXPECT_EQ(std::string(buf, 7), "s3cret#");
}

TEST(ssl_ctx, verify_options_reach_openssl_with_the_next_load) {
    temp_dir dir;
    const auto cert = make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    ctx.set_verify_options(true, true, 3);
    // Mode 7 joins OpenSSL's bits 1 (verify the peer), 2 (fail without a certificate) and 4 (ask
    // once). The two flags account for 2 and 4, and bit 1 is set in any case: both flags false
    // still give 1 at the end.
    EXPECT_EQ(ctx.get_verify_mode(), 7);
    // The new mode is held in the object for now. OpenSSL's context gets it with the certificate
    // load below, so a caller who sets options and loads nothing afterwards still runs with the
    // old mode.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.ssl_ctx()), 0);
    // The depth, unlike the mode, is already in place before the load, and reads 4 where 3 was
    // asked for.
    EXPECT_EQ(SSL_CTX_get_verify_depth(ctx.ssl_ctx()), 4);
    ASSERT_EQ(ctx.use_certificate_file(cert.cert.c_str()), 0);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.ssl_ctx()), 7);
    EXPECT_NE(SSL_CTX_get_verify_callback(ctx.ssl_ctx()), nullptr);
    ctx.set_verify_options(false, false, 0);
    EXPECT_EQ(ctx.get_verify_mode(), 1);

    // With bit 0 clear the peer is not looked at (there is none here).
    ssl_ctx_t off;
    ASSERT_EQ(off.init(0, 8, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    // The null pointer works as a probe: 0 comes back because mode 0 ends the function before the
    // connection matters.
    EXPECT_EQ(off.call_verify_callback(nullptr), 0);
}

TEST(ssl_ctx, server_types_offer_their_anchors_as_client_cas) {
    temp_dir dir;
    const auto anchor = make_self_signed(dir.path(), "anchor", "Anchor CA", "");
    struct ca_case {
        int32_t type;
        int names;
    };
    // All five types load the same anchor, but only 8 and 6 pass its name on as an accepted
    // issuer. Type 20 offers none, though the read-ahead test above counts it among the servers.
    for (const ca_case& c : {ca_case{8, 1}, ca_case{6, 1}, ca_case{7, 0}, ca_case{15, 0}, ca_case{20, 0}}) {
        SCOPED_TRACE(c.type);
        ssl_ctx_t ctx;
        ASSERT_EQ(ctx.init(0, c.type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
        ASSERT_EQ(ctx.load_verify_locations(anchor.cert.c_str(), nullptr), 0);
        const STACK_OF(X509_NAME)* names = SSL_CTX_get_client_CA_list(ctx.ssl_ctx());
        // OpenSSL may return a null list, for which the count function gives -1; the check turns
        // that into 0.
        EXPECT_EQ(names ? sk_X509_NAME_num(names) : 0, c.names);
    }
}

TEST(ssl_ctx, asn1_times_are_formatted) {
    struct time_case {
        const char* text;
        int expect;
        const char* out;
    };
    // Two-digit years turn at 50: 49 becomes 2049 and 50 becomes 1950. The zone is written as GMT
    // when the text ends in Z; without it the output ends in a blank. Code 1 stands for text that
    // is too short, 2 for a character that is no digit and 3 for a month outside 01 to 12, tried
    // with 13 and 00.
    const time_case cases[] = {
        {"491231235959Z", 0, "2049-12-31 23:59:59 GMT"},
        {"500101000000", 0, "1950-01-01 00:00:00 "},
        {"2401020304Z", 0, "2024-01-02 03:04:00 GMT"},  // no seconds
        {"24010203045", 0, "2024-01-02 03:04:00 "},     // a lone seconds digit is not read
        {"4912", 1, ""},
        {"49123123a9Z", 2, ""},
        {"491331235959Z", 3, ""},
        {"490031235959Z", 3, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(ssl_ctx_t::format_asn1_time(c.text, &out), c.expect);
        // out starts empty in each round, so the error rows also show that nothing is written on
        // failure.
        EXPECT_EQ(out, c.out);
    }
}

TEST(ssl_ctx, a_missing_certificate_file_is_refused) {
    temp_dir dir;
    ssl_ctx_t ctx;
    EXPECT_EQ(ctx.init(0, 8, (dir / "none.key").c_str(), (dir / "none.crt").c_str(), nullptr, nullptr,
                       nullptr, nullptr, nullptr, 0),
              602);
    // When init itself fails, the context it had begun is dropped. This differs from a failed
    // use_certificate_file on a finished context, which leaves the context usable. The OpenSSL
    // error code remains readable through last_error.
    EXPECT_EQ(ctx.ssl_ctx(), nullptr);
    EXPECT_NE(ctx.last_error(), 0u);
}

// A client connection of our context and an OpenSSL server over memory BIOs.
class bio_handshake {
public:
    // The record is stored as a bare pointer and may be null. It must outlive this object, so the
    // tests declare the record first and the handshake after it. The client context needs to be
    // initialised already, because the SSL takes its settings at creation.
    bio_handshake(ssl_ctx_t& client_ctx, ssl_ctx_param_t* record, const test_cert_files& server_cert)
        : server_ctx_(SSL_CTX_new(TLS_server_method())) {
        SSL_CTX_use_certificate_file(server_ctx_, server_cert.cert.c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(server_ctx_, server_cert.key.c_str(), SSL_FILETYPE_PEM);
        server_ = SSL_new(server_ctx_);
        client_ = SSL_new(client_ctx.ssl_ctx());
        BIO *client_bio, *server_bio;
        BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
        SSL_set_bio(client_, client_bio, client_bio);
        SSL_set_bio(server_, server_bio, server_bio);
        // Slot 0 is where the context's verify callback looks for the connection's settings, so
        // the record has to be there before the handshake starts.
        if (record) SSL_set_ex_data(client_, 0, record);
        SSL_set_connect_state(client_);
        SSL_set_accept_state(server_);
    }
    ~bio_handshake() {
        // SSL_free also releases the BIO that each side took over, so the pair is not freed
        // separately.
        SSL_free(client_);
        SSL_free(server_);
        SSL_CTX_free(server_ctx_);
        ERR_clear_error();
    }
    // Whether the client finished its handshake.
    bool run() {
        // Unlike the free function handshake, this one asks only for the client's success. The
        // server still runs in the round in which the client finishes, so it gets to read the
        // client's last flight before the loop returns.
        for (int round = 0; round < 20; ++round) {
            const int c = SSL_do_handshake(client_);
            SSL_do_handshake(server_);
            if (c == 1) return true;
            const int err = SSL_get_error(client_, c);
            // Waiting for data is normal between flights. Anything else, such as a certificate
            // refused by the verify callback, is final and ends the loop at once.
            if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
        }
        return false;
    }
    SSL* client() const { return client_; }

private:
    SSL_CTX* server_ctx_;
    SSL* server_ = nullptr;
    SSL* client_ = nullptr;
};

TEST(ssl_ctx, the_verify_callback_judges_the_server_certificate) {
    temp_dir dir;
    const auto good = make_self_signed(dir.path(), "good", "localhost", "DNS:localhost,IP:127.0.0.1");
    const auto other = make_self_signed(dir.path(), "other", "other", "DNS:other.example");
    ASSERT_FALSE(good.cert.empty());
    ASSERT_FALSE(other.cert.empty());

    ssl_ctx_t trusting;  // trusts "good" as its anchor
    ASSERT_EQ(trusting.init(1, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    ASSERT_EQ(trusting.load_verify_locations(good.cert.c_str(), nullptr), 0);

    // The fingerprint OpenSSL computes for "other", in the form the context keeps.
    auto fingerprint_of = [](const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "r");
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // SHA-1 gives 20 bytes, printed as upper-case pairs with a blank between them, none in
        // front of the first: 59 characters in all.
        X509_digest(x, EVP_sha1(), md, &n);
        X509_free(x);
        std::string text;
        // Four characters hold a blank, two digits and the terminator.
        char hex[4];
        for (unsigned i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", md[i]);
            text += hex;
        }
        return text;
    };

    // Five characters cover the first two bytes of the fingerprint, such as "AB CD". The whole one
    // would make 12 + 59 = 71 characters, more than the 64 a common name may hold.
    const auto quoting = make_self_signed(
        dir.path(), "quoting", "FingerPrint:" + fingerprint_of(other.cert).substr(0, 5), "DNS:other.example");
    ASSERT_FALSE(quoting.cert.empty());

    struct verify_case {
        const char* name;
        const test_cert_files* server;
        const char* host;
        int32_t verify_mode;
        std::string fingerprints;
        bool expect_done;
        int32_t expect_error;
    };
    // The rows separate two results: whether the handshake finishes and which error the record
    // keeps. A trusted fingerprint lets the handshake through yet leaves 610 in the record, so
    // callers can still see that the chain was rejected. Mode 0 in the record turns checking off
    // for that connection, although its context was initialised with mode 1.
    const verify_case cases[] = {
        {"trusted anchor, matching name", &good, "localhost", 1, "", true, 0},
        {"trusted anchor, matching address", &good, "127.0.0.1", 1, "", true, 0},
        {"trusted anchor, other name", &good, "example.org", 1, "", false, 610},
        {"unknown issuer", &other, "other.example", 1, "", false, 610},
        {"unknown issuer, trusted fingerprint", &other, "other.example", 1, fingerprint_of(other.cert) + ";",
         true, 610},
        {"verification off in the record", &other, "other.example", 0, "", true, 0},
        // The text of a rejected certificate starts with its own names: a name quoting a
        // fingerprint, or a piece of one, must not pass for the certificate's.
        {"a name that quotes a trusted fingerprint", &quoting, "other.example", 1,
         fingerprint_of(other.cert) + ";", false, 610},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh record for each row, since the callback writes its error and certificate text
        // into it.
        ssl_ctx_param_t record;
        record.verify_mode = c.verify_mode;
        record.host_name = c.host;
        record.trusted_fingerprints = c.fingerprints;
        bio_handshake handshake(trusting, &record, *c.server);
        EXPECT_EQ(handshake.run(), c.expect_done);
        EXPECT_EQ(record.verify_error, c.expect_error);
        if (c.expect_error) {
            // The leading semicolon asks for the fingerprint field itself. In the quoting
            // certificate the same word also stands inside the common name, where no semicolon
            // comes before it.
            EXPECT_NE(record.cert_info.find(";FingerPrint:" + fingerprint_of(c.server->cert)),
                      std::string::npos)
                << record.cert_info;
        }
    }
    // A connection without a settings record keeps OpenSSL's verdict.
    bio_handshake without_record(trusting, nullptr, other);
    EXPECT_FALSE(without_record.run());
    EXPECT_NE(SSL_get_verify_result(without_record.client()), X509_V_OK);
}

// The application's word on a rejected certificate: 0 accepts it.
int accept_all(const char*, x509_store_ctx_st*) {
    return 0;
}
// A nonzero answer lets the rejection stand.
int refuse_all(const char*, x509_store_ctx_st*) {
    return 1;
}

TEST(ssl_ctx, the_application_may_accept_a_rejected_certificate) {
    temp_dir dir;
    const auto other = make_self_signed(dir.path(), "other", "other", "DNS:other.example");
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(1, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    // No anchor is loaded, so the self-signed certificate is rejected and the application gets its
    // say. Acceptance here also resets the record's error to 0, unlike a trusted fingerprint,
    // which leaves 610 behind.
    for (const auto& [callback, done, error] : {std::tuple{&accept_all, true, 0}, std::tuple{&refuse_all, false, 610}}) {
        ssl_ctx_param_t record;
        record.verify_mode = 1;
        record.host_name = "other.example";
        record.app_verify_callback = callback;
        bio_handshake handshake(ctx, &record, other);
        EXPECT_EQ(handshake.run(), done);
        EXPECT_EQ(record.verify_error, error);
    }
}

// The local callback judges the chain by the record's name lists; the chain's root is not
// in the store, which the callback forgives.
TEST(ssl_ctx, the_local_callback_judges_by_the_name_lists) {
    CERT_CHAINS_OR_SKIP();
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    // The chain file makes the server send its intermediate along with the leaf; the client has no
    // certificates of its own to complete the chain with.
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, cert_test::chain_path("good.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, cert_test::chain_path("good.key").c_str(), SSL_FILETYPE_PEM),
              1);
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    struct names_case {
        const char* name;
        std::vector<std::string> sub_names;
        std::vector<std::string> signed_for;
        long result;
    };
    // sub_names is compared with the issuer and signed_for_names with the leaf, and an empty list
    // sets no condition. Each list has its own error code, so the result tells which of the two
    // failed.
    const names_case cases[] = {
        {"no lists", {}, {}, X509_V_OK},
        {"issuer listed", {"MIRAVON TEST INTERMEDIATE"}, {}, X509_V_OK},
        {"issuer not listed", {"OTHER CA"}, {}, X509_V_ERR_INVALID_CA},
        {"leaf listed", {}, {"A.B.C"}, X509_V_OK},
        {"leaf not listed", {}, {"X.Y.Z"}, X509_V_ERR_SUBJECT_ISSUER_MISMATCH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ssl_ctx_param_t record;
        record.sub_names = c.sub_names;
        record.signed_for_names = c.signed_for;
        SSL* client = SSL_new(ctx.ssl_ctx());
        SSL* server = SSL_new(server_ctx);
        SSL_set_ex_data(client, 0, &record);
        // Set on the connection, this replaces the mode and callback that the SSL inherited from
        // its context, which was initialised with mode 0.
        SSL_set_verify(client, SSL_VERIFY_PEER, &ssl_ctx_t::ssl_local_verify_callback);
        // A failed name leaves its error in the verify result; the handshake itself goes on.
        EXPECT_TRUE(handshake(client, server));
        // Since the handshake succeeds either way, this result is the one place where a failed
        // name shows. Code that uses this callback has to read it before relying on the peer.
        EXPECT_EQ(SSL_get_verify_result(client), c.result);
        SSL_free(client);
        SSL_free(server);
    }
    SSL_CTX_free(server_ctx);
    ERR_clear_error();
}

TEST(ssl_ctx, names_print_with_semicolons_up_to_255_characters) {
    X509_NAME* name = X509_NAME_new();
    // The first -1 makes OpenSSL measure the text, the second appends the entry at the end, and 0
    // starts a new component, so the entries print in the order they are added.
    const auto add = [&](const char* field, const std::string& value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                                   -1, -1, 0);
    };
    add("C", "NL");
    add("O", "Miravon");
    add("CN", "a.b.c");
    std::string text;
    EXPECT_EQ(ssl_ctx_t::cert_name_text(name, &text), 0);
    EXPECT_EQ(text, "C=NL; O=Miravon; CN=a.b.c");
    for (int i = 0; i < 8; ++i)
        add("OU", std::string(40, 'u'));  // (one entry holds at most 64)
    EXPECT_EQ(ssl_ctx_t::cert_name_text(name, &text), 0);
    // The first three entries take 25 characters and each further one adds 45 ("; OU=" and 40
    // letters), which would come to 25 + 8 * 45 = 385. The text is cut at 255, and the call still
    // returns 0, so a caller can't tell from the code that it was shortened.
    EXPECT_EQ(text.size(), 255u);
    EXPECT_EQ(text.rfind("C=NL; O=Miravon; CN=a.b.c; OU=uuu", 0), 0u);
    EXPECT_EQ(ssl_ctx_t::cert_name_text(nullptr, &text), 1);
    X509_NAME_free(name);
}

TEST(ssl_ctx, the_peer_certificate_is_described) {
    temp_dir dir;
    const auto good = make_self_signed(dir.path(), "good", "localhost", "DNS:localhost");
    ssl_ctx_t ctx;
    ASSERT_EQ(ctx.init(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    std::string text;
    // No connection means no peer certificate, so this gives the same 614 as a client without one.
    EXPECT_EQ(ssl_ctx_t::export_peer_certificate(nullptr, &text), 614);
    bio_handshake handshake(ctx, nullptr, good);
    ASSERT_TRUE(handshake.run());
    EXPECT_EQ(ssl_ctx_t::export_peer_certificate(handshake.client(), &text), 0);
    // Each alternative name prints as [index][type][text], with OpenSSL's type number: 2 is a DNS
    // name, so the first entry reads [0][2][localhost].
    EXPECT_EQ(text.rfind("Subject:CN=localhost;, Subject altname:[0][2][localhost];,Start date:", 0), 0u)
        << text;
    EXPECT_NE(text.find(",Issuer:CN=localhost;"), std::string::npos) << text;

    // Directory names, object identifiers and other-names are structures, not strings: they
    // are listed by type with nothing to show, beside the strings around them.
    const auto structured = make_self_signed(dir.path(), "structured", "mixed",
                                             "DNS:a.example,RID:1.2.3.4,otherName:1.2.3.4;UTF8:hello,email:x@y.z");
    ASSERT_FALSE(structured.cert.empty());
    bio_handshake described(ctx, nullptr, structured);
    ASSERT_TRUE(described.run());
    EXPECT_EQ(ssl_ctx_t::export_peer_certificate(described.client(), &text), 0);
    // Types 8 (registered identifier) and 0 (other-name) keep their place in the numbering with
    // empty brackets, so the mail address, type 1, still has index 3.
    EXPECT_NE(text.find("Subject altname:[0][2][a.example];[1][8][];[2][0][];[3][1][x@y.z];,"), std::string::npos)
        << text;
}

// An in-memory certificate (unsigned: the host helpers read names only) with a common name
// and alternative names given as raw bytes, so that names may hide a zero byte.
X509* named_cert(const std::string& cn, const std::vector<std::pair<int, std::string>>& alt_names) {
    X509* cert = X509_new();
    if (!cn.empty())
        X509_NAME_add_entry_by_NID(X509_get_subject_name(cert), NID_commonName, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.data()), static_cast<int>(cn.size()), -1,
                                   0);
    if (!alt_names.empty()) {
        // Ownership moves upward: the value goes to its name, the name to the list, and freeing
        // the list releases them all. The certificate holds the encoded extension and doesn't
        // depend on the list afterwards.
        GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
        for (const auto& [type, bytes] : alt_names) {
            // An address entry is an octet string of raw bytes, while the text kinds are IA5
            // strings. Both are set with an explicit length, so a zero byte inside doesn't end
            // them.
            ASN1_STRING* value = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
            ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size()));
            GENERAL_NAME* name = GENERAL_NAME_new();
            GENERAL_NAME_set0_value(name, type, value);
            sk_GENERAL_NAME_push(names, name);
        }
        X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
        GENERAL_NAMES_free(names);
    }
    // The caller owns the certificate and frees it.
    return cert;
}

// The host helper against OpenSSL's own X509_check_host, which differs only where the
// wildcard check is stricter: a wildcard never stands for an empty part of a label.
TEST(ssl_ctx, peer_hosts_match_as_openssl_checks_them) {
    using std::string_literals::operator""s;
    // The length is given because the address contains zero bytes, at which a plain string
    // constructor would stop after the first character.
    const std::string loopback("\x7f\0\0\x01", 4);
    struct host_case {
        const char* name;
        std::string cn;
        std::vector<std::pair<int, std::string>> alt_names;
        const char* host;
        bool expect;
        bool openssl_agrees;
    };
    // Once a DNS entry exists the common name no longer counts, but an address entry alone leaves
    // it in force. In the one row that differs from OpenSSL, "f*.b.c" against "f.b.c", the star
    // would have to stand for nothing.
    const host_case cases[] = {
        {"wildcard covers one label", "", {{GEN_DNS, "*.b.c"}}, "a.b.c", true, true},
        {"wildcard covers no bare domain", "", {{GEN_DNS, "*.b.c"}}, "b.c", false, true},
        {"wildcard covers no second label", "", {{GEN_DNS, "*.b.c"}}, "x.a.b.c", false, true},
        {"a wildcard under a top-level label is plain text", "", {{GEN_DNS, "*.c"}}, "b.c", false, true},
        {"partial wildcard", "", {{GEN_DNS, "f*.b.c"}}, "fx.b.c", true, true},
        {"partial wildcard stands for something", "", {{GEN_DNS, "f*.b.c"}}, "f.b.c", false, false},
        {"case does not count", "other", {{GEN_DNS, "a.b.c"}}, "A.B.C", true, true},
        {"second DNS entry", "", {{GEN_DNS, "x.y"}, {GEN_DNS, "a.b.c"}}, "a.b.c", true, true},
        {"DNS entries leave the common name out", "a.b.c", {{GEN_DNS, "x.y"}}, "a.b.c", false, true},
        {"no alternative names: the common name", "a.b.c", {}, "a.b.c", true, true},
        {"only an address entry: the common name", "a.b.c", {{GEN_IPADD, loopback}}, "a.b.c", true, true},
        {"a zero byte inside a DNS entry", "", {{GEN_DNS, "a.b.c\0.evil"s}}, "a.b.c", false, true},
        {"a zero byte inside the common name", "a.b.c\0.evil"s, {}, "a.b.c", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        X509* cert = named_cert(c.cn, c.alt_names);
        EXPECT_EQ(ssl_ctx_t::match_peer_host(c.host, cert), c.expect);
        // OpenSSL returns 1 for a match and 0 or a negative value otherwise, so the comparison
        // counts its errors as no match. Where the row says that it disagrees, the opposite result
        // is required, so a change in OpenSSL's rule would be noticed too.
        EXPECT_EQ(X509_check_host(cert, c.host, 0, 0, nullptr) == 1, c.openssl_agrees ? c.expect : !c.expect);
        X509_free(cert);
    }
    X509* cert = named_cert("a.b.c", {});
    // A missing host or certificate is a mismatch, not a crash.
    EXPECT_FALSE(ssl_ctx_t::match_peer_host(nullptr, cert));
    EXPECT_FALSE(ssl_ctx_t::match_peer_host("a.b.c", nullptr));
    X509_free(cert);
}

TEST(ssl_ctx, the_peer_common_name_counts_only_after_verification) {
    temp_dir dir;
    const auto peer = make_self_signed(dir.path(), "peer", "Peer.Example", "DNS:peer.example");
    ssl_ctx_t trusting, doubting;
    ASSERT_EQ(trusting.init(1, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    // The peer's self-signed certificate serves as its own anchor, so this context verifies it
    // with success. The other context loads none and runs with mode 0.
    ASSERT_EQ(trusting.load_verify_locations(peer.cert.c_str(), nullptr), 0);
    ASSERT_EQ(doubting.init(0, 7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), 0);
    bio_handshake verified(trusting, nullptr, peer);
    ASSERT_TRUE(verified.run());
    // The certificate says "Peer.Example": case is ignored, but the whole name has to match, so
    // "peer.exampl" fails for want of its last letter.
    EXPECT_TRUE(ssl_ctx_t::peer_common_name_equals(verified.client(), "peer.example"));
    EXPECT_TRUE(ssl_ctx_t::peer_common_name_equals(verified.client(), "PEER.EXAMPLE"));
    EXPECT_FALSE(ssl_ctx_t::peer_common_name_equals(verified.client(), "peer.exampl"));
    EXPECT_FALSE(ssl_ctx_t::peer_common_name_equals(verified.client(), nullptr));
    // Without verification the handshake completes, but its names prove nothing.
    bio_handshake unverified(doubting, nullptr, peer);
    ASSERT_TRUE(unverified.run());
    // Mode 0 lets the handshake go on, yet OpenSSL still records its verdict on the chain. The
    // same name that matched above is refused here, though the certificate is identical.
    EXPECT_NE(SSL_get_verify_result(unverified.client()), X509_V_OK);
    EXPECT_FALSE(ssl_ctx_t::peer_common_name_equals(unverified.client(), "peer.example"));
    EXPECT_FALSE(ssl_ctx_t::peer_common_name_equals(nullptr, "peer.example"));
}

}  // namespace
}  // namespace tvn
