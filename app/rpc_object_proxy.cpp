/*
 * Starts a checked child program, waits for it to report ready, and watches it from a thread of
 * its own until it ends or is stopped. launch() and stop_child() share their state under lock_,
 * and a non-null exit_event_ marks a launch that stop_child() still has to end. The watch thread
 * waits for either the child or stop_watch_; only the child's end leads to the listed objects and
 * the virtual handler. The object list has its own lock, so it can change while a launch is
 * waiting.
 */
#include "app/rpc_object_proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>

#include "app/verify_signature_helper.h"
#include "os/sysinfo.h"

namespace {

// "/opt/app/main" gives "/opt/app"; a path without a slash gives an empty folder, which launch()
// refuses.
std::string folder_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// "<prefix><pid><middle><random>-<address>": unique to this proxy and this launch.
std::string event_name(const std::string& prefix, const char* middle, uint32_t random, const void* self) {
    char tail[96];
    std::snprintf(tail, sizeof tail, "%d%s%" PRIu32 "-%p", static_cast<int>(getpid()), middle, random, self);
    return prefix + tail;
}

// Kills a child that would not stop and waits for its end.
void end_child(os::process_handle* child) {
    // A zero wait only polls, so a child that has already ended is not signalled. After the kill
    // the wait has no limit.
    if (child->wait(0) != os::wait_result::signalled) {
        child->signal(SIGKILL);
        child->wait(-1);
    }
}

}  // namespace

rpc_object_proxy_base::rpc_object_proxy_base(std::string executable, std::string event_prefix)
    : executable_(std::move(executable)), event_prefix_(std::move(event_prefix)) {}

rpc_object_proxy_base::~rpc_object_proxy_base() {
    stop_child();
    // stop_child() leaves the thread unjoined when it was called from the end handler, and
    // destroying a joinable std::thread terminates the program.
    if (watch_.joinable()) watch_.join();
}

bool rpc_object_proxy_base::launch() {
    // Done before taking lock_, because stop_child() locks the same non-recursive mutex.
    if (launched()) stop_child();
    std::lock_guard hold(lock_);
    if (watch_.joinable()) watch_.join();
    launched_ = false;
    // Only a bare file name is accepted; a slash could lead out of the program folder.
    if (executable_.empty() || executable_.find('/') != std::string::npos) return false;
    const std::string folder = program_folder_.empty() ? folder_of(os::executable_path()) : program_folder_;
    if (folder.empty()) return false;
    const std::string path = folder + "/" + executable_;

    const uint32_t random = std::random_device{}();
    const std::string start_name = event_name(event_prefix_, "-", random, this);
    const std::string exit_name = event_name(event_prefix_, "_rpcexit-", random, this);
    bool start_existed = false, exit_existed = false;
    start_event_ = os::named_event::create(start_name, os::reset_mode::manual, false, &start_existed);
    exit_event_ = os::named_event::create(exit_name, os::reset_mode::manual, false, &exit_existed);
    // A name that already existed is refused as well: such an event could be set by someone other
    // than this child, and the wait below would take that for a start.
    if (!start_event_ || !exit_event_ || start_existed || exit_existed) {
        start_event_.reset();
        exit_event_.reset();
        return false;
    }

    const int start_fd = start_event_->fd();
    const int exit_fd = exit_event_->fd();
    const std::vector<std::string> args = {path,
                                           "-event",
                                           std::to_string(start_fd),
                                           "-pid",
                                           std::to_string(getpid()),
                                           "-evtname",
                                           start_name,
                                           "-exitevent",
                                           std::to_string(exit_fd),
                                           "-exitevtname",
                                           exit_name};
    const int pass[] = {start_fd, exit_fd};
    auto child = start_child_process(path, args, pass);
    if (!child) {
        start_event_.reset();
        exit_event_.reset();
        return false;
    }
    child_pid_ = child->pid();

    os::waitable* const objects[] = {start_event_.get(), child.get()};
    // Capped before narrowing to int: 3000000000 ms becomes 2147483647 instead of wrapping to a
    // negative number.
    const int timeout = static_cast<int>(std::min<int64_t>(start_timeout_.count(), INT32_MAX));
    // Index 0 is the start event, so the order of objects matters: the child's end gives 1, and
    // neither that nor a time-out counts as started.
    const bool started = os::wait_any(objects, timeout) == 0;
    start_event_.reset();  // the child keeps its own
    if (!started) {
        // Ended first, or silent too long: stop it, and kill what does not stop.
        exit_event_->set();
        end_child(child.get());
        // Kept so that wait_child_exit() can still give the status of a child that failed to
        // start.
        ended_child_ = std::move(child);
        exit_event_.reset();
        child_pid_ = 0;
        return false;
    }
    child_ = std::move(child);
    ended_child_.reset();
    // Set before the watch thread exists, because on_child_ended() does nothing while launched_ is
    // false and a child that ends at once would go unreported.
    launched_ = true;
    // A stop made from the end handler leaves this event set with nobody waiting for it; without
    // the reset the new watcher could return at once.
    stop_watch_.reset();
    watch_ = std::thread(&rpc_object_proxy_base::watch_child, this, child_.get());
    return true;
}

// Works in two locked steps with the join between them. A child that ends by itself leaves
// exit_event_ and launched_ as they were, so this call is still needed to clear the launch.
bool rpc_object_proxy_base::stop_child() {
    // Stop watching, and wait for an end handler that runs (unless this is that handler)
    // without holding the lock, which the handler may want.
    std::thread watcher;
    {
        std::lock_guard hold(lock_);
        if (!exit_event_) return true;
        stop_watch_.set();
        // Moving the thread out lets just one caller join it. On the watch thread itself it stays
        // in watch_, since a thread cannot join itself; the next launch() or the destructor joins
        // it.
        if (watch_.joinable() && watch_.get_id() != std::this_thread::get_id()) watcher = std::move(watch_);
    }
    if (watcher.joinable()) watcher.join();
    std::lock_guard hold(lock_);
    // Checked again because another caller may have finished the stop while the lock was free.
    if (!exit_event_) return true;
    exit_event_->set();
    exit_event_.reset();
    // The handle moves but the process object stays at the same address, so a pointer taken by
    // wait_child_exit() survives this step.
    ended_child_ = std::move(child_);
    child_pid_ = 0;
    launched_ = false;
    return true;
}

// A running child is preferred to the last ended one. The wait itself is made without lock_, so
// stop_child() can set the exit event meanwhile.
bool rpc_object_proxy_base::wait_child_exit(int ms, int* status) {
    os::process_handle* child = nullptr;
    {
        std::lock_guard hold(lock_);
        child = child_ ? child_.get() : ended_child_.get();
    }
    if (child == nullptr || child->wait(ms) != os::wait_result::signalled) return false;
    std::lock_guard hold(lock_);
    return child->exit_status(status);
}

std::unique_ptr<os::process_handle> rpc_object_proxy_base::start_child_process(
    const std::string& path, const std::vector<std::string>& args, std::span<const int> pass) {
    // The file is opened once; the check reads its bytes from that descriptor, and the start
    // runs the same descriptor, so what runs is what was checked, whatever the path names
    // meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::unique_ptr<os::process_handle> child;
    if (verify_signature_helper::instance().check_open_file(fd, path, kCheckChildExecutable))
        child = os::start_process("/proc/self/fd/" + std::to_string(fd), args, pass);
    ::close(fd);
    return child;
}

void rpc_object_proxy_base::add_object(rpc_object* object) {
    std::lock_guard hold(objects_lock_);
    // The pointer is not owned and duplicates are not filtered; the object must be removed before
    // it is destroyed.
    objects_.push_back(object);
}

void rpc_object_proxy_base::remove_object(rpc_object* object) {
    std::lock_guard hold(objects_lock_);
    // Drops every entry for the object, and does nothing when it is not listed.
    objects_.erase(std::remove(objects_.begin(), objects_.end(), object), objects_.end());
}

void rpc_object_proxy_base::watch_child(os::process_handle* child) {
    os::waitable* const objects[] = {child, &stop_watch_};
    // Index 0 is the child; a stop gives 1 and ends the thread without calling the handler.
    if (os::wait_any(objects, -1) == 0) on_child_ended();
}

void rpc_object_proxy_base::on_child_ended() {
    if (!launched()) return;
    {
        // Held through the loop, so an override of destroy_client_context() must not call
        // add_object() or remove_object(), which would block on this mutex.
        std::lock_guard hold(objects_lock_);
        for (rpc_object* object : objects_)
            object->destroy_client_context();
    }
    // Called with neither lock held, so an override may change the object list or call
    // stop_child().
    on_server_process_ended();
}
