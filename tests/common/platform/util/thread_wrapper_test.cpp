#include "common/platform/util/thread_wrapper.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "common/platform/util/thread_mgr.h"
#include "msg_test_support.h"

namespace thread_wrapper_test {

using msg_test::counted_msg;
using msg_test::counters;
using msg_test::post_new;
using tvn::ref_auto_ptr;
using tvn::thread_wrapper_t;

constexpr uint32_t kGenerous = 20000;  // ms: a bound that only a hang reaches

// A thread object that is not started: a stand-in peer for channel tests.
ref_auto_ptr<thread_wrapper_t> idle_peer(const char* name) {
    return tvn::make_ref<thread_wrapper_t>(tvn::thread_flag::attached, 0, nullptr, false, name);
}

TEST(pump, one_message_per_channel_per_walk_within_the_budget_then_the_whole_inbox) {
    auto target = idle_peer("target");
    target->create_notifier(false);
    counters per_channel[3], inbox;
    std::vector<int> order;  // 0..2 channels, 3 inbox
    std::vector<ref_auto_ptr<thread_wrapper_t>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(idle_peer("peer"));
        auto q = tvn::make_ref<tvn::o2o_msg_queue_t>(target->notifier(), peers.back().get(), 200, false);
        ASSERT_EQ(target->add_channel(peers.back(), q.get(), q.get()), 0);
        EXPECT_EQ(target->add_channel(peers.back(), q.get(), q.get()), 10);
        for (int k = 0; k < 100; ++k) {
            ASSERT_EQ(post_new(
                          &per_channel[i], [&](tvn::msg_it* m) { return q->post(m, nullptr); },
                          [&order, i] { order.push_back(i); }),
                      0);
        }
    }
    auto inbox_q = target->get_inbox();
    for (int k = 0; k < 5; ++k) {
        ASSERT_EQ(post_new(
                      &inbox, [&](tvn::msg_it* m) { return inbox_q->post(m, nullptr); },
                      [&order] { order.push_back(3); }),
                  0);
    }
    target->pump();  // the first pass only clears the changed-list flag
    order.clear();
    for (auto& c : per_channel)
        c.processed = 0;
    inbox.processed = 0;
    // The flag left after add_channel returned the first pass early, after one message.
    const uint32_t total = target->pump();
    int channel_messages = 0;
    for (auto& c : per_channel)
        channel_messages += c.processed;
    EXPECT_EQ(channel_messages, 102) << "34 walks of one message per channel";
    for (auto& c : per_channel)
        EXPECT_EQ(c.processed, 34);
    EXPECT_EQ(inbox.processed, 5) << "the inbox drains regardless of the budget";
    EXPECT_EQ(total, 107u);
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ(std::vector<int>(order.begin(), order.begin() + 6), (std::vector<int>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(order.back(), 3);
    for (auto& p : peers)
        target->remove_channel(p);
}

// Runs fn on thread t (through its inbox) and waits until it has run.
void run_on(thread_wrapper_t* t, std::function<void()> fn) {
    counters c;
    auto m = tvn::make_msg<counted_msg>(&c, std::move(fn));
    ASSERT_EQ(t->send_to_inbox(m.release()), 0);
}

class managed_threads : public testing::Test {
protected:
    void SetUp() override {
        mgr_ = tvn::thread_mgr_t::instance();
        const uint32_t flags = tvn::thread_flag::event | tvn::thread_flag::coalesce;
        a_ = mgr_->spawn(flags, 64, 1024, false, "test.a");
        b_ = mgr_->spawn(flags, 64, 1024, false, "test.b");
        ASSERT_TRUE(a_ && b_);
    }
    void TearDown() override { tvn::thread_mgr_t::shutdown(); }

    tvn::thread_mgr_t* mgr_ = nullptr;
    ref_auto_ptr<thread_wrapper_t> a_, b_;
};

TEST_F(managed_threads, spawned_threads_are_connected_both_ways_and_named) {
    EXPECT_TRUE(a_->is_connected(b_));
    EXPECT_TRUE(b_->is_connected(a_));
    EXPECT_FALSE(a_->is_connected(a_)) << "no channel to itself";
    EXPECT_EQ(mgr_->find_thread(a_->get_thread_id()).get(), a_.get());
    char name[16] = {};
    thread_wrapper_t* seen = nullptr;
    run_on(a_, [&] {
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = tvn::current_thread();
    });
    EXPECT_STREQ(name, "test.a");
    EXPECT_EQ(seen, a_.get());
    EXPECT_EQ(tvn::current_thread(), mgr_->main_thread())
        << "the thread that made the manager is its main thread";
}

// A message that changes the thread's channel list ends the pump's pass early; what queued
// behind it in the same wake-up is still handled, though an idle thread sleeps without a
// time-out and no further wake-up comes.
TEST_F(managed_threads, messages_behind_a_channel_change_are_handled_without_another_wake_up) {
    counters c;
    tvn::event_t busy(false), go(false), second(false);
    auto peer = idle_peer("peer");
    auto q = tvn::make_ref<tvn::o2o_msg_queue_t>(b_->notifier(), peer.get(), 8, true);
    // b is held busy while both messages queue in the one channel from this thread.
    ASSERT_EQ(post_new(
                  &c, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); },
                  [&] {
                      busy.set();
                      go.wait(kGenerous);
                  }),
              0);
    ASSERT_EQ(busy.wait(kGenerous), 0);
    ASSERT_EQ(post_new(
                  &c, [&](tvn::msg_it* m) { return b_->post(m); },
                  [&] { b_->add_channel(peer, q.get(), q.get()); }),
              0);
    ASSERT_EQ(post_new(
                  &c, [&](tvn::msg_it* m) { return b_->post(m); }, [&] { second.set(); }),
              0);
    go.set();
    EXPECT_EQ(second.wait(kGenerous), 0);
    run_on(b_, [&] { b_->remove_channel(peer); });
}

TEST_F(managed_threads, routing_of_posts_and_sends) {
    counters c;
    // From a managed thread: through its channel; from elsewhere: into the inbox.
    int from_a = -1, send_self = -1, no_channel = -1;
    tvn::event_t processed(false);
    run_on(a_, [&] {
        from_a = post_new(
            &c, [&](tvn::msg_it* m) { return b_->post(m); }, [&] { processed.set(); });
        send_self = a_->send(tvn::make_msg<counted_msg>(&c).get());
    });
    EXPECT_EQ(from_a, 0);
    EXPECT_EQ(processed.wait(kGenerous), 0);
    EXPECT_EQ(send_self, 12);
    // A managed thread without a channel to the target gets 5, not the inbox.
    auto lone = mgr_->spawn(tvn::thread_flag::event, 0, 1024, false, "test.lone");
    ASSERT_TRUE(lone);
    run_on(lone, [&] { no_channel = post_new(&c, [&](tvn::msg_it* m) { return b_->post(m); }); });
    EXPECT_EQ(no_channel, 5);
    // Posts follow the poster's channel list as it changes: a channel made or removed
    // between two posts to the same thread counts at once.
    counters changes;
    int after_connect = -1, after_remove = -1;
    tvn::event_t through(false);
    run_on(lone, [&] {
        ASSERT_EQ(lone->connect(b_, 8, 8), 0);
        after_connect = post_new(
            &changes, [&](tvn::msg_it* m) { return b_->post(m); }, [&] { through.set(); });
    });
    EXPECT_EQ(after_connect, 0);
    EXPECT_EQ(through.wait(kGenerous), 0);
    run_on(lone, [&] {
        ASSERT_EQ(lone->remove_channel(b_), 0);
        after_remove = post_new(&changes, [&](tvn::msg_it* m) { return b_->post(m); });
    });
    EXPECT_EQ(after_remove, 5);
    // Synchronous send between managed threads through their channel.
    int sent = -1;
    run_on(b_, [&] { sent = a_->send(tvn::make_msg<counted_msg>(&c).release()); });
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(c.processed, 2);
    EXPECT_EQ(c.released, 4) << "the refused and the self-sent message were released too";
    // From an unmanaged thread, send waits on the inbox.
    EXPECT_EQ(a_->send(tvn::make_msg<counted_msg>(&c).release()), 0);
    EXPECT_EQ(c.processed, 3);
    lone->stop();
}

TEST_F(managed_threads, stop_from_another_thread_tears_down_both_directions) {
    auto third = mgr_->spawn(tvn::thread_flag::event, 64, 1024, false, "test.c");
    ASSERT_TRUE(third && third->is_connected(b_) && b_->is_connected(third));
    int stopped = -1;
    run_on(a_, [&] { stopped = b_->stop(); });  // a managed caller
    EXPECT_EQ(stopped, 0);
    EXPECT_FALSE(b_->is_running());
    EXPECT_EQ(b_->channel_count(), 0u);
    EXPECT_FALSE(a_->is_connected(b_)) << "the caller dropped its side";
    run_on(third, [] {});  // the release notice has been processed by now
    EXPECT_FALSE(third->is_connected(b_)) << "other peers were told to release theirs";
    counters c;
    EXPECT_EQ(b_->post(tvn::make_msg<counted_msg>(&c).get()), 2);
    EXPECT_EQ(b_->stop(), 0) << "joins what is left";
    EXPECT_EQ(mgr_->find_thread(b_->get_thread_id()).get(), nullptr);
    third->stop();
}

TEST_F(managed_threads, messages_of_a_thread_that_stops_while_pumping_are_released_unprocessed) {
    counters c;
    tvn::event_t gate(false), blocked(false);
    // Hold b on a message while more queue up behind it in its inbox, then let b stop itself.
    ASSERT_EQ(post_new(
                  &c, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); },
                  [&] {
                      blocked.set();
                      gate.wait(tvn::event_t::kInfinite);
                  }),
              0);
    ASSERT_EQ(blocked.wait(kGenerous), 0);
    auto inbox = b_->get_inbox();
    ASSERT_TRUE(inbox->is_empty());
    int sync_result = -1;
    std::thread sender([&] { sync_result = b_->send_to_inbox(tvn::make_msg<counted_msg>(&c).release()); });
    while (inbox->is_empty())
        std::this_thread::yield();
    ASSERT_EQ(post_new(
                  &c, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); }, [&] { b_->stop(); }),
              0);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(post_new(&c, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); }), 0);
    gate.set();
    sender.join();
    EXPECT_EQ(sync_result, 0) << "a discarded send wakes its sender";
    EXPECT_EQ(b_->stop(), 0);
    EXPECT_EQ(c.processed, 3) << "the gate, the sent message and the stop ran; nothing after";
    EXPECT_EQ(c.released, 11) << "nothing leaked";
    EXPECT_EQ(inbox->post(tvn::make_msg<counted_msg>(&c).get(), nullptr), 2) << "closed for writers";
}

TEST_F(managed_threads, a_thread_stopping_itself_while_a_stop_from_outside_waits_runs_nothing_after) {
    counters c;
    tvn::event_t gate(false), blocked(false);
    ASSERT_EQ(post_new(
                  &c, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); },
                  [&] {
                      blocked.set();
                      gate.wait(tvn::event_t::kInfinite);
                  }),
              0);
    ASSERT_EQ(blocked.wait(kGenerous), 0);
    ASSERT_EQ(post_new(
                  &c, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); }, [&] { b_->stop(); }),
              0);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(post_new(&c, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); }), 0);
    // The outside stop marks b as stopping at once and then waits behind the queued messages.
    int outside = -1;
    std::thread stopper([&] { outside = b_->stop(); });
    while (b_->is_running())
        std::this_thread::yield();
    gate.set();
    stopper.join();
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(c.processed, 2) << "the gate and the stop ran; nothing after";
    EXPECT_EQ(c.released, 10) << "nothing leaked";
}

TEST_F(managed_threads, a_channel_kept_past_its_readers_end_releases_what_is_posted_to_it) {
    // a keeps its channel to b, as a socket keeps its channel to the network thread.
    tvn::ref_auto_ptr<tvn::w_msg_queue_it> to_b = a_->get_queue_to(b_);
    ASSERT_TRUE(to_b);
    ASSERT_NE(to_b.get(), static_cast<tvn::w_msg_queue_it*>(b_->get_inbox().get()));
    EXPECT_EQ(b_->stop(), 0);
    counters c;
    int posted = -1;
    run_on(a_, [&] {
        // It keeps the channel it is posted to: left queued, it would keep both for ever.
        auto m = tvn::make_msg<msg_test::keeping_msg>(&c, to_b.get());
        posted = to_b->post(m.get(), nullptr);
        if (posted == 0) m.release();
    });
    EXPECT_EQ(posted, 0);
    EXPECT_EQ(c.released, 1) << "nobody reads the channel any more: released at once";
    EXPECT_EQ(c.processed, 0);
}

TEST_F(managed_threads, what_a_stopping_peer_sent_before_it_let_go_is_still_handled) {
    counters hold;
    tvn::event_t gate(false), blocked(false);
    // b waits in a message from its inbox while a sends to it through their channel and then
    // stops: a's release notice lands in b's inbox, which b drains before its channels.
    ASSERT_EQ(post_new(
                  &hold, [&](tvn::msg_it* m) { return b_->post_to_inbox(m); },
                  [&] {
                      blocked.set();
                      gate.wait(tvn::event_t::kInfinite);
                  }),
              0);
    ASSERT_EQ(blocked.wait(kGenerous), 0);
    counters sent;
    int posted = -1;
    run_on(a_, [&] { posted = post_new(&sent, [&](tvn::msg_it* m) { return b_->post(m); }); });
    ASSERT_EQ(posted, 0);
    EXPECT_EQ(a_->stop(), 0);
    gate.set();
    run_on(b_, [] {});
    EXPECT_EQ(sent.processed, 1) << "handled before the channel went";
    EXPECT_EQ(sent.released, 1);
    EXPECT_FALSE(b_->is_connected(a_));
}

TEST_F(managed_threads, idle_wait_limits_and_parked_messages) {
    EXPECT_EQ(a_->idle_wait(), 100u) << "event threads start at 100 ms";
    EXPECT_EQ(a_->set_idle_wait(5), 0);
    EXPECT_EQ(a_->idle_wait(), 100u);
    EXPECT_EQ(a_->set_idle_wait(500), 0);
    EXPECT_EQ(a_->idle_wait(), 500u);
    EXPECT_EQ(a_->set_idle_wait(1001), 2);
    auto attached = idle_peer("attached");
    EXPECT_EQ(attached->idle_wait(), 10u);
    EXPECT_EQ(attached->set_idle_wait(5), 2);
    counters c;
    auto first = tvn::make_msg<counted_msg>(&c);
    EXPECT_EQ(attached->set_owner(first.get(), nullptr), 2);
    EXPECT_EQ(attached->set_owner(first.release(), b_), 0);
    EXPECT_EQ(attached->set_owner(tvn::make_msg<counted_msg>(&c).get(), b_), 12);
    EXPECT_TRUE(attached->has_owner());
    EXPECT_EQ(attached->repost_owner(), 0) << "no channel to the destination: released";
    EXPECT_EQ(attached->repost_owner(), 15);
    EXPECT_EQ(c.released, 2);
}

TEST(thread_base, join_time_out_leaves_the_thread_running_detached) {
    struct shared_state {
        tvn::event_t gate{false}, done{false};
    };
    auto state = std::make_shared<shared_state>();
    auto keep = std::make_unique<std::shared_ptr<shared_state>>(state);  // the thread's own hold
    {
        tvn::thread_base_t t;
        ASSERT_NE(t.start(
                      [](void* p) {
                          std::unique_ptr<std::shared_ptr<shared_state>> s(
                              static_cast<std::shared_ptr<shared_state>*>(p));
                          (*s)->gate.wait(tvn::event_t::kInfinite);
                          (*s)->done.set();
                      },
                      keep.release()),
                  0u);
        EXPECT_TRUE(t.is_started());
        const std::string log = msg_test::logged_during([&] { EXPECT_EQ(t.join(20), 16); });
        EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
        EXPECT_NE(log.find("thread_base_t::join time-out"), std::string::npos) << log;
        EXPECT_TRUE(t.is_stopped()) << "detached: nothing left to join";
        EXPECT_EQ(t.join(), 9);
    }  // the object goes; the thread does not
    EXPECT_EQ(state->done.wait(0), 16) << "still running, not killed";
    state->gate.set();
    EXPECT_EQ(state->done.wait(kGenerous), 0);
}

TEST(thread_base, join_results) {
    tvn::thread_base_t t;
    EXPECT_EQ(t.join(), 9);
    EXPECT_EQ(t.join(10), 0);
    tvn::event_t ran(false);
    ASSERT_NE(t.start([](void* e) { static_cast<tvn::event_t*>(e)->set(); }, &ran), 0u);
    EXPECT_EQ(ran.wait(kGenerous), 0);
    EXPECT_EQ(t.join(kGenerous), 0);
    EXPECT_EQ(t.clear_joinable(), 0);
    EXPECT_EQ(t.clear_joinable(), 12);
    EXPECT_EQ(t.join(10), 12);
}

}  // namespace
