// The client side of the local RPC link: one binding to one interface at one endpoint.
//
// The connection is made and bound on the first call and kept for the next ones; context
// handles that the server gives belong to it. Calls on one client are serialised over that
// connection, so a client may be shared by several threads. A transport failure, a fault or a
// time-out all end a call with a non-zero status and never with an exception. After a failure
// other than a fault, and after a fault that refuses the caller (access denied) or the
// exchange (protocol error, unknown interface), the connection is dropped and the next call
// connects and binds afresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "os/rpc_socket.h"
#include "os/rpc_types.h"

namespace os {

struct rpc_client_settings {
    std::chrono::milliseconds timeout{5000};  // a whole call: connect, bind, send and reply
    size_t max_call_bytes = 4u << 20;         // the largest reply stub taken
};

class rpc_client {
public:
    rpc_client(std::string_view endpoint, const rpc_syntax_id& interface_id,
               rpc_client_settings settings = {});
    ~rpc_client() = default;
    rpc_client(const rpc_client&) = delete;
    rpc_client& operator=(const rpc_client&) = delete;

    // Calls procedure `opnum` with the request stub; the reply stub replaces *response.
    // 0, or: the fault's status; rpc_status::timeout; invalid_endpoint_format;
    // server_unavailable (nobody listens, or the bind was refused); call_failed (the
    // connection broke or the reply was malformed); out_of_memory.
    int call(uint16_t opnum, std::span<const uint8_t> request, std::vector<uint8_t>* response) noexcept;

    // Closes the connection; the server runs down the contexts held on it.
    void disconnect();

    const std::string& endpoint() const { return endpoint_; }

private:
    int connect_and_bind(rpc_clock::time_point deadline);
    int exchange(uint16_t opnum, std::span<const uint8_t> request, std::vector<uint8_t>* response,
                 rpc_clock::time_point deadline);
    int fail(int status);

    const std::string endpoint_;
    const rpc_syntax_id interface_id_;
    const rpc_client_settings settings_;
    std::mutex mutex_;
    unique_fd fd_;
    uint16_t max_xmit_ = 0;  // largest fragment the server takes
    uint32_t next_call_id_ = 1;
    fragment_reader reader_;
    std::vector<uint8_t> fragment_;
};

}  // namespace os
