// The marshalled socket end to end: an application worker owns the sockets, the shared
// network thread runs their I/O, and plain system sockets are the peers.
#include "common/platform/net/async_socket_mt.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include <openssl/ssl.h>

#include "common/platform/net/socket_io.h"
#include "common/platform/tp/ssl_ctx.h"
#include "common/platform/util/msg_test_support.h"
#include "common/platform/util/result.h"
#include "tests/common/platform/net/net_loop_support.h"
#include "tests/common/platform/net/net_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_test_cert.h"

namespace async_socket_mt_test {

using namespace net_test;

// A "vexo.user" worker: the owner thread of the sockets under test.
class worker_thread {
public:
    worker_thread() {
        thread_ = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce,
                                                       8192, 1024, true, "vexo.user");
    }
    ~worker_thread() {
        if (thread_) thread_->stop();
    }
    tvn::thread_wrapper_t* thread() const { return thread_.get(); }

    // Runs fn on the worker and returns once it has run.
    void run(std::function<void()> fn) { net_test::run_on(thread_.get(), std::move(fn)); }

    // Returns once the network thread has processed everything the worker sent it so far.
    void sync_network() {
        std::promise<void> done;
        run([&] {
            auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network);
            auto msg = tvn::make_msg<call_msg>([&] { done.set_value(); });
            ASSERT_EQ(network->post(msg.get()), 0);
            msg.release();
        });
        done.get_future().wait();  // as run() does: the call uses this frame
    }

private:
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
};

// Holds a thread (the network thread when none is given) in one message until released, so
// that its channels fill up.
class thread_hold {
public:
    explicit thread_hold(tvn::thread_wrapper_t* thread = nullptr) {
        thread_ =
            thread ? thread : tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network).get();
        // The held thread keeps its own references to both promises: the hold may end
        // before that thread has even started waiting for the release.
        auto msg = tvn::make_msg<call_msg>([entered = entered_, released = release_->get_future().share()] {
            entered->set_value();
            released.wait();
        });
        EXPECT_EQ(thread_->post_to_inbox(msg.get()), 0);
        msg.release();
        EXPECT_EQ(entered_future_.wait_for(kBound), std::future_status::ready);
    }
    ~thread_hold() { let_go(); }
    void let_go() {
        if (!released_) release_->set_value();
        released_ = true;
    }

private:
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
    std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
    std::future<void> entered_future_ = entered_->get_future();
    std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
    bool released_ = false;
};

// Writes a mark over the first byte of its own chain when the network thread sends it.
class mark_hook final : public tvn::postpone_it {
public:
    void run(tvn::msg_db_t* chain) override { chain->write_at("H", 1, 0); }
    void release() override { delete this; }
};

// The owner's sink: records events (checking that each arrives on the owner thread), keeps
// accepted sockets and the bytes received, and sends a queued text whenever it may.
class owner_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }

    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*) override {
        std::lock_guard<std::mutex> lock(m_);
        check_thread();
        if (result == 0) accepted_.emplace_back(socket);
        events_.push_back("accept " + std::to_string(result));
        cv_.notify_all();
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* socket,
                         tvn::socket_ctx_t* ctx) override {
        std::lock_guard<std::mutex> lock(m_);
        check_thread();
        std::string bytes;
        for (tvn::msg_db_t* b = chain; b; b = b->next())
            bytes.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
        data_ += bytes;
        datagrams_.push_back({socket, ctx != nullptr, bytes});
        if (echo_until_) {
            echo_.push_back({chain->duplicate(), false});
            if (bytes.find(echo_until_) != std::string::npos) {
                tvn::msg_db_t* tail = tvn::msg_db_t::alloc(4);
                uint32_t written = 0;
                tail->write("?end", 4, &written);
                echo_.push_back({tail, true});
            }
            echo_flush(socket);
        }
        cv_.notify_all();
        return 0;
    }
    void on_send(int32_t result, tvn::async_socket_it* socket) override {
        {
            std::lock_guard<std::mutex> lock(m_);
            check_thread();
            events_.push_back("send " + std::to_string(result));
            if (echo_until_) echo_flush(socket);
            cv_.notify_all();
        }
        if (result == 0) pump_send();
    }
    void on_close(int32_t reason, tvn::async_socket_it*) override {
        std::lock_guard<std::mutex> lock(m_);
        check_thread();
        events_.push_back("close " + std::to_string(reason));
        bytes_at_close_ = data_.size();
        cv_.notify_all();
    }

    // On the owner thread: sends `text` through socket in 64 KiB chains, going on after
    // each on_send while the socket refuses.
    void start_send(tvn::async_socket_it* socket, std::string text) {
        sending_ = socket;
        outgoing_ = std::move(text);
        sent_ = 0;
        pump_send();
    }
    void pump_send() {
        while (sending_ && sent_ < outgoing_.size()) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, outgoing_.size() - sent_));
            tvn::msg_db_t* chain = tvn::msg_db_t::alloc(static_cast<int32_t>(n));
            uint32_t written = 0;
            chain->write(outgoing_.data() + sent_, n, &written);
            tvn::async_socket_param_t param;
            const int r = sending_->send_post(chain, nullptr, &param);
            chain->release();
            if (r != 0) {
                std::lock_guard<std::mutex> lock(m_);
                refusals_.push_back(r);
                return;
            }
            sent_ += n;
        }
    }

    bool wait(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kBound, pred);
    }
    bool wait_event(const std::string& e) {
        return wait([&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
    }
    bool wait_bytes(size_t n) {
        return wait([&] { return data_.size() >= n; });
    }
    bool wait_datagrams(size_t n) {
        return wait([&] { return datagrams_.size() >= n; });
    }
    void expect_owner(tvn::thread_wrapper_t* owner) { owner_ = owner; }
    // From now on each received chain is sent straight back from on_data_indicate (what the
    // socket refuses waits, in order, while the socket stops reading, until on_send); the
    // answer that holds `last` is followed by "?end" sent with a mark_hook ("Hend").
    void echo_until(char last) {
        std::lock_guard<std::mutex> lock(m_);
        echo_until_ = last;
    }
    ~owner_sink() override {
        for (auto& e : echo_)
            e.first->release();
    }

    struct datagram_t {
        tvn::async_socket_it* socket;
        bool with_ctx;
        std::string bytes;
    };
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    std::string data() {
        std::lock_guard<std::mutex> lock(m_);
        return data_;
    }
    std::vector<datagram_t> datagrams() {
        std::lock_guard<std::mutex> lock(m_);
        return datagrams_;
    }
    size_t bytes_at_close() {
        std::lock_guard<std::mutex> lock(m_);
        return bytes_at_close_;
    }
    std::vector<int> refusals() {
        std::lock_guard<std::mutex> lock(m_);
        return refusals_;
    }
    // Owner thread only.
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>>& accepted() { return accepted_; }
    int wrong_thread() const { return wrong_thread_; }

private:
    void check_thread() {
        if (owner_ && tvn::current_thread() != owner_) ++wrong_thread_;
    }
    // Under m_, on the owner thread.
    void echo_flush(tvn::async_socket_it* socket) {
        while (!echo_.empty()) {
            tvn::async_socket_param_t param;
            tvn::postpone_it* hook = echo_.front().second ? new mark_hook : nullptr;
            if (socket->send_post(echo_.front().first, hook, &param) != 0) {
                if (hook) hook->release();  // a refused send leaves its hook with the caller
                if (!echo_paused_)
                    echo_paused_ = socket->set_opt(tvn::sock_opt::pause_read, this) == tvn::rc::pending;
                return;
            }
            echo_.front().first->release();
            echo_.pop_front();
        }
        if (echo_paused_)
            echo_paused_ = socket->set_opt(tvn::sock_opt::pause_read, nullptr) != tvn::rc::pending;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::string data_;
    size_t bytes_at_close_ = 0;
    std::vector<datagram_t> datagrams_;
    std::vector<int> refusals_;
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> accepted_;
    tvn::thread_wrapper_t* owner_ = nullptr;
    std::atomic<int> wrong_thread_{0};
    char echo_until_ = 0;
    std::deque<std::pair<tvn::msg_db_t*, bool>> echo_;  // chain, sent with a mark_hook
    bool echo_paused_ = false;
    tvn::async_socket_it* sending_ = nullptr;
    std::string outgoing_;
    size_t sent_ = 0;
};

fd_t connect_to(uint16_t port) {
    fd_t fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback4(port);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
}

std::string read_exactly(int fd, size_t n) {
    std::string got;
    char buffer[65536];
    while (got.size() < n && wait_readable(fd, 10000)) {
        const ssize_t r = ::recv(fd, buffer, std::min(sizeof(buffer), n - got.size()), 0);
        if (r <= 0) break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

// An HTTP head up to its blank line, read byte by byte so that nothing after it is taken.
std::string read_head(int fd) {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
        const std::string more = read_exactly(fd, 1);
        if (more.empty()) break;
        head += more;
    }
    return head;
}

void write_all(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t r = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (r <= 0) return;
        at += static_cast<size_t>(r);
    }
}

class async_socket_mt_test : public ::testing::Test {
protected:
    void SetUp() override { sink_->expect_owner(worker_.thread()); }
    void TearDown() override {
        worker_.run([&] {
            for (auto& s : sink_->accepted())
                s->close(0);
            sink_->accepted().clear();
            for (auto& s : sockets_)
                s->close(0);
            sockets_.clear();
        });
        // The closes reach the network thread, and the sockets' last references come back
        // to the worker before it stops.
        worker_.sync_network();
        worker_.run([] {});
        EXPECT_EQ(sink_->wrong_thread(), 0) << "an event reached the sink off the owner thread";
    }
    // A listening socket of the worker, ready on the network thread; its port.
    uint16_t listen(const std::string& url) {
        tvn::async_socket_it* s = nullptr;
        worker_.run([&] { s = keep(tvn::create_listen_socket(url.c_str(), sink_.get(), 8, nullptr)); });
        EXPECT_NE(s, nullptr);
        if (!s) return 0;
        worker_.sync_network();
        tvn::socket_ctx_t* local = nullptr;
        worker_.run([&] { s->get_opt(tvn::sock_opt::local_ctx, &local); });
        return local ? local->m_port : 0;
    }
    // A socket of the worker connected to a plain loopback peer (sockets_[0]); the peer.
    fd_t connected_peer() {
        fd_t listener = bound_loopback(SOCK_STREAM);
        const std::string url = "tcp://127.0.0.1:" + std::to_string(local_port(listener.get()));
        worker_.run([&] {
            EXPECT_NE(
                keep(tvn::create_connect_socket(url.c_str(), sink_.get(), 5000, nullptr, nullptr, nullptr)),
                nullptr);
        });
        return fd_t(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    // The network thread's channel to the worker: what waits there for the owner.
    tvn::ref_auto_ptr<tvn::w_msg_queue_it> owner_channel() {
        auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network);
        return network->get_queue_to(worker_.thread());
    }
    tvn::async_socket_it* keep(tvn::async_socket_it* s) {
        if (s) sockets_.emplace_back(s);
        return s;
    }

    worker_thread worker_;
    tvn::ref_auto_ptr<owner_sink> sink_{new owner_sink};
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> sockets_;  // owner thread only
};

TEST_F(async_socket_mt_test, a_worker_listens_accepts_and_exchanges_ordered_data_both_ways) {
    const uint16_t port = listen("tcp://0.0.0.0:0");
    fd_t client = connect_to(port);
    ASSERT_TRUE(sink_->wait_event("accept 0"));

    const std::string up = pattern(1 << 20);
    write_all(client.get(), up);
    ASSERT_TRUE(sink_->wait_bytes(up.size()));
    EXPECT_EQ(sink_->data(), up);

    const std::string down = pattern(3 << 20, 7);
    worker_.run([&] {
        ASSERT_EQ(sink_->accepted().size(), 1u);
        sink_->start_send(sink_->accepted()[0].get(), down);
    });
    EXPECT_EQ(read_exactly(client.get(), down.size()), down);

    // A peer that resets the connection: the owner hears a plain close.
    linger hard{1, 0};
    setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    client = fd_t();
    EXPECT_TRUE(sink_->wait_event("close 0"));
}

TEST_F(async_socket_mt_test, received_data_waits_for_a_busy_owner_without_loss_or_unbounded_memory) {
    const uint16_t port = listen("tcp://127.0.0.1:0");
    fd_t client = connect_to(port);
    ASSERT_TRUE(sink_->wait_event("accept 0"));
    tvn::async_socket_mt* socket = nullptr;
    worker_.run([&] {
        ASSERT_EQ(sink_->accepted().size(), 1u);
        socket = dynamic_cast<tvn::async_socket_mt*>(sink_->accepted()[0].get());
    });
    ASSERT_NE(socket, nullptr);

    // Far more than the socket keeps waiting for its owner, and than the kernel buffers hold.
    const std::string up = pattern(24 << 20, 3);
    thread_hold busy(worker_.thread());
    std::thread writer([&] { write_all(client.get(), up); });
    // The socket stops reading for its busy owner; what waits for it stays bounded (one
    // drain of the socket may come on top of the limit).
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!socket->held_for_owner() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_TRUE(socket->held_for_owner());
    const int64_t drain =
        tvn::socket_io_tcp_t::kReadBatch * tvn::socket_io_tcp_t::kReadRounds * tvn::socket_io_t::kReadBlock;
    EXPECT_LE(socket->undelivered(),
              static_cast<int64_t>(tvn::async_socket_mt::kMaxUndeliveredBytes) + drain);
    busy.let_go();
    writer.join();
    ASSERT_TRUE(sink_->wait_bytes(up.size()));
    EXPECT_TRUE(sink_->data() == up) << "received " << sink_->data().size() << " bytes, not the ones sent";
    worker_.run([] {});  // the last data message is gone once the worker takes the next
    EXPECT_EQ(socket->undelivered(), 0);
    EXPECT_FALSE(socket->held_for_owner());
}

// The owner may hold reading back itself (pause_read with any value) and let it go on (null):
// meanwhile the peer is held back by the transport; afterwards every byte arrives in order.
TEST_F(async_socket_mt_test, the_owner_pauses_and_resumes_reading) {
    fd_t peer = connected_peer();
    ASSERT_TRUE(sink_->wait_event("accept 0"));
    int dummy = 0;
    worker_.run(
        [&] { EXPECT_EQ(sockets_[0]->set_opt(tvn::sock_opt::pause_read, &dummy), tvn::rc::pending); });
    worker_.sync_network();

    const int flags = fcntl(peer.get(), F_GETFL);
    ASSERT_EQ(fcntl(peer.get(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string block = pattern(65536, 5);
    std::string sent;
    while (sent.size() < (64u << 20)) {
        const ssize_t r = ::send(peer.get(), block.data(), block.size(), MSG_NOSIGNAL);
        if (r < 0) break;
        sent.append(block, 0, static_cast<size_t>(r));
    }
    ASSERT_LT(sent.size(), 64u << 20) << "the peer was never held back";
    EXPECT_LT(sink_->data().size(), sent.size());

    worker_.run(
        [&] { EXPECT_EQ(sockets_[0]->set_opt(tvn::sock_opt::pause_read, nullptr), tvn::rc::pending); });
    ASSERT_TRUE(sink_->wait_bytes(sent.size()));
    EXPECT_TRUE(sink_->data() == sent);
}

TEST_F(async_socket_mt_test, a_full_channel_to_the_network_refuses_then_reports_on_send_once_drained) {
    fd_t peer = connected_peer();
    ASSERT_TRUE(sink_->wait_event("accept 0"));

    size_t accepted_bytes = 0;
    {
        thread_hold hold;
        worker_.run([&] {
            // Queued sends gather later ones, a bounded number of blocks each.
            const int enough = 8192 * static_cast<int>(tvn::async_socket_mt::kGatherBlocks) + 1;
            for (int i = 0; i < enough; ++i) {
                tvn::msg_db_t* chain = tvn::msg_db_t::alloc(1);
                const char c = static_cast<char>('a' + i % 26);
                uint32_t written = 0;
                chain->write(&c, 1, &written);
                tvn::async_socket_param_t param;
                const int r = sockets_[0]->send_post(chain, nullptr, &param);
                chain->release();
                if (r == tvn::rc::queue_full) return;
                ASSERT_EQ(r, 0);
                ++accepted_bytes;
            }
            FAIL() << "the channel never filled";
        });
        EXPECT_TRUE(sink_->events().back() == "accept 0") << "nothing is reported while the channel is full";
    }
    EXPECT_TRUE(sink_->wait_event("send 0"));
    EXPECT_EQ(read_exactly(peer.get(), accepted_bytes), pattern(static_cast<uint32_t>(accepted_bytes)));
}

// Writes a mark over the first byte of its own chain when the network thread sends it.
// Sends queued behind a busy network thread leave gathered, in the order they were made: a
// send with a hook keeps its own chain, and the sends after it do not overtake it.
TEST_F(async_socket_mt_test, queued_sends_gather_in_order_around_a_send_with_a_hook) {
    fd_t peer = connected_peer();
    ASSERT_TRUE(sink_->wait_event("accept 0"));

    // A two-block chain among them, and more sends than one gathered write takes.
    std::vector<std::string> sends = {"aaa", "bbb", "?cc", "ddd"};
    for (int i = 0; i < 100; ++i)
        sends.push_back(std::string(1, static_cast<char>('e' + i % 20)));
    std::string expected;
    {
        thread_hold hold;
        worker_.run([&] {
            for (size_t i = 0; i < sends.size(); ++i) {
                tvn::msg_db_t* chain = tvn::msg_db_t::alloc(2);
                uint32_t written = 0;
                chain->write(sends[i].data(), std::min<uint32_t>(2, static_cast<uint32_t>(sends[i].size())),
                             &written);
                if (sends[i].size() > 2) {
                    tvn::msg_db_t* second = tvn::msg_db_t::alloc(8);
                    second->write(sends[i].data() + 2, static_cast<uint32_t>(sends[i].size() - 2), &written);
                    chain->append(second);
                }
                tvn::async_socket_param_t param;
                const bool hooked = sends[i][0] == '?';
                ASSERT_EQ(sockets_[0]->send_post(chain, hooked ? new mark_hook : nullptr, &param), 0) << i;
                chain->release();
                expected += hooked ? "H" + sends[i].substr(1) : sends[i];
            }
        });
    }
    EXPECT_EQ(read_exactly(peer.get(), expected.size()), expected);
}

// An owner that answers from its sink, block by block as data arrive: its answers to a burst
// of many blocks leave whole and in order, and a send with a hook made right after its last
// answer (which travels on its own) does not overtake the answers.
TEST_F(async_socket_mt_test, answers_sent_from_the_sink_leave_in_order_before_a_later_hooked_send) {
    const uint16_t port = listen("tcp://127.0.0.1:0");
    fd_t client = connect_to(port);
    ASSERT_TRUE(sink_->wait_event("accept 0"));
    sink_->echo_until('!');

    std::string up = pattern(3 << 20, 11);
    up.back() = '!';
    std::thread reader([&] {
        const std::string back = read_exactly(client.get(), up.size() + 4);
        EXPECT_EQ(back.size(), up.size() + 4);
        EXPECT_TRUE(back == up + "Hend") << "the answers came back changed or out of order";
    });
    {
        // While the owner is held, many blocks wait for it and reach it in few messages.
        thread_hold busy(worker_.thread());
        write_all(client.get(), up.substr(0, 1 << 18));
        busy.let_go();
    }
    write_all(client.get(), up.substr(1 << 18));
    reader.join();
}

TEST_F(async_socket_mt_test, connects_report_success_time_out_and_refuse_a_second_start) {
    fd_t peer = connected_peer();
    ASSERT_TRUE(sink_->wait_event("accept 0"));
    write_all(peer.get(), "hello");
    ASSERT_TRUE(sink_->wait_bytes(5));
    worker_.run([&] { sink_->start_send(sockets_[0].get(), "world"); });
    EXPECT_EQ(read_exactly(peer.get(), 5), "world");

    // A listener whose accept queue is full drops further handshakes: a silent peer.
    fd_t silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any = loopback4(0);
    ::bind(silent.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any));
    ::listen(silent.get(), 0);
    std::vector<fd_t> fillers;
    const sockaddr_in silent_addr = loopback4(local_port(silent.get()));
    for (int i = 0; i < 2; ++i) {
        fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(fillers.back().get(), reinterpret_cast<const sockaddr*>(&silent_addr), sizeof(silent_addr));
    }
    const std::string silent_url = "tcp://127.0.0.1:" + std::to_string(local_port(silent.get()));
    worker_.run([&] {
        auto remote = ctx(silent_url);
        auto local = ctx("tcp://0.0.0.0:0");
        tvn::async_socket_it* s = keep(tvn::create_async_socket(local.get(), nullptr));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->connect(remote.get(), sink_.get(), 200, nullptr), 0);
        EXPECT_EQ(s->connect(remote.get(), sink_.get(), 200, nullptr), tvn::rc::connect_running);
    });
    EXPECT_TRUE(sink_->wait_event("accept 16"));
}

TEST_F(async_socket_mt_test, a_tls_listener_reports_a_connection_once_its_handshake_finished) {
    static miravon::test::temp_dir dir;
    static const auto cert = [] {
        auto f = miravon::test::make_self_signed(dir.path(), "server", "localhost", "DNS:localhost");
        tvn::ssl_svr_ctx_t::instance()->init(0, 8, f.key.c_str(), f.cert.c_str(), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, 0);
        return f;
    }();
    const uint16_t port = listen("ssl_tcp://127.0.0.1:0");
    fd_t client = connect_to(port);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, client.get());
    ASSERT_EQ(SSL_connect(ssl), 1);
    ASSERT_TRUE(sink_->wait_event("accept 0"));
    ASSERT_EQ(SSL_write(ssl, "ping", 4), 4);
    ASSERT_TRUE(sink_->wait_bytes(4));
    EXPECT_EQ(sink_->data(), "ping");
    worker_.run([&] { sink_->start_send(sink_->accepted()[0].get(), "pong"); });
    char reply[4] = {};
    EXPECT_EQ(SSL_read(ssl, reply, sizeof(reply)), 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST_F(async_socket_mt_test, a_connect_with_a_proxy_chain_goes_through_its_direct_entry) {
    fd_t listener = bound_loopback(SOCK_STREAM);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(local_port(listener.get()));
    auto direct = tvn::proxy_ctx_t::create(tvn::proxy_type::direct, "", 0, nullptr, nullptr);
    worker_.run([&] {
        ASSERT_NE(
            keep(tvn::create_connect_socket(url.c_str(), sink_.get(), 10000, direct.get(), nullptr, nullptr)),
            nullptr);
    });
    ASSERT_TRUE(wait_readable(listener.get(), 10000));
    fd_t peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(sink_->wait_event("accept 0"));
    write_all(peer.get(), "via");
    ASSERT_TRUE(sink_->wait_bytes(3));
    EXPECT_EQ(sink_->data(), "via");
    worker_.run([&] {
        tvn::socket_ctx_t* local = nullptr;
        sockets_[0]->get_opt(tvn::sock_opt::local_ctx, &local);
        EXPECT_TRUE(local && tvn::kind::has(local->m_kind, tvn::kind::curl)) << "made by the HTTP library";
    });
}

TEST_F(async_socket_mt_test, a_host_name_that_does_not_resolve_is_pending_then_reported_as_504) {
    // A name the system refuses before asking any name server: nothing leaves the machine.
    worker_.run([&] {
        auto remote = ctx("tcp://bad..name:80");
        auto local = ctx("tcp://0.0.0.0:0");
        tvn::async_socket_it* s = keep(tvn::create_async_socket(local.get(), nullptr));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->connect(remote.get(), sink_.get(), 5000, nullptr), tvn::rc::pending);
    });
    EXPECT_TRUE(sink_->wait_event("accept 504"));
}

TEST_F(async_socket_mt_test, a_listen_the_network_thread_cannot_make_is_reported_as_501) {
    fd_t taken = bound_loopback(SOCK_STREAM);
    const std::string url = "tcp://127.0.0.1:" + std::to_string(local_port(taken.get()));
    worker_.run(
        [&] { ASSERT_NE(keep(tvn::create_listen_socket(url.c_str(), sink_.get(), 8, nullptr)), nullptr); });
    EXPECT_TRUE(sink_->wait_event("accept 501"));
}

TEST_F(async_socket_mt_test, tls_without_a_configured_client_context_and_packages_answer_not_started) {
    worker_.run([&] {
        // No test configures the process's client TLS context.
        auto tls_local = ctx("ssl_tcp://0.0.0.0:0");
        auto tls_remote = ctx("ssl_tcp://127.0.0.1:1");
        tvn::ref_auto_ptr<tvn::async_socket_it> tls(tvn::create_async_socket(tls_local.get(), nullptr));
        ASSERT_TRUE(tls);
        EXPECT_EQ(tls->connect(tls_remote.get(), sink_.get(), 1000, nullptr), tvn::rc::not_started);

        const char* url = "pkg_tcp://127.0.0.1:0";
        auto local = ctx(url);
        auto remote = ctx(url);
        tvn::ref_auto_ptr<tvn::async_socket_it> pkg(tvn::create_async_socket(local.get(), nullptr));
        ASSERT_TRUE(pkg);
        EXPECT_EQ(pkg->listen(sink_.get(), 8), tvn::rc::not_started);
        EXPECT_EQ(pkg->connect(remote.get(), sink_.get(), 1000, nullptr), tvn::rc::not_started);
        EXPECT_EQ(tvn::create_listen_socket(url, sink_.get(), 8, nullptr), nullptr);
    });
}

// HTTP tunnels come from the socket factory like any other connection, by the kind of the
// local context: a listener of the HTTP adaptor kind takes a plain connection as it is and a
// two-leg tunnel as one connection; a connect of the single-tunnel kind goes through its
// endpoint. (The two-leg client meets an independent endpoint in the peer checks: in one
// process its legs would be taken for the listener's own.)
TEST_F(async_socket_mt_test, http_tunnels_listen_and_connect_through_the_factory) {
    const uint16_t port = listen("http_adaptor://127.0.0.1:0");
    ASSERT_NE(port, 0);
    fd_t plain = connect_to(port);
    write_all(plain.get(), "no tunnel request");
    ASSERT_TRUE(sink_->wait_bytes(17));
    EXPECT_EQ(sink_->data(), "no tunnel request");

    // A two-leg tunnel, played here from its requests: the GET leg's answer comes at once, the
    // POST leg carries data up, the GET leg brings it down.
    const std::string ids = "id=0A1B2C3D-0000-4000-8000-00000000000A&session_id=0A1B2C3D-0000-4000-8000-00000000000B";
    const std::string fields =
        "Host: 127.0.0.1\r\nUser-Agent: Mozilla/5.0\r\nCookie: uuid=0A1B2C3D-0000-4000-8000-00000000000A;"
        "session-id=0A1B2C3D-0000-4000-8000-00000000000B;HttpOnly;secure\r\n";
    fd_t post = connect_to(port);
    write_all(post.get(), "POST /__post__?" + ids + "&post=1 HTTP/1.1\r\n" + fields +
                              "Content-Length: 2147483647\r\n\r\n");
    fd_t get = connect_to(port);
    write_all(get.get(), "GET /meeting/__get__?" + ids + "&post=0 HTTP/1.1\r\n" + fields + "\r\n");
    const std::string answer = read_head(get.get());
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    write_all(post.get(), "up the tunnel");
    ASSERT_TRUE(sink_->wait_bytes(17 + 13));
    EXPECT_EQ(sink_->data(), "no tunnel requestup the tunnel");
    worker_.run([&] {
        ASSERT_EQ(sink_->accepted().size(), 2u) << "the plain connection and the tunnel";
        sink_->start_send(sink_->accepted()[1].get(), "down the tunnel");
    });
    EXPECT_EQ(read_exactly(get.get(), 15), "down the tunnel");

    // A CONNECT tunnel names its second peer to the endpoint (played here) and streams once
    // the endpoint agrees.
    fd_t endpoint = bound_loopback(SOCK_STREAM);
    ::listen(endpoint.get(), 1);
    auto connecting = tvn::make_ref<owner_sink>();
    connecting->expect_owner(worker_.thread());
    worker_.run([&] {
        auto remote = ctx("tcp://127.0.0.1:" + std::to_string(local_port(endpoint.get())));
        remote->m_next = ctx("tcp://127.0.0.1:4711");
        auto local = ctx("httpt://0.0.0.0:0");
        tvn::async_socket_it* s = keep(tvn::create_async_socket(local.get(), nullptr));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->connect(remote.get(), connecting.get(), 5000, nullptr), 0);
    });
    fd_t tunnel(::accept4(endpoint.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const std::string request = read_head(tunnel.get());
    EXPECT_EQ(request.rfind("CONNECT 127.0.0.1:4711\r\n", 0), 0u) << request;
    write_all(tunnel.get(), "HTTP/1.1 200 Connection established\r\n\r\nfar side");
    ASSERT_TRUE(connecting->wait_event("accept 0"));
    ASSERT_TRUE(connecting->wait_bytes(8));
    EXPECT_EQ(connecting->data(), "far side");
}

TEST_F(async_socket_mt_test, the_udp_acceptor_hands_each_sender_its_socket_and_its_context_once) {
    const uint16_t port = listen("udp://127.0.0.1:0");
    fd_t a = bound_loopback(SOCK_DGRAM);
    fd_t b = bound_loopback(SOCK_DGRAM);
    const sockaddr_in to = loopback4(port);
    auto send = [&](const fd_t& from, const std::string& text) {
        ::sendto(from.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    };
    send(a, "a1");
    ASSERT_TRUE(sink_->wait_datagrams(1));
    send(a, "a2");
    send(b, "b1");
    send(b, "b2");
    ASSERT_TRUE(sink_->wait_datagrams(4));
    auto got = sink_->datagrams();
    std::map<tvn::async_socket_it*, std::vector<std::pair<bool, std::string>>> by_socket;
    for (const auto& d : got)
        by_socket[d.socket].push_back({d.with_ctx, d.bytes});
    ASSERT_EQ(by_socket.size(), 2u);
    for (auto& [socket, list] : by_socket) {
        ASSERT_GE(list.size(), 2u);
        EXPECT_TRUE(list[0].first) << "a sender's first datagram comes with its context";
        for (size_t i = 1; i < list.size(); ++i)
            EXPECT_FALSE(list[i].first) << list[i].second;
        EXPECT_EQ(list.back().second.substr(1), "2");
    }
    const auto events = sink_->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "accept 0"), 2);
}

// What one readiness event reads waits until the read is over and then reaches the owner as
// one message, for all senders together; every sender's datagrams stay in order.
TEST_F(async_socket_mt_test, datagrams_of_many_senders_read_at_once_reach_the_owner_in_one_message) {
    const uint16_t port = listen("udp://127.0.0.1:0");
    const sockaddr_in to = loopback4(port);
    constexpr int kSenders = 8;
    constexpr int kRounds = 4;
    std::vector<fd_t> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(bound_loopback(SOCK_DGRAM));
    auto send = [&](int sender, const std::string& text) {
        ::sendto(senders[sender].get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof(to));
    };
    // Every sender known first: a new sender's notice would close the batch before it.
    for (int i = 0; i < kSenders; ++i)
        send(i, std::to_string(i) + ":0");
    ASSERT_TRUE(sink_->wait_datagrams(kSenders));
    std::vector<tvn::async_socket_mt*> sockets;
    worker_.run([&] {
        for (auto& s : sink_->accepted())
            sockets.push_back(dynamic_cast<tvn::async_socket_mt*>(s.get()));
    });
    ASSERT_EQ(sockets.size(), static_cast<size_t>(kSenders));

    auto channel = owner_channel();
    auto* queue = dynamic_cast<tvn::o2o_msg_queue_t*>(channel.get());
    ASSERT_NE(queue, nullptr);
    thread_hold busy(worker_.thread());
    {
        // All of them wait in the descriptor, so that one readiness event takes them.
        thread_hold held;
        for (int round = 1; round <= kRounds; ++round) {
            for (int i = 0; i < kSenders; ++i)
                send(i, std::to_string(i) + ":" + std::to_string(round));
        }
    }
    auto waiting = [&] {
        int64_t n = 0;
        for (auto* s : sockets)
            n += s->undelivered();
        return n;
    };
    const auto until = std::chrono::steady_clock::now() + kBound;
    while ((waiting() < kSenders * kRounds || queue->size() == 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(waiting(), kSenders * kRounds);
    EXPECT_EQ(queue->size(), 1) << "the batch did not reach the owner as one message";
    busy.let_go();

    ASSERT_TRUE(sink_->wait_datagrams(kSenders * (kRounds + 1)));
    std::map<tvn::async_socket_it*, std::vector<std::string>> by_socket;
    for (const auto& d : sink_->datagrams())
        by_socket[d.socket].push_back(d.bytes);
    ASSERT_EQ(by_socket.size(), static_cast<size_t>(kSenders));
    for (auto& [socket, list] : by_socket) {
        ASSERT_EQ(list.size(), static_cast<size_t>(kRounds + 1));
        const std::string who = list[0].substr(0, list[0].find(':'));
        for (int round = 0; round <= kRounds; ++round)
            EXPECT_EQ(list[round], who + ":" + std::to_string(round));
    }
    worker_.run([] {});
    EXPECT_EQ(waiting(), 0);
}

// Data read in the same readiness event as the peer's shutdown reach the owner before the
// close, however long the owner was busy.
TEST_F(async_socket_mt_test, data_read_with_the_peers_shutdown_arrive_before_the_close) {
    const uint16_t port = listen("tcp://127.0.0.1:0");
    fd_t client = connect_to(port);
    ASSERT_TRUE(sink_->wait_event("accept 0"));
    // One full block: the read that takes it comes back full, so the same event reads on
    // and meets the shutdown.
    const std::string up = pattern(tvn::socket_io_t::kReadBlock, 9);
    auto channel = owner_channel();
    auto* queue = dynamic_cast<tvn::o2o_msg_queue_t*>(channel.get());
    ASSERT_NE(queue, nullptr);
    thread_hold busy(worker_.thread());
    {
        thread_hold held;
        write_all(client.get(), up);
        ::shutdown(client.get(), SHUT_WR);
    }
    // The data, two error notices and the close wait for the owner.
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (queue->size() < 4 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    busy.let_go();
    ASSERT_TRUE(sink_->wait_event("close 0"));
    EXPECT_EQ(sink_->bytes_at_close(), up.size());
    EXPECT_TRUE(sink_->data() == up);
}

// A stand-in I/O object under a marshalled socket: records the options and close reasons
// the network thread hands it.
class fake_io final : public net_test::stub_socket {
public:
    int send_post(tvn::msg_db_t*, tvn::postpone_it*, tvn::async_socket_param_t*) override { return 0; }
    int close(int32_t reason) override {
        std::lock_guard<std::mutex> lock(m_);
        closes.push_back(reason);
        cv_.notify_all();
        return 0;
    }
    bool wait_closed() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kBound, [&] { return !closes.empty(); });
    }
    int set_opt(int32_t option, void* value) override {
        std::lock_guard<std::mutex> lock(m_);
        if (option == tvn::sock_opt::session_id) session.assign(static_cast<const char*>(value), 16);
        if (option == tvn::sock_opt::dscp) dscp = *static_cast<const int32_t*>(value);
        return 0;
    }
    int get_opt(int32_t, void*) override { return 0; }

    std::mutex m_;
    std::condition_variable cv_;
    std::string session;
    int32_t dscp = -1;
    std::vector<int32_t> closes;
};

TEST_F(async_socket_mt_test, option_values_travel_as_copies_taken_during_the_call) {
    tvn::ref_auto_ptr<fake_io> io(new fake_io);
    tvn::async_socket_it* s = nullptr;
    worker_.run([&] {
        auto local = ctx("tcp://127.0.0.1:0");
        s = keep(tvn::create_async_socket(local.get(), nullptr));
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->set_opt(tvn::sock_opt::io_object, static_cast<tvn::async_socket_it*>(io.get())), 0);
    });
    {
        thread_hold hold;
        worker_.run([&] {
            auto id = std::make_unique<char[]>(16);
            std::memcpy(id.get(), "0123456789abcdef", 16);
            int32_t dscp = 46;
            EXPECT_EQ(s->set_opt(tvn::sock_opt::session_id, id.get()), tvn::rc::pending);
            EXPECT_EQ(s->set_opt(tvn::sock_opt::dscp, &dscp), tvn::rc::pending);
            std::memset(id.get(), 'x', 16);  // the caller's buffers change and go
            dscp = 0;
        });
    }
    worker_.run([&] { s->close(0); });
    ASSERT_TRUE(io->wait_closed());
    std::lock_guard<std::mutex> lock(io->m_);
    EXPECT_EQ(io->session, "0123456789abcdef");
    EXPECT_EQ(io->dscp, 46);
}

TEST_F(async_socket_mt_test, close_reasons_reach_the_lower_object_as_sinks_hear_them) {
    const struct {
        int32_t given;
        int32_t seen;
    } cases[] = {{700, 0}, {505, 505}, {513, 513}, {1200, 1200}, {999, 0}};
    for (const auto& c : cases) {
        tvn::ref_auto_ptr<fake_io> io(new fake_io);
        worker_.run([&] {
            auto local = ctx("tcp://127.0.0.1:0");
            tvn::ref_auto_ptr<tvn::async_socket_it> s(tvn::create_async_socket(local.get(), nullptr));
            s->set_opt(tvn::sock_opt::io_object, static_cast<tvn::async_socket_it*>(io.get()));
            EXPECT_EQ(s->close(c.given), 0);
        });
        ASSERT_TRUE(io->wait_closed());
        std::lock_guard<std::mutex> lock(io->m_);
        EXPECT_EQ(io->closes[0], c.seen) << c.given;
    }
}

}  // namespace
