// How every socket of the library is seen: async_socket_it carries the calls (connect,
// listen, send, close, options), async_socket_sink_it the events a socket reports to the
// object that owns it. The I/O objects on the network thread, the marshalled sockets of the
// owner threads and the transports above them all speak these two interfaces, so that TLS,
// tunnels and packaging stack under a socket without its owner knowing.
#pragma once

#include <cstdint>

#include "common/platform/util/ref_count.h"

namespace tvn {

class async_socket_sink_it;
class msg_db_t;
class proxy_ctx_t;
class socket_ctx_t;
class thread_wrapper_t;
struct uuid_t;

// Socket options that travel through set_opt/get_opt.
namespace sock_opt {
inline constexpr int io_object = 0;           // set: the lower I/O object of a socket
inline constexpr int local_ctx = 2;           // get: the local context
inline constexpr int peer_ctx = 3;            // get: the peer context
inline constexpr int new_peer = 4;            // set: another peer for a datagram socket
inline constexpr int clone_before_send = 22;  // get: one byte, chains must be deep-copied first
inline constexpr int keep_alive = 27;         // set: pointer to int32 seconds
inline constexpr int send_buffer = 28;        // set: the int32 size itself
inline constexpr int recv_buffer = 29;        // set: the int32 size itself
inline constexpr int session_id = 30;         // set: 16 bytes
inline constexpr int tunnel_id = 31;          // set: 16 bytes
inline constexpr int dscp = 33;               // set: pointer to int32 DSCP
inline constexpr int current_dscp = 34;       // get: the DSCP now applied
}  // namespace sock_opt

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

// Events of a socket, always called on the thread its owner runs on. A sink that is handed a
// chain owns it from then on.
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

}  // namespace tvn
