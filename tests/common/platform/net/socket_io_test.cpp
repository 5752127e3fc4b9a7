/*
 * Exercises the plain TCP and UDP socket I/O objects, and a TLS one for its options, over real
 * loopback sockets. An I/O object belongs to the loop of a network_thread, so tests make it, call
 * it and let it go inside net.run, while the test thread plays the remote end with blocking calls.
 * What the object reports lands in a recording_sink, whose wait functions bring the two threads
 * back in step. A process-wide sendmsg replacement also records how writes on one watched
 * descriptor were gathered. Message chains stay with the test, which releases them after sending.
 */
#include "common/platform/net/socket_io.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/net/socket_sys.h"
#include "common/platform/net/ssl_io.h"
#include "common/platform/util/msg_test_support.h"
#include "common/platform/util/result.h"
#include "net_loop_support.h"
#include "net_test_support.h"

// Every gathered write of the process passes here, so that a test can see how many buffers
// each system call carried for the descriptor it watches.
namespace socket_io_test {
// Guards the two variables below: writes are recorded on the network thread while the test thread
// sets the descriptor and reads the counts.
std::mutex g_writes_lock;
// No valid descriptor is -1, so nothing is recorded until watch_writes names one.
int g_watched_fd = -1;
std::vector<size_t> g_buffers_per_write;
}  // namespace
using namespace socket_io_test;

// A definition in the test program comes before the C library's in the dynamic linker's search, so
// sendmsg calls made by the code under test arrive here without any change to it.
extern "C" ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
    using real_fn = ssize_t (*)(int, const struct msghdr*, int);
    // RTLD_NEXT finds the next sendmsg after this one in the search order; calling sendmsg by name
    // would recurse into this function. The static is initialised once, even when several threads
    // arrive together.
    static const auto real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "sendmsg"));
    {
        // The lock covers the recording alone and is dropped before the real call, so a slow write
        // holds up no other thread. Counts are noted before the outcome is known, so failed and
        // partial writes are recorded as well.
        std::lock_guard<std::mutex> lock(g_writes_lock);
        if (fd == g_watched_fd) g_buffers_per_write.push_back(message->msg_iovlen);
    }
    return real(fd, message, flags);
}

namespace socket_io_test {

using net_test::ctx;
using net_test::fd_t;
using net_test::network_thread;
using net_test::recording_sink;
using tvn::make_ref;
using tvn::ref_auto_ptr;
using tvn::socket_io_t;
namespace rc = tvn::rc;
namespace sock_opt = tvn::sock_opt;

// Changes the descriptor and drops the old counts under one lock, so no write to an earlier
// descriptor can slip into the new list. It has to run before the send that is to be measured.
void watch_writes(int fd) {
    std::lock_guard<std::mutex> lock(g_writes_lock);
    g_watched_fd = fd;
    g_buffers_per_write.clear();
}

// Returns a copy taken under the lock, in call order, which the test can compare while other
// writes go on.
std::vector<size_t> buffers_per_write() {
    std::lock_guard<std::mutex> lock(g_writes_lock);
    return g_buffers_per_write;
}

// Reads exactly n bytes (blocking, bounded by a poll per read).
std::string read_exactly(int fd, size_t n) {
    // The result is shorter than n if the poll gives up, the other end closes or recv fails;
    // callers see that as a mismatch with the expected bytes.
    std::string got;
    std::vector<char> buffer(65536);
    while (got.size() < n && net_test::wait_readable(fd)) {
        // Asking for no more than what is still wanted leaves later bytes in the socket for the
        // next call.
        const ssize_t r = ::recv(fd, buffer.data(), std::min(buffer.size(), n - got.size()), 0);
        if (r <= 0) break;
        got.append(buffer.data(), static_cast<size_t>(r));
    }
    return got;
}

// A socket I/O object over one end of a loopback TCP connection, made on the network thread.
struct tcp_fixture {
    // Declared first and so destroyed last: the network thread is still there while the other
    // members go.
    network_thread net;
    ref_auto_ptr<recording_sink> sink = make_ref<recording_sink>();
    fd_t peer;
    ref_auto_ptr<socket_io_t> io;
    // The bare number of the client end, kept for option checks and for watching writes. The
    // socket object owns the descriptor, so nothing here closes it.
    int fd = -1;

    explicit tcp_fixture(const char* local_url = "tcp://127.0.0.1:0") {
        auto [client, accepted] = net_test::tcp_pair();
        peer = std::move(accepted);
        // Ownership passes to the socket_base_t made below; without release, client would close
        // the descriptor at the end of this constructor.
        fd = client.release();
        // Without this, a read that finds nothing or a write into a full buffer would block the
        // network thread, and with it every later net.run.
        tvn::socket_base_t::set_nonblocking(fd);
        auto local = ctx(local_url);
        // The port the accepted end is bound to is the one the client is connected to, so this
        // context describes the real remote address.
        auto remote = ctx("tcp://127.0.0.1:" + std::to_string(net_test::local_port(peer.get())));
        net.run([&] {
            auto base = make_ref<tvn::socket_base_t>(fd, local, remote, false);
            io = make_ref<tvn::socket_io_tcp_t>(base, sink.get(), net.loop(), local, remote, false).get();
        });
    }
    ~tcp_fixture() {
        // The object is let go on the thread that made it, before any member is destroyed.
        net.run([&] { io.release(); });
    }
    // Runs send_post on the network thread and hands back its result. The tests below see 0 when
    // everything went, 11 when only part was taken, and 2 for a missing chain or param.
    int send(tvn::msg_db_t* chain, tvn::async_socket_param_t* param) {
        int rv = -1;
        net.run([&] { rv = io->send_post(chain, nullptr, param); });
        return rv;
    }
};

TEST(socket_io_tcp, received_bytes_arrive_in_blocks_of_at_most_2047_bytes) {
    tcp_fixture f;
    ASSERT_TRUE(f.net.ok());
    const std::string sent = net_test::pattern(10000);
    ASSERT_EQ(::send(f.peer.get(), sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    ASSERT_TRUE(f.sink->wait_bytes(sent.size()));
    EXPECT_EQ(f.sink->data(), sent);
    const auto sizes = f.sink->block_sizes();
    // 10000 / 2047 is about 4.9, so five blocks are the least that can hold the data. TCP may
    // deliver it in smaller pieces, hence no upper bound.
    EXPECT_GE(sizes.size(), 5u);
    for (uint32_t size : sizes)
        EXPECT_LE(size, socket_io_t::kReadBlock);
    EXPECT_EQ(f.sink->senders(), std::vector<std::string>(sizes.size(), "none"));  // no PEER_ADDR kind
}

// A readiness event drains several blocks at once, keeps the unfilled ones for the next
// read and stops after a few rounds: bursts around those edges arrive whole, in order, in
// blocks of at most 2047 bytes.
TEST(socket_io_tcp, bursts_of_any_size_arrive_whole_and_in_order) {
    const size_t batch = tvn::socket_io_tcp_t::kReadBatch * socket_io_t::kReadBlock;
    // Each inner list is a run of bursts over one connection, so a later burst meets whatever read
    // state the earlier ones left. The 2048 case is one byte more than a block holds and needs at
    // least two.
    const std::vector<std::vector<size_t>> cases = {
        {1, 2046, 2048},                                       // short reads leave blocks for later
        {batch},                                               // exactly one full scattering read
        {batch + 1, 3000},                                     // a second round of one byte
        {batch * tvn::socket_io_tcp_t::kReadRounds * 3 + 17, 5, 4094},  // more than one event may drain
    };
    for (const auto& bursts : cases) {
        tcp_fixture f;
        ASSERT_TRUE(f.net.ok());
        std::string all;
        for (size_t n : bursts) {
            // The second argument is the offset in the pattern: after bursts of 1 and 2046 bytes
            // the third starts at 2047. The joined bursts form one continuous pattern, so lost or
            // swapped blocks show up.
            const std::string burst = net_test::pattern(static_cast<uint32_t>(n), static_cast<uint32_t>(all.size()));
            for (size_t at = 0; at < burst.size();) {
                // send may take less than asked, so the loop goes on from where it stopped.
                // MSG_NOSIGNAL turns a broken connection into a failed assertion instead of a
                // SIGPIPE that would end the process.
                const ssize_t r = ::send(f.peer.get(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
                ASSERT_GT(r, 0);
                at += static_cast<size_t>(r);
            }
            all += burst;
            // Waiting for the running total keeps bursts apart; otherwise TCP could merge them and
            // the sizes chosen above would no longer reach their edges.
            ASSERT_TRUE(f.sink->wait_bytes(all.size())) << all.size();
        }
        EXPECT_EQ(f.sink->data(), all);
        for (uint32_t size : f.sink->block_sizes())
            EXPECT_LE(size, socket_io_t::kReadBlock);
    }
}

TEST(socket_io_tcp, a_clean_close_by_the_peer_reports_one_error_then_close_502) {
    tcp_fixture f;
    ASSERT_TRUE(f.net.ok());
    f.peer = fd_t();  // closes the peer's end in order
    ASSERT_TRUE(f.sink->wait_event("close 502"));
    const auto events = f.sink->events();
    ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
    // Only the kind of event is checked, not the code that follows the word.
    EXPECT_EQ(events[0].substr(0, 6), "error ");
    EXPECT_EQ(events[1], "close 502");
    bool open = true;
    f.net.run([&] { open = f.io->socket()->is_open(); });
    EXPECT_FALSE(open);
    // F_GETFD fails with -1 for a number that no longer names an open descriptor.
    EXPECT_EQ(fcntl(f.fd, F_GETFD), -1);  // closed, and only once: a second close would have failed
    EXPECT_NE(msg_test::log_contents().find("socket_io_t::on_read has been close normally"),
              std::string::npos);
}

// A send that fails hard closes the descriptor, which takes it out of the loop: the sink
// must still hear the close, and only after the send has returned to its caller.
TEST(socket_io_tcp, a_failed_send_reports_its_error_and_then_close_502_after_the_call) {
    tcp_fixture f;
    ASSERT_TRUE(f.net.ok());
    tvn::async_socket_param_t param{};
    int rv = -1;
    std::vector<std::string> during;
    f.net.run([&] {
        // An ASSERT inside a lambda leaves only the lambda; rv would then still be -1 and the
        // check for 999 below would fail too.
        ASSERT_EQ(::shutdown(f.fd, SHUT_WR), 0);  // every later write fails with EPIPE
        tvn::msg_db_t* chain = net_test::pattern_chain(1, 100);
        rv = f.io->send_post(chain, nullptr, &param);
        chain->release();
        // Taken in the same lambda as the send, before the loop gets control again. A close
        // reported from within send_post would already be in this list.
        during = f.sink->events();
    });
    EXPECT_EQ(rv, 999);
    // The sink gets the error in its Windows socket numbering, so the expected text goes through
    // the same conversion.
    EXPECT_EQ(during, std::vector<std::string>{"error " + std::to_string(tvn::to_wsa_error(EPIPE))});
    ASSERT_TRUE(f.sink->wait_event("close 502")) << ::testing::PrintToString(f.sink->events());
    // Exactly the error and one close: neither the failed send nor the loop reports the end a
    // second time.
    EXPECT_EQ(f.sink->events().size(), 2u) << ::testing::PrintToString(f.sink->events());
    EXPECT_EQ(fcntl(f.fd, F_GETFD), -1);
}

// A readiness whose data an earlier read already took finds the socket empty: that is no
// error, and the connection goes on.
TEST(socket_io_tcp, a_read_that_finds_nothing_reports_no_error) {
    tcp_fixture f;
    ASSERT_TRUE(f.net.ok());
    // Calls the handler by hand with no data waiting, so the non-blocking read comes back empty.
    // The ping that follows shows that reading still works afterwards.
    f.net.run([&] { f.io->on_read(f.fd); });
    ASSERT_EQ(::send(f.peer.get(), "ping", 4, 0), 4);
    ASSERT_TRUE(f.sink->wait_bytes(4));
    EXPECT_EQ(f.sink->data(), "ping");
    EXPECT_TRUE(f.sink->events().empty()) << ::testing::PrintToString(f.sink->events());
    bool open = false;
    f.net.run([&] { open = f.io->socket()->is_open(); });
    EXPECT_TRUE(open);
}

TEST(socket_io_tcp, a_chain_of_20_blocks_leaves_in_gathered_writes_of_at_most_16_buffers) {
    tcp_fixture f;
    ASSERT_TRUE(f.net.ok());
    tvn::msg_db_t* chain = net_test::pattern_chain(20, 100);
    tvn::async_socket_param_t param;
    // A value no send could report, so that the check below can tell an untouched field from one
    // set to 0.
    param.m_send_len = -1;
    watch_writes(f.fd);
    EXPECT_EQ(f.send(chain, &param), 0);
    // 20 blocks at 16 buffers a call make one write of 16 and one of the remaining 4.
    EXPECT_EQ(buffers_per_write(), (std::vector<size_t>{16, 4}));
    EXPECT_EQ(param.m_send_len, -1);    // untouched when everything went
    EXPECT_EQ(chain->length(), 2000u);  // never consumed
    EXPECT_EQ(read_exactly(f.peer.get(), 2000), net_test::pattern(2000));
    chain->release();

    tvn::async_socket_param_t none;
    // Both the chain and the param are required: leaving out either gives 2, even when the chain
    // has nothing to send.
    EXPECT_EQ(f.send(nullptr, &none), 2);
    tvn::msg_db_t* empty = tvn::msg_db_t::alloc(8);
    EXPECT_EQ(f.send(empty, nullptr), 2);
    EXPECT_EQ(f.send(empty, &none), 0);  // nothing to write is all written
    empty->release();
}

TEST(socket_io_tcp, a_partial_send_reports_the_bytes_taken_and_on_send_follows_writability) {
    tcp_fixture f;
    ASSERT_TRUE(f.net.ok());
    // Room for far less than the chain while the peer does not read; the peer's room stays
    // above the loopback segment size, so that reading reopens its window at once.
    const int small = 4096;
    const int peer_room = 131072;
    setsockopt(f.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(f.peer.get(), SOL_SOCKET, SO_RCVBUF, &peer_room, sizeof(peer_room));
    // 1310720 bytes. Even with Linux doubling both buffer sizes, to 8192 and 262144, the two ends
    // hold only about a fifth of that, so the first send must stop part way.
    const uint32_t total = 20 * 65536;
    tvn::msg_db_t* chain = net_test::pattern_chain(20, 65536);
    tvn::async_socket_param_t param;
    ASSERT_EQ(f.send(chain, &param), 11);
    const auto taken = static_cast<uint32_t>(param.m_send_len);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, total);
    // Reading exactly the reported count checks that the number is true, and it frees the room
    // that makes the socket writable and brings the send event.
    EXPECT_EQ(read_exactly(f.peer.get(), taken), net_test::pattern(taken));
    ASSERT_TRUE(f.sink->wait_event("send 0"));

    // The caller sends the rest after on_send, until all of it went.
    uint32_t sent = taken;
    std::string received = net_test::pattern(taken);
    while (sent < total) {
        // send_post leaves the chain as it was, so the caller skips the bytes already taken;
        // otherwise the next call would send them again.
        ASSERT_EQ(chain->rd_skip(static_cast<uint32_t>(param.m_send_len)), 0);
        // Cleared so that a call which sets no count is not credited with the previous one.
        param.m_send_len = 0;
        const int rv = f.send(chain, &param);
        ASSERT_TRUE(rv == 0 || rv == 11) << rv;
        // A complete send leaves m_send_len alone, so the amount is worked out instead: with
        // 300000 bytes sent before, the last call carried 1310720 - 300000 = 1010720. A round that
        // took nothing adds 0 and tries again.
        const uint32_t now = rv == 0 ? total - sent : static_cast<uint32_t>(param.m_send_len);
        received += read_exactly(f.peer.get(), now);
        sent += now;
        if (rv == 0) param.m_send_len = 0;
    }
    EXPECT_EQ(received, net_test::pattern(total));
    chain->release();
}

TEST(socket_io_tcp, options_set_keep_alive_and_buffers_and_answer_the_contexts) {
    tcp_fixture f;
    ASSERT_TRUE(f.net.ok());
    int32_t seconds = 40;
    f.net.run([&] {
        EXPECT_EQ(f.io->set_opt(sock_opt::keep_alive, &seconds), rc::ok);
        // The buffer size travels in the pointer value itself, unlike keep-alive, which takes the
        // address of an int32_t.
        EXPECT_EQ(f.io->set_opt(sock_opt::send_buffer, reinterpret_cast<void*>(intptr_t{65536})), rc::ok);
        tvn::socket_ctx_t* local = nullptr;
        tvn::socket_ctx_t* peer = nullptr;
        EXPECT_EQ(f.io->get_opt(sock_opt::local_ctx, &local), rc::ok);
        EXPECT_EQ(f.io->get_opt(sock_opt::peer_ctx, &peer), rc::ok);
        EXPECT_EQ(local, f.io->local_ctx());
        EXPECT_EQ(peer, f.io->peer_ctx());
        // The object already stands for an open connection, so connecting or listening through it
        // is refused.
        EXPECT_EQ(f.io->connect(nullptr, nullptr, 0, nullptr), rc::system_failure);
        EXPECT_EQ(f.io->listen(nullptr, 5), rc::system_failure);
    });
    EXPECT_EQ(net_test::get_int_opt(f.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(net_test::get_int_opt(f.fd, IPPROTO_TCP, TCP_KEEPIDLE), 40);
    EXPECT_EQ(net_test::get_int_opt(f.fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    // Linux doubles the requested buffer size for its own bookkeeping, and getsockopt returns the
    // doubled value.
    EXPECT_EQ(net_test::get_int_opt(f.fd, SOL_SOCKET, SO_SNDBUF), 2 * 65536);
}

// The plain and the TLS I/O objects answer the options they share alike, and each its own
// few as its kind needs: a TLS object takes any I/O object, a plain one refuses it; only a
// plain one marks DSCP and pauses a stream; a datagram socket has no keep-alive.
TEST(io_options, plain_and_tls_objects_answer_the_shared_options_alike) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    net_test::fd_t client, accepted;  // variables, not bindings: clang 14 cannot capture bindings
    std::tie(client, accepted) = net_test::tcp_pair();
    // The far ends are never read or written; holding them keeps both connections open while the
    // options are tried.
    net_test::fd_t tls_client, tls_peer;  // variables, not bindings: clang 14 cannot capture bindings
    std::tie(tls_client, tls_peer) = net_test::tcp_pair();
    auto sink = make_ref<recording_sink>();
    auto local = ctx("tcp://127.0.0.1:0");
    auto peer = ctx("tcp://127.0.0.1:1");
    auto udp_local = ctx("udp://127.0.0.1:0", 1);
    // SSL_new takes its own reference to the context, so the session made below does not depend on
    // when this pointer frees it.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_ctx(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    ASSERT_NE(tls_ctx, nullptr);
    ref_auto_ptr<tvn::async_socket_it> tcp, udp, tls;
    net.run([&] {
        auto tcp_base = make_ref<tvn::socket_base_t>(client.release(), local, peer, false);
        tcp = make_ref<tvn::socket_io_tcp_t>(tcp_base, sink.get(), net.loop(), local, peer, false).get();
        auto udp_base = make_ref<tvn::socket_base_t>(udp_local, peer);
        // This socket_base_t starts from contexts instead of an existing descriptor, so it is
        // bound before the I/O object is built on it.
        EXPECT_EQ(udp_base->bind(), 0);
        udp = make_ref<tvn::socket_io_udp_t>(udp_base, sink.get(), net.loop(), udp_local, peer, false).get();
        // A client-side TLS object over a session of its own; the socket object owns the session.
        auto tls_base = make_ref<tvn::socket_base_t>(tls_client.release(), local, peer, false);
        tls = make_ref<tvn::ssl_cli_t>(SSL_new(tls_ctx.get()), tls_base.get(), sink.get(), net.loop(),
                                       local.get(), peer.get(), false)
                  .get();
    });

    int32_t seconds = 30;
    int32_t dscp = 0;
    void* const size = reinterpret_cast<void*>(intptr_t{65536});
    // One call tried on all three objects, with the result expected from each. The name goes into
    // the failure message through SCOPED_TRACE.
    struct set_case {
        const char* name;
        int32_t option;
        void* value;
        int tcp, udp, tls;
    };
    const set_case sets[] = {
        {"keep-alive", sock_opt::keep_alive, &seconds, rc::ok, rc::not_allowed, rc::ok},
        {"keep-alive without value", sock_opt::keep_alive, nullptr, rc::bad_argument, rc::bad_argument,
         rc::bad_argument},
        {"send buffer", sock_opt::send_buffer, size, rc::ok, rc::ok, rc::ok},
        {"receive buffer", sock_opt::recv_buffer, size, rc::ok, rc::ok, rc::ok},
        {"unknown option", 12345, nullptr, rc::system_failure, rc::system_failure, rc::system_failure},
        {"I/O object", sock_opt::io_object, nullptr, rc::not_allowed, rc::not_allowed, rc::ok},
        {"DSCP", sock_opt::dscp, &dscp, rc::ok, rc::ok, rc::system_failure},
        {"pause reading", sock_opt::pause_read, nullptr, rc::ok, rc::system_failure, rc::system_failure},
    };
    struct get_case {
        const char* name;
        int32_t option;
        bool with_out;
        int tcp, udp, tls;
    };
    // The plain objects answer an unknown option with ok, whereas the TLS object calls it a bad
    // argument; the last row holds that difference in place.
    const get_case gets[] = {
        {"local context", sock_opt::local_ctx, true, rc::ok, rc::ok, rc::ok},
        {"peer context", sock_opt::peer_ctx, true, rc::ok, rc::ok, rc::ok},
        {"clone before send", sock_opt::clone_before_send, true, rc::ok, rc::ok, rc::ok},
        {"no out", sock_opt::local_ctx, false, rc::bad_argument, rc::bad_argument, rc::bad_argument},
        {"unknown option", 12345, true, rc::ok, rc::ok, rc::bad_argument},
    };
    net.run([&] {
        for (const auto& c : sets) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(tcp->set_opt(c.option, c.value), c.tcp);
            EXPECT_EQ(udp->set_opt(c.option, c.value), c.udp);
            EXPECT_EQ(tls->set_opt(c.option, c.value), c.tls);
        }
        for (const auto& c : gets) {
            SCOPED_TRACE(c.name);
            // One pointer-sized slot serves every row: the context options fill it with a pointer,
            // while clone-before-send needs just one byte of it.
            void* out = reinterpret_cast<void*>(intptr_t{1});
            EXPECT_EQ(tcp->get_opt(c.option, c.with_out ? &out : nullptr), c.tcp);
            EXPECT_EQ(udp->get_opt(c.option, c.with_out ? &out : nullptr), c.udp);
            EXPECT_EQ(tls->get_opt(c.option, c.with_out ? &out : nullptr), c.tls);
        }
        // Contexts come back as given; clone-before-send is a zero byte.
        tvn::socket_ctx_t* got = nullptr;
        EXPECT_EQ(tls->get_opt(sock_opt::peer_ctx, &got), rc::ok);
        EXPECT_EQ(got, peer.get());
        // Starts away from zero, so that reading 0 afterwards proves the call wrote the byte.
        uint8_t clone = 7;
        EXPECT_EQ(tls->get_opt(sock_opt::clone_before_send, &clone), rc::ok);
        EXPECT_EQ(clone, 0);

        // Once the TLS object has let its descriptor go, the options that need one say so.
        tls->close(0);
        // Has to come after close: the same keep-alive call returned ok in the table above, while
        // the descriptor was still there.
        EXPECT_EQ(tls->set_opt(sock_opt::keep_alive, &seconds), rc::no_socket);
        EXPECT_EQ(tls->set_opt(sock_opt::new_peer, peer.get()), rc::system_failure);
        // Dropped here rather than at the end of the test, so that the objects go on the network
        // thread.
        tcp = nullptr;
        udp = nullptr;
        tls = nullptr;
    });
}

TEST(socket_io_tcp, closing_a_held_descriptor_leaves_it_open) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    net_test::fd_t client, accepted;  // variables, not bindings: clang 14 cannot capture bindings
    std::tie(client, accepted) = net_test::tcp_pair();
    auto sink = make_ref<recording_sink>();
    net.run([&] {
        auto local = ctx("tcp://127.0.0.1:0");
        // get, not release: the test's fd_t stays the owner. The last argument, true here and
        // false in the fixtures, marks the descriptor as held, so closing lets go of it without
        // closing it.
        auto base = make_ref<tvn::socket_base_t>(client.get(), local, nullptr, true);
        auto io = make_ref<tvn::socket_io_tcp_t>(base, sink.get(), net.loop(), local, nullptr, true);
        EXPECT_EQ(io->close(0), 0);
        EXPECT_FALSE(base->is_open());
    });
    // The object counts as closed while the descriptor still answers, which shows that the real
    // close is left to client.
    EXPECT_NE(fcntl(client.get(), F_GETFD), -1);
}

// A socket I/O object over a bound loopback UDP socket, made on the network thread.
struct udp_fixture {
    network_thread net;
    ref_auto_ptr<recording_sink> sink = make_ref<recording_sink>();
    ref_auto_ptr<tvn::socket_ctx_t> local;
    ref_auto_ptr<tvn::socket_ctx_t> remote;
    ref_auto_ptr<socket_io_t> io;
    // Initialised before the constructor body runs, so its port is already known when the remote
    // context is built.
    fd_t peer = net_test::bound_loopback(SOCK_DGRAM);

    explicit udp_fixture(const char* scheme = "udp", int32_t extra_kind = 0) {
        local = ctx(std::string(scheme) + "://127.0.0.1:0", 1);
        // Added before the socket objects are made, so they see the extra kind from the start.
        local->m_kind |= extra_kind;
        remote = ctx("udp://127.0.0.1:" + std::to_string(net_test::local_port(peer.get())));
        net.run([&] {
            auto base = make_ref<tvn::socket_base_t>(local, remote);
            // The URL asks for port 0, so the system picks one. send_from later addresses m_port
            // of this same context, which therefore has to hold the chosen port once bind returns.
            EXPECT_EQ(base->bind(), 0);
            tvn::socket_base_t::set_nonblocking(base->fd());
            io = make_ref<tvn::socket_io_udp_t>(base, sink.get(), net.loop(), local, remote, false).get();
        });
    }
    ~udp_fixture() {
        net.run([&] { io.release(); });
    }
    // Sends one datagram to the fixture's socket from whichever descriptor is given, so a test can
    // pose as the peer or as a stranger.
    void send_from(int fd, const std::string& bytes) {
        sockaddr_in to = net_test::loopback4(local->m_port);
        ASSERT_EQ(::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(bytes.size()));
    }
};

TEST(socket_io_udp, a_chain_of_17_blocks_leaves_as_two_datagrams_to_the_peer) {
    udp_fixture f;
    ASSERT_TRUE(f.net.ok());
    tvn::msg_db_t* chain = net_test::pattern_chain(17, 10);
    tvn::async_socket_param_t param;
    int rv = -1;
    f.net.run([&] { rv = f.io->send_post(chain, nullptr, &param); });
    EXPECT_EQ(rv, 0);
    char buffer[512];
    ASSERT_TRUE(net_test::wait_readable(f.peer.get()));
    // Each recv returns one datagram, so the sizes show where the chain was split: 16 blocks of 10
    // bytes make 160, and the 17th goes alone as 10.
    ASSERT_EQ(::recv(f.peer.get(), buffer, sizeof(buffer), 0), 160);
    EXPECT_EQ(std::string(buffer, 160), net_test::pattern(160));
    ASSERT_TRUE(net_test::wait_readable(f.peer.get()));
    ASSERT_EQ(::recv(f.peer.get(), buffer, sizeof(buffer), 0), 10);
    EXPECT_EQ(std::string(buffer, 10), net_test::pattern(10, 160));
    chain->release();
}

TEST(socket_io_udp, an_oversized_datagram_is_dropped_with_one_warning_and_the_port_stays_open) {
    udp_fixture f;
    ASSERT_TRUE(f.net.ok());
    const char* warning = "socket_io_udp_t::on_read, drop a datagram longer";
    // Earlier tests may have logged the same warning, so only the increase is checked.
    const size_t warnings_before = net_test::count_of(msg_test::log_contents(), warning);
    f.send_from(f.peer.get(), std::string(3000, 'x'));
    // An empty datagram is an ordinary message in UDP, not the end of a stream as a zero-length
    // read is in TCP, so it must not close the socket.
    f.send_from(f.peer.get(), "");
    f.send_from(f.peer.get(), "after");
    // The datagrams are queued in order, so once the last one has arrived the oversized and the
    // empty one have been dealt with too.
    ASSERT_TRUE(f.sink->wait_bytes(5));
    EXPECT_EQ(f.sink->data(), "after");
    EXPECT_EQ(f.sink->block_sizes(), (std::vector<uint32_t>{0, 5}));  // the empty datagram too
    EXPECT_TRUE(f.sink->events().empty());                            // no error, no close
    EXPECT_EQ(net_test::count_of(msg_test::log_contents(), warning), warnings_before + 1);
    bool open = false;
    f.net.run([&] { open = f.io->socket()->is_open(); });
    EXPECT_TRUE(open);
}

TEST(socket_io_udp, datagrams_carry_their_sender_or_only_come_from_the_fixed_peer) {
    fd_t other = net_test::bound_loopback(SOCK_DGRAM);
    {
        udp_fixture f("UDP_PEER_ADDR");
        ASSERT_TRUE(f.net.ok());
        // Sent from a socket other than the fixture's peer, so that both the reported sender and
        // the stored peer port have to change to match it.
        f.send_from(other.get(), "one");
        ASSERT_TRUE(f.sink->wait_bytes(3));
        EXPECT_EQ(f.sink->senders(),
                  std::vector<std::string>{"127.0.0.1:" + std::to_string(net_test::local_port(other.get()))});
        uint16_t stored = 0;
        f.net.run([&] { stored = f.io->peer_ctx()->m_port; });
        EXPECT_EQ(stored, net_test::local_port(other.get()));  // the sender is the peer now
    }
    {
        udp_fixture f("udp", tvn::kind::fixed_peer);
        ASSERT_TRUE(f.net.ok());
        // The stranger goes first: by the time the peer's bytes arrive, its datagram has been
        // handled. Had it been let through, the data would differ from "peer".
        f.send_from(other.get(), "stranger");
        f.send_from(f.peer.get(), "peer");
        ASSERT_TRUE(f.sink->wait_bytes(4));
        // An empty trip through the network thread lets it finish what it was doing before the
        // sink is examined.
        f.net.run([] {});
        EXPECT_EQ(f.sink->data(), "peer");
        EXPECT_EQ(f.sink->senders(), std::vector<std::string>{"none"});
    }
}

TEST(socket_io_udp, keep_alive_is_refused_and_a_new_peer_takes_the_sends) {
    udp_fixture f;
    ASSERT_TRUE(f.net.ok());
    fd_t second = net_test::bound_loopback(SOCK_DGRAM);
    auto moved = ctx("udp://127.0.0.1:" + std::to_string(net_test::local_port(second.get())));
    int32_t seconds = 30;
    tvn::msg_db_t* chain = net_test::pattern_chain(1, 4);
    f.net.run([&] {
        EXPECT_EQ(f.io->set_opt(sock_opt::keep_alive, &seconds), rc::not_allowed);
        // The object was built with the fixture's peer as its remote; after this call the datagram
        // must reach the second socket instead.
        EXPECT_EQ(f.io->set_opt(sock_opt::new_peer, moved.get()), rc::ok);
        tvn::async_socket_param_t param;
        EXPECT_EQ(f.io->send_post(chain, nullptr, &param), 0);
    });
    ASSERT_TRUE(net_test::wait_readable(second.get()));
    char buffer[8];
    EXPECT_EQ(::recv(second.get(), buffer, sizeof(buffer), 0), 4);
    chain->release();
}

TEST(socket_io_udp, sends_apply_the_local_contexts_dscp_when_it_changes) {
    udp_fixture f;
    ASSERT_TRUE(f.net.ok());
    tvn::msg_db_t* chain = net_test::pattern_chain(1, 4);
    int fd = -1;
    int32_t applied = -1;
    f.net.run([&] {
        fd = f.io->socket()->fd();
        // Changed after the I/O object exists and without telling it, so the send itself has to
        // notice the new value.
        f.local->set_tos(46, false);
        tvn::async_socket_param_t param;
        f.io->send_post(chain, nullptr, &param);
        // current_dscp is reached through the UDP class; the cast is valid because udp_fixture
        // creates exactly that type.
        applied = static_cast<tvn::socket_io_udp_t*>(f.io.get())->current_dscp();
    });
    EXPECT_EQ(applied, 46);
    // DSCP fills the upper six bits of the TOS byte, above the two ECN bits, so 46 is read back as
    // 46 << 2 = 184.
    EXPECT_EQ(net_test::get_int_opt(fd, IPPROTO_IP, IP_TOS), 46 << 2);
    chain->release();
}

}  // namespace
