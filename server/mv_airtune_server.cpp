#include "server/mv_airtune_server.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "common/platform/net/transport.h"
#include "common/platform/util/log.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/wipe.h"
#include "server/air_handlers.h"
#include "server/pairing_identity.h"
#include "server/utf8_prefix.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

// The media thread is made like the application worker.
constexpr uint32_t kMediaThreadFlags = 0x1000002;
constexpr uint32_t kMediaThreadChannelNodes = 8192;
constexpr int32_t kMediaThreadType = 1024;

constexpr uint32_t kConfigMediaToApplication = 2;  // bit 1: decoded audio to the media target
constexpr uint32_t kConfigNoAnnounce = 1;
constexpr uint32_t kAnnouncedFlag = 1;

constexpr int32_t kChannelAudio = 96;
constexpr int32_t kChannelMirror = 110;
constexpr uint32_t kNoAudioDeviceText = 63005;

// Event codes of the control server.
constexpr int32_t kEventPlayback = 102;
constexpr int32_t kEventAudioEnded = 105;
constexpr int32_t kEventMirrorEnded = 106;
constexpr int32_t kEventSessionsClosed = 109;
constexpr int32_t kEventNowPlaying = 115;
constexpr int32_t kEventShowCode = 118;
constexpr int32_t kEventDisplayMode = 119;
constexpr int32_t kEventSessionReplaced = 120;
constexpr int32_t kEventActivity = 121;

}  // namespace

// ---- the process-wide pairing state

mv_pairing_state& mv_pairing_state::instance() {
    static mv_pairing_state state;
    return state;
}

mv_pairing_state::~mv_pairing_state() {
    tvn::wipe(mv_pairing_code_);
}

std::string mv_pairing_state::code() {
    std::lock_guard hold(lock_);
    return mv_pairing_code_;
}

void mv_pairing_state::set_code(const std::string& code) {
    std::lock_guard hold(lock_);
    tvn::wipe(mv_pairing_code_);
    mv_pairing_code_ = code;
}

void mv_pairing_state::renew_code(const std::string& code) {
    std::lock_guard hold(lock_);
    tvn::wipe(mv_pairing_code_);
    mv_pairing_code_ = code;
    mv_trusted_peers_.clear();
}

bool mv_pairing_state::is_trusted(const air_identity& identity) {
    std::lock_guard hold(lock_);
    const auto it = mv_trusted_peers_.find(identity);
    return it != mv_trusted_peers_.end() && it->second != 0;
}

void mv_pairing_state::set_trusted(const air_identity& identity, uint8_t proved) {
    std::lock_guard hold(lock_);
    mv_trusted_peers_[identity] = proved;
}

// ---- the guess limit

mv_code_guard::mv_code_guard()
    : clock_([] {
          return std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
              .count();
      }) {}

bool mv_code_guard::add_failures(const std::string& address, uint32_t count) {
    const int64_t now = clock_();
    forget_stale(now);
    sender& s = senders_[address];
    s.failures += count;
    s.last_failure = now;
    if (s.failures < kMaxFailures) return false;
    s.failures = 0;
    s.refused_until = now + kBackoffMs;
    return true;
}

bool mv_code_guard::refused(const std::string& address) {
    const auto it = senders_.find(address);
    return it != senders_.end() && clock_() < it->second.refused_until;
}

void mv_code_guard::forget_stale(int64_t now) {
    for (auto it = senders_.begin(); it != senders_.end();) {
        const bool stale = now >= it->second.refused_until && now - it->second.last_failure >= kForgetMs;
        it = stale ? senders_.erase(it) : std::next(it);
    }
}

// ---- the application core's operations

mv_airtune_server::mv_airtune_server(tvn::thread_wrapper_t* thread) : mv_server(thread) {
    expire_connections();
}

bool mv_airtune_server::start(const char* code, const char* name, const mv_server_config* config) {
    auto* info = new mv_start_server_info;
    info->port = port_;
    info->sink = new mv_airtune_server_adaptor(this);
    info->set_name(name);
    if (code) info->set_pairing_code(code);
    if (config && (config->flags & kConfigNoAnnounce)) info->flags |= mv_start_server_info::kFlagNoAnnounce;
    return start_with(info, config);
}

bool mv_airtune_server::stop() {
    stopping_.store(true);
    return post_stop(false);
}

bool mv_airtune_server::close_sessions(int32_t kind) {
    stop_media_server();
    const bool closed = close_all_connections();
    event(kEventSessionsClosed, kind);
    return closed;
}

bool mv_airtune_server::post_pairing_code(const char* code) {
    tvn::ref_auto_ptr<mv_start_server_info> info(new mv_start_server_info);
    info->set_pairing_code(code);
    return post_msg(mv_msg_param(kMsgPairingCode, info.get()), false);
}

bool mv_airtune_server::register_service(const char* name) {
    mv_dnssd_record record;
    {
        std::lock_guard hold(announcement_lock_);
        if (!is_started() || announcement_.port == 0) return false;
        if (name) copy_utf8(announcement_.device_name, name);
        record = announcement_;
    }
    bonjour_->register_raop(record);
    bonjour_->register_airplay(record);
    return true;
}

bool mv_airtune_server::unregister_service() {
    if (is_started()) {
        bonjour_->unregister_raop();
        bonjour_->unregister_airplay();
    }
    return true;
}

void mv_airtune_server::set_display_size(int32_t width_a, int32_t height_a, int32_t width_b,
                                         int32_t height_b) {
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

mv_dnssd_record mv_airtune_server::announcement() {
    std::lock_guard hold(announcement_lock_);
    return announcement_;
}

// ---- messages

void mv_airtune_server::on_msg(const mv_msg_param& param) {
    switch (param.id()) {
        case kMsgStart:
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

void mv_airtune_server::on_start(const mv_start_server_info* info) {
    if (!media_thread_) {
        if (tvn::thread_mgr_t* mgr = tvn::thread_mgr_t::existing()) {
            media_thread_ = mgr->spawn(kMediaThreadFlags, kMediaThreadChannelNodes, kMediaThreadType, true,
                                       nullptr, tvn::spawn_connect::all);
            if (media_thread_) media_server_ = tvn::make_ref<mv_av_server>(media_thread_.get());
        }
    }
    on_start_msg(info);
    if (!bonjour_ || !info) return;
    mv_dnssd_record record;
    {
        std::lock_guard hold(announcement_lock_);
        announcement_.port = htons(static_cast<uint16_t>(listen_slot_.port));
        copy_utf8(announcement_.device_name, info->name);
        announcement_.flags = info->flags | kAnnouncedFlag;
        mv_load_identity(announcement_.public_key);
        std::string mac;
        get_mac_address(&mac, false);
        copy_utf8(announcement_.mac_hex, mac.c_str());
        mac.clear();
        get_mac_address(&mac, true);
        copy_utf8(announcement_.mac_colons, mac.c_str());
        // A start without a code ends the code of an earlier start: the announcement then
        // asks for none, and no sender may be held to one.
        const bool code_given = (info->flags & mv_start_server_info::kFlagCodeGiven) != 0;
        copy_utf8(announcement_.pairing_code, code_given ? info->pairing_code : "");
        mv_pairing_state::instance().set_code(code_given ? info->pairing_code : "");
        record = announcement_;
    }
    if (info->flags & mv_start_server_info::kFlagNoAnnounce) return;
    bonjour_->register_raop(record);
    bonjour_->register_airplay(record);
}

void mv_airtune_server::on_stop() {
    stop_media_server();
    if (probe_entry_created_) {
        mv_server_protocol::get_instance().close_probe_entry();
        probe_entry_created_ = false;
    }
    if (media_thread_) {
        media_thread_->stop();
        media_thread_ = nullptr;
    }
    media_server_ = nullptr;
    reverse_channel_ = nullptr;
    on_stop_msg();
    reopens_ = 0;
    stopping_.store(false);
}

// A new code ends the trust that earlier proofs earned, and every connection that has not
// proved a code must prove this one: also one let in while no code was in force, and one
// that was part way through pairing with the old code.
void mv_airtune_server::on_new_code(const std::string& code) {
    mv_pairing_state::instance().renew_code(code);
    guard hold(servers_lock());
    for (auto& [transport, record] : connections_) {
        air_negotiation* protocol =
            record.registry ? record.registry->find_protocol(transport.get()) : nullptr;
        if (!protocol || protocol->code_proved()) continue;
        record.needs_code = code.empty() ? 0 : 1;
        protocol->require_code(code);
        pairing_code_copy_ = code;
    }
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
    std::string peer;
    get_peer_address(transport, &peer);
    if (stopping_.load() || !media_server_ || code_guard_.refused(peer)) {
        close_connection(transport);
        return;
    }
    reopens_ = 0;
    guard hold(servers_lock());
    mv_connection_record record;
    record.registry = &mv_server_protocol::get_instance();
    record.needs_code = needs_pairing_code(transport) ? 1 : 0;
    add_connection(transport, record);
}

// The announcement names the listening port, so a listener lost to an accept error is made
// again on that port instead of moving to another one that no sender would look for. A
// listen that fails (the base has withdrawn the announcements) is not retried, nor are
// errors that keep coming without a connection accepted in between.
void mv_airtune_server::on_accept_error(int32_t error) {
    if (error == tvn::sock_rc::listen_failed || stopping_.load() || !listen_slot_.sink) return;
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
    mv_connection_record* record = find_connection(transport);
    if (!record) {
        close_connection(transport);
        return;
    }
    if (length > 0) record->receive_buffer.append(reinterpret_cast<const char*>(data), length);
    if (!content_complete(transport, record->receive_buffer.size())) return;
    note_request(record);
    if (!record->registry) {
        close_connection(transport);
        return;
    }
    if (is_probe_request(transport)) {
        answer_probe(transport, record);
        return;
    }
    if (!record->protocol_opened) open_protocol(transport, record);
    air_negotiation* protocol = record->registry->find_protocol(transport);
    std::string peer;
    get_peer_address(transport, &peer);
    if (!protocol || code_guard_.refused(peer)) {
        close_connection(transport);
        return;
    }

    const std::string body = std::move(record->receive_buffer);
    record->receive_buffer.clear();
    air_reply reply;
    const int32_t result = protocol->handle_request(transport, reinterpret_cast<const uint8_t*>(body.data()),
                                                    static_cast<uint32_t>(body.size()), &reply);
    const bool refused = count_code_failures(peer, protocol);
    if (refused) protocol->drop_pairing_state();
    act_on_result(result, transport, protocol, reply);
    report_result(result, transport, protocol);
    report_stream_key_notice(protocol);
    if (refused) close_connection(transport);
}

void mv_airtune_server::close_expired(tvn::async_socket_it* transport) {
    mv_connection_record* record = find_connection(transport);
    air_negotiation* protocol =
        record && record->registry ? record->registry->find_protocol(transport) : nullptr;
    if (protocol) count_code_failures(record->peer, protocol);
    close_connection(transport);
}

bool mv_airtune_server::count_code_failures(const std::string& peer, air_negotiation* protocol) {
    const uint32_t failures = protocol->take_code_failures();
    if (failures == 0 || peer.empty() || !code_guard_.add_failures(peer, failures)) return false;
    TVN_LOG(WARNING,
            "mv_airtune_server too many wrong pairing codes, the sender is refused, peer = " << peer);
    event(kEventRenewCode, 0);
    return true;
}

void mv_airtune_server::answer_probe(tvn::async_socket_it* transport, mv_connection_record* record) {
    record->receive_buffer.clear();
    if (!probe_allowed.load()) {
        close_connection(transport);
        return;
    }
    mv_server_protocol* registry = record->registry;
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
    reset_request(transport);
}

void mv_airtune_server::open_protocol(tvn::async_socket_it* transport, mv_connection_record* record) {
    record->protocol_opened = 1;
    const mv_txt_info info = txt_info_with_name();
    liveplay_data_it* media = (config_.flags & kConfigMediaToApplication) ? config_.media_target : nullptr;
    record->registry->add_control_connection(transport, &info, media, true);
    air_negotiation* protocol = record->registry->find_protocol(transport);
    if (!protocol) return;
    protocol->set_trust_check(
        [](const air_identity& identity) { return mv_pairing_state::instance().is_trusted(identity); });
    protocol->set_port_source(
        [this, transport](air_media_ports* ports) { return open_media(transport, ports); });
    protocol->set_flag(record->needs_code ? 0 : 1);
    protocol->set_info_pair_a(sizes_[2].load(), sizes_[3].load());
    protocol->set_info_pair_b(sizes_[0].load(), sizes_[1].load());
    if (record->needs_code) {
        std::string code = mv_pairing_state::instance().code();
        protocol->set_password(code.c_str());
        tvn::wipe(pairing_code_copy_);
        pairing_code_copy_ = code;
        tvn::wipe(code);
    }
}

mv_txt_info mv_airtune_server::txt_info_with_name() {
    mv_txt_info info;
    build_txt_info(&info);
    info.txt["srvname"] = announcement().device_name;
    return info;
}

void mv_airtune_server::on_close(int32_t reason, tvn::async_socket_it* transport) {
    mv_connection_record* record = transport ? find_connection(transport) : nullptr;
    if (transport && transport == reverse_channel_.get()) reverse_channel_ = nullptr;
    if (!record) {
        close_connection(transport);
        return;
    }
    if (!record->registry) return;
    // Wrong proofs of the code made on the connection, also through its mirroring connection,
    // count even when it goes without another request.
    if (air_negotiation* protocol = record->registry->find_protocol(transport)) {
        std::string peer;
        get_peer_address(transport, &peer);
        count_code_failures(peer, protocol);
    }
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
    if (last_member) event(kEventSessionsClosed, 0);
}

// ---- results

void mv_airtune_server::act_on_result(int32_t result, tvn::async_socket_it* transport,
                                      air_negotiation* protocol, const air_reply& reply) {
    switch (result) {
        case air_rc::answered:
        case air_rc::code_needed:
        case air_rc::picture_shown:
        case air_rc::playback_stopped:
        case air_rc::artwork:
        case air_rc::now_playing:
        case air_rc::audio_refused:
        case air_rc::keep_alive:
        case air_rc::open_media:
            send_reply(transport, reply.data(), reply.size());
            break;
        case air_rc::send_reverse:
        case air_rc::playback_started:
            send_reply(transport, reply.data(), reply.size());
            event(kEventActivity, 2);
            if (reverse_channel_) {
                const uint8_t* pending = nullptr;
                uint32_t pending_length = 0;
                protocol->get_reply(&pending, &pending_length);
                send_reply(reverse_channel_.get(), pending, pending_length);
            }
            break;
        case air_rc::torn_down: {
            send_reply(transport, reply.data(), reply.size());
            const int32_t stream = protocol->get_session_flag();
            if (stream == kChannelAudio) {
                event(kEventAudioEnded, 0);
                if (media_server_) media_server_->set_audio_started(false);
            } else if (stream == kChannelMirror) {
                event(kEventMirrorEnded, 0);
                if (media_server_) media_server_->set_mirror_started(false);
            }
            break;
        }
        case air_rc::mirror_accepted:
        case air_rc::audio_set_up:
            if (mv_connection_record* record = find_connection(transport))
                take_session(result, transport, record);
            send_reply(transport, reply.data(), reply.size());
            break;
        case air_rc::reverse_opened: {
            send_reply(transport, reply.data(), reply.size());
            std::string reverse_id;
            protocol->get_session_id_b(&reverse_id);
            if (session_given(reverse_id)) {
                reverse_channel_ = transport;
                if (mv_connection_record* record = find_connection(transport)) record->may_idle = true;
            }
            break;
        }
        default:
            break;
    }
    reset_request(transport);
}

// A stream set up on a connection whose media listeners are open makes it the session of
// the media server; a session it replaces ends.
void mv_airtune_server::take_session(int32_t result, tvn::async_socket_it* transport,
                                     mv_connection_record* record) {
    if (record->media_open && media_server_) {
        const bool had_session = media_server_->active_connection() != nullptr;
        if (media_server_->set_active_connection(transport, record->ports)) {
            if (!had_session) {
                event(kEventActivity, 1);
                start_media_server();
            } else if (config_.sink) {
                media_server_->set_playback_active(false);
                reverse_channel_ = nullptr;
                event(kEventAudioEnded, 0);
                media_server_->set_audio_started(false);
                event(kEventMirrorEnded, 0);
                media_server_->set_mirror_started(false);
                event(kEventSessionReplaced, result == air_rc::audio_set_up ? 2 : 1);
            }
        }
    }
    record->session_member = 1;
}

void mv_airtune_server::report_result(int32_t result, tvn::async_socket_it* transport,
                                      air_negotiation* protocol) {
    switch (result) {
        case air_rc::code_needed: {
            std::string code = pairing_code_copy_;
            event(kEventShowCode, 0, code.data(), static_cast<int32_t>(code.size()));
            tvn::wipe(code);
            break;
        }
        case air_rc::picture_shown:
        case air_rc::playback_started:
            if (config_.sink && media_server_) {
                if (!media_server_->playback_active()) media_server_->set_playback_active(true);
                if (!media_server_->playback_announced()) {
                    if (!media_server_->audio_started() && !media_server_->mirror_started())
                        event(kEventActivity, 1);
                    event(kEventPlayback, 0);
                    media_server_->set_playback_announced(true);
                }
            }
            break;
        case air_rc::playback_stopped:
            if (config_.sink && media_server_) media_server_->set_playback_active(false);
            break;
        case air_rc::now_playing: {
            const char* texts[3] = {protocol->get_now_playing_a(), protocol->get_now_playing_b(),
                                    protocol->get_now_playing()};
            event(kEventNowPlaying, 0, texts, static_cast<int32_t>(sizeof texts));
            break;
        }
        case air_rc::audio_refused:
            report_message(2, kNoAudioDeviceText);
            break;
        case air_rc::keep_alive:
            event(kEventActivity, 2);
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
    if (!record->media_open) {
        media_server_->open_media_listeners(record->media_slots, &record->ports);
        record->media_open = 1;
    }
    *ports = record->ports;
    return true;
}

void mv_airtune_server::event(int32_t type, int32_t kind, void* data, int32_t length) {
    if (mv_server_sink* sink = config_.sink) sink->on_server_event(type, kind, data, length);
}

// ---- helpers

bool mv_airtune_server::needs_pairing_code(tvn::async_socket_it*) {
    return !mv_pairing_state::instance().code().empty();
}

void mv_airtune_server::remember_peer_trust(tvn::async_socket_it* transport) {
    int32_t mode = 0;
    event(kEventDisplayMode, 0, &mode, sizeof mode);
    if (mode != 1) return;
    mv_connection_record* record = find_connection(transport);
    air_negotiation* protocol =
        record && record->registry ? record->registry->find_protocol(transport) : nullptr;
    const air_identity* identity = protocol ? protocol->verified_identity() : nullptr;
    if (!identity) return;
    mv_pairing_state::instance().set_trusted(*identity, protocol->code_proved() ? 1 : 0);
}

// What "/info" repeats of the announcement: the AirPlay TXT pairs and the raw bytes of both
// TXT records, kept by the process-wide DNS-SD module.
bool mv_airtune_server::build_txt_info(mv_txt_info* out) {
    *out = mv_txt_info{};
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
bool mv_airtune_server::session_given(const std::string& id) {
    if (id.empty()) return false;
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

bool mv_airtune_server::is_probe_request(tvn::async_socket_it* transport) {
    const tvn::header_store_t* store = air_request_headers(transport);
    return store && store->headers.count("Bluetooth LE") > 0;
}

uint32_t mv_airtune_server::count_session_members() {
    guard hold(servers_lock());
    uint32_t members = 0;
    for (const auto& entry : connections_)
        members += entry.second.session_member ? 1 : 0;
    return members;
}
