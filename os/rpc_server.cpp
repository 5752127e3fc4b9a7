#include "os/rpc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5 and later; older kernels refuse it and no pidfd is given
#endif

namespace os {

struct rpc_server::endpoint {
    std::string name;
    std::string path;
    unique_fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::thread thread;
};

struct rpc_server::connection {
    unique_fd fd;
    rpc_caller caller;
    unique_fd caller_pidfd;  // the descriptors in `caller`, for as long as the connection lives
    unique_fd caller_image;
    std::atomic<bool> done{false};
    std::thread thread;
};

namespace {

bool still_running(int pidfd) {
    return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// The path of the file open as `fd`, as the kernel names it. An image removed from disk is named
// by its old path with " (deleted)" after it; that mark is dropped, so that the path still says
// where the image was started from.
std::string path_of_open_file(int fd) {
    char path[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path) - 1);
    if (n <= 0) return {};
    std::string name(path, static_cast<size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_nlink == 0 && name.ends_with(kDeleted))
        name.resize(name.size() - kDeleted.size());
    return name;
}

// The kernel's account of the connecting process, and its running image opened once through
// /proc/<pid>/exe: the caller is judged by the image it runs, not by whatever file its path
// names later. A pid is given to a new process only once the old one has been reaped, and the
// pidfd names the connecting process itself; so while the pidfd still names a process after the
// image was opened, /proc/<pid> was that process all along, and a pid reused meanwhile cannot
// lend its image to the caller.
rpc_caller caller_of(int fd) {
    rpc_caller c;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        c.pid = cred.pid;
        c.uid = cred.uid;
        c.gid = cred.gid;
    }
    if (c.pid <= 0) return c;
    int pidfd = -1;
    len = sizeof(pidfd);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && pidfd >= 0) {
        c.pidfd = pidfd;
    } else {
        // Older kernels: the process that holds the pid now, a moment after it connected.
        c.pidfd = static_cast<int>(syscall(SYS_pidfd_open, c.pid, 0));
    }
    if (c.pidfd < 0) return c;
    unique_fd image(open(("/proc/" + std::to_string(c.pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
    if (!image || !still_running(c.pidfd)) return c;
    c.executable = path_of_open_file(image.get());
    if (!c.executable.empty()) c.executable_fd = image.release();
    return c;
}

}  // namespace

rpc_server::rpc_server(rpc_server_settings settings)
    : settings_(settings), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

rpc_server::~rpc_server() {
    stop();
}

int rpc_server::register_interface(rpc_interface iface) {
    std::lock_guard lock(mutex_);
    for (const auto& known : interfaces_)
        if (known->id.uuid == iface.id.uuid && known->id.major == iface.id.major)
            return rpc_status::already_registered;
    interfaces_.push_back(std::make_shared<const rpc_interface>(std::move(iface)));
    return rpc_status::ok;
}

std::shared_ptr<const rpc_interface> rpc_server::find_interface(const rpc_syntax_id& wanted) const {
    std::lock_guard lock(mutex_);
    for (const auto& iface : interfaces_)
        if (iface->id.uuid == wanted.uuid && iface->id.major == wanted.major &&
            wanted.minor <= iface->id.minor)
            return iface;
    return nullptr;
}

int rpc_server::listen(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (stopped_ || !stop_fd_) return rpc_status::cant_create_endpoint;
    for (const auto& ep : endpoints_)
        if (ep->name == name) return rpc_status::duplicate_endpoint;
    auto ep = std::make_unique<endpoint>();
    ep->name = std::string(name);
    if (const int rc = listen_endpoint(name, &ep->fd, &ep->path); rc != rpc_status::ok) return rc;
    struct stat st {};
    if (stat(ep->path.c_str(), &st) == 0) {
        ep->dev = st.st_dev;
        ep->ino = st.st_ino;
    }
    endpoint* raw = ep.get();
    try {
        ep->thread = std::thread([this, raw] { accept_loop(raw); });
    } catch (...) {
        unlink(ep->path.c_str());
        return rpc_status::out_of_memory;
    }
    endpoints_.push_back(std::move(ep));
    return rpc_status::ok;
}

void rpc_server::stop() {
    std::list<std::unique_ptr<endpoint>> endpoints;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        endpoints.swap(endpoints_);
    }
    if (stop_fd_) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_fd_.get(), &one, sizeof(one));
    }
    for (auto& ep : endpoints) {
        if (ep->thread.joinable()) ep->thread.join();
        // Remove the socket file only while it is still the one this server made.
        struct stat st {};
        if (stat(ep->path.c_str(), &st) == 0 && st.st_dev == ep->dev && st.st_ino == ep->ino)
            unlink(ep->path.c_str());
    }
    // No accept thread is left, so the list only shrinks from here.
    std::list<std::unique_ptr<connection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& c : connections)
        if (c->thread.joinable()) c->thread.join();
}

void rpc_server::accept_loop(endpoint* ep) {
    for (;;) {
        pollfd fds[2] = {{ep->fd.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents & POLLIN) return;
        unique_fd fd(accept4(ep->fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) continue;
        reap_finished();
        std::lock_guard lock(mutex_);
        if (stopped_ || connections_.size() >= settings_.max_connections) continue;  // closed at once
        auto conn = std::make_unique<connection>();
        conn->caller = caller_of(fd.get());
        conn->caller_pidfd.reset(conn->caller.pidfd);
        conn->caller_image.reset(conn->caller.executable_fd);
        conn->fd = std::move(fd);
        connection* raw = conn.get();
        try {
            conn->thread = std::thread([this, raw, name = ep->name] { serve(raw, name); });
        } catch (...) {
            continue;  // no thread to be had: the connection closes
        }
        connections_.push_back(std::move(conn));
    }
}

void rpc_server::reap_finished() {
    std::list<std::unique_ptr<connection>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if ((*it)->done.load(std::memory_order_acquire))
                finished.splice(finished.end(), connections_, it);
            it = next;
        }
    }
    for (auto& c : finished)
        c->thread.join();
}

void rpc_server::serve(connection* conn, std::string endpoint_name) {
    {
        rpc_association association([this](const rpc_syntax_id& id) { return find_interface(id); },
                                    conn->caller, std::move(endpoint_name), settings_.max_call_bytes);
        fragment_reader reader;
        std::vector<uint8_t> fragment;
        std::vector<uint8_t> reply;
        for (;;) {
            const io_result r = reader.next(conn->fd.get(), stop_fd_.get(), rpc_clock::time_point::max(),
                                            settings_.receive_timeout, &fragment);
            if (r != io_result::ok) break;
            reply.clear();
            bool keep = false;
            try {
                keep = association.receive(fragment, &reply);
            } catch (...) {
                keep = false;  // out of memory while building a reply: the connection ends
            }
            if (!reply.empty() && write_all(conn->fd.get(), stop_fd_.get(), reply,
                                            rpc_clock::now() + settings_.receive_timeout) != io_result::ok)
                break;
            if (!keep) break;
        }
        // The association's end runs the rundown of whatever the caller left open.
    }
    conn->fd.reset();
    conn->done.store(true, std::memory_order_release);
}

}  // namespace os
