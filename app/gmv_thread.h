// A plain named thread for components that run their own wait loop outside the base
// library's managed threads (the memory log's flusher, the video window controller).
//
// gmv_thread is a shared handle: copies share one thread record. The runnable belongs to
// the caller and must outlive the thread. A thread that wants posted work opens its
// message queue (gmv_thread::get_message does so on first use); until then, and after the
// thread ended, post fails.
//
// A join that times out does not kill the thread: killing a thread mid-work leaves its locks
// held and its memory half-written. The thread is detached instead and keeps its record
// alive until it ends by itself; its id is remembered as the last forced thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class gmv_runnable {
public:
    virtual ~gmv_runnable() = default;
    virtual void run() = 0;
};

struct gmv_thread_msg {
    uint32_t message = 0;
    uintptr_t wparam = 0;
    intptr_t lparam = 0;
};

class gmv_thread {
public:
    static constexpr uint32_t kJoinTimeoutMs = 120000;
    static constexpr int kNameEntries = 4;

    // keep_alive is held until the thread has ended (or the last handle is gone, when it
    // never started): what the runnable needs stays valid even after a join gave up.
    explicit gmv_thread(gmv_runnable* runnable, std::shared_ptr<void> keep_alive = {});
    ~gmv_thread();
    gmv_thread(const gmv_thread&) = default;
    gmv_thread& operator=(const gmv_thread&) = default;

    // Starts the thread, registers its name and lets it run; false when the thread cannot
    // be created (nothing registered) or was started before.
    bool start(const std::string& name);
    // Queues a message for the thread; false when it has no open queue.
    bool post(uint32_t message, uintptr_t wparam, intptr_t lparam);
    // Waits for the thread at most timeout_ms: its exit code (0); 1 when it did not end in
    // time (it is detached, logged and left to finish) or was never started.
    uint32_t join(uint32_t timeout_ms = kJoinTimeoutMs);
    bool handle() const;  // true between a successful start and release
    uint32_t thread_id() const;
    const std::string& name() const;
    // Lets the thread go (detached when it was not joined), frees its name entry and drops
    // this handle's share of the record.
    void release();

    static uint32_t processor_count();

    // For the thread's own body. Opens the calling gmv_thread's queue when needed, then waits
    // up to timeout_ms (negative: without limit) for the next posted message; false on
    // time-out or when the calling thread is no gmv_thread.
    static bool get_message(gmv_thread_msg* out, int timeout_ms);
    // Opens the calling gmv_thread's queue so that posts succeed from now on.
    static bool open_queue();

    // The name registered for a thread id, empty when it has none.
    static std::string registered_name(uint32_t thread_id);
    static uint32_t last_forced_thread();

    struct record;

private:
    std::shared_ptr<record> record_;
};
