// The object model of the base library: shared objects are reference counted through
// ref_count_it and reached through queriable_it::query by (id, version) pairs.
//
// The protocol: an object is born with count 0; whoever creates it takes the first
// reference (as a rule by storing it in a ref_auto_ptr); the release that takes the count
// from 1 to 0 destroys the object exactly once, through on_final_release.
#pragma once

#include <atomic>
#include <cstdint>

namespace tvn {

// Identifiers that every counted object answers. A pointer returned by query is not
// counted: a holder that keeps it takes its own reference.
inline constexpr uint32_t iid_queriable = 0xd2714ae1;  // the complete object, version 0
inline constexpr uint32_t iid_queriable_ver = 0;
inline constexpr uint32_t iid_ref_count = 0x7034d58d;  // the reference-count part, version 1
inline constexpr uint32_t iid_ref_count_ver = 1;

class queriable_it {
public:
    virtual void* query(uint32_t id, uint32_t version) = 0;

protected:
    ~queriable_it() = default;
};

class ref_count_it : public queriable_it {
public:
    virtual int32_t add_ref() = 0;   // the new count
    virtual int32_t release() = 0;   // the new count; 0 means the object is gone
    virtual int32_t count() = 0;
    virtual void on_final_release() = 0;
    virtual ~ref_count_it() = default;
};

// The thread an object belongs to. Objects bound to one thread carry it so that a debugger
// shows their owner and debug builds check, with TVN_DCHECK(on_owner_thread()), that their
// thread-bound operations run there. The owner is the thread that made the checker, or the
// thread given; a checker made with thread id 0, or detached, takes the first thread that
// asks.
class thread_checker {
public:
    thread_checker();
    explicit thread_checker(uint32_t owner);
    thread_checker(const thread_checker& other) : thread_id_(other.thread_id()) {}
    thread_checker& operator=(const thread_checker& other) {
        thread_id_.store(other.thread_id(), std::memory_order_relaxed);
        return *this;
    }
    virtual ~thread_checker() = default;

    uint32_t thread_id() const { return thread_id_.load(std::memory_order_relaxed); }
    // True on the owner thread; without an owner, the calling thread becomes it.
    bool on_owner_thread() const;
    // Forgets the owner, for an object handed to another thread before its first use there.
    void detach_from_thread() { thread_id_.store(0, std::memory_order_relaxed); }

private:
    mutable std::atomic<uint32_t> thread_id_;
};

class null_lock_checker : public thread_checker {};

// Selects the multi-thread count: atomic read-modify-write with a full barrier.
struct null_lock {};

template <class Lock>
class ref_count_t;

// Shared between threads.
template <>
class ref_count_t<null_lock> : public ref_count_it {
public:
    void* query(uint32_t id, uint32_t version) override { return query_ref_count(this, id, version); }
    int32_t add_ref() override { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    int32_t release() override {
        // acq_rel: the thread that destroys the object sees every write made before the
        // other holders let go of it.
        const int32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
        if (before == 1) on_final_release();
        return before - 1;
    }
    int32_t count() override { return count_.load(std::memory_order_acquire); }
    void on_final_release() override { delete this; }

    // query's answer for the two identifiers every counted object has.
    static void* query_ref_count(ref_count_it* self, uint32_t id, uint32_t version) {
        if ((id == iid_queriable && version == iid_queriable_ver) ||
            (id == iid_ref_count && version == iid_ref_count_ver)) {
            return self;
        }
        return nullptr;
    }

private:
    std::atomic<int32_t> count_{0};
};

// Lives on one thread (the creating one): plain increments, no barrier.
template <>
class ref_count_t<null_lock_checker> : public ref_count_it, public null_lock_checker {
public:
    void* query(uint32_t id, uint32_t version) override {
        return ref_count_t<null_lock>::query_ref_count(this, id, version);
    }
    int32_t add_ref() override { return ++count_; }
    int32_t release() override {
        const int32_t before = count_--;
        if (before == 1) on_final_release();
        return before - 1;
    }
    int32_t count() override { return count_; }
    void on_final_release() override { delete this; }

private:
    int32_t count_ = 0;
};

// One count behind several interfaces. An object seen through more than one interface that
// declares the reference slots (add_ref, release, count, on_final_release, query) keeps a
// single count: this base answers every one of those slots, whichever interface it is
// called through, from Count (a ref_count_t, or a counted class built on one). A class
// names its interfaces and its count here once instead of forwarding each slot itself,
// and overrides query again where it answers more identifiers. Bases come in the order
// given, the count last.
template <class Count, class... Interfaces>
class counted_interfaces_t : public Interfaces..., public Count {
public:
    void* query(uint32_t id, uint32_t version) override { return Count::query(id, version); }
    int32_t add_ref() override { return Count::add_ref(); }
    int32_t release() override { return Count::release(); }
    int32_t count() override { return Count::count(); }
    void on_final_release() override { Count::on_final_release(); }
};

// Holds one reference to a T (null allowed). T offers add_ref and release.
template <class T>
class ref_auto_ptr {
public:
    ref_auto_ptr() = default;
    ref_auto_ptr(T* p) : p_(p) {  // NOLINT(google-explicit-constructor): held like a raw pointer
        if (p_) p_->add_ref();
    }
    ref_auto_ptr(const ref_auto_ptr& o) : ref_auto_ptr(o.p_) {}
    ref_auto_ptr(ref_auto_ptr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    template <class U>
    ref_auto_ptr(const ref_auto_ptr<U>& o) : ref_auto_ptr(o.get()) {}  // NOLINT
    ~ref_auto_ptr() {
        if (p_) p_->release();
    }

    // Adds the new reference before dropping the old one, so assigning an object that is
    // only kept alive by the held one is safe. Assigning the held pointer changes nothing.
    ref_auto_ptr& operator=(T* p) {
        if (p != p_) {
            if (p) p->add_ref();
            T* old = p_;
            p_ = p;
            if (old) old->release();
        }
        return *this;
    }
    ref_auto_ptr& operator=(const ref_auto_ptr& o) { return *this = o.p_; }
    ref_auto_ptr& operator=(ref_auto_ptr&& o) noexcept {
        if (this != &o) {
            T* old = p_;
            p_ = o.p_;
            o.p_ = nullptr;
            if (old) old->release();
        }
        return *this;
    }

    void release() {
        if (p_) {
            T* old = p_;
            p_ = nullptr;
            old->release();
        }
    }
    // Hands the reference over to the caller; the pointer becomes null.
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }
    operator T*() const { return p_; }  // NOLINT(google-explicit-constructor)

private:
    T* p_ = nullptr;
};

// Creates a counted object and returns it already held.
template <class T, class... Args>
ref_auto_ptr<T> make_ref(Args&&... args) {
    return ref_auto_ptr<T>(new T(static_cast<Args&&>(args)...));
}

}  // namespace tvn
