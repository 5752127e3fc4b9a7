// The in-process responder runs until it is stopped, from another thread, also when the stop
// comes first, and publishes services for other threads; it only ever uses loopback here.
#include <avahi-common/error.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "loopback_responder.h"
#include "os/mdns_responder.h"
#include "support/temp_dir.h"

namespace mdns_responder_test {

using os::mdns_responder;
using os::wait_result;

// start() blocks for as long as the responder runs, so it gets a thread of its own, and started()
// tells this thread when the outcome is known.
TEST(mdns_responder, runs_until_stopped) {
    struct stop_case {
        const char* name;
        bool stop_first;
    };
    for (const stop_case c :
         {stop_case{"stopped while running", false}, stop_case{"stopped before it ran", true}}) {
        SCOPED_TRACE(c.name);
        mdns_responder responder({"lo"});
        EXPECT_EQ(responder.current_state(), mdns_responder::state::idle);
        // A stop that comes first has to be remembered: start() must still signal started() and
        // return 0 instead of running on.
        if (c.stop_first) responder.stop();
        // Declared after the responder it refers to, so that on leaving the scope the future,
        // which waits for its thread, is destroyed first.
        auto run = std::async(std::launch::async, [&] { return responder.start(); });
        ASSERT_EQ(responder.started().wait(10000), wait_result::signalled);
        // Skipping returns from the whole test, so the second case is not tried either.
        if (responder.current_state() == mdns_responder::state::failed) {
            const int error = run.get();
            GTEST_SKIP() << "the responder cannot run here (Avahi error " << error << ")";
        }
        if (!c.stop_first) {
            // A zero wait only polls; timeout means the thread is still inside start().
            EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
                << "it runs until stopped";
            responder.stop();
        }
        // Waiting with a limit first turns a stop that does not take effect into a failure here,
        // before get() could block on it.
        ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(run.get(), 0);
        EXPECT_EQ(responder.current_state(), mdns_responder::state::stopped);
        EXPECT_EQ(responder.start(), 0) << "runs once; a second start gives the first result";
    }
}

TEST(mdns_responder, interfaces_come_from_the_environment) {
    struct env_case {
        const char* name;
        std::optional<std::string> value;
        std::vector<std::string> expect;
    };
    // An unset variable gives an empty list, and the order of the names is kept. The third value
    // has an empty entry both in the middle and at the end.
    const env_case cases[] = {
        {"unset: every interface", std::nullopt, {}},
        {"loopback", "lo", {"lo"}},
        {"a list, empty entries skipped", "lo,,veth0,", {"lo", "veth0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        miravon::test::scoped_env env("MIRAVON_MDNS_INTERFACES", c.value);
        EXPECT_EQ(mdns_responder::interfaces_from_environment(), c.expect);
    }
}

using miravon::test::loopback_responder;
using miravon::test::state_log;

// The last field is raw TXT data, each string led by its length: 3, then the three bytes of a=1.
os::mdns_service test_service(const std::string& name, uint16_t port = 7000) {
    return {name, "_miravon-test._tcp", port, {3, 'a', '=', '1'}};
}

// Two services compete for one name inside a single responder; the later one must be renamed, and
// withdrawing the first must release the name.
TEST(mdns_responder, a_name_already_published_gives_way_to_the_next) {
    loopback_responder responder;
    if (!responder.runs()) GTEST_SKIP() << "the responder cannot run here";
    auto publisher = mdns_responder::running();
    ASSERT_TRUE(publisher);
    const std::string name = miravon::test::unique_service_name("rename");
    state_log first, second;
    // The same name for another port: records that cannot both stand (the very same records
    // would merely be published twice).
    const int a = publisher->publish(test_service(name, 7000), first.sink());
    const int b = publisher->publish(test_service(name, 7001), second.sink());
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    using told = std::vector<std::pair<int, std::string>>;
    // The whole log is compared, so the name has to be right in the very first report, with no
    // error before it.
    EXPECT_EQ(first.wait(1), (told{{0, name}})) << "established under its own name";
    EXPECT_EQ(second.wait(1), (told{{0, name + " #2"}})) << "established under the next name";

    // Withdrawn, the first name is free again.
    publisher->withdraw(a);
    state_log third;
    // Service b is still published under its #2 name here, so getting the plain name shows that it
    // was released.
    const int c = publisher->publish(test_service(name, 7002), third.sink());
    ASSERT_GT(c, 0);
    EXPECT_EQ(third.wait(1), (told{{0, name}}));
    // The sinks point into the logs, which are destroyed before the responder, so the services are
    // withdrawn while the logs still exist.
    publisher->withdraw(b);
    publisher->withdraw(c);
}

TEST(mdns_responder, publishing_takes_valid_services_while_it_runs) {
    loopback_responder responder;
    if (!responder.runs()) GTEST_SKIP() << "the responder cannot run here";
    auto publisher = mdns_responder::running();
    ASSERT_TRUE(publisher);
    // publish answers at once with either a positive id or a negative Avahi error, and expect
    // holds the latter.
    struct bad_case {
        const char* name;
        os::mdns_service service;
        int expect;
    };
    const std::string name = miravon::test::unique_service_name("input");
    // Each case spoils one field and leaves the others valid, so the error names the field at
    // fault. The TXT data {5, 'a'} announces five bytes and holds one.
    const bad_case cases[] = {
        {"a type that is not one", {name, "miravon", 7000, {}}, AVAHI_ERR_INVALID_SERVICE_TYPE},
        {"a name past 63 bytes",
         {std::string(64, 'n'), "_miravon-test._tcp", 7000, {}},
         AVAHI_ERR_INVALID_SERVICE_NAME},
        {"a TXT string running past the record",
         {name, "_miravon-test._tcp", 7000, {5, 'a'}},
         AVAHI_ERR_INVALID_RECORD},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state_log log;
        EXPECT_EQ(publisher->publish(c.service, log.sink()), c.expect);
    }

    // A service still published when the responder stops hears so; afterwards the publisher
    // refuses, and no responder runs.
    state_log log;
    ASSERT_GT(publisher->publish(test_service(name), log.sink()), 0);
    // The first report must be in before the stop, so that the entry at index 1 below is the one
    // caused by stopping.
    ASSERT_EQ(log.wait(1).size(), 1u);
    responder.stop();
    const auto told = log.wait(2);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[1].first, AVAHI_ERR_DISCONNECTED);
    // The publisher obtained earlier is still held after the stop, and must answer with an error.
    EXPECT_EQ(publisher->publish(test_service(name), log.sink()), AVAHI_ERR_BAD_STATE);
    EXPECT_FALSE(mdns_responder::running());
}

}  // namespace
