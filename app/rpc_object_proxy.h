// The client side of the local RPC link: objects that hold a client handle, and the proxy that
// owns their RPC object and can start the process that serves them.
//
// The launcher: launch() creates a start event and an exit event (named events, see
// os/sync.h), starts the signature-checked program `executable` from this program's folder
// with the switches the receiver reads at start-up
//   -event <fd> -pid <own pid> -evtname <name> -exitevent <fd> -exitevtname <name>
// (descriptor numbers in decimal; both events are passed on to the child, so the receiver can
// fall back on them when opening a name fails), and waits until the child sets the start
// event, the child ends, or the start time-out passes; a child that does not start in time is
// stopped and killed. stop_child() sets the exit event, which ends the child. When a launched
// child ends, the client context of every listed object is destroyed and
// on_server_process_ended() is told, on the proxy's watch thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/gmv_rpc_object.h"
#include "os/process.h"
#include "os/sync.h"

namespace os {
class rpc_client;
}

// Holds one client-side handle of the link: the binding to call through (null: not bound).
class rpc_object {
public:
    virtual ~rpc_object() = default;
    bool is_bound() const { return binding_.load() != nullptr; }
    // The server is gone: forgets the handle without calling it, so nothing is sent on it
    // again.
    virtual void destroy_client_context() { binding_.store(nullptr); }

protected:
    std::atomic<os::rpc_client*> binding_{nullptr};
};

class rpc_object_proxy_base {
public:
    // `executable`: the file name, in this program's folder, of the program that serves the
    // proxy (empty: nothing to launch); `event_prefix` starts the events' names.
    explicit rpc_object_proxy_base(std::string executable = {}, std::string event_prefix = {});
    virtual ~rpc_object_proxy_base();  // stops a launched child
    rpc_object_proxy_base(const rpc_object_proxy_base&) = delete;
    rpc_object_proxy_base& operator=(const rpc_object_proxy_base&) = delete;

    // A server process this proxy launched has ended (on the watch thread). True.
    virtual bool on_server_process_ended() { return true; }

    // Starts the child and waits for its start event (see above). False, with nothing left
    // open, when the name is empty, the program fails its signature check or does not start,
    // or the child ends or does not set the start event in time.
    bool launch();
    // Ends the launch: stops watching the child (waiting for a running end handler) and sets
    // the exit event. True.
    bool stop_child();
    bool launched() const { return launched_.load(); }
    pid_t child_pid() const { return child_pid_.load(); }
    // Waits for a launched child to end and gives its exit status as waitpid() gives it;
    // false after `ms` milliseconds (< 0: no limit) or when no child is known.
    bool wait_child_exit(int ms, int* status);

    // The program at `path`, when it passes the check of programs the shell starts (signer,
    // version and imports, no redirection files), started with `args` and the descriptors
    // `pass`; null otherwise. The file is opened once, checked through that descriptor and
    // started from it, so the bytes that run are the bytes that were checked.
    static std::unique_ptr<os::process_handle> start_child_process(const std::string& path,
                                                                   const std::vector<std::string>& args,
                                                                   std::span<const int> pass);

    // Objects whose client contexts go with a launched child.
    void add_object(rpc_object* object);
    void remove_object(rpc_object* object);

    // How long launch() waits for the start event (30 s unless set).
    void set_start_timeout(std::chrono::milliseconds timeout) { start_timeout_ = timeout; }
    // The folder to start the program from; this program's own folder unless set.
    void set_program_folder(std::string folder) { program_folder_ = std::move(folder); }

protected:
    gmv_rpc_object rpc_;

private:
    void watch_child(os::process_handle* child);
    void on_child_ended();

    const std::string executable_;
    const std::string event_prefix_;
    std::string program_folder_;
    std::chrono::milliseconds start_timeout_{30000};

    std::mutex lock_;  // launch and stop_child
    std::unique_ptr<os::named_event> start_event_;
    std::unique_ptr<os::named_event> exit_event_;
    std::atomic<pid_t> child_pid_{0};
    std::unique_ptr<os::process_handle> child_;
    std::unique_ptr<os::process_handle> ended_child_;  // kept after stop_child for its status
    os::auto_event stop_watch_{false};
    std::thread watch_;
    std::atomic<bool> launched_{false};

    std::mutex objects_lock_;
    std::vector<rpc_object*> objects_;
};

// A proxy for the client class T.
template <typename T>
class rpc_object_proxy : public rpc_object_proxy_base {
public:
    using rpc_object_proxy_base::rpc_object_proxy_base;
};
