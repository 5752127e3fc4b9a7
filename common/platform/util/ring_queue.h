// Bounded rings of values. A ring of n nodes holds at most n - 1 values: it is full when the
// node after the write node is the read node, and empty when the two are the same.
//
// ring_queue_t itself is safe for one writer thread and one reader thread without a lock:
// the writer stores the value before it publishes the advanced write position (release),
// and the reader loads the value after it sees that position (acquire) and before it
// publishes its own advance.
//
// A writer that wakes its reader only for a value pushed onto an empty ring (push with
// `alone`) never loses the wake-up: a pop that finds the ring empty looks again after a
// sequentially consistent read-modify-write of the read position, and the push reads that
// position sequentially consistently after publishing its own, so either the pop sees the
// value or the push sees that the reader had taken everything before it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/platform/util/lock.h"
#include "common/platform/util/result.h"

namespace tvn {

template <class T>
class ring_queue_t : no_copy {
public:
    explicit ring_queue_t(uint32_t nodes)
        : nodes_(nodes < 1 ? 1 : nodes), values_(std::make_unique<T[]>(nodes_)) {}
    virtual ~ring_queue_t() = default;

    int push(const T& value) {
        const uint32_t w = write_.load(std::memory_order_relaxed);
        const uint32_t next = advance(w);
        if (next == seen_read_ && (seen_read_ = read_.load(std::memory_order_acquire)) == next)
            return rc::queue_full;
        values_[w] = value;
        write_.store(next, std::memory_order_release);
        return rc::ok;
    }
    // As push; *alone tells whether the reader had taken every earlier value when this one
    // landed (it then may be waiting and must be woken).
    int push(const T& value, bool* alone) {
        const uint32_t w = write_.load(std::memory_order_relaxed);
        const uint32_t next = advance(w);
        if (next == seen_read_ && (seen_read_ = read_.load(std::memory_order_acquire)) == next)
            return rc::queue_full;
        values_[w] = value;
        write_.store(next, std::memory_order_seq_cst);
        // A plain (sequentially consistent) look at the reader's position: it is only shared
        // with the reader's line, not taken from it.
        seen_read_ = read_.load(std::memory_order_seq_cst);
        *alone = seen_read_ == w;
        return rc::ok;
    }
    int pop(T& value) {
        const uint32_t r = read_.load(std::memory_order_relaxed);
        if (r == seen_write_ && (seen_write_ = write_.load(std::memory_order_acquire)) == r) {
            read_.fetch_add(0, std::memory_order_seq_cst);
            if ((seen_write_ = write_.load(std::memory_order_seq_cst)) == r) return rc::empty;
        }
        value = values_[r];
        read_.store(advance(r), std::memory_order_release);
        return rc::ok;
    }
    bool is_full() const {
        return advance(write_.load(std::memory_order_acquire)) == read_.load(std::memory_order_acquire);
    }
    bool is_empty() const {
        return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
    }
    // Values queued now (exact on the reader's or the writer's own thread).
    uint32_t size() const {
        const uint32_t r = read_.load(std::memory_order_acquire);
        const uint32_t w = write_.load(std::memory_order_acquire);
        return w >= r ? w - r : nodes_ - r + w;
    }
    uint32_t nodes() const { return nodes_; }

private:
    uint32_t advance(uint32_t i) const { return i + 1 == nodes_ ? 0 : i + 1; }

    const uint32_t nodes_;
    std::unique_ptr<T[]> values_;
    // Apart, so that the writer's and the reader's stores do not share a cache line. Each
    // side keeps, beside its own position, the other's as it last read it: everything up to
    // there is known to be free (writer) or filled (reader), so it reads the other's line
    // again only once it has caught up with that.
    alignas(64) std::atomic<uint32_t> write_{0};
    uint32_t seen_read_ = 0;  // the writer's
    alignas(64) std::atomic<uint32_t> read_{0};
    uint32_t seen_write_ = 0;  // the reader's
};

// Many readers and many writers: push and pop under the ring's own lock.
template <class T>
class ring_queue_mr_mw_t : public ring_queue_t<T>, public safe_obj<ring_queue_mr_mw_t<T>> {
public:
    using ring_queue_t<T>::ring_queue_t;
    int push(const T& value) {
        lock_guard_t<thread_mutex_recursive> guard(this);
        return ring_queue_t<T>::push(value);
    }
    int pop(T& value) {
        lock_guard_t<thread_mutex_recursive> guard(this);
        return ring_queue_t<T>::pop(value);
    }
};

// Many readers and many writers without a lock: each node carries a turn that says who may
// use it next (2p: the writer of position p; 2p + 1: its reader), and a position is claimed
// with one compare-and-swap. The same n - 1 values fit as in the others.
template <class T>
class ring_queue_mpmc_t : no_copy {
public:
    explicit ring_queue_mpmc_t(uint32_t nodes)
        : capacity_(nodes > 1 ? nodes - 1 : 0), cells_(std::make_unique<cell_t[]>(capacity_ ? capacity_ : 1)) {
        for (uint32_t i = 0; i < capacity_; ++i)
            cells_[i].turn.store(2 * uint64_t(i), std::memory_order_relaxed);
    }

    int push(const T& value) {
        if (capacity_ == 0) return rc::queue_full;
        uint64_t pos = write_.load(std::memory_order_relaxed);
        for (;;) {
            cell_t& c = cells_[pos % capacity_];
            const int64_t d = int64_t(c.turn.load(std::memory_order_acquire) - 2 * pos);
            if (d == 0) {
                if (write_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.value = value;
                    c.turn.store(2 * pos + 1, std::memory_order_release);
                    return rc::ok;
                }
            } else if (d < 0) {
                return rc::queue_full;  // the reader of the last round has not taken it yet
            } else {
                pos = write_.load(std::memory_order_relaxed);
            }
        }
    }
    int pop(T& value) {
        if (capacity_ == 0) return rc::empty;
        uint64_t pos = read_.load(std::memory_order_relaxed);
        for (;;) {
            cell_t& c = cells_[pos % capacity_];
            const int64_t d = int64_t(c.turn.load(std::memory_order_acquire) - (2 * pos + 1));
            if (d == 0) {
                if (read_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    value = c.value;
                    c.turn.store(2 * (pos + capacity_), std::memory_order_release);
                    return rc::ok;
                }
            } else if (d < 0) {
                return rc::empty;  // no writer has filled it in this round yet
            } else {
                pos = read_.load(std::memory_order_relaxed);
            }
        }
    }
    // Values queued now (a snapshot while others push and pop).
    uint32_t size() const {
        const uint64_t r = read_.load(std::memory_order_acquire);
        const uint64_t w = write_.load(std::memory_order_acquire);
        return w > r ? static_cast<uint32_t>(w - r) : 0;
    }
    uint32_t nodes() const { return capacity_ + 1; }

private:
    struct cell_t {
        std::atomic<uint64_t> turn{0};
        T value{};
    };

    const uint32_t capacity_;
    std::unique_ptr<cell_t[]> cells_;
    alignas(64) std::atomic<uint64_t> write_{0};
    alignas(64) std::atomic<uint64_t> read_{0};
};

// One reader, many writers: only push takes the lock.
template <class T>
class ring_queue_or_mw_t : public ring_queue_t<T>, public safe_obj<ring_queue_or_mw_t<T>> {
public:
    using ring_queue_t<T>::ring_queue_t;
    int push(const T& value) {
        lock_guard_t<thread_mutex_recursive> guard(this);
        return ring_queue_t<T>::push(value);
    }
    int push(const T& value, bool* alone) {
        lock_guard_t<thread_mutex_recursive> guard(this);
        return ring_queue_t<T>::push(value, alone);
    }
};

}  // namespace tvn
