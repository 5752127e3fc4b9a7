// A managed thread: an operating-system thread (or an attached existing one) with its inbox,
// its one-to-one channels to other managed threads and the notifier that wakes it. Work
// reaches it only as messages; its loop calls pump(), which runs due timers, then takes one
// message from each channel per walk while the processed weight stays below 100, then
// drains the whole inbox.
//
// A post from a managed thread K to T goes through K's own channel to T (5 when there is
// none); a post from any other thread goes to T's inbox. Channel lists may be changed from
// other threads (connect, stop): they are swapped whole under the wrapper's lock and the
// pump walks the list it took at the start of its pass, so no lock is held while a message
// is processed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/util/io_loop.h"
#include "common/platform/util/lock.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_queue.h"
#include "common/platform/util/notifier.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/stopwatch.h"
#include "common/platform/util/thread_base.h"
#include "common/platform/util/timer.h"
#include "common/platform/util/timer_queue.h"

namespace tvn {

class thread_mgr_t;

namespace thread_flag {
inline constexpr uint32_t io = 0x1;
inline constexpr uint32_t event = 0x2;
inline constexpr uint32_t attached = 0x8;
inline constexpr uint32_t coalesce = 0x1000000;
}  // namespace thread_flag

class thread_wrapper_t : public safe_obj<thread_wrapper_t>,
                         public timer_sink_it,
                         public timer_queue_sink_it,
                         public ref_count_t<null_lock> {
public:
    static constexpr int32_t kRunning = 0;
    static constexpr int32_t kStopping = 1;
    static constexpr int32_t kStopped = 2;
    static constexpr uint32_t kBudget = 100;  // weight per pass before the loop skips its wait

    thread_wrapper_t(uint32_t flags, int32_t type, thread_mgr_t* mgr, bool needs_timer, const char* name);
    ~thread_wrapper_t() override;

    // Attached thread: one loop iteration (the owner of the thread calls it); answers the
    // weight processed. Threads with a loop of their own start it instead.
    virtual int run(void* arg);
    virtual int notify();
    virtual int start_thread(thread_base_t::entry_fn entry, void* arg) { return 0; }
    // With the needs-timer flag and none yet: the thread's timer queue. Always 0.
    virtual int create_timer_queue();
    // Closes the queue (no timer of this thread fires any more) and lets go of it.
    virtual void drop_timer_queue();
    // When none exists: an event notifier that starts signalled when flag is set; it also
    // becomes the inbox's notifier.
    virtual int create_notifier(bool flag);
    // The loop's repository; none for an attached thread.
    virtual io_repo_t* get_select() { return nullptr; }
    // The end of the thread's life, on its own thread: stopped, every channel but the one to
    // except released, unregistered.
    virtual void close(thread_wrapper_t* except);
    virtual uint32_t get_thread_id() const { return thread_id_.load(std::memory_order_acquire); }
    virtual bool is_running() const { return state_.load(std::memory_order_acquire) == kRunning; }
    virtual bool is_stopped() const { return state_.load(std::memory_order_acquire) == kStopped; }
    virtual bool is_stopping() const { return state_.load(std::memory_order_acquire) == kStopping; }
    // 9 when not running. From another thread it waits until the thread has closed.
    virtual int stop();
    virtual int join(uint32_t ms) { return 999; }
    // Records the calling thread as this thread and, on it, stores the wrapper in the
    // manager's per-thread slot.
    virtual void attach();
    // The library shuts down without this attached thread's owner: it counts as stopped,
    // refuses posts and forgets the manager. Its owner may still close it later.
    void abandon();

    // Parks msg for destination until the next post on this thread (or repost_owner).
    int set_owner(msg_it* msg, thread_wrapper_t* destination);  // 2 null, 12 already parked
    bool has_owner();
    int repost_owner();  // 15 nothing parked

    // 0, 2 not running, 5 no channel from the calling managed thread, 3 full.
    int post(msg_it* msg, msg_queue_sink_it* blocked_sink = nullptr);
    // 0, 12 on this thread itself, 2, 5, 3, or the wait's result. Waits without limit.
    int send(msg_it* msg);
    int post_to_inbox(msg_it* msg);  // 2 when stopped
    int send_to_inbox(msg_it* msg);  // 2 when stopped; waits without limit

    ref_auto_ptr<w_msg_queue_it> get_queue_to(thread_wrapper_t* peer);
    // On this thread itself: the write side of its channel to peer, null when there is none.
    // The last answer is kept (with a reference to the queue) until the channel list changes,
    // so that a burst of posts to one peer takes the wrapper's lock once.
    w_msg_queue_it* own_channel_to(thread_wrapper_t* peer);
    ref_auto_ptr<r_msg_queue_it> get_read_queue_from(thread_wrapper_t* peer);
    ref_auto_ptr<msg_queue_t> get_inbox();

    // Two channels, nodes_out towards peer and nodes_in back: 0, 2 peer null, 10 already
    // connected, or the set-up message's result.
    int connect(thread_wrapper_t* peer, uint32_t nodes_out, uint32_t nodes_in);
    int add_channel(thread_wrapper_t* peer, r_msg_queue_it* read, w_msg_queue_it* write);  // 10 exists
    // 5 none. On this thread, the channel's read side is closed too (msg_queue.h).
    int remove_channel(thread_wrapper_t* peer);
    // On this thread, told by a peer that is going away: what the peer sent before is
    // handled, then the channel removed.
    void on_peer_released(thread_wrapper_t* peer);
    void release_channel(thread_wrapper_t* peer);
    bool is_connected(thread_wrapper_t* peer);
    size_t channel_count();

    uint32_t pump();  // the weight processed in this pass
    // The last pass ended early (the channel list changed under it): the next one must
    // follow without a wait, as messages may be queued whose wake-up was spent.
    bool cut_short() const { return cut_short_; }
    // Moves the timing wheel on by the time elapsed since the last tick, at most 49 steps
    // per call; a backlog of more than a second is skipped with one WARNING. 0; 9 without
    // a timer queue; 13 once the thread has stopped.
    int process_timer();
    // How long the thread may sleep before its wheel reaches an occupied slot, by the timer
    // clock: 0 when one is due now; -1 when no timer waits (a message or I/O wakes it).
    int timer_wait_ms();
    timer_queue_t* timer_queue() const { return timer_queue_.get(); }
    bool needs_timer() const { return needs_timer_; }
    // The tick source of the timer clock (the library tick by default), for tests.
    void set_timer_clock(stopwatch_t::tick_fn tick);
    int wait(uint32_t ms);
    int set_idle_wait(uint32_t ms);  // 0, or 2 outside 10..1000
    uint32_t idle_wait() const { return idle_wait_.load(std::memory_order_relaxed); }
    bool idle() const { return idle_.load(std::memory_order_relaxed); }
    void set_idle(bool idle) { idle_.store(idle, std::memory_order_relaxed); }
    // On the thread itself at its end: leaves the manager's slot, returns its allocator cache.
    void on_thread_end();

    int32_t type() const { return type_; }
    uint32_t flags() const { return flags_; }
    const std::string& name() const { return name_; }
    notifier_it* notifier() const { return notifier_.get(); }

    // The reference-count part answers for the object.
    void* query(uint32_t id, uint32_t version) override { return ref_count_t<null_lock>::query(id, version); }
    void on_timer(timer_it* timer) override {}
    void on_timer_start() override { timer_clock_.start(); }
    void on_step_change(uint32_t old_ms, uint32_t new_ms, uint32_t residual_ms) override {}

protected:
    struct channel_node {
        ref_auto_ptr<thread_wrapper_t> peer;
        ref_auto_ptr<r_msg_queue_it> read;
        ref_auto_ptr<w_msg_queue_it> write;
    };
    using channel_list = std::vector<channel_node>;

    std::shared_ptr<const channel_list> channels();
    void set_state(int32_t s) { state_.store(s, std::memory_order_release); }
    int32_t state() const { return state_.load(std::memory_order_acquire); }
    bool on_this_thread() const;
    // Stops a thread from another thread: the stop message, then the caller's channel.
    int stop_from_outside();
    void stop_here();
    int install_notifier(std::unique_ptr<notifier_it> notifier);
    void set_thread_id(uint32_t id) { thread_id_.store(id, std::memory_order_release); }

    std::atomic<uint32_t> idle_wait_;
    std::atomic<bool> idle_{true};
    thread_mgr_t* mgr_;

private:
    static void handle(msg_it* m, uint32_t& total);
    uint32_t discard(const channel_list& list);

    std::shared_ptr<const channel_list> channels_;  // guarded by the wrapper's lock
    std::atomic<uint64_t> channels_version_{0};     // counts the changes of channels_
    struct post_cache_t {
        const thread_wrapper_t* peer = nullptr;
        uint64_t version = 0;
        ref_auto_ptr<w_msg_queue_it> write;
    };
    post_cache_t post_cache_;  // own_channel_to's last answer; on the thread itself only
    ref_auto_ptr<msg_queue_t> inbox_;
    const int32_t type_;
    const uint32_t flags_;
    msg_it* parked_ = nullptr;  // guarded by the wrapper's lock
    std::atomic<bool> parked_flag_{false};  // parked_ is set; written under the lock
    ref_auto_ptr<thread_wrapper_t> parked_destination_;
    std::unique_ptr<notifier_it> notifier_;
    ref_auto_ptr<timer_queue_t> timer_queue_;  // used on the thread itself only
    stopwatch_t timer_clock_{&now_ms};
    std::atomic<uint32_t> thread_id_{0};
    std::atomic<int32_t> state_{kRunning};
    const bool needs_timer_;
    std::atomic<bool> list_changed_{false};
    bool cut_short_ = false;  // on the thread itself
    const std::string name_;
};

// A managed thread that owns an operating-system thread running one of the loops of
// io_loop.h: the loop pumps the thread between its waits. run builds the loop's repository
// and starts the thread; close (on the thread) stops the loop; stop from elsewhere also
// joins it.
class thread_os_t : public thread_base_t, public thread_wrapper_t {
public:
    thread_os_t(uint32_t flags, int32_t type, thread_mgr_t* mgr, bool needs_timer, const char* name);
    ~thread_os_t() override;

    // Builds the repository, watches the notifier and starts the loop: 0; 2 when a loop
    // already exists (or the kind does not fit); 999 when it cannot start.
    int run(void* arg) override;
    int start_thread(thread_base_t::entry_fn entry, void* arg) override;
    void close(thread_wrapper_t* except) override;
    uint32_t get_thread_id() const override { return thread_base_t::get_thread_id(); }
    bool is_running() const override;
    bool is_stopped() const override { return !thread_base_t::is_started(); }
    int stop() override;  // 9 without a loop; else stops and joins
    int join() override { return stop(); }
    int join(uint32_t ms) override { return thread_base_t::join(ms); }
    void attach() override { thread_wrapper_t::attach(); }
    // The loop's repository while the loop runs; null once the thread closed. Used on the
    // thread itself.
    io_repo_t* get_select() override { return repo_.load(std::memory_order_acquire); }

protected:
    // The repository of this kind of thread, or the result run answers.
    virtual int make_repo(std::unique_ptr<io_repo_t>* repo) = 0;

private:
    std::atomic<io_repo_t*> repo_{nullptr};
    std::atomic<bool> loop_started_{false};
};

// A thread whose loop waits on up to 64 descriptors (events_t); the timer thread (type 2)
// runs the clock-publishing variant (timer_drv_t). Idle wait 100 ms.
class thread_event_t final : public thread_os_t {
public:
    using thread_os_t::thread_os_t;

protected:
    int make_repo(std::unique_ptr<io_repo_t>* repo) override;
};

// A socket I/O thread: its loop watches every socket it owns (select_t, over epoll) and wakes
// through a socket notifier. Idle wait 10 ms.
class thread_io_t final : public thread_os_t {
public:
    using thread_os_t::thread_os_t;
    // A socket notifier (always-send 1) when none exists; it also wakes the inbox.
    int create_notifier(bool flag) override;

protected:
    int make_repo(std::unique_ptr<io_repo_t>* repo) override;
};

// The calling thread's wrapper, or null for a thread the manager does not know.
thread_wrapper_t* current_thread();

}  // namespace tvn
