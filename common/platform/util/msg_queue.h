// The queues that carry messages to a thread: its multi-writer inbox (msg_queue_t) and the
// one-way channels from one writer thread to one reader thread (o2o_msg_queue_t).
//
// A write wakes the reader through the reader's notifier: on every write, or with
// coalescing only when the ring was empty before the write. A full channel refuses the post
// (3), remembers the writer's blocked sink and, once the reader has taken a message, tells
// that sink on_message_push(0) on the writer's own thread.
//
// A reader that lets go of a queue for good (its thread ends, or it drops the channel)
// closes it: what is queued is released unprocessed. The write side of a channel is also
// held by objects of the writer (a socket keeps its channels to the network thread and
// back), and a message queued to nobody that holds such an object would keep it, the
// channel and itself alive for ever: so a closed channel releases every later message at
// once and answers as if the reader had taken it and discarded it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/platform/util/lock.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/ring_queue.h"

namespace tvn {

class notifier_it;
class thread_wrapper_t;

// A writer's hook for a queue that was full.
class msg_queue_sink_it {
public:
    virtual void on_message_push(int status) = 0;  // 0: the queue takes messages again
    virtual ~msg_queue_sink_it() = default;
};

class r_msg_queue_it : public ref_count_it {
public:
    virtual int pop(msg_it** msg) = 0;  // 0 and the oldest message, or 7 when empty
    virtual int add_sink(msg_queue_sink_it* sink) = 0;
    virtual int remove_sink(msg_queue_sink_it* sink) = 0;
    // On the reading thread, which reads no more: releases what is queued, unprocessed, and
    // closes the queue for writers.
    virtual void close_reading() = 0;
};

class w_msg_queue_it : public ref_count_it {
public:
    virtual int post(msg_it* msg, msg_queue_sink_it* blocked_sink) = 0;  // 0 or 3
    // 3 when full (the caller keeps msg); otherwise the wait's result: 0 processed and
    // released, 16 time-out (the message stays queued and is processed later).
    virtual int send(msg_it* msg, msg_queue_sink_it* blocked_sink, uint32_t timeout_ms) = 0;
    virtual int add_sink(msg_queue_sink_it* sink) = 0;
    virtual int remove_sink(msg_queue_sink_it* sink) = 0;
};

// Both sides in one interface; one reference count serves both.
class rw_msg_queue_it : public w_msg_queue_it, public r_msg_queue_it {
public:
    void* query(uint32_t id, uint32_t version) override = 0;
    int32_t add_ref() override = 0;
    int32_t release() override = 0;
    int32_t count() override = 0;
    void on_final_release() override = 0;
    int add_sink(msg_queue_sink_it* sink) override = 0;
    int remove_sink(msg_queue_sink_it* sink) override = 0;
};

// The one reference count behind both sides of a queue.
using counted_rw_queue_t = counted_interfaces_t<ref_count_t<null_lock>, rw_msg_queue_it>;

// What both queue kinds share: the full state, the reader's notifier and the sinks.
class msg_queue_base_t : public safe_obj<msg_queue_base_t> {
public:
    static constexpr int32_t kNormal = 1;
    static constexpr int32_t kWasFull = 2;  // a write found it full; no read since

    ~msg_queue_base_t() override = default;
    void set_notifier(notifier_it* notifier) { notifier_.store(notifier, std::memory_order_release); }
    int32_t state() const { return state_.load(std::memory_order_acquire); }

    int add_sink_impl(msg_queue_sink_it* sink);     // 2 null, 10 already listed, else 0
    int remove_sink_impl(msg_queue_sink_it* sink);  // 2 null, 5 not listed, else 0
    // On the writer thread: empties the list and tells each sink on_message_push(0), under
    // the queue's lock (recursive, so a sink may add itself again).
    void notify_sinks();
    void signal_reader();

protected:
    explicit msg_queue_base_t(notifier_it* notifier) : notifier_(notifier) {}
    // On the reading thread after a read: back to normal and, when a write had found the
    // queue full and sinks wait, a deferred notice into the owner's inbox. 12 without owner,
    // 9 when the owner no longer runs, else 0.
    int on_drain(thread_wrapper_t* owner, ref_count_it* self);

    std::atomic<int32_t> state_{kNormal};

private:
    std::atomic<notifier_it*> notifier_;
    std::vector<msg_queue_sink_it*> sinks_;
};

// A thread's inbox: any number of writers (the push is serialised by the ring's lock), one
// reader. Always 1024 nodes, 1023 messages. Never delivers drain notices.
class msg_queue_t final : public counted_rw_queue_t, public msg_queue_base_t {
public:
    static constexpr uint32_t kNodes = 1024;

    msg_queue_t(notifier_it* notifier, bool coalesce);
    ~msg_queue_t() override;  // releases the messages still queued

    // 0, 3 full, or 2 once the reading thread has closed the inbox.
    int post(msg_it* msg, msg_queue_sink_it* blocked_sink) override;
    int send(msg_it* msg, msg_queue_sink_it* blocked_sink, uint32_t timeout_ms) override;
    int pop(msg_it** msg) override;
    int add_sink(msg_queue_sink_it* sink) override { return add_sink_impl(sink); }
    int remove_sink(msg_queue_sink_it* sink) override { return remove_sink_impl(sink); }
    bool is_full() const { return ring_.is_full(); }
    bool is_empty() const { return ring_.is_empty(); }
    // The reading thread is ending: later writes are refused with 2, so that whatever the
    // thread discards last is all there ever was (no sender waits on a message nobody reads).
    void close_for_writers();
    // Closed for writers, and what is queued released.
    void close_reading() override;

    void* query(uint32_t id, uint32_t version) override;

private:
    int push(msg_it* msg, bool* alone);

    ring_queue_or_mw_t<msg_it*> ring_;
    const bool coalesce_;
    bool closed_ = false;  // guarded by the ring's lock
};

// A one-way channel from one writer thread (the owner, told about drains) to one reader
// thread, without a lock.
//
// Once the reader has closed it, a post or a send releases its message on the writer's
// thread and answers 0 (a send does not wait). A writer counts itself in while it writes
// and wakes the reader, and the closing reader waits for the writer in flight, so that no
// message lands after the reader's last look and no wake-up reaches a reader that is gone.
class o2o_msg_queue_t final : public msg_queue_base_t, public counted_rw_queue_t {
public:
    o2o_msg_queue_t(notifier_it* reader_wakeup, thread_wrapper_t* writer, uint32_t nodes, bool coalesce);
    ~o2o_msg_queue_t() override;  // releases the messages still queued

    int post(msg_it* msg, msg_queue_sink_it* blocked_sink) override;  // 0, or 3 when full
    int send(msg_it* msg, msg_queue_sink_it* blocked_sink, uint32_t timeout_ms) override;
    int pop(msg_it** msg) override;  // 0, or 7 when empty
    int add_sink(msg_queue_sink_it* sink) override { return add_sink_impl(sink); }
    int remove_sink(msg_queue_sink_it* sink) override { return remove_sink_impl(sink); }
    void close_reading() override;
    bool is_full() const { return ring_.is_full(); }
    bool is_empty() const { return ring_.is_empty(); }
    bool is_closed() const { return closed_.load(std::memory_order_acquire); }
    // The queued count: what the writer has pushed and the reader not yet taken, read from
    // the ring's two positions (exact on the reader's or the writer's thread).
    int32_t size() const { return static_cast<int32_t>(ring_.size()); }

    void* query(uint32_t id, uint32_t version) override;

private:
    // Pushes msg and wakes the reader as the queue's kind says: 0; 3 full (blocked_sink
    // listed); 2 closed. On 2 and 3 msg stays with the caller.
    int write(msg_it* msg, msg_queue_sink_it* blocked_sink);

    thread_wrapper_t* owner_;  // the writer; kept alive by whoever holds the read side
    ring_queue_t<msg_it*> ring_;
    const bool coalesce_;
    std::atomic<bool> closed_{false};
    std::atomic<int32_t> writing_{0};  // writers between their look at closed_ and their wake-up
};

}  // namespace tvn
