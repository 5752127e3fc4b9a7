/*
 * Receives the media of one session: it listens on a block of consecutive ports, admits peers that
 * share the address of the active control connection, and feeds their data to the protocol
 * registry as audio or mirror data according to the port. The control server opens the listeners
 * first and then names the active connection with its ports, without which on_accept refuses
 * everything. media_lock guards that connection and its ports, while the stream and playback flags
 * are atomics shared by the control server, the media thread and on_receive.
 */
#include "server/mv_av_server.h"

#include <ctime>
#include <random>
#include <string>

#include "common/platform/util/log.h"
#include "server/mv_server_protocol.h"

namespace {

using guard = tvn::lock_guard_t<tvn::thread_mutex_recursive>;

constexpr int kNoTransport = 6;
constexpr uint32_t kRefusalsPerLog = 1000;

std::atomic<uint32_t>& next_port_base() {
    static std::atomic<uint32_t> base{mv_av_server::kFirstPortBase};
    return base;
}

}  // namespace

// One lock for every instance, and recursive, so a method holding it may call another that takes
// it.
tvn::thread_mutex_recursive& mv_av_server::media_lock() {
    static tvn::thread_mutex_recursive lock;
    return lock;
}

// One connection or datagram sender per listener from the session's sender.
mv_av_server::mv_av_server(tvn::thread_wrapper_t* media_thread) : mv_server(media_thread) {
    set_address_limit(mv_connection_record::kMediaSlots);
}

// Starts with a default start info; the temporary reference keeps it alive until start_with
// returns.
bool mv_av_server::start(const mv_server_config* config) {
    guard hold(media_lock());
    return start_with(tvn::make_ref<mv_start_server_info>().get(), config);
}

bool mv_av_server::set_active_connection(tvn::async_socket_it* transport, const air_media_ports& ports) {
    guard hold(media_lock());
    // False means nothing changed, which also covers clearing a connection that is already null.
    // take_session relies on it to leave a running session alone.
    if (transport == active_connection_.get()) return false;
    // The former sender's connections go before the pointer changes, otherwise their data would be
    // fed to the new session.
    drop_media_connections();
    playback_active_.store(false);
    active_connection_ = transport;
    // Clearing the connection leaves the former ports in place, so session_ports is meaningful
    // only beside an active connection.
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
    // Takes the current base and moves the shared one on in a single step, so two callers cannot
    // get the same base. A failed exchange reloads base, which is why next is computed anew each
    // round. When a further step would pass kLastPortBase, the next caller starts again at
    // kFirstPortBase.
    do {
        next = base + kPortBaseStep > kLastPortBase ? kFirstPortBase : base + kPortBaseStep;
    } while (!next_port_base().compare_exchange_weak(base, next));
    const uint32_t first = base + offset;

    // Both listeners of this port share one adaptor, and so the one transport it holds.
    const auto control = tvn::make_ref<mv_av_server_adaptor>(this);  // TCP and UDP of base+1
    const struct {
        uint32_t port;
        bool tcp;
        tvn::ref_auto_ptr<mv_av_server_adaptor> adaptor;
    } listeners[mv_connection_record::kMediaSlots] = {
        {first, false, tvn::make_ref<mv_av_server_adaptor>(this)},
        {first + 1, true, control},
        {first + 1, false, control},
        {first + 2, false, tvn::make_ref<mv_av_server_adaptor>(this)},
        {first + 3, true, tvn::make_ref<mv_av_server_adaptor>(this)},
        {first + 4, true, tvn::make_ref<mv_av_server_adaptor>(this)},
    };
    // A port that cannot be opened is logged and skipped, so the other listeners still come up.
    for (size_t i = 0; i < mv_connection_record::kMediaSlots; ++i) {
        slots[i].reset();
        if (!slots[i].open(listeners[i].port, listeners[i].adaptor.get(), listeners[i].tcp)) {
            TVN_LOG(WARNING, "mv_av_server::open_media_listeners cannot listen, port = "
                                 << listeners[i].port << (listeners[i].tcp ? " (TCP)" : " (UDP)")
                                 << ", this = " << static_cast<const void*>(this));
        }
    }
    *ports = {first + 1, first + 2, first, first + 4, first + 3};
}

uint32_t mv_av_server::port_base() {
    return next_port_base().load();
}

void mv_av_server::set_port_base(uint32_t base) {
    next_port_base().store(base);
}

// ---- flags and messages

bool mv_av_server::on_media_thread() const {
    // False as well when the server has no thread or the caller runs on a thread the library does
    // not know; the flag then goes through the queue.
    const tvn::thread_wrapper_t* current = tvn::current_thread();
    return thread() && current && current->get_thread_id() == thread()->get_thread_id();
}

bool mv_av_server::set_started_flag(int32_t channel, bool value) {
    if (on_media_thread()) {
        (channel == kChannelAudio ? audio_started_ : mirror_started_).store(value);
        return true;
    }
    // From another thread the change is only queued: true means that the message was posted, and
    // the flag may keep its old value for a while.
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
            // The end of activity is reported before on_stop_msg takes the server down.
            if (mv_server_sink* sink = config().sink)
                sink->on_server_event(mv_server_event::activity, mv_activity::end, nullptr, 0);
            on_stop_msg();
            {
                // The lock covers the pointer alone and is not held during the event or the stop.
                // With the pointer null, new media is refused and the next take_session begins a
                // fresh session.
                guard hold(media_lock());
                active_connection_ = nullptr;
            }
            audio_started_.store(false);
            mirror_started_.store(false);
            playback_announced_.store(false);
            break;
        // Unlike a stop, this keeps the active connection, so the same sender can connect for
        // media again.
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
    // set_active_connection already holds media_lock here. Code that needs both locks has to take
    // them in this order, or two threads can block each other.
    guard hold(servers_lock());
    for (auto& [transport, record] : connections_)
        close_record(transport.get(), &record);
    // Emptied after the loop, because erasing entries during it would invalidate the iteration.
    connections_.clear();
}

void mv_av_server::event(mv_server_event type) {
    if (mv_server_sink* sink = config().sink) sink->on_server_event(type, 0, nullptr, 0);
}

// ---- media connections

// A connection, or a new sender of datagrams, is served only when it comes from the sender
// of the active control connection.
void mv_av_server::on_accept(int32_t error, tvn::async_socket_it* transport) {
    if (!transport) return;
    guard hold(media_lock());
    std::string peer, expected;
    if (error != 0 || !active_connection_ || !get_peer_address(transport, &peer) ||
        !get_peer_address(active_connection_.get(), &expected) || peer != expected) {
        // Every datagram of a refused sender comes back as a new sender: logged sparingly.
        if (refused_++ % kRefusalsPerLog == 0) {
            // The count is tested before it is raised, so starting from 0 the refusals logged are
            // the 1st, 1001st, 2001st and so on.
            TVN_LOG(WARNING, "mv_av_server::on_accept refused, peer = " << peer << ", the session's sender = "
                                                                        << expected
                                                                        << ", refused = " << refused_);
        }
        close_connection(transport);
        return;
    }
    mv_connection_record record;
    // on_receive ignores data on a record without a registry.
    record.registry = &mv_server_protocol::get_instance();
    add_connection(transport, record);
}

void mv_av_server::on_close(int32_t, tvn::async_socket_it* transport) {
    close_connection(transport);
}

void mv_av_server::on_receive(const uint8_t* data, uint32_t length, tvn::async_socket_it* transport) {
    if (!transport || !data) return;
    mv_connection_record* record = find_connection(transport);
    if (!record || !record->registry) return;
    mv_server_protocol* registry = record->registry;
    // Held until the data is fed, so the active connection and its ports cannot be replaced
    // between the port test and the feed.
    guard hold(media_lock());
    uint32_t port = 0;
    if (!get_local_port(transport, &port)) port = 0;
    // The third entry is the first port of the block. A block from 50000 is stored as 50001,
    // 50002, 50000, 50004, 50003. Data on 50001 is audio at any time, 50000 is audio and 50003
    // mirror data only while no playback is active, and anything else is dropped.
    const uint32_t base = session_ports_[2];
    const bool playback = playback_active_.load();
    // Datagrams arrive here on the worker, and a flag set through the media thread's inbox
    // would stay clear for every datagram before that thread catches up, each one reporting
    // another start: the flag is tested and set in one step, so one start is reported.
    if (port == base + 1 || (port == base && !playback)) {
        registry->feed_audio(active_connection_.get(), data, length);
        if (!audio_started_.exchange(true)) event(mv_server_event::audio_started);
    } else if (port == base + 3 && !playback) {
        registry->feed_mirror(active_connection_.get(), data, length);
        if (!mirror_started_.exchange(true)) event(mv_server_event::mirror_started);
    } else {
        return;
    }
    // Stream data after playback has stopped is what ends an announced playback. Clearing the flag
    // first keeps this to one event, and dropped data never gets this far.
    if (playback_announced_.load() && !playback_active_.load()) {
        playback_announced_.store(false);
        event(mv_server_event::playback_ended);
    }
}

// ---- the adaptor of a media listener

mv_av_server_adaptor::~mv_av_server_adaptor() {
    if (transport_) transport_->close(0);
}

void* mv_av_server_adaptor::query(uint32_t id, uint32_t version) {
    return tvn::ref_count_t<tvn::null_lock>::query(id, version);
}

// A failure of the listener itself (a port in use) reaches no connection: the transport the
// adaptor holds may serve a live connection of the listener's twin.
void mv_av_server_adaptor::on_accept(int32_t result, tvn::async_socket_it* socket,
                                     tvn::thread_wrapper_t* extra) {
    if (result != 0) {
        TVN_LOG(WARNING, "mv_av_server_adaptor::on_accept failed, result = "
                             << result << ", this = " << static_cast<const void*>(this));
        return;
    }
    if (!socket) return;
    tvn::ref_auto_ptr<tvn::raw_transport_t> transport(tvn::raw_transport_t::create(server_.get()));
    transport_ = transport;
    // From here the socket reports to the new transport, so the sink is set before the accept is
    // passed on. transport_ keeps the latest one for the callbacks that still reach the adaptor.
    socket->set_sink(transport.get());
    transport->on_accept(0, socket, extra);
}

int mv_av_server_adaptor::on_data_indicate(tvn::msg_db_t* chain, tvn::async_socket_it* socket,
                                           tvn::socket_ctx_t* context) {
    return transport_ ? transport_->on_data_indicate(chain, socket, context) : kNoTransport;
}

void mv_av_server_adaptor::on_send(int32_t result, tvn::async_socket_it* socket) {
    if (transport_) transport_->on_send(result, socket);
}

void mv_av_server_adaptor::on_close(int32_t reason, tvn::async_socket_it* socket) {
    if (transport_) transport_->on_close(reason, socket);
}
