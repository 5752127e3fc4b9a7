// The DNS-SD calls behind the announcement: TXT records built as RFC 6763 lays them out, the
// registration socket's readiness, and registrations through the in-process responder (on
// loopback), whose replies come through the socket and whose socket closes when it stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "loopback_responder.h"
#include "os/dnssd.h"

namespace dnssd_test {

using os::dnssd_socket_event;

// Copies length() bytes into a vector, so one EXPECT_EQ compares size and content together.
std::vector<uint8_t> bytes_of(const os::txt_record& r) {
    return {r.bytes(), r.bytes() + r.length()};
}

// Builds the expected record: one length byte before each string and no terminator, so {"a=1",
// "flag"} becomes 3, 'a', '=', '1', 4, 'f', 'l', 'a', 'g'. The size is cut to a byte, so an item
// must not be longer than 255.
std::vector<uint8_t> strings(std::initializer_list<std::string> items) {
    std::vector<uint8_t> out;
    for (const auto& s : items) {
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

TEST(txt_record, strings_in_the_order_set_a_key_set_again_moves_last) {
    struct set {
        const char* key;
        const char* value;  // null: the key alone
        int32_t expect;
    };
    struct txt_case {
        const char* name;
        std::vector<set> sets;
        std::vector<uint8_t> expect;
    };
    // Under "kk" the same value needs 2 + 1 + 253 = 256 bytes, one more than a length byte can
    // hold.
    const std::string longest(253, 'v');  // "k=" and 253 bytes: 255
    const txt_case cases[] = {
        {"key=value and a key alone",
         {{"a", "1", 0}, {"flag", nullptr, 0}, {"e", "", 0}},
         strings({"a=1", "flag", "e="})},
        {"the same key in another case",
         {{"a", "1", 0}, {"b", "2", 0}, {"A", "3", 0}},
         strings({"b=2", "A=3"})},
        {"keys that are not ones",
         {{"a", "1", 0},
          {"", "x", os::dnssd_error::invalid},
          {"k=y", "x", os::dnssd_error::invalid},
          {"tab\t", "x", os::dnssd_error::invalid},
          {"\x7f", "x", os::dnssd_error::invalid}},
         strings({"a=1"})},
        {"255 bytes a string at most",
         {{"k", longest.c_str(), 0}, {"kk", longest.c_str(), os::dnssd_error::invalid}},
         strings({"k=" + longest})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        os::txt_record record;
        for (const auto& s : c.sets) {
            // The size is 0 both for a null value and for "", so only the pointer tells "flag"
            // from "e=".
            const uint8_t size = s.value ? static_cast<uint8_t>(std::strlen(s.value)) : 0;
            EXPECT_EQ(record.set_value(s.key, size, s.value), s.expect) << s.key;
        }
        // Refused sets were tried on this same record, so the comparison also shows that they left
        // it unchanged.
        EXPECT_EQ(bytes_of(record), c.expect);
    }
}

TEST(dnssd_socket, readable_before_closed_and_the_stop_first) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
    os::manual_event stop(false);
    // A timeout of 0 only polls: the peer is open and has sent nothing.
    EXPECT_EQ(os::wait_dnssd_socket(&stop, pair[0], 0), dnssd_socket_event::timed_out);
    // The byte and the hang-up are now both pending. The wait has to report the byte first, or a
    // last reply sent just before a close would be lost.
    ASSERT_EQ(::write(pair[1], "x", 1), 1);
    ::close(pair[1]);
    EXPECT_EQ(os::wait_dnssd_socket(&stop, pair[0], 1000), dnssd_socket_event::readable) << "the byte first";
    char c;
    ASSERT_EQ(::read(pair[0], &c, 1), 1);
    EXPECT_EQ(os::wait_dnssd_socket(&stop, pair[0], 1000), dnssd_socket_event::closed);
    stop.set();
    // The socket is still at its end, so closed would be true as well; the stop wins.
    EXPECT_EQ(os::wait_dnssd_socket(&stop, pair[0], 1000), dnssd_socket_event::stopped);
    // The stop is still set, yet a descriptor of -1 is reported as failed.
    EXPECT_EQ(os::wait_dnssd_socket(&stop, -1, 0), dnssd_socket_event::failed);
    ::close(pair[0]);
}

// What the register reply was told.
struct reply_seen {
    int calls = 0;
    uint32_t flags = 0;
    // Starts at 1 so that a 0 seen later must have come from a reply.
    int32_t error = 1;
    std::string name, type, domain;
};

// The context is the reply_seen given at registration, which must outlive the reference. The names
// are copied, so the test can compare them after the callback has returned.
void on_reply(os::dnssd_ref, uint32_t flags, int32_t error, const char* name, const char* type,
              const char* domain, void* context) {
    auto* seen = static_cast<reply_seen*>(context);
    ++seen->calls;
    seen->flags = flags;
    seen->error = error;
    seen->name = name;
    seen->type = type;
    seen->domain = domain;
}

TEST(dnssd_responder, replies_come_through_the_socket_until_the_responder_stops) {
    const auto module = os::responder_dnssd_module();
    os::dnssd_ref ref = nullptr;
    reply_seen seen;
    const std::vector<uint8_t> txt = strings({"a=1"});
    // Has to come before the responder below is created, as it checks the answer given without
    // one.
    EXPECT_EQ(module->register_service(&ref, 0, 0, "x", "_miravon-test._tcp", nullptr, nullptr, htons(7000),
                                       txt.size(), txt.data(), on_reply, &seen),
              os::dnssd_error::unsupported)
        << "no responder runs";

    miravon::test::loopback_responder responder;
    if (!responder.runs()) GTEST_SKIP() << "the responder cannot run here";
    const std::string name = miravon::test::unique_service_name("dnssd");
    EXPECT_EQ(
        module->register_service(&ref, 0, 0, name.c_str(), "_miravon-test._tcp", nullptr, "elsewhere.local",
                                 htons(7000), txt.size(), txt.data(), on_reply, &seen),
        os::dnssd_error::bad_param)
        << "a host of its own";
    ASSERT_EQ(module->register_service(&ref, 0, 0, name.c_str(), "_miravon-test._tcp", "local.", nullptr,
                                       htons(7000), txt.size(), txt.data(), on_reply, &seen),
              0);
    const int fd = module->ref_sock_fd(ref);
    ASSERT_GE(fd, 0);
    os::manual_event stop(false);
    ASSERT_EQ(os::wait_dnssd_socket(&stop, fd, 10000), dnssd_socket_event::readable);
    // The callback runs inside process_result, on this thread, so seen can be checked right after
    // it without a lock.
    EXPECT_EQ(module->process_result(ref), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.error, 0);
    EXPECT_EQ(seen.flags, os::kDnssdFlagAdd);
    EXPECT_EQ(seen.name, name);
    EXPECT_EQ(seen.type, "_miravon-test._tcp");
    EXPECT_EQ(seen.domain, "local.");
    EXPECT_EQ(os::wait_dnssd_socket(&stop, fd, 0), dnssd_socket_event::timed_out) << "nothing more waits";

    responder.stop();
    ASSERT_EQ(os::wait_dnssd_socket(&stop, fd, 10000), dnssd_socket_event::readable);
    // The call itself succeeds; the responder's end reaches the callback as the reply's error.
    EXPECT_EQ(module->process_result(ref), 0);
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.error, os::dnssd_error::service_not_running);
    // The close shows only once that last reply has been read.
    EXPECT_EQ(os::wait_dnssd_socket(&stop, fd, 10000), dnssd_socket_event::closed);
    module->ref_deallocate(ref);
}

}  // namespace
