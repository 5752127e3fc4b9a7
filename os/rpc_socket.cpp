/*
 * Carries PDU fragments over Unix-domain stream sockets and opens both ends of such a link.
 * connect_endpoint and listen_endpoint turn an endpoint name into a path in the private runtime
 * folder. On a connected socket, fragment_reader cuts the incoming bytes into fragments and
 * write_all sends bytes out; both try the socket first and, when it would block, wait in wait_for
 * until it is ready, the deadline passes or a stop is signalled. A reader keeps bytes received
 * beyond one fragment for its next call, so a connection must stay with one reader.
 */
#include "os/rpc_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/rpc_pdu.h"
#include "os/rpc_types.h"
#include "os/runtime_dir.h"

namespace os {

unique_fd& unique_fd::operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int unique_fd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes what is held before taking fd, so fd must not be the descriptor already held.
void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

enum class ready { yes, timeout, stopped, failed };

// Waits until `fd` is ready for `events`, the stop descriptor fires or the deadline passes.
ready wait_for(int fd, short events, int stop_fd, rpc_clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each pass, so an interrupted poll does not lengthen the wait.
        // Rounding up turns a remaining 0.4 ms into 1 ms, where rounding down would report a
        // timeout early.
        int timeout_ms = -1;
        if (deadline != rpc_clock::time_point::max()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - rpc_clock::now()).count();
            if (left <= 0) return ready::timeout;
            // Capped at about 12 days to fit poll's int; a longer wait goes round the loop again.
            timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
        const int n = poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ready::failed;
        }
        if (n == 0) continue;  // the deadline is checked at the top
        // Looked at first, so a stop wins when the socket is ready as well.
        if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return ready::stopped;
        if (fds[0].revents != 0) return ready::yes;  // readiness, hang-up or error: the next call tells
    }
}

io_result from(ready r) {
    switch (r) {
        case ready::timeout:
            return io_result::timeout;
        case ready::stopped:
            return io_result::stopped;
        default:
            return io_result::failed;
    }
}

bool fill_address(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    // The terminating zero needs room too: with the 108 bytes Linux gives sun_path, 107 characters
    // are the most. rpc_endpoint_path applies the same limit, so a path it returns passes here.
    if (path.size() >= sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int rpc_endpoint_path(std::string_view endpoint, std::string* path) {
    if (!valid_object_name(endpoint, max_endpoint_name)) return rpc_status::invalid_endpoint_format;
    std::string folder;
    if (!private_runtime_dir(&folder)) return rpc_status::cant_create_endpoint;
    std::string p = folder + "/" + std::string(endpoint);
    if (p.size() >= sizeof(sockaddr_un::sun_path)) return rpc_status::invalid_endpoint_format;
    *path = std::move(p);
    return rpc_status::ok;
}

io_result fragment_reader::next(int fd, int stop_fd, rpc_clock::time_point start_by,
                                std::chrono::milliseconds rest_within, std::vector<uint8_t>* fragment) {
    // The first byte may be long in coming (an idle connection); the rest of a fragment may not.
    if (empty()) {
        if (const ready w = wait_for(fd, POLLIN, stop_fd, start_by); w != ready::yes) return from(w);
    }
    // One deadline for the whole rest of the fragment, so a peer that sends a byte at a time gains
    // no extra time. start_by still caps it.
    const auto deadline = std::min(start_by, rpc_clock::now() + rest_within);
    while (end_ - begin_ < rpc_pdu::header_bytes) {
        if (const io_result r = fill(fd, stop_fd, deadline); r != io_result::ok) return r;
    }
    const size_t length = rpc_pdu::declared_length(buffer_.data() + begin_);
    // A fragment cannot be shorter than its own header, and a length of 0 would leave begin_ in
    // place and yield the same bytes again on every call.
    if (length < rpc_pdu::header_bytes) return io_result::malformed;
    while (end_ - begin_ < length) {
        if (const io_result r = fill(fd, stop_fd, deadline); r != io_result::ok) return r;
    }
    // fill() may have moved the buffered bytes, so positions are taken from begin_ only now. The
    // copy keeps the fragment intact when the buffer is refilled.
    fragment->assign(buffer_.begin() + static_cast<ptrdiff_t>(begin_),
                     buffer_.begin() + static_cast<ptrdiff_t>(begin_ + length));
    begin_ += length;
    if (begin_ == end_) begin_ = end_ = 0;
    return io_result::ok;
}

// Reads what the socket has (waiting for some until the deadline) behind the buffered bytes.
io_result fragment_reader::fill(int fd, int stop_fd, rpc_clock::time_point deadline) {
    // Room for the largest fragment behind whatever is buffered, after moving that to the front.
    constexpr size_t kCapacity = 2 * 65536;
    if (buffer_.size() < kCapacity) buffer_.resize(kCapacity);
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    for (;;) {
        // next() calls this with at most 65534 bytes buffered, so at least 65538 of the 131072 are
        // free. The size asked for is thus never 0, which would make recv return 0 and look like a
        // closed connection.
        const ssize_t r = ::recv(fd, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
        if (r > 0) {
            end_ += static_cast<size_t>(r);
            return io_result::ok;
        }
        if (r == 0) return io_result::closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return io_result::closed;
        if (const ready w = wait_for(fd, POLLIN, stop_fd, deadline); w != ready::yes) return from(w);
    }
}

io_result write_all(int fd, int stop_fd, std::span<const uint8_t> bytes, rpc_clock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer an error instead of a SIGPIPE. After any
        // result but ok, part of the bytes may already be sent, so the stream cannot carry another
        // PDU.
        const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return io_result::closed;
        if (const ready w = wait_for(fd, POLLOUT, stop_fd, deadline); w != ready::yes) return from(w);
    }
    return io_result::ok;
}

int connect_endpoint(std::string_view endpoint, rpc_clock::time_point deadline, unique_fd* fd) {
    std::string path;
    if (const int rc = rpc_endpoint_path(endpoint, &path); rc != rpc_status::ok) return rc;
    sockaddr_un addr;
    fill_address(path, &addr);
    unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s) return rpc_status::server_unavailable;
    // A blocking connect that waits for room in the listener's queue at most until the
    // deadline (the kernel bounds it by the send time-out); non-blocking from then on.
    const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - rpc_clock::now()).count();
    // Also keeps tv above zero, since a zero SO_SNDTIMEO means no limit. With 2.5 s left, tv is 2
    // s and 500000 us.
    if (left <= 0) return rpc_status::timeout;
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    while (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR) continue;
        // EAGAIN means the queue stayed full until the send time-out ran out; a missing path or a
        // socket without a listener gives server_unavailable.
        return (errno == EAGAIN || errno == EINPROGRESS) ? rpc_status::timeout
                                                         : rpc_status::server_unavailable;
    }
    timeval none{0, 0};
    setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
    // Set only after connecting: a non-blocking connect to a full queue would fail at once instead
    // of waiting.
    if (fcntl(s.get(), F_SETFL, fcntl(s.get(), F_GETFL) | O_NONBLOCK) != 0)
        return rpc_status::server_unavailable;
    *fd = std::move(s);
    return rpc_status::ok;
}

int listen_endpoint(std::string_view endpoint, unique_fd* fd, std::string* path) {
    std::string p;
    if (const int rc = rpc_endpoint_path(endpoint, &p); rc != rpc_status::ok) return rc;
    sockaddr_un addr;
    fill_address(p, &addr);
    unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return rpc_status::cant_create_endpoint;
    if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EADDRINUSE) return rpc_status::cant_create_endpoint;
        // The path exists. A listener that still answers keeps it; a socket left behind by a
        // process that ended is removed and the path taken over.
        unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!probe) return rpc_status::cant_create_endpoint;
        // Only ECONNREFUSED lets the path be taken over. The probe is non-blocking, so a listener
        // with a full queue gives EAGAIN at once and keeps its path.
        if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 ||
            errno != ECONNREFUSED)
            return rpc_status::cant_create_endpoint;
        ::unlink(p.c_str());
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
            return rpc_status::cant_create_endpoint;
    }
    // bind made the socket file, and closing the descriptor does not remove it, so a failure here
    // unlinks it.
    if (::listen(s.get(), 16) != 0) {
        ::unlink(p.c_str());
        return rpc_status::cant_create_endpoint;
    }
    *fd = std::move(s);
    *path = std::move(p);
    return rpc_status::ok;
}

}  // namespace os
