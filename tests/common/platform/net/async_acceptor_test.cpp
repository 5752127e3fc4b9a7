/*
 * Checks the TCP and UDP acceptors against plain loopback sockets, and the UDP sender table's
 * filter and hash on their own. The acceptors belong to a network_thread, so tests touch them
 * inside its run(), while the test thread sends data and waits on a recording sink. keeping_sink
 * stands between the two: it holds a reference to each connection and passes the events on to its
 * recorder. Idle time in the UDP tests comes from a fake clock that moves when a test advances it,
 * and marker datagrams tell when earlier ones have been handled.
 */
#include "common/platform/net/async_acceptor.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <set>

#include "common/platform/util/msg_test_support.h"
#include "tests/common/platform/net/net_loop_support.h"
#include "tests/common/platform/net/net_test_support.h"

namespace async_acceptor_test {

using namespace net_test;

// Shared by the tests of this process and not reset between them, so they may rely on differences
// only, not on absolute values. Atomic because a test thread advances it while the acceptor reads
// it through fake_clock.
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
        // Held before the event is recorded, so a test woken by that event finds the connection
        // already kept. A failed connect may bring no socket.
        if (s) kept.emplace_back(s);  // network thread only
        rec->on_connect_ex(r, s, t, c);
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* s, tvn::socket_ctx_t* c) override {
        return rec->on_data_indicate(chain, s, c);
    }
    void on_send(int32_t r, tvn::async_socket_it* s) override { rec->on_send(r, s); }
    void on_close(int32_t r, tvn::async_socket_it* s) override { rec->on_close(r, s); }
    void on_error(int32_t e, int32_t u, tvn::async_socket_it* s) override { rec->on_error(e, u, s); }

    // Tests take a raw pointer to this recorder, which is good only as long as the keeper lives.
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
    // The URL asked for port 0, so listen must have written the port the system chose back into
    // the context; the client needs it to connect.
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
        // Everything is let go on the network thread while its loop still runs. Left to the end of
        // the test body, the last references would drop on the test thread.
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
            // Two senders at most, each expiring after 1000 ms of silence. Limits and clock are
            // set before listen, so they already hold for the first datagram.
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
        // The port comes from the context that listen filled in, so this works only after SetUp.
        // The send result is ignored: a datagram that a test waits for and that did not leave
        // shows as a failed wait.
        const sockaddr_in to = to_port(local_->m_port);
        ::sendto(from.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // Sends a marker from a known sender and waits for it, so that everything sent before
    // it has been handled.
    void settle(const fd_t& known, size_t bytes_before) {
        // The marker adds one byte to the sink's data, so bytes_before must be the exact number
        // delivered so far: after "a" and "b" it is 2 and the wait is for 3. The sender must
        // already be in the table, or a full table would drop the marker as well.
        send(known, "#");
        ASSERT_TRUE(sink_->wait_bytes(bytes_before + 1));
    }
    size_t count(const std::string& event) {
        // One copy supplies both begin and end, while the network thread may go on recording
        // events.
        const auto e = sink_->events();
        return static_cast<size_t>(std::count(e.begin(), e.end(), event));
    }

    network_thread net_;
    tvn::ref_auto_ptr<keeping_sink> keeper_{new keeping_sink};
    // Members are initialised in declaration order, so keeper_ has to stay declared before this
    // pointer into it.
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

    // The step equals the idle limit exactly, so silence that reaches 1000 ms is enough to expire.
    // The next datagram from c then finds room: a and b are closed with 502, c is connected, and
    // one peer remains.
    g_now += 1000;  // both fall silent for the idle time
    send(c, "C");
    ASSERT_TRUE(sink_->wait_bytes(4));
    EXPECT_EQ(sink_->data(), "ab#C");
    EXPECT_EQ(count("close 502"), 2u) << "each expired sender is closed for its owner";
    EXPECT_EQ(count("connect 0 socket"), 3u);
    net_.run([&] { EXPECT_EQ(acceptor_->peer_count(), 1u); });
}

// Datagrams that wait together are taken several per call, across more than one batch:
// each arrives whole and in the order sent, with its sender's context the first time; one
// longer than a block is dropped, one of exactly a block's size is not.
TEST_F(udp_acceptor_test, a_burst_is_taken_in_batches_whole_and_in_order) {
    fd_t a = bound_loopback(SOCK_DGRAM);
    fd_t b = bound_loopback(SOCK_DGRAM);
    std::string expected;
    std::vector<uint32_t> sizes;
    std::vector<std::string> senders;
    net_.run([&] {  // sent from the network thread itself: it reads them only afterwards
        for (uint32_t i = 0; i < 120; ++i) {
            const bool from_a = i % 3 != 2;
            // Sizes run from 1 to 100 bytes, for example 1 + 111 % 100 = 12 for i = 3, apart from
            // two around the block size: number 40 has 2048 bytes and comes from a, number 41 has
            // 2047 and comes from b.
            const uint32_t n = i == 40 ? 2048 : i == 41 ? 2047 : 1 + (i * 37) % 100;
            const std::string text = std::string(1, from_a ? 'a' : 'b') + pattern(n - 1, i);
            send(from_a ? a : b, text);
            // A datagram that will be dropped enters none of the three expected lists, so those
            // stay aligned with what the sink records.
            if (n > tvn::socket_io_t::kReadBlock) continue;
            expected += text;
            sizes.push_back(n);
            // The first datagram of a is i = 0 and that of b is i = 2; i = 1 is already the second
            // of a and so comes without a context.
            const bool first = i < 3 && i != 1;
            senders.push_back(first ? "127.0.0.1:" + std::to_string(local_port((from_a ? a : b).get()))
                                    : "none");
        }
    });
    ASSERT_TRUE(sink_->wait_bytes(expected.size()));
    settle(a, expected.size());
    EXPECT_TRUE(sink_->data() == expected + "#");
    // The marker from settle is a delivered datagram too: one byte, from a known sender, hence one
    // more entry in each list.
    sizes.push_back(1);
    EXPECT_EQ(sink_->block_sizes(), sizes);
    senders.push_back("none");
    EXPECT_EQ(sink_->senders(), senders);
}

TEST_F(udp_acceptor_test, a_full_table_is_swept_at_most_once_a_second_however_many_new_senders_arrive) {
    // The rounds below advance the clock by 2000 ms in total, so with 60000 ms of allowed silence
    // a sweep finds nobody to expire and the table stays full.
    net_.run([&] { acceptor_->set_limits({2, 60000}); });
    fd_t a = bound_loopback(SOCK_DGRAM);
    fd_t b = bound_loopback(SOCK_DGRAM);
    send(a, "a");
    ASSERT_TRUE(sink_->wait_bytes(1));
    send(b, "b");
    ASSERT_TRUE(sink_->wait_bytes(2));
    size_t bytes = 2;
    // Each round: a flood of new senders against the full table, within one clock tick.
    const struct {
        uint32_t advance_ms;
        // The clock has stood still since SetUp, so the elapsed times are 0, 999, 1000, 1000 and
        // 2000 ms. A sweep is due at 1000 and at 2000; the fourth round, in the same tick as the
        // third, adds none.
        uint32_t expect_sweeps;
    } rounds[] = {{0, 0}, {999, 0}, {1, 1}, {0, 1}, {1000, 2}};
    int64_t refused = 0;
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.advance_ms);
        g_now += r.advance_ms;
        // Each temporary socket closes right after its send, but its datagram is already queued at
        // the acceptor. Should the system hand out a port again, that sender is still not in the
        // table and is refused like the others.
        for (int i = 0; i < 40; ++i)
            send(bound_loopback(SOCK_DGRAM), "x");
        refused += 40;
        // Passes the count before the marker, then takes the marker in: the first round waits for
        // 3 bytes, the second for 4.
        settle(a, bytes++);
        net_.run([&] {
            EXPECT_EQ(acceptor_->refused(), refused);
            EXPECT_EQ(acceptor_->sweeps(), r.expect_sweeps);
            EXPECT_EQ(acceptor_->peer_count(), 2u) << "nobody fell silent for the idle time";
        });
    }
    EXPECT_EQ(count("connect 0 socket"), 2u);
}

TEST_F(udp_acceptor_test, after_close_known_senders_still_arrive_and_new_ones_are_counted_as_dropped) {
    fd_t a = bound_loopback(SOCK_DGRAM);
    fd_t b = bound_loopback(SOCK_DGRAM);
    send(a, "1");
    ASSERT_TRUE(sink_->wait_bytes(1));
    net_.run([&] { EXPECT_EQ(acceptor_->close(0), 0); });
    // Sent before the second datagram of a on purpose: both queue at the same socket, so once "2"
    // has arrived, this one has been handled and dropped() can be read.
    send(b, "x");
    send(a, "2");
    ASSERT_TRUE(sink_->wait_bytes(2));
    EXPECT_EQ(sink_->data(), "12");
    EXPECT_EQ(sink_->senders(),
              (std::vector<std::string>{"127.0.0.1:" + std::to_string(local_port(a.get())), "none"}));
    net_.run([&] {
        EXPECT_EQ(acceptor_->dropped(), 1);
        // The closed acceptor still takes options: a null value answers 2, option 5 answers 999,
        // and the value set as dscp is read back through current_dscp.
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
        // The keeper still holds the connection here, so it is the removal itself, not the
        // connection's end, that makes the sender new. Removing it again finds nothing and answers
        // 5; a null context answers 2.
        EXPECT_EQ(acceptor_->remove_peer(sink_->connect_ctx()), 0);
        EXPECT_EQ(acceptor_->remove_peer(sink_->connect_ctx()), 5);
        EXPECT_EQ(acceptor_->remove_peer(nullptr), 2);
    });
    send(a, "2");
    ASSERT_TRUE(sink_->wait_bytes(2));
    // Closing the connection takes its sender out of the table without a call to remove_peer.
    net_.run([&] { sink_->connected()->close(0); });
    send(a, "3");
    ASSERT_TRUE(sink_->wait_bytes(3));
    // One address connects three times under a limit of two while the clock stands still, so no
    // entry left by expiring.
    EXPECT_EQ(count("connect 0 socket"), 3u);
    EXPECT_EQ(sink_->senders().size(), 3u);
}

// The filter in front of the sender table answers exactly what a multiset of its tags holds,
// through inserts, erases (which move later entries of a probe run back), growth and runs
// that wrap around the end of the array: hashes are drawn from few slots so that runs are
// long, and each value a key carries differs from the others.
TEST(udp_acceptor_key_filter, holds_exactly_the_hashes_put_in_and_not_taken_out) {
    // A fixed seed keeps the sequence of steps the same in each run.
    std::mt19937_64 rng(7);
    tvn::udp_acceptor_t::key_filter_t filter;
    filter.reserve(8);  // 16 slots; it grows as keys come
    // Holds the low 32 bits of each hash, and holds duplicates: a value inserted twice and erased
    // once must still be found. The full hashes stay in `in`, because erase is given the same
    // value as insert.
    std::multiset<uint32_t> model;
    std::vector<uint64_t> in;
    // A few home slots near the end of small arrays and a few high bits: long runs that wrap.
    auto draw = [&] { return (uint64_t{rng() % 5} << 20) | (rng() % 2 ? 13 + rng() % 3 : 1 + rng() % 63); };
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(step);
        // About two steps in three insert, so the filter keeps growing while erases are mixed in.
        // An empty list always inserts, which also keeps the modulo below from dividing by zero.
        if (in.empty() || rng() % 3 != 0) {
            const uint64_t h = draw();
            filter.insert(h);
            model.insert(static_cast<uint32_t>(h));
            in.push_back(h);
        } else {
            const size_t at = rng() % in.size();
            filter.erase(in[at]);
            // Erasing by iterator removes one copy; erasing by value would remove all equal ones
            // and break the count.
            model.erase(model.find(static_cast<uint32_t>(in[at])));
            in.erase(in.begin() + static_cast<std::ptrdiff_t>(at));
        }
        if (step % 50 != 0) continue;
        // Visits the low parts 1 to 64 under each of the five high parts: from 64 the step is 2^20
        // - 63, which lands on low part 1 of the next. Since 64 is never drawn, it must always be
        // a miss. The values fit in 32 bits, so distinct ones have distinct tags and the answer
        // must match the model exactly.
        for (uint64_t h = 1; h < (uint64_t{5} << 20); h += (h & 0xFFFFF) < 64 ? 1 : (uint64_t{1} << 20) - 63)
            ASSERT_EQ(filter.may_hold(h), model.count(static_cast<uint32_t>(h)) > 0) << h;
    }
}

// The sender table's hash is SipHash-1-3 under the process's secret, checked against
// OpenSSL's SipHash with the same rounds.
uint64_t openssl_siphash13(const tvn::udp_acceptor_t::hash_secret_t& secret, const uint8_t (&message)[24]) {
    uint8_t key[16];
    // SipHash takes its key as 16 bytes, k0 and then k1, each with the low byte first.
    for (int i = 0; i < 8; ++i) {
        key[i] = static_cast<uint8_t>(secret.k0 >> (8 * i));
        key[8 + i] = static_cast<uint8_t>(secret.k1 >> (8 * i));
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    // Set explicitly, because OpenSSL otherwise runs two and four rounds. The parameters point at
    // these variables, which must therefore live until EVP_MAC_init has read them.
    unsigned int size = 8, c_rounds = 1, d_rounds = 3;
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
                                 OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                                 OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                                 OSSL_PARAM_construct_end()};
    uint8_t out[8] = {};
    size_t out_length = 0;
    // The chain stops at the first failure, a null ctx included. There is no early return, so both
    // objects are freed on each path, and a failure is reported by the check below.
    const bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
                    EVP_MAC_update(ctx, message, sizeof message) == 1 &&
                    EVP_MAC_final(ctx, out, &out_length, sizeof out) == 1 && out_length == 8;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    EXPECT_TRUE(ok) << "OpenSSL's SipHash did not run";
    uint64_t value = 0;
    // The result bytes come low byte first, so reading starts at out[7]: out[0] = 1 with the rest
    // zero gives 1.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | out[i];
    return value;
}

TEST(udp_acceptor_hash, is_siphash_under_a_secret_drawn_for_the_process) {
    using acceptor = tvn::udp_acceptor_t;
    // Kept as a reference, since the check below compares addresses to show that a second call
    // yields the same object.
    const acceptor::hash_secret_t& process = acceptor::process_secret();
    EXPECT_TRUE(process.k0 != 0 || process.k1 != 0);
    EXPECT_EQ(&acceptor::process_secret(), &process) << "drawn once";

    std::mt19937_64 rng(23);
    for (int i = 0; i < 200; ++i) {
        SCOPED_TRACE(i);
        // Stored address forms of IPv4 and IPv6 senders.
        uint8_t stored[tvn::addr_storage_size] = {};
        // The stored form starts with the two family bytes; the random bytes after it fill up to
        // 24, and the rest stays zero.
        const uint16_t family = i % 2 ? tvn::family_inet6 : tvn::family_inet;
        std::memcpy(stored, &family, 2);
        for (size_t at = 2; at < 24; ++at)
            stored[at] = static_cast<uint8_t>(rng());
        const acceptor::key_t key = acceptor::key_of(stored);
        uint8_t message[24];
        // The message is built from the key's three words rather than from the stored bytes, so
        // this tests the hash and not how key_of packs an address. Each word is written low byte
        // first, as SipHash reads it.
        const uint64_t words[3] = {key.a, key.b, key.c};
        for (int w = 0; w < 3; ++w)
            for (int byte = 0; byte < 8; ++byte)
                message[8 * w + byte] = static_cast<uint8_t>(words[w] >> (8 * byte));

        // The braces evaluate the two draws from left to right, so the secret is the same in each
        // run. The second check shows that a key_hash made without a secret uses the one of the
        // process.
        const acceptor::hash_secret_t secret{rng(), rng()};
        EXPECT_EQ(acceptor::key_hash(secret)(key), openssl_siphash13(secret, message));
        EXPECT_EQ(acceptor::key_hash()(key), openssl_siphash13(process, message));
    }
}

}  // namespace
