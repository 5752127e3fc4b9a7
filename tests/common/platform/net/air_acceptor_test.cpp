/*
 * Runs a listening acceptor on a worker thread and checks it with plain loopback connections. The
 * fixture spawns the worker that owns the acceptor and its sink, and test bodies make their
 * acceptor calls there through run_on. Since the socket work happens on the network thread,
 * sync_network has to come between such a call and a probe of the port. Teardown drops the
 * accepted sockets on the worker and drains the network thread before the worker stops.
 */
#include "common/platform/net/air_acceptor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "tests/common/platform/net/net_loop_support.h"
#include "tests/common/platform/net/net_test_support.h"

namespace tvn {
namespace air_acceptor_test {

class accept_sink final : public async_socket_sink_it, public ref_count_t<null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override { return ref_count_t<null_lock>::query(id, version); }
    void on_accept(int32_t result, async_socket_it* socket, thread_wrapper_t*) override {
        // Filled before the count rises and without the lock: the mutex guards the count alone,
        // which the test thread waits on.
        if (result == 0 && socket) accepted.emplace_back(socket);
        std::lock_guard<std::mutex> guard(lock_);
        ++accepts_;
        changed_.notify_all();
    }
    // Accepts that came before the call count too, as the predicate is checked first. The count
    // includes failed accepts, because on_accept raises it whatever the result; false means it was
    // still short after kBound.
    bool wait_accepts(int n) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, net_test::kBound, [&] { return accepts_ >= n; });
    }
    int on_data_indicate(msg_db_t*, async_socket_it*, socket_ctx_t*) override { return 0; }
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t, async_socket_it*) override {}
    std::vector<ref_auto_ptr<async_socket_it>> accepted;  // worker only

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int accepts_ = 0;
};

// Whether a TCP connection to the port is accepted by the kernel.
bool connects(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The kernel completes the handshake from the listen backlog, so true shows a listening
    // socket, not that the acceptor has taken the connection yet.
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class air_acceptor_test : public ::testing::Test {
protected:
    air_acceptor_test() {
        util_init();
        worker_ = thread_mgr_t::instance()->spawn(thread_flag::event | thread_flag::coalesce, 8192,
                                                  thread_type::user, true, "vexo.user");
    }
    ~air_acceptor_test() override {
        net_test::run_on(worker_.get(), [&] { sink_->accepted.clear(); });
        // The sockets' last references come back to the worker from the network thread.
        sync_network();
        // An empty call queued behind those returning references: once it has run, the worker has
        // handled them and may stop.
        net_test::run_on(worker_.get(), [] {});
        worker_->stop();
        util_uninit();
    }
    // Returns once the network thread has handled everything the worker sent it so far.
    void sync_network() {
        // The inner call is posted from the worker itself, so it queues behind the worker's
        // earlier messages. Posted straight from the test thread, it could overtake them.
        net_test::run_on(worker_.get(), [] {
            auto network = thread_mgr_t::instance()->find_by_type(thread_type::network);
            ASSERT_TRUE(network);
            net_test::run_on(network.get(), [] {});
        });
    }

    ref_auto_ptr<thread_wrapper_t> worker_;
    ref_auto_ptr<accept_sink> sink_{new accept_sink};
};

TEST_F(air_acceptor_test, listens_once_and_hands_connections_to_the_servers_sink) {
    const uint16_t port = net_test::free_tcp_port();
    ref_auto_ptr<air_acceptor_t> acceptor;
    net_test::run_on(worker_.get(), [&] {
        acceptor = air_acceptor_t::create("127.0.0.1", port, kind::tcp);
        ASSERT_TRUE(acceptor);
        EXPECT_EQ(acceptor->close(0), 6) << "no socket yet";
        EXPECT_EQ(acceptor->set_opt(sock_opt::keep_alive, nullptr), 6);
        EXPECT_EQ(acceptor->listen(nullptr, 5), 2);
        EXPECT_EQ(acceptor->listen(sink_.get(), 5), 0) << "a refused listen stored no sink";
        EXPECT_EQ(acceptor->listen(sink_.get(), 5), 12);
        // The call reports success but writes nothing; the odd starting value makes that visible.
        int32_t untouched = 1234;
        EXPECT_EQ(acceptor->get_opt(sock_opt::local_ctx, &untouched), 0);
        EXPECT_EQ(untouched, 1234);
    });
    // Without this wait the probe could reach the port before the network thread has handled the
    // listen.
    sync_network();
    ASSERT_TRUE(connects(port));
    EXPECT_TRUE(sink_->wait_accepts(1)) << "the connection reached the server's sink";

    net_test::run_on(worker_.get(), [&] {
        EXPECT_EQ(acceptor->close(0), 0);
        EXPECT_EQ(acceptor->listen(sink_.get(), 5), 12) << "closed acceptors do not listen again";
        acceptor = nullptr;  // on the thread that owns its socket
    });

    // Destroying an acceptor that still listens closes its socket.
    const uint16_t second = net_test::free_tcp_port();
    net_test::run_on(worker_.get(), [&] {
        ref_auto_ptr<air_acceptor_t> listening(air_acceptor_t::create("127.0.0.1", second, kind::tcp));
        ASSERT_EQ(listening->listen(sink_.get(), 5), 0);
    });
    // The only reference ended with the call above, on the worker and without close(); the network
    // thread must catch up before the port is probed.
    sync_network();
    EXPECT_FALSE(connects(second)) << "nobody listens once the acceptor is gone";
}

}  // namespace
}  // namespace tvn
