// How every socket of the library is seen: async_socket_it carries the calls (connect,
// listen, send, close, options), async_socket_sink_it the events a socket reports to the
// object that owns it. The I/O objects on the network thread, the marshalled sockets of the
// owner threads and the transports above them all speak these two interfaces, so that TLS,
// tunnels and packaging stack under a socket without its owner knowing.
//
// Every socket lives on the network thread "vexo.network". An application thread reaches it
// through the socket factory below, which builds a marshalled socket (async_socket_mt): calls
// travel to the network thread as messages and events come back as messages, so that the
// owner's sink is only ever called on the owner's own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/platform/util/ref_count.h"

namespace tvn {

class async_socket_sink_it;
class msg_db_t;
class proxy_ctx_t;
class socket_ctx_t;
class thread_wrapper_t;
class w_msg_queue_it;
struct uuid_t;

// Socket options that travel through set_opt/get_opt.
namespace sock_opt {
inline constexpr int io_object = 0;           // set: the lower I/O object of a socket
inline constexpr int local_ctx = 2;           // get: the local context
inline constexpr int peer_ctx = 3;            // get: the peer context
inline constexpr int new_peer = 4;            // set: another peer for a datagram socket
inline constexpr int owner_thread = 5;        // get: the owner thread
inline constexpr int network_thread = 6;      // get: the network thread
inline constexpr int value9 = 8;              // get: the int32 stored by set_opt(9)
inline constexpr int set_value9 = 9;          // set: pointer to an int32 kept for get_opt(8)
inline constexpr int uid = 10;                // get: the 16-byte connection id
inline constexpr int blocked_auth = 18;       // get: one byte, a connector waits for proxy credentials
inline constexpr int proxy_value = 19;        // get: the value of the proxy entry that worked
inline constexpr int app_uid = 21;            // set: 16 bytes
inline constexpr int clone_before_send = 22;  // get: one byte, chains must be deep-copied first
inline constexpr int keep_alive = 27;         // set: pointer to int32 seconds
inline constexpr int send_buffer = 28;        // set: the int32 size itself
inline constexpr int recv_buffer = 29;        // set: the int32 size itself
inline constexpr int session_id = 30;         // set: 16 bytes
inline constexpr int tunnel_id = 31;          // set: 16 bytes
inline constexpr int no_thread_check = 32;    // set: the owner-thread check of send_post is skipped
inline constexpr int dscp = 33;               // set: pointer to int32 DSCP
inline constexpr int current_dscp = 34;       // get: the DSCP now applied
inline constexpr int bytes_block = 36;        // set: pointer to sock_bytes_t, copied
inline constexpr int bytes_block_copy = 37;   // get: into a sock_bytes_copy_t
// The receive side of an I/O object stops (value non-null) or resumes (null) reading, so
// that a reader that cannot take more data holds the sender back instead of losing bytes.
inline constexpr int pause_read = 40;
// set on a listening socket, before listen: pointer to admission_limits_t, copied.
inline constexpr int admission = 41;
// set on an accepted connection by its owner: the server has taken it on (value unused), so
// its listener's admission limits no longer count it.
inline constexpr int admitted = 42;
// set on an accepted connection by its owner: only its peer's own address and port speak for
// it from now on, so that a reliable channel is not resumed from elsewhere (value unused).
inline constexpr int pin_peer = 43;
}  // namespace sock_opt

// What a listener holds of the connections its server has not taken on yet (sock_opt::
// admitted): at most per_address of them from one peer address and total in all (one beyond
// either is closed as it is accepted), each for at most timeout_ms (then closed as if its
// peer had gone). Connections the server took on never count, and are never closed to make
// room. 0 sets no limit of that kind. The clock (ms) is a steady clock when empty; the
// network thread calls it.
struct admission_limits_t {
    uint32_t per_address = 0;
    uint32_t total = 0;
    uint32_t timeout_ms = 0;
    std::function<int64_t()> clock;
    bool any() const { return per_address != 0 || total != 0 || timeout_ms != 0; }
};

// Message types of the socket library.
namespace sock_msg {
inline constexpr int32_t listen = 1000;
inline constexpr int32_t connect = 1001;
inline constexpr int32_t close = 1002;
inline constexpr int32_t connected = 1002;
inline constexpr int32_t data = 1003;
inline constexpr int32_t sent = 1004;
inline constexpr int32_t closed = 1005;
inline constexpr int32_t set_opt = 1006;
inline constexpr int32_t send = 1007;
inline constexpr int32_t send_cache = 1009;
inline constexpr int32_t error = 1018;
inline constexpr int32_t monitor = 1018;
}  // namespace sock_msg

// Result codes of the connection layer.
namespace sock_rc {
inline constexpr int connect_failed = 500;
inline constexpr int listen_failed = 501;
inline constexpr int lost = 502;  // connection lost or closed
inline constexpr int accept_failed = 503;
inline constexpr int not_resolved = 504;
inline constexpr int no_lower_socket = 505;
inline constexpr int close_for_reuse = 509;
inline constexpr int close_missed = 516;
inline constexpr int no_sink = 512;
inline constexpr int dropped = 999;
}  // namespace sock_rc

// The reason a sink is told: every reason of 999 or less is a plain close (0), except 505
// (closed without a lower socket) and 513, which keep their meaning.
constexpr int32_t close_reason_for_sink(int32_t reason) {
    return reason <= 999 && reason != 505 && reason != 513 ? 0 : reason;
}

// set_opt(36): a byte block the socket keeps a copy of.
struct sock_bytes_t {
    uint16_t length = 0;
    const uint8_t* data = nullptr;
};
// get_opt(37): a copy of that block, owned by the caller.
struct sock_bytes_copy_t {
    uint16_t length = 0;
    std::unique_ptr<uint8_t[]> data;
};

// Per-send record: the bytes of a chain the system took when a send did not complete.
struct async_socket_param_t {
    int32_t m_send_len = 0;
};

// Called by the socket I/O layer with the chain just before it is written. A hook has one
// owner; whoever holds it last releases it.
class postpone_it {
public:
    virtual void run(msg_db_t* chain) = 0;
    virtual void release() = 0;  // deletes the hook

protected:
    virtual ~postpone_it() = default;
};

class async_socket_it : public ref_count_it {
public:
    // Releases when references remain, else destroys the object.
    virtual void release_or_delete() {
        if (count() != 0) {
            release();
        } else {
            delete this;
        }
    }
    virtual int connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t time_wait,
                        proxy_ctx_t* proxy) = 0;
    virtual int listen(async_socket_sink_it* sink, int32_t backlog) = 0;
    virtual int send(msg_db_t* chain, async_socket_param_t* param) {
        return send_post(chain, nullptr, param);
    }
    virtual int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) = 0;
    virtual int close(int32_t reason) = 0;
    virtual int set_opt(int32_t option, void* value) = 0;
    virtual int get_opt(int32_t option, void* out) = 0;
    virtual void set_sink(async_socket_sink_it* sink) = 0;
    virtual async_socket_sink_it* get_sink() = 0;
};

// Events of a socket, always called on the thread its owner runs on. Between the layers of
// the network thread a sink that is handed a chain owns it from then on; the marshalled
// socket keeps the chain it hands its owner's sink and releases it after the call, so an
// owner duplicates what it keeps.
class async_socket_sink_it : public queriable_it {
public:
    // The plain connection notice: an accepted connection, or the outcome of a connect.
    virtual void on_accept(int32_t result, async_socket_it* socket, thread_wrapper_t* thread) = 0;
    // The same with the peer context: how connectors and acceptors report to the layer above.
    virtual void on_connect_ex(int32_t result, async_socket_it* socket, thread_wrapper_t* thread,
                               socket_ctx_t* context) {}
    virtual void on_connect_exx(int32_t result, async_socket_it* socket, thread_wrapper_t* thread,
                                socket_ctx_t* context, const uuid_t* id) {}
    virtual int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) = 0;
    virtual void on_send(int32_t result, async_socket_it* socket) = 0;
    virtual void on_close(int32_t reason, async_socket_it* socket) = 0;
    virtual void on_error(int32_t sys_err, int32_t user_err, async_socket_it* socket);  // logs a WARNING
    virtual int set_opt(int32_t option, void* value) { return 0; }
    virtual int get_opt(int32_t option, void* out) { return 0; }
    virtual int on_monitor(const char* text, uint32_t length) { return 0; }
    virtual bool is_ready() { return true; }
    virtual ~async_socket_sink_it() = default;
};

// The socket factory. Sockets are made on the calling managed thread, which becomes their
// owner; their I/O runs on `thread`, or on the shared "vexo.network" thread (started on first
// use) when it is null. No reference is taken for the caller, who takes its own before its
// thread runs its next pass; null when the context is null, the network thread cannot be
// had or the caller is not a managed thread.
async_socket_it* create_async_socket(socket_ctx_t* local_ctx, thread_wrapper_t* thread);
// A socket listening on the address of `url` (for example "tcp://0.0.0.0:7000"); null when
// it cannot listen.
async_socket_it* create_listen_socket(const char* url, async_socket_sink_it* sink, int32_t backlog,
                                      thread_wrapper_t* thread);
// A socket connecting to `remote_url` from `local_url` (any local address when null); null
// when the connect cannot start. A connect waiting for its name to resolve has started.
async_socket_it* create_connect_socket(const char* remote_url, async_socket_sink_it* sink, uint32_t time_wait,
                                       proxy_ctx_t* proxy, const char* local_url, thread_wrapper_t* thread);

// Whether the process-wide client (or server) TLS context holds a configured TLS context:
// sockets on TLS contexts refuse to connect (listen) with 9 until it does.
bool tls_context_configured(bool server);

// Drops one reference to the socket on `thread` (the calling managed thread when null), by a
// message through `channel` when one is given: the way a socket's last reference comes back
// to the thread that owns it. 0 posted; 9 no thread; 3 (8 with re_reference) when the post
// failed, the reference then being dropped here.
int post_deferred_release(async_socket_it* socket, thread_wrapper_t* thread, w_msg_queue_it* channel,
                          bool re_reference);

}  // namespace tvn
