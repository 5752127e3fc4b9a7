// The transport under the local RPC link: one Unix-domain stream socket per endpoint, in this
// user's private runtime folder, carrying DCE/RPC fragments. Every wait has a deadline and can
// be cut short by a stop descriptor (an eventfd that becomes readable).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// Owns one file descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
    unique_fd& operator=(unique_fd&& other) noexcept;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

using rpc_clock = std::chrono::steady_clock;

inline constexpr size_t max_endpoint_name = 63;

// The socket path of `endpoint`: 0, or rpc_status::invalid_endpoint_format for a name that
// cannot be one (empty, longer than 63, '/', a control character, a leading '.'), or
// rpc_status::cant_create_endpoint when the private folder cannot be had.
int rpc_endpoint_path(std::string_view endpoint, std::string* path);

enum class io_result { ok, closed, timeout, stopped, failed, malformed };

// Cuts the byte stream of one connection into whole fragments. It reads as much as the socket
// has, so a fragment that arrived whole costs one read, and a fragment that follows it in the
// same read costs none.
class fragment_reader {
public:
    // The next fragment into *fragment. The first byte may take until `start_by`; once it
    // came, the rest must come within `rest_within` (and before `start_by` still, when that is
    // sooner).
    io_result next(int fd, int stop_fd, rpc_clock::time_point start_by, std::chrono::milliseconds rest_within,
                   std::vector<uint8_t>* fragment);
    bool empty() const { return begin_ == end_; }
    void clear() { begin_ = end_ = 0; }

private:
    io_result fill(int fd, int stop_fd, rpc_clock::time_point deadline);

    std::vector<uint8_t> buffer_;
    size_t begin_ = 0;
    size_t end_ = 0;
};

// Writes all of `bytes` before the deadline.
io_result write_all(int fd, int stop_fd, std::span<const uint8_t> bytes, rpc_clock::time_point deadline);

// A connected non-blocking socket to the endpoint, or an rpc_status
// (server_unavailable when nobody listens, timeout when the listener's queue stays full).
int connect_endpoint(std::string_view endpoint, rpc_clock::time_point deadline, unique_fd* fd);

// A listening non-blocking socket at the endpoint's path. A socket file that nobody listens
// on any more is taken over; one that a live listener holds gives cant_create_endpoint.
int listen_endpoint(std::string_view endpoint, unique_fd* fd, std::string* path);

}  // namespace os
