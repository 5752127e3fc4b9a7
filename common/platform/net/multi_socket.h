// Multi-sockets: one logical connection carried by several TCP sockets to the same server.
//
// The client (multi_client_t) opens `count` sockets and announces itself on each with a
// 25-byte identity block — its uid, a fresh connection id and the count — which the package
// layer sends as the context's peer data. The server side groups the accepted sockets by
// that identity: each accepted MULTI connection joins the multi_server_t of its (uid, id) in
// the process-wide container, made when its first socket arrives.
//
// Sends go round-robin over the ready sockets. Progress of the bundle is told to the owner
// through on_send while the logical connection stays open: 520 one more socket joined, 521
// a socket failed after the first success, 522 a socket closed while others remain, 523
// every socket has finished connecting (client) or the bundle is complete (server).
//
// Everything runs on the network thread; nothing here takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/uuid.h"

namespace tvn {

namespace multi_rc {
inline constexpr int32_t identity_missing = 507;
inline constexpr int32_t joined = 520;
inline constexpr int32_t failed_after_first = 521;
inline constexpr int32_t closed_others_remain = 522;
inline constexpr int32_t all_done = 523;
// What a sub-socket tells through on_send: blocked, writable again.
inline constexpr int32_t busy = 509;
inline constexpr int32_t ready_again = 510;
}  // namespace multi_rc

// The identity block (big-endian on the wire): uid (8 bytes), the connection id as its two
// halves (8 + 8 bytes), count (1 byte).
struct multi_identity_t {
    static constexpr uint32_t kSize = 25;

    uint64_t uid = 0;
    uuid_t app_id;
    uint8_t count = 0;

    // A new 25-byte block; null when out of memory.
    msg_db_t* write() const;
    // From a context's peer data: false when there is none or it is shorter than 25 bytes.
    static bool read(const msg_db_t* peer_data, multi_identity_t* out);
};

class multi_socket_t
    : public counted_interfaces_t<ref_count_t<null_lock_checker>, async_socket_it, async_socket_sink_it> {
public:
    enum state_t : int32_t { down = 0, ready = 1, busy = 2 };

    void* query(uint32_t id, uint32_t version) override;

    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    // The first ready socket after the last one used that takes the chain: 0; 6 none did.
    int send_post(msg_db_t* chain, postpone_it* postpone, async_socket_param_t* param) override;
    int close(int32_t reason) override;
    // Passed to every socket; 28 and 29 are also applied to sockets that join later, 21 keeps
    // 16 bytes of identity. 0.
    int set_opt(int32_t option, void* value) override;
    // The first ready socket answers: 2 none held; 6 none ready.
    int get_opt(int32_t option, void* out) override;
    void set_sink(async_socket_sink_it* sink) override { m_sink = sink; }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // Sink side, for the sockets of the bundle.
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t result, async_socket_it* socket) override;

    const multi_identity_t& identity() const { return identity_; }
    size_t size() const { return sockets_.size(); }
    int32_t state_of(size_t i) const { return sockets_[i].state; }

protected:
    struct member_t {
        ref_auto_ptr<async_socket_it> socket;
        int32_t state = down;
    };

    explicit multi_socket_t(const multi_identity_t& identity);
    ~multi_socket_t() override = default;

    member_t* find(async_socket_it* socket);
    size_t count_in(int32_t state) const;
    void apply_buffers(async_socket_it* socket);

    std::vector<member_t> sockets_;
    queriable_ptr<async_socket_sink_it> m_sink;
    multi_identity_t identity_;
    int32_t next_index_ = -1;  // the socket used last
    uint8_t option21_[16] = {};
    int32_t send_buffer_ = 0;  // 0: not set
    int32_t recv_buffer_ = 0;
};

class multi_client_t final : public multi_socket_t {
public:
    // count from the context's multi count; the uid from one of the machine's MAC addresses
    // (random when none has one); a fresh connection id. The identity block becomes the context's peer data.
    static ref_auto_ptr<multi_client_t> create(socket_ctx_t* context);

    // 0; 2 null, or count sockets are already held.
    int add(async_socket_it* socket);
    // Every socket connects with this client as its sink: 0; 2 null sink or fewer than count
    // sockets held.
    int connect(socket_ctx_t* remote, async_socket_sink_it* sink, uint32_t time_wait,
                proxy_ctx_t* proxy) override;

    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* context) override;
    void on_close(int32_t reason, async_socket_it* socket) override;

private:
    explicit multi_client_t(socket_ctx_t* context, const multi_identity_t& identity);

    ref_auto_ptr<socket_ctx_t> context_;
    bool m_first_successful = false;
};

class multi_socket_container;

class multi_server_t final : public multi_socket_t {
public:
    // The server of an accepted MULTI connection's identity, made (with sink) and registered
    // when it is the first of its bundle.
    static ref_auto_ptr<multi_server_t> join_point(const multi_identity_t& identity,
                                                   async_socket_sink_it* sink);

    // An accepted socket joins the bundle (reason 0).
    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* context) override;
    void on_close(int32_t reason, async_socket_it* socket) override;

private:
    multi_server_t(multi_socket_container* container, async_socket_sink_it* sink,
                   const multi_identity_t& identity);
    ~multi_server_t() override;

    ref_auto_ptr<multi_socket_container> container_;
};

// The process's bundles being accepted, by uid and connection id (network thread only).
class multi_socket_container final : public ref_count_t<null_lock_checker> {
public:
    static multi_socket_container* instance();

    int add(uint64_t uid, const uuid_t& app_id, multi_server_t* server);  // 0; 10 already there
    multi_server_t* find(uint64_t uid, const uuid_t& app_id) const;
    int remove(uint64_t uid, const uuid_t& app_id);  // 0; 5 absent

private:
    struct entry_t {
        uuid_t app_id;
        multi_server_t* server;
    };
    std::map<uint64_t, std::vector<entry_t>> servers_;
};

}  // namespace tvn
