// A real network thread for the socket I/O and connector tests, a sink that records what it
// is told, and an owner socket that keeps the I/O object it is handed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/event.h"
#include "common/platform/util/io_loop.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/uuid.h"

namespace net_test {

inline constexpr auto kBound = std::chrono::seconds(10);

// Runs a function on the thread that processes it.
class call_msg final : public tvn::msg_it {
public:
    explicit call_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    std::function<void()> fn_;
};

// Runs fn on thread (through its inbox) and returns once it has run; whatever was posted to
// the thread's inbox before has been processed by then. It waits as long as that takes: the
// call uses the caller's stack, so returning before it ran would leave it reading freed
// memory, and a slow (sanitized, loaded) run is not a failure. A thread that never runs it is
// stopped by the test's own time limit.
inline void run_on(tvn::thread_wrapper_t* thread, std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto msg = tvn::make_msg<call_msg>([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    ASSERT_EQ(thread->post_to_inbox(msg.get()), 0);
    msg.release();
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

// A socket I/O thread like "vexo.network", with its loop.
class network_thread {
public:
    network_thread() {
        thread_ = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::io | tvn::thread_flag::coalesce,
                                                       8192, 4, true, "vexo.network");
    }
    ~network_thread() {
        if (thread_) thread_->stop();
    }
    bool ok() const { return thread_ && thread_->get_select(); }
    tvn::thread_wrapper_t* thread() const { return thread_.get(); }
    tvn::io_repo_t* loop() const { return thread_->get_select(); }

    // Runs fn on the network thread and returns once it has run.
    void run(std::function<void()> fn) { run_on(thread_.get(), std::move(fn)); }

private:
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
};

// Records every event as a line ("error 10054", "close 502", "connect 0") and the data bytes
// with the size of each block. Called on the network thread, read by the test thread.
class recording_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*) override {
        {
            std::lock_guard<std::mutex> lock(m_);
            if (keep_accepted && socket) accepted_.push_back(socket);
        }
        add("accept " + std::to_string(result));
    }
    void on_connect_ex(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t* thread,
                       tvn::socket_ctx_t* ctx) override {
        std::lock_guard<std::mutex> lock(m_);
        connected_ = socket;
        if (keep_connected && socket) kept_.push_back(socket);
        connect_thread_ = thread;
        connect_ctx_ = ctx;
        events_.push_back("connect " + std::to_string(result) + (socket ? " socket" : " none"));
        cv_.notify_all();
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t* ctx) override {
        std::lock_guard<std::mutex> lock(m_);
        for (tvn::msg_db_t* b = chain; b; b = b->next()) {
            block_sizes_.push_back(b->block_length());
            data_.append(reinterpret_cast<const char*>(b->rd_ptr()), b->block_length());
        }
        senders_.push_back(ctx ? ctx->get_display_addr() + ":" + std::to_string(ctx->m_port) : "none");
        if (owns_chains) chain->release();
        cv_.notify_all();
        return 0;
    }
    void on_send(int32_t result, tvn::async_socket_it*) override { add("send " + std::to_string(result)); }
    void on_close(int32_t reason, tvn::async_socket_it*) override { add("close " + std::to_string(reason)); }
    void on_error(int32_t sys_err, int32_t user_err, tvn::async_socket_it*) override {
        {
            std::lock_guard<std::mutex> lock(m_);
            user_errors_.push_back(user_err);
        }
        add("error " + std::to_string(sys_err));
    }

    // The layers of the network thread hand their sink the chain; an owner's socket keeps it
    // and releases it after the call.
    bool owns_chains = true;
    // Whether on_accept keeps the socket it is handed (take_accepted gives them out).
    bool keep_accepted = false;

    // Waits until pred holds over the recorded state; false after the bound.
    bool wait(const std::function<bool(const recording_sink&)>& pred) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, kBound, [&] { return pred(*this); });
    }
    bool wait_event(const std::string& event) {
        return wait([&](const recording_sink& s) { return s.has(event); });
    }
    bool wait_bytes(size_t n) {
        return wait([&](const recording_sink& s) { return s.data_.size() >= n; });
    }
    size_t event_count() const { return events_.size(); }  // inside a wait predicate
    bool has(const std::string& event) const {
        for (const auto& e : events_)
            if (e == event) return true;
        return false;
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(m_);
        return events_;
    }
    std::string data() {
        std::lock_guard<std::mutex> lock(m_);
        return data_;
    }
    std::vector<uint32_t> block_sizes() {
        std::lock_guard<std::mutex> lock(m_);
        return block_sizes_;
    }
    // The sockets handed over by on_accept, held (release them on the thread they belong to).
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> take_accepted() {
        std::lock_guard<std::mutex> lock(m_);
        return std::move(accepted_);
    }
    // The library's own code of each on_error, in order.
    std::vector<int32_t> user_errors() {
        std::lock_guard<std::mutex> lock(m_);
        return user_errors_;
    }
    std::vector<std::string> senders() {
        std::lock_guard<std::mutex> lock(m_);
        return senders_;
    }
    tvn::async_socket_it* connected() {
        std::lock_guard<std::mutex> lock(m_);
        return connected_;
    }
    tvn::thread_wrapper_t* connect_thread() {
        std::lock_guard<std::mutex> lock(m_);
        return connect_thread_;
    }
    tvn::socket_ctx_t* connect_ctx() {
        std::lock_guard<std::mutex> lock(m_);
        return connect_ctx_;
    }
    // Lets go of the kept sockets (on the network thread: they are its objects).
    void drop_kept() {
        std::lock_guard<std::mutex> lock(m_);
        kept_.clear();
    }

    // Keeps every socket a connect report hands over, as an owner would (set before use).
    bool keep_connected = false;

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
    std::string data_;
    std::vector<uint32_t> block_sizes_;
    std::vector<std::string> senders_;
    std::vector<int32_t> user_errors_;
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> accepted_;
    tvn::async_socket_it* connected_ = nullptr;
    tvn::thread_wrapper_t* connect_thread_ = nullptr;
    tvn::socket_ctx_t* connect_ctx_ = nullptr;
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> kept_;
};

// A socket for tests to stand in for another: reference counted, and every operation a
// test does not override is refused (999) or ignored.
class stub_socket : public tvn::counted_interfaces_t<tvn::ref_count_t<tvn::null_lock>, tvn::async_socket_it> {
public:
    int connect(tvn::socket_ctx_t*, tvn::async_socket_sink_it*, uint32_t, tvn::proxy_ctx_t*) override {
        return 999;
    }
    int listen(tvn::async_socket_sink_it*, int32_t) override { return 999; }
    int send_post(tvn::msg_db_t*, tvn::postpone_it*, tvn::async_socket_param_t*) override { return 999; }
    int close(int32_t) override { return 0; }
    int set_opt(int32_t, void*) override { return 999; }
    int get_opt(int32_t, void*) override { return 999; }
    void set_sink(tvn::async_socket_sink_it*) override {}
    tvn::async_socket_sink_it* get_sink() override { return nullptr; }
};

// The socket that asked for a connection: keeps the I/O object a connector hands it.
class owner_socket final : public net_test::stub_socket {
public:
    int close(int32_t) override {
        io = nullptr;
        return 0;
    }
    int set_opt(int32_t option, void* value) override {
        if (option != 0) return 999;
        io = static_cast<tvn::async_socket_it*>(value);
        return 0;
    }

    tvn::ref_auto_ptr<tvn::async_socket_it> io;  // touched on the network thread only
};

// A chain of `blocks` blocks of `each` bytes, byte i of the whole chain being 'a' + i % 26.
inline tvn::msg_db_t* pattern_chain(uint32_t blocks, uint32_t each) {
    tvn::msg_db_t* head = nullptr;
    uint32_t at = 0;
    for (uint32_t b = 0; b < blocks; ++b) {
        tvn::msg_db_t* block = tvn::msg_db_t::alloc(static_cast<int32_t>(each));
        std::string bytes;
        for (uint32_t i = 0; i < each; ++i)
            bytes.push_back(static_cast<char>('a' + (at++ % 26)));
        uint32_t written = 0;
        block->write(bytes.data(), each, &written);
        if (head) {
            head->append(block);
        } else {
            head = block;
        }
    }
    return head;
}

inline tvn::uuid_t random_uuid() {
    tvn::uuid_t id;
    id.generate();
    return id;
}

inline tvn::msg_db_t* block_of(const std::string& bytes) {
    tvn::msg_db_t* block = tvn::msg_db_t::alloc(static_cast<int32_t>(bytes.size()));
    uint32_t written = 0;
    block->write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    return block;
}

inline std::string pattern(uint32_t n, uint32_t from = 0) {
    std::string s;
    for (uint32_t i = from; i < from + n; ++i)
        s.push_back(static_cast<char>('a' + (i % 26)));
    return s;
}

}  // namespace net_test
