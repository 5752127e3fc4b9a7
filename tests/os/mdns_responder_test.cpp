// The in-process responder runs until it is stopped, from another thread, also when the stop
// comes first; it only ever uses loopback here.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "os/mdns_responder.h"
#include "support/temp_dir.h"

namespace {

using os::mdns_responder;
using os::wait_result;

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
        if (c.stop_first) responder.stop();
        auto run = std::async(std::launch::async, [&] { return responder.start(); });
        ASSERT_EQ(responder.started().wait(10000), wait_result::signalled);
        if (responder.current_state() == mdns_responder::state::failed) {
            const int error = run.get();
            GTEST_SKIP() << "the responder cannot run here (Avahi error " << error << ")";
        }
        if (!c.stop_first) {
            EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
                << "it runs until stopped";
            responder.stop();
        }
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

}  // namespace
