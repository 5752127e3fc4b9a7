// The DNS-SD module over a provider of the test's own, which records every call and hands out
// registrations whose socket the test writes to or closes: what each registration announces,
// the retries of a failing register, one event thread per registration that processes the
// replies and ends when the provider closes its socket, and withdrawal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bonjour.h"

namespace {

// A registration of the fake provider: the socket pair of its replies.
struct fake_ref {
    int read_fd = -1;
    int write_fd = -1;
    bool deallocated = false;
};

struct register_call {
    uint32_t flags, interface_index;
    std::string name, type;
    bool default_domain, default_host;
    uint16_t port;
    std::vector<uint8_t> txt;
};

class fake_provider final : public os::dnssd_module {
public:
    // Results of the next register calls, in order; 0 once they are used up.
    std::deque<int32_t> results;
    std::vector<register_call> calls;
    std::vector<std::unique_ptr<fake_ref>> refs;  // every one handed out
    os::auto_event processed{false};              // a reply was processed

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
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) != 0)
            return os::dnssd_error::no_memory;
        made->read_fd = pair[0];
        made->write_fd = pair[1];
        *ref = reinterpret_cast<os::dnssd_ref>(made.get());
        refs.push_back(std::move(made));
        if (results.empty()) return 0;
        const int32_t r = results.front();
        results.pop_front();
        return r;
    }
    int ref_sock_fd(os::dnssd_ref ref) override { return of(ref)->read_fd; }
    int32_t process_result(os::dnssd_ref ref) override {
        char c;
        if (::read(of(ref)->read_fd, &c, 1) == 1) processed.set();
        return 0;
    }
    void ref_deallocate(os::dnssd_ref ref) override {
        std::lock_guard hold(lock_);
        fake_ref* r = of(ref);
        EXPECT_FALSE(r->deallocated) << "released twice";
        r->deallocated = true;
    }

    size_t live() {
        std::lock_guard hold(lock_);
        size_t n = 0;
        for (const auto& r : refs)
            n += r->deallocated ? 0 : 1;
        return n;
    }
    fake_ref* last() {
        std::lock_guard hold(lock_);
        return refs.back().get();
    }
    ~fake_provider() override {
        for (const auto& r : refs) {
            ::close(r->read_fd);
            if (r->write_fd >= 0) ::close(r->write_fd);
        }
    }

private:
    static fake_ref* of(os::dnssd_ref ref) { return reinterpret_cast<fake_ref*>(ref); }
    std::mutex lock_;
};

// A module over a fake provider whose retry pauses are counted, not slept.
struct module_under_test {
    explicit module_under_test(bool with_provider = true) {
        auto provider = std::make_unique<fake_provider>();
        fake = with_provider ? provider.get() : nullptr;
        module = std::make_unique<bonjour_t>(with_provider ? std::move(provider) : nullptr);
        module->set_retry_pause([this](uint32_t ms) { pauses.push_back(ms); });
    }
    fake_provider* fake;
    std::vector<uint32_t> pauses;
    std::unique_ptr<bonjour_t> module;
};

mv_dnssd_record make_record(uint32_t flags) {
    mv_dnssd_record r;
    std::strcpy(r.mac_hex, "02A1B2C3D4E5");
    std::strcpy(r.mac_colons, "02:A1:B2:C3:D4:E5");
    std::strcpy(r.device_name, "Vexo-tester");
    for (int i = 0; i < 32; ++i)
        r.public_key[i] = static_cast<uint8_t>(0xF0 + i / 2);  // both hex digits vary
    r.port = htons(7000);
    r.flags = flags;
    return r;
}

using pairs = std::vector<std::pair<std::string, std::string>>;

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
    const pairs airplay_open = {{"deviceid", "02:A1:B2:C3:D4:E5"},
                                {"features", "0x5A7FFFF7,0xC"},
                                {"model", "AppleTV3,2"},
                                {"srcvers", "220.68"},
                                {"pk", kKeyHex},
                                {"vv", "2"},
                                {"osvers", "8.4.3"},
                                {"flags", "0x44"}};
    pairs airplay_code = airplay_open;
    airplay_code[7].second = "0x4c";
    airplay_code.emplace_back("pin", "1");
    const pairs raop_no_md = {{"tp", "UDP"},     {"ft", "0x5A7FFFF7,0xC"}, {"pk", kKeyHex}, {"vs", "220.68"},
                              {"vv", "2"},       {"am", "AppleTV3,2"},     {"da", "true"},  {"et", "0,3,5"},
                              {"cn", "0,1,2,3"}, {"vn", "65537"},          {"ov", "8.4.3"}, {"sf", "0x44"}};
    pairs raop_open = raop_no_md;
    raop_open.emplace_back("md", "0,1,2");
    pairs raop_code = raop_open;
    raop_code[11].second = "0x4c";

    const announce_case cases[] = {
        {"no pairing code", 1, airplay_open, raop_open},
        {"a pairing code in force", 1 | 2, airplay_code, raop_code},
        {"bit 0 clear leaves \"md\" out", 0, airplay_open, raop_no_md},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module_under_test m;
        const mv_dnssd_record record = make_record(c.flags);
        ASSERT_TRUE(m.module->register_raop(record));
        ASSERT_TRUE(m.module->register_airplay(record));
        ASSERT_EQ(m.fake->calls.size(), 2u);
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
    EXPECT_EQ(m.fake->calls[0].name, "@Vexo-x");
    EXPECT_EQ(m.module->airplay_txt_pairs()[0], (std::pair<std::string, std::string>{"deviceid", ""}));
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
        EXPECT_EQ(m.pauses, std::vector<uint32_t>(c.registered ? c.calls - 1 : 49, 100));
        EXPECT_EQ(m.module->raop().is_running(), c.registered);
        if (!m.fake) continue;
        EXPECT_EQ(m.fake->calls.size(), c.calls);
        EXPECT_EQ(m.fake->live(), c.registered ? 1u : 0u) << "a failed call's reference is released";
    }
}

TEST(bonjour, a_running_raop_registration_is_kept_an_airplay_one_is_made_anew) {
    module_under_test m;
    const mv_dnssd_record record = make_record(1);
    ASSERT_TRUE(m.module->register_raop(record));
    EXPECT_TRUE(m.module->register_raop(record));
    EXPECT_EQ(m.fake->calls.size(), 1u) << "RAOP registered once";

    ASSERT_TRUE(m.module->register_airplay(record));
    ASSERT_TRUE(m.module->register_airplay(record));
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
    fake_ref* ref = m.fake->last();
    ASSERT_EQ(::write(ref->write_fd, "r", 1), 1);
    EXPECT_EQ(m.fake->processed.wait(10000), os::wait_result::signalled);
    EXPECT_TRUE(m.module->raop().is_running());

    ::close(ref->write_fd);  // the provider went away
    ref->write_fd = -1;
    ASSERT_TRUE(m.module->raop().wait_thread(10000));
    EXPECT_FALSE(m.module->raop().is_running());
    EXPECT_TRUE(m.module->register_raop(make_record(1)));
    EXPECT_EQ(m.fake->calls.size(), 2u) << "registered again";
    EXPECT_TRUE(ref->deallocated) << "the ended registration's reference was released";
    EXPECT_TRUE(m.module->raop().is_running());
}

}  // namespace
