/*
 * Checks that the library's process-wide objects appear at start-up, are counted and go away at
 * shut-down, and tests a few small helpers beside them. The TLS contexts, the adapter snapshot,
 * and the proxy and DNS globals outlive a single test, so a test that creates them also releases
 * them; otherwise the next would find them configured. The lazy_instance test shows the life cycle
 * beneath this with a type of its own that counts its live objects.
 */
#include "common/platform/net/tp_init.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/platform/net/auto_handle.h"
#include "common/platform/net/dns_provider.h"
#include "common/platform/net/net_adaptors.h"
#include "common/platform/tp/proxy_adaptor.h"
#include "common/platform/tp/ssl_ctx.h"
#include "common/platform/util/lazy_instance.h"
#include "common/platform/util/singleton_life.h"

namespace tvn {
namespace tp_init_test {

// Asks has_instance first because instance() creates the context on first use, and a mere look
// would then change what is tested. A context can also exist without being configured, which
// counts as false.
bool configured(bool server) {
    return server ? ssl_svr_ctx_t::has_instance() && ssl_svr_ctx_t::instance()->ssl_ctx()
                  : ssl_cli_ctx_t::has_instance() && ssl_cli_ctx_t::instance()->ssl_ctx();
}

tls_config_args args_of(int32_t type) {
    tls_config_args args;
    args.type = type;
    return args;
}

TEST(tp_init, start_up_is_counted_and_the_last_shut_down_releases_the_globals) {
    EXPECT_EQ(tp_init(args_of(7)), 0);
    EXPECT_EQ(tp_init(args_of(8)), 0);
    EXPECT_TRUE(configured(false));
    EXPECT_FALSE(configured(true)) << "only the first start-up configures";
    EXPECT_EQ(net_adaptors_t::init_cache(), 10) << "start-up took the adapter snapshot";
    ASSERT_TRUE(proxy_adaptor_t::instance());
    ASSERT_TRUE(dns_provider_t::instance());

    // Returns the count from before the call: with two start-ups it gives 2 and leaves 1, so the
    // globals must survive until the next call.
    EXPECT_EQ(tp_uninit(), 2);
    EXPECT_EQ(tp_init_count(), 1);
    EXPECT_TRUE(configured(false)) << "the library stays up";
    tp_uninit();
    EXPECT_EQ(tp_init_count(), 0);
    EXPECT_FALSE(ssl_cli_ctx_t::has_instance());
    EXPECT_FALSE(proxy_adaptor_t::has_instance());
    EXPECT_FALSE(dns_provider_t::has_instance());
    ASSERT_TRUE(dns_provider_t::instance()) << "re-creation is allowed";
    dns_provider_t::reset_instance();
    EXPECT_EQ(tp_free_adapters(), 9) << "the snapshot was freed";
    ASSERT_TRUE(ssl_cli_ctx_t::instance()) << "and may be created again";
    // Asking for the instance only creates the object; it has no TLS settings until it is
    // configured.
    EXPECT_FALSE(configured(false));
    ssl_cli_ctx_t::reset_instance();
}

TEST(tp_init, tls_type_picks_the_context_and_types_from_18_are_refused) {
    const struct {
        int32_t type;
        int expect;
        bool server;
    } cases[] = {{8, 0, true},  {11, 0, true}, {14, 0, true},  {17, 0, true}, {6, 0, false},
                 {7, 0, false}, {9, 0, false}, {18, 2, false}, {20, 2, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(tp_configure_tls(args_of(c.type)), c.expect);
        // For a refused type both checks expect false: 18 returns 2, so neither the client nor the
        // server context may have been set up.
        EXPECT_EQ(configured(c.server), c.expect == 0);
        EXPECT_FALSE(configured(!c.server));
        if (c.expect == 0) {
            EXPECT_EQ(tp_configure_tls(args_of(c.type)), 10) << "already configured";
        }
        // Both are dropped so that the next type starts with nothing configured, whichever context
        // this one used.
        ssl_cli_ctx_t::reset_instance();
        ssl_svr_ctx_t::reset_instance();
    }
}

TEST(tp_init, verify_locations_go_to_the_client_context) {
    EXPECT_EQ(tp_configure_tls(args_of(7)), 0);
    EXPECT_EQ(tp_load_verify_locations("/nonexistent/ca.pem", nullptr), 999);
    ssl_cli_ctx_t::reset_instance();
}

TEST(tp_init, wifi_name_never_exceeds_the_buffer) {
    const struct {
        const char* name;
        const char* ssid;
        uint32_t size;
        std::string expect;  // the bytes written, NUL included where one is written
        uint32_t expect_length;
    } cases[] = {
        {"fits", "Lab", 8, "Lab", 3},
        {"10 into 4", "Miravon-5G", 4, std::string("Mir\0", 4), 3},
        {"exactly the size", "abcd", 4, std::string("abc\0", 4), 3},
        {"empty name", "", 8, "", 0},
        {"no room", "abc", 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        // Goes in as the buffer size and comes out as the number of characters kept, without the
        // NUL. "Miravon-5G" into 4 bytes leaves "Mir" and a NUL, length 3; "abcd" into 4 loses its
        // last character in the same way.
        uint32_t length = c.size;
        tp_copy_wifi_name(c.ssid, static_cast<uint32_t>(std::strlen(c.ssid)), buffer, &length);
        EXPECT_EQ(length, c.expect_length);
        EXPECT_EQ(std::string(buffer, c.expect.size()), c.expect);
        // The buffer is larger than any size in the table, so this byte can be read. With size 0
        // it is the first byte, so nothing at all may be written.
        EXPECT_EQ(buffer[c.size], '#') << "a byte past the buffer was written";
    }
}

TEST(tp_init, banner_names_the_library) {
    EXPECT_EQ(std::string(tp_build_banner()).rfind("TP has been built on: ", 0), 0u);
}

struct counted_global : lazy_instance<counted_global> {
    static inline int alive = 0;
    counted_global() { ++alive; }
    ~counted_global() { --alive; }
};

TEST(lazy_instance, created_on_first_use_destroyed_at_shut_down_and_only_recreated_when_allowed) {
    EXPECT_FALSE(counted_global::has_instance());
    // Other globals may be registered already, so the test compares with this number and not with
    // zero.
    const size_t registered = singleton_life_t::count();
    counted_global* first = counted_global::instance();
    ASSERT_TRUE(first);
    EXPECT_EQ(counted_global::instance(), first);
    EXPECT_EQ(counted_global::alive, 1);
    EXPECT_EQ(singleton_life_t::count(), registered + 1) << "shut-down will destroy it";

    // Destroying also blocks re-creation: instance() gives null until allow_instance is called.
    // reset_instance destroys the object too, but leaves the way open for a new one.
    counted_global::destroy_instance();
    EXPECT_EQ(counted_global::alive, 0);
    EXPECT_EQ(singleton_life_t::count(), registered);
    EXPECT_EQ(counted_global::instance(), nullptr) << "not brought back while shutting down";
    counted_global::allow_instance();
    ASSERT_TRUE(counted_global::instance());
    EXPECT_EQ(counted_global::alive, 1);
    counted_global::reset_instance();
    EXPECT_EQ(counted_global::alive, 0);
    EXPECT_TRUE(counted_global::instance()) << "reset allows re-creation";
    counted_global::destroy_instance();
    // Leaves no object behind but permits a new one, so the test can run again in the same
    // process.
    counted_global::allow_instance();
}

TEST(small_helpers, integer_logarithms) {
    // Values beside a power of two tell the functions apart: 1025 lies between 2^10 and 2^11, so
    // the floor is 10 and the ceiling 11. For 1 the table expects a ceiling of 1.
    const struct {
        uint32_t x, floor, ceil;
    } cases[] = {{1, 0, 1}, {2, 1, 1}, {3, 1, 2}, {4, 2, 2}, {5, 2, 3}, {1024, 10, 10}, {1025, 10, 11}};
    for (const auto& c : cases) {
        EXPECT_EQ(floor_log2(c.x), c.floor) << c.x;
        EXPECT_EQ(ceil_log2(c.x), c.ceil) << c.x;
    }
    EXPECT_EQ(floor_log2(0), 0u);
}

TEST(small_helpers, a_scoped_handle_closes_once_and_only_when_armed) {
    // Static, so the closing function can reach it without a capture; it is cleared because it
    // would keep its entries if the test ran again.
    static std::vector<intptr_t> closed;
    closed.clear();
    const auto close = [](intptr_t h) {
        closed.push_back(h);
        return 7;
    };
    {
        auto_handle_t none(0, close);
        EXPECT_EQ(none.close(), 0);
        auto_handle_t some(42, close);
        EXPECT_EQ(some.close(), 7);
        EXPECT_EQ(some.close(), 0);
        auto_handle_t scoped(43, close);
    }
    // Handle 0 was never closed, 42 was closed by the explicit call and not again by its
    // destructor, and 43 was closed by leaving the scope.
    EXPECT_EQ(closed, (std::vector<intptr_t>{42, 43}));
}

}  // namespace
}  // namespace tvn
