#include "server/mv_airplay_mirror_server.h"

#include <string>

#include "common/platform/util/log.h"
#include "server/air_handlers.h"
#include "server/mv_control_server.h"
#include "server/mv_server_protocol.h"
#include "server/pl_node.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr uint32_t kPortInUseText = 63004;
constexpr int32_t kMessageError = 1;

// The "streamConnectionID" that a "/stream" request body names; 0 for none.
uint64_t stream_connection_id_of(const uint8_t* body, uint32_t length) {
    pl_node root = nullptr;
    if (length == 0 || pl_parse(body, length, &root) != 0) return 0;
    const pl_node_ptr owned(root);
    int64_t id = 0;
    if (pl_node_type(root) != PL_TYPE_DICT ||
        pl_get_integer(pl_dict_find(root, "streamConnectionID"), &id) != 0)
        return 0;
    return static_cast<uint64_t>(id);  // senders send it unsigned
}

}  // namespace

mv_airplay_mirror_server::mv_airplay_mirror_server(tvn::thread_wrapper_t* thread) : mv_server(thread) {
    expire_connections();
}

bool mv_airplay_mirror_server::start(const char*, const char*, const mv_server_config* config) {
    const auto info = tvn::make_ref<mv_start_server_info>();
    info->port = port_;
    info->sink = tvn::make_ref<mv_airplay_mirror_server_adaptor>(this);
    return start_with(info.get(), config);
}

bool mv_airplay_mirror_server::stop() {
    return post_stop(false);
}

bool mv_airplay_mirror_server::close_sessions(int32_t kind) {
    const bool closed = close_all_connections();
    {
        guard hold(servers_lock());
        active_connection_ = nullptr;
    }
    if (mv_server_sink* sink = config().sink)
        sink->on_server_event(mv_server_event::mirror_closed, kind, nullptr, 0);
    return closed;
}

tvn::async_socket_it* mv_airplay_mirror_server::active_connection() {
    guard hold(servers_lock());
    return active_connection_.get();
}

void mv_airplay_mirror_server::on_msg(const mv_msg_param& param) {
    mv_server::on_msg(param);
    if (param.id() != kMsgStop) return;
    guard hold(servers_lock());
    active_connection_ = nullptr;
}

// ---- connections

void mv_airplay_mirror_server::on_accept(int32_t error, tvn::async_socket_it* transport) {
    if (error != 0 || !transport) {
        // A port that cannot be listened on at start was logged by the base.
        if (error != 0 && error != tvn::sock_rc::listen_failed) report_message(kMessageError, kPortInUseText);
        return;
    }
    // A host that has no control connection has no session to feed; one in back-off for
    // guessing the code gets no new connection.
    std::string peer;
    if (!get_peer_address(transport, &peer) || mv_code_guard::instance().refused(peer) ||
        !mv_server_protocol::get_instance().has_control_entry(
            [&](const mv_protocol_entry& e) { return same_address(e.first, peer); })) {
        TVN_LOG(WARNING,
                "mv_airplay_mirror_server::on_accept refused: no control connection of the sender, or in back-off, "
                "peer = "
                    << peer);
        transport->close(0);
        return;
    }
    guard hold(servers_lock());
    mv_connection_record record;
    record.registry = &mv_server_protocol::get_instance();
    record.needs_code = mv_pairing_state::instance().code().empty() ? 0 : 1;
    if (add_connection(transport, record)) active_connection_ = transport;
}

bool mv_airplay_mirror_server::same_address(tvn::async_socket_it* control, const std::string& peer) {
    std::string control_peer;
    return get_peer_address(control, &control_peer) && control_peer == peer;
}

air_negotiation* mv_airplay_mirror_server::attach_to_control(tvn::async_socket_it* transport,
                                                             const tvn::header_store_t* headers,
                                                             const uint8_t* data, uint32_t length) {
    mv_server_protocol& registry = mv_server_protocol::get_instance();
    std::string peer;
    if (!get_peer_address(transport, &peer)) return nullptr;
    const auto same_sender = [&](const mv_protocol_entry& e) { return same_address(e.first, peer); };
    const uint64_t named = stream_connection_id_of(data, length);
    if (named != 0 && registry.attach_connection(transport, [&](const mv_protocol_entry& e) {
            return same_sender(e) && e.protocol->session() &&
                   e.protocol->session()->stream_connection_id == named;
        }))
        return registry.find_protocol(transport);
    // The older road names no stream id, but the session id of its sender's pair-verify.
    air_request request;
    request.parse(headers, nullptr, 0);
    const std::string_view session_id = request.header("X-Apple-Session-ID");
    if (named == 0 && registry.attach_connection(transport, [&](const mv_protocol_entry& e) {
            return same_sender(e) && e.protocol->ties_by_session_id(session_id);
        }))
        return registry.find_protocol(transport);
    if (!registry.attach_connection(transport, same_sender)) {
        TVN_LOG(WARNING,
                "mv_airplay_mirror_server::on_receive no control connection of the sender, peer = " << peer);
        return nullptr;
    }
    air_negotiation* protocol = registry.find_protocol(transport);
    if (protocol) protocol->demand_proof();
    return protocol;
}

void mv_airplay_mirror_server::on_receive(const uint8_t* data, uint32_t length,
                                          tvn::async_socket_it* transport) {
    mv_connection_record* record = transport ? find_connection(transport) : nullptr;
    if (!record || !record->registry || !data) return;
    if (record->session_member) {
        record->registry->feed_mirror(transport, data, length);
        return;
    }
    // What follows a request that waits (its stream, as often as not) waits behind it.
    if (holds(transport)) {
        hold_bytes(transport, data, length);
        return;
    }
    // The transport hands each request up with its whole body; stream bytes that came in the
    // same read follow in the next delivery, when the connection is in stream mode already.
    if (!content_complete(transport, length)) return;
    note_request(record);
    if (in_backoff(transport, *record)) {
        close_connection(transport);
        return;
    }
    // A request that waits leaves the transport as it is, passing on what follows.
    if (hold_request(transport, *record, data, length)) return;
    serve(transport, record, air_request_headers(transport), data, length);
}

void mv_airplay_mirror_server::serve_held(held_delivery& delivery) {
    tvn::async_socket_it* transport = delivery.transport.get();
    mv_connection_record* record = find_connection(transport);
    if (!record) return;
    if (!delivery.headers) {
        // What followed the request: the stream of a request taken, or of one refused.
        if (record->session_member) {
            record->registry->feed_mirror(transport, reinterpret_cast<const uint8_t*>(delivery.bytes.data()),
                                          static_cast<uint32_t>(delivery.bytes.size()));
        } else {
            close_connection(transport);
        }
        return;
    }
    if (in_backoff(transport, *record)) {
        close_connection(transport);
        return;
    }
    serve(transport, record, delivery.headers.get(), reinterpret_cast<const uint8_t*>(delivery.bytes.data()),
          static_cast<uint32_t>(delivery.bytes.size()));
}

void mv_airplay_mirror_server::serve(tvn::async_socket_it* transport, mv_connection_record* record,
                                     const tvn::header_store_t* headers, const uint8_t* data, uint32_t length) {
    air_negotiation* protocol = attach_to_control(transport, headers, data, length);
    if (!protocol) {
        close_connection(transport);
        return;
    }
    air_reply reply;
    const int32_t result = protocol->handle_request(headers, data, length, &reply);
    note_right_proof(protocol);
    // Wrong proofs made here are this connection's, not its sender's control connection's.
    if (const uint32_t failures = protocol->take_code_failures(); failures > 0)
        charge_code_failures(transport, failures);
    if (result == air_rc::mirror_accepted) {
        record->session_member = 1;
        if (mv_server_sink* sink = config().sink)
            sink->on_server_event(mv_server_event::mirror_started, 0, nullptr, 0);
    } else {
        record->registry->remove(transport);
        if (air_rc::sends_reply(result)) send_reply(transport, reply.data(), reply.size());
        reset_request(transport);
    }
    report_stream_key_notice(protocol);
    if (result == air_rc::unreadable || in_backoff(transport, *record)) close_connection(transport);
}

// A connection that is not the active one leaves too, so that it holds no place in the map
// or the registry; only the active one is reported.
void mv_airplay_mirror_server::on_close(int32_t, tvn::async_socket_it* transport) {
    if (!transport) return;
    bool active = false;
    {
        guard hold(servers_lock());
        active = transport == active_connection_.get();
        if (active) active_connection_ = nullptr;
    }
    close_connection(transport);
    if (active) {
        if (mv_server_sink* sink = config().sink)
            sink->on_server_event(mv_server_event::mirror_closed, 0, nullptr, 0);
    }
}
