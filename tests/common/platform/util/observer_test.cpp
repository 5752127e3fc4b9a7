// One-shot observers: told on the thread they were registered for, by post or by send, and
// unregistered by the notification.
#include "common/platform/util/observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "common/platform/util/event.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "msg_test_support.h"

namespace observer_test {

using tvn::observer_holder_t;
using tvn::observer_it;
using tvn::ref_auto_ptr;
using tvn::thread_wrapper_t;

constexpr uint32_t kGenerous = 20000;  // ms: a bound that only a hang reaches

// An observer that records where and with what it was told.
class recording_observer final : public observer_it {
public:
    void* query(uint32_t id, uint32_t version) override {
        return tvn::ref_count_t<tvn::null_lock>::query_ref_count(this, id, version);
    }
    int32_t add_ref() override { return ++count_; }
    // The new count is kept in a local because on_final_release deletes the object; reading count_
    // after that would touch freed memory.
    int32_t release() override {
        const int32_t left = --count_;
        if (left == 0) on_final_release();
        return left;
    }
    int32_t count() override { return count_; }
    void on_final_release() override { delete this; }

    void on_notify(const char* name, intptr_t value) override {
        {
            std::lock_guard<std::mutex> lock(m_);
            names_.push_back(name);
            threads_.push_back(tvn::current_thread());
        }
        // Set after the record is complete, so a thread woken by wait_told finds the name and
        // thread in place, and after the lock is released, so it need not wait for m_.
        told_.set();
    }

    // Returns a copy made under the lock, so the caller can compare it while another notification
    // is being recorded.
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lock(m_);
        return names_;
    }
    std::vector<thread_wrapper_t*> threads() {
        std::lock_guard<std::mutex> lock(m_);
        return threads_;
    }
    // False means the wait ended without the event, so a lost notification fails the test instead
    // of blocking it for good.
    bool wait_told() { return told_.wait(kGenerous) == 0; }

private:
    std::atomic<int32_t> count_{0};
    std::mutex m_;
    std::vector<std::string> names_;
    std::vector<thread_wrapper_t*> threads_;
    tvn::event_t told_;
};

// Runs fn on thread t (through its inbox) and waits until it has run; the inbox is drained
// in order, so everything posted to it before has been processed too.
void run_on(thread_wrapper_t* t, std::function<void()> fn) {
    // The message points at c, and fn often captures the caller's locals by reference; both depend
    // on the send coming back only after the message has been processed.
    msg_test::counters c;
    auto m = tvn::make_msg<msg_test::counted_msg>(&c, std::move(fn));
    // A successful send takes over the message, so m lets go of it below. When the send fails, the
    // assertion leaves this function early and m still frees the message.
    ASSERT_EQ(t->send_to_inbox(m.get()), 0);
    m.release();
}

class observers : public testing::Test {
protected:
    void SetUp() override {
        auto* mgr = tvn::thread_mgr_t::instance();
        const uint32_t flags = tvn::thread_flag::event | tvn::thread_flag::coalesce;
        a_ = mgr->spawn(flags, 64, 1024, false, "obs.a");
        b_ = mgr->spawn(flags, 64, 1024, false, "obs.b");
        ASSERT_TRUE(a_ && b_);
    }
    void TearDown() override {
        // The fixture drops its own references before the manager shuts down. The shutdown state
        // is then cleared, because the next SetUp spawns from the same manager instance.
        a_.release();
        b_.release();
        tvn::thread_mgr_t::shutdown();
        tvn::thread_mgr_t::clear_shutdown();
    }

    ref_auto_ptr<thread_wrapper_t> a_, b_;
};

TEST_F(observers, registration_rules) {
    observer_holder_t holder;
    auto o = tvn::make_ref<recording_observer>();
    // A missing observer and a missing thread have different codes, 2 and 12. Neither attempt may
    // keep a reference: the count of 2 below is the test's own plus that of the single successful
    // registration.
    EXPECT_EQ(holder.add_observer(nullptr, 0, "AUTH_SET", b_), 2);
    EXPECT_EQ(holder.add_observer(o, 0, "AUTH_SET", nullptr), 12);
    EXPECT_EQ(holder.add_observer(o, 0, "AUTH_SET", b_), 0);
    EXPECT_EQ(holder.add_observer(o, 0, "AUTH_SET", b_), 10) << "registered once only";
    EXPECT_EQ(o->count(), 2) << "the registration holds one reference";
    EXPECT_EQ(holder.remove_observer(o), 0);
    // Removal also detaches the observer, and a second removal finds nothing and answers 5.
    EXPECT_TRUE(o->detached());
    EXPECT_EQ(holder.remove_observer(o), 5);
    EXPECT_EQ(o->count(), 1);
    EXPECT_EQ(holder.notify(false, false), 0) << "an empty list is a successful pass";
}

TEST_F(observers, threads_of_an_observer) {
    ref_auto_ptr<recording_observer> o;
    // The object has to be constructed on a_, since the creator is the thread that runs the
    // constructor.
    run_on(a_, [&] { o = tvn::make_ref<recording_observer>(); });
    ref_auto_ptr<thread_wrapper_t> t;
    EXPECT_EQ(o->get_thread(observer_it::kCreatorThread, &t), 0);
    EXPECT_EQ(t.get(), a_.get()) << "the creating managed thread";
    EXPECT_EQ(o->get_thread(observer_it::kBoundThread, &t), 5) << "not bound before registration";

    observer_holder_t holder;
    // Registered on b_ for delivery on a_, so the check below can tell the registering thread from
    // the delivery thread.
    run_on(b_, [&] { EXPECT_EQ(holder.add_observer(o, 0, "AUTH_SET", a_), 0); });
    EXPECT_EQ(o->get_thread(observer_it::kBoundThread, &t), 0);
    EXPECT_EQ(t.get(), b_.get()) << "bound to the registering thread";

    struct bad_case {
        int32_t kind;
        bool null_thread;
        int expect;
    };
    // Only kind 3 may be set. It comes last because it is the one case that changes the observer,
    // replacing creator a_ with b_.
    const bad_case set_cases[] = {{0, true, 2}, {1, false, 2}, {2, false, 2}, {4, false, 2}, {3, false, 0}};
    for (const auto& c : set_cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(o->set_thread(c.kind, c.null_thread ? nullptr : b_.get()), c.expect);
    }
    EXPECT_EQ(o->get_thread(observer_it::kCreatorThread, &t), 0);
    EXPECT_EQ(t.get(), b_.get()) << "kind 3 replaced the creator";
    // The kinds for reading differ from those for setting: 3 can be set but not read. A null
    // output pointer is refused with the same code, 2.
    EXPECT_EQ(o->get_thread(0, &t), 2);
    EXPECT_EQ(o->get_thread(3, &t), 2);
    EXPECT_EQ(o->get_thread(1, nullptr), 2);
}

// Every way of delivering reaches the observer on the thread it was registered for, from a
// managed thread (through its channel or the target's inbox) and from a foreign thread.
TEST_F(observers, told_on_the_delivery_thread_by_post_or_send) {
    struct delivery_case {
        const char* name;
        // inbox and sync are handed to notify in this order. from_managed chooses whether the pass
        // runs on a_ or on the test's own thread, which the manager did not spawn.
        bool inbox;
        bool sync;
        bool from_managed;
    };
    const delivery_case cases[] = {
        {"post through the channel", false, false, true},
        {"post to the inbox", true, false, true},
        {"send through the channel", false, true, true},
        {"send into the inbox", true, true, true},
        {"post from a foreign thread", false, false, false},
        {"send from a foreign thread", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        observer_holder_t holder;
        auto first = tvn::make_ref<recording_observer>();
        auto second = tvn::make_ref<recording_observer>();
        ASSERT_EQ(holder.add_observer(first, 0, "AUTH_SET", b_), 0);
        ASSERT_EQ(holder.add_observer(second, 0, "CURL_CONNECT", b_), 0);
        // Starts at a value no case expects, so a pass that never ran cannot look like success.
        int r = -1;
        std::vector<std::string> seen_during_sync;
        auto pass = [&] {
            r = holder.notify(c.inbox, c.sync);
            // Read directly after notify, inside the pass. A later look would also find the name
            // after a mere post and could not show that the send had waited.
            if (c.sync) seen_during_sync = second->names();  // a send returns once processed
        };
        if (c.from_managed) {
            run_on(a_, pass);
        } else {
            pass();
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(holder.size(), 0u) << "a notification consumes the registrations";
        if (c.sync) {
            EXPECT_EQ(seen_during_sync, std::vector<std::string>{"CURL_CONNECT"});
        }
        // Waiting comes before any look at the records, because a posted notification may still be
        // on its way when notify returns.
        ASSERT_TRUE(first->wait_told());
        ASSERT_TRUE(second->wait_told());
        EXPECT_EQ(first->names(), std::vector<std::string>{"AUTH_SET"});
        EXPECT_EQ(first->threads(), std::vector<thread_wrapper_t*>{b_.get()});
        EXPECT_EQ(second->threads(), std::vector<thread_wrapper_t*>{b_.get()});
        // The event is set from inside on_notify, while the message still holds its reference, so
        // the count could still be 2 without this.
        run_on(b_, [] {});  // the messages are gone once the inbox has drained
        EXPECT_EQ(first->count(), 1) << "the message let go of its reference";
        EXPECT_EQ(holder.add_observer(first, 0, "AUTH_SET", b_), 0) << "registers again for the next event";
    }
}

TEST_F(observers, a_synchronous_pass_skips_the_calling_thread_and_still_unregisters) {
    observer_holder_t holder;
    auto own = tvn::make_ref<recording_observer>();
    auto other = tvn::make_ref<recording_observer>();
    int r = -1;
    // The pass runs on a_, which makes own the observer of the calling thread and other the one
    // that is reached by a send.
    run_on(a_, [&] {
        ASSERT_EQ(holder.add_observer(own, 0, "AUTH_SET", a_), 0);
        ASSERT_EQ(holder.add_observer(other, 0, "AUTH_SET", b_), 0);
        r = holder.notify(false, true);
    });
    // An assertion inside the lambda only leaves the lambda; r would then still be -1 and fail
    // here.
    EXPECT_EQ(r, 0);
    EXPECT_EQ(holder.size(), 0u);
    EXPECT_EQ(other->names().size(), 1u);
    // Anything posted to a_ during the pass has been processed once this returns, so the empty
    // record below means that no message was sent, not that it is late.
    run_on(a_, [] {});
    EXPECT_TRUE(own->names().empty()) << "no message to the calling thread";
    EXPECT_EQ(own->count(), 1);
}

TEST_F(observers, an_asynchronous_pass_reaches_the_calling_thread_through_its_inbox) {
    observer_holder_t holder;
    auto own = tvn::make_ref<recording_observer>();
    int r = -1;
    run_on(a_, [&] {
        ASSERT_EQ(holder.add_observer(own, 0, "AUTH_SET", a_), 0);
        r = holder.notify(false, false);
        // This code itself runs as a message on a_, so a_ cannot take the next message before the
        // lambda ends. The record is therefore empty here without any race.
        EXPECT_TRUE(own->names().empty()) << "told later, not inside the pass";
    });
    EXPECT_EQ(r, 0);
    ASSERT_TRUE(own->wait_told());
    EXPECT_EQ(own->threads(), std::vector<thread_wrapper_t*>{a_.get()});
}

TEST_F(observers, detached_while_in_flight_is_not_told) {
    observer_holder_t holder;
    auto o = tvn::make_ref<recording_observer>();
    ASSERT_EQ(holder.add_observer(o, 0, "AUTH_SET", b_), 0);
    // Hold b busy so that the notification waits in its inbox.
    tvn::event_t busy, go;
    msg_test::counters c;
    // The action signals busy and then blocks b_ until go is set. It captures both events by
    // reference, so they must outlive it; the send further down returns only after it has
    // finished.
    ASSERT_EQ(msg_test::post_new(
                  &c, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); },
                  [&] {
                      busy.set();
                      go.wait(kGenerous);
                  }),
              0);
    // Notifying earlier could let the notification reach b_ before the blocking action has
    // started, and o would be told before it is detached.
    ASSERT_EQ(busy.wait(kGenerous), 0);
    EXPECT_EQ(holder.notify(false, false), 0);
    // The pass has already taken o off the holder's list, so only the state of the observer itself
    // can stop the queued message.
    o->detach();
    go.set();
    // This thread (the main thread) reaches b through its channel: a send on the same
    // channel comes back only after the notification ahead of it.
    ASSERT_EQ(b_->send(tvn::make_msg<msg_test::counted_msg>(&c).release()), 0);
    EXPECT_TRUE(o->names().empty());
    EXPECT_EQ(o->count(), 1) << "the message still let go of its reference";

    // Re-armed for a new request, it is told again.
    o->reattach();
    // The first pass consumed the registration although o was never told, so reattach alone would
    // not be enough.
    ASSERT_EQ(holder.add_observer(o, 0, "AUTH_SET", b_), 0);
    EXPECT_EQ(holder.notify(false, false), 0);
    ASSERT_EQ(b_->send(tvn::make_msg<msg_test::counted_msg>(&c).release()), 0);
    EXPECT_EQ(o->names().size(), 1u);
}

TEST_F(observers, a_failed_delivery_keeps_that_observer_and_the_later_ones) {
    observer_holder_t holder;
    auto told = tvn::make_ref<recording_observer>();
    auto stuck = tvn::make_ref<recording_observer>();
    auto later = tvn::make_ref<recording_observer>();
    // The order of registration is the point: told comes before the failing observer and later
    // comes after it.
    ASSERT_EQ(holder.add_observer(told, 0, "AUTH_SET", a_), 0);
    ASSERT_EQ(holder.add_observer(stuck, 0, "AUTH_SET", b_), 0);
    ASSERT_EQ(holder.add_observer(later, 0, "AUTH_SET", a_), 0);
    ASSERT_EQ(b_->stop(), 0);
    // The first pass tells told, fails at stuck and stops. The second meets stuck at once, so the
    // list stays at two entries in both rounds.
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        EXPECT_EQ(holder.notify(false, sync), 2) << "the stopped thread's error";
        EXPECT_EQ(holder.size(), 2u);
    }
    ASSERT_TRUE(told->wait_told());
    // One reference is the test's and one the registration's; messages that kept theirs after the
    // two failures would have raised the count to 4.
    EXPECT_EQ(stuck->count(), 2) << "the failed message let go of its reference";
    EXPECT_TRUE(later->names().empty());
    // Taking out the blocked entry is enough for the next pass to get through to later.
    EXPECT_EQ(holder.remove_observer(stuck), 0);
    EXPECT_EQ(holder.notify(false, false), 0);
    ASSERT_TRUE(later->wait_told());
}

TEST(observer_holder, destruction_releases_the_registered_observers) {
    auto a = tvn::make_ref<recording_observer>();
    auto b = tvn::make_ref<recording_observer>();
    // Without the fixture the test has to spawn its own thread and repeat the shutdown steps at
    // the end.
    auto* mgr = tvn::thread_mgr_t::instance();
    auto t = mgr->spawn(tvn::thread_flag::event, 64, 1024, false, "obs.c");
    {
        // The inner scope ends the holder without a notify or a remove, so its destructor alone
        // has to give back both references.
        observer_holder_t holder;
        ASSERT_EQ(holder.add_observer(a, 0, "AUTH_SET", t), 0);
        ASSERT_EQ(holder.add_observer(b, 0, "AUTH_SET", t), 0);
        EXPECT_EQ(a->count(), 2);
        EXPECT_EQ(b->count(), 2);
    }
    EXPECT_EQ(a->count(), 1);
    EXPECT_EQ(b->count(), 1);
    t.release();
    tvn::thread_mgr_t::shutdown();
    tvn::thread_mgr_t::clear_shutdown();
}

}  // namespace
