/*
 * Tests how tvn::async_sockets_pk_t picks one connection out of several candidates and reports a
 * single outcome to its owner. The candidates are fakes: connect just stores the pack's sink, and
 * the test later calls report to decide how that connect ended. The fixture adds the candidates,
 * starts the pack on the network thread and drops it there. A test must wait for a candidate's
 * connect before reporting on it, because the report goes through the stored sink.
 */
#include "common/platform/net/async_sockets_pack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "net_loop_support.h"
#include "net_test_support.h"

namespace async_sockets_pack_test {

using net_test::ctx;
using net_test::network_thread;
using net_test::recording_sink;
using tvn::make_ref;
using tvn::ref_auto_ptr;

// A candidate socket whose connect the test watches and whose outcome the test decides.
class candidate_socket final : public net_test::stub_socket {
public:
    int connect(tvn::socket_ctx_t*, tvn::async_socket_sink_it* s, uint32_t time_wait,
                tvn::proxy_ctx_t*) override {
        std::lock_guard<std::mutex> lock(m_);
        // The stored sink doubles as the mark that this candidate was started, which wait_connect
        // and started look for.
        sink_ = s;
        time_wait_ = time_wait;
        cv_.notify_all();
        return 0;
    }
    int close(int32_t reason) override {
        std::lock_guard<std::mutex> lock(m_);
        closed_ = true;
        return 0;
    }
    int set_opt(int32_t, void*) override { return 0; }
    int get_opt(int32_t, void*) override { return 2; }
    void set_sink(tvn::async_socket_sink_it* s) override {
        std::lock_guard<std::mutex> lock(m_);
        // Replaces the sink stored by connect. After a win the tests find the owner here, so later
        // events of that socket bypass the pack.
        sink_ = s;
    }
    tvn::async_socket_sink_it* get_sink() override { return sink_; }

    bool wait_connect() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate is checked before sleeping, so a connect that came before this call is not
        // missed. False means the time bound passed without one.
        return cv_.wait_for(lock, net_test::kBound, [&] { return sink_ != nullptr; });
    }
    bool started() {
        std::lock_guard<std::mutex> lock(m_);
        return sink_ != nullptr;
    }
    bool closed() {
        std::lock_guard<std::mutex> lock(m_);
        return closed_;
    }
    uint32_t time_wait() {
        std::lock_guard<std::mutex> lock(m_);
        return time_wait_;
    }
    // The connect's outcome, told to whoever listens now (on the pack's thread).
    void report(network_thread& net, int32_t result) {
        net.run([&] { sink_->on_accept(result, this, net.thread()); });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    tvn::async_socket_sink_it* sink_ = nullptr;
    uint32_t time_wait_ = 0;
    bool closed_ = false;
};

// Holds the network thread, the pack, its candidates in order of preference, and the owner's sink.
// The candidates stay referenced here, so they can be inspected after the pack has closed them.
struct pack_fixture {
    network_thread net;
    ref_auto_ptr<tvn::async_sockets_pk_t> pack;
    std::vector<ref_auto_ptr<candidate_socket>> sockets;
    ref_auto_ptr<recording_sink> owner = make_ref<recording_sink>();

    pack_fixture(bool first_wins, std::vector<uint32_t> delays, uint32_t total_ms) {
        pack = tvn::async_sockets_pk_t::create(first_wins);
        auto remote = ctx("tcp://127.0.0.1:9");
        for (uint32_t delay : delays) {
            sockets.push_back(make_ref<candidate_socket>());
            // Each candidate asks for up to 60000 ms of connect time and differs from the others
            // just by its delay.
            EXPECT_EQ(pack->add(sockets.back(), remote, 60000, nullptr, delay), 0);
        }
        net.run([&] { EXPECT_EQ(pack->start(owner, total_ms), 0); });
    }
    ~pack_fixture() {
        // Dropped on the network thread, where the pack was started, and before the members, that
        // thread included, are destroyed.
        net.run([&] { pack = nullptr; });
    }
};

TEST(sockets_pack, prefers_earlier_candidates_until_they_fail) {
    // Two candidates start at once. The third is due after ten minutes, so it can be seen
    // unstarted when the choice falls.
    pack_fixture f(false, {0, 0, 600000}, 600000);
    ASSERT_TRUE(f.sockets[0]->wait_connect());
    ASSERT_TRUE(f.sockets[1]->wait_connect());
    EXPECT_FALSE(f.sockets[2]->started());

    f.sockets[1]->report(f.net, 0);  // the second connects first: it waits
    EXPECT_TRUE(f.owner->events().empty());
    f.sockets[0]->report(f.net, 500);  // the first fails: the second is taken
    EXPECT_EQ(f.owner->events(), std::vector<std::string>{"accept 0"});
    EXPECT_EQ(f.sockets[1]->get_sink(), f.owner.get());
    EXPECT_TRUE(f.sockets[2]->closed());  // the rest are closed and never started
    EXPECT_FALSE(f.sockets[2]->started());
    EXPECT_FALSE(f.sockets[1]->closed());
}

TEST(sockets_pack, first_wins_takes_the_first_that_connects) {
    // Same start as with preference, but here the second candidate wins although the first has not
    // answered yet.
    pack_fixture f(true, {0, 0}, 600000);
    ASSERT_TRUE(f.sockets[1]->wait_connect());
    f.sockets[1]->report(f.net, 0);
    EXPECT_EQ(f.owner->events(), std::vector<std::string>{"accept 0"});
    EXPECT_EQ(f.sockets[1]->get_sink(), f.owner.get());
    EXPECT_TRUE(f.sockets[0]->closed());
}

TEST(sockets_pack, reports_one_failure_when_nothing_connects) {
    struct failure_case {
        const char* name;
        std::vector<int32_t> results;  // reported before the time is over
        uint32_t total_ms;
        const char* expect;
    };
    // Where candidates failed, the owner gets the code reported first: {500, 502} gives 500 and
    // {610, 502} gives 610. With {610} and 50 ms the second candidate never answers, and 610 is
    // still given rather than 16, the code for time running out with no result.
    const failure_case cases[] = {
        {"all fail", {500, 502}, 600000, "accept 500"},
        {"all fail, one untrusted", {610, 502}, 600000, "accept 610"},
        {"time over", {}, 50, "accept 16"},
        {"time over after an untrusted failure", {610}, 50, "accept 610"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pack_fixture f(false, {0, 0}, c.total_ms);
        for (size_t i = 0; i < c.results.size(); ++i) {
            ASSERT_TRUE(f.sockets[i]->wait_connect());
            f.sockets[i]->report(f.net, c.results[i]);
        }
        ASSERT_TRUE(f.owner->wait_event(c.expect)) << ::testing::PrintToString(f.owner->events());
        // A candidate's wait is cut to what the total time leaves after its delay.
        EXPECT_EQ(f.sockets[0]->time_wait(), std::min(60000u, c.total_ms));
        EXPECT_EQ(f.owner->events().size(), 1u);
    }
}

TEST(sockets_pack, refuses_changes_once_started) {
    // The long delay keeps the only candidate waiting, so the pack is started but undecided when
    // the calls below arrive.
    pack_fixture f(false, {600000}, 600000);
    f.net.run([&] {
        EXPECT_EQ(f.pack->add(f.sockets[0], nullptr, 1, nullptr, 0), 12);
        EXPECT_EQ(f.pack->start(f.owner, 1), 12);
    });
    // A pack without candidates has nothing to wait for: start answers 2 at once.
    auto empty = tvn::async_sockets_pk_t::create(false);
    EXPECT_EQ(empty->start(f.owner, 1000), 2);
}

}  // namespace
