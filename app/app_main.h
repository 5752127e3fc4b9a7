// The spine of the process: start-up in its fixed order, the run function that owns the main
// thread's message loop, the lifetime thread that ties the process to the meeting client, and
// the stop sequence in the reverse order.
//
// Client mode (the default): the meeting client started the process with
//   -evtname <start event> -event <fd>        the start event, by name or inherited descriptor
//   -exitevtname <exit event> -exitevent <fd> the exit event, the same way
//   -pid <meeting client>                     waited for, and the one process let in
// The lifetime thread registers the RPC server interface on "miravon<session><pid>", sets the
// start event (also when registration failed) and waits for the exit event or the meeting
// client's end; then it sends message 1035 to the main window, which ends the loop.
//
// Standalone mode: the command line holds nothing but the program name. The main window
// embeds its own application core, and closing it ends the process.
//
// In both modes SIGTERM, SIGINT and SIGHUP stop the process the way the exit event does, and
// a second one during that stop ends it at once (os/stop_signals.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/mv_rpc_server.h"
#include "os/sync.h"

namespace os {
class mdns_responder;
class stop_signals;
}

inline constexpr int32_t kErrorFail = static_cast<int32_t>(0x80004005);  // E_FAIL

// Whether the meeting client started the process (decided once by app_run).
bool is_client_mode();
void set_client_mode(bool client);

// The process-wide exit event: sets it when it is open. False while there is none (before
// the lifetime thread opened it and after its wait ended).
bool set_exit_event();

// The event named after `name_switch` or, when there is no such name or it cannot be opened,
// the inherited descriptor after `number_switch` (decimal, checked to be an event of ours).
// Null when neither gives one.
std::unique_ptr<os::named_event> event_from_command_line(std::span<const std::string> args,
                                                         const char* number_switch, const char* name_switch);

// What the lifetime thread works with: the command line, the RPC server's hooks, and how to
// close the main window (message 1035, not waited for).
struct lifetime_context {
    std::vector<std::string> args;
    mv_rpc_hooks hooks;
    std::function<void()> close_main_window;
};

// The lifetime thread: 0 when the RPC server was registered, the registration's error
// otherwise, kErrorFail when the session or either event could not be had (nothing else
// happens then: no endpoint, no start event, no 1035).
int32_t lifetime_thread_proc(const lifetime_context& context);

// Runs the in-process mDNS responder (null: none) until the main thread stops it. 0.
int32_t responder_thread_proc(os::mdns_responder* module);

// The in-process mDNS responder on a thread of its own, for a machine whose own DNS-SD service
// is not available (is_apple_bonjour_available). Going away stops it and waits 2 s for its
// thread; a responder still running then keeps what it uses.
class mdns_responder_runner {
public:
    // Null when the system's DNS-SD service is available: nothing is started then.
    static std::unique_ptr<mdns_responder_runner> start_if_needed();
    // Starts it in any case.
    mdns_responder_runner();
    ~mdns_responder_runner();
    mdns_responder_runner(const mdns_responder_runner&) = delete;
    mdns_responder_runner& operator=(const mdns_responder_runner&) = delete;

    os::mdns_responder& responder();

private:
    struct running;
    std::unique_ptr<running> run_;
};

// The exit code when the main window cannot be created (no display, for one): the loop never
// ran, and the process says so rather than report success.
inline constexpr int kExitNoWindow = 1;
// The exit code when the X connection broke while the loop ran (the server ended, or killed
// the window's client). The stop sequence still runs in full: the lifetime thread ends, the
// meeting client's context is run down and the servers stop, their threads joined, before
// the process ends.
inline constexpr int kExitDisplayLost = 1;

// Runs the main thread's loop and the stop sequence with the command line `args` (the program
// name first) and the application core's factory; the loop's exit code, kExitNoWindow or
// kExitDisplayLost. With `stops`, the first stop signal ends the run as the exit event does:
// the exit event is set, or, where there is none (standalone), message 1035 goes to the
// main window.
int app_run(const std::vector<std::string>& args, std::function<if_miravon*()> create_core,
            os::stop_signals* stops = nullptr);

// The entry function: start-up in order, app_run, then the stop in the reverse order. The
// process's exit code.
int miravon_main(const std::vector<std::string>& args, std::function<if_miravon*()> create_core);
