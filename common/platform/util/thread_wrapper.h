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

#include "common/platform/util/lock.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/msg_queue.h"
#include "common/platform/util/notifier.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_base.h"

namespace tvn {

class thread_mgr_t;

namespace thread_flag {
inline constexpr uint32_t io = 0x1;
inline constexpr uint32_t event = 0x2;
inline constexpr uint32_t attached = 0x8;
inline constexpr uint32_t coalesce = 0x1000000;
}  // namespace thread_flag

class thread_wrapper_t : public safe_obj<thread_wrapper_t>, public ref_count_t<null_lock> {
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
    // Timers come with the timing wheel; until then no queue exists and process_timer
    // answers 9.
    virtual int create_timer_queue() { return 0; }
    virtual void drop_timer_queue() {}
    // When none exists: an event notifier that starts signalled when flag is set; it also
    // becomes the inbox's notifier.
    virtual int create_notifier(bool flag);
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
    ref_auto_ptr<r_msg_queue_it> get_read_queue_from(thread_wrapper_t* peer);
    ref_auto_ptr<msg_queue_t> get_inbox();

    // Two channels, nodes_out towards peer and nodes_in back: 0, 2 peer null, 10 already
    // connected, or the set-up message's result.
    int connect(thread_wrapper_t* peer, uint32_t nodes_out, uint32_t nodes_in);
    int add_channel(thread_wrapper_t* peer, r_msg_queue_it* read, w_msg_queue_it* write);  // 10 exists
    int remove_channel(thread_wrapper_t* peer);                                            // 5 none
    void release_channel(thread_wrapper_t* peer);
    bool is_connected(thread_wrapper_t* peer);
    size_t channel_count();

    uint32_t pump();  // the weight processed in this pass
    int process_timer() { return 9; }
    int wait(uint32_t ms);
    int set_idle_wait(uint32_t ms);  // 0, or 2 outside 10..1000
    uint32_t idle_wait() const { return idle_wait_.load(std::memory_order_relaxed); }
    bool idle() const { return idle_.load(std::memory_order_relaxed); }
    // On the thread itself at its end: leaves the manager's slot, returns its allocator cache.
    void on_thread_end();

    int32_t type() const { return type_; }
    uint32_t flags() const { return flags_; }
    const std::string& name() const { return name_; }
    notifier_it* notifier() const { return notifier_.get(); }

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
    void set_thread_id(uint32_t id) { thread_id_.store(id, std::memory_order_release); }

    std::atomic<uint32_t> idle_wait_;
    std::atomic<bool> idle_{true};
    thread_mgr_t* mgr_;

private:
    static void handle(msg_it* m, uint32_t& total);
    uint32_t discard(const channel_list& list);

    std::shared_ptr<const channel_list> channels_;  // guarded by the wrapper's lock
    ref_auto_ptr<msg_queue_t> inbox_;
    const int32_t type_;
    const uint32_t flags_;
    msg_it* parked_ = nullptr;  // guarded by the wrapper's lock
    ref_auto_ptr<thread_wrapper_t> parked_destination_;
    std::unique_ptr<notifier_it> notifier_;
    std::atomic<uint32_t> thread_id_{0};
    std::atomic<int32_t> state_{kRunning};
    const bool needs_timer_;
    std::atomic<bool> list_changed_{false};
    const std::string name_;
};

// A managed thread whose own loop pumps and waits on its notifier (an event thread).
class thread_event_t final : public thread_base_t, public thread_wrapper_t {
public:
    thread_event_t(uint32_t flags, int32_t type, thread_mgr_t* mgr, bool needs_timer, const char* name);
    ~thread_event_t() override;

    int run(void* arg) override;  // starts the loop: 0, or 2 when it already runs
    int start_thread(thread_base_t::entry_fn entry, void* arg) override;
    void close(thread_wrapper_t* except) override;
    uint32_t get_thread_id() const override { return thread_base_t::get_thread_id(); }
    bool is_running() const override;
    bool is_stopped() const override { return !thread_base_t::is_started(); }
    int stop() override;  // 9 without a loop; else stops and joins
    int join() override { return stop(); }
    int join(uint32_t ms) override { return thread_base_t::join(ms); }
    void attach() override;

private:
    static void loop_entry(void* self);
    void loop();

    std::atomic<bool> loop_started_{false};
    std::atomic<bool> loop_stop_{false};
};

// The calling thread's wrapper, or null for a thread the manager does not know.
thread_wrapper_t* current_thread();

}  // namespace tvn
