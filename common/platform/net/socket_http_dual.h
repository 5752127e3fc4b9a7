// A two-leg HTTP tunnel seen as one socket: a long POST carries data to the far side and a
// long GET brings the far side's data back. Both legs (socket_http_t in modes 3 and 2) name
// the same tunnel and session identifiers, by which the server pairs them.
//
// The socket counts as connected once both legs are; data that arrives on one leg before
// the other is up is kept and handed up right after the connect report, in order. Sends go
// out on the POST leg. A leg waits for its partner only so long and keeps only so much for
// it (limits_t): beyond either, the dual gives up on the pair, closes what is open and
// reports the failed connect (15 too much early data, 16 no partner in time).
//
// On the client the dual owns one connector per leg and its connect starts both with fresh
// identifiers; on the server a dual is made by the first leg that arrives and registered in
// the process-wide http_dual_container, where the second leg finds it.
//
// Everything runs on the network thread; the container alone is shared between threads.
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/connector.h"
#include "common/platform/net/socket_http.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/uuid.h"

namespace tvn {

class http_dual_container;

class socket_http_dual_t final
    : public counted_interfaces_t<async_connector_t, async_socket_it, async_socket_sink_it> {
public:
    // What a leg that is up may cost while its partner is not: the early data it keeps
    // (counted by the room of the blocks holding it, so that a peer sending a byte per read
    // reaches the limit as fast as one sending full reads) and the time it waits.
    struct limits_t {
        uint32_t max_early_bytes = 1024 * 1024;
        uint32_t lone_leg_ms = 60000;
    };
    static constexpr int32_t kTooMuchEarlyData = socket_http_t::kBadHeader;
    static constexpr int32_t kNoPartnerInTime = socket_http_t::kNoHeaderInTime;

    // The limits new duals take (a process setting).
    static void set_default_limits(const limits_t& limits);
    static limits_t default_limits();

    // Both without a reference taken; null when out of memory.
    // Client side: the two legs and the connectors that carry them; connect starts both.
    static socket_http_dual_t* create_client(async_connector_t* post_connector,
                                             async_connector_t* get_connector, socket_ctx_t* local,
                                             socket_ctx_t* remote);
    // Server side: the first leg to arrive (the socket that received a GET becomes the POST
    // leg, the one that received a POST the GET leg), registered under its identifiers.
    static socket_http_dual_t* create_server(async_socket_sink_it* sink, socket_http_t* leg, bool as_post_leg,
                                             const uuid_t& tunnel_id, const uuid_t& session_id);

    // Places a server-side leg: an earlier socket there is closed first; when the other place
    // also holds a socket, that one is closed and dropped too (a new pair starts).
    void attach_leg(socket_http_t* leg, bool as_post_leg);

    // Counted part (the connector's count).
    void* query(uint32_t id, uint32_t version) override;

    // Socket side.
    int connect(socket_ctx_t*, async_socket_sink_it*, uint32_t, proxy_ctx_t*) override { return 999; }
    int listen(async_socket_sink_it*, int32_t) override { return 999; }
    int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;  // 6 no POST leg
    // Closes both legs. 509 keeps connectors, registration and sink for a new connect;
    // anything else lets go of everything.
    int close(int32_t reason) override;
    int set_opt(int32_t option, void* value) override;  // to both legs; 6 without either
    int get_opt(int32_t option, void* out) override;    // the POST leg when up, else the GET leg; 6
    void set_sink(async_socket_sink_it* sink) override { m_sink = sink; }
    async_socket_sink_it* get_sink() override { return m_sink.get(); }

    // Connector side (client): starts both legs with fresh identifiers → 0; 6 without both
    // connectors; else the first connector's failure.
    int connect(async_socket_sink_it* sink, async_socket_it* owner, io_repo_t* repo, socket_ctx_t* remote,
                socket_ctx_t* local) override;
    // A leg has waited for its partner for the limit's time: the pair is given up.
    void timer_work(timer_it*) override;

    // Sink side, for both legs.
    void on_accept(int32_t, async_socket_it*, thread_wrapper_t*) override {}
    void on_connect_ex(int32_t reason, async_socket_it* socket, thread_wrapper_t* thread,
                       socket_ctx_t* remote) override;
    int on_data_indicate(msg_db_t* block, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t result, async_socket_it* socket) override;
    void on_close(int32_t reason, async_socket_it* socket) override;
    using async_connector_t::on_close;  // the loop's close event stays the connector's

    socket_http_t* post_leg() const { return m_post_socket.get(); }
    socket_http_t* get_leg() const { return m_get_socket.get(); }
    bool post_done() const { return m_post_done; }
    bool get_done() const { return m_get_done; }
    bool registered() const { return registered_; }
    void set_limits(const limits_t& limits) { limits_ = limits; }
    size_t early_bytes() const { return cache_bytes_; }

private:
    socket_http_dual_t() = default;
    ~socket_http_dual_t() override;

    void do_register(const uuid_t& tunnel_id, const uuid_t& session_id);
    void unregister();
    // Closes the connector of a leg that is not up and the socket of a leg that is.
    void close_parts(int32_t reason);
    void hand_up_cache();
    // Takes the early data out (the caller owns it): null when there is none.
    msg_db_t* take_cache();
    // A lone leg went beyond its limits: closes what is open and reports the failed connect.
    // A server-side dual, having nothing to reconnect, also lets go of its legs and its
    // registration.
    void give_up(int32_t reason, const char* why);

    ref_auto_ptr<socket_http_t> m_post_socket;
    bool m_post_done = false;
    ref_auto_ptr<socket_http_t> m_get_socket;
    bool m_get_done = false;
    ref_auto_ptr<async_connector_t> m_post_connector;
    ref_auto_ptr<async_connector_t> m_get_connector;
    uuid_t tunnel_id_;
    uint64_t key_ = 0;
    bool registered_ = false;
    msg_db_t* m_cache_db = nullptr;
    msg_db_t* cache_tail_ = nullptr;  // the last block of m_cache_db: appending walks nothing
    size_t cache_bytes_ = 0;
    limits_t limits_ = default_limits();
    ref_auto_ptr<http_dual_container> container_;
};

// The process-wide map of server-side duals by (first 64 bits of the session identifier,
// tunnel identifier). It holds no reference on a dual: a dual unregisters itself before it
// goes. One lock guards every operation, the creation of the instance included.
class http_dual_container final : public ref_count_t<null_lock> {
public:
    // The instance, made on first use; it lives while a dual holds it.
    static ref_auto_ptr<http_dual_container> instance();

    int add(uint64_t key, const uuid_t& tunnel_id, socket_http_dual_t* dual);  // 0; 10 the pair exists
    int remove(uint64_t key, const uuid_t& tunnel_id);                         // 0; 5 absent
    bool find(uint64_t key, const uuid_t& tunnel_id, ref_auto_ptr<socket_http_dual_t>* out);

private:
    http_dual_container() = default;
    ~http_dual_container() override;

    std::unordered_map<uint64_t, std::list<std::pair<uuid_t, socket_http_dual_t*>>> map_;
};

}  // namespace tvn
