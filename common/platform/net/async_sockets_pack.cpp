/*
 * Runs a race between candidate sockets. start arms one timer for each candidate and one for the
 * whole pack; on_timer connects a candidate with the pack itself as its sink, and on_accept sorts
 * the answers. A race is decided in take or fail_all, which copy the sink, call stop and then tell
 * the owner, so the pack is already empty and idle when the owner's handler runs. The shared state
 * is candidates_: its order is the preference, and a candidate leaves it on failure or when taken.
 */
#include "common/platform/net/async_sockets_pack.h"

#include "common/platform/util/log.h"
#include "common/platform/util/msg_db.h"
#include "common/platform/util/result.h"

namespace tvn {

namespace {
constexpr int32_t kWaitsForCredentials = 18;  // get_opt: one byte, a proxy waits for credentials
constexpr int32_t kTimedOut = 16;
constexpr int32_t kUntrusted = 610;
}  // namespace

ref_auto_ptr<async_sockets_pk_t> async_sockets_pk_t::create(bool first_wins) {
    return ref_auto_ptr<async_sockets_pk_t>(new async_sockets_pk_t(first_wins));  // private constructor
}

async_sockets_pk_t::~async_sockets_pk_t() {
    stop();
}

void* async_sockets_pk_t::query(uint32_t id, uint32_t version) {
    return ref_count_t<null_lock>::query(id, version);
}

int async_sockets_pk_t::add(async_socket_it* socket, socket_ctx_t* remote, uint32_t time_wait,
                            proxy_ctx_t* proxy, uint32_t delay) {
    if (started_) return rc::not_allowed;
    auto c = std::make_unique<candidate_t>();
    c->socket = socket;
    c->remote = remote;
    c->proxy = proxy;
    c->time_wait = time_wait;
    c->delay = delay;
    candidates_.push_back(std::move(c));
    return 0;
}

int async_sockets_pk_t::start(async_socket_sink_it* sink, uint32_t total_ms) {
    if (!sink || candidates_.empty()) return rc::bad_argument;
    if (started_) return rc::not_allowed;
    started_ = true;
    m_sink = sink;
    total_ms_ = total_ms;
    // Fires every total_ms until the pack stops.
    pack_timer_.schedule(this, total_ms, 0, true);
    for (auto& c : candidates_) {
        if (c->delay > total_ms) c->delay = total_ms;
        // The wait is cut so that the candidate does not run past the pack's end: with total_ms
        // 10000, a delay of 3000 and a wait of 8000 become 3000 and 7000.
        if (total_ms < c->time_wait + c->delay) c->time_wait = total_ms - c->delay;
        c->timer.schedule(this, c->delay, 1, true);
    }
    return 0;
}

int async_sockets_pk_t::stop() {
    pack_timer_.cancel();
    started_ = false;
    m_sink.reset();
    candidate_list gone;
    // The list is emptied before the sockets are closed, so an event raised from inside close
    // finds no candidate in on_accept and is dropped.
    gone.swap(candidates_);
    for (auto& c : gone) {
        c->timer.cancel();
        if (c->socket) c->socket->close(0);
    }
    return 0;
}

bool async_sockets_pk_t::waiting_for_credentials() {
    if (!started_ || !m_sink) return false;
    for (auto& c : candidates_) {
        if (c->connected || !c->proxy) continue;
        uint8_t waits = 0;
        if (c->socket->get_opt(kWaitsForCredentials, &waits) == 0 && waits) return true;
    }
    return false;
}

void async_sockets_pk_t::on_timer(timer_it* timer) {
    // While a proxy waits for credentials the deadline is passed over; the repeating pack timer
    // looks again total_ms later.
    if (waiting_for_credentials()) return;
    ref_auto_ptr<async_sockets_pk_t> self(this);
    if (timer == &pack_timer_) {
        // The scan goes in order of preference, so with several candidates connected the earliest
        // one wins.
        for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
            if ((*it)->connected) return take(it, nullptr);
        }
        return fail_all(last_failure_ == kUntrusted ? kUntrusted : kTimedOut);
    }
    for (auto& c : candidates_) {
        if (&c->timer != timer) continue;
        // The candidate's socket is held across connect: a failure reported from inside it
        // removes the candidate.
        ref_auto_ptr<async_socket_it> socket = c->socket;
        ref_auto_ptr<socket_ctx_t> remote = c->remote;
        ref_auto_ptr<proxy_ctx_t> proxy = c->proxy;
        socket->connect(remote, this, c->time_wait, proxy);
        return;
    }
}

void async_sockets_pk_t::on_accept(int32_t result, async_socket_it* socket, thread_wrapper_t* thread) {
    ref_auto_ptr<async_sockets_pk_t> self(this);
    auto it = candidates_.begin();
    while (it != candidates_.end() && (*it)->socket.get() != socket)
        ++it;
    if (it == candidates_.end()) return;
    // Kept even when later candidates fail for other reasons; without a 610, fail_all below gets
    // the initial 500.
    if (result == kUntrusted) last_failure_ = kUntrusted;
    if (result != 0) {
        (*it)->timer.cancel();
        candidates_.erase(it);
        if (candidates_.empty()) return fail_all(last_failure_);
    } else if (first_wins_ || it == candidates_.begin()) {
        return take(it, thread);
    } else {
        (*it)->connected = true;
    }
    // The preferred candidate that is left has connected already: every one before it failed.
    if (candidates_.front()->connected) take(candidates_.begin(), thread);
}

void async_sockets_pk_t::take(candidate_list::iterator it, thread_wrapper_t* thread) {
    std::unique_ptr<candidate_t> chosen = std::move(*it);
    candidates_.erase(it);
    chosen->timer.cancel();
    // stop resets m_sink and closes whatever is still in candidates_, so the sink is copied and
    // the winner moved out before it runs.
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    stop();
    if (!sink) return;
    // From here on the socket's events go straight to the owner and no longer through the pack.
    chosen->socket->set_sink(sink.get());
    sink->on_accept(0, chosen->socket.get(), thread);
}

void async_sockets_pk_t::fail_all(int32_t reason) {
    TVN_LOG(WARNING, "async_sockets_pk_t no candidate connected, reason = "
                         << reason << ", this = " << static_cast<const void*>(this));
    queriable_ptr<async_socket_sink_it> sink(m_sink);
    stop();
    if (sink) sink->on_accept(reason, nullptr, nullptr);
}

int async_sockets_pk_t::on_data_indicate(msg_db_t* chain, async_socket_it*, socket_ctx_t*) {
    if (chain) chain->release();
    return rc::not_started;
}

}  // namespace tvn
