/*
 * Waits on objects through pollable descriptors and supplies two families of them: events within a
 * process, built on eventfd, and named events shared between processes, built on FIFOs in the
 * private runtime folder. wait_any polls the descriptors and then calls acquire() on a ready one,
 * which for an auto-reset event consumes the signal. Readiness alone is therefore not success: a
 * waiter that loses the signal to another goes back to polling until its deadline.
 */
#include "os/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "os/runtime_dir.h"

namespace os {

namespace {

// The monotonic clock does not jump when the wall clock is set, so deadlines built on it hold.
int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

wait_result wait_one(waitable* object, int ms) {
    waitable* const objects[] = {object};
    const int r = wait_any(objects, ms);
    // 0 is the index of the only object, not a status.
    if (r == 0) return wait_result::signalled;
    return r == kWaitTimedOut ? wait_result::timed_out : wait_result::failed;
}

int wait_any(std::span<waitable* const> objects, int ms) {
    std::vector<pollfd> fds;
    fds.reserve(objects.size());
    for (waitable* o : objects) {
        // One unusable object fails the whole wait. poll would silently skip a negative descriptor
        // and could then block for ever.
        if (o == nullptr || o->fd() < 0) return kWaitFailed;
        fds.push_back({o->fd(), POLLIN, 0});
    }
    if (fds.empty()) return kWaitFailed;
    // Fixed once, so interruptions and lost races do not lengthen the wait: with ms = 100, a
    // signal after 30 ms leads to a new poll of about 70. A negative ms waits without limit and
    // the 0 stored here is not used.
    const int64_t deadline = ms < 0 ? 0 : monotonic_ms() + ms;
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            const int64_t left = deadline - monotonic_ms();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        const int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0) {
            if (errno == EINTR) continue;
            return kWaitFailed;
        }
        // Lower indexes win: if objects 1 and 3 are both ready, 1 is acquired and returned, and 3
        // keeps its signal for a later wait.
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & POLLNVAL) return kWaitFailed;
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && objects[i]->acquire())
                return static_cast<int>(i);
        }
        // Nothing ready, or every ready signal went to another waiter first.
        if (ms >= 0 && deadline - monotonic_ms() <= 0) return kWaitTimedOut;
    }
}

// --- local_event, auto_event, manual_event ---------------------------------------------

local_event::local_event(bool initially_set)
    : fd_(::eventfd(initially_set ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

local_event::~local_event() {
    if (fd_ >= 0) ::close(fd_);
}

bool local_event::set() {
    if (fd_ < 0) return false;
    const uint64_t one = 1;
    // A full counter (EAGAIN) is still signalled.
    return ::write(fd_, &one, sizeof one) == sizeof one || errno == EAGAIN;
}

bool local_event::reset() {
    if (fd_ < 0) return false;
    // One read takes the whole counter, however many sets it holds.
    uint64_t value;
    return ::read(fd_, &value, sizeof value) == sizeof value || errno == EAGAIN;
}

wait_result local_event::wait(int ms) {
    return wait_one(this, ms);
}

// Several sets before a wait release one waiter, not several, since the read zeroes the counter. A
// waiter that comes second gets EAGAIN here, and so false, instead of blocking.
bool auto_event::acquire() {
    uint64_t value;
    return ::read(fd_, &value, sizeof value) == sizeof value;
}

wait_result auto_event::wait(int ms) {
    if (ms != 0 || fd_ < 0) return local_event::wait(ms);
    // The descriptor is non-blocking: one read answers what a zero-time poll and a read would.
    if (acquire()) return wait_result::signalled;
    return errno == EAGAIN ? wait_result::timed_out : wait_result::failed;
}

bool manual_event::is_set() const {
    if (fd_ < 0) return false;
    // A poll looks at the counter without reading it, so asking does not clear the event.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// --- named_event ------------------------------------------------------------------------

namespace {

// The reset mode is kept in the FIFO's permission bits, so a process that opens the name later
// learns it from fstat and needs no other shared record.
constexpr mode_t kManualMode = 0600;
constexpr mode_t kAutoMode = 0700;  // owner-execute marks auto-reset

bool events_folder(std::string* path) {
    std::string root;
    if (!private_runtime_dir(&root)) return false;
    std::string folder = root + "/events";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // Inside a folder only we can enter, so what is there was made by us; still, it must be
    // a real folder.
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    *path = std::move(folder);
    return true;
}

// Our own FIFO, open for reading and writing, and its reset mode.
bool is_event_descriptor(int fd, reset_mode* mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Both directions are needed on the one descriptor: set() writes to it, while acquire() and
    // reset() read from it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) != O_RDWR) return false;
    *mode = (st.st_mode & S_IXUSR) ? reset_mode::automatic : reset_mode::manual;
    return true;
}

// On Linux a FIFO opened with O_RDWR needs no peer, and as the holder is a writer too, its reads
// do not hit end-of-file when others close. The pending byte lasts only while some process has the
// FIFO open.
int open_fifo(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
}

// flock() for the length of one set or reset, so that the pipe holds at most one byte.
class pipe_lock {
public:
    explicit pipe_lock(int fd) : fd_(fd) {
        // A signal handler that runs during the wait ends flock with EINTR and no lock held, so it
        // is tried again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~pipe_lock() { ::flock(fd_, LOCK_UN); }

private:
    int fd_;
};

// Counts without consuming; -1 means the count could not be had.
int pending_bytes(int fd) {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

// `mode` and `initially_set` count only when this call makes the FIFO; an existing one keeps its
// state, and its mode is read back from the file. Only the maker stores the path, and so only the
// maker removes the name later.
std::unique_ptr<named_event> named_event::create(std::string_view name, reset_mode mode, bool initially_set,
                                                 bool* existed) {
    if (existed != nullptr) *existed = false;
    std::string folder;
    if (!valid_object_name(name, kMaxNameLength) || !events_folder(&folder)) return nullptr;
    const std::string path = folder + "/" + std::string(name);
    const mode_t bits = mode == reset_mode::automatic ? kAutoMode : kManualMode;
    const bool made = ::mkfifo(path.c_str(), bits) == 0;
    if (!made && errno != EEXIST) return nullptr;
    const int fd = open_fifo(path);
    if (fd < 0) {
        if (made) ::unlink(path.c_str());
        return nullptr;
    }
    reset_mode actual = mode;
    if (made) {
        // The umask may have taken bits away; the mode bits carry the reset mode.
        if (::fchmod(fd, bits) != 0) {
            ::close(fd);
            ::unlink(path.c_str());
            return nullptr;
        }
    }
    if (!is_event_descriptor(fd, &actual)) {
        ::close(fd);
        if (made) ::unlink(path.c_str());
        return nullptr;
    }
    if (existed != nullptr) *existed = !made;
    // Private constructor; `event` owns it.
    auto event = std::unique_ptr<named_event>(new named_event(fd, actual, made ? path : std::string()));
    if (made && initially_set) event->set();
    return event;
}

std::unique_ptr<named_event> named_event::open(std::string_view name) {
    std::string folder;
    if (!valid_object_name(name, kMaxNameLength) || !events_folder(&folder)) return nullptr;
    const int fd = open_fifo(folder + "/" + std::string(name));
    if (fd < 0) return nullptr;
    reset_mode mode;
    if (!is_event_descriptor(fd, &mode)) {
        ::close(fd);
        return nullptr;
    }
    // Private constructor; the caller owns it.
    return std::unique_ptr<named_event>(new named_event(fd, mode, {}));
}

// Takes ownership only on success: on null the descriptor is left open and still belongs to the
// caller. The adopted event stores no path, so destroying it leaves the name in place.
std::unique_ptr<named_event> named_event::adopt(int fd) {
    // The standard streams are refused, since the event's destructor closes its descriptor.
    if (fd <= STDERR_FILENO) return nullptr;
    reset_mode mode;
    if (!is_event_descriptor(fd, &mode)) return nullptr;
    const int fd_flags = ::fcntl(fd, F_GETFD);
    const int status = ::fcntl(fd, F_GETFL);
    // The descriptor may have come with other flags than open_fifo() sets. Without O_NONBLOCK,
    // acquire() and reset() would hang on an empty pipe instead of getting EAGAIN.
    if (fd_flags < 0 || status < 0 || ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, status | O_NONBLOCK) != 0)
        return nullptr;
    // Private constructor; the caller owns it.
    return std::unique_ptr<named_event>(new named_event(fd, mode, {}));
}

named_event::named_event(int fd, reset_mode mode, std::string owned_path)
    : fd_(fd), mode_(mode), owned_path_(std::move(owned_path)) {}

named_event::~named_event() {
    // This removes the name only. Processes that hold the FIFO open go on sharing it, while a
    // later create() of the same name makes a separate event.
    if (!owned_path_.empty()) ::unlink(owned_path_.c_str());
    ::close(fd_);
}

bool named_event::acquire() {
    // Nothing is consumed in manual mode, so every waiter gets through until reset() drains the
    // pipe.
    if (mode_ == reset_mode::manual) return is_set();
    char byte;
    return ::read(fd_, &byte, 1) == 1;
}

bool named_event::set() {
    pipe_lock hold(fd_);
    const int pending = pending_bytes(fd_);
    if (pending < 0) return false;
    // Already set, so no second byte is written: three sets in a row leave one byte, which
    // releases one auto-reset waiter.
    if (pending > 0) return true;
    const char byte = 1;
    return ::write(fd_, &byte, 1) == 1;
}

bool named_event::reset() {
    pipe_lock hold(fd_);
    char drain[16];
    for (;;) {
        const ssize_t n = ::read(fd_, drain, sizeof drain);
        if (n > 0) continue;
        // EAGAIN is the normal end, once the pipe is empty. An event that was not set gives it on
        // the first read, so resetting it succeeds too.
        return n == 0 || errno == EAGAIN;
    }
}

bool named_event::is_set() const {
    // A failed count (-1) reads as not set.
    return pending_bytes(fd_) > 0;
}

wait_result named_event::wait(int ms) {
    return wait_one(this, ms);
}

}  // namespace os
