// One-shot observers: objects that want to be told, on their own thread, that something
// happened elsewhere ("AUTH_SET": a proxy needs credentials; "CURL_CONNECT": a connect made
// by the transfer library finished).
//
// An observer_holder_t keeps the registered observers, each with the thread it is to be
// told on, and notifies them all in one pass by posting or sending a message to each of
// those threads, where the observer's on_notify runs. A notification consumes the
// registrations: after a successful pass the list is empty, and an observer that wants the
// next event registers again.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "common/platform/util/lock.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"

namespace tvn {

class thread_wrapper_t;

// The base of observers. The reference-count operations come from the derived class. It
// remembers the managed thread that created it and the one that registered it last.
class observer_it : public ref_count_it {
public:
    // Thread kinds of set_thread and get_thread.
    static constexpr int32_t kBindThread = 0;     // set: the bound (registering) thread
    static constexpr int32_t kBoundThread = 1;    // get: the bound thread
    static constexpr int32_t kCreatorThread = 2;  // get: the creator thread
    static constexpr int32_t kSetCreator = 3;     // set: the creator thread

    ~observer_it() override;

    // The reaction to a notification; runs on the thread the observer was registered for.
    // The value is pointer-sized: some notifiers hand over an object (a resolved address).
    virtual void on_notify(const char* name, intptr_t value) = 0;
    // 0; 2 when thread is null or kind is neither 0 (bound) nor 3 (creator).
    virtual int set_thread(int32_t kind, thread_wrapper_t* thread);
    // 0 with the thread held in *thread; 2 for a null out pointer or a kind other than 1
    // (bound) or 2 (creator); 5 when that thread is not set.
    virtual int get_thread(int32_t kind, ref_auto_ptr<thread_wrapper_t>* thread);
    // A detached observer receives no more notifications, not even those in flight.
    virtual void detach();
    // Takes notifications again after a detach (an owner that starts a new request).
    void reattach() { detached_.store(false, std::memory_order_release); }

    bool detached() const { return detached_.load(std::memory_order_acquire); }
    int32_t kind() const { return kind_; }

protected:
    // kind: 1 for the multi-thread asynchronous socket, 2 for the single-thread one, else 0.
    explicit observer_it(int32_t kind = 0);

    int32_t kind_;

private:
    std::atomic<bool> detached_{false};
    thread_mutex_recursive threads_lock_;  // the two thread references change from any thread
    ref_auto_ptr<thread_wrapper_t> creator_thread_;
    ref_auto_ptr<thread_wrapper_t> bound_thread_;
};

class observer_holder_t : public safe_obj<observer_holder_t, thread_mutex_recursive> {
public:
    struct observer_entry_t {
        observer_it* observer;
        ref_auto_ptr<ref_count_it> ref;  // the observer's count, one reference held
        intptr_t value;
        const char* name;                       // a constant such as "AUTH_SET", not copied
        ref_auto_ptr<thread_wrapper_t> thread;  // where the observer is told
    };

    // Carries one notification to the observer's thread and holds the observer until the
    // message is gone.
    class observer_msg_t final : public msg_it {
    public:
        observer_msg_t(observer_it* observer, ref_count_it* ref, intptr_t value, const char* name);
        // Calls on_notify unless the observer was detached in the meantime.
        void process() override;
        void on_expire() override {}

    private:
        observer_it* observer_;
        ref_auto_ptr<ref_count_it> ref_;
        intptr_t value_;
        const char* name_;
    };

    observer_holder_t() = default;
    // Releases the references of the observers still registered.
    ~observer_holder_t() override;

    // Registers observer to be told on thread: 0; 2 null observer; 10 already registered;
    // 12 null thread. The observer is first bound to the calling managed thread (the second
    // argument is not used).
    int add_observer(observer_it* observer, int32_t unused, const char* name, thread_wrapper_t* thread);
    // Detaches and unregisters: 0; 5 when not registered.
    int remove_observer(observer_it* observer);
    // Tells every registered observer and unregisters it. inbox: deliver through the target's
    // inbox rather than the calling thread's channel to it; sync: wait until each observer
    // has been told (observers bound to the calling thread are then skipped, since the
    // calling thread would wait for itself, and still unregistered). 0 when every observer
    // was reached; else the first delivery error, that observer and the later ones staying
    // registered.
    virtual int notify(bool inbox, bool sync);

    size_t size();

protected:
    std::vector<observer_entry_t> observers_;  // in registration order
};

}  // namespace tvn
