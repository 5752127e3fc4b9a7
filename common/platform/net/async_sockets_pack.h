// A pack of candidate connections to one service, started one after another with delays
// and raced; the owner gets exactly one of them (on_accept(0, socket, thread), the socket's
// sink then being the owner's), or one failure (on_accept(reason, null, null)).
//
// In first-wins mode the first candidate that connects is taken. Otherwise the order of the
// candidates is a preference: a later candidate that connects waits until every earlier one
// has failed, or until the pack's total time is over. A failure for lack of a trusted
// certificate (610) is what the owner hears when nothing connected; otherwise a pack whose
// time ran out reports 16 and one whose candidates all failed 500.
//
// The pack lives on its owner's thread: start, the candidates' events and its timers all run
// there.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "common/platform/net/async_socket.h"
#include "common/platform/net/queriable_ptr.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/tp/proxy_ctx.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/timer.h"

namespace tvn {

class async_sockets_pk_it : public queriable_it {
public:
    virtual void release_or_delete() = 0;
    // A candidate, tried delay ms after start for at most time_wait ms: 0; 12 once started.
    virtual int add(async_socket_it* socket, socket_ctx_t* remote, uint32_t time_wait, proxy_ctx_t* proxy,
                    uint32_t delay) = 0;
    // 0; 2 null sink or no candidate; 12 already started.
    virtual int start(async_socket_sink_it* sink, uint32_t total_ms) = 0;
    virtual int stop() = 0;

protected:
    virtual ~async_sockets_pk_it() = default;
};

class async_sockets_pk_t final : public async_sockets_pk_it,
                                 public async_socket_sink_it,
                                 public ref_count_t<null_lock>,
                                 public timer_sink_it {
public:
    static ref_auto_ptr<async_sockets_pk_t> create(bool first_wins);

    void* query(uint32_t id, uint32_t version) override;
    void release_or_delete() override { release(); }
    int add(async_socket_it* socket, socket_ctx_t* remote, uint32_t time_wait, proxy_ctx_t* proxy,
            uint32_t delay) override;
    int start(async_socket_sink_it* sink, uint32_t total_ms) override;
    int stop() override;

    // The candidates' events.
    void on_accept(int32_t result, async_socket_it* socket, thread_wrapper_t* thread) override;
    int on_data_indicate(msg_db_t* chain, async_socket_it* socket, socket_ctx_t* context) override;
    void on_send(int32_t, async_socket_it*) override {}
    void on_close(int32_t, async_socket_it*) override {}
    void on_error(int32_t, int32_t, async_socket_it*) override {}

    void on_timer(timer_it* timer) override;

private:
    struct candidate_t {
        ref_auto_ptr<async_socket_it> socket;
        ref_auto_ptr<socket_ctx_t> remote;
        ref_auto_ptr<proxy_ctx_t> proxy;
        uint32_t time_wait = 0;
        uint32_t delay = 0;
        timer_elem_t timer;
        bool connected = false;
    };
    using candidate_list = std::list<std::unique_ptr<candidate_t>>;

    explicit async_sockets_pk_t(bool first_wins) : first_wins_(first_wins) {}
    ~async_sockets_pk_t() override;

    // Whether a candidate's proxy waits for the user's credentials: time stands still then.
    bool waiting_for_credentials();
    void take(candidate_list::iterator it, thread_wrapper_t* thread);
    void fail_all(int32_t reason);

    bool first_wins_;
    bool started_ = false;
    queriable_ptr<async_socket_sink_it> m_sink;
    timer_elem_t pack_timer_;
    int32_t last_failure_ = 500;
    uint32_t total_ms_ = 0;
    candidate_list candidates_;
};

}  // namespace tvn
