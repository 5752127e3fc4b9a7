// An owner thread for package sockets made through the socket library, and a sink that
// records what they report, for the loopback tests and the peer tool.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "tests/common/platform/net/net_loop_support.h"

namespace tp_test {

using net_test::call_msg;
// Each wait below ends after this time, so a lost message makes a test fail instead of hang.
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
    // Runs fn on the worker; false when it did not run in time.
    bool run(std::function<void()> fn) {
        // Must not be called on the worker itself: it would block the thread that has to run the
        // message, and fn could not start before the wait ends.
        std::promise<void> done;
        auto msg = tvn::make_msg<call_msg>([&] {
            // The promise is set after fn has returned, so what fn wrote is visible to the caller
            // once the wait succeeds.
            fn();
            done.set_value();
        });
        if (thread_->post_to_inbox(msg.get()) != 0) return false;
        // After a successful post the thread owns the message, so the local holder gives it up;
        // after a failed one the holder still frees it.
        msg.release();
        return done.get_future().wait_for(kBound) == std::future_status::ready;
    }

    // Returns once the network thread has run what the worker posted to it so far.
    void sync_network() {
        // The marker takes two hops, caller to worker to network thread. Posted from the worker,
        // it queues behind the worker's own earlier posts; posted straight from the caller it
        // could overtake them.
        std::promise<void> done;
        run([&] {
            auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network);
            auto msg = tvn::make_msg<call_msg>([&] { done.set_value(); });
            if (network->post(msg.get()) == 0) msg.release();
        });
        done.get_future().wait_for(kBound);
    }

private:
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
};

class owner_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    // The interface and the reference count are separate bases, so this override passes the query
    // on to the count.
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*) override {
        std::lock_guard<std::mutex> lock(m_);
        // Holds a reference until the list is cleared. Failed accepts add no socket but still
        // leave an event, so a test can wait for either outcome.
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
    // The predicate runs with m_ held and may read events and messages directly, but it must call
    // received_locked(): received() would lock the same mutex again.
    bool wait(const std::function<bool()>& pred) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kBound, pred);
    }
    bool wait_event(const std::string& e) {
        // Searches the whole history, so an event that came before the call counts too.
        return wait([&] { return std::find(events.begin(), events.end(), e) != events.end(); });
    }
    std::string received() {
        std::lock_guard<std::mutex> lock(m_);
        return received_locked();
    }
    std::string received_locked() const {
        // Joins the messages without marks between them; a test that cares about message borders
        // has to look at messages itself.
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

inline int send_text(tvn::async_socket_it* socket, const std::string& text) {
    tvn::msg_db_t* chain = tvn::msg_db_t::alloc(static_cast<int32_t>(text.size()));
    chain->write(text.data(), static_cast<uint32_t>(text.size()), nullptr);
    tvn::async_socket_param_t param;
    const int r = socket->send_post(chain, nullptr, &param);
    // The chain is released whatever send_post() answered, so a failed send leaves the caller
    // nothing to free.
    chain->release();
    return r;
}

}  // namespace tp_test
