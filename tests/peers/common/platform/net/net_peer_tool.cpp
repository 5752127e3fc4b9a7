// Drives the socket library for the peer checks: sends marked traffic to a loopback port so
// that a packet capture can read the IP headers.
//
//   net_peer_tool udp-dscp <port> <tos> <count>   datagrams to 127.0.0.1:<port>
//   net_peer_tool tcp-dscp <port> <tos> <count>   a connection to 127.0.0.1:<port> made by the
//                                                 TCP connector on a network thread, <count>
//                                                 sends on it, then an orderly close
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/uio.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "common/platform/net/connector.h"
#include "common/platform/net/socket_base.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/net/socket_io.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"

namespace {

tvn::ref_auto_ptr<tvn::socket_ctx_t> ctx(const std::string& url) {
    return tvn::ref_auto_ptr<tvn::socket_ctx_t>(tvn::socket_ctx_t::create(url.c_str(), 0, -1, nullptr));
}

// Returns 0 only if the socket opened, took the option and sent every datagram whole; the first
// failure ends the run with 1. A count of 0 or less sends nothing and still returns 0.
int udp_dscp(const char* port, int tos, int count) {
    auto local = ctx("udp://0.0.0.0:0");
    // The TOS goes into the local context before the socket is built from it. The value is passed
    // on as given, without a shift: in an IP header the DSCP is the upper six bits of that byte,
    // so 184 there reads as DSCP 46 (184 >> 2).
    local->set_tos(tos, false);
    auto peer = ctx(std::string("udp://127.0.0.1:") + port);
    auto socket = tvn::make_ref<tvn::socket_base_t>(local, peer);
    if (!socket->is_open()) return 1;
    if (socket->set_opt(IPPROTO_IP, IP_TOS, nullptr, 0, false) != 0) return 1;
    char payload[] = "miravon-dscp";
    // The array holds 13 bytes with its terminating NUL; the minus one leaves the 12 characters as
    // payload, and 12 is what each send must return.
    iovec part{payload, sizeof(payload) - 1};
    for (int i = 0; i < count; ++i) {
        if (socket->sendtov(&part, 1) != static_cast<int>(part.iov_len)) return 1;
    }
    return 0;
}

// Waits for the connector's report, from the network thread, and keeps the connection.
class connect_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t, tvn::async_socket_it*, tvn::thread_wrapper_t*) override {}
    void on_connect_ex(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*,
                       tvn::socket_ctx_t*) override {
        std::lock_guard<std::mutex> lock(m_);
        // Result and socket change under one lock, so wait() can't see the result without the
        // connection that came with it.
        result_ = result;
        socket_ = socket;
        cv_.notify_all();
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it*, tvn::socket_ctx_t*) override {
        chain->release();
        return 0;
    }
    void on_send(int32_t, tvn::async_socket_it*) override {}
    void on_close(int32_t, tvn::async_socket_it*) override {}
    void on_error(int32_t, int32_t, tvn::async_socket_it*) override {}

    // Whether the connection was made (false after a failure or 10 s).
    bool wait() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate covers a report that came before the wait began, as well as spurious
        // wakeups. On a timeout result_ is still -1, so the test below gives false.
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return result_ != -1; });
        return result_ == 0 && socket_;
    }
    // The connection; on the network thread, where its count lives.
    tvn::ref_auto_ptr<tvn::async_socket_it> take() {
        std::lock_guard<std::mutex> lock(m_);
        return std::move(socket_);
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // -1 means that no report has come yet; wait() sleeps as long as it reads this value.
    int32_t result_ = -1;
    tvn::ref_auto_ptr<tvn::async_socket_it> socket_;
};

class call_msg final : public tvn::msg_it {
public:
    explicit call_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    std::function<void()> fn_;
};

// Runs fn on the thread and waits until it ran.
bool run_on(tvn::thread_wrapper_t* thread, std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto msg = tvn::make_msg<call_msg>([&] {
        fn();
        // Setting done and notifying under the lock keeps the waiter from returning, and so
        // destroying cv, before notify_all has finished.
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_all();
    });
    // If the post fails, msg still holds the message on return; it is let go only once the inbox
    // has accepted it.
    if (thread->post_to_inbox(msg.get()) != 0) return false;
    msg.release();
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
}

int tcp_dscp(const char* port, int tos, int count) {
    auto net = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::io | tvn::thread_flag::coalesce, 8192,
                                                    4, true, "vexo.network");
    if (!net || !net->get_select()) return 1;
    auto sink = tvn::make_ref<connect_sink>();
    auto local = ctx("tcp://0.0.0.0:0");
    local->set_tos(tos, false);
    auto remote = ctx(std::string("tcp://127.0.0.1:") + port);
    tvn::ref_auto_ptr<tvn::tcp_connector_t> connector(tvn::tcp_connector_t::create());
    // Stays -1 if the connect call never ran, which then counts as a failure.
    int rv = -1;
    run_on(net, [&] { rv = connector->connect(sink, nullptr, net->get_select(), remote, local); });
    // Waits on the calling thread, since the report comes from the network thread, which must stay
    // free to deliver it. A connect that fails at once skips the wait of up to 10 s.
    bool sent = rv == 0 && sink->wait();
    // Posted after a failure too, so that the connection, if there is one, and the connector are
    // let go on the network thread. With sent false the loop sends nothing.
    run_on(net, [&] {
        tvn::ref_auto_ptr<tvn::async_socket_it> io = sink->take();
        for (int i = 0; sent && i < count; ++i) {
            tvn::msg_db_t* chain = tvn::msg_db_t::alloc(16);
            uint32_t written = 0;
            chain->write("miravon-dscp", 12, &written);
            tvn::async_socket_param_t param;
            sent = io->send_post(chain, nullptr, &param) == 0;
            // This reference is dropped whether or not the send succeeded.
            chain->release();
        }
        if (io) io->close(0);
        connector.release();
    });
    // Comes after the second run_on, because the close needs the thread still running.
    net->stop();
    return sent ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "udp-dscp") == 0) {
        return udp_dscp(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (argc == 5 && std::strcmp(argv[1], "tcp-dscp") == 0) {
        // The thread manager is used only on this path. tcp_dscp has returned, and its local
        // references are gone, before util_uninit runs.
        tvn::util_init();
        const int rv = tcp_dscp(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
        tvn::util_uninit();
        return rv;
    }
    std::fprintf(stderr, "usage: net_peer_tool udp-dscp|tcp-dscp <port> <tos> <count>\n");
    return 2;
}
