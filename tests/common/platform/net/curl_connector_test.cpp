#include "common/platform/net/curl_connector.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/tp/proxy_adaptor.h"

#include "common/platform/tp/proxy_ctx.h"
#include "net_loop_support.h"
#include "net_test_support.h"

namespace curl_connector_test {

using net_test::ctx;
using net_test::fd_t;
using net_test::network_thread;
using net_test::owner_socket;
using net_test::recording_sink;
using tvn::make_ref;
using tvn::proxy_ctx_t;
using tvn::ref_auto_ptr;

uint16_t closed_port() {
    fd_t gone = net_test::bound_loopback(SOCK_STREAM);
    return net_test::local_port(gone.get());
}

struct curl_run {
    network_thread& net;
    ref_auto_ptr<recording_sink> sink = make_ref<recording_sink>();
    ref_auto_ptr<owner_socket> owner = make_ref<owner_socket>();
    ref_auto_ptr<tvn::curl_connector_t> connector;

    curl_run(network_thread& n, proxy_ctx_t* chain, uint16_t port) : net(n) {
        net.run([&] {
            connector = tvn::curl_connector_t::create(chain);
            EXPECT_EQ(
                connector->connect(sink, owner, net.loop(), ctx("tcp://127.0.0.1:" + std::to_string(port)),
                                   ctx("tcp://0.0.0.0:0")),
                tvn::curl_connector_t::kStarted);
            EXPECT_TRUE(sink->events().empty());
        });
    }
    ~curl_run() {
        net.run([&] {
            connector->close(0);
            owner->io.release();
            connector.release();
        });
    }
};

TEST(curl_connector, a_refused_proxy_is_passed_over_for_the_next_entry) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    fd_t listener = net_test::bound_loopback(SOCK_STREAM);
    auto chain = proxy_ctx_t::create(tvn::proxy_type::http, "127.0.0.1", closed_port(), nullptr, nullptr);
    auto direct = proxy_ctx_t::create(tvn::proxy_type::direct, "", 0, nullptr, chain);
    curl_run run(net, chain, net_test::local_port(listener.get()));

    fd_t accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(accepted.get(), 0);
    ASSERT_EQ(::send(accepted.get(), "hi", 2, 0), 2);
    ASSERT_TRUE(run.sink->wait_bytes(2));
    EXPECT_EQ(run.sink->events(), std::vector<std::string>{"connect 0 socket"});
    EXPECT_EQ(run.sink->data(), "hi");
    EXPECT_EQ(chain->state(), tvn::proxy_state::used_up);
    EXPECT_EQ(direct->state(), tvn::proxy_state::worked);

    // The taken-over connection is the library's own: writes reach the peer, and closing it
    // ends the connection although libcurl's handle is gone.
    net.run([&] {
        ASSERT_EQ(run.owner->io.get(), run.sink->connected());
        tvn::msg_db_t* chain_out = net_test::pattern_chain(1, 3);
        tvn::async_socket_param_t param;
        EXPECT_EQ(run.owner->io->send_post(chain_out, nullptr, &param), 0);
        chain_out->release();
        run.owner->io->close(0);
    });
    char got[8] = {};
    ASSERT_TRUE(net_test::wait_readable(accepted.get()));
    EXPECT_EQ(::recv(accepted.get(), got, sizeof(got), 0), 3);
    EXPECT_EQ(std::string(got), "abc");
    ASSERT_TRUE(net_test::wait_readable(accepted.get()));
    EXPECT_EQ(::recv(accepted.get(), got, sizeof(got), 0), 0);
}

TEST(curl_connector, no_entry_that_works_gives_one_806) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    auto chain = proxy_ctx_t::create(tvn::proxy_type::http, "127.0.0.1", closed_port(), nullptr, nullptr);
    auto socks = proxy_ctx_t::create(tvn::proxy_type::socks5, "127.0.0.1", closed_port(), nullptr, chain);
    curl_run run(net, chain, closed_port());
    ASSERT_TRUE(run.sink->wait_event("connect 806 none"));
    EXPECT_EQ(chain->state(), tvn::proxy_state::used_up);
    EXPECT_EQ(socks->state(), tvn::proxy_state::used_up);
    net.run([&] {
        EXPECT_EQ(run.connector->status(), tvn::curl_connector_t::kDone);
        // A new connect re-activates the used-up chain and walks it again.
        EXPECT_EQ(run.connector->connect(run.sink, run.owner, net.loop(), nullptr, nullptr),
                  tvn::curl_connector_t::kStarted);
    });
    ASSERT_TRUE(run.sink->wait([](const recording_sink& s) { return s.event_count() == 2; }));
    EXPECT_EQ(run.sink->events(), (std::vector<std::string>{"connect 806 none", "connect 806 none"}));
}

TEST(curl_connector, options_answer_their_codes) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    auto chain = proxy_ctx_t::create(tvn::proxy_type::socks4, "127.0.0.1", 1, nullptr, nullptr);
    net.run([&] {
        ref_auto_ptr<tvn::curl_connector_t> c(tvn::curl_connector_t::create(chain));
        int32_t type = 0;
        EXPECT_EQ(c->get_opt(tvn::curl_connector_t::kOptType, &type), 0);
        EXPECT_EQ(type, tvn::proxy_type::direct);  // no entry tried yet
        char text[] = "u:p";
        EXPECT_EQ(c->set_opt(tvn::curl_connector_t::kOptCredentials, text), 12);
        EXPECT_EQ(c->set_opt(tvn::curl_connector_t::kOptCredentials, nullptr), 2);
        int code = 407;
        EXPECT_EQ(c->set_opt(tvn::curl_connector_t::kOptReturnCode, &code), 0);
        EXPECT_EQ(c->proxy_return_code(), 407);
        EXPECT_EQ(c->get_opt(77, &type), 2);
        EXPECT_FALSE(c->is_blocked_auth());
    });
}

// A proxy that refuses every CONNECT with 407, offering NTLM and Basic, and counts them.
class refusing_proxy {
public:
    refusing_proxy() : thread_([this] { serve(); }) {}
    ~refusing_proxy() {
        stop_ = true;
        // Wakes the accept with one last connection.
        fd_t poke(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = net_test::loopback4(port());
        ::connect(poke.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
        thread_.join();
    }
    uint16_t port() const { return net_test::local_port(listener_.get()); }
    int refused() const { return refused_; }

private:
    void serve() {
        while (!stop_) {
            fd_t c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (stop_ || c.get() < 0) return;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos && net_test::wait_readable(c.get())) {
                const ssize_t n = ::recv(c.get(), buf, sizeof(buf), 0);
                if (n <= 0) break;
                head.append(buf, static_cast<size_t>(n));
            }
            const std::string answer =
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
                "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
            ++refused_;
        }
    }

    fd_t listener_ = net_test::bound_loopback(SOCK_STREAM);
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::thread thread_;
};

struct asked_t {
    std::atomic<int> count{0};
    std::atomic<int64_t> flags{0};
    tvn::thread_wrapper_t* network = nullptr;
};

// The application is asked and gives no credentials.
int answer_nothing(const char*, uint16_t, const char*, const char*, void* connector, int64_t flags, void* arg) {
    auto* asked = static_cast<asked_t*>(arg);
    ++asked->count;
    asked->flags = flags;
    auto* c = static_cast<tvn::curl_connector_t*>(connector);
    char empty[] = "";
    c->set_opt(tvn::curl_connector_t::kOptCredentials, empty);
    tvn::proxy_adaptor_t::instance()->add_observer(c, 0, "AUTH_SET", asked->network);
    tvn::proxy_adaptor_t::instance()->notify(true, false);
    return 0;
}

TEST(curl_connector, a_407_teaches_the_strongest_method_retries_once_then_asks_the_application) {
    network_thread net;
    ASSERT_TRUE(net.ok());
    refusing_proxy proxy;
    asked_t asked;
    asked.network = net.thread();
    tvn::proxy_adaptor_t::instance()->set_auth_provider(&answer_nothing, &asked);
    auto chain = proxy_ctx_t::create(tvn::proxy_type::http, "127.0.0.1", proxy.port(), "user:pw", nullptr);
    {
        curl_run run(net, chain, 9);
        ASSERT_TRUE(run.sink->wait_event("connect 805 none"));
        EXPECT_EQ(run.sink->events(), std::vector<std::string>{"connect 805 none"});
        EXPECT_EQ(run.connector->authen_type(), 8);  // NTLM, the stronger of NTLM and Basic
    }
    tvn::proxy_adaptor_t::instance()->set_auth_provider(nullptr, nullptr);
    EXPECT_EQ(asked.count, 1);
    EXPECT_EQ(asked.flags, 8);
    EXPECT_EQ(chain->auth_type(), 8);
    // The first walk and the one retry with the cached credentials each met the proxy.
    EXPECT_GE(proxy.refused(), 2);
}

// Library shut-down stops the registered workers from outside while the message a worker is
// finishing may drop the last reference to its connector, whose destructor then stops the
// worker from the worker itself. Both stops must come to an end: the inside one learns the
// worker is already stopping, the outside one returns once the thread is gone.
TEST(curl_connector, a_worker_stopping_itself_while_shutdown_stops_it_ends) {
    auto worker = make_ref<tvn::connect_curl_wrapper_t>();
    ASSERT_EQ(worker->start(), 0);
    tvn::connect_curl_wrapper_t* const raw = worker.get();
    auto inside = std::make_shared<std::atomic<int>>(-1);
    auto msg = tvn::make_msg<net_test::call_msg>([raw, inside] {
        // The connector's destructor runs once the outside stop has begun: it is signalled
        // through the worker's notifier.
        const auto until = std::chrono::steady_clock::now() + net_test::kBound;
        while (raw->is_running() && std::chrono::steady_clock::now() < until)
            raw->notifier()->wait(100, false);
        *inside = raw->join();
    });
    ASSERT_EQ(worker->post_to_inbox(msg.get()), 0);
    msg.release();

    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    std::thread shutdown([done] {
        tvn::proxy_adaptor_t::instance()->stop_connect_wrapper_thr();
        done->set_value();
    });
    if (stopped.wait_for(net_test::kBound) != std::future_status::ready) {
        // Left behind, deadlocked: waiting for it would hang the test program.
        shutdown.detach();
        (void)worker.detach();
        FAIL() << "the outside stop and the worker's own stop wait for each other";
    }
    shutdown.join();
    EXPECT_EQ(*inside, 9);  // already stopping
    EXPECT_FALSE(worker->is_running());
    EXPECT_EQ(worker->count(), 1);  // the thread has let go of the worker: it has ended
}

}  // namespace
