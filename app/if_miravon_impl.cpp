/*
 * Joins two AirPlay servers and a share server, the main window and the meeting client into one
 * core. init builds the servers on a worker thread and makes the first pairing code, start runs
 * them from one common record, and stop and uninit take this apart in reverse. Client requests
 * arrive through the interface methods. What the servers report arrives through on_server_event,
 * which changes the window and notifies the client. Session, timer and registry work goes through
 * run_on_worker to on_msg. core_lock guards display decisions across cores, text_lock_ guards the
 * code, device name and connection information, and the state flags are atomics.
 */
#include "app/if_miravon_impl.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/gmv_util_settings.h"
#include "app/main_window.h"
#include "app/system_probes.h"
#include "app/ui_resources.h"
#include "app/win_helpers.h"
#include "asproxy/asproxy_receive_pipeline.h"
#include "common/platform/util/check.h"
#include "common/platform/util/log.h"
#include "common/platform/util/result.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/wide_mb.h"
#include "liveplay/liveplay.h"
#include "os/byte_order.h"
#include "server/mv_app_hooks.h"
#include "server/mv_server_protocol.h"
#include "server/stream_key.h"

namespace {

// The display decisions of every core are serialised.
std::recursive_mutex& core_lock() {
    // Recursive, so that a thread already holding it may enter again, for instance if closing
    // sessions inside set_display_mode leads straight back to session_end on the same thread.
    static std::recursive_mutex lock;
    return lock;
}

constexpr uint32_t kWorkerFlags = 0x1000002;  // event thread, coalescing channels
constexpr uint32_t kWorkerChannelNodes = 8192;
// Longest pairing code that is kept; longer texts from the client are cut in set_pairing_code.
constexpr size_t kMaxCodeChars = 15;
constexpr size_t kConnInfoField = 128;
// The connection information carries fewer characters than are kept: a 10-character code is stored
// whole but appears there as its first 7.
constexpr size_t kConnInfoCodeChars = 7;
// Leaves one unit for the terminating NUL. set_device_name uses the same number as the byte limit
// of the UTF-8 form.
constexpr int32_t kMaxDeviceUnits = kDeviceNameUnits - 1;
// The two reasons are handed both to the AirPlay servers' close_sessions and to the share server's
// end_sessions.
constexpr int32_t kReasonStop = 4;
constexpr int32_t kReasonLocalView = 3;
constexpr int32_t kMediaControlValue = 11;
// The longest a mirroring stream's end waits for its last pictures to be shown.
constexpr uint32_t kMirrorEndWaitMs = 1000;
constexpr int32_t kCallFailed = kCallbackCallFailed;

// Smallest data length of each key of set_params (48 to 63); -1 where null data is read as
// "clear" (key 49).
constexpr int32_t kParamMinLength[16] = {
    2,    // 48 device name, UTF-16
    -1,   // 49 pairing code text, null clears
    4,    // 50 code mode
    4,    // 51 forward code
    16,   // 52 rectangle
    4,    // 53 window property
    4,    // 54 window property
    0,    // 55 text
    4,    // 56 value
    1,    // 57 byte
    1,    // 58 mapping name, UTF-16
    1,    // 59 byte
    1,    // 60 byte
    0,    // 61 text
    1,    // 62 byte
    264,  // 63 two blocks: 128 bytes and a length, twice
};

int32_t load_i32(const uint8_t* p) {
    return static_cast<int32_t>(os::load_le32(p));
}

// The text in the first `length` bytes, up to its NUL and at most `max` characters.
std::string bounded_text(const uint8_t* data, int32_t length, size_t max) {
    const auto* begin = reinterpret_cast<const char*>(data);
    // A negative length becomes 0 before the cast; cast directly, -1 would turn into a huge size
    // and defeat the limit.
    const size_t n = std::min(static_cast<size_t>(std::max(length, 0)), max);
    return std::string(begin, std::find(begin, begin + n, '\0'));
}

// The UTF-16 text in the first `length` bytes, up to its NUL and at most `max` units.
std::u16string bounded_wide_text(const uint8_t* data, int32_t length, size_t max) {
    std::u16string out;
    // Reads whole units only, so an odd last byte is ignored: a length of 5 gives at most 2 units.
    for (int32_t i = 0; i + 1 < length && out.size() < max; i += 2) {
        const auto unit = static_cast<char16_t>(os::load_le16(data + i));
        if (unit == 0) break;
        out.push_back(unit);
    }
    return out;
}

// The ends whose kind (1 or 2) the client is told when they end the last session.
bool tells_end_kind(mv_server_event type) {
    // audio_ended, mirror_ended and receiver_stopped are not listed, so for them session_end
    // reports 0 whatever kind they carry.
    switch (type) {
        case mv_server_event::share_ended:
        case mv_server_event::mirror_closed:
        case mv_server_event::sessions_closed:
        case mv_server_event::playback_ended:
        case mv_server_event::share_stopped:
            return true;
        default:
            return false;
    }
}

// Removes a surrogate pair as one character, so that no lone high half stays behind: for D83D DE00
// the low half is popped first, then the high half before it.
void drop_last_character(std::u16string& s) {
    if (s.empty()) return;
    const char16_t last = s.back();
    s.pop_back();
    if (last >= 0xDC00 && last <= 0xDFFF && !s.empty() && s.back() >= 0xD800 && s.back() <= 0xDBFF)
        s.pop_back();
}

}  // namespace

tvn::ref_auto_ptr<mv_airtune_server> mv_server_factory::make_airtune_server(tvn::thread_wrapper_t* worker) {
    return tvn::make_ref<mv_airtune_server>(worker);
}

tvn::ref_auto_ptr<mv_airplay_mirror_server> mv_server_factory::make_mirror_server(
    tvn::thread_wrapper_t* worker) {
    return tvn::make_ref<mv_airplay_mirror_server>(worker);
}

tvn::ref_auto_ptr<asproxy_server> mv_server_factory::make_share_server(tvn::thread_wrapper_t* worker) {
    // The share server takes its limits here, at construction; the two AirPlay servers get theirs
    // in init through setters.
    asproxy_server_options options;
    const gmv_util_settings& settings = gmv_util_settings::instance();
    options.allow_legacy_ciphers = settings.allow_legacy_share_ciphers();
    options.code_tries = settings.share_code_tries();
    // Widened to 64 bits before multiplying, because above 2,147,483 seconds the product no longer
    // fits 32 signed bits.
    options.lockout_ms = int64_t{settings.share_lockout_seconds()} * 1000;
    options.lockout_reason = settings.share_lockout_reason();
    options.pending_per_address = static_cast<uint32_t>(settings.share_pending_per_address());
    options.pending_total = static_cast<uint32_t>(settings.share_pending_max());
    // Computed in 64 bits and capped, not wrapped: 10 seconds give 10,000 ms, while 5,000,000
    // seconds would give 5,000,000,000 and become 4,294,967,295.
    options.pending_timeout_ms = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t(settings.share_pending_timeout_seconds()) * 1000, UINT32_MAX));
    // The server gets a way to build a receive pipeline rather than a pipeline; the two flags
    // arrive with the call and the host is passed through unchanged.
    options.make_pipeline = [](asproxy_pipeline_host_it* host, bool with_audio,
                               bool audio_flag) -> std::unique_ptr<asproxy_receive_pipeline_it> {
        asproxy_audio_options audio;
        audio.with_audio = with_audio;
        audio.audio_flag = audio_flag;
        return asproxy_receive_pipeline::create(host, std::move(audio));
    };
    return tvn::make_ref<asproxy_server>(worker, std::move(options));
}

mv_server_factory& mv_server_factory::standard() {
    static mv_server_factory factory;
    return factory;
}

// A null window or factory selects the process-wide one. Neither is owned here, so a caller's own
// must outlive the core. `random` has no such default and must be callable, as
// generate_pairing_code calls it unchecked.
if_miravon_impl::if_miravon_impl(if_main_window* window, random_source random, mv_server_factory* servers)
    : window_(window ? window : &get_main_window()),
      random_(random),
      servers_(servers ? servers : &mv_server_factory::standard()) {}

if_miravon_impl::~if_miravon_impl() = default;

// ---- life cycle

bool if_miravon_impl::init(if_miravon_sink* client) {
    // Hooks and the stream-key module are installed before the servers are created below.
    mv_app_hooks hooks;
    hooks.load_res_string = mv_load_res_string;
    hooks.get_primary_screen_size = get_primary_screen_size;
    hooks.load_signed_module = load_trusted_module;
    mv_install_app_hooks(hooks);
    const gmv_util_settings& settings = gmv_util_settings::instance();
    stream_key_install(stream_key_from_setting(settings.stream_key_module(), settings.stream_key_test_key()));

    tvn::thread_mgr_t* mgr = tvn::thread_mgr_t::existing();
    // Without a thread manager init succeeds but creates no worker and no servers; start then
    // returns false because the server pointers are null.
    if (!mgr) return true;
    // Without a pairing code the receiver is not built at all, so that it can never start
    // without one.
    std::string code;
    if (!generate_pairing_code(&code, random_)) {
        TVN_LOG(ERROR, "if_miravon_impl::init no pairing code, the secure random source failed");
        return false;
    }
    if (get_os_version_code() > 99) mgr->relax_all_threads();
    worker_ = mgr->spawn(kWorkerFlags, kWorkerChannelNodes, kWorkerThreadType, true, nullptr, -1);
    if (worker_) {
        // Remembers the worker's identity for the checks in on_msg and on_timer, which must run on
        // that thread.
        worker_thread_ = tvn::thread_checker(worker_->get_thread_id());
        airtune_ = servers_->make_airtune_server(worker_.get());
        if (airtune_) airtune_->set_connection_limit(static_cast<uint32_t>(settings.max_connections()));
        mirror_ = servers_->make_mirror_server(worker_.get());
        // Seconds to milliseconds, capped at the 32-bit maximum like the share server's pending
        // time.
        const auto ms = [](int32_t seconds) {
            return static_cast<uint32_t>(std::min<uint64_t>(uint64_t(seconds) * 1000, UINT32_MAX));
        };
        // The casts give both pointers their common base type, so that one loop can set the same
        // limits on each; a server the factory did not make is skipped.
        for (mv_server* server :
             {static_cast<mv_server*>(airtune_.get()), static_cast<mv_server*>(mirror_.get())}) {
            if (!server) continue;
            server->set_address_limit(static_cast<uint32_t>(settings.connections_per_address()));
            server->set_head_timeout_ms(ms(settings.head_timeout_seconds()));
            server->set_idle_timeout_ms(ms(settings.idle_timeout_seconds()));
            server->set_unproved_timeout_ms(ms(settings.unproved_timeout_seconds()));
        }
        share_ = servers_->make_share_server(worker_.get());
    }
    // The handler is made before start, which hands its raw address to the window and, in the
    // record, to the servers.
    handler_ = std::make_unique<mv_sharing_data_handler_rpc>(this);
    client_ = client;
    set_pairing_code(code);

    // Zeroed first, so that if no user name is written the device name is still well formed: plain
    // "Vexo-".
    char16_t user[kUserNameUnits] = {};
    get_user_name(user);
    set_device_name(u"Vexo-" + std::u16string(user));
    return true;
}

// The order matters: stop the servers, let the worker finish what was posted, end the worker, and
// only then drop what its messages use.
int32_t if_miravon_impl::uninit() {
    // Servers and the frame listener must not outlive the core that they report to.
    if (started_.load()) stop();
    if (worker_) {
        // The servers' stop is posted to the worker: let it run before the worker ends, or a
        // listener that was never closed would keep itself and its server alive for good.
        if (!on_worker_thread()) mv_send_msg(worker_.get(), this, kMsgSettle, nullptr);
        if (tvn::thread_mgr_t* mgr = tvn::thread_mgr_t::existing())
            mgr->stop_thread(worker_->get_thread_id());
        worker_ = nullptr;
    }
    // The servers go before the handler because the record they were started with holds the
    // handler's raw address.
    airtune_ = nullptr;
    mirror_ = nullptr;
    share_ = nullptr;
    handler_.reset();
    client_ = nullptr;
    set_pairing_code("");
    return 1;
}

bool if_miravon_impl::start(int32_t flags) {
    // A second start changes nothing: its flags are ignored until the core has been stopped.
    if (started_.load()) return true;
    if (!airtune_ || !mirror_ || !share_) return false;

    // Bit 1 of the flags turns audio on and bit 0 suppresses the announcement below: flags 2 means
    // audio on and announced, flags 1 means audio off and not announced.
    handler_->set_audio_on(((flags >> 1) & 1) != 0);
    window_->set_frame_listener(handler_.get());
    // In code mode 0 the text stays empty and the AirPlay server is started with a null code.
    const std::string code = code_mode_.load() > 0 ? pairing_code() : std::string();
    if (!code.empty()) window_->set_code(code.c_str(), std::min<size_t>(code.size(), 16));

    // Cleared so that nothing of an earlier run remains. It is a member because it is used after
    // start too: key 60 starts the share server from it again, and the media session is reopened
    // with its render node and folder.
    record_ = mv_server_config{};
    record_.flags = static_cast<uint32_t>(flags);
    record_.app_value = window_->get_render_node();
    record_.data_handler = handler_.get();
    record_.media_target = handler_.get();
    record_.sink = this;
    const std::u16string folder = cache_folder();
    // Copies at most one unit less than the array holds; the cleared record supplies the NUL, and
    // an empty folder leaves the field empty.
    std::copy_n(folder.begin(), std::min(folder.size(), mv_server_config::kCacheFolderUnits - 1),
                record_.cache_folder);
    mv_server_protocol::get_instance().start_liveplay(record_.app_value, record_.cache_folder);

    const std::string name = device_name_utf8();
    // The chain stops at the first server that fails, so share_started_ becomes true only if the
    // share server was reached and started. stop_servers depends on that to decide whether to stop
    // it.
    const bool servers_up = airtune_->start(code.empty() ? nullptr : code.c_str(), name.c_str(), &record_) &&
                            mirror_->start(&record_) &&
                            (share_started_ = share_->start(name.c_str(), &record_));
    // A client that cannot be reached undoes the start. With no client at all notify gives
    // kCallbackNotDelivered instead, so standalone mode can start.
    if (!servers_up ||
        notify(kNotifyStarted, static_cast<int32_t>(window_->get_window_handle())) == kCallFailed) {
        stop_servers();
        return false;
    }

    handler_->set_window(window_->get_window_handle());
    // Set only once the servers run and the client has been told; until here a failure is undone
    // by stop_servers, afterwards by stop.
    started_.store(true);

    char network[64] = {};
    get_wifi_network_name(network);
    // Guarantees an end for the strlen calls below even if the name fills the whole buffer.
    network[sizeof network - 1] = '\0';
    window_->set_network_name(network, std::strlen(network));
    const std::u16string device = device_name();
    window_->set_receiver_name(device.c_str(), device.size());
    window_->prepare_instruction();
    window_->update_instruction_layout();

    // The timers belong to the worker, so start does not schedule this one itself but lets on_msg
    // do it there.
    mv_miravon_post_msg(
        kMsgArmTimer,
        tvn::make_ref<mv_msg_info_buf>(kActivityPeriodMs, static_cast<int32_t>(mv_timer_kind::activity_check))
            .get());

    {
        // The field is wiped first so that a shorter network name leaves no tail of the previous
        // one, and one byte is kept for the NUL.
        std::lock_guard lock(text_lock_);
        std::memset(conn_info_ + kConnInfoNetwork, 0, kConnInfoField);
        std::memcpy(conn_info_ + kConnInfoNetwork, network,
                    std::min(std::strlen(network), kConnInfoField - 1));
    }

    // Starts at 0 so that an unknown display mode ends up at the lower bounds below, 1600 by 900.
    int width = 0, height = 0;
    get_max_display_mode(&width, &height);
    share_->set_screen_size(width, height);
    // The share server gets the real size, the AirPlay server a bounded one, each side clamped by
    // itself: 2560x1440 becomes 1920x1080, 1366x768 becomes 1600x900, and 1280x1024 becomes
    // 1600x1024.
    const int32_t w = std::clamp(width, 1600, 1920);
    const int32_t h = std::clamp(height, 900, 1080);
    airtune_->set_display_size(w, h, w, h);

    notify(kNotifyStartDone, 1);

    const bool announce = (flags & 1) == 0;
    if (announce) {
        copy_code_to_connection_info();
        // The block is copied out first, so text_lock_ is not held while the client is called.
        uint8_t info[kConnInfoBytes];
        connection_info(info);
        notify(kNotifyConnectionInfo, 0, info, sizeof info);
    }
    announced_.store(announce);
    airtune_->probe_allowed.store(announce ? 1 : 0);
    return true;
}

// False before init has made the servers, true when there is nothing to stop. Called from another
// thread than the worker, it only posts the steps below and may return before they have run;
// uninit therefore waits for the worker.
bool if_miravon_impl::stop() {
    if (!airtune_ || !mirror_ || !share_) return false;
    if (!started_.load()) return true;

    // Timers go first, so that the activity check cannot fire while the sessions are being closed.
    run_on_worker(kMsgCancelTimers, 0, 0);
    run_on_worker(kMsgCloseSessions, kReasonStop, 0);
    run_on_worker(kMsgNotifyShare, kReasonStop, 0);
    stop_servers();

    // The window may already be gone; then there is no view to change and no session end to
    // report.
    if (window_->is_window()) {
        if (window_->is_visible()) window_->show_view(mv_view::picture, false);
        window_->show_view(mv_view::instruction, false);
        on_server_event(mv_server_event::receiver_stopped, 0, nullptr, 0);
    }
    return true;
}

// What stop undoes of start; also the way back from a start that failed half-way.
void if_miravon_impl::stop_servers() {
    // Frames are cut off before the servers stop, so the handler gets no picture from the window
    // during the rest of the shutdown.
    window_->set_frame_listener(nullptr);
    airtune_->stop();
    mirror_->stop();
    if (share_started_.load()) share_->stop();
    run_on_worker(kMsgResetRegistry, 0, 0);
    started_.store(false);
    share_started_.store(false);
}

// The result says only that the request was passed on; if registering the service fails later,
// announce leaves the state as it was.
bool if_miravon_impl::set_flag(bool announce) {
    run_on_worker(kMsgAnnounce, announce ? 1 : 0, 0);
    return true;
}

bool if_miravon_impl::set_display_mode(int32_t mode) {
    if (!window_->is_window()) return false;
    std::lock_guard lock(core_lock());
    // Remembered even when no session is shown, because session_start uses it to decide whether
    // the picture appears. Mode 2 stores false, modes 1 and 3 store true.
    mirror_view_.store(mode == 3 || mode == 1);
    if (mode == 3) {
        // Mode 3 ends the AirPlay and share sessions in favour of the local view; the views then
        // change through the session-end events. When not started there is nothing to close, and
        // the answer is still true.
        if (started_.load()) {
            run_on_worker(kMsgCloseSessions, kReasonLocalView, 0);
            run_on_worker(kMsgNotifyShare, kReasonLocalView, 0);
        }
        return true;
    }
    // With a session the mode shows (1) or hides the picture; without one it does the same to the
    // instruction view, provided key 62 has allowed that view.
    if (session_shown_.load()) return window_->show_view(mv_view::picture, mode == 1);
    window_->hide_code_window();
    if (instruction_allowed_.load()) return window_->show_view(mv_view::instruction, mode == 1);
    return false;
}

bool if_miravon_impl::command(mv_command_record* record) {
    if (!record) return false;
    mv_rect_record rect;
    rect.x = record->x;
    rect.y = record->y;
    rect.width = record->width;
    rect.height = record->height;
    rect.extra = record->reserved;
    // Read before the switch because create_window overwrites the same field with the new id.
    const int32_t id = record->window_id;
    // The number comes from the client; an unknown kind is a valid value of the enum's underlying
    // type and ends in the default branch.
    switch (static_cast<mv_command_kind>(record->kind)) {
        case mv_command_kind::create_window:
            // The id is written back even on failure, when it is 0 or negative.
            record->window_id = window_->create_video_window(rect);
            return record->window_id > 0;
        case mv_command_kind::show_window: {
            const bool shown = window_->show_video_window(id, true);
            if (video_render* render = window_->get_video_window_render(id); render && share_)
                share_->add_video_sink(static_cast<Corvane::IVideoInput*>(render));
            // The second call is made only while a session is shown; otherwise session_start makes
            // it later, with id 0.
            if (session_shown_.load()) return window_->show_video_windows(id, true);
            return shown;
        }
        case mv_command_kind::hide_window:
            // Undoes show_window in reverse: the render node leaves the share server before its
            // window is hidden.
            window_->show_video_windows(id, false);
            if (video_render* render = window_->get_video_window_render(id); render && share_)
                share_->remove_video_sink(static_cast<Corvane::IVideoInput*>(render));
            return window_->show_video_window(id, false);
        case mv_command_kind::destroy_window:
            return window_->destroy_video_window(id);
        case mv_command_kind::move_window:
            return window_->move_video_window(id, rect);
        default:
            return false;
    }
}

bool if_miravon_impl::set_params(int32_t key, const uint8_t* data, int32_t length) {
    if (key < 48 || key > 63) return false;
    const int32_t min_length = kParamMinLength[key - 48];
    // Settles for the whole switch that length is not negative and that data is null only for key
    // 49. Key 50 with 3 bytes fails as 3 < 4; key 49 with null passes as its minimum is -1; key 49
    // with data and length -5 fails as -5 < 0.
    if (data ? length < std::max(min_length, 0) : min_length >= 0) return false;

    switch (key) {
        case 48: {
            const std::u16string name = bounded_wide_text(data, length, kMaxDeviceUnits);
            // The lock announce holds while registering the service, so a name does not change
            // halfway through a registration.
            std::lock_guard lock(core_lock());
            set_device_name(name);
            return true;
        }
        case 49:
            // Only the stored code changes here; start hands it to the servers, and start or
            // announce copies it into the connection information.
            set_pairing_code(data ? bounded_text(data, length, kMaxCodeChars) : std::string());
            return true;
        case 50: {
            // 0 means start uses no code, 1 keeps the stored code, and 2 also renews it when an
            // AirPlay session appears or a server asks for a new one.
            const int32_t mode = load_i32(data);
            if (mode < 0 || mode > 2) return false;
            code_mode_.store(mode);
            return true;
        }
        case 51:
            forward_code_.store(load_i32(data) != 0);
            return true;
        case 52: {
            const os::ui::rect r{load_i32(data), load_i32(data + 4), load_i32(data + 8), load_i32(data + 12)};
            return window_->set_room_rect(&r);
        }
        case 53: {
            const int32_t value = load_i32(data);
            if (value == 33 && airtune_) airtune_->set_second_size(1600, 900);
            return window_->set_property(53, value);
        }
        case 54:
            return window_->set_property(54, load_i32(data));
        case 55:
            if (!share_) return false;
            share_->set_access_code(bounded_text(data, length, static_cast<size_t>(length)));
            return true;
        case 56: {
            int32_t value = load_i32(data);
            if (share_) share_->set_playout_device(value);
            mv_server_protocol::get_instance().control_liveplay(kMediaControlValue, &value);
            return true;
        }
        case 57:
            if (handler_) handler_->set_video_on(data[0] != 0);
            return true;
        case 58:
            if (length == 0) return false;
            if (handler_) handler_->set_video_mapping_name(data, length);
            return true;
        case 59:
            if (!share_) return false;
            share_->set_refuse_when_busy(data[0]);
            return true;
        case 60:
            if (!started_.load() || !share_) return false;
            // Switches the share server alone while the AirPlay servers keep running.
            // share_started_ makes a repeated request harmless, and it stays false if the start
            // fails, although the key still answers true.
            if (data[0] != 0) {
                if (!share_started_.load())
                    share_started_.store(share_->start(device_name_utf8().c_str(), &record_));
            } else if (share_started_.load()) {
                share_->stop();
                share_started_.store(false);
            }
            return true;
        case 61:
            if (!share_) return false;
            share_->set_permit_text(bounded_text(data, length, static_cast<size_t>(length)));
            return true;
        case 62:
            // Stored for the next decision: set_display_mode and session_end read it, and the view
            // does not change now.
            instruction_allowed_.store(data[0] != 0);
            return false;
        case 63: {
            if (!share_) return false;
            // Layout of the 264 bytes: first block at 0, its length at 128, second block at 132,
            // its length at 260.
            const uint32_t first = os::load_le32(data + 128);
            const uint32_t second = os::load_le32(data + 260);
            // Both lengths are the caller's. Read as unsigned, a stored -1 becomes 4,294,967,295
            // and is refused here.
            if (first > asproxy_server::kMaxKeyBytes || second > asproxy_server::kMaxKeyBytes) return false;
            return share_->set_share_key(data, first, data + 132, second);
        }
        default:
            return false;
    }
}

bool if_miravon_impl::send_data(int32_t type, const uint8_t* data, int32_t length) {
    // A negative length must be refused before the casts to size_t below; a length of 0 with
    // non-null data is passed on.
    if (!share_ || !data || length < 0) return false;
    switch (static_cast<mv_data_type>(type)) {
        case mv_data_type::keep_block:
            return share_->set_data_block(data, static_cast<size_t>(length));
        case mv_data_type::send_to_shares:
            return share_->broadcast_data(data, static_cast<size_t>(length));
        default:
            return false;
    }
}

// ---- server events

int32_t if_miravon_impl::on_server_event(mv_server_event type, int32_t kind, void* data, int32_t length) {
    using event = mv_server_event;
    switch (type) {
        case event::title_suffix:
            window_->set_title_suffix(static_cast<const char16_t*>(data), length);
            break;
        // session_start receives the event's distance from audio_started, so renumbering these
        // enumerators would change the session kinds given to the window.
        case event::audio_started:
        case event::playback_started:
        case event::mirror_started:
        case event::share_started:
            // Session kinds 0 to 3, in the order of the events.
            session_start(type, static_cast<int32_t>(type) - static_cast<int32_t>(event::audio_started));
            break;
        // Ends use numbers of their own, apart from the start kinds 0 to 3: 4 audio, 5 playback, 6
        // mirroring, 7 share and 9 the stopped receiver; sessions_closed shares 4 with audio.
        case event::audio_ended:
            session_end(type, kind, 4, true);
            break;
        case event::mirror_ended:
        case event::mirror_closed:
            end_mirror_stream();
            session_end(type, kind, 6, true);
            break;
        case event::share_ended:
        case event::share_stopped:
            session_end(type, kind, 7, true);
            break;
        case event::sessions_closed:
            restart_media_session();
            session_end(type, kind, 4, true);
            break;
        case event::playback_ended:
            session_end(type, kind, 5, true);
            break;
        // Passes false because stop has already hidden the picture itself.
        case event::receiver_stopped:
            session_end(type, kind, 9, false);
            break;
        case event::share_bound:
            // Kind 1 tells the share sessions 1; kinds 2 and 3 close the AirPlay sessions with
            // reason 1 or 2 and start the media session afresh.
            if (kind == 1) {
                run_on_worker(kMsgNotifyShare, 1, 0);
            } else if (kind == 2 || kind == 3) {
                run_on_worker(kMsgCloseSessions, kind - 1, 0);
                reset_registry();
            }
            break;
        case event::now_playing:
            window_->set_media_info(static_cast<const mv_media_info*>(data));
            break;
        case event::user_message:
            window_->show_message(static_cast<const char16_t*>(data), kind);
            break;
        case event::show_code:
            code_requested(data, length);
            break;
        case event::ask_code_mode:
            // The answer goes back through the event's own data, which must have room for four
            // bytes; the copy needs no alignment.
            if (data) {
                const int32_t mode = code_mode_.load();
                std::memcpy(data, &mode, sizeof mode);
            }
            break;
        case event::session_replaced:
            window_->reset_content_size();
            if (kind == 1) restart_media_session();
            break;
        case event::activity:
            // Sets the countdown that activity_check works down. `seen` raises it only while it
            // runs, so a late one after `end` does not start it again.
            if (kind == mv_activity::begin) {
                run_on_worker(kMsgNotifyShare, 1, 0);
                activity_.store(2);
            } else if (kind == mv_activity::seen) {
                if (activity_.load() > 0) activity_.fetch_add(1);
            } else if (kind == mv_activity::end) {
                activity_.store(0);
            }
            break;
        case event::client_message:
            if (client_ && data && length > 0)
                notify(kNotifyServerData, 0, static_cast<const uint8_t*>(data),
                       static_cast<uint32_t>(length));
            break;
        case event::renew_code:
            // A sender guessed at the code too often: it is asked to prove a new one.
            renew_pairing_code();
            break;
        default:
            break;
    }
    return 0;
}

void if_miravon_impl::session_start(mv_server_event type, int32_t session_kind) {
    // True only when no session was active before, so a second parallel session leaves the views
    // and the client's state alone.
    const bool first = window_->set_session_state(true, session_kind);
    // The exchange lets this notification through once in the life of the core, not once per
    // start.
    if (!first_session_reported_.exchange(true)) notify(kNotifyFirstSession, 0);
    std::lock_guard lock(core_lock());
    if (!first) return;
    window_->hide_code_window();
    window_->show_view(mv_view::picture, mirror_view_.load());
    window_->show_video_windows(0, true);
    session_shown_.store(true);
    const bool share = type == mv_server_event::share_started;
    // The code that let this sender in is replaced as soon as its session shows. Share sessions
    // leave the code alone.
    if (!share) renew_pairing_code();
    notify(kNotifySessionShown, share ? 1 : 0);
}

void if_miravon_impl::session_end(mv_server_event type, int32_t kind, int32_t session_kind,
                                  bool mirror_step) {
    // Must come before the state changes below, since it asks whether the session about to end is
    // the last one.
    if (mirror_step && mirror_view_.load() && window_->is_last_session(session_kind))
        window_->show_view(mv_view::picture, false);
    const bool last = window_->set_session_state(false, session_kind);
    std::lock_guard lock(core_lock());
    if (!last) return;
    window_->show_view(mv_view::instruction, instruction_allowed_.load());
    window_->show_video_windows(0, false);
    session_shown_.store(false);
    // share_ended with kind 2 reports 2; with kind 3, or for audio_ended with kind 2, the client
    // gets 0.
    const bool by_kind = tells_end_kind(type) && (kind == 1 || kind == 2);
    notify(kNotifyLastSessionEnded, by_kind ? kind : 0);
}

void if_miravon_impl::renew_pairing_code() {
    // Only code mode 2 renews; in the other modes the code stays what init or the client set.
    if (!airtune_ || code_mode_.load() != 2) return;
    std::string code;
    if (!generate_pairing_code(&code, random_)) {
        // The code in force stays: a session is never let in without one.
        TVN_LOG(ERROR, "if_miravon_impl::renew_pairing_code the secure random source failed, the code stays");
        return;
    }
    set_pairing_code(code);
    window_->set_code(code.c_str(), code.size());
    airtune_->post_pairing_code(code.c_str());
    // The size includes the NUL: a four-digit code is sent as 5 bytes.
    notify(kNotifyNewCode, 0, reinterpret_cast<const uint8_t*>(code.c_str()),
           static_cast<uint32_t>(code.size() + 1));
}

void if_miravon_impl::code_requested(const void* data, int32_t length) {
    const auto* text = static_cast<const char*>(data);
    // A null text or a length of 0 or less counts as no text, so the calls below never get a size
    // without characters.
    const size_t n = text && length > 0 ? static_cast<size_t>(length) : 0;
    if (code_mode_.load() == 2) {
        // Either the client or the local code window shows the code, not both: forwarding needs
        // key 51 and a client.
        if (forward_code_.load() && client_) {
            // Copied to append the NUL, because the event's text comes with a length and need not
            // be terminated.
            std::string with_nul(text ? text : "", n);
            with_nul.push_back('\0');
            notify(kNotifySenderCode, 0, reinterpret_cast<const uint8_t*>(with_nul.data()),
                   static_cast<uint32_t>(with_nul.size()));
        } else {
            // An event without data closes the code window.
            window_->show_code_window(data != nullptr);
        }
    }
    window_->set_code(text, n);
}

// The pictures the decoder still holds back reach the view and the meeting client before the
// session's end hides the one and tells the other.
void if_miravon_impl::end_mirror_stream() {
    // A local variable because the control call takes its value by address.
    uint32_t bound_ms = kMirrorEndWaitMs;
    mv_server_protocol::get_instance().control_liveplay(liveplay_control::end_of_stream, &bound_ms);
}

void if_miravon_impl::restart_media_session() {
    mv_server_protocol& registry = mv_server_protocol::get_instance();
    registry.close_liveplay();
    // Reopens with the render node and folder of the last start; without a render node the media
    // session stays closed.
    if (record_.app_value) registry.open_liveplay(record_.app_value, record_.cache_folder);
}

void if_miravon_impl::reset_registry() {
    mv_server_protocol& registry = mv_server_protocol::get_instance();
    registry.clear(false);
    if (record_.app_value) registry.start_liveplay(record_.app_value, record_.cache_folder);
}

// ---- worker messages and the activity timer

int if_miravon_impl::mv_miravon_post_msg(int32_t id, mv_msg_info* info) {
    return mv_post_msg(worker_.get(), this, id, info);
}

bool if_miravon_impl::on_worker_thread() const {
    const tvn::thread_wrapper_t* current = tvn::current_thread();
    return worker_ && current && current->get_thread_id() == worker_->get_thread_id();
}

void if_miravon_impl::run_on_worker(int32_t id, int32_t first, int32_t second) {
    // This reference ends when the function returns, so a posted message must hold one of its own.
    tvn::ref_auto_ptr<mv_msg_info> info = tvn::make_ref<mv_msg_info_buf>(first, second);
    // On the worker the step runs at once and is finished on return; from any other thread it is
    // only queued, and callers must not count on its effect yet.
    if (on_worker_thread()) {
        on_msg(mv_msg_param(id, info.get()));
    } else {
        mv_miravon_post_msg(id, info.get());
    }
}

void if_miravon_impl::on_msg(const mv_msg_param& param) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    int32_t first = 0, second = 0;
    param.values(&first, &second);
    switch (param.id()) {
        case kMsgArmTimer:
            // For this message the first value is the period in milliseconds and the second names
            // the timer.
            if (second == static_cast<int32_t>(mv_timer_kind::spare))
                spare_timer_.schedule(this, static_cast<uint32_t>(first), 0, true);
            if (second == static_cast<int32_t>(mv_timer_kind::activity_check))
                activity_timer_.schedule(this, static_cast<uint32_t>(first), 0, true);
            break;
        case kMsgCancelTimers:
            spare_timer_.cancel();
            activity_timer_.cancel();
            break;
        case kMsgResetRegistry:
            mv_server_protocol::get_instance().clear(true);
            break;
        case kMsgCloseSessions:
            close_sessions(first);
            break;
        case kMsgNotifyShare:
            if (share_) share_->end_sessions(first);
            break;
        case kMsgAnnounce:
            announce(first != 0);
            break;
        default:
            break;
    }
}

void if_miravon_impl::close_sessions(int32_t reason) {
    if (airtune_ && airtune_->connection_count() > 0) airtune_->close_sessions(reason);
    // The mirroring server is also told when it has no connection itself but the AirPlay server
    // still counts media connections.
    if (mirror_ && ((airtune_ && airtune_->media_connection_count() > 0) || mirror_->connection_count() > 0))
        mirror_->close_sessions(reason);
}

void if_miravon_impl::announce(bool on) {
    if (!airtune_) return;
    {
        // Held only around the registration, and released before the window and the client are
        // called.
        std::lock_guard lock(core_lock());
        if (on) {
            // On failure announced_ and probe_allowed keep their former values and the client
            // hears nothing.
            if (!airtune_->register_service(device_name_utf8().c_str())) return;
        } else {
            airtune_->unregister_service();
        }
    }
    if (on) {
        const std::u16string device = device_name();
        window_->set_receiver_name(device.c_str(), device.size());
        copy_code_to_connection_info();
        uint8_t info[kConnInfoBytes];
        connection_info(info);
        if (client_) notify(kNotifyConnectionInfo, 0, info, sizeof info);
    }
    announced_.store(on);
    airtune_->probe_allowed.store(on ? 1 : 0);
}

void if_miravon_impl::on_timer(tvn::timer_it* timer) {
    TVN_DCHECK(worker_thread_.on_owner_thread());
    if (timer == &activity_timer_) activity_check();
}

// A whole period without a kind-2 activity event closes the AirPlay sessions.
void if_miravon_impl::activity_check() {
    // A countdown: begin sets 2, the next check lowers it to 1, and if nothing is seen the check
    // after that closes the sessions. One `seen` in between makes it 2 again, so the check only
    // resets it to 1. 0 means no activity is being watched.
    const int32_t counter = activity_.load();
    if (counter <= 0) return;
    if (counter == 1) {
        run_on_worker(kMsgCloseSessions, kReasonStop, 0);
        activity_.store(0);
    } else {
        activity_.store(1);
    }
}

// ---- the client

int32_t if_miravon_impl::on_data(const uint8_t* data, uint32_t length) {
    return client_ ? client_->on_data(data, length) : kCallbackNotDelivered;
}

int32_t if_miravon_impl::on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) {
    return client_ ? client_->on_notify(code, value, data, length) : kCallbackNotDelivered;
}

int32_t if_miravon_impl::notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) {
    return on_notify(code, value, data, length);
}

// ---- texts

bool if_miravon_impl::generate_pairing_code(std::string* code, random_source random) {
    // Uniform over 0..9999: values of the top partial range are drawn again (a working source
    // needs that about once in 600,000 codes). Interrupted or short reads are retried; a
    // source that reports another error, or keeps failing, is given up on.
    constexpr uint32_t kLimit = 0xFFFFFFFFu - 0xFFFFFFFFu % 10000;
    // Bounds the loop, so that a source that keeps being interrupted or returning too few bytes
    // ends in false instead of hanging init.
    constexpr int kMaxDraws = 64;
    for (int draw = 0; draw < kMaxDraws; ++draw) {
        uint32_t value = 0;
        const ssize_t got = random(&value, sizeof value, 0);
        if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
        // kLimit is 4,294,960,000, the largest multiple of 10,000 in range. The 7,296 values from
        // there up would make codes 0000 to 7295 slightly more likely. A failed or short read also
        // lands here and is drawn again.
        if (got != static_cast<ssize_t>(sizeof value) || value >= kLimit) continue;
        char text[8];
        // Padded to four digits, so small numbers keep their zeros: 120042 leaves 42 and becomes
        // "0042".
        std::snprintf(text, sizeof text, "%04u", value % 10000);
        *code = text;
        return true;
    }
    return false;
}

void if_miravon_impl::set_pairing_code(const std::string& code) {
    std::lock_guard lock(text_lock_);
    pairing_code_ = code.substr(0, kMaxCodeChars);
}

// Returns a copy, since another thread may replace the code as soon as the lock is released.
std::string if_miravon_impl::pairing_code() const {
    std::lock_guard lock(text_lock_);
    return pairing_code_;
}

void if_miravon_impl::copy_code_to_connection_info() {
    std::lock_guard lock(text_lock_);
    // Clears from the code to the end of the block, so no digits of a longer earlier code remain
    // and the copied characters are followed by a NUL.
    std::memset(conn_info_ + kConnInfoCode, 0, kConnInfoBytes - kConnInfoCode);
    std::memcpy(conn_info_ + kConnInfoCode, pairing_code_.data(),
                std::min(pairing_code_.size(), kConnInfoCodeChars));
}

// The name is cut to 63 units; its UTF-8 form in the connection information must fit 63
// bytes, so characters are dropped from the name itself until it does.
void if_miravon_impl::set_device_name(const std::u16string& name) {
    std::u16string wide = name.substr(0, kMaxDeviceUnits);
    std::string utf8;
    for (;;) {
        tvn::utf16_to_utf8(wide, utf8);
        // Ends at the latest with the empty name. 63 characters of 3 bytes each make 189 bytes, so
        // they are dropped one by one until 21 are left, which is exactly 63 bytes.
        if (utf8.size() <= static_cast<size_t>(kMaxDeviceUnits)) break;
        drop_last_character(wide);
    }
    // Both forms of the name change under one lock, so a reader never finds the new name in one
    // and the old in the other.
    std::lock_guard lock(text_lock_);
    device_name_ = wide;
    std::memset(conn_info_ + kConnInfoDevice, 0, kConnInfoField);
    std::memcpy(conn_info_ + kConnInfoDevice, utf8.data(), utf8.size());
}

std::u16string if_miravon_impl::device_name() const {
    std::lock_guard lock(text_lock_);
    return device_name_;
}

std::string if_miravon_impl::device_name_utf8() const {
    std::lock_guard lock(text_lock_);
    // Reads up to the NUL that set_device_name leaves by clearing the 128-byte field before
    // copying at most 63 bytes.
    return reinterpret_cast<const char*>(conn_info_ + kConnInfoDevice);
}

void if_miravon_impl::connection_info(uint8_t out[kConnInfoBytes]) const {
    std::lock_guard lock(text_lock_);
    std::memcpy(out, conn_info_, kConnInfoBytes);
}

std::u16string if_miravon_impl::cache_folder() const {
    std::string folder;
    // Without a cache folder the result is empty, and start goes on with an empty folder field.
    if (!find_cache_folder(&folder)) return {};
    std::u16string wide;
    tvn::utf8_to_utf16(folder, wide);
    return wide;
}

// ---- the object factory

if_miravon* create_miravon_object(if_main_window* window, mv_server_factory* servers) {
    // The holder's own reference ends on return. A successful query adds the one that the caller
    // receives and must release; if the query fails, the object is destroyed here.
    const auto holder = tvn::make_ref<gmv_object<if_miravon_impl>>(window, &::getrandom, servers);
    void* out = nullptr;
    if (holder->query(kMiravonObjectId, &out) != kQueryOk) return nullptr;
    // The pointer went through void*, so this cast is right only because the query stores an
    // if_miravon pointer for this id.
    return static_cast<if_miravon*>(out);
}
