// Messages between threads. A message is processed on the receiving thread and then
// released exactly once: after process, after on_expire, or instead of both when its queue is
// discarded. A successful post hands the message to the receiver; a post that answers 3
// leaves it with the caller, which releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "common/platform/util/event.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

// The library's own message types; application messages use 0, the socket layer 1000-1007.
namespace msg_type {
inline constexpr int32_t sync = 3;
inline constexpr int32_t create_channel = 4;
inline constexpr int32_t release_channel = 5;
inline constexpr int32_t timer_driver = 6;
inline constexpr int32_t stop_thread = 7;
inline constexpr int32_t deferred = 8;
}  // namespace msg_type

inline constexpr uint32_t kNoTimeout = 0xFFFFFFFF;

class msg_it {
public:
    explicit msg_it(int32_t type, uint8_t user = 0);
    virtual void process() = 0;
    // Destroys the message; one that stayed queued more than 5 s logs a WARNING first.
    virtual void release();
    // Older than its time-out (unsigned tick arithmetic): a message without one never expires.
    virtual bool is_expired();
    virtual void on_expire() {}
    virtual void* query(uint32_t id, uint32_t version) { return nullptr; }
    virtual ~msg_it() = default;

    // Messages come and go at a high rate and are mostly freed on another thread than the
    // one that made them: those of the common size class come from a pool that takes them
    // back from any thread without a lock, the rest from the library allocator. (The
    // nothrow form has no matching release: a constructor that throws after it leaves its
    // block behind, so such constructors must not throw.)
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void* operator new(size_t, void* place) noexcept { return place; }
    static void operator delete(void* p, size_t size);
    static void operator delete(void*, void*) noexcept {}

    int32_t type() const { return type_; }
    uint32_t weight() const { return weight_; }
    uint32_t timeout() const { return timeout_; }
    uint32_t created() const { return ticks_; }
    uint8_t user() const { return user_; }

protected:
    int32_t type_;
    uint32_t weight_ = 1;
    uint32_t timeout_ = kNoTimeout;
    uint32_t ticks_;  // creation tick
    uint8_t user_;
};

// Releases (rather than deletes) a message that nobody took over.
struct msg_releaser {
    void operator()(msg_it* m) const { m->release(); }
};
template <class T = msg_it>
using msg_ptr = std::unique_ptr<T, msg_releaser>;

// Creates a message held until a queue takes it: after a post that answers 0, call
// release() on the holder (the queue owns the message now); otherwise it is released here.
template <class T, class... Args>
msg_ptr<T> make_msg(Args&&... args) {
    return msg_ptr<T>(new T(static_cast<Args&&>(args)...));
}

// A message that is also reference counted: both bases have a release, so the message's
// one is reached through release_msg.
class counted_msg_t : public msg_it {
public:
    using msg_it::msg_it;
    void release() final { release_msg(); }

protected:
    virtual void release_msg() = 0;
};

// Wraps a message for a synchronous send. The queue holds one reference (taken by the
// constructor) and the waiting sender another; the reader's release of the message releases
// the wrapped one, wakes the sender and drops the queue's reference.
class sync_msg_t final : public counted_msg_t, public ref_count_t<null_lock> {
public:
    explicit sync_msg_t(msg_it* wrapped);
    ~sync_msg_t() override = default;
    void process() override { wrapped_->process(); }
    void on_expire() override {}
    void* query(uint32_t id, uint32_t version) override;
    // 0 once the message was processed (or discarded) and released, 16 on time-out, 999 on
    // a failed wait. kNoTimeout waits without limit.
    int wait(uint32_t timeout_ms) { return done_.wait(timeout_ms); }

    using ref_count_t<null_lock>::release;  // the reference count's release, for holders

private:
    void release_msg() override;

    event_t done_;
    msg_it* wrapped_;
};

}  // namespace tvn
