// The application core: the one object the meeting client drives through its RPC
// connection (or the main window, in standalone mode). It owns the receiver's three servers
// and the worker thread "vexo.user" they run on, the shared-memory channel, the device name
// and the pairing code. It turns the client's operations into server and window actions,
// the servers' events (mv_server_event) into window actions and client notifications, and keeps
// the display consistent across AirPlay and native-share sessions.
//
// Threads: client operations arrive on RPC threads; server events, worker messages and the
// activity timer run on the worker thread. Whatever touches the servers' thread-bound state
// runs on the worker: at once when the caller is already there, otherwise posted as an
// application message (ids below). A process-wide lock serialises the display decisions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <sys/random.h>
#include <sys/types.h>

#include "app/if_miravon.h"
#include "app/miravon_client.h"
#include "app/mv_sharing_data_handler.h"
#include "asproxy/asproxy_server.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"
#include "server/mv_airplay_mirror_server.h"
#include "server/mv_airtune_server.h"
#include "server/mv_msg.h"
#include "server/mv_server_sink.h"

class if_main_window;

// Worker message ids of the core.
enum mv_core_msg : int32_t {
    kMsgArmTimer = 10,  // {interval ms, mv_timer_kind}
    kMsgCancelTimers = 11,
    kMsgResetRegistry = 12,  // clear the server-protocol registry with a new media session
    kMsgCloseSessions = 13,  // {reason, 0}
    kMsgNotifyShare = 14,    // {value, 0}
    kMsgAnnounce = 15,       // {announce, 0}
    kMsgSettle = 16,         // nothing: sent and waited for, so that what was posted before it has run
};

// The core's two timers, as kMsgArmTimer names them; other kinds arm nothing.
enum class mv_timer_kind : int32_t {
    spare = 2,           // armed like the other, but no work of the core waits on it
    activity_check = 3,  // every kActivityPeriodMs: AirPlay sessions that showed no activity close
};

// Notification codes of the core.
inline constexpr int32_t kNotifyStarted = 770;
inline constexpr int32_t kNotifyFirstSession = 771;
inline constexpr int32_t kNotifyStartDone = 772;
inline constexpr int32_t kNotifyConnectionInfo = 773;
inline constexpr int32_t kNotifyNewCode = 774;
inline constexpr int32_t kNotifySessionShown = 775;
inline constexpr int32_t kNotifyLastSessionEnded = 776;
inline constexpr int32_t kNotifySenderCode = 777;
inline constexpr int32_t kNotifyServerData = 779;

// The connection information of notification 773: three fields of fixed size.
inline constexpr size_t kConnInfoNetwork = 0;
inline constexpr size_t kConnInfoDevice = 128;
inline constexpr size_t kConnInfoCode = 256;
inline constexpr size_t kConnInfoBytes = 264;

inline constexpr uint32_t kActivityPeriodMs = 20000;
inline constexpr int32_t kDeviceNameUnits = 64;  // 63 and a NUL
inline constexpr int32_t kWorkerThreadType = 1024;

// A source of secure random bytes, shaped as getrandom(2): the bytes written, or -1 with
// errno set.
using random_source = ssize_t (*)(void* buffer, size_t length, unsigned int flags);

// Makes the servers the core runs on its worker thread: the receiver's own by default; the
// program's checks put doubles in their place.
class mv_server_factory {
public:
    virtual ~mv_server_factory() = default;
    virtual tvn::ref_auto_ptr<mv_airtune_server> make_airtune_server(tvn::thread_wrapper_t* worker);
    virtual tvn::ref_auto_ptr<mv_airplay_mirror_server> make_mirror_server(tvn::thread_wrapper_t* worker);
    virtual tvn::ref_auto_ptr<asproxy_server> make_share_server(tvn::thread_wrapper_t* worker);

    // The receiver's own servers.
    static mv_server_factory& standard();
};

class if_miravon_impl : public if_miravon,
                        public mv_server_sink,
                        public mv_msg_sink,
                        public mv_sharing_data_sink,
                        public tvn::timer_sink_it {
public:
    // `window`: the main window to drive; null for the process's main window. `random`: where
    // pairing codes come from. `servers`: what makes the servers (null: the receiver's own);
    // it must outlive the core.
    explicit if_miravon_impl(if_main_window* window = nullptr, random_source random = &::getrandom,
                             mv_server_factory* servers = nullptr);
    ~if_miravon_impl() override;

    // Both bases answer queries: the core's interface by id, the timer sink by version.
    using if_miravon::query;
    using tvn::timer_sink_it::query;

    bool init(if_miravon_sink* client) override;
    int32_t uninit() override;
    bool start(int32_t flags) override;
    bool stop() override;
    bool set_flag(bool announce) override;
    bool set_display_mode(int32_t mode) override;
    bool command(mv_command_record* record) override;
    bool set_params(int32_t key, const uint8_t* data, int32_t length) override;
    bool send_data(int32_t type, const uint8_t* data, int32_t length) override;

    int32_t on_server_event(mv_server_event type, int32_t kind, void* data, int32_t length) override;
    void on_msg(const mv_msg_param& param) override;
    void on_timer(tvn::timer_it* timer) override;
    int32_t on_data(const uint8_t* data, uint32_t length) override;
    int32_t on_notify(int32_t code, int32_t value, const uint8_t* data, uint32_t length) override;

    // Posts {id, info} to the worker thread: the post's result.
    int mv_miravon_post_msg(int32_t id, mv_msg_info* info);

    // Four decimal digits from a secure random source into *code. False, with *code left as it
    // was, when the source fails or keeps failing: it is asked a bounded number of times.
    static bool generate_pairing_code(std::string* code, random_source random = &::getrandom);

    // What the core holds, for the program's own checks.
    tvn::thread_wrapper_t* worker() const { return worker_.get(); }
    mv_airtune_server* airtune_server() const { return airtune_.get(); }
    mv_airplay_mirror_server* mirror_server() const { return mirror_.get(); }
    asproxy_server* share_server() const { return share_.get(); }
    mv_sharing_data_handler_rpc* data_handler() const { return handler_.get(); }
    std::string pairing_code() const;
    std::u16string device_name() const;
    void connection_info(uint8_t out[kConnInfoBytes]) const;
    int32_t code_mode() const { return code_mode_.load(); }
    int32_t activity() const { return activity_.load(); }
    bool started() const { return started_.load(); }
    bool announced() const { return announced_.load(); }
    bool session_shown() const { return session_shown_.load(); }
    bool mirror_view() const { return mirror_view_.load(); }
    tvn::timer_elem_t& activity_timer() { return activity_timer_; }

private:
    // Runs the action of `id` here when on the worker thread, else posts it there.
    void run_on_worker(int32_t id, int32_t first, int32_t second);
    bool on_worker_thread() const;
    int32_t notify(int32_t code, int32_t value, const uint8_t* data = nullptr, uint32_t length = 0);

    void session_start(mv_server_event type, int32_t session_kind);
    void session_end(mv_server_event type, int32_t kind, int32_t session_kind, bool mirror_step);
    void renew_pairing_code();
    void code_requested(const void* data, int32_t length);
    void end_mirror_stream();
    void restart_media_session();
    void reset_registry();
    void close_sessions(int32_t reason);
    void announce(bool on);
    void activity_check();
    void stop_servers();

    void set_device_name(const std::u16string& name);  // with the UTF-8 form
    void set_pairing_code(const std::string& code);
    void copy_code_to_connection_info();
    std::string device_name_utf8() const;
    std::u16string cache_folder() const;

    // Members, in the order the core's data model lists them.
    tvn::ref_auto_ptr<tvn::thread_wrapper_t> worker_;
    tvn::thread_checker worker_thread_{0};  // the worker's, once init has made it
    if_miravon_sink* client_ = nullptr;
    mv_server_config record_;
    uint8_t conn_info_[kConnInfoBytes] = {};
    tvn::ref_auto_ptr<mv_airtune_server> airtune_;
    tvn::ref_auto_ptr<mv_airplay_mirror_server> mirror_;
    tvn::ref_auto_ptr<asproxy_server> share_;
    std::unique_ptr<mv_sharing_data_handler_rpc> handler_;
    tvn::timer_elem_t spare_timer_;
    tvn::timer_elem_t activity_timer_;
    std::atomic<int32_t> activity_{0};
    std::atomic<int32_t> code_mode_{0};
    std::atomic<bool> started_{false};
    std::atomic<bool> share_started_{false};
    std::atomic<bool> first_session_reported_{false};
    std::atomic<bool> mirror_view_{true};
    std::atomic<bool> instruction_allowed_{false};
    std::atomic<bool> session_shown_{false};
    std::atomic<bool> forward_code_{false};
    std::atomic<bool> announced_{true};
    std::string pairing_code_;      // at most 15 characters; with text_lock_
    std::u16string device_name_;    // at most 63 units; with text_lock_
    mutable std::mutex text_lock_;  // the texts and the connection information

    if_main_window* window_;
    random_source random_;
    mv_server_factory* servers_;
};

// The holder the object factory makes: the core plus its reference count (starting at 0).
template <class T>
class gmv_object final : public T {
public:
    using T::query;
    using T::T;

    int32_t add_ref() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t release() override {
        const int32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }
    int32_t query(uint32_t id, void** out) override {
        if (id == kMiravonHolderId) {
            *out = this;
        } else if (id == kMiravonObjectId) {
            *out = static_cast<if_miravon*>(this);
        } else {
            return kQueryNoInterface;
        }
        add_ref();
        return kQueryOk;
    }

private:
    std::atomic<int32_t> refs_{0};
};

// A new core with one reference, driving `window` (null: the process's main window) with the
// servers `servers` makes (null: the receiver's own); null when it cannot be made.
if_miravon* create_miravon_object(if_main_window* window = nullptr, mv_server_factory* servers = nullptr);
