#include "common/platform/tp/proxy_ctx.h"

#include <gtest/gtest.h>

#include <string>

#include "common/platform/tp/proxy_adaptor.h"

namespace tvn {
namespace {

TEST(proxy_chain, reactivation_revives_only_used_up_entries_once) {
    auto head = proxy_ctx_t::create(proxy_type::http, "127.0.0.1", 3128, nullptr, nullptr);
    auto second = proxy_ctx_t::create(proxy_type::socks5, "127.0.0.1", 1080, nullptr, head.get());
    auto third = proxy_ctx_t::create(proxy_type::direct, "", 0, nullptr, head.get());
    ASSERT_EQ(head->next(), second.get());
    ASSERT_EQ(second->next(), third.get());
    EXPECT_EQ(head->to_string(), "127.0.0.1:3128");

    head->set_state(proxy_state::used_up);
    second->set_state(proxy_state::worked);
    third->set_state(proxy_state::used_up);
    EXPECT_FALSE(head->all_exhausted());
    second->set_state(proxy_state::used_up);
    EXPECT_TRUE(head->all_exhausted());
    second->set_state(proxy_state::worked);

    head->reactivate_all();
    EXPECT_EQ(head->state(), proxy_state::to_try);
    EXPECT_EQ(second->state(), proxy_state::worked);
    EXPECT_EQ(third->state(), proxy_state::to_try);
}

TEST(proxy_chain, an_entry_joins_a_chain_once) {
    auto head = proxy_ctx_t::create(proxy_type::http, "a", 1, nullptr, nullptr);
    auto tail = proxy_ctx_t::create(proxy_type::http, "b", 2, nullptr, head.get());
    EXPECT_EQ(head->append(tail.get()), 10);
    EXPECT_EQ(tail->append(head.get()), 10);  // seen from the other end
    EXPECT_EQ(head->append(nullptr), 2);
    EXPECT_EQ(tail->next(), nullptr);
}

TEST(proxy_chain, credentials_are_kept_cut_to_1023_characters) {
    auto entry = proxy_ctx_t::create(proxy_type::http, "p", 8080, "u:p", nullptr);
    EXPECT_EQ(entry->credentials(), "u:p");
    entry->set_authentication("alice", nullptr);
    EXPECT_EQ(entry->credentials(), "alice");
    entry->set_authentication("alice", "secret");
    EXPECT_EQ(entry->credentials(), "alice:secret");
    entry->set_credentials(std::string(2000, 'x'));
    EXPECT_EQ(entry->credentials().size(), 1023u);
}

struct provider_call {
    std::string user = "<none>";
    std::string password = "<none>";
    int64_t flags = 0;
    void* connector = nullptr;
};

int record_provider(const char* host, uint16_t port, const char* user, const char* password, void* connector,
                    int64_t flags, void* argument) {
    auto* call = static_cast<provider_call*>(argument);
    call->user = user ? user : "<null>";
    call->password = password ? password : "<null>";
    call->flags = flags;
    call->connector = connector;
    return 42;
}

TEST(proxy_adaptor, passes_the_credentials_split_at_the_first_colon) {
    proxy_adaptor_t adaptor;
    EXPECT_EQ(adaptor.require_proxy_auth("p", 1, "u:p", 0, nullptr), 9);  // no provider yet

    struct split_case {
        const char* credentials;
        const char* user;
        const char* password;
    };
    const split_case cases[] = {
        {"alice:secret", "alice", "secret"}, {"alice", "alice", "<null>"},
        {":", "<null>", "<null>"},           {"a:b:c", "a", "b:c"},
        {nullptr, "<null>", "<null>"},
    };
    provider_call call;
    ASSERT_EQ(adaptor.set_auth_provider(&record_provider, &call), 0);
    int connector = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.credentials ? c.credentials : "null");
        EXPECT_EQ(adaptor.require_proxy_auth("proxy", 3128, c.credentials, 4, &connector), 42);
        EXPECT_EQ(call.user, c.user);
        EXPECT_EQ(call.password, c.password);
        EXPECT_EQ(call.flags, 4);
        EXPECT_EQ(call.connector, &connector);
    }
}

}  // namespace
}  // namespace tvn
