/*
 * Drives the library's counted start-up and shut-down, and checks how the thread manager
 * registers, connects, relaxes and stops threads. The library_start_up tests that start the
 * library pair util_init and util_uninit themselves, while the thread_registry fixture starts it
 * before each test and gives it back afterwards. Wrappers are held by counted references, so a
 * test can still question a thread after it was stopped. Code that must run as a particular thread
 * is sent through that thread's inbox, and events hold a thread still where the result depends on
 * it reading nothing.
 */
#include "common/platform/util/thread_mgr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/log_control.h"
#include "common/platform/util/thread_wrapper.h"
#include "msg_test_support.h"

namespace thread_mgr_test {

using tvn::ref_auto_ptr;
using tvn::thread_wrapper_t;
namespace flag = tvn::thread_flag;

constexpr uint32_t kWorker = flag::event | flag::coalesce;

// Runs fn on thread t (through its inbox) and waits until it has run.
void run_on(thread_wrapper_t* t, std::function<void()> fn) {
    // The counters and whatever fn captures by reference live on the callers' stacks. That works
    // because the send returns only after fn has run; a plain post would not wait.
    msg_test::counters c;
    auto m = tvn::make_msg<msg_test::counted_msg>(&c, std::move(fn));
    ASSERT_EQ(t->send_to_inbox(m.release()), 0);
}

TEST(library_start_up, counted_init_and_uninit_and_a_clean_restart) {
    ASSERT_EQ(tvn::util_init(), 0);
    ASSERT_EQ(tvn::util_init(), 0);
    ASSERT_EQ(tvn::util_init(), 0);
    auto* mgr = tvn::thread_mgr_t::instance();
    ASSERT_NE(mgr, nullptr);
    // timer and worker keep their wrappers alive past the shut-down, so is_running() can still be
    // asked below.
    auto timer = mgr->find_by_type(tvn::thread_type::timer);
    ASSERT_TRUE(timer);
    // Without a name the thread is called after its type, here "vexo.user".
    auto worker = mgr->spawn(kWorker, 8192, tvn::thread_type::user, true, nullptr);
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->name(), "vexo.user");
    // Three starts are matched by three calls, which return 3, 2 and 0. The 0 comes with the
    // actual shut-down, and again when there is no user at all.
    EXPECT_EQ(tvn::util_uninit(), 3);
    EXPECT_EQ(tvn::util_uninit(), 2);
    EXPECT_EQ(tvn::thread_mgr_t::instance(), mgr) << "two users left: still running";
    EXPECT_TRUE(timer->is_running());
    EXPECT_TRUE(worker->is_running());

    EXPECT_EQ(tvn::util_uninit(), 0);
    EXPECT_FALSE(timer->is_running());
    EXPECT_FALSE(worker->is_running());
    EXPECT_EQ(tvn::thread_mgr_t::instance(), nullptr);
    EXPECT_EQ(tvn::current_thread(), nullptr);
    EXPECT_EQ(tvn::util_uninit(), 0) << "without a user: nothing";

    ASSERT_EQ(tvn::util_init(), 0);
    auto* again = tvn::thread_mgr_t::instance();
    ASSERT_NE(again, nullptr);
    auto new_timer = again->find_by_type(tvn::thread_type::timer);
    ASSERT_TRUE(new_timer);
    EXPECT_TRUE(new_timer->is_running());
    // The old wrapper is still referenced by timer, so its address cannot have been reused and
    // different pointers do mean a new object.
    EXPECT_NE(new_timer.get(), timer.get());
    EXPECT_EQ(tvn::current_thread(), again->main_thread());
    const std::string log = msg_test::log_contents();
    EXPECT_NE(log.find(std::string("This ") + tvn::util_banner()), std::string::npos);
    EXPECT_NE(log.find("thread_mgr_t ::thread_mgr_t() Linux"), std::string::npos);
    EXPECT_EQ(tvn::util_uninit(), 0);
}

TEST(library_start_up, a_restarted_library_routes_log_modules_again) {
    // The sink is declared outside the loop, so it outlives both runs of the library, which gets a
    // plain pointer to it.
    struct recording_log final : tvn::log_it {
        std::string text;
        int write(uint32_t, uint32_t, const char* data, uint32_t length) override {
            // The length is passed on, so data need not end with a zero.
            text.append(data, length);
            return 0;
        }
    } sink;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first start" : "after a shut-down");
        ASSERT_EQ(tvn::util_init(), 0);
        // The table is fetched anew in each round because util_uninit takes the old one down.
        tvn::log_control_t* table = tvn::log_control_t::instance();
        ASSERT_NE(table, nullptr);
        std::string name;
        EXPECT_TRUE(table->query(1, 3, &name, nullptr)) << "start-up registers its own module";
        EXPECT_EQ(name, "UTIL");
        tvn::register_log_module(40, "LATE");
        ASSERT_EQ(table->set_primary(40, 2, &sink), 0) << "a later registration takes effect";
        // Drops what earlier writes left in the sink. Otherwise the second round would find
        // "latelate".
        sink.text.clear();
        EXPECT_EQ(table->write(40, 2, "late", 4), 0);
        EXPECT_EQ(sink.text, "late");
        EXPECT_EQ(tvn::util_uninit(), 0);
        EXPECT_EQ(tvn::log_control_t::instance(), nullptr) << "shut-down takes the table down";
    }
}

TEST(library_start_up, banner_names_the_build_date_and_time) {
    // "UTIL has been built on: Mmm dd yyyy at hh:mm:ss", the day padded with a space.
    const std::string banner = tvn::util_banner();
    const std::string head = "UTIL has been built on: ";
    // 11 characters of date, 4 for " at " and 8 of time make 23, the length of shape. The
    // assertion stops the test before the loop could index past a shorter banner.
    ASSERT_EQ(banner.size(), head.size() + 11 + 4 + 8) << banner;
    EXPECT_EQ(banner.substr(0, head.size()), head);
    // 'A' stands for an upper-case letter, 'a' for a lower-case one, '9' for a digit and '_' for a
    // space or a digit; any other character must match itself.
    const std::string shape = "Aaa _9 9999 at 99:99:99";
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = banner[head.size() + i];
        const char want = shape[i];
        const bool ok = want == 'A'   ? std::isupper(c)
                        : want == 'a' ? std::islower(c)
                        : want == '9' ? std::isdigit(c)
                        : want == '_' ? (c == ' ' || std::isdigit(c))
                                      : c == want;
        EXPECT_TRUE(ok) << banner << " at " << i;
    }
}

class thread_registry : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(tvn::util_init(), 0);
        mgr_ = tvn::thread_mgr_t::instance();
        ASSERT_NE(mgr_, nullptr);
        timer_ = mgr_->find_by_type(tvn::thread_type::timer);
        ASSERT_TRUE(timer_);
    }
    void TearDown() override {
        // Repeats until 0, so further util_init calls made by a test would be given back too. With
        // no user left the first call already returns 0.
        while (tvn::util_uninit() > 0) {
        }
    }
    // Every channel of every thread, seen from the thread itself.
    void expect_no_channel_to_itself(const std::vector<ref_auto_ptr<thread_wrapper_t>>& threads) {
        for (const auto& t : threads)
            EXPECT_FALSE(t->is_connected(t)) << t->name();
    }

    tvn::thread_mgr_t* mgr_ = nullptr;
    ref_auto_ptr<thread_wrapper_t> timer_;
};

TEST_F(thread_registry, start_up_attaches_the_main_thread_and_starts_one_timer_thread) {
    auto main = mgr_->find_by_type(tvn::thread_type::main);
    ASSERT_TRUE(main);
    EXPECT_EQ(main.get(), tvn::current_thread());
    EXPECT_EQ(main->type(), 0);
    EXPECT_TRUE(main->needs_timer());
    EXPECT_NE(main->timer_queue(), nullptr);
    // The calling type stands for whichever thread asks, which is the main thread here.
    EXPECT_EQ(mgr_->find_by_type(tvn::thread_type::calling).get(), main.get());
    EXPECT_EQ(timer_->name(), "vexo.timer.do");
    EXPECT_EQ(timer_->idle_wait(), 100u);
    EXPECT_TRUE(main->is_connected(timer_)) << "the main thread has timers";

    for (uint32_t flags : {kWorker, flag::attached, flag::io}) {
        auto second = mgr_->spawn(flags, 64, tvn::thread_type::timer, true, "another");
        EXPECT_EQ(second.get(), timer_.get()) << "one timer thread, whatever the flags";
    }
    EXPECT_EQ(mgr_->spawn(flag::attached, 64, 7, true, "again").get(), main.get())
        << "a registered thread attaching again gets its wrapper back";
    EXPECT_FALSE(mgr_->spawn(0x4, 64, 7, true, "no kind"));
}

TEST_F(thread_registry, channels_follow_the_spawn_rules) {
    auto main = mgr_->main_thread();
    // The second argument sizes the channels and the fourth asks for timers. timed and plain
    // differ only in the timers; lone has neither channel nodes nor timers.
    auto timed = mgr_->spawn(kWorker, 128, tvn::thread_type::user, true, "timed");
    auto plain = mgr_->spawn(kWorker, 128, tvn::thread_type::user, false, "plain");
    auto lone = mgr_->spawn(kWorker, 0, 7, false, "lone");
    ASSERT_TRUE(timed && plain && lone);

    EXPECT_TRUE(timed->is_connected(timer_)) << "it has timers";
    EXPECT_FALSE(plain->is_connected(timer_)) << "no timers: no channel with the timer thread";
    EXPECT_TRUE(timed->is_connected(plain) && plain->is_connected(timed));
    EXPECT_TRUE(timed->is_connected(main) && main->is_connected(timed));

    EXPECT_EQ(lone->channel_count(), 1u) << "channel_nodes 0: only the timer thread";
    EXPECT_TRUE(lone->is_connected(timer_));
    run_on(timer_, [] {});  // the timer thread installed its side by now
    EXPECT_TRUE(timer_->is_connected(lone));
    // 32 nodes towards the timer thread: held in a message, it reads nothing meanwhile.
    msg_test::counters c;
    tvn::event_t blocked(false), gate(false);
    // Posted and not sent: a send would wait for this message to finish, while the message waits
    // for the gate that this thread opens further down.
    ASSERT_EQ(msg_test::post_new(
                  &c, [&](tvn::msg_it* m) { return timer_->post_to_inbox(m); },
                  [&] {
                      blocked.set();
                      gate.wait(tvn::event_t::kInfinite);
                  }),
              0);
    // From here on the timer thread is known to sit in the message. Posting earlier would let it
    // read some of the queue and move the point of refusal.
    ASSERT_EQ(blocked.wait(20000), 0);
    int refused_at = -1;
    // The posts have to come from lone itself, because post picks the channel by the calling
    // thread.
    run_on(lone, [&] {
        for (int i = 0; i < 40 && refused_at < 0; ++i) {
            // Result 3 means the ring is full. The loop ends there, so refused_at equals the
            // number of accepted messages: indexes 0 to 30 pass and 31 is refused.
            if (msg_test::post_new(&c, [&](tvn::msg_it* m) { return timer_->post(m); }) == 3) refused_at = i;
        }
    });
    gate.set();
    EXPECT_EQ(refused_at, 31) << "a ring of 32 nodes holds 31 messages";
    // The queued messages point at this frame's counters: let the timer thread finish them.
    while (c.released.load() < refused_at + 2)
        std::this_thread::yield();

    auto network =
        mgr_->spawn(flag::io | flag::coalesce, 8192, tvn::thread_type::network, true, "vexo.network");
    ASSERT_TRUE(network);
    // Asks for timers but names the network thread as its peer, and so ends up with that single
    // channel and none to the timer thread.
    auto user_of_network =
        mgr_->spawn(kWorker, 64, tvn::thread_type::user, true, "net user", tvn::spawn_connect::network);
    ASSERT_TRUE(user_of_network);
    EXPECT_EQ(user_of_network->channel_count(), 1u);
    EXPECT_TRUE(user_of_network->is_connected(network));
    // The caller is the thread running the test, so the one channel leads to main.
    auto with_caller = mgr_->spawn(kWorker, 64, 9, true, "with caller", tvn::spawn_connect::caller);
    EXPECT_EQ(with_caller->channel_count(), 1u);
    EXPECT_TRUE(with_caller->is_connected(main));
    EXPECT_EQ(mgr_->find_by_type(tvn::thread_type::network).get(), network.get());

    expect_no_channel_to_itself({main, timer_, timed, plain, lone, network, user_of_network, with_caller});
}

TEST_F(thread_registry, relaxing_sets_every_idle_wait_to_500_ms_and_later_threads_follow) {
    auto worker = mgr_->spawn(kWorker, 64, tvn::thread_type::user, true, nullptr);
    auto io = mgr_->spawn(flag::io | flag::coalesce, 64, tvn::thread_type::network, true, "vexo.network");
    EXPECT_EQ(worker->idle_wait(), 100u) << "event threads keep 100 ms under the default of 10";
    EXPECT_EQ(io->idle_wait(), 10u);
    // Changes the running threads and the manager's default alike. With the old default, the io
    // thread spawned below would start at 10 ms.
    EXPECT_EQ(mgr_->relax_all_threads(), 0);
    // main_thread() returns a plain pointer, so the others are unwrapped to give the list a single
    // element type.
    for (auto* t : {worker.get(), io.get(), timer_.get(), mgr_->main_thread()})
        EXPECT_EQ(t->idle_wait(), 500u) << t->name();
    auto later = mgr_->spawn(flag::io | flag::coalesce, 64, 5, true, "later");
    EXPECT_EQ(later->idle_wait(), 500u);
    EXPECT_EQ(mgr_->default_idle_wait(), 500u);
}

TEST_F(thread_registry, stopping_by_id_and_by_type) {
    auto a = mgr_->spawn(kWorker, 64, tvn::thread_type::user, true, "a");
    auto b = mgr_->spawn(kWorker, 64, tvn::thread_type::user, true, "b");
    auto c = mgr_->spawn(kWorker, 64, 3, true, "c");
    const uint32_t c_id = c->get_thread_id();
    // Only c is stopped by its id; a and b keep running until the stop by type takes both at once.
    EXPECT_EQ(mgr_->stop_thread(c_id), 0);
    EXPECT_FALSE(c->is_running());
    EXPECT_EQ(mgr_->stop_thread(c_id), 5) << "unregistered";
    EXPECT_EQ(mgr_->find_thread(c_id).get(), nullptr);
    EXPECT_EQ(mgr_->stop_threads_of_type(tvn::thread_type::user), 0);
    EXPECT_FALSE(a->is_running());
    EXPECT_FALSE(b->is_running());
    EXPECT_FALSE(mgr_->find_by_type(tvn::thread_type::user));
    EXPECT_TRUE(timer_->is_running());
    EXPECT_EQ(mgr_->detach(nullptr), 2);

    bool ran = false;
    // ran is a plain bool, so it may be read only after join() has returned, which orders the
    // thread's write before the check.
    auto t = tvn::create_thread([](void* p) { *static_cast<bool*>(p) = true; }, &ran);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->join(), 0);
    EXPECT_TRUE(ran);
}

}  // namespace
