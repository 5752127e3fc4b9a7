// Contracts checked in debug builds: a broken one stops the program and names itself, a kept
// one is evaluated once; a thread checker tells its owner thread from every other.
#include "common/platform/util/check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/platform/util/ref_count.h"

namespace miravon::test {
// Whether a check in a file built without the checks evaluates its condition.
bool compiled_out_check_evaluates();
}  // namespace miravon::test

namespace check_test {

TEST(dcheck, a_broken_contract_stops_the_program_and_names_itself) {
    if (!TVN_DCHECK_IS_ON()) GTEST_SKIP() << "this build compiles the checks out";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int evaluated = 0;
    TVN_DCHECK(++evaluated == 1);
    EXPECT_EQ(evaluated, 1);
    EXPECT_DEATH(TVN_DCHECK(evaluated == 2), "check_test.cpp:[0-9]+: TVN_DCHECK failed: evaluated == 2");
}

TEST(dcheck, compiled_out_evaluates_nothing) {
    EXPECT_FALSE(miravon::test::compiled_out_check_evaluates());
}

// A second thread that runs one call at a time for the test and stays the same thread
// throughout, so that its id can be handed out before it is asked.
class second_thread {
public:
    second_thread() : thread_([this] { serve(); }) {
        run([this] {
            id_ = static_cast<uint32_t>(::gettid());
            return true;
        });
    }
    ~second_thread() {
        {
            std::lock_guard hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    uint32_t id() const { return id_; }
    bool run(std::function<bool()> fn) {
        std::unique_lock hold(lock_);
        job_ = std::move(fn);
        changed_.notify_all();
        changed_.wait(hold, [&] { return !job_; });
        return result_;
    }

private:
    void serve() {
        std::unique_lock hold(lock_);
        for (;;) {
            changed_.wait(hold, [&] { return stop_ || job_; });
            if (stop_) return;
            result_ = job_();
            job_ = nullptr;
            changed_.notify_all();
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::function<bool()> job_;
    bool result_ = false;
    bool stop_ = false;
    uint32_t id_ = 0;
    std::thread thread_;
};

TEST(thread_checker, owns_the_thread_it_was_made_on_given_or_first_asked_on) {
    second_thread other;
    const auto here = static_cast<uint32_t>(::gettid());
    struct owner_case {
        const char* name;
        std::function<tvn::thread_checker()> make;
        bool other_asks_first;
        bool first_answer, second_answer;  // the first asker's, then the other thread's
        bool owned_by_other;
    };
    const owner_case cases[] = {
        {"made here", [] { return tvn::thread_checker(); }, false, true, false, false},
        {"made here, asked elsewhere first", [] { return tvn::thread_checker(); }, true, false, true, false},
        {"given the other thread", [&] { return tvn::thread_checker(other.id()); }, false, false, true, true},
        {"without an owner: the first asker", [] { return tvn::thread_checker(0); }, true, true, false, true},
        {"detached: the first asker",
         [] {
             tvn::thread_checker checker;
             checker.detach_from_thread();
             return checker;
         },
         true, true, false, true},
        {"a copy keeps the owner",
         [&] {
             const tvn::thread_checker original(other.id());
             return tvn::thread_checker(original);
         },
         false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const tvn::thread_checker checker = c.make();
        const auto ask = [&] { return checker.on_owner_thread(); };
        const bool first = c.other_asks_first ? other.run(ask) : ask();
        const bool second = c.other_asks_first ? ask() : other.run(ask);
        EXPECT_EQ(first, c.first_answer);
        EXPECT_EQ(second, c.second_answer);
        EXPECT_EQ(checker.thread_id(), c.owned_by_other ? other.id() : here);
    }
}

}  // namespace
