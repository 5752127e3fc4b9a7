// The DNS-SD module over a provider of the test's own, which records every call and hands out
// registrations whose socket the test writes to or closes: what each registration announces,
// the retries of a failing register, one event thread per registration that processes the
// replies and ends when the provider closes its socket, and withdrawal; the text-list form of
// registration, the record replies a query decodes and the module's plain socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bonjour.h"
#include "base/dns_socket.h"
#include "base/dnssd_record.h"
#include "event_inbox.h"
#include "os/loopback_responder.h"

namespace {

// A registration of the fake provider: the socket pair of its replies.
struct fake_ref {
    // -1 means there is no descriptor to close. A test that closes write_fd itself puts -1 back,
    // so the provider's destructor does not close the same number again.
    int read_fd = -1;
    int write_fd = -1;
    // Released references are only marked, not freed, so a second release can be noticed and tests
    // can still look at them.
    bool deallocated = false;
};

// The arguments of one call, with strings and TXT bytes copied so that they stay readable after
// the caller's buffers are gone.
struct register_call {
    uint32_t flags, interface_index;
    std::string name, type;
    // True only when the argument was null; an empty string counts as a given domain or host.
    bool default_domain, default_host;
    uint16_t port;
    std::vector<uint8_t> txt;
};

class fake_provider final : public os::dnssd_module {
public:
    // Results of the next register calls, in order; 0 once they are used up.
    std::deque<int32_t> results;
    // Filled before the result is chosen, so calls that are told to fail are counted too.
    std::vector<register_call> calls;
    // The address of each fake_ref serves as the opaque reference, so each sits in its own heap
    // block: growth of the vector moves the pointers, not the objects.
    std::vector<std::unique_ptr<fake_ref>> refs;  // every one handed out
    os::auto_event processed{false};              // a reply was processed

    // The reply callback and its context are ignored. Tests imitate a reply by writing a byte to
    // the socket, and process_result notes that it was read.
    int32_t register_service(os::dnssd_ref* ref, uint32_t flags, uint32_t interface_index, const char* name,
                             const char* type, const char* domain, const char* host, uint16_t port,
                             uint16_t txt_length, const void* txt, os::dnssd_register_reply, void*) override {
        std::lock_guard hold(lock_);
        const auto* bytes = static_cast<const uint8_t*>(txt);
        calls.push_back({flags, interface_index, name, type, domain == nullptr, host == nullptr, port,
                         std::vector<uint8_t>(bytes, bytes + txt_length)});
        // A failed call may still hand out a reference; the caller must release it.
        auto made = std::make_unique<fake_ref>();
        int pair[2];
        // Non-blocking ends keep process_result from hanging when nothing is waiting. If no pair
        // can be made, ref is left untouched and nothing is recorded in refs.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0)
            return os::dnssd_error::no_memory;
        made->read_fd = pair[0];
        made->write_fd = pair[1];
        *ref = reinterpret_cast<os::dnssd_ref>(made.get());
        refs.push_back(std::move(made));
        // By now the reference is handed out and kept in refs, so a scripted failure leaves a live
        // reference behind that the caller has to release.
        if (results.empty()) return 0;
        const int32_t r = results.front();
        results.pop_front();
        return r;
    }
    // Gives out the read end alone, so closing write_fd looks to the module like a provider that
    // went away.
    int ref_sock_fd(os::dnssd_ref ref) override { return of(ref)->read_fd; }
    int32_t process_result(os::dnssd_ref ref) override {
        char c;
        // One byte stands for one reply. After the other end closes, read gives 0 and the event
        // stays unset, yet the call still answers success: the end must be noticed from the
        // socket, not from this result.
        if (::read(of(ref)->read_fd, &c, 1) == 1) processed.set();
        return 0;
    }
    // The sockets stay open here and are closed by the destructor, so a descriptor number cannot
    // be reused for something else while a thread may still be watching it.
    void ref_deallocate(os::dnssd_ref ref) override {
        std::lock_guard hold(lock_);
        fake_ref* r = of(ref);
        EXPECT_FALSE(r->deallocated) << "released twice";
        r->deallocated = true;
    }

    // Counts references handed out and not yet released, those of failed calls included.
    size_t live() {
        std::lock_guard hold(lock_);
        size_t n = 0;
        for (const auto& r : refs)
            n += r->deallocated ? 0 : 1;
        return n;
    }
    // The newest reference; at least one register call must have got its socket pair before this
    // is used.
    fake_ref* last() {
        std::lock_guard hold(lock_);
        return refs.back().get();
    }
    ~fake_provider() override {
        for (const auto& r : refs) {
            ::close(r->read_fd);
            // Only the write end needs the check: an entry reaches refs after both descriptors are
            // set, and tests close just this end themselves.
            if (r->write_fd >= 0) ::close(r->write_fd);
        }
    }

private:
    // Undoes the cast made in register_service, so it is valid only for references this provider
    // handed out.
    static fake_ref* of(os::dnssd_ref ref) { return reinterpret_cast<fake_ref*>(ref); }
    // Guards the recorded calls and the references in the register, release, live and last
    // methods; socket reads are done without it.
    std::mutex lock_;
};

// A module over a fake provider whose retry pauses are counted, not slept.
struct module_under_test {
    explicit module_under_test(bool with_provider = true) {
        // The raw pointer is taken before ownership moves into the module. Without a provider,
        // fake is null, and tests must check it before use.
        auto provider = std::make_unique<fake_provider>();
        fake = with_provider ? provider.get() : nullptr;
        module = std::make_unique<bonjour_t>(with_provider ? std::move(provider) : nullptr);
        // The callback holds this object's address, so the object must stay where it was built.
        module->set_retry_pause([this](uint32_t ms) { pauses.push_back(ms); });
    }
    fake_provider* fake;
    // Declared before module and therefore destroyed after it, so the pause callback has a live
    // vector for as long as the module exists.
    std::vector<uint32_t> pauses;
    std::unique_ptr<bonjour_t> module;
};

// A complete record for the announcement tests. Bit 0 of flags puts "md" into the RAOP record and
// bit 1 stands for a pairing code in force; the port is stored in network order.
mv_dnssd_record make_record(uint32_t flags) {
    mv_dnssd_record r;
    std::strcpy(r.mac_hex, "02A1B2C3D4E5");
    std::strcpy(r.mac_colons, "02:A1:B2:C3:D4:E5");
    std::strcpy(r.device_name, "Vexo-tester");
    // Two neighbouring bytes share each value: i = 0 and 1 give 0xF0, i = 30 and 31 give 0xFF.
    // kKeyHex spells out the same 32 bytes and must change together with this.
    for (int i = 0; i < 32; ++i)
        r.public_key[i] = static_cast<uint8_t>(0xF0 + i / 2);  // both hex digits vary
    r.port = htons(7000);
    r.flags = flags;
    return r;
}

using pairs = std::vector<std::pair<std::string, std::string>>;

// Builds the expected TXT bytes independently of the module: each item is a length byte followed
// by key=value, so {"vv", "2"} becomes 4, v, v, =, 2. An item must not exceed 255 bytes, or its
// length byte would wrap. The order of the pairs matters because tests compare whole records.
std::vector<uint8_t> txt_of(const pairs& items) {
    std::vector<uint8_t> out;
    for (const auto& [k, v] : items) {
        const std::string s = k + "=" + v;
        out.push_back(static_cast<uint8_t>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

constexpr char kKeyHex[] = "f0f0f1f1f2f2f3f3f4f4f5f5f6f6f7f7f8f8f9f9fafafbfbfcfcfdfdfefeffff";

TEST(bonjour, each_registration_announces_its_name_and_txt_record) {
    struct announce_case {
        const char* name;
        uint32_t flags;
        pairs airplay;
        pairs raop;
    };
    // Listed in the order of registration, since the comparison is byte for byte; the indexes used
    // below and in the next test depend on it as well.
    const pairs airplay_open = {{"deviceid", "02:A1:B2:C3:D4:E5"},
                                {"features", "0x5A7FFFF7,0xC"},
                                {"model", "AppleTV3,2"},
                                {"srcvers", "220.68"},
                                {"pk", kKeyHex},
                                {"vv", "2"},
                                {"osvers", "8.4.3"},
                                {"flags", "0x44"}};
    pairs airplay_code = airplay_open;
    // Entry 7 is "flags". A pairing code adds bit 0x08, turning 0x44 into 0x4c, and appends a
    // "pin" entry at the end.
    airplay_code[7].second = "0x4c";
    airplay_code.emplace_back("pin", "1");
    const pairs raop_no_md = {{"tp", "UDP"},     {"ft", "0x5A7FFFF7,0xC"}, {"pk", kKeyHex}, {"vs", "220.68"},
                              {"vv", "2"},       {"am", "AppleTV3,2"},     {"da", "true"},  {"et", "0,3,5"},
                              {"cn", "0,1,2,3"}, {"vn", "65537"},          {"ov", "8.4.3"}, {"sf", "0x44"}};
    pairs raop_open = raop_no_md;
    raop_open.emplace_back("md", "0,1,2");
    pairs raop_code = raop_open;
    // Entry 11 is "sf", which carries the same value that the AirPlay record calls "flags". No
    // "pin" entry is expected here.
    raop_code[11].second = "0x4c";

    const announce_case cases[] = {
        {"no pairing code", 1, airplay_open, raop_open},
        {"a pairing code in force", 1 | 2, airplay_code, raop_code},
        {"bit 0 clear leaves \"md\" out", 0, airplay_open, raop_no_md},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new module for each case, because a RAOP registration that already runs would be kept
        // and its new flags ignored.
        module_under_test m;
        const mv_dnssd_record record = make_record(c.flags);
        ASSERT_TRUE(m.module->register_raop(record));
        ASSERT_TRUE(m.module->register_airplay(record));
        ASSERT_EQ(m.fake->calls.size(), 2u);
        // These refer to elements of the calls vector, so no further registration may be made
        // while they are in use: growth would leave them dangling.
        const register_call& raop = m.fake->calls[0];
        const register_call& airplay = m.fake->calls[1];
        EXPECT_EQ(raop.name, "02A1B2C3D4E5@Vexo-tester");
        EXPECT_EQ(raop.type, "_raop._tcp");
        EXPECT_EQ(raop.txt, txt_of(c.raop));
        EXPECT_EQ(airplay.name, "Vexo-tester");
        EXPECT_EQ(airplay.type, "_airplay._tcp");
        EXPECT_EQ(airplay.txt, txt_of(c.airplay));
        for (const register_call* call : {&raop, &airplay}) {
            EXPECT_EQ(call->port, htons(7000)) << "the record's port, already in network order";
            EXPECT_EQ(call->flags, 0u);
            EXPECT_EQ(call->interface_index, 0u);
            EXPECT_TRUE(call->default_domain && call->default_host);
        }
        // What "/info" repeats: the bytes as registered, and the AirPlay pairs.
        EXPECT_EQ(m.module->airplay_txt(), airplay.txt);
        EXPECT_EQ(m.module->raop_txt(), raop.txt);
        EXPECT_EQ(m.module->airplay_txt_pairs(), c.airplay);
    }
}

TEST(bonjour, no_adapter_no_key_still_announces) {
    module_under_test m;
    mv_dnssd_record record;  // no MAC, zero key
    std::strcpy(record.device_name, "Vexo-x");
    record.port = htons(7000);
    record.flags = 1;
    ASSERT_TRUE(m.module->register_raop(record));
    ASSERT_TRUE(m.module->register_airplay(record));
    // The address part is empty, but the separator stays.
    EXPECT_EQ(m.fake->calls[0].name, "@Vexo-x");
    EXPECT_EQ(m.module->airplay_txt_pairs()[0], (std::pair<std::string, std::string>{"deviceid", ""}));
    // Entry 4 is "pk": 32 zero bytes are still written out as 64 digits, not left out.
    EXPECT_EQ(m.module->airplay_txt_pairs()[4].second, std::string(64, '0'));
}

TEST(bonjour, a_failing_register_is_called_50_times_100_ms_apart) {
    struct retry_case {
        const char* name;
        bool provider;
        int failures;
        bool registered;
        size_t calls;
    };
    // An attempt that succeeds is a call too, so three failures make four calls. The 60 scripted
    // failures exceed the 50 attempts; with fewer than 50 the queue would run dry and the fake
    // would start answering success.
    const retry_case cases[] = {
        {"three failures, then it goes through", true, 3, true, 4},
        {"it never goes through", true, 60, false, 50},
        {"no provider at all", false, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module_under_test m(c.provider);
        if (m.fake) m.fake->results.assign(c.failures, os::dnssd_error::service_not_running);
        EXPECT_EQ(m.module->register_raop(make_record(1)), c.registered);
        // Pauses fall between attempts, so there is one fewer than attempts: 3 for four calls, 49
        // for fifty. Without a provider nothing is called, yet the same 49 pauses are made.
        EXPECT_EQ(m.pauses, std::vector<uint32_t>(c.registered ? c.calls - 1 : 49, 100));
        EXPECT_EQ(m.module->raop().is_running(), c.registered);
        // The remaining checks read the fake's records, which do not exist in the case without a
        // provider.
        if (!m.fake) continue;
        EXPECT_EQ(m.fake->calls.size(), c.calls);
        EXPECT_EQ(m.fake->live(), c.registered ? 1u : 0u) << "a failed call's reference is released";
    }
}

TEST(bonjour, a_running_raop_registration_is_kept_an_airplay_one_is_made_anew) {
    module_under_test m;
    const mv_dnssd_record record = make_record(1);
    ASSERT_TRUE(m.module->register_raop(record));
    // Answers true as well, but from the running registration, without reaching the provider.
    EXPECT_TRUE(m.module->register_raop(record));
    EXPECT_EQ(m.fake->calls.size(), 1u) << "RAOP registered once";

    ASSERT_TRUE(m.module->register_airplay(record));
    ASSERT_TRUE(m.module->register_airplay(record));
    // One RAOP call and two AirPlay calls. The references checked next show that the second
    // AirPlay call replaced the first instead of adding to it.
    EXPECT_EQ(m.fake->calls.size(), 3u);
    EXPECT_EQ(m.fake->live(), 2u) << "the first AirPlay registration was withdrawn";
    EXPECT_TRUE(m.module->airplay().is_running());

    EXPECT_EQ(m.module->unregister_raop(), 0);
    EXPECT_EQ(m.module->unregister_airplay(), 0);
    EXPECT_EQ(m.fake->live(), 0u);
    EXPECT_FALSE(m.module->raop().is_running());
    EXPECT_FALSE(m.module->airplay().is_running());
    EXPECT_EQ(m.module->unregister_raop(), 0) << "nothing to withdraw";
}

TEST(bonjour, replies_are_processed_on_the_event_thread_until_the_socket_closes) {
    module_under_test m;
    ASSERT_TRUE(m.module->register_raop(make_record(1)));
    // The pointer stays valid through the second registration below, because the fake keeps
    // released references until it is destroyed.
    fake_ref* ref = m.fake->last();
    ASSERT_EQ(::write(ref->write_fd, "r", 1), 1);
    // The reply is read on another thread, so the test waits for its signal; the 10 seconds only
    // bound a failing run.
    EXPECT_EQ(m.fake->processed.wait(10000), os::wait_result::signalled);
    EXPECT_TRUE(m.module->raop().is_running());

    ::close(ref->write_fd);  // the provider went away
    ref->write_fd = -1;
    // The thread notices the closed socket in its own time; asking is_running before it has ended
    // would be a race.
    ASSERT_TRUE(m.module->raop().wait_thread(10000));
    EXPECT_FALSE(m.module->raop().is_running());
    // A registration whose thread has ended does not count as running, so this one goes to the
    // provider again, unlike a repeated call on a live registration.
    EXPECT_TRUE(m.module->register_raop(make_record(1)));
    EXPECT_EQ(m.fake->calls.size(), 2u) << "registered again";
    EXPECT_TRUE(ref->deallocated) << "the ended registration's reference was released";
    EXPECT_TRUE(m.module->raop().is_running());
}

}  // namespace

namespace {

// The text-list form: texts become the TXT record (empty ones left out), "." names the
// default; a record the texts would overflow is refused with nothing registered, never cut.
TEST(bonjour, the_text_list_form_registers_its_texts_and_refuses_what_does_not_fit) {
    module_under_test m;
    // The list ends at the null pointer, whereas the empty text in the middle is skipped without
    // ending it.
    const char* texts[] = {"txtvers=1", "", "pin=1", nullptr};
    os::dnssd_ref ref = nullptr;
    ASSERT_EQ(m.module->register_text_list(&ref, ".", "_airplay._tcp", ".", htons(5000), texts, nullptr, nullptr),
              0);
    ASSERT_EQ(m.fake->calls.size(), 1u);
    const register_call& call = m.fake->calls[0];
    // The name given as "." arrives as an empty string.
    EXPECT_EQ(call.name, "");
    EXPECT_FALSE(call.default_domain) << "an empty domain, not none";
    EXPECT_EQ(call.port, htons(5000));
    // The leading 9 and 5 are the lengths of the two texts; the empty one leaves no zero byte
    // between them.
    EXPECT_EQ(call.txt, (std::vector<uint8_t>{9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1', 5, 'p', 'i', 'n', '=', '1'}));
    m.module->release(ref);

    // The two sides of the limit set by the one-byte length: 255 is the largest text it can
    // describe.
    const std::string long_text(256, 'a'), fits(255, 'b');
    // Each text costs its length plus one byte, so eight texts of 255 come to 8 * 256 = 2048,
    // exactly the limit.
    const struct {
        const char* what;
        std::vector<const char*> texts;
        int32_t result;
    } kCases[] = {
        {"a text of 255 bytes", {fits.c_str()}, 0},
        {"a text of 256 bytes", {long_text.c_str()}, os::dnssd_error::bad_param},
        {"eight texts of 255 bytes: 2048 in all", std::vector<const char*>(8, fits.c_str()), 0},
        {"one byte more than 2048",
         [&] {
             std::vector<const char*> v(8, fits.c_str());
             // Adds two bytes, a length byte and the character, for a total of 2050.
             v.push_back("x");
             return v;
         }(),
         os::dnssd_error::bad_param},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // The null that ends the list is added to a copy, since the case itself is const.
        std::vector<const char*> list = c.texts;
        list.push_back(nullptr);
        const size_t calls = m.fake->calls.size();
        // Cleared so that a refused case does not release the reference of the case before it a
        // second time.
        ref = nullptr;
        EXPECT_EQ(m.module->register_text_list(&ref, "Peer", "_airplay._tcp", nullptr, htons(5000), list.data(),
                                               nullptr, nullptr),
                  c.result);
        // A refusal must come before the provider is reached, so the count of calls does not move.
        EXPECT_EQ(m.fake->calls.size(), calls + (c.result == 0 ? 1 : 0));
        if (c.result == 0) {
            EXPECT_LE(m.fake->calls.back().txt.size(), kMaxTextList);
        }
        if (ref) m.module->release(ref);
    }
}

// An SRV record's data: priority, weight, port, then the target as `name` bytes.
std::vector<uint8_t> srv(const std::vector<uint8_t>& name) {
    // Three 16-bit numbers, high byte first: priority 0, weight 0 and port 0x1b58, which is 7000.
    std::vector<uint8_t> data = {0, 0, 0, 0, 0x1b, 0x58};
    data.insert(data.end(), name.begin(), name.end());
    return data;
}

// Replies come from any host of the network: compressed names are followed only backwards,
// inside the record and a few times; everything else is refused without a hang or a read
// past the record (the sanitizers watch the reads).
TEST(dnssd_record, srv_targets_are_decoded_and_crafted_names_refused) {
    // A byte with its top two bits set starts a pointer, and the next byte is the offset. In the
    // accepted pointer case, the label at 0 takes the bytes 1, b, 0, then the pointer at 4 leads
    // to offset 1, where the same bytes read as the label "b" and an end. The looping case goes
    // from offset 2 to 4 and back to 2. 0x40 has only one of the two bits set, so it is neither a
    // length nor a pointer.
    const struct {
        const char* what;
        std::vector<uint8_t> name;
        bool ok;
        std::string target;
    } kCases[] = {
        {"labels", {4, 'p', 'e', 'e', 'r', 5, 'l', 'o', 'c', 'a', 'l', 0}, true, "peer.local"},
        // Offsets count from the start of the target, where reading starts: a pointer can
        // only land inside bytes already read, here inside the first label.
        {"a pointer back into the name", {3, 1, 'b', 0, 0xC0, 1}, true, std::string("\x01" "b\0", 3) + ".b"},
        {"a pointer forward", {0xC0, 4, 0, 0, 1, 'x', 0}, false, ""},
        {"a pointer at itself", {1, 'a', 0xC0, 2}, false, ""},
        {"two pointers in a loop", {1, 'a', 0xC0, 4, 0xC0, 2}, false, ""},
        {"a pointer outside the record", {1, 'a', 0xC0, 0x40}, false, ""},
        {"a pointer cut in half", {1, 'a', 0xC0}, false, ""},
        {"a label past the end", {9, 'a', 'b'}, false, ""},
        {"no end of name", {1, 'a', 1, 'b'}, false, ""},
        {"a reserved label kind", {0x40, 0}, false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        // Each record on a heap block of its exact size.
        const std::vector<uint8_t> data = srv(c.name);
        // A vector may have spare capacity after its data, where a read past the end could go
        // unnoticed; this block has none.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size()]);
        std::memcpy(exact.get(), data.data(), data.size());
        // Starts with old content, so a refused name must be seen to clear the target and not
        // merely leave it alone.
        std::string target = "stale";
        EXPECT_EQ(dnssd_srv_target(exact.get(), data.size(), &target), c.ok);
        EXPECT_EQ(target, c.target);
    }

    std::string none;
    EXPECT_FALSE(dnssd_srv_target(nullptr, 0, &none));
    // The fixed fields alone, with not even the zero byte of an empty name after them.
    const std::vector<uint8_t> no_target = {0, 0, 0, 0, 0x1b, 0x58};
    EXPECT_FALSE(dnssd_srv_target(no_target.data(), no_target.size(), &none));
}

TEST(dnssd_record, an_address_reply_copies_at_most_sixteen_bytes) {
    uint8_t address[16];
    // A non-zero fill, so bytes cleared by the copy can be told from bytes it never touched.
    std::memset(address, 0xEE, sizeof address);
    const uint8_t v4[] = {127, 0, 0, 1};
    EXPECT_EQ(dnssd_copy_address(v4, sizeof v4, address), 4u);
    EXPECT_EQ(std::memcmp(address, v4, 4), 0);
    EXPECT_EQ(address[4], 0) << "the rest is cleared";
    std::vector<uint8_t> long_reply(40, 7);
    // 40 bytes are offered and 16 copied; the result is the count copied, not the size of the
    // reply.
    EXPECT_EQ(dnssd_copy_address(long_reply.data(), long_reply.size(), address), 16u);
    EXPECT_EQ(address[15], 7);
}

TEST(dns_socket, a_datagram_round_trips_through_an_opened_socket) {
    dns_socket_t receiver;
    sockaddr_storage bound{};
    socklen_t bound_length = 0;
    // Port 0 lets the system choose a free one, so the test cannot collide with a port in use.
    ASSERT_TRUE(receiver.open("127.0.0.1", 0, 0, SOCK_DGRAM, &bound, &bound_length));
    // The length goes in as the room available and comes out as the size written. It started at 0,
    // so this relies on open having set it.
    ASSERT_EQ(::getsockname(receiver.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_length), 0);
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    dns_socket_t sender;
    ASSERT_TRUE(sender.open("127.0.0.1", 0, AF_INET, SOCK_DGRAM));
    const std::string query = "a DNS query";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The sender is never given a port. Sending makes the system assign one, which the receiver
    // then learns as the source address.
    ASSERT_TRUE(sender.send_all_to(query.data(), query.size(), reinterpret_cast<sockaddr*>(&to), sizeof to));
    ASSERT_TRUE(receiver.wait_readable(10000));
    char buffer[64];
    sockaddr_storage from{};
    socklen_t from_length = 0;
    const long n = receiver.receive_from(buffer, sizeof buffer, &from, &from_length);
    ASSERT_EQ(n, static_cast<long>(query.size()));
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), query);
    // The length comes back as that of an IPv4 address, not of the larger storage it was received
    // into, so it can be passed on when answering.
    EXPECT_EQ(from_length, sizeof(sockaddr_in));

    // The answer goes back to where the query came from.
    ASSERT_TRUE(receiver.send_all_to("ok", 2, reinterpret_cast<sockaddr*>(&from), from_length));
    EXPECT_EQ(sender.receive(buffer, sizeof buffer), 2);

    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // network.
    EXPECT_FALSE(dns_socket_t().open("no-such-host.invalid", 53, 0, SOCK_DGRAM));
    receiver.close();
    EXPECT_EQ(receiver.fd(), -1);
    EXPECT_FALSE(receiver.wait_readable(0));
}


// Does nothing: the discovery test learns of the registration by browsing, not from this reply.
void ignore_register_reply(os::dnssd_ref, uint32_t, int32_t, const char*, const char*, const char*, void*) {}

// Through the in-process responder on loopback: a browse posts the service's arrival and
// departure, resolving gives its host, port and TXT bytes, the SRV query its host target and
// the A query of that host its address.
TEST(dnssd_discovery, browse_resolve_and_record_queries_through_the_responder) {
    // Declared first and so destroyed last, after the module, inbox and browser that depend on it.
    miravon::test::loopback_responder responder;
    if (!responder.runs()) GTEST_SKIP() << "the responder cannot run here";
    bonjour_t module(os::responder_dnssd_module());
    const std::string name = miravon::test::unique_service_name("discovery");
    const char* type = "_miravontest._tcp";
    const char* texts[] = {"txtvers=1", "pk=abc", nullptr};
    os::dnssd_ref registration = nullptr;
    ASSERT_EQ(module.register_text_list(&registration, name.c_str(), type, ".", htons(5123), texts,
                                        &ignore_register_reply, nullptr),
              0);

    miravon::test::event_inbox inbox;
    // Comes after the inbox it posts to, so on an early exit from a failed assertion the browser
    // is destroyed before the inbox.
    dnssd_browser browser(module.module(), inbox.post());
    ASSERT_EQ(browser.browse(type), 0);
    EXPECT_TRUE(browser.is_running());
    dnssd_service_event* event = inbox.wait_for(name, true);
    ASSERT_NE(event, nullptr);
    // Types and domains are reported with a final dot even though the browse was started without
    // one.
    EXPECT_EQ(event->type(), std::string(type) + ".");
    EXPECT_EQ(event->domain(), "local.");

    std::string told_target;
    uint16_t told_port = 0;
    // The locals can be captured by reference because the listener runs before resolve returns.
    // The 7 is an arbitrary value that marks the listener's own answer.
    const int32_t answer = event->resolve([&](dnssd_service_event*, const char* target, uint16_t port) {
        told_target = target;
        told_port = port;
        return 7;
    });
    EXPECT_EQ(answer, 7) << "resolve answers what the listener answered";
    // Registered in network order but told to the listener in host order.
    EXPECT_EQ(told_port, 5123);
    char host[256] = {};
    // The last byte of the zeroed buffer is held back, so the name is terminated even if it had to
    // be cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // A search limited to position 0 is a test for a prefix: the target begins with this machine's
    // name, and its last 7 characters must be ".local.".
    EXPECT_EQ(told_target.rfind(std::string(host), 0), 0u) << told_target;
    EXPECT_EQ(told_target.substr(told_target.size() - 7), ".local.");
    EXPECT_EQ(event->host_target(), told_target);
    EXPECT_EQ(event->txt(),
              (std::vector<uint8_t>{9, 't', 'x', 't', 'v', 'e', 'r', 's', '=', '1', 6, 'p', 'k', '=', 'a', 'b', 'c'}));
    const std::string full = event->full_name();
    // Only the ending is compared, which leaves open how the instance name in front of it is
    // written.
    EXPECT_EQ(full.substr(full.size() - std::strlen("._miravontest._tcp.local.")), "._miravontest._tcp.local.")
        << full;

    // The SRV reply's target is decoded from the record's bytes (labels, no final dot).
    ASSERT_EQ(event->query(), 0);
    ASSERT_TRUE(event->wait_answer(10000));
    // Resolving stored the target with its final dot; the query's answer replaces it with the
    // decoded form, so the expected text drops one character.
    EXPECT_EQ(event->host_target(), told_target.substr(0, told_target.size() - 1));
    // A query that runs is kept: asking again starts nothing until it is stopped.
    ASSERT_EQ(event->query(dnssd_service_event::kRecordA), 0);
    // Ends the SRV query, which is still held although its answer has come. Without this the next
    // call would also answer 0 while starting nothing, and there would be no address to wait for.
    event->stop_query();
    ASSERT_EQ(event->query(dnssd_service_event::kRecordA), 0);
    ASSERT_TRUE(event->wait_answer(10000));
    uint8_t address[16];
    event->address(address);
    // Only the first byte is checked: the whole IPv4 block beginning with 127 is loopback.
    EXPECT_EQ(address[0], 127) << "the responder answers on loopback alone";
    event->stop_query();

    // Withdraws the service while the browser still runs, so the removal awaited next has someone
    // to report it.
    module.release(registration);
    EXPECT_NE(inbox.wait_for(name, false), nullptr) << "the withdrawal is posted as a removal";
    browser.stop();
}

// A provider whose resolves get one reply, carrying `error`.
class failing_resolver final : public os::dnssd_module {
public:
    explicit failing_resolver(int32_t error) : error_(error) {}
    ~failing_resolver() override {
        ::close(pair_[0]);
        ::close(pair_[1]);
    }
    int32_t register_service(os::dnssd_ref*, uint32_t, uint32_t, const char*, const char*, const char*, const char*,
                             uint16_t, uint16_t, const void*, os::dnssd_register_reply, void*) override {
        return os::dnssd_error::unsupported;
    }
    // The reply byte is written before the call returns, so the socket is readable at once. The
    // callback is only stored here and runs later from process_result, as with a real provider.
    int32_t resolve(os::dnssd_ref* ref, uint32_t, uint32_t, const char*, const char*, const char*,
                    os::dnssd_resolve_reply reply, void* context) override {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair_) != 0 || ::write(pair_[1], "r", 1) != 1)
            return os::dnssd_error::no_memory;
        reply_ = reply;
        context_ = context;
        *ref = reinterpret_cast<os::dnssd_ref>(this);
        return os::dnssd_error::no_error;
    }
    int ref_sock_fd(os::dnssd_ref) override { return pair_[0]; }
    int32_t process_result(os::dnssd_ref ref) override {
        char c;
        // Reading the byte uses up the reply, so repeated processing does not deliver it again.
        if (::read(pair_[0], &c, 1) == 1) reply_(ref, 0, 1, error_, "", "", 0, 0, nullptr, context_);
        return os::dnssd_error::no_error;
    }
    // Nothing to free: the reference is this object itself, which the test owns, and its sockets
    // are closed by the destructor.
    void ref_deallocate(os::dnssd_ref) override {}

private:
    int32_t error_;
    int pair_[2] = {-1, -1};
    os::dnssd_resolve_reply reply_ = nullptr;
    void* context_ = nullptr;
};

// A provider that answers a resolve with an error reply has answered: the resolve ends with
// that error, and the listener hears nothing.
TEST(dnssd_discovery, a_resolve_reply_that_carries_an_error_ends_the_resolve_with_it) {
    // Declared before the event that keeps a pointer to it, so it is destroyed after the event.
    failing_resolver provider(os::dnssd_error::no_memory);
    dnssd_service_event event(&provider, true, "Living Room", "_airplay._tcp.", "local.", 1);
    bool told = false;
    // The listener's 7 differs from the error, so the result shows which of the two resolve passed
    // on.
    EXPECT_EQ(event.resolve([&](dnssd_service_event*, const char*, uint16_t) {
        told = true;
        return 7;
    }),
              os::dnssd_error::no_memory);
    EXPECT_FALSE(told);
    EXPECT_EQ(event.host_target(), "");
}

}  // namespace
