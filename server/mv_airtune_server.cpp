/*
 * Takes the senders' control connections from accept to close and turns the answers of their
 * protocol objects into application events and orders to the media server. A request goes from
 * on_receive either to the shared probe object or to serve_or_hold, and its result code is acted
 * on in act_on_result and report_result. The connection record carries the state between calls:
 * whether the protocol and the media listeners were opened, and whether the connection is a
 * session member. on_start has to make the media server first, since on_accept closes connections
 * that come without one.
 */
#include "server/mv_airtune_server.h"

#include <cstring>
#include <utility>

#include "common/platform/net/transport.h"
#include "common/platform/util/log.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/wipe.h"
#include "server/air_handlers.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

// The media thread is made like the application worker.
constexpr uint32_t kMediaThreadFlags = 0x1000002;
constexpr uint32_t kMediaThreadChannelNodes = 8192;
constexpr int32_t kMediaThreadType = 1024;

constexpr uint32_t kConfigMediaToApplication = 2;  // bit 1: decoded audio to the media target
constexpr uint32_t kAnnouncedFlag = 1;

constexpr uint32_t kNoAudioDeviceText = 63005;

}  // namespace

// ---- the application core's operations

mv_airtune_server::mv_airtune_server(tvn::thread_wrapper_t* thread) : mv_control_server(thread, kControlPort) {}

// The media server is stopped before the control connections are closed, and sessions_closed goes
// out whatever close_all_connections returns.
bool mv_airtune_server::close_sessions(int32_t kind) {
    stop_media_server();
    const bool closed = close_all_connections();
    event(mv_server_event::sessions_closed, kind);
    return closed;
}

void mv_airtune_server::announce(const mv_dnssd_record& record) {
    bonjour_->register_raop(record);
    bonjour_->register_airplay(record);
}

tvn::ref_auto_ptr<mv_server_adaptor> mv_airtune_server::make_listen_sink() {
    return tvn::make_ref<mv_airtune_server_adaptor>(this);
}

void mv_airtune_server::set_display_size(int32_t width_a, int32_t height_a, int32_t width_b,
                                         int32_t height_b) {
    // A value of 0 or less leaves the stored one alone: set_second_size(1280, 720) arrives as 0,
    // 0, 1280, 720, so entries 0 and 1 stay and entries 2 and 3 change.
    const int32_t values[4] = {width_a, height_a, width_b, height_b};
    for (int i = 0; i < 4; ++i) {
        if (values[i] > 0) sizes_[i].store(values[i]);
    }
}

void mv_airtune_server::get_sizes(int32_t out[4]) const {
    for (int i = 0; i < 4; ++i)
        out[i] = sizes_[i].load();
}

size_t mv_airtune_server::media_connection_count() {
    return media_server_ ? media_server_->connection_count() : 0;
}

// ---- messages

void mv_airtune_server::on_start(const mv_start_server_info* info) {
    // A start while the thread still exists keeps it and its media server. When no thread can be
    // had, the control server starts all the same, but without a media server.
    if (!media_thread_) {
        if (tvn::thread_mgr_t* mgr = tvn::thread_mgr_t::existing()) {
            media_thread_ = mgr->spawn(kMediaThreadFlags, kMediaThreadChannelNodes, kMediaThreadType, true,
                                       nullptr, tvn::spawn_connect::all);
            if (media_thread_) media_server_ = tvn::make_ref<mv_av_server>(media_thread_.get());
        }
    }
    on_start_msg(info);
    if (!bonjour_ || !info) return;
    const mv_dnssd_record record = fill_announcement(info, info->flags | kAnnouncedFlag);
    if (!(info->flags & mv_start_server_info::kFlagNoAnnounce)) announce(record);
}

void mv_airtune_server::on_stop() {
    stop_media_server();
    // The probe entry exists only once a probe has been answered. Clearing the flag lets the first
    // probe after a restart open it again with the text info of that time.
    if (probe_entry_created_) {
        mv_server_protocol::get_instance().close_probe_entry();
        probe_entry_created_ = false;
    }
    // The media server works on this thread, so the thread is stopped before the server is
    // released. The null pointer is what makes the next on_start spawn a new one.
    if (media_thread_) {
        media_thread_->stop();
        media_thread_ = nullptr;
    }
    media_server_ = nullptr;
    reverse_channel_ = nullptr;
    on_stop_msg();
    reopens_ = 0;
    // Cleared last: while it is set, on_accept closes new connections and on_accept_error does not
    // listen again.
    stopping_.store(false);
}

bool mv_airtune_server::start_media_server() {
    return media_server_ && media_server_->start(&config_);
}

void mv_airtune_server::stop_media_server() {
    if (media_server_) media_server_->stop();
}

// ---- connections

void mv_airtune_server::on_accept(int32_t error, tvn::async_socket_it* transport) {
    if (error != 0 || !transport) {
        on_accept_error(error);
        return;
    }
    if (stopping_.load() || !media_server_ || guess_refused(transport)) {
        close_connection(transport);
        return;
    }
    // Reached only by a connection that passed the checks above, so one that is turned away does
    // not restore the allowance of reopened listeners.
    reopens_ = 0;
    guard hold(servers_lock());
    mv_connection_record record = accepted_record(transport);
    add_connection(transport, record);
}

// The announcement names the listening port, so a listener lost to an accept error is made
// again on that port instead of moving to another one that no sender would look for. A
// listen that fails (the base has withdrawn the announcements) is not retried, nor are
// errors that keep coming without a connection accepted in between.
void mv_airtune_server::on_accept_error(int32_t error) {
    if (error == tvn::sock_rc::listen_failed || stopping_.load() || !listen_slot_.sink) return;
    // With a limit of 3, the first three errors in a row each listen again and raise the count
    // from 0 to 3; the fourth is logged and the listener stays down.
    if (reopens_ >= kMaxReopens) {
        TVN_LOG(ERROR, "mv_airtune_server::on_accept_error the listener keeps failing, port = "
                           << listen_slot_.port << ", error = " << error);
        return;
    }
    ++reopens_;
    TVN_LOG(WARNING, "mv_airtune_server::on_accept_error listening again, port = " << listen_slot_.port
                                                                                   << ", error = " << error);
    if (!listen_slot_.reopen()) on_listen_failed(tvn::sock_rc::listen_failed);
}

void mv_airtune_server::on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) {
    if (!transport || (!data && length > 0) || !media_server_) return;
    mv_connection_record* record = gather_request(data, length, transport);
    if (!record) return;
    // on_close takes the registry out of the record, so a record without one belongs to a
    // connection that is already being closed and has no protocol object to ask.
    if (!record->registry) {
        close_connection(transport);
        return;
    }
    // Tested before open_protocol, so a probe creates no protocol object of its own and does not
    // touch the back-off check.
    if (is_probe_request(transport)) {
        answer_probe(transport, record);
        return;
    }
    if (!record->protocol_opened) open_protocol(transport, record);
    air_negotiation* protocol = record->registry->find_protocol(transport);
    // A connection in back-off gets no further guess.
    if (!protocol || in_backoff(transport, *record)) {
        close_connection(transport);
        return;
    }

    // The body becomes a local, so it stays valid even if serving the request closes the
    // connection and its record goes. The clear is needed because a moved-from string has no
    // guaranteed content, and the next request must start empty.
    const std::string body = std::move(record->receive_buffer);
    record->receive_buffer.clear();
    serve_or_hold(transport, *record, protocol, body);
}

void mv_airtune_server::answer_probe(tvn::async_socket_it* transport, mv_connection_record* record) {
    record->receive_buffer.clear();
    if (!probe_allowed.load()) {
        close_connection(transport);
        return;
    }
    mv_server_protocol* registry = record->registry;
    // One entry serves the probes of every connection. It is opened by the first of them and
    // reused until on_stop closes it.
    if (!probe_entry_created_) {
        probe_entry_created_ = true;
        const mv_txt_info info = txt_info_with_name();
        registry->open_probe_entry(&info);
    }
    if (air_negotiation* probe = registry->probe_protocol()) {
        air_reply reply;
        if (probe->handle_request(transport, nullptr, 0, &reply) == air_rc::answered)
            send_reply(transport, reply.data(), reply.size());
    }
    // The connection stays open after a probe, so the request state is reset here even when no
    // reply was sent; otherwise the next request would still be taken for this one.
    reset_request(transport);
}

void mv_airtune_server::open_protocol(tvn::async_socket_it* transport, mv_connection_record* record) {
    // Set before the attempt, so opening is tried once per connection. If it yields no protocol
    // object, on_receive finds none and closes the connection.
    record->protocol_opened = 1;
    const mv_txt_info info = txt_info_with_name();
    liveplay_data_it* media = (config_.flags & kConfigMediaToApplication) ? config_.media_target : nullptr;
    record->registry->add_control_connection(transport, &info, media, true);
    air_negotiation* protocol = record->registry->find_protocol(transport);
    if (!protocol) return;
    // The callback keeps the bare transport pointer as a key, not as an owner. open_media looks
    // the record up by it and answers false when the connection is no longer known.
    protocol->set_port_source(
        [this, transport](air_media_ports* ports) { return open_media(transport, ports); });
    prepare_protocol(protocol, *record);
    // The pairs cross over: pair a takes entries 2 and 3, the second size, and pair b takes
    // entries 0 and 1. They are read once, here, so a later set_display_size does not change what
    // this protocol object was given.
    protocol->set_info_pair_a(sizes_[2].load(), sizes_[3].load());
    protocol->set_info_pair_b(sizes_[0].load(), sizes_[1].load());
}

void mv_airtune_server::on_close(int32_t reason, tvn::async_socket_it* transport) {
    mv_connection_record* record = transport ? find_connection(transport) : nullptr;
    if (transport && transport == reverse_channel_.get()) reverse_channel_ = nullptr;
    if (!record) {
        close_connection(transport);
        return;
    }
    // A second close of the same connection ends here, because the first one has emptied the
    // registry pointer below.
    if (!record->registry) return;
    // Wrong proofs of the code made on the connection count even when it goes without
    // another request.
    if (air_negotiation* protocol = record->registry->find_protocol(transport))
        settle_code_failures(transport, protocol);
    // Counted while this connection is still in the map, so 1 means that it is the last. With two
    // members, the first close counts 2 and leaves the media server running; the second counts 1
    // and ends the session.
    const bool last_member = record->session_member && count_session_members() == 1;
    if (last_member) {
        stop_media_server();
        // Read while the connection's protocol object still exists: leaving the registry
        // destroys it.
        remember_peer_trust(transport);
    }
    record->registry->remove(transport);
    record->registry = nullptr;
    close_connection(transport);
    // Sent after the connection is gone, so a listener that counts session members on this event
    // no longer finds it.
    if (last_member) event(mv_server_event::sessions_closed, 0);
}

// ---- results

void mv_airtune_server::act_on_result(int32_t result, tvn::async_socket_it* transport,
                                      air_negotiation* protocol, const air_reply& reply) {
    switch (result) {
        case air_rc::send_reverse:
        case air_rc::playback_started:
            send_reply(transport, reply.data(), reply.size());
            event(mv_server_event::activity, mv_activity::seen);
            push_reverse(protocol);
            break;
        case air_rc::torn_down: {
            send_reply(transport, reply.data(), reply.size());
            // The protocol object tells which stream was torn down. Only that stream's started
            // flag is cleared, so the other can go on, and new data of the ended one reports a
            // start again.
            const int32_t stream = protocol->get_session_flag();
            if (stream == mv_av_server::kChannelAudio) {
                event(mv_server_event::audio_ended, 0);
                if (media_server_) media_server_->set_audio_started(false);
            } else if (stream == mv_av_server::kChannelMirror) {
                event(mv_server_event::mirror_ended, 0);
                if (media_server_) media_server_->set_mirror_started(false);
            }
            break;
        }
        case air_rc::mirror_accepted:
        case air_rc::audio_set_up:
            // The session is taken before the reply goes out. A sender that hears of success may
            // connect for media at once, and the media server refuses it until this connection is
            // the active one.
            if (mv_connection_record* record = find_connection(transport))
                take_session(result, transport, record);
            send_reply(transport, reply.data(), reply.size());
            break;
        default:
            act_on_common_result(result, transport, protocol, reply);
            break;
    }
}

// A stream set up on a connection whose media listeners are open makes it the session of
// the media server; a session it replaces ends.
void mv_airtune_server::take_session(int32_t result, tvn::async_socket_it* transport,
                                     mv_connection_record* record) {
    if (record->media_open && media_server_) {
        // Has to be read before set_active_connection, which overwrites the pointer it depends on.
        const bool had_session = media_server_->active_connection() != nullptr;
        // False when this connection is active already: a sender that sets up mirroring and then
        // audio on one connection begins one session, and the second set-up sends no event.
        if (media_server_->set_active_connection(transport, record->ports)) {
            if (!had_session) {
                event(mv_server_event::activity, mv_activity::begin);
                start_media_server();
            } else if (config_.sink) {
                media_server_->set_playback_active(false);
                reverse_channel_ = nullptr;
                event(mv_server_event::audio_ended, 0);
                media_server_->set_audio_started(false);
                event(mv_server_event::mirror_ended, 0);
                media_server_->set_mirror_started(false);
                event(mv_server_event::session_replaced, result == air_rc::audio_set_up ? 2 : 1);
            }
        }
    }
    // Set even when the media listeners are not open yet, so on_close counts the connection as
    // part of the session in either case.
    record->session_member = 1;
}

void mv_airtune_server::report_result(int32_t result, tvn::async_socket_it* transport,
                                      air_negotiation* protocol) {
    switch (result) {
        case air_rc::code_needed: {
            // The sink gets a pointer into this copy, which is wiped as soon as the event returns;
            // a sink that needs the code for longer must copy it during the call.
            std::string code = pairing_code_copy_;
            event(mv_server_event::show_code, 0, code.data(), static_cast<int32_t>(code.size()));
            tvn::wipe(code);
            break;
        }
        case air_rc::picture_shown:
        case air_rc::playback_started:
            if (config_.sink && media_server_) {
                if (!media_server_->playback_active()) media_server_->set_playback_active(true);
                // The announced flag keeps playback_started to one event per playback:
                // picture_shown followed by playback_started reports it the first time only.
                // Activity begins here only when no audio or mirror stream is running.
                if (!media_server_->playback_announced()) {
                    if (!media_server_->audio_started() && !media_server_->mirror_started())
                        event(mv_server_event::activity, mv_activity::begin);
                    event(mv_server_event::playback_started, 0);
                    media_server_->set_playback_announced(true);
                }
            }
            break;
        case air_rc::playback_stopped:
            // Only the active flag falls. The announced flag stays up, and
            // mv_av_server::on_receive reports playback_ended when stream data next arrives.
            if (config_.sink && media_server_) media_server_->set_playback_active(false);
            break;
        case air_rc::now_playing: {
            const char* texts[3] = {protocol->get_now_playing_a(), protocol->get_now_playing_b(),
                                    protocol->get_now_playing()};
            // The length is the size in bytes of the pointer array, not the number of texts. The
            // array lives on this stack frame, so the sink must read it during the call.
            event(mv_server_event::now_playing, 0, texts, static_cast<int32_t>(sizeof texts));
            break;
        }
        case air_rc::audio_refused:
            report_message(2, kNoAudioDeviceText);
            break;
        case air_rc::keep_alive:
            event(mv_server_event::activity, mv_activity::seen);
            break;
        case air_rc::open_media: {
            air_media_ports ports;
            if (open_media(transport, &ports)) protocol->set_ports(ports);
            break;
        }
        default:
            break;
    }
}

bool mv_airtune_server::open_media(tvn::async_socket_it* transport, air_media_ports* ports) {
    mv_connection_record* record = find_connection(transport);
    if (!record || !media_server_) return false;
    // Opened once per connection. Later calls, from the port source or from an open_media result,
    // return the same ports, so what the sender was told stays true.
    if (!record->media_open) {
        media_server_->open_media_listeners(record->media_slots, &record->ports);
        record->media_open = 1;
    }
    *ports = record->ports;
    return true;
}

// ---- helpers

bool mv_airtune_server::is_probe_request(tvn::async_socket_it* transport) {
    const tvn::header_store_t* store = air_request_headers(transport);
    return store && store->headers.count("Bluetooth LE") > 0;
}

uint32_t mv_airtune_server::count_session_members() {
    // The lock covers the whole walk, as a connection added meanwhile could invalidate the
    // iteration.
    guard hold(servers_lock());
    uint32_t members = 0;
    for (const auto& entry : connections_)
        members += entry.second.session_member ? 1 : 0;
    return members;
}
