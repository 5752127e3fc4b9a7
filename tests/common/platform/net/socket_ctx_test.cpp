#include "common/platform/net/socket_ctx.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "common/platform/util/msg_db.h"
#include "common/platform/util/msg_test_support.h"
#include "net_test_support.h"

namespace socket_ctx_test {

using tvn::ref_auto_ptr;
using tvn::socket_ctx_t;

using net_test::count_of;

// Reads the port out of the raw address. Both the IPv4 and the IPv6 layout keep it in network
// order at offset 2, so one helper serves both, and memcpy avoids assuming any alignment.
uint16_t port_in_addr(const socket_ctx_t* ctx) {
    uint16_t net = 0;
    std::memcpy(&net, ctx->m_addr + 2, sizeof(net));
    return ntohs(net);
}

// One parse_url call: `text` and `flags` go in, the rest is expected back. The kind is a set of
// bits, so related schemes share parts: TCP is 0x1, SSL adds 0x2 to make 0x3, and HTTPS adds 0x4
// to make 0x7.
struct parse_case {
    const char* text;
    int32_t flags;
    int32_t kind;
    const char* host;
    uint16_t port;  // 77 when the text has none (the preset value stays)
    bool has_port;
};

const parse_case kParseCases[] = {
    {"tcp://MyHost:8080", 0, 0x1, "MYHOST", 8080, true},
    {"  tcp://a:1\r\n\t", 0, 0x1, "A", 1, true},
    {"SSL_TCP://h:1", 0, 0x3, "H", 1, true},
    {"TCP_RLB://h:1", 0, 0x29, "H", 1, true},
    {"UDP_MULTI://h:1", 0, 0x808, "H", 1, true},
    {"UDPV://h:1", 0, 0x0, "H", 1, true},
    {"UDPV://h:1", 2, 0x40008, "H", 1, true},
    {"TCP_SSL_TUNNEL://h:1", 0, 0x1003, "H", 1, true},
    {"TCP_PKG_PEER_ADDR://h:1", 0, 0x89, "H", 1, true},
    {"h:5", 0, 0x0, "H", 5, true},
    {"tcp://h", 0, 0x1, "H", 77, false},
    {"UDP://::1", 0, 0x0, ":", 1, true},
    {"tcp://h:70000", 0, 0x1, "H", 4464, true},  // stored as 16 bits
    // One scheme word each.
    {"TCP://h:1", 0, 0x1, "H", 1, true},
    {"UDP://h:1", 0, 0x0, "H", 1, true},
    {"SSL://h:1", 0, 0x3, "H", 1, true},
    {"HTTP://h:1", 0, 0x5, "H", 1, true},
    {"HTTPS://h:1", 0, 0x7, "H", 1, true},
    {"FHTTP://h:1", 0, 0x49, "H", 1, true},
    {"HTTP_ADAPTOR://h:1", 0, 0x2001, "H", 1, true},
    {"HTTPT://h:1", 0, 0x5001, "H", 1, true},
    {"HTTPDT://h:1", 0, 0xd001, "H", 1, true},
    {"SCTP://h:1", 0, 0x201, "H", 1, true},
    {"SSL_SCTP://h:1", 0, 0x203, "H", 1, true},
    {"DTLS://h:1", 0, 0x2, "H", 1, true},
    {"DTLS_SCTP://h:1", 0, 0x601, "H", 1, true},
    {"PKG://h:1", 0, 0x8, "H", 1, true},
    {"RLB://h:1", 0, 0x28, "H", 1, true},
    {"UDT://h:1", 0, 0x10, "H", 1, true},
    {"TUNNEL://h:1", 0, 0x1000, "H", 1, true},
    {"PEER_ADDR://h:1", 0, 0x80, "H", 1, true},
    {"CURL://h:1", 0, 0x101, "H", 1, true},
    {"MULTI://h:1", 0, 0x808, "H", 1, true},
};

// The return value tells whether a port was found. Kind and host are filled in either way, with
// surrounding white space removed and the host in upper case.
TEST(socket_ctx_text, scheme_words_give_kind_bits_and_the_last_colon_splits_host_and_port) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
        // Starts at -1 so that a kind of 0, which is plain UDP, can be told from an output that
        // was never written.
        int32_t kind = -1;
        std::string host;
        uint16_t port = 77;
        EXPECT_EQ(socket_ctx_t::parse_url(c.text, &kind, &host, &port, c.flags), c.has_port);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

// Expected fields of a context made from text. Unlike the bare parser it stores the host in lower
// case, and it adds the address version (1 for IPv4, 2 for IPv6) and the project's family number,
// which is 23 for IPv6 where Linux uses 10.
struct ctx_case {
    const char* url;
    int32_t flags;
    int32_t kind;
    const char* host;
    uint16_t port;
    int32_t addr_ver;
    bool resolved;
    int32_t family;
    int32_t version;
    const char* display;
};

const ctx_case kCtxCases[] = {
    {"tcp://MyHost:8080", 0, 1, "myhost", 8080, 1, false, 2, 2, "myhost"},
    {"udp://127.0.0.1:5000", 0, 0, "127.0.0.1", 5000, 1, true, 2, 2, "127.0.0.1"},
    {"tcp://::1:80", 0, 1, "::1", 80, 2, true, 23, 2, "0000:0000:0000:0000:0000:0000:0000:0001"},
    {"udp://FE80::A:9", 0, 0, "fe80::a", 9, 2, true, 23, 2, "fe80:0000:0000:0000:0000:0000:0000:000a"},
    // inet_addr answers its error value for the broadcast address: not taken as a literal.
    {"udp://255.255.255.255:9", 0, 0, "255.255.255.255", 9, 1, false, 2, 2, "255.255.255.255"},
    {"UDP_MULTI://h:1", 0, 0x808, "h", 1, 1, false, 2, 3, "h"},
    {"UDPV://h:1", 2, 0x40008, "h", 1, 1, false, 2, 3, "h"},
    {"tcp://:1", 0, 1, "", 1, 1, false, 0, 2, ""},
};

TEST(socket_ctx_text, contexts_made_from_text_hold_kind_host_port_and_literal_addresses) {
    for (const auto& c : kCtxCases) {
        SCOPED_TRACE(c.url);
        ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create(c.url, c.flags, 7, nullptr));
        ASSERT_TRUE(ctx);
        // The text is kept exactly as given, so its case can differ from that of m_host.
        EXPECT_EQ(ctx->m_url, c.url);
        EXPECT_EQ(ctx->m_kind, c.kind);
        EXPECT_EQ(ctx->m_host, c.host);
        EXPECT_EQ(ctx->m_port, c.port);
        EXPECT_EQ(ctx->m_addr_ver, c.addr_ver);
        // The sizes of sockaddr_in6 and sockaddr_in.
        EXPECT_EQ(ctx->m_addr_len, c.addr_ver == 2 ? 28 : 16);
        EXPECT_EQ(ctx->m_resolved, c.resolved);
        EXPECT_EQ(ctx->m_family, c.family);
        EXPECT_EQ(ctx->m_version, c.version);
        EXPECT_EQ(ctx->m_retries, 7);
        EXPECT_EQ(ctx->get_display_addr(), c.display);
        // A name has no raw address before a lookup, so the port inside it is checked for literals
        // only.
        if (c.resolved) {
            EXPECT_EQ(port_in_addr(ctx), c.port);
            EXPECT_FALSE(ctx->is_name());
        }
    }
}

// Input host, port and kind with the text expected from them. The result is no exact inverse of
// parsing, since the kind bits are written as words joined by "|".
struct build_case {
    const char* host;
    uint16_t port;
    int32_t kind;
    const char* url;
};

// The first word depends on bit 0x1 alone: TCP when set, UDP otherwise. The other words may hide
// each other: 0x29 contains the package bit 0x8 but prints just RLB, and 0xd001 contains 0x4000
// but prints HTTPDT and not HTTPT. A null host becomes 0.0.0.0.
const build_case kBuildCases[] = {
    {"h", 80, 0x5, "TCP|HTTPS://h:80"},  // plain HTTP comes back as HTTPS
    {nullptr, 0, 0x0, "UDP://0.0.0.0:0"},
    {" Host\t", 1, 0x1, "TCP://host:1"},
    {"h", 1, 0x3, "TCP|SSL://h:1"},
    {"h", 1, 0x2001, "TCP|HTTP_ADAPTOR://h:1"},
    {"h", 1, 0x5001, "TCP|HTTPT|TUNNEL://h:1"},  // 0x1000 is the tunnel bit too
    {"h", 1, 0xd001, "TCP|HTTPDT|TUNNEL://h:1"},
    {"h", 1, 0x103, "TCP|SSL|CURL://h:1"},
    {"h", 1, 0x29, "TCP|RLB://h:1"},
    {"h", 1, 0x808, "UDP|PKG|MULTI://h:1"},
    {"h", 1, 0x1008, "UDP|PKG|TUNNEL://h:1"},
};

TEST(socket_ctx_text, host_and_port_contexts_build_their_text_form_from_the_kind) {
    for (const auto& c : kBuildCases) {
        SCOPED_TRACE(c.url);
        ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create(c.host, c.port, c.kind, 0, -1, nullptr));
        ASSERT_TRUE(ctx);
        EXPECT_EQ(ctx->m_url, c.url);
    }
    // A null host means the any address, which needs no lookup: the context is resolved at once
    // and its raw address carries the port.
    ref_auto_ptr<socket_ctx_t> any(socket_ctx_t::create(nullptr, 9, 0, 0, -1, nullptr));
    EXPECT_TRUE(any->m_resolved);
    EXPECT_EQ(port_in_addr(any), 9);
}

TEST(socket_ctx_addr, contexts_made_from_socket_addresses_are_resolved_and_named_by_the_address) {
    sockaddr_in v4{};
    v4.sin_family = tvn::family_inet;
    v4.sin_port = htons(5000);
    inet_pton(AF_INET, "10.0.0.5", &v4.sin_addr);
    ref_auto_ptr<socket_ctx_t> a(socket_ctx_t::create(reinterpret_cast<const sockaddr*>(&v4), 0, 0));
    EXPECT_EQ(a->m_host, "10.0.0.5");
    EXPECT_EQ(a->m_port, 5000);
    EXPECT_EQ(a->m_url, "UDP://10.0.0.5:5000");
    EXPECT_EQ(a->m_retries, -1);
    EXPECT_TRUE(a->m_resolved);
    EXPECT_EQ(a->addr_len(), 16);

    // Filled in by hand because the family is the project's number and not the system's AF_INET6.
    // The port sits at offset 2 in network order (0x1f90 = 8080), the address occupies offsets 8
    // to 23, and the flow information between them stays zero.
    uint8_t v6[28] = {};
    const uint16_t family = tvn::family_inet6;
    std::memcpy(v6, &family, 2);
    v6[2] = 0x1f;
    v6[3] = 0x90;  // 8080
    v6[8] = 0x20;
    v6[9] = 0x01;
    v6[10] = 0x0d;
    v6[11] = 0xb8;
    v6[23] = 0xff;
    // The second argument is the kind, so 1 gives a TCP text here where 0 gave UDP above.
    ref_auto_ptr<socket_ctx_t> b(socket_ctx_t::create(reinterpret_cast<const sockaddr*>(v6), 1, 0));
    EXPECT_TRUE(b->is_ipv6());
    EXPECT_EQ(b->m_family, 23);
    EXPECT_EQ(b->m_port, 8080);
    EXPECT_EQ(b->m_host, "2001:0db8:0000:0000:0000:0000:0000:00ff");
    EXPECT_EQ(b->m_url, "TCP://2001:0db8:0000:0000:0000:0000:0000:00ff:8080");

    // A null address still yields a context, an empty one with version and family 0. The cast
    // selects the overload that takes a socket address.
    ref_auto_ptr<socket_ctx_t> none(socket_ctx_t::create(static_cast<const sockaddr*>(nullptr), 0, 0));
    EXPECT_EQ(none->m_addr_ver, 0);
    EXPECT_EQ(none->m_family, 0);
    EXPECT_FALSE(none->m_resolved);
}

// A context named `host` whose address is the IPv4 literal `address`.
ref_auto_ptr<socket_ctx_t> named(const char* host, const char* address, uint16_t port) {
    ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create(
        (std::string("tcp://") + host + ":" + std::to_string(port)).c_str(), 0, 0, nullptr));
    // Supplies the address without a lookup and leaves the host name alone, so tests can pair any
    // name with any address.
    EXPECT_EQ(ctx->set_ipv4(address), 0);
    return ctx;
}

TEST(socket_ctx_chain, append_puts_new_peers_after_the_head_and_refuses_known_addresses) {
    auto head = named("a", "10.0.0.1", 80);
    auto second = named("b", "10.0.0.2", 80);
    auto third = named("c", "10.0.0.3", 80);
    EXPECT_EQ(head->append(nullptr), 2);
    EXPECT_EQ(head->append(second), 0);
    EXPECT_EQ(head->append(third), 0);
    ASSERT_EQ(head->chain_length(), 3);
    EXPECT_EQ(head->get_next(), third.get());
    EXPECT_EQ(head->get_next()->get_next(), second.get());

    const std::string warning = "socket_ctx_t::is_avaialbe different host with same address";
    // The log may already hold this warning from earlier, so the checks compare counts before and
    // after.
    const size_t before = count_of(msg_test::log_contents(), warning);
    auto same_host = named("b", "10.0.0.2", 81);
    EXPECT_EQ(head->append(same_host), 4);
    EXPECT_EQ(count_of(msg_test::log_contents(), warning), before);
    // Refused with the same code as the same-host case. The different name shows up in the log
    // warning alone.
    auto other_host = named("z", "10.0.0.2", 80);
    EXPECT_EQ(head->append(other_host), 4);
    EXPECT_EQ(count_of(msg_test::log_contents(), warning), before + 1);
    EXPECT_EQ(head->chain_length(), 3);

    auto v6 = ref_auto_ptr<socket_ctx_t>(socket_ctx_t::create("tcp://::ffff:10.0.0.2:80", 0, 0, nullptr));
    EXPECT_FALSE(head->is_avaialbe(v6));  // another address version is another address
    EXPECT_FALSE(head->is_avaialbe(nullptr));
}

TEST(socket_ctx_chain, clone_copies_every_context_with_its_settings_and_data) {
    auto head = named("a", "10.0.0.1", 80);
    head->set_tos(46, true);
    head->m_version = 3;
    head->m_alive_time = 60000;
    head->carried_ints_[1] = 9;
    tvn::msg_db_t* data = tvn::msg_db_t::alloc(16);
    uint32_t written = 0;
    ASSERT_EQ(data->write("payload", 7, &written), 0);
    head->set_data(data);
    // The temporary pointer dies at the end of the statement, so the chain has to keep its own
    // reference to the appended context.
    head->append(named("b", "10.0.0.2", 80));
    head->append(named("c", "10.0.0.3", 80));

    // The source order is a, c, b. Copying c and then b behind the new head gives a, b, c.
    ref_auto_ptr<socket_ctx_t> copy(head->clone());
    ASSERT_EQ(copy->chain_length(), 3);
    EXPECT_NE(copy.get(), head.get());
    EXPECT_EQ(copy->m_url, head->m_url);
    EXPECT_EQ(copy->get_display_addr(), "10.0.0.1");
    EXPECT_EQ(copy->m_tos, 46);
    EXPECT_TRUE(copy->m_tos_replace);
    EXPECT_EQ(copy->m_version, 3);
    EXPECT_EQ(copy->m_alive_time, 60000);
    EXPECT_EQ(copy->carried_ints_[1], 9);
    ASSERT_NE(copy->m_data, nullptr);
    // The data must be a separate block with equal content, so that changing one chain's data
    // cannot affect the other's.
    EXPECT_NE(copy->m_data, head->m_data);
    EXPECT_TRUE(copy->m_data->equals(data));
    // Appending in order puts the later copies first: the tail comes back reversed.
    EXPECT_EQ(copy->get_next()->m_host, "b");
    EXPECT_EQ(copy->get_next()->get_next()->m_host, "c");
    // Dropped last, as the comparison above still reads the block.
    data->release();
}

// The head takes the first result's address and canonical name, and the remaining results are
// appended. The lookup chain reads .1, .3, .2, and appending .3 and then .2 behind the head turns
// that into .1, .2, .3. The asked port 443 replaces the results' 80 in m_port and in the raw
// address.
TEST(socket_ctx_chain, merged_lookup_results_fill_the_head_and_join_the_chain_on_its_port) {
    ref_auto_ptr<socket_ctx_t> asked(socket_ctx_t::create("tcp://myhost:443", 0, 0, nullptr));
    auto r0 = named("myhost", "10.0.0.1", 80);
    r0->m_canon_name = "myhost.example";
    r0->append(named("myhost", "10.0.0.2", 80));
    r0->append(named("myhost", "10.0.0.3", 80));

    asked->merge_resolved(r0);
    ASSERT_EQ(asked->chain_length(), 3);
    EXPECT_TRUE(asked->m_resolved);
    EXPECT_EQ(asked->get_display_addr(), "10.0.0.1");
    EXPECT_EQ(asked->m_canon_name, "myhost.example");
    std::string addresses;
    for (socket_ctx_t* c = asked; c; c = c->get_next()) {
        addresses += c->get_display_addr() + " ";
        EXPECT_EQ(c->m_port, 443);
        EXPECT_EQ(port_in_addr(c), 443);
    }
    EXPECT_EQ(addresses, "10.0.0.1 10.0.0.2 10.0.0.3 ");

    ref_auto_ptr<socket_ctx_t> other(socket_ctx_t::create("tcp://elsewhere:443", 0, 0, nullptr));
    other->merge_resolved(named("myhost", "10.0.0.1", 80));
    EXPECT_FALSE(other->m_resolved);  // results of another host never fill this one
}

TEST(socket_ctx_text, to_stream_describes_every_context_of_the_chain) {
    auto head = named("a", "10.0.0.1", 80);
    head->append(named("b", "10.0.0.2", 81));
    char expected[512];
    // The library writes pointers with all sixteen digits.
    char pointer_a[32], pointer_b[32];
    std::snprintf(pointer_a, sizeof(pointer_a), "0x%016lx", reinterpret_cast<unsigned long>(head.get()));
    std::snprintf(pointer_b, sizeof(pointer_b), "0x%016lx",
                  reinterpret_cast<unsigned long>(head->get_next()));
    // The pointers vary from run to run, so the expected text is put together at run time.
    std::snprintf(expected, sizeof(expected),
                  " SOCKET_CTX:[*0*,%s;1;tcp://a:80;-;10.0.0.1(80)0;00000000000000000000000000000001;2;0"
                  "|*1*,%s;1;tcp://b:81;-;10.0.0.2(81)0;00000000000000000000000000000001;2;0]",
                  pointer_a, pointer_b);
    EXPECT_EQ(head->to_stream(), expected);

    // The number after the port is the retry count, -1 here and 0 above. An unresolved context
    // prints nothing in front of the "(8080)", and the lower-case host appears next to the text as
    // given.
    ref_auto_ptr<socket_ctx_t> mixed(socket_ctx_t::create("tcp://MyHost:8080", 1, -1, nullptr));
    EXPECT_NE(mixed->to_stream().find(";tcp://MyHost:8080;myhost;(8080)-1;"), std::string::npos)
        << mixed->to_stream();
}

// One setter call on a fresh context. The lambdas capture nothing and so convert to the plain
// function pointer in `call`. The version is checked after refused calls too.
struct setter_case {
    const char* name;
    const char* url;
    int (*call)(socket_ctx_t*);
    int result;
    int32_t version_after;
};

// A refused call may still raise the version: set_rlb_size on TCP and set_alive_time on UDP return
// 12 but leave 3, while set_multi_count on TCP leaves 2. An alive time of 10000 is accepted, and
// 9999 and 3600001 give 8. A multi count of 0 is refused even on a MULTI context.
const setter_case kSetterCases[] = {
    {"rlb size 64/100", "RLB://h:1", [](socket_ctx_t* c) { return c->set_rlb_size(64, 100); }, 12, 3},
    {"rlb size 128/512", "RLB://h:1", [](socket_ctx_t* c) { return c->set_rlb_size(128, 512); }, 0, 3},
    {"rlb size on tcp", "TCP://h:1", [](socket_ctx_t* c) { return c->set_rlb_size(64, 64); }, 12, 3},
    {"alive 9999", "RLB://h:1", [](socket_ctx_t* c) { return c->set_alive_time(9999); }, 8, 3},
    {"alive 3600001", "PKG://h:1", [](socket_ctx_t* c) { return c->set_alive_time(3600001); }, 8, 3},
    {"alive 10000", "PKG://h:1", [](socket_ctx_t* c) { return c->set_alive_time(10000); }, 0, 3},
    {"alive on udp", "UDP://h:1", [](socket_ctx_t* c) { return c->set_alive_time(20000); }, 12, 3},
    {"version 4", "UDP://h:1", [](socket_ctx_t* c) { return c->set_version(4); }, 12, 2},
    {"version 0", "UDP://h:1", [](socket_ctx_t* c) { return c->set_version(0); }, 0, 0},
    {"multi count 0", "MULTI://h:1", [](socket_ctx_t* c) { return c->set_multi_count(0); }, 2, 3},
    {"multi count on tcp", "TCP://h:1", [](socket_ctx_t* c) { return c->set_multi_count(2); }, 2, 2},
    {"multi count 6", "MULTI://h:1", [](socket_ctx_t* c) { return c->set_multi_count(6); }, 0, 3},
};

TEST(socket_ctx_settings, setters_check_the_kind_and_range_and_raise_the_version) {
    for (const auto& c : kSetterCases) {
        SCOPED_TRACE(c.name);
        ref_auto_ptr<socket_ctx_t> ctx(socket_ctx_t::create(c.url, 0, 0, nullptr));
        EXPECT_EQ(c.call(ctx), c.result);
        EXPECT_EQ(ctx->m_version, c.version_after);
    }
    // The table checks results and versions, so this part confirms that accepted values are really
    // stored.
    ref_auto_ptr<socket_ctx_t> rlb(socket_ctx_t::create("RLB://h:1", 0, 0, nullptr));
    rlb->set_rlb_size(128, 512);
    rlb->set_alive_time(10000);
    EXPECT_EQ(rlb->m_rlb_rcv_size, 128);
    EXPECT_EQ(rlb->m_rlb_snd_size, 512);
    EXPECT_EQ(rlb->m_alive_time, 10000);
}

TEST(socket_ctx_text, case_helpers_change_only_letters_up_to_the_limit_or_the_terminator) {
    struct {
        const char* in;
        size_t n;
        const char* lower;
        const char* upper;
    } cases[] = {
        {"AbC-9z", 6, "abc-9z", "ABC-9Z"},
        {"AbCd", 2, "abCd", "ABCd"},
        {"Ab\0Cd", 5, "ab", "AB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // Eight bytes hold the longest row, "AbC-9z", with its terminator. Longer rows need larger
        // buffers.
        char lower[8], upper[8];
        // Copies up to the first terminator, so for "Ab\0Cd" with limit 5 the helpers must stop
        // after two letters.
        std::memcpy(lower, c.in, std::strlen(c.in) + 1);
        std::memcpy(upper, c.in, std::strlen(c.in) + 1);
        tvn::str_tolower(lower, c.n);
        tvn::str_toupper(upper, c.n);
        EXPECT_STREQ(lower, c.lower);
        EXPECT_STREQ(upper, c.upper);
    }
}

}  // namespace
