#include "app/app_main.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "app/crash_report.h"
#include "app/gmv_rpc_object.h"
#include "app/main_window.h"
#include "app/process_log.h"
#include "app/system_probes.h"
#include "app/win_helpers.h"
#include "asproxy/ds_session.h"
#include "codec/vpp/krv_vpp_wrapper.h"
#include "common/platform/tp/src/pkg_socket/pkg_socket.h"
#include "common/platform/util/log.h"
#include "common/platform/util/thread_mgr.h"
#include "liveplay/content_video_framework.h"
#include "os/mdns_responder.h"
#include "os/process.h"
#include "os/stop_signals.h"
#include "os/ui/message_loop.h"
#include "source/content.h"
#include "source/corvane_trace.h"
#include "source/dynamic_loaders.h"
#include "source/global_context.h"
#include "source/windows/as_view.h"
#include "source/windows/draw_d3d9.h"
#include "source/windows/video_accel_frame.h"
#include "source/windows/video_renderer.h"
#include "source/windows/wall_renderer.h"

namespace {

// The video framework's trace observer. The program keeps no framework trace: every line is
// dropped.
class CCorvaneTrace final : public Corvane::ITraceObserver {
public:
    void Trace(uint32_t module, uint32_t level, const char* text, uint32_t length) override {}
};

std::atomic<bool> g_client_mode{true};

// The exit event is written by the lifetime thread and set by the stop sequence and by RPC
// threads (a client's rundown); the lock keeps a set from meeting the close.
std::mutex g_exit_lock;
std::unique_ptr<os::named_event> g_exit_event;
// The stop sequence asked for the exit event before the lifetime thread had opened it (the
// window could not be created, so the stop came at once): the event is set as it arrives,
// or the lifetime thread would wait for a signal that was already given.
bool g_stopping = false;

void publish_exit_event(std::unique_ptr<os::named_event> event) {
    std::lock_guard hold(g_exit_lock);
    g_exit_event = std::move(event);
    if (g_stopping && g_exit_event) g_exit_event->set();
}

void begin_run() {
    std::lock_guard hold(g_exit_lock);
    g_stopping = false;
}

void stop_lifetime() {
    std::lock_guard hold(g_exit_lock);
    g_stopping = true;
    if (g_exit_event) g_exit_event->set();
}

// A decimal number of `T`, all of the text and nothing else; false otherwise.
template <typename T>
bool parse_decimal(const char* text, T* value) {
    if (text == nullptr || *text == '\0') return false;
    const char* end = text + std::char_traits<char>::length(text);
    const auto [p, ec] = std::from_chars(text, end, *value);
    return ec == std::errc() && p == end;
}

const char* option_value(std::span<const std::string> args, const char* name) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return find_option_value(argv.data(), argv.data() + argv.size(), name);
}

// A thread whose end can be waited for with a bound. A thread that does not end in time is
// left running, with what it was given (the completion event included) kept alive.
class bounded_thread {
public:
    template <typename Fn>
    explicit bounded_thread(Fn fn) : done_(std::make_shared<os::auto_event>(false)) {
        thread_ = std::thread([done = done_, fn = std::move(fn)]() mutable {
            fn();
            done->set();
        });
    }
    ~bounded_thread() {
        if (thread_.joinable()) thread_.detach();
    }
    bounded_thread(const bounded_thread&) = delete;
    bounded_thread& operator=(const bounded_thread&) = delete;

    // True when the thread ended within `ms` (it is then joined).
    bool join_within(int ms) {
        if (!thread_.joinable()) return true;
        if (done_->wait(ms) != os::wait_result::signalled) return false;
        thread_.join();
        return true;
    }

private:
    std::shared_ptr<os::auto_event> done_;
    std::thread thread_;
};

}  // namespace

bool is_client_mode() {
    return g_client_mode.load();
}

void set_client_mode(bool client) {
    g_client_mode.store(client);
}

bool set_exit_event() {
    std::lock_guard hold(g_exit_lock);
    return g_exit_event != nullptr && g_exit_event->set();
}

std::unique_ptr<os::named_event> event_from_command_line(std::span<const std::string> args,
                                                         const char* number_switch, const char* name_switch) {
    const char* name = option_value(args, name_switch);
    const char* number = option_value(args, number_switch);
    if (name != nullptr) {
        if (auto event = os::named_event::open(name)) return event;
    }
    // An inherited descriptor, only when it is one of our events.
    int fd = -1;
    if (parse_decimal(number, &fd)) return os::named_event::adopt(fd);
    return nullptr;
}

int32_t lifetime_thread_proc(const lifetime_context& context) {
    uint32_t session = 0;
    if (!os::process_session_id(getpid(), &session)) return kErrorFail;
    auto start_event = event_from_command_line(context.args, "-event", "-evtname");
    auto exit_event = event_from_command_line(context.args, "-exitevent", "-exitevtname");
    // Both were checked to be open events of ours when they were opened or adopted.
    if (start_event == nullptr || exit_event == nullptr) return kErrorFail;
    os::named_event* exit_wait = exit_event.get();
    publish_exit_event(std::move(exit_event));

    int32_t parent_pid = 0;
    if (!parse_decimal(option_value(context.args, "-pid"), &parent_pid) || parent_pid < 0) parent_pid = 0;
    std::unique_ptr<os::process_handle> parent;
    bool parent_gone = false;
    if (parent_pid != 0) {
        os::process_handle::open_failure why = os::process_handle::open_failure::none;
        parent = os::process_handle::open(parent_pid, &why);
        // A parent that has already ended would otherwise never be seen ending.
        parent_gone = parent == nullptr && why == os::process_handle::open_failure::gone;
    }

    gmv_rpc_object rpc;
    rpc.admit_process(parent_pid);
    const int32_t registered = rpc.register_endpoint(mv_rpc_server_interface(context.hooks),
                                                     make_endpoint_name("miravon", session, getpid()), true);
    start_event->set();
    start_event.reset();

    if (registered == 0 && !parent_gone) {
        // The exit event stays open until the wait ends, so waiting on it needs no lock.
        os::waitable* with_parent[] = {exit_wait, parent.get()};
        os::wait_any(std::span(with_parent, parent ? 2 : 1), -1);
    }
    parent.reset();
    publish_exit_event(nullptr);
    if (context.close_main_window) context.close_main_window();
    rpc.unregister_all();
    return registered;
}

int32_t responder_thread_proc(os::mdns_responder* module) {
    if (module != nullptr) module->start();
    return 0;
}

struct mdns_responder_runner::running {
    std::unique_ptr<os::mdns_responder> responder = std::make_unique<os::mdns_responder>();
    bounded_thread thread{[r = responder.get()] { responder_thread_proc(r); }};
};

std::unique_ptr<mdns_responder_runner> mdns_responder_runner::start_if_needed() {
    if (is_apple_bonjour_available()) return nullptr;
    return std::make_unique<mdns_responder_runner>();
}

mdns_responder_runner::mdns_responder_runner() : run_(std::make_unique<running>()) {}

mdns_responder_runner::~mdns_responder_runner() {
    run_->responder->stop();
    if (!run_->thread.join_within(2000)) (void)run_->responder.release();
}

os::mdns_responder& mdns_responder_runner::responder() {
    return *run_->responder;
}

namespace {

// A stop signal ends the run as the exit event does.
void stop_on_signal(int signal, CMainDlg& window) {
    std::fprintf(stderr, "miravon: %s: stopping (a second one ends it at once)\n",
                 os::stop_signal_name(signal));
    TVN_LOG(INFO, "app_run stop signal, signal = " << signal);
    // Without an exit event (standalone, or before the lifetime thread opened it) nothing
    // else would close the window.
    if (!set_exit_event()) os::ui::send_notify_message(window.get_window_handle(), CMainDlg::kClose, 0, 0);
}

}  // namespace

int app_run(const std::vector<std::string>& args, std::function<if_miravon*()> create_core,
            os::stop_signals* stops) {
    begin_run();
    os::ui::message_loop loop;
    const bool display = loop.open();
    if (!display) std::fprintf(stderr, "miravon: cannot open the X display (is DISPLAY set?)\n");
    if (args.size() == 1) set_client_mode(false);

    std::unique_ptr<mdns_responder_runner> responder = mdns_responder_runner::start_if_needed();

    CMainDlg& window = get_main_window();
    if (!is_client_mode()) window.set_standalone(create_core);
    const os::ui::window_handle created = display ? window.create_window() : 0;

    lifetime_context context;
    context.args = args;
    context.hooks.create_core = std::move(create_core);
    context.hooks.set_exit_event = [] { set_exit_event(); };
    context.close_main_window = [&window] {
        os::ui::send_notify_message(window.get_window_handle(), CMainDlg::kClose, 0, 0);
    };
    auto lifetime =
        std::make_unique<bounded_thread>([context = std::move(context)] { lifetime_thread_proc(context); });

    if (stops != nullptr && stops->valid()) {
        loop.watch(stops->fd(), [&loop, &window, stops] {
            loop.unwatch(stops->fd());
            stop_on_signal(stops->received(), window);
        });
    }

    int result = kExitNoWindow;
    if (created != 0) {
        result = loop.run();
        if (result == os::ui::message_loop::kConnectionLost) result = kExitDisplayLost;
    }

    responder.reset();
    stop_lifetime();
    if (!lifetime->join_within(10000))
        std::fprintf(stderr, "miravon: the lifetime thread did not end in time\n");
    return result;
}

int miravon_main(const std::vector<std::string>& args, std::function<if_miravon*()> create_core) {
    // Before any thread starts, so that they all carry the program's name: the meeting client
    // starts it through a descriptor.
    if (!args.empty()) os::name_process_after(args[0]);
    crash_report_install();
    // Before any thread starts, so that every thread takes them.
    os::stop_signals stops;
    if (!stops.valid())
        std::fprintf(stderr, "miravon: cannot take the stop signals: they end it without its stop\n");
    process_log_start();
    tvn::util_init();
    // The socket library builds package connections (the share server's listeners) through it.
    tvn::register_pkg_sockets();
    // The observer lives as long as the framework does.
    CCorvaneTrace trace;
    Corvane::SetTraceMasks(0xFFFFFFFF, 0xFFFFFFFF);
    Corvane::SetTraceObserver(&trace);
    // The framework loads the maker's plug-ins only from the program's folder, checked;
    // its window renderers are the render node of the drawing library.
    Corvane::SetTrustedModuleLoader(&load_trusted_module);
    Corvane::RegisterVideoRendererMaker(true);
    Corvane::RegisterAccelFrameAllocatorMaker(true);
    Corvane::RegisterASViewMaker(true);
    Corvane::RegisterDSSessionMaker(true);
    Corvane::UseWallRenderer(true);
    // The codec's decoders and encoders reach the pre-processing library through its loader.
    ns_vpp::krv_vpp_install_loader();
    // The Direct3D 9 back-ends live in the drawing library: its loader joins the framework's own.
    Corvane::ExternalSlotMakers makers = Corvane::CGlobalContext::BuiltInSlotMakers();
    makers.d3d9Loader = &Corvane::CD3d9Loader::Make;
    Corvane::CGlobalContext::Instance().SetExternalSlotMakers(makers);
    Corvane::GetContent(0)->Init();
    // The media session's video sinks make their receiver video sources through it.
    ns_liveplay::content_video_framework video_framework;
    ns_liveplay::set_video_framework(&video_framework);

    const int result = app_run(args, std::move(create_core), &stops);

    ns_liveplay::set_video_framework(nullptr);
    Corvane::GetContent(0)->Uninit();
    Corvane::CGlobalContext::Instance().SetExternalSlotMakers(Corvane::CGlobalContext::BuiltInSlotMakers());
    Corvane::UseWallRenderer(false);
    Corvane::RegisterDSSessionMaker(false);
    Corvane::RegisterASViewMaker(false);
    Corvane::RegisterAccelFrameAllocatorMaker(false);
    Corvane::RegisterVideoRendererMaker(false);
    Corvane::SetTrustedModuleLoader(nullptr);
    Corvane::SetTraceMasks(0xFFFFFFFF, 0xFFFFFFFF);
    Corvane::SetTraceObserver(nullptr);
    process_log_stop();
    tvn::util_uninit();
    crash_report_uninstall();
    return result;
}
