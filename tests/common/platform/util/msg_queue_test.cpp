/*
 * Exercises the ring channel, the inbox queue and the messages they carry, often with one thread
 * writing and another reading. In most tests messages count their processing and release in a
 * counters object and notifiers count wake-ups, and the totals are compared with what was posted.
 * A post that answers 0 has taken over the caller's reference, while 3 means full and leaves the
 * reference with the caller. Whoever pops a message must release it. Counters and notifiers are
 * handed over as raw pointers, so they are declared before the queue and outlive it.
 */
#include "common/platform/util/msg_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/platform/util/clock.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "msg_test_support.h"

namespace msg_queue_test {

using msg_test::counted_msg;
using msg_test::counters;
using msg_test::counting_notifier;
using msg_test::post_new;

// It has no lock, so the test reads it only after the reader is joined, on the same thread that
// pumps the writer.
struct recording_sink final : tvn::msg_queue_sink_it {
    void on_message_push(int status) override {
        statuses.push_back(status);
        thread_id = tvn::calling_thread_id();
    }
    std::vector<int> statuses;
    uint32_t thread_id = 0;
};

TEST(o2o_msg_queue, full_channel_tells_the_blocked_sink_on_the_writer_thread_after_a_read) {
    // The writer is this thread, attached; its inbox receives the drain notice.
    auto writer = tvn::thread_mgr_t::instance()->spawn(tvn::thread_flag::attached, 16, 0, false, "writer");
    ASSERT_TRUE(writer);
    counting_notifier reader_wakeup;
    counters c;
    recording_sink sink;
    {
        // The inner block destroys the channel before the released total is checked and the thread
        // manager shuts down. The channel is given the writer as a raw pointer, so the writer
        // stays in the outer scope.
        auto q = tvn::make_ref<tvn::o2o_msg_queue_t>(&reader_wakeup, writer.get(), 4, false);
        auto post = [&](tvn::msg_it* m) { return q->post(m, &sink); };
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(post_new(&c, post), 0);
        EXPECT_EQ(q->size(), 3);
        // This refused post is also what lists the sink for the drain notice, which is why
        // add_sink below answers 10, the code for a duplicate.
        EXPECT_EQ(post_new(&c, post), 3) << "4 nodes take 3 messages";
        EXPECT_EQ(c.released, 1) << "a refused message stays with the caller, which released it";
        EXPECT_EQ(q->state(), tvn::msg_queue_base_t::kWasFull);
        EXPECT_EQ(q->add_sink(&sink), 10) << "the blocked sink is listed once";

        // The reader's pop posts the notice; the writer's next pump delivers it.
        std::thread reader([&] {
            tvn::msg_it* m = nullptr;
            ASSERT_EQ(q->pop(&m), 0);
            m->release();
        });
        // With the reader joined, its pop is over, so an empty status list proves that the notice
        // was queued and not delivered from inside pop.
        reader.join();
        EXPECT_TRUE(sink.statuses.empty()) << "not on the reader thread";
        // Pumps the writer's inbox on the test's own thread, hence the thread id expected below.
        writer->run(nullptr);
        EXPECT_EQ(sink.statuses, std::vector<int>{0});
        EXPECT_EQ(sink.thread_id, tvn::calling_thread_id());
        EXPECT_EQ(q->state(), tvn::msg_queue_base_t::kNormal);
        // 5 is the answer for a sink that is not in the list.
        EXPECT_EQ(q->remove_sink(&sink), 5) << "the notice emptied the list";
    }
    // Four messages were made: one refused, one popped and released by the reader, and two still
    // queued when the block ended.
    EXPECT_EQ(c.released, 4) << "destroying the channel released what it held";
    EXPECT_EQ(c.processed, 0);
    tvn::thread_mgr_t::shutdown();
}

TEST(o2o_msg_queue, a_channel_its_reader_closed_releases_what_it_holds_and_all_that_follows) {
    counting_notifier reader_wakeup;
    counters c;
    auto q = tvn::make_ref<tvn::o2o_msg_queue_t>(&reader_wakeup, nullptr, 8, false);
    auto post = [&](tvn::msg_it* m) { return q->post(m, nullptr); };
    ASSERT_EQ(post_new(&c, post), 0);
    // A message that keeps the channel it waits in: only a release breaks the circle.
    auto keeping = tvn::make_msg<msg_test::keeping_msg>(&c, static_cast<tvn::w_msg_queue_it*>(q.get()));
    ASSERT_EQ(q->post(keeping.get(), nullptr), 0);
    // On the smart pointer, release() only detaches: the queue now owns the reference, and
    // dropping it here as well would release the message twice. On a message itself, release()
    // gives the reference up.
    keeping.release();
    // One reference is q's own, the other is held by the queued message.
    EXPECT_EQ(q->count(), 2);

    q->close_reading();
    EXPECT_TRUE(q->is_closed());
    EXPECT_EQ(c.released, 2) << "what was queued is released";
    EXPECT_EQ(q->count(), 1) << "the message that kept the channel let go of it";
    EXPECT_TRUE(q->is_empty());

    // The posts before the close have already notified the reader, so the later check compares
    // against this snapshot and not against 0.
    const int wakeups = reader_wakeup.notified;
    EXPECT_EQ(post_new(&c, post), 0) << "a later post is taken";
    EXPECT_EQ(c.released, 3) << "and released at once";
    // With kNoTimeout, a send that did wait for processing would hang the test here.
    EXPECT_EQ(q->send(tvn::make_msg<counted_msg>(&c).release(), nullptr, tvn::kNoTimeout), 0)
        << "a send does not wait for a reader that is gone";
    EXPECT_EQ(c.released, 4);
    EXPECT_TRUE(q->is_empty());
    EXPECT_EQ(reader_wakeup.notified, wakeups) << "nobody is woken";
    EXPECT_EQ(c.processed, 0);
}

TEST(o2o_msg_queue, a_writer_racing_the_closing_reader_leaves_nothing_behind) {
    // Many rounds of a reader that takes a few messages and closes while its writer posts on.
    constexpr int kRounds = 200;
    constexpr int kMessages = 1000;
    for (int round = 0; round < kRounds; ++round) {
        counting_notifier reader_wakeup;
        counters c;
        auto q = tvn::make_ref<tvn::o2o_msg_queue_t>(&reader_wakeup, nullptr, 1024, false);
        std::thread writer([&] {
            for (int i = 0; i < kMessages; ++i) {
                auto m = tvn::make_msg<counted_msg>(&c);
                // A refused message still belongs to m, so the same one can be offered again until
                // it is taken; only then may m detach from it.
                while (q->post(m.get(), nullptr) == 3)
                    std::this_thread::yield();  // the reader is behind
                m.release();
            }
        });
        // Gives 0 to 6 reads, so some rounds close the channel before anything was taken.
        const int read = round % 7;
        for (int taken = 0; taken < read;) {
            tvn::msg_it* m = nullptr;
            // A non-zero answer means nothing is queued yet, so the reader spins until the writer
            // catches up.
            if (q->pop(&m) != 0) continue;
            m->process();
            m->release();
            ++taken;
        }
        q->close_reading();  // while the writer still writes, most of the time
        // The writer uses c and q by reference, so it must end before the totals are read and
        // before both go out of scope.
        writer.join();
        ASSERT_EQ(c.processed, read);
        ASSERT_EQ(c.released, kMessages)
            << "round " << round << ": every message released, whether read, queued at the close or after it";
    }
}

// The queued count follows every post and read, across many turns of the ring, and a close
// brings it to 0.
TEST(o2o_msg_queue, the_queued_count_follows_posts_and_reads_around_the_ring) {
    counting_notifier n;
    counters c;
    // 8 nodes hold 7 messages, the limit that the loop below tests for.
    auto q = tvn::make_ref<tvn::o2o_msg_queue_t>(&n, nullptr, 8, true);
    auto post = [&](tvn::msg_it* m) { return q->post(m, nullptr); };
    int32_t queued = 0, made = 0;
    for (int round = 0; round < 40; ++round) {
        // Posts and reads of varying lengths, so the ring's ends meet at every node.
        for (int i = 0; i < 1 + round % 7; ++i) {
            const int r = post_new(&c, post);
            // Refused messages count too, because post_new releases them; that is why released
            // equals made at the end.
            ++made;
            // The ring first fills in round 6: round 5 posts 6 and reads 1, leaving 5, then round
            // 6 posts 7, of which 2 fit and 5 are refused.
            if (queued == 7) {
                ASSERT_EQ(r, 3) << "round " << round;
            } else {
                ASSERT_EQ(r, 0) << "round " << round;
                ++queued;
            }
            ASSERT_EQ(q->size(), queued);
        }
        for (int i = 0; i < 1 + round % 5 && queued > 0; ++i) {
            tvn::msg_it* m = nullptr;
            ASSERT_EQ(q->pop(&m), 0);
            m->release();
            ASSERT_EQ(q->size(), --queued);
        }
    }
    // Makes sure that the close has something to release. Round 34 ends with 2 queued, and rounds
    // 35 to 39 read as many as they post, so 2 remain.
    ASSERT_GT(queued, 0);
    q->close_reading();
    EXPECT_EQ(q->size(), 0);
    EXPECT_EQ(c.released, made) << "what was still queued went with the close";
}

// A reader that sleeps whenever its coalescing channel is empty is woken for every burst,
// however the bursts and its sleeps interleave, and takes the messages in order.
TEST(o2o_msg_queue, a_sleeping_reader_of_a_coalescing_channel_misses_no_wake_up) {
    constexpr int kMessages = 200000;
    tvn::notifier_event_t wakeup(false, false);
    auto q = tvn::make_ref<tvn::o2o_msg_queue_t>(&wakeup, nullptr, 64, true);
    struct seq_msg final : tvn::msg_it {
        explicit seq_msg(int n) : msg_it(0), n(n) {}
        void process() override {}
        int n;
    };
    std::thread writer([&] {
        for (int i = 0; i < kMessages; ++i) {
            auto m = tvn::make_msg<seq_msg>(i);
            // This loop also ends once the reader has closed the channel, since posts are then
            // answered with 0.
            while (q->post(m.get(), nullptr) == 3)
                std::this_thread::yield();
            m.release();
            // The pauses give the reader time to empty the ring and fall asleep, so that the next
            // post has to wake it.
            if (i % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    int next = 0, lost = 0, out_of_order = 0;
    while (next < kMessages && lost == 0) {
        tvn::msg_it* m = nullptr;
        if (q->pop(&m) == 0) {
            // Adds 1 when the number differs from the expected one; next advances either way. The
            // cast holds because only seq_msg objects are posted here.
            out_of_order += static_cast<seq_msg*>(m)->n != next++;
            m->release();
            continue;
        }
        // Empty: sleep until woken. A wait that runs out with a message queued lost its
        // wake-up (no burst pauses anywhere near this long).
        const uint32_t before = tvn::precise_ms();
        wakeup.wait(2000, false);
        // Both conditions are needed: a long wait on an empty queue is no loss, and a message
        // found after a short wait came with its wake-up. The unsigned difference stays right when
        // the tick wraps.
        if (tvn::precise_ms() - before >= 2000 && !q->is_empty()) ++lost;
    }
    q->close_reading();  // a reader that gave up lets the writer finish
    writer.join();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(next, kMessages);
}

TEST(msg_queue, wake_ups_with_and_without_coalescing) {
    struct wake_case {
        const char* name;
        bool coalesce;
        bool channel;
        int expect_wakeups;  // for 3 posts, a failed 4th, a pop, then one more post
    };
    const wake_case cases[] = {
        {"channel, every post", false, true, 5},
        {"channel, empty to non-empty only", true, true, 1},
        {"inbox, every post", false, false, 5},
        {"inbox, empty to non-empty only", true, false, 1},
    };
    for (const auto& wc : cases) {
        SCOPED_TRACE(wc.name);
        counting_notifier n;
        counters c;
        tvn::ref_auto_ptr<tvn::rw_msg_queue_it> q;
        if (wc.channel) {
            // The temporary drops its reference at the end of the statement, so the queue lives on
            // through the one q holds.
            q = tvn::make_ref<tvn::o2o_msg_queue_t>(&n, nullptr, 4, wc.coalesce).get();
        } else {
            q = tvn::make_ref<tvn::msg_queue_t>(&n, wc.coalesce).get();
        }
        auto post = [&](tvn::msg_it* m) { return q->post(m, nullptr); };
        // The channel's 4 nodes hold 3 messages; the inbox is expected to hold 1023.
        const int fill = wc.channel ? 3 : 1023;
        for (int i = 0; i < fill; ++i)
            ASSERT_EQ(post_new(&c, post), 0);
        EXPECT_EQ(post_new(&c, post), 3);
        tvn::msg_it* m = nullptr;
        ASSERT_EQ(static_cast<tvn::r_msg_queue_it*>(q.get())->pop(&m), 0);
        m->release();
        EXPECT_EQ(post_new(&c, post), 0);
        // Without coalescing the refused post notifies as well: 3 + 1 + 1 = 5 for the channel.
        // With it only the first post counts, because the pop leaves the queue non-empty and the
        // last post finds it so.
        EXPECT_EQ(n.notified, wc.coalesce ? 1 : fill + 2);
    }
}

TEST(msg_queue, send_to_a_full_queue_answers_3_without_taking_the_message) {
    counting_notifier n;
    counters c;
    auto q = tvn::make_ref<tvn::o2o_msg_queue_t>(&n, nullptr, 2, false);
    auto post = [&](tvn::msg_it* m) { return q->post(m, nullptr); };
    ASSERT_EQ(post_new(&c, post), 0);
    // Lives on the stack, so the queue must neither keep nor release it.
    counted_msg kept(&c);
    EXPECT_EQ(q->send(&kept, nullptr, tvn::kNoTimeout), 3);
    EXPECT_EQ(q->size(), 1);
    EXPECT_EQ(c.released, 0);
}

TEST(msg_queue, send_waits_for_processing_or_times_out_and_is_processed_later) {
    counting_notifier n;
    counters c;
    auto q = tvn::make_ref<tvn::msg_queue_t>(&n, false);
    // One set of go must let just one wait through. If it stayed set, the reader would take the
    // second message at once and the send below would not time out.
    tvn::event_t queued(false), go(false);
    // A reader that takes one message whenever told to.
    std::thread reader([&] {
        for (int i = 0; i < 2; ++i) {
            go.wait(tvn::event_t::kInfinite);
            tvn::msg_it* m = nullptr;
            // go is set before the message is sent, so the reader may get here first and has to
            // retry.
            while (q->pop(&m) != 0)
                std::this_thread::yield();
            m->process();
            m->release();
        }
    });
    {
        auto m = tvn::make_msg<counted_msg>(&c);
        go.set();
        EXPECT_EQ(q->send(m.release(), nullptr, tvn::kNoTimeout), 0);
        EXPECT_EQ(c.processed, 1) << "processed before send returned";
        // Expects send to return only after the reader's release, not merely after process().
        EXPECT_EQ(c.released, 1);
    }
    {
        auto m = tvn::make_msg<counted_msg>(&c);
        // After a time-out the message stays queued and the queue keeps its reference, so the
        // caller must not release it.
        EXPECT_EQ(q->send(m.release(), nullptr, 20), 16) << "nobody reads: time-out";
        EXPECT_EQ(c.processed, 1);
        go.set();
    }
    reader.join();
    EXPECT_EQ(c.processed, 2) << "the timed-out message was still processed later";
    EXPECT_EQ(c.released, 2);
}

TEST(msg_queue, discarded_sync_message_wakes_its_sender) {
    counting_notifier n;
    counters c;
    auto q = tvn::make_ref<tvn::msg_queue_t>(&n, false);
    // Starts at a value send is not expected to return, so the 0 below must come from send. That 0
    // does not mean the message was processed.
    int result = -1;
    std::thread sender(
        [&] { result = q->send(tvn::make_msg<counted_msg>(&c).release(), nullptr, tvn::kNoTimeout); });
    // The single pop below is asserted, so the message has to be queued first.
    while (q->is_empty())
        std::this_thread::yield();
    tvn::msg_it* m = nullptr;
    ASSERT_EQ(q->pop(&m), 0);
    m->release();  // released without processing, as a stopping thread does
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(c.processed, 0);
    EXPECT_EQ(c.released, 1);
}

TEST(msg_queue, sink_list_results) {
    counting_notifier n;
    auto q = tvn::make_ref<tvn::msg_queue_t>(&n, false);
    recording_sink a, b;
    EXPECT_EQ(q->add_sink(nullptr), 2);
    EXPECT_EQ(q->add_sink(&a), 0);
    EXPECT_EQ(q->add_sink(&a), 10);
    EXPECT_EQ(q->remove_sink(&b), 5);
    EXPECT_EQ(q->remove_sink(nullptr), 2);
    EXPECT_EQ(q->remove_sink(&a), 0);
    // The cast fixes which base's address query must return.
    EXPECT_EQ(q->query(tvn::iid_queriable, 0), static_cast<tvn::rw_msg_queue_it*>(q.get()));
    EXPECT_NE(q->query(tvn::iid_ref_count, 1), nullptr);
}

TEST(msg_it, expiry_by_age_and_timeout) {
    tvn::publish_clocks();  // freezes the tick for this test
    const uint32_t now = tvn::now_ms();
    counters c;
    struct expiry_case {
        uint32_t timeout, age;
        bool expired;
    };
    // A message expires only when its age exceeds the timeout: with 10, age 10 is still valid and
    // 11 is not. kNoTimeout holds even at an age of 0xFFFFFFFE.
    const expiry_case cases[] = {
        {0, 0, false}, {0, 1, true}, {10, 10, false}, {10, 11, true}, {tvn::kNoTimeout, 0xFFFFFFFE, false}};
    for (const auto& e : cases) {
        counted_msg m(&c);
        m.set_timeout(e.timeout);
        // The subtraction may wrap: age 0xFFFFFFFE gives now + 2, and now minus that is 0xFFFFFFFE
        // again.
        m.set_created(now - e.age);
        EXPECT_EQ(m.is_expired(), e.expired) << "timeout " << e.timeout << " age " << e.age;
    }
    tvn::withdraw_published_clocks();
}

TEST(msg_it, release_after_more_than_5s_logs_one_warning) {
    // With the tick frozen, the age at release is exactly the one set, so the log text can be
    // matched down to 5001.
    tvn::publish_clocks();
    const uint32_t now = tvn::now_ms();
    counters c;
    for (uint32_t age : {5000u, 5001u}) {
        auto* m = tvn::make_msg<counted_msg>(&c).release();
        m->set_created(now - age);
        // Only the release runs inside the capture, so the text holds what it logged and nothing
        // from the setup.
        const std::string out = msg_test::logged_during([m] { m->release(); });
        if (age == 5000) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find("WARNING"), std::string::npos);
            EXPECT_NE(
                out.find("msg_it::release the message stay in message queue over 5s, used = 5001 m_ticks ="),
                std::string::npos)
                << out;
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
        }
    }
    tvn::withdraw_published_clocks();
}

}  // namespace
