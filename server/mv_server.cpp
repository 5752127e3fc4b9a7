/*
 * Runs a listening server whose start and stop arrive as messages, so that the listener, the
 * timers and the announcements change on the server's own thread. Connections live in a map of
 * records guarded by one recursive lock that the servers share. A periodic sweep closes those that
 * miss a deadline, and requests that may prove a pairing code can wait in held_ until the code
 * guard lets the next proof be checked. Closing goes through close_record, which also shuts the
 * connection's media listeners and takes it out of its registry, before the record leaves the map.
 */
#include "server/mv_server.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "common/platform/net/net_adaptors.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/log.h"
#include "server/air_handlers.h"
#include "server/mv_app_hooks.h"
#include "server/mv_server_protocol.h"
#include "server/utf8_prefix.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr char kAnyAddress[] = "0.0.0.0";
constexpr uint32_t kMaxPort = 65535;

}  // namespace

// ---- listening slots

tvn::ref_auto_ptr<tvn::air_acceptor_t> mv_create_acceptor(const char* host, uint32_t port,
                                                          tvn::async_socket_sink_it* sink, int32_t kind,
                                                          const tvn::admission_limits_t* admission) {
    // Checked before the cast to 16 bits below, which would wrap silently: 65536 would become port
    // 0.
    if (port > kMaxPort) return nullptr;
    tvn::ref_auto_ptr<tvn::air_acceptor_t> acceptor(
        tvn::air_acceptor_t::create(host ? host : kAnyAddress, static_cast<uint16_t>(port), kind));
    if (!acceptor) return nullptr;
    // The limits go in before listen(), so that they already apply to the first connection that
    // arrives.
    if (admission) acceptor->set_admission(*admission);
    if (const int r = acceptor->listen(sink, mv_server::kBacklog); r != 0) {
        TVN_LOG(WARNING, "mv_create_acceptor listen failed, port = " << port << ", rv = " << r);
        acceptor->close(0);
        return nullptr;
    }
    return acceptor;
}

tvn::ref_auto_ptr<tvn::air_acceptor_t> mv_create_acceptor(uint32_t port, tvn::async_socket_sink_it* sink,
                                                          bool tcp) {
    return mv_create_acceptor(kAnyAddress, port, sink, tcp ? tvn::kind::tcp : 0);
}

// Closes the acceptor but leaves the caller's reference to it in place. Null is accepted, and the
// result is true in either case, so it says nothing about the close.
bool mv_close_acceptor(tvn::air_acceptor_t* acceptor) {
    if (acceptor) acceptor->close(0);
    return true;
}

bool mv_listen_slot_t::open(const char* host, uint32_t listen_port, tvn::async_socket_sink_it* listen_sink,
                            int32_t kind, const tvn::admission_limits_t* admission) {
    // The member is overwritten even on failure: a failed open leaves the acceptor null, while
    // sink and port keep their earlier values, which is what lets reopen() be tried again.
    acceptor = mv_create_acceptor(host, listen_port, listen_sink, kind, admission);
    if (!acceptor) return false;
    sink = listen_sink;
    port = listen_port;
    return true;
}

bool mv_listen_slot_t::open(uint32_t listen_port, tvn::async_socket_sink_it* listen_sink, bool tcp) {
    return open(kAnyAddress, listen_port, listen_sink, tcp ? tvn::kind::tcp : 0);
}

bool mv_listen_slot_t::reopen() {
    mv_close_acceptor(acceptor.get());
    acceptor = nullptr;
    // A second pointer to the sink is held through open(), which assigns to the very member the
    // argument was taken from.
    const tvn::queriable_ptr<tvn::async_socket_sink_it> kept = sink;
    return open(port, kept.get(), true);
}

// Forgets the listener without closing it, so callers close the acceptor first, as on_stop_msg()
// and close_record() do.
void mv_listen_slot_t::reset() {
    acceptor = nullptr;
    sink.reset();
    port = 0;
}

// ---- start payload

void mv_start_server_info::set_name(const char* utf8) {
    copy_utf8(name, utf8);
}

void mv_start_server_info::set_pairing_code(const char* code) {
    copy_utf8(pairing_code, code);
    flags |= kFlagCodeGiven;
}

// ---- the server

tvn::thread_mutex_recursive& mv_server::servers_lock() {
    // One lock for all servers in the process, built on first use. It must be recursive, because
    // methods that hold it call others that take it again: close_connection() calls drop_held(),
    // and hold_request() calls holds().
    static tvn::thread_mutex_recursive lock;
    return lock;
}

mv_server::mv_server(tvn::thread_wrapper_t* thread)
    : thread_(thread),
      close_pause_([](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }) {}

mv_server::~mv_server() {
    // The copy of the pairing code is overwritten before its memory is given back.
    tvn::wipe(pairing_code_copy_);
}

void* mv_server::query(uint32_t id, uint32_t version) {
    // The result is a void pointer, so the cast has to settle which base's address is returned;
    // the caller cannot adjust it later. Other ids go to the counted base.
    if (id == tvn::iid_queriable && version == tvn::iid_queriable_ver)
        return static_cast<tvn::base_transport_t*>(this);
    return counted::query(id, version);
}

// Decides by the head alone whether the announced body may come. A connection that has no record,
// or still owes a code, gets the small control limit whatever it asks for; a length equal to the
// limit passes. On refusal the reply is sent before the close, and false means that the connection
// has been closed here.
bool mv_server::on_body_announced(uint64_t length, tvn::async_socket_it* transport) {
    air_request request;
    request.parse(air_request_headers(transport), nullptr, 0);
    // Pictures and playback content only from a connection that owes no code.
    const mv_connection_record* record = find_connection(transport);
    const uint32_t limit = record && !owes_code(transport, *record) ? air_body_limit(request) : kMaxControlBody;
    if (length <= limit) return true;
    std::string peer;
    get_peer_address(transport, &peer);
    TVN_LOG(WARNING, "mv_server::on_body_announced refused, length = "
                         << length << ", limit = " << limit << ", peer = " << peer
                         << ", this = " << static_cast<const void*>(this));
    air_reply reply;
    air_reply_too_large(request, &reply);
    send_reply(transport, reply.data(), reply.size());
    close_connection(transport);
    return false;
}

bool mv_server::close_sessions(int32_t kind) {
    return close_all_connections();
}

// ---- messages

bool mv_server::post_msg(const mv_msg_param& param, bool synchronous) {
    // True means that the thread took the message, and for a synchronous one also that it was
    // processed. A synchronous message from the server's own thread is refused, so post_stop(true)
    // called there gives false and stops nothing.
    return (synchronous ? mv_send_msg : mv_post_msg)(thread_.get(), this, param.id(), param.info()) == 0;
}

bool mv_server::post_start(const mv_msg_param& param) {
    return param.id() == kMsgStart && post_msg(param, false);
}

bool mv_server::post_stop(bool synchronous) {
    return post_msg(mv_msg_param(kMsgStop, nullptr), synchronous);
}

void mv_server::on_msg(const mv_msg_param& param) {
    switch (param.id()) {
        case kMsgStart:
            // The id does not prove the payload's type. A missing or different payload turns into
            // null here, and on_start_msg() ignores it.
            on_start_msg(dynamic_cast<const mv_start_server_info*>(param.info()));
            break;
        case kMsgStop:
            on_stop_msg();
            break;
        default:
            break;
    }
}

bool mv_server::start_with(mv_start_server_info* info, const mv_server_config* config) {
    // This reference keeps the payload alive until the message parameter holds its own. The
    // configuration is stored before the post, so that it is in place when the start message is
    // handled.
    tvn::ref_auto_ptr<mv_start_server_info> payload(info);
    if (config) {
        guard hold(servers_lock());
        config_ = *config;
    }
    return post_start(mv_msg_param(kMsgStart, payload.get()));
}

void mv_server::on_start_msg(const mv_start_server_info* info) {
    // An unusable payload ends the start without a report. The poster learned only that the
    // message was taken, so whether the server listens has to be asked of is_started().
    if (!info || info->port == 0 || !info->sink) return;
    if (!listen_slot_.open(info->port, info->sink.get(), true)) {
        TVN_LOG(WARNING, "mv_server::on_start_msg listen failed, port = " << info->port << ", this = "
                                                                          << static_cast<const void*>(this));
        return;
    }
    bonjour_ = bonjour_t::instance();
    if (expires_) {
        const uint32_t shorter =
            std::min({head_timeout_ms_.load(), idle_timeout_ms_.load(), unproved_timeout_ms_.load()});
        // The sweep runs several times within the shortest timeout, so that a late connection is
        // noticed soon, but no more often than a timer tick and at least once a second. If
        // kSweepsPerTimeout were 4, a shortest timeout of 8000 ms would give 2000, clamped to
        // 1000. The interval is fixed here; a timeout changed later moves the deadlines but not
        // the pace of the sweep.
        const uint32_t interval = std::clamp<uint32_t>(shorter / kSweepsPerTimeout, tvn::kTimerTickMs, 1000);
        if (const int r = sweep_timer_.start(&sweep_sink_, interval, true, true); r != 0)
            TVN_LOG(ERROR, "mv_server::on_start_msg no deadlines, the timer refused, rv = " << r);
    }
}

// The order matters: the timers stop before the connections they work on go, and the acceptor is
// closed before the slot forgets it. The lock is taken only after close_all_connections(), which
// pauses; with the recursive lock already held here, that pause would block every other server.
void mv_server::on_stop_msg() {
    sweep_timer_.stop();
    release_timer_.stop();
    mv_close_acceptor(listen_slot_.acceptor.get());
    withdraw_announcements();
    listen_slot_.reset();
    close_all_connections();
    guard hold(servers_lock());
    config_.sink = nullptr;
    config_.app_value = nullptr;
}

void mv_server::on_listen_failed(int32_t result) {
    TVN_LOG(WARNING, "mv_server::on_listen_failed the port cannot be listened on, port = "
                         << listen_slot_.port << ", result = " << result
                         << ", this = " << static_cast<const void*>(this));
    // Only the acceptor is given up. Port and sink stay in the slot, so reopen() still has what it
    // needs, and is_started() turns false.
    mv_close_acceptor(listen_slot_.acceptor.get());
    listen_slot_.acceptor = nullptr;
    withdraw_announcements();
}

void mv_server::report_message(int32_t kind, uint32_t text_id) {
    char16_t text[kMessageUnits] = {};
    // The sink is told the size of the whole buffer, not the length of the text. The buffer starts
    // zeroed, so the text ends at the first zero unit.
    mv_hook_load_res_string(text_id, text, kMessageUnits);
    if (mv_server_sink* sink = config_.sink)
        sink->on_server_event(mv_server_event::user_message, kind, text, kMessageUnits);
}

void mv_server::report_message(int32_t kind, std::u16string_view text) {
    char16_t units[kMessageUnits] = {};
    // copy() writes no terminator. Stopping one unit short leaves the last zero in place, so a
    // text that is too long is cut but still ends properly.
    text.copy(units, std::min<size_t>(text.size(), kMessageUnits - 1));
    if (mv_server_sink* sink = config_.sink)
        sink->on_server_event(mv_server_event::user_message, kind, units, kMessageUnits);
}

void mv_server::report_stream_key_notice(air_negotiation* protocol) {
    static constexpr std::u16string_view kText =
        u"Screen mirroring cannot start: no stream-key module is configured for this sender.";
    if (protocol && protocol->take_stream_key_notice()) report_message(1, kText);
}

void mv_server::withdraw_announcements() {
    // The pointer doubles as the mark that a start got as far as the announcements. Clearing it
    // makes a second call do nothing, as when a stop follows a failed listen.
    if (!bonjour_) return;
    bonjour_->unregister_raop();
    bonjour_->unregister_airplay();
    bonjour_ = nullptr;
}

bool mv_server::is_started() {
    return listen_slot_.acceptor && bonjour_;
}

// ---- connections

bool mv_server::add_connection(tvn::async_socket_it* transport, const mv_connection_record& record) {
    if (!transport) return false;
    std::string peer;
    get_peer_address(transport, &peer);
    size_t held = 0, from_peer = 0;
    {
        guard hold(servers_lock());
        // Each pass counts afresh, because the one before may have freed a place. When the address
        // is full, only a stranger from that same address can make room: with an address limit of
        // 2 and two proven connections from the peer, the newcomer is refused even if strangers
        // from elsewhere hold places. When only the total is full, a stranger from any address may
        // go.
        for (;;) {
            held = connections_.size();
            from_peer = 0;
            for (const auto& entry : connections_)
                from_peer += entry.second.peer == peer ? 1 : 0;
            const bool address_full = from_peer >= address_limit_.load();
            if (!address_full && held < connection_limit_.load()) {
                mv_connection_record& kept =
                    connections_.insert_or_assign(tvn::ref_auto_ptr<tvn::async_socket_it>(transport), record)
                        .first->second;
                // The peer string is moved away only on this path, which returns at once; the log
                // lines further down still need it. Both times start at the accept, so the idle
                // and unproved deadlines run from there.
                kept.peer = std::move(peer);
                kept.accepted_ms = kept.last_request_ms = deadline_now();
                return true;
            }
            // A place held by a connection that proved nothing goes to the newcomer.
            const tvn::ref_auto_ptr<tvn::async_socket_it> oldest = oldest_stranger(address_full ? &peer : nullptr);
            if (!oldest) break;
            TVN_LOG(WARNING, "mv_server::add_connection a connection that proved nothing makes room, peer = "
                                 << find_connection(oldest.get())->peer << ", for = " << peer
                                 << ", this = " << static_cast<const void*>(this));
            close_expired(oldest.get());
            // If the close freed no place, another pass would pick the same connection again,
            // without end.
            if (connections_.size() >= held) break;
        }
    }
    TVN_LOG(WARNING, "mv_server::add_connection refused, connections = "
                         << static_cast<uint64_t>(held) << ", limit = " << connection_limit_.load()
                         << ", from the peer = " << static_cast<uint64_t>(from_peer)
                         << ", limit = " << address_limit_.load() << ", peer = " << peer
                         << ", this = " << static_cast<const void*>(this));
    // A refused transport is closed here, so after false the caller has nothing left to close.
    transport->close(0);
    return false;
}

// The lock covers just the lookup. The pointer leads into the map and is good only while the
// connection stays there, so it must not be used after a call that may close the connection.
mv_connection_record* mv_server::find_connection(tvn::async_socket_it* transport) {
    guard hold(servers_lock());
    const auto it = connections_.find(transport);
    return it == connections_.end() ? nullptr : &it->second;
}

bool mv_server::owes_code(tvn::async_socket_it* transport, const mv_connection_record& record) {
    if (!record.needs_code) return false;
    // A missing registry or protocol counts as owing: a connection that needs a code is treated as
    // unproved until a protocol says that it is authorised.
    const air_negotiation* protocol = record.registry ? record.registry->find_protocol(transport) : nullptr;
    return !protocol || !protocol->authorised();
}

bool mv_server::is_stranger(tvn::async_socket_it* transport, const mv_connection_record& record) {
    return !record.session_member && owes_code(transport, record);
}

tvn::ref_auto_ptr<tvn::async_socket_it> mv_server::oldest_stranger(const std::string* address) {
    tvn::ref_auto_ptr<tvn::async_socket_it> oldest;
    int64_t since = 0;
    // The caller must hold the servers lock, as this loop takes none. Among equal accept times the
    // first one met stays: for 500, 300 and 300 the second entry is returned.
    for (const auto& [transport, record] : connections_) {
        if ((address && record.peer != *address) || !is_stranger(transport.get(), record)) continue;
        if (!oldest || record.accepted_ms < since) {
            oldest = transport;
            since = record.accepted_ms;
        }
    }
    return oldest;
}

bool mv_server::in_backoff(tvn::async_socket_it* transport, const mv_connection_record& record) {
    // The guard refuses by address, and several devices may share one. The other conditions spare
    // connections from that address that made no wrong attempt, joined a session or have proved
    // the code.
    return record.failed_proofs > 0 && !record.session_member && owes_code(transport, record) &&
           mv_code_guard::instance().refused(record.peer);
}

// A failure counts in two places: on the record, which marks this connection as one that guesses,
// and with the guard under the peer's address. Any verdict but allowed closes the other
// connections in back-off, while limit_reached also asks the sink to renew the code.
mv_code_guard::verdict mv_server::charge_code_failures(tvn::async_socket_it* transport, uint32_t failures) {
    std::string peer;
    if (mv_connection_record* record = find_connection(transport)) {
        record->failed_proofs += failures;
        peer = record->peer;
    } else {
        get_peer_address(transport, &peer);
    }
    const mv_code_guard::verdict verdict = mv_code_guard::instance().add_failures(peer, failures);
    if (verdict == mv_code_guard::verdict::allowed) return verdict;
    if (verdict == mv_code_guard::verdict::limit_reached) {
        TVN_LOG(WARNING, "mv_server too many wrong pairing codes, the sender's guessing connections go, peer = "
                             << peer << ", this = " << static_cast<const void*>(this));
        if (mv_server_sink* sink = config_.sink)
            sink->on_server_event(mv_server_event::renew_code, 0, nullptr, 0);
    }
    // Gathered under the lock and closed afterwards, since closing erases from the map being
    // walked; the references keep the transports alive in between. The connection that caused the
    // failure is left out, and its caller acts on the returned verdict.
    std::vector<tvn::ref_auto_ptr<tvn::async_socket_it>> guessing;
    {
        guard hold(servers_lock());
        for (const auto& [other, record] : connections_)
            if (other.get() != transport && in_backoff(other.get(), record)) guessing.push_back(other);
    }
    for (const auto& other : guessing)
        close_expired(other.get());
    return verdict;
}

size_t mv_server::connection_count() {
    guard hold(servers_lock());
    return connections_.size();
}

// Zero is raised to 1 here and in the setters below: a limit of 0 would leave room for nobody, and
// a timeout of 0 would be over as soon as it began. The next add_connection() or sweep reads the
// new value.
void mv_server::set_connection_limit(uint32_t limit) {
    connection_limit_.store(limit > 0 ? limit : 1);
}

void mv_server::set_address_limit(uint32_t limit) {
    address_limit_.store(limit > 0 ? limit : 1);
}

void mv_server::set_head_timeout_ms(uint32_t ms) {
    head_timeout_ms_.store(ms > 0 ? ms : 1);
}

void mv_server::set_idle_timeout_ms(uint32_t ms) {
    idle_timeout_ms_.store(ms > 0 ? ms : 1);
}

void mv_server::set_unproved_timeout_ms(uint32_t ms) {
    unproved_timeout_ms_.store(ms > 0 ? ms : 1);
}

// ---- deadlines

int64_t mv_server::deadline_now() const {
    // All deadline times come from this one source, in milliseconds, and only their differences
    // matter. The steady clock does not jump when the wall clock is set; a clock supplied in
    // deadline_clock_ replaces it.
    if (deadline_clock_) return deadline_clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void mv_server::note_request(mv_connection_record* record) {
    record->requested = true;
    record->last_request_ms = deadline_now();
    // Forgets the head just completed, so that the next one gets its full time.
    record->head_seen_ms = 0;
}

// A connection that has not made a request counts as sending its head even while silent, so the
// head deadline covers it from the accept. After a first request, silence falls under the idle
// deadline until new bytes are buffered. A transport without framing has no head to judge.
bool mv_server::head_under_way(tvn::async_socket_it* transport, const mv_connection_record& record) {
    const auto* framed = dynamic_cast<const tvn::protocol_transport_t*>(transport);
    if (!framed || framed->headers_parsed()) return false;
    return framed->buffered() > 0 || !record.requested;
}

void mv_server::sweep_connections() {
    const int64_t now = deadline_now();
    const int64_t head_limit = head_timeout_ms_.load(), idle_limit = idle_timeout_ms_.load(),
                  unproved_limit = unproved_timeout_ms_.load();
    std::vector<std::pair<tvn::ref_auto_ptr<tvn::async_socket_it>, std::string>> expired;
    {
        guard hold(servers_lock());
        for (auto& [transport, record] : connections_) {
            bool late = false;
            if (head_under_way(transport.get(), record)) {
                // The first head counts from the accept, a later one from when a sweep saw it begin.
                if (record.head_seen_ms == 0)
                    record.head_seen_ms = record.requested ? now : record.accepted_ms;
                // With a limit of 10000 ms, a connection accepted at 42000 that has made no
                // request is late from 52000 on. A later head first seen by the sweep at 50000 is
                // late from 60000 on.
                late = now - record.head_seen_ms >= head_limit;
            } else {
                record.head_seen_ms = 0;
            }
            // A connection whose proof waits on the receiver is not holding its place idly.
            const bool waits = holds(transport.get());
            // Session members and connections marked may_idle can stay quiet without limit; for
            // the others each noted request starts the idle time again.
            if (!record.session_member && !record.may_idle && !waits &&
                now - record.last_request_ms >= idle_limit)
                late = true;
            // This limit runs from the accept, so requests do not extend it: a stranger has to
            // prove itself in time however busy it is.
            if (!waits && now - record.accepted_ms >= unproved_limit && is_stranger(transport.get(), record))
                late = true;
            if (late || in_backoff(transport.get(), record)) expired.emplace_back(transport, record.peer);
        }
    }
    // Closed after the walk, because closing erases map entries. The copied references keep each
    // transport valid even if its connection has gone in the meantime.
    for (const auto& [transport, peer] : expired) {
        TVN_LOG(WARNING, "mv_server::sweep_connections a connection is past its deadline or in back-off, peer = "
                             << peer << ", this = " << static_cast<const void*>(this));
        close_expired(transport.get());
    }
}

// The way out for connections the server gives up by its own decision: past a deadline, in
// back-off, or making room for a newcomer.
void mv_server::close_expired(tvn::async_socket_it* transport) {
    close_connection(transport);
}

// ---- proofs that wait

bool mv_server::may_prove_code(tvn::async_socket_it* transport, const mv_connection_record& record,
                               const tvn::header_store_t* headers) {
    air_request request;
    if (!request.parse(headers, nullptr, 0) || !owes_code(transport, record)) return false;
    // Judged by the head alone, before anything is checked: an Authorization header on any
    // request, or the pairing post. A connection that owes nothing does not count, so its requests
    // need not wait for the guard.
    return !request.header("Authorization").empty() ||
           (air_iequals(request.method, "POST") && air_iequals(request.target, "/pair-setup-pin"));
}

bool mv_server::hold_request(tvn::async_socket_it* transport, const mv_connection_record& record,
                             const uint8_t* data, size_t length) {
    const tvn::header_store_t* headers = air_request_headers(transport);
    const bool proof = may_prove_code(transport, record, headers);
    guard hold(servers_lock());
    // A proof waits for its time, and behind the proofs that wait already: first come, first
    // checked. Whatever a connection sends after something held waits behind it.
    const bool waiting_proof = std::any_of(held_.begin(), held_.end(), [](const auto& d) { return d.proof; });
    mv_code_guard& codes = mv_code_guard::instance();
    // False tells the caller to serve the request now. It is held if something of this connection
    // already waits, which keeps its requests in order, or if it is a proof that must queue behind
    // another or is not yet due. With a due time of 5000, a proof at 4000 is held, while one at
    // 5000 goes through if no proof waits.
    if (!holds(transport) && !(proof && (waiting_proof || codes.proof_due_ms() > codes.now()))) return false;
    held_delivery held;
    held.transport = transport;
    // Head and bytes are copied, because they are used only after this call has returned.
    held.headers = std::make_unique<tvn::header_store_t>();
    if (headers) held.headers->headers = headers->headers;
    held.bytes.assign(reinterpret_cast<const char*>(data), length);
    held.proof = proof;
    held_.push_back(std::move(held));
    // The timer starts when the queue gets its first entry and is stopped by release_held() once
    // the queue is empty.
    if (held_.size() == 1) {
        if (const int r = release_timer_.start(&release_sink_, kReleaseCheckMs, true); r != 0)
            TVN_LOG(ERROR, "mv_server::hold_request the timer refused, rv = " << r);
    }
    return true;
}

// Appends without any check and starts no timer, so it relies on something being held already,
// with the release timer running for it.
void mv_server::hold_bytes(tvn::async_socket_it* transport, const uint8_t* data, size_t length) {
    guard hold(servers_lock());
    held_delivery held;
    held.transport = transport;
    held.bytes.assign(reinterpret_cast<const char*>(data), length);
    held_.push_back(std::move(held));
}

bool mv_server::holds(tvn::async_socket_it* transport) const {
    guard hold(servers_lock());
    return std::any_of(held_.begin(), held_.end(), [&](const auto& d) { return d.transport.get() == transport; });
}

size_t mv_server::held_count() {
    guard hold(servers_lock());
    return held_.size();
}

void mv_server::release_held() {
    // Works from the front until the queue is empty or a proof is not yet due; what stands behind
    // that proof waits too, whichever connection sent it. The due time is asked again on each
    // pass, as a proof just served may have moved it.
    for (;;) {
        held_delivery next;
        {
            guard hold(servers_lock());
            if (held_.empty()) {
                release_timer_.stop();
                return;
            }
            mv_code_guard& codes = mv_code_guard::instance();
            if (held_.front().proof && codes.proof_due_ms() > codes.now()) return;
            // Taken out under the lock but served outside it, so that serving neither blocks other
            // servers nor relies on a queue entry that drop_held() could remove.
            next = std::move(held_.front());
            held_.pop_front();
        }
        // A connection may have closed since its delivery left the queue; such a delivery is
        // discarded.
        if (find_connection(next.transport.get())) serve_held(next);
    }
}

void mv_server::drop_held(tvn::async_socket_it* transport) {
    guard hold(servers_lock());
    // Null matches every delivery, which is how close_all_connections() empties the queue. The
    // timer is left alone; release_held() stops it on finding nothing held.
    std::erase_if(held_, [&](const auto& d) { return !transport || d.transport.get() == transport; });
}

void mv_server::note_right_proof(air_negotiation* protocol) {
    if (protocol && protocol->take_right_proof()) mv_code_guard::instance().note_right_proof();
}

// Closes the socket and lets go of what the record owns, but leaves the map entry to the caller,
// who is walking the map or about to erase from it. Each media acceptor is closed before reset()
// forgets it. Clearing media_open and the registry keeps that work from being done twice.
void mv_server::close_record(tvn::async_socket_it* transport, mv_connection_record* record) {
    transport->close(0);
    if (record->media_open) {
        for (auto& slot : record->media_slots) {
            mv_close_acceptor(slot.acceptor.get());
            slot.reset();
        }
        record->media_open = 0;
    }
    if (record->registry) {
        record->registry->remove(transport);
        record->registry = nullptr;
    }
}

bool mv_server::close_connection(tvn::async_socket_it* transport) {
    if (!transport) return false;
    guard hold(servers_lock());
    const auto it = connections_.find(transport);
    // A transport that is not in the map is still closed; false says only that there was no record
    // to remove.
    if (it == connections_.end()) {
        transport->close(0);
        return false;
    }
    close_record(transport, &it->second);
    it->second.session_member = 0;
    // The map's reference may be the last one, so everything that uses the raw pointer has to come
    // before the erase.
    drop_held(transport);
    connections_.erase(it);  // releases the transport
    return true;
}

bool mv_server::close_all_connections() {
    connection_map closed;
    {
        guard hold(servers_lock());
        if (connections_.empty()) return false;
        for (auto& [transport, record] : connections_)
            close_record(transport.get(), &record);
        // The swap empties the shared map under the lock, while the local one keeps the transports
        // alive through the pause below, until this function returns.
        closed.swap(connections_);
        drop_held(nullptr);
    }
    // The sockets finish closing on the network thread meanwhile; the lock is not held, as
    // every server's connections and the media thread take it.
    close_pause_(kClosePauseMs);
    return true;
}

void mv_server::send_reply(tvn::async_socket_it* transport, const uint8_t* data, size_t length) {
    if (auto* t = dynamic_cast<tvn::transport_t*>(transport); t && length > 0)
        t->send_message(data, static_cast<uint32_t>(length));
}

void mv_server::reset_request(tvn::async_socket_it* transport) {
    if (auto* t = dynamic_cast<tvn::transport_t*>(transport)) t->reset();
}

bool mv_server::content_complete(tvn::async_socket_it* transport, size_t length) {
    const tvn::header_store_t* store = air_request_headers(transport);
    // Without a head or a declared length there is nothing more to wait for, so the content counts
    // as complete. With a declared length of 10, 9 bytes are not enough, while 10 or more are.
    if (!store) return true;
    const auto it = store->headers.find("Content-Length");
    if (it == store->headers.end()) return true;
    uint64_t declared = 0;
    const std::string& text = it->second;
    std::from_chars(text.data(), text.data() + text.size(), declared);
    return length >= declared;
}

bool mv_server::get_peer_address(tvn::async_socket_it* transport, std::string* address) {
    tvn::socket_ctx_t* peer = nullptr;
    // On failure the output is left as it was, so callers that ignore the result pass in an empty
    // string.
    if (!transport || transport->get_opt(tvn::sock_opt::peer_ctx, &peer) != 0 || !peer) return false;
    *address = peer->get_display_addr();
    return true;
}

bool mv_server::get_local_port(tvn::async_socket_it* transport, uint32_t* port) {
    tvn::socket_ctx_t* local = nullptr;
    if (!transport || transport->get_opt(tvn::sock_opt::local_ctx, &local) != 0 || !local) return false;
    *port = local->m_port;
    return true;
}

// ---- the device's MAC address

bool mv_server::get_mac_address(std::string* out, bool with_colons) {
    const std::unique_ptr<tvn::net_adaptors_t> adapters = tvn::net_adaptors_t::enum_netadaptors();
    return pick_mac_address(adapters.get(), with_colons, out);
}

bool mv_server::pick_mac_address(const tvn::net_adaptors_t* adapters, bool with_colons, std::string* out) {
    constexpr uint32_t kSoftwareLoopback = 24;
    std::string chosen;
    // Takes the first adapter in list order that is up, is not a loopback and has a usable
    // address. Loopbacks are told by description, type or IP address, any one of which is enough.
    for (const tvn::net_adaptors_t* a = adapters; a; a = a->next.get()) {
        if (!a->is_up()) continue;
        const std::string address = a->get_ip(false);
        if (a->get_description().find("Loopback") != std::string::npos || a->type == kSoftwareLoopback ||
            address == "127.0.0.1")
            continue;
        TVN_LOG(INFO, "adapter ip: " << address);
        // The list keeps 8 address bytes: the first six make the MAC.
        const std::string mac =
            with_colons ? a->get_mac_with_separator(":").substr(0, 17) : a->get_mac().substr(0, 12);
        // Six bytes make 17 characters with colons, twelve digits and five separators, and 12
        // without. The comparison must use the same form, or an adapter with no hardware address
        // would be chosen.
        if (mac == (with_colons ? "00:00:00:00:00:00" : "000000000000")) continue;
        chosen = mac;
        break;
    }
    TVN_LOG(INFO, "get mac address: " << chosen);
    // Written even when nothing was found, so an earlier value does not survive a false result.
    if (out) *out = chosen;
    return !chosen.empty();
}

// ---- adaptors

void* mv_server_adaptor::query(uint32_t id, uint32_t version) {
    return tvn::ref_count_t<tvn::null_lock>::query(id, version);
}

void mv_server_adaptor::on_accept(int32_t result, tvn::async_socket_it* socket,
                                  tvn::thread_wrapper_t* extra) {
    if (result != 0) {
        // A failed listen first takes the listener and its announcements down; then this error,
        // like any other, is passed on without a socket.
        if (result == tvn::sock_rc::listen_failed) server_->on_listen_failed(result);
        server_->on_accept(result, nullptr);
        return;
    }
    if (!socket) return;
    tvn::ref_auto_ptr<tvn::protocol_transport_t> transport(
        airtune_framing_ ? tvn::airtune_protocol_transport_t::create(server_.get())
                         : tvn::protocol_transport_t::create(server_.get()));
    // The framing transport becomes the socket's sink before it is told of the accept, so that it
    // is in place for whatever the socket reports next. It in turn reports to the server it was
    // created with.
    socket->set_sink(transport.get());
    transport->on_accept(0, socket, extra);
}
