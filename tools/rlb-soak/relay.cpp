/*
 * Runs one thread that polls a wake pipe, a listening socket and the sockets of the current
 * connections, and passes on what arrives. The constructor opens the pipe and the socket before it
 * starts the thread; the destructor stops and joins the thread before it closes them. Other
 * threads reach the loop through the atomic stop and cut flags, checked at the top of each pass,
 * and read the counters under counts_lock_. Flows and socket pairs are locals of the loop and need
 * no lock.
 */
#include "tools/rlb-soak/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace rlb_soak {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Binding to port 0 lets the kernel pick a free port, which getsockname() reads back. On failure
// the result is -1 and *port is left as it was.
int bound_socket(int type, uint16_t* port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = loopback(0);
    socklen_t n = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0) ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// On a datagram socket connect() only fixes the peer, so plain send() works and recv() takes
// datagrams from the server alone. Each flow also gets its own local port, by which the server can
// tell flows apart.
int connected_socket(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may take only a part, so the loop goes on from where it stopped. The sockets are
// blocking: a full send buffer makes the relay wait here, not lose stream bytes. MSG_NOSIGNAL
// turns a closed peer into an error where SIGPIPE would end the process.
bool write_all(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Closes with a reset, as a broken path does.
void reset_close(int fd) {
    // Linger on with zero seconds makes close() discard unsent data and send RST in place of FIN.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

using clock_type = std::chrono::steady_clock;
// A held datagram waits for the next one in its direction. After this time it goes out alone, so
// the last one of a burst is late, not lost.
constexpr auto kHoldLimit = std::chrono::milliseconds(5);

}  // namespace

// An early return leaves port_ at 0 and no thread running, which is how a caller sees a failed
// start. The thread comes last because run() uses the pipe and the socket at once.
relay_t::relay_t(const relay_options& options) : options_(options) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    listen_fd_ = bound_socket(options.tcp ? SOCK_STREAM : SOCK_DGRAM, &port_);
    if (listen_fd_ < 0) {
        port_ = 0;
        return;
    }
    thread_ = std::thread([this] { run(); });
}

// stop_ is set before the byte is written, so the woken loop finds it. A failed write only delays
// the end, as poll() times out within 50 ms. The descriptors may be closed only after join(), when
// the loop no longer polls them.
relay_t::~relay_t() {
    stop_.store(true);
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listen_fd_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

relay_counts relay_t::counts() const {
    std::lock_guard<std::mutex> lock(counts_lock_);
    return counts_;
}

void relay_t::run() {
    if (options_.tcp)
        run_tcp();
    else
        run_udp();
}

void relay_t::run_udp() {
    struct held_t {
        std::string bytes;
        clock_type::time_point since;
    };
    // One client address and port. After a cut the flow stays in the list with up at -1, so later
    // datagrams from that port are recognised and dropped instead of opening a new flow.
    struct flow_t {
        sockaddr_in client{};
        int up = -1;  // connected to the server; -1 once cut
        held_t held[2];  // 0 towards the server, 1 towards the client
    };
    // Held by pointer because by_fd keeps flow_t addresses during a pass in which a new client may
    // make this vector grow.
    std::vector<std::unique_ptr<flow_t>> flows;
    // The seed fixes the sequence of draws, but which datagram meets which draw depends on arrival
    // order, so two runs with one seed can lose different messages.
    std::mt19937 rng(options_.seed);
    std::uniform_real_distribution<double> chance(0, 1);

    // Replies leave through the listening socket, so the client sees them come from the port it
    // sent to.
    auto emit = [&](flow_t& f, int direction, const std::string& b) {
        if (direction == 0)
            (void)::send(f.up, b.data(), b.size(), 0);
        else
            (void)::sendto(listen_fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&f.client),
                           sizeof(f.client));
    };
    // Draws for loss first, then duplication, then reordering. With loss at 0.1, a draw of 0.05
    // drops the datagram and 0.4 lets it pass. forwarded rises by one even when two copies go out.
    auto pass = [&](flow_t& f, int direction, std::string b) {
        std::lock_guard<std::mutex> lock(counts_lock_);
        if (chance(rng) < options_.loss) {
            ++counts_.dropped;
            return;
        }
        ++counts_.forwarded;
        const bool twice = chance(rng) < options_.dup;
        if (twice) ++counts_.duplicated;
        held_t& h = f.held[direction];
        // Each direction has one slot, so a datagram is held only while the slot is empty. If A is
        // held and B passes next, B goes out first, then A, and the slot is free again.
        if (h.bytes.empty() && chance(rng) < options_.reorder) {
            ++counts_.reordered;
            h.bytes = std::move(b);
            h.since = clock_type::now();
            if (twice) emit(f, direction, h.bytes);
            return;
        }
        emit(f, direction, b);
        if (twice) emit(f, direction, b);
        if (!h.bytes.empty()) {
            emit(f, direction, h.bytes);
            h.bytes.clear();
        }
    };
    auto flush_old = [&] {
        const auto now = clock_type::now();
        for (auto& f : flows)
            for (int d = 0; d < 2; ++d)
                if (!f->held[d].bytes.empty() && f->up >= 0 && now - f->held[d].since >= kHoldLimit) {
                    emit(*f, d, f->held[d].bytes);
                    f->held[d].bytes.clear();
                }
    };

    std::vector<char> buffer(65536);
    while (!stop_.load()) {
        // exchange() reads and clears the request in one step, so it is carried out once. cut()
        // does not wake the loop; the poll timeout bounds the delay.
        if (cut_requested_.exchange(false)) {
            std::lock_guard<std::mutex> lock(counts_lock_);
            for (auto& f : flows)
                if (f->up >= 0) {
                    ::close(f->up);
                    f->up = -1;
                    ++counts_.cuts;
                }
        }
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        std::vector<flow_t*> by_fd;
        for (auto& f : flows)
            if (f->up >= 0) {
                fds.push_back({f->up, POLLIN, 0});
                by_fd.push_back(f.get());
            }
        // The 2 ms timeout lets flush_old() run when no traffic arrives.
        if (::poll(fds.data(), fds.size(), 2) < 0) break;
        if (fds[0].revents) {
            char drain[16];
            while (::read(wake_[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            sockaddr_in from{};
            socklen_t n = sizeof(from);
            const ssize_t r = ::recvfrom(listen_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &n);
            if (r >= 0) {
                flow_t* flow = nullptr;
                for (auto& f : flows)
                    if (f->client.sin_port == from.sin_port && f->client.sin_addr.s_addr == from.sin_addr.s_addr)
                        flow = f.get();
                if (!flow) {
                    flows.push_back(std::make_unique<flow_t>());
                    flow = flows.back().get();
                    flow->client = from;
                    flow->up = connected_socket(SOCK_DGRAM, options_.server_port);
                    std::lock_guard<std::mutex> lock(counts_lock_);
                    ++counts_.flows;
                }
                if (flow->up >= 0) {
                    pass(*flow, 0, std::string(buffer.data(), static_cast<size_t>(r)));
                } else {
                    std::lock_guard<std::mutex> lock(counts_lock_);
                    ++counts_.dropped;
                }
            }
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            const ssize_t r = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (r >= 0) pass(*by_fd[i - 2], 1, std::string(buffer.data(), static_cast<size_t>(r)));
        }
        flush_old();
    }
    for (auto& f : flows)
        if (f->up >= 0) ::close(f->up);
}

void relay_t::run_tcp() {
    struct pair_t {
        int client, server;
    };
    std::vector<pair_t> pairs;
    std::vector<char> buffer(65536);
    // Erasing shifts the pairs behind i, so a loop that walks fds must stop after this call.
    auto drop = [&](size_t i, bool reset) {
        for (int fd : {pairs[i].client, pairs[i].server})
            reset ? reset_close(fd) : (void)::close(fd);
        pairs.erase(pairs.begin() + static_cast<long>(i));
    };
    while (!stop_.load()) {
        if (cut_requested_.exchange(false)) {
            std::lock_guard<std::mutex> lock(counts_lock_);
            counts_.cuts += pairs.size();
            while (!pairs.empty())
                drop(0, true);
        }
        std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const pair_t& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 50) < 0) break;
        if (fds[0].revents) {
            char drain[16];
            while (::read(wake_[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            const int s = c >= 0 ? connected_socket(SOCK_STREAM, options_.server_port) : -1;
            if (s >= 0) {
                pairs.push_back({c, s});
                std::lock_guard<std::mutex> lock(counts_lock_);
                ++counts_.flows;
            } else if (c >= 0) {
                ::close(c);
            }
            continue;  // the set of descriptors changed
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // Pair k owns entries 2 + 2k (client) and 3 + 2k (server). Entry 5 gives at = 1 and,
            // as 3 is odd, the server side of the second pair.
            const size_t at = (i - 2) / 2;
            const bool from_client = (i - 2) % 2 == 0;
            const ssize_t r = ::recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            // An end or error on one side closes both; no connection is kept half open.
            if (r == 0 || (r < 0 && errno != EAGAIN)) {
                drop(at, false);
                break;  // indexes moved
            }
            if (r < 0) continue;
            const int to = from_client ? pairs[at].server : pairs[at].client;
            if (!write_all(to, buffer.data(), static_cast<size_t>(r))) {
                drop(at, false);
                break;
            }
            std::lock_guard<std::mutex> lock(counts_lock_);
            ++counts_.forwarded;
        }
    }
    while (!pairs.empty())
        drop(0, false);
}

}  // namespace rlb_soak
