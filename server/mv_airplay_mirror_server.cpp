#include "server/mv_airplay_mirror_server.h"

#include <string>

#include "common/platform/util/log.h"
#include "server/mv_server_protocol.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr int32_t kEventMirrorStarted = 103;
constexpr int32_t kEventMirrorClosed = 108;
constexpr uint32_t kPortInUseText = 63004;
constexpr int32_t kMessageError = 1;

constexpr int32_t kAnswered = 0;
constexpr int32_t kMirrorAccepted = 4;

}  // namespace

mv_airplay_mirror_server::mv_airplay_mirror_server(tvn::thread_wrapper_t* thread) : mv_server(thread) {}

bool mv_airplay_mirror_server::start(const char*, const char*, const mv_server_config* config) {
    auto* info = new mv_start_server_info;
    info->port = port_;
    info->sink = new mv_airplay_mirror_server_adaptor(this);
    return start_with(info, config);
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
    if (mv_server_sink* sink = config().sink) sink->on_server_event(kEventMirrorClosed, kind, nullptr, 0);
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
    guard hold(servers_lock());
    if (!attach_to_control(transport)) {
        transport->close(0);
        return;
    }
    mv_connection_record record;
    record.registry = &mv_server_protocol::get_instance();
    if (!add_connection(transport, record)) {
        record.registry->remove(transport);
        return;
    }
    active_connection_ = transport;
}

bool mv_airplay_mirror_server::attach_to_control(tvn::async_socket_it* transport) {
    mv_server_protocol& registry = mv_server_protocol::get_instance();
    std::string peer, control_peer;
    if (!get_peer_address(transport, &peer)) return false;
    if (!registry.add_control_connection(transport, nullptr, nullptr, false)) {
        TVN_LOG(WARNING,
                "mv_airplay_mirror_server::on_accept no control connection to attach to, peer = " << peer);
        return false;
    }
    const mv_protocol_entry* entry = registry.find_entry(transport);
    if (entry && entry->first && get_peer_address(entry->first, &control_peer) && control_peer == peer)
        return true;
    TVN_LOG(WARNING, "mv_airplay_mirror_server::on_accept refused, the sender of the control connection is "
                         << control_peer << ", peer = " << peer);
    registry.remove(transport);
    return false;
}

void mv_airplay_mirror_server::on_receive(const uint8_t* data, uint32_t length,
                                          tvn::async_socket_it* transport) {
    mv_connection_record* record = transport ? find_connection(transport) : nullptr;
    if (!record || !record->registry || !data) return;
    air_negotiation* protocol = record->registry->find_protocol(transport);
    if (!protocol) return;
    if (record->session_member) {
        record->registry->feed_mirror(transport, data, length);
        return;
    }
    // The transport hands each request up with its whole body; stream bytes that came in the
    // same read follow in the next delivery, when the connection is in stream mode already.
    if (!content_complete(transport, length)) return;
    air_reply reply;
    const int32_t result = protocol->handle_request(transport, data, length, &reply);
    switch (result) {
        case kAnswered:
            send_reply(transport, reply.data(), reply.size());
            reset_request(transport);
            break;
        case kMirrorAccepted:
            record->session_member = 1;
            if (mv_server_sink* sink = config().sink)
                sink->on_server_event(kEventMirrorStarted, 0, nullptr, 0);
            break;
        default:
            reset_request(transport);
            break;
    }
    report_stream_key_notice(protocol);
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
        if (mv_server_sink* sink = config().sink) sink->on_server_event(kEventMirrorClosed, 0, nullptr, 0);
    }
}
