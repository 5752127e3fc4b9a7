#include "server/mv_airplay_server.h"

#include "common/platform/net/transport.h"
#include "common/platform/util/log.h"
#include "server/air_handlers.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr uint32_t kConfigMediaToApplication = 2;  // bit 1: decoded audio to the media target

}  // namespace

mv_airplay_server::mv_airplay_server(tvn::thread_wrapper_t* thread) : mv_control_server(thread, kAirPlayPort) {}

bool mv_airplay_server::close_sessions(int32_t kind) {
    const bool closed = close_all_connections();
    if (closed) event(mv_server_event::playback_ended, kind);
    return closed;
}

void mv_airplay_server::announce(const mv_dnssd_record& record) {
    bonjour_->register_airplay(record);
}

void mv_airplay_server::withdraw() {
    bonjour_->unregister_airplay();
}

tvn::ref_auto_ptr<mv_server_adaptor> mv_airplay_server::make_listen_sink() {
    return tvn::make_ref<mv_airplay_server_adaptor>(this);
}

// ---- messages

void mv_airplay_server::on_start(const mv_start_server_info* info) {
    on_start_msg(info);
    if (!bonjour_ || !info) return;
    // The flags stay as given: this server's record is not the control server's.
    const mv_dnssd_record record = fill_announcement(info, info->flags);
    no_announce_ = (info->flags & mv_start_server_info::kFlagNoAnnounce) != 0;
    if (!no_announce_) announce(record);
}

void mv_airplay_server::on_stop() {
    reverse_channel_ = nullptr;
    on_stop_msg();
    announced_ = false;
    port_moves_ = 0;
    stopping_.store(false);
}

// ---- connections

void mv_airplay_server::on_accept(int32_t error, tvn::async_socket_it* transport) {
    if (error != 0 || !transport) {
        on_accept_error(error);
        return;
    }
    if (stopping_.load() || guess_refused(transport)) {
        close_connection(transport);
        return;
    }
    port_moves_ = 0;
    guard hold(servers_lock());
    mv_connection_record record = accepted_record(transport);
    // The record first: a connection over the limits is closed before it costs a protocol
    // object.
    if (!add_connection(transport, record)) return;
    mv_connection_record* kept = find_connection(transport);
    kept->protocol_opened = 1;
    const mv_txt_info info = txt_info_with_name();
    liveplay_data_it* media = (config_.flags & kConfigMediaToApplication) ? config_.media_target : nullptr;
    kept->registry->add_airplay_connection(transport, &info, media);
    if (air_negotiation* protocol = kept->registry->find_protocol(transport)) prepare_protocol(protocol, *kept);
}

// Senders find this server by its announcement, so a listener that cannot be had on its port
// moves to the next one and the announcement follows it (an announcement of a port where
// nobody listens would send every sender to a closed door).
void mv_airplay_server::on_accept_error(int32_t error) {
    if (stopping_.load() || !listen_slot_.sink) return;
    if (port_moves_ >= kMaxPortMoves) {
        TVN_LOG(ERROR, "mv_airplay_server::on_accept_error no port to listen on, last port = "
                           << listen_slot_.port << ", error = " << error);
        return;
    }
    ++port_moves_;
    const uint32_t port = listen_slot_.port + 1;
    TVN_LOG(WARNING, "mv_airplay_server::on_accept_error listening on the next port, port = "
                         << port << ", error = " << error);
    mv_close_acceptor(listen_slot_.acceptor.get());
    const tvn::queriable_ptr<tvn::async_socket_sink_it> sink = listen_slot_.sink;
    if (!listen_slot_.open(port, sink.get(), true)) {
        on_listen_failed(tvn::sock_rc::listen_failed);
        return;
    }
    const mv_dnssd_record record = move_announcement(port);
    if (!bonjour_) bonjour_ = bonjour_t::instance();
    if (!no_announce_) announce(record);
}

void mv_airplay_server::on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) {
    if (!transport || (!data && length > 0)) return;
    mv_connection_record* record = gather_request(data, length, transport);
    if (!record) return;
    const std::string body = std::move(record->receive_buffer);
    record->receive_buffer.clear();
    air_negotiation* protocol = record->registry ? record->registry->find_protocol(transport) : nullptr;
    // A connection in back-off gets no further guess.
    if (!protocol || in_backoff(transport, *record)) {
        close_connection(transport);
        return;
    }
    serve_or_hold(transport, *record, protocol, body);
}

void mv_airplay_server::act_on_result(int32_t result, tvn::async_socket_it* transport, air_negotiation* protocol,
                                      const air_reply& reply) {
    switch (result) {
        case air_rc::send_reverse:
        case air_rc::playback_started:
            send_reply(transport, reply.data(), reply.size());
            push_reverse(protocol);
            break;
        default:
            act_on_common_result(result, transport, protocol, reply);
            break;
    }
    if (result == air_rc::picture_shown || result == air_rc::playback_started) {
        if (!announced_) {
            announced_ = true;
            event(mv_server_event::playback_started, 0);
        }
    } else if (result == air_rc::playback_stopped) {
        announced_ = false;
        event(mv_server_event::playback_stopped, 0);
    }
}

void mv_airplay_server::on_close(int32_t reason, tvn::async_socket_it* transport) {
    if (!transport) return;
    const bool reverse = transport == reverse_channel_.get();
    mv_connection_record* record = find_connection(transport);
    if (record && record->registry) {
        // Wrong proofs made on the connection count even when it goes without another
        // request; trust is read while its protocol object still exists.
        if (air_negotiation* protocol = record->registry->find_protocol(transport))
            settle_code_failures(transport, protocol);
        remember_peer_trust(transport);
    }
    close_connection(transport);
    if (reverse) {
        reverse_channel_ = nullptr;
    } else if (record) {
        event(mv_server_event::playback_ended, 0);
    }
}
