// Events. Every waitable object is a file descriptor, so that a loop can poll() several of
// them at once alongside sockets, and wait_any() waits for the first of several.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace os {

enum class wait_result { signalled, timed_out, failed };

// Something a thread can wait for: its descriptor polls readable while it is signalled.
class waitable {
public:
    virtual int fd() const = 0;
    // Called once fd() polled readable: takes the signal. An auto-reset object consumes it
    // and answers false when another waiter took it first; other objects just answer true.
    virtual bool acquire() = 0;

protected:
    ~waitable() = default;
};

// The index of the first object in `objects` that is signalled (the lowest index when several
// are), -1 after `ms` milliseconds without one (ms < 0: no limit), -2 when an object is
// invalid or the wait fails.
inline constexpr int kWaitTimedOut = -1;
inline constexpr int kWaitFailed = -2;
int wait_any(std::span<waitable* const> objects, int ms);
// The same for one object.
wait_result wait_one(waitable* object, int ms);

// An event inside the process, on an eventfd whose counter stays above 0 while the event is
// set. set() adds to the counter, reset() takes all of it.
class local_event : public waitable {
public:
    local_event(const local_event&) = delete;
    local_event& operator=(const local_event&) = delete;

    bool valid() const { return fd_ >= 0; }
    int fd() const override { return fd_; }  // readable while set
    bool set();
    bool reset();
    // ms < 0 waits without limit.
    wait_result wait(int ms);

protected:
    explicit local_event(bool initially_set);
    ~local_event();

    int fd_ = -1;
};

// An auto-reset event: a successful wait consumes the signal, so exactly one waiter passes
// per set. Signals that other waiters consumed first are waited out.
class auto_event final : public local_event {
public:
    explicit auto_event(bool initially_set) : local_event(initially_set) {}
    bool acquire() override;
    // As local_event::wait; a wait of 0 ms takes the signal without polling first.
    wait_result wait(int ms);
};

// A manual-reset event: once set, every wait passes until reset().
class manual_event final : public local_event {
public:
    explicit manual_event(bool initially_set) : local_event(initially_set) {}
    bool acquire() override { return true; }  // a wait leaves the signal for the others
    bool is_set() const;
};

enum class reset_mode { manual, automatic };

// An event that other processes of the same user reach by name, or through a descriptor they
// inherited.
//
// Each event is a FIFO named after the event in the folder "events" of the user's private
// runtime folder (see os/runtime_dir.h), which nobody else can enter. Every holder keeps the
// FIFO open for reading and writing, so opening never blocks and the pipe, with its contents,
// lives as long as any holder does. The event is signalled while the pipe holds a byte:
// set() writes one byte unless one is there already, reset() drains the pipe, and both do so
// under an exclusive flock() of the FIFO, so the pipe never holds more than one byte. A
// waiter polls the descriptor for input; on a manual-reset event it leaves the byte, so every
// waiter passes until reset(), while on an auto-reset event it reads the byte, so exactly one
// waiter passes per set(). The reset mode is part of the event: the FIFO's owner-execute
// permission bit marks an auto-reset event, and whoever opens it waits accordingly.
//
// The creator removes the name when it lets go of the event; holders that opened it keep
// theirs. A process that dies as creator leaves the name behind; creating it again reuses it.
class named_event final : public waitable {
public:
    static constexpr size_t kMaxNameLength = 200;

    // Creates the event `name` (1 to kMaxNameLength characters, no '/' or control character,
    // not starting with '.'). When an event of that name exists, it is opened instead and
    // keeps its own reset mode and state; `existed` then says so. Null when the name is not
    // valid or the runtime folder or the FIFO cannot be had.
    static std::unique_ptr<named_event> create(std::string_view name, reset_mode mode, bool initially_set,
                                               bool* existed = nullptr);
    // Opens the existing event `name`; null when there is none.
    static std::unique_ptr<named_event> open(std::string_view name);
    // Takes over the descriptor `fd` that this process inherited from the process that
    // started it. Null, leaving `fd` alone, unless it is an open event of this user: a
    // FIFO owned by this user, open for reading and writing, and not standard input, output
    // or error. The descriptor is then closed on exec, so it passes no further.
    static std::unique_ptr<named_event> adopt(int fd);

    ~named_event();
    named_event(const named_event&) = delete;
    named_event& operator=(const named_event&) = delete;

    int fd() const override { return fd_; }
    bool acquire() override;
    reset_mode mode() const { return mode_; }
    bool set();
    bool reset();
    bool is_set() const;  // never consumes
    // ms < 0 waits without limit.
    wait_result wait(int ms);

private:
    named_event(int fd, reset_mode mode, std::string owned_path);

    int fd_;
    reset_mode mode_;
    std::string owned_path_;  // the name to remove at the end, when this holder created it
};

}  // namespace os
