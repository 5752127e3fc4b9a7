// Package connections through the socket library's adaptors over loopback: a listener with a
// package kind hands its owner a socket only once the package handshake is accepted, and
// messages cross whole in both directions, over TCP and over UDP.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "tests/common/platform/net/net_loop_support.h"

namespace {

using net_test::call_msg;
constexpr auto kBound = std::chrono::seconds(10);

// The owner thread of the sockets.
class worker_thread {
public:
    worker_thread() {
        thread_ = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce,
                                                       8192, 1024, true, "vexo.user");
    }
    ~worker_thread() {
        if (thread_) thread_->stop();
    }
    void run(std::function<void()> fn) {
        std::promise<void> done;
        auto msg = tvn::make_msg<call_msg>([&] {
            fn();
            done.set_value();
        });
        ASSERT_EQ(thread_->post_to_inbox(msg.get()), 0);
        msg.release();
        ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
    }

    // Returns once the network thread has run what the worker posted to it so far.
    void sync_network() {
        std::promise<void> done;
        run([&] {
            auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network);
            auto msg = tvn::make_msg<call_msg>([&] { done.set_value(); });
            ASSERT_EQ(network->post(msg.get()), 0);
            msg.release();
        });
        ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
    }

private:
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
};

class owner_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*) override {
        std::lock_guard<std::mutex> lock(m_);
        if (result == 0 && socket) sockets.emplace_back(socket);
        events.push_back("accept " + std::to_string(result));
        cv_.notify_all();
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) override {
        std::lock_guard<std::mutex> lock(m_);
        std::string bytes(chain->length(), '\0');
        chain->read_at(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
        messages.push_back(bytes);
        cv_.notify_all();
        return 0;
    }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t reason, tvn::async_socket_it*) override {
        std::lock_guard<std::mutex> lock(m_);
        events.push_back("close " + std::to_string(reason));
        cv_.notify_all();
    }
    bool wait(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kBound, pred);
    }
    bool wait_event(const std::string& e) {
        return wait([&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(m_);
        return received_locked();
    }
    std::string received_locked() const {
        std::string all;
        for (const auto& m : messages)
            all += m;
        return all;
    }

    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> sockets;  // touched on the owner thread
    std::vector<std::string> events;
    std::vector<std::string> messages;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

int send_text(tvn::async_socket_it* socket, const std::string& text) {
    tvn::msg_db_t* chain = tvn::msg_db_t::alloc(static_cast<int32_t>(text.size()));
    chain->write(text.data(), static_cast<uint32_t>(text.size()), nullptr);
    tvn::async_socket_param_t param;
    const int r = socket->send_post(chain, nullptr, &param);
    chain->release();
    return r;
}

struct loopback_case {
    const char* scheme;
    size_t big;  // the largest message sent
};

class pkg_loopback : public testing::TestWithParam<loopback_case> {
protected:
    void SetUp() override { tvn::register_pkg_sockets(); }
    void TearDown() override {
        worker_.run([&] {
            for (auto& s : keep_)
                s->close(0);
            keep_.clear();
            server_->sockets.clear();
            client_->sockets.clear();
        });
    }
    tvn::async_socket_it* keep(tvn::async_socket_it* s) {
        if (s) keep_.emplace_back(s);
        return s;
    }

    worker_thread worker_;
    tvn::ref_auto_ptr<owner_sink> server_{new owner_sink};
    tvn::ref_auto_ptr<owner_sink> client_{new owner_sink};
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> keep_;
};

TEST_P(pkg_loopback, handshake_then_whole_messages_both_ways) {
    const std::string scheme = GetParam().scheme;
    uint16_t port = 0;
    worker_.run([&] {
        tvn::async_socket_it* listener =
            keep(tvn::create_listen_socket((scheme + "://127.0.0.1:0").c_str(), server_.get(), 8, nullptr));
        ASSERT_NE(listener, nullptr);
    });
    worker_.sync_network();
    worker_.run([&] {
        tvn::socket_ctx_t* local = nullptr;
        keep_[0]->get_opt(tvn::sock_opt::local_ctx, &local);
        port = local ? local->m_port : 0;
    });
    ASSERT_NE(port, 0);
    worker_.run([&] {
        ASSERT_NE(keep(tvn::create_connect_socket((scheme + "://127.0.0.1:" + std::to_string(port)).c_str(),
                                                  client_.get(), 5000, nullptr, nullptr, nullptr)),
                  nullptr);
    });
    ASSERT_TRUE(client_->wait_event("accept 0"));
    ASSERT_TRUE(server_->wait_event("accept 0"));

    const std::string up = "hello over the package";
    std::string down(GetParam().big, 'x');
    for (size_t i = 0; i < down.size(); ++i)
        down[i] = static_cast<char>('a' + i % 26);
    worker_.run([&] { EXPECT_EQ(send_text(keep_[1].get(), up), 0); });
    ASSERT_TRUE(server_->wait([&] { return !server_->messages.empty(); }));
    EXPECT_EQ(server_->received(), up);
    worker_.run([&] {
        ASSERT_EQ(server_->sockets.size(), 1u);
        EXPECT_EQ(send_text(server_->sockets[0].get(), down), 0);
    });
    ASSERT_TRUE(client_->wait([&] { return client_->received_locked().size() >= down.size(); }));
    EXPECT_EQ(client_->received(), down);

    // The server's user closes: the client hears the reason.
    worker_.run([&] { server_->sockets[0]->close(0); });
    EXPECT_TRUE(client_->wait([&] {
        for (const auto& e : client_->events)
            if (e.rfind("close", 0) == 0) return true;
        return false;
    }));
}

INSTANTIATE_TEST_SUITE_P(kinds, pkg_loopback,
                         testing::Values(loopback_case{"pkg_tcp", 65535}, loopback_case{"pkg", 2047 - 1}),
                         [](const testing::TestParamInfo<loopback_case>& i) {
                             return std::string(i.param.scheme);
                         });

}  // namespace
