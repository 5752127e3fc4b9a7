/*
 * Checks adapter lookups on hand-built lists and the change notifier on real links inside a
 * network namespace. The list tests need no particular hardware, as they choose the MAC bytes
 * themselves. The notifier tests create, change and delete veth pairs while a static callback
 * turns each report into a text line, and the test thread waits for those lines. Both share one
 * static log pointer, which has to be set before the notifier starts and cleared only after it has
 * stopped.
 */
#include "common/platform/net/net_adaptors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/platform/net/net_notifier.h"
#include "common/platform/net/socket_ctx.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "support/netns_scope.h"
#include "support/service_fixture.h"
#include "tests/common/platform/net/net_loop_support.h"

namespace tvn {
namespace net_adaptors_test {

// A list built by hand: the MAC of each record given as its first byte (0: none).
std::unique_ptr<net_adaptors_t> make_list(std::initializer_list<uint8_t> macs) {
    std::unique_ptr<net_adaptors_t> head;
    // Points at the empty link to fill next, first the head and then each record's next, so the
    // list keeps the order given; no MACs at all give a null list.
    auto* tail = &head;
    for (const uint8_t m : macs) {
        *tail = std::make_unique<net_adaptors_t>();
        (*tail)->MAC[0] = m;
        (*tail)->MAC[5] = m ? 0x55 : 0;
        tail = &(*tail)->next;
    }
    return head;
}

// The value make_list's bytes should read as: MAC[0] is the lowest byte and MAC[5] sits at bit 40,
// so 0xA0 gives 0x5500000000A0. The 0x55 has to be 64 bits wide before the shift.
uint64_t mac_of(uint8_t first) {
    return first | uint64_t{0x55} << 40;
}

// The index counts only adapters that have a MAC: in {0, 0xA0, 0xB0} index 0 is already 0xA0, and
// index 2 is past the end and gives 0.
TEST(net_adaptors, valid_mac_values_skip_adapters_without_one) {
    const struct {
        const char* name;
        std::unique_ptr<net_adaptors_t> list;
        std::vector<uint64_t> expect;  // for index 0, 1, 2 …
    } cases[] = {
        {"no MAC first", make_list({0, 0xA0, 0xB0}), {mac_of(0xA0), mac_of(0xB0), 0}},
        {"no MAC at all", make_list({0, 0}), {0, 0, 0}},
        {"only the first 11 count", make_list({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}), {mac_of(1)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t i = 0; i < c.expect.size(); ++i)
            EXPECT_EQ(net_adaptors_t::get_valid_mac_value(c.list.get(), i), c.expect[i]) << "index " << i;
    }
    // Index 10 is the eleventh and last one reachable; index 11 gives 0 although a twelfth adapter
    // with a MAC is in the list.
    const auto twelve = make_list({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(net_adaptors_t::get_valid_mac_value(twelve.get(), 10), mac_of(11));
    EXPECT_EQ(net_adaptors_t::get_valid_mac_value(twelve.get(), 11), 0u);
}

TEST(net_adaptors, mac_value_of_an_adapter_without_mac_is_made_up_and_differs_each_time) {
    const auto list = make_list({0xA0, 0});
    EXPECT_EQ(net_adaptors_t::get_mac_value(list.get(), 0), mac_of(0xA0));
    // Here the index counts adapters without a MAC too, so 1 is the second record. Its value is
    // new on each call and can't serve as a lasting id; past the end the result is a plain 0.
    const uint64_t a = net_adaptors_t::get_mac_value(list.get(), 1);
    const uint64_t b = net_adaptors_t::get_mac_value(list.get(), 1);
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(net_adaptors_t::get_mac_value(list.get(), 2), 0u);
}

TEST(net_adaptors, mac_texts) {
    net_adaptors_t a;
    const uint8_t mac[] = {0x02, 0xab, 0x00, 0x10, 0xff, 0x7e};
    // Six bytes are copied but the text has eight pairs, so the two trailing bytes of the record
    // appear as 0000.
    std::memcpy(a.MAC, mac, sizeof mac);
    EXPECT_EQ(a.get_mac(), "02AB0010FF7E0000");
    EXPECT_EQ(a.get_mac_with_separator("-"), "02-AB-00-10-FF-7E-00-00");
}

TEST(net_adaptors, loopback_contexts_are_loopback_devices_without_the_list) {
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create(host, 80, 1, 0, 0, nullptr));
        ASSERT_TRUE(ctx);
        // The address has to be resolved first: the context further down that skips this step is
        // reported as unknown.
        ASSERT_EQ(ctx->resolve(), 0);
        uint32_t type = 99;
        std::string description;
        EXPECT_EQ(net_adaptors_t::get_device_type(ctx.get(), &type, &description, nullptr),
                  device_type::loopback);
        EXPECT_EQ(description, "IS_LOOPBACK");
    }
    ref_auto_ptr<socket_ctx_t> unresolved(socket_ctx_t::create("10.1.2.3", 80, 1, 0, 0, nullptr));
    // Starts at a value the call should not leave behind, so the 0 checked afterwards proves that
    // it was written.
    uint32_t type = 99;
    EXPECT_EQ(net_adaptors_t::get_device_type(unresolved.get(), &type, nullptr, nullptr),
              device_type::unknown);
    EXPECT_EQ(type, 0u);
}

// What the notifier reported, waited for by the test thread.
struct change_log {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;  // "up n0 10.9.0.1" / "down n0"

    // The callback is a plain function with no room for an object pointer, so it finds its log
    // here. It does not check for null: the log must be in place for as long as the notifier can
    // call.
    static change_log* current;
    static void on_change(const net_device_t* up, uint32_t up_count, const net_device_t* down,
                          uint32_t down_count, int32_t value, uint32_t flags) {
        std::lock_guard<std::mutex> guard(current->lock);
        // The number passed to start_auto_detect comes back unchanged in each report.
        EXPECT_EQ(value, 77);
        EXPECT_EQ((flags & net_change::some_up) != 0, up_count > 0);
        EXPECT_EQ((flags & net_change::some_down) != 0, down_count > 0);
        // A link without an IPv4 address leaves a trailing space, "up n0 ", and the tests wait for
        // exactly that text.
        for (uint32_t i = 0; i < up_count; ++i)
            current->events.push_back("up " + up[i].name + " " + up[i].ipv4);
        for (uint32_t i = 0; i < down_count; ++i)
            current->events.push_back("down " + down[i].name);
        current->changed.notify_all();
    }
    // Until event has been reported at least times times.
    bool wait_for(const std::string& event, int times = 1) {
        // Events recorded before the call count as well, so times is a total since the log began:
        // waiting for a second "down n0" means passing 2. The result is false after 20 seconds.
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20),
                                [&] { return std::count(events.begin(), events.end(), event) >= times; });
    }
};
change_log* change_log::current = nullptr;

TEST(net_notifier, reports_links_and_addresses_changing_inside_a_namespace) {
    MIRAVON_REQUIRE_SERVICE("netns");
    miravon::test::netns_scope ns(std::getenv("MIRAVON_NETNS"));
    ASSERT_TRUE(ns.entered());
    change_log log;
    change_log::current = &log;
    ASSERT_EQ(net_notifier_t::instance()->start_auto_detect(net_notifier_t::kSystemNotifications,
                                                            &change_log::on_change, 77),
              0);
    // Both further starts are refused, each with its own code, and the first one must keep
    // reporting, as all the waits below depend on it.
    EXPECT_EQ(net_notifier_t::instance()->start_auto_detect(-1, &change_log::on_change, 77), 12);
    EXPECT_EQ(net_notifier_t::instance()->start_auto_detect(0, &change_log::on_change, 77), 2);

    // A veth pair, both ends inside the namespace: n0 carries only while n1 is up too.
    ASSERT_EQ(ns.ip("link add n0 type veth peer name n1"), 0);
    EXPECT_TRUE(log.wait_for("down n0")) << "a new link that is not up is reported down";
    ASSERT_EQ(ns.ip("link set n1 up"), 0);
    ASSERT_EQ(ns.ip("link set n0 up"), 0);
    EXPECT_TRUE(log.wait_for("up n0 "));
    ASSERT_EQ(ns.ip("addr add 10.9.0.1/24 dev n0"), 0);
    EXPECT_TRUE(log.wait_for("up n0 10.9.0.1")) << "an up link whose address changes is reported up";
    // Only the peer goes down; n0 stays administratively up, so this report comes from the lost
    // carrier alone.
    ASSERT_EQ(ns.ip("link set n1 down"), 0);
    EXPECT_TRUE(log.wait_for("down n0", 2)) << "a link that loses its carrier is reported down";
    ASSERT_EQ(ns.ip("link set n1 up"), 0);
    EXPECT_TRUE(log.wait_for("up n0 10.9.0.1", 2));
    ASSERT_EQ(ns.ip("link del n0"), 0);
    EXPECT_TRUE(log.wait_for("down n0", 3)) << "a link that disappears is reported down";

    // Stopped before the pointer is cleared and the log goes out of scope, as a later report would
    // use either.
    net_notifier_t::stop_auto_detect();
    change_log::current = nullptr;
}

TEST(net_notifier, polls_on_the_thread_that_started_it) {
    MIRAVON_REQUIRE_SERVICE("netns");
    miravon::test::netns_scope ns(std::getenv("MIRAVON_NETNS"));
    ASSERT_TRUE(ns.entered());
    // Spawned inside the namespace, so the worker's snapshots are the namespace's.
    auto worker =
        thread_mgr_t::instance()->spawn(thread_flag::event, 64, thread_type::user, true, "vexo.user");
    ASSERT_TRUE(worker);
    change_log log;
    change_log::current = &log;
    // Stays -1 unless the start really ran on the worker, so the assertion below can't pass by
    // accident.
    int started = -1;
    net_test::run_on(worker.get(), [&] {
        started = net_notifier_t::instance()->start_auto_detect(50, &change_log::on_change, 77);
    });
    ASSERT_EQ(started, 0);
    ASSERT_EQ(ns.ip("link add p0 type veth peer name p1"), 0);
    EXPECT_TRUE(log.wait_for("down p0")) << "the poll timer noticed the new link";
    ASSERT_EQ(ns.ip("link del p0"), 0);
    EXPECT_TRUE(log.wait_for("down p0", 2));
    // Stopped on the thread that started it, while that thread still runs; run_on returns only
    // once this is done, so the worker can be stopped next.
    net_test::run_on(worker.get(), [] { net_notifier_t::stop_auto_detect(); });
    worker->stop();
    change_log::current = nullptr;
}

}  // namespace
}  // namespace tvn
