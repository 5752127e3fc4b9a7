// The server side of the local RPC link: DCE/RPC over Unix-domain stream sockets, one per
// endpoint, in this user's private runtime folder.
//
// One accept thread per endpoint and one thread per connection, at most max_connections at
// once (a connection beyond that is closed at once, so its caller fails fast instead of
// waiting). A connection's calls run on its thread one after the other. The caller's pid,
// uid, pidfd and running image (opened once, with its path) are taken from the kernel when it
// connects and handed to each interface's security callback before its first call. When a
// connection ends — the caller closed it, died, sent something malformed, or the server stops
// — each context it left open is run down.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/rpc_association.h"
#include "os/rpc_socket.h"

namespace os {

struct rpc_server_settings {
    size_t max_call_bytes = 4u << 20;  // a call's stub, in or out, after reassembly
    size_t max_connections = 16;
    std::chrono::milliseconds receive_timeout{
        5000};  // for the rest of a fragment once it began, and for a reply
};

class rpc_server {
public:
    explicit rpc_server(rpc_server_settings settings = {});
    ~rpc_server();  // stop()
    rpc_server(const rpc_server&) = delete;
    rpc_server& operator=(const rpc_server&) = delete;

    // Serves the interface on every endpoint of this server, from the next bind on.
    // 0, or rpc_status::already_registered when an interface of that id is served.
    int register_interface(rpc_interface iface);

    // Starts serving an endpoint. 0; rpc_status::duplicate_endpoint when this server already
    // serves it (not a failure); invalid_endpoint_format for a name that cannot be one;
    // cant_create_endpoint when another process listens there, the folder cannot be had, or
    // the server was stopped.
    int listen(std::string_view endpoint);

    // Stops accepting, lets running calls finish, closes every connection (running down the
    // contexts they hold), waits for every thread and removes the endpoints' socket files.
    // Must not be called from a procedure or a callback of this server.
    void stop();

private:
    struct endpoint;
    struct connection;

    std::shared_ptr<const rpc_interface> find_interface(const rpc_syntax_id& wanted) const;
    void accept_loop(endpoint* ep);
    void serve(connection* conn, std::string endpoint_name);
    void reap_finished();

    const rpc_server_settings settings_;
    unique_fd stop_fd_;  // readable once stop() began
    mutable std::mutex mutex_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<const rpc_interface>> interfaces_;
    std::list<std::unique_ptr<endpoint>> endpoints_;
    std::list<std::unique_ptr<connection>> connections_;
};

}  // namespace os
