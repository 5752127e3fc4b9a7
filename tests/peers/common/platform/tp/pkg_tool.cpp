// Our package sockets, made through the socket library, for the share client's package module
// to talk to over loopback.
//   pkg_tool serve SCHEME               listens on 127.0.0.1, prints "ready PORT", then for
//                                       every accepted client "accept", echoes each message
//                                       and prints "msg LENGTH"; a message "quit" ends it
//   pkg_tool connect SCHEME PORT VERSION HEX...
//                                       connects with that version, prints "connected" (or
//                                       "failed N"), sends each message, prints the echoes as
//                                       "msg HEX", closes and ends
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "tests/common/platform/tp/pkg_owner.h"

namespace {

using tp_test::owner_sink;
using tp_test::worker_thread;

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += static_cast<char>(std::stoul(h.substr(i, 2), nullptr, 16));
    return out;
}

// Echoes every message on the socket it came from.
class echo_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*) override {
        if (result == 0 && socket) {
            sockets_.emplace_back(socket);
            std::printf("accept\n");
            std::fflush(stdout);
        }
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* socket, tvn::socket_ctx_t*) override {
        std::string bytes(chain->length(), '\0');
        chain->read_at(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
        std::printf("msg %zu\n", bytes.size());
        std::fflush(stdout);
        if (bytes == "quit") {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
            cv_.notify_all();
            return 0;
        }
        // A socket that refuses (its window is full) says so with on_send(0) later: the echoes
        // wait in order until then.
        backlog_.push_back(bytes);
        drain(socket);
        return 0;
    }
    void on_send(int32_t code, tvn::async_socket_it* socket) override {
        if (code == 0) drain(socket);
    }
    void drain(tvn::async_socket_it* socket) {
        while (!backlog_.empty() && tp_test::send_text(socket, backlog_.front()) == 0)
            backlog_.pop_front();
    }
    void on_close(int32_t reason, tvn::async_socket_it*) override {
        std::printf("close %d\n", reason);
        std::fflush(stdout);
    }
    void wait_quit() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::seconds(60), [&] { return quit_; });
    }
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> sockets_;

private:
    std::deque<std::string> backlog_;  // on the owner thread
    std::mutex m_;
    std::condition_variable cv_;
    bool quit_ = false;
};

int serve(worker_thread& worker, const std::string& scheme) {
    tvn::ref_auto_ptr<echo_sink> sink(new echo_sink);
    tvn::ref_auto_ptr<tvn::async_socket_it> listener;
    worker.run([&] {
        listener = tvn::create_listen_socket((scheme + "://127.0.0.1:0").c_str(), sink.get(), 8, nullptr);
    });
    if (!listener) return 1;
    worker.sync_network();
    uint16_t port = 0;
    worker.run([&] {
        tvn::socket_ctx_t* local = nullptr;
        listener->get_opt(tvn::sock_opt::local_ctx, &local);
        port = local ? local->m_port : 0;
    });
    std::printf("ready %u\n", port);
    std::fflush(stdout);
    sink->wait_quit();
    worker.run([&] {
        for (auto& s : sink->sockets_)
            s->close(0);
        sink->sockets_.clear();
        listener->close(0);
        listener.release();
    });
    return 0;
}

int connect(worker_thread& worker, const std::string& scheme, const std::string& port, int version,
            const std::vector<std::string>& messages) {
    tvn::ref_auto_ptr<owner_sink> sink(new owner_sink);
    tvn::ref_auto_ptr<tvn::async_socket_it> socket;
    const std::string url = scheme + "://127.0.0.1:" + port;
    worker.run([&] {
        tvn::ref_auto_ptr<tvn::socket_ctx_t> local(
            tvn::socket_ctx_t::create((scheme + "://0.0.0.0:0").c_str(), 0, 0, nullptr));
        tvn::ref_auto_ptr<tvn::socket_ctx_t> remote(tvn::socket_ctx_t::create(url.c_str(), 0, 0, nullptr));
        local->m_version = version & 0xFF;
        if (scheme.rfind("rlb", 0) == 0) local->m_retries = -1;  // a reliable channel that never gives a packet up
        if (version & 0x100) local->m_kind |= tvn::kind::udpv;
        remote->resolve();
        socket = tvn::create_async_socket(local.get(), nullptr);
        if (socket) socket->connect(remote.get(), sink.get(), 5000, nullptr);
    });
    if (!socket || !sink->wait([&] { return !sink->events.empty(); })) {
        std::printf("failed none\n");
        return 1;
    }
    if (sink->events[0] != "accept 0") {
        std::printf("failed %s\n", sink->events[0].c_str());
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    for (const std::string& m : messages) {
        const size_t before = sink->received().size();
        const std::string payload = unhex(m);
        worker.run([&] { tp_test::send_text(socket.get(), payload); });
        if (!sink->wait([&] { return sink->received_locked().size() >= before + payload.size(); })) {
            std::printf("timeout\n");
            return 1;
        }
        std::printf("msg %s\n", hex(sink->received().substr(before)).c_str());
        std::fflush(stdout);
    }
    worker.run([&] {
        socket->close(0);
        socket.release();
        sink->sockets.clear();
    });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (tvn::util_init() != 0) return 1;
    tvn::register_pkg_sockets();
    int r = 2;
    {
        worker_thread worker;
        const std::string verb = argv[1];
        if (verb == "serve") {
            r = serve(worker, argv[2]);
        } else if (verb == "connect" && argc >= 5) {
            // "3c": version 3 asking for the check value (over UDP).
            const bool check = std::string(argv[4]).find('c') != std::string::npos;
            r = connect(worker, argv[2], argv[3], std::atoi(argv[4]) | (check ? 0x100 : 0),
                        std::vector<std::string>(argv + 5, argv + argc));
        }
    }
    tvn::util_uninit();
    return r;
}
