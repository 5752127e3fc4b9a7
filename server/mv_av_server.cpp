#include "server/mv_av_server.h"

#include <ctime>
#include <random>

#include "common/platform/util/log.h"
#include "server/mv_server_protocol.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr int32_t kEventSessionActivity = 121;
constexpr int32_t kActivityStopped = 3;

std::atomic<uint32_t>& next_port_base() {
    static std::atomic<uint32_t> base{mv_av_server::kFirstPortBase};
    return base;
}

}  // namespace

tvn::thread_mutex_recursive& mv_av_server::media_lock() {
    static tvn::thread_mutex_recursive lock;
    return lock;
}

mv_av_server::mv_av_server(tvn::thread_wrapper_t* media_thread) : mv_server(media_thread) {}

bool mv_av_server::start(const mv_server_config* config) {
    guard hold(media_lock());
    return start_with(new mv_start_server_info, config);
}

bool mv_av_server::set_active_connection(tvn::async_socket_it* transport, const air_media_ports& ports) {
    guard hold(media_lock());
    if (transport == active_connection_.get()) return false;
    drop_media_connections();
    playback_active_.store(false);
    active_connection_ = transport;
    if (transport) session_ports_ = ports;
    return true;
}

tvn::async_socket_it* mv_av_server::active_connection() {
    guard hold(media_lock());
    return active_connection_.get();
}

air_media_ports mv_av_server::session_ports() {
    guard hold(media_lock());
    return session_ports_;
}

void mv_av_server::open_media_listeners(mv_listen_slot_t (&slots)[mv_connection_record::kMediaSlots],
                                        air_media_ports* ports) {
    // Two sessions within one second draw the same offset; the base apart keeps them apart.
    std::minstd_rand draw(static_cast<uint32_t>(std::time(nullptr)));
    const uint32_t offset = static_cast<uint32_t>(draw() % 32768) % kRandomSpan;
    uint32_t base = next_port_base().load();
    uint32_t next = 0;
    do {
        next = base + kPortBaseStep > kLastPortBase ? kFirstPortBase : base + kPortBaseStep;
    } while (!next_port_base().compare_exchange_weak(base, next));
    const uint32_t first = base + offset;
    *ports = {first + 1, first + 2, first, first + 4, first + 3};
    for (auto& slot : slots)
        slot.reset();
    TVN_LOG(WARNING, "mv_av_server::open_media_listeners the media listeners are not built into this program"
                         << ", base = " << first << ", this = " << static_cast<const void*>(this));
}

uint32_t mv_av_server::port_base() {
    return next_port_base().load();
}

// ---- flags and messages

bool mv_av_server::on_media_thread() const {
    const tvn::thread_wrapper_t* current = tvn::current_thread();
    return thread() && current && current->get_thread_id() == thread()->get_thread_id();
}

bool mv_av_server::set_started_flag(int32_t channel, bool value) {
    if (on_media_thread()) {
        (channel == kChannelAudio ? audio_started_ : mirror_started_).store(value);
        return true;
    }
    return post_msg(mv_msg_param(kMsgMediaFlag, tvn::make_ref<mv_msg_info_buf>(channel, value ? 1 : 0).get()),
                    false);
}

bool mv_av_server::set_audio_started(bool value) {
    return set_started_flag(kChannelAudio, value);
}

bool mv_av_server::set_mirror_started(bool value) {
    return set_started_flag(kChannelMirror, value);
}

void mv_av_server::on_msg(const mv_msg_param& param) {
    switch (param.id()) {
        case kMsgStop:
            if (mv_server_sink* sink = config().sink)
                sink->on_server_event(kEventSessionActivity, kActivityStopped, nullptr, 0);
            on_stop_msg();
            {
                guard hold(media_lock());
                active_connection_ = nullptr;
            }
            audio_started_.store(false);
            mirror_started_.store(false);
            playback_announced_.store(false);
            break;
        case kMsgCloseMedia:
            close_all_connections();
            audio_started_.store(false);
            mirror_started_.store(false);
            playback_announced_.store(false);
            break;
        case kMsgMediaFlag: {
            int32_t channel = 0, value = 0;
            param.values(&channel, &value);
            if (channel == kChannelAudio) audio_started_.store(value != 0);
            if (channel == kChannelMirror) mirror_started_.store(value != 0);
            break;
        }
        default:
            mv_server::on_msg(param);
            break;
    }
}

void mv_av_server::drop_media_connections() {
    guard hold(servers_lock());
    for (auto& [transport, record] : connections_)
        close_record(transport.get(), &record);
    connections_.clear();
}

// ---- transport events: no media listener exists yet, so none arrive

void mv_av_server::on_accept(int32_t, tvn::async_socket_it* transport) {
    if (transport) close_connection(transport);
}

void mv_av_server::on_close(int32_t, tvn::async_socket_it* transport) {
    close_connection(transport);
}

void mv_av_server::on_receive(const uint8_t*, uint32_t, tvn::async_socket_it*) {}
