// The marshalled socket's data path beside established implementations.
//
// tcp_echo_64MB: a loopback client streams 64 MiB to a server that echoes every byte back,
// and reads it all back. Ours: the server socket is owned by a "vexo.user" worker and every
// block crosses to it from the network thread and back. Boost.Asio: an async echo on one
// io_context thread. Hand-over floor: the least an echo costs whose data cross to an owner
// thread and back, as ours must: a plain I/O thread reads what waits (up to 128 KiB), hands
// it to an owner thread through a locked queue and an eventfd, the owner hands it back through
// a locked queue and a byte on a socket pair, and the I/O thread writes it; no blocks, no
// library. It is there to compare with (the goal is judged against Asio only): what it costs
// beside Asio is what the hand-over itself costs on this machine. Counters: bytes per second
// and process CPU milliseconds per MiB.
//
// udp_datagrams/<senders>: 64-byte datagrams from 1, 64 or 1024 loopback senders in turn,
// 128 at a time (the sender waits until the receiver has counted them, so nothing is lost
// to a full receive buffer). Ours: through the UDP acceptor to a worker's sink, a socket per
// sender. Plain: one thread reading with recvmmsg in batches of 64. Counters: datagrams per
// second and process CPU microseconds per datagram.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "support/bench_goal.h"

namespace {

// The echo within 1.5 times Asio's time; datagrams within 1.3 times a plain recvmmsg reader.
[[maybe_unused]] const bool echo_goal = bench_goal("tcp_echo_64MB/real_time", 1 / 1.5, "asio");
[[maybe_unused]] const bool udp_goal_1 = bench_goal("udp_datagrams/1/real_time", 1 / 1.3);
[[maybe_unused]] const bool udp_goal_64 = bench_goal("udp_datagrams/64/real_time", 1 / 1.3);
[[maybe_unused]] const bool udp_goal_1024 = bench_goal("udp_datagrams/1024/real_time", 1 / 1.3);

constexpr size_t kEchoBytes = 64u << 20;
constexpr int kDatagrams = 200000;
constexpr int kWindow = 128;
constexpr int kDatagramSize = 64;

double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

class call_msg final : public tvn::msg_it {
public:
    explicit call_msg(std::function<void()> fn) : msg_it(0), fn_(std::move(fn)) {}
    void process() override { fn_(); }

private:
    std::function<void()> fn_;
};

// A "vexo.user" worker that owns the sockets.
class worker_thread {
public:
    worker_thread() {
        tvn::util_init();
        thread_ = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::event | tvn::thread_flag::coalesce,
                                                       8192, tvn::thread_type::user, true, "vexo.user");
    }
    ~worker_thread() { thread_->stop(); }
    void run(std::function<void()> fn) {
        std::promise<void> done;
        auto msg = tvn::make_msg<call_msg>([&] {
            fn();
            done.set_value();
        });
        thread_->post_to_inbox(msg.get());
        msg.release();
        done.get_future().wait();
    }
    // Returns once the network thread has handled what the worker sent it so far.
    void sync_network() {
        std::promise<void> done;
        run([&] {
            auto network = tvn::thread_mgr_t::instance()->find_by_type(tvn::thread_type::network);
            auto msg = tvn::make_msg<call_msg>([&] { done.set_value(); });
            network->post(msg.get());
            msg.release();
        });
        done.get_future().wait();
    }

private:
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> thread_;
};

// The server side of our echo and datagram cases: echoes stream data and counts datagrams.
// What the socket refuses to send waits in order until it may send again, and meanwhile the
// socket stops reading, as Asio's echo reads again only once its write is done.
class bench_sink final : public tvn::async_socket_sink_it, public tvn::ref_count_t<tvn::null_lock> {
public:
    explicit bench_sink(bool echo) : echo_(echo) {}
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<tvn::null_lock>::query(id, version);
    }
    void on_accept(int32_t result, tvn::async_socket_it* socket, tvn::thread_wrapper_t*) override {
        if (result == 0) accepted_.emplace_back(socket);
    }
    int on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* socket, tvn::socket_ctx_t*) override {
        if (!echo_) {
            datagrams.fetch_add(1, std::memory_order_release);
            return 0;
        }
        waiting_.push_back(chain->duplicate());
        flush(socket);
        return 0;
    }
    void on_send(int32_t result, tvn::async_socket_it* socket) override { flush(socket); }
    void on_close(int32_t, tvn::async_socket_it*) override {}
    void close_all() {
        for (auto& s : accepted_)
            s->close(0);
        accepted_.clear();
        for (auto* c : waiting_)
            c->release();
        waiting_.clear();
    }

    std::atomic<int64_t> datagrams{0};

private:
    void flush(tvn::async_socket_it* socket) {
        while (!waiting_.empty()) {
            tvn::async_socket_param_t param;
            if (socket->send_post(waiting_.front(), nullptr, &param) != 0) {
                if (!paused_) paused_ = socket->set_opt(tvn::sock_opt::pause_read, this) == tvn::rc::pending;
                return;
            }
            waiting_.front()->release();
            waiting_.pop_front();
        }
        if (paused_) paused_ = socket->set_opt(tvn::sock_opt::pause_read, nullptr) != tvn::rc::pending;
    }

    const bool echo_;
    bool paused_ = false;
    std::deque<tvn::msg_db_t*> waiting_;
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> accepted_;
};

// Streams kEchoBytes to port and reads them back; true when every byte came back.
bool echo_client(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return false;
    }
    std::thread writer([fd] {
        std::vector<char> block(65536, 'e');
        size_t sent = 0;
        while (sent < kEchoBytes) {
            const ssize_t n =
                ::send(fd, block.data(), std::min(block.size(), kEchoBytes - sent), MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    });
    std::vector<char> in(65536);
    size_t got = 0;
    while (got < kEchoBytes) {
        const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    writer.join();
    ::close(fd);
    return got == kEchoBytes;
}

void report_stream(benchmark::State& state, double cpu) {
    const double mib = static_cast<double>(state.iterations()) * kEchoBytes / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEchoBytes));
    state.counters["cpu_ms_per_MiB"] = cpu * 1000.0 / mib;
}

// Process CPU (senders and receiver alike) per datagram: less swayed by a busy machine than
// the time.
void report_datagrams(benchmark::State& state, double cpu) {
    state.SetItemsProcessed(state.iterations() * kDatagrams);
    state.counters["cpu_us_per_datagram"] =
        cpu * 1e6 / (static_cast<double>(state.iterations()) * kDatagrams);
}

void tcp_echo_miravon(benchmark::State& state) {
    worker_thread worker;
    tvn::ref_auto_ptr<bench_sink> sink(new bench_sink(true));
    tvn::ref_auto_ptr<tvn::async_socket_it> listener;
    worker.run([&] { listener = tvn::create_listen_socket("tcp://127.0.0.1:0", sink.get(), 8, nullptr); });
    worker.sync_network();
    tvn::socket_ctx_t* local = nullptr;
    worker.run([&] { listener->get_opt(tvn::sock_opt::local_ctx, &local); });
    const uint16_t port = local->m_port;
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        if (!echo_client(port)) state.SkipWithError("echo incomplete");
        cpu += process_cpu_seconds() - before;
    }
    report_stream(state, cpu);
    worker.run([&] {
        sink->close_all();
        listener->close(0);
        listener = nullptr;
    });
}
BENCHMARK(tcp_echo_miravon)->Name("tcp_echo_64MB/miravon")->Unit(benchmark::kMillisecond)->UseRealTime();

class asio_echo_session : public std::enable_shared_from_this<asio_echo_session> {
public:
    explicit asio_echo_session(boost::asio::ip::tcp::socket s) : socket_(std::move(s)) {}
    void start() { read(); }

private:
    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(
            boost::asio::buffer(buffer_), [this, self](boost::system::error_code ec, size_t n) {
                if (ec) return;
                boost::asio::async_write(socket_, boost::asio::buffer(buffer_, n),
                                         [this, self](boost::system::error_code ec2, size_t) {
                                             if (!ec2) read();
                                         });
            });
    }
    boost::asio::ip::tcp::socket socket_;
    char buffer_[65536];
};

void tcp_echo_asio(benchmark::State& state) {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor acceptor(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::function<void()> accept = [&] {
        acceptor.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
            if (!ec) std::make_shared<asio_echo_session>(std::move(s))->start();
            accept();
        });
    };
    accept();
    auto guard = boost::asio::make_work_guard(ctx);
    std::thread loop([&] { ctx.run(); });
    const uint16_t port = acceptor.local_endpoint().port();
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        if (!echo_client(port)) state.SkipWithError("echo incomplete");
        cpu += process_cpu_seconds() - before;
    }
    report_stream(state, cpu);
    guard.reset();
    ctx.stop();
    loop.join();
}
BENCHMARK(tcp_echo_asio)->Name("tcp_echo_64MB/asio")->Unit(benchmark::kMillisecond)->UseRealTime();

// The hand-over floor's server: one connection at a time, echoed through an owner thread.
class handover_echo_server {
public:
    handover_echo_server() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(0);
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        ::listen(listener_, 8);
        to_owner_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, to_io_);
        owner_ = std::thread([this] { run_owner(); });
        io_ = std::thread([this] { run_io(); });
    }
    ~handover_echo_server() {
        ::shutdown(listener_, SHUT_RDWR);
        io_.join();
        hand_to_owner(nullptr);  // the owner's end
        owner_.join();
        ::close(listener_);
        ::close(to_owner_);
        ::close(to_io_[0]);
        ::close(to_io_[1]);
    }
    uint16_t port() const { return port_of(listener_); }

private:
    using chunk = std::vector<char>;

    void hand_to_owner(chunk* c) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            to_owner_queue_.push_back(c);
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(to_owner_, &one, sizeof(one));
    }
    void run_owner() {
        for (;;) {
            pollfd p{to_owner_, POLLIN, 0};
            ::poll(&p, 1, -1);
            uint64_t count;
            [[maybe_unused]] const ssize_t n = ::read(to_owner_, &count, sizeof(count));
            std::deque<chunk*> got;
            {
                std::lock_guard<std::mutex> guard(lock_);
                got.swap(to_owner_queue_);
            }
            bool end = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (chunk* c : got) {
                    if (c) to_io_queue_.push_back(c);
                    end = end || !c;
                }
            }
            const char wake = 0;
            ::send(to_io_[1], &wake, 1, MSG_NOSIGNAL);
            if (end) return;
        }
    }
    void run_io() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) return;
            echo(fd);
            ::close(fd);
        }
    }
    void echo(int fd) {
        std::deque<std::pair<chunk*, size_t>> out;
        bool reading = true;
        while (reading || !out.empty()) {
            pollfd p[2] = {{fd, static_cast<short>((reading ? POLLIN : 0) | (out.empty() ? 0 : POLLOUT)), 0},
                           {to_io_[0], POLLIN, 0}};
            ::poll(p, 2, -1);
            if (p[1].revents & POLLIN) {
                char wake;
                [[maybe_unused]] const ssize_t n = ::recv(to_io_[0], &wake, 1, 0);
                std::lock_guard<std::mutex> guard(lock_);
                for (chunk* c : to_io_queue_)
                    out.emplace_back(c, 0);
                to_io_queue_.clear();
            }
            if (reading && (p[0].revents & (POLLIN | POLLHUP))) {
                auto* c = new chunk(128 << 10);
                const ssize_t n = ::recv(fd, c->data(), c->size(), 0);
                if (n > 0) {
                    c->resize(static_cast<size_t>(n));
                    hand_to_owner(c);
                } else {
                    delete c;
                    if (n == 0) reading = false;
                }
            }
            while (!out.empty()) {
                auto& [c, done] = out.front();
                const ssize_t n = ::send(fd, c->data() + done, c->size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
                if (done < c->size()) break;
                delete c;
                out.pop_front();
            }
        }
    }

    int listener_ = -1;
    int to_owner_ = -1;
    int to_io_[2] = {-1, -1};
    std::mutex lock_;
    std::deque<chunk*> to_owner_queue_;
    std::deque<chunk*> to_io_queue_;
    std::thread owner_;
    std::thread io_;
};

void tcp_echo_handover_floor(benchmark::State& state) {
    handover_echo_server server;
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        if (!echo_client(server.port())) state.SkipWithError("echo incomplete");
        cpu += process_cpu_seconds() - before;
    }
    report_stream(state, cpu);
}
BENCHMARK(tcp_echo_handover_floor)
    ->Name("tcp_echo_64MB/handover_floor")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Sends kDatagrams from `senders` sockets in turn, kWindow at a time, waiting each time
// until received() has caught up. False when the receiver stalls.
bool send_datagrams(std::vector<int>& senders, uint16_t port, const std::function<int64_t()>& received) {
    const sockaddr_in to = loopback(port);
    char payload[kDatagramSize] = {};
    const int64_t start = received();
    size_t next = 0;
    for (int sent = 0; sent < kDatagrams;) {
        const int burst = std::min(kWindow, kDatagrams - sent);
        for (int i = 0; i < burst; ++i) {
            ::sendto(senders[next], payload, sizeof(payload), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof(to));
            next = (next + 1) % senders.size();
        }
        sent += burst;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (received() - start < sent) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::yield();
        }
    }
    return true;
}

std::vector<int> open_senders(int n) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopback(0);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
        fds.push_back(fd);
    }
    return fds;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds)
        ::close(fd);
}

void udp_miravon(benchmark::State& state) {
    auto senders = open_senders(static_cast<int>(state.range(0)));
    worker_thread worker;
    tvn::ref_auto_ptr<bench_sink> sink(new bench_sink(false));
    tvn::ref_auto_ptr<tvn::async_socket_it> listener;
    worker.run([&] { listener = tvn::create_listen_socket("udp://127.0.0.1:0", sink.get(), 0, nullptr); });
    worker.sync_network();
    tvn::socket_ctx_t* local = nullptr;
    worker.run([&] { listener->get_opt(tvn::sock_opt::local_ctx, &local); });
    const uint16_t port = local->m_port;
    auto received = [&] { return sink->datagrams.load(std::memory_order_acquire); };
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        if (!send_datagrams(senders, port, received)) state.SkipWithError("datagrams lost");
        cpu += process_cpu_seconds() - before;
    }
    report_datagrams(state, cpu);
    worker.run([&] {
        sink->close_all();
        listener->close(0);
        listener = nullptr;
    });
    close_all(senders);
}
BENCHMARK(udp_miravon)
    ->Name("udp_datagrams/miravon")
    ->Arg(1)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void udp_recvmmsg(benchmark::State& state) {
    auto senders = open_senders(static_cast<int>(state.range(0)));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
    std::atomic<int64_t> count{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        constexpr int kBatch = 64;
        char buffers[kBatch][2048];
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        sockaddr_storage from[kBatch];
        while (!stop.load(std::memory_order_acquire)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {buffers[i], sizeof(buffers[i])};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
            }
            const int n = ::recvmmsg(fd, msgs, kBatch, 0, nullptr);
            if (n > 0) count.fetch_add(n, std::memory_order_release);
        }
    });
    auto received = [&] { return count.load(std::memory_order_acquire); };
    double cpu = 0;
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        if (!send_datagrams(senders, port_of(fd), received)) state.SkipWithError("datagrams lost");
        cpu += process_cpu_seconds() - before;
    }
    report_datagrams(state, cpu);
    stop = true;
    reader.join();
    ::close(fd);
    close_all(senders);
}
BENCHMARK(udp_recvmmsg)
    ->Name("udp_datagrams/recvmmsg")
    ->Arg(1)
    ->Arg(64)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
