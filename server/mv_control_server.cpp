/*
 * Carries a request from its bytes to its reply for both control servers, and keeps the pairing
 * code and the DNS-SD record they work with. gather_request collects a request, serve_or_hold
 * serves it or lets it wait, and a request that waited comes back through serve_held; both ways
 * end in serve, which calls the derived server's act_on_result and report_result. Messages to the
 * server's thread start and stop it and renew the code. The pairing state is shared by the whole
 * process and has its own lock, while the connection table is walked under the servers' lock and
 * the announcement is copied out under a third.
 */
#include "server/mv_control_server.h"

#include <arpa/inet.h>

#include <chrono>
#include <utility>

#include "common/platform/util/log.h"
#include "common/platform/util/wipe.h"
#include "server/air_handlers.h"
#include "server/pairing_identity.h"
#include "server/utf8_prefix.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr uint32_t kConfigNoAnnounce = 1;  // bit 0 of the configuration's flags

}  // namespace

// ---- the process-wide pairing state

mv_pairing_state& mv_pairing_state::instance() {
    static mv_pairing_state state;
    return state;
}

mv_pairing_state::~mv_pairing_state() {
    tvn::wipe(mv_pairing_code_);
}

// Hands out a copy, so the lock is not held while the code is used. The copy is the caller's to
// wipe, as prepare_protocol does.
std::string mv_pairing_state::code() {
    std::lock_guard hold(lock_);
    return mv_pairing_code_;
}

void mv_pairing_state::set_code(const std::string& code) {
    std::lock_guard hold(lock_);
    // Wiped before the assignment, which may free the old buffer with the code still in it.
    tvn::wipe(mv_pairing_code_);
    mv_pairing_code_ = code;
}

// Code and trust change under one hold of the lock, so that no caller finds the new code in force
// while the old trust still stands.
void mv_pairing_state::renew_code(const std::string& code) {
    std::lock_guard hold(lock_);
    tvn::wipe(mv_pairing_code_);
    mv_pairing_code_ = code;
    mv_trusted_peers_.clear();
}

bool mv_pairing_state::is_trusted(const air_identity& identity) {
    std::lock_guard hold(lock_);
    // find, not operator[], so that asking about an unknown identity adds no entry. An entry of 0
    // counts the same as none.
    const auto it = mv_trusted_peers_.find(identity);
    return it != mv_trusted_peers_.end() && it->second != 0;
}

void mv_pairing_state::set_trusted(const air_identity& identity, uint8_t proved) {
    std::lock_guard hold(lock_);
    // Overwrites the earlier entry, so a 0 takes back trust that a 1 had given.
    mv_trusted_peers_[identity] = proved;
}

// ---- the control servers' common part

mv_control_server::mv_control_server(tvn::thread_wrapper_t* thread, uint32_t port)
    : mv_server(thread), port_(port) {
    expire_connections();
}

bool mv_control_server::start(const char* code, const char* name, const mv_server_config* config) {
    const auto info = tvn::make_ref<mv_start_server_info>();
    info->port = port_;
    info->sink = make_listen_sink().get();
    info->set_name(name);
    if (code) info->set_pairing_code(code);
    if (config && (config->flags & kConfigNoAnnounce)) info->flags |= mv_start_server_info::kFlagNoAnnounce;
    return start_with(info.get(), config);
}

bool mv_control_server::stop() {
    // Raised before the message is posted, so it already holds while the stop waits in the queue.
    // post_stop(false) does not wait for the server's thread, as the media server's
    // post_stop(true) does.
    stopping_.store(true);
    return post_stop(false);
}

bool mv_control_server::post_pairing_code(const char* code) {
    const auto info = tvn::make_ref<mv_start_server_info>();
    info->set_pairing_code(code);
    return post_msg(mv_msg_param(kMsgPairingCode, info.get()), false);
}

bool mv_control_server::register_service(const char* name) {
    mv_dnssd_record record;
    {
        std::lock_guard hold(announcement_lock_);
        // Port 0 means that fill_announcement has not run yet, so there is no record to announce.
        if (!is_started() || announcement_.port == 0) return false;
        if (name) copy_utf8(announcement_.device_name, name);
        record = announcement_;
    }
    // Works on the copy, after the lock is released: the DNS-SD work does not keep other threads
    // from reading the announcement.
    announce(record);
    return true;
}

bool mv_control_server::unregister_service() {
    if (is_started()) withdraw();
    return true;
}

void mv_control_server::withdraw() {
    bonjour_->unregister_raop();
    bonjour_->unregister_airplay();
}

mv_dnssd_record mv_control_server::announcement() {
    std::lock_guard hold(announcement_lock_);
    return announcement_;
}

void mv_control_server::on_msg(const mv_msg_param& param) {
    switch (param.id()) {
        case kMsgStart:
            // A payload of another type, or none, casts to null and is still passed on, so every
            // on_start must expect null. A code message with such a payload is dropped instead.
            on_start(dynamic_cast<const mv_start_server_info*>(param.info()));
            break;
        case kMsgStop:
            on_stop();
            break;
        case kMsgPairingCode:
            if (const auto* info = dynamic_cast<const mv_start_server_info*>(param.info()))
                on_new_code(info->pairing_code);
            break;
        default:
            mv_server::on_msg(param);
            break;
    }
}

// A new code ends the trust that earlier proofs earned, and every connection that has not
// proved a code must prove this one: also one let in while no code was in force, and one
// that was part way through pairing with the old code.
void mv_control_server::on_new_code(const std::string& code) {
    // Renewed before the table is walked: a connection added before the walk is updated by it, and
    // one recorded afterwards reads the new code in accepted_record. The other order would let a
    // connection slip in between with the old code.
    mv_pairing_state::instance().renew_code(code);
    guard hold(servers_lock());
    for (auto& [transport, record] : connections_) {
        air_negotiation* protocol =
            record.registry ? record.registry->find_protocol(transport.get()) : nullptr;
        if (!protocol || protocol->code_proved()) continue;
        // An empty code lifts the requirement from connections that still owed the old one.
        record.needs_code = code.empty() ? 0 : 1;
        protocol->require_code(code);
        pairing_code_copy_ = code;
    }
}

// Runs after the listener is open, since the port comes from listen_slot_. The pairing state's
// lock is taken inside announcement_lock_, so code that holds the former must not ask for the
// latter.
mv_dnssd_record mv_control_server::fill_announcement(const mv_start_server_info* info, uint32_t flags) {
    std::lock_guard hold(announcement_lock_);
    // Kept in network byte order: 7000 is 0x1B58, stored as the bytes 1B 58. Readers of the record
    // must not convert it again.
    announcement_.port = htons(static_cast<uint16_t>(listen_slot_.port));
    copy_utf8(announcement_.device_name, info->name);
    announcement_.flags = flags;
    mv_load_identity(announcement_.public_key);
    std::string mac;
    get_mac_address(&mac, false);
    copy_utf8(announcement_.mac_hex, mac.c_str());
    // Emptied between the calls so that the second text cannot carry over any of the first.
    mac.clear();
    get_mac_address(&mac, true);
    copy_utf8(announcement_.mac_colons, mac.c_str());
    // A start without a code ends the code of an earlier start: the announcement then asks
    // for none, and no sender may be held to one.
    const bool code_given = (info->flags & mv_start_server_info::kFlagCodeGiven) != 0;
    copy_utf8(announcement_.pairing_code, code_given ? info->pairing_code : "");
    mv_pairing_state::instance().set_code(code_given ? info->pairing_code : "");
    return announcement_;
}

// Changes the port alone, so a name set since by register_service stays.
mv_dnssd_record mv_control_server::move_announcement(uint32_t port) {
    std::lock_guard hold(announcement_lock_);
    announcement_.port = htons(static_cast<uint16_t>(port));
    return announcement_;
}

void mv_control_server::prepare_protocol(air_negotiation* protocol, const mv_connection_record& record) {
    // The check captures nothing and asks the process-wide state each time it runs, so trust ended
    // by a later code is gone for existing protocol objects too.
    protocol->set_trust_check(
        [](const air_identity& identity) { return mv_pairing_state::instance().is_trusted(identity); });
    // The flag is the inverse of needs_code: 1 tells the protocol object that this sender owes no
    // code.
    protocol->set_flag(record.needs_code ? 0 : 1);
    if (record.needs_code) {
        std::string code = mv_pairing_state::instance().code();
        protocol->set_password(code.c_str());
        tvn::wipe(pairing_code_copy_);
        pairing_code_copy_ = code;
        tvn::wipe(code);
    }
}

// If the address stays empty the answer is false, because the guard keeps no entry for an empty
// address.
bool mv_control_server::guess_refused(tvn::async_socket_it* transport) {
    std::string peer;
    get_peer_address(transport, &peer);
    return mv_code_guard::instance().refused(peer);
}

void mv_control_server::close_expired(tvn::async_socket_it* transport) {
    mv_connection_record* record = find_connection(transport);
    air_negotiation* protocol =
        record && record->registry ? record->registry->find_protocol(transport) : nullptr;
    // Settled while the record and protocol object can still be found; after the close the
    // failures would go uncounted. The result does not matter, as the connection goes either way.
    if (protocol) settle_code_failures(transport, protocol);
    close_connection(transport);
}

void mv_control_server::serve_or_hold(tvn::async_socket_it* transport, const mv_connection_record& record,
                                      air_negotiation* protocol, const std::string& body) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(body.data());
    // A held request has left the transport together with its headers, so the transport is reset
    // below to take the next one. The held one is served later by serve_held with `live` false.
    if (!hold_request(transport, record, bytes, body.size())) {
        serve(transport, protocol, air_request_headers(transport), bytes, body.size(), true);
        return;
    }
    reset_request(transport);
}

// The order matters. The headers of a live request belong to the transport, so it is reset only
// after handling and acting. The close comes last because every earlier step uses the transport or
// the protocol object, and so a refused sender still gets its reply first.
void mv_control_server::serve(tvn::async_socket_it* transport, air_negotiation* protocol,
                              const tvn::header_store_t* headers, const uint8_t* body, size_t length,
                              bool live) {
    air_reply reply;
    const int32_t result = protocol->handle_request(headers, body, static_cast<uint32_t>(length), &reply);
    note_right_proof(protocol);
    const bool refused = settle_code_failures(transport, protocol);
    act_on_result(result, transport, protocol, reply);
    // A request that waited was taken off its transport when it was held.
    if (live) reset_request(transport);
    report_result(result, transport, protocol);
    report_stream_key_notice(protocol);
    if (refused || result == air_rc::unreadable) close_connection(transport);
}

void mv_control_server::act_on_common_result(int32_t result, tvn::async_socket_it* transport,
                                             air_negotiation* protocol, const air_reply& reply) {
    if (result == air_rc::reverse_opened) {
        // The reply goes out before the channel is taken over, so that no pushed reverse request
        // can precede it on this connection.
        send_reply(transport, reply.data(), reply.size());
        take_reverse_channel(transport, protocol);
        return;
    }
    if (air_rc::sends_reply(result)) send_reply(transport, reply.data(), reply.size());
}

mv_connection_record mv_control_server::accepted_record(tvn::async_socket_it* transport) {
    mv_connection_record record;
    record.registry = &mv_server_protocol::get_instance();
    // Only the state at accept time; on_new_code changes it when the code is renewed.
    record.needs_code = needs_pairing_code(transport) ? 1 : 0;
    return record;
}

// The body may come in pieces: of 100 bytes, a first 60 return null and the last 40 return the
// record. A call with length 0 adds nothing but still tests for completeness, which lets a request
// without a body through. The pointer is to the server's own record, so use it only while the
// connection stays known.
mv_connection_record* mv_control_server::gather_request(const uint8_t* data, uint32_t length,
                                                        tvn::async_socket_it* transport) {
    mv_connection_record* record = find_connection(transport);
    if (!record) {
        close_connection(transport);
        return nullptr;
    }
    if (length > 0) record->receive_buffer.append(reinterpret_cast<const char*>(data), length);
    if (!content_complete(transport, record->receive_buffer.size())) return nullptr;
    note_request(record);
    return record;
}

void mv_control_server::serve_held(held_delivery& delivery) {
    tvn::async_socket_it* transport = delivery.transport.get();
    // Looked up afresh, since the connection may have gone, or its address entered back-off, while
    // the request waited.
    mv_connection_record* record = find_connection(transport);
    air_negotiation* protocol = record && record->registry ? record->registry->find_protocol(transport) : nullptr;
    // Every delivery of a control connection is a whole request.
    if (!protocol || !delivery.headers || in_backoff(transport, *record)) {
        close_connection(transport);
        return;
    }
    // The headers come from the delivery, and `live` is false: the transport may by now be
    // receiving another request, which a reset would destroy.
    serve(transport, protocol, delivery.headers.get(), reinterpret_cast<const uint8_t*>(delivery.bytes.data()),
          delivery.bytes.size(), false);
}

bool mv_control_server::settle_code_failures(tvn::async_socket_it* transport, air_negotiation* protocol) {
    if (const uint32_t failures = protocol->take_code_failures(); failures > 0)
        charge_code_failures(transport, failures);
    // Checked after the charge, so that a back-off begun by these very failures already counts. A
    // connection no longer in the table gives false.
    const mv_connection_record* record = find_connection(transport);
    return record && in_backoff(transport, *record);
}

mv_txt_info mv_control_server::txt_info_with_name() {
    mv_txt_info info;
    build_txt_info(&info);
    // Set even when build_txt_info fails, so before a start the map holds this one pair.
    info.txt["srvname"] = announcement().device_name;
    return info;
}

void mv_control_server::push_reverse(air_negotiation* protocol) {
    // Without a reverse channel nothing is sent, and the protocol object is not asked for its
    // pending request.
    if (!reverse_channel_) return;
    const uint8_t* pending = nullptr;
    uint32_t pending_length = 0;
    protocol->get_reply(&pending, &pending_length);
    send_reply(reverse_channel_.get(), pending, pending_length);
}

void mv_control_server::take_reverse_channel(tvn::async_socket_it* transport, air_negotiation* protocol) {
    std::string reverse_id;
    protocol->get_session_id_b(&reverse_id);
    // An id that no connection gave leaves any earlier reverse channel in place; the sender has
    // had its reply all the same.
    if (!session_given(reverse_id)) return;
    reverse_channel_ = transport;
    // The receiver sends the requests on this channel, so silence from the sender is normal and
    // must not end it.
    if (mv_connection_record* record = find_connection(transport)) record->may_idle = true;
}

void mv_control_server::event(mv_server_event type, int32_t kind, void* data, int32_t length) {
    // Without a sink the event is dropped and `data` stays as the caller set it; callers that ask
    // a question must therefore preset a default answer.
    if (mv_server_sink* sink = config_.sink) sink->on_server_event(type, kind, data, length);
}

bool mv_control_server::needs_pairing_code(tvn::async_socket_it*) {
    return !mv_pairing_state::instance().code().empty();
}

void mv_control_server::remember_peer_trust(tvn::async_socket_it* transport) {
    int32_t mode = 0;
    // The sink writes its answer into `mode` during the call. With no sink it stays 0, and nothing
    // is remembered.
    event(mv_server_event::ask_code_mode, 0, &mode, sizeof mode);
    if (mode != 1) return;
    mv_connection_record* record = find_connection(transport);
    air_negotiation* protocol =
        record && record->registry ? record->registry->find_protocol(transport) : nullptr;
    const air_identity* identity = protocol ? protocol->verified_identity() : nullptr;
    // Without an identity proved by pair-verify there is no key to remember the sender by.
    if (!identity) return;
    mv_pairing_state::instance().set_trusted(*identity, protocol->code_proved() ? 1 : 0);
}

// What "/info" repeats of the announcement: the AirPlay TXT pairs and the raw bytes of both
// TXT records, kept by the process-wide DNS-SD module.
bool mv_control_server::build_txt_info(mv_txt_info* out) {
    *out = mv_txt_info{};
    // `out` is emptied first, so a caller that ignores the false result finds no leftovers from an
    // earlier use.
    if (!is_started()) return false;
    for (auto& [key, value] : bonjour_->airplay_txt_pairs())
        out->txt[key] = std::move(value);
    out->airplay = bonjour_->airplay_txt();
    out->raop = bonjour_->raop_txt();
    return true;
}

// A session id that a connection of this server gave with its pair-verify or "/server-info"
// (a sender opens its reverse channel on a connection of its own); an empty id, never given,
// matches nothing.
bool mv_control_server::session_given(const std::string& id) {
    if (id.empty()) return false;
    // The lock is recursive, so this may be called by code that already holds it, and it keeps the
    // table from changing during the walk.
    guard hold(servers_lock());
    for (const auto& [transport, record] : connections_) {
        air_negotiation* protocol =
            record.registry ? record.registry->find_protocol(transport.get()) : nullptr;
        std::string given;
        if (protocol) protocol->get_session_id_a(&given);
        if (given == id) return true;
    }
    return false;
}
